#pragma once
// The system clipboard's file list, in the Windows file-drop format (a
// DROPFILES block, platform/hdrop.h). Shaped after the Windows calls: ask
// whether a list is offered, open, read or replace, close.
//
// Worker threads only: a backend may wait for the event loop, which must then
// be free to run (never call these on the event-loop thread).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velloran {

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Whether the clipboard offers a file list; does not open it.
  virtual bool has_file_list() = 0;
  // One try to open the clipboard for the calling thread; false while
  // another thread or program holds it open.
  virtual bool open() = 0;
  // While open: the first max_names names of the offered file list (the
  // rest are never read), or nothing.
  virtual std::optional<std::vector<std::uint8_t>> file_list(std::size_t max_names) = 0;
  // While open: empties the clipboard and puts the block on it; false when
  // the clipboard refused it (what it held is then gone).
  virtual bool set_file_list(std::vector<std::uint8_t> block) = 0;
  // Closes what open() opened.
  virtual void close() = 0;
};

}  // namespace velloran
