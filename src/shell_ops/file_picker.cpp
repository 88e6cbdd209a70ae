/*
 * Shows the open-files dialog on the event-loop thread while a worker blocks on a future, then
 * posts the paths to the page. A promise is shared between the queued task and the dialog
 * callback. If every holder is destroyed without setting it, the future reports a broken promise
 * and the worker gets no paths.
 */
#include "shell_ops/file_picker.h"

#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/utf16.h"
#include "common/utf8.h"
#include "port/replies.h"

namespace velloran {

std::vector<std::string> pick_files(const App& app, const Window& owner, const std::string& title) {
  auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
  auto chosen = answer->get_future();
  Platform& platform = app.platform();
  // The owner and the title are copied into the task; only the platform is captured by reference.
  const bool queued = app.run_on_main_thread([&platform, owner, title, answer] {
    platform.show_open_files_dialog(
        &owner.backend(), title, [answer](std::vector<std::string> paths) { answer->set_value(std::move(paths)); });
  });
  if (!queued) return {};
  answer.reset();  // a dialog that is never shown breaks the promise
  std::vector<std::string> paths;
  try {
    // Throws future_error when the promise is destroyed without a value; that counts as no choice.
    paths = chosen.get();
  } catch (const std::future_error&) {
    return {};
  }
  for (auto& path : paths) {
    // A round trip through UTF-16 replaces the bad bytes; valid names are left untouched.
    if (!is_valid_utf8(path)) path = utf16_to_utf8(utf8_to_utf16(path));
  }
  return paths;
}

Json picked_files_detail(std::vector<std::string> paths, const std::string& request_id) {
  return Json{{"paths", std::move(paths)}, {"requestId", request_id}};
}

void pick_files_worker(PickFilesJob job) {
  auto paths = pick_files(job.app, job.view, std::string(kPickFilesTitle));
  // Cancelled, failed and unqueued dialogs all post an empty list under the same request id.
  dispatch_page_event(job.view, "vlr-picked-files", picked_files_detail(std::move(paths), job.request_id));
}

}  // namespace velloran
