// The file exchange's desktop: drag-out (drag.cpp) and GIO's trash.
#include <gio/gio.h>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

// Stateless: drags go straight on to start_file_drag with the caller's callback, and move_to_trash
// asks GIO to trash the path, turning a failure into an error that carries GIO's message.
class GtkShellOps final : public ShellOpsBackend {
 public:
  void start_file_drag(WindowBackend& window, const std::vector<std::string>& paths,
                       std::span<const std::uint8_t> image_png,
                       std::function<void(Result<DragOutcome>)> on_done) override {
    gtk::start_file_drag(window, paths, image_png, std::move(on_done));
  }

  Status move_to_trash(const std::string& absolute_path) override {
    GObjectPtr<GFile> file(g_file_new_for_path(absolute_path.c_str()));
    GError* error = nullptr;
    if (g_file_trash(file.get(), nullptr, &error)) return {};
    // A failure that leaves no GError still yields an error, with a fixed message.
    std::string words = error ? error->message : "the trash refused the item";
    if (error) g_error_free(error);
    return make_error(std::move(words));
  }
};

}  // namespace

std::unique_ptr<ShellOpsBackend> make_shell_ops() {
  return std::make_unique<GtkShellOps>();
}

}  // namespace velloran::gtk
