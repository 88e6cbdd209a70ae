/*
 * Makes a new folder under the system's temporary folder, named by the prefix and a unique suffix.
 * A failure at any step gives an empty text.
 */
#include "os_texts.h"

#include <cstdlib>
#include <random>
#include <system_error>

namespace velloran::test {

std::string make_temp_folder(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
#ifdef _WIN32
  std::random_device seed;
  std::mt19937_64 random(seed());
  // Windows gets random names, tried up to 100 times; a name that already exists makes
  // create_directory return false.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = temp / (std::string(prefix) + "-" + std::to_string(random() % 1000000000));
    if (std::filesystem::create_directory(candidate, ec)) return path_text(candidate);
  }
  return {};
#else
  std::string templ = (temp / (std::string(prefix) + "-XXXXXX")).string();
  if (!mkdtemp(templ.data())) return {};
  return templ;
#endif
}

}  // namespace velloran::test
