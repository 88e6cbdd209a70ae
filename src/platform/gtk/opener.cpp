// The desktop's own programs: xdg-open for links and folders, the file
// manager's D-Bus interface to show a file in its folder.
#include <gio/gio.h>

#include <filesystem>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

// What a shell answers for a program it cannot start.
constexpr long kCannotStart = 127;
constexpr int kFileManagerTimeoutMs = 5000;

Status run_opener(ProcessLauncher& processes, const std::string& target) {
  auto code = processes.run_and_wait("xdg-open", {target});
  if (!code) return code.error();
  if (*code != 0) return make_error("xdg-open exited with code " + std::to_string(*code));
  return {};
}

// org.freedesktop.FileManager1.ShowItems, the file managers' common call.
bool show_in_file_manager(const std::string& path) {
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!bus || !uri) return false;
  const gchar* uris[] = {uri.get(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kFileManagerTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::optional<long> open_in_default_browser(ProcessLauncher& processes, const std::string& url) {
  auto code = processes.run_and_wait("xdg-open", {url});
  if (!code) return kCannotStart;
  if (*code != 0) return *code;
  return std::nullopt;
}

Status reveal_in_file_manager(ProcessLauncher& processes, const std::string& path, bool is_folder) {
  if (is_folder) return run_opener(processes, path);
  if (show_in_file_manager(path)) return {};
  return run_opener(processes, std::filesystem::path(path).parent_path().string());
}

}  // namespace velloran::gtk
