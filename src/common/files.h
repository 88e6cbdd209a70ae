#pragma once
// Small file helpers shared by the parts that keep a file of their own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace velloran {

// "<the system's message> (os error N)"
std::string os_error_text(int error_number);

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
  OutputFile(OutputFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  Status write(std::span<const std::uint8_t> bytes);
  // Closes the file; a failure of the last write reaching the disk shows here.
  Status close();

 private:
  explicit OutputFile(std::FILE* file) : file_(file) {}
  std::FILE* file_;
};

}  // namespace velloran
