// The tray icon: a StatusNotifierItem while a watcher on the session bus has
// it (KDE, GNOME with AppIndicator, Wayland sessions), else a GtkStatusIcon
// with the same menu. GtkStatusIcon is deprecated in GTK 3 but is what the X
// notification area (and trayer) still speaks. Only one of them shows at a time.
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <string>

#include "common/files.h"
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
// Looked at ten times a second, since the notification area moves its icons
// as it grows or shrinks without telling them.
const char* geometry_file() { return g_getenv("VELLORAN_TRAY_GEOMETRY_FILE"); }

class StatusIcon final : public TrayIcon {
 public:
  explicit StatusIcon(TraySpec spec) : spec_(std::move(spec)), menu_(GTK_WIDGET(g_object_ref_sink(gtk_menu_new()))) {
    for (const auto& item : spec_.menu) add_menu_item(item);
    gtk_widget_show_all(menu_.get());
    // The XEmbed icon waits until the bus has told whether a StatusNotifierWatcher takes the item.
    item_ = std::make_unique<StatusNotifierItem>(
        spec_.icon, spec_.tooltip, menu_.get(),
        StatusNotifierHooks{[this](TrayIconEvent::Button button, int x, int y) { item_clicked(button, x, y); },
                            [this](bool hosted) { show_in_notification_area(!hosted); }});
  }

  ~StatusIcon() override {
    item_.reset();
    stop_geometry();
    if (icon_) g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_widget_destroy(menu_.get());
  }

 private:
  // Made when needed and dropped when not: a GtkStatusIcon made hidden and
  // shown later trips over GDK's count of frozen toplevel updates.
  void show_in_notification_area(bool shown) {
    if (!shown) {
      if (!icon_) return;
      gtk_menu_popdown(GTK_MENU(menu_.get()));  // it may be placed by the icon
      stop_geometry();
      g_signal_handlers_disconnect_by_data(icon_.get(), this);
      icon_.reset();
      return;
    }
    if (icon_) return;
    GObjectPtr<GdkPixbuf> image(pixbuf_of(spec_.icon));
    icon_.reset(gtk_status_icon_new_from_pixbuf(image.get()));
    gtk_status_icon_set_tooltip_text(icon_.get(), spec_.tooltip.c_str());
    g_signal_connect(icon_.get(), "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_release), this);
    if (geometry_file()) geometry_timer_ = g_timeout_add(100, on_geometry_tick, this);
  }

  static gboolean on_geometry_tick(gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    GdkRectangle area{};
    if (gtk_status_icon_is_embedded(self->icon_.get()) &&
        gtk_status_icon_get_geometry(self->icon_.get(), nullptr, &area, nullptr)) {
      std::string place = std::to_string(area.x) + ' ' + std::to_string(area.y) + ' ' + std::to_string(area.width) +
                          ' ' + std::to_string(area.height);
      // Written once it has held still for a tick, so a reader gets no passing place.
      const bool settled = place == self->geometry_seen_;
      self->geometry_seen_ = place;
      if (settled && place != self->geometry_written_ && write_file_atomically(geometry_file(), place)) {
        self->geometry_written_ = std::move(place);
      }
    }
    return G_SOURCE_CONTINUE;
  }

  void stop_geometry() {
    if (!geometry_timer_) return;
    g_source_remove(geometry_timer_);
    geometry_timer_ = 0;
    geometry_seen_.clear();
    geometry_written_.clear();
    g_remove(geometry_file());
  }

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
  // the press and the release of the button the protocol names, and a menu
  // opens where the desktop says.
  void item_clicked(TrayIconEvent::Button button, int x, int y) {
    emit(TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Pressed);
    emit(TrayIconEvent::Kind::Click, button, TrayIconEvent::ButtonState::Released);
    if (!opens_menu(button)) return;
    menu_at_ = {x, y};
    gtk_menu_popup(GTK_MENU(menu_.get()), nullptr, nullptr, place_menu, &menu_at_, 0, gtk_get_current_event_time());
  }

  static void place_menu(GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer at) {
    *x = static_cast<GdkPoint*>(at)->x;
    *y = static_cast<GdkPoint*>(at)->y;
    *push_in = TRUE;  // kept on the screen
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
  GObjectPtr<GtkStatusIcon> icon_;  // only while the XEmbed icon is wanted
  std::unique_ptr<StatusNotifierItem> item_;
  GdkPoint menu_at_{};  // where the desktop asked for the menu
  guint geometry_timer_ = 0;
  std::string geometry_seen_;
  std::string geometry_written_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> build_tray(TraySpec spec) {
  return std::unique_ptr<TrayIcon>(std::make_unique<StatusIcon>(std::move(spec)));
}

}  // namespace velloran::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
