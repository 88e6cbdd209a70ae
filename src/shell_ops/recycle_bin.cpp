/*
 * Checks and normalises one path, then hands it to the platform's trash facility. Every failure is
 * worded behind kTrashFailureLeadIn. The worker reports the outcome as one vlr-recycle-result
 * event carrying the path as the request had it.
 */
#include "shell_ops/recycle_bin.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_uri.h"
#include "common/files.h"
#include "port/replies.h"

namespace velloran {
namespace {

Error trash_error(const std::string& words) { return make_error(std::string(kTrashFailureLeadIn) + words); }

}  // namespace

Status move_path_to_trash(Platform& platform, const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return trash_error("the path is empty");
  if (holds_nul(path)) return trash_error("the path cannot be used: " + invalid_argument_text());
  auto absolute = absolute_path(path, platform.current_dir());
  if (!absolute) return trash_error("the current folder cannot be read");
  // lexically_normal folds . and .. without touching the disk.
  fs::path item = fs_path(*absolute).lexically_normal();
  // A trailing separator leaves an empty file name: "/tmp/dir/" becomes "/tmp/dir", so the folder
  // itself is trashed. A root such as "/" is left alone so the next check refuses it.
  if (!item.has_filename() && item.has_parent_path() && item != item.root_path()) item = item.parent_path();
  if (item == item.root_path()) return trash_error("\"" + path_text(item) + "\" is a root folder");
  std::error_code ec;
  const fs::path folder = item.parent_path();
  // is_directory returns false without an error when the parent exists but is not a folder, so
  // not_a_directory is put in its place.
  if (!fs::is_directory(folder, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return trash_error("the folder that holds \"" + path_text(item) + "\" cannot be found: " +
                       error_code_text(ec));
  }
  // The facility gets the normalised absolute path, not the request's text.
  auto moved = platform.shell_ops().move_to_trash(path_text(item));
  if (!moved) return trash_error(moved.error().text);
  return {};
}

Json recycle_result_detail(const std::string& path, const Status& outcome) {
  if (outcome) return Json{{"path", path}, {"recycled", true}};
  return Json{{"error", outcome.error().text}, {"path", path}, {"recycled", false}};
}

void recycle_file_worker(RecycleFileJob job) {
  const Status outcome = move_path_to_trash(job.app.platform(), job.path);
  // The event carries the original path, so the page can match the result to its request.
  dispatch_page_event(job.view, "vlr-recycle-result", recycle_result_detail(job.path, outcome));
}

}  // namespace velloran
