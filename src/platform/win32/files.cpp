// The file helpers of common/files.h on Windows: failures read as the
// system's own error numbers.
#include "common/files.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/utf16.h"
#include "platform/win32/file_path.h"
#include "platform/win32/system_message.h"

namespace velloran {
namespace {

// Converts through utf8_to_utf16 and copies each char16_t into a wchar_t; on Windows both are 16
// bits, so the code units carry over unchanged.
std::wstring wide(std::string_view utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// A file handle closed with its owner.
struct Handle {
  // CreateFileW reports failure as INVALID_HANDLE_VALUE rather than null, so that is the value the
  // destructor skips.
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The Win32 error of an errno value that the C++ library reports.
int win32_error_of(int error) {
  // Lets error_code_text describe a std::generic_category error in the same way as a native one;
  // an errno value with no entry falls back to ERROR_GEN_FAILURE. For example, ENOENT becomes
  // ERROR_FILE_NOT_FOUND (2).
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

std::wstring file_path(std::string_view utf8) {
  std::wstring path = wide(utf8);
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
  // The first call, with no buffer, returns the size needed including the terminator. The second
  // call returns the length without it.
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD n = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  // A result that is not below size means the buffer was too small for the second call, so the
  // plain path is kept.
  if (n == 0 || n >= size) return path;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return path;
}


std::wstring system_message(unsigned long code) {
  wchar_t* message = nullptr;
  // ALLOCATE_BUFFER makes the system allocate the text and store its pointer through &message,
  // which is why the address is cast. The text must then be released with LocalFree.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  std::wstring text;
  if (length != 0 && message) text.assign(message, length);
  if (message) LocalFree(message);
  // The system's messages end in a line break.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return text;
}

// Gives the system's text, a space and then "(os error 5)" for code 5; when the system has no text
// for the code, only "(os error 5)".
std::string os_error_text(int error_number) {
  const std::wstring message = system_message(static_cast<DWORD>(error_number));
  std::string result =
      utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(message.data()), message.size()));
  if (!result.empty()) result += ' ';
  return result + "(os error " + std::to_string(error_number) + ")";
}

std::string error_code_text(const std::error_code& error) {
  // A generic-category value is an errno number and is mapped first; any other category's value is
  // taken as a Win32 code. For example, errc::no_such_file_or_directory gives ENOENT, then 2, then
  // "... (os error 2)".
  if (error.category() == std::generic_category()) return os_error_text(win32_error_of(error.value()));
  return os_error_text(error.value());
}

// Returns 0 or a Win32 code, which is what is_already_exists and is_parent_missing compare
// against.
int make_one_folder(const std::string& path) {
  if (CreateDirectoryW(file_path(path).c_str(), nullptr)) return 0;
  return static_cast<int>(GetLastError());
}

bool is_already_exists(int error_number) { return error_number == ERROR_ALREADY_EXISTS; }
bool is_parent_missing(int error_number) { return error_number == ERROR_PATH_NOT_FOUND; }

// Tries the folder itself first. Only when a parent is missing does it make the parent tree and
// then try once more. For C:\a\b\c where only C:\a exists, c fails with ERROR_PATH_NOT_FOUND,
// C:\a\b is made, and then c is made.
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
  // Any other failure, ERROR_ALREADY_EXISTS included, still counts as success when a folder stands
  // at the path. An existing file with that name does not count.
  if (is_folder()) return {};
  return make_error(os_error_text(error));
}

// FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory as well, so that a folder fails
// below as "not a regular file" rather than with an access error.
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
  // Joins the two 32-bit halves: a high part of 1 and a low part of 0 give 4 GiB.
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
    // Writers are allowed while the file is read, so it can grow past the size checked above; this
    // keeps the result within limit anyway.
    if (bytes.size() + n > limit) return make_error("the file is too large");
    bytes.append(chunk, n);
  }
  return bytes;
}

// Writes path + ".tmp" with no sharing, flushes it, then moves it over path, so the target holds
// either the old or the whole new content. After any failure the temporary file is deleted.
Status write_file_atomically(const std::string& path, std::string_view bytes) {
  const std::wstring temporary = file_path(path + ".tmp");
  auto discard = [&temporary](DWORD error) {
    DeleteFileW(temporary.c_str());
    return make_error(os_error_text(static_cast<int>(error)));
  };
  DWORD error = 0;
  {
    // The inner block closes the handle before the move, and before discard deletes the file.
    Handle file{CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return make_error(os_error_text(static_cast<int>(GetLastError())));
    for (std::size_t done = 0; done < bytes.size() && error == 0;) {
      // WriteFile takes a DWORD length, so data goes out in pieces of at most 1 GiB: 3.5 GiB takes
      // four writes. The loop stops at the first error.
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(file.h, bytes.data() + done, piece, &n, nullptr)) error = GetLastError();
      done += n;
    }
    if (error == 0 && !FlushFileBuffers(file.h)) error = GetLastError();
  }
  if (error != 0) return discard(error);
  // MOVEFILE_WRITE_THROUGH makes the call return only after the move has reached the disk.
  if (!MoveFileExW(temporary.c_str(), file_path(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return discard(GetLastError());
  }
  return {};
}

Result<OutputFile> OutputFile::create(const std::string& path) {
  // Never inherited by the programs the shell starts; others may read,
  // write and delete it meanwhile.
  HANDLE file = CreateFileW(file_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return make_error(os_error_text(static_cast<int>(GetLastError())));
  return OutputFile(file);
}

// After close() file_ is null, so the destructor does not close the handle a second time.
OutputFile::~OutputFile() {
  if (file_) CloseHandle(file_);
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  // A file already closed reports ERROR_INVALID_HANDLE rather than calling WriteFile.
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
  // Taking the handle out first makes a second close(), and the destructor, do nothing and report
  // success.
  HANDLE file = std::exchange(file_, nullptr);
  if (file && !CloseHandle(file)) return make_error(os_error_text(static_cast<int>(GetLastError())));
  return {};
}

}  // namespace velloran
