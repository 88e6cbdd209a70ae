// Child web views: further WebKitWebViews above the main view, at logical
// rectangles. They live in one layer over the main window's overlay, which
// places each at its rectangle cut to the window (view_bounds.h) and clips
// what runs past the window's edges, negative positions included. The layer
// lets input through to the main view wherever no child view is.
//
// WebKitGTK speaks no DevTools protocol, so the two methods the shell calls
// are answered here as the protocol would answer them:
// - "Page.getLayoutMetrics" from the page's own measurements (a script);
// - "Page.captureScreenshot" from WebKit's snapshots. Without a clip it is
//   the visible area. With a clip, the page is scrolled so that the clip's
//   next part is in view, the visible area is snapshot and that part copied
//   out, until the clip is full (one round for a viewport-high tile); then
//   the page is scrolled back. A full-document snapshot would need the whole
//   page in memory at once, and cairo refuses surfaces over 32767 pixels.
//   Since captures move the page, a view takes them one at a time.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_members.h"
#include "platform/child_webview.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/png_encode.h"
#include "platform/tile_stitch.h"
#include "platform/view_bounds.h"

namespace velloran::gtk {
namespace {

// Page coordinates far beyond any page stay in range of an int.
int to_page_pixels(double css) { return static_cast<int>(std::lround(std::clamp(css, -1e9, 1e9))); }

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The page's own measurements, shaped as the protocol's layout metrics:
// CSS pixels in the css* members, device pixels in the others.
constexpr const char* kLayoutMetricsScript = R"JS((() => {
  const d = document.documentElement, b = document.body, v = window.visualViewport, r = devicePixelRatio;
  const width = Math.max(d.scrollWidth, b ? b.scrollWidth : 0);
  const height = Math.max(d.scrollHeight, b ? b.scrollHeight : 0);
  const layout = {pageX: Math.round(scrollX), pageY: Math.round(scrollY),
                  clientWidth: d.clientWidth, clientHeight: d.clientHeight};
  const visual = {offsetX: v ? v.offsetLeft : 0, offsetY: v ? v.offsetTop : 0, pageX: scrollX, pageY: scrollY,
                  clientWidth: v ? v.width : d.clientWidth, clientHeight: v ? v.height : d.clientHeight,
                  scale: v ? v.scale : 1, zoom: 1};
  const scaled = (o) => Object.fromEntries(
      Object.entries(o).map(([k, x]) => [k, k === 'scale' || k === 'zoom' ? x : x * r]));
  const content = {x: 0, y: 0, width, height};
  return JSON.stringify({layoutViewport: scaled(layout), visualViewport: scaled(visual), contentSize: scaled(content),
                         cssLayoutViewport: layout, cssVisualViewport: visual, cssContentSize: content});
})())JS";

// What the view's signals call. Owned by the WebKitWebView, so a signal
// never outlives it, whatever happens to the backend object.
struct Hooks {
  NewWindowHandler new_window;
  PageLoadHandler page_load;
};

std::string uri_of(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

// window.open: refused, the address goes to the handler.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* hooks = static_cast<Hooks*>(data);
  if (hooks->new_window) hooks->new_window(uri_of(action));
  return nullptr;
}

// A link with a target of its own: refused, the address goes to the handler.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = uri_of(action);
  webkit_policy_decision_ignore(decision);
  auto* hooks = static_cast<Hooks*>(data);
  if (hooks->new_window) hooks->new_window(uri);
  return TRUE;
}

// --- the layer of child views: a container without a window of its own,
// over the whole overlay; the overlay's window for it clips the views.

struct ViewLayer {
  GtkContainer parent;
  GList* children;  // GtkWidget*, in stacking order
};
struct ViewLayerClass {
  GtkContainerClass parent_class;
};

// Each child's logical rectangle as the caller set it.
constexpr const char* kViewRect = "velloran-view-rect";
struct ViewRect {
  double x = 0, y = 0, width = 1, height = 1;
};

G_DEFINE_TYPE(ViewLayer, view_layer, GTK_TYPE_CONTAINER)

void view_layer_init(ViewLayer* layer) { gtk_widget_set_has_window(GTK_WIDGET(layer), FALSE); }

void view_layer_add(GtkContainer* container, GtkWidget* child) {
  auto* layer = reinterpret_cast<ViewLayer*>(container);
  layer->children = g_list_append(layer->children, child);
  gtk_widget_set_parent(child, GTK_WIDGET(container));
}

void view_layer_remove(GtkContainer* container, GtkWidget* child) {
  auto* layer = reinterpret_cast<ViewLayer*>(container);
  if (!g_list_find(layer->children, child)) return;
  gtk_widget_unparent(child);
  layer->children = g_list_remove(layer->children, child);
}

void view_layer_forall(GtkContainer* container, gboolean, GtkCallback callback, gpointer data) {
  for (GList* it = reinterpret_cast<ViewLayer*>(container)->children; it;) {
    GList* next = it->next;  // the callback may remove the child
    callback(GTK_WIDGET(it->data), data);
    it = next;
  }
}

void view_layer_size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  for (GList* it = reinterpret_cast<ViewLayer*>(widget)->children; it; it = it->next) {
    auto* child = GTK_WIDGET(it->data);
    if (!gtk_widget_get_visible(child)) continue;
    const auto* rect = static_cast<ViewRect*>(g_object_get_data(G_OBJECT(child), kViewRect));
    const ViewRect r = rect ? *rect : ViewRect{};
    const ViewSpan across = view_span_in_window(r.x, r.width, allocation->width);
    const ViewSpan down = view_span_in_window(r.y, r.height, allocation->height);
    gtk_widget_get_preferred_size(child, nullptr, nullptr);  // GTK asks for it before an allocation
    GtkAllocation place{allocation->x + across.start, allocation->y + down.start, across.length, down.length};
    gtk_widget_size_allocate(child, &place);
  }
}

// The layer asks for nothing: the views never size the window.
void view_layer_preferred(GtkWidget*, int* minimum, int* natural) { *minimum = *natural = 0; }

void view_layer_class_init(ViewLayerClass* klass) {
  auto* widget = GTK_WIDGET_CLASS(klass);
  widget->size_allocate = view_layer_size_allocate;
  widget->get_preferred_width = view_layer_preferred;
  widget->get_preferred_height = view_layer_preferred;
  auto* container = GTK_CONTAINER_CLASS(klass);
  container->add = view_layer_add;
  container->remove = view_layer_remove;
  container->forall = view_layer_forall;
}

// The overlay's layer, made with its first view.
GtkWidget* view_layer_of(GtkOverlay* overlay) {
  constexpr const char* kLayer = "velloran-view-layer";
  if (auto* layer = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(overlay), kLayer))) return layer;
  GtkWidget* layer = GTK_WIDGET(g_object_new(view_layer_get_type(), nullptr));
  gtk_overlay_add_overlay(overlay, layer);
  gtk_overlay_set_overlay_pass_through(overlay, layer, TRUE);
  gtk_widget_show(layer);
  g_object_set_data(G_OBJECT(overlay), kLayer, layer);
  return layer;
}

ViewRect& view_rect(GtkWidget* view) {
  auto* rect = static_cast<ViewRect*>(g_object_get_data(G_OBJECT(view), kViewRect));
  if (!rect) {
    rect = new ViewRect;
    g_object_set_data_full(G_OBJECT(view), kViewRect, rect, [](gpointer p) { delete static_cast<ViewRect*>(p); });
  }
  return *rect;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* hooks = static_cast<Hooks*>(data);
  if (!hooks->page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  hooks->page_load(PageLoad{event == WEBKIT_LOAD_STARTED ? PageLoad::Phase::Started : PageLoad::Phase::Finished,
                            uri ? uri : ""});
}

struct Operation;

// What the backend and its calls in flight share. Freed on the event-loop
// thread, wherever the last owner lets go.
struct ViewCore {
  explicit ViewCore(WebKitWebView* v) : view(v) {}
  ~ViewCore() {
    g_object_unref(cancellable);
    g_object_unref(view);
  }
  WebKitWebView* view;  // our own reference
  GCancellable* cancellable = g_cancellable_new();
  Hooks* hooks = nullptr;  // owned by the view
  bool closed = false;
  std::set<Operation*> in_flight;
  // Captures scroll the page, so they take turns: one at a time, the others
  // waiting to start in the order asked.
  bool capturing = false;
  std::deque<std::function<void()>> captures_waiting;
  bool handing_on = false;  // end_capture's loop is running
  // Where the page stood before a run of clip captures: the page goes back
  // there once, when no capture follows at once.
  std::optional<std::pair<double, double>> restore;
};

void start_capture(ViewCore& core, std::function<void()> start) {
  if (core.capturing) return core.captures_waiting.push_back(std::move(start));
  core.capturing = true;
  start();
}

// Hands the turn to the captures waiting. One that ends at once (the view
// was closed) ends inside this loop, and the loop gives the next its turn:
// ending them one inside the other would take a stack frame each.
void end_capture(const std::shared_ptr<ViewCore>& shared) {
  std::shared_ptr<ViewCore> core = shared;  // the last capture may hold the last reference
  core->capturing = false;
  if (core->handing_on) return;
  core->handing_on = true;
  while (!core->capturing && !core->captures_waiting.empty()) {
    std::function<void()> next = std::move(core->captures_waiting.front());
    core->captures_waiting.pop_front();
    core->capturing = true;
    next();
  }
  core->handing_on = false;
}

std::shared_ptr<ViewCore> make_view_core(WebKitWebView* view) {
  return std::shared_ptr<ViewCore>(new ViewCore(view), [](ViewCore* core) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) {
          delete static_cast<ViewCore*>(p);
          return G_SOURCE_REMOVE;
        },
        core, nullptr);
  });
}

struct ClipRect {
  int x = 0, y = 0, width = 0, height = 0;  // CSS pixels of the page
  double scale = 1;
};

// One DevTools call in flight: a chain of WebKit calls. It answers once; it
// is freed in the callback of its last WebKit call.
struct Operation {
  using TextStep = void (*)(Operation*, Result<std::string>);
  using SnapshotStep = void (*)(Operation*, cairo_surface_t*, GError*);

  Operation(std::shared_ptr<ViewCore> c, DevToolsHandler done) : core(std::move(c)), on_done(std::move(done)) {
    core->in_flight.insert(this);
  }
  ~Operation() {
    core->in_flight.erase(this);
    if (target) cairo_surface_destroy(target);
    if (snapshot) cairo_surface_destroy(snapshot);
  }

  void finish(Result<std::string> outcome) {
    if (!on_done) return;
    DevToolsHandler done = std::move(on_done);
    on_done = nullptr;
    core->in_flight.erase(this);
    done(std::move(outcome));
    // After the answer: a next capture it asked for waits behind those already waiting.
    if (capture) end_capture(core);
  }
  bool finished() const { return !on_done; }

  std::shared_ptr<ViewCore> core;
  DevToolsHandler on_done;
  bool capture = false;  // holds the view's turn to capture until it answers
  TextStep text_step = nullptr;
  SnapshotStep snapshot_step = nullptr;
  // A clipped capture: the picture so far and the next part to fill.
  ClipRect clip;
  cairo_surface_t* target = nullptr;
  StitchState stitch;
  std::pair<int, int> asked{0, 0};  // where the page was asked to scroll
  int misses = 0;                   // snapshots in a row that missed the next point
  PageRect visible;                 // the page's visible part in the last snapshot
  bool at_end = false;              // the page could scroll no further
  cairo_surface_t* snapshot = nullptr;  // taken, while the page's position is checked
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* op = static_cast<Operation*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (op->finished()) {
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    delete op;
    return;
  }
  if (!value) return op->text_step(op, make_error(error_text(error)));
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
  g_object_unref(value);
  op->text_step(op, std::string(text ? text.get() : "null"));
}

// The measuring and scrolling scripts run in a world of their own, where a
// page's own scrollTo or JSON cannot stand in for the built-in ones.
constexpr const char* kScriptWorld = "velloran-devtools";

void run_script(Operation* op, const std::string& script, Operation::TextStep next) {
  op->text_step = next;
  webkit_web_view_evaluate_javascript(op->core->view, script.c_str(), static_cast<gssize>(script.size()),
                                      kScriptWorld, nullptr, op->core->cancellable, on_script_done, op);
}

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* op = static_cast<Operation*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (op->finished()) {
    if (surface) cairo_surface_destroy(surface);
    if (error) g_error_free(error);
    delete op;
    return;
  }
  op->snapshot_step(op, surface, error);
  if (surface) cairo_surface_destroy(surface);
}

void take_visible_snapshot(Operation* op, Operation::SnapshotStep next) {
  op->snapshot_step = next;
  webkit_web_view_get_snapshot(op->core->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               op->core->cancellable, on_snapshot_done, op);
}

cairo_status_t append_bytes(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Our fast encoder takes cairo's two 32-bit image forms, which are what
// WebKit's snapshots and our clip pictures are; anything else goes to
// cairo's own writer.
Result<std::string> surface_png(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const bool image = cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE;
  const cairo_format_t format = image ? cairo_image_surface_get_format(surface) : CAIRO_FORMAT_INVALID;
  if (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24) {
    return encode_png(PixelRows{cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
                                cairo_image_surface_get_height(surface),
                                static_cast<std::size_t>(cairo_image_surface_get_stride(surface)),
                                format == CAIRO_FORMAT_ARGB32});
  }
  std::string png;
  if (cairo_surface_write_to_png_stream(surface, append_bytes, &png) != CAIRO_STATUS_SUCCESS) {
    return make_error("the picture could not be encoded as PNG");
  }
  return png;
}

// {"data": the picture as base64 PNG}
Result<std::string> png_data_result(cairo_surface_t* surface) {
  auto png = surface_png(surface);
  if (!png) return png.error();
  constexpr std::string_view kStart = "{\"data\":\"", kEnd = "\"}";
  std::string json;
  json.reserve(kStart.size() + (png->size() + 2) / 3 * 4 + kEnd.size());
  json += kStart;
  append_base64(json, {reinterpret_cast<const std::uint8_t*>(png->data()), png->size()});
  json += kEnd;
  return json;
}

void finish_and_free(Operation* op, Result<std::string> outcome) {
  op->finish(std::move(outcome));
  delete op;
}

// --- Page.getLayoutMetrics

void on_layout_metrics(Operation* op, Result<std::string> json) { finish_and_free(op, std::move(json)); }

// --- Page.captureScreenshot of the visible area

void on_visible_snapshot(Operation* op, cairo_surface_t* surface, GError* error) {
  if (!surface) return finish_and_free(op, make_error(error_text(error)));
  finish_and_free(op, png_data_result(surface));
}

// --- Page.captureScreenshot of a clip, beyond the viewport too

void scroll_to(Operation* op, std::pair<int, int> where);

// The numbers as JSON writes them: std::to_string follows the locale, and a
// decimal comma would break the script.
std::string restore_script(std::pair<double, double> where) {
  return "scrollTo({left:" + to_json(Json(where.first)) + ",top:" + to_json(Json(where.second)) +
         ",behavior:'instant'})";
}

// Not awaited: later scripts of the page run after it anyway.
void restore_now(ViewCore& core) {
  if (!core.restore) return;
  const std::string script = restore_script(*core.restore);
  core.restore.reset();
  webkit_web_view_evaluate_javascript(core.view, script.c_str(), -1, kScriptWorld, nullptr, nullptr, nullptr, nullptr);
}

void on_clip_done(Operation* op) {
  std::shared_ptr<ViewCore> core = op->core;
  finish_and_free(op, png_data_result(op->target));
  if (!core->capturing) restore_now(*core);  // else the next capture goes on from here
}

constexpr int kMaxMisses = 3;

void stitch_snapshot(Operation* op, cairo_surface_t* surface, bool moved);

// A page may scroll itself between the scroll and the snapshot: the
// snapshot counts only when the page still stands where it stood.
void on_clip_snapshot(Operation* op, cairo_surface_t* surface, GError* error) {
  if (!surface) return finish_and_free(op, make_error(error_text(error)));
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
    return finish_and_free(op, make_error("WebKit gave no image snapshot"));
  }
  op->snapshot = cairo_surface_reference(surface);
  run_script(op, "JSON.stringify([scrollX,scrollY])", [](Operation* o, Result<std::string> json) {
    cairo_surface_t* shot = std::exchange(o->snapshot, nullptr);
    bool moved = true;
    if (json) {
      auto where = parse_json_text(*json);
      moved = !where || !where->is_array() || where->size() != 2 || !(*where)[0].is_number() ||
              !(*where)[1].is_number() || to_page_pixels((*where)[0].template get<double>()) != o->visible.x ||
              to_page_pixels((*where)[1].template get<double>()) != o->visible.y;
    }
    stitch_snapshot(o, shot, moved);
    cairo_surface_destroy(shot);
  });
}

void stitch_snapshot(Operation* op, cairo_surface_t* surface, bool moved) {
  // WebKit's snapshot is in device pixels without saying so.
  const double device = gtk_widget_get_scale_factor(GTK_WIDGET(op->core->view));
  cairo_surface_set_device_scale(surface, device, device);
  op->visible.width = static_cast<int>(cairo_image_surface_get_width(surface) / device);
  op->visible.height = static_cast<int>(cairo_image_surface_get_height(surface) / device);
  const ClipRect& c = op->clip;
  const PageRect clip{c.x, c.y, c.width, c.height};

  auto copy = moved ? std::nullopt : stitch_copy(clip, op->stitch, op->visible);
  if (!copy) {
    const auto [x, y] = stitch_target(clip, op->stitch);
    if (op->at_end && y >= op->visible.bottom()) return on_clip_done(op);  // the page ends above: the rest is blank
    if (op->at_end && x >= op->visible.right()) {
      op->stitch = stitch_skip(clip, op->stitch, op->visible);  // the page ends to the left: the band's rest is blank
    } else if (++op->misses <= kMaxMisses) {
      return scroll_to(op, stitch_retry_target(clip, op->stitch, op->visible, op->misses));
    } else {
      op->misses = 0;
      op->stitch = stitch_skip(clip, op->stitch, op->visible);  // that band stays blank
    }
  } else {
    op->misses = 0;
    cairo_t* cr = cairo_create(op->target);
    cairo_scale(cr, c.scale, c.scale);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, surface, op->visible.x - c.x, op->visible.y - c.y);
    cairo_rectangle(cr, copy->part.x - c.x, copy->part.y - c.y, copy->part.width, copy->part.height);
    cairo_fill(cr);
    cairo_destroy(cr);
    op->stitch = copy->next;
  }
  if (op->stitch.done(clip)) return on_clip_done(op);
  scroll_to(op, stitch_target(clip, op->stitch));
}

void on_scrolled(Operation* op, Result<std::string> json) {
  if (!json) return finish_and_free(op, json.error());
  auto where = parse_json_text(*json);
  if (!where || !where->is_array() || where->size() != 6) {
    return finish_and_free(op, make_error("the page did not say where it is scrolled"));
  }
  auto number = [&](std::size_t i) { return (*where)[i].is_number() ? (*where)[i].get<double>() : 0.0; };
  op->visible.x = to_page_pixels(number(0));
  op->visible.y = to_page_pixels(number(1));
  if (!op->core->restore) op->core->restore = std::pair{number(2), number(3)};
  // Short of where it was asked to go, and as far as it goes.
  op->at_end = (op->visible.x < op->asked.first && op->visible.x >= to_page_pixels(number(4))) ||
               (op->visible.y < op->asked.second && op->visible.y >= to_page_pixels(number(5)));
  take_visible_snapshot(op, on_clip_snapshot);
}

void scroll_to(Operation* op, std::pair<int, int> where) {
  op->asked = where;
  const std::string script =
      "(()=>{const o=[scrollX,scrollY],e=document.scrollingElement||document.documentElement;scrollTo({left:" +
      std::to_string(where.first) + ",top:" + std::to_string(where.second) +
      ",behavior:'instant'});return JSON.stringify([scrollX,scrollY,o[0],o[1],"
      "Math.floor(e.scrollWidth-innerWidth),Math.floor(e.scrollHeight-innerHeight)]);})()";
  run_script(op, script, on_scrolled);
}

Result<ClipRect> read_clip(const Json& clip) {
  auto x = json_number_member(clip, "x"), y = json_number_member(clip, "y");
  auto width = json_number_member(clip, "width"), height = json_number_member(clip, "height");
  auto scale = json_number_member(clip, "scale");
  if (!clip.is_object() || !x || !y || !width || !height || !scale) return make_error("Invalid parameters");
  ClipRect rect{to_page_pixels(*x), to_page_pixels(*y), to_page_pixels(*width), to_page_pixels(*height), *scale};
  if (rect.width <= 0 || rect.scale <= 0) return make_error("Cannot take screenshot with 0 width.");
  if (rect.height <= 0) return make_error("Cannot take screenshot with 0 height.");
  return rect;
}

// The operation of a capture whose turn has come, or nothing when the view
// was closed meanwhile (it is answered then).
Operation* begin_capture(const std::weak_ptr<ViewCore>& weak, const DevToolsHandler& on_done) {
  auto core = weak.lock();
  if (!core) return nullptr;  // the waiting calls went with the view
  auto* op = new Operation(core, on_done);
  op->capture = true;
  if (!core->closed) return op;
  finish_and_free(op, make_error("the web view has been closed"));
  return nullptr;
}

gboolean fail_in_flight(gpointer data) {
  auto& core = *static_cast<std::shared_ptr<ViewCore>*>(data);
  for (Operation* op : std::set<Operation*>(core->in_flight)) op->finish(make_error("the web view has been closed"));
  return G_SOURCE_REMOVE;
}

class GtkChildWebView final : public ChildWebViewBackend {
 public:
  GtkChildWebView(GtkOverlay* overlay, const ChildWebViewSettings& s) : label_(s.label) {
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_object_ref_sink(view);
    core_ = make_view_core(view);
    // Otherwise WebKit's popup blocker drops window.open calls that no user
    // gesture started, and the new-window handler never hears of them.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
    ask_where_to_save_downloads(view);
    paint_partial_clips_whole(view);
    auto* hooks = new Hooks{s.new_window_handler, s.page_load_handler};
    core_->hooks = hooks;
    g_object_set_data_full(G_OBJECT(view), "velloran-hooks", hooks, [](gpointer p) { delete static_cast<Hooks*>(p); });
    g_signal_connect(view, "create", G_CALLBACK(on_create), hooks);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), hooks);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), hooks);
    place(s.position);
    resize(s.size);
    gtk_container_add(GTK_CONTAINER(view_layer_of(overlay)), widget());
    gtk_widget_show(widget());
    webkit_web_view_load_uri(view, s.url.c_str());
  }

  ~GtkChildWebView() override = default;  // the core goes on the event-loop thread

  const std::string& label() const override { return label_; }

 protected:
  Status do_set_position(LogicalPosition p) override {
    place(p);
    return {};
  }
  Status do_set_size(LogicalSize s) override {
    resize(s);
    return {};
  }
  Status do_show() override {
    gtk_widget_show(widget());
    return {};
  }
  Status do_hide() override {
    gtk_widget_hide(widget());
    return {};
  }
  Status do_navigate(const std::string& url) override {
    webkit_web_view_load_uri(core_->view, url.c_str());
    return {};
  }
  Status do_reload() override {
    webkit_web_view_reload(core_->view);
    return {};
  }
  Status do_evaluate_script(const std::string& script) override {
    webkit_web_view_evaluate_javascript(core_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  }

  Status do_close() override {
    core_->closed = true;
    g_cancellable_cancel(core_->cancellable);
    // Calls in flight answer from the loop, outside the caller's locks;
    // WebKit's late callbacks then only free them.
    g_idle_add_full(G_PRIORITY_DEFAULT, fail_in_flight, new std::shared_ptr<ViewCore>(core_),
                    [](gpointer p) { delete static_cast<std::shared_ptr<ViewCore>*>(p); });
    g_signal_handlers_disconnect_by_data(core_->view, core_->hooks);
    gtk_widget_destroy(widget());
    return {};
  }

  Status do_call_devtools_method(const std::string& method, const std::string& params_json,
                                 DevToolsHandler on_done) override {
    if (method == "Page.getLayoutMetrics") {
      run_script(new Operation(core_, std::move(on_done)), kLayoutMetricsScript, on_layout_metrics);
      return {};
    }
    if (method == "Page.captureScreenshot") return capture_screenshot(params_json, std::move(on_done));
    return make_error("'" + method + "' wasn't found");
  }

 private:
  GtkWidget* widget() const { return GTK_WIDGET(core_->view); }

  void place(LogicalPosition p) {
    ViewRect& rect = view_rect(widget());
    rect.x = p.x;
    rect.y = p.y;
    gtk_widget_queue_resize(widget());
  }
  void resize(LogicalSize s) {
    ViewRect& rect = view_rect(widget());
    rect.width = s.width;
    rect.height = s.height;
    gtk_widget_queue_resize(widget());
  }

  Status capture_screenshot(const std::string& params_json, DevToolsHandler on_done) {
    auto params = parse_json_text(params_json);
    if (!params || !params->is_object()) return make_error("Invalid parameters");
    auto format = params->find("format");
    if (format != params->end() && *format != "png") return make_error("Only PNG pictures are taken here");
    auto clip = params->find("clip");
    if (clip == params->end()) {
      start_capture(*core_, [weak = std::weak_ptr(core_), on_done = std::move(on_done)] {
        auto* op = begin_capture(weak, on_done);
        if (!op) return;
        if (!op->core->restore) return take_visible_snapshot(op, on_visible_snapshot);
        // The page back where it stood before the clip captures, then the picture.
        const std::string script = restore_script(*op->core->restore);
        op->core->restore.reset();
        run_script(op, script, [](Operation* o, Result<std::string>) { take_visible_snapshot(o, on_visible_snapshot); });
      });
      return {};
    }
    auto rect = read_clip(*clip);
    if (!rect) return rect.error();
    start_capture(*core_, [weak = std::weak_ptr(core_), rect = *rect, on_done = std::move(on_done)]() mutable {
      auto* op = begin_capture(weak, on_done);
      if (!op) return;
      // As the protocol has it, the clip's scale multiplies the device pixel
      // ratio: the tiles come at the screen's resolution, as "visible" does.
      rect.scale *= gtk_widget_get_scale_factor(GTK_WIDGET(op->core->view));
      const int width = to_page_pixels(rect.width * rect.scale);
      const int height = to_page_pixels(rect.height * rect.scale);
      op->target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1));
      if (cairo_surface_status(op->target) != CAIRO_STATUS_SUCCESS) {
        return finish_and_free(op, make_error("the clip is too large for one picture"));
      }
      // Blank first: whatever no snapshot covers is white, never undefined.
      cairo_t* cr = cairo_create(op->target);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      cairo_destroy(cr);
      op->clip = rect;
      scroll_to(op, stitch_target(PageRect{rect.x, rect.y, rect.width, rect.height}, op->stitch));
    });
    return {};
  }

  std::string label_;
  std::shared_ptr<ViewCore> core_;
};

}  // namespace

Result<std::shared_ptr<ChildWebViewBackend>> add_child_webview(GtkOverlay* overlay,
                                                               const ChildWebViewSettings& settings) {
  return std::shared_ptr<ChildWebViewBackend>(std::make_shared<GtkChildWebView>(overlay, settings));
}

}  // namespace velloran::gtk
