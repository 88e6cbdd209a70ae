#pragma once
// Virtual files of a drop (files that the source offers as contents without a
// path: mail messages, attachments) saved into a new dated folder under the
// drop base. Event-loop thread, inside the drop.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "file_drop/drop_folder.h"
#include "platform/drop.h"

namespace velloran {

inline constexpr std::size_t kMaxDroppedVirtualFiles = 500;
inline constexpr std::size_t kDropCopyChunk = 1 << 20;
inline constexpr std::size_t kFileDescriptorSize = 592;  // FILEDESCRIPTORW
inline constexpr std::uint32_t kFdFileSize = 0x40;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;

// The fields of one FILEDESCRIPTORW record that are read.
struct FileDescriptor {
  std::uint32_t flags = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::string name;  // cFileName up to its first NUL, unpaired surrogates as U+FFFD
};

// The first records of a FILEGROUPDESCRIPTORW block, at most 500 and only
// those that lie wholly inside the block.
std::vector<FileDescriptor> read_file_descriptors(std::span<const std::uint8_t> block);

// Saves every virtual file of the data object into a new dated folder under
// drop_base: the top entries of the saved items in order of first
// appearance, or the error text for the page. A file whose name an earlier
// item of the drop holds is saved as "name (2).ext" (then 3, 4, ...). What was written before a
// failure stays on disk.
Result<std::vector<std::string>> save_dropped_virtual_files(DataObject& data, const std::string& drop_base,
                                                            CompoundFiles& compound_files,
                                                            const UtcClock& clock = system_utc_now);

// A file whose source saves it itself where the target names (the X
// desktop's direct save), one per drop: it goes where a virtual file of
// that name would, in a new dated folder of its own.
struct DirectSave {
  std::string name;    // as the source proposed it, for error texts
  std::string target;  // the file the source is to write
  std::string top;     // what the page is given
};
inline constexpr std::string_view kDirectSaveFailed = "The app could not save the file.";

// Makes the dated folder (and the folders of a name with separators) and
// names the file; a name with a NUL is refused before anything is made.
Result<DirectSave> direct_save_target(std::string_view name, const std::string& drop_base,
                                      const UtcClock& clock = system_utc_now);

// The paths for the page once the source has answered, or the error text:
// a file said to be saved must be there; bytes handed over are written to
// the target.
Result<std::vector<std::string>> finish_direct_save(const DirectSave& save, const DirectSaveAnswer& answer);

}  // namespace velloran
