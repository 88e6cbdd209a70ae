#pragma once
// Remembered window state: each window's inner size, outer position and
// maximized state are kept in the app config folder and applied again when a
// window of the same label is created at the next start.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/app.h"
#include "platform/state.h"
#include "platform/window.h"

namespace velloran {

// Which parts of a window's state are remembered.
inline constexpr std::uint32_t kWindowStateSize = 1;
inline constexpr std::uint32_t kWindowStatePosition = 2;
inline constexpr std::uint32_t kWindowStateMaximized = 4;
inline constexpr std::uint32_t kWindowStateFlags = kWindowStateSize | kWindowStatePosition | kWindowStateMaximized;

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

// One window's record, in physical pixels. The last three are not remembered
// and keep their default values in every record written.
struct SavedWindowState {
  std::uint32_t width = 0, height = 0;  // inner size
  std::int32_t x = 0, y = 0;            // outer position
  std::int32_t prev_x = 0, prev_y = 0;  // the outer position before the last move
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
};

// Records by window label.
using WindowStates = std::map<std::string, SavedWindowState>;

// The facility: loads the file at build time, restores and then follows every
// window the application creates, and writes the file at the exit event.
// Only kWindowStateFlags is supported; any other value is a fatal fault.
std::unique_ptr<Facility> make_window_state_facility(std::uint32_t flags);

// The records of a file's text, or nothing when the whole file is rejected.
// Accepts any JSON whitespace, fields in any order, unknown fields (skipped)
// and a record written as an array of the ten values in field order; every
// field must be present exactly once and fit its type.
std::optional<WindowStates> parse_window_state_file(std::string_view text);

// The pretty form the file is written in: two-space indents for labels,
// four for fields, no final line feed, "{}" for no records.
std::string serialize_window_states(const WindowStates& states);

// What the facility shares with its window listeners. Everything runs on the
// event-loop thread; the lock and the flag keep the rules explicit.
struct WindowStateTracker {
  State<WindowStates> cache{WindowStates{}};
  // Set while a saved state is being applied: the moves and resizes that the
  // restore itself causes are not recorded.
  std::atomic<bool> restoring{false};
};

// One event of a tracked window: moves and resizes update the window's
// record unless a restore is under way or the window is minimized (or, for a
// resize, maximized); a close request refreshes the record from the window.
// A window without a record gets none.
void handle_window_event(WindowStateTracker& tracker, WindowBackend& window, const WindowEvent& event);

using MonitorQuery = std::function<Result<std::vector<Monitor>>()>;

// Applies the window's record from `cache` to the window: the position when
// a corner of the saved rectangle is on a monitor, then the size (at most the
// work area of the monitor the window lands on), then the maximized state. Without a record, or with the default record, the
// window's current state becomes its record. The caller holds the cache
// lock and the restore guard. A failing query or command ends the restore
// with its error; what was applied before stays applied.
Status restore_window_state(WindowBackend& window, WindowStates& cache, const MonitorQuery& monitors);

// Refreshes `record` from the window: "maximized" always, the size and the
// position only while the window is neither maximized nor minimized.
Status update_window_state(WindowBackend& window, SavedWindowState& record);

}  // namespace velloran
