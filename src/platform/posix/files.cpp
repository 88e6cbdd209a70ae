// The file helpers of common/files.h on POSIX systems.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velloran {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string error_code_text(const std::error_code& error) { return os_error_text(error.value()); }

int make_one_folder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

bool is_already_exists(int error_number) { return error_number == EEXIST; }
bool is_parent_missing(int error_number) { return error_number == ENOENT; }

std::error_code make_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(fs_path(path), ec);
  return ec;
}

Result<std::string> read_small_file(const std::string& path, std::size_t limit) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the opening up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return make_error(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return make_error(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return make_error("not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return make_error("the file is too large");
  std::string bytes;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(os_error_text(errno));
    if (n == 0) break;
    // It may have grown since the size was taken.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return make_error("the file is too large");
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  auto discard = [&temporary](int error) {
    ::unlink(temporary.c_str());
    return make_error(os_error_text(error));
  };
  // A leftover of an earlier write, or a FIFO that would hold the opening up,
  // is no file of ours: a fresh one is made in its place.
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return make_error(os_error_text(errno));
  int error = 0;
  for (std::size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return discard(error);
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) return discard(ec.value());
  return {};
}

Result<OutputFile> OutputFile::create(const std::string& path) {
  // Never inherited by the programs the shell starts.
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return make_error(os_error_text(errno));
  // The callers write large pieces; a buffer of the C library's adds a copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return OutputFile(file);
}

OutputFile::~OutputFile() {
  if (file_) std::fclose(static_cast<std::FILE*>(file_));
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!file_) return make_error(error_code_text(std::error_code(EBADF, std::generic_category())));
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), static_cast<std::FILE*>(file_)) != bytes.size()) {
    return make_error(error_code_text(std::error_code(errno != 0 ? errno : EIO, std::generic_category())));
  }
  return {};
}

Status OutputFile::close() {
  auto* file = static_cast<std::FILE*>(std::exchange(file_, nullptr));
  if (file && std::fclose(file) != 0) {
    return make_error(error_code_text(std::error_code(errno != 0 ? errno : EIO, std::generic_category())));
  }
  return {};
}

}  // namespace velloran
