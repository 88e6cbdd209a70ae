#pragma once
// What the file exchange asks of the desktop besides the clipboard: dragging
// files out of a window and the user's trash.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/window.h"

namespace velloran {

enum class DragOutcome { Dropped, Cancelled };

inline constexpr std::string_view kUnsupportedWindowHandle = "unsupported window handle";

class ShellOpsBackend {
 public:
  virtual ~ShellOpsBackend() = default;

  // Event-loop thread. Starts a drag of the files (absolute, canonical paths)
  // from the window's web view with the pointer as it is, offering only a
  // copy, the PNG image under the pointer with its top left corner there.
  // The drag goes on while the left button is held: asked for while it is
  // up, it ends at once as cancelled, and nothing takes the pointer.
  // on_done runs exactly once on the event-loop thread: with the outcome
  // when the drag has ended, or with the error when it could not start
  // (kUnsupportedWindowHandle for a window the backend cannot drag from).
  virtual void start_file_drag(WindowBackend& window, const std::vector<std::string>& paths,
                               std::span<const std::uint8_t> image_png,
                               std::function<void(Result<DragOutcome>)> on_done) = 0;

  // Any thread; blocks. Moves the item at the absolute path into the user's
  // trash; the error carries the trash facility's own words.
  virtual Status move_to_trash(const std::string& absolute_path) = 0;
};

}  // namespace velloran
