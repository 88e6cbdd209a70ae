#pragma once
#include <functional>
#include <string>

#include "platform/app.h"

namespace velloran {

// What the service asks of the shell's assembly, which hands it in: the
// service names neither the main window nor the tray.
struct ServiceHooks {
  // Event-loop thread: opens the main window at the address "ready" names.
  std::function<void(const App& app, std::string main_url)> open_main_window;
  // The set-up's last step.
  std::function<Status(const App& app)> build_tray;
};

}  // namespace velloran
