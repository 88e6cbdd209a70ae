#pragma once
// The Windows file-drop format (CF_HDROP): a DROPFILES header of 20 bytes
// followed by the list of names. The clipboard facility carries such blocks;
// backends without the format translate at their edge.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

inline constexpr std::uint32_t kDropFilesHeaderSize = 20;

// pFiles 20, pt 0,0, fNC 0, fWide 1, then each name's UTF-16 units and a NUL,
// then one more NUL; all little-endian. Names go in unchanged.
std::vector<std::uint8_t> build_drop_files_block(const std::vector<std::u16string>& names);

// What DragQueryFileW reads from a block: the names of the list in order, up
// to the first empty one (a lone NUL ends the list), in one pass that stops
// after the first max_names. A block that is too short, or whose list runs
// past its end, yields the names that fit. The names of a narrow list are
// bytes of the system's code page, decoded by `narrow` (as Latin-1 when none
// is given).
class DropFilesReader {
 public:
  using NarrowDecoder = std::function<std::u16string(std::string_view)>;
  explicit DropFilesReader(std::span<const std::uint8_t> block,
                           std::size_t max_names = std::numeric_limits<std::size_t>::max(),
                           const NarrowDecoder& narrow = {});
  std::size_t count() const { return names_.size(); }
  const std::u16string& name(std::size_t index) const { return names_.at(index); }

 private:
  std::vector<std::u16string> names_;
};

}  // namespace velloran
