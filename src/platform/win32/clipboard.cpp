#include "platform/win32/clipboard.h"

#include <cstring>

#include "platform/win32/win32_util.h"

namespace velloran::win32 {

bool ClipboardWin32::has_file_list() { return IsClipboardFormatAvailable(CF_HDROP) != 0; }

bool ClipboardWin32::open() { return OpenClipboard(nullptr) != 0; }

std::optional<std::vector<std::uint8_t>> ClipboardWin32::file_list() {
  HANDLE data = GetClipboardData(CF_HDROP);
  if (!data) return std::nullopt;
  const SIZE_T size = GlobalSize(data);
  const void* bytes = GlobalLock(data);
  if (!bytes) return std::nullopt;
  std::vector<std::uint8_t> block(static_cast<const std::uint8_t*>(bytes),
                                  static_cast<const std::uint8_t*>(bytes) + size);
  GlobalUnlock(data);
  return block;
}

bool ClipboardWin32::set_file_list(std::vector<std::uint8_t> block) {
  if (!EmptyClipboard()) return false;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, block.size());
  if (!memory) return false;
  void* bytes = GlobalLock(memory);
  if (!bytes) {
    GlobalFree(memory);
    return false;
  }
  std::memcpy(bytes, block.data(), block.size());
  GlobalUnlock(memory);
  // Once taken, the memory is the clipboard's.
  if (!SetClipboardData(CF_HDROP, memory)) {
    GlobalFree(memory);
    return false;
  }
  return true;
}

void ClipboardWin32::close() { CloseClipboard(); }

}  // namespace velloran::win32
