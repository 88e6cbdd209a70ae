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

// ---------------------------------------------------------------- FakeWindow

FakeWindow::FakeWindow(WindowSettings settings)
    : settings_(std::move(settings)), thread_(std::this_thread::get_id()) {
  facts.visible = settings_.visible;
  facts.title = settings_.title;
  facts.inner_size = {static_cast<std::uint32_t>(std::lround(settings_.width)),
                      static_cast<std::uint32_t>(std::lround(settings_.height))};
}

std::optional<Error> FakeWindow::enter(const std::string& op, const std::string& args) {
  if (std::this_thread::get_id() != thread_) fatal("a window was used off the event-loop thread");
  calls_.push_back(args.empty() ? op : op + ":" + args);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return Error{it->second};
}

Status FakeWindow::show() {
  if (auto error = enter("show")) return *error;
  facts.visible = true;
  return {};
}

Status FakeWindow::hide() {
  if (auto error = enter("hide")) return *error;
  facts.visible = false;
  return {};
}

Status FakeWindow::unminimize() {
  if (auto error = enter("unminimize")) return *error;
  facts.minimized = false;
  return {};
}

Status FakeWindow::set_focus() {
  if (auto error = enter("set_focus")) return *error;
  facts.focused = true;
  return {};
}

Status FakeWindow::set_title(const std::string& title) {
  if (auto error = enter("set_title", title)) return *error;
  facts.title = title;
  return {};
}

Status FakeWindow::request_user_attention() {
  if (auto error = enter("request_user_attention")) return *error;
  return {};
}

Status FakeWindow::maximize() {
  if (auto error = enter("maximize")) return *error;
  facts.maximized = true;
  return {};
}

Status FakeWindow::set_outer_position(PhysicalPosition position) {
  if (auto error = enter("set_outer_position", std::to_string(position.x) + "," + std::to_string(position.y))) {
    return *error;
  }
  facts.outer_position = position;
  return {};
}

Status FakeWindow::set_inner_size(PhysicalSize size) {
  if (auto error = enter("set_inner_size", std::to_string(size.width) + "," + std::to_string(size.height))) {
    return *error;
  }
  facts.inner_size = size;
  return {};
}

Result<bool> FakeWindow::is_focused() {
  if (auto error = enter("is_focused")) return *error;
  return facts.focused;
}

Result<bool> FakeWindow::is_maximized() {
  if (auto error = enter("is_maximized")) return *error;
  return facts.maximized;
}

Result<bool> FakeWindow::is_minimized() {
  if (auto error = enter("is_minimized")) return *error;
  return facts.minimized;
}

Result<double> FakeWindow::scale_factor() {
  if (auto error = enter("scale_factor")) return *error;
  return facts.scale_factor;
}

Result<PhysicalSize> FakeWindow::inner_size() {
  if (auto error = enter("inner_size")) return *error;
  return facts.inner_size;
}

Result<PhysicalPosition> FakeWindow::outer_position() {
  if (auto error = enter("outer_position")) return *error;
  return facts.outer_position;
}

Status FakeWindow::add_event_listener(WindowEventListener listener) {
  if (auto error = enter("add_event_listener")) return *error;
  listeners_.push_back(std::move(listener));
  return {};
}

Status FakeWindow::evaluate_script(const std::string& script) {
  if (auto error = enter("evaluate_script", script)) return *error;
  scripts_.push_back(script);
  return {};
}

Result<std::shared_ptr<ChildWebViewBackend>> FakeWindow::add_child_webview(const ChildWebViewSettings& settings) {
  if (auto error = enter("add_child_webview", settings.label)) return *error;
  children_.push_back(std::make_shared<FakeChildWebView>(settings));
  return std::shared_ptr<ChildWebViewBackend>(children_.back());
}

void FakeWindow::release_hooks() {
  download_handler_ = nullptr;
  drop_site_list.clear();
}

Status FakeWindow::set_external_drop(bool allowed) {
  if (auto error = enter("set_external_drop", allowed ? "1" : "0")) return *error;
  return {};
}

Result<std::vector<std::shared_ptr<DropSite>>> FakeWindow::drop_sites() {
  if (auto error = enter("drop_sites")) return *error;
  return std::vector<std::shared_ptr<DropSite>>(drop_site_list.begin(), drop_site_list.end());
}

Status FakeWindow::set_download_handler(DownloadStartingHandler handler) {
  if (auto error = enter("set_download_handler")) return *error;
  download_handler_ = std::move(handler);
  return {};
}

void FakeWindow::fire(const WindowEvent& event) {
  auto listeners = listeners_;  // a listener may add another
  for (auto& listener : listeners) listener(event);
}

bool FakeWindow::request_close() {
  bool prevented = false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  event.prevent_close = [&prevented] { prevented = true; };
  fire(event);
  return prevented;
}

void FakeWindow::move_to(PhysicalPosition position) {
  facts.outer_position = position;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Moved;
  event.position = position;
  fire(event);
}

void FakeWindow::resize_to(PhysicalSize size) {
  facts.inner_size = size;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Resized;
  event.size = size;
  fire(event);
}

// ---------------------------------------------------------------- processes

void EventLog::add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> EventLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeInputPipe::feed(std::string bytes) {
  if (bytes.empty()) return;  // a pipe never reads zero bytes as data
  {
    std::lock_guard lock(mutex_);
    items_.push_back({ReadResult::Kind::Data, std::move(bytes)});
  }
  fed_.notify_all();
}

void FakeInputPipe::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  fed_.notify_all();
}

void FakeInputPipe::interrupt() {
  {
    std::lock_guard lock(mutex_);
    items_.push_back({ReadResult::Kind::Interrupted, {}});
  }
  fed_.notify_all();
}

void FakeInputPipe::fail(std::string error) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back({ReadResult::Kind::Failed, std::move(error)});
  }
  fed_.notify_all();
}

bool FakeInputPipe::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

std::size_t FakeInputPipe::unread_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& item : items_) total += item.kind == ReadResult::Kind::Data ? item.bytes.size() : 0;
  return total;
}

ReadResult FakeInputPipe::read(std::span<char> buffer) {
  std::unique_lock lock(mutex_);
  fed_.wait(lock, [this] { return !items_.empty() || ended_; });
  if (items_.empty()) return ReadResult{ReadResult::Kind::End, 0, {}};
  auto& item = items_.front();
  ReadResult result{item.kind, 0, {}};
  if (item.kind == ReadResult::Kind::Data) {
    result.size = std::min(buffer.size(), item.bytes.size());
    item.bytes.copy(buffer.data(), result.size);
    item.bytes.erase(0, result.size);
    if (item.bytes.empty()) items_.pop_front();
  } else {
    if (item.kind == ReadResult::Kind::Failed) result.error = std::move(item.bytes);
    items_.pop_front();
  }
  return result;
}

void FakeInputPipe::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
}

std::string FakeOutputPipe::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void FakeOutputPipe::fail_writes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

bool FakeOutputPipe::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

bool FakeOutputPipe::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return written_.find(text) != std::string::npos; });
}

void FakeOutputPipe::set_full(bool full) {
  {
    std::lock_guard lock(mutex_);
    full_ = full;
  }
  changed_.notify_all();
}

bool FakeOutputPipe::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void FakeOutputPipe::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
}

Result<std::size_t> FakeOutputPipe::write(std::string_view bytes, const WriteLimit& limit) {
  {
    std::unique_lock lock(mutex_);
    if (abandoned_) return make_error("the stream was abandoned");
    const auto started = std::chrono::steady_clock::now();
    while (full_) {
      if (failure_) break;
      if (limit.stall && std::chrono::steady_clock::now() - started >= *limit.stall) return std::size_t{0};
      lock.unlock();
      bool give_up = limit.give_up && limit.give_up();
      lock.lock();
      if (give_up) return std::size_t{0};
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (failure_) return Error{*failure_};
    written_.append(bytes);
  }
  changed_.notify_all();
  return bytes.size();
}

void FakeOutputPipe::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void FakeChildProcess::record(std::string call) {
  log_->add(call == "release" ? "release_process" : call);
  calls_.push_back(std::move(call));
}

void FakeChildProcess::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  ended_.notify_all();
}

std::optional<int> FakeChildProcess::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void FakeChildProcess::script_try_wait(std::vector<Result<std::optional<int>>> answers) {
  std::lock_guard lock(mutex_);
  for (auto& answer : answers) try_wait_answers_.push_back(std::move(answer));
}

void FakeChildProcess::script_terminate(Status result) {
  std::lock_guard lock(mutex_);
  terminate_result_ = std::move(result);
}

void FakeChildProcess::script_wait(Result<int> result) {
  std::lock_guard lock(mutex_);
  wait_result_ = std::move(result);
}

std::vector<std::string> FakeChildProcess::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeChildProcess::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

Result<std::optional<int>> FakeChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  record("try_wait");
  if (!try_wait_answers_.empty()) {
    auto answer = std::move(try_wait_answers_.front());
    try_wait_answers_.pop_front();
    return answer;
  }
  return exit_code_;
}

Status FakeChildProcess::terminate(int exit_code) {
  Status result;
  {
    std::lock_guard lock(mutex_);
    record("terminate:" + std::to_string(exit_code));
    if (terminate_result_) {
      result = *terminate_result_;
      if (result && !exit_code_) exit_code_ = exit_code;
    } else if (exit_code_) {
      result = make_error("Access is denied. (os error 5)");
    } else {
      exit_code_ = exit_code;
    }
  }
  ended_.notify_all();
  return result;
}

Result<int> FakeChildProcess::wait() {
  std::unique_lock lock(mutex_);
  record("wait");
  if (wait_result_) return *wait_result_;
  if (!ended_.wait_for(lock, kFakeTimeout, [this] { return exit_code_.has_value(); })) {
    return make_error("the fake process did not end");
  }
  return *exit_code_;
}

void FakeChildProcess::release() {
  std::lock_guard lock(mutex_);
  record("release");
  released_ = true;
}

namespace {

// The handles the shell owns; they stand for the test-side records.
class ProcessHandle final : public ChildProcess {
 public:
  explicit ProcessHandle(std::shared_ptr<FakeChildProcess> process) : process_(std::move(process)) {}
  ~ProcessHandle() override { process_->release(); }
  int pid() const override { return process_->pid(); }
  Result<std::optional<int>> try_wait() override { return process_->try_wait(); }
  Status terminate(int exit_code) override { return process_->terminate(exit_code); }
  Result<int> wait() override { return process_->wait(); }

 private:
  std::shared_ptr<FakeChildProcess> process_;
};

class InputHandle final : public InputStream {
 public:
  InputHandle(std::shared_ptr<FakeInputPipe> pipe, std::shared_ptr<EventLog> log)
      : pipe_(std::move(pipe)), log_(std::move(log)) {}
  ~InputHandle() override {
    pipe_->release();
    log_->add("release_stdout");
  }
  ReadResult read(std::span<char> buffer) override { return pipe_->read(buffer); }

 private:
  std::shared_ptr<FakeInputPipe> pipe_;
  std::shared_ptr<EventLog> log_;
};

class OutputHandle final : public OutputStream {
 public:
  OutputHandle(std::shared_ptr<FakeOutputPipe> pipe, std::shared_ptr<EventLog> log)
      : pipe_(std::move(pipe)), log_(std::move(log)) {}
  ~OutputHandle() override {
    pipe_->release();
    log_->add("close_stdin");
  }
  Result<std::size_t> write(std::string_view bytes, const WriteLimit& limit) override {
    log_->add("write:" + std::string(bytes));
    return pipe_->write(bytes, limit);
  }
  void abandon() override { pipe_->abandon(); }

 private:
  std::shared_ptr<FakeOutputPipe> pipe_;
  std::shared_ptr<EventLog> log_;
};

class JobHandle final : public Job {
 public:
  JobHandle(std::shared_ptr<FakeJob> job, std::shared_ptr<EventLog> log) : job_(std::move(job)), log_(std::move(log)) {}
  ~JobHandle() override {
    job_->close();
    log_->add("close_job");
  }

 private:
  std::shared_ptr<FakeJob> job_;
  std::shared_ptr<EventLog> log_;
};

}  // namespace

FakeProcessLauncher::~FakeProcessLauncher() {
  // Readers still blocked on a child's output see its end.
  for (auto& child : children_) {
    if (child->stdout_pipe) child->stdout_pipe->end();
  }
}

std::shared_ptr<FakeChild> FakeProcessLauncher::make_child() {
  auto child = std::make_shared<FakeChild>();
  child->process = std::make_shared<FakeChildProcess>(next_pid_++, log_);
  child->stdin_pipe = std::make_shared<FakeOutputPipe>();
  child->stdout_pipe = std::make_shared<FakeInputPipe>();
  return child;
}

std::shared_ptr<FakeChild> FakeProcessLauncher::prepare_child() {
  std::lock_guard lock(mutex_);
  prepared_.push_back(make_child());
  return prepared_.back();
}

std::vector<std::shared_ptr<FakeChild>> FakeProcessLauncher::children() const {
  std::lock_guard lock(mutex_);
  return children_;
}

std::vector<std::shared_ptr<FakeJob>> FakeProcessLauncher::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

std::vector<std::string> FakeProcessLauncher::opened_logs() const {
  std::lock_guard lock(mutex_);
  return opened_logs_;
}

std::vector<ProgramRun> FakeProcessLauncher::detached() const {
  std::lock_guard lock(mutex_);
  return detached_;
}

std::vector<ProgramRun> FakeProcessLauncher::waited() const {
  std::lock_guard lock(mutex_);
  return waited_;
}

void FakeProcessLauncher::fail_spawn(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  spawn_failure_ = std::move(error);
}

void FakeProcessLauncher::fail_attach_job(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  job_failure_ = std::move(error);
}

void FakeProcessLauncher::fail_open_log(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  log_failure_ = std::move(error);
}

void FakeProcessLauncher::script_spawn_detached(Status result) {
  std::lock_guard lock(mutex_);
  detached_result_ = std::move(result);
}

void FakeProcessLauncher::script_run_and_wait(Result<int> result) {
  std::lock_guard lock(mutex_);
  run_and_wait_result_ = std::move(result);
}

Result<std::shared_ptr<LogFile>> FakeProcessLauncher::open_log_for_append(const std::string& path) {
  std::lock_guard lock(mutex_);
  log_->add("open_log:" + path);
  if (log_failure_) return Error{*log_failure_};
  opened_logs_.push_back(path);
  return std::shared_ptr<LogFile>(std::make_shared<FakeLogFile>(path));
}

Result<Child> FakeProcessLauncher::spawn(const Command& command) {
  std::lock_guard lock(mutex_);
  log_->add("spawn:" + command.program);
  if (spawn_failure_) return Error{*spawn_failure_};
  std::shared_ptr<FakeChild> child;
  if (prepared_.empty()) {
    child = make_child();
  } else {
    child = std::move(prepared_.front());
    prepared_.pop_front();
  }
  child->command = command;
  children_.push_back(child);

  Child out;
  out.process = std::make_unique<ProcessHandle>(child->process);
  if (command.pipe_stdin) {
    out.stdin_pipe = std::make_unique<OutputHandle>(child->stdin_pipe, log_);
  } else {
    child->stdin_pipe = nullptr;
  }
  if (command.pipe_stdout) {
    out.stdout_pipe = std::make_unique<InputHandle>(child->stdout_pipe, log_);
  } else {
    child->stdout_pipe = nullptr;
  }
  return Result<Child>(std::move(out));
}

Result<std::unique_ptr<Job>> FakeProcessLauncher::attach_kill_on_close_job(ChildProcess& process) {
  std::lock_guard lock(mutex_);
  log_->add("attach_job");
  if (job_failure_) return Error{*job_failure_};
  auto job = std::make_shared<FakeJob>(process.pid());
  jobs_.push_back(job);
  return Result<std::unique_ptr<Job>>(std::make_unique<JobHandle>(std::move(job), log_));
}

Status FakeProcessLauncher::spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  log_->add("spawn_detached:" + program);
  detached_.push_back({program, args});
  return detached_result_;
}

Result<int> FakeProcessLauncher::run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  log_->add("run_and_wait:" + program);
  waited_.push_back({program, args});
  return run_and_wait_result_;
}

// ---------------------------------------------------------------- FakePlatform

namespace {

class FakeClaim final : public InstanceClaim {
 public:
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
    std::lock_guard lock(wake_mutex_);
    wakes_.push_back(std::move(drain));
  }
  woken_.notify_all();
}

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

void FakePlatform::wait_for_wake(const char* where, bool watch_quit) {
  std::unique_lock lock(wake_mutex_);
  bool woken = woken_.wait_for(lock, kFakeTimeout, [&] { return !wakes_.empty() || (watch_quit && quit_); });
  if (!woken) {
    std::fprintf(stderr, "fake platform: %s waited %lld s for a wake-up\n", where,
                 static_cast<long long>(kFakeTimeout.count()));
    std::abort();
  }
}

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

void FakePlatform::run_nested_loop_until(const std::function<bool()>& done) {
  while (!done()) {
    if (!run_one()) wait_for_wake("a nested loop", false);
  }
}

// --- threads

Status FakePlatform::spawn_thread(const ThreadSpec& spec, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    thread_specs_.push_back(spec);
    if (thread_failure) return Error{*thread_failure};
  }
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
  std::lock_guard lock(mutex_);
  if (root_.empty()) {
    root_ = make_temp_folder("velloran-test");
    if (root_.empty()) fatal("cannot make the fake platform's temporary folder");
  }
  return root_;
}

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

// --- dialogs

void FakePlatform::show_message_box(const MessageBoxSpec& spec, std::function<void()> on_closed) {
  std::size_t index;
  bool hold;
  {
    std::lock_guard lock(mutex_);
    index = boxes_.size();
    boxes_.push_back({spec, std::move(on_closed)});
    hold = hold_boxes_;
  }
  if (on_message_box) on_message_box(index);
  if (!hold) close_box(index, false);
}

bool FakePlatform::close_box(std::size_t index, bool must_be_open) {
  std::function<void()> on_closed;
  {
    std::lock_guard lock(mutex_);
    bool open = index < boxes_.size() && boxes_[index].on_closed;
    if (!open) {
      if (must_be_open) fatal("closing a message box that is not open");
      return false;
    }
    on_closed = std::move(boxes_[index].on_closed);
    boxes_[index].on_closed = nullptr;
  }
  wake_loop(std::move(on_closed));
  return true;
}

void FakePlatform::close_message_box(std::size_t index) { close_box(index, true); }

std::vector<MessageBoxSpec> FakePlatform::message_boxes() const {
  std::lock_guard lock(mutex_);
  std::vector<MessageBoxSpec> specs;
  for (const auto& box : boxes_) specs.push_back(box.spec);
  return specs;
}

void FakePlatform::hold_message_boxes(bool hold) {
  std::lock_guard lock(mutex_);
  hold_boxes_ = hold;
}

std::size_t FakePlatform::open_message_boxes() const {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (const auto& box : boxes_) open += box.on_closed ? 1 : 0;
  return open;
}

void FakePlatform::show_folder_picker(const std::string& title,
                                      std::function<void(std::optional<std::string>)> on_done) {
  bool hold;
  {
    std::lock_guard lock(mutex_);
    if (open_picker_) fatal("a second folder picker opened while one is open");
    picker_titles_.push_back(title);
    open_picker_ = std::move(on_done);
    hold = hold_pickers_;
  }
  if (on_folder_picker) on_folder_picker();
  if (!hold) answer_picker(folder_picker_answer, false);
}

void FakePlatform::answer_picker(std::optional<std::string> folder, bool must_be_open) {
  std::function<void(std::optional<std::string>)> on_done;
  {
    std::lock_guard lock(mutex_);
    if (!open_picker_) {
      if (must_be_open) fatal("answering a folder picker that is not open");
      return;
    }
    on_done = std::move(open_picker_);
    open_picker_ = nullptr;
  }
  wake_loop([on_done = std::move(on_done), folder = std::move(folder)] { on_done(folder); });
}

void FakePlatform::answer_folder_picker(std::optional<std::string> folder) { answer_picker(std::move(folder), true); }

std::vector<std::string> FakePlatform::folder_picker_titles() const {
  std::lock_guard lock(mutex_);
  return picker_titles_;
}

void FakePlatform::hold_folder_pickers(bool hold) {
  std::lock_guard lock(mutex_);
  hold_pickers_ = hold;
}

// --- tray and the desktop's programs

Status FakePlatform::build_tray(TraySpec spec) {
  std::lock_guard lock(mutex_);
  ++tray_builds_;
  if (tray_failure) return Error{*tray_failure};
  tray_ = std::move(spec);
  return {};
}

std::optional<long> FakePlatform::open_in_default_browser(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_links_.push_back(url);
  return browser_result;
}

Status FakePlatform::reveal_in_file_manager(const std::string& path, bool is_folder) {
  std::lock_guard lock(mutex_);
  revealed_.emplace_back(path, is_folder);
  return reveal_result;
}

std::vector<std::string> FakePlatform::opened_links() const {
  std::lock_guard lock(mutex_);
  return opened_links_;
}

std::vector<std::pair<std::string, bool>> FakePlatform::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

// ---------------------------------------------------------------- fixtures

Context test_context() {
  Context context;
  context.config.identifier = "velloran.workspace";
  context.config.product_name = "Velloran";
  context.config.version = "1.0.6";
  context.package.product_name = "Velloran";
  static const WindowIcon icon{};  // 16 x 16, transparent
  context.default_window_icon = &icon;
  return context;
}

namespace {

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

FakeApp::FakeApp(const Configure& configure) : app(build_fake_app(platform, configure)) {}

}  // namespace velloran::test
