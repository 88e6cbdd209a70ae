// Message boxes and the folder picker. Neither blocks: the callback runs once
// when the dialog closes, and the caller decides whether to wait.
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

}  // namespace velloran::gtk
