#include "common/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/utf16.h"

namespace velloran {

std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32

namespace {

std::wstring wide(std::string_view utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// The path in the form that is not held to MAX_PATH (260 units):
// \\?\C:\... or \\?\UNC\server\share\..., made absolute with its "." and ".."
// resolved and its slashes turned first, as the system does nothing of that
// in this form. A path already in a device form, or one that cannot be made
// absolute, goes as it is.
std::wstring file_path(std::string_view utf8) {
  std::wstring path = wide(utf8);
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD n = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return path;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return path;
}

// A file handle closed with its owner.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The Win32 error of an errno value that the C++ library reports.
int win32_error_of(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EBUSY: return ERROR_BUSY;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace

std::string os_error_text(int error_number) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error_number), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&message),
      0, nullptr);
  std::u16string text;
  if (length != 0 && message) text.assign(reinterpret_cast<const char16_t*>(message), length);
  if (message) LocalFree(message);
  // The system's messages end in a line break.
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) text.pop_back();
  std::string result = utf16_to_utf8(text);
  if (!result.empty()) result += ' ';
  return result + "(os error " + std::to_string(error_number) + ")";
}

std::string error_code_text(const std::error_code& error) {
  if (error.category() == std::generic_category()) return os_error_text(win32_error_of(error.value()));
  return os_error_text(error.value());
}

int make_one_folder(const std::string& path) {
  if (CreateDirectoryW(file_path(path).c_str(), nullptr)) return 0;
  return static_cast<int>(GetLastError());
}

bool is_already_exists(int error_number) { return error_number == ERROR_ALREADY_EXISTS; }
bool is_parent_missing(int error_number) { return error_number == ERROR_PATH_NOT_FOUND; }

Status make_folder_tree(const std::string& path) {
  auto is_folder = [&path] {
    const DWORD attributes = GetFileAttributesW(file_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  int error = make_one_folder(path);
  if (error == 0) return {};
  if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) {
    const std::filesystem::path parent = fs_path(path).parent_path();
    if (!parent.empty() && parent != fs_path(path)) {
      if (auto made = make_folder_tree(path_text(parent)); !made) return made;
      error = make_one_folder(path);
      if (error == 0) return {};
    }
  }
  if (is_folder()) return {};
  return make_error(os_error_text(error));
}

Result<std::string> read_small_file(const std::string& path, std::size_t limit) {
  // Shared with writers and deleters, as other programs expect of a reader.
  Handle file{CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return make_error(os_error_text(static_cast<int>(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return make_error("not a regular file");
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > limit) return make_error("the file is too large");
  std::string bytes;
  char chunk[16 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, chunk, sizeof chunk, &n, nullptr)) {
      return make_error(os_error_text(static_cast<int>(GetLastError())));
    }
    if (n == 0) break;
    if (bytes.size() + n > limit) return make_error("the file is too large");
    bytes.append(chunk, n);
  }
  return bytes;
}

Status write_file_atomically(const std::string& path, std::string_view bytes) {
  const std::wstring temporary = file_path(path + ".tmp");
  auto discard = [&temporary](DWORD error) {
    DeleteFileW(temporary.c_str());
    return make_error(os_error_text(static_cast<int>(error)));
  };
  DWORD error = 0;
  {
    Handle file{CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return make_error(os_error_text(static_cast<int>(GetLastError())));
    for (std::size_t done = 0; done < bytes.size() && error == 0;) {
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(file.h, bytes.data() + done, piece, &n, nullptr)) error = GetLastError();
      done += n;
    }
    if (error == 0 && !FlushFileBuffers(file.h)) error = GetLastError();
  }
  if (error != 0) return discard(error);
  if (!MoveFileExW(temporary.c_str(), file_path(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return discard(GetLastError());
  }
  return {};
}

#else

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string error_code_text(const std::error_code& error) { return os_error_text(error.value()); }

int make_one_folder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

bool is_already_exists(int error_number) { return error_number == EEXIST; }
bool is_parent_missing(int error_number) { return error_number == ENOENT; }

Status make_folder_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(fs_path(path), ec);
  if (ec) return make_error(error_code_text(ec));
  return {};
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

#endif

}  // namespace velloran

namespace velloran {

#ifdef _WIN32

Result<OutputFile> OutputFile::create(const std::string& path) {
  // Never inherited by the programs the shell starts; others may read,
  // write and delete it meanwhile.
  HANDLE file = CreateFileW(file_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return make_error(os_error_text(static_cast<int>(GetLastError())));
  return OutputFile(file);
}

OutputFile::~OutputFile() {
  if (file_) CloseHandle(file_);
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!file_) return make_error(os_error_text(ERROR_INVALID_HANDLE));
  for (std::size_t done = 0; done < bytes.size();) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file_, bytes.data() + done, piece, &n, nullptr)) {
      return make_error(os_error_text(static_cast<int>(GetLastError())));
    }
    done += n;
  }
  return {};
}

Status OutputFile::close() {
  HANDLE file = std::exchange(file_, nullptr);
  if (file && !CloseHandle(file)) return make_error(os_error_text(static_cast<int>(GetLastError())));
  return {};
}

#else

Result<OutputFile> OutputFile::create(const std::string& path) {
  // Never inherited by the programs the shell starts.
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return make_error(os_error_text(errno));
  // The callers write large pieces; a buffer of the C library's adds a copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return OutputFile(file);
}

OutputFile::~OutputFile() {
  if (file_) std::fclose(file_);
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!file_) return make_error(error_code_text(std::error_code(EBADF, std::generic_category())));
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return make_error(error_code_text(std::error_code(errno != 0 ? errno : EIO, std::generic_category())));
  }
  return {};
}

Status OutputFile::close() {
  std::FILE* file = std::exchange(file_, nullptr);
  if (file && std::fclose(file) != 0) {
    return make_error(error_code_text(std::error_code(errno != 0 ? errno : EIO, std::generic_category())));
  }
  return {};
}

#endif

std::string invalid_argument_text() { return error_code_text(std::make_error_code(std::errc::invalid_argument)); }

}  // namespace velloran
