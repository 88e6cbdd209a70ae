// The one type of the Windows SDK's EventToken.h that WebView2.h uses, as
// Microsoft documents it: the token an add_ call gives back for its remove_
// call. MinGW-w64 has no EventToken.h.
#ifndef VELLORAN_EVENTTOKEN_H
#define VELLORAN_EVENTTOKEN_H

typedef struct EventRegistrationToken {
  __int64 value;
} EventRegistrationToken;

#endif
