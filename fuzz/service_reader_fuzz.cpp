// Feeds arbitrary bytes, in chunks of a size the input picks, through the
// line gathering, the UTF-8 check and the request checks of the service reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "service/reader.h"

namespace {

class ChunkedInput final : public velloran::InputStream {
 public:
  ChunkedInput(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  velloran::ReadResult read(std::span<char> buffer) override {
    if (bytes_.empty()) return {velloran::ReadResult::Kind::End, 0, ""};
    std::size_t n = std::min({buffer.size(), chunk_, bytes_.size()});
    std::copy_n(bytes_.data(), n, buffer.data());
    bytes_.remove_prefix(n);
    return {velloran::ReadResult::Kind::Data, n, ""};
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] * 97;
  ChunkedInput input(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  velloran::LineReader reader(input);
  std::size_t total = 0;
  while (auto line = reader.next()) {
    total += line->size();
    if (line->empty()) __builtin_trap();
    if (!velloran::is_valid_utf8(*line)) break;
    (void)velloran::parse_service_request(velloran::strip_line_end(*line));
  }
  if (total > size) __builtin_trap();
  return 0;
}
