#pragma once
// "recycle-file": one file or folder into the user's trash, on a worker of
// its own; the page hears the outcome through "vlr-recycle-result".
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/app.h"

namespace velloran {

struct RecycleFileJob {
  Window view;       // the main view when the request was read
  std::string path;  // as the request had it
  App app;
};

inline constexpr std::string_view kTrashFailureLeadIn = "The trash operation failed: ";

// The trash facility: a relative path is taken against the shell's current
// folder, the folder holding the item must exist and a root is refused; every
// error is worded behind kTrashFailureLeadIn. Any thread; blocks.
Status move_path_to_trash(Platform& platform, const std::string& path);

// {"path":P,"recycled":true} or {"error":E,"path":P,"recycled":false}
Json recycle_result_detail(const std::string& path, const Status& outcome);

// Worker thread. Exactly one "vlr-recycle-result" follows.
void recycle_file_worker(RecycleFileJob job);

}  // namespace velloran
