/* A file manager on the session bus, for the end-to-end tests of "reveal":
 * file_manager <delay ms | hold> owns org.freedesktop.FileManager1, prints
 * "ready" once it does and, for each ShowItems call, "ShowItems" and its URIs
 * on one line; it answers each call after the delay, or with "hold" once it
 * gets SIGUSR1, and prints "answered" then. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Introspection XML for the single method served; on_bus parses it. */
static const char *kInterface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

/* The three are set up from argv in main. held keeps invocations waiting for SIGUSR1 while in hold
   mode. */
static guint delay_ms;
static gboolean hold;
static GQueue held = G_QUEUE_INIT;

/* Sends an empty reply. G_SOURCE_REMOVE makes a timeout answer only once; release also calls it
   directly. */
static gboolean answer(gpointer invocation) {
  g_dbus_method_invocation_return_value(invocation, NULL);
  printf("answered\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

/* Answers every held call in the order it came in. G_SOURCE_CONTINUE keeps the handler, so each
   later SIGUSR1 releases the calls held since. */
static gboolean release(gpointer user) {
  (void)user;
  while (!g_queue_is_empty(&held)) answer(g_queue_pop_head(&held));
  return G_SOURCE_CONTINUE;
}

static void on_call(GDBusConnection *bus, const gchar *sender, const gchar *path, const gchar *interface,
                    const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation, gpointer user) {
  (void)bus, (void)sender, (void)path, (void)interface, (void)user;
  /* Any other method gets an UnknownMethod error. */
  if (g_strcmp0(method, "ShowItems") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  GVariantIter *uris;
  const gchar *uri;
  const gchar *startup;
  /* "&s" borrows the startup id without copying; it is not used. The URI iterator is freed after
     printing. */
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  printf("ShowItems");
  while (g_variant_iter_loop(uris, "&s", &uri)) printf(" %s", uri);
  printf("\n");
  fflush(stdout);
  g_variant_iter_free(uris);
  if (hold) {
    g_queue_push_tail(&held, invocation);
  } else {
    /* With no argument, or one that is not a number, the delay is 0. */
    g_timeout_add(delay_ms, answer, invocation);
  }
}

static const GDBusInterfaceVTable kVTable = {on_call, NULL, NULL, {0}};

/* Registers the object as soon as the connection exists, ahead of name acquisition, so calls made
   after "ready" find it. */
static void on_bus(GDBusConnection *bus, const gchar *name, gpointer user) {
  (void)name;
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kInterface, NULL);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &kVTable, user, NULL,
                                    NULL);
  g_dbus_node_info_unref(info);
}

static void on_name(GDBusConnection *bus, const gchar *name, gpointer user) {
  (void)bus, (void)name, (void)user;
  printf("ready\n");
  fflush(stdout);
}

/* Quitting the loop is the only way out, so main's exit status is always 1. */
static void on_lost(GDBusConnection *bus, const gchar *name, gpointer loop) {
  (void)bus, (void)name;
  fprintf(stderr, "file_manager: the name is taken\n");
  g_main_loop_quit(loop);
}

int main(int argc, char **argv) {
  hold = argc > 1 && strcmp(argv[1], "hold") == 0;
  delay_ms = argc > 1 && !hold ? (guint)atoi(argv[1]) : 0;
  /* Installed before the loop runs, so a SIGUSR1 sent after "ready" is not missed. */
  g_unix_signal_add(SIGUSR1, release, NULL);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, loop, NULL);
  g_main_loop_run(loop);
  return 1;
}
