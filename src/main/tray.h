#pragma once
#include <string>
#include <vector>

#include "platform/app.h"

namespace velloran {

std::vector<TrayMenuItem> tray_menu_items();
Status build_tray(const App& app);
void on_tray_menu_event(const App& app, const std::string& id);
void on_tray_icon_event(const App& app, const TrayIconEvent& event);
// This launch's arguments after the program path, without "--folder" and its
// value, so a restart takes the newly saved folder.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

}  // namespace velloran
