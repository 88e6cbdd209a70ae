/*
 * Builds dated batch folders and safe file names. dated_name turns a UTC time into date and time
 * text through civil_from_days, and create_drop_folder uses that text to make a fresh numbered
 * folder. The sanitizing functions turn names into single components without forbidden characters,
 * dot parts or reserved device stems.
 */
#include "file_drop/drop_folder.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/files.h"

namespace velloran {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days) {
  // Moves the epoch to 0000-03-01 so that each 400-year era of 146097 days ends on a leap day. Day
  // 0 becomes doe 135080 in era 4, then yoe 369, doy 306 and mp 10, which gives month 1, day 1 and
  // year 369 + 1600 + 1 = 1970.
  days += 719468;
  // Subtracting 146096 first makes the division round toward minus infinity for negative day
  // counts.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

bool is_forbidden(unsigned char c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return c < 0x20;
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_reserved_stem(std::string_view stem) {
  std::string lower;
  for (char c : stem) lower += ascii_lower(c);
  for (std::string_view device : {"con", "prn", "aux", "nul"}) {
    if (lower == device) return true;
  }
  // Four bytes with an ASCII last one are four characters.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         static_cast<unsigned char>(lower[3]) < 0x80;
}

}  // namespace

std::chrono::system_clock::time_point system_utc_now() { return std::chrono::system_clock::now(); }

DatedName dated_name(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Whole seconds, truncated; the clock may run in finer steps.
  std::int64_t seconds = duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (now.time_since_epoch().count() < 0) seconds = 0;
  const CivilDate date = civil_from_days(seconds / 86400);
  // 86399 seconds gives the date 1970-01-01 and the time "235959".
  const auto of_day = static_cast<unsigned>(seconds % 86400);
  char date_text[32], time_text[16];
  std::snprintf(date_text, sizeof date_text, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month,
                date.day);
  std::snprintf(time_text, sizeof time_text, "%02u%02u%02u", of_day / 3600, of_day / 60 % 60, of_day % 60);
  return {date_text, time_text};
}

Result<std::string> create_drop_folder(const std::string& base, const UtcClock& clock) {
  const DatedName name = dated_name(clock());
  const std::filesystem::path date_folder = fs_path(base) / name.date;
  // The clock is read once, so every attempt shares one second and only the counter changes.
  for (int n = 1; n <= kMaxDropFoldersPerSecond; ++n) {
    const std::string candidate = path_text(date_folder / (name.time + "-" + std::to_string(n)));
    // One level only: the folder returned must be the one this call made.
    const int error = make_one_folder(candidate);
    if (error == 0) return candidate;
    // An earlier batch in the same second already took this name, so the next counter is tried.
    if (is_already_exists(error)) continue;
    if (!is_parent_missing(error)) return make_error(os_error_text(error));
    // On a new day, n = 1 finds the date folder missing, the tree is made and n = 2 succeeds, so
    // that batch is named HHMMSS-2.
    if (auto made = make_folder_tree(path_text(date_folder)); !made) return made.error();
    // The counter that met the missing folder is not tried again.
  }
  return make_error(std::string(kDropFolderExhausted));
}

std::string sanitize_file_name_component(std::string_view text) {
  std::string result;
  // The extra byte is for the '_' that a reserved stem may get.
  result.reserve(text.size() + 1);
  for (char c : text) result += is_forbidden(static_cast<unsigned char>(c)) ? '_' : c;
  while (!result.empty() && (result.back() == ' ' || result.back() == '.')) result.pop_back();
  // The stem ends at the first dot, so "nul.tar.gz" counts as reserved and becomes "_nul.tar.gz".
  const std::string_view stem = std::string_view(result).substr(0, result.find('.'));
  if (is_reserved_stem(stem)) result.insert(result.begin(), '_');
  // A name made only of dots or spaces, such as "...", trims to nothing and gets the fallback.
  if (result.empty()) return std::string(kFallbackFileName);
  return result;
}

std::optional<std::string> next_safe_path_component(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("\\/");
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Dot parts are dropped, not resolved: "a/../b" yields "a" and then "b".
    if (part.empty() || part == "." || part == "..") continue;
    return sanitize_file_name_component(part);
  }
  return std::nullopt;
}

std::vector<std::string> safe_path_components(std::string_view name) {
  std::vector<std::string> components;
  while (auto component = next_safe_path_component(name)) components.push_back(std::move(*component));
  return components;
}

}  // namespace velloran
