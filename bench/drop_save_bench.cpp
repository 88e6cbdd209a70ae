// Saving a dropped virtual file of 100 MiB that arrives as a stream, read in
// reads of 1 MiB, against `cp` of the same bytes on the same disk, in one
// run: the median of several passes of each, and their ratio (at most 1.2
// wanted). The stream reads the very file that `cp` copies (as a stream on
// a file of the source program's store would); a second line gives a stream
// that hands out bytes from memory. Each side's best
// pass counts (the machine may be shared); dirty pages are written back
// before every pass so neither side pays for the other's.
// Usage: bench_drop_save [folder] [mebibytes] [passes]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_drop/virtual_files.h"

namespace fs = std::filesystem;
using namespace velloran;

namespace {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  ReadResult read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return {n ? 0 : 1, static_cast<std::uint32_t>(n)};
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t offset_ = 0;
};

class FileStream final : public ByteStream {
 public:
  explicit FileStream(const fs::path& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~FileStream() override {
    if (file_) std::fclose(file_);
  }
  ReadResult read(std::span<std::uint8_t> buffer) override {
    if (!file_) return {static_cast<std::int32_t>(0x80004005), 0};
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file_);
    return {n ? 0 : 1, static_cast<std::uint32_t>(n)};
  }

 private:
  std::FILE* file_;
};

class StreamMedium final : public StorageMedium {
 public:
  explicit StreamMedium(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  std::uint32_t tymed() const override { return kTymedIStream; }
  GlobalMemory* memory() override { return nullptr; }
  ByteStream* stream() override { return stream_.get(); }
  Storage* storage() override { return nullptr; }

 private:
  std::unique_ptr<ByteStream> stream_;
};

class ListMedium final : public StorageMedium, GlobalMemory {
 public:
  explicit ListMedium(std::vector<std::uint8_t> block) : block_(std::move(block)) {}
  std::uint32_t tymed() const override { return kTymedHGlobal; }
  GlobalMemory* memory() override { return this; }
  ByteStream* stream() override { return nullptr; }
  Storage* storage() override { return nullptr; }
  std::optional<std::span<const std::uint8_t>> lock() override { return std::span<const std::uint8_t>(block_); }
  void unlock() override {}

 private:
  std::vector<std::uint8_t> block_;
};

// One virtual file, "dropped.bin", offered as a stream.
class OneStream final : public DataObject {
 public:
  using Open = std::function<std::unique_ptr<ByteStream>()>;
  explicit OneStream(Open open) : open_(std::move(open)) {}
  Result<std::vector<std::string>> file_list() override { return make_error("none"); }
  bool offers_file_group_descriptor() override { return true; }
  Result<std::unique_ptr<StorageMedium>> file_group_descriptor() override {
    std::vector<std::uint8_t> block(4 + kFileDescriptorSize, 0);
    block[0] = 1;
    const char name[] = "dropped.bin";
    for (std::size_t i = 0; name[i]; ++i) block[4 + 72 + 2 * i] = static_cast<std::uint8_t>(name[i]);
    return std::unique_ptr<StorageMedium>(std::make_unique<ListMedium>(std::move(block)));
  }
  Result<std::unique_ptr<StorageMedium>> file_contents(std::int32_t) override {
    return std::unique_ptr<StorageMedium>(std::make_unique<StreamMedium>(open_()));
  }

 private:
  Open open_;
};

class NoCompoundFiles final : public CompoundFiles {
 public:
  Result<std::unique_ptr<Storage>> create_docfile(const std::string&) override { return make_error("none"); }
  std::string error_text(std::uint32_t) override { return {}; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velloran-drop-bench";
  const std::size_t mebibytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const int passes = argc > 3 ? std::atoi(argv[3]) : 7;
  fs::remove_all(folder);
  fs::create_directories(folder);

  std::vector<std::uint8_t> bytes(mebibytes << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  const fs::path source = folder / "source.bin";
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));

  NoCompoundFiles files;
  // Saves the stream `open` gives into a fresh drop folder: the seconds taken.
  auto save = [&](const OneStream::Open& open) -> double {
    const fs::path base = folder / "dropped";
    fs::remove_all(base);
    OneStream data(open);
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    auto saved = save_dropped_virtual_files(data, base.string(), files);
    const double taken = seconds_since(start);
    if (!saved || fs::file_size(saved->front()) != bytes.size()) {
      std::fprintf(stderr, "saving failed: %s\n", saved ? "wrong size" : saved.error().text.c_str());
      std::exit(1);
    }
    return taken;
  };
  std::vector<double> from_file, from_memory, cp;
  for (int pass = 0; pass < passes; ++pass) {
    const fs::path copy = folder / "copy.bin";
    fs::remove(copy);
    const std::string command = "cp '" + source.string() + "' '" + copy.string() + "'";
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 1;
    cp.push_back(seconds_since(start));
    from_file.push_back(save([&] { return std::make_unique<FileStream>(source); }));
    from_memory.push_back(save([&] { return std::make_unique<MemoryStream>(bytes); }));
  }
  const double f = best(from_file), m = best(from_memory), c = best(cp);
  std::printf("cp:                                %.1f ms (%.0f MiB/s)\n", c * 1e3, mebibytes / c);
  std::printf("saved from a stream on the file:   %.1f ms (%.0f MiB/s), ratio to cp %.2f (at most 1.2 wanted)\n",
              f * 1e3, mebibytes / f, f / c);
  std::printf("saved from a stream in memory:     %.1f ms (%.0f MiB/s), ratio to cp %.2f\n", m * 1e3,
              mebibytes / m, m / c);
  fs::remove_all(folder);
  return 0;
}
