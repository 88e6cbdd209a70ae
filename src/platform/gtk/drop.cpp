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

#include <cstring>
#include <span>

#include "common/file_uri.h"
#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

// DV_E_FORMATETC, as a data object answers for a format it does not offer.
constexpr const char* kNoSuchFormat = "Invalid FORMATETC structure (0x80040064)";

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }
GdkAtom direct_save_atom() { return gdk_atom_intern_static_string("XdndDirectSave0"); }
GdkAtom text_plain_atom() { return gdk_atom_intern_static_string("text/plain"); }
GdkAtom octet_stream_atom() { return gdk_atom_intern_static_string("application/octet-stream"); }

// How long a source that saves its file itself may take to answer: the
// drop then fails, and the drag is over. GTK itself gives up a transfer
// that is silent as long.
constexpr guint kDirectSaveAnswerLimitSeconds = 30;
// The proposed name is a file name: more than this is no name.
constexpr gint kDirectSaveNameLimit = 4096;

// A drag whose source saves its file itself (XDS): no file list, one file.
class DirectSaveDataObject final : public DataObject {
 public:
  Result<std::vector<std::string>> file_list() override { return make_error(kNoSuchFormat); }
  bool offers_file_group_descriptor() override { return false; }
  Result<std::unique_ptr<StorageMedium>> file_group_descriptor() override { return make_error(kNoSuchFormat); }
  Result<std::unique_ptr<StorageMedium>> file_contents(std::int32_t) override { return make_error(kNoSuchFormat); }
  bool offers_direct_save() override { return true; }
};

class UriListDataObject final : public DataObject {
 public:
  explicit UriListDataObject(GtkSelectionData* selection) {
    if (!selection || gtk_selection_data_get_length(selection) < 0) return;
    char** uris = gtk_selection_data_get_uris(selection);
    if (!uris) return;
    // Local files only, as on the clipboard: a URI naming another host is
    // no path here, whatever its path says.
    for (char** uri = uris; *uri; ++uri) {
      if (auto path = file_uri_path(*uri)) paths_.push_back(std::move(*path));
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

enum class Route { WebKit, Refused, Target };

// One drag over the site, from its first motion until it ends.
struct SiteDrag {
  GdkDragContext* context = nullptr;  // not a reference: compared, never used once gone
  bool entered = false;               // the target has had its enter
  bool enter_pending = false;         // the enter waits for the dragged list
  bool dropping = false;              // the drop waits for the dragged list
  bool data_asked = false;            // a request for the list is on its way
  bool direct_save = false;           // the source saves its file itself
  bool answer_awaited = false;        // the direct save's source has been asked
  guint answer_timer = 0;
  DropPoint enter_point, drop_point;
  guint enter_time = 0, drop_time = 0;
};

// GTK 3 sends "drag-leave" before every "drag-drop", as its documentation of
// the signal says: the leave is held back until the loop is idle, and a drop
// in the meantime cancels it. Needed as long as the backend is on GTK 3.
class WebViewDropSite final : public DropSite {
 public:
  explicit WebViewDropSite(GtkWidget* view) : view_(view) {
    // WebKit's own destination stays; the site adds its formats to its list.
    if (!gtk_drag_dest_get_target_list(view_)) {
      gtk_drag_dest_set(view_, static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
      GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
      gtk_drag_dest_set_target_list(view_, targets);
      gtk_target_list_unref(targets);
    }
    // GTK hands the view only data of formats in its list: the URI list, and
    // a direct save's answer and the bytes its source may hand over instead.
    GtkTargetList* targets = gtk_drag_dest_get_target_list(view_);
    for (GdkAtom format : {uri_list_atom(), direct_save_atom(), octet_stream_atom()}) {
      if (!gtk_target_list_find(targets, format, nullptr)) gtk_target_list_add(targets, format, 0, 0);
    }
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_data), this);
  }

  ~WebViewDropSite() override {
    if (leave_idle_) g_source_remove(leave_idle_);
    forget_context();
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

  bool is_current(GdkDragContext* context) const { return drag_ && drag_->context == context; }

  static bool offers(GdkDragContext* context, GdkAtom format) {
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
      if (GDK_POINTER_TO_ATOM(target->data) == format) return true;
    }
    return false;
  }

  void request_data(guint time) {
    drag_->data_asked = true;
    gtk_drag_get_data(view_, drag_->context, uri_list_atom(), time);
  }

  // A drag ends however it ends: dropped, left, its context gone, or
  // overtaken by a new drag (a source that hung and was killed says nothing).
  void end_drag() {
    if (leave_idle_) {
      g_source_remove(leave_idle_);
      leave_idle_ = 0;
    }
    if (drag_ && drag_->answer_timer) g_source_remove(drag_->answer_timer);
    forget_context();
    const bool entered = drag_ && drag_->entered;
    const bool answer_awaited = drag_ && drag_->answer_awaited;
    drag_.reset();
    // A drop waiting for its source ends as failed, however the drag ended.
    if (answer_awaited && target_) (void)target_->direct_save_answer({});
    if (entered && target_) target_->drag_leave();
  }

  void begin_drag(GdkDragContext* context) {
    end_drag();
    drag_ = SiteDrag{};
    drag_->context = context;
    g_object_weak_ref(G_OBJECT(context), on_context_gone, this);
  }

  void forget_context() {
    if (drag_ && drag_->context) g_object_weak_unref(G_OBJECT(drag_->context), on_context_gone, this);
    if (drag_) drag_->context = nullptr;
  }

  gboolean motion(GdkDragContext* context, int x, int y, guint time) {
    if (!is_current(context)) begin_drag(context);
    if (leave_idle_) {  // back in before the leave was delivered: the same drag goes on
      g_source_remove(leave_idle_);
      leave_idle_ = 0;
    }
    const DropPoint point = to_screen(x, y);
    if (!drag_->entered && !drag_->enter_pending) {
      // A source that saves its one file itself, and offers no list: its
      // enter has no paths, as for virtual files.
      if (!offers(context, uri_list_atom()) && offers(context, direct_save_atom())) {
        drag_->direct_save = true;
        drag_->entered = true;
        DirectSaveDataObject object;
        gdk_drag_status(context, action_of(target_->drag_enter(&object, point)), time);
        return TRUE;
      }
      // Text and links without a URI list are no file list: no event.
      if (!offers(context, uri_list_atom())) {
        gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
        return TRUE;
      }
      // The enter needs the list. Meanwhile the source is told a copy would
      // do: a source slow to hand over the list would otherwise be let go
      // with no target, and its drop lost.
      drag_->enter_pending = true;
      drag_->enter_point = point;
      drag_->enter_time = time;
      request_data(time);
      gdk_drag_status(context, GDK_ACTION_COPY, time);
    } else if (drag_->enter_pending) {
      drag_->enter_point = point;
      gdk_drag_status(context, GDK_ACTION_COPY, time);
    } else {
      gdk_drag_status(context, action_of(target_->drag_over(point)), time);
    }
    return TRUE;
  }

  void leave(GdkDragContext* context) {
    if (!is_current(context)) return;
    if (!leave_idle_) leave_idle_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_leave_idle, this, nullptr);
  }

  gboolean drop(GdkDragContext* context, int x, int y, guint time) {
    if (leave_idle_) {
      g_source_remove(leave_idle_);
      leave_idle_ = 0;
    }
    if (!is_current(context) || (!drag_->entered && !drag_->enter_pending)) {
      gtk_drag_finish(context, FALSE, FALSE, time);
      end_drag();
      return TRUE;
    }
    drag_->dropping = true;
    drag_->drop_point = to_screen(x, y);
    drag_->drop_time = time;
    if (drag_->direct_save) return direct_save_drop(context, time);
    // A list still on its way for the enter serves the drop too.
    if (!drag_->enter_pending) request_data(time);
    return TRUE;
  }

  // The source's proposed name is on its window; the target names the file
  // there as a URI, and asks the source to save it. Its answer comes later.
  gboolean direct_save_drop(GdkDragContext* context, guint time) {
    drag_->entered = false;  // the drop ends the drag: no leave follows
    GdkWindow* source = gdk_drag_context_get_source_window(context);
    // No name at all is an empty one, which gives nothing to drop.
    const std::optional<std::string> target =
        target_->direct_save_drop(proposed_name(source).value_or(""), drag_->drop_point);
    gchar* uri = target ? file_uri(*target) : nullptr;
    if (!uri) {
      end_drag();
      gtk_drag_finish(context, FALSE, FALSE, time);
      return TRUE;
    }
    gdk_property_change(source, direct_save_atom(), text_plain_atom(), 8, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(uri), static_cast<gint>(std::strlen(uri)));
    g_free(uri);
    drag_->answer_awaited = true;
    drag_->answer_timer = g_timeout_add_seconds(kDirectSaveAnswerLimitSeconds, on_answer_late, this);
    drag_->data_asked = true;
    gtk_drag_get_data(view_, context, direct_save_atom(), time);
    return TRUE;
  }

  // The name a direct-save source proposes; nothing when it offers none.
  // A name that is not UTF-8 is the core's to mend, a NUL in it its to refuse.
  static std::optional<std::string> proposed_name(GdkWindow* source) {
    if (!source) return std::nullopt;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(source, direct_save_atom(), text_plain_atom(), 0, kDirectSaveNameLimit, FALSE, &type,
                          &format, &length, &data)) {
      return std::nullopt;
    }
    std::optional<std::string> name;
    if (data && format == 8 && length > 0) name.emplace(reinterpret_cast<const char*>(data), length);
    g_free(data);
    return name;
  }

  // file://host/path, the form the protocol names; without the host when
  // the host's name cannot stand in a URI.
  static gchar* file_uri(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), g_get_host_name(), nullptr);
    return uri ? uri : g_filename_to_uri(path.c_str(), nullptr, nullptr);
  }

  // "S": saved; "F": failed; "E": the source would rather hand the bytes
  // over, which are asked for once.
  void direct_save_answer(GdkDragContext* context, GtkSelectionData* selection) {
    const GdkAtom asked = gtk_selection_data_get_target(selection);
    const gint length = gtk_selection_data_get_length(selection);
    const guchar* bytes = gtk_selection_data_get_data(selection);
    DirectSaveAnswer answer;
    if (asked == direct_save_atom()) {
      const char code = length == 1 && bytes ? static_cast<char>(bytes[0]) : 'F';
      if (code == 'E') {
        drag_->data_asked = true;
        gtk_drag_get_data(view_, context, octet_stream_atom(), drag_->drop_time);
        return;
      }
      if (code == 'S') answer.kind = DirectSaveAnswer::Kind::Saved;
    } else if (asked == octet_stream_atom() && length >= 0) {
      answer.kind = DirectSaveAnswer::Kind::Data;
      answer.data = std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length));
    }
    drag_->answer_awaited = false;
    const DropReply reply = target_->direct_save_answer(answer);
    const guint time = drag_->drop_time;
    end_drag();
    gtk_drag_finish(context, reply.effect == DropEffect::Copy, FALSE, time);
  }

  void answer_late() {
    drag_->answer_timer = 0;
    GdkDragContext* context = drag_->context;
    const guint time = drag_->drop_time;
    end_drag();  // the drop fails
    if (context) gtk_drag_finish(context, FALSE, FALSE, time);
  }

  void data(GdkDragContext* context, GtkSelectionData* selection) {
    if (!is_current(context) || !drag_->data_asked) return;  // the answer of a drag that has ended
    drag_->data_asked = false;
    if (drag_->answer_awaited) return direct_save_answer(context, selection);
    UriListDataObject object(selection);
    if (drag_->enter_pending) {
      drag_->enter_pending = false;
      drag_->entered = true;
      const DropReply reply = target_->drag_enter(&object, drag_->enter_point);
      if (!drag_->dropping) {
        gdk_drag_status(context, action_of(reply), drag_->enter_time);
        return;
      }
    }
    if (drag_->dropping) {
      drag_->entered = false;  // the drop ends the drag: no leave follows
      const DropReply reply = target_->drop(&object, drag_->drop_point);
      const guint time = drag_->drop_time;
      end_drag();
      gtk_drag_finish(context, reply.effect == DropEffect::Copy, FALSE, time);
    }
  }

  void deliver_leave() {
    leave_idle_ = 0;
    end_drag();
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
    if (route == Route::Target) self(data)->leave(context);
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
                      guint, gpointer data) {
    const Route route = self(data)->route(context);
    if (route == Route::WebKit) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (route == Route::Target) self(data)->data(context, selection);
  }
  static gboolean on_answer_late(gpointer data) {
    self(data)->answer_late();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_leave_idle(gpointer data) {
    self(data)->deliver_leave();
    return G_SOURCE_REMOVE;
  }
  // The drag's context is finalized: the drag is over.
  static void on_context_gone(gpointer data, GObject*) {
    auto* site = self(data);
    if (site->drag_) site->drag_->context = nullptr;
    site->end_drag();
  }

  GtkWidget* view_;
  std::shared_ptr<DropTarget> target_;
  bool outside_to_webkit_ = false;
  std::optional<SiteDrag> drag_;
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
