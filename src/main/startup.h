#pragma once
#include "platform/app.h"
#include "platform/platform.h"
#include "service/hooks.h"

namespace velloran {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;

// Assembles the application and runs it; returns only when the application
// cannot be built (after the start-failure box), with exit code 0.
int run_shell(Platform& platform);

// The main window and the tray, as the service asks for them.
ServiceHooks service_hooks();

// A later launch of the same identifier, in the running instance.
void on_second_instance(App& app, const LaunchRecord& launch);

}  // namespace velloran
