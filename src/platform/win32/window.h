#pragma once
// The main window's facilities: the taskbar's attention.
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// FlashWindowEx: the taskbar button flashes 4 times at the system's rate.
FLASHWINFO attention_flash(HWND window);
void request_attention(HWND window);

}  // namespace velloran::win32
