// The Windows backend under Wine: real processes, pipes, the job, the
// clipboard, the known folders, threads and the message loop.
// clang-format off
#include <windows.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>
#include <aclapi.h>
// clang-format on
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "platform/hdrop.h"
#include "file_drop/virtual_files.h"
#include "clipboard/clipboard_files.h"
#include "platform/win32/clipboard.h"
#include "platform/win32/drag.h"
#include "platform/win32/drop.h"
#include "shell_ops/drag_out.h"
#include "platform/win32/process.h"
#include "platform/win32/monitors.h"
#include "platform/win32/opener.h"
#include "platform/win32/shell_ops.h"
#include "platform/win32/single_instance.h"
#include "platform/win32/system.h"
#include "platform/win32/tray.h"
#include "platform/win32/win32_util.h"
#include "support/fake_drop.h"
#include "support/os_texts.h"

namespace velloran {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Path of the helper child program, expected beside the running test executable. It uses EXPECT
// rather than ASSERT because gtest's fatal assertions only compile in functions that return void.
std::string child_program() {
  auto self = win32::executable_path();
  EXPECT_TRUE(self.ok());
  return path_text(fs_path(*self).parent_path() / "velloran_win32_child.exe");
}

// Reads in 1 KiB pieces until the stream returns anything but Data. An End result is the normal
// finish; any other kind fails the test and prints its error text. The text gathered so far is
// returned either way.
std::string read_all(InputStream& in) {
  std::string text;
  char buffer[1024];
  for (;;) {
    const ReadResult got = in.read(buffer);
    if (got.kind != ReadResult::Kind::Data) {
      EXPECT_EQ(got.kind, ReadResult::Kind::End) << got.error;
      return text;
    }
    text.append(buffer, got.size);
  }
}

// "<description> (0x89ABCDEF)" or "0x89ABCDEF" alone.
bool in_com_error_form(const std::string& text) {
  // A code is exactly ten characters: "0x" followed by eight upper-case hexadecimal digits.
  // Lower-case digits or fewer digits are rejected.
  auto is_code = [](std::string_view code) {
    return code.size() == 10 && code.starts_with("0x") &&
           code.substr(2).find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
  };
  if (is_code(text)) return true;
  // With a description, the last 13 characters must be a space, "(", the ten-character code and
  // ")". A length above 13 demands at least one description character before them; for example "x
  // (0x80070002)" has 14 characters and passes.
  return text.size() > 13 && text.ends_with(")") && text[text.size() - 13] == ' ' &&
         text[text.size() - 12] == '(' && is_code(std::string_view(text).substr(text.size() - 11, 10));
}

// ------------------------------------------------------------ error texts

TEST(Win32Errors, SystemMessageThenTheNumber) {
  // The expected text is built independently from FormatMessageW, so both the wording and the
  // appended number are checked.
  wchar_t expected[512];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), expected, 512,
                                 nullptr);
  ASSERT_GT(n, 0u);
  // FormatMessageW ends system messages with CR LF. They are stripped here because os_error_text
  // must hold no line breaks.
  std::wstring message(expected, n);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  const std::string text = os_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(text, win32::narrow(message) + " (os error 2)");
  // No CR or LF may remain. For the code below that has no message, 0x3FFF1234 appears in decimal
  // as 1073680948, so the number in the text is decimal.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  // A number the system has no message for: the number alone.
  EXPECT_EQ(os_error_text(0x3FFF1234), "(os error 1073680948)");
  // last_error_text reads the calling thread's last error, so setting it just before the call pins
  // which code is worded.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(win32::last_error_text(), os_error_text(ERROR_ACCESS_DENIED));
  EXPECT_THAT(win32::last_error_text(), EndsWith(" (os error 5)"));
}

// Wine, where a few calls behave otherwise than on Windows.
bool under_wine() {
  // Wine's ntdll exports wine_get_version and Windows' does not, so finding the export is the
  // whole test.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(Win32Errors, ComDescriptionThenTheCode) {
  // The system's description where it has one (Wine has none for some
  // codes that Windows describes).
  for (const HRESULT code : {E_NOINTERFACE, E_ACCESSDENIED, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), E_FAIL}) {
    wchar_t description[512];
    // Trailing CR, LF and spaces are cut before the code is appended. When the system has no
    // description, n stays 0 and the expected text is the code alone.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), description, 512,
                             nullptr);
    while (n > 0 && (description[n - 1] == L'\n' || description[n - 1] == L'\r' || description[n - 1] == L' ')) --n;
    char hex[16];
    // "%08X" gives eight upper-case digits with leading zeros, the form in_com_error_form accepts.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    const std::string expected = n > 0 ? win32::narrow(std::wstring(description, n)) + " (" + hex + ")" : hex;
    const std::string text = win32::com_error_text(code);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  }
  // HRESULT_FROM_WIN32 sets the failure bit and facility 7 on code 2, giving 0x80070002.
  EXPECT_THAT(win32::com_error_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), EndsWith("(0x80070002)"));
  // No description: the code alone, eight upper-case digits.
  EXPECT_EQ(win32::com_error_text(static_cast<HRESULT>(0xA00BCDEFu)), "0xA00BCDEF");
}

TEST(Win32Errors, LibraryErrorsReadAsTheSystemsNumbers) {
  // A portable errc value must come out as the matching system number's text, not the generic
  // category's own message.
  EXPECT_EQ(error_code_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            os_error_text(ERROR_FILE_NOT_FOUND));
  // A system_category code passes through as the system number it already is.
  EXPECT_EQ(error_code_text(std::error_code(ERROR_SHARING_VIOLATION, std::system_category())),
            os_error_text(ERROR_SHARING_VIOLATION));
}

// ------------------------------------------------------------ argument quoting

const std::vector<std::string> kAwkwardArguments = {
    "plain", "", "two words", "tab\there", "\"quoted\"", "back\\slash", "trailing\\", "trailing space\\",
    "\\\\server\\share\\", "a\\\"b", "a\\\\\"b", "\"", "\\", "--flag=C:\\Program Files\\x", "caf\xC3\xA9 \xE2\x82\xAC",
    "line\nfeed", "%PATH%", "^&|<>",
};

TEST(Win32Processes, QuotingRoundTripsThroughCommandLineToArgvW) {
  // kAwkwardArguments covers what CommandLineToArgvW treats specially: empty arguments, blanks and
  // tabs, embedded quotes, backslash runs before a quote or at the end, a UNC root, non-ASCII
  // UTF-8, a newline, and characters only cmd.exe reacts to.
  const std::wstring line = win32::command_line("C:\\Program Files\\app.exe", kAwkwardArguments);
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(argv, nullptr);
  // argv[0] is the program, so the count is one more than the arguments. The built line is printed
  // on failure.
  ASSERT_EQ(count, static_cast<int>(kAwkwardArguments.size()) + 1) << win32::narrow(line);
  EXPECT_EQ(std::wstring(argv[0]), L"C:\\Program Files\\app.exe");
  for (std::size_t i = 0; i < kAwkwardArguments.size(); ++i) {
    EXPECT_EQ(win32::narrow(argv[i + 1]), kAwkwardArguments[i]) << i;
  }
  LocalFree(argv);
  // An argument with no blanks or quotes stays bare. An empty one becomes "" so that it still
  // counts as an argument.
  EXPECT_EQ(win32::quote_argument(L"simple"), L"simple");
  EXPECT_EQ(win32::quote_argument(L""), L"\"\"");
  EXPECT_EQ(win32::quote_argument(L"a b\\"), L"\"a b\\\\\"");
  // A backslash followed by a quote: the backslash is doubled and the quote escaped, giving three
  // backslashes before the quote inside the wrapping quotes.
  EXPECT_EQ(win32::quote_argument(L"a\\\"b"), L"\"a\\\\\\\"b\"");
}

// This time the line goes through a real process start and the child's own parsing, not only
// CommandLineToArgvW.
TEST(Win32Processes, AChildReadsTheArgumentsBackAsTheyWere) {
  win32::ProcessLauncherWin32 launcher;
  Command command;
  command.program = child_program();
  // "args" is the child's mode word; the arguments under test follow it.
  command.args = {"args"};
  command.args.insert(command.args.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  command.pipe_stdout = true;
  command.no_window = true;
  auto child = launcher.spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().text;
  const std::string bytes = read_all(*child->stdout_pipe);
  EXPECT_EQ(*child->process->wait(), 0);
  std::vector<std::string> got;
  // The child writes each argument back as UTF-16 ending in a NUL unit. The bytes are read as
  // wchar_t units, two bytes each on Windows, and split at every NUL. An empty argument shows as
  // two adjacent NULs.
  std::wstring units(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  for (std::size_t at = 0; at < units.size();) {
    const std::size_t end = units.find(L'\0', at);
    got.push_back(win32::narrow(std::wstring_view(units).substr(at, end - at)));
    at = end + 1;
  }
  EXPECT_EQ(got, kAwkwardArguments);
}

// ------------------------------------------------------------ child processes

class Win32ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary folder. TearDown removes it with the error_code overload,
    // so a failed removal does not throw.
    folder = test::make_temp_folder("velloran-win32");
    ASSERT_FALSE(folder.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(fs_path(folder), ec);
  }
  std::string folder;
  win32::ProcessLauncherWin32 launcher;
};

TEST_F(Win32ChildTest, PipesForInputAndOutputTheLogAppendedAsStandardError) {
  const std::string log_path = folder + "\\service.log";
  // Seeded with a line so the test can tell appending from truncation.
  std::ofstream(fs_path(log_path), std::ios::binary) << "before\n";
  // The child's "echo" mode copies its input to its output and writes "to the log" to its standard
  // error, which is this file.
  auto log = launcher.open_log_for_append(log_path);
  ASSERT_TRUE(log.ok()) << log.error().text;
  Command command;
  command.program = child_program();
  command.args = {"echo"};
  command.pipe_stdin = command.pipe_stdout = true;
  command.stderr_file = *log;
  command.no_window = true;
  auto child = launcher.spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().text;
  EXPECT_GT(child->process->pid(), 0);
  ASSERT_TRUE(child->stdin_pipe->write_all("quit\nline two\n").ok());
  child->stdin_pipe.reset();  // the end of its input
  EXPECT_EQ(read_all(*child->stdout_pipe), "quit\nline two\n");
  // Reaping does not lose the code: try_wait after wait still reports 0.
  EXPECT_EQ(*child->process->wait(), 0);
  auto again = child->process->try_wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::optional<int>(0));
  auto text = read_small_file(log_path, 1024);
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_EQ(*text, "before\nto the log\n");
  // Shared for deletion as well: another program can remove it while it is open.
  EXPECT_TRUE(DeleteFileW(win32::wide(log_path).c_str())) << win32::last_error_text();
}

// Two children started at the same moment from two threads, each with its
// own pipes, the first also with a log. Each must get only its own handles:
// the end of the first one's input and output, and its log, must not wait
// for the second, which goes on waiting for its own input.
TEST_F(Win32ChildTest, ChildrenStartedTogetherInheritOnlyTheirOwnHandles) {
  // Keeps how the read ended, so a stream that failed can be told apart from one that reached End.
  struct Drained {
    std::string text;
    ReadResult::Kind end;
  };
  auto drain = [](InputStream& in) {
    Drained got{{}, ReadResult::Kind::Data};
    char buffer[256];
    for (;;) {
      const ReadResult part = in.read(buffer);
      if (part.kind != ReadResult::Kind::Data) {
        got.end = part.kind;
        return got;
      }
      got.text.append(buffer, part.size);
    }
  };
  // Polls try_wait every 5 ms and returns the exit code once the child ends. It returns nullopt
  // both when the deadline passes first and when try_wait itself fails.
  auto ends_within = [](ChildProcess& process, std::chrono::milliseconds time) -> std::optional<int> {
    const auto deadline = std::chrono::steady_clock::now() + time;
    for (;;) {
      auto ended = process.try_wait();
      if (!ended || ended->has_value() || std::chrono::steady_clock::now() >= deadline) {
        return ended ? *ended : std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // Several rounds: a child that inherits the other's handles does so only
  // when both start at once.
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    // Rounds stop after the first failing one because of HasFailure, and each round's messages
    // carry its number.
    SCOPED_TRACE("round " + std::to_string(round));
    // A fresh log per round, so one round's text and open handles cannot affect the next.
    const std::string log_path = folder + "\\first-" + std::to_string(round) + ".log";
    auto log = launcher.open_log_for_append(log_path);
    ASSERT_TRUE(log.ok()) << log.error().text;
    Command first;
    first.program = child_program();
    first.args = {"echo"};
    first.pipe_stdin = first.pipe_stdout = true;
    first.stderr_file = std::move(*log);
    first.no_window = true;
    // second starts as a copy of first and then drops the log, so only the first child has a
    // standard-error file.
    Command second = first;
    second.stderr_file.reset();

    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    // Both spawns wait on one shared_future, copied into each task. Setting the promise releases
    // them together, so the two starts and their handle inheritance overlap.
    auto spawn_at_once = [&](const Command& command) {
      return std::async(std::launch::async, [&, started] {
        started.wait();
        return launcher.spawn(command);
      });
    };
    auto first_spawn = spawn_at_once(first);
    auto second_spawn = spawn_at_once(second);
    go.set_value();
    auto a = first_spawn.get();
    auto b = second_spawn.get();
    ASSERT_TRUE(a.ok()) << a.error().text;
    ASSERT_TRUE(b.ok()) << b.error().text;
    // The log handle was moved into first; resetting it here should leave the first child's copy
    // as the only open handle.
    first.stderr_file.reset();  // the shell's own handle of the log is closed

    // No ASSERT from here on: the reader of the first one's output must be
    // let go (by the end of the second child) before this round returns.
    auto a_output = std::async(std::launch::async, [&] { return drain(*a->stdout_pipe); });
    // Writing then closing the write end ends the first child's input, and the echo child then
    // exits.
    EXPECT_TRUE(a->stdin_pipe->write_all("one\n").ok());
    a->stdin_pipe.reset();
    EXPECT_EQ(ends_within(*a->process, std::chrono::seconds(5)), std::optional<int>(0))
        << "the first child never saw the end of its input";
    // a_output runs on its own thread because, if the second child held the first one's output
    // pipe, this read would block until the second child ended.
    const bool a_output_ended = a_output.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(a_output_ended) << "the second child holds the first one's output open";
    // Nobody else holds the log: it opens without sharing.
    win32::Handle alone(CreateFileW(win32::wide(log_path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    // CreateFileW with share mode 0 fails while any other handle to the file is open, so success
    // shows the log is held nowhere else.
    EXPECT_TRUE(alone) << "the log is still open elsewhere: " << win32::last_error_text();
    alone.reset();
    // The second child's own input is still open, so it must not have exited yet.
    auto b_running = b->process->try_wait();
    EXPECT_TRUE(b_running.ok() && !b_running->has_value()) << "the second child must still wait for its input";

    EXPECT_TRUE(b->stdin_pipe->write_all("two\n").ok());
    b->stdin_pipe.reset();
    const Drained b_text = drain(*b->stdout_pipe);
    EXPECT_EQ(b_text.text, "two\n");
    EXPECT_EQ(b_text.end, ReadResult::Kind::End);
    EXPECT_EQ(*b->process->wait(), 0);
    // Finished by now in either case, since the second child has exited.
    const Drained a_text = a_output.get();  // also ends once the second child is gone
    EXPECT_EQ(a_text.text, "one\n");
    EXPECT_EQ(a_text.end, ReadResult::Kind::End);
    auto logged = read_small_file(log_path, 1024);
    ASSERT_TRUE(logged.ok()) << logged.error().text;
    EXPECT_EQ(*logged, "to the log\n");
  }
}

// A child that never reads: the writer fills the pipe's large buffer, then
// gives up at its limit, and what it reports is what went in.
TEST_F(Win32ChildTest, AWriterToAChildThatStopsReadingGivesUpAtItsLimit) {
  Command command;
  command.program = child_program();
  command.args = {"sleep"};
  command.pipe_stdin = true;
  auto child = launcher.spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().text;
  // 4 MiB of data, well past the mebibyte the pipe is expected to take.
  const std::string bytes(4 << 20, 'x');
  // The limit allows 300 ms and has no callback. The write returns how many bytes went in rather
  // than an error.
  auto written = child->stdin_pipe->write(bytes, WriteLimit{std::chrono::milliseconds(300), {}});
  ASSERT_TRUE(written.ok()) << written.error().text;
  EXPECT_GE(*written, std::size_t{1} << 20);  // the buffer took a mebibyte at least
  EXPECT_LT(*written, bytes.size());
  int asked = 0;
  // No time limit here. The callback is asked while the pipe stays full, and the write stops when
  // it first returns true, on the second asking. Nothing goes in, since the child still reads
  // nothing.
  auto again = child->stdin_pipe->write(bytes, WriteLimit{std::nullopt, [&asked] { return ++asked == 2; }});
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(*again, 0u);
  // The sleeping child never exits by itself, so it is ended with code 1 and reaped.
  ASSERT_TRUE(child->process->terminate(1).ok());
  (void)child->process->wait();
}

TEST(Win32Processes, ExplorersArgumentReadsBackWholeForADriveRootAndABlank) {
  struct Case {
    std::string path;
    bool folder;
    std::wstring read_back;
  };
  // Folders are passed whole, including a drive root and a blank-containing name ending in a
  // backslash, which inside quotes would escape the closing quote. Files get the "/select,"
  // prefix.
  for (const Case& c : {Case{"C:\\", true, L"C:\\"}, Case{"C:\\My Files\\", true, L"C:\\My Files\\"},
                        Case{"C:\\a b\\c, d.txt", false, L"/select,C:\\a b\\c, d.txt"},
                        Case{"C:\\x.txt", false, L"/select,C:\\x.txt"}}) {
    // A program name goes first so that CommandLineToArgvW's rules for the first argument apply
    // only to it.
    const std::wstring line = L"explorer.exe " + win32::reveal_argument(c.path, c.folder);
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    // Exactly one argument must come back: a comma or blank in the path must not split it.
    ASSERT_EQ(count, 2) << c.path;
    EXPECT_EQ(std::wstring(argv[1]), c.read_back) << c.path;
    LocalFree(argv);
  }
}

TEST_F(Win32ChildTest, ExitCodesWaitingAndTermination) {
  Command exits;
  exits.program = child_program();
  // The child's "exit" mode ends with the code given after it.
  exits.args = {"exit", "7"};
  auto seven = launcher.spawn(exits);
  ASSERT_TRUE(seven.ok()) << seven.error().text;
  EXPECT_EQ(*seven->process->wait(), 7);

  Command sleeps;
  sleeps.program = child_program();
  sleeps.args = {"sleep"};
  auto sleeping = launcher.spawn(sleeps);
  ASSERT_TRUE(sleeping.ok());
  // nullopt from try_wait means the child is still running.
  auto running = sleeping->process->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running, std::nullopt);
  // The code passed to terminate becomes the exit code that wait reports.
  ASSERT_TRUE(sleeping->process->terminate(1).ok());
  EXPECT_EQ(*sleeping->process->wait(), 1);
  // Ended already: the call fails on Windows, as the stop expects and
  // ignores; Wine lets it succeed.
  if (!under_wine()) {
    EXPECT_FALSE(sleeping->process->terminate(1).ok());
  }

  // run_and_wait returns the exit code directly; spawn_detached is only checked to start.
  EXPECT_EQ(*launcher.run_and_wait(child_program(), {"exit", "3"}), 3);
  EXPECT_TRUE(launcher.spawn_detached(child_program(), {"exit", "0"}).ok());
}

TEST_F(Win32ChildTest, EnvironmentAddedAndReplacedWithoutCase) {
  // Set in this process under the upper-case name so the child would inherit it. The command's
  // lower-case entry must replace it rather than sit beside it.
  SetEnvironmentVariableW(L"VELLORAN_CASE", L"old");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"velloran_case", "new \xC3\xA9"}, {"VELLORAN_PARENT_PID", "1234"}}) {
    Command command;
    command.program = child_program();
    // The child's "env" mode writes the named variable's value as UTF-16. The lower-case name
    // still finds it because Windows looks names up without case.
    command.args = {"env", name};
    command.env = {{"velloran_case", "new \xC3\xA9"}, {"VELLORAN_PARENT_PID", "1234"}};
    command.pipe_stdout = true;
    auto child = launcher.spawn(command);
    ASSERT_TRUE(child.ok()) << child.error().text;
    const std::string bytes = read_all(*child->stdout_pipe);
    EXPECT_EQ(*child->process->wait(), 0);
    // bytes.size() / 2 turns the byte count into UTF-16 units.
    EXPECT_EQ(win32::narrow(std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2)), value);
  }
  // A null value removes the variable again.
  SetEnvironmentVariableW(L"VELLORAN_CASE", nullptr);
}

TEST_F(Win32ChildTest, AMissingProgramOrFolderIsTheSystemsError) {
  Command missing;
  missing.program = folder + "\\no-such-program.exe";
  auto child = launcher.spawn(missing);
  ASSERT_FALSE(child.ok());
  // A missing program gives the exact system text for ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(child.error().text, os_error_text(ERROR_FILE_NOT_FOUND));
  Command elsewhere;
  elsewhere.program = child_program();
  elsewhere.args = {"exit", "0"};
  elsewhere.working_dir = folder + "\\missing";
  auto nowhere = launcher.spawn(elsewhere);
  ASSERT_FALSE(nowhere.ok());
  // For a missing working folder only the form is checked, not which number.
  EXPECT_THAT(nowhere.error().text, HasSubstr("(os error"));
  auto log = launcher.open_log_for_append(folder + "\\missing\\service.log");
  ASSERT_FALSE(log.ok());
  // A log whose folder does not exist gives ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(log.error().text, os_error_text(ERROR_PATH_NOT_FOUND));
}

// A program named without a folder is the one in the executable's folder,
// the system's folders or an absolute folder of PATH, and never one that
// was planted in the current folder.
TEST_F(Win32ChildTest, ABareProgramNameIsNeverFoundInTheCurrentFolder) {
  const std::filesystem::path planted = fs_path(folder) / "planted";
  const std::filesystem::path on_path = fs_path(folder) / "on path";
  std::filesystem::create_directories(planted);
  std::filesystem::create_directories(on_path);
  // node.exe exists only in the planted folder. velloran_probe.exe exists both there and in "on
  // path", so a search that looked in the current folder first would pick the planted copy.
  std::filesystem::copy_file(fs_path(child_program()), planted / "node.exe");
  std::filesystem::copy_file(fs_path(child_program()), planted / "velloran_probe.exe");
  std::filesystem::copy_file(fs_path(child_program()), on_path / "velloran_probe.exe");

  wchar_t old_folder[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, old_folder), 0u);
  // 32767 wide characters is the largest environment value. The call returns the length without
  // its terminator, which sizes the string.
  std::wstring old_path(32767, L'\0');
  old_path.resize(GetEnvironmentVariableW(L"PATH", old_path.data(), static_cast<DWORD>(old_path.size())));
  ASSERT_TRUE(SetCurrentDirectoryW(planted.wstring().c_str()));
  // Relative entries would mean the current folder; the quoted one is absolute.
  const std::wstring path = L".;;planted;\"" + on_path.wstring() + L"\";" + old_path;
  // The new PATH puts ".", an empty entry and "planted" ahead of everything, all relative. The
  // absolute entry is quoted because its folder name holds a blank.
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", path.c_str()));

  struct Case {
    std::string program;
    std::optional<int> exit_code;  // none: not found
  };
  // Bare "node" and "node.exe" exist only in the current folder and must not be found.
  // velloran_probe comes from the quoted PATH entry and velloran_win32_child from the executable's
  // folder. A full path and an explicit ".\" path without extension still run.
  for (const Case& c : {Case{"node", std::nullopt}, Case{"node.exe", std::nullopt},
                        Case{"velloran_probe", 5}, Case{"velloran_win32_child", 5},
                        Case{path_text(planted / "node"), 5}, Case{".\\node", 5}}) {
    Command command;
    command.program = c.program;
    command.args = {"exit", "5"};
    auto child = launcher.spawn(command);
    if (!c.exit_code) {
      ASSERT_FALSE(child.ok()) << c.program;
      EXPECT_EQ(child.error().text, os_error_text(ERROR_FILE_NOT_FOUND)) << c.program;
      continue;
    }
    ASSERT_TRUE(child.ok()) << c.program << ": " << child.error().text;
    EXPECT_EQ(*child->process->wait(), *c.exit_code) << c.program;
  }
  // find_program must report the PATH copy, not the planted one that lies in the current folder.
  auto found = win32::find_program("velloran_probe");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (on_path / "velloran_probe.exe").wstring());
  auto own = win32::find_program("velloran_win32_child");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(std::filesystem::path(*own), fs_path(child_program()));

  // The environment and current folder are put back so later tests see the originals.
  SetEnvironmentVariableW(L"PATH", old_path.c_str());
  SetCurrentDirectoryW(old_folder);
}

TEST_F(Win32ChildTest, ClosingTheJobEndsTheChildsWholeTree) {
  Command command;
  command.program = child_program();
  // The child's "tree" mode starts a grandchild and prints the grandchild's process id on one
  // line.
  command.args = {"tree"};
  command.pipe_stdout = true;
  auto child = launcher.spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().text;
  // The job is attached after the child has started.
  auto job = launcher.attach_kill_on_close_job(*child->process);
  ASSERT_TRUE(job.ok()) << job.error().text;
  // The grandchild starts after the job is there, so it is in it too.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    // Reads one character at a time so nothing after the first line is taken from the pipe.
    const ReadResult got = child->stdout_pipe->read(std::span<char>(&c, 1));
    ASSERT_EQ(got.kind, ReadResult::Kind::Data);
    line += c;
  }
  const DWORD grandchild_id = static_cast<DWORD>(std::stoul(line));
  // SYNCHRONIZE access is enough to wait on the process.
  win32::Handle grandchild(OpenProcess(SYNCHRONIZE, FALSE, grandchild_id));
  ASSERT_TRUE(grandchild) << win32::last_error_text();
  // A zero wait returning WAIT_TIMEOUT means the grandchild is still running.
  EXPECT_EQ(WaitForSingleObject(grandchild.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Closing the job's handle must end the grandchild; the wait below allows 10 seconds for it.
  job->reset();
  EXPECT_EQ(WaitForSingleObject(grandchild.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  // Only that the child can be reaped is checked, not its exit code.
  auto code = child->process->wait();
  ASSERT_TRUE(code.ok());
}

// ------------------------------------------------------------ the single instance

class Win32SingleInstanceTest : public Win32ChildTest {
 protected:
  // The child's first line; the child is kept when asked, else waited for.
  std::string child_line(const std::vector<std::string>& args, std::unique_ptr<ChildProcess>* keep = nullptr) {
    Command command;
    command.program = child_program();
    command.args = args;
    command.working_dir = folder;
    command.pipe_stdout = true;
    auto child = launcher.spawn(command);
    EXPECT_TRUE(child.ok()) << child.error().text;
    // A failed spawn gives an empty line, which no caller expects, so the comparison fails as
    // well.
    if (!child) return {};
    std::string line;
    char c;
    // Reads up to and including the first newline, or less if the output ends first.
    while (line.find('\n') == std::string::npos) {
      if (child->stdout_pipe->read(std::span<char>(&c, 1)).kind != ReadResult::Kind::Data) break;
      line += c;
    }
    // A kept child goes on running past this call, for example to hold a claim; otherwise the
    // child must exit with 0.
    if (keep) {
      *keep = std::move(child->process);
    } else {
      EXPECT_EQ(*child->process->wait(), 0);
    }
    return line;
  }
  // The child's one line: claimed, handed or unreachable.
  std::string claim_in_child(const std::vector<std::string>& args, std::unique_ptr<ChildProcess>* keep = nullptr) {
    // The child's "claim" mode claims the same identifier as this process and prints its outcome.
    std::vector<std::string> command = {"claim", identifier};
    command.insert(command.end(), args.begin(), args.end());
    return child_line(command, keep);
  }
  // The process id in the identifier keeps concurrent runs of the test program from sharing a
  // pipe.
  const std::string identifier = "velloran.test." + std::to_string(GetCurrentProcessId());
};

TEST_F(Win32SingleInstanceTest, LaterLaunchesHandTheirRecordOverAndWaitForTheAnswer) {
  std::mutex mutex;
  std::vector<LaunchRecord> launches;
  int turned_away = 0;
  // The handler runs for each launch that reaches this instance, so it locks the mutex. Returning
  // false turns a launch away and returning true keeps it. turned_away counts every call, so the
  // refused first try plus the accepted retry leave it at 2.
  auto claim = win32::claim_single_instance(identifier, LaunchRecord{{"first"}, "C:\\"},
                                            [&](LaunchRecord record, std::shared_ptr<LaunchReply> reply) {
                                              std::lock_guard lock(mutex);
                                              // The first launch finds the instance ending: it tries again.
                                              if (turned_away++ == 0) return false;
                                              launches.push_back(std::move(record));
                                              // The answer comes 200 ms later on a separate
                                              // thread, so the child prints "handed" only after
                                              // that.
                                              std::thread([reply] {
                                                Sleep(200);  // the launch waits for the answer
                                                reply->answer();
                                              }).detach();
                                              return true;
                                            });
  ASSERT_EQ(claim.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(claim_in_child({"--quit", "caf\xC3\xA9 x"}), "handed\n");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].args, (std::vector<std::string>{"--quit", "caf\xC3\xA9 x"}));
    // The child was started in folder, so the record carries that working folder.
    EXPECT_EQ(launches[0].working_dir, folder);
    EXPECT_EQ(turned_away, 2);
  }
  // Given up, the claim is the next launch's.
  claim.claim.reset();
  std::unique_ptr<ChildProcess> holder;
  // The child now holds the claim and is kept running, so this process's next claim is handed over
  // to it.
  EXPECT_EQ(claim_in_child({}, &holder), "claimed\n");
  auto handed = win32::claim_single_instance(identifier, LaunchRecord{{"third"}, folder},
                                             [](LaunchRecord, std::shared_ptr<LaunchReply>) { return true; });
  EXPECT_EQ(handed.kind, ClaimOutcome::Kind::HandedOver);
  // An owner that dies leaves nothing behind.
  ASSERT_TRUE(holder->terminate(1).ok());
  (void)holder->wait();
  // Once the holder is killed and reaped, a fresh claim succeeds.
  auto again = win32::claim_single_instance(identifier, LaunchRecord{{"fourth"}, folder},
                                            [](LaunchRecord, std::shared_ptr<LaunchReply>) { return true; });
  EXPECT_EQ(again.kind, ClaimOutcome::Kind::Claimed);
  // The name begins with the pipe namespace and the identifier, followed by a security identifier
  // in its string form.
  EXPECT_THAT(win32::instance_pipe_name(identifier), ::testing::StartsWith(L"\\\\.\\pipe\\" + win32::wide(identifier) + L"-S-1-"));
}

// Another program holds the name the pipe once had, before the shell
// starts: the shell still claims, and every later launch reaches it.
TEST_F(Win32SingleInstanceTest, ASquattedNameGivesOneInstanceThatLaterLaunchesReach) {
  std::unique_ptr<ChildProcess> squatter;
  // The child's "squat" mode takes the name first, reports it, and keeps running until it is
  // killed.
  ASSERT_EQ(child_line({"squat", identifier}, &squatter), "squatting\n");
  std::mutex mutex;
  std::vector<LaunchRecord> launches;
  auto claim = win32::claim_single_instance(identifier, LaunchRecord{{"first"}, folder},
                                            [&](LaunchRecord record, std::shared_ptr<LaunchReply> reply) {
                                              {
                                                std::lock_guard lock(mutex);
                                                launches.push_back(std::move(record));
                                              }
                                              // Answered at once on the serving thread, so each
                                              // launch finishes before the next starts and the
                                              // records arrive in order.
                                              reply->answer();
                                              return true;
                                            });
  ASSERT_EQ(claim.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(claim_in_child({"second"}), "handed\n");
  EXPECT_EQ(claim_in_child({"third"}), "handed\n");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].args, std::vector<std::string>{"second"});
    EXPECT_EQ(launches[1].args, std::vector<std::string>{"third"});
  }
  ASSERT_TRUE(squatter->terminate(1).ok());
  (void)squatter->wait();
}

// Connects to the pipe as a launch would, waiting while it is busy; none
// when no instance frees up in time.
win32::Handle connect_to(const std::wstring& pipe, DWORD wait_ms) {
  // The deadline is in milliseconds from GetTickCount64; for wait_ms 300, retries stop 300 ms
  // after the first attempt.
  const auto deadline = GetTickCount64() + wait_ms;
  for (;;) {
    win32::Handle client(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr));
    // A success, or any error other than all instances being busy, ends the loop. Only
    // ERROR_PIPE_BUSY waits for a free instance.
    if (client || GetLastError() != ERROR_PIPE_BUSY) return client;
    const ULONGLONG now = GetTickCount64();
    // Waits no longer than the time left; a failed wait or an expired deadline gives an empty
    // handle.
    if (now >= deadline || !WaitNamedPipeW(pipe.c_str(), static_cast<DWORD>(deadline - now))) return {};
  }
}

// Launches that connect and say nothing take a serving thread each until
// their record is late: a few at a time, and the claim goes on after them.
TEST_F(Win32SingleInstanceTest, OnlyAFewLaunchesAreServedAtOnce) {
  std::atomic<int> served{0};
  auto claim = win32::claim_single_instance(identifier, LaunchRecord{{"first"}, folder},
                                            [&](LaunchRecord, std::shared_ptr<LaunchReply> reply) {
                                              ++served;
                                              reply->answer();
                                              return true;
                                            });
  ASSERT_EQ(claim.kind, ClaimOutcome::Kind::Claimed);
  // Connects to the pipe the running instance actually serves, as a launch would find it.
  const auto pipe = win32::running_instance_pipe(win32::instance_pipe_name(identifier));
  ASSERT_TRUE(pipe.has_value());
  // Each silent launch is served; one more waits connected in the next instance.
  std::vector<win32::Handle> silent;
  // The loop runs kMaxServedLaunches + 1 times: one connection per serving thread plus one waiting
  // in the next instance.
  for (LONG i = 0; i <= win32::kMaxServedLaunches; ++i) {
    silent.push_back(connect_to(*pipe, 5000));
    ASSERT_TRUE(silent.back()) << i << ": " << win32::last_error_text();
  }
  // No instance is left for another, until a silent one goes.
  EXPECT_FALSE(connect_to(*pipe, 300));
  // Closing the silent clients frees the serving threads, and the claim must still hand over a
  // real launch.
  silent.clear();
  EXPECT_EQ(claim_in_child({"later"}), "handed\n");
  // The silent clients never sent a record, so the handler ran only for the real launch.
  EXPECT_EQ(served.load(), 1);
}

// The SID in an access-allowed entry of the list.
PSID allowed_sid(PACL acl, DWORD index) {
  // Returns null for an index out of range or an entry that is not access-allowed.
  void* entry = nullptr;
  if (!GetAce(acl, index, &entry)) return nullptr;
  auto* header = static_cast<ACE_HEADER*>(entry);
  if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return nullptr;
  // SidStart is the first part of the SID stored inside the entry, so its address is the SID's
  // address.
  return &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
}

TEST_F(Win32SingleInstanceTest, ThePipeIsTheUsersAndTheSystemsOnlyAndOursFromItsFirstInstance) {
  // A name of its own, so this test's instances do not clash with a claim's pipe.
  const std::wstring name = win32::instance_pipe_name(identifier) + L"-rule";
  win32::Handle first = win32::create_pipe_instance(name, true);
  ASSERT_TRUE(first) << win32::last_error_text();
  // A later, non-first instance of the same name is allowed while the first is open; the returned
  // handle closes at once.
  EXPECT_TRUE(win32::create_pipe_instance(name, false));

  // A protected list of two entries: this user, then the system.
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // acl points inside descriptor, so the one LocalFree of the descriptor below releases both.
  ASSERT_EQ(GetSecurityInfo(first.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->AceCount, 2u);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The SID follows the TOKEN_USER in the same buffer; 256 aligned bytes hold both.
  alignas(TOKEN_USER) BYTE user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size));
  PSID own = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  ASSERT_NE(allowed_sid(acl, 0), nullptr);
  ASSERT_NE(allowed_sid(acl, 1), nullptr);
  EXPECT_TRUE(EqualSid(allowed_sid(acl, 0), own));
  EXPECT_TRUE(EqualSid(allowed_sid(acl, 1), system));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  // SE_DACL_PROTECTED means no entries are inherited from a parent.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  LocalFree(descriptor);

  // A name that another program made first is not ours to serve on, nor is
  // one of our own a second time. Wine 8 creates the instance all the same.
  const std::wstring taken = name + L"-taken";
  win32::Handle squatted(CreateNamedPipeW(taken.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatted);
  win32::Handle probe(CreateNamedPipeW(taken.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  // If a second first-instance creation succeeds, the system does not enforce the flag and the
  // checks below would prove nothing.
  if (probe) GTEST_SKIP() << "this system does not keep FILE_FLAG_FIRST_PIPE_INSTANCE";
  EXPECT_FALSE(win32::create_pipe_instance(taken, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Nor may our own name be created as a first instance again while first still holds it.
  EXPECT_FALSE(win32::create_pipe_instance(name, true));
}

TEST_F(Win32SingleInstanceTest, APeerIsTrustedOnlyWhenItsUserCanBeReadAndIsOurs) {
  // This process, and a child it started, run as the same user.
  EXPECT_TRUE(win32::process_of_own_user(GetCurrentProcessId()));
  Command command;
  command.program = child_program();
  command.args = {"sleep"};
  auto child = launcher.spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().text;
  EXPECT_TRUE(win32::process_of_own_user(static_cast<DWORD>(child->process->pid())));
  ASSERT_TRUE(child->process->terminate(1).ok());
  (void)child->process->wait();
  // The idle process: no token to read, so no trust.
  EXPECT_FALSE(win32::process_of_own_user(0));
}

// ------------------------------------------------------------ OLE drops

HGLOBAL global_copy(const void* data, std::size_t size) {
  // Moveable memory, as clipboard and OLE media use. The handle belongs to whoever receives it,
  // here a STGMEDIUM that the receiver releases.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(memory), data, size);
  GlobalUnlock(memory);
  return memory;
}

// A mail program's data object: three virtual files, handed out as global
// memory, a stream and a storage.
class MailDataObject final : public win32::ComObject<IDataObject, IID_IDataObject> {
 public:
  // The medium is cleared first, so a failed call leaves no stray pointers. pUnkForRelease stays
  // null, so the receiver frees the medium itself.
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* wanted, STGMEDIUM* medium) override {
    *medium = STGMEDIUM{};
    if (wanted->cfFormat == descriptor_format && (wanted->tymed & TYMED_HGLOBAL)) {
      // The descriptor lists three files. Their contents are asked for by position in lindex, 0 to
      // 2, each index getting a different medium.
      const auto block = test::descriptor_block({{u"alpha.txt"}, {u"beta.txt"}, {u"gamma.msg"}});
      medium->tymed = TYMED_HGLOBAL;
      medium->hGlobal = global_copy(block.data(), block.size());
      return S_OK;
    }
    if (wanted->cfFormat != contents_format) return DV_E_FORMATETC;
    if (wanted->lindex == 0) {
      medium->tymed = TYMED_HGLOBAL;
      // Five bytes with no terminator, so the saved file must hold exactly "alpha".
      medium->hGlobal = global_copy("alpha", 5);
      return S_OK;
    }
    if (wanted->lindex == 1) {
      IStream* stream = nullptr;
      // TRUE makes the stream free the memory when it is released, so the HGLOBAL's ownership goes
      // with the stream.
      if (FAILED(CreateStreamOnHGlobal(global_copy("beta", 4), TRUE, &stream))) return E_FAIL;
      medium->tymed = TYMED_ISTREAM;
      medium->pstm = stream;
      return S_OK;
    }
    if (wanted->lindex == 2) {
      ILockBytes* bytes = nullptr;
      IStorage* storage = nullptr;
      // The docfile lives in memory. The storage takes its own reference to the lock bytes, so
      // this one is released right after.
      if (FAILED(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes))) return E_FAIL;
      HRESULT hr = StgCreateDocfileOnILockBytes(bytes, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                                &storage);
      bytes->Release();
      if (FAILED(hr)) return hr;
      IStream* body = nullptr;
      if (SUCCEEDED(storage->CreateStream(L"body", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                          &body))) {
        body->Write("gamma", 5, nullptr);
        body->Release();
      }
      // Committed so the body stream is written into the storage before it is handed out.
      storage->Commit(STGC_DEFAULT);
      medium->tymed = TYMED_ISTORAGE;
      medium->pstg = storage;
      return S_OK;
    }
    // Any other index has no content.
    return DV_E_LINDEX;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* wanted) override {
    // Answers yes only for the two formats; CF_HDROP is not among them.
    return wanted->cfFormat == descriptor_format || wanted->cfFormat == contents_format ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

  // Registered at construction; the same name gives the same format number within a session.
  const CLIPFORMAT descriptor_format = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILEDESCRIPTORW));
  const CLIPFORMAT contents_format = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILECONTENTS));

 private:
  // Private, so the object ends only through Release when its count reaches zero.
  ~MailDataObject() override = default;
};

// The references an object holds now.
ULONG references(IUnknown* object) {
  // Release returns the count after it, so an AddRef/Release pair leaves the count unchanged and
  // reports it.
  object->AddRef();
  return object->Release();
}

TEST_F(Win32ChildTest, VirtualFilesFromGlobalMemoryAStreamAndAStorageAreSaved) {
  win32::ComScope com;
  auto* mail = new MailDataObject();
  auto data = win32::wrap_data_object(mail);
  // The object starts with one reference, the test's, and the wrapper adds one.
  EXPECT_EQ(references(mail), 2u);
  EXPECT_TRUE(data->offers_file_group_descriptor());
  EXPECT_FALSE(data->file_list().ok());  // no CF_HDROP offered
  win32::CompoundFilesWin32 compound_files;
  // Saving reads the descriptor, then each index's contents in whatever medium the source hands
  // out.
  auto saved = save_dropped_virtual_files(*data, folder + "\\dropped", compound_files);
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  ASSERT_EQ(saved->size(), 3u);
  EXPECT_THAT((*saved)[0], EndsWith("\\alpha.txt"));
  EXPECT_EQ(*read_small_file((*saved)[0], 100), "alpha");
  EXPECT_EQ(*read_small_file((*saved)[1], 100), "beta");
  // The storage became a compound file of its own, its stream inside.
  IStorage* storage = nullptr;
  ASSERT_EQ(StgOpenStorage(win32::wide((*saved)[2]).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                           &storage),
            S_OK);
  IStream* body = nullptr;
  ASSERT_EQ(storage->OpenStream(L"body", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &body), S_OK);
  char text[16] = {};
  ULONG n = 0;
  body->Read(text, sizeof text, &n);
  EXPECT_EQ(std::string(text, n), "gamma");
  body->Release();
  storage->Release();
  // Dropping the wrapper releases its reference, leaving only the test's; the final Release
  // destroys the object.
  data.reset();
  EXPECT_EQ(references(mail), 1u);
  EXPECT_EQ(mail->Release(), 0u);
  // A docfile where no file can be: the COM error form.
  auto nowhere = compound_files.create_docfile(folder + "\\missing\\x.msg");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_TRUE(in_com_error_form(nowhere.error().text)) << nowhere.error().text;
}

class RecordingTarget final : public DropTarget {
 public:
  DropReply drag_enter(DataObject* data, DropPoint screen) override {
    // "virtual" marks data that offers a file group descriptor.
    calls.push_back("enter " + std::to_string(screen.x) + "," + std::to_string(screen.y) +
                    (data && data->offers_file_group_descriptor() ? " virtual" : ""));
    return {S_OK, DropEffect::Copy};
  }
  DropReply drag_over(DropPoint) override {
    calls.push_back("over");
    // nullopt means no effect is chosen, so the OLE side leaves the caller's effect as it was.
    return {S_OK, std::nullopt};
  }
  void drag_leave() override { calls.push_back("leave"); }
  DropReply drop(DataObject* data, DropPoint) override {
    calls.push_back(data ? "drop" : "drop null");
    // A null data object gets kEPointer and no effect.
    return data ? DropReply{S_OK, DropEffect::Copy} : DropReply{kEPointer, DropEffect::None};
  }
  std::vector<std::string> calls;
};

TEST(Win32Drop, TheOleTargetHandsEachCallToTheCoresTarget) {
  // OLE must be initialised on this thread for the drop target and for RegisterDragDrop.
  ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
  auto core = std::make_shared<RecordingTarget>();
  IDropTarget* target = win32::make_ole_drop_target(core);
  auto* mail = new MailDataObject();
  DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
  // Both copy and move are offered; the core's Copy narrows the effect to DROPEFFECT_COPY alone.
  EXPECT_EQ(target->DragEnter(mail, MK_LBUTTON, POINTL{10, 20}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
  effect = DROPEFFECT_MOVE;
  EXPECT_EQ(target->DragOver(MK_LBUTTON, POINTL{11, 21}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_MOVE));  // left as it was
  EXPECT_EQ(target->DragLeave(), S_OK);
  EXPECT_EQ(target->Drop(nullptr, 0, POINTL{0, 0}, &effect), kEPointer);
  // The failed drop also reports DROPEFFECT_NONE.
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
  EXPECT_EQ(target->Drop(mail, 0, POINTL{0, 0}, &effect), S_OK);
  EXPECT_EQ(core->calls, (std::vector<std::string>{"enter 10,20 virtual", "over", "leave", "drop null", "drop"}));
  EXPECT_EQ(references(mail), 1u);  // every wrapper let go
  EXPECT_EQ(mail->Release(), 0u);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(target->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // QueryInterface added one reference to the one make_ole_drop_target returned, so this Release
  // returns 1.
  EXPECT_EQ(unknown->Release(), 1u);
  void* nothing = nullptr;
  EXPECT_EQ(target->QueryInterface(IID_IDataObject, &nothing), E_NOINTERFACE);
  EXPECT_EQ(target->Release(), 0u);

  // A target of its own on each window below the host, not on the host.
  HWND top = CreateWindowExW(0, L"STATIC", L"top", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr, nullptr, nullptr,
                             nullptr);
  HWND child = CreateWindowExW(0, L"STATIC", L"child", WS_CHILD, 0, 0, 50, 50, top, nullptr, nullptr, nullptr);
  HWND grandchild = CreateWindowExW(0, L"STATIC", L"grandchild", WS_CHILD, 0, 0, 10, 10, child, nullptr, nullptr,
                                    nullptr);
  HWND apart = CreateWindowExW(0, L"STATIC", L"apart", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                               nullptr);
  ASSERT_TRUE(top && child && grandchild && apart);
  // Only windows below the host count: child and grandchild. Neither top nor the separate window
  // is included.
  const auto sites = win32::drop_sites_below(top);
  ASSERT_EQ(sites.size(), 2u);
  for (const auto& site : sites) {
    const Status registered = site->register_target(std::make_shared<RecordingTarget>());
    EXPECT_TRUE(registered.ok()) << registered.error().text;
    EXPECT_TRUE(site->register_target(core).ok());  // again: replaces
  }
  // RevokeDragDrop succeeds only where a target is registered; top and apart report
  // DRAGDROP_E_NOTREGISTERED.
  EXPECT_EQ(RevokeDragDrop(grandchild), S_OK);
  EXPECT_EQ(RevokeDragDrop(child), S_OK);
  EXPECT_EQ(RevokeDragDrop(top), DRAGDROP_E_NOTREGISTERED);
  EXPECT_EQ(RevokeDragDrop(apart), DRAGDROP_E_NOTREGISTERED);
  // Children are destroyed before their parents.
  for (HWND window : {grandchild, child, top, apart}) DestroyWindow(window);
  OleUninitialize();
}

// Drop targets can be registered on the loop's thread from the start.
TEST(Win32Drop, TheLoopsThreadIsAnOleApartmentForTheLoopsLife) {
  HWND window = CreateWindowExW(0, L"STATIC", L"target", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  IDropTarget* target = win32::make_ole_drop_target(std::make_shared<RecordingTarget>());
  EXPECT_TRUE(FAILED(RegisterDragDrop(window, target)));  // no OLE on this thread yet
  {
    win32::MessageLoop loop;
    ASSERT_EQ(loop.ole(), S_OK);
    // S_FALSE means this thread was already initialised in the same apartment model.
    // CoUninitialize undoes the extra count this call added.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);  // already single-threaded
    CoUninitialize();
    EXPECT_EQ(RegisterDragDrop(window, target), S_OK);
    EXPECT_EQ(RevokeDragDrop(window), S_OK);
  }
  EXPECT_TRUE(FAILED(RegisterDragDrop(window, target)));  // undone with the loop
  // No reference is left from the registrations, so this Release ends the target.
  EXPECT_EQ(target->Release(), 0u);
  DestroyWindow(window);
}

// ------------------------------------------------------------ drag-out

TEST_F(Win32ChildTest, TheShellsDataObjectOffersTheFiles) {
  // OLE is needed for the shell's data object.
  ASSERT_TRUE(win32::ensure_ole().ok());
  const std::vector<std::string> paths = {folder + "\\report.csv", folder + "\\caf\xC3\xA9 notes.txt"};
  for (const auto& path : paths) std::ofstream(fs_path(path)) << "x";
  auto data = win32::shell_data_object(paths);
  // 0x80004001 is E_NOTIMPL; a system without the feature skips rather than fails.
  if (!data && data.error().text.find("0x80004001") != std::string::npos) {
    GTEST_SKIP() << "this system's shell items give no data object: " << data.error().text;
  }
  ASSERT_TRUE(data.ok()) << data.error().text;
  // Read back through the same wrapper that drops use, the list must match paths in order,
  // non-ASCII name included.
  auto listed = win32::wrap_data_object(data->get())->file_list();
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  EXPECT_EQ(*listed, paths);
}

TEST_F(Win32ChildTest, TheDragImageDecodesWithWicAndAMissingFileHasNoItem) {
  ASSERT_TRUE(win32::ensure_ole().ok());
  // A file that does not exist gives no shell item, and the error comes in COM form.
  auto missing = win32::shell_data_object({folder + "\\gone.txt"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(in_com_error_form(missing.error().text)) << missing.error().text;

  win32::ComScope com;
  SIZE size{};
  // size is filled by the call; the drag image is expected to be 32 by 32 pixels.
  auto bitmap = win32::decode_png_bitmap(drag_image_png(), size);
  ASSERT_TRUE(bitmap.ok()) << bitmap.error().text;
  EXPECT_EQ(size.cx, 32);
  EXPECT_EQ(size.cy, 32);
  // The caller owns the returned bitmap and deletes it.
  DeleteObject(*bitmap);
  const std::uint8_t not_png[] = {1, 2, 3};
  auto broken = win32::decode_png_bitmap(not_png, size);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(in_com_error_form(broken.error().text)) << broken.error().text;
}

// ------------------------------------------------------------ the tray

TEST(Win32Tray, TheMenuTheIconAndTheNotificationArea) {
  // An item with an empty id and label becomes a separator; the third field enables or greys the
  // item.
  const std::vector<TrayMenuItem> items = {
      {"show", "Show Velloran", true}, {"", "", true}, {"folder", "Change harness folder\xE2\x80\xA6", false},
      {"quit", "Quit and stop terminals", true}};
  HMENU menu = win32::make_tray_menu(items);
  ASSERT_NE(menu, nullptr);
  // Command ids are the position plus one, so the greyed item is 3 and the last item 4.
  ASSERT_EQ(GetMenuItemCount(menu), 4);
  wchar_t text[128];
  GetMenuStringW(menu, 1, text, 128, MF_BYCOMMAND);
  EXPECT_EQ(std::wstring(text), L"Show Velloran");
  GetMenuStringW(menu, 3, text, 128, MF_BYCOMMAND);
  // The UTF-8 label arrives widened to UTF-16.
  EXPECT_EQ(std::wstring(text), L"Change harness folder\u2026");
  EXPECT_TRUE(GetMenuState(menu, 3, MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_FALSE(GetMenuState(menu, 4, MF_BYCOMMAND) & MF_GRAYED);
  // MF_BYPOSITION here: the separator is addressed by its place, 1.
  EXPECT_TRUE(GetMenuState(menu, 1, MF_BYPOSITION) & MF_SEPARATOR);
  DestroyMenu(menu);

  WindowIcon rgba{};
  for (std::size_t i = 0; i < kIconSide * kIconSide; ++i) {
    // Four bytes per pixel, RGBA, in one colour throughout. The first pixel is fully transparent
    // and every other one opaque.
    rgba[i * 4 + 0] = 0x0d, rgba[i * 4 + 1] = 0x16, rgba[i * 4 + 2] = 0x24, rgba[i * 4 + 3] = i == 0 ? 0 : 255;
  }
  HICON icon = win32::make_icon(rgba);
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  // GetIconInfo creates copies of the colour and mask bitmaps, which the caller must delete.
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP bitmap{};
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 16);
  EXPECT_EQ(bitmap.bmHeight, 16);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);

  TraySpec spec;
  spec.icon = rgba;
  spec.tooltip = "Velloran";
  spec.menu = items;
  win32::MessageLoop loop;
  // The tray icon is created against the loop, and it has a window of its own.
  auto tray = win32::TrayIcon::create(spec, loop);
  ASSERT_TRUE(tray.ok()) << tray.error().text;
  EXPECT_NE((*tray)->window(), nullptr);
}

// ------------------------------------------------------------ the clipboard

TEST(Win32Clipboard, TheDropFilesBlockRoundTripsAndTheSystemReadsIt) {
  // The third name carries the long-path prefix, which must come back unchanged.
  const std::vector<std::u16string> names = {u"C:\\Users\\u\\a.txt", u"C:\\Users\\u\\caf\u00E9 \u20AC.pdf",
                                             u"\\\\?\\C:\\very\\long\\name"};
  win32::ClipboardWin32 clipboard;
  ASSERT_TRUE(clipboard.open());
  // The clipboard must be open to set data; the block is the DROPFILES layout that CF_HDROP holds.
  ASSERT_TRUE(clipboard.set_file_list(build_drop_files_block(names)));
  clipboard.close();
  // Asked with the clipboard closed.
  EXPECT_TRUE(clipboard.has_file_list());

  ASSERT_TRUE(clipboard.open());
  auto block = clipboard.file_list(kMaxClipboardFiles);
  // What DragQueryFileW makes of the same clipboard data.
  std::vector<std::u16string> system_names;
  if (HDROP drop = static_cast<HDROP>(GetClipboardData(CF_HDROP))) {
    // An index of 0xFFFFFFFF makes DragQueryFileW return the number of files.
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
      // A null buffer returns the length without the terminator. One more unit leaves room for it,
      // and the copy's returned length trims it off.
      std::wstring name(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
      name.resize(DragQueryFileW(drop, i, name.data(), static_cast<UINT>(name.size())));
      system_names.emplace_back(name.begin(), name.end());
    }
  }
  clipboard.close();
  ASSERT_TRUE(block.has_value());
  DropFilesReader reader(*block);
  ASSERT_EQ(reader.count(), names.size());
  // Both the library's own reader and the system's DragQueryFileW must give back every name
  // unchanged.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(reader.name(i) == names[i]) << i;
  EXPECT_TRUE(system_names == names);

  // Something else on the clipboard: no file list.
  ASSERT_TRUE(clipboard.open());
  // EmptyClipboard, called while open, leaves no formats at all.
  EmptyClipboard();
  clipboard.close();
  EXPECT_FALSE(clipboard.has_file_list());
  ASSERT_TRUE(clipboard.open());
  // With no file list, the result is nullopt rather than an empty block.
  EXPECT_FALSE(clipboard.file_list(kMaxClipboardFiles).has_value());
  clipboard.close();
}

// ------------------------------------------------------------ known folders, threads, the loop

TEST(Win32System, KnownFoldersOfTheIdentifier) {
  // Each folder is the known folder with the identifier appended as a subfolder.
  auto local = win32::local_app_data_dir("velloran.workspace");
  auto roaming = win32::roaming_app_data_dir("velloran.workspace");
  ASSERT_TRUE(local.ok()) << local.error().text;
  ASSERT_TRUE(roaming.ok()) << roaming.error().text;
  EXPECT_THAT(*local, EndsWith("\\velloran.workspace"));
  EXPECT_THAT(*roaming, EndsWith("\\velloran.workspace"));
  EXPECT_NE(*local, *roaming);
  wchar_t expected[MAX_PATH];
  // Compared only where the variable is set.
  if (GetEnvironmentVariableW(L"LOCALAPPDATA", expected, MAX_PATH) > 0) {
    EXPECT_EQ(*local, win32::narrow(expected) + "\\velloran.workspace");
  }
  if (GetEnvironmentVariableW(L"APPDATA", expected, MAX_PATH) > 0) {
    EXPECT_EQ(*roaming, win32::narrow(expected) + "\\velloran.workspace");
  }
  auto self = win32::executable_path();
  ASSERT_TRUE(self.ok());
  EXPECT_THAT(*self, EndsWith("velloran_unit_tests.exe"));
}

TEST(Win32System, MonitorsWithWorkAreaAndScale) {
  auto all = win32::monitors();
  ASSERT_TRUE(all.ok()) << all.error().text;
  ASSERT_GE(all->size(), 1u);
  auto primary = win32::primary_monitor();
  ASSERT_TRUE(primary.has_value());
  // The primary monitor's area must equal the screen metrics.
  EXPECT_EQ(primary->area.width, static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(primary->area.height, static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN)));
  EXPECT_LE(primary->work_area.width, primary->area.width);
  EXPECT_LE(primary->work_area.height, primary->area.height);
  // The scale factor is at least 1.0.
  EXPECT_GE(primary->scale_factor, 1.0);
}

TEST_F(Win32ChildTest, TheRecycleBinTakesAFileAndWordsItsErrors) {
  const std::string item = folder + "\\old notes.txt";
  std::ofstream(fs_path(item)) << "x";
  // Sends the file to the recycle bin; the test then checks the file is gone from its folder.
  const Status recycled = win32::recycle(item);
  // 0x80004001 is E_NOTIMPL.
  if (!recycled && recycled.error().text.find("0x80004001") != std::string::npos) {
    GTEST_SKIP() << "this system's IFileOperation cannot delete: " << recycled.error().text;
  }
  ASSERT_TRUE(recycled.ok()) << recycled.error().text;
  EXPECT_FALSE(std::filesystem::exists(fs_path(item)));
  const Status missing = win32::recycle(folder + "\\no such file.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(in_com_error_form(missing.error().text)) << missing.error().text;
}

TEST(Win32System, ThreadsWithTheirStackAndName) {
  std::promise<std::pair<std::size_t, std::wstring>> seen;
  // The thread gets a name and an 8 MiB stack size.
  ASSERT_TRUE(win32::spawn_thread({"velloran-context", 8 * 1024 * 1024}, [&seen] {
                ULONG_PTR low = 0, high = 0;
                // Gives the bounds of the thread's reserved stack range.
                GetCurrentThreadStackLimits(&low, &high);
                std::wstring name;
                using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
                // GetThreadDescription is looked up at run time, so the test still runs where
                // kernel32 lacks it; the name is then left empty.
                if (auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
                        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")))) {
                  PWSTR text = nullptr;
                  if (SUCCEEDED(get(GetCurrentThread(), &text)) && text) {
                    name = text;
                    // The description is allocated by the system and freed with LocalFree.
                    LocalFree(text);
                  }
                }
                seen.set_value({static_cast<std::size_t>(high - low), name});
              }).ok());
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [stack, name] = future.get();
  // The 9 MiB upper bound shows the requested size was used rather than a larger one.
  EXPECT_GE(stack, 8u * 1024 * 1024 - 64 * 1024);  // the reservation, less the guard pages
  EXPECT_LT(stack, 9u * 1024 * 1024);
  if (!name.empty()) {
    EXPECT_TRUE(name == L"velloran-context");
  }
}

TEST(Win32System, TheLoopRunsHandedOverWorkInOrderOnItsThread) {
  win32::MessageLoop loop;
  ASSERT_TRUE(loop.ready().ok()) << loop.ready().error().text;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<bool> all_on_loop{true};
  std::thread worker;
  // run's callback runs once the loop has started, and it starts a worker that hands work over
  // from another thread.
  loop.run([&] {
    worker = std::thread([&] {
      for (int i = 0; i < 100; ++i) {
        // wake hands the task to the loop's thread and returns whether it was taken; the hundredth
        // task quits the loop.
        EXPECT_TRUE(loop.wake([&, i] {
          if (std::this_thread::get_id() != loop_thread) all_on_loop = false;
          order.push_back(i);
          if (i == 99) loop.quit();
        }));
      }
    });
  });
  // Joined after run returns; the last task ended the loop, so all earlier ones have run.
  worker.join();
  EXPECT_TRUE(all_on_loop);
  ASSERT_EQ(order.size(), 100u);
  // Tasks must run in the order they were handed over.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(loop.wake([] {}));  // the loop has ended

  win32::MessageLoop nested;
  bool done = false;
  // done is written only on the loop's thread, where run_until checks it.
  std::thread later([&] { nested.wake([&] { done = true; }); });
  nested.run_until([&] { return done; });
  later.join();
  EXPECT_TRUE(done);
}

// A COM object that notes the thread of its last release.
class ReleaseRecorder final : public win32::ComObject<IUnknown, IID_IUnknown> {
 public:
  explicit ReleaseRecorder(std::atomic<DWORD>& released_on) : released_on_(released_on) {}

 private:
  // Records the thread that destroys it, which the checks below compare.
  ~ReleaseRecorder() override { released_on_ = GetCurrentThreadId(); }
  std::atomic<DWORD>& released_on_;
};

struct HoldsAComReference {
  win32::ComPtr<IUnknown> object;
};

std::shared_ptr<HoldsAComReference> loop_owned_holder(std::atomic<DWORD>& released_on) {
  // loop_owned gives a shared_ptr whose deletion is sent to the loop's thread when its last owner
  // drops elsewhere. put() exposes the ComPtr's slot, so the new object's initial reference goes
  // into it.
  auto holder = win32::loop_owned(new HoldsAComReference);
  *holder->object.put() = new ReleaseRecorder(released_on);
  return holder;
}

TEST(Win32System, AnObjectOfTheLoopsThreadIsReleasedThereWhereverItsLastOwnerGoes) {
  win32::MessageLoop loop;
  ASSERT_TRUE(loop.ready().ok()) << loop.ready().error().text;
  const DWORD loop_thread = GetCurrentThreadId();

  // On the loop's thread: at once.
  std::atomic<DWORD> here{0};
  auto owner = loop_owned_holder(here);
  auto copy = owner;
  owner.reset();
  EXPECT_EQ(here, 0u);  // a copy still holds it
  copy.reset();
  // On the loop's thread, the last reset destroys the object at once.
  EXPECT_EQ(here, loop_thread);

  // The last owner dropped on a worker: the release comes on the loop's thread.
  std::atomic<DWORD> there{0};
  DWORD worker_thread = 0;
  bool looked = false;
  // The holder is moved into the lambda, so the worker's reset drops the last reference; mutable
  // lets it reset the capture.
  std::thread worker([&, last = loop_owned_holder(there)]() mutable {
    worker_thread = GetCurrentThreadId();
    last.reset();
    // Handed over in order: what the drop handed to the loop has run before this.
    loop.wake([&] { looked = true; });
  });
  // Runs the loop until the marker task, handed over after the release, has run.
  loop.run_until([&] { return looked; });
  worker.join();
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(there, loop_thread);

  // Once the loop has ended, nothing is released off its thread.
  loop.quit();
  std::atomic<DWORD> late{0};
  // The last owner drops on a worker after the loop has quit. The object is not destroyed on the
  // worker, so late stays 0.
  std::thread([last = loop_owned_holder(late)]() mutable { last.reset(); }).join();
  EXPECT_EQ(late, 0u);
}

}  // namespace
}  // namespace velloran
