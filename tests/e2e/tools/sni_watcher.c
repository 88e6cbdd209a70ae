// A StatusNotifierWatcher as a desktop runs one, on the session bus of
// DBUS_SESSION_BUS_ADDRESS, for the end-to-end tests. It writes one line per
// change to its standard output:
//   ready                          the watcher's name is owned
//   registered <service> <path>    an item was registered
//   unregistered <service>         that item's owner left the bus
// and ends on SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <string.h>

// Introspection of the watcher: its two methods, three properties and three signals. Only the item
// signals are ever emitted, through emit.
static const char kInterface[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// One registered item. owner is the unique name of the caller that registered it, and watch is the
// id returned by g_bus_watch_name_on_connection.
typedef struct {
  char* service;  // "<bus name><object path>", as watchers list them
  char* owner;
  guint watch;
} Item;

// items is in registration order, which is the order RegisteredStatusNotifierItems lists. bus is
// the one connection opened in main.
static GList* items;
static GDBusConnection* bus;

// Sends the signal without a destination, from the watcher's path, with the service string as its
// only argument.
static void emit(const char* signal, const char* service) {
  g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", signal,
                                g_variant_new("(s)", service), NULL);
}

// Called when the watched bus name has no owner. GIO also reports a name's first state, so a name
// that already has no owner when it is watched is unregistered right after being registered.
static void on_item_vanished(GDBusConnection* connection, const char* name, gpointer data) {
  (void)connection;
  (void)name;
  Item* item = data;
  printf("unregistered %s\n", item->service);
  fflush(stdout);
  emit("StatusNotifierItemUnregistered", item->service);
  items = g_list_remove(items, item);
  g_bus_unwatch_name(item->watch);  // frees nothing of item: no destroy notify
  g_free(item->service);
  g_free(item->owner);
  g_free(item);
}

// An argument that starts with '/' is an object path on the caller's own connection; anything else
// is a bus name with the default path. Example: caller ":1.42" with "/org/a" gives ":1.42/org/a";
// "org.example.App" gives "org.example.App/StatusNotifierItem". A service already listed prints
// and emits nothing.
static void register_item(const char* sender, const char* argument) {
  const char* name = argument[0] == '/' ? sender : argument;
  const char* path = argument[0] == '/' ? argument : "/StatusNotifierItem";
  char* service = g_strconcat(name, path, NULL);
  for (GList* at = items; at; at = at->next) {
    if (strcmp(((Item*)at->data)->service, service) == 0) {
      g_free(service);
      return;  // registered twice: listed once
    }
  }
  Item* item = g_new0(Item, 1);
  item->service = service;
  item->owner = g_strdup(sender);
  items = g_list_append(items, item);
  printf("registered %s %s\n", name, path);
  fflush(stdout);
  emit("StatusNotifierItemRegistered", service);
  // The watch is on the bus name part, so the item vanishes when that name loses its owner.
  item->watch = g_bus_watch_name_on_connection(bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE, NULL, on_item_vanished,
                                               item, NULL);
}

// Both methods take one string, so the same unpacking serves both. Only item registration is
// recorded; a host registration is just acknowledged, and every call gets an empty reply.
static void on_method(GDBusConnection* connection, const char* sender, const char* path, const char* interface,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  (void)connection;
  (void)path;
  (void)interface;
  (void)data;
  const char* argument = NULL;
  // The string belongs to parameters; register_item copies what it keeps.
  g_variant_get(parameters, "(&s)", &argument);
  if (strcmp(method, "RegisterStatusNotifierItem") == 0) register_item(sender, argument);
  g_dbus_method_invocation_return_value(invocation, NULL);
}

// The list comes out in registration order, and a host is always reported as registered. Any other
// property, which can only be ProtocolVersion, is 0.
static GVariant* on_get_property(GDBusConnection* connection, const char* sender, const char* path,
                                 const char* interface, const char* name, GError** error, gpointer data) {
  (void)connection;
  (void)sender;
  (void)path;
  (void)interface;
  (void)error;
  (void)data;
  if (strcmp(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (GList* at = items; at; at = at->next) g_variant_builder_add(&list, "s", ((Item*)at->data)->service);
    return g_variant_builder_end(&list);
  }
  if (strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

static void on_acquired(GDBusConnection* connection, const char* name, gpointer data) {
  (void)connection;
  (void)name;
  (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void on_lost(GDBusConnection* connection, const char* name, gpointer data) {
  // A bus that has gone away is the end of a test, not a fault.
  if (connection && !g_dbus_connection_is_closed(connection)) fprintf(stderr, "sni_watcher: cannot own %s\n", name);
  g_main_loop_quit(data);
}

// Quits the loop, so main returns 0.
static gboolean on_signal(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(void) {
  GError* error = NULL;
  // On failure error is set, so its message can be printed.
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "sni_watcher: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, NULL);
  static const GDBusInterfaceVTable vtable = {on_method, on_get_property, NULL, {0}};
  // Registered before the name is owned, so any call made after "ready" finds the object.
  if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, NULL, NULL,
                                         &error)) {
    fprintf(stderr, "sni_watcher: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  // DO_NOT_QUEUE: if another process owns the name, on_lost runs and the program ends instead of
  // waiting its turn for the name.
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                               on_acquired, on_lost, loop, NULL);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_main_loop_run(loop);
  return 0;
}
