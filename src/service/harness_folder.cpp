/*
 * Finds the harness folder for a launch and remembers it in a JSON file in the app's config
 * folder. The --folder argument is tried first, then the saved file, and a candidate counts only
 * when it names an existing directory; otherwise, or when forced, the user picks one. A chosen
 * folder whose name is UTF-8 is written back as one JSON string for the next launch.
 */
#include "service/harness_folder.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "common/utf8.h"

namespace velloran {

namespace fs = std::filesystem;


std::optional<std::string> folder_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--folder") {
      // A trailing --folder with no value counts as none; only the first --folder is read.
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> parse_harness_file(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto value = parse_json_text(bytes);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}


bool is_existing_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && !holds_nul(path) && fs::is_directory(fs_path(path), ec);
}

namespace {

// Far more than any path needs, even with every byte escaped.
constexpr std::size_t kHarnessFileLimit = 1 << 20;

std::optional<std::string> read_saved_folder(const std::string& file) {
  auto bytes = read_small_file(file, kHarnessFileLimit);
  if (!bytes) return std::nullopt;
  return parse_harness_file(*bytes);
}

}  // namespace

Result<std::string> resolve_harness_folder(const App& app, bool force) {
  auto config_dir = app.app_config_dir();
  if (!config_dir) return config_dir.error();
  const std::string file = path_text(fs_path(*config_dir) / kHarnessFolderFile);

  std::optional<std::string> folder;
  if (!force) {
    auto candidate = folder_argument(app.args());
    // An argument that names no existing folder goes to the picker without trying the saved file.
    if (!candidate) candidate = read_saved_folder(file);
    if (candidate && is_existing_folder(*candidate)) folder = std::move(candidate);
  }
  if (!folder) {
    folder = app.pick_folder(std::string(kHarnessPickerTitle));
    if (!folder) return make_error(std::string(kNoHarnessFolder));
  }

  // The file holds UTF-8 only: a folder whose name is no UTF-8 serves this
  // launch, and the file keeps the folder it had.
  if (!is_valid_utf8(*folder)) return *folder;

  // The config folder may not exist yet, so it is made before the file is written.
  if (auto made = make_folder_tree(path_text(fs_path(file).parent_path())); !made) return made.error();
  if (auto saved = write_file_atomically(file, to_json(Json(*folder))); !saved) return saved.error();
  return *folder;
}

}  // namespace velloran
