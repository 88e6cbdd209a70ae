// The built-in assets, served through the "velloran" URI scheme to the one
// view that shows the built-in page: the main view, when its first
// navigation goes there, for that page and what it loads. Once the view has
// started a load anywhere else, and for every other view, the scheme answers
// with an error: no other page can read or show the built-in page.
#include <webkit2/webkit2.h>

#include <string_view>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

constexpr const char* kScheme = "velloran";
constexpr const char* kShowsBuiltInPage = "velloran-shows-built-in-page";

AssetSource& asset_source() {
  static AssetSource source;
  return source;
}

const char* content_type_of(std::string_view path) {
  return path.ends_with(".html") ? "text/html" : nullptr;  // nullptr: WebKit sniffs
}

bool is_built_in_address(const char* uri) {
  if (!uri) return false;
  GCharPtr scheme(g_uri_parse_scheme(uri));
  return scheme && g_ascii_strcasecmp(scheme.get(), kScheme) == 0;
}

bool shows_built_in_page(WebKitWebView* view) {
  return view && g_object_get_data(G_OBJECT(view), kShowsBuiltInPage) != nullptr;
}

// A navigation anywhere but the built-in page ends the view's admission for
// good, as soon as it is asked for (a frame's counts too). about:blank is
// the page a view is made with, and reads nothing.
void leave_unless_built_in(WebKitWebView* view, const char* uri) {
  if (!uri || !*uri || is_built_in_address(uri) || g_strcmp0(uri, "about:blank") == 0) return;
  g_object_set_data(G_OBJECT(view), kShowsBuiltInPage, nullptr);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    leave_unless_built_in(view, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  }
  return FALSE;  // decided elsewhere
}

// Where the view has arrived, also after a redirect the policy did not see.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_REDIRECTED || event == WEBKIT_LOAD_COMMITTED) {
    leave_unless_built_in(view, webkit_web_view_get_uri(view));
  }
}

void refuse(WebKitURISchemeRequest* request, GQuark domain, int code, const char* text) {
  GError* error = g_error_new_literal(domain, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  if (!shows_built_in_page(webkit_uri_scheme_request_get_web_view(request))) {
    return refuse(request, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "the built-in page is not for this page");
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string key = path ? path : "";
  auto body = asset_source() ? asset_source()(key) : std::nullopt;
  if (!body) return refuse(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, ("no asset " + key).c_str());
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(body->size()), content_type_of(key));
}

}  // namespace

void register_asset_scheme(AssetSource source) {
  static bool registered = false;
  asset_source() = std::move(source);
  if (registered) return;
  registered = true;
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), kScheme, serve_asset, nullptr, nullptr);
}

void admit_to_built_in_page(WebKitWebView* view, const std::string& first_url) {
  if (!is_built_in_address(first_url.c_str())) return;
  g_object_set_data(G_OBJECT(view), kShowsBuiltInPage, GINT_TO_POINTER(1));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace velloran::gtk
