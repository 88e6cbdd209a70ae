/*
 * Builds the tray icon and menu and routes their events. The show item and a released left click
 * on the icon bring up the main window. The folder item restarts the app once a new harness folder
 * is resolved, and quit exits with code 0.
 */
#include "main/tray.h"

#include "main/main_window.h"
#include "service/harness_folder.h"

namespace velloran {

std::vector<TrayMenuItem> tray_menu_items() {
  return {
      {"show", "Show Velloran", true},
      {"folder", "Change harness folder\u2026", true},
      {"", "", true},
      {"quit", "Quit and stop terminals", true},
  };
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
  // Every "--folder" goes with its value: a later one would otherwise
  // override the folder just chosen.
  std::vector<std::string> kept;
  // Starting at 1 drops the program path; e.g. {prog, "--folder", "/a", "-v"} gives {"-v"}, and a
  // final "--folder" with no value simply ends the loop.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--folder") {
      ++i;  // its value
      continue;
    }
    kept.push_back(args[i]);
  }
  return kept;
}

void on_tray_menu_event(const App& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "folder") {
    // restart_app ends this process, so nothing runs here after a true answer.
    if (resolve_harness_folder(app, true)) app.restart_app(restart_arguments(app.args()));
  } else if (id == "quit") {
    app.exit_app(0);
  }
}

void on_tray_icon_event(const App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Released) {
    show_main_window(app);
  }
}

Status build_tray(const App& app) {
  const WindowIcon* icon = app.context().default_window_icon;
  if (!icon) return make_error("the configuration has no default window icon");
  TraySpec spec;
  spec.icon = *icon;
  spec.tooltip = "Velloran";
  spec.menu = tray_menu_items();
  // A left click goes to on_icon and shows the window instead of opening the menu.
  spec.menu_on_left_click = false;
  spec.on_menu = [app](const std::string& id) { on_tray_menu_event(app, id); };
  spec.on_icon = [app](const TrayIconEvent& event) { on_tray_icon_event(app, event); };
  return app.build_tray(std::move(spec));
}

}  // namespace velloran
