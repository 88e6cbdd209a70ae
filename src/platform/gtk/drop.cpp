// Drops from outside onto the main view: the web view is a GTK drag
// destination for text/uri-list, and GTK's drag signals become the four calls
// of the shell's drop target. The dragged URI list is presented as a data
// object that offers its local files as the file list and no virtual files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

// DV_E_FORMATETC, as a data object answers for a format it does not offer.
constexpr const char* kNoSuchFormat = "Invalid FORMATETC structure (0x80040064)";

class UriListDataObject final : public DataObject {
 public:
  explicit UriListDataObject(GtkSelectionData* selection) {
    if (!selection || gtk_selection_data_get_length(selection) < 0) return;
    char** uris = gtk_selection_data_get_uris(selection);
    if (!uris) return;
    for (char** uri = uris; *uri; ++uri) {
      GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
      if (path) paths_.emplace_back(path.get());
    }
    g_strfreev(uris);
  }

  // Links and text are no file list, as on Windows.
  Result<std::vector<std::string>> file_list() override {
    if (paths_.empty()) return make_error(kNoSuchFormat);
    return paths_;
  }
  bool offers_file_group_descriptor() override { return false; }
  Result<std::unique_ptr<StorageMedium>> file_group_descriptor() override { return make_error(kNoSuchFormat); }
  Result<std::unique_ptr<StorageMedium>> file_contents(std::int32_t) override { return make_error(kNoSuchFormat); }

 private:
  std::vector<std::string> paths_;
};

GdkDragAction action_of(const DropReply& reply) {
  return reply.effect == DropEffect::Copy ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0);
}

// GTK calls the drop a leave first and then a drop, in one go: the leave is
// held back until the loop is idle, and a drop in the meantime cancels it.
class WebViewDropSite final : public DropSite {
 public:
  explicit WebViewDropSite(GtkWidget* view) : view_(view) {}

  ~WebViewDropSite() override {
    if (leave_idle_) g_source_remove(leave_idle_);
    if (connected_) g_signal_handlers_disconnect_by_data(view_, this);
  }

  Status register_target(std::shared_ptr<DropTarget> target) override {
    target_ = std::move(target);
    if (connected_) return {};
    GtkTargetEntry entry{const_cast<char*>("text/uri-list"), 0, 0};
    // No defaults: every reply to the source is ours.
    gtk_drag_dest_set(view_, static_cast<GtkDestDefaults>(0), &entry, 1, GDK_ACTION_COPY);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_data), this);
    connected_ = true;
    return {};
  }

  // Physical screen pixels to the view's own, through its top-level window.
  std::optional<DropPoint> screen_to_client(DropPoint screen) override {
    GtkWidget* top = gtk_widget_get_toplevel(view_);
    GdkWindow* native = top ? gtk_widget_get_window(top) : nullptr;
    if (!native) return std::nullopt;
    const int scale = gtk_widget_get_scale_factor(view_);
    int ox = 0, oy = 0, x = 0, y = 0;
    gdk_window_get_origin(native, &ox, &oy);
    if (!gtk_widget_translate_coordinates(top, view_, screen.x / scale - ox, screen.y / scale - oy, &x, &y)) {
      return std::nullopt;
    }
    return DropPoint{x * scale, y * scale};
  }

 private:
  DropPoint to_screen(int x, int y) const {
    GtkWidget* top = gtk_widget_get_toplevel(view_);
    GdkWindow* native = top ? gtk_widget_get_window(top) : nullptr;
    const int scale = gtk_widget_get_scale_factor(view_);
    int tx = x, ty = y, ox = 0, oy = 0;
    if (native) {
      gtk_widget_translate_coordinates(view_, top, x, y, &tx, &ty);
      gdk_window_get_origin(native, &ox, &oy);
    }
    return DropPoint{(tx + ox) * scale, (ty + oy) * scale};
  }

  void request_data(GdkDragContext* context, guint time) {
    gtk_drag_get_data(view_, context, gdk_atom_intern_static_string("text/uri-list"), time);
  }

  void flush_leave() {
    if (!leave_idle_) return;
    g_source_remove(leave_idle_);
    deliver_leave();
  }

  void deliver_leave() {
    leave_idle_ = 0;
    const bool entered = entered_;
    entered_ = enter_pending_ = false;
    if (entered && target_) target_->drag_leave();
  }

  gboolean motion(GdkDragContext* context, int x, int y, guint time) {
    flush_leave();  // back in before the leave was delivered: a new entry
    const DropPoint point = to_screen(x, y);
    if (!entered_ && !enter_pending_) {
      // The enter needs the list; the source hears back when it has come.
      enter_pending_ = true;
      pending_point_ = point;
      pending_time_ = time;
      request_data(context, time);
    } else if (enter_pending_) {
      pending_point_ = point;
    } else {
      gdk_drag_status(context, action_of(target_->drag_over(point)), time);
    }
    return TRUE;
  }

  void leave() {
    if (!entered_ && !enter_pending_) return;
    if (!leave_idle_) leave_idle_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_leave_idle, this, nullptr);
  }

  gboolean drop(GdkDragContext* context, int x, int y, guint time) {
    if (leave_idle_) {
      g_source_remove(leave_idle_);
      leave_idle_ = 0;
    }
    if (!entered_ && !enter_pending_) {
      gtk_drag_finish(context, FALSE, FALSE, time);
      return TRUE;
    }
    dropping_ = true;
    drop_point_ = to_screen(x, y);
    request_data(context, time);
    return TRUE;
  }

  void data(GdkDragContext* context, GtkSelectionData* selection, guint time) {
    UriListDataObject object(selection);
    if (enter_pending_) {
      enter_pending_ = false;
      entered_ = true;
      const DropReply reply = target_->drag_enter(&object, pending_point_);
      if (!dropping_) gdk_drag_status(context, action_of(reply), pending_time_);
      return;
    }
    if (dropping_) {
      dropping_ = false;
      entered_ = false;
      const DropReply reply = target_->drop(&object, drop_point_);
      gtk_drag_finish(context, reply.effect == DropEffect::Copy, FALSE, time);
    }
  }

  static WebViewDropSite* self(gpointer data) { return static_cast<WebViewDropSite*>(data); }

  // Returning TRUE, and stopping the emission, keeps WebKit's own handlers out.
  static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-motion");
    return self(data)->motion(context, x, y, time);
  }
  static void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-leave");
    self(data)->leave();
  }
  static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return self(data)->drop(context, x, y, time);
  }
  static void on_data(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* selection, guint,
                      guint time, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    self(data)->data(context, selection, time);
  }
  static gboolean on_leave_idle(gpointer data) {
    self(data)->deliver_leave();
    return G_SOURCE_REMOVE;
  }

  GtkWidget* view_;
  std::shared_ptr<DropTarget> target_;
  bool connected_ = false;
  bool entered_ = false;        // the target has had its enter for this drag
  bool enter_pending_ = false;  // the enter waits for the dragged list
  bool dropping_ = false;       // the drop waits for the dragged list
  DropPoint pending_point_, drop_point_;
  guint pending_time_ = 0;
  guint leave_idle_ = 0;
};

// No compound-file support on this system: nothing here offers storages.
class NoCompoundFiles final : public CompoundFiles {
 public:
  Result<std::unique_ptr<Storage>> create_docfile(const std::string&) override {
    return make_error("Not implemented (0x80004001)");
  }
  std::string error_text(std::uint32_t code) override {
    char text[16];
    g_snprintf(text, sizeof text, "0x%08X", code);
    return text;
  }
};

}  // namespace

std::shared_ptr<DropSite> make_drop_site(WebKitWebView* view) {
  return std::make_shared<WebViewDropSite>(GTK_WIDGET(view));
}

CompoundFiles& compound_files() {
  static NoCompoundFiles files;
  return files;
}

}  // namespace velloran::gtk
