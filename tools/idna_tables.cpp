// Build-time tool: writes the C++ source that carries the Unicode data of
// the portable UTS #46 processing (src/common/idna.cpp), read from the
// host's ICU so that it gives what ICU's own UTS #46 gives.
//
//   idna_tables <idna_data.cpp>
//
// It holds, as range tables sorted by first code point:
//   - the mapping: what ICU's "uts46" normaliser decomposes each code point
//     to (the UTS #46 mapping followed by the canonical decomposition; the
//     empty string for an ignored code point), or disallowed;
//   - the canonical compositions that normaliser makes (Hangul aside, which
//     is computed);
//   - the canonical combining class, the bidi class, the joining type and
//     whether the general category is a mark, or unassigned;
// and the Unicode version of the data.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/idna_data.h"

namespace {

using namespace velloran::idna_data;

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kHangulFirst = 0xAC00, kHangulLast = 0xD7A3;
constexpr char32_t kReplacement = 0xFFFD;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "idna_tables: %s\n", text.c_str());
  std::exit(1);
}

const icu::Normalizer2& instance(const char* name, UNormalization2Mode mode) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* made = icu::Normalizer2::getInstance(nullptr, name, mode, status);
  if (U_FAILURE(status) || !made) fail(std::string("no ICU normaliser ") + name + ": " + u_errorName(status));
  return *made;
}

std::u32string code_points(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out += static_cast<char32_t>(c);
    i += U16_LENGTH(c);
  }
  return out;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// What the "uts46" decomposing normaliser makes of c alone; U+FFFD alone
// stands for a disallowed code point.
std::u32string decomposition(const icu::Normalizer2& decompose, char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString out = decompose.normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
  if (U_FAILURE(status)) fail("cannot decompose a code point");
  return code_points(out);
}

// --- the mapping

struct MappingRange {
  char32_t first;
  MappingKind kind;
  std::int64_t value;  // the delta, or the offset in the pool
  std::size_t length;  // code points of each sequence
};

// A run of code points that each map to one code point at the same
// distance (the valid ones at distance 0), a run whose sequences have the
// same length and lie one after the other in the pool, or a disallowed run.
std::vector<MappingRange> mapping_ranges(const std::vector<std::u32string>& maps, const std::vector<bool>& disallowed,
                                         std::u32string& pool) {
  std::vector<MappingRange> ranges;
  auto delta_of = [&](char32_t c) -> std::int64_t { return std::int64_t{maps[c][0]} - std::int64_t{c}; };
  auto same_delta_run = [&](char32_t c) {
    // How many code points from c on map at the same distance.
    char32_t end = c;
    while (end <= kMaxCodePoint && !disallowed[end] && maps[end].size() == 1 && delta_of(end) == delta_of(c)) ++end;
    return end - c;
  };
  for (char32_t c = 0; c <= kMaxCodePoint;) {
    if (disallowed[c]) {
      char32_t end = c;
      while (end <= kMaxCodePoint && disallowed[end]) ++end;
      ranges.push_back({c, kDisallowed, 0, 0});
      c = end;
      continue;
    }
    if (maps[c].size() == 1) {
      const char32_t run = same_delta_run(c);
      if (run >= 2 || delta_of(c) == 0) {
        ranges.push_back({c, kDelta, delta_of(c), 0});
        c += run;
        continue;
      }
    }
    // Sequences of one length, until a run of deltas is worth a range.
    const std::size_t length = maps[c].size();
    MappingRange range{c, kSequence, static_cast<std::int64_t>(pool.size()), length};
    do {
      pool += maps[c];
      ++c;
    } while (c <= kMaxCodePoint && !disallowed[c] && maps[c].size() == length &&
             !(length == 1 && (same_delta_run(c) >= 2 || delta_of(c) == 0)));
    ranges.push_back(range);
  }
  return ranges;
}

// --- the properties

// The bidi classes that the bidi rule names; it refuses the others.
Bidi bidi_class(char32_t c) {
  switch (u_charDirection(static_cast<UChar32>(c))) {
    case U_LEFT_TO_RIGHT:
      return kL;
    case U_RIGHT_TO_LEFT:
      return kR;
    case U_RIGHT_TO_LEFT_ARABIC:
      return kAL;
    case U_EUROPEAN_NUMBER:
      return kEN;
    case U_EUROPEAN_NUMBER_SEPARATOR:
      return kES;
    case U_EUROPEAN_NUMBER_TERMINATOR:
      return kET;
    case U_ARABIC_NUMBER:
      return kAN;
    case U_COMMON_NUMBER_SEPARATOR:
      return kCS;
    case U_DIR_NON_SPACING_MARK:
      return kNSM;
    case U_BOUNDARY_NEUTRAL:
      return kBN;
    case U_OTHER_NEUTRAL:
      return kON;
    default:
      return kOtherBidi;
  }
}

// The joining types that the ZERO WIDTH NON-JOINER rule names.
Joining joining_type(char32_t c) {
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE)) {
    case U_JT_DUAL_JOINING:
      return kJoinDual;
    case U_JT_LEFT_JOINING:
      return kJoinLeft;
    case U_JT_RIGHT_JOINING:
      return kJoinRight;
    case U_JT_TRANSPARENT:
      return kJoinTransparent;
    default:
      return kOtherJoining;
  }
}

// Each property as a table of first code point << 8 | value.
template <class Value>
std::vector<std::uint32_t> property_ranges(Value value) {
  std::vector<std::uint32_t> ranges;
  int last = -1;
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    const int v = value(c);
    if (v < 0 || v > 255) fail("a property value does not fit in a byte");
    if (v != last) ranges.push_back(static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(v));
    last = v;
  }
  return ranges;
}

// An array and the span that the header declares.
void write_table(std::ostream& out, const char* name, const char* span, const std::vector<std::uint32_t>& values) {
  out << "constinit const std::uint32_t " << name << "[] = {";
  for (std::size_t i = 0; i < values.size(); ++i)
    out << (i % 8 ? " " : "\n    ") << "0x" << std::hex << values[i] << std::dec << ",";
  out << "\n};\n";
  out << "constinit const std::span<const std::uint32_t> " << span << "{" << name << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: idna_tables <idna_data.cpp>");
  const icu::Normalizer2& decompose = instance("uts46", UNORM2_DECOMPOSE);
  const icu::Normalizer2& compose = instance("uts46", UNORM2_COMPOSE);
  const icu::Normalizer2& nfc = instance("nfc", UNORM2_COMPOSE);

  // The mapping of every code point. A surrogate never reaches the
  // processing (it takes valid UTF-8): disallowed.
  std::vector<std::u32string> maps(kMaxCodePoint + 1);
  std::vector<bool> disallowed(kMaxCodePoint + 1);
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (is_surrogate(c)) {
      disallowed[c] = true;
      continue;
    }
    if (c >= kHangulFirst && c <= kHangulLast) {
      // Valid and canonically composed; the processing composes Hangul itself.
      UErrorCode status = U_ZERO_ERROR;
      if (compose.normalize(icu::UnicodeString(static_cast<UChar32>(c)), status) !=
          icu::UnicodeString(static_cast<UChar32>(c)))
        fail("a Hangul syllable is not valid");
      maps[c] = std::u32string(1, c);
      continue;
    }
    maps[c] = decomposition(decompose, c);
    if (maps[c].find(kReplacement) != std::u32string::npos) {
      if (maps[c] != std::u32string(1, kReplacement)) fail("a mapping holds U+FFFD");
      disallowed[c] = true;
    }
  }
  // The processing maps ASCII itself: all of it valid but the capitals.
  for (char32_t c = 0; c < 0x80; ++c) {
    if (disallowed[c] || maps[c] != std::u32string(1, c >= 'A' && c <= 'Z' ? c + 32 : c)) fail("ASCII maps otherwise");
  }
  // ... and takes every code point below U+0300 for class 0.
  for (char32_t c = 0; c < 0x300; ++c) {
    if (compose.getCombiningClass(static_cast<UChar32>(c)) != 0) fail("a combining class below U+0300");
  }
  std::u32string pool;
  const std::vector<MappingRange> mappings = mapping_ranges(maps, disallowed, pool);

  // The compositions: the canonical pairs that the "uts46" normaliser makes.
  std::vector<std::uint32_t> compositions;  // first, second, composite
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (is_surrogate(c) || (c >= kHangulFirst && c <= kHangulLast)) continue;
    icu::UnicodeString raw;
    if (!nfc.getRawDecomposition(static_cast<UChar32>(c), raw)) continue;
    const std::u32string pair = code_points(raw);
    if (pair.size() != 2) continue;
    if (compose.composePair(static_cast<UChar32>(pair[0]), static_cast<UChar32>(pair[1])) != static_cast<UChar32>(c))
      continue;
    if (pair[1] < 0x300) fail("a composition's second code point is below U+0300");
    compositions.insert(compositions.end(), {pair[0], pair[1], c});
  }
  // Sorted by the pair, for a binary search.
  std::vector<std::uint64_t> keys;
  for (std::size_t i = 0; i < compositions.size(); i += 3) {
    keys.push_back(std::uint64_t{compositions[i]} << 42 | std::uint64_t{compositions[i + 1]} << 21 |
                   compositions[i + 2]);
  }
  std::sort(keys.begin(), keys.end());

  const auto ccc =
      property_ranges([&](char32_t c) { return static_cast<int>(compose.getCombiningClass(static_cast<UChar32>(c))); });
  const auto bidi = property_ranges([](char32_t c) { return int{bidi_class(c)}; });
  const auto joining = property_ranges([](char32_t c) { return int{joining_type(c)}; });
  const auto category = property_ranges([](char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    return u_charType(cp) == U_UNASSIGNED           ? kUnassigned
           : (U_GET_GC_MASK(cp) & U_GC_M_MASK) != 0 ? kMark
                                                    : kOtherCategory;
  });

  UVersionInfo version;
  u_getUnicodeVersion(version);

  std::ostringstream out;
  out << "// Generated by idna_tables from ICU " << U_ICU_VERSION << " (Unicode " << int{version[0]} << "."
      << int{version[1]} << "). Do not edit.\n"
      << "#include \"common/idna_data.h\"\n\nnamespace velloran::idna_data {\n\n";
  out << "constinit const Mapping kMapping[] = {";
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const MappingRange& m = mappings[i];
    std::uint32_t value = 0;
    if (m.kind == kDelta) {
      value = static_cast<std::uint32_t>(static_cast<std::int32_t>(m.value));
    } else if (m.kind == kSequence) {
      if (m.length > kMaxSequence || m.value >= (std::int64_t{1} << 26)) fail("a sequence does not fit");
      value = static_cast<std::uint32_t>(m.value) << 5 | static_cast<std::uint32_t>(m.length);
    }
    out << (i % 4 ? " " : "\n    ") << "{0x" << std::hex << (static_cast<std::uint32_t>(m.first) << 2 | m.kind)
        << ", 0x" << value << std::dec << "},";
  }
  out << "\n};\nconstinit const std::span<const Mapping> kMappings{kMapping};\n\n";
  out << "constinit const char32_t kSequencePool[] = {";
  for (std::size_t i = 0; i < pool.size(); ++i)
    out << (i % 10 ? " " : "\n    ") << "0x" << std::hex << static_cast<std::uint32_t>(pool[i]) << std::dec << ",";
  out << "\n};\nconstinit const std::span<const char32_t> kSequences{kSequencePool};\n\n";
  out << "constinit const std::uint64_t kComposition[] = {";
  for (std::size_t i = 0; i < keys.size(); ++i)
    out << (i % 4 ? " " : "\n    ") << "0x" << std::hex << keys[i] << std::dec << ",";
  out << "\n};\nconstinit const std::span<const std::uint64_t> kCompositions{kComposition};\n\n";
  write_table(out, "kCombiningClass", "kCombiningClasses", ccc);
  write_table(out, "kBidiClass", "kBidiClasses", bidi);
  write_table(out, "kJoiningType", "kJoiningTypes", joining);
  write_table(out, "kCategory", "kCategories", category);
  out << "constinit const int kUnicodeVersion = " << int{version[0]} * 10 + int{version[1]} << ";\n\n";
  out << "}  // namespace velloran::idna_data\n";
  std::ofstream file(argv[1], std::ios::binary);
  file << out.str();
  if (!file.flush()) fail(std::string("cannot write ") + argv[1]);
  return 0;
}
