/*
 * Windows clipboard access for file lists in the CF_HDROP format. Reading turns the clipboard's
 * drop block into a list of names through DropFilesReader and builds a fresh block from them.
 * Writing places a block built by the caller on the clipboard. The caller brackets reads and
 * writes with open() and close(), because the clipboard must be open for GetClipboardData and
 * SetClipboardData.
 */
#include "platform/win32/clipboard.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/hdrop.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

namespace {

std::u16string from_ansi_code_page(std::string_view bytes) {
  const int size = static_cast<int>(bytes.size());
  // A first call with no output buffer gives the length in UTF-16 units. Zero, from a failure or
  // from no bytes, yields an empty name.
  const int units = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
  std::u16string name(static_cast<std::size_t>(units > 0 ? units : 0), u'\0');
  if (units > 0) MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(name.data()), units);
  return name;
}

}  // namespace

std::vector<std::u16string> hdrop_names(HGLOBAL block, std::size_t max_names) {
  // A block that cannot be locked gives an empty list.
  const void* bytes = GlobalLock(block);
  if (!bytes) return {};
  // The reader gets the block's full allocated size, the max_names limit and a converter for names
  // stored as bytes in the system code page.
  const DropFilesReader reader(std::span(static_cast<const std::uint8_t*>(bytes), GlobalSize(block)), max_names,
                               from_ansi_code_page);
  GlobalUnlock(block);
  std::vector<std::u16string> names;
  names.reserve(reader.count());
  for (std::size_t i = 0; i < reader.count(); ++i) names.push_back(reader.name(i));
  return names;
}

bool ClipboardWin32::has_file_list() { return IsClipboardFormatAvailable(CF_HDROP) != 0; }

bool ClipboardWin32::open() { return OpenClipboard(nullptr) != 0; }

std::optional<std::vector<std::uint8_t>> ClipboardWin32::file_list(std::size_t max_names) {
  HANDLE drop = GetClipboardData(CF_HDROP);
  if (!drop) return std::nullopt;
  // The names are encoded again instead of the bytes being copied, so the result always has the
  // layout that build_drop_files_block makes.
  return build_drop_files_block(hdrop_names(static_cast<HGLOBAL>(drop), max_names));
}

bool ClipboardWin32::set_file_list(std::vector<std::uint8_t> block) {
  // The memory first, so that a failed allocation leaves the clipboard as it was.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, block.size());
  if (!memory) return false;
  void* bytes = GlobalLock(memory);
  if (!bytes) {
    GlobalFree(memory);
    return false;
  }
  std::memcpy(bytes, block.data(), block.size());
  GlobalUnlock(memory);
  // What it answers changes nothing: SetClipboardData says whether the list went on.
  EmptyClipboard();
  // Once taken, the memory is the clipboard's.
  if (!SetClipboardData(CF_HDROP, memory)) {
    // The clipboard did not take the memory, so it is still ours to free.
    GlobalFree(memory);
    return false;
  }
  return true;
}

void ClipboardWin32::close() { CloseClipboard(); }

}  // namespace velloran::win32
