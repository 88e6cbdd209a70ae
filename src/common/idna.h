#pragma once
#include <string>
#include <string_view>

namespace velloran {

// UTS #46 ToASCII as the URL Standard's "domain to ASCII" runs it:
// non-transitional, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules,
// CheckHyphens and VerifyDnsLength off. Its Unicode data comes from the
// build host's ICU, so it gives what that ICU's UTS #46 gives (and refuses,
// as ICU does, a label of more than 1000 UTF-16 units to encode or of more
// than 2000 characters to decode). Appends the ASCII form of a UTF-8 domain
// to out; false, with out unchanged, on an error. Any thread.
bool idna_to_ascii(std::string_view domain, std::string& out);

// The same through ICU itself, in the builds that have ICU (Linux): the
// reference the processing above is compared with. The same contract.
bool icu_idna_to_ascii(std::string_view domain, std::string& out);

// The one of the two the URL parser uses: ICU's where the build has ICU,
// else ours (url_idna_icu.cpp or url_idna_own.cpp, chosen by the build).
bool url_idna_to_ascii(std::string_view domain, std::string& out);

}  // namespace velloran
