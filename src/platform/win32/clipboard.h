#pragma once
// The clipboard's file list as CF_HDROP: the core's DROPFILES block goes on
// the clipboard as it is, in movable global memory; a list read back is the
// names DragQueryFileW gives, in a wide block of the same form.
#include "platform/clipboard.h"

namespace velloran::win32 {

// Worker threads (OpenClipboard binds the clipboard to the calling thread).
class ClipboardWin32 final : public ClipboardFacility {
 public:
  bool has_file_list() override;
  bool open() override;
  std::optional<std::vector<std::uint8_t>> file_list(std::size_t max_names) override;
  bool set_file_list(std::vector<std::uint8_t> block) override;
  void close() override;
};

}  // namespace velloran::win32
