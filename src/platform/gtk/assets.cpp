// The built-in assets, served to web views through the "velloran" URI scheme.
#include <webkit2/webkit2.h>

#include <string_view>

#include "platform/gtk/gtk_backend.h"

namespace velloran::gtk {
namespace {

AssetSource& asset_source() {
  static AssetSource source;
  return source;
}

const char* content_type_of(std::string_view path) {
  return path.ends_with(".html") ? "text/html" : nullptr;  // nullptr: WebKit sniffs
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string key = path ? path : "";
  auto body = asset_source() ? asset_source()(key) : std::nullopt;
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", key.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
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
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "velloran", serve_asset, nullptr, nullptr);
}

}  // namespace velloran::gtk
