#pragma once
// File lists on the clipboard: "clipboard-files" reads the list the user
// copied, "clipboard-set-files" puts one there. Each runs on a worker of its
// own and answers with exactly one reply line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // holds Json values

#include "common/json.h"
#include "platform/app.h"

namespace velloran {

inline constexpr int kClipboardOpenAttempts = 10;
inline constexpr std::chrono::milliseconds kClipboardRetryDelay{20};
inline constexpr std::size_t kMaxClipboardFiles = 100;

struct ClipboardFilesJob {
  App app;
  Json request_id;  // any value, null when the request had none
};

struct ClipboardSetFilesJob {
  App app;
  std::vector<std::string> paths;
  Json request_id;
};

// Up to kClipboardOpenAttempts tries, kClipboardRetryDelay of sleep after
// each failed one (the last included); true once the clipboard is open.
bool open_clipboard(ClipboardBackend& clipboard);

// The DROPFILES block of the paths, each as its UTF-16 units, unchanged.
std::vector<std::uint8_t> file_list_block(const std::vector<std::string>& paths);
// The first `max` names of a block, in order, unpaired surrogates replaced by U+FFFD.
std::vector<std::string> file_list_names(std::span<const std::uint8_t> block, std::size_t max = kMaxClipboardFiles);

Json clipboard_files_reply(std::vector<std::string> paths, Json request_id);
Json clipboard_set_files_reply(bool ok, Json request_id);

// Worker threads.
void read_clipboard_files_worker(ClipboardFilesJob job);
void set_clipboard_files_worker(ClipboardSetFilesJob job);

}  // namespace velloran
