#pragma once
// Drops from outside onto a window, shaped after OLE drag and drop: a data
// object (a file list like CF_HDROP; virtual files announced by
// "FileGroupDescriptorW" with their "FileContents"), the storage media it
// hands out, the four calls of a drop target, and the native windows a
// target is registered on. Every call runs on the event-loop thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velloran {

// Pixels on the screen, or in a window's client area.
struct DropPoint {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const DropPoint&, const DropPoint&) = default;
};

// A block of global memory (HGLOBAL).
class GlobalMemory {
 public:
  virtual ~GlobalMemory() = default;
  // The whole block (GlobalLock, GlobalSize), valid until unlock(); nothing
  // when it cannot be locked.
  virtual std::optional<std::span<const std::uint8_t>> lock() = 0;
  virtual void unlock() = 0;
};

// A byte stream (IStream).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  struct ReadResult {
    std::int32_t result = 0;  // an HRESULT; S_FALSE (1) at the end is still a success
    std::uint32_t bytes_read = 0;
  };
  virtual ReadResult read(std::span<std::uint8_t> buffer) = 0;
};

// A structured storage (IStorage). Errors read in the COM error form.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual Status copy_to(Storage& destination) = 0;  // everything, no exclusions
  virtual Status commit() = 0;                       // STGC_DEFAULT
};

// Compound files on disk (StgCreateDocfile).
class CompoundFiles {
 public:
  virtual ~CompoundFiles() = default;
  // A new compound file at the path, replacing one that is there, opened for
  // reading and writing, exclusively. A success may come without a storage
  // (null). The error reads in the COM error form.
  virtual Result<std::unique_ptr<Storage>> create_docfile(const std::string& path) = 0;
  // The COM error form of a code that came without an error of its own.
  virtual std::string error_text(std::uint32_t code) = 0;
};

inline constexpr std::uint32_t kTymedHGlobal = 1;
inline constexpr std::uint32_t kTymedFile = 2;
inline constexpr std::uint32_t kTymedIStream = 4;
inline constexpr std::uint32_t kTymedIStorage = 8;

// A storage medium (STGMEDIUM) that the data object handed out; destroying
// it releases it (ReleaseStgMedium).
class StorageMedium {
 public:
  virtual ~StorageMedium() = default;
  virtual std::uint32_t tymed() const = 0;
  // What the medium holds, by its kind; null when it holds nothing.
  virtual GlobalMemory* memory() = 0;
  virtual ByteStream* stream() = 0;
  virtual Storage* storage() = 0;
};

// What is being dragged (IDataObject).
class DataObject {
 public:
  virtual ~DataObject() = default;
  // The file list's paths in order, possibly none; an error when the object
  // offers no file list.
  virtual Result<std::vector<std::string>> file_list() = 0;
  // Whether "FileGroupDescriptorW" is offered in global memory (QueryGetData).
  virtual bool offers_file_group_descriptor() = 0;
  // "FileGroupDescriptorW" in global memory; the error in the COM error form.
  virtual Result<std::unique_ptr<StorageMedium>> file_group_descriptor() = 0;
  // "FileContents" of entry `index`, in global memory, a stream or a storage;
  // the error in the COM error form.
  virtual Result<std::unique_ptr<StorageMedium>> file_contents(std::int32_t index) = 0;
  // Whether the source saves its one file itself where the target names
  // (the X desktop's direct save, its form of a dropped virtual file).
  virtual bool offers_direct_save() { return false; }
};

// What the source of a direct save answered: the file is written where it
// was named, it could not be, or it hands the file's bytes over instead.
struct DirectSaveAnswer {
  enum class Kind { Saved, Failed, Data };
  Kind kind = Kind::Failed;
  std::span<const std::uint8_t> data;  // Data only
};

enum class DropEffect { None, Copy };

struct DropReply {
  std::int32_t result = 0;          // an HRESULT
  std::optional<DropEffect> effect;  // nothing: the caller's effect stays as it was
};

inline constexpr std::int32_t kEPointer = static_cast<std::int32_t>(0x80004003);

// The four calls of a drop target (IDropTarget), on the event-loop thread.
// A null data object is a caller's fault, answered with E_POINTER.
class DropTarget {
 public:
  virtual ~DropTarget() = default;
  virtual DropReply drag_enter(DataObject* data, DropPoint screen) = 0;
  virtual DropReply drag_over(DropPoint screen) = 0;
  virtual void drag_leave() = 0;
  virtual DropReply drop(DataObject* data, DropPoint screen) = 0;
  // A drop whose source saves the file itself, in two calls around its work:
  // the drop with the name the source proposes gives the path the source is
  // to write, or nothing when the drop is over (refused, or failed with its
  // event sent); the source's answer then ends the drop.
  virtual std::optional<std::string> direct_save_drop(std::string_view, DropPoint) { return std::nullopt; }
  virtual DropReply direct_save_answer(const DirectSaveAnswer&) { return {0, DropEffect::None}; }
};

// A native window under the web view that can take a drop target.
class DropSite {
 public:
  virtual ~DropSite() = default;
  // Replaces any target registered on the window before; the site keeps the
  // target as long as the process lives.
  virtual Status register_target(std::shared_ptr<DropTarget> target) = 0;
  // Screen pixels to this window's client pixels; nothing when that fails.
  virtual std::optional<DropPoint> screen_to_client(DropPoint screen) = 0;
};

}  // namespace velloran
