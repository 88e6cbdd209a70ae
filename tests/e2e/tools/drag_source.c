/* A drag source for the end-to-end tests: a small window titled
 * "velloran-drag-source" that offers the file URIs of its arguments as
 * text/uri-list when dragged from (a test drives the pointer with xdotool);
 * an argument with "://" in it goes into the list as the URI it is.
 * With DRAG_SOURCE_DELAY_MS set, it takes that long to hand the list over
 * (a slow or, with a large value, a hung source).
 * Usage: drag_source <x> <y> <path or URI>...; it prints "ready" once mapped, and
 * "begin" and "end" for each drag, on standard output. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char **uris;

static void on_get(GtkWidget *w, GdkDragContext *c, GtkSelectionData *data, guint info, guint time, gpointer u) {
  (void)w; (void)c; (void)info; (void)time; (void)u;
  const char *delay = getenv("DRAG_SOURCE_DELAY_MS");
  if (delay) g_usleep((gulong)atol(delay) * 1000);
  gtk_selection_data_set_uris(data, uris);
}

static void on_begin(GtkWidget *w, GdkDragContext *c, gpointer u) {
  (void)w; (void)c; (void)u;
  printf("begin\n");
  fflush(stdout);
}

static void on_end(GtkWidget *w, GdkDragContext *c, gpointer u) {
  (void)w; (void)c; (void)u;
  printf("end\n");
  fflush(stdout);
}

static gboolean on_mapped(GtkWidget *w, GdkEvent *e, gpointer u) {
  (void)w; (void)e; (void)u;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    fprintf(stderr, "usage: drag_source <x> <y> <path>...\n");
    return 2;
  }
  uris = g_new0(char *, argc - 2);
  for (int i = 3; i < argc; ++i) {
    uris[i - 3] = strstr(argv[i], "://") ? g_strdup(argv[i]) : g_filename_to_uri(argv[i], NULL, NULL);
  }

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velloran-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
  GtkWidget *area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry entry = {(char *)"text/uri-list", 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(area, "drag-begin", G_CALLBACK(on_begin), NULL);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
