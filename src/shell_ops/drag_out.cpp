/*
 * Turns a drag-out request into canonical absolute paths and starts the platform's file drag. The
 * page is answered through one vlr-native-drag-result event. A shared DragReply is held by the
 * drag callback. Whichever comes first sends the only answer: a resolution failure, the callback,
 * or the callback being destroyed without a call.
 */
#include "shell_ops/drag_out.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_uri.h"
#include "common/files.h"
#include "common/native_paths.h"
#include "port/replies.h"

namespace velloran {

Result<std::vector<std::string>> resolve_drag_paths(const std::vector<std::string>& paths,
                                                    std::string_view current_dir) {
  // Every path is checked for NUL before any is resolved, so a NUL anywhere wins over an earlier
  // missing path.
  for (const auto& path : paths) {
    if (holds_nul(path)) return make_error(invalid_argument_text());
  }
  std::vector<std::string> resolved;
  resolved.reserve(paths.size());
  for (const auto& path : paths) {
    // An empty path is reported as missing instead of resolving to the current folder.
    if (path.empty()) return make_error(error_code_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    // Without a known current folder the process's own resolves a relative path.
    const std::string absolute = without_long_path_prefix(absolute_path(path, current_dir).value_or(path));
    std::error_code ec;
    // canonical needs the path to exist and resolves links, . and ..; the first failure ends the
    // whole list.
    auto canonical = std::filesystem::canonical(fs_path(absolute), ec);
    if (ec) return make_error(error_code_text(ec));
    resolved.push_back(path_text(canonical));
  }
  return resolved;
}

Json native_drag_result_detail(const Result<DragOutcome>& outcome) {
  // A Cancelled outcome gives {"dropped":false} with no error key.
  if (!outcome) return Json{{"dropped", false}, {"error", outcome.error().text}};
  return Json{{"dropped", *outcome == DragOutcome::Dropped}};
}

namespace {

// Answers the page once: with the facility's outcome, or as cancelled should
// the facility let go of its callback without calling it.
class DragReply {
 public:
  explicit DragReply(Window view) : view_(std::move(view)) {}
  // Runs when the last copy of the drag callback is destroyed without having answered.
  ~DragReply() {
    if (!sent_) send(DragOutcome::Cancelled);
  }
  void send(const Result<DragOutcome>& outcome) {
    if (sent_) return;
    sent_ = true;
    dispatch_page_event(view_, "vlr-native-drag-result", native_drag_result_detail(outcome));
  }

 private:
  Window view_;
  bool sent_ = false;
};

}  // namespace

void start_native_drag(NativeDragTask task) {
  // Shared so the copyable callback can keep the reply alive as long as the platform holds it.
  auto reply = std::make_shared<DragReply>(task.view);
  auto resolved = resolve_drag_paths(task.paths, task.app.platform().current_dir());
  if (!resolved) {
    reply->send(resolved.error());
    return;
  }
  // When this function returns, its own reference goes and only the callback keeps the reply.
  task.app.platform().shell_ops().start_file_drag(
      task.view.backend(), *resolved, drag_image_png(),
      [reply](Result<DragOutcome> outcome) { reply->send(outcome); });
}

}  // namespace velloran
