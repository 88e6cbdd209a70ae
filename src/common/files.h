#pragma once
// Small file helpers shared by the parts that keep a file of their own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/result.h"

namespace velloran {

// "<the system's message> (os error N)": N is an errno value here, a Win32
// error number on Windows.
std::string os_error_text(int error_number);
// The same for an error of the C++ library: a system error as it is, a
// generic (errno) one as the system's own number for it.
std::string error_code_text(const std::error_code& error);

// A path or file name with a NUL in it names another item to every C and
// Win32 call, which stops reading there: such a text is refused before it
// reaches one, with the system's words for an invalid argument.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
std::string invalid_argument_text();

// Paths are UTF-8 text everywhere in the shell; these convert at the edge of
// std::filesystem, whose narrow strings are the ANSI code page on Windows.
std::filesystem::path fs_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& path);

// Makes one folder, its parent being there: 0 or the system's error number
// (EEXIST / ERROR_ALREADY_EXISTS when it exists, ENOENT / ERROR_PATH_NOT_FOUND
// when the parent is missing).
int make_one_folder(const std::string& path);
bool is_already_exists(int error_number);
bool is_parent_missing(int error_number);

// Makes the folder and every missing folder above it; a folder that is there
// already is fine. The error is the system's own: on Windows the one
// CreateDirectoryW gave (a file in the way: "already exists").
std::error_code make_folders(const std::string& path);
// The same, its error as error_code_text gives it.
Status make_folder_tree(const std::string& path);

// The whole content of a regular file of at most `limit` bytes. Anything
// else fails with a text: no file, no access, a folder, a FIFO or a device
// (never waited for), a file larger than the limit, a failing read. Never
// throws.
Result<std::string> read_small_file(const std::string& path, std::size_t limit);

// Replaces the file whole: the new content goes to a temporary file in the
// same folder that is renamed over the old one, so the file is always either
// the old one or the new one.
Status write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace velloran

namespace velloran {

// A file written in pieces, in place: created, or emptied when it exists.
// What was written stays when a later write fails. Closed with the owner.
class OutputFile {
 public:
  static Result<OutputFile> create(const std::string& path);
  OutputFile(OutputFile&& other) noexcept : file_(std::exchange(other.file_, Native{})) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  Status write(std::span<const std::uint8_t> bytes);
  // Closes the file; a failure of the last write reaching the disk shows here.
  Status close();

 private:
  // A FILE*, or on Windows a file HANDLE, so that failures read as the
  // system's own error numbers.
  using Native = void*;
  explicit OutputFile(Native file) : file_(file) {}
  Native file_;
};

}  // namespace velloran
