#pragma once
// Fakes of the drop and download side of the platform: drop sites, data
// objects with their media (memory, streams, storages), compound files and
// starting downloads. Every fake records what it was asked; releases of
// media are counted so a test can see each one released exactly once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/download.h"
#include "platform/drop.h"

namespace velloran::test {

// A native window that takes drop targets; its client area starts at
// `origin` on the screen.
class FakeDropSite final : public DropSite {
 public:
  DropPoint origin;
  std::optional<std::string> refuse;  // registration fails with this text
  bool conversion_fails = false;      // screen_to_client answers nothing

  std::shared_ptr<DropTarget> target() const { return target_; }
  int registrations() const { return registrations_; }

  Status register_target(std::shared_ptr<DropTarget> target) override;
  std::optional<DropPoint> screen_to_client(DropPoint screen) override;

 private:
  std::shared_ptr<DropTarget> target_;
  int registrations_ = 0;
};

// What a fake medium did, shared with the test.
struct MediumLog {
  int released = 0;
  int locks = 0;
  int unlocks = 0;
  std::vector<std::uint32_t> reads;  // the sizes asked for, one per stream read
};

// Global memory; `lockable` false makes every lock fail.
class FakeMemory final : public GlobalMemory {
 public:
  FakeMemory(std::vector<std::uint8_t> bytes, std::shared_ptr<MediumLog> log, bool lockable = true)
      : bytes_(std::move(bytes)), log_(std::move(log)), lockable_(lockable) {}
  std::optional<std::span<const std::uint8_t>> lock() override;
  void unlock() override { ++log_->unlocks; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::shared_ptr<MediumLog> log_;
  bool lockable_;
};

// A stream of `size` bytes (byte k is k mod 251) that fills every read it
// can; read number `fail_at` (from 0) answers `failure` instead.
class FakeStream final : public ByteStream {
 public:
  FakeStream(std::uint64_t size, std::shared_ptr<MediumLog> log) : size_(size), log_(std::move(log)) {}
  std::optional<std::size_t> fail_at;
  std::int32_t failure = static_cast<std::int32_t>(0x80004005);
  std::int32_t end_result = 1;             // S_FALSE once nothing is left
  std::uint32_t overclaim = 0;             // bytes claimed beyond those asked for, on the first read

  ReadResult read(std::span<std::uint8_t> buffer) override;

 private:
  std::uint64_t size_, offset_ = 0;
  std::size_t reads_ = 0;
  std::shared_ptr<MediumLog> log_;
};

// A storage: its content is a text; a copy carries it over; a committed
// copy made by FakeCompoundFiles is written to its file.
class FakeStorage final : public Storage {
 public:
  explicit FakeStorage(std::string content = {}, std::string path = {})
      : content(std::move(content)), path(std::move(path)) {}
  std::string content;
  std::string path;  // set for a compound file on disk
  std::optional<std::string> copy_failure, commit_failure;
  int* released = nullptr;

  ~FakeStorage() override;
  Status copy_to(Storage& destination) override;
  Status commit() override;
};

class FakeCompoundFiles final : public CompoundFiles {
 public:
  std::optional<std::string> create_failure;
  bool create_without_storage = false;
  std::optional<std::string> commit_failure;  // for the next created files
  std::vector<std::string> created;           // paths
  int released = 0;                           // created storages released

  Result<std::unique_ptr<Storage>> create_docfile(const std::string& path) override;
  std::string error_text(std::uint32_t code) override;
};

// A medium of any kind; destroying it counts a release.
class FakeMedium final : public StorageMedium {
 public:
  FakeMedium(std::uint32_t tymed, std::shared_ptr<MediumLog> log) : tymed_(tymed), log_(std::move(log)) {}
  ~FakeMedium() override { ++log_->released; }
  std::unique_ptr<FakeMemory> memory_block;
  std::unique_ptr<FakeStream> byte_stream;
  std::unique_ptr<FakeStorage> storage_object;

  std::uint32_t tymed() const override { return tymed_; }
  GlobalMemory* memory() override { return memory_block.get(); }
  ByteStream* stream() override { return byte_stream.get(); }
  Storage* storage() override { return storage_object.get(); }

 private:
  std::uint32_t tymed_;
  std::shared_ptr<MediumLog> log_;
};

// One FILEDESCRIPTORW record as a test writes it.
struct FakeRecord {
  std::u16string name;
  std::uint32_t flags = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
};
inline constexpr std::uint32_t kFakeDirectory = 0x10;

// A FILEGROUPDESCRIPTORW block; the count is the number of records unless given.
std::vector<std::uint8_t> descriptor_block(const std::vector<FakeRecord>& records,
                                           std::optional<std::uint32_t> count = std::nullopt);

class FakeDataObject final : public DataObject {
 public:
  std::shared_ptr<MediumLog> log = std::make_shared<MediumLog>();

  // The file list; nothing: the object has none.
  std::optional<std::vector<std::string>> files;
  bool offers_descriptor = false;
  bool direct_save = false;  // the source saves its file itself
  // The descriptor: its block, or the error of GetData; a block that cannot be locked.
  std::optional<std::vector<std::uint8_t>> descriptor;
  std::string descriptor_error = "Invalid FORMATETC structure (0x80040064)";
  bool descriptor_lockable = true;
  // Contents by index; an index without an entry fails like a missing format.
  using Contents = std::function<Result<std::unique_ptr<StorageMedium>>(MediumLog&)>;
  std::map<std::int32_t, Contents> contents;

  std::vector<std::string> calls;  // "file_list", "offers", "descriptor", "contents:<i>"

  // Helpers for `contents`, each medium counted in `log`.
  Contents memory(std::vector<std::uint8_t> bytes, bool lockable = true);
  Contents stream(std::uint64_t size, std::function<void(FakeStream&)> tune = {});
  Contents storage(std::string content, std::function<void(FakeStorage&)> tune = {});
  Contents medium(std::uint32_t tymed);  // empty medium of any kind
  static Contents failure(std::string text);

  Result<std::vector<std::string>> file_list() override;
  bool offers_file_group_descriptor() override;
  Result<std::unique_ptr<StorageMedium>> file_group_descriptor() override;
  Result<std::unique_ptr<StorageMedium>> file_contents(std::int32_t index) override;
  bool offers_direct_save() override { return direct_save; }
};

// A download about to start, proposed at `proposed`.
class FakeDownloadStart final : public DownloadStart {
 public:
  explicit FakeDownloadStart(Result<std::string> proposed) : proposed_(std::move(proposed)) {}
  std::map<std::string, std::string> failures;  // "set_result_file_path", "set_handled", "on_state_changed"
  std::optional<std::string> result_path;       // what set_result_file_path set
  bool handled = false;
  std::function<void(Result<DownloadState>)> state_handler;
  std::vector<std::string> calls;

  Result<std::string> result_file_path() override;
  Status set_result_file_path(const std::string& path) override;
  Status set_handled(bool handled) override;
  Status on_state_changed(std::function<void(Result<DownloadState>)> handler) override;

 private:
  Result<std::string> proposed_;
};

}  // namespace velloran::test
