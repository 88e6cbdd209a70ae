#pragma once
// The process facility: piped child processes with an environment and a
// working folder, and the kill-on-close job that ties a child's whole tree to
// the shell's life.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/streams.h"

namespace velloran {

// An open file handed to a child as its standard error (a log opened for appending).
class LogFile {
 public:
  virtual ~LogFile() = default;
};

struct Command {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::string working_dir;  // empty: the shell's own
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the inherited environment
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  std::shared_ptr<LogFile> stderr_file;  // null: the shell's own standard error
  bool no_window = false;                // the Windows console flag; no meaning elsewhere
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;  // releases the handles; never stops the process
  virtual int pid() const = 0;
  // Does not wait: the exit code when the process has ended, nothing while it runs.
  virtual Result<std::optional<int>> try_wait() = 0;
  // Terminates with the given exit code; fails when the process has already ended.
  virtual Status terminate(int exit_code) = 0;
  virtual Result<int> wait() = 0;
};

// Closing (destroying) the job ends every process still in it.
class JobObject {
 public:
  virtual ~JobObject() = default;
};

struct Child {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<OutputStream> stdin_pipe;
  std::unique_ptr<InputStream> stdout_pipe;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual Result<std::shared_ptr<LogFile>> open_log_for_append(const std::string& path) = 0;
  virtual Result<Child> spawn(const Command& command) = 0;
  virtual Result<std::unique_ptr<JobObject>> attach_kill_on_close_job(ChildProcess& process) = 0;
  // Starts a program that nobody waits for (its handles are released at once).
  virtual Status spawn_detached(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts a program and waits for its exit code.
  virtual Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) = 0;
};

}  // namespace velloran
