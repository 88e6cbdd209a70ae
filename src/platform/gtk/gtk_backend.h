#pragma once
// The pieces of the gtk backend, one file each; platform.cpp puts them together.
#include <glib-object.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/window.h"

namespace velloran::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

using AssetSource = std::function<std::optional<std::string>(const std::string& key)>;

// window.cpp
Result<std::shared_ptr<WindowBackend>> build_window(const WindowSettings& settings);
// A web view (and its web process) and the theme readied for the next
// build_window with the same settings.
void prepare_window(const WindowSettings& settings);

// assets.cpp: serves the built-in assets as velloran://localhost/<key>.
void register_asset_scheme(AssetSource source);

// monitors.cpp
std::optional<Monitor> primary_monitor();
Result<std::vector<Monitor>> monitors();

// dialogs.cpp
void show_message_box(const MessageBoxSpec& spec, std::function<void()> on_closed);
void show_folder_picker(const std::string& title, std::function<void(std::optional<std::string>)> on_done);

// tray.cpp: the icon lives as long as the returned owner.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};
Result<std::unique_ptr<TrayIcon>> build_tray(TraySpec spec);

// opener.cpp
std::optional<long> open_in_default_browser(ProcessLauncher& processes, const std::string& url);
Status reveal_in_file_manager(ProcessLauncher& processes, const std::string& path, bool is_folder);

}  // namespace velloran::gtk
