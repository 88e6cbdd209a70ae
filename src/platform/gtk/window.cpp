// A window with its web view: a GtkWindow holding an overlay with a
// WebKitWebView. GTK works in logical pixels; the interface in physical ones,
// which are logical pixels times the window's scale factor.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "common/utf8.h"
#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

int to_logical(double physical, int scale) { return static_cast<int>(std::lround(physical / scale)); }

std::uint32_t to_physical_size(int logical, int scale) { return static_cast<std::uint32_t>(std::max(logical, 0) * scale); }

// X carries a title in one property change, which the server refuses past
// its request size (a 17 MB title ends the program with an X error), and no
// title bar shows more than a few hundred characters.
constexpr std::size_t kMaxTitleBytes = 4096;

std::string window_title(const std::string& title) { return std::string(utf8_prefix(title, kMaxTitleBytes)); }

std::string uri_of(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

void set_window_background(GtkWidget* window, Rgba colour) {
  const GdkRGBA rgba = to_gdk(colour);
  GCharPtr css_colour(gdk_rgba_to_string(&rgba));  // locale-independent
  const std::string rule = std::string("window { background-color: ") + css_colour.get() + "; }";
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void add_init_script(WebKitWebView* view, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

// Application-wide in GTK: every later window and dialog is dark too. The
// first change reloads the theme, which is costly, so it is done while the
// window is prepared.
void prefer_dark_theme() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  if (!dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

// No script message handler is registered: pages can call nothing of the shell.
WebKitWebView* make_web_view(const WindowSettings& s) {
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  const GdkRGBA background = to_gdk(s.background);
  webkit_web_view_set_background_color(view, &background);
  // Otherwise WebKit's popup blocker drops window.open calls that no user
  // gesture started, and the new-window handler never hears of them.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  if (!s.init_script.empty()) add_init_script(view, s.init_script);
  if (!s.webview_follows_size) {
    gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_START);
    gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_START);
    gtk_widget_set_size_request(GTK_WIDGET(view), to_logical(s.width, 1), to_logical(s.height, 1));
  }
  return view;
}

// A web view made ahead of its window, with the settings it was made for.
struct SpareView {
  WindowSettings settings;
  WebKitWebView* view;  // our own reference
};

std::optional<SpareView>& spare_view() {
  static std::optional<SpareView> spare;
  return spare;
}

// Once a window has its view, a late preparation would only make a view nobody uses.
bool& window_built() {
  static bool built = false;
  return built;
}

bool same_view_settings(const WindowSettings& a, const WindowSettings& b) {
  return a.background == b.background && a.init_script == b.init_script && a.external_drop == b.external_drop &&
         a.webview_follows_size == b.webview_follows_size &&
         (a.webview_follows_size || (a.width == b.width && a.height == b.height));
}

// The spare view when it was made for these settings, else a new one; the
// caller owns a reference.
WebKitWebView* take_web_view(const WindowSettings& s) {
  window_built() = true;
  auto& spare = spare_view();
  if (spare && same_view_settings(spare->settings, s)) {
    WebKitWebView* view = spare->view;
    spare.reset();
    return view;
  }
  return WEBKIT_WEB_VIEW(g_object_ref_sink(make_web_view(s)));
}

GtkWindow* make_window(const WindowSettings& s) {
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref(window);  // GTK's own reference goes when the window is destroyed
  gtk_window_set_title(window, window_title(s.title).c_str());
  gtk_window_set_default_size(window, to_logical(s.width, 1), to_logical(s.height, 1));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(std::ceil(s.min_width));
  hints.min_height = static_cast<int>(std::ceil(s.min_height));
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (s.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (s.dark_theme) prefer_dark_theme();
  set_window_background(GTK_WIDGET(window), s.background);
  return window;
}

class GtkWindowBackend final : public WindowBackend {
 public:
  explicit GtkWindowBackend(const WindowSettings& s)
      : label_(s.label), new_window_(s.new_window_handler), window_(make_window(s)), view_(take_web_view(s)) {
    overlay_ = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
    g_object_unref(view_);  // the overlay holds it now
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    if (!s.external_drop) drop_site_ = make_drop_site(view_);
    admit_to_built_in_page(view_, s.url);
    webkit_web_view_load_uri(view_, s.url.c_str());
    // Where GTK will put it: its first configure there is no move.
    last_position_ = *outer_position();
    if (s.visible) (void)show();
  }

  ~GtkWindowBackend() override {
    if (settle_source_ != 0) g_source_remove(settle_source_);
    if (live()) {
      downloads_.reset();
      drop_site_.reset();
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_object_unref(window_);
  }

  // --- drops from outside and downloads
  Status do_set_external_drop(bool allowed) override {
    if (!drop_site_ && allowed) return {};
    if (!drop_site_) drop_site_ = make_drop_site(view_);
    let_webkit_take_outside_drops(*drop_site_, allowed);
    return {};
  }

  Result<std::vector<std::shared_ptr<DropSite>>> do_drop_sites() override {
    if (!drop_site_) drop_site_ = make_drop_site(view_);
    return std::vector<std::shared_ptr<DropSite>>{drop_site_};
  }

  Status do_set_download_handler(DownloadStartingHandler handler) override {
    downloads_.reset();
    downloads_ = connect_downloads(view_, std::move(handler));
    return {};
  }

  const std::string& label() const override { return label_; }

  Status do_show() override {
    if (hidden_ && hidden_->maximized) maximize_now();
    hidden_.reset();
    gtk_widget_show_all(widget());
    gtk_window_present(window_);
    return {};
  }

  Status do_hide() override {
    if (!gtk_widget_get_visible(widget())) return {};
    settle_now();
    // The window manager forgets the state of a withdrawn window: a hidden
    // window answers with the state it had while it was shown.
    hidden_ = Shown{gtk_window_is_maximized(window_) != FALSE, *inner_size(), *outer_position()};
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_widget_hide(widget());
    // GTK places an unmapped window anew (centred) when it is shown again:
    // keep it where the user left it.
    gtk_window_move(window_, x, y);
    return {};
  }

  Status do_unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }

  // Focus does not show a hidden window.
  Status do_set_focus() override {
    if (gtk_widget_get_visible(widget())) gtk_window_present(window_);
    return {};
  }

  Status do_set_title(const std::string& title) override {
    gtk_window_set_title(window_, window_title(title).c_str());
    return {};
  }

  // Cleared again when the window gets the focus.
  Status do_request_user_attention() override {
    gtk_window_set_urgency_hint(window_, TRUE);
    return {};
  }

  Status do_maximize() override {
    if (hidden_) hidden_->maximized = true;
    maximize_now();
    return {};
  }

  Status do_set_outer_position(PhysicalPosition p) override {
    if (hidden_) hidden_->position = p;
    gtk_window_move(window_, to_logical(p.x, scale()), to_logical(p.y, scale()));
    // The configure that follows reports the window arriving here, not a move of its own.
    last_position_ = *outer_position();
    return {};
  }

  Status do_set_inner_size(PhysicalSize s) override {
    if (hidden_) hidden_->size = s;
    gtk_window_resize(window_, std::max(to_logical(s.width, scale()), 1), std::max(to_logical(s.height, scale()), 1));
    return {};
  }

  Result<bool> do_is_focused() override { return gtk_window_is_active(window_) != FALSE; }
  Result<bool> do_is_maximized() override {
    return hidden_ ? hidden_->maximized : gtk_window_is_maximized(window_) != FALSE;
  }

  Result<bool> do_is_minimized() override {
    GdkWindow* native = gtk_widget_get_window(widget());
    if (!gtk_widget_get_visible(widget()) || !native) return false;
    return (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

  Result<double> do_scale_factor() override { return static_cast<double>(scale()); }

  Result<PhysicalSize> do_inner_size() override {
    if (hidden_) return hidden_->size;
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return PhysicalSize{to_physical_size(w, scale()), to_physical_size(h, scale())};
  }

  Result<PhysicalPosition> do_outer_position() override {
    if (hidden_) return hidden_->position;
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return PhysicalPosition{x * scale(), y * scale()};
  }

  void* native_view() override { return view_; }

  Status do_evaluate_script(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  }

  Result<std::shared_ptr<ChildWebViewBackend>> do_add_child_webview(const ChildWebViewSettings& settings) override {
    return gtk::add_child_webview(overlay_, settings);
  }

 private:
  GtkWidget* widget() const { return GTK_WIDGET(window_); }
  int scale() const { return gtk_widget_get_scale_factor(widget()); }

  bool close_requested() {
    auto prevented = std::make_shared<bool>(false);
    WindowEvent event{WindowEvent::Kind::CloseRequested, {}, {}, [prevented] { *prevented = true; }};
    dispatch_event(event);
    return *prevented;
  }

  // A window that is not on screen is maximized by the window manager only
  // once it is shown; the moves on its way there are the maximize's own.
  void maximize_now() {
    if (!gtk_widget_get_mapped(widget())) arriving_maximized_from_ = *inner_size();
    gtk_window_maximize(window_);
  }

  // GTK reports every configure, also those of a window manager's steps on
  // the way (a maximize first reports the old frame extents): the listeners
  // hear where the window settled once the configures have paused, and only
  // real changes. Needed as long as GTK 3 passes on each configure a window
  // manager sends on its way (openbox does).
  void configured() {
    if (settle_source_ != 0) g_source_remove(settle_source_);
    settle_source_ = g_timeout_add(kSettleMilliseconds, on_settled, this);
  }

  void settle_now() {
    if (settle_source_ == 0) return;
    g_source_remove(settle_source_);
    settle_source_ = 0;
    settled();
  }

  void settled() {
    auto position = outer_position();
    auto size = inner_size();
    if (arriving_maximized_from_) {
      const bool maximized = gtk_window_is_maximized(window_) != FALSE;
      // Arrived once it has its maximized size; refused when it is not maximized.
      if (!maximized || (size && *size != *arriving_maximized_from_)) arriving_maximized_from_.reset();
      if (maximized && position) last_position_ = *position;
    }
    if (position && *position != last_position_) {
      last_position_ = *position;
      dispatch_event(WindowEvent{WindowEvent::Kind::Moved, *position, {}, {}});
    }
    if (size && *size != last_size_) {
      last_size_ = *size;
      dispatch_event(WindowEvent{WindowEvent::Kind::Resized, {}, *size, {}});
    }
  }

  void open_new_window(const std::string& uri) {
    if (new_window_) new_window_(uri);
  }

  static GtkWindowBackend* self(gpointer data) { return static_cast<GtkWindowBackend*>(data); }

  // The view still lives while its window reports its destruction.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = self(data);
    window->mark_closed();
    window->downloads_.reset();
    window->drop_site_.reset();
    if (window->settle_source_ != 0) g_source_remove(window->settle_source_);
    window->settle_source_ = 0;
  }

  static gboolean on_settled(gpointer data) {
    self(data)->settle_source_ = 0;
    self(data)->settled();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) { return self(data)->close_requested(); }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    self(data)->configured();
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget* window, GdkEventFocus*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
    return FALSE;
  }

  // window.open: refused, the address goes to the handler.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    self(data)->open_new_window(uri_of(action));
    return nullptr;
  }

  // A link with a target of its own: refused, the address goes to the handler.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = uri_of(action);
    webkit_policy_decision_ignore(decision);
    self(data)->open_new_window(uri);
    return TRUE;
  }

  std::string label_;
  NewWindowHandler new_window_;
  GtkWindow* window_;  // our own reference
  WebKitWebView* view_;
  GtkOverlay* overlay_ = nullptr;  // the window's; child web views go on it
  static constexpr guint kSettleMilliseconds = 40;
  guint settle_source_ = 0;
  // What a window hidden by hide() answers until it is shown again.
  struct Shown {
    bool maximized;
    PhysicalSize size;
    PhysicalPosition position;
  };
  std::optional<Shown> hidden_;
  // The normal size of a window maximized before it was shown, until the
  // window manager has maximized it.
  std::optional<PhysicalSize> arriving_maximized_from_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<PhysicalSize> last_size_;
  std::shared_ptr<DropSite> drop_site_;
  std::unique_ptr<DownloadHookConnection> downloads_;
};

}  // namespace

namespace {

void make_spare_view(const WindowSettings& settings) {
  if (window_built()) return;
  auto& spare = spare_view();
  if (spare && same_view_settings(spare->settings, settings)) return;
  if (spare) g_object_unref(spare->view);
  // Its first load starts the web process that the window's page will use.
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(make_web_view(settings)));
  webkit_web_view_load_uri(view, "about:blank");
  spare = SpareView{settings, view};
}

}  // namespace

void prepare_window(const WindowSettings& settings) {
  if (settings.dark_theme) prefer_dark_theme();
  // A web view's set-up connects GTK to the session bus synchronously, and a
  // bus that never answers would hold the loop (and the tray's fallback) for
  // good; so the view is made once the bus has answered, or failed.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
              std::unique_ptr<WindowSettings> settings(static_cast<WindowSettings*>(data));
              GError* error = nullptr;
              if (GDBusConnection* bus = g_bus_get_finish(result, &error)) g_object_unref(bus);
              g_clear_error(&error);
              make_spare_view(*settings);
            },
            new WindowSettings(settings));
}

Result<std::shared_ptr<WindowBackend>> build_window(const WindowSettings& settings) {
  return std::shared_ptr<WindowBackend>(std::make_shared<GtkWindowBackend>(settings));
}

}  // namespace velloran::gtk
