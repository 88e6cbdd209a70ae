// Dragging files out of the main view: a GTK drag source offering
// text/uri-list, copy only, with the built-in image under the pointer. GTK
// runs the drag inside the event loop; the outcome comes with the source's
// "drag-end". The source is a widget of the drag's own, not the web view:
// a drop site tells the shell's file drags from its pages' drags by it.
#include <gtk/gtk.h>

#include "common/file_uri.h"
#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

// GTK still holds the source while it reports the end: it goes once the
// loop is idle.
void release_source(GtkWidget* source, const std::vector<gulong>& handlers) {
  for (gulong id : handlers) g_signal_handler_disconnect(source, id);
  g_idle_add(
      [](gpointer widget) {
        gtk_widget_destroy(GTK_WIDGET(widget));
        g_object_unref(widget);
        return G_SOURCE_REMOVE;
      },
      source);
}

struct Drag {
  GtkWidget* source = nullptr;  // our own reference
  GdkDragContext* context = nullptr;
  std::vector<std::string> uris;
  bool failed = false;
  std::function<void(Result<DragOutcome>)> done;
  std::vector<gulong> handlers;

  void finish() {
    release_source(source, handlers);
    auto callback = std::move(done);
    const bool dropped = !failed && gdk_drag_drop_succeeded(context);
    delete this;
    callback(dropped ? DragOutcome::Dropped : DragOutcome::Cancelled);
  }
};

// The source widget is this drag's alone, but a context check costs nothing.
void on_data_get(GtkWidget*, GdkDragContext* context, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  if (context != drag->context) return;
  std::vector<gchar*> uris;
  for (auto& uri : drag->uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_failed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  if (context == drag->context) drag->failed = true;
  return FALSE;
}

void on_end(GtkWidget*, GdkDragContext* context, gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  if (context == drag->context) drag->finish();
}

// Any failure only leaves the drag without its image.
void set_drag_image(GdkDragContext* context, std::span<const std::uint8_t> png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return;
  const bool decoded = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
                       gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* image = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (image) gtk_drag_set_icon_pixbuf(context, image, 0, 0);  // its top left corner at the pointer
}

// Whether the left button is down now. A drag continues only while it is
// held, so one asked for after the release ends at once, before anything
// takes the pointer.
bool left_button_held(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(widget));
  if (!pointer || !root) return false;
  GdkModifierType state{};
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &state);
  return (state & GDK_BUTTON1_MASK) != 0;
}

}  // namespace

void start_file_drag(WindowBackend& window, const std::vector<std::string>& paths, std::span<const std::uint8_t> png,
                     std::function<void(Result<DragOutcome>)> on_done) {
  auto* view = static_cast<GtkWidget*>(window.native_view());
  if (!view) return on_done(make_error(std::string(kUnsupportedWindowHandle)));
  if (!left_button_held(view)) return on_done(DragOutcome::Cancelled);

  auto* drag = new Drag;
  drag->source = GTK_WIDGET(g_object_ref_sink(gtk_invisible_new_for_screen(gtk_widget_get_screen(view))));
  for (const auto& path : paths) drag->uris.push_back(file_uri(path));
  drag->done = std::move(on_done);
  GtkWidget* source = drag->source;
  drag->handlers = {
      g_signal_connect(source, "drag-data-get", G_CALLBACK(on_data_get), drag),
      g_signal_connect(source, "drag-failed", G_CALLBACK(on_failed), drag),
      g_signal_connect(source, "drag-end", G_CALLBACK(on_end), drag),
  };

  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, 0);
  // No event: GTK takes the pointer as it is, with the button the user holds.
  drag->context = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!drag->context) {
    release_source(source, drag->handlers);
    auto callback = std::move(drag->done);
    delete drag;
    return callback(make_error("The drag could not start: the pointer cannot be taken"));
  }
  set_drag_image(drag->context, png);
}

}  // namespace velloran::gtk
