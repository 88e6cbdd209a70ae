#pragma once
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/geometry.h"

namespace velloran {

inline constexpr double kMainWindowSizeFactor = 0.92;
inline constexpr std::string_view kMainWindowLabel = "main";

struct OpenMainWindowTask {
  App app;
  std::string main_url;
};

struct Edition {
  Rgba background;
  std::string init_script;
};

// The first inner size from the primary monitor's work area and scale factor.
LogicalSize first_window_size(const std::optional<Monitor>& primary);
Edition edition_for(const std::string& identifier);

// Event-loop thread: the main window's settings but its address.
WindowSettings main_window_settings(const App& app);
// Event-loop thread: has the platform ready the main window's web view and
// theme before the service's "ready" asks for the window.
void prepare_main_window(const App& app);
// Event-loop thread: builds, hooks up and shows the main window for "ready".
void open_main_window(OpenMainWindowTask task);
// Shows, unminimizes and focuses the main window; nothing before "ready".
void show_main_window(const App& app);
void on_main_window_event(WindowBackend& window, const WindowEvent& event);

}  // namespace velloran
