#pragma once

// The Unicode data of the UTS #46 processing (idna.cpp), generated at build
// time by tools/idna_tables.cpp from the host's ICU. Every table is sorted
// by first code point; a range runs to the next one's first code point.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velloran::idna_data {

// What a range of code points maps to, each as the decomposing UTS #46
// normaliser leaves it: the UTS #46 mapping, then the canonical
// decomposition. Valid code points map to themselves.
enum MappingKind : std::uint32_t {
  kDelta = 0,     // first + i maps to first + i + (int32_t)value
  kSequence = 1,  // first + i maps to the (value & 31) code points at
                  // (value >> 5) + i * (value & 31) in kSequences
  kDisallowed = 2,
};
struct Mapping {
  std::uint32_t first_kind;  // first << 2 | kind
  std::uint32_t value;
};
inline constexpr std::size_t kMaxSequence = 31;

extern const std::span<const Mapping> kMappings;
extern const std::span<const char32_t> kSequences;

// The canonical compositions but Hangul's: first << 42 | second << 21 |
// composite, sorted.
extern const std::span<const std::uint64_t> kCompositions;

// Each property table holds first << 8 | value.
extern const std::span<const std::uint32_t> kCombiningClasses;

enum Bidi : std::uint8_t { kOtherBidi, kL, kR, kAL, kEN, kES, kET, kAN, kCS, kNSM, kBN, kON };
extern const std::span<const std::uint32_t> kBidiClasses;

enum Joining : std::uint8_t { kOtherJoining, kJoinDual, kJoinLeft, kJoinRight, kJoinTransparent };
extern const std::span<const std::uint32_t> kJoiningTypes;

// The general category as far as the processing needs it (marks, Mn Mc
// Me, may not start a label) and the tests (which excuse what the data's
// Unicode version does not know yet).
enum Category : std::uint8_t { kOtherCategory, kMark, kUnassigned };
extern const std::span<const std::uint32_t> kCategories;

// The data's Unicode version, major * 10 + minor.
extern const int kUnicodeVersion;

}  // namespace velloran::idna_data
