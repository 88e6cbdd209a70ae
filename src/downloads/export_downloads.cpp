/*
 * Checks the proposed file name of each web-view download for an export extension. For an export,
 * it moves the file into a newly made dated folder, marks the download handled and watches its
 * state, turning completion or interruption into a page event. A failure before the move leaves
 * the download as the web view planned it.
 */
#include "downloads/export_downloads.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/native_paths.h"
#include "port/replies.h"

namespace velloran {
namespace {


std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of(path_separators());
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string_view file_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const std::size_t dot = name.find_last_of('.');
  // ".csv" has no extension and "a.tar.gz" gives "gz". "a." gives the empty text, which
  // is_export_file_name refuses.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_export_file_name(std::string_view path) {
  const std::string_view extension = file_extension(path);
  if (extension.empty()) return false;
  // Only ASCII letters are folded, so "CSV" and "Csv" both match "csv".
  const std::string lower = ascii_lower(extension);
  return std::find(export_file_extensions.begin(), export_file_extensions.end(), lower) !=
         export_file_extensions.end();
}

std::string file_name_string(std::string_view path) { return std::string(last_component(path)); }

Status on_download_starting(const DownloadHook& hook, DownloadStart* start) {
  if (!start) return {};
  auto proposed = start->result_file_path();
  if (!proposed) return proposed.error();
  // A download that is not an export succeeds with no change and stays with the web view.
  if (!is_export_file_name(*proposed)) return {};
  const std::string name = file_name_string(*proposed);
  // A folder that cannot be made leaves the download to the web view.
  auto folder = create_drop_folder(hook.exports_folder, hook.clock);
  if (!folder) return {};
  // The name is sanitized too, so a proposed "a|b.csv" is saved as "a_b.csv".
  const std::string target_path = path_text(fs_path(*folder) / fs_path(sanitize_file_name_component(name)));
  if (auto set = start->set_result_file_path(target_path); !set) return set;
  if (auto handled = start->set_handled(true); !handled) return handled;
  // The lambda captures the watch by value, so it stays valid after this call returns.
  ExportDownloadWatch watch{hook.view, target_path};
  return start->on_state_changed(
      [watch](const Result<DownloadState>& state) { on_export_download_state_changed(watch, state); });
}

void on_export_download_state_changed(const ExportDownloadWatch& watch, const Result<DownloadState>& state) {
  // A failed state read sends nothing, and so does any state other than Interrupted or Completed.
  if (!state) return;
  const std::string name = file_name_string(watch.target_path);
  switch (*state) {
    case DownloadState::Interrupted:
      dispatch_download_event(watch.view, Json{{"error", "The export " + name + " did not finish saving."}});
      return;
    case DownloadState::Completed:
      dispatch_download_event(watch.view, Json{{"name", name}, {"path", watch.target_path}});
      return;
    default:
      return;
  }
}

void install_download_hook(WindowBackend& web_view, DownloadHook hook) {
  (void)web_view.set_download_handler([hook = std::move(hook)](DownloadStart* start) {
    (void)on_download_starting(hook, start);
  });
}

}  // namespace velloran
