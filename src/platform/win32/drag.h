#pragma once
// Dragging files out of a window: the shell's own data object for the paths
// (ILCreateFromPathW, SHCreateShellItemArrayFromIDLists, BHID_DataObject),
// the drag image from a PNG decoded by WIC (IDragSourceHelper), and
// DoDragDrop offering only a copy.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/shell_ops.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// The drop source of a drag (one reference): it goes on while the left
// button is held, drops at its release and cancels on Escape.
IDropSource* make_drop_source();

// Event-loop thread: OLE initialised there once for the process.
Status ensure_ole();

// The shell's data object of the files (absolute paths).
Result<ComPtr<IDataObject>> shell_data_object(const std::vector<std::string>& paths);

// A top-down 32-bit premultiplied BGRA bitmap of the PNG, decoded by WIC;
// the caller owns it.
Result<HBITMAP> decode_png_bitmap(std::span<const std::uint8_t> png, SIZE& size);

// Event-loop thread; blocks in the system's drag loop until the drop or the
// cancel. The image's top left corner is under the pointer.
Result<DragOutcome> drag_files(const std::vector<std::string>& paths, std::span<const std::uint8_t> image_png);

// What DoDragDrop's result and effect mean: dropped, or cancelled for any
// other end (a failure of the drag included); an error only when the
// pointer's position cannot be read after it.
Result<DragOutcome> drag_outcome(HRESULT result, DWORD effect);

}  // namespace velloran::win32
