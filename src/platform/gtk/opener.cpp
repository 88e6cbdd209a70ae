// The desktop's own programs: xdg-open for links, documents and folders, the file
// manager's D-Bus interface to show a file in its folder. Folders and files
// go to them as file:// URIs, so that no path is ever read as an option or
// as a link of another scheme.
#include <gio/gio.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "common/file_uri.h"
#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

// What a shell answers for a program it cannot start.
constexpr long kCannotStart = 127;
constexpr int kFileManagerTimeoutMs = 5000;

// org.freedesktop.FileManager1.ShowItems, the file managers' common call.
bool show_in_file_manager(const std::string& path) {
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  const std::string uri = file_uri(path);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kFileManagerTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Waits for xdg-open: nothing when it succeeded, else what it answered.
std::optional<long> run_opener(ProcessLauncher& processes, const std::string& target) {
  auto code = processes.run_and_wait("xdg-open", {target});
  if (!code) return kCannotStart;
  if (*code != 0) return *code;
  return std::nullopt;
}

}  // namespace

std::optional<long> open_in_default_browser(ProcessLauncher& processes, const std::string& url) {
  return run_opener(processes, url);
}

std::optional<long> open_document(ProcessLauncher& processes, const std::string& file_uri) {
  return run_opener(processes, file_uri);
}

Status reveal_in_file_manager(ProcessLauncher& processes, const std::string& path, bool is_folder) {
  if (is_folder) return processes.spawn_detached("xdg-open", {file_uri(path)});
  // The file manager may take its time to answer: the call, and the folder
  // opened in its place when nobody answers, run on a thread of their own.
  try {
    std::thread([&processes, path] {
      if (show_in_file_manager(path)) return;
      (void)processes.spawn_detached("xdg-open", {file_uri(std::filesystem::path(path).parent_path().string())});
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
  return {};
}

}  // namespace velloran::gtk
