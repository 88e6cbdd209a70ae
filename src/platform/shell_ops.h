#pragma once
// What the file exchange asks of the desktop besides the clipboard: dragging
// files out of a window, the user's trash, the multi-file open dialog and the
// system's opener for documents.
#include <cstdint>
#include <functional>
#include <optional>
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

  // Event-loop thread; does not block. Shows the open dialog for several
  // files, titled, modal to the owner's window (none: no owner), with one
  // "All Files" filter. on_done runs once on the event-loop thread with the
  // chosen paths in the dialog's order, none when cancelled or failing. The
  // event loop goes on meanwhile.
  virtual void show_open_files_dialog(WindowBackend* owner, const std::string& title,
                                      std::function<void(std::vector<std::string>)> on_done) = 0;

  // Any thread; blocks until the opener has handed the document on. Opens a
  // document with the application the desktop associates with it: nothing
  // on success, else the value the opener returned. The document is a
  // file:// URI for the desktop's opener program, an absolute path for
  // ShellExecuteW on Windows.
  virtual std::optional<long> open_document(const std::string& document) = 0;
};

}  // namespace velloran
