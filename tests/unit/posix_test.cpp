// The Linux process facility, threads and single-instance claim, with real
// processes, sockets and folders.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/process.h"
#include "platform/posix/single_instance.h"
#include "platform/posix/thread.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child that runs one of the PosixRole tests in a fresh copy of this
// program, with `args` (the descriptors it is to use among them, which stay
// open in it). A child forked from the running tests would inherit every
// lock their other threads held at that moment (the sanitizer's allocator's
// among them) and could hang at its first allocation.
pid_t start_role(const std::string& role, const std::vector<int>& args, const std::vector<int>& fds) {
  // The arguments are joined with commas, so {5, 7} becomes "5,7"; role_args splits them again in
  // the child.
  std::string list;
  for (int arg : args) list += (list.empty() ? "" : ",") + std::to_string(arg);
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string_view(*entry).substr(0, 6) != "GTEST_") env.emplace_back(*entry);  // no shard of its own
  }
  env.push_back("VELLORAN_TEST_ROLE_ARGS=" + list);
  // The filter picks the one disabled role test, and the second flag lets a disabled test run.
  std::string filter = "--gtest_filter=PosixRole.DISABLED_" + role;
  std::string all = "--gtest_also_run_disabled_tests";
  // Re-executes this same test binary.
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), filter.data(), all.data(), nullptr};
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The descriptors were made close-on-exec, so the flag is cleared for the spawn to let them
  // survive the exec, then set again.
  for (int fd : fds) ::fcntl(fd, F_SETFD, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's test output goes to /dev/null, so it does not mix with this run's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno. Callers see only pid -1 and
  // assert that the pid is positive.
  if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return pid;
}

// The arguments start_role gave this copy of the program.
std::vector<int> role_args() {
  // With the variable absent the list is empty. std::stoi throws on an item that is not a number.
  std::vector<int> out;
  std::stringstream in(std::getenv("VELLORAN_TEST_ROLE_ARGS") ? std::getenv("VELLORAN_TEST_ROLE_ARGS") : "");
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velloran-posix-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Passes an error_code so that a failed removal does not throw from the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Retries an interrupted read and stops at the first result that is neither data nor an
// interruption, such as the end of the stream.
std::string read_to_end(InputStream& in) {
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    ReadResult r = in.read(buffer);
    if (r.kind == ReadResult::Kind::Interrupted) continue;
    if (r.kind != ReadResult::Kind::Data) return out;
    out.append(buffer.data(), r.size);
  }
}

// Reads one byte at a time so nothing past the newline is consumed. The newline is not kept, and
// the end of the stream also ends the line.
std::string read_line(InputStream& in) {
  std::string line;
  char c;
  while (in.read(std::span<char>(&c, 1)).kind == ReadResult::Kind::Data && c != '\n') line.push_back(c);
  return line;
}

// Signal 0 only tests whether the pid exists. A process that has ended but is not yet reaped still
// exists, so this is true only once it has been reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls every 10 ms until the process is gone or the limit passes.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// sh -c takes the first extra argument as $0 and the next as $1, which the first process test
// relies on.
Command shell_command(const std::string& script, std::vector<std::string> extra_args = {}) {
  Command command;
  command.program = "sh";
  command.args = {"-c", script};
  command.args.insert(command.args.end(), extra_args.begin(), extra_args.end());
  command.pipe_stdin = true;
  command.pipe_stdout = true;
  return command;
}

// A service and a grandchild that started a session of its own; the
// service prints the grandchild's pid first.
constexpr const char* kTreeScript = "setsid sleep 100 & echo $!; exec sleep 100";

// Each test gets a fresh launcher and a temporary folder that is removed afterwards.
class PosixProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProcessLauncher> launcher_ = make_posix_process_launcher();
  TempDir temp_;
};

// The child receives both arguments unsplit and the folder as its real path. A variable in env
// replaces the inherited one without duplicating it, counted 1, and the others pass through. Stdin
// and stdout are pipes, and stderr is appended to the log.
TEST_F(PosixProcessTest, ChildGetsArgumentsFolderEnvironmentPipesAndLog) {
  ::setenv("VELLORAN_TEST_REPLACED", "old", 1);
  ::setenv("VELLORAN_TEST_INHERITED", "kept", 1);
  const std::string log_path = temp_.path() + "/service.log";
  { std::ofstream(log_path) << "earlier run\n"; }
  auto log = launcher_->open_log_for_append(log_path);
  ASSERT_TRUE(log) << log.error().text;

  Command command = shell_command(
      "printf '%s|' \"$0\" \"$1\"; echo; pwd -P; echo \"$VELLORAN_TEST_REPLACED $VELLORAN_TEST_INHERITED\";"
      " env | grep -c '^VELLORAN_TEST_REPLACED='; cat; echo to-the-log >&2; exit 3",
      {"first argument", "it's \"quoted\""});
  command.working_dir = temp_.path();
  command.env = {{"VELLORAN_TEST_REPLACED", "new"}, {"VELLORAN_TEST_ADDED", "x"}};
  command.stderr_file = *log;
  auto child = launcher_->spawn(command);
  // The parent's log handle is dropped right after the spawn, yet the child's stderr line still
  // reaches the file.
  log->reset();
  ::unsetenv("VELLORAN_TEST_REPLACED");
  ::unsetenv("VELLORAN_TEST_INHERITED");
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(child->stdin_pipe && child->stdout_pipe);

  ASSERT_TRUE(child->stdin_pipe->write_all("from the shell\n"));
  child->stdin_pipe.reset();  // the child's cat sees the end
  // pwd -P prints the physical path, so the expectation resolves any symlink in the temporary
  // folder's path.
  EXPECT_EQ(read_to_end(*child->stdout_pipe), "first argument|it's \"quoted\"|\n" +
                                                   fs::canonical(temp_.path()).string() +
                                                   "\nnew kept\n1\nfrom the shell\n");
  auto code = child->process->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(read_file(log_path), "earlier run\nto-the-log\n");
}

// Errors read "<system message> (os error N)". A missing program, a folder given as the program,
// and a missing working folder each fail at spawn.
TEST_F(PosixProcessTest, StartFailuresGiveTheSystemsError) {
  struct Case {
    std::string program;
    std::string working_dir;
    std::string error;
  };
  const Case cases[] = {
      {"velloran-no-such-program", "", "No such file or directory (os error 2)"},
      {"/", "", "Permission denied (os error 13)"},
      {"sh", temp_.path() + "/missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Command command;
    command.program = c.program;
    command.working_dir = c.working_dir;
    auto child = launcher_->spawn(command);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().text, c.error) << c.program;
  }
}

// Lists the shell's open descriptors. Only 0, 1 and 2 may appear, even though stray was opened
// without close-on-exec.
TEST_F(PosixProcessTest, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor the shell opened without close-on-exec must not leak either.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto log = launcher_->open_log_for_append(temp_.path() + "/log");
  ASSERT_TRUE(log);
  Command command = shell_command("ls /proc/$$/fd");
  command.stderr_file = *log;
  auto child = launcher_->spawn(command);
  ::close(stray);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(read_to_end(*child->stdout_pipe), "0\n1\n2\n");
  EXPECT_TRUE(child->process->wait());
}

// The grandchild starts its own session, so it is outside the service's process group. Dropping
// the job must still end it and the service, and a second job on the same process is refused.
TEST_F(PosixProcessTest, ClosingTheJobEndsTheWholeTree) {
  auto child = launcher_->spawn(shell_command(kTreeScript));
  ASSERT_TRUE(child) << child.error().text;
  auto job = launcher_->attach_kill_on_close_job(*child->process);
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_FALSE(launcher_->attach_kill_on_close_job(*child->process));  // one job only

  // kTreeScript's first output line is the grandchild's pid.
  const pid_t grandchild = std::stoi(read_line(*child->stdout_pipe));
  auto running = child->process->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(process_gone(grandchild));

  // Dropping the job handle is what ends the tree.
  job->reset();
  EXPECT_TRUE(gone_within(grandchild, 1000ms));
  EXPECT_TRUE(gone_within(child->process->pid(), 1000ms));
  auto ended = child->process->try_wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->has_value());
}

// Run only by start_role: a shell with a job over its service's tree, which
// reports the service's and its child's pids and waits to be killed.
TEST(PosixRole, DISABLED_Shell) {
  const auto args = role_args();
  ASSERT_EQ(args.size(), 1u);
  auto launcher = make_posix_process_launcher();
  auto child = launcher->spawn(shell_command(kTreeScript));
  // Failures exit with a code rather than asserting. The parent then sees the pipe close early and
  // its read of the pids fails.
  if (!child) ::_exit(1);
  auto job = launcher->attach_kill_on_close_job(*child->process);
  if (!job) ::_exit(1);
  // The service's pid first, then the grandchild's.
  std::array<pid_t, 2> pids{child->process->pid(), std::stoi(read_line(*child->stdout_pipe))};
  (void)!::write(args[0], pids.data(), sizeof pids);
  ::pause();
  ::_exit(0);
}

// The shell role holds a job over the service's tree and is then killed with SIGKILL, which it
// cannot catch. Both processes must still end, so their end does not depend on any code running in
// the shell.
TEST_F(PosixProcessTest, TheShellsDeathEndsTheWholeTree) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t shell = start_role("Shell", {report[1]}, {report[1]});
  ASSERT_GT(shell, 0);
  ::close(report[1]);
  std::array<pid_t, 2> pids{};
  ASSERT_EQ(::read(report[0], pids.data(), sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(report[0]);
  EXPECT_FALSE(process_gone(pids[0]));
  EXPECT_FALSE(process_gone(pids[1]));

  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  EXPECT_TRUE(gone_within(pids[0], 1000ms));
  EXPECT_TRUE(gone_within(pids[1], 1000ms));
}

// 16 MiB never fits in the pipe. A zero wait writes only what fits, a stall limit returns 0 once
// it is waited out, and a cancel predicate ends a write that has no time limit.
TEST_F(PosixProcessTest, WritesToAChildThatNeverReadsStopAsTheirLimitSays) {
  auto child = launcher_->spawn(shell_command("exec sleep 100"));
  ASSERT_TRUE(child) << child.error().text;
  OutputStream& pipe = *child->stdin_pipe;
  const std::string block(16 << 20, 'x');  // more than any pipe holds
  using Clock = std::chrono::steady_clock;
  auto timed = [](auto&& write) {
    const auto start = Clock::now();
    auto written = write();
    return std::pair(std::move(written), Clock::now() - start);
  };

  // No wait: what the pipe holds goes in at once, the rest stays out.
  auto [first, first_took] = timed([&] { return pipe.write(block, WriteLimit{0ms, {}}); });
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, block.size());
  EXPECT_LT(first_took, 500ms);
  // The service's input holds as much as the system lets a pipe hold.
  int most = 0;
  // Reads the system's largest pipe size. If it cannot be read, most stays 0 and the exact check
  // is skipped.
  if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    if (std::fscanf(limit, "%d", &most) != 1) most = 0;
    std::fclose(limit);
  }
  if (most > 0) {
    EXPECT_EQ(*first, std::min(static_cast<std::size_t>(most), block.size()));
  }

  // Full now: a stall limit is waited out, then nothing more is written.
  auto [stalled, stall_took] = timed([&] { return pipe.write(block, WriteLimit{200ms, {}}); });
  ASSERT_TRUE(stalled);
  EXPECT_EQ(*stalled, 0u);
  EXPECT_GE(stall_took, 200ms);
  EXPECT_LT(stall_took, 2s);

  // No time limit, but asked to give up while it waits.
  std::atomic<bool> give_up{false};
  // give_up turns true after 150 ms, so a write that ends only through the predicate takes at
  // least that long.
  std::thread later([&] {
    std::this_thread::sleep_for(150ms);
    give_up = true;
  });
  auto [cancelled, cancel_took] =
      timed([&] { return pipe.write(block, WriteLimit{std::nullopt, [&] { return give_up.load(); }}); });
  later.join();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, 0u);
  EXPECT_GE(cancel_took, 150ms);
  EXPECT_LT(cancel_took, 2s);

  // After abandon, any further write fails, even one of a single byte.
  pipe.abandon();
  EXPECT_FALSE(pipe.write("x", WriteLimit{0ms, {}}));

  // Ends the sleeper, which never reads, so the wait below returns.
  ASSERT_TRUE(child->process->terminate(1));
  EXPECT_TRUE(child->process->wait());
}

// The child has exited and been reaped, so nothing reads the pipe. The write fails with the
// broken-pipe error, and the test process carries on rather than being ended by SIGPIPE.
TEST_F(PosixProcessTest, AWriteToAChildThatHasEndedFails) {
  auto child = launcher_->spawn(shell_command("exit 0"));
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(child->process->wait());
  auto written = child->stdin_pipe->write("quit\n", WriteLimit{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "Broken pipe (os error 32)");
}

// terminate's code is what wait returns, and try_wait repeats it afterwards. Once the process has
// been reaped, terminating it again fails with the no-such-process error.
TEST_F(PosixProcessTest, TryWaitTerminateAndWait) {
  Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"100"};
  auto running = launcher_->spawn(sleeper);
  ASSERT_TRUE(running) << running.error().text;
  auto& process = *running->process;
  auto state = process.try_wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value());
  ASSERT_TRUE(process.terminate(1));
  auto code = process.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);  // the code terminate asked for
  state = process.try_wait();
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ(**state, 1);
  auto again = process.terminate(1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "No such process (os error 3)");

  auto exiting = launcher_->spawn(shell_command("exit 7"));
  ASSERT_TRUE(exiting);
  code = exiting->process->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_FALSE(exiting->process->terminate(1));
}

// A child killed by signal 9 is reported as 128 + 9 = 137, as a shell reports it.
TEST_F(PosixProcessTest, RunAndWaitGivesTheExitCode) {
  struct Case {
    std::string script;
    int code;
  };
  for (const auto& c : {Case{"exit 0", 0}, Case{"exit 5", 5}, Case{"kill -9 $$", 128 + 9}}) {
    auto code = launcher_->run_and_wait("sh", {"-c", c.script});
    ASSERT_TRUE(code) << c.script;
    EXPECT_EQ(*code, c.code) << c.script;
  }
  auto missing = launcher_->run_and_wait("velloran-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// The detached child receives "a 'b' c" as its $0 and the marker path as $1 and writes one into
// the other. It is polled for up to 2 s.
TEST_F(PosixProcessTest, DetachedProgramRunsAndLeavesNoChild) {
  const std::string marker = temp_.path() + "/ran";
  // One argument with a space and a quote, never split by a shell of ours.
  ASSERT_TRUE(launcher_->spawn_detached("sh", {"-c", "printf '%s' \"$0\" > \"$1\"", "a 'b' c", marker}));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (read_file(marker) != "a 'b' c" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_file(marker), "a 'b' c");
  // waitpid(-1) finds no child at all, so the detached program is not a child of the test process.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto missing = launcher_->spawn_detached("velloran-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// Linux keeps at most 15 characters of a thread's name, so "velloran-context-thread" reads back
// cut short. A one-byte stack is refused with the invalid-argument error.
TEST(PosixThreadTest, ThreadHasItsStackSizeAndName) {
  struct Seen {
    std::size_t stack_size = 0;
    int detach_state = -1;
    std::string name;
  };
  std::promise<Seen> seen;
  // glibc may hand a new thread a cached stack of at least the requested
  // size, so only the lower bound is the code's doing. The size is above the
  // default stack and above any stack glibc keeps cached (40 MiB), so a
  // request that was not passed on cannot pass.
  ThreadSpec spec{"velloran-context-thread", 64 * 1024 * 1024};
  ASSERT_TRUE(spawn_posix_thread(spec, [&seen] {
    Seen s;
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &s.stack_size);
    ::pthread_attr_getdetachstate(&attr, &s.detach_state);
    ::pthread_attr_destroy(&attr);
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    s.name = name;
    seen.set_value(s);
  }));
  Seen s = seen.get_future().get();
  EXPECT_GE(s.stack_size, spec.stack_size);
  EXPECT_EQ(s.detach_state, PTHREAD_CREATE_DETACHED);
  EXPECT_EQ(s.name, "velloran-contex");

  auto refused = spawn_posix_thread(ThreadSpec{"", 1}, [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Invalid argument (os error 22)");
}

// --- single instance

class PosixSingleInstanceTest : public ::testing::Test {
 protected:
  // Claims go under a temporary XDG_RUNTIME_DIR. TMPDIR is saved as well because one test changes
  // it, and TearDown restores or unsets both.
  void SetUp() override {
    save("XDG_RUNTIME_DIR");
    save("TMPDIR");
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The receiver records each launch under the mutex, answers it at once and returns true to
  // accept it.
  ClaimOutcome claim(const std::string& identifier, const LaunchRecord& self = {}) {
    auto receive = [this](LaunchRecord launch, std::shared_ptr<LaunchReply> reply) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(launch));
      }
      reply->answer();
      return true;
    };
    return claim_posix_single_instance(identifier, self, receive);
  }
  std::vector<LaunchRecord> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  TempDir runtime_;

 private:
  void save(const char* name) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::mutex mutex_;
  std::vector<LaunchRecord> received_;
};

// The first claim makes a folder named after the identifier with mode 0700. A later launch hands
// its record over intact, empty argument and spaces included. After the claim is dropped, a new
// launch claims it.
TEST_F(PosixSingleInstanceTest, LaterLaunchHandsItsRecordOver) {
  auto first = claim("velloran.test");
  ASSERT_EQ(first.kind, ClaimOutcome::Kind::Claimed);
  ASSERT_TRUE(first.claim);
  struct stat folder{};
  ASSERT_EQ(::stat((runtime_.path() + "/velloran.test").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  const LaunchRecord later{{"/usr/bin/velloran", "--quit", "", "two words"}, "/some/where else"};
  auto second = claim("velloran.test", later);
  EXPECT_EQ(second.kind, ClaimOutcome::Kind::HandedOver);
  EXPECT_FALSE(second.claim);
  auto got = received();  // the hand-over returns after the callback
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, later.args);
  EXPECT_EQ(got[0].working_dir, later.working_dir);

  first.claim.reset();  // given up: the next launch claims
  EXPECT_EQ(claim("velloran.test").kind, ClaimOutcome::Kind::Claimed);
}

// An owner in a process of its own. Its receiver reports each launch with
// one byte on `reports` and keeps the replies; one byte on its `commands`
// makes it answer every kept reply, or give the claim up and end, as `mode`
// says. Answer answers each launch at once.
struct OwnerProcess {
  // The pid stays -1 when the pipes could not be made; tests assert that it is positive.
  enum class Mode { KeepReplies, TurnAway, DropReplies, Answer };
  pid_t pid = -1;
  int reports = -1;
  int commands = -1;

  // Both pipes are close-on-exec, and only the owner's ends are passed to start_role. The parent
  // closes those ends so that its reads see the end of the pipe if the owner dies.
  static OwnerProcess start(Mode mode) {
    int report[2], command[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(command, O_CLOEXEC) != 0) return {};
    const pid_t pid =
        start_role("Owner", {static_cast<int>(mode), report[1], command[0]}, {report[1], command[0]});
    ::close(report[1]);
    ::close(command[0]);
    return {pid, report[0], command[1]};
  }

  // The next report byte, or 0 when none came within the time.
  char next_report(std::chrono::milliseconds within = 3000ms) const {
    // poll returns 1 only when the report end is readable; a timeout or an error gives 0.
    pollfd fd{reports, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(within.count())) != 1) return 0;
    char byte = 0;
    return ::read(reports, &byte, 1) == 1 ? byte : 0;
  }
  void command() const { (void)!::write(commands, "a", 1); }
  // Kills and reaps the owner, then closes both pipe ends. A second call does nothing because pid
  // is reset.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(reports);
    ::close(commands);
    pid = -1;
  }
};

// Run only by start_role: the owner of OwnerProcess.
TEST(PosixRole, DISABLED_Owner) {
  // Reports 'c' if it claimed and 'x' otherwise, then 'l' for each launch. In any mode but
  // KeepReplies the first command byte drops the claim and exits. In KeepReplies each byte answers
  // every kept reply, and the end of the pipe ends it.
  const auto args = role_args();
  ASSERT_EQ(args.size(), 3u);
  const auto mode = static_cast<OwnerProcess::Mode>(args[0]);
  const int report = args[1], command = args[2];
  std::mutex mutex;
  std::vector<std::shared_ptr<LaunchReply>> replies;
  auto outcome = claim_posix_single_instance(
      "velloran.test", {}, [&, mode](LaunchRecord, std::shared_ptr<LaunchReply> reply) {
        if (mode == OwnerProcess::Mode::Answer) reply->answer();
        if (mode == OwnerProcess::Mode::KeepReplies) {
          std::lock_guard lock(mutex);
          replies.push_back(std::move(reply));
        }
        (void)!::write(report, "l", 1);
        // Returning false turns the launch away; every other mode accepts it.
        return mode != OwnerProcess::Mode::TurnAway;
      });
  (void)!::write(report, outcome.kind == ClaimOutcome::Kind::Claimed ? "c" : "x", 1);
  char byte;
  while (::read(command, &byte, 1) == 1) {
    if (mode != OwnerProcess::Mode::KeepReplies) {
      outcome.claim.reset();
      ::_exit(0);
    }
    std::lock_guard lock(mutex);
    for (auto& reply : replies) reply->answer();
  }
  ::_exit(0);
}

// The killed owner's lock is gone but its socket file is left behind. A new claim must take over
// despite the file, then serve the next launch itself.
TEST_F(PosixSingleInstanceTest, DeadOwnersClaimIsTakenOver) {
  OwnerProcess owner = OwnerProcess::start(OwnerProcess::Mode::Answer);
  ASSERT_GT(owner.pid, 0);
  ASSERT_EQ(owner.next_report(), 'c');
  owner.stop();  // killed: its lock goes, its socket file stays

  auto taken = claim("velloran.test");  // its socket file is still there
  ASSERT_EQ(taken.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(claim("velloran.test", LaunchRecord{{"velloran"}, "/"}).kind, ClaimOutcome::Kind::HandedOver);
  EXPECT_EQ(received().size(), 1u);
}

// Both later launches are reported by an owner that has not answered the first. Neither launch
// returns until the command makes the owner answer, and then both are handed over.
TEST_F(PosixSingleInstanceTest, ABusyOwnerStillTakesEveryLaterLaunchAndEachWaitsForItsAnswer) {
  OwnerProcess owner = OwnerProcess::start(OwnerProcess::Mode::KeepReplies);
  ASSERT_GT(owner.pid, 0);
  ASSERT_EQ(owner.next_report(), 'c');

  auto first = std::async(std::launch::async, [] {
    // The receiver is empty; a launch that is handed over never calls it.
    return claim_posix_single_instance("velloran.test", {{"velloran"}, "/"}, {}).kind;
  });
  ASSERT_EQ(owner.next_report(), 'l');
  // Longer than a launch waits for its receipt: an owner busy with the first
  // launch's callback (an event loop in a dialog) must still take the next.
  std::this_thread::sleep_for(1500ms);
  auto second = std::async(std::launch::async, [] {
    return claim_posix_single_instance("velloran.test", {{"velloran", "--folder", "/tmp"}, "/"}, {}).kind;
  });
  EXPECT_EQ(owner.next_report(), 'l');
  EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout) << "a launch ended before its answer";
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout) << "a launch ended before its answer";

  owner.command();  // the callbacks have returned
  ASSERT_EQ(first.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(first.get(), ClaimOutcome::Kind::HandedOver);
  EXPECT_EQ(second.get(), ClaimOutcome::Kind::HandedOver);
  owner.stop();
}

// When the owner turns the launch away, or drops its reply unanswered and then ends, the waiting
// launch tries again and claims the freed identifier itself.
TEST_F(PosixSingleInstanceTest, ALaunchAnEndingOwnerDoesNotRunTriesAgainAndTakesTheFreedClaim) {
  for (auto mode : {OwnerProcess::Mode::TurnAway, OwnerProcess::Mode::DropReplies}) {
    SCOPED_TRACE(mode == OwnerProcess::Mode::TurnAway ? "turned away" : "released unanswered");
    OwnerProcess owner = OwnerProcess::start(mode);
    ASSERT_GT(owner.pid, 0);
    ASSERT_EQ(owner.next_report(), 'c');
    auto later = std::async(std::launch::async, [this] { return claim("velloran.test", {{"velloran"}, "/"}); });
    EXPECT_EQ(owner.next_report(), 'l');
    owner.command();  // the owner gives up its claim and ends
    ASSERT_EQ(later.wait_for(3s), std::future_status::ready);
    auto outcome = later.get();
    EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
    outcome.claim.reset();
    owner.stop();
  }
}

// The test holds the instance lock itself and makes no socket. The claim reports Unreachable, and
// in under 3 s.
TEST_F(PosixSingleInstanceTest, OwnerThatDoesNotAnswerIsUnreachable) {
  // The lock is held but nobody listens.
  ASSERT_EQ(::mkdir((runtime_.path() + "/velloran.test").c_str(), 0700), 0);
  int lock = ::open((runtime_.path() + "/velloran.test/instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = claim("velloran.test");
  EXPECT_EQ(outcome.kind, ClaimOutcome::Kind::Unreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(lock);
}

TEST_F(PosixSingleInstanceTest, DifferentIdentifiersDoNotBlockEachOther) {
  auto workspace = claim("velloran.workspace");
  auto second = claim("velloran.second");
  EXPECT_EQ(workspace.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(second.kind, ClaimOutcome::Kind::Claimed);
}

// Without XDG_RUNTIME_DIR, the folder goes in TMPDIR as "<identifier>-<uid>" with mode 0700. A
// folder that exists with mode 0755 makes the claim Unreachable.
TEST_F(PosixSingleInstanceTest, WithoutRuntimeFolderUsesAPrivateTempFolder) {
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", runtime_.path().c_str(), 1);
  const std::string uid = std::to_string(::getuid());
  auto outcome = claim("velloran.test");
  ASSERT_EQ(outcome.kind, ClaimOutcome::Kind::Claimed);
  struct stat folder{};
  ASSERT_EQ(::stat((runtime_.path() + "/velloran.test-" + uid).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // A folder that others can enter is not trusted.
  const std::string open_folder = runtime_.path() + "/velloran.open-" + uid;
  // Created and then chmodded, because mkdir's mode is masked by the umask.
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  EXPECT_EQ(claim("velloran.open").kind, ClaimOutcome::Kind::Unreachable);
}

}  // namespace
}  // namespace velloran
