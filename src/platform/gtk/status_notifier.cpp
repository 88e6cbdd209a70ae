/*
 * Shows the tray icon as a StatusNotifierItem on the session bus, with its menu served through
 * dbusmenu. The constructor asks for the bus without blocking and starts a fallback timer. Once
 * the bus arrives, start exports the item object and the menu, then claims a unique bus name.
 * Owning the name starts a watch for the watcher, and each watcher that appears is asked to
 * register the item. Every hosted or not-hosted outcome goes through report, which passes only
 * changes on to hooks.hosted; all callbacks share the one State as user data, so the destructor
 * cancels and disconnects them before State is freed.
 */
#include "platform/gtk/status_notifier.h"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The Menu property answers with this path, and the dbusmenu server is exported on it.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kRegisterTimeoutMs = 5000;
// A bus that has not answered by then gets the XEmbed icon shown meanwhile.
constexpr guint kFallbackSeconds = 3;

constexpr const char* kItemInterface = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on the first call and kept for the life of the process; the XML holds a single interface,
// so it is entry 0.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemInterface, nullptr);
  return node->interfaces[0];
}

// One image of the icon as the protocol wants it: ARGB32 in network byte
// order, that is the bytes alpha, red, green, blue of each pixel.
GVariant* pixmaps_of(const WindowIcon& icon) {
  std::array<std::uint8_t, sizeof(WindowIcon)> argb;
  // Each 4-byte pixel comes in as R, G, B, A and goes out with alpha first: bytes 10, 20, 30, 255
  // become 255, 10, 20, 30.
  for (std::size_t i = 0; i < icon.size(); i += 4) {
    argb[i] = icon[i + 3];
    argb[i + 1] = icon[i];
    argb[i + 2] = icon[i + 1];
    argb[i + 3] = icon[i + 2];
  }
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  // One image only, kIconSide pixels square; the fixed array copies argb, so the local buffer may
  // end with this function.
  g_variant_builder_add(&images, "(ii@ay)", static_cast<gint32>(kIconSide), static_cast<gint32>(kIconSide),
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_builder_end(&images);
}

// Cancellation comes from the destructor, so a callback that sees it must not touch its State.
bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

struct StatusNotifierItem::State {
  WindowIcon icon;
  std::string tooltip;
  GtkWidget* menu;
  StatusNotifierHooks hooks;
  std::string name;  // the well-known bus name the item is registered under
  GObjectPtr<GCancellable> cancel{g_cancellable_new()};
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<DbusmenuServer> menu_server;
  guint object = 0;    // the item's registration on the bus
  guint owner = 0;     // the ownership of `name`
  guint watch = 0;     // the watch for the watcher's name
  guint fallback = 0;  // the time-out for a bus that does not answer
  // Lets a registration reply that arrives after the watcher vanished avoid reporting the item as
  // hosted.
  bool watcher_present = false;
  // Empty until the first outcome, so that one always reaches hooks.hosted; after it, only changes
  // do.
  std::optional<bool> reported;

  void report(bool hosted) {
    if (reported == hosted) return;
    reported = hosted;
    if (hooks.hosted) hooks.hosted(hosted);
  }

  // Builds a fresh value per request, or nullptr for a name not listed, which on_get_property
  // turns into an UnknownProperty error; IconName is empty, so hosts take IconPixmap.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(g_get_prgname() ? g_get_prgname() : "velloran");
    if (name == "Title") return g_variant_new_string(tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string("");
    if (name == "IconPixmap") return pixmaps_of(icon);
    if (name == "ToolTip") {
      // Icon name and pixmaps are empty; the tooltip text fills the title slot and the description
      // stays empty.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static gboolean on_fallback(gpointer data) {
    auto* self = static_cast<State*>(data);
    // Zeroed first: the source removes itself by returning G_SOURCE_REMOVE, and the destructor
    // must not remove it again.
    self->fallback = 0;
    // Only a bus that has said nothing yet turns into not hosted; a later registration can still
    // report true.
    if (!self->reported) self->report(false);
    return G_SOURCE_REMOVE;
  }

  // --- bus callbacks: none runs after the destructor has stopped them

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      // A cancelled lookup means the State is already being destroyed, so it is not touched.
      if (!cancelled(error)) static_cast<State*>(data)->report(false);
      g_error_free(error);
      return;
    }
    static_cast<State*>(data)->start(bus);
  }

  void start(GDBusConnection* connection) {
    // Takes over the reference that g_bus_get_finish returned.
    bus.reset(connection);
    // A session bus that goes away takes the item with it, not the shell:
    // the icon falls back to the notification area.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    static const GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
    GError* error = nullptr;
    object =
        g_dbus_connection_register_object(connection, kItemPath, item_interface(), &vtable, this, nullptr, &error);
    if (!object) {
      g_warning("the tray item cannot be exported: %s", error->message);
      g_error_free(error);
      report(false);
      return;
    }
    menu_server.reset(dbusmenu_server_new(kMenuPath));
    // dbusmenu mirrors the GTK menu as its own item tree; this local reference to the root is
    // dropped once start returns.
    GObjectPtr<DbusmenuMenuitem> root(dbusmenu_gtk_parse_menu_structure(menu));
    dbusmenu_server_set_root(menu_server.get(), root.get());
    // DO_NOT_QUEUE makes a name already taken fail at once through on_name_lost instead of waiting
    // in line; the watch only starts once the name is owned, since the watcher is given that name.
    owner = g_bus_own_name_on_connection(connection, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
                                         on_name_lost, this, nullptr);
  }

  static void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<State*>(data);
    // A name acquired again keeps the one watch it already has.
    if (self->watch) return;
    self->watch = g_bus_watch_name_on_connection(self->bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 on_watcher_appeared, on_watcher_vanished, self, nullptr);
  }

  static void on_name_lost(GDBusConnection*, const char*, gpointer data) {
    static_cast<State*>(data)->report(false);
  }

  // A watcher that appears, also one that replaces an earlier one, gets the item.
  static void on_watcher_appeared(GDBusConnection* bus, const char*, const char*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->watcher_present = true;
    // Given the cancellable, so the destructor ends a registration still waiting for its reply.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kRegisterTimeoutMs, self->cancel.get(), on_registered, self);
  }

  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->watcher_present = false;
    self->report(false);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) g_variant_unref(reply);
    if (error && cancelled(error)) {
      g_error_free(error);
      return;
    }
    auto* self = static_cast<State*>(data);
    if (error) {
      g_warning("the StatusNotifierWatcher did not take the tray item: %s", error->message);
      g_error_free(error);
    }
    // Hosted only when the call worked and the watcher is still there; a watcher that vanished
    // meanwhile has already reported false.
    self->report(!error && self->watcher_present);
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer data) {
    GVariant* value = static_cast<State*>(data)->property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
  }

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string_view name(method);
    gint32 x = 0;
    gint32 y = 0;
    // Scroll carries (is) rather than two ints, so only the other methods are unpacked as (ii).
    if (name != "Scroll") g_variant_get(parameters, "(ii)", &x, &y);
    // Answered first: what a click does may not return soon (a dialog, a restart).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!self->hooks.clicked) return;
    // Activate, SecondaryActivate and ContextMenu map to the left, middle and right buttons.
    if (name == "Activate") {
      self->hooks.clicked(TrayIconEvent::Button::Left, x, y);
    } else if (name == "SecondaryActivate") {
      self->hooks.clicked(TrayIconEvent::Button::Middle, x, y);
    } else if (name == "ContextMenu") {
      self->hooks.clicked(TrayIconEvent::Button::Right, x, y);
    }
    // Scroll: the icon has nothing to scroll.
  }
};

StatusNotifierItem::StatusNotifierItem(const WindowIcon& icon, std::string tooltip, GtkWidget* menu,
                                       StatusNotifierHooks hooks)
    : state_(std::make_unique<State>()) {
  // Counts the items built in this process so each gets its own bus name: the second item in
  // process 4242 becomes org.kde.StatusNotifierItem-4242-2.
  static int instances = 0;
  state_->icon = icon;
  state_->tooltip = std::move(tooltip);
  state_->menu = menu;
  state_->hooks = std::move(hooks);
  state_->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++instances);
  g_bus_get(G_BUS_TYPE_SESSION, state_->cancel.get(), State::on_bus, state_.get());
  // Fires after kFallbackSeconds unless removed, whether or not the bus has answered; on_fallback
  // decides whether that means anything.
  state_->fallback = g_timeout_add_seconds(kFallbackSeconds, State::on_fallback, state_.get());
}

StatusNotifierItem::~StatusNotifierItem() {
  // Cancelled first, so a bus lookup or registration still pending ends with a cancelled error and
  // leaves the freed State alone.
  g_cancellable_cancel(state_->cancel.get());
  if (state_->fallback) g_source_remove(state_->fallback);
  if (state_->watch) g_bus_unwatch_name(state_->watch);
  if (state_->owner) g_bus_unown_name(state_->owner);
  state_->menu_server.reset();
  // object is non-zero only after start has stored bus, so bus is set here.
  if (state_->object) g_dbus_connection_unregister_object(state_->bus.get(), state_->object);
}

}  // namespace velloran::gtk
