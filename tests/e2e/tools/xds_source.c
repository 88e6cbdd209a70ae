/* A drag source that saves its one file itself where the drop target names
 * (XdndDirectSave0), as archive managers do: a small window titled
 * "velloran-xds-source", dragged from with xdotool. It proposes NAME on its
 * drag window; asked to save, it prints "uri <URI>" with the URI the target
 * wrote there and answers by MODE:
 *   S  writes CONTENT to that file and answers "S";
 *   F  writes nothing and answers "F";
 *   E  answers "E", then hands CONTENT over as application/octet-stream.
 * Usage: xds_source <x> <y> <name> <S|F|E> <content>; it prints "ready" once
 * mapped, and "begin" and "end" for each drag. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *name, *mode, *content;

static GdkAtom xds(void) { return gdk_atom_intern_static_string("XdndDirectSave0"); }
static GdkAtom text_plain(void) { return gdk_atom_intern_static_string("text/plain"); }

static void on_begin(GtkWidget *w, GdkDragContext *c, gpointer u) {
  (void)w; (void)u;
  gdk_property_change(gdk_drag_context_get_source_window(c), xds(), text_plain(), 8, GDK_PROP_MODE_REPLACE,
                      (const guchar *)name, (gint)strlen(name));
  printf("begin\n");
  fflush(stdout);
}

static void on_get(GtkWidget *w, GdkDragContext *c, GtkSelectionData *data, guint info, guint time, gpointer u) {
  (void)w; (void)time; (void)u;
  if (info == 1) {  /* application/octet-stream */
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, (const guchar *)content,
                           (gint)strlen(content));
    return;
  }
  GdkAtom type;
  gint format = 0, length = 0;
  guchar *value = NULL;
  char answer = 'F';
  if (gdk_property_get(gdk_drag_context_get_source_window(c), xds(), text_plain(), 0, 65536, FALSE, &type, &format,
                       &length, &value) && value) {
    char *uri = g_strndup((const char *)value, (gsize)length);
    printf("uri %s\n", uri);
    fflush(stdout);
    char *path = g_filename_from_uri(uri, NULL, NULL);
    if (mode[0] == 'S') answer = path && g_file_set_contents(path, content, -1, NULL) ? 'S' : 'F';
    if (mode[0] == 'E') answer = 'E';
    g_free(path);
    g_free(uri);
    g_free(value);
  }
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, (const guchar *)&answer, 1);
}

static void on_end(GtkWidget *w, GdkDragContext *c, gpointer u) {
  (void)w; (void)u;
  gdk_property_delete(gdk_drag_context_get_source_window(c), xds());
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
  if (argc != 6) {
    fprintf(stderr, "usage: xds_source <x> <y> <name> <S|F|E> <content>\n");
    return 2;
  }
  name = argv[3];
  mode = argv[4];
  content = argv[5];

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velloran-xds-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
  GtkWidget *area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry entries[] = {{(char *)"XdndDirectSave0", 0, 0}, {(char *)"application/octet-stream", 0, 1}};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, entries, mode[0] == 'E' ? 2 : 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-begin", G_CALLBACK(on_begin), NULL);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
