#pragma once
// Positions and sizes: physical pixels unless a name says logical (physical
// divided by the scale factor).
#include <cstdint>

namespace velloran {

// A point on the screen, or in a window's client area.
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct LogicalPosition {
  double x = 0, y = 0;
};

struct LogicalSize {
  double width = 0, height = 0;
};

}  // namespace velloran
