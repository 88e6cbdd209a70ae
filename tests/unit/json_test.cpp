/*
 * Tests the JSON writer (`to_json`, `append_json`, `write_json_pieces`), the reader
 * `parse_json_text` and `utf8_prefix` against fixed cases, against every byte offset, against
 * nlohmann's `dump()` and against the JSONTestSuite files on disk. The writer cases pin one output
 * form: compact, keys sorted by their bytes, fixed integer and float forms, control bytes escaped,
 * invalid UTF-8 replaced by U+FFFD and non-finite numbers written as null. The reader cases pin
 * what is refused: 128 levels of nesting, trailing data, invalid UTF-8 or surrogates, and numbers
 * beyond the double range. They also pin that a repeated key keeps its last value and that
 * integers too large for 64 bits become doubles. The piece writer must give the same bytes as
 * `to_json` plus its trailing text, keep each piece within the size and stop at the sink's first
 * false.
 */
#include "common/json.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velloran {
namespace {

// Builds depth copies of open, then inner, then depth copies of close; nested(2, "[", "", "]")
// gives "[[]]". With an open part that holds two brackets, each repetition adds two levels.
std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// ---------------------------------------------------------------- writer

struct WriteCase {
  // Streamed into the failure message, so one failing case among many is named.
  const char* name;
  Json value;
  std::string expected;
};

TEST(JsonWriter, WritesTheOutputForm) {
  // Keys go in out of order so the expected text can show that output follows byte order, not
  // insertion order.
  Json inserted_out_of_order = Json::object();
  inserted_out_of_order["type"] = "browser-snap";
  inserted_out_of_order["requestId"] = "r1";
  inserted_out_of_order["paths"] = Json::array({"b", "a"});
  inserted_out_of_order["error"] = "boom";
  Json b_then_a = Json::object();
  b_then_a["b"] = 1;
  b_then_a["a"] = 2;

  // Floats that are integral below 1e16 keep ".0" (1e15 gives "1000000000000000.0"), while 1e16
  // switches to "1e+16". 0.00001 stays in fixed form, but 1e-6 takes an exponent with no padded
  // digits. The overlong "\xc0\xaf" becomes two replacements and the encoded surrogate three,
  // while the truncated "\xe2\x82" becomes only one.
  const std::vector<WriteCase> cases = {
      // texts and their escapes
      {"backslash", "a\\b", R"("a\\b")"},
      {"quote", "say \"hi\"", R"("say \"hi\"")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"U+0001", std::string("\x01", 1), R"("\u0001")"},
      {"U+0000", std::string("a\0b", 3), R"("a\u0000b")"},
      {"0x1F lower-case hex", "\x1f", R"("\u001f")"},
      {"0x0B", "\x0b", R"("\u000b")"},
      {"accented letter unchanged", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"slash unchanged", "a/b", R"("a/b")"},
      {"U+2028 and U+2029 unchanged", "\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"0x7F unchanged", "\x7f", "\"\x7f\""},
      {"four-byte character unchanged", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"empty text", "", R"("")"},
      // invalid UTF-8 becomes U+FFFD, one per maximal invalid part
      {"stray byte", "a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"truncated sequence", "\xe2\x82", "\"\xef\xbf\xbd\""},
      {"overlong form", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong three-byte form", "\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      // structure
      {"keys in byte order", inserted_out_of_order,
       R"({"error":"boom","paths":["b","a"],"requestId":"r1","type":"browser-snap"})"},
      {"b and a", b_then_a, R"({"a":2,"b":1})"},
      {"non-ASCII keys after ASCII", Json{{"\xc3\xa9", 1}, {"z", 2}, {"\x7f", 3}, {"Z", 4}},
       "{\"Z\":4,\"z\":2,\"\x7f\":3,\"\xc3\xa9\":1}"},
      {"prefix key first", Json{{"ab", 1}, {"a", 2}}, R"({"a":2,"ab":1})"},
      {"escaped key", Json{{"a\"b", 1}}, R"({"a\"b":1})"},
      {"nested, compact", Json{{"x", Json::array({1, Json::object(), Json::array(), nullptr})}},
       R"({"x":[1,{},[],null]})"},
      {"literals", Json::array({true, false, nullptr}), "[true,false,null]"},
      // integers
      {"zero", 0, "0"},
      {"negative integer", -42, "-42"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      // floats
      {"100.0", 100.0, "100.0"},
      {"1280.0", 1280.0, "1280.0"},
      {"0.5", 0.5, "0.5"},
      {"123.456", 123.456, "123.456"},
      {"0.00001", 0.00001, "0.00001"},
      {"1e-6", 1e-6, "1e-6"},
      {"1.5e-7", 1.5e-7, "1.5e-7"},
      {"1e+16", 1e16, "1e+16"},
      {"1000000000000000.0", 1e15, "1000000000000000.0"},
      {"1.8446744073709552e+19", 18446744073709551616.0, "1.8446744073709552e+19"},
      {"0.1", 0.1, "0.1"},
      {"non-integral at exponent 14", 123456789012345.6, "123456789012345.6"},
      {"0.0", 0.0, "0.0"},
      {"-0.0", -0.0, "-0.0"},
      {"negative exponent form", -2.5e-300, "-2.5e-300"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"not a number", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "null"},
  };
  // EXPECT rather than ASSERT, so every mismatching case is reported in one run.
  for (const WriteCase& c : cases) {
    EXPECT_EQ(to_json(c.value), c.expected) << c.name;
  }
}

// Nothing is cleared: each call appends right after the last, with no separator, so "prefix:" is
// kept and 7 follows the object directly.
TEST(JsonWriter, AppendsToWhatIsThere) {
  std::string line = "prefix:";
  append_json(line, Json{{"type", "title"}});
  append_json(line, 7);
  EXPECT_EQ(line, R"(prefix:{"type":"title"}7)");
}

// The writer and the reader scan texts in blocks of 64, 16 and 8 bytes and
// then byte by byte: whatever is not plain must be found at every offset
// within and across blocks, right at the end of the text too, and a
// sequence cut by a block's edge must be read as a whole.
TEST(JsonWriter, FindsSpecialBytesAtEveryOffset) {
  // raw is placed inside the text; written is how it must appear between the quotes.
  struct Special {
    std::string raw, written;
    bool utf8;  // the raw bytes are valid UTF-8
  };
  const std::string fffd = "\xef\xbf\xbd";
  // The well-formed four-byte character is kept, while "\xf4\x90\x80\x80" gives four replacements,
  // one per byte.
  const std::vector<Special> specials = {
      {"\"", "\\\"", true},
      {"\\", "\\\\", true},
      {"\n", "\\n", true},
      {std::string(1, '\0'), "\\u0000", true},
      {"\x1f", "\\u001f", true},
      {"\x7f", "\x7f", true},
      {" ", " ", true},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"\xe2\x82\xac", "\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"\xc3\xa9\xe2\x82\xac\"\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\\\"\xf0\x9f\x98\x80", true},
      {"\xff", fffd, false},
      {"\x80", fffd, false},
      {"\xc3", fffd, false},
      {"\xe2\x82", fffd, false},
      {"\xf0\x9f\x98", fffd, false},
      {"\xed\xa0\x80", fffd + fffd + fffd, false},
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, false},
  };
  for (const Special& special : specials) {
    // Offsets 0 to 139 place the special bytes at each position of the first two 64-byte blocks
    // and into a third. They also make multi-byte sequences straddle every block edge.
    for (std::size_t offset = 0; offset < 140; ++offset) {
      // Tails sit just below, at and just above 8, 16 and 64, so the text ends at or next to each
      // block size, including right after the special bytes.
      for (std::size_t tail : {0u, 1u, 7u, 8u, 15u, 16u, 63u, 64u, 65u}) {
        const std::string before(offset, 'x'), after(tail, 'y');
        const std::string text = before + special.raw + after;
        const std::string expected = "\"" + before + special.written + after + "\"";
        // Records offset, tail and the first special byte so a failure points at one combination.
        const std::string where = "offset " + std::to_string(offset) + " tail " + std::to_string(tail) + " byte " +
                                  std::to_string(static_cast<unsigned char>(special.raw[0]));
        ASSERT_EQ(to_json(text), expected) << where;
        std::string pieces;
        // The sink returns false for any piece over 16 bytes, and that makes write_json_pieces
        // return false and fail the assertion.
        ASSERT_TRUE(write_json_pieces(text, "", 16, [&](std::string_view bytes) {
          pieces.append(bytes);
          return bytes.size() <= 16;
        })) << where;
        ASSERT_EQ(pieces, expected) << where;
        // The reader finds the same bytes: what was written reads back as the
        // text wherever the text was UTF-8, and the raw bytes read as a text
        // only where they need no escape.
        auto back = parse_json_text(expected);
        ASSERT_TRUE(back) << where;
        // Where the raw bytes were invalid, the read-back holds U+FFFD in their place, so equality
        // must hold exactly where the bytes were valid UTF-8.
        EXPECT_EQ(back->get<std::string>() == text, special.utf8) << where;
        // True only for 0x7F, space and the valid multi-byte characters, which the writer copies
        // as they are.
        const bool reads_raw = special.utf8 && special.raw == special.written;
        // A raw quote, backslash, newline, NUL, 0x1F or invalid byte inside quotes must be
        // refused.
        ASSERT_EQ(static_cast<bool>(parse_json_text("\"" + text + "\"")), reads_raw) << where;
      }
    }
  }
}

// nlohmann-json's dump() writes the same escapes for valid UTF-8, so it
// cross-checks a long text that mixes every ASCII byte with longer characters.
TEST(JsonWriter, AgreesWithTheLibraryOnALongText) {
  // 100000 ASCII bytes cycle through 0 to 127, with a two-byte character every 7th and a four-byte
  // one every 11th. Everything stays valid UTF-8, where `dump()` and the writer are expected to
  // agree.
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    text += static_cast<char>(i % 128);
    if (i % 7 == 0) text += "\xc3\xa9";
    if (i % 11 == 0) text += "\xf0\x9f\x98\x80";
  }
  // Keys are listed already sorted, so key order cannot differ between the two writers.
  const Json reply = {{"images", Json::array({text})}, {"type", "browser-snap"}};
  EXPECT_EQ(to_json(reply), reply.dump());
}

// ---------------------------------------------------------------- reader

TEST(JsonReader, NestingLimit) {
  // 127 levels are accepted and 128 refused, for arrays and objects alike.
  EXPECT_TRUE(parse_json_text(nested(127, "[", "", "]")).ok());
  EXPECT_FALSE(parse_json_text(nested(128, "[", "", "]")).ok());
  EXPECT_TRUE(parse_json_text(nested(127, R"({"a":)", "1", "}")).ok());
  EXPECT_FALSE(parse_json_text(nested(128, R"({"a":)", "1", "}")).ok());
  // 63 repetitions of two levels give 126, plus one for "[]" makes 127; with "[[]]" inside it is
  // 128.
  EXPECT_TRUE(parse_json_text(nested(63, R"([{"a":)", "[]", "}]")).ok());     // 127 levels, mixed
  EXPECT_FALSE(parse_json_text(nested(63, R"([{"a":)", "[[]]", "}]")).ok());  // 128 levels, mixed
  // A million levels are refused whether or not they are closed.
  EXPECT_FALSE(parse_json_text(std::string(1000000, '[')).ok());
  EXPECT_FALSE(parse_json_text(nested(1000000, "[", "", "]")).ok());
}

TEST(JsonReader, RepeatedKeyKeepsItsLastValue) {
  // The later "type" and "title" replace the earlier ones, even when the value changes from text
  // to object.
  const Result<Json> value = parse_json_text(R"({"type":"title","title":"a","type":"reveal","title":{"x":1}})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(to_json(*value), R"({"title":{"x":1},"type":"reveal"})");
}

// text is read, kind is the stored kind expected, and written is what `to_json` gives back for it.
struct NumberCase {
  const char* text;
  Json::value_t kind;
  const char* written;
};

TEST(JsonReader, NumberKinds) {
  using K = Json::value_t;
  // Non-negative integers are stored unsigned and negative ones signed. "-0" is stored as a signed
  // integer and written "0", and any fraction or exponent makes a float. One past the uint64
  // maximum, or one below the int64 minimum, becomes a float. Underflow reads as zero with its
  // sign kept ("-1e-400" gives "-0.0").
  const std::vector<NumberCase> cases = {
      {"10", K::number_unsigned, "10"},
      {"0", K::number_unsigned, "0"},
      {"-0", K::number_integer, "0"},
      {"-7", K::number_integer, "-7"},
      {"18446744073709551615", K::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", K::number_integer, "-9223372036854775808"},
      {"18446744073709551616", K::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809", K::number_float, "-9.223372036854776e+18"},
      {"1.50", K::number_float, "1.5"},
      {"1e2", K::number_float, "100.0"},
      {"1E+2", K::number_float, "100.0"},
      {"10.0", K::number_float, "10.0"},
      {"-0.0", K::number_float, "-0.0"},
      {"0.1e-4", K::number_float, "0.00001"},
      {"123e-10000000", K::number_float, "0.0"},
      {"-1e-400", K::number_float, "-0.0"},
      {"100000000000000000000e-1000", K::number_float, "0.0"},
  };
  for (const NumberCase& c : cases) {
    const Result<Json> value = parse_json_text(c.text);
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().text;
    EXPECT_EQ(value->type(), c.kind) << c.text;
    EXPECT_EQ(to_json(*value), c.written) << c.text;
  }
  // A long mantissa moves the range: 0.000…01e100 is small enough, 1000…0e-90 too large.
  EXPECT_TRUE(parse_json_text("0." + std::string(400, '0') + "1e100").ok());
  // Beyond the largest double nothing can be written back.
  for (const std::string& text : {std::string("1e400"), std::string("-1e400"), std::string("0.001e312"),
                                  "1" + std::string(400, '0') + "e-90", "1" + std::string(400, '0')}) {
    // Each exceeds the largest double, about 1.8e308: 0.001e312 is 1e309, "1" with 400 zeros is
    // 1e400 even as an integer, and that mantissa with e-90 is still 1e310.
    EXPECT_FALSE(parse_json_text(text).ok()) << text;
  }
}

TEST(JsonReader, ExactlyOneValueWithWhitespaceAround) {
  // Only space, tab, CR and LF count as whitespace around the value.
  for (const char* text : {"1", " \t\r\n{} \t\r\n", "\n\"x\"\r", "[ 1 , 2 ]", "{ \"a\" : 1 }"}) {
    EXPECT_TRUE(parse_json_text(text).ok()) << text;
  }
  // Form feed, vertical tab, NBSP and a byte order mark are not whitespace; a trailing NUL counts
  // as extra data. Leading zeros, a bare sign or point, trailing commas, unquoted keys, single
  // quotes and partial or wrongly cased literals are all refused.
  const std::vector<std::string> refused = {
      "",          " ",          "\r\n",       "1 2",          "{}x",          "{} {}",
      "\f1",       "\v1",        "1\f",        "\xc2\xa0" "1", "\xef\xbb\xbf{}",  // NBSP, byte order mark
      std::string("1\0", 2),     "[1,]",       "{\"a\":1,}",   "{a:1}",        "'x'",
      "01",        "-",          "1.",         ".5",           "+1",           "1e",
      "tru",       "nul",        "True",       "NaN",          "Infinity",     "[",
  };
  // The text is quoted in the message so empty and whitespace-only cases stay visible.
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_json_text(text).ok()) << "'" << text << "'";
  }
}

TEST(JsonReader, Texts) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"caf\xc3\xa9 \xf4\x8f\xbf\xbf\"", "caf\xc3\xa9 \xf4\x8f\xbf\xbf"},
      {R"("plain text longer than sixteen bytes\n and after")", "plain text longer than sixteen bytes\n and after"},
  };
  for (const auto& [text, content] : accepted) {
    const Result<Json> value = parse_json_text(text);
    ASSERT_TRUE(value.ok()) << text << ": " << value.error().text;
    EXPECT_EQ(value->get<std::string>(), content) << text;
  }
  const std::vector<std::string> refused = {
      "\"\xff\"",           "\"\xc3\"",         "\"\xc0\xaf\"",      "\"\xed\xa0\x80\"",  // invalid UTF-8
      "\"\xe0\x80\xaf\"",   "\"\xf0\x8f\xbf\xbf\"",                                      // overlong forms
      "\"\xf4\x90\x80\x80\"",                                                           // above U+10FFFF
      R"("\ud800")",        R"("\udc00")",      R"("\ud800\u0041")", R"("\ud800x")",      // unpaired surrogates
      R"("\x")",            R"("\u12")",        R"("\u12g4")",       "\"a\tb\"",          // bad escapes, raw tab
      "\"unterminated",     "\"\\",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_json_text(text).ok()) << text;
  }
  // Invalid UTF-8 in a key is refused just as in a value.
  EXPECT_FALSE(parse_json_text("{\"\xff\":1}").ok());
}

TEST(JsonReader, WhatItReadsIsWrittenBackTheSame) {
  // Both texts are already in the writer's form (sorted keys, compact, same escapes), so reading
  // and writing them must reproduce them byte for byte.
  for (const char* text : {R"({"paths":["C:\\a b\\c.txt","/x"],"requestId":null,"type":"clipboard-set-files"})",
                           R"([1,-2,3.25,true,false,null,{},[],"\u0001\u001f\"\\"])"}) {
    const Result<Json> value = parse_json_text(text);
    ASSERT_TRUE(value.ok()) << text;
    EXPECT_EQ(to_json(*value), text);
  }
}

// ---------------------------------------------------------------- JSONTestSuite

std::string read_bytes(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged, which matters for the suite's UTF-16 and invalid UTF-8
  // files.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(JsonReader, JsonTestSuite) {
  const std::filesystem::path folder = std::filesystem::path(VELLORAN_CONFORMANCE_DIR) / "json" / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;

  // The reader's answer for the files where RFC 8259 leaves the choice open:
  // numbers beyond the double range and texts that are not UTF-8 (or would
  // not be after decoding) are refused, like nesting past 127 levels and a
  // byte order mark; numbers too large for an integer become doubles.
  const std::map<std::string, bool> implementation_defined = {
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_huge_exp.json", false},
      {"i_number_neg_int_huge_exp.json", false},
      {"i_number_pos_double_huge_exp.json", false},
      {"i_number_real_neg_overflow.json", false},
      {"i_number_real_pos_overflow.json", false},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      {"i_object_key_lone_2nd_surrogate.json", false},
      {"i_string_1st_surrogate_but_2nd_missing.json", false},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_UTF-8_invalid_sequence.json", false},
      {"i_string_UTF8_surrogate_U+D800.json", false},
      {"i_string_incomplete_surrogate_and_escape_valid.json", false},
      {"i_string_incomplete_surrogate_pair.json", false},
      {"i_string_incomplete_surrogates_escape_valid.json", false},
      {"i_string_invalid_lonely_surrogate.json", false},
      {"i_string_invalid_surrogate.json", false},
      {"i_string_invalid_utf-8.json", false},
      {"i_string_inverted_surrogates_U+1D11E.json", false},
      {"i_string_iso_latin_1.json", false},
      {"i_string_lone_second_surrogate.json", false},
      {"i_string_lone_utf8_continuation_byte.json", false},
      {"i_string_not_in_unicode_range.json", false},
      {"i_string_overlong_sequence_2_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes_null.json", false},
      {"i_string_truncated-utf-8.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_500_nested_arrays.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
  };

  // The exact counts make the test fail if suite files are added, removed or missing from the
  // folder.
  int accepted = 0, refused = 0, decided = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Files not ending in ".json" are skipped; names with none of the three prefixes are read but
    // counted nowhere.
    if (entry.path().extension() != ".json") continue;
    const bool ok = parse_json_text(read_bytes(entry.path())).ok();
    if (name.starts_with("y_")) {
      EXPECT_TRUE(ok) << name;
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(ok) << name;
      ++refused;
    } else if (name.starts_with("i_")) {
      const auto answer = implementation_defined.find(name);
      // ASSERT stops here, so any new "i_" file needs an entry with a decision before the rest is
      // checked.
      ASSERT_NE(answer, implementation_defined.end()) << name << " is missing from the table";
      EXPECT_EQ(ok, answer->second) << name;
      ++decided;
    }
  }
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(refused, 188);
  // Each counted file matched a distinct table key, so equal counts mean every table entry names
  // an existing file.
  EXPECT_EQ(decided, static_cast<int>(implementation_defined.size()));
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

TEST(JsonPieces, SameBytesAsTheWholeTextAtAnyPieceSize) {
  // Holds a 200000-byte text, a text needing escapes and a two-byte character, with keys already
  // sorted.
  const Json value{{"images", {std::string(200000, 'A'), "q\"\\\n\x01\xC3\xA9"}},
                   {"pages", 3},
                   {"requestId", 1.5},
                   {"type", "browser-snap"}};
  // The trailing "\n" passed to write_json_pieces must come right after the JSON.
  const std::string whole = to_json(value) + "\n";
  const std::string& long_text = value["images"][0].get_ref<const std::string&>();
  // Sizes range from a single byte to 1 MiB, the largest being above the long text's 200000 bytes.
  for (std::size_t piece : {1u, 7u, 4096u, 65536u, 1u << 20}) {
    std::string joined;
    bool from_the_text = false;
    ASSERT_TRUE(write_json_pieces(value, "\n", piece, [&](std::string_view bytes) {
      EXPECT_LE(bytes.size(), piece);
      // Set when any piece points into the long string's own storage. For 1<<20 the piece exceeds
      // the text, so it must stay false.
      from_the_text |= bytes.data() >= long_text.data() && bytes.data() < long_text.data() + long_text.size();
      joined.append(bytes);
      return true;
    }));
    EXPECT_EQ(joined, whole) << piece;
    // A long run goes out from the text itself, not through a copy.
    EXPECT_EQ(from_the_text, piece <= long_text.size()) << piece;
  }
  int calls = 0;
  // The comma expression counts the call and then returns false, failing the first write.
  EXPECT_FALSE(write_json_pieces(value, "\n", 4096, [&](std::string_view) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);  // nothing after the first failed write
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

TEST(Utf8Prefix, CutsOnACharacterBoundary) {
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a b é € 😀
  struct Case {
    std::size_t max;
    std::string_view prefix;
  } cases[] = {
      {0, ""},          {1, "a"},
      {2, "ab"},        {3, "ab"},  // é needs two bytes
      {4, "ab\xC3\xA9"}, {6, "ab\xC3\xA9"},
      {7, "ab\xC3\xA9\xE2\x82\xAC"}, {10, "ab\xC3\xA9\xE2\x82\xAC"},
      {11, text},       {100, text},
  };
  // utf8_prefix keeps the longest prefix of at most max bytes that ends on a character boundary.
  // With max 6, é ends at 4 and € would need bytes 5 to 7, so "ab" plus é is kept. With max 10,
  // the four-byte emoji ending at 11 is dropped.
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(text, c.max), c.prefix) << c.max;
}

}  // namespace
}  // namespace velloran
