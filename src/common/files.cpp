/*
 * Converts UTF-8 text to and from std::filesystem paths through u8string, so no code page takes
 * part, and turns folder errors into texts.
 */
#include "common/files.h"

#include <filesystem>
#include <system_error>

namespace velloran {

std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Status make_folder_tree(const std::string& path) {
  if (const std::error_code error = make_folders(path)) return make_error(error_code_text(error));
  return {};
}

std::string invalid_argument_text() { return error_code_text(std::make_error_code(std::errc::invalid_argument)); }

}  // namespace velloran
