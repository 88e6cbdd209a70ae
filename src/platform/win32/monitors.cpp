/*
 * Reads each monitor's bounds, work area and scale from Win32. monitors() enumerates the display
 * monitors, and collect receives each handle along with the result vector, which is passed through
 * the LPARAM. monitor_of fills one Monitor from GetMonitorInfoW and, where shcore offers it, from
 * GetDpiForMonitor. make_platform calls declare_dpi_awareness before it builds the platform, so
 * the values are in physical pixels.
 */
#include "platform/win32/monitors.h"

// clang-format off
#include <shellscalingapi.h>
// clang-format on

namespace velloran::win32 {
namespace {

// If GetMonitorInfoW fails, the Monitor comes back as default-constructed. The right and bottom
// edges become a width and a height: RECT{-1920,0,0,1080} gives x -1920, width 1920 and height
// 1080.
Monitor monitor_of(HMONITOR handle) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  Monitor monitor;
  if (!GetMonitorInfoW(handle, &info)) return monitor;
  auto rect = [](const RECT& r) {
    return Rect{r.left, r.top, static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  };
  monitor.area = rect(info.rcMonitor);
  monitor.work_area = rect(info.rcWork);
  // shcore's GetDpiForMonitor (Windows 8.1 and later), looked up at run time.
  using GetDpi = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
  // Static, so the lookup runs once per process.
  static const auto get_dpi = [] {
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    return shcore ? reinterpret_cast<GetDpi>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  UINT x = 96, y = 96;
  // The scale comes from the horizontal DPI, so 144 gives 1.5. On failure the Monitor's own
  // default scale is kept.
  if (get_dpi && SUCCEEDED(get_dpi(handle, MDT_EFFECTIVE_DPI, &x, &y)) && x > 0) monitor.scale_factor = x / 96.0;
  return monitor;
}

// Returning TRUE keeps the enumeration going to the next monitor.
BOOL CALLBACK collect(HMONITOR handle, HDC, LPRECT, LPARAM list) {
  reinterpret_cast<std::vector<Monitor>*>(list)->push_back(monitor_of(handle));
  return TRUE;
}

}  // namespace

void declare_dpi_awareness() {
  // Looked up at run time: Windows 10 1703 and later have the context form.
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const auto set_context = user32 ? reinterpret_cast<SetContext>(reinterpret_cast<void*>(
                                        GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                                  : nullptr;
  // Asks for per-monitor version 2 and falls back to version 1 when that is refused.
  if (set_context && (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
                      set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))) {
    return;
  }
  SetProcessDPIAware();  // system-wide awareness, the most that older systems offer
}

Result<std::vector<Monitor>> monitors() {
  std::vector<Monitor> list;
  if (!EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&list))) return last_error();
  return list;
}

std::optional<Monitor> primary_monitor() {
  // The primary monitor's top-left corner is at (0,0), and MONITOR_DEFAULTTOPRIMARY covers the
  // case where no monitor holds that point.
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (!primary) return std::nullopt;
  return monitor_of(primary);
}

}  // namespace velloran::win32
