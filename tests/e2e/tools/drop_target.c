/* A window that takes file drops, for the end-to-end tests of drag-out.
 * drop_target <title> <x> <y> [move-only]: a 240 x 200 window at x, y whose
 * drop target accepts text/uri-list with the copy action (or only the move
 * action). Prints "ready" once mapped, "over <x> <y>" for each drag motion
 * it accepts (once its answer is on its way to the source), "pressed" for
 * each button press it gets and, for each drop it receives, every URI on a
 * line of its own and then "dropped". */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void on_received(GtkWidget *widget, GdkDragContext *context, gint x, gint y, GtkSelectionData *data,
                        guint info, guint time, gpointer user) {
  (void)widget, (void)context, (void)x, (void)y, (void)info, (void)time, (void)user;
  gchar **uris = gtk_selection_data_get_uris(data);
  for (gchar **uri = uris; uri && *uri; ++uri) printf("%s\n", *uri);
  printf("dropped\n");
  fflush(stdout);
  g_strfreev(uris);
}

static gboolean on_motion(GtkWidget *widget, GdkDragContext *context, gint x, gint y, guint time, gpointer user) {
  (void)widget, (void)context, (void)time, (void)user;
  // The status for this motion has been sent: out before the line is.
  gdk_display_flush(gdk_display_get_default());
  printf("over %d %d\n", x, y);
  fflush(stdout);
  return FALSE;
}

static gboolean on_pressed(GtkWidget *widget, GdkEvent *event, gpointer user) {
  (void)widget, (void)event, (void)user;
  printf("pressed\n");
  fflush(stdout);
  return FALSE;
}

static gboolean on_mapped(GtkWidget *widget, GdkEvent *event, gpointer user) {
  (void)widget, (void)event, (void)user;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    fprintf(stderr, "usage: drop_target <title> <x> <y> [move-only]\n");
    return 2;
  }
  GdkDragAction action = argc > 4 && strcmp(argv[4], "move-only") == 0 ? GDK_ACTION_MOVE : GDK_ACTION_COPY;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 240, 200);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  static const GtkTargetEntry targets[] = {{"text/uri-list", 0, 0}};
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, targets, 1, action);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(on_received), NULL);
  g_signal_connect(window, "drag-motion", G_CALLBACK(on_motion), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_pressed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
