#pragma once
// Dragging files out of the main window: "drag-files" starts a drag of the
// paths with the application's mark under the pointer; the page hears how it
// ended through one "vlr-native-drag-result" event.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/app.h"

namespace velloran {

struct NativeDragTask {
  App app;
  Window view;                     // the main view when the request was read
  std::vector<std::string> paths;  // at least one
};

// The built-in drag image: 32 x 32, RGBA PNG.
std::span<const std::uint8_t> drag_image_png();

// Each path absolute (against the folder when relative) and canonical; the
// first one that cannot be resolved fails the whole list with the OS error text.
Result<std::vector<std::string>> resolve_drag_paths(const std::vector<std::string>& paths,
                                                    std::string_view current_dir);

// {"dropped":B}, or {"dropped":false,"error":T} when the drag could not take place.
Json native_drag_result_detail(const Result<DragOutcome>& outcome);

// Event-loop thread. Exactly one "vlr-native-drag-result" follows.
void start_native_drag(NativeDragTask task);

}  // namespace velloran
