/*
 * Tests for the shell's service side, most of them run against a fake platform: choosing and
 * saving the harness folder, writing JSON replies to the service's input pipe, stopping the
 * service, launching it at set-up, handing the reader's output lines to the event loop, and the
 * tray and restart handling. Each test builds a FakeApp, drives the code under test, then inspects
 * what the fake recorded: pipe bytes, process calls, window calls, dialogs and picker titles.
 * Tests that run the whole loop use a driver thread to play the service. That thread must end the
 * output, wait for the reader to release the pipe, exit the process and then ask the app to exit,
 * in that order, or the loop never returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/files.h"
#include "support/fake_platform.h"
#include "support/os_texts.h"
#include "support/service_app.h"
#include "main/exit.h"
#include "main/main_window.h"
#include "main/startup.h"
#include "main/tray.h"
#include "port/replies.h"
#include "port/states.h"
#ifdef _WIN32
#include "platform/win32/process.h"
#include "platform/win32/system.h"
#include "platform/win32/win32_util.h"
#else
#include "platform/posix/process.h"
#endif
#include "service/harness_folder.h"
#include "service/reader.h"
#include "service/setup.h"

namespace velloran {
namespace {

using test::FakeApp;
using test::FakePlatform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Hands test::with_shell_states a callback that runs the full setup_app with the service hooks;
// fixtures that lock the Service, ServiceJob or MainView states build their FakeApp with this.
FakeApp::Configure with_states() {
  return test::with_shell_states([](App& app) { return setup_app(app, service_hooks()); });
}

// Reads raw bytes so a trailing newline or its absence can be compared exactly; a file that cannot
// be opened yields an empty string, because the stream fails at once.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A path as the harness file holds it: one JSON string.
std::string quoted(const std::string& path) {
  // Only backslashes are escaped, so D:\w becomes "D:\\w"; the tests that compare against it use
  // plain folder names, and the escape test checks quotes and tabs by itself.
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Makes the parent folders first so a test can place the harness file before the app has created
// its config folder; the temporary stream is flushed and closed at the end of the statement.
void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// ------------------------------------------------------------ harness folder

TEST(HarnessFolder, ArgumentValueIsTheOneAfterTheFirstFolderSwitch) {
  using Args = std::vector<std::string>;
  // The value follows the first switch; a later switch and its value are ignored.
  EXPECT_EQ(folder_argument(Args{"exe", "--folder", "a", "--folder", "b"}), "a");
  // The next argument is taken as it stands, even when it is itself the switch.
  EXPECT_EQ(folder_argument(Args{"exe", "--folder", "--folder"}), "--folder");
  // A switch in the last position has no value to give.
  EXPECT_EQ(folder_argument(Args{"exe", "--folder"}), std::nullopt);
  // The switch is matched case-sensitively.
  EXPECT_EQ(folder_argument(Args{"exe", "--FOLDER", "a"}), std::nullopt);
  EXPECT_EQ(folder_argument(Args{"--folder", "x"}), "x");  // the program path is an argument too
}

TEST(HarnessFolder, SavedFileMustBeExactlyOneJsonString) {
  // Escapes are undone: the doubled backslash in the JSON text becomes one backslash in the path.
  EXPECT_EQ(parse_harness_file("\"D:\\\\w\""), "D:\\w");
  // Spaces, tabs and CR/LF around the string are accepted.
  EXPECT_EQ(parse_harness_file(" \t\"a\"\r\n"), "a");
  // Each of these is rejected: a bare path, an object, three bytes before the opening quote, text
  // after the string, an empty file, a string holding a 0xFF byte, and a form feed after the
  // string, which is not among the whitespace accepted above.
  for (std::string bad : {"D:\\w", "{\"a\":1}", "\xEF\xBB\xBF\"a\"", "\"a\" x", "", "\"\xFF\"", "\"a\"\f"}) {
    EXPECT_EQ(parse_harness_file(bad), std::nullopt) << bad;
  }
}

// Each test gets a fresh FakeApp; make_folder creates a real folder under the fake root so the
// resolver's existence check passes, and file() is the saved-folder path inside the app config
// folder.
class HarnessFolderTest : public ::testing::Test {
 protected:
  FakeApp f;
  std::string file() { return *f.app.app_config_dir() + "/harness-folder.json"; }
  std::string make_folder(const std::string& name) {
    auto path = test::native_join(f.platform.root(), name);
    std::filesystem::create_directories(path);
    return path;
  }
};

TEST_F(HarnessFolderTest, ChoosesArgumentThenFileThenPicker) {
  const std::string a = make_folder("a"), b = make_folder("b"), picked = make_folder("picked");
  // Every picker call in this test answers with this folder.
  f.platform.folder_picker_answer = picked;

  // No file, no argument: the picker, whose choice is saved in the compact form.
  EXPECT_EQ(resolve_harness_folder(f.app, false).value(), picked);
  // The compact form is the quoted path with no newline after it.
  EXPECT_EQ(read_file(file()), quoted(picked));
  EXPECT_THAT(f.platform.folder_picker_titles(),
              ElementsAre("Choose your harness folder (where Claude Code should start)"));

  // A saved folder with a line break after it: used, rewritten compact.
  write_file(file(), quoted(a) + "\n");
  // A trailing newline is accepted on reading; the rewrite drops it, which shows that the file was
  // written again.
  EXPECT_EQ(resolve_harness_folder(f.app, false).value(), a);
  EXPECT_EQ(read_file(file()), quoted(a));

  // The argument wins over the file and becomes the saved folder.
  f.platform.args = {"exe", "--folder", b};
  // The argument also replaces what the file held.
  EXPECT_EQ(resolve_harness_folder(f.app, false).value(), b);
  EXPECT_EQ(read_file(file()), quoted(b));

  // An argument that is no folder goes to the picker, not to the saved folder.
  f.platform.args = {"exe", "--folder", a + "/missing"};
  // The file still holds b, yet it is not used: a bad argument sends the choice to the picker,
  // whose second call this is (the first came from the opening case).
  EXPECT_EQ(resolve_harness_folder(f.app, false).value(), picked);
  EXPECT_EQ(f.platform.folder_picker_titles().size(), 2u);
}

// A forced resolution goes straight to the picker, past both the argument and the saved file.
TEST_F(HarnessFolderTest, ForcedAlwaysAsksAndCancelLeavesTheFileAlone) {
  const std::string a = make_folder("a");
  write_file(file(), quoted(a));
  f.platform.args = {"exe", "--folder", a};
  // No answer models the user cancelling the picker.
  f.platform.folder_picker_answer = std::nullopt;
  auto result = resolve_harness_folder(f.app, true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "No harness folder selected");
  // The file keeps a, because a cancel writes nothing.
  EXPECT_EQ(read_file(file()), quoted(a));
  // One picker call: the forced one, with no fallback to the argument.
  EXPECT_EQ(f.platform.folder_picker_titles().size(), 1u);
}

TEST_F(HarnessFolderTest, EscapesThePathAndFailsWhenTheFileCannotBeWritten) {
#ifdef _WIN32
  // Windows names hold no quote nor tab; every path has its backslashes.
  const std::string odd = make_folder("q u\\o");
  // The folder name holds a backslash between its parts, and the root path adds more.
  f.platform.args = {"exe", "--folder", odd};
  ASSERT_TRUE(resolve_harness_folder(f.app, false).ok());
  // Each backslash of the path is doubled in the JSON text; the check covers the end of the string
  // through its closing quote.
  EXPECT_THAT(read_file(file()), HasSubstr("\\\\q u\\\\o\""));
#else
  // On POSIX the name may hold a quote, a backslash and a tab.
  const std::string odd = make_folder("q\"u\\o\tte");
  f.platform.args = {"exe", "--folder", odd};
  ASSERT_TRUE(resolve_harness_folder(f.app, false).ok());
  // Expected escapes: quote to \", backslash to \\, tab to \t, then the closing quote.
  EXPECT_THAT(read_file(file()), HasSubstr("q\\\"u\\\\o\\tte\""));
#endif

  // A folder where the file should be: the write fails with the OS error and
  // no folder is returned, though the folder exists.
  std::filesystem::remove(file());
  // A directory where the file should be makes the save fail.
  std::filesystem::create_directories(file());
  auto result = resolve_harness_folder(f.app, false);
  ASSERT_FALSE(result.ok());
  // The folder named by the argument exists, yet a choice that cannot be saved fails the whole
  // resolution.
  EXPECT_THAT(result.error().text, HasSubstr("(os error"));
}

// Nothing in the file's place may throw, block or be read without end: each
// is no saved folder, so the picker is shown.
TEST_F(HarnessFolderTest, UnreadableFileIsNoSavedFolder) {
  namespace fs = std::filesystem;
  // The saved folder is valid but should never be reached, since each case replaces the file.
  const std::string saved = make_folder("saved"), picked = make_folder("picked");
  f.platform.folder_picker_answer = picked;
  const std::string valid = quoted(saved);
  // Each case names an entry and a function that puts it at the file's path. The last case is a
  // valid string after 2 << 20 = 2,097,152 spaces, so it is rejected on size alone.
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a folder", [](const std::string& p) { fs::create_directories(p + "/inside"); }},
#ifndef _WIN32  // no FIFOs nor /dev/zero in the file system there
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
#endif
      {"far too large", [&valid](const std::string& p) { write_file(p, std::string(2 << 20, ' ') + valid); }},
  };
  // Every case adds exactly one expected picker call.
  std::size_t pickers = 0;
  for (const auto& c : cases) {
    // remove_all clears whatever the previous case left, including a directory.
    fs::remove_all(file());
    fs::create_directories(fs::path(file()).parent_path());
    c.make(file());
    // Running on another thread lets a read that blocks (a FIFO with no writer) or never ends
    // (/dev/zero) be caught by the 10 s timeout instead of hanging the run.
    auto resolved = std::async(std::launch::async, [this] { return resolve_harness_folder(f.app, false); });
    if (resolved.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "%s: the resolution never ended\n", c.what);
      std::abort();  // a reader stuck in the file cannot be stopped otherwise
    }
    auto result = resolved.get();
    // Every case reached the picker once more.
    EXPECT_EQ(f.platform.folder_picker_titles().size(), ++pickers) << c.what;
    // Only the folder case leaves a directory at the file's path after the resolution.
    if (fs::is_directory(file())) {
      // The picked folder cannot be saved over a folder: the OS error.
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_THAT(result.error().text, HasSubstr("(os error")) << c.what;
    } else {
      // Otherwise the picked folder was returned and saved over the odd entry.
      EXPECT_EQ(result.value(), picked) << c.what;
      EXPECT_EQ(read_file(file()), quoted(picked)) << c.what;
    }
  }
}

// The file holds UTF-8 text: a folder whose name is not UTF-8 is used for
// this launch and the saved folder stays as it was.
TEST_F(HarnessFolderTest, FolderNameThatIsNoUtf8IsUsedButNotSaved) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16, made UTF-8 before they reach the shell's core";
#endif
  // The odd folder's name holds raw bytes that the UTF-8 file cannot store; the saved folder has a
  // plain name.
  const std::string saved = make_folder("saved"), odd = make_folder("odd\xFF\xFEname");
  // The newline is kept on purpose: a compact rewrite would drop it, so an unchanged file proves
  // that nothing was written.
  const std::string before = quoted(saved) + "\n";
  write_file(file(), before);

  f.platform.args = {"exe", "--folder", odd};
  // The argument folder is used for this call only.
  EXPECT_EQ(resolve_harness_folder(f.app, false).value(), odd);
  EXPECT_EQ(read_file(file()), before);

  f.platform.args = {"exe"};
  f.platform.folder_picker_answer = odd;
  // A forced pick of the same folder is used but also not saved.
  EXPECT_EQ(resolve_harness_folder(f.app, true).value(), odd);
  EXPECT_EQ(read_file(file()), before);

  // The next plain start finds the saved folder.
  EXPECT_EQ(resolve_harness_folder(f.app, false).value(), saved);
  // The single picker call is the forced one above.
  EXPECT_EQ(f.platform.folder_picker_titles().size(), 1u);
}

// ------------------------------------------------------------ replies

TEST(PageEvents, ScriptTemplate) {
  // Keys come out sorted (path before recycled), backslashes are escaped, and the event name sits
  // in single quotes inside the script.
  EXPECT_EQ(page_event_script("vlr-recycle-result", Json{{"recycled", true}, {"path", "C:\\tmp\\a.txt"}}),
            "window.dispatchEvent(new CustomEvent('vlr-recycle-result',{detail:"
            "{\"path\":\"C:\\\\tmp\\\\a.txt\",\"recycled\":true}}))");
}

TEST(PageEvents, TwinsBuildTheSameScriptAsTheDispatcher) {
  FakeApp f;
  WindowSettings settings;
  settings.label = "main";
  auto window = f.app.build_webview_window(settings);
  ASSERT_TRUE(window.ok());
  const Json detail{{"phase", "leave"}};
  // The two helpers and the general dispatcher, called with the same name and detail, must yield
  // identical scripts; the fake window records them in call order.
  dispatch_file_drop_event(*window, detail);
  dispatch_download_event(*window, Json{{"error", "x"}});
  dispatch_page_event(*window, "vlr-file-drop", detail);
  auto fake = f.platform.window("main");
  EXPECT_THAT(fake->scripts(),
              ElementsAre("window.dispatchEvent(new CustomEvent('vlr-file-drop',{detail:{\"phase\":\"leave\"}}))",
                          "window.dispatchEvent(new CustomEvent('vlr-download',{detail:{\"error\":\"x\"}}))",
                          "window.dispatchEvent(new CustomEvent('vlr-file-drop',{detail:{\"phase\":\"leave\"}}))"));
}

class ServiceWriterTest : public ::testing::Test {
 protected:
  FakeApp f{with_states()};
  // prepare_child makes the next spawn return this fake, so the test can read its pipes and
  // process calls.
  std::shared_ptr<test::FakeChild> child = f.platform.launcher.prepare_child();

  // ASSERT_NO_FATAL_FAILURE carries a failed assertion inside the helper out to the test, which
  // then stops.
  void publish() { ASSERT_NO_FATAL_FAILURE(test::publish_fake_service(f)); }
};

TEST_F(ServiceWriterTest, WritesNothingWithoutAService) {
  send_to_service(f.app, Json{{"type", "clipboard-files"}});
  // With no published service record, nothing reaches the prepared child's pipe.
  EXPECT_EQ(child->stdin_pipe->written(), "");
}

TEST_F(ServiceWriterTest, OneCompactLineWithSortedKeys) {
  publish();
  // The keys are given unsorted; the line on the pipe has them sorted, with one newline at the
  // end.
  send_to_service(f.app, Json{{"type", "clipboard-files"}, {"requestId", "c1"},
                              {"paths", {"C:\\a.txt", "C:\\b c.txt"}}});
  EXPECT_EQ(child->stdin_pipe->written(),
            "{\"paths\":[\"C:\\\\a.txt\",\"C:\\\\b c.txt\"],\"requestId\":\"c1\",\"type\":\"clipboard-files\"}\n");
}

TEST_F(ServiceWriterTest, ConcurrentWritersGiveWholeLines) {
  publish();
  // 8 threads × 200 lines = 1,600 lines. Thread t's id is 100 + 50t copies of one letter (100 to
  // 450 chars), so an interleaved write would either break the parse or mix letters.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        send_to_service(f.app, Json{{"type", "clipboard-set-files"}, {"ok", true},
                                    {"requestId", std::string(100 + t * 50, static_cast<char>('a' + t))}});
      }
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream lines(child->stdin_pipe->written());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto parsed = parse_json_text(line);
    ASSERT_TRUE(parsed.ok()) << line;
    // Each line must parse on its own and hold exactly one writer's id.
    auto id = (*parsed)["requestId"].get<std::string>();
    EXPECT_EQ(id, std::string(id.size(), id[0]));  // never mixed with another writer's line
  }
  // No line lost or split into two.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(ServiceWriterTest, StopsAtTheFirstFailedWriteAndStaysQuiet) {
  publish();
  // Only the next write fails.
  child->stdin_pipe->fail_writes("Broken pipe (os error 32)");
  // The failed line is dropped without a retry, and nothing is reported back to the caller.
  send_to_service(f.app, Json{{"type", "x"}});
  child->stdin_pipe->fail_writes(std::nullopt);
  // Once writes succeed again, the next line goes out whole.
  send_to_service(f.app, Json{{"type", "y"}});
  EXPECT_EQ(child->stdin_pipe->written(), "{\"type\":\"y\"}\n");
}

TEST_F(ServiceWriterTest, ALineBuiltAheadGivesUpOnAFullPipeOnceTheExitIsUnderWay) {
  publish();
  // A prebuilt line gets only the newline appended.
  send_line_to_service(f.app, "{\"type\":\"a\"}");
  EXPECT_EQ(child->stdin_pipe->written(), "{\"type\":\"a\"}\n");
  // From here on the fake pipe accepts no bytes, as a pipe the service does not drain.
  child->stdin_pipe->set_full(true);
  // The exit is marked before the write is tried.
  f.app.exit_app(0);
  // 200 << 10 = 204,800 bytes, sent on its own thread so a writer that blocks is seen within 3 s.
  auto sent = std::async(std::launch::async, [&] { send_line_to_service(f.app, std::string(200 << 10, 'x')); });
  const bool returned = sent.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  child->stdin_pipe->set_full(false);  // frees a writer that waits on, so the test can end
  sent.wait();
  EXPECT_TRUE(returned) << "the writer waited on the full pipe with the Service lock held";
  // The blocked line left nothing on the pipe.
  EXPECT_EQ(child->stdin_pipe->written(), "{\"type\":\"a\"}\n");
}

// ------------------------------------------------------------ the stop sequence

TEST_F(ServiceWriterTest, StopOfAServiceThatQuitsAtOnce) {
  publish();
  // A job object is managed so the test can check that the stop clears it.
  f.app.manage(ServiceJob{std::make_unique<JobObject>()});
  // try_wait answers in turn: still running, then exited with code 0.
  child->process->script_try_wait({std::optional<int>{}, std::optional<int>{0}});
  int sleeps = 0;
  stop_service(f.app, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(100));
    ++sleeps;
  });
  // One 100 ms sleep falls between the two polls.
  EXPECT_EQ(sleeps, 1);
  // The stop begins by sending "quit" as a plain line.
  EXPECT_EQ(child->stdin_pipe->written(), "quit\n");
  EXPECT_TRUE(child->stdin_pipe->released());
  // terminate and wait still follow after the second poll saw the exit, and the process handle is
  // released last.
  EXPECT_THAT(child->process->calls(), ElementsAre("try_wait", "try_wait", "terminate:1", "wait", "release"));
  // The stop clears the child record and the job.
  EXPECT_FALSE(f.app.state<Service>().lock()->child.has_value());
  EXPECT_EQ(f.app.state<ServiceJob>().lock()->job, nullptr);
}

TEST_F(ServiceWriterTest, StopOfAServiceThatIgnoresQuitTakesEightySleeps) {
  publish();
  int sleeps = 0;
  std::vector<std::string> order;
  // Without scripted answers, try_wait keeps reporting the process as running.
  stop_service(f.app, [&](std::chrono::milliseconds) { ++sleeps; });
  // 80 polls, each followed by one sleep; at the 100 ms seen above, that is an 8 s budget before
  // the process is terminated.
  EXPECT_EQ(sleeps, 80);
  auto calls = child->process->calls();
  // 80 polls, then terminate, wait and one more call.
  ASSERT_EQ(calls.size(), 80u + 3u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "try_wait"), 80);
  EXPECT_EQ(calls[80], "terminate:1");
  EXPECT_EQ(calls[81], "wait");
  // The fake records exit code 1, the code given to terminate.
  EXPECT_EQ(child->process->exit_code(), 1);
  // A reply after the stop took the record writes nothing.
  send_to_service(f.app, Json{{"type", "late"}});
  EXPECT_EQ(child->stdin_pipe->written(), "quit\n");
}

// A real child that never reads its input, started by the system's own
// launcher, and the test's own hold on it: to kill it and to see whether it
// still runs without the child record that the test hands over.
#ifdef _WIN32
std::unique_ptr<ProcessLauncher> real_launcher() { return std::make_unique<win32::ProcessLauncherWin32>(); }

// Starts a helper program found next to the test executable; if the executable's own path cannot
// be found, the failed EXPECT is recorded and an empty folder is used.
Command never_reading_child() {
  auto self = win32::executable_path();
  EXPECT_TRUE(self.ok());
  Command command;
  command.program = path_text(fs_path(self ? *self : std::string()).parent_path() / "velloran_win32_child.exe");
  command.args = {"sleep"};
  command.no_window = true;
  return command;
}

// Holds its own handle, with terminate and wait rights, so the test can poll and kill the child
// after its record has been handed to the app.
class ProcessHold {
 public:
  explicit ProcessHold(int pid)
      : process_(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
    EXPECT_TRUE(process_) << win32::last_error_text();
  }
  void kill() { TerminateProcess(process_.get(), 1); }
  // A zero-timeout wait returns WAIT_TIMEOUT only while the process is still unsignalled, that is,
  // still running.
  bool runs() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

 private:
  win32::Handle process_;
};
#else
// The POSIX launcher, as built by the platform's factory.
std::unique_ptr<ProcessLauncher> real_launcher() { return make_posix_process_launcher(); }

// exec replaces the shell with sleep, so the pid belongs to a process that never reads its input
// for 100 s.
Command never_reading_child() {
  Command command;
  command.program = "sh";
  command.args = {"-c", "exec sleep 100"};
  return command;
}

// On POSIX the hold is only the pid.
class ProcessHold {
 public:
  explicit ProcessHold(int pid) : pid_(pid) {}
  // SIGKILL cannot be caught, so the child ends whatever it is doing.
  void kill() { ::kill(pid_, SIGKILL); }
  // Signal 0 only checks the pid, and it succeeds until the process has been reaped.
  bool runs() const { return ::kill(pid_, 0) == 0; }

 private:
  int pid_;
};
#endif

TEST(StopSequence, EndsAServiceThatNeverReadsItsInputWhileARepliesWriterWaitsOnTheFullPipe) {
  FakeApp f{with_states()};
  auto launcher = real_launcher();
  Command command = never_reading_child();
  // A piped input is what the writer fills.
  command.pipe_stdin = true;
  auto spawned = launcher->spawn(command);
  ASSERT_TRUE(spawned) << spawned.error().text;
  // The hold is taken while the pid can still be read, before the process moves into the Service
  // record.
  ProcessHold service(spawned->process->pid());
  f.app.state<Service>().lock()->child = ServiceChild{std::move(spawned->process), std::move(spawned->stdin_pipe)};

  // More than the pipe holds: the writer waits on it with the Service lock held.
  std::thread writer([&] { send_to_service(f.app, Json{{"type", "x"}, {"data", std::string(4 << 20, 'x')}}); });
  // 200 ms lets the writer get into its blocked write before the stop begins; nothing else orders
  // the two threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The exit is marked first, and the stop runs on its own thread so that a hang shows within 5 s.
  f.app.exit_app(0);
  int sleeps = 0;
  auto stop = std::async(std::launch::async,
                         [&] { stop_service(f.app, [&](std::chrono::milliseconds) { ++sleeps; }); });
  if (stop.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    service.kill();  // frees the writer, so the test can end
    stop.wait();
    writer.join();
    FAIL() << "the stop waited behind the blocked writer";
  }
  // The writer returns once the stop has ended the child.
  writer.join();
  EXPECT_EQ(sleeps, 80);  // "quit" never fitted; the service was terminated
  EXPECT_FALSE(f.app.state<Service>().lock()->child.has_value());
  // The child may take a moment to vanish after it is terminated, so it is polled for up to 3 s in
  // 10 ms steps.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (service.runs() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(service.runs()) << "the service still runs";
}

TEST(StopSequence, NothingToStopWithoutAService) {
  FakeApp f{with_states()};
  // The sleep callback fails the test if it is ever called.
  stop_service(f.app, [](std::chrono::milliseconds) { ADD_FAILURE() << "no sleep expected"; });
  // No service record means no process calls at all.
  EXPECT_TRUE(f.platform.launcher.events().empty());
}

// ------------------------------------------------------------ set-up

TEST(ServicePaths, PackagedWhenRuntimeNodeIsAFile) {
#ifdef _WIN32
  // The repo paths need not exist; only the runtime folder is examined.
  const std::string node_file = "node.exe", repo = "C:\\repo";
#else
  const std::string node_file = "node", repo = "/repo";
#endif
  const std::string dir = test::make_temp_folder("velloran-paths");
  ASSERT_FALSE(dir.empty());
  const std::string runtime = test::native_join(dir, "runtime");
  const std::string sep(test::kSeparator);
  std::filesystem::create_directories(runtime + sep + node_file);  // a folder of that name does not count
  // Development layout: node is named bare, and the script and UI are under the repo.
  auto dev = service_paths(dir, repo);
  EXPECT_EQ(dev.node, "node");
  EXPECT_EQ(dev.script, repo + sep + "desktop/service/main.mjs");
  EXPECT_EQ(dev.ui, repo + sep + "dist");

  std::filesystem::remove(runtime + sep + node_file);
  // An empty file is enough to count as the packaged runtime.
  write_file(runtime + sep + node_file, "");
  auto packaged = service_paths("\\\\?\\" + dir, repo);
  EXPECT_EQ(packaged.node, runtime + sep + node_file);
  EXPECT_EQ(packaged.script, runtime + sep + "service/main.mjs");
  EXPECT_EQ(packaged.ui, runtime + sep + "ui");
  std::filesystem::remove_all(dir);
}

TEST(SetUp, QuitArgumentEndsAtOnce) {
  // The quit switch works both before and after the folder switch.
  for (auto args : {std::vector<std::string>{"exe", "--folder", "/", "--quit"},
                    std::vector<std::string>{"exe", "--quit", "--folder", "/"}}) {
    FakeApp f{with_states()};
    f.platform.args = args;
    // Set-up succeeds but only marks the exit: no child, no picker, no tray and no data folder.
    ASSERT_TRUE(setup_app(f.app, service_hooks()).ok());
    EXPECT_TRUE(f.app.exit_under_way());
    EXPECT_TRUE(f.platform.launcher.children().empty());
    EXPECT_TRUE(f.platform.folder_picker_titles().empty());
    EXPECT_EQ(f.platform.tray(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(f.platform.root() + "/data"));
  }
  // Different case, missing dashes and a trailing space make these ordinary arguments.
  for (std::string near_miss : {"--QUIT", "quit", "-quit", "--quit "}) {
    FakeApp f{with_states()};
    f.platform.args = {"exe", near_miss};
    // A cancelled picker yields this error, which proves that set-up went on to the folder step.
    f.platform.folder_picker_answer = std::nullopt;
    EXPECT_EQ(setup_app(f.app, service_hooks()).error().text, "No harness folder selected") << near_miss;
    EXPECT_FALSE(f.app.exit_under_way());
  }
}

class SetUpTest : public ::testing::Test {
 protected:
  FakeApp f{with_states()};
  std::shared_ptr<test::FakeChild> child = f.platform.launcher.prepare_child();
  std::string harness;

  void SetUp() override {
    // The folder name contains a space, so an unquoted argument would break.
    harness = f.platform.root() + "/harness folder";
    std::filesystem::create_directories(harness);
    f.platform.args = {"exe", "--folder", harness};
  }
  void TearDown() override {
    child->stdout_pipe->end();  // lets the reader thread finish
    // Waits up to 500 × 2 ms = 1 s for the reader to release the output pipe before the fake is
    // destroyed.
    for (int i = 0; i < 500 && !child->stdout_pipe->released(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST_F(SetUpTest, StartsTheServiceWithItsCommandLine) {
  auto status = setup_app(f.app, service_hooks());
  ASSERT_TRUE(status.ok()) << status.error().text;
  const Command& command = child->command;
  // The state folder lives under the app's local data folder.
  const std::string state = test::native_join(*f.app.app_local_data_dir(), "state");
  const std::string checkout = std::string(VELLORAN_CHECKOUT_DIR) + std::string(test::kSeparator);
  // The bare name, because the checkout has no runtime node file.
  EXPECT_EQ(command.program, "node");
  // The arguments come in a fixed order: script, brand, repo, ui, state.
  EXPECT_THAT(command.args, ElementsAre(checkout + "desktop/service/main.mjs", "--brand", "Velloran", "--repo",
                                        harness, "--ui", checkout + "dist", "--state", state));
  // The service starts inside the harness folder.
  EXPECT_EQ(command.working_dir, harness);
  // The only environment entry is the shell's own pid.
  EXPECT_THAT(command.env,
              ElementsAre(std::pair<std::string, std::string>("VELLORAN_PARENT_PID",
                                                              std::to_string(f.platform.process_id()))));
  EXPECT_TRUE(command.pipe_stdin && command.pipe_stdout && command.no_window);
  // Output goes to service.log in the app log folder.
  EXPECT_THAT(f.platform.launcher.opened_logs(), ElementsAre(test::native_join(*f.app.app_log_dir(), "service.log")));
  // Set-up creates the state folder before the launch.
  EXPECT_TRUE(std::filesystem::is_directory(state));
  EXPECT_TRUE(f.app.state<Service>().lock()->child.has_value());
  ASSERT_NE(f.app.try_state<ServiceJob>(), nullptr);
  ASSERT_NE(f.platform.tray(), nullptr);
  EXPECT_EQ(f.platform.tray()->tooltip, "Velloran");
  // Set-up starts exactly one thread, with a stack of 2 × 1024 × 1024 = 2,097,152 bytes.
  auto threads = f.platform.thread_specs();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].stack_size, 2u * 1024 * 1024);
}

TEST_F(SetUpTest, AJobThatCannotBeMadeEndsTheService) {
  // The child spawns, but attaching it to a job fails.
  f.platform.launcher.fail_attach_job("Operation not permitted (os error 1)");
  auto status = setup_app(f.app, service_hooks());
  ASSERT_FALSE(status.ok());
  // The OS text is passed through unchanged.
  EXPECT_EQ(status.error().text, "Operation not permitted (os error 1)");
  // The already-running child is terminated with code 1.
  EXPECT_THAT(child->process->calls(), ::testing::Contains("terminate:1"));
  EXPECT_TRUE(child->process->exit_code().has_value());
  // Neither a job state nor a child record is left behind.
  EXPECT_EQ(f.app.try_state<ServiceJob>(), nullptr);
  EXPECT_FALSE(f.app.state<Service>().lock()->child.has_value());
}

TEST_F(SetUpTest, FailuresBeforeTheStartLeaveNoProcess) {
  // A failed spawn returns the OS text, and nothing starts.
  f.platform.launcher.fail_spawn("No such file or directory (os error 2)");
  EXPECT_EQ(setup_app(f.app, service_hooks()).error().text, "No such file or directory (os error 2)");
  f.platform.launcher.fail_spawn(std::nullopt);
  // On a second run the spawn succeeds and the tray fails.
  f.platform.tray_failure = "no tray";
  EXPECT_EQ(setup_app(f.app, service_hooks()).error().text, "no tray");
  // The service keeps running in its job; the test ends its output.
  EXPECT_EQ(f.platform.launcher.children().size(), 1u);
}

// ------------------------------------------------------------ the reader

// Runs the whole shell loop on the test thread (set-up, the reader, the
// hand-over, the exit) while a driver thread plays the service.
class ReaderTest : public SetUpTest {
 protected:
  // Puts a built window into MainView so that requests from the service have a window to act on.
  void open_main_view() {
    WindowSettings settings;
    settings.label = "main";
    auto window = f.app.build_webview_window(settings);
    f.app.state<MainView>().lock()->window = *window;
  }
  // Waits up to 5,000 × 1 ms for the reader to let go of the output pipe.
  bool wait_released() {
    for (int i = 0; i < 5000 && !child->stdout_pipe->released(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return child->stdout_pipe->released();
  }
  // The service ends with its output; unless the reader ends the shell
  // itself, the shell is then asked to exit.
  int run(const std::function<void()>& play, bool ask_exit = true) {
    // The driver plays the lines, ends the output, waits for the reader to let go, exits the
    // process, and only then may ask the app to exit.
    std::thread driver([&] {
      play();
      child->stdout_pipe->end();
      EXPECT_TRUE(wait_released());
      child->process->exit(0);
      // Tests pass false when the end of the output itself ends the shell with code 1.
      if (ask_exit) f.app.exit_app(0);
    });
    // The hook records Ready and forwards every event to the shell's own handler.
    int code = run_event_loop(f.app, [this](App& app, const RunEvent& event) {
      if (event.kind == RunEvent::Kind::Ready) ready_seen = true;
      on_run_event(app, event);
    });
    driver.join();
    return code;
  }
  bool ready_seen = false;
};

TEST_F(ReaderTest, EndOfOutputBeforeTheWindowShowsTheBoxAndExitsWithOne) {
  // false: the reader ends the shell itself here, with code 1.
  EXPECT_EQ(run([&] {
    // Before "ready" a title has no window to change.
    child->stdout_pipe->feed("{\"type\":\"title\",\"title\":\"x\"}\n");
  }, false), 1);
  auto boxes = f.platform.message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Velloran service did not start");
  // The folder where this platform keeps the log, which the set-up made;
  // on Windows the text names it as the fixed %LOCALAPPDATA% form.
  const std::string log_dir = *f.app.app_log_dir();
  // Set-up made the log folder that the text names.
  EXPECT_TRUE(std::filesystem::is_directory(log_dir));
#ifdef _WIN32
  // Windows shows this fixed environment-variable form, not the expanded path.
  const std::string named = "%LOCALAPPDATA%\\velloran.workspace\\logs";
#else
  const std::string named = log_dir;
#endif
  EXPECT_EQ(boxes[0].text, "The local service stopped before the window opened. See service.log in " + named + ".");
  // The box is informational.
  EXPECT_EQ(boxes[0].level, MessageLevel::Info);
  // The loop reached Ready before the box.
  EXPECT_TRUE(ready_seen);
  // The stop ran on exit and sent "quit".
  EXPECT_EQ(child->stdin_pipe->written(), "quit\n");
}

TEST_F(ReaderTest, TitlesInOrderUntilInvalidUtf8EndsTheReading) {
  open_main_view();
  EXPECT_EQ(run([&] {
    // A CRLF line end, then a line cut across two feeds.
    child->stdout_pipe->feed("{\"type\":\"title\",\"title\":\"one\"}\r\n{\"type\":\"ti");
    // The cut line completes with an empty title; per the test name, the line with the 0xC0 byte
    // ends the reading, so "three" is never applied.
    child->stdout_pipe->feed("tle\",\"title\":\"\"}\n{\"type\":\"title\",\"title\":\"\xC0\"}\n");
    child->stdout_pipe->feed("{\"type\":\"title\",\"title\":\"three\"}\n");
  }), 0);
  auto calls = f.platform.window("main")->calls();
  std::vector<std::string> titles;
  for (auto& c : calls) {
    if (c.starts_with("set_title")) titles.push_back(c);
  }
  EXPECT_THAT(titles, ElementsAre("set_title:one", "set_title"));  // the empty title too
  EXPECT_TRUE(f.platform.message_boxes().empty());  // a main view exists: the shell runs on
}

// Waits until the reader stops taking bytes from the pipe; what is left unread.
std::size_t unread_once_stuck(test::FakeInputPipe& pipe) {
  // Starts at SIZE_MAX so the first sample can never count as quiet.
  std::size_t last = SIZE_MAX;
  // Stuck means 20 equal samples in a row, each 5 ms apart (100 ms of quiet); after 1,000 samples
  // (about 5 s) the last count is returned anyway.
  for (int quiet = 0, i = 0; quiet < 20 && i < 1000; ++i) {
    std::size_t now = pipe.unread_bytes();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return last;
}

// Distinct titles t0 to tN-1, so both the order and any loss can be checked.
std::string title_flood(int lines) {
  std::string flood;
  for (int i = 0; i < lines; ++i) flood += "{\"type\":\"title\",\"title\":\"t" + std::to_string(i) + "\"}\n";
  return flood;
}

TEST_F(ReaderTest, AFloodOfRequestsWaitsInThePipeWhileTheLoopIsBehind) {
  open_main_view();
  constexpr int kLines = 5000;
  const std::string flood = title_flood(kLines);
  std::size_t unread_while_busy = 0;
  std::thread driver;
  // The flood is fed inside the Ready handler, so the loop stays busy on the test thread while the
  // reader fills up.
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) {
      child->stdout_pipe->feed(flood);
      // The loop is busy here: the reader must stop once enough is waiting.
      unread_while_busy = unread_once_stuck(*child->stdout_pipe);
      // The driver starts from inside the handler, once the stall has been measured.
      driver = std::thread([&] {
        child->stdout_pipe->end();
        EXPECT_TRUE(wait_released());
        child->process->exit(0);
        f.app.exit_app(0);
      });
    }
    on_run_event(app, event);
  });
  driver.join();
  EXPECT_EQ(code, 0);
  // More than half the flood was still in the pipe while the loop was blocked.
  EXPECT_GT(unread_while_busy, flood.size() / 2) << "the reader ran ahead of the busy loop";
  std::vector<std::string> titles;
  for (auto& c : f.platform.window("main")->calls()) {
    // substr(10) strips the 10 characters of "set_title:".
    if (c.starts_with("set_title:")) titles.push_back(c.substr(10));
  }
  ASSERT_EQ(titles.size(), static_cast<std::size_t>(kLines));
  // Every title arrives exactly once and in order.
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(titles[i], "t" + std::to_string(i));
}

TEST_F(ReaderTest, AReaderHeldBackByTheLoopGoesOnOnceTheLoopHasEnded) {
  open_main_view();
  const std::string flood = title_flood(5000);
  std::size_t unread_while_busy = 0;
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) {
      child->stdout_pipe->feed(flood);
      unread_while_busy = unread_once_stuck(*child->stdout_pipe);
      child->stdout_pipe->end();
      child->process->exit(0);
      app.exit_app(0);  // the loop ends with the reader waiting for it
    }
    on_run_event(app, event);
  });
  EXPECT_EQ(code, 0);
  // The reader was stalled with bytes still unread when the loop ended.
  EXPECT_GT(unread_while_busy, 0u);
  // Its hand-overs now fail at once: it reads to the end and lets go of the pipe.
  EXPECT_TRUE(wait_released());
}

TEST_F(ReaderTest, AReaderHeldBackWhileADialogHoldsTheTasksGoesOnWhenItCloses) {
  open_main_view();
  const std::string flood = title_flood(3000);
  // Message boxes stay open until the test closes them.
  f.platform.hold_message_boxes(true);
  std::thread closer;
  // Runs when the loop shows its box: feeds the flood, then a closer thread waits for the reader
  // to stall while the box holds the loop's tasks.
  f.platform.on_message_box = [&](std::size_t index) {
    child->stdout_pipe->feed(flood);
    closer = std::thread([&, index] {
      EXPECT_GT(unread_once_stuck(*child->stdout_pipe), 0u);
      // Closing the box lets the loop take the reader's hand-overs again.
      f.platform.close_message_box(index);
      child->stdout_pipe->end();
      EXPECT_TRUE(wait_released());
      child->process->exit(0);
      f.app.exit_app(0);
    });
  };
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) {
      // The loop shows its own box from Ready.
      app.show_message_dialog(MessageBoxSpec{"a box of the loop", "", MessageLevel::Info});
    }
    on_run_event(app, event);
  });
  closer.join();
  EXPECT_EQ(code, 0);
  std::size_t titles = 0;
  for (auto& c : f.platform.window("main")->calls()) titles += c.starts_with("set_title:") ? 1 : 0;
  // All 3,000 titles were applied after the box closed.
  EXPECT_EQ(titles, 3000u);
}

// Whether the main window has the focus; a whole shell run each.
class ReaderAttentionTest : public ReaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderAttentionTest, OnlyWhenTheWindowHasNoFocus) {
  const bool focused = GetParam();
  open_main_view();
  auto fake = f.platform.window("main");
  // The fake window reports the focus given by the parameter.
  fake->facts.focused = focused;
  EXPECT_EQ(run([&] { child->stdout_pipe->feed("{\"type\":\"attention\"}\n"); }), 0);
  // The focus is queried in both cases.
  EXPECT_THAT(fake->calls(), ::testing::Contains("is_focused"));
  // Attention is requested only when the window has no focus.
  EXPECT_EQ(std::ranges::count(fake->calls(), std::string("request_user_attention")), focused ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Focus, ReaderAttentionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two runs after the focus state.
                           return info.param ? std::string("Focused") : std::string("NotFocused");
                         });

TEST_F(ReaderTest, RevealAndOpenUrlNeedNoWindow) {
  // A path that does not exist.
  const std::string missing = harness + "/missing file";
  // Without a window the end of the output ends the shell with 1, after the requests.
  EXPECT_EQ(run([&] {
    // Two reveals and two links, with no window open.
    child->stdout_pipe->feed(to_json(Json{{"type", "reveal"}, {"path", harness}}) + "\n" +
                             to_json(Json{{"type", "reveal"}, {"path", missing}}) + "\n" +
                             "{\"type\":\"open-url\",\"url\":\"mailto:a@b.c\"}\n"
                             "{\"type\":\"open-url\",\"url\":\"HTTPS://Example.COM/x\"}\n");
  }, false), 1);
  // Each reveal is recorded with its path, flagged true for the existing folder and false for the
  // missing file.
  EXPECT_THAT(f.platform.revealed(), ElementsAre(std::pair<std::string, bool>(harness, true),
                                                 std::pair<std::string, bool>(missing, false)));
  // The link is opened on a worker of its own.
  for (int i = 0; i < 2000 && f.platform.opened_links().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Only the https link is opened, its scheme and host lowercased and its path kept; the mailto
  // link is not opened.
  EXPECT_THAT(f.platform.opened_links(), ElementsAre("https://example.com/x"));
}

TEST(EndOfOutput, NoBoxWhileAnExitIsUnderWay) {
  FakeApp f{with_states()};
  // The exit is marked before the reader runs.
  f.app.exit_app(0);
  auto child = f.platform.launcher.prepare_child();
  Command command;
  command.pipe_stdout = true;
  // Spawned through the fake launcher, which hands over the prepared child's output pipe.
  auto spawned = f.platform.launcher.spawn(command);
  // The output ends at once, before the reader loop starts.
  child->stdout_pipe->end();
  ServiceReaderJob job{f.app, std::move(spawned->stdout_pipe), service_hooks()};
  // The reader loop runs directly on the test thread.
  run_service_message_loop(job);
  EXPECT_TRUE(f.platform.message_boxes().empty());
  // Even with no box shown, the reader lets go of the pipe.
  EXPECT_TRUE(child->stdout_pipe->released());
}

// ------------------------------------------------------------ second launch and tray

TEST(RestartArguments, DropEveryFolderSwitchWithItsValue) {
  // Every "--folder" is removed together with the value after it, and the program path is dropped.
  EXPECT_THAT(restart_arguments({"exe", "--folder", "/a", "-x", "--folder", "/b"}), ElementsAre("-x"));
  EXPECT_THAT(restart_arguments({"exe", "--folder", "/a", "--folder", "/b", "--folder", "/c", "y"}),
              ElementsAre("y"));
  // A switch in the last position is dropped alone.
  EXPECT_THAT(restart_arguments({"exe", "x", "--folder"}), ElementsAre("x"));
  // Only the exact lowercase switch matches; "--folder=/b" is kept as it is.
  EXPECT_THAT(restart_arguments({"exe", "--Folder", "/a", "--folder=/b"}),
              ElementsAre("--Folder", "/a", "--folder=/b"));
  EXPECT_THAT(restart_arguments({"exe", "a", "b"}), ElementsAre("a", "b"));
}

TEST(Tray, MenuAndIconHandlers) {
  auto items = tray_menu_items();
  // Four items; the third has an empty id.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, "show");
  EXPECT_EQ(items[0].text, "Show Velloran");
  EXPECT_EQ(items[1].id, "folder");
  EXPECT_EQ(items[1].text, "Change harness folder\xE2\x80\xA6");
  EXPECT_EQ(items[2].id, "");
  EXPECT_EQ(items[3].id, "quit");
  EXPECT_EQ(items[3].text, "Quit and stop terminals");

  FakeApp f{with_states()};
  WindowSettings settings;
  settings.label = "main";
  auto window = f.app.build_webview_window(settings);
  f.app.state<MainView>().lock()->window = *window;
  auto fake = f.platform.window("main");
  using E = TrayIconEvent;
  // Of these events, only a left click on release shows the window.
  struct Case {
    E event;
    bool shows;
  } cases[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Released}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Pressed}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Released}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Released}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Released}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Released}, false},
      {{E::Kind::Move, E::Button::Left, E::ButtonState::Released}, false},
      {{E::Kind::Leave, E::Button::Left, E::ButtonState::Released}, false},
  };
  for (const auto& c : cases) {
    // Only the calls added by this event are compared.
    auto before = fake->calls().size();
    on_tray_icon_event(f.app, c.event);
    auto calls = fake->calls();
    std::vector<std::string> added(calls.begin() + before, calls.end());
    if (c.shows) {
      // The window is shown, unminimized and focused, in that order.
      EXPECT_THAT(added, ElementsAre("show", "unminimize", "set_focus"));
    } else {
      EXPECT_TRUE(added.empty());
    }
  }
  // Menu ids are matched case-sensitively.
  on_tray_menu_event(f.app, "Quit");
  EXPECT_FALSE(f.app.exit_under_way());
  on_tray_menu_event(f.app, "quit");
  EXPECT_TRUE(f.app.exit_under_way());
}

// Tray events that arrive while a dialog of the event loop is open: the
// toolkit delivers them inside the dialog's nested loop, played here by a
// wake-up posted while the dialog is shown.
FakeApp::Configure with_tray_only() { return test::with_shell_states(build_tray); }

TEST(TrayWhileADialogIsOpen, EventsWaitUntilTheFolderPickerCloses) {
  FakeApp f{with_tray_only()};
  // Pickers stay open until the test answers them.
  f.platform.hold_folder_pickers(true);
  std::vector<std::string> seen;
  // Runs when a picker opens; the posted wake-up plays the tray clicks inside the dialog's nested
  // loop.
  f.platform.on_folder_picker = [&] {
    f.platform.wake_loop([&] {
      f.platform.tray()->on_menu("folder");  // a second "Change harness folder…"
      f.platform.tray()->on_menu("quit");
      // Records whether the quit has already taken effect while the picker is still open.
      seen.push_back(f.app.exit_under_way() ? "quit ran inside the picker" : "quit waits");
      // Cancels the open picker, which lets the waiting clicks run.
      f.platform.answer_folder_picker(std::nullopt);
    });
  };
  int code = run_event_loop(f.app, [&](App&, const RunEvent& event) {
    // The first "folder" click comes from Ready.
    if (event.kind == RunEvent::Kind::Ready) f.platform.tray()->on_menu("folder");
  });
  EXPECT_EQ(code, 0);
  // The second picker opened only once the first had closed; the first
  // "quit", waiting behind it, then ended the loop.
  EXPECT_THAT(seen, ElementsAre("quit waits", "quit waits"));
  // Two pickers: the one from Ready and the second click's own.
  EXPECT_EQ(f.platform.folder_picker_titles().size(), 2u);
}

TEST(TrayWhileADialogIsOpen, QuitWhileTheCouldNotOpenBoxIsShownKeepsExitCode1) {
  FakeApp f{with_tray_only()};
  // Building the window fails, so opening it shows the could-not-open box.
  f.platform.build_window_failure = "no window for you";
  f.platform.hold_message_boxes(true);
  bool quit_waited = false;
  f.platform.on_message_box = [&](std::size_t index) {
    f.platform.wake_loop([&, index] {
      f.platform.tray()->on_menu("quit");
      // True when the quit has not yet taken effect while the box is open.
      quit_waited = !f.app.exit_under_way();
      f.platform.close_message_box(index);
    });
  };
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    // Asks the loop to open the main window, which fails as set above.
    if (event.kind == RunEvent::Kind::Ready) open_main_window(OpenMainWindowTask{app, "http://127.0.0.1:9/"});
  });
  ASSERT_EQ(f.platform.message_boxes().size(), 1u);
  // Exactly one box, titled as the failure to open.
  EXPECT_EQ(f.platform.message_boxes()[0].title, "Velloran could not open");
  EXPECT_TRUE(quit_waited);
  // The quit clicked during the box does not replace exit code 1.
  EXPECT_EQ(code, 1);
}

TEST(TrayWhileADialogIsOpen, ClicksOutsideADialogRunAtOnce) {
  FakeApp f{with_tray_only()};
  // Builds the tray directly; with no dialog open, a click takes effect at once.
  ASSERT_TRUE(build_tray(f.app));
  f.platform.tray()->on_menu("quit");
  EXPECT_TRUE(f.app.exit_under_way());
}

}  // namespace
}  // namespace velloran
