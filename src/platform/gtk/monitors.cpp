// Monitors in physical pixels: GDK reports logical ones and a scale factor.
#include <gtk/gtk.h>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

Rect physical(const GdkRectangle& r, int scale) {
  return Rect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
              static_cast<std::uint32_t>(r.height * scale)};
}

Monitor describe(GdkMonitor* monitor) {
  GdkRectangle area, work_area;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work_area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{physical(area, scale), physical(work_area, scale), static_cast<double>(scale)};
}

}  // namespace

std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // An X server without a RandR primary output still has a first monitor.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return describe(monitor);
}

Result<std::vector<Monitor>> monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return make_error("no display");
  std::vector<Monitor> all;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) all.push_back(describe(gdk_display_get_monitor(display, i)));
  return all;
}

}  // namespace velloran::gtk
