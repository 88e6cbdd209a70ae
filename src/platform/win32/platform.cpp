// The Windows backend assembled behind the platform interface. The web view
// is WebView2's when the build has its SDK; without it build_window says so,
// and everything else works as on Windows.
// clang-format off
#include "platform/win32/win32_util.h"
#include <shellapi.h>
// clang-format on

#include <memory>
#include <optional>

#include "common/files.h"
#include "platform/platform.h"
#include "platform/win32/clipboard.h"
#include "platform/win32/dialogs.h"
#include "platform/win32/drag.h"
#include "platform/win32/drop.h"
#include "platform/win32/monitors.h"
#include "platform/win32/opener.h"
#include "platform/win32/process.h"
#include "platform/win32/shell_ops.h"
#include "platform/win32/single_instance.h"
#include "platform/win32/system.h"
#include "platform/win32/tray.h"
#include "platform/win32/window.h"
#ifdef VELLORAN_WEBVIEW2
#include "platform/win32/webview.h"
#endif

namespace velloran {
namespace {

#ifndef VELLORAN_WEBVIEW2
// The error that build_window gives in a build without VELLORAN_WEBVIEW2.
inline constexpr std::string_view kNoWebView = "this Windows build has no web view (it was built without the WebView2 SDK)";
#endif

// on_done is called before start_file_drag returns, both for a window of another kind and with
// drag_files' result.
class ShellOpsWin32 final : public ShellOpsBackend {
 public:
  void start_file_drag(WindowBackend& window, const std::vector<std::string>& paths,
                       std::span<const std::uint8_t> image_png,
                       std::function<void(Result<DragOutcome>)> on_done) override {
    // Only a window of this backend has a Win32 window to drag from.
    if (!dynamic_cast<win32::MainWindow*>(&window)) return on_done(make_error(std::string(kUnsupportedWindowHandle)));
    on_done(win32::drag_files(paths, image_png));
  }
  Status move_to_trash(const std::string& absolute_path) override { return win32::recycle(absolute_path); }
};

// The tray, message boxes, the open-files dialog, nested loops and the web view window all share
// the one loop_. Members are destroyed in reverse order, so tray_ goes before loop_.
class Win32Platform final : public Platform {
 public:
  // Parses the full UTF-16 command line instead of main's argv and converts each argument to
  // UTF-8. If parsing fails, the list is empty. CommandLineToArgvW's array must be freed with
  // LocalFree.
  std::vector<std::string> process_args() override {
    std::vector<std::string> args;
    int count = 0;
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
      for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv[i]));
      LocalFree(argv);
    }
    return args;
  }
  std::string current_dir() override {
    // The first call returns the size including the terminator, and the second returns the length
    // without it, so the resize drops the terminator: for C:\work, 8 and then 7.
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    return win32::narrow(folder);
  }
  unsigned long process_id() override { return GetCurrentProcessId(); }

  void run_loop(std::function<void()> on_ready) override { loop_.run(std::move(on_ready)); }
  void quit_loop() override { loop_.quit(); }
  // The process ends with _exit, which runs no destructor: without this the
  // notification area would keep a dead icon until the pointer passes it.
  void before_process_end() override { tray_.reset(); }
  void wake_loop(std::function<void()> drain) override { loop_.wake(std::move(drain)); }

  Status spawn_thread(const ThreadSpec& spec, std::function<void()> body) override {
    return win32::spawn_thread(spec, std::move(body));
  }

  Result<std::string> app_config_dir(const std::string& identifier) override {
    return win32::roaming_app_data_dir(identifier);
  }
  Result<std::string> app_local_data_dir(const std::string& identifier) override {
    return win32::local_app_data_dir(identifier);
  }
  Result<std::string> app_log_dir(const std::string& identifier) override {
    // The logs folder under the local data folder; an error from that folder is passed through
    // unchanged.
    auto local = app_local_data_dir(identifier);
    if (!local) return local.error();
    return *local + "\\logs";
  }
  Result<std::string> resource_dir() override {
    auto exe = executable_path();
    if (!exe) return exe.error();
    // Resources are looked for in the folder that holds the executable.
    return path_text(fs_path(*exe).parent_path());
  }
  Result<std::string> executable_path() override { return win32::executable_path(); }

  ClaimOutcome claim_single_instance(const std::string& identifier, const LaunchRecord& self,
                                     LaunchReceiver on_launch) override {
    return win32::claim_single_instance(identifier, self, std::move(on_launch));
  }

  void set_asset_source(std::function<std::optional<std::string>(const std::string&)> source) override {
    assets_ = std::move(source);
  }
  // build_window reads identifier_, so this must be called before any window is built.
  void set_identifier(const std::string& identifier) override { identifier_ = identifier; }
#ifdef VELLORAN_WEBVIEW2
  Result<std::shared_ptr<WindowBackend>> build_window(const WindowSettings& settings) override {
    // The web engine's data under the identifier's local folder, where
    // WebView2 apps keep it.
    auto local = app_local_data_dir(identifier_);
    if (!local) return local.error();
    // The window gets a callback that runs this platform's loop until the given condition holds.
    return win32::build_webview_window(settings, *local + "\\EBWebView", assets_,
                                       [this](const std::function<bool()>& done) { loop_.run_until(done); });
  }
#else
  Result<std::shared_ptr<WindowBackend>> build_window(const WindowSettings&) override {
    return make_error(std::string(kNoWebView));
  }
#endif
  std::optional<Monitor> primary_monitor() override { return win32::primary_monitor(); }
  Result<std::vector<Monitor>> monitors() override { return win32::monitors(); }

  void show_message_box(const MessageBoxSpec& spec, std::function<void()> on_closed) override {
    win32::show_message_box_async(spec, loop_, std::move(on_closed));
  }
  void show_folder_picker(const std::string& title,
                          std::function<void(std::optional<std::string>)> on_done) override {
    // The folder picker returns before this does, so on_done runs synchronously. The open-files
    // dialog below goes through loop_ instead, and both have no owner window.
    on_done(win32::pick_folder(nullptr, title));
  }
  void show_open_files_dialog(WindowBackend*, const std::string& title,
                              std::function<void(std::vector<std::string>)> on_done) override {
    win32::pick_files_async(nullptr, title, loop_, std::move(on_done));
  }
  void run_nested_loop_until(const std::function<bool()>& done) override { loop_.run_until(done); }

  // Assigning to tray_ destroys any earlier tray icon.
  Status build_tray(TraySpec spec) override {
    auto tray = win32::TrayIcon::create(std::move(spec), loop_);
    if (!tray) return tray.error();
    tray_ = std::move(*tray);
    return {};
  }

  ProcessLauncher& processes() override { return processes_; }
  CompoundFiles& compound_files() override { return compound_files_; }

  // Both the browser and document paths use the shell's "open" verb. They give nullopt on success,
  // otherwise ShellExecuteW's value, which is 32 or less.
  std::optional<long> open_in_default_browser(const std::string& url) override { return win32::shell_open(url); }
  Status reveal_in_file_manager(const std::string& path, bool is_folder) override {
    return win32::reveal_in_explorer(path, is_folder);
  }
  std::optional<long> open_document(const std::string& path) override { return win32::shell_open(path); }

  ClipboardBackend& clipboard() override { return clipboard_; }
  ShellOpsBackend& shell_ops() override { return shell_ops_; }

 private:
  win32::MessageLoop loop_;
  win32::ProcessLauncherWin32 processes_;
  win32::CompoundFilesWin32 compound_files_;
  win32::ClipboardWin32 clipboard_;
  ShellOpsWin32 shell_ops_;
  std::unique_ptr<win32::TrayIcon> tray_;
  std::function<std::optional<std::string>(const std::string&)> assets_;
  std::string identifier_;
};

}  // namespace

// argc and argv are unused because process_args reads the command line itself. DPI awareness is
// set before any window can exist.
std::unique_ptr<Platform> make_platform(int, char**) {
  win32::declare_dpi_awareness();
  return std::make_unique<Win32Platform>();
}

}  // namespace velloran
