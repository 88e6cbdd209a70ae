#include "platform/posix/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/posix/fd.h"

extern char** environ;

namespace velloran {
namespace {

// How long try_wait and wait give the guardian to relay an exit it has
// already seen (it reaps at once); after that the code counts as unknown, 0.
constexpr int kExitReportWaitMs = 1000;
// How long closing a job waits for the guardian to have ended the tree. A
// process stuck in the kernel may outlast it; the shell does not hang on it.
constexpr int kTreeEndWaitMs = 2000;

Error os_error(int error_number) { return make_error(posix_error_text(error_number)); }

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// ---------------------------------------------------------------------------
// What runs after fork(). The shell is multi-threaded, so the forked side
// uses system calls only: no allocation, no locks, no stdio.

bool write_full(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The number of bytes read before the end of the input (or a failure).
std::size_t read_full(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void close_fd_range(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  // Kernels before 5.9: close one by one up to the descriptor limit.
  rlimit limit{};
  unsigned end = last;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur - 1 < end) {
    end = static_cast<unsigned>(limit.rlim_cur - 1);
  }
  for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on except those in keep (-1 entries ignored).
void close_all_except(int* keep, int count) {
  for (int i = 1; i < count; ++i) {  // insertion sort: a handful of entries
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  }
  unsigned next = 3;
  for (int i = 0; i < count; ++i) {
    if (keep[i] < static_cast<int>(next)) continue;
    close_fd_range(next, static_cast<unsigned>(keep[i]) - 1);
    next = static_cast<unsigned>(keep[i]) + 1;
  }
  close_fd_range(next, ~0U);
}

// The parent of a process from /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  int p = 6;
  while (n > 0) path[p++] = digits[--n];
  const char tail[] = "/stat";
  for (char c : tail) path[p++] = c;

  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t size = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (size <= 0) return -1;
  // "pid (comm) S ppid ...": the name may hold any bytes, so look from the last ')'.
  const char* end = buf + size;
  const char* paren = nullptr;
  for (const char* c = buf; c < end; ++c) {
    if (*c == ')') paren = c;
  }
  if (!paren || end - paren < 5) return -1;
  const char* c = paren + 4;  // past ") S "
  pid_t parent = 0;
  for (; c < end && *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
  return parent;
}

bool is_descendant(pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 256 && pid > 1; ++depth) {
    pid = parent_of(pid);
    if (pid == ancestor) return true;
  }
  return false;
}

// Sends SIGKILL to every process whose parent chain leads to this one.
void kill_descendants() {
  const pid_t self = ::getpid();
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long size = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (size <= 0) break;
    for (long offset = 0; offset < size;) {
      auto* entry = reinterpret_cast<dirent64*>(buf + offset);
      offset += entry->d_reclen;
      pid_t pid = 0;
      const char* name = entry->d_name;
      if (*name < '1' || *name > '9') continue;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid == self) continue;
      if (is_descendant(pid, self)) ::kill(pid, SIGKILL);
    }
  }
  ::close(dir);
}

struct GuardianPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // null: the shell's own
  int control_read;
  int status_write;
  int child_stdin;  // -1: the shell's own
  int child_stdout;
  int child_stderr;
};

// What the guardian tells the shell once the program has started (or not).
struct StartReport {
  int subreaper_error;
  int start_error;
  int pid;
};

void report_service_end(int status_fd, int status) {
  int code = exit_code_of(status);
  (void)write_full(status_fd, &code, sizeof code);
}

void reap_exited(pid_t service, int status_fd) {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == service) report_service_end(status_fd, status);
  }
}

// Kills the whole tree and reaps it. Orphans are reparented to us (we are a
// subreaper), so the loop ends once no child at all is left.
void end_tree(pid_t service, int status_fd) {
  for (;;) {
    kill_descendants();
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0 && errno == ECHILD) return;
    if (pid == service) report_service_end(status_fd, status);
    reap_exited(service, status_fd);
  }
}

[[noreturn]] void exec_program(const GuardianPlan& plan, int report_fd) {
  // Start clean: default dispositions (the shell ignores SIGPIPE) and no blocked signals.
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  bool ready = (!plan.working_dir || ::chdir(plan.working_dir) == 0) &&
               (plan.child_stdin < 0 || ::dup2(plan.child_stdin, 0) == 0) &&
               (plan.child_stdout < 0 || ::dup2(plan.child_stdout, 1) == 1) &&
               (plan.child_stderr < 0 || ::dup2(plan.child_stderr, 2) == 2);
  if (ready) {
    int keep[] = {report_fd};  // close-on-exec: it tells the guardian that exec worked
    close_all_except(keep, 1);
    ::execvpe(plan.program, plan.argv, plan.envp);
  }
  int error = errno;
  (void)write_full(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_guardian(const GuardianPlan& plan) {
  // Only the end of the control pipe (or SIGKILL) ends the guardian: a Ctrl-C
  // or a stray SIGTERM must not leave the tree unguarded.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_NAME, "velloran-guard", 0, 0, 0);

  // New descriptors must not land on 0..2, which the child's dup2 overwrites.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }
  int keep[] = {plan.control_read, plan.status_write, plan.child_stdin, plan.child_stdout, plan.child_stderr};
  close_all_except(keep, 5);

  StartReport report{0, 0, -1};
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) report.subreaper_error = errno;

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    report.start_error = errno;
    (void)write_full(plan.status_write, &report, sizeof report);
    ::_exit(0);
  }
  pid_t service = ::fork();
  if (service == 0) exec_program(plan, exec_pipe[1]);
  if (service < 0) report.start_error = errno;
  ::close(exec_pipe[1]);
  for (int fd : {plan.child_stdin, plan.child_stdout, plan.child_stderr}) {
    if (fd >= 0) ::close(fd);
  }
  if (service > 0) {
    int error = 0;
    if (read_full(exec_pipe[0], &error, sizeof error) == sizeof error) report.start_error = error;
  }
  ::close(exec_pipe[0]);
  report.pid = service;
  (void)write_full(plan.status_write, &report, sizeof report);
  if (report.start_error != 0) {
    if (service > 0) ::waitpid(service, nullptr, 0);
    ::_exit(0);
  }

  // The shell opens its pidfd before we may reap the service, so its pid
  // cannot be reused in between; it says so with one byte.
  char ack = 0;
  if (read_full(plan.control_read, &ack, 1) != 1) {
    end_tree(service, plan.status_write);
    ::_exit(0);
  }

  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  reap_exited(service, plan.status_write);
  for (;;) {
    pollfd fds[2] = {{plan.control_read, POLLIN, 0}, {signals, POLLIN, 0}};
    // Without a signalfd, look for exited children every 100 ms.
    int ready = ::poll(fds, signals >= 0 ? 2 : 1, signals >= 0 ? -1 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      char buf[64];
      ssize_t n = ::read(plan.control_read, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    if (signals >= 0 && fds[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) > 0) {
      }
    }
    reap_exited(service, plan.status_write);
  }
  end_tree(service, plan.status_write);
  ::_exit(0);
}

// ---------------------------------------------------------------------------
// The shell's side.

// Keeps a descriptor off 0..2 so that the child's dup2 onto its standard
// streams never overwrites it (a shell started with a closed stdin).
Status lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return os_error(errno);
  fd.reset(moved);
  return {};
}

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (auto lifted = lift_above_stdio(read_end); !lifted) return lifted;
  return lift_above_stdio(write_end);
}

// The most a process may give a pipe of its own (1 MiB unless the system
// says otherwise); 0 when it cannot be read.
int pipe_max_size() {
  static const int size = [] {
    int value = 0;
    if (std::FILE* file = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
      if (std::fscanf(file, "%d", &value) != 1) value = 0;
      std::fclose(file);
    }
    return value;
  }();
  return size;
}

// The service's pipes carry replies and requests of many megabytes: the
// larger a pipe, the fewer times a writer waits on its reader. Where the
// system refuses (a user over its pipe budget), the pipe keeps its size.
Status make_service_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  if (auto made = make_pipe(read_end, write_end); !made) return made;
  if (const int size = pipe_max_size(); size > 0) (void)::fcntl(write_end.get(), F_SETPIPE_SZ, size);
  return {};
}

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  auto overridden = [&extra](std::string_view name) {
    for (const auto& [key, value] : extra) {
      if (key == name) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (!overridden(text.substr(0, text.find('=')))) out.emplace_back(text);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool later = false;  // the last of repeated names wins
    for (std::size_t j = i + 1; j < extra.size(); ++j) later = later || extra[j].first == extra[i].first;
    if (!later) out.push_back(extra[i].first + "=" + extra[i].second);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

class PosixLogFile final : public LogFile {
 public:
  explicit PosixLogFile(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class FdInputStream final : public InputStream {
 public:
  explicit FdInputStream(UniqueFd fd) : fd_(std::move(fd)) {}
  ReadResult read(std::span<char> buffer) override {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n > 0) return {ReadResult::Kind::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return {ReadResult::Kind::End, 0, {}};
    if (errno == EINTR) return {ReadResult::Kind::Interrupted, 0, {}};
    return {ReadResult::Kind::Failed, 0, posix_error_text(errno)};
  }

 private:
  UniqueFd fd_;
};

// Non-blocking underneath, so that a writer can stop waiting on a reader
// that has stopped reading.
class FdOutputStream final : public OutputStream {
 public:
  explicit FdOutputStream(UniqueFd fd) : fd_(std::move(fd)) {
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    capacity_ = std::max(::fcntl(fd_.get(), F_GETPIPE_SZ), 0);
  }

  Result<std::size_t> write(std::string_view bytes, const WriteLimit& limit) override {
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(50);
    if (abandoned_) return make_error("the stream was abandoned");
    std::size_t done = 0;
    auto progress = Clock::now();
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        progress = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return os_error(errno);
      // Full: wait for room in ticks, so the limit is asked as it goes.
      auto wait = kTick;
      if (limit.stall) {
        auto left = *limit.stall - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - progress);
        if (left <= std::chrono::milliseconds::zero()) break;
        wait = std::min(wait, left);
      }
      if (limit.give_up && limit.give_up()) break;
      pollfd ready{fd_.get(), POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(wait.count())) > 0) await_room(bytes.size() - done);
    }
    return done;
  }

  void abandon() override { abandoned_ = true; }

 private:
  // A full pipe frees its room a page at a time as the reader takes it, and
  // writing each page as it frees costs a wake-up per page: once there is
  // some room, the writer lets the reader free half the pipe (or what is
  // left to write) first, for at most a millisecond.
  void await_room(std::size_t wanted) {
    if (capacity_ == 0) return;
    const std::size_t enough = std::min(wanted, static_cast<std::size_t>(capacity_) / 2);
    for (int i = 0; i < 20; ++i) {
      int unread = 0;
      if (::ioctl(fd_.get(), FIONREAD, &unread) != 0) return;
      if (static_cast<std::size_t>(capacity_ - std::min(unread, capacity_)) >= enough) return;
      ::usleep(50);
    }
  }

  UniqueFd fd_;
  int capacity_ = 0;
  bool abandoned_ = false;
};

// The shell's hold on a guardian, its child. Letting go closes the control
// pipe, so the guardian kills the tree and exits; it is then reaped here.
class GuardianLink {
 public:
  GuardianLink(pid_t pid, UniqueFd pidfd, UniqueFd control)
      : pid_(pid), pidfd_(std::move(pidfd)), control_(std::move(control)) {}
  GuardianLink(const GuardianLink&) = delete;
  GuardianLink& operator=(const GuardianLink&) = delete;
  ~GuardianLink() {
    control_.reset();
    pollfd fd{pidfd_.get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&fd, 1, kTreeEndWaitMs);
    } while (ready < 0 && errno == EINTR);
    // Still busy: it finishes on its own and stays our child until we exit.
    if (ready > 0) ::waitpid(pid_, nullptr, WNOHANG);
  }

  bool tell(char byte) { return write_full(control_.get(), &byte, 1); }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd control_;
};

class PosixJobObject final : public JobObject {
 public:
  explicit PosixJobObject(std::unique_ptr<GuardianLink> guardian) : guardian_(std::move(guardian)) {}

 private:
  std::unique_ptr<GuardianLink> guardian_;
};

// The service is the guardian's child, not ours: the shell watches it
// through a pidfd and learns its exit code from the guardian.
class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd status, std::unique_ptr<GuardianLink> guardian,
                    int subreaper_error)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        status_(std::move(status)),
        guardian_(std::move(guardian)),
        subreaper_error_(subreaper_error) {}

  // Releasing a child that never went into a job lets go of its guardian
  // too, so nothing the shell started is left running unguarded.
  ~PosixChildProcess() override = default;

  int pid() const override { return pid_; }

  Result<std::optional<int>> try_wait() override {
    auto ended = poll_ended(0);
    if (!ended) return ended.error();
    if (!*ended) return std::optional<int>();
    return std::optional<int>(exit_code());
  }

  Status terminate(int exit_code) override {
    auto ended = poll_ended(0);
    if (!ended) return ended.error();
    if (*ended) return os_error(ESRCH);
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) return os_error(errno);
    requested_code_ = exit_code;
    return {};
  }

  Result<int> wait() override {
    auto ended = poll_ended(-1);
    if (!ended) return ended.error();
    return exit_code();
  }

  Result<std::unique_ptr<JobObject>> take_into_job() {
    if (subreaper_error_ != 0) return os_error(subreaper_error_);
    if (!guardian_) return make_error("the process is already in a job");
    return std::unique_ptr<JobObject>(std::make_unique<PosixJobObject>(std::move(guardian_)));
  }

 private:
  Result<bool> poll_ended(int timeout_ms) {
    if (code_) return true;
    pollfd fd{pidfd_.get(), POLLIN, 0};
    for (;;) {
      int ready = ::poll(&fd, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return os_error(errno);
      return ready > 0;
    }
  }

  // Called once the process has ended.
  int exit_code() {
    if (code_) return *code_;
    int code = 0;
    pollfd fd{status_.get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&fd, 1, kExitReportWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || read_full(status_.get(), &code, sizeof code) != sizeof code) code = 0;
    if (requested_code_ && code == 128 + SIGKILL) code = *requested_code_;
    code_ = code;
    return code;
  }

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd status_;
  std::unique_ptr<GuardianLink> guardian_;
  int subreaper_error_;
  std::optional<int> code_;
  std::optional<int> requested_code_;
};

// posix_spawn settings for the desktop's helper programs: standard streams
// on /dev/null and clean signal state.
class QuietSpawn {
 public:
  QuietSpawn() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attr_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~QuietSpawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  QuietSpawn(const QuietSpawn&) = delete;
  QuietSpawn& operator=(const QuietSpawn&) = delete;

  // An errno value, 0 on success.
  int start(pid_t& pid, const std::string& program, char* const* argv) {
    return ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv, environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return status;
}

std::vector<std::string> argument_list(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> texts;
  texts.reserve(args.size() + 1);
  texts.push_back(program);
  texts.insert(texts.end(), args.begin(), args.end());
  return texts;
}

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::shared_ptr<LogFile>> open_log_for_append(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return os_error(errno);
    if (auto lifted = lift_above_stdio(fd); !lifted) return lifted.error();
    return std::shared_ptr<LogFile>(std::make_shared<PosixLogFile>(std::move(fd)));
  }

  Result<Child> spawn(const Command& command) override {
    int log_fd = -1;
    if (command.stderr_file) {
      auto* log = dynamic_cast<PosixLogFile*>(command.stderr_file.get());
      if (!log) return make_error("the log file was not opened by this process facility");
      log_fd = log->fd();
    }
    UniqueFd control_read, control_write, status_read, status_write, in_read, in_write, out_read, out_write;
    if (auto made = make_pipe(control_read, control_write); !made) return made.error();
    if (auto made = make_pipe(status_read, status_write); !made) return made.error();
    if (command.pipe_stdin) {
      if (auto made = make_service_pipe(in_read, in_write); !made) return made.error();
    }
    if (command.pipe_stdout) {
      if (auto made = make_service_pipe(out_read, out_write); !made) return made.error();
    }

    // Everything the forked side needs is built here: it may not allocate.
    std::vector<std::string> arg_texts = argument_list(command.program, command.args);
    std::vector<std::string> env_texts = merged_environment(command.env);
    std::vector<char*> argv = pointers(arg_texts);
    std::vector<char*> envp = pointers(env_texts);
    const GuardianPlan plan{command.program.c_str(),
                            argv.data(),
                            envp.data(),
                            command.working_dir.empty() ? nullptr : command.working_dir.c_str(),
                            control_read.get(),
                            status_write.get(),
                            in_read.get(),
                            out_write.get(),
                            log_fd};

    // Signals stay blocked across fork, so no handler of ours runs in the guardian.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t guardian_pid = ::fork();
    if (guardian_pid == 0) run_guardian(plan);
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (guardian_pid < 0) return os_error(fork_error);
    control_read.reset();
    status_write.reset();
    in_read.reset();
    out_write.reset();

    StartReport report{};
    const bool reported = read_full(status_read.get(), &report, sizeof report) == sizeof report;
    if (!reported || report.start_error != 0) {
      (void)wait_for(guardian_pid);  // it ends right after a failed start
      if (!reported) return make_error("the process guardian ended before the program started");
      return os_error(report.start_error);
    }
    // From here on a failure lets go of the guardian, which ends the program.
    UniqueFd guardian_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, guardian_pid, 0)));
    if (!guardian_pidfd) {
      int error = errno;
      control_write.reset();
      (void)wait_for(guardian_pid);
      return os_error(error);
    }
    auto guardian = std::make_unique<GuardianLink>(guardian_pid, std::move(guardian_pidfd), std::move(control_write));
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, report.pid, 0)));  // close-on-exec already
    if (!pidfd) return os_error(errno);
    const char ack = 1;
    if (!guardian->tell(ack)) return os_error(errno);

    Child child;
    child.process = std::make_unique<PosixChildProcess>(report.pid, std::move(pidfd), std::move(status_read),
                                                        std::move(guardian), report.subreaper_error);
    if (in_write) child.stdin_pipe = std::make_unique<FdOutputStream>(std::move(in_write));
    if (out_read) child.stdout_pipe = std::make_unique<FdInputStream>(std::move(out_read));
    return child;
  }

  Result<std::unique_ptr<JobObject>> attach_kill_on_close_job(ChildProcess& process) override {
    auto* child = dynamic_cast<PosixChildProcess*>(&process);
    if (!child) return make_error("the process was not started by this process facility");
    return child->take_into_job();
  }

  Status spawn_detached(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> texts = argument_list(program, args);
    std::vector<char*> argv = pointers(texts);
    QuietSpawn spawner;
    // The program is started by a middle process that ends at once, so it
    // belongs to init and nobody has to wait for it; the middle process
    // hands back posix_spawnp's answer as its exit code.
    pid_t middle = ::fork();
    if (middle == 0) {
      pid_t pid;
      ::_exit(spawner.start(pid, program, argv.data()));
    }
    if (middle < 0) return os_error(errno);
    auto status = wait_for(middle);
    if (!status) return status.error();
    if (!WIFEXITED(*status)) return os_error(EAGAIN);
    if (int error = WEXITSTATUS(*status); error != 0) return os_error(error);
    return {};
  }

  Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> texts = argument_list(program, args);
    std::vector<char*> argv = pointers(texts);
    QuietSpawn spawner;
    pid_t pid;
    if (int error = spawner.start(pid, program, argv.data()); error != 0) return os_error(error);
    auto status = wait_for(pid);
    if (!status) return status.error();
    return exit_code_of(*status);
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> make_posix_process_launcher() {
  ::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<PosixProcessLauncher>();
}

Result<ServicePipe> make_service_pipe_streams() {
  UniqueFd read_end, write_end;
  if (auto made = make_service_pipe(read_end, write_end); !made) return made.error();
  ServicePipe pipe;
  pipe.read_fd = read_end.get();
  pipe.write_fd = write_end.get();
  pipe.reader = std::make_unique<FdInputStream>(std::move(read_end));
  pipe.writer = std::make_unique<FdOutputStream>(std::move(write_end));
  return pipe;
}

}  // namespace velloran
