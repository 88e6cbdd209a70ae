#pragma once
// The clipboard's file list as CF_HDROP: the core's DROPFILES block goes on
// the clipboard as it is, in movable global memory; a list read back is the
// names DragQueryFileW would give, in a wide block of the same form.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// The names of a CF_HDROP block in global memory, read as DragQueryFileW
// reads them (a narrow list in the ANSI code page) in one pass, the first
// max_names at most.
std::vector<std::u16string> hdrop_names(HGLOBAL block, std::size_t max_names);

// Worker threads (OpenClipboard binds the clipboard to the calling thread).
class ClipboardWin32 final : public ClipboardBackend {
 public:
  bool has_file_list() override;
  bool open() override;
  std::optional<std::vector<std::uint8_t>> file_list(std::size_t max_names) override;
  bool set_file_list(std::vector<std::uint8_t> block) override;
  void close() override;
};

}  // namespace velloran::win32
