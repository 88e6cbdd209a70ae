#pragma once
// The main window on Windows: a top-level window of our own class that
// holds the web view. Created hidden, centred on its monitor, with a minimum
// inner size, a dark frame, the executable's icon and its title; a close
// request goes to the listeners, and the window's own moves, resizes and
// scale changes keep the web view fitted; and the taskbar's attention.
// Loop thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_webview.h"
#include "platform/window.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// What the window's web view does for it.
class WebViewPart {
 public:
  virtual ~WebViewPart() = default;
  // The client area's new size, in physical pixels: the web view fills it.
  virtual void fit(SIZE client) = 0;
  // The window has the keyboard focus: the web view takes it.
  virtual void take_focus() = 0;
  virtual Status evaluate_script(const std::string& script) = 0;
  virtual Status set_external_drop(bool allowed) = 0;
  virtual Result<std::vector<std::shared_ptr<DropSite>>> drop_sites() = 0;
  virtual Status set_download_handler(DownloadStartingHandler handler) = 0;
  virtual Result<std::shared_ptr<ChildWebViewBackend>> add_child_webview(const ChildWebViewSettings& settings) = 0;
};

// The window's icons; the window does not own them.
struct WindowIcons {
  HICON small_icon = nullptr;
  HICON big_icon = nullptr;
};
// The executable's icon group (resource 32512) at the system's small and
// large icon sizes; null where there is none. Kept for the process.
WindowIcons executable_icons();

// DWMWA_USE_IMMERSIVE_DARK_MODE, which MinGW-w64's dwmapi.h does not name yet.
inline constexpr DWORD kDwmUseImmersiveDarkMode = 20;

class MainWindow final : public WindowBackend {
 public:
  // The window, hidden unless the settings say visible; no web view yet.
  static Result<std::shared_ptr<MainWindow>> create(const WindowSettings& settings, WindowIcons icons);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND hwnd() const { return window_; }
  // The web view, once it is made; it is fitted to the client area at once.
  void attach(std::unique_ptr<WebViewPart> web_view);
  // Physical pixels for the window's logical ones, at its monitor's scale.
  double scale() const;

  const std::string& label() const override { return label_; }
  void* native_view() override { return window_; }

 protected:
  Status do_show() override;
  Status do_hide() override;
  Status do_unminimize() override;
  Status do_set_focus() override;
  Status do_set_title(const std::string& title) override;
  Status do_request_user_attention() override;
  Status do_maximize() override;
  Status do_set_outer_position(PhysicalPosition position) override;
  Status do_set_inner_size(PhysicalSize size) override;

  Result<bool> do_is_focused() override;
  Result<bool> do_is_maximized() override;
  Result<bool> do_is_minimized() override;
  Result<double> do_scale_factor() override;
  Result<PhysicalSize> do_inner_size() override;
  Result<PhysicalPosition> do_outer_position() override;

  Status do_evaluate_script(const std::string& script) override;
  Status do_set_external_drop(bool allowed) override;
  Result<std::vector<std::shared_ptr<DropSite>>> do_drop_sites() override;
  Status do_set_download_handler(DownloadStartingHandler handler) override;
  Result<std::shared_ptr<ChildWebViewBackend>> do_add_child_webview(const ChildWebViewSettings& settings) override;

 private:
  explicit MainWindow(const WindowSettings& settings);
  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
  LRESULT handle(UINT message, WPARAM w, LPARAM l);
  void close_requested();
  // The outer size of a client area of this size, with this window's frame.
  SIZE outer_size(SIZE client) const;
  Status web_view_missing() const;

  std::string label_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  double min_width_ = 0, min_height_ = 0;  // logical
  bool maximize_when_shown_ = false;       // maximized before it was ever shown
  std::unique_ptr<WebViewPart> web_view_;
};

// The dots per inch of the window's monitor (96 where the system cannot say).
UINT window_dpi(HWND window);

// FlashWindowEx: the taskbar button flashes 4 times at the system's rate.
FLASHWINFO attention_flash(HWND window);
void request_attention(HWND window);

}  // namespace velloran::win32
