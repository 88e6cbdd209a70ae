#include "common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velloran {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  auto discard = [&temporary](int error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return make_error(os_error_text(error));
  };
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return make_error(os_error_text(errno));
  int error = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) error = errno != 0 ? errno : EIO;
  // Buffered bytes reach the file at the close, which can fail too.
  if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error != 0) return discard(error);
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) return discard(ec.value());
  return {};
}

}  // namespace velloran

namespace velloran {

Result<OutputFile> OutputFile::create(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return make_error(os_error_text(errno));
  // The callers write large pieces; a buffer of the C library's adds a copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return OutputFile(file);
}

OutputFile::~OutputFile() {
  if (file_) std::fclose(file_);
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!file_) return make_error(os_error_text(EBADF));
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return make_error(os_error_text(errno != 0 ? errno : EIO));
  }
  return {};
}

Status OutputFile::close() {
  std::FILE* file = std::exchange(file_, nullptr);
  if (file && std::fclose(file) != 0) return make_error(os_error_text(errno != 0 ? errno : EIO));
  return {};
}

}  // namespace velloran
