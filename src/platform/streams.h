#pragma once
// Byte streams over pipe ends, so the core reads and writes without knowing
// the operating system's handles.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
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

// How long a write may wait while the pipe is full.
struct WriteLimit {
  // Gives up once the reader has taken no byte for this long (zero: never
  // waits); nothing: waits on.
  std::optional<std::chrono::milliseconds> stall;
  // Asked about every 50 ms of waiting; true gives up.
  std::function<bool()> give_up;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes until every byte is in, or until the limit gives up waiting: the
  // number of bytes written. An error when a write fails (the reader has
  // gone) or the stream was abandoned.
  virtual Result<std::size_t> write(std::string_view bytes, const WriteLimit& limit) = 0;
  // Every later write fails: what follows a line cut short must not reach
  // the reader as if it were a line of its own.
  virtual void abandon() = 0;

  // Writes every byte or stops at the first failed write, waiting as long as it takes.
  Status write_all(std::string_view bytes) {
    auto written = write(bytes, WriteLimit{});
    if (!written) return written.error();
    return {};
  }
};

}  // namespace velloran
