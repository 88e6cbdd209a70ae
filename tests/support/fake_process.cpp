// The fake launcher: children, pipes and jobs a test plays.
#include "support/fake_platform.h"

#include <future>

namespace velloran::test {

// Locks so that the child fakes, the handles and the launcher can append from any thread, and the
// log keeps one order across all of them.
void EventLog::add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns a copy taken under the lock, so a test can read it while other threads keep adding.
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

// Queued items are still read first, because read checks items_ before ended_. For example,
// feed("ab") and then end() give one Data read of "ab", then End on every read after it.
void FakeInputPipe::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  fed_.notify_all();
}

// An item with no bytes: read hands it out once as Interrupted with size 0, then moves on to the
// next item.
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
  // Only Data items count. The error text of a Failed item shares the bytes field but is not pipe
  // data.
  for (const auto& item : items_) total += item.kind == ReadResult::Kind::Data ? item.bytes.size() : 0;
  return total;
}

// Waits without a timeout until an item is queued or the pipe has ended; the launcher's destructor
// ends the pipes so no reader is left waiting. Data is consumed from the front of the oldest item
// only. For example, fed "hello" and read with a 3-byte buffer: the first read returns "hel" and
// leaves "lo" queued, and the second returns "lo" and pops the item. Reads never join two chunks.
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
    // The error is moved out before the item is popped, because the item's storage goes away with
    // pop_front.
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
  // The predicate is checked on every wake-up and once more at the timeout, so the result is
  // whether the text had appeared by then. write() notifies after each append.
  return changed_.wait_for(lock, timeout, [&] { return written_.find(text) != std::string::npos; });
}

// Notifies so that writers waiting in write() check at once whether the pipe has room.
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

// Checks in this order: abandoned, then the full-pipe wait, then the sticky failure, then append.
// A write either takes all its bytes or none. A return of 0 means the wait stopped because the
// stall limit or give_up ended it, not that an error occurred.
Result<std::size_t> FakeOutputPipe::write(std::string_view bytes, const WriteLimit& limit) {
  {
    std::unique_lock lock(mutex_);
    if (abandoned_) return make_error("the stream was abandoned");
    const auto started = std::chrono::steady_clock::now();
    while (full_) {
      // A failure set while the pipe is full ends the wait, so the write reports the error instead
      // of waiting for room.
      if (failure_) break;
      // The stall is measured from the start of this call. For example, with a stall of 50 ms, a
      // pipe that stays full returns 0 after about 50 ms.
      if (limit.stall && std::chrono::steady_clock::now() - started >= *limit.stall) return std::size_t{0};
      // give_up runs without the lock, so the callback may itself call into this pipe, for example
      // set_full(false), without deadlocking.
      lock.unlock();
      bool give_up = limit.give_up && limit.give_up();
      lock.lock();
      if (give_up) return std::size_t{0};
      // The wait is capped at 10 ms, so the stall limit and give_up are checked again even when
      // nobody notifies.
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

// Callers must hold mutex_. The shared log writes "release_process" so it can be told apart from
// the pipe and job entries. The child's own calls() keeps the plain "release".
void FakeChildProcess::record(std::string call) {
  log_->add(call == "release" ? "release_process" : call);
  calls_.push_back(std::move(call));
}

// Overwrites any earlier code, including one set by terminate. Then it wakes any wait() that is
// blocked.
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

// Answers are appended after any still queued, so several scripts add up to one queue.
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

// Scripted answers win until they run out, then the real state is reported: nullopt while running,
// the code once ended. For example, after script_try_wait({nullopt, 3}) on a running child, the
// answers are nullopt, then 3, then nullopt again.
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

// With a script, a success ends only a still-running process and keeps an existing exit code, and
// a failure leaves the state unchanged. Without a script, a running process ends with exit_code,
// and a second terminate then fails.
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
  // The notify happens outside the lock and in every case, which wakes any wait() blocked on the
  // process ending.
  ended_.notify_all();
  return result;
}

// A scripted result is returned at once and does not end the process. Otherwise the call waits up
// to kFakeTimeout, so a child the test never ends fails the test instead of hanging it.
Result<int> FakeChildProcess::wait() {
  std::unique_lock lock(mutex_);
  record("wait");
  if (wait_result_) return *wait_result_;
  if (!ended_.wait_for(lock, kFakeTimeout, [this] { return exit_code_.has_value(); })) {
    return make_error("the fake process did not end");
  }
  return *exit_code_;
}

// Only marks and records the release; the process keeps its state and can still be ended by
// exit().
void FakeChildProcess::release() {
  std::lock_guard lock(mutex_);
  record("release");
  released_ = true;
}

namespace {

// The handles the shell owns; they stand for the test-side records.
class ProcessHandle final : public ChildProcess {
 public:
  // The shell's side of a child process: destroying the handle is what makes released() true and
  // logs "release_process".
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
  // Dropping the shell's reading end marks the pipe released and logs the release. Bytes still
  // queued stay readable to the test through unread_bytes().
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
  // The attempt is logged before the pipe decides, so the log also shows writes that failed or
  // took nothing.
  Result<std::size_t> write(std::string_view bytes, const WriteLimit& limit) override {
    log_->add("write:" + std::string(bytes));
    return pipe_->write(bytes, limit);
  }
  // Only the pipe records this; the event log gets no entry.
  void abandon() override { pipe_->abandon(); }

 private:
  std::shared_ptr<FakeOutputPipe> pipe_;
  std::shared_ptr<EventLog> log_;
};

class JobObjectHandle final : public JobObject {
 public:
  JobObjectHandle(std::shared_ptr<FakeJobObject> job, std::shared_ptr<EventLog> log) : job_(std::move(job)), log_(std::move(log)) {}
  // The job counts as closed when the shell drops its handle, and the log shows "close_job" at
  // that moment.
  ~JobObjectHandle() override {
    job_->close();
    log_->add("close_job");
  }

 private:
  std::shared_ptr<FakeJobObject> job_;
  std::shared_ptr<EventLog> log_;
};

}  // namespace

// Ends the output pipe of each spawned child that pipes stdout, so shell threads still blocked in
// read() get End instead of outliving the test.
FakeProcessLauncher::~FakeProcessLauncher() {
  // Readers still blocked on a child's output see its end.
  for (auto& child : children_) {
    if (child->stdout_pipe) child->stdout_pipe->end();
  }
}

// Callers must hold mutex_, which guards next_pid_. Pids count up from 1000 in the order children
// are made, prepared ones included. Both pipes are always made, and spawn drops the ones a command
// does not use.
std::shared_ptr<FakeChild> FakeProcessLauncher::make_child() {
  auto child = std::make_shared<FakeChild>();
  child->process = std::make_shared<FakeChildProcess>(next_pid_++, log_);
  child->stdin_pipe = std::make_shared<FakeOutputPipe>();
  child->stdout_pipe = std::make_shared<FakeInputPipe>();
  return child;
}

// Prepared children form a queue: each later spawn takes the oldest one.
std::shared_ptr<FakeChild> FakeProcessLauncher::prepare_child() {
  std::lock_guard lock(mutex_);
  prepared_.push_back(make_child());
  return prepared_.back();
}

std::vector<std::shared_ptr<FakeChild>> FakeProcessLauncher::children() const {
  std::lock_guard lock(mutex_);
  return children_;
}

std::vector<std::shared_ptr<FakeJobObject>> FakeProcessLauncher::jobs() const {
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

// The open is logged even when it fails. A failed path is not added to opened_logs().
Result<std::shared_ptr<LogFile>> FakeProcessLauncher::open_log_for_append(const std::string& path) {
  std::lock_guard lock(mutex_);
  log_->add("open_log:" + path);
  if (log_failure_) return Error{*log_failure_};
  opened_logs_.push_back(path);
  return std::shared_ptr<LogFile>(std::make_shared<FakeLogFile>(path));
}

// A failed spawn logs the attempt but takes no prepared child and uses no pid. The prepared
// child's command is replaced by the one actually spawned.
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
    // Clearing the record's pipe lets the test see null for a stream the command does not pipe.
    child->stdin_pipe = nullptr;
  }
  if (command.pipe_stdout) {
    // Both handles share the launcher's log, so their later writes and releases land in the same
    // event order as the spawn.
    out.stdout_pipe = std::make_unique<InputHandle>(child->stdout_pipe, log_);
  } else {
    child->stdout_pipe = nullptr;
  }
  return Result<Child>(std::move(out));
}

// The job records the pid of the process passed in. When attach fails, no job is kept and nothing
// is returned to own.
Result<std::unique_ptr<JobObject>> FakeProcessLauncher::attach_kill_on_close_job(ChildProcess& process) {
  std::lock_guard lock(mutex_);
  log_->add("attach_job");
  if (job_failure_) return Error{*job_failure_};
  auto job = std::make_shared<FakeJobObject>(process.pid());
  jobs_.push_back(job);
  return Result<std::unique_ptr<JobObject>>(std::make_unique<JobObjectHandle>(std::move(job), log_));
}

// The run is recorded whatever the scripted result, so a test can check the program and arguments
// even when the call fails.
Status FakeProcessLauncher::spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  log_->add("spawn_detached:" + program);
  detached_.push_back({program, args});
  return detached_result_;
}

// Returns the scripted result, which is 0 until script_run_and_wait changes it; the run is
// recorded either way.
Result<int> FakeProcessLauncher::run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  log_->add("run_and_wait:" + program);
  waited_.push_back({program, args});
  return run_and_wait_result_;
}

}  // namespace velloran::test
