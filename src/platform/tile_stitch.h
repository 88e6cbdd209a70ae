#pragma once
// The arithmetic of a clip picture stitched from snapshots of the visible
// area: which part of the clip the next snapshot should show, and what of a
// snapshot goes where. All in CSS pixels of the page. The clip is filled in
// bands, top to bottom, each band left to right; a band is as high as the
// first snapshot in it shows, or less when a later one (a view resized
// meanwhile) shows less. A snapshot that does not show the next wanted
// point (the page snapped past it, or scrolled itself back) copies nothing,
// and the caller asks again a few times before it leaves that band blank.
#include <algorithm>
#include <optional>

namespace velloran {

struct PageRect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool contains(int px, int py) const { return px >= x && px < right() && py >= y && py < bottom(); }
};

struct StitchState {
  int next_x = 0, next_y = 0;  // the next point wanted, from the clip's top left
  int band_end = -1;           // the current band's bottom, from the clip's top; -1 before its first part
  bool done(const PageRect& clip) const { return next_y >= clip.height; }
};

// The page point the next snapshot should show at its top left.
inline std::pair<int, int> stitch_target(const PageRect& clip, const StitchState& s) {
  return {clip.x + s.next_x, clip.y + s.next_y};
}

// Where to ask for instead, after the `attempt`th snapshot (from 1) missed
// the target. A page that scrolled itself back is asked the same again; one
// that snapped past the target is asked for a point above it, the target
// first in the middle of the view, then at its bottom, then near its top.
inline std::pair<int, int> stitch_retry_target(const PageRect& clip, const StitchState& s, const PageRect& visible,
                                               int attempt) {
  auto [x, y] = stitch_target(clip, s);
  auto back = [attempt](int wanted, int extent) {
    extent = std::max(extent, 1);
    const int by = attempt == 1 ? extent / 2 : attempt == 2 ? extent - 1 : extent / 4;
    return std::max(wanted - by, 0);
  };
  if (visible.y > y) y = back(y, visible.height);
  if (visible.x > x) x = back(x, visible.width);
  return {x, y};
}

struct StitchCopy {
  PageRect part;  // of the page, to copy to (part.x - clip.x, part.y - clip.y) of the picture
  StitchState next;
};

// What a snapshot showing `visible` gives, or nothing when it misses the next point.
inline std::optional<StitchCopy> stitch_copy(const PageRect& clip, const StitchState& s, const PageRect& visible) {
  const auto [want_left, want_top] = stitch_target(clip, s);
  if (!visible.contains(want_left, want_top)) return std::nullopt;
  const int want_bottom = clip.y + (s.band_end >= 0 ? s.band_end : clip.height);
  const int got_right = std::min(clip.right(), visible.right());
  const int got_bottom = std::min(want_bottom, visible.bottom());
  StitchState next = s;
  next.band_end = got_bottom - clip.y;
  next.next_x = got_right - clip.x;
  if (next.next_x >= clip.width) next = StitchState{0, next.band_end, -1};
  return StitchCopy{PageRect{want_left, want_top, got_right - want_left, got_bottom - want_top}, next};
}

// Gives up on the rest of the current band (it stays blank): the next band
// starts below it, or a view's height below the wanted point when the band
// has no part yet.
inline StitchState stitch_skip(const PageRect& clip, const StitchState& s, const PageRect& visible) {
  const int end = s.band_end >= 0 ? s.band_end : s.next_y + std::max(visible.height, 1);
  return StitchState{0, std::min(end, clip.height), -1};
}

}  // namespace velloran
