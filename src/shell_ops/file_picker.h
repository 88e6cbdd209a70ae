#pragma once
// "pick-files": the open dialog for several files, modal to the main window,
// shown beside the running event loop; the page gets the chosen paths
// through "vlr-picked-files".
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/app.h"

namespace velloran {

struct PickFilesJob {
  Window view;             // the main view when the request was read
  std::string request_id;  // always a text
  App app;
};

inline constexpr std::string_view kPickFilesTitle = "Attach files";

// Worker thread: shows the dialog through the event loop and waits for the
// user. The chosen paths, none when cancelled, failing or the loop is gone;
// a name that is not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::vector<std::string> pick_files(const App& app, const Window& owner, const std::string& title);

// {"paths":[...],"requestId":R}
Json picked_files_detail(std::vector<std::string> paths, const std::string& request_id);

// Worker thread. Exactly one "vlr-picked-files" follows.
void pick_files_worker(PickFilesJob job);

}  // namespace velloran
