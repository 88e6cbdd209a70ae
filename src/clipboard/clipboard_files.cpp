/*
 * Reads and writes the clipboard's file list for two worker entry points, each sending one reply
 * to the service. The reader checks for a file list before opening, opens with retries, turns the
 * DROPFILES block into UTF-8 names and closes. The writer refuses an empty list or a name holding
 * a NUL, builds the block before opening, sets it and closes. Each failure ends as an empty list
 * or as ok false in the reply, never as a separate error.
 */
#include "clipboard/clipboard_files.h"

#include <thread>

#include "common/files.h"
#include "common/utf16.h"
#include "platform/hdrop.h"
#include "port/replies.h"

namespace velloran {

// With 10 attempts and 20 ms after each failure, a clipboard that stays busy costs about 200 ms
// before this gives false.
bool open_clipboard(ClipboardBackend& clipboard) {
  for (int attempt = 0; attempt < kClipboardOpenAttempts; ++attempt) {
    if (clipboard.open()) return true;
    std::this_thread::sleep_for(kClipboardRetryDelay);
  }
  return false;
}

std::vector<std::uint8_t> file_list_block(const std::vector<std::string>& paths) {
  std::vector<std::u16string> names;
  names.reserve(paths.size());
  for (const auto& path : paths) names.push_back(utf8_to_utf16(path));
  return build_drop_files_block(names);
}

std::vector<std::string> file_list_names(std::span<const std::uint8_t> block, std::size_t max) {
  DropFilesReader reader(block, max);
  std::vector<std::string> names;
  names.reserve(reader.count());
  for (std::size_t i = 0; i < reader.count(); ++i) names.push_back(utf16_to_utf8(reader.name(i)));
  return names;
}

Json clipboard_files_reply(std::vector<std::string> paths, Json request_id) {
  return Json{{"paths", std::move(paths)}, {"requestId", std::move(request_id)}, {"type", "clipboard-files"}};
}

Json clipboard_set_files_reply(bool ok, Json request_id) {
  return Json{{"ok", ok}, {"requestId", std::move(request_id)}, {"type", "clipboard-set-files"}};
}

namespace {

std::vector<std::string> read_file_list(ClipboardBackend& clipboard) {
  // Checked before opening, so a clipboard without a file list is answered with an empty list and
  // is never taken.
  if (!clipboard.has_file_list()) return {};
  if (!open_clipboard(clipboard)) return {};
  std::vector<std::string> names;
  // A missing block leaves the list empty, and close runs either way, so this path does not leave
  // the clipboard open.
  if (auto block = clipboard.file_list(kMaxClipboardFiles)) names = file_list_names(*block);
  clipboard.close();
  return names;
}

bool write_file_list(ClipboardBackend& clipboard, const std::vector<std::string>& paths) {
  // The clipboard is left as it was; a NUL would end a name in the list early.
  if (paths.empty()) return false;
  for (const auto& path : paths) {
    if (holds_nul(path)) return false;
  }
  // Built before opening, so the clipboard is held only for the set call itself.
  auto block = file_list_block(paths);
  if (!open_clipboard(clipboard)) return false;
  const bool ok = clipboard.set_file_list(std::move(block));
  clipboard.close();
  return ok;
}

}  // namespace

// An empty paths list in the reply stands for both no files copied and a clipboard that could not
// be opened.
void read_clipboard_files_worker(ClipboardFilesJob job) {
  auto names = read_file_list(job.app.platform().clipboard());
  send_to_service(job.app, clipboard_files_reply(std::move(names), std::move(job.request_id)));
}

void set_clipboard_files_worker(ClipboardSetFilesJob job) {
  const bool ok = write_file_list(job.app.platform().clipboard(), job.paths);
  send_to_service(job.app, clipboard_set_files_reply(ok, std::move(job.request_id)));
}

}  // namespace velloran
