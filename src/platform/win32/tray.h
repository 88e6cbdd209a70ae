#pragma once
// The tray icon on Windows: Shell_NotifyIconW on a hidden window of its own,
// the menu as a popup menu, added again when Explorer restarts.
#include <memory>

#include "platform/desktop.h"
#include "platform/win32/system.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// The message that the notification area sends the icon's window.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 2;

// A 16 x 16 icon of straight RGBA rows, top to bottom; the caller owns it.
HICON make_icon(const WindowIcon& rgba);
// The popup menu of the items: command i + 1 for item i, separators for
// empty ids, disabled items greyed. The caller owns it.
HMENU make_tray_menu(const std::vector<TrayMenuItem>& items);

// Event-loop thread only; the handlers run there. An event that comes while
// a loop of the system's runs there (the icon's own menu among them) is
// handed to the loop, and so waits until that loop has ended.
class TrayIcon {
 public:
  static Result<std::unique_ptr<TrayIcon>> create(TraySpec spec, MessageLoop& loop);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  HWND window() const { return window_; }

 private:
  TrayIcon(TraySpec spec, MessageLoop& loop) : spec_(std::move(spec)), loop_(loop) {}
  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
  bool add();
  void show_menu(POINT at);
  void on_notify(UINT event, POINT anchor);

  TraySpec spec_;
  MessageLoop& loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the events handed to the loop
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  HMENU menu_ = nullptr;
  UINT taskbar_created_ = 0;
};

}  // namespace velloran::win32
