#pragma once
// The pieces of the gtk backend, one file each; platform.cpp puts them together.
#include <glib-object.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/clipboard.h"
#include "platform/child_webview.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/shell_ops.h"
#include "platform/window.h"

typedef struct _WebKitWebView WebKitWebView;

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

// drop.cpp: the web view as the one drop site of its window. Drags from
// outside the process go to the registered target (none: refused) unless
// WebKit is let take them; drags of the view's own page stay WebKit's.
std::shared_ptr<DropSite> make_drop_site(WebKitWebView* view);
void let_webkit_take_outside_drops(DropSite& site, bool allowed);
CompoundFiles& compound_files();

// downloads.cpp: the view's downloads reach the handler as long as the connection lives.
class DownloadHookConnection {
 public:
  virtual ~DownloadHookConnection() = default;
};
std::unique_ptr<DownloadHookConnection> connect_downloads(WebKitWebView* view, DownloadStartingHandler handler);
// tab_downloads.cpp: the view's downloads go where the user says in a save dialog.
void ask_where_to_save_downloads(WebKitWebView* view);
// webview_paint.cpp: the view fills every clip it is given, not only one
// centred on its height (see there).
void paint_partial_clips_whole(WebKitWebView* view);
// child_webview.cpp: a child web view on a window's overlay.
Result<std::shared_ptr<ChildWebViewBackend>> add_child_webview(GtkOverlay* overlay,
                                                               const ChildWebViewSettings& settings);

// assets.cpp: serves the built-in assets as velloran://localhost/<key>, only
// to a view admitted before its first navigation, while it shows them.
void register_asset_scheme(AssetSource source);
void admit_to_built_in_page(WebKitWebView* view, const std::string& first_url);

// monitors.cpp
std::optional<Monitor> primary_monitor();
Result<std::vector<Monitor>> monitors();

// dialogs.cpp
void show_message_box(const MessageBoxSpec& spec, std::function<void()> on_closed);
void show_folder_picker(const std::string& title, std::function<void(std::optional<std::string>)> on_done);
void show_open_files_dialog(WindowBackend* owner, const std::string& title,
                            std::function<void(std::vector<std::string>)> on_done);

// tray.cpp: the icon lives as long as the returned owner.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};
Result<std::unique_ptr<TrayIcon>> build_tray(TraySpec spec);

// opener.cpp
std::optional<long> open_in_default_browser(ProcessLauncher& processes, const std::string& url);
std::optional<long> open_document(ProcessLauncher& processes, const std::string& file_uri);
// Returns at once: the opener is not waited for, the D-Bus call runs on a thread of its own.
Status reveal_in_file_manager(ProcessLauncher& processes, const std::string& path, bool is_folder);

// platform.cpp: any thread hands work to the event loop; once the loop has
// ended nothing handed over runs any more.
void run_on_loop(std::function<void()> task);
bool loop_has_ended();

// clipboard.cpp, drag.cpp, shell_ops.cpp: the file exchange.
// The clipboard takes relative paths against current_dir(), the shell's own folder.
std::unique_ptr<ClipboardBackend> make_clipboard(std::function<std::string()> current_dir);
std::unique_ptr<ShellOpsBackend> make_shell_ops();
void start_file_drag(WindowBackend& window, const std::vector<std::string>& paths, std::span<const std::uint8_t> png,
                     std::function<void(Result<DragOutcome>)> on_done);

}  // namespace velloran::gtk
