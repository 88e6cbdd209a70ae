#pragma once
// Byte streams over pipe ends, so the core reads and writes without knowing
// the operating system's handles.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velloran {

struct ReadResult {
  enum class Kind { Data, End, Interrupted, Failed };
  Kind kind = Kind::End;
  std::size_t size = 0;  // bytes read, for Data
  std::string error;     // for Failed
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // One blocking read of at most buffer.size() bytes. A closed writing end is End.
  virtual ReadResult read(std::span<char> buffer) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes every byte or stops at the first failed write.
  virtual Status write_all(std::string_view bytes) = 0;
};

}  // namespace velloran
