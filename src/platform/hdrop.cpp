/*
 * Writes and reads the Windows file-drop block. build_drop_files_block lays out the 20-byte
 * little-endian header, then a UTF-16 name list that ends in a double NUL. DropFilesReader takes
 * the list offset and the wide flag from that header, then splits the list at each NUL.
 */
#include "platform/hdrop.h"

namespace velloran {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u16(std::vector<std::uint8_t>& out, char16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  // The caller must keep at + 3 inside b. The reader checks for a full header first, so offsets 0
  // and 16 fit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::vector<std::uint8_t> build_drop_files_block(const std::vector<std::u16string>& names) {
  // One unit for each name's NUL and one more for the closing NUL. For example, "ab" and "c" give
  // 1 + 3 + 2 = 6 units, or 12 bytes after the header.
  std::size_t units = 1;
  for (const auto& name : names) units += name.size() + 1;
  std::vector<std::uint8_t> block;
  block.reserve(kDropFilesHeaderSize + 2 * units);
  put_u32(block, kDropFilesHeaderSize);  // pFiles
  put_u32(block, 0);                     // pt.x
  put_u32(block, 0);                     // pt.y
  put_u32(block, 0);                     // fNC
  put_u32(block, 1);                     // fWide
  for (const auto& name : names) {
    for (char16_t unit : name) put_u16(block, unit);
    put_u16(block, 0);
  }
  // With no names, the list is just this NUL, which the reader takes as an empty first name and so
  // reads zero names.
  put_u16(block, 0);
  return block;
}

DropFilesReader::DropFilesReader(std::span<const std::uint8_t> block, std::size_t max_names,
                                 const NarrowDecoder& narrow) {
  if (block.size() < kDropFilesHeaderSize || max_names == 0) return;
  const std::size_t offset = get_u32(block, 0);
  // fWide is the fifth field, at byte 16, after pFiles, pt.x, pt.y and fNC.
  const bool wide = get_u32(block, 16) != 0;
  // An offset equal to the size leaves an empty list and yields no names.
  if (offset > block.size()) return;
  const std::span<const std::uint8_t> list = block.subspan(offset);
  if (wide) {
    std::u16string name;
    // A trailing odd byte is ignored, and a name with no closing NUL is dropped.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      const char16_t unit = static_cast<char16_t>(list[i] | (list[i + 1] << 8));
      if (unit != 0) {
        name += unit;
        continue;
      }
      // An empty name is the second NUL of the double NUL, which ends the list.
      if (name.empty()) return;
      names_.push_back(std::move(name));
      if (names_.size() == max_names) return;
      name.clear();
    }
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] != 0) continue;
    if (i == start) return;
    const std::string_view bytes(reinterpret_cast<const char*>(list.data() + start), i - start);
    if (narrow) {
      names_.push_back(narrow(bytes));
    } else {
      std::u16string name;  // Latin-1: each byte its own code point
      for (const unsigned char byte : bytes) name += static_cast<char16_t>(byte);
      names_.push_back(std::move(name));
    }
    if (names_.size() == max_names) return;
    start = i + 1;
  }
}

}  // namespace velloran
