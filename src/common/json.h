#pragma once
// JSON texts: the one compact form the shell writes, and the strict reader
// for the lines the service sends.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace velloran {

// Objects keep their keys in a std::map, so they iterate in byte order of
// the UTF-8 key text, which is the order the writer needs. Only declared
// here: a file that builds, reads or holds a value includes
// <nlohmann/json.hpp> itself.
using Json = nlohmann::json;

// Nesting of arrays and objects deeper than this does not parse.
inline constexpr int kMaxJsonDepth = 127;

// Appends the compact form of `value`: no whitespace, keys in byte order,
// only the mandatory escapes, floats with the fewest digits that read back
// the same. A non-finite float is written as null; invalid UTF-8 inside a
// text is written as U+FFFD so that the output is always UTF-8.
void append_json(std::string& out, const Json& value);

// The compact form of `value` as a new string.
std::string to_json(const Json& value);

// The compact form of `value` followed by `tail`, handed to `write` in pieces
// of at most `piece_size` bytes as it is written, so a large value never
// exists whole in memory; a long text goes out from its own storage. After
// `write` returns false it is called no more; the result is false then.
bool write_json_pieces(const Json& value, std::string_view tail, std::size_t piece_size,
                       const std::function<bool(std::string_view)>& write);

// Reads exactly one JSON value (RFC 8259), optionally surrounded by blanks,
// tabs, line feeds and carriage returns. A repeated key keeps its last
// value. An integer that fits int64 or uint64 stays an integer; any other
// number becomes a double. Texts must be valid UTF-8; a byte order mark,
// unpaired surrogate escapes and numbers beyond the double range are refused.
Result<Json> parse_json_text(std::string_view text);

}  // namespace velloran
