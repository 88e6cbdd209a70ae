/*
 * Builds and runs the main top-level window: a window class registered once per process routes
 * every message through window_proc to the MainWindow stored in the window's user data, and
 * handle() turns messages into fits of the attached web view and into Moved, Resized and
 * CloseRequested events for the listeners. Logical sizes become physical at the window's DPI and
 * grow from client to frame size through outer_size. After WM_DESTROY, destroyed_ makes every
 * public method fail through live(), and the web view is released while its parent still exists.
 */
#include "platform/win32/window.h"

#include <dwmapi.h>

#include <cmath>

#include "platform/win32/system.h"


namespace velloran::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"VelloranWindow";
constexpr int kIconResource = 32512;

// Windows 10 1607 and later; looked up so that older systems still start.
template <class F>
F user32_function(const char* name) {
  // GetModuleHandleW only finds user32 if already loaded; a missing export gives null, so each
  // caller keeps a fallback.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

// Rounds to nearest: 800 logical at scale 1.5 gives 1200, and 333 at 1.25 gives 416.25, so 416.
LONG physical(double logical, double scale) { return static_cast<LONG>(std::lround(logical * scale)); }

bool register_class(WNDPROC procedure) {
  // The lambda runs only on the first call, so that call's procedure is the one registered and its
  // result, success or failure, is returned to every later call.
  static const bool registered = [procedure] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kWindowClass;
    // A class already registered under this name counts as success.
    return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

}  // namespace

UINT window_dpi(HWND window) {
  using GetDpiForWindow = UINT(WINAPI*)(HWND);
  // Looked up once and kept for the process.
  static const auto get_dpi = user32_function<GetDpiForWindow>("GetDpiForWindow");
  if (get_dpi) {
    // A zero from GetDpiForWindow falls through to the device context's horizontal DPI and last to
    // 96, which is scale 1.
    if (const UINT dpi = get_dpi(window); dpi > 0) return dpi;
  }
  HDC dc = GetDC(window);
  const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc) ReleaseDC(window, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

FLASHWINFO attention_flash(HWND window) {
  FLASHWINFO flash{};
  flash.cbSize = sizeof flash;
  flash.hwnd = window;
  // Only the taskbar button flashes, four times, and then stops by itself.
  flash.dwFlags = FLASHW_TRAY;
  flash.uCount = 4;
  flash.dwTimeout = 0;  // the system's cursor blink rate
  return flash;
}

void request_attention(HWND window) {
  FLASHWINFO flash = attention_flash(window);
  FlashWindowEx(&flash);
}

WindowIcons executable_icons() {
  // Loaded once for the process; either handle is null when the executable has no icon resource of
  // that id, and create() then skips it.
  static const WindowIcons icons = [] {
    HINSTANCE self = GetModuleHandleW(nullptr);
    auto load = [self](int metric_x, int metric_y) {
      return static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, GetSystemMetrics(metric_x),
                                           GetSystemMetrics(metric_y), LR_DEFAULTCOLOR));
    };
    // Each icon is loaded at its system metric size, so the title bar and taskbar get an image
    // made for their size.
    return WindowIcons{load(SM_CXSMICON, SM_CYSMICON), load(SM_CXICON, SM_CYICON)};
  }();
  return icons;
}

MainWindow::MainWindow(const WindowSettings& s)
    : label_(s.label), min_width_(s.min_width), min_height_(s.min_height) {}

Result<std::shared_ptr<MainWindow>> MainWindow::create(const WindowSettings& s, WindowIcons icons) {
  if (!register_class(window_proc)) return last_error();
  // Its handles reach other threads; the window and its web view end on this one.
  std::shared_ptr<MainWindow> self = loop_owned(new MainWindow(s));
  // This brush paints the client area on WM_ERASEBKGND; the destructor deletes it.
  self->background_ = CreateSolidBrush(RGB(s.background.r, s.background.g, s.background.b));
  HWND window = CreateWindowExW(0, kWindowClass, wide(s.title).c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), self.get());
  if (!window) return last_error();

  // The first inner size is logical: physical at the scale of the monitor
  // the window is on, the primary one.
  const double scale = self->scale();
  // Example: 800 x 600 at 144 DPI (scale 1.5) gives a 1200 x 900 client area, to which outer_size
  // adds frame and caption.
  const SIZE outer = self->outer_size(SIZE{physical(s.width, scale), physical(s.height, scale)});
  POINT at{CW_USEDEFAULT, CW_USEDEFAULT};
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (s.centered && GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    const RECT& work = monitor.rcWork;
    // Centres in the work area: a work width of 1920 and an outer width of 1216 give x = (1920 -
    // 1216) / 2 = 352.
    at = POINT{work.left + (work.right - work.left - outer.cx) / 2, work.top + (work.bottom - work.top - outer.cy) / 2};
  }
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  // Without centring, or when the monitor info fails, the system's default position stays and only
  // the size is set.
  if (at.x == CW_USEDEFAULT) flags |= SWP_NOMOVE;
  SetWindowPos(window, nullptr, at.x, at.y, outer.cx, outer.cy, flags);

  if (s.dark_theme) {
    // A frame that stays light is only a look: the failure is ignored.
    const BOOL dark = TRUE;
    DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &dark, sizeof dark);
  }
  if (icons.small_icon) SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons.small_icon));
  if (icons.big_icon) SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons.big_icon));
  // The status is discarded, since a window just created is live.
  if (s.visible) (void)self->show();
  return self;
}

MainWindow::~MainWindow() {
  web_view_.reset();  // its controller goes before its parent window
  // After WM_DESTROY the handle is already gone, so it is destroyed only once.
  if (window_ && !destroyed_) {
    // Clearing the user data first makes window_proc send the messages DestroyWindow produces to
    // DefWindowProcW instead of this object.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (background_) DeleteObject(background_);
}

void MainWindow::attach(std::unique_ptr<WebViewPart> web_view) {
  web_view_ = std::move(web_view);
  RECT client{};
  GetClientRect(window_, &client);
  // The WM_SIZE messages before attach found no web view, so the current client area is applied
  // here.
  web_view_->fit(SIZE{client.right - client.left, client.bottom - client.top});
}

// 96 DPI is scale 1; 120 gives 1.25 and 144 gives 1.5.
double MainWindow::scale() const { return window_dpi(window_) / 96.0; }

SIZE MainWindow::outer_size(SIZE client) const {
  RECT rect{0, 0, client.cx, client.cy};
  using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust_for_dpi = user32_function<AdjustForDpi>("AdjustWindowRectExForDpi");
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE));
  const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE));
  // The DPI-aware call measures the frame at the window's own DPI; when it is missing or fails,
  // AdjustWindowRectEx uses the system DPI. FALSE means no menu bar.
  if (!adjust_for_dpi || !adjust_for_dpi(&rect, style, FALSE, ex_style, window_dpi(window_))) {
    AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

Status MainWindow::live() const {
  if (destroyed_) return make_error("the window has been closed");
  return {};
}

Status MainWindow::web_view_missing() const { return make_error("the window has no web view"); }

Status MainWindow::show() {
  if (auto ok = live(); !ok) return ok;
  // A pending maximize is applied at this first show and cleared, so later shows keep the window's
  // current state.
  ShowWindow(window_, maximize_when_shown_ ? SW_SHOWMAXIMIZED : SW_SHOW);
  maximize_when_shown_ = false;
  return {};
}

Status MainWindow::hide() {
  if (auto ok = live(); !ok) return ok;
  ShowWindow(window_, SW_HIDE);
  return {};
}

Status MainWindow::unminimize() {
  if (auto ok = live(); !ok) return ok;
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  return {};
}

// Focus does not show a hidden window.
Status MainWindow::set_focus() {
  if (auto ok = live(); !ok) return ok;
  // A hidden or minimized window is left as it is, and the call still succeeds.
  if (!IsWindowVisible(window_) || IsIconic(window_)) return {};
  SetForegroundWindow(window_);
  SetFocus(window_);
  return {};
}

Status MainWindow::set_title(const std::string& title) {
  if (auto ok = live(); !ok) return ok;
  if (!SetWindowTextW(window_, wide(title).c_str())) return last_error();
  return {};
}

Status MainWindow::request_user_attention() {
  if (auto ok = live(); !ok) return ok;
  request_attention(window_);
  return {};
}

// A window that was never shown is maximized as it is shown: maximizing it
// now would show it before its hooks are in place.
Status MainWindow::maximize() {
  if (auto ok = live(); !ok) return ok;
  if (IsWindowVisible(window_)) {
    ShowWindow(window_, SW_MAXIMIZE);
  } else if (!IsZoomed(window_)) {
    // A hidden window that is already zoomed needs no pending flag.
    maximize_when_shown_ = true;
  }
  return {};
}

Status MainWindow::set_outer_position(PhysicalPosition p) {
  if (auto ok = live(); !ok) return ok;
  // The zero size is ignored because of SWP_NOSIZE.
  if (!SetWindowPos(window_, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) return last_error();
  return {};
}

Status MainWindow::set_inner_size(PhysicalSize s) {
  if (auto ok = live(); !ok) return ok;
  // The size given is the client area in physical pixels; outer_size turns it into the frame size
  // SetWindowPos takes.
  const SIZE outer = outer_size(SIZE{static_cast<LONG>(s.width), static_cast<LONG>(s.height)});
  if (!SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    return last_error();
  }
  return {};
}

Result<bool> MainWindow::is_focused() {
  if (auto ok = live(); !ok) return ok.error();
  // A minimized window that is still the foreground window reports not focused.
  return GetForegroundWindow() == window_ && !IsIconic(window_);
}

Result<bool> MainWindow::is_maximized() {
  if (auto ok = live(); !ok) return ok.error();
  // Counts a pending maximize, so a window not yet shown that was asked to maximize reports true.
  return maximize_when_shown_ || IsZoomed(window_) != FALSE;
}

Result<bool> MainWindow::is_minimized() {
  if (auto ok = live(); !ok) return ok.error();
  return IsIconic(window_) != FALSE;
}

Result<double> MainWindow::scale_factor() {
  if (auto ok = live(); !ok) return ok.error();
  return scale();
}

Result<PhysicalSize> MainWindow::inner_size() {
  if (auto ok = live(); !ok) return ok.error();
  RECT client{};
  if (!GetClientRect(window_, &client)) return last_error();
  return PhysicalSize{static_cast<std::uint32_t>(client.right - client.left),
                      static_cast<std::uint32_t>(client.bottom - client.top)};
}

Result<PhysicalPosition> MainWindow::outer_position() {
  if (auto ok = live(); !ok) return ok.error();
  RECT frame{};
  if (!GetWindowRect(window_, &frame)) return last_error();
  return PhysicalPosition{frame.left, frame.top};
}

Status MainWindow::add_event_listener(WindowEventListener listener) {
  if (auto ok = live(); !ok) return ok;
  listeners_.push_back(std::move(listener));
  return {};
}

Status MainWindow::evaluate_script(const std::string& script) {
  if (auto ok = live(); !ok) return ok;
  return web_view_ ? web_view_->evaluate_script(script) : web_view_missing();
}

Status MainWindow::set_external_drop(bool allowed) {
  if (auto ok = live(); !ok) return ok;
  return web_view_ ? web_view_->set_external_drop(allowed) : web_view_missing();
}

Result<std::vector<std::shared_ptr<DropSite>>> MainWindow::drop_sites() {
  if (auto ok = live(); !ok) return ok.error();
  if (!web_view_) return web_view_missing().error();
  return web_view_->drop_sites();
}

Status MainWindow::set_download_handler(DownloadStartingHandler handler) {
  if (auto ok = live(); !ok) return ok;
  return web_view_ ? web_view_->set_download_handler(std::move(handler)) : web_view_missing();
}

Result<std::shared_ptr<ChildWebViewBackend>> MainWindow::add_child_webview(const ChildWebViewSettings& settings) {
  if (auto ok = live(); !ok) return ok.error();
  if (!web_view_) return web_view_missing().error();
  return web_view_->add_child_webview(settings);
}

void MainWindow::dispatch(const WindowEvent& event) {
  auto listeners = listeners_;  // a listener may add another
  // A listener added during this dispatch sees only later events.
  for (auto& listener : listeners) listener(event);
}

void MainWindow::close_requested() {
  // The flag is shared so the prevent callback stays valid if a listener keeps it past dispatch;
  // calling it after this point changes nothing.
  auto prevented = std::make_shared<bool>(false);
  dispatch(WindowEvent{WindowEvent::Kind::CloseRequested, {}, {}, [prevented] { *prevented = true; }});
  // DestroyWindow leads to WM_DESTROY, which marks the window destroyed.
  if (!*prevented) DestroyWindow(window_);
}

LRESULT CALLBACK MainWindow::window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  // WM_NCCREATE carries the pointer given to CreateWindowExW; messages before it, and after the
  // destructor clears the user data, find no object and go to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, w, l);
  return self->handle(message, w, l);
}

LRESULT MainWindow::handle(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      close_requested();
      return 0;
    case WM_GETMINMAXINFO: {
      // Minimum tracking size: a minimum width of 400 at scale 1.25 is 500 client pixels, grown by
      // outer_size to the frame size that dragging is limited to.
      const double s = scale();
      const SIZE outer = outer_size(SIZE{physical(min_width_, s), physical(min_height_, s)});
      auto* info = reinterpret_cast<MINMAXINFO*>(l);
      info->ptMinTrackSize = POINT{outer.cx, outer.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // The size the system suggests keeps the window's logical size.
      const RECT* suggested = reinterpret_cast<const RECT*>(l);
      // lParam points to the rectangle the system suggests for the new DPI.
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_MOVE: {
      RECT frame{};
      // The frame's top-left is reported, the same as outer_position(), rather than lParam's
      // client-area position.
      GetWindowRect(window_, &frame);
      dispatch(WindowEvent{WindowEvent::Kind::Moved, PhysicalPosition{frame.left, frame.top}, {}, {}});
      return 0;
    }
    case WM_SIZE: {
      // lParam holds the new client width and height.
      const SIZE client{LOWORD(l), HIWORD(l)};
      // A minimized window reports a 0 x 0 client area; the web view keeps its size then, but
      // Resized is still sent.
      if (web_view_ && w != SIZE_MINIMIZED) web_view_->fit(client);
      dispatch(WindowEvent{WindowEvent::Kind::Resized, {},
                           PhysicalSize{static_cast<std::uint32_t>(client.cx), static_cast<std::uint32_t>(client.cy)},
                           {}});
      return 0;
    }
    case WM_SETFOCUS:
      // Focus given to the window is passed on to the web view.
      if (web_view_) web_view_->take_focus();
      return 0;
    case WM_ERASEBKGND: {
      RECT client{};
      GetClientRect(window_, &client);
      // w is the device context to paint; returning 1 tells the system the background is erased.
      FillRect(reinterpret_cast<HDC>(w), &client, background_);
      return 1;
    }
    case WM_DESTROY:
      // From here live() fails every call; the web view is released while its parent handle is
      // still valid.
      destroyed_ = true;
      web_view_.reset();
      return 0;
    default:
      return DefWindowProcW(window_, message, w, l);
  }
}

}  // namespace velloran::win32
