// Arbitrary FILEGROUPDESCRIPTORW blocks, saved as dropped virtual files with
// contents in memory, in a stream or in a form that cannot be saved: every
// safe component is one plain name, every result path lies inside the new
// drop folder, and nothing outside it is created or overwritten.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "file_drop/drop_folder.h"
#include "file_drop/virtual_files.h"

namespace fs = std::filesystem;
using namespace velloran;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "drop_fuzz: %s\n", why.c_str());
  std::abort();
}

class Memory final : public GlobalMemory {
 public:
  explicit Memory(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::span<const std::uint8_t>> lock() override { return std::span<const std::uint8_t>(bytes_); }
  void unlock() override {}

 private:
  std::vector<std::uint8_t> bytes_;
};

class Stream final : public ByteStream {
 public:
  explicit Stream(std::size_t size) : left_(size) {}
  ReadResult read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(left_, buffer.size());
    std::fill_n(buffer.data(), n, std::uint8_t{'s'});
    left_ -= n;
    return {n ? 0 : 1, static_cast<std::uint32_t>(n)};
  }

 private:
  std::size_t left_;
};

class Medium final : public StorageMedium {
 public:
  explicit Medium(std::uint32_t tymed) : tymed_(tymed) {}
  std::unique_ptr<Memory> block;
  std::unique_ptr<Stream> bytes;
  std::uint32_t tymed() const override { return tymed_; }
  GlobalMemory* memory() override { return block.get(); }
  ByteStream* stream() override { return bytes.get(); }
  Storage* storage() override { return nullptr; }

 private:
  std::uint32_t tymed_;
};

// The record's own flags pick the medium of its contents.
class Data final : public DataObject {
 public:
  explicit Data(std::span<const std::uint8_t> block) : block_(block.begin(), block.end()) {}
  Result<std::vector<std::string>> file_list() override { return make_error("none"); }
  bool offers_file_group_descriptor() override { return true; }
  Result<std::unique_ptr<StorageMedium>> file_group_descriptor() override {
    auto medium = std::make_unique<Medium>(kTymedHGlobal);
    medium->block = std::make_unique<Memory>(block_);
    return std::unique_ptr<StorageMedium>(std::move(medium));
  }
  Result<std::unique_ptr<StorageMedium>> file_contents(std::int32_t index) override {
    const std::size_t at = 4 + static_cast<std::size_t>(index) * kFileDescriptorSize + 4;  // a byte of the class id
    const std::uint8_t pick = at < block_.size() ? block_[at] : 0;
    switch (pick & 3) {
      case 0: {
        auto medium = std::make_unique<Medium>(kTymedHGlobal);
        medium->block = std::make_unique<Memory>(std::vector<std::uint8_t>(7, 'm'));
        return std::unique_ptr<StorageMedium>(std::move(medium));
      }
      case 1: {
        auto medium = std::make_unique<Medium>(kTymedIStream);
        medium->bytes = std::make_unique<Stream>(3);
        return std::unique_ptr<StorageMedium>(std::move(medium));
      }
      case 2:
        return std::unique_ptr<StorageMedium>(std::make_unique<Medium>(kTymedFile));
      default:
        return make_error("0x80040064");
    }
  }

 private:
  std::vector<std::uint8_t> block_;
};

class NoCompoundFiles final : public CompoundFiles {
 public:
  Result<std::unique_ptr<Storage>> create_docfile(const std::string&) override { return make_error("0x80004001"); }
  std::string error_text(std::uint32_t) override { return "0x00000000"; }
};

struct Sandbox {
  fs::path root, base;
  std::vector<fs::path> sentinels;
  Sandbox() {
    std::string templ = (fs::temp_directory_path() / "velloran-drop-fuzz-XXXXXX").string();
    if (!mkdtemp(templ.data())) fail("no temporary folder");
    root = templ;
    base = root / "base";
    // Files a hostile name might aim at: beside the base, in it, and in the date folder.
    sentinels = {root / "sentinel", base / "sentinel", base / "1970-01-01" / "sentinel"};
    fs::create_directories(base / "1970-01-01");
    for (const auto& s : sentinels) std::ofstream(s) << "keep";
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.lexically_normal().string(), f = folder.lexically_normal().string() + "/";
  return p.starts_with(f);
}

void check_component(const std::string& c) {
  if (c.empty() || c == "." || c == ".." || c.find_first_of("/\\") != std::string::npos) fail("bad component " + c);
  if (c.back() == ' ' || c.back() == '.') fail("trailing space or dot in " + c);
}

// Raw 592-byte records are hard to reach by mutation: unless the input
// starts with 'R' (a raw block), it is a compact list of records that is
// written out as one: the claimed count, then per record a kind byte (bit 0
// directory, bit 1 FD_FILESIZE, bits 2-3 the medium, bits 4-7 the size), a
// name length in UTF-16 units and the name's units, two bytes each.
std::vector<std::uint8_t> block_of(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'R') return {data + 1, data + size};
  std::vector<std::uint8_t> block(4, 0);
  if (size == 0) return block;
  block[0] = data[0];
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t kind = data[at], length = data[at + 1];
    at += 2;
    std::vector<std::uint8_t> record(kFileDescriptorSize, 0);
    record[0] = kind & 2 ? kFdFileSize : 0;
    record[4] = static_cast<std::uint8_t>(kind >> 2 & 3);
    record[36] = kind & 1 ? kFileAttributeDirectory : 0;
    record[68] = static_cast<std::uint8_t>(kind >> 4);
    for (std::size_t i = 0; i < length && at + 2 <= size; ++i, at += 2) {
      record[72 + 2 * i] = data[at];
      record[72 + 2 * i + 1] = data[at + 1];
    }
    block.insert(block.end(), record.begin(), record.end());
  }
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sandbox& s = sandbox();
  const std::vector<std::uint8_t> bytes = block_of(data, size);
  const std::span<const std::uint8_t> block(bytes);

  for (const auto& record : read_file_descriptors(block)) {
    for (const auto& component : safe_path_components(record.name)) check_component(component);
  }

  // The clock stands still: every run goes into the same second's folder.
  const auto clock = [] { return std::chrono::system_clock::time_point(); };
  Data object(block);
  NoCompoundFiles files;
  auto saved = save_dropped_virtual_files(object, s.base.string(), files, clock);

  // What is on disk now: only the sentinels and the drop folders under the date folder.
  const fs::path day = s.base / "1970-01-01";
  for (auto it = fs::recursive_directory_iterator(s.root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    if (fs::is_symlink(p)) fail("a symbolic link appeared: " + p.string());
    if (p == s.base || p == day || std::find(s.sentinels.begin(), s.sentinels.end(), p) != s.sentinels.end()) continue;
    if (!inside(p, day) || p.parent_path() == day && !p.filename().string().starts_with("000000-")) {
      fail("written outside a drop folder: " + p.string());
    }
  }
  for (const auto& sentinel : s.sentinels) {
    std::ifstream in(sentinel);
    if (std::string(std::istreambuf_iterator<char>(in), {}) != "keep") fail("overwritten: " + sentinel.string());
  }
  if (saved) {
    if (saved->empty()) fail("a success without paths");
    const fs::path folder = fs::path(saved->front()).parent_path();
    if (folder.parent_path() != day) fail("a path outside the drop folder: " + saved->front());
    for (const auto& path : *saved) {
      if (fs::path(path).parent_path() != folder) fail("not a top entry of the drop folder: " + path);
      if (!fs::exists(path)) fail("a listed path that is not there: " + path);
    }
  }

  // Empty the date folder again for the next run, the sentinel kept.
  for (const auto& entry : fs::directory_iterator(day)) {
    if (entry.path() != s.sentinels[2]) fs::remove_all(entry.path());
  }
  return 0;
}
