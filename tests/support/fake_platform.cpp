/*
 * Provides the fake platform that tests run the app on, and a Transcript that collects lines under
 * a mutex. The event loop is a queue of functions: wake_loop appends from any thread, run_one
 * takes one off, and run_loop, pump and nested loops drain the queue, sleeping on a condition
 * variable until a wake or a quit. Spawned threads are counted in a shared record that
 * join_threads waits on. Folders live under a temporary root made on first use and removed with
 * the platform, and claims, windows and monitors are scripted through fields and recorded.
 */
#include "support/fake_platform.h"

#include "support/os_texts.h"

#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>

namespace velloran::test {

// ---------------------------------------------------------------- Transcript

void Transcript::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Transcript::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Joins the lines with " | ": the lines a and b give "a | b".
std::string Transcript::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

void Transcript::print() const {
  std::fprintf(stderr, "transcript: %s\n", text().c_str());
  std::fflush(stderr);
}

// ---------------------------------------------------------------- FakePlatform

namespace {

class FakeClaim final : public InstanceClaim {
 public:
  // Sets the shared flag on creation and clears it on destruction; the platform reads the flag
  // through claim_held.
  explicit FakeClaim(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) { *held_ = true; }
  ~FakeClaim() override { *held_ = false; }

 private:
  std::shared_ptr<std::atomic<bool>> held_;
};

}  // namespace

FakePlatform::FakePlatform() = default;

FakePlatform::~FakePlatform() {
  // A window's hooks hold the window: let go of them as a destroyed window would.
  for (const auto& window : windows_) window->release_hooks();
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

std::vector<std::string> FakePlatform::process_args() { return args; }
std::string FakePlatform::current_dir() { return working_dir; }

// --- the event loop

void FakePlatform::wake_loop(std::function<void()> drain) {
  {
    // The push happens under the lock and the notification after it, so a waiter woken by the
    // notification finds the new item.
    std::lock_guard lock(wake_mutex_);
    wakes_.push_back(std::move(drain));
  }
  woken_.notify_all();
}

// The function runs after the lock is released, so it may call wake_loop itself without
// deadlocking. The result is false only when the queue is empty.
bool FakePlatform::run_one() {
  std::function<void()> fn;
  {
    std::lock_guard lock(wake_mutex_);
    if (wakes_.empty()) return false;
    fn = std::move(wakes_.front());
    wakes_.pop_front();
  }
  fn();
  return true;
}

// Drains the queue, including the items queued by the items it runs, and returns how many ran. A
// million runs means something keeps queuing itself again, which is fatal.
std::size_t FakePlatform::pump() {
  constexpr std::size_t kCap = 1'000'000;
  std::size_t count = 0;
  while (run_one()) {
    if (++count == kCap) fatal("the fake event loop keeps waking itself");
  }
  return count;
}

bool FakePlatform::quit_requested() const {
  std::lock_guard lock(wake_mutex_);
  return quit_;
}

// Waits at most kFakeTimeout for a queued item, or also for a quit when watch_quit is set. If
// neither comes, it names where in its message and aborts, so a hung test fails instead of
// blocking forever.
void FakePlatform::wait_for_wake(const char* where, bool watch_quit) {
  std::unique_lock lock(wake_mutex_);
  bool woken = woken_.wait_for(lock, kFakeTimeout, [&] { return !wakes_.empty() || (watch_quit && quit_); });
  if (!woken) {
    std::fprintf(stderr, "fake platform: %s waited %lld s for a wake-up\n", where,
                 static_cast<long long>(kFakeTimeout.count()));
    std::abort();
  }
}

// quit_ is reset first, so a quit left over from an earlier run does not end this one, and
// on_ready runs before any queued item. The quit is checked before each item, so items still
// queued when it comes stay queued.
void FakePlatform::run_loop(std::function<void()> on_ready) {
  {
    std::lock_guard lock(wake_mutex_);
    quit_ = false;
  }
  loop_running_ = true;
  on_ready();
  for (;;) {
    if (quit_requested()) break;
    if (!run_one()) wait_for_wake("the event loop", true);
  }
  loop_running_ = false;
}

void FakePlatform::quit_loop() {
  {
    std::lock_guard lock(wake_mutex_);
    quit_ = true;
  }
  woken_.notify_all();
}

// done is checked before each item; unlike run_loop, this loop does not stop on a quit.
void FakePlatform::run_nested_loop_until(const std::function<bool()>& done) {
  while (!done()) {
    if (!run_one()) wait_for_wake("a nested loop", false);
  }
}

// --- threads

Status FakePlatform::spawn_thread(const ThreadSpec& spec, std::function<void()> body) {
  {
    // The spec is recorded even when thread_failure makes the spawn fail.
    std::lock_guard lock(mutex_);
    thread_specs_.push_back(spec);
    if (thread_failure) return Error{*thread_failure};
  }
  // The count goes up before the thread starts, so join_threads cannot see zero before the thread
  // runs. The shared record is captured by the thread, so a detached thread can still update it.
  auto running = running_;
  {
    std::lock_guard lock(running->mutex);
    ++running->count;
  }
  try {
    std::thread([running, body = std::move(body)] {
      body();
      std::lock_guard lock(running->mutex);
      --running->count;
      running->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(running->mutex);
    --running->count;
    return make_error(e.what());
  }
  return {};
}

std::vector<ThreadSpec> FakePlatform::thread_specs() const {
  std::lock_guard lock(mutex_);
  return thread_specs_;
}

bool FakePlatform::join_threads(std::chrono::milliseconds limit) const {
  std::unique_lock lock(running_->mutex);
  return running_->ended.wait_for(lock, limit, [&] { return running_->count == 0; });
}

// --- folders

std::string FakePlatform::root() {
  // The root is made on first use under the mutex, so concurrent callers share one folder.
  std::lock_guard lock(mutex_);
  if (root_.empty()) {
    root_ = make_temp_folder("velloran-test");
    if (root_.empty()) fatal("cannot make the fake platform's temporary folder");
  }
  return root_;
}

// folders_failure makes every folder query fail, the config, data, log, resource and executable
// paths included.
Result<std::string> FakePlatform::folder(const std::string& sub) {
  if (folders_failure) return Error{*folders_failure};
  return native_join(root(), sub);
}

Result<std::string> FakePlatform::app_config_dir(const std::string& identifier) {
  return folder("config/" + identifier);
}
Result<std::string> FakePlatform::app_local_data_dir(const std::string& identifier) {
  return folder("data/" + identifier);
}
Result<std::string> FakePlatform::app_log_dir(const std::string& identifier) {
  return folder("data/" + identifier + "/logs");
}
Result<std::string> FakePlatform::resource_dir() { return folder("resources"); }
Result<std::string> FakePlatform::executable_path() { return folder("resources/velloran"); }

// --- single instance

ClaimOutcome FakePlatform::claim_single_instance(const std::string& identifier, const LaunchRecord& self,
                                                 LaunchReceiver on_launch) {
  // The identifier and the launch record are kept whatever claim_kind says; only a Claimed outcome
  // stores the receiver and hands out a claim.
  std::lock_guard lock(mutex_);
  claimed_identifier_ = identifier;
  claim_self_ = self;
  ClaimOutcome outcome;
  outcome.kind = claim_kind;
  if (claim_kind == ClaimOutcome::Kind::Claimed) {
    on_launch_ = std::move(on_launch);
    outcome.claim = std::make_unique<FakeClaim>(claim_held_);
  }
  return outcome;
}

std::optional<std::string> FakePlatform::claimed_identifier() const {
  std::lock_guard lock(mutex_);
  return claimed_identifier_;
}

std::optional<LaunchRecord> FakePlatform::claim_self() const {
  std::lock_guard lock(mutex_);
  return claim_self_;
}

bool FakePlatform::claim_held() const { return *claim_held_; }

namespace {

// Tells the waiting launch whether it was answered or released unanswered.
class FakeReply final : public LaunchReply {
 public:
  explicit FakeReply(std::promise<bool> answered) : answered_(std::move(answered)) {}
  // A reply dropped without an answer resolves the launch's future as false. done_ makes answer
  // act once, because a promise's value can be set only once.
  ~FakeReply() override {
    if (!done_) answered_.set_value(false);
  }
  void answer() override {
    if (done_.exchange(true)) return;
    answered_.set_value(true);
  }

 private:
  std::promise<bool> answered_;
  std::atomic<bool> done_{false};
};

}  // namespace

// The receiver is copied under the lock and called outside it. A false return turns the launch
// away; otherwise the launch waits up to kFakeTimeout and ends Answered, or ReleasedUnanswered
// once the last holder drops the reply.
FakePlatform::LaunchOutcome FakePlatform::launch_second_instance(LaunchRecord launch) {
  LaunchReceiver receiver;
  {
    std::lock_guard lock(mutex_);
    if (!*claim_held_ || !on_launch_) fatal("a second launch found no claim");
    receiver = on_launch_;
  }
  std::promise<bool> answered;
  auto reply = answered.get_future();
  if (!receiver(std::move(launch), std::make_shared<FakeReply>(std::move(answered)))) {
    return LaunchOutcome::TurnedAway;
  }
  if (reply.wait_for(kFakeTimeout) != std::future_status::ready) fatal("a second launch waited too long for its reply");
  return reply.get() ? LaunchOutcome::Answered : LaunchOutcome::ReleasedUnanswered;
}

// --- windows

void FakePlatform::set_asset_source(std::function<std::optional<std::string>(const std::string& key)> source) {
  std::lock_guard lock(mutex_);
  asset_source_ = std::move(source);
}

// The source is copied under the lock and called after it is released, so it does not run while
// the mutex is held.
std::optional<std::string> FakePlatform::asset(const std::string& key) const {
  std::function<std::optional<std::string>(const std::string&)> source;
  {
    std::lock_guard lock(mutex_);
    source = asset_source_;
  }
  if (!source) return std::nullopt;
  return source(key);
}

Result<std::shared_ptr<WindowBackend>> FakePlatform::build_window(const WindowSettings& settings) {
  // The hook runs before the scripted failure, and a window is recorded only when it is built.
  if (while_building_window) while_building_window();
  if (build_window_failure) return Error{*build_window_failure};
  auto window = std::make_shared<FakeWindow>(settings);
  std::lock_guard lock(mutex_);
  windows_.push_back(window);
  return std::shared_ptr<WindowBackend>(std::move(window));
}

void FakePlatform::prepare_window(const WindowSettings& settings) {
  std::lock_guard lock(mutex_);
  prepared_windows_.push_back(settings);
}

std::vector<WindowSettings> FakePlatform::prepared_windows() const {
  std::lock_guard lock(mutex_);
  return prepared_windows_;
}

std::vector<std::shared_ptr<FakeWindow>> FakePlatform::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::shared_ptr<FakeWindow> FakePlatform::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  for (auto& window : windows_) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

std::optional<Monitor> FakePlatform::primary_monitor() { return primary; }

Result<std::vector<Monitor>> FakePlatform::monitors() {
  if (monitors_failure) return Error{*monitors_failure};
  return monitor_list;
}

// ---------------------------------------------------------------- fixtures

Context test_context() {
  Context context;
  context.config.identifier = "velloran.workspace";
  context.config.product_name = "Velloran";
  context.config.version = "1.0.6";
  context.package.product_name = "Velloran";
  // Static, so the pointer stored in the context stays valid after this function returns.
  static const WindowIcon icon{};  // 16 x 16, transparent
  context.default_window_icon = &icon;
  return context;
}

namespace {

// configure gets the platform and the builder before the build. A failed build prints its error
// and aborts, so a FakeApp always holds a built app.
App build_fake_app(FakePlatform& platform, const FakeApp::Configure& configure) {
  AppBuilder builder(platform);
  if (configure) configure(platform, builder);
  auto app = builder.build(test_context());
  if (!app) {
    std::fprintf(stderr, "FakeApp: the build failed: %s\n", app.error().text.c_str());
    std::abort();
  }
  return *app;
}

}  // namespace

// platform is passed by reference into the build, so it must already be constructed, which the
// member declaration order decides.
FakeApp::FakeApp(const Configure& configure) : app(build_fake_app(platform, configure)) {}

}  // namespace velloran::test
