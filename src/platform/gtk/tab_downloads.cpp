// Downloads of Browser tab views: the user decides where each one goes, in
// a save dialog that opens in the Downloads folder with the suggested name.
// Nothing is written before the dialog is answered, and a cancelled dialog
// cancels the download. The dialog does not hold the event loop.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

constexpr const char* kAsksWhereToSave = "velloran-asks-where-to-save";

// The XDG download folder, else ~/Downloads, made when it is missing.
std::string downloads_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      folder && g_file_test(folder, G_FILE_TEST_IS_DIR)) {
    return folder;
  }
  GCharPtr fallback(g_build_filename(g_get_home_dir(), "Downloads", nullptr));
  g_mkdir_with_parents(fallback.get(), 0755);
  return fallback.get();
}

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(data);
  GCharPtr uri(response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (uri) {
    // The dialog has asked before replacing a file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri.get());
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(download);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save As", GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, downloads_folder().c_str());
  gtk_file_chooser_set_current_name(chooser, suggested && *suggested ? suggested : "download");
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), g_object_ref(download));
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;  // the destination comes with the answer
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view || !g_object_get_data(G_OBJECT(view), kAsksWhereToSave)) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

void ask_where_to_save_downloads(WebKitWebView* view) {
  static const bool connected = [] {
    g_signal_connect(webkit_web_context_get_default(), "download-started", G_CALLBACK(on_download_started), nullptr);
    return true;
  }();
  (void)connected;
  g_object_set_data(G_OBJECT(view), kAsksWhereToSave, GINT_TO_POINTER(1));
}

}  // namespace velloran::gtk
