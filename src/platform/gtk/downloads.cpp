// Downloads of one web view: WebKit announces every download on the web
// context; only those of this view go to its handler. The destination is
// decided when WebKit knows the suggested name; "failed" is the interrupted
// state, and "finished", which follows every end, the completed one unless
// the download failed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

// Each download gets one record, shared by its three signal connections. Each connection holds its
// own heap copy of the shared pointer, so the record lives until the last connection is released.
struct DownloadRecord {
  DownloadStartingHandler handler;
  std::function<void(Result<DownloadState>)> on_state;
  // Set by on_failed so that on_finished, which follows every end, reports nothing more after
  // Interrupted.
  bool failed = false;
};

// Lives only while the handler runs inside on_decide_destination. A state handler set through it
// is stored in the record, so it outlasts this object.
class GtkDownloadStart final : public DownloadStart {
 public:
  GtkDownloadStart(DownloadRecord& record, std::string proposed) : record_(record), proposed_(std::move(proposed)) {}

  // Stays empty unless the handler sets a path; WebKit then picks the destination itself.
  std::optional<std::string> destination;

  // The proposed path is the download folder joined with WebKit's suggested name, for example
  // "Downloads" and "a.zip" give "Downloads/a.zip".
  Result<std::string> result_file_path() override { return proposed_; }
  Status set_result_file_path(const std::string& path) override {
    destination = path;
    return {};
  }
  // WebKitGTK has no download interface of its own to hide.
  Status set_handled(bool) override { return {}; }
  // Replaces any earlier handler; only the last one set receives state changes.
  Status on_state_changed(std::function<void(Result<DownloadState>)> handler) override {
    record_.on_state = std::move(handler);
    return {};
  }

 private:
  DownloadRecord& record_;
  std::string proposed_;
};

// Falls back to the home directory when no download directory is configured.
std::string download_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder ? folder : g_get_home_dir();
}

void delete_record(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DownloadRecord>*>(data); }

DownloadRecord& record_of(gpointer data) { return **static_cast<std::shared_ptr<DownloadRecord>*>(data); }

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  DownloadRecord& record = record_of(data);
  GCharPtr proposed(g_build_filename(download_folder().c_str(), suggested ? suggested : "", nullptr));
  GtkDownloadStart start(record, proposed.get());
  record.handler(&start);
  // Returns TRUE only when the handler chose a path and it converts to a file URI.
  if (!start.destination) return FALSE;  // WebKit decides as it always does
  // g_filename_to_uri fails for a relative path, which leaves the choice to WebKit.
  GCharPtr uri(g_filename_to_uri(start.destination->c_str(), nullptr, nullptr));
  if (!uri) return FALSE;
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) {
  DownloadRecord& record = record_of(data);
  record.failed = true;
  if (record.on_state) record.on_state(DownloadState::Interrupted);
}

void on_finished(WebKitDownload*, gpointer data) {
  DownloadRecord& record = record_of(data);
  if (record.failed || !record.on_state) return;
  record.on_state(DownloadState::Completed);
}

void connect_with_record(WebKitDownload* download, const char* signal, GCallback callback,
                         const std::shared_ptr<DownloadRecord>& record) {
  // delete_record frees this copy when the handler is disconnected.
  g_signal_connect_data(download, signal, callback, new std::shared_ptr<DownloadRecord>(record), delete_record,
                        static_cast<GConnectFlags>(0));
}

class ViewDownloads final : public DownloadHookConnection {
 public:
  ViewDownloads(WebKitWebView* view, DownloadStartingHandler handler) : view_(view), handler_(std::move(handler)) {
    context_ = webkit_web_view_get_context(view);
    // Passes this as user data, so the destructor must disconnect before the object goes.
    signal_ = g_signal_connect(context_, "download-started", G_CALLBACK(on_started), this);
  }
  ~ViewDownloads() override { g_signal_handler_disconnect(context_, signal_); }

 private:
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<ViewDownloads*>(data);
    if (webkit_download_get_web_view(download) != self->view_) return;
    auto record = std::make_shared<DownloadRecord>();
    // Copied, so a running download keeps its handler even after this connection is destroyed.
    record->handler = self->handler_;
    connect_with_record(download, "decide-destination", G_CALLBACK(on_decide_destination), record);
    connect_with_record(download, "failed", G_CALLBACK(on_failed), record);
    connect_with_record(download, "finished", G_CALLBACK(on_finished), record);
  }

  WebKitWebView* view_;
  DownloadStartingHandler handler_;
  WebKitWebContext* context_;
  gulong signal_;
};

}  // namespace

// Destroying the returned object stops new downloads from reaching the handler; downloads already
// started keep their records.
std::unique_ptr<DownloadHookConnection> connect_downloads(WebKitWebView* view, DownloadStartingHandler handler) {
  return std::make_unique<ViewDownloads>(view, std::move(handler));
}

}  // namespace velloran::gtk
