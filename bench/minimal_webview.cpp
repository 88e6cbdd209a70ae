// The baseline of bench/window_bench.sh: the least a GTK + WebKitGTK program
// does to show a page in a window of the main window's size. Prints the
// wall-clock time (milliseconds since the epoch) at entry, once GTK is up,
// once WebKit's default context exists and when WebKit reports the load
// finished, then runs until it is killed.
//   bench_minimal_webview URL [WIDTH HEIGHT]   (default 1766 x 994)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

double now_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("load-finished %.3f\n", now_ms());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double start = now_ms();
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  std::printf("start %.3f\n", start);
  std::fflush(stdout);
  gtk_init(nullptr, nullptr);
  std::printf("gtk-ready %.3f\n", now_ms());
  // What webkit_web_view_new would do first anyway; the shell does it at set-up.
  webkit_web_context_get_default();
  std::printf("context-ready %.3f\n", now_ms());
  std::fflush(stdout);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), argc == 4 ? std::atoi(argv[2]) : 1766,
                              argc == 4 ? std::atoi(argv[3]) : 994);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
