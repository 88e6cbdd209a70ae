/*
 * Saves the virtual files of a drop (contents offered without a path) into a new dated folder. The
 * descriptor block is parsed into records, and each record's name is split into safe components
 * and placed under that folder. Each file's contents are then fetched by the record's index and
 * written according to the medium's kind: memory block, compound storage or stream. Direct save
 * reuses the same placement for a single file that the source writes itself, then checks the file
 * or writes the bytes handed over. The page gets top entries: the file itself for a plain name, or
 * its first folder for a name with separators.
 */
#include "file_drop/virtual_files.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "common/com_error.h"
#include "common/files.h"
#include "common/utf16.h"

namespace velloran {
namespace {

// Offset of cFileName inside a record and its length in UTF-16 units; 72 + 2 × 260 = 592, the
// record size, so the name loop never reads past its record.
constexpr std::size_t kNameOffset = 72;
constexpr std::size_t kNameUnits = 260;

// Little-endian read: bytes 01 02 03 04 give 0x04030201. The caller must leave four bytes from
// offset.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// cFileName: little-endian UTF-16 up to the first NUL unit.
std::string file_name_of(std::span<const std::uint8_t> record) {
  std::u16string units;
  // A name with no NUL in its 260 units is taken whole.
  for (std::size_t i = 0; i < kNameUnits; ++i) {
    const std::size_t at = kNameOffset + 2 * i;
    const auto unit = static_cast<char16_t>(record[at] | record[at + 1] << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return utf16_to_utf8(units);
}

Status create_folders(const std::filesystem::path& path) { return make_folder_tree(path_text(path)); }

bool is_taken(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as taken; an error other
  // than not-found gives an unknown status, which reads as free.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The batch folder is new, so whatever is in it came with this drop: a later
// file never replaces an earlier item of its name but becomes "name (2).ext",
// "name (3).ext" and so on, as the desktop names a copy.
std::filesystem::path unique_in_batch(const std::filesystem::path& target) {
  if (!is_taken(target)) return target;
  const std::string name = path_text(target.filename());
  // rfind takes the last dot, so "a.tar.gz" becomes "a.tar (2).gz"; a leading dot, as in ".env",
  // stays in the stem and gives ".env (2)".
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  // Counts up from 2 until a free name turns up, with no upper limit.
  for (std::size_t n = 2;; ++n) {
    auto candidate = target.parent_path() / fs_path(stem + " (" + std::to_string(n) + ")" + extension);
    if (!is_taken(candidate)) return candidate;
  }
}

// Where one item of a drop goes: its target path in the drop folder and the
// top entry the page is given; nothing when its name has no safe component.
struct ItemPlace {
  std::filesystem::path target;
  std::string top;
};
// Example: "docs/a.txt" under D gives target D/docs/a.txt and top D/docs; a plain "a.txt" gives a
// top equal to the target, after any renaming.
std::optional<ItemPlace> place_item(const std::filesystem::path& drop_folder, std::string_view name, bool is_folder) {
  const std::vector<std::string> components = safe_path_components(name);
  if (components.empty()) return std::nullopt;
  std::filesystem::path target = drop_folder;
  for (const auto& component : components) target /= fs_path(component);
  // Only the leaf file is renamed; the folders along its path are shared by every item that names
  // them.
  if (!is_folder) target = unique_in_batch(target);
  std::string top = path_text(components.size() == 1 ? target : drop_folder / fs_path(components.front()));
  return ItemPlace{std::move(target), std::move(top)};
}

// The reason an item's contents could not be saved, or nothing.
using Reason = std::optional<std::string>;

// Writes the bytes as the whole file (created, or emptied when it exists).
Reason save_bytes(std::span<const std::uint8_t> bytes, const std::string& target) {
  auto file = OutputFile::create(target);
  if (!file) return file.error().text;
  if (auto written = file->write(bytes); !written) return written.error().text;
  // Close is checked so that a failure there is reported too, not lost.
  if (auto closed = file->close(); !closed) return closed.error().text;
  return std::nullopt;
}

Reason save_memory(StorageMedium& medium, const FileDescriptor& record, const std::string& target) {
  GlobalMemory* memory = medium.memory();
  // A missing memory handle falls into the same empty-contents failure as a block that will not
  // lock.
  auto bytes = memory ? memory->lock() : std::nullopt;
  if (!bytes) return "Empty file contents.";
  std::size_t count = bytes->size();
  // With the size flag the declared size caps the write: a 4096-byte block declaring 10 bytes
  // writes 10, and a declared size beyond the block is clamped to the block.
  if (record.flags & kFdFileSize) count = static_cast<std::size_t>(std::min<std::uint64_t>(count, record.size));
  Reason reason = save_bytes(bytes->first(count), target);
  // The block stays locked for the whole write and is unlocked whatever the write returned.
  memory->unlock();
  return reason;
}

Reason save_storage(StorageMedium& medium, const std::string& target, CompoundFiles& compound_files) {
  Storage* dropped = medium.storage();
  if (!dropped) return "Empty message.";
  // The dropped storage is copied into a new compound file at the target, and the copy is then
  // committed.
  auto created = compound_files.create_docfile(target);
  if (!created) return created.error().text;
  std::unique_ptr<Storage> copy = std::move(*created);
  // A successful create that still holds no storage fails with compound_files' text for code 0.
  if (!copy) return compound_files.error_text(0);
  if (auto copied = dropped->copy_to(*copy); !copied) return copied.error().text;
  if (auto committed = copy->commit(); !committed) return committed.error().text;
  return std::nullopt;
}

Reason save_stream(StorageMedium& medium, const std::string& target) {
  ByteStream* stream = medium.stream();
  if (!stream) return "Empty stream.";
  auto file = OutputFile::create(target);
  if (!file) return file.error().text;
  // Reads go through one 1 MiB buffer, so a large file is never held whole in memory.
  std::vector<std::uint8_t> buffer(kDropCopyChunk);
  for (;;) {
    const ByteStream::ReadResult read = stream->read(buffer);
    // A negative result is a failure code; a read of zero bytes marks the end of the stream.
    if (read.result < 0) return "Reading the dropped file failed (" + hresult_text(read.result) + ").";
    if (read.bytes_read == 0) break;
    // A stream that claims more than it was asked for gives what fits.
    const std::size_t count = std::min<std::size_t>(read.bytes_read, buffer.size());
    if (auto written = file->write(std::span(buffer).first(count)); !written) return written.error().text;
  }
  if (auto closed = file->close(); !closed) return closed.error().text;
  return std::nullopt;
}

Reason save_contents(StorageMedium& medium, const FileDescriptor& record, const std::string& target,
                     CompoundFiles& compound_files) {
  // Each medium kind has its own saver; any other kind fails the drop with a fixed text.
  switch (medium.tymed()) {
    case kTymedHGlobal:
      return save_memory(medium, record, target);
    case kTymedIStorage:
      return save_storage(medium, target, compound_files);
    case kTymedIStream:
      return save_stream(medium, target);
    default:
      return "This app offered the file in a form that cannot be saved.";
  }
}

}  // namespace

// Example: a block of 4 + 2 × 592 + 100 bytes claiming 5 records yields 2, since only two fit; a
// block under 4 bytes yields none.
std::vector<FileDescriptor> read_file_descriptors(std::span<const std::uint8_t> block) {
  std::vector<FileDescriptor> records;
  if (block.size() < 4) return records;
  const std::size_t claimed = u32_at(block, 0);
  const std::size_t fit = (block.size() - 4) / kFileDescriptorSize;
  const std::size_t n = std::min({claimed, kMaxDroppedVirtualFiles, fit});
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto record = block.subspan(4 + i * kFileDescriptorSize, kFileDescriptorSize);
    FileDescriptor d;
    d.flags = u32_at(record, 0);
    d.attributes = u32_at(record, 36);
    // nFileSizeHigh sits at 64 and nFileSizeLow at 68: high 1 and low 5 give 4294967301.
    d.size = static_cast<std::uint64_t>(u32_at(record, 64)) << 32 | u32_at(record, 68);
    d.name = file_name_of(record);
    records.push_back(std::move(d));
  }
  return records;
}

Result<std::vector<std::string>> save_dropped_virtual_files(DataObject& data, const std::string& drop_base,
                                                            CompoundFiles& compound_files, const UtcClock& clock) {
  std::vector<FileDescriptor> records;
  {
    auto list = data.file_group_descriptor();
    if (!list) return list.error();
    std::unique_ptr<StorageMedium> medium = std::move(*list);
    // An empty medium, or one without memory, ends in the same empty-list error.
    GlobalMemory* memory = medium ? medium->memory() : nullptr;
    auto block = memory ? memory->lock() : std::nullopt;
    if (!block) return make_error("The dropped item list was empty.");
    records = read_file_descriptors(*block);
    memory->unlock();
  }  // the list's medium is released before any item is saved
  if (records.empty()) return make_error("Nothing to drop.");

  // The dated folder is made only once at least one record was read, so a list with no records
  // leaves nothing on disk.
  auto folder = create_drop_folder(drop_base, clock);
  if (!folder) return folder.error();
  const std::filesystem::path drop_folder = fs_path(*folder);

  std::vector<std::string> entries;
  // i indexes both the records and the contents request, so a skipped record still uses up its
  // index and later items ask for their own contents.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const FileDescriptor& record = records[i];
    const bool is_folder = (record.attributes & kFileAttributeDirectory) != 0;
    auto place = place_item(drop_folder, record.name, is_folder);
    if (!place) continue;
    const std::filesystem::path& target = place->target;
    // Entries are deduplicated by top path in order of first appearance: "d/a.txt" and "d/b.txt"
    // give the single entry d.
    if (std::find(entries.begin(), entries.end(), place->top) == entries.end()) entries.push_back(place->top);

    if (is_folder) {
      // A folder record only makes the folder; it has no contents to fetch.
      if (auto made = create_folders(target); !made) return made.error();
      continue;
    }
    // Parents are made here because a nested file may come before any record for its folder.
    if (auto made = create_folders(target.parent_path()); !made) return made.error();
    Reason reason;
    {
      auto contents = data.file_contents(static_cast<std::int32_t>(i));
      if (!contents) {
        reason = contents.error().text;
      } else if (!*contents) {
        reason = "This app offered the file in a form that cannot be saved.";
      } else {
        reason = save_contents(**contents, record, path_text(target), compound_files);
      }
    }  // the medium is released here, whatever happened
    // The first failing item ends the drop, with its name in front of the reason.
    if (reason) return make_error(record.name + ": " + *reason);
  }
  // Reached when no record had a safe name; the dated folder has already been made by then.
  if (entries.empty()) return make_error("Nothing to drop.");
  return entries;
}

Result<DirectSave> direct_save_target(std::string_view name, const std::string& drop_base, const UtcClock& clock) {
  // The check comes before the folder is made, so a refused name creates nothing.
  if (holds_nul(name)) return make_error(invalid_argument_text());
  auto folder = create_drop_folder(drop_base, clock);
  if (!folder) return folder.error();
  auto place = place_item(fs_path(*folder), name, false);
  if (!place) return make_error("Nothing to drop.");
  if (auto made = create_folders(place->target.parent_path()); !made) return made.error();
  return DirectSave{std::string(name), path_text(place->target), std::move(place->top)};
}

Result<std::vector<std::string>> finish_direct_save(const DirectSave& save, const DirectSaveAnswer& answer) {
  Reason reason;
  switch (answer.kind) {
    case DirectSaveAnswer::Kind::Saved: {
      // Taken at its word only when the file is there.
      std::error_code ec;
      // The answer counts only when a regular file now exists at the target; an error while
      // checking counts as missing.
      if (!std::filesystem::is_regular_file(fs_path(save.target), ec)) reason = std::string(kDirectSaveFailed);
      break;
    }
    case DirectSaveAnswer::Kind::Failed:
      reason = std::string(kDirectSaveFailed);
      break;
    case DirectSaveAnswer::Kind::Data:
      // Bytes handed over go through the same saver that memory media use.
      reason = save_bytes(answer.data, save.target);
      break;
  }
  if (reason) return make_error(save.name + ": " + *reason);
  return std::vector<std::string>{save.top};
}

}  // namespace velloran
