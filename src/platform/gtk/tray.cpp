// The tray icon: a StatusNotifierItem while a watcher on the session bus has
// it (KDE, GNOME with AppIndicator, Wayland sessions), else a GtkStatusIcon
// with the same menu. GtkStatusIcon is deprecated in GTK 3 but is what the X
// notification area (and trayer) still speaks. Only one of them shows at a time.
#include <gtk/gtk.h>

#include <fstream>

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/status_notifier.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace velloran::gtk {
namespace {

using Handler = std::function<void()>;

void on_activate(GtkWidget*, gpointer handler) { (*static_cast<Handler*>(handler))(); }
void delete_handler(gpointer handler, GClosure*) { delete static_cast<Handler*>(handler); }

GdkPixbuf* pixbuf_of(const WindowIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.data(), icon.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide, kIconSide * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

std::optional<TrayIconEvent::Button> button_of(guint button) {
  switch (button) {
    case 1:
      return TrayIconEvent::Button::Left;
    case 2:
      return TrayIconEvent::Button::Middle;
    case 3:
      return TrayIconEvent::Button::Right;
  }
  return std::nullopt;
}

// Test equipment: the end-to-end tests read where the icon is to click it.
void write_geometry(GtkStatusIcon* icon) {
  const char* file = g_getenv("VELLORAN_TRAY_GEOMETRY_FILE");
  GdkRectangle area{};
  if (!file || !gtk_status_icon_is_embedded(icon) || !gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) {
    return;
  }
  std::ofstream(file) << area.x << ' ' << area.y << ' ' << area.width << ' ' << area.height;
}

// The tray sizes the icon after embedding it, so the size change tells the final place.
void on_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer) { write_geometry(icon); }
gboolean on_size_changed(GtkStatusIcon* icon, gint, gpointer) {
  write_geometry(icon);
  return FALSE;  // GTK scales the image itself
}

class StatusIcon final : public TrayIcon {
 public:
  explicit StatusIcon(TraySpec spec) : spec_(std::move(spec)), menu_(GTK_WIDGET(g_object_ref_sink(gtk_menu_new()))) {
    GObjectPtr<GdkPixbuf> image(pixbuf_of(spec_.icon));
    // Hidden until the bus has told whether a StatusNotifierWatcher takes the item.
    icon_.reset(GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "pixbuf", image.get(), "visible", FALSE, nullptr)));
    gtk_status_icon_set_tooltip_text(icon_.get(), spec_.tooltip.c_str());
    for (const auto& item : spec_.menu) add_menu_item(item);
    gtk_widget_show_all(menu_.get());
    g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(icon_.get(), "notify::embedded", G_CALLBACK(on_embedded), nullptr);
    g_signal_connect(icon_.get(), "size-changed", G_CALLBACK(on_size_changed), nullptr);
    item_ = std::make_unique<StatusNotifierItem>(
        spec_.icon, spec_.tooltip, menu_.get(),
        StatusNotifierHooks{[this](TrayIconEvent::Button button) { item_clicked(button); },
                            [this](bool hosted) { gtk_status_icon_set_visible(icon_.get(), !hosted); }});
  }

  ~StatusIcon() override {
    item_.reset();
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_widget_destroy(menu_.get());
  }

 private:
  void add_menu_item(const TrayMenuItem& item) {
    if (item.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), gtk_separator_menu_item_new());
      return;
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate),
                          new Handler([this, id = item.id] { spec_.on_menu(id); }), delete_handler, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), entry);
  }

  void emit(TrayIconEvent::Kind kind, TrayIconEvent::Button button, TrayIconEvent::ButtonState state) {
    if (spec_.on_icon) spec_.on_icon(TrayIconEvent{kind, button, state});
  }

  bool opens_menu(TrayIconEvent::Button button) const {
    return button == TrayIconEvent::Button::Right || (button == TrayIconEvent::Button::Left && spec_.menu_on_left_click);
  }

  void released(TrayIconEvent::Button button, guint32 time) {
    emit(TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Released);
    // Button 0: the menu was opened by a release, not by a held button.
    if (opens_menu(button)) {
      gtk_menu_popup(GTK_MENU(menu_.get()), nullptr, nullptr, gtk_status_icon_position_menu, icon_.get(), 0, time);
    }
  }

  // The desktop reports a whole click on its item: it reaches the handler as
  // the press and the release of the button the protocol names.
  void item_clicked(TrayIconEvent::Button button) {
    emit(TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Pressed);
    emit(TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Released);
    if (opens_menu(button)) gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), nullptr);
  }

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto button = button_of(event->button);
    if (!button) return FALSE;
    auto* self = static_cast<StatusIcon*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      self->emit(TrayIconEvent::Kind::Click, *button, TrayIconEvent::ButtonState::Pressed);
    } else if (event->type == GDK_2BUTTON_PRESS) {
      self->emit(TrayIconEvent::Kind::DoubleClick, *button, TrayIconEvent::ButtonState::Pressed);
    }
    return FALSE;
  }

  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    if (auto button = button_of(event->button)) static_cast<StatusIcon*>(data)->released(*button, event->time);
    return FALSE;
  }

  TraySpec spec_;
  GObjectPtr<GtkWidget> menu_;  // sunk: ours
  GObjectPtr<GtkStatusIcon> icon_;
  std::unique_ptr<StatusNotifierItem> item_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> build_tray(TraySpec spec) {
  return std::unique_ptr<TrayIcon>(std::make_unique<StatusIcon>(std::move(spec)));
}

}  // namespace velloran::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
