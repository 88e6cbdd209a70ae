#include "platform/win32/clipboard.h"

#include <cstring>
#include <string>

#include "platform/hdrop.h"
#include "platform/win32/win32_util.h"

#include <shellapi.h>

namespace velloran::win32 {

bool ClipboardWin32::has_file_list() { return IsClipboardFormatAvailable(CF_HDROP) != 0; }

bool ClipboardWin32::open() { return OpenClipboard(nullptr) != 0; }

std::optional<std::vector<std::uint8_t>> ClipboardWin32::file_list(std::size_t max_names) {
  HDROP drop = static_cast<HDROP>(GetClipboardData(CF_HDROP));
  if (!drop) return std::nullopt;
  // The system reads the list, a narrow one in the ANSI code page included;
  // the core gets it back in the wide form.
  std::vector<std::u16string> names;
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count && i < max_names; ++i) {
    std::wstring name(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
    name.resize(DragQueryFileW(drop, i, name.data(), static_cast<UINT>(name.size())));
    names.emplace_back(name.begin(), name.end());
  }
  return build_drop_files_block(names);
}

bool ClipboardWin32::set_file_list(std::vector<std::uint8_t> block) {
  // What it answers changes nothing: SetClipboardData says whether the list went on.
  EmptyClipboard();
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
