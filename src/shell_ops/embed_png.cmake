# Writes a C++ source that holds a file's bytes: cmake -DINPUT=<file>
# -DOUTPUT=<source> -DNAME=<function> -P embed_png.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.
#include <cstdint>
#include <span>

namespace velloran {
namespace {
const std::uint8_t kBytes[${size}] = {
  ${bytes}
};
}  // namespace
std::span<const std::uint8_t> ${NAME}() { return kBytes; }
}  // namespace velloran
")
