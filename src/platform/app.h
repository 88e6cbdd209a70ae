#pragma once
// The framework runtime shared by every backend: the application handle, the
// state store, the hand-over to the event-loop thread, run events, exit and
// restart, dialogs that block their caller, and the window registry.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/context.h"
#include "platform/platform.h"
#include "platform/state.h"

namespace velloran {

namespace detail {
struct AppCore;
class MainThread;
}  // namespace detail

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  int exit_code = 0;
};

// A copyable handle of a window with its web view. Operations marked "any
// thread" are handed to the event loop when called elsewhere.
class Window {
 public:
  Window(std::shared_ptr<WindowBackend> backend, std::shared_ptr<detail::MainThread> main_thread);

  const std::string& label() const { return backend_->label(); }
  WindowBackend& backend() const { return *backend_; }  // event-loop thread only

  // Any thread: runs at once on the loop thread, else queued and not awaited.
  // False when the event loop is gone.
  bool post(std::function<void(WindowBackend&)> op) const;
  // Any thread: waits for the loop's answer; an error when the loop is gone.
  Result<bool> ask(std::function<Result<bool>(WindowBackend&)> query) const;
  // Any thread: hands a script to the web view; failures are dropped.
  void post_script(std::string script) const;
  // Event-loop thread: runs the work with handed-over tasks and desktop
  // events held back until it returns, as a dialog does (a web view whose
  // creation the backend waits for in a nested loop).
  void run_modal(const std::function<void()>& work) const;

  friend bool operator==(const Window& a, const Window& b) { return a.backend_ == b.backend_; }

 private:
  std::shared_ptr<WindowBackend> backend_;
  std::shared_ptr<detail::MainThread> main_thread_;
};

class App;

// A facility of the framework: sees the build, every created window and every
// run event, before the program's own handler.
class Facility {
 public:
  virtual ~Facility() = default;
  virtual void on_build(App&) {}
  virtual void on_window_created(App&, const Window&) {}
  virtual void on_run_event(App&, const RunEvent&) {}
};

using SetupHook = std::function<Status(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  template <class T>
  bool manage(T value) const { return states().manage(std::move(value)); }
  template <class T>
  State<T>& state() const { return states().state<T>(); }
  template <class T>
  State<T>* try_state() const { return states().try_state<T>(); }
  StateStore& states() const;

  Platform& platform() const;
  const Context& context() const;
  const std::string& identifier() const;
  std::vector<std::string> args() const;  // this process's command line

  bool on_main_thread() const;
  // Runs at once on the event-loop thread, queues in order otherwise; false
  // only once the loop has ended.
  bool run_on_main_thread(std::function<void()> task) const;
  // Any thread but the loop's (there it returns at once): waits while many
  // handed-over tasks are still waiting, until the loop has worked them
  // down or has ended. A thread that hands work over without end calls it
  // between hand-overs, so it never runs ahead of the loop without bound.
  void wait_for_main_thread_backlog() const;
  // Any thread: ends the event loop with the code; the exit-requested and exit
  // events follow. Later calls change nothing.
  void exit_app(int code) const;
  bool exit_under_way() const;
  // Event-loop thread: starts this executable again with the given arguments
  // (after the program path) and ends this process with exit code 0, without
  // the exit event.
  [[noreturn]] void restart_app(const std::vector<std::string>& args) const;

  Status spawn_thread(const ThreadSpec& spec, std::function<void()> body) const;

  // Any thread: blocks until the user closes the box. Off the loop thread the
  // box is shown by the loop and the caller waits; nothing is shown once the
  // loop has ended.
  void show_message_dialog(const MessageBoxSpec& spec) const;
  // Event-loop thread: the chosen folder, or nothing. Queued tasks wait meanwhile.
  std::optional<std::string> pick_folder(const std::string& title) const;

  // Event-loop thread: builds the tray icon. Its handlers run on the loop
  // thread; while a dialog shown there (pick_folder, show_message_dialog)
  // is open, they wait with the queued tasks until it closes.
  Status build_tray(TraySpec spec) const;

  Result<std::string> app_config_dir() const;
  Result<std::string> app_local_data_dir() const;
  Result<std::string> app_log_dir() const;
  Result<std::string> resource_dir() const;

  // Event-loop thread: builds a window and its web view; the facilities see
  // it before it is returned.
  Result<Window> build_webview_window(const WindowSettings& settings) const;
  std::vector<Window> windows() const;

  std::shared_ptr<detail::AppCore> core() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class AppBuilder {
 public:
  explicit AppBuilder(Platform& platform);
  ~AppBuilder();
  AppBuilder& plugin(std::unique_ptr<Facility> facility);
  template <class T>
  AppBuilder& manage(T value) {
    states().manage(std::move(value));
    return *this;
  }
  AppBuilder& setup(SetupHook hook);
  // Initialises the facilities in registration order.
  Result<App> build(Context context);

 private:
  StateStore& states();
  std::shared_ptr<detail::AppCore> core_;
};

// Runs the event loop on the calling thread until exit; ends the process with
// the exit code. A failing set-up hook ends it with 101.
[[noreturn]] void run_app(const App& app, RunEventHandler handler);
// The same without ending the process: the exit code once the exit event has
// been handled.
int run_event_loop(const App& app, RunEventHandler handler);

}  // namespace velloran
