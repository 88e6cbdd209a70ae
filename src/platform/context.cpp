/*
 * Finds a compiled-in asset by exact key with a linear search, then streams its brotli bytes
 * through a decoder into a string in 4096-byte chunks.
 */
#include "platform/context.h"

#include <brotli/decode.h>

#include <algorithm>

namespace velloran {

std::optional<std::string> load_asset(const Context& context, std::string_view key) {
  const auto asset =
      std::find_if(context.assets.begin(), context.assets.end(), [&](const Asset& a) { return a.key == key; });
  if (asset == context.assets.end()) return std::nullopt;

  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string text;
  const std::uint8_t* next_in = asset->brotli.data();
  std::size_t available_in = asset->brotli.size();
  BrotliDecoderResult result;
  // Each pass appends only the bytes the decoder wrote, 4096 minus what stays free. The loop
  // repeats while the decoder reports a full buffer, and the decoder is freed before the result is
  // judged.
  do {
    std::uint8_t buffer[4096];
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    text.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Anything but a complete stream that used all its bytes is broken data.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return text;
}

}  // namespace velloran
