// The baseline of bench/snap_bench.sh: the least a GTK + WebKitGTK program
// does to take WebKit's own pictures of TILES viewport-high rectangles of a
// long page, top to bottom, and encode each as PNG: scroll the rectangle
// into view, snapshot the visible area, encode. Prints the wall-clock time
// of each round in milliseconds ("round <ms> <bytes>"), then exits.
//   bench_minimal_snapshots URL WIDTH HEIGHT [ROUNDS] [TILES]   (default 5 rounds, 40 tiles)
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Bench {
  WebKitWebView* view = nullptr;
  int height = 0;
  int rounds = 5, tiles = 40;
  int round = 0, tile = 0;
  gint64 started = 0;
  std::vector<std::string> pictures;
  bool loaded = false;
};

void next_tile(Bench* b);

cairo_status_t append(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::fprintf(stderr, "snapshot: %s\n", error->message);
    std::exit(1);
  }
  std::string png;
  cairo_surface_write_to_png_stream(surface, append, &png);
  cairo_surface_destroy(surface);
  b->pictures.push_back(std::move(png));
  ++b->tile;
  next_tile(b);
}

void on_scrolled(GObject* source, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value) g_object_unref(value);
  webkit_web_view_get_snapshot(b->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, b);
}

void next_tile(Bench* b) {
  if (b->tile == b->tiles) {
    std::size_t bytes = 0;
    for (const auto& p : b->pictures) bytes += p.size();
    std::printf("round %.3f %zu\n", static_cast<double>(g_get_monotonic_time() - b->started) / 1000.0, bytes);
    std::fflush(stdout);
    if (++b->round == b->rounds) return gtk_main_quit();
    b->tile = 0;
    b->pictures.clear();
    b->started = g_get_monotonic_time();
  }
  const std::string script = "scrollTo({left:0,top:" + std::to_string(b->tile * b->height) + ",behavior:'instant'})";
  webkit_web_view_evaluate_javascript(b->view, script.c_str(), -1, nullptr, nullptr, nullptr, on_scrolled, b);
}

gboolean start(gpointer data) {
  auto* b = static_cast<Bench*>(data);
  b->started = g_get_monotonic_time();
  next_tile(b);
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  if (event != WEBKIT_LOAD_FINISHED || b->loaded) return;
  b->loaded = true;
  g_timeout_add(500, start, b);  // as the shell's benchmark waits after the load
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL WIDTH HEIGHT [ROUNDS] [TILES]\n", argv[0]);
    return 2;
  }
  gtk_init(nullptr, nullptr);
  Bench b;
  const int width = std::atoi(argv[2]);
  b.height = std::atoi(argv[3]);
  if (argc > 4) b.rounds = std::atoi(argv[4]);
  if (argc > 5) b.tiles = std::atoi(argv[5]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, b.height);
  b.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(b.view));
  g_signal_connect(b.view, "load-changed", G_CALLBACK(on_load_changed), &b);
  webkit_web_view_load_uri(b.view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
