/*
 * Carries out the Browser tab's commands on child web views and reports their page loads to the
 * main page. browser_action reads one message into a BrowserCommand, takes the Browser state lock
 * and looks the view up by its cleaned id. Then it closes an existing view, hands it to
 * act_on_view, or, for show and navigate only, creates a view whose handlers call back into
 * on_browser_page_load and the new-window opener. on_browser_page_load sends each view's loading
 * state and URL to the main window as a page event.
 */
#include "browser/browser_action.h"

#include "browser/browser_command.h"
#include "port/replies.h"
#include "port/states.h"
#include "shell_ops/web_links.h"

namespace velloran {

namespace {

void act_on_view(ChildWebViewBackend& view, const BrowserCommand& command) {
  // Every action but "close" places the view first, even one the shell does not know.
  if (auto g = command.geometry()) {
    (void)view.set_position(LogicalPosition{g->x, g->y});
    (void)view.set_size(LogicalSize{browser_view_extent(g->width), browser_view_extent(g->height)});
  }
  const std::string& action = command.action;
  if (action == "show" || action == "navigate") {
    (void)view.show();
    // Only a URL that parsed is loaded, so "show" or "navigate" without one just shows the view.
    if (command.url) (void)view.navigate(command.url->href());
  } else if (action == "hide") {
    (void)view.hide();
  } else if (action == "back") {
    (void)view.evaluate_script("history.back()");
  } else if (action == "forward") {
    (void)view.evaluate_script("history.forward()");
  } else if (action == "reload") {
    (void)view.reload();
  }
}

// The views live in the application's own state, so their handlers hold it weakly.
ChildWebViewSettings tab_view_settings(const App& app, const BrowserCommand& command, const BrowserGeometry& g) {
  ChildWebViewSettings settings;
  settings.label = browser_view_label(command.id);
  // A missing URL, or one that did not parse, opens the default start page instead.
  settings.url = command.url ? command.url->href() : std::string(kDefaultBrowserStartPage);
  settings.position = LogicalPosition{g.x, g.y};
  settings.size = LogicalSize{browser_view_extent(g.width), browser_view_extent(g.height)};
  std::weak_ptr<detail::AppCore> weak_app = app.core();
  settings.new_window_handler = [weak_app](const std::string& uri) {
    // If the application core is already gone, the handler does nothing; otherwise it rebuilds an
    // App from the locked core.
    if (auto core = weak_app.lock()) open_new_window_externally(App(core), uri);
  };
  settings.page_load_handler = [weak_app, id = command.id](const PageLoad& load) {
    if (auto core = weak_app.lock()) on_browser_page_load(App(core), id, load);
  };
  return settings;
}

}  // namespace

void browser_action(BrowserActionTask task) {
  const App& app = task.app;
  const BrowserCommand command = read_browser_command(task.message);
  std::optional<Window> main;  // released after the lock

  auto browser = app.state<Browser>().lock();
  auto& views = browser->views;
  auto found = views.find(command.id);

  if (command.action == "close") {
    if (found == views.end()) return;
    // The view is copied before erasing its map entry, so it still exists when it is closed.
    ChildWebView view = found->second;
    views.erase(found);
    (void)view.backend().close();
    return;
  }
  // Any action on a known view, unknown ones included, goes to act_on_view.
  if (found != views.end()) return act_on_view(found->second.backend(), command);

  // A view that does not exist yet is created only by "show" or "navigate"; every other action on
  // it is dropped without a report.
  if (command.action != "show" && command.action != "navigate") return;
  main = main_window(app);
  const auto geometry = command.geometry();
  // Creation needs the main window and all four geometry numbers; without them nothing is created
  // or reported.
  if (!main || !geometry) return;

  auto created = add_child_webview(*main, tab_view_settings(app, command, *geometry));
  if (created) {
    views.emplace(command.id, std::move(*created));
  } else {
    // The error event carries the cleaned id so the page can tell which view failed.
    dispatch_page_event(*main, kBrowserEventName, Json{{"error", created.error().text}, {"id", command.id}});
  }
}

void on_browser_page_load(const App& app, const std::string& clean_id, const PageLoad& load) {
  auto main = main_window(app);
  if (!main) return;
  dispatch_page_event(*main, kBrowserEventName,
                      Json{{"id", clean_id}, {"loading", load.phase == PageLoad::Phase::Started}, {"url", load.url}});
}

}  // namespace velloran
