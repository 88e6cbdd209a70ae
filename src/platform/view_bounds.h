#pragma once
// Where a child web view goes inside its window, along one axis: its
// rectangle cut to what the window can show. The far side is cut at the
// window's edge; the near side keeps up to one window extent beyond the
// window's edge, so a view placed a little off the edge shows the same part
// of its page as it would whole (the rest cut off), while no view ever needs
// more than twice the window's pixels. A view with nothing to show keeps one
// pixel, outside the window.
#include <algorithm>
#include <cmath>

namespace velloran {

struct ViewSpan {
  int start = 0;   // from the window's near edge, negative before it
  int length = 1;  // at least 1
};

inline ViewSpan view_span_in_window(double origin, double extent, int window) {
  const double w = std::max(window, 1);
  if (std::isnan(origin)) origin = 0;
  if (std::isnan(extent)) extent = 0;
  const double near = std::clamp(origin, -w, w);
  const double far = std::clamp(std::min(origin + extent, w), -w, w);
  const int start = static_cast<int>(std::lround(near));
  const int end = static_cast<int>(std::lround(far));
  return ViewSpan{start, std::max(end - start, 1)};
}

}  // namespace velloran
