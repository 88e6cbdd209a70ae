#pragma once
// Downloads of a web view, shaped after WebView2's DownloadStarting event and
// download operation. Every call runs on the event-loop thread.
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace velloran {

enum class DownloadState : std::int32_t { InProgress = 0, Interrupted = 1, Completed = 2 };

// A download that is about to start.
class DownloadStart {
 public:
  virtual ~DownloadStart() = default;
  // The full path the web view would save to, its proposed file name included.
  virtual Result<std::string> result_file_path() = 0;
  virtual Status set_result_file_path(const std::string& path) = 0;
  // Handled: the web view shows none of its own download interface.
  virtual Status set_handled(bool handled) = 0;
  // Called on every change of the download's state, with the state as read
  // (the read may fail); as long as the download lives.
  virtual Status on_state_changed(std::function<void(Result<DownloadState>)> handler) = 0;
};

// Called for every download of the web view; the start may be null.
using DownloadStartingHandler = std::function<void(DownloadStart* start)>;

}  // namespace velloran
