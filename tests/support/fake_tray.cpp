// The fake platform's tray icon and the desktop's programs: links, reveals
// and documents.
#include "support/fake_platform.h"

namespace velloran::test {

Status FakePlatform::build_tray(TraySpec spec) {
  std::lock_guard lock(mutex_);
  // Builds are counted even when they fail; on failure the spec isn't stored, so the previous tray
  // spec stays.
  ++tray_builds_;
  if (tray_failure) return Error{*tray_failure};
  tray_ = std::move(spec);
  return {};
}

std::optional<long> FakePlatform::open_in_default_browser(const std::string& url) {
  std::lock_guard lock(mutex_);
  // Each request is logged before the scripted result is returned, so failed opens still show up
  // in opened_links.
  opened_links_.push_back(url);
  return browser_result;
}

Status FakePlatform::reveal_in_file_manager(const std::string& path, bool is_folder) {
  std::lock_guard lock(mutex_);
  // Each reveal is kept as a path paired with its folder flag.
  revealed_.emplace_back(path, is_folder);
  return reveal_result;
}

std::optional<long> FakePlatform::open_document(const std::string& file_uri) {
  std::lock_guard lock(mutex_);
  opened_documents_.push_back(file_uri);
  // Returns whatever script_open_document last set.
  return document_result_;
}

void FakePlatform::script_open_document(std::optional<long> result) {
  std::lock_guard lock(mutex_);
  document_result_ = result;
}

std::vector<std::string> FakePlatform::opened_documents() const {
  std::lock_guard lock(mutex_);
  return opened_documents_;
}

std::vector<std::string> FakePlatform::opened_links() const {
  std::lock_guard lock(mutex_);
  return opened_links_;
}

std::vector<std::pair<std::string, bool>> FakePlatform::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

}  // namespace velloran::test
