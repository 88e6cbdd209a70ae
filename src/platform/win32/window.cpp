#include "platform/win32/window.h"

namespace velloran::win32 {

FLASHWINFO attention_flash(HWND window) {
  FLASHWINFO flash{};
  flash.cbSize = sizeof flash;
  flash.hwnd = window;
  flash.dwFlags = FLASHW_TRAY;
  flash.uCount = 4;
  flash.dwTimeout = 0;  // the system's cursor blink rate
  return flash;
}

void request_attention(HWND window) {
  FLASHWINFO flash = attention_flash(window);
  FlashWindowEx(&flash);
}

}  // namespace velloran::win32
