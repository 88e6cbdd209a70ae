#pragma once
// Export downloads of the main view (.json, .csv, .tsv, .txt, .md, .xml in
// any case) are saved silently into a new dated folder under the exports
// folder, and the page hears of their end through "vlr-download". Every
// other download is left to the web view. Event-loop thread only.
#include <array>
#include <string>
#include <string_view>

#include "common/json.h"
#include "file_drop/drop_folder.h"
#include "platform/app.h"
#include "platform/download.h"

namespace velloran {

inline constexpr std::array<std::string_view, 6> export_file_extensions = {"json", "csv", "tsv", "txt", "md", "xml"};

struct DownloadHook {
  Window view;                 // the main view: its page gets the events
  std::string exports_folder;  // <state>/attachments/exports
  UtcClock clock = system_utc_now;
};

struct ExportDownloadWatch {
  Window view;
  std::string target_path;
};

// The extension of a path's last component: after its last '.', none for a
// name whose only '.' is its first character or for a missing last component.
std::string_view file_extension(std::string_view path);
bool is_export_file_name(std::string_view path);

// The last component of a path, or the empty text.
std::string file_name_string(std::string_view path);

// Makes the web view call on_download_starting for each of its downloads.
void install_download_hook(WindowBackend& web_view, DownloadHook hook);
// The first failing call's error, if any, ends it early.
Status on_download_starting(const DownloadHook& hook, DownloadStart* start);
void on_export_download_state_changed(const ExportDownloadWatch& watch, const Result<DownloadState>& state);

}  // namespace velloran
