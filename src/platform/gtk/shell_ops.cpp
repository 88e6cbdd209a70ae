// The file exchange's desktop: drag-out (drag.cpp), GIO's trash, the file
// chooser for several files, and xdg-open for documents.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

// What a shell answers for a program it cannot start.
constexpr long kCannotStart = 127;

using ChosenFiles = std::function<void(std::vector<std::string>)>;

void on_files_response(GtkDialog* dialog, gint response, gpointer user) {
  std::unique_ptr<ChosenFiles> done(static_cast<ChosenFiles*>(user));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item; item = item->next) paths.emplace_back(static_cast<const char*>(item->data));
    g_slist_free_full(names, g_free);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(std::move(paths));
}

class GtkShellOps final : public ShellOpsBackend {
 public:
  explicit GtkShellOps(ProcessLauncher& processes) : processes_(processes) {}

  void start_file_drag(WindowBackend& window, const std::vector<std::string>& paths,
                       std::span<const std::uint8_t> image_png,
                       std::function<void(Result<DragOutcome>)> on_done) override {
    gtk::start_file_drag(window, paths, image_png, std::move(on_done));
  }

  Status move_to_trash(const std::string& absolute_path) override {
    GObjectPtr<GFile> file(g_file_new_for_path(absolute_path.c_str()));
    GError* error = nullptr;
    if (g_file_trash(file.get(), nullptr, &error)) return {};
    std::string words = error ? error->message : "the trash refused the item";
    if (error) g_error_free(error);
    return make_error(std::move(words));
  }

  // Modal to its owner only, and not run in a loop of its own: the event
  // loop, its queued tasks and the tray go on while the user chooses.
  void show_open_files_dialog(WindowBackend* owner, const std::string& title,
                              std::function<void(std::vector<std::string>)> on_done) override {
    GtkWindow* parent = nullptr;
    if (void* view = owner ? owner->native_view() : nullptr) {
      GtkWidget* top = gtk_widget_get_toplevel(static_cast<GtkWidget*>(view));
      if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All Files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);  // takes the floating reference
    // A modal window's grab holds every window of its group: the owner and
    // its dialogs get a group of their own, so message boxes, other dialogs
    // and the tray go on as they would beside a dialog owned by one window.
    if (parent) {
      if (!gtk_window_has_group(parent)) {
        GtkWindowGroup* group = gtk_window_group_new();
        gtk_window_group_add_window(group, parent);
        g_object_unref(group);  // the window holds it
      }
      gtk_window_group_add_window(gtk_window_get_group(parent), GTK_WINDOW(dialog));
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_files_response), new ChosenFiles(std::move(on_done)));
    gtk_window_present(GTK_WINDOW(dialog));
  }

  std::optional<long> open_document(const std::string& file_uri) override {
    auto code = processes_.run_and_wait("xdg-open", {file_uri});
    if (!code) return kCannotStart;
    if (*code != 0) return *code;
    return std::nullopt;
  }

 private:
  ProcessLauncher& processes_;
};

}  // namespace

std::unique_ptr<ShellOpsBackend> make_shell_ops(ProcessLauncher& processes) {
  return std::make_unique<GtkShellOps>(processes);
}

}  // namespace velloran::gtk
