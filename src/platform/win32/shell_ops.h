#pragma once
// The Recycle Bin (IFileOperation).
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// IFileOperation to the Recycle Bin, undoable, without confirmation,
// progress or error dialogs, but with the system's warning before an item
// that the Recycle Bin cannot take would be deleted for good; on the calling
// thread (COM is set up there around it). A Windows error reads as
// recycle_error_text, a declined warning as kRecycleAborted.
inline constexpr std::string_view kRecycleAborted = "Some operations were aborted";
// "code -2147024894, windows error: <description> (0x80070002)"
std::string recycle_error_text(HRESULT result);
Status recycle(const std::string& absolute_path);

}  // namespace velloran::win32
