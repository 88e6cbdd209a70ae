// The main window on Windows under Wine, checked with Win32 calls: its
// class, hidden creation, centring, minimum size, icons, title, the close
// request, show, hide, maximize, minimize, moves and resizes, the scale
// change, focus and attention.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/desktop.h"
#include "platform/win32/system.h"
#include "platform/win32/tray.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/window.h"

namespace velloran {
namespace {

// Settings that make each creation rule visible: the window starts hidden and centred, and its
// minimum of 900x560 lies below its 1000x700 size, so the minimum can be checked apart from the
// size.
WindowSettings main_settings() {
  WindowSettings s;
  s.label = "main";
  s.title = "Velloran \xE2\x80\x94 \xC3\xA9t\xC3\xA9";  // an em dash and accents, through UTF-16
  s.width = 1000;
  s.height = 700;
  s.min_width = 900;
  s.min_height = 560;
  s.visible = false;
  s.centered = true;
  s.dark_theme = true;
  s.background = Rgba{13, 22, 36, 255};
  return s;
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; on
// failure the error text is logged and null comes back, so each caller's `ASSERT_TRUE(window)`
// ends the test.
std::shared_ptr<win32::MainWindow> make_window(const WindowSettings& s = main_settings(),
                                               win32::WindowIcons icons = {}) {
  auto window = win32::MainWindow::create(s, icons);
  EXPECT_TRUE(window.ok()) << window.error().text;
  return window.ok() ? *window : nullptr;
}

// The outer size for a client area with the window's own style.
SIZE outer_for(HWND window, LONG width, LONG height) {
  // With the window's real style and extended style and no menu (FALSE), the client rectangle
  // grows by the frame on each side. The result is compared against the handler's answer
  // regardless of how thick the frame is.
  RECT rect{0, 0, width, height};
  AdjustWindowRectEx(&rect, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// Drains this thread's queue without waiting, so messages posted by calls such as ShowWindow are
// handled before the next check reads the window's state.
void pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// The window is moved into a base-class handle and then into the worker's capture, so the worker's
// `last.reset()` drops the final reference off the window's thread. `run_until` keeps this
// thread's loop turning until the worker's wake sets `looked`, which gives the loop the chance to
// run the destruction the drop queued to it.
TEST(Win32MainWindow, AWindowWhoseLastHandleGoesOnAWorkerIsDestroyedOnTheLoopsThread) {
  win32::MessageLoop loop;
  ASSERT_TRUE(loop.ready().ok()) << loop.ready().error().text;
  auto window = make_window();
  ASSERT_TRUE(window);
  HWND hwnd = window->hwnd();
  std::shared_ptr<WindowBackend> handle = std::move(window);
  bool looked = false;
  std::thread worker([&, last = std::move(handle)]() mutable {
    last.reset();
    // Handed over in order: what the drop handed to the loop has run before this.
    loop.wake([&] { looked = true; });
  });
  loop.run_until([&] { return looked; });
  worker.join();
  EXPECT_FALSE(IsWindow(hwnd));  // only its own thread can destroy it
}

// Sizes are logical and multiplied by the monitor scale, so at a scale of 1.5 the client area must
// be lround(1500) by lround(1050) pixels.
TEST(Win32MainWindow, CreatedHiddenCentredWithItsClassTitleAndInnerSize) {
  auto window = make_window();
  ASSERT_TRUE(window);
  HWND hwnd = window->hwnd();
  ASSERT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  EXPECT_EQ(std::wstring(name), L"VelloranWindow");
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_EQ(std::wstring(title), L"Velloran \u2014 \u00e9t\u00e9");

  const double scale = window->scale();
  EXPECT_GT(scale, 0.0);
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, std::lround(1000 * scale));
  EXPECT_EQ(client.bottom, std::lround(700 * scale));
  EXPECT_EQ(window->inner_size()->width, static_cast<std::uint32_t>(client.right));

  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor));
  RECT frame{};
  GetWindowRect(hwnd, &frame);
  const RECT& work = monitor.rcWork;
  // Centred on the primary monitor's work area: the gaps on opposite sides may differ by one pixel
  // when the spare space is odd.
  EXPECT_NEAR(frame.left - work.left, work.right - frame.right, 1);
  EXPECT_NEAR(frame.top - work.top, work.bottom - frame.bottom, 1);
  EXPECT_EQ(window->outer_position()->x, frame.left);
  EXPECT_EQ(window->outer_position()->y, frame.top);
  EXPECT_FALSE(*window->is_maximized());
  EXPECT_FALSE(*window->is_minimized());
}

// The message is sent directly with a zeroed MINMAXINFO. The handler must fill the minimum track
// size with the outer size for a 900x560 logical client scaled to pixels, not with the client size
// itself.
TEST(Win32MainWindow, TheMinimumInnerSizeGoesThroughGetMinMaxInfo) {
  auto window = make_window();
  ASSERT_TRUE(window);
  MINMAXINFO info{};
  SendMessageW(window->hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  const double scale = window->scale();
  const SIZE outer = outer_for(window->hwnd(), std::lround(900 * scale), std::lround(560 * scale));
  EXPECT_EQ(info.ptMinTrackSize.x, outer.cx);
  EXPECT_EQ(info.ptMinTrackSize.y, outer.cy);
}

// Both icons come from the same grey image. WM_GETICON must hand back exactly the handles given at
// creation. The window's scope ends before DestroyIcon, so no icon is freed while the window still
// uses it.
TEST(Win32MainWindow, TheIconsGoThroughSetIcon) {
  WindowIcon rgba;
  rgba.fill(0x80);
  HICON small_icon = win32::make_icon(rgba);
  HICON big_icon = win32::make_icon(rgba);
  ASSERT_TRUE(small_icon && big_icon);
  {
    auto window = make_window(main_settings(), win32::WindowIcons{small_icon, big_icon});
    ASSERT_TRUE(window);
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window->hwnd(), WM_GETICON, ICON_SMALL, 0)), small_icon);
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window->hwnd(), WM_GETICON, ICON_BIG, 0)), big_icon);
  }
  DestroyIcon(small_icon);
  DestroyIcon(big_icon);
}

TEST(Win32MainWindow, ACloseRequestReachesTheListenersAndOnlyAnUnpreventedOneCloses) {
  auto window = make_window();
  ASSERT_TRUE(window);
  int requests = 0;
  bool prevent = true;
  ASSERT_TRUE(window->add_event_listener([&](const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    ++requests;
    if (prevent) event.prevent_close();
  }).ok());
  ASSERT_TRUE(window->show().ok());
  // SendMessageW runs the handler before it returns, so the listener has already counted the
  // request here.
  SendMessageW(window->hwnd(), WM_CLOSE, 0, 0);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(IsWindow(window->hwnd()));

  prevent = false;
  HWND hwnd = window->hwnd();
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(requests, 2);
  EXPECT_FALSE(IsWindow(hwnd));
  // After the destroy, the handle is stale, and calls on the window report an error instead of
  // acting on it.
  auto shown = window->show();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().text, "the window has been closed");
  EXPECT_FALSE(window->is_focused().ok());
}

// `maximize` on a hidden window records the state without showing it, and `is_maximized` reports
// it. The pump lets the show's messages run before IsZoomed is read.
TEST(Win32MainWindow, MaximizedBeforeTheFirstShowItStaysHiddenUntilShown) {
  auto window = make_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->maximize().ok());
  EXPECT_FALSE(IsWindowVisible(window->hwnd()));
  EXPECT_TRUE(*window->is_maximized());
  ASSERT_TRUE(window->show().ok());
  pump();
  EXPECT_TRUE(IsWindowVisible(window->hwnd()));
  EXPECT_TRUE(IsZoomed(window->hwnd()));
  // Hidden, a maximized window stays maximized, and comes back so.
  ASSERT_TRUE(window->hide().ok());
  EXPECT_FALSE(IsWindowVisible(window->hwnd()));
  EXPECT_TRUE(*window->is_maximized());
  ASSERT_TRUE(window->show().ok());
  EXPECT_TRUE(IsZoomed(window->hwnd()));
}

TEST(Win32MainWindow, UnminimizeRestoresAMinimizedWindow) {
  auto window = make_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->show().ok());
  // The window is minimized with ShowWindow, not through the wrapper. `is_minimized` and
  // `is_focused` must therefore read the state from the window itself.
  ShowWindow(window->hwnd(), SW_MINIMIZE);
  pump();
  EXPECT_TRUE(*window->is_minimized());
  EXPECT_FALSE(*window->is_focused());
  ASSERT_TRUE(window->unminimize().ok());
  pump();
  EXPECT_FALSE(*window->is_minimized());
  EXPECT_TRUE(IsWindowVisible(window->hwnd()));
}

// The event vectors are checked right after each call, with no pump. The Moved and Resized events
// must arrive during the set call, carrying the same pixel values that were passed in.
TEST(Win32MainWindow, MovesAndResizesAreReportedInPhysicalPixels) {
  auto window = make_window();
  ASSERT_TRUE(window);
  std::vector<PhysicalPosition> moves;
  std::vector<PhysicalSize> sizes;
  ASSERT_TRUE(window->add_event_listener([&](const WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::Moved) moves.push_back(event.position);
    if (event.kind == WindowEvent::Kind::Resized) sizes.push_back(event.size);
  }).ok());
  ASSERT_TRUE(window->set_outer_position(PhysicalPosition{37, 41}).ok());
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back(), (PhysicalPosition{37, 41}));
  EXPECT_EQ(*window->outer_position(), (PhysicalPosition{37, 41}));
  ASSERT_TRUE(window->set_inner_size(PhysicalSize{1100, 720}).ok());
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), (PhysicalSize{1100, 720}));
  EXPECT_EQ(*window->inner_size(), (PhysicalSize{1100, 720}));
  // Resizing changes only the client size, so the outer corner stays at 37,41.
  EXPECT_EQ(*window->outer_position(), (PhysicalPosition{37, 41}));  // a resize does not move it
}

// Both DPI halves of wParam carry 144, and lParam points at the suggested outer rectangle. The
// window must take that rectangle exactly: 1500x1000 at 50,60.
TEST(Win32MainWindow, AScaleChangeTakesTheSuggestedRectangle) {
  auto window = make_window();
  ASSERT_TRUE(window);
  RECT suggested{50, 60, 50 + 1500, 60 + 1000};
  SendMessageW(window->hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT frame{};
  GetWindowRect(window->hwnd(), &frame);
  EXPECT_EQ(frame.left, 50);
  EXPECT_EQ(frame.top, 60);
  EXPECT_EQ(frame.right - frame.left, 1500);
  EXPECT_EQ(frame.bottom - frame.top, 1000);
}

// `set_focus` succeeds on a hidden window but leaves it hidden and unfocused. After a show and a
// pump, the focus takes.
TEST(Win32MainWindow, FocusTitleAndAttention) {
  auto window = make_window();
  ASSERT_TRUE(window);
  // A hidden window is not focused, and focusing does not show it.
  ASSERT_TRUE(window->set_focus().ok());
  EXPECT_FALSE(IsWindowVisible(window->hwnd()));
  EXPECT_FALSE(*window->is_focused());
  ASSERT_TRUE(window->show().ok());
  ASSERT_TRUE(window->set_focus().ok());
  pump();
  EXPECT_TRUE(*window->is_focused());
  EXPECT_TRUE(window->request_user_attention().ok());
  // An empty title clears the text rather than failing.
  ASSERT_TRUE(window->set_title("").ok());
  EXPECT_EQ(GetWindowTextLengthW(window->hwnd()), 0);
  ASSERT_TRUE(window->set_title("Tab \xF0\x9F\x93\x84").ok());  // outside the BMP: a surrogate pair
  // Sixteen units are enough here: "Tab " plus the two units of the surrogate pair is six.
  wchar_t title[16] = {};
  GetWindowTextW(window->hwnd(), title, 16);
  EXPECT_EQ(std::wstring(title), L"Tab \xD83D\xDCC4");
}

// A window made by `MainWindow::create` alone carries no web view, so each web-view call returns
// an error instead of acting.
TEST(Win32MainWindow, WithoutAWebViewItsCallsSaySo) {
  auto window = make_window();
  ASSERT_TRUE(window);
  auto script = window->evaluate_script("1");
  ASSERT_FALSE(script.ok());
  EXPECT_EQ(script.error().text, "the window has no web view");
  EXPECT_FALSE(window->drop_sites().ok());
  EXPECT_FALSE(window->set_external_drop(false).ok());
  EXPECT_FALSE(window->set_download_handler({}).ok());
  EXPECT_FALSE(window->add_child_webview(ChildWebViewSettings{}).ok());
}

}  // namespace
}  // namespace velloran
