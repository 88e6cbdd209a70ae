/*
 * Implements the drop and download fakes. Each call is counted or logged before any scripted
 * failure applies, so a test also sees the attempts that failed. Data objects build their media on
 * demand from the contents map, and every medium writes to a MediumLog: its destructor counts
 * releases, its memory counts locks and its stream logs reads. Storages carry a text that copies
 * carry across, and commits write it to disk for files made by FakeCompoundFiles.
 */
#include "support/fake_drop.h"

#include <algorithm>
#include <fstream>

namespace velloran::test {

// The registration is counted even when it is refused, and a refused registration keeps the
// earlier target.
Status FakeDropSite::register_target(std::shared_ptr<DropTarget> target) {
  ++registrations_;
  if (refuse) return Error{*refuse};
  target_ = std::move(target);
  return {};
}

// Subtracts origin: with origin (100, 50), the screen point (130, 70) becomes (30, 20).
std::optional<PhysicalPosition> FakeDropSite::screen_to_client(PhysicalPosition screen) {
  if (conversion_fails) return std::nullopt;
  return PhysicalPosition{screen.x - origin.x, screen.y - origin.y};
}

// Every lock attempt is counted, failed ones included; the span points into bytes_ and is valid
// only while this memory lives.
std::optional<std::span<const std::uint8_t>> FakeMemory::lock() {
  ++log_->locks;
  if (!lockable_) return std::nullopt;
  return std::span<const std::uint8_t>(bytes_);
}

// Each call takes the next read number and logs the size asked for before anything else; a
// scripted failure leaves the offset where it was. Otherwise the read fills what it can: size 10
// with a 4-byte buffer gives 4, 4 and 2 bytes, then 0 with end_result. overclaim raises only the
// count claimed by read 0, not the bytes written.
ByteStream::ReadResult FakeStream::read(std::span<std::uint8_t> buffer) {
  const std::size_t index = reads_++;
  log_->reads.push_back(static_cast<std::uint32_t>(buffer.size()));
  if (fail_at && *fail_at == index) return {failure, 0};
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset_));
  for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>((offset_ + i) % 251);
  offset_ += count;
  if (count == 0) return {end_result, 0};
  std::uint32_t claimed = static_cast<std::uint32_t>(count);
  if (index == 0) claimed += overclaim;
  return {0, claimed};
}

FakeStorage::~FakeStorage() {
  if (released) ++*released;
}

// destination must be a FakeStorage. Only the content is copied, so the destination's path and
// scripted failures stay as they were.
Status FakeStorage::copy_to(Storage& destination) {
  if (copy_failure) return Error{*copy_failure};
  static_cast<FakeStorage&>(destination).content = content;
  return {};
}

// A storage without a path, such as one from FakeDataObject::storage, commits without writing a
// file.
Status FakeStorage::commit() {
  if (commit_failure) return Error{*commit_failure};
  if (!path.empty()) std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return {};
}

// The path is recorded before any scripted failure applies. create_without_storage gives a success
// that holds a null storage. A new storage inherits commit_failure and points released at this
// object's counter, so its destructor counts the release here.
Result<std::unique_ptr<Storage>> FakeCompoundFiles::create_docfile(const std::string& path) {
  created.push_back(path);
  if (create_failure) return Error{*create_failure};
  if (create_without_storage) return std::unique_ptr<Storage>();
  auto storage = std::make_unique<FakeStorage>(std::string(), path);
  storage->commit_failure = commit_failure;
  storage->released = &released;
  // An empty compound file exists from the creation on, as StgCreateDocfile makes it.
  std::ofstream(path, std::ios::binary | std::ios::trunc);
  return std::unique_ptr<Storage>(std::move(storage));
}

std::string FakeCompoundFiles::error_text(std::uint32_t code) {
  return code == 0 ? "The operation completed successfully. (0x00000000)" : "Unknown error";
}

// Lays out a 4-byte little-endian count, then one 592-byte record per entry: flags at 0,
// attributes at 36, the high and low halves of the size at 64 and 68, and the name at 72 as
// little-endian UTF-16, cut at 260 units. Two records make 4 + 2 × 592 = 1188 bytes; a given count
// is written as it is, even when it differs from the number of records.
std::vector<std::uint8_t> descriptor_block(const std::vector<FakeRecord>& records,
                                           std::optional<std::uint32_t> count) {
  std::vector<std::uint8_t> block(4 + 592 * records.size(), 0);
  auto put32 = [&block](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, count.value_or(static_cast<std::uint32_t>(records.size())));
  for (std::size_t r = 0; r < records.size(); ++r) {
    const std::size_t at = 4 + 592 * r;
    const FakeRecord& record = records[r];
    put32(at, record.flags);
    put32(at + 36, record.attributes);
    put32(at + 64, static_cast<std::uint32_t>(record.size >> 32));
    put32(at + 68, static_cast<std::uint32_t>(record.size));
    for (std::size_t i = 0; i < record.name.size() && i < 260; ++i) {
      block[at + 72 + 2 * i] = static_cast<std::uint8_t>(record.name[i]);
      block[at + 72 + 2 * i + 1] = static_cast<std::uint8_t>(record.name[i] >> 8);
    }
  }
  return block;
}

FakeDataObject::Contents FakeDataObject::memory(std::vector<std::uint8_t> bytes, bool lockable) {
  return [bytes = std::move(bytes), lockable](MediumLog& log) -> Result<std::unique_ptr<StorageMedium>> {
    // The aliasing constructor with an empty owner gives a pointer that does not own the log, so
    // the log must outlive the medium.
    auto shared = std::shared_ptr<MediumLog>(std::shared_ptr<MediumLog>(), &log);
    auto medium = std::make_unique<FakeMedium>(kTymedHGlobal, shared);
    medium->memory_block = std::make_unique<FakeMemory>(bytes, shared, lockable);
    return std::unique_ptr<StorageMedium>(std::move(medium));
  };
}

FakeDataObject::Contents FakeDataObject::stream(std::uint64_t size, std::function<void(FakeStream&)> tune) {
  return [size, tune = std::move(tune)](MediumLog& log) -> Result<std::unique_ptr<StorageMedium>> {
    auto shared = std::shared_ptr<MediumLog>(std::shared_ptr<MediumLog>(), &log);
    auto medium = std::make_unique<FakeMedium>(kTymedIStream, shared);
    medium->byte_stream = std::make_unique<FakeStream>(size, shared);
    if (tune) tune(*medium->byte_stream);
    return std::unique_ptr<StorageMedium>(std::move(medium));
  };
}

FakeDataObject::Contents FakeDataObject::storage(std::string content, std::function<void(FakeStorage&)> tune) {
  return [content = std::move(content), tune = std::move(tune)](MediumLog& log)
             -> Result<std::unique_ptr<StorageMedium>> {
    auto shared = std::shared_ptr<MediumLog>(std::shared_ptr<MediumLog>(), &log);
    auto medium = std::make_unique<FakeMedium>(kTymedIStorage, shared);
    medium->storage_object = std::make_unique<FakeStorage>(content);
    if (tune) tune(*medium->storage_object);
    return std::unique_ptr<StorageMedium>(std::move(medium));
  };
}

FakeDataObject::Contents FakeDataObject::medium(std::uint32_t tymed) {
  return [tymed](MediumLog& log) -> Result<std::unique_ptr<StorageMedium>> {
    auto shared = std::shared_ptr<MediumLog>(std::shared_ptr<MediumLog>(), &log);
    return std::unique_ptr<StorageMedium>(std::make_unique<FakeMedium>(tymed, shared));
  };
}

FakeDataObject::Contents FakeDataObject::failure(std::string text) {
  return [text = std::move(text)](MediumLog&) -> Result<std::unique_ptr<StorageMedium>> { return Error{text}; };
}

Result<std::vector<std::string>> FakeDataObject::file_list() {
  calls.push_back("file_list");
  if (!files) return Error{"Invalid FORMATETC structure (0x80040064)"};
  return *files;
}

bool FakeDataObject::offers_file_group_descriptor() {
  calls.push_back("offers");
  return offers_descriptor;
}

// This medium, unlike those from the contents helpers, shares ownership of the object's log.
Result<std::unique_ptr<StorageMedium>> FakeDataObject::file_group_descriptor() {
  calls.push_back("descriptor");
  if (!descriptor) return Error{descriptor_error};
  auto medium = std::make_unique<FakeMedium>(kTymedHGlobal, log);
  medium->memory_block = std::make_unique<FakeMemory>(*descriptor, log, descriptor_lockable);
  return std::unique_ptr<StorageMedium>(std::move(medium));
}

// The stored function makes a new medium on every call, so asking twice for one index gives two
// media, and each counts its own release.
Result<std::unique_ptr<StorageMedium>> FakeDataObject::file_contents(std::int32_t index) {
  calls.push_back("contents:" + std::to_string(index));
  auto it = contents.find(index);
  if (it == contents.end()) return Error{"Invalid FORMATETC structure (0x80040064)"};
  return it->second(*log);
}

Result<std::string> FakeDownloadStart::result_file_path() {
  calls.push_back("result_file_path");
  return proposed_;
}

// This method, like set_handled and on_state_changed, logs the call first and then fails with the
// text stored in failures under its name, in which case its state stays unchanged.
Status FakeDownloadStart::set_result_file_path(const std::string& path) {
  calls.push_back("set_result_file_path:" + path);
  if (auto it = failures.find("set_result_file_path"); it != failures.end()) return Error{it->second};
  result_path = path;
  return {};
}

Status FakeDownloadStart::set_handled(bool value) {
  calls.push_back(std::string("set_handled:") + (value ? "1" : "0"));
  if (auto it = failures.find("set_handled"); it != failures.end()) return Error{it->second};
  handled = value;
  return {};
}

Status FakeDownloadStart::on_state_changed(std::function<void(Result<DownloadState>)> handler) {
  calls.push_back("on_state_changed");
  if (auto it = failures.find("on_state_changed"); it != failures.end()) return Error{it->second};
  state_handler = std::move(handler);
  return {};
}

}  // namespace velloran::test
