#pragma once
// The managed states of the shell, shared by the owners, the service and the
// assembly. Each lives as long as the application; only its content changes,
// under its lock.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/child_webview.h"
#include "platform/process.h"

namespace velloran {

// The local service: its process and the write end of its standard input.
// Releasing the record closes the handles; it never stops the process.
struct ServiceChild {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<OutputStream> stdin_pipe;
};

struct Service {
  std::optional<ServiceChild> child;
};

// The main window with its web view; set once when the service is ready.
struct MainView {
  std::optional<Window> window;
};

// A copy of the main view, or nothing before "ready".
std::optional<Window> main_window(const App& app);

// Browser tab views by cleaned tab id.
struct Browser {
  std::map<std::string, ChildWebView> views;
};

// The kill-on-close job that holds the service; registered by the set-up step.
struct ServiceJob {
  std::unique_ptr<JobObject> job;
};

}  // namespace velloran
