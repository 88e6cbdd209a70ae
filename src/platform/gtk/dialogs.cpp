// Message boxes, the folder picker and the open dialog for several files.
// None blocks: the callback runs once when the dialog closes, and the caller
// decides whether to wait.
#include <gtk/gtk.h>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

using ResponseHandler = std::function<void(GtkDialog*, gint response)>;

void on_response(GtkDialog* dialog, gint response, gpointer handler) {
  (*static_cast<ResponseHandler*>(handler))(dialog, response);
}

void delete_handler(gpointer handler, GClosure*) { delete static_cast<ResponseHandler*>(handler); }

// Shows the dialog above other windows; it is destroyed after its first response.
void run_dialog(GtkWidget* dialog, ResponseHandler handler) {
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new ResponseHandler(std::move(handler)),
                        delete_handler, GConnectFlags{});
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
}

GtkMessageType message_type(MessageLevel level) {
  switch (level) {
    case MessageLevel::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageLevel::Error:
      return GTK_MESSAGE_ERROR;
    case MessageLevel::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

std::optional<std::string> chosen_folder(GtkDialog* dialog, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
  if (!path) return std::nullopt;  // not a local folder
  return std::string(path.get());
}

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

}  // namespace

void show_message_box(const MessageBoxSpec& spec, std::function<void()> on_closed) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(spec.level), GTK_BUTTONS_OK,
                                             "%s", spec.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  run_dialog(dialog, [on_closed = std::move(on_closed)](GtkDialog* self, gint) mutable {
    auto done = std::move(on_closed);
    gtk_widget_destroy(GTK_WIDGET(self));
    if (done) done();
  });
}

void show_folder_picker(const std::string& title, std::function<void(std::optional<std::string>)> on_done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  run_dialog(dialog, [on_done = std::move(on_done)](GtkDialog* self, gint response) mutable {
    auto done = std::move(on_done);
    auto folder = chosen_folder(self, response);
    gtk_widget_destroy(GTK_WIDGET(self));
    if (done) done(std::move(folder));
  });
}

// Modal to its owner only, and not run in a loop of its own: the event
// loop, its queued tasks and the tray go on while the user chooses.
void show_open_files_dialog(WindowBackend* owner, const std::string& title,
                            std::function<void(std::vector<std::string>)> on_done) {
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

}  // namespace velloran::gtk
