/*
 * Builds and manages the main window, taking its size and look from the primary monitor and the
 * edition identifier. A prepare step readies the web view while the service starts. The open step
 * parses the address, builds the window, records it in the shared MainView state, installs the
 * drop and download hooks and shows the window. Closing the window hides it instead of ending the
 * app. Any failure while opening shows a dialog and exits with code 1.
 */
#include "main/main_window.h"

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "common/url.h"
#include "downloads/export_downloads.h"
#include "file_drop/drop_target.h"
#include "main/config.h"
#include "port/states.h"
#include "shell_ops/web_links.h"

namespace velloran {

LogicalSize first_window_size(const std::optional<Monitor>& primary) {
  if (!primary) return {1600, 960};
  const double s = primary->scale_factor;
  // Work area in logical units times 0.92, with a floor of 900 × 600: 2560 × 1440 at scale 2 gives
  // 1177.6 × 662.4, while 1366 × 768 at scale 1.5 gives 837.8 × 471.0, raised to 900 × 600.
  return {std::max(primary->work_area.width / s * kMainWindowSizeFactor, 900.0),
          std::max(primary->work_area.height / s * kMainWindowSizeFactor, 600.0)};
}

Edition edition_for(const std::string& identifier) {
  if (identifier == kSecondEditionIdentifier) {
    // The init script sets data-edition to second on the page's root element.
    return {Rgba{26, 9, 48, 255}, "document.documentElement.dataset.edition='second'"};
  }
  return {Rgba{13, 22, 36, 255}, ""};
}

void show_main_window(const App& app) {
  auto window = main_window(app);
  if (!window) return;
  auto& backend = window->backend();
  (void)backend.show();
  (void)backend.unminimize();
  (void)backend.set_focus();
}

void on_main_window_event(WindowBackend& window, const WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  // The close is cancelled when that is possible, and the window is hidden in either case.
  if (event.prevent_close) event.prevent_close();
  (void)window.hide();
}

namespace {

void fail_to_open(const App& app, const std::string& text) {
  app.show_message_dialog(MessageBoxSpec{"Velloran could not open", text, MessageLevel::Info});
  app.exit_app(1);
}

}  // namespace

WindowSettings main_window_settings(const App& app) {
  const LogicalSize size = first_window_size(app.platform().primary_monitor());
  const Edition edition = edition_for(app.identifier());
  WindowSettings settings;
  settings.label = std::string(kMainWindowLabel);
  settings.title = app.context().config.product_name.value_or("Velloran");
  settings.width = size.width;
  settings.height = size.height;
  settings.min_width = 900;
  settings.min_height = 560;
  // Starts hidden; open_main_window shows it only after the hooks are in place.
  settings.visible = false;
  settings.centered = true;
  settings.dark_theme = true;
  settings.background = edition.background;
  settings.init_script = edition.init_script;
  settings.external_drop = false;
  settings.webview_follows_size = true;
  // Weak, since the window that keeps the handler lives in the application.
  std::weak_ptr<detail::AppCore> weak_app = app.core();
  settings.new_window_handler = [weak_app](const std::string& uri) {
    // Once the app has gone, a request for a new window is dropped.
    if (auto core = weak_app.lock()) open_new_window_externally(App(core), uri);
  };
  return settings;
}

void prepare_main_window(const App& app) { app.platform().prepare_window(main_window_settings(app)); }

void open_main_window(OpenMainWindowTask task) {
  const App& app = task.app;
  WindowSettings settings = main_window_settings(app);

  auto url = parse_url(task.main_url);
  if (!url) return fail_to_open(app, url.error().text);
  settings.url = url->href();

  auto window = app.build_webview_window(settings);
  if (!window) return fail_to_open(app, window.error().text);

  // Recorded right after the build, so show_main_window can find the window even if a later step
  // fails.
  app.state<MainView>().lock()->window = *window;

  auto local_data = app.app_local_data_dir();
  if (!local_data) return fail_to_open(app, local_data.error().text);
  const std::filesystem::path attachments = fs_path(*local_data) / "state" / "attachments";

  // Both hooks are in place before the window shows: nothing dropped or
  // downloaded slips past them.
  const Window view = *window;
  FileDropHook drop_hook{view, view, path_text(attachments / "dropped"), &app.platform().compound_files()};
  (void)app.run_on_main_thread([view, hook = std::move(drop_hook)]() mutable {
    install_file_drop_hook(view.backend(), std::move(hook));
  });
  DownloadHook download_hook{view, path_text(attachments / "exports")};
  (void)app.run_on_main_thread([view, hook = std::move(download_hook)]() mutable {
    install_download_hook(view.backend(), std::move(hook));
  });

  // The window owns its listeners, so the handler refers to it plainly.
  WindowBackend* backend = &window->backend();
  (void)backend->add_event_listener([backend](const WindowEvent& event) { on_main_window_event(*backend, event); });

  if (auto shown = window->backend().show(); !shown) return fail_to_open(app, shown.error().text);
}

}  // namespace velloran
