#include "platform/app.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace velloran {
namespace detail {

// Handed-over tasks that may wait before a thread that keeps handing work
// over (the service reader) is held back.
constexpr std::size_t kBacklogLimit = 256;

// The hand-over to the event-loop thread. Queued tasks run in order, never
// before the set-up hook has returned and never inside a modal dialog's
// nested loop on that thread.
class MainThread {
 public:
  explicit MainThread(Platform& platform) : platform_(platform), loop_thread_(std::this_thread::get_id()) {}

  bool is_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

  bool run(std::function<void()> task) {
    if (is_loop_thread()) {
      if (ended()) return false;
      task();
      return true;
    }
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      queue_.push_back(std::move(task));
    }
    wake();
    return true;
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Called once the set-up hook has returned.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    wake();
  }

  // The loop has ended: release what is still queued, unrun.
  void end() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      dropped.swap(queue_);
    }
    room_.notify_all();
  }

  // Off the loop thread: returns once fewer than kBacklogLimit tasks wait,
  // or the loop has ended.
  void wait_for_room() {
    if (is_loop_thread()) return;
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return ended_ || queue_.size() < kBacklogLimit; });
  }

  // A desktop event (the tray's) on the loop thread: handled at once, or,
  // while a dialog that the loop waits in is open, queued behind the tasks
  // already waiting, so that its handler never runs inside the dialog.
  void deliver_event(std::function<void()> event) {
    if (modal_depth_ == 0) {
      if (!ended()) event();
      return;
    }
    std::lock_guard lock(mutex_);
    if (!ended_) queue_.push_back(std::move(event));  // leave_modal wakes the drain
  }

  void enter_modal() { ++modal_depth_; }
  void leave_modal() {
    if (--modal_depth_ == 0) wake();
  }

 private:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      if (wake_pending_ || queue_.empty() || !open_) return;
      wake_pending_ = true;
    }
    platform_.wake_loop([this] { drain(); });
  }

  // Runs the tasks that were waiting when it began, then gives the loop a
  // turn (input, drawing) before the next batch: a flood of hand-overs
  // never holds the window up for longer than one batch.
  void drain() {
    std::size_t batch;
    {
      std::lock_guard lock(mutex_);
      wake_pending_ = false;
      batch = queue_.size();
    }
    for (; batch > 0; --batch) {
      if (modal_depth_ > 0) return;  // leave_modal wakes again
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (ended_ || queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
        if (queue_.size() < kBacklogLimit) room_.notify_all();
      }
      task();
    }
    wake();
  }

  Platform& platform_;
  const std::thread::id loop_thread_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::function<void()>> queue_;
  bool open_ = false;
  bool ended_ = false;
  bool wake_pending_ = false;
  int modal_depth_ = 0;  // loop thread only
};

struct AppCore {
  explicit AppCore(Platform& p) : platform(p), main_thread(std::make_shared<MainThread>(p)) {}

  Platform& platform;
  std::shared_ptr<MainThread> main_thread;
  StateStore states;
  std::vector<std::unique_ptr<Facility>> facilities;
  SetupHook setup;
  Context context;
  RunEventHandler handler;  // the program's, kept for the events raised by exit_app
  std::atomic<bool> exit_requested{false};
  int exit_code = 0;  // loop thread
  bool exit_started = false;  // loop thread
  std::mutex windows_mutex;
  std::vector<Window> windows;
};

}  // namespace detail

using detail::AppCore;

// --- Window

Window::Window(std::shared_ptr<WindowBackend> backend, std::shared_ptr<detail::MainThread> main_thread)
    : backend_(std::move(backend)), main_thread_(std::move(main_thread)) {}

bool Window::post(std::function<void(WindowBackend&)> op) const {
  return main_thread_->run([backend = backend_, op = std::move(op)] { op(*backend); });
}

Result<bool> Window::ask(std::function<Result<bool>(WindowBackend&)> query) const {
  if (main_thread_->is_loop_thread()) return query(*backend_);
  auto answer = std::make_shared<std::promise<Result<bool>>>();
  auto future = answer->get_future();
  bool queued = main_thread_->run([backend = backend_, query = std::move(query), answer] {
    answer->set_value(query(*backend));
  });
  if (!queued) return make_error("the event loop has ended");
  // A task released unrun (the loop ended meanwhile) breaks the promise.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return make_error("the event loop has ended");
  }
}

void Window::run_modal(const std::function<void()>& work) const {
  main_thread_->enter_modal();
  work();
  main_thread_->leave_modal();
}

void Window::post_script(std::string script) const {
  post([script = std::move(script)](WindowBackend& backend) { (void)backend.evaluate_script(script); });
}

// --- App

StateStore& App::states() const { return core_->states; }
Platform& App::platform() const { return core_->platform; }
const Context& App::context() const { return core_->context; }
const std::string& App::identifier() const { return core_->context.config.identifier; }
std::vector<std::string> App::args() const { return core_->platform.process_args(); }
bool App::on_main_thread() const { return core_->main_thread->is_loop_thread(); }

bool App::run_on_main_thread(std::function<void()> task) const {
  return core_->main_thread->run(std::move(task));
}

void App::wait_for_main_thread_backlog() const { core_->main_thread->wait_for_room(); }

namespace {

void deliver(App& app, AppCore& core, const RunEvent& event, const RunEventHandler* handler) {
  for (auto& facility : core.facilities) facility->on_run_event(app, event);
  if (handler && *handler) (*handler)(app, event);
}


}  // namespace

void App::exit_app(int code) const {
  core_->exit_requested = true;
  auto core = core_;
  core_->main_thread->run([core, code] {
    // A call made while the exit request is delivered changes nothing either.
    if (core->main_thread->ended() || core->exit_started) return;
    core->exit_started = true;
    core->exit_code = code;
    App app(core);
    deliver(app, *core, RunEvent{RunEvent::Kind::ExitRequested, code}, &core->handler);
    core->main_thread->end();
    core->platform.quit_loop();
  });
}

bool App::exit_under_way() const { return core_->exit_requested; }

void App::restart_app(const std::vector<std::string>& args) const {
  // Clean up as before an exit: hide the windows and give up the
  // single-instance claim, so the new instance can take it at once.
  for (auto& window : windows()) (void)window.backend().hide();
  core_->facilities.clear();
  core_->platform.before_process_end();
  auto exe = core_->platform.executable_path();
  if (exe) (void)core_->platform.processes().spawn_detached(*exe, args);
  std::fflush(nullptr);
  _exit(0);
}

Status App::spawn_thread(const ThreadSpec& spec, std::function<void()> body) const {
  return core_->platform.spawn_thread(spec, std::move(body));
}

void App::show_message_dialog(const MessageBoxSpec& spec) const {
  auto& main_thread = *core_->main_thread;
  if (main_thread.is_loop_thread()) {
    bool closed = false;
    main_thread.enter_modal();
    core_->platform.show_message_box(spec, [&closed] { closed = true; });
    core_->platform.run_nested_loop_until([&closed] { return closed; });
    main_thread.leave_modal();
    return;
  }
  if (main_thread.ended()) return;
  // Shown straight from a wake-up, not through the task queue, so that boxes
  // of several workers can be open at once.
  auto closed = std::make_shared<std::promise<void>>();
  auto future = closed->get_future();
  auto core = core_;
  core_->platform.wake_loop([core, spec, closed] {
    if (core->main_thread->ended()) {
      closed->set_value();
      return;
    }
    core->platform.show_message_box(spec, [closed] { closed->set_value(); });
  });
  future.wait();
}

std::optional<std::string> App::pick_folder(const std::string& title) const {
  auto& main_thread = *core_->main_thread;
  bool done = false;
  std::optional<std::string> chosen;
  main_thread.enter_modal();
  core_->platform.show_folder_picker(title, [&](std::optional<std::string> folder) {
    chosen = std::move(folder);
    done = true;
  });
  core_->platform.run_nested_loop_until([&done] { return done; });
  main_thread.leave_modal();
  return chosen;
}

Status App::build_tray(TraySpec spec) const {
  auto main_thread = core_->main_thread;
  if (auto on_menu = std::move(spec.on_menu)) {
    spec.on_menu = [main_thread, on_menu](const std::string& id) {
      main_thread->deliver_event([on_menu, id] { on_menu(id); });
    };
  }
  if (auto on_icon = std::move(spec.on_icon)) {
    spec.on_icon = [main_thread, on_icon](const TrayIconEvent& event) {
      main_thread->deliver_event([on_icon, event] { on_icon(event); });
    };
  }
  return core_->platform.build_tray(std::move(spec));
}

Result<std::string> App::app_config_dir() const { return core_->platform.app_config_dir(identifier()); }
Result<std::string> App::app_local_data_dir() const { return core_->platform.app_local_data_dir(identifier()); }
Result<std::string> App::app_log_dir() const { return core_->platform.app_log_dir(identifier()); }
Result<std::string> App::resource_dir() const { return core_->platform.resource_dir(); }

Result<Window> App::build_webview_window(const WindowSettings& settings) const {
  for (auto& window : windows()) {
    if (window.label() == settings.label) {
      return make_error("a webview with label `" + settings.label + "` already exists");
    }
  }
  // A backend may wait for the web view's creation in a nested loop:
  // nothing queued runs inside it.
  core_->main_thread->enter_modal();
  auto backend = core_->platform.build_window(settings);
  core_->main_thread->leave_modal();
  if (!backend) return backend.error();
  Window window(std::move(*backend), core_->main_thread);
  {
    std::lock_guard lock(core_->windows_mutex);
    core_->windows.push_back(window);
  }
  App app(core_);
  for (auto& facility : core_->facilities) facility->on_window_created(app, window);
  return window;
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->windows_mutex);
  return core_->windows;
}

// --- AppBuilder

AppBuilder::AppBuilder(Platform& platform) : core_(std::make_shared<AppCore>(platform)) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Facility> facility) {
  core_->facilities.push_back(std::move(facility));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

StateStore& AppBuilder::states() { return core_->states; }

Result<App> AppBuilder::build(Context context) {
  if (context.config.identifier.empty()) return make_error("the application identifier is empty");
  core_->context = std::move(context);
  App app(core_);
  // The single-instance facility first: a later launch hands over and ends
  // here, before anything needs the window system.
  for (auto& facility : core_->facilities) facility->on_build(app);
  auto& ctx = core_->context;
  core_->platform.set_asset_source([&ctx](const std::string& key) { return load_asset(ctx, key); });
  core_->platform.set_identifier(ctx.config.identifier);
  return app;
}

// --- the event loop

int run_event_loop(const App& app, RunEventHandler handler) {
  auto core = app.core();
  core->handler = std::move(handler);
  core->platform.run_loop([core] {
    App app(core);
    if (core->setup) {
      auto status = core->setup(app);
      if (!status) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     status.error().text.c_str());
        std::fflush(nullptr);
        _exit(101);
      }
    }
    core->main_thread->open();
    if (!core->main_thread->ended()) deliver(app, *core, RunEvent{RunEvent::Kind::Ready, 0}, &core->handler);
  });
  core->main_thread->end();
  App running(core);
  deliver(running, *core, RunEvent{RunEvent::Kind::Exit, core->exit_code}, &core->handler);
  return core->exit_code;
}

void run_app(const App& app, RunEventHandler handler) {
  int code = run_event_loop(app, std::move(handler));
  app.core()->platform.before_process_end();
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace velloran
