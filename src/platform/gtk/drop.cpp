// Drops onto the main view. The web view keeps WebKit's own drag destination,
// and the drop site stands in front of it, deciding for each drag by where
// it comes from:
// - from the view itself (a page dragging inside itself): WebKit's, as usual;
// - from another view of this process (a Browser tab's page): nobody's, so a
//   page can never hand the main page a list of paths;
// - from anywhere else (another program, or the shell's own drag-out): the
//   drop target's, as GTK's drag signals become its four calls. The dragged
//   URI list is presented as a data object that offers its local files as
//   the file list and no virtual files.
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

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

enum class Route { WebKit, Refused, Target };

// GTK 3 sends "drag-leave" before every "drag-drop", as its documentation of
// the signal says: the leave is held back until the loop is idle, and a drop
// in the meantime cancels it. Needed as long as the backend is on GTK 3.
class WebViewDropSite final : public DropSite {
 public:
  explicit WebViewDropSite(GtkWidget* view) : view_(view) {
    // WebKit's own destination stays; the site only needs the URI list among
    // its targets to be handed the list.
    if (!gtk_drag_dest_get_target_list(view_)) {
      gtk_drag_dest_set(view_, static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
      GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
      gtk_drag_dest_set_target_list(view_, targets);
      gtk_target_list_unref(targets);
    }
    GtkTargetList* targets = gtk_drag_dest_get_target_list(view_);
    if (!gtk_target_list_find(targets, uri_list_atom(), nullptr)) gtk_target_list_add(targets, uri_list_atom(), 0, 0);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_data), this);
  }

  ~WebViewDropSite() override {
    if (leave_idle_) g_source_remove(leave_idle_);
    g_signal_handlers_disconnect_by_data(view_, this);
  }

  Status register_target(std::shared_ptr<DropTarget> target) override {
    target_ = std::move(target);
    return {};
  }

  // Drags from outside reach WebKit again (allowed) or not.
  void set_external_drop(bool allowed) { outside_to_webkit_ = allowed; }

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
  Route route(GdkDragContext* context) const {
    GtkWidget* source = gtk_drag_get_source_widget(context);
    if (source == view_) return Route::WebKit;
    if (source && WEBKIT_IS_WEB_VIEW(source)) return Route::Refused;
    if (outside_to_webkit_) return Route::WebKit;
    return target_ ? Route::Target : Route::Refused;
  }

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
    gtk_drag_get_data(view_, context, uri_list_atom(), time);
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

  // A drag of the target's or a refused one: returning TRUE, and stopping
  // the emission, keeps WebKit's own handlers out. WebKit's: left alone.
  static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    const Route route = self(data)->route(context);
    if (route == Route::WebKit) return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-motion");
    if (route == Route::Refused) {
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
    return self(data)->motion(context, x, y, time);
  }
  static void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    const Route route = self(data)->route(context);
    if (route == Route::WebKit) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (route == Route::Target) self(data)->leave();
  }
  static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    const Route route = self(data)->route(context);
    if (route == Route::WebKit) return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-drop");
    if (route == Route::Refused) {
      gtk_drag_finish(context, FALSE, FALSE, time);
      return TRUE;
    }
    return self(data)->drop(context, x, y, time);
  }
  static void on_data(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* selection, guint,
                      guint time, gpointer data) {
    const Route route = self(data)->route(context);
    if (route == Route::WebKit) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (route == Route::Target) self(data)->data(context, selection, time);
  }
  static gboolean on_leave_idle(gpointer data) {
    self(data)->deliver_leave();
    return G_SOURCE_REMOVE;
  }

  GtkWidget* view_;
  std::shared_ptr<DropTarget> target_;
  bool outside_to_webkit_ = false;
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

void let_webkit_take_outside_drops(DropSite& site, bool allowed) {
  static_cast<WebViewDropSite&>(site).set_external_drop(allowed);
}

CompoundFiles& compound_files() {
  static NoCompoundFiles files;
  return files;
}

}  // namespace velloran::gtk
