/*
 * A notification-area icon on Win32. create makes a hidden top-level window, builds the icon and
 * the popup menu from the spec, and adds the icon with Shell_NotifyIconW, using version 4
 * callbacks. window_proc sends the icon's callback message to on_notify, which turns mouse and
 * keyboard events into TrayIconEvent calls and opens the menu through show_menu. An event that
 * arrives while a ModalScope lives is handed to the loop, guarded by a weak pointer to alive_. The
 * TaskbarCreated message adds the icon again, and the destructor removes it before destroying the
 * window, the menu and the icon.
 */
#include "platform/win32/tray.h"

// clang-format off
#include <shellapi.h>
#include <windowsx.h>
// clang-format on

#include <vector>

namespace velloran::win32 {
namespace {

constexpr UINT kIconId = 1;
constexpr wchar_t kTrayClass[] = L"VelloranTray";

// With no on_icon handler in the spec, the event is dropped.
void fire(const TraySpec& spec, TrayIconEvent::Kind kind, TrayIconEvent::Button button,
          TrayIconEvent::ButtonState state) {
  if (spec.on_icon) spec.on_icon(TrayIconEvent{kind, button, state});
}

}  // namespace

// The section is a top-down 32-bit DIB in BGRA order, so the loop swaps red and blue in each
// pixel: an RGBA pixel of 10,20,30,255 is stored as 30,20,10,255. rgba is read for kIconSide times
// kIconSide pixels of four bytes each.
HICON make_icon(const WindowIcon& rgba) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = kIconSide;
  header.bV5Height = -static_cast<LONG>(kIconSide);  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  // The screen's device context is needed only to create the section and is released at once.
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < kIconSide * kIconSide; ++i) {
    out[i * 4 + 0] = rgba[i * 4 + 2];
    out[i * 4 + 1] = rgba[i * 4 + 1];
    out[i * 4 + 2] = rgba[i * 4 + 0];
    out[i * 4 + 3] = rgba[i * 4 + 3];
  }
  // All zero: the colour bitmap's alpha alone says what shows.
  const WORD mask_bits[kIconSide] = {};  // one word per row of 16 pixels
  HBITMAP mask = CreateBitmap(kIconSide, kIconSide, 1, 1, mask_bits);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  // CreateIconIndirect makes its own copies of the bitmaps, so both bitmaps are deleted whether or
  // not it succeeds.
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

HMENU make_tray_menu(const std::vector<TrayMenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TrayMenuItem& item = items[i];
    // Each item gets command i + 1, so the third item, at index 2, is command 3. No item is
    // command 0, which lets TrackPopupMenuEx's 0 mean that nothing was chosen.
    if (item.id.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), i + 1, wide(item.text).c_str());
    }
  }
  return menu;
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TraySpec spec, MessageLoop& loop) {
  // The constructor is private, so create is the only way to get a TrayIcon. The window receives
  // this pointer as its creation parameter.
  std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(spec), loop));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kTrayClass;
  RegisterClassExW(&window_class);
  // A hidden top-level window: message-only ones miss Explorer's broadcast.
  tray->window_ = CreateWindowExW(0, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, window_class.hInstance,
                                  tray.get());
  if (!tray->window_) return last_error();
  // RegisterWindowMessageW returns zero on failure, and window_proc checks for zero so that no
  // message is mistaken for it.
  tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  tray->icon_ = make_icon(tray->spec_.icon);
  tray->menu_ = make_tray_menu(tray->spec_.menu);
  // On an early return the unique_ptr runs the destructor, which removes whatever was already
  // made.
  if (!tray->icon_ || !tray->menu_) return last_error();
  if (!tray->add()) return last_error();
  return tray;
}

TrayIcon::~TrayIcon() {
  if (window_) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
    DestroyWindow(window_);
  }
  if (menu_) DestroyMenu(menu_);
  if (icon_) DestroyIcon(icon_);
}

bool TrayIcon::add() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = icon_;
  // szTip holds 128 characters. Keeping 127 leaves the last one as the zero from data's
  // initialization.
  const std::wstring tip = wide(spec_.tooltip).substr(0, 127);
  tip.copy(data.szTip, tip.size());
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  // The version is set after the add, and it selects the callback layout that window_proc decodes.
  // Its result is not checked.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
}

void TrayIcon::show_menu(POINT at) {
  // Without the foreground the menu would not close on a click elsewhere.
  SetForegroundWindow(window_);
  UINT chosen = 0;
  {
    // The scope marks the menu's own loop, so tray events and work handed to the loop wait until
    // the menu closes.
    ModalScope menu_loop;
    chosen = static_cast<UINT>(
        TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, window_, nullptr));
  }
  // A harmless message posted once the menu has ended, as the system's guidance for
  // notification-area menus asks.
  PostMessageW(window_, WM_NULL, 0, 0);
  // Commands 1 through the menu's size map back to item chosen - 1. Zero and anything outside that
  // range are ignored.
  if (chosen >= 1 && chosen <= spec_.menu.size() && spec_.on_menu) spec_.on_menu(spec_.menu[chosen - 1].id);
}

void TrayIcon::on_notify(UINT event, POINT anchor) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  switch (event) {
    case WM_LBUTTONDOWN: fire(spec_, K::Click, B::Left, S::Pressed); break;
    case WM_LBUTTONUP:
      fire(spec_, K::Click, B::Left, S::Released);
      // With menu_on_left_click set, the release first fires its click and then opens the menu at
      // the anchor.
      if (spec_.menu_on_left_click) show_menu(anchor);
      break;
    case WM_RBUTTONDOWN: fire(spec_, K::Click, B::Right, S::Pressed); break;
    case WM_RBUTTONUP: fire(spec_, K::Click, B::Right, S::Released); break;
    case WM_CONTEXTMENU: show_menu(anchor); break;
    case WM_MBUTTONDOWN: fire(spec_, K::Click, B::Middle, S::Pressed); break;
    case WM_MBUTTONUP: fire(spec_, K::Click, B::Middle, S::Released); break;
    case WM_LBUTTONDBLCLK: fire(spec_, K::DoubleClick, B::Left, S::Released); break;
    case WM_RBUTTONDBLCLK: fire(spec_, K::DoubleClick, B::Right, S::Released); break;
    // A move carries no button, so it is reported with Left and Released as fixed values.
    case WM_MOUSEMOVE: fire(spec_, K::Move, B::Left, S::Released); break;
    // Space or Enter on the focused icon: the keyboard's left click. A
    // mouse's NIN_SELECT follows the WM_LBUTTONUP already handed on.
    case NIN_KEYSELECT: fire(spec_, K::Click, B::Left, S::Released); break;
    case NIN_POPUPOPEN: fire(spec_, K::Enter, B::Left, S::Released); break;
    case NIN_POPUPCLOSE: fire(spec_, K::Leave, B::Left, S::Released); break;
    default: break;
  }
}

LRESULT CALLBACK TrayIcon::window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
  }
  // Null for the few messages that come before WM_NCCREATE has stored the pointer.
  auto* tray = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray && message == kTrayCallbackMessage) {
    // With the version 4 callback the event is in the low word of l, and
    // w holds where it happened: the pointer, or the icon for the keyboard.
    const UINT event = LOWORD(l);
    const POINT anchor{GET_X_LPARAM(w), GET_Y_LPARAM(w)};
    // Inside a modal loop the event is queued to the loop instead. alive_ dies with the tray, so a
    // queued event whose tray is gone finds the weak pointer expired and is skipped.
    if (in_modal_scope()) {
      tray->loop_.wake([tray, alive = std::weak_ptr<bool>(tray->alive_), event, anchor] {
        if (alive.lock()) tray->on_notify(event, anchor);
      });
    } else {
      tray->on_notify(event, anchor);
    }
    return 0;
  }
  if (tray && tray->taskbar_created_ != 0 && message == tray->taskbar_created_) {
    // Explorer sends TaskbarCreated to top-level windows when it makes its taskbar, which is why
    // the window is not message-only.
    tray->add();  // Explorer restarted: the icon is gone from its area
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace velloran::win32
