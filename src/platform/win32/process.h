#pragma once
// Processes on Windows: CreateProcessW with the standard argument quoting,
// pipes for standard input and output, a log file as standard error, and
// the job object that ends a child's whole tree when it is closed. A child
// inherits the handles given to it and no others.
#include <string>
#include <vector>

#include "platform/process.h"

namespace velloran::win32 {

// One argument as CommandLineToArgvW and the C runtime read it back:
// quoted when it is empty or holds a blank, a tab, a line feed or a quote;
// backslashes doubled only before a quote.
std::wstring quote_argument(std::wstring_view argument);
// The program's full path, ".exe" added to a name without an extension: a
// path as it is, against the current folder when relative; a bare name in
// the executable's folder, the system folder, the Windows folder, then the
// absolute folders of PATH, and never in the current folder.
Result<std::wstring> find_program(const std::string& program);
// The program and its arguments as one command line.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args);

// Any thread.
class ProcessLauncherWin32 final : public ProcessLauncher {
 public:
  Result<std::shared_ptr<LogFile>> open_log_for_append(const std::string& path) override;
  Result<Child> spawn(const Command& command) override;
  Result<std::unique_ptr<JobObject>> attach_kill_on_close_job(ChildProcess& process) override;
  Status spawn_detached(const std::string& program, const std::vector<std::string>& args) override;
  Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) override;
};

}  // namespace velloran::win32
