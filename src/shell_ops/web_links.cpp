/*
 * Opens http and https links in the default browser on a worker thread of their own. When the
 * browser cannot be started, the worker shows an error box. open_web_link drops other links before
 * any thread starts. The worker checks again and shows kOnlyWebLinksText if it is called directly
 * with one.
 */
#include "shell_ops/web_links.h"

namespace velloran {

bool is_http_web_link(const Url& link) {
  return (link.scheme() == "http" || link.scheme() == "https") && link.has_host();
}

// The platform's return value goes into the text: 5 gives "Windows could not open this web link
// (code 5)."
std::string web_link_failure_text(long returned) {
  return "Windows could not open this web link (code " + std::to_string(returned) + ").";
}

std::string browser_box_text(const std::string& error) {
  return error + "\nCheck the default browser in Windows Settings.";
}

void open_web_link_worker(const App& app, const Url& link) {
  std::string error;
  if (!is_http_web_link(link)) {
    error = kOnlyWebLinksText;
  } else if (auto failed = app.platform().open_in_default_browser(link.href())) {
    error = web_link_failure_text(*failed);
  } else {
    return;
  }
  app.show_message_dialog(MessageBoxSpec{std::string(kBrowserBoxTitle), browser_box_text(error), MessageLevel::Error});
}

void open_web_link(const App& app, Url link) {
  // Checked here too, so no thread is spawned for a link that would only be refused.
  if (!is_http_web_link(link)) return;
  // Without a thread the link is not opened.
  (void)app.spawn_thread(ThreadSpec{}, [app, link = std::move(link)] { open_web_link_worker(app, link); });
}

void open_new_window_externally(const App& app, const std::string& uri) {
  auto link = parse_url(uri);
  // A URI that does not parse is dropped without a message.
  if (link) open_web_link(app, std::move(*link));
}

}  // namespace velloran
