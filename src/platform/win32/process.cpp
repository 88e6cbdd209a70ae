#include "platform/win32/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cwctype>
#include <memory>
#include <vector>

#include "common/files.h"
#include "platform/win32/file_path.h"
#include "platform/win32/system.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {
namespace {

class LogFileWin32 final : public LogFile {
 public:
  explicit LogFileWin32(Handle file) : file(std::move(file)) {}
  Handle file;
};

class PipeReader final : public InputStream {
 public:
  explicit PipeReader(Handle pipe) : pipe_(std::move(pipe)) {}
  ReadResult read(std::span<char> buffer) override {
    DWORD n = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (ReadFile(pipe_.get(), buffer.data(), size, &n, nullptr)) {
      if (n == 0 && size != 0) return {ReadResult::Kind::End, 0, {}};
      return {ReadResult::Kind::Data, n, {}};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {ReadResult::Kind::End, 0, {}};
    if (error == ERROR_OPERATION_ABORTED) return {ReadResult::Kind::Interrupted, 0, {}};
    SetLastError(error);
    return {ReadResult::Kind::Failed, 0, last_error_text()};
  }

 private:
  Handle pipe_;
};

// The shell's end of the child's standard input: overlapped, so that a
// write waits for the reader in ticks and asks its limit as it goes, and a
// write given up is cancelled. A pending write goes on as the reader takes
// bytes, at the reader's pace, so no write ever waits for a whole piece to
// fit at once.
class PipeWriter final : public OutputStream {
 public:
  explicit PipeWriter(Handle pipe) : pipe_(std::move(pipe)), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Result<std::size_t> write(std::string_view bytes, const WriteLimit& limit) override {
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(50);
    if (abandoned_) return make_error("the pipe was given up");
    if (!done_) return make_error(os_error_text(ERROR_INVALID_HANDLE));
    std::size_t written = 0;
    auto progress = Clock::now();
    while (written < bytes.size()) {
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, kInputPiece));
      OVERLAPPED overlapped{};
      overlapped.hEvent = done_.get();
      ResetEvent(done_.get());
      if (!WriteFile(pipe_.get(), bytes.data() + written, size, nullptr, &overlapped) &&
          GetLastError() != ERROR_IO_PENDING) {
        return last_error();
      }
      bool given_up = false;
      for (;;) {
        auto wait = kTick;
        if (limit.stall) {
          const auto left =
              *limit.stall - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - progress);
          wait = std::clamp(left, std::chrono::milliseconds::zero(), kTick);
        }
        if (WaitForSingleObject(done_.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0) break;
        if ((limit.stall && Clock::now() - progress >= *limit.stall) || (limit.give_up && limit.give_up())) {
          // What the reader took before the cancel stays taken, and counts.
          CancelIoEx(pipe_.get(), &overlapped);
          given_up = true;
          break;
        }
      }
      DWORD n = 0;
      const BOOL finished = GetOverlappedResult(pipe_.get(), &overlapped, &n, TRUE);
      if (!finished && GetLastError() != ERROR_OPERATION_ABORTED) return last_error();
      written += n;
      if (n > 0) progress = Clock::now();
      if (given_up) break;
    }
    return written;
  }

  void abandon() override { abandoned_ = true; }

 private:
  // A piece the pipe's buffer takes whole when the reader keeps up.
  static constexpr std::size_t kInputPiece = 64 * 1024;
  Handle pipe_;
  Handle done_;
  bool abandoned_ = false;
};

class ChildProcessWin32 final : public ChildProcess {
 public:
  ChildProcessWin32(Handle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}
  int pid() const override { return static_cast<int>(pid_); }
  HANDLE handle() const { return process_.get(); }

  Result<std::optional<int>> try_wait() override {
    const DWORD waited = WaitForSingleObject(process_.get(), 0);
    if (waited == WAIT_TIMEOUT) return std::optional<int>{};
    if (waited != WAIT_OBJECT_0) return last_error();
    return exit_code();
  }

  Status terminate(int exit_code) override {
    if (!TerminateProcess(process_.get(), static_cast<UINT>(exit_code))) return last_error();
    return {};
  }

  Result<int> wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return last_error();
    auto code = exit_code();
    if (!code) return code.error();
    return **code;
  }

 private:
  Result<std::optional<int>> exit_code() {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return last_error();
    return std::optional<int>(static_cast<int>(code));
  }

  Handle process_;
  DWORD pid_;
};

class JobWin32 final : public Job {
 public:
  explicit JobWin32(Handle job) : job_(std::move(job)) {}

 private:
  Handle job_;  // closing it ends every process in it
};

// Only the end that the child gets is inheritable, and only from here on:
// the shell's own end never is, so no other child can ever hold it.
struct Pipe {
  Handle read, write;
};

Result<Pipe> make_pipe(bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return last_error();
  Pipe pipe{Handle(r), Handle(w)};
  HANDLE childs = child_reads ? pipe.read.get() : pipe.write.get();
  if (!SetHandleInformation(childs, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
  return pipe;
}

// Room for a large reply at once, so that a writer rarely waits at all.
constexpr DWORD kInputBufferSize = 1 << 20;

// The child's standard input: a named pipe of one instance, the user's and
// the system's only, whose shell end is overlapped (anonymous pipes cannot
// be) and whose child end, opened at once by the shell itself, is not.
Result<Pipe> make_input_pipe() {
  static std::atomic<unsigned> made{0};
  const std::wstring name = L"\\\\.\\pipe\\velloran-input-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++made) + L"-" + random_hex();
  OwnerOnly security;
  if (!security.get()) return last_error();
  Handle write(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kInputBufferSize, 0, 0,
                                security.get()));
  if (!write) return last_error();
  Handle read(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!read) return last_error();
  // The end that connected is this process's own, not one that came first.
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(write.get(), &client) || client != GetCurrentProcessId()) {
    return make_error(os_error_text(ERROR_ACCESS_DENIED));
  }
  if (!SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
  return Pipe{std::move(read), std::move(write)};
}

Result<Handle> inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  return Handle(copy);
}

// The shell's own standard handle as an inheritable copy, or none when it
// has no usable one (a GUI process usually has none).
Handle own_standard_handle(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return {};
  auto copy = inheritable_copy(own);
  return copy ? std::move(*copy) : Handle();
}

// The handles that one child inherits, and no others. Children started at
// the same moment from other threads (a service, an opener, a test's
// helper) would otherwise also inherit the pipe ends and the log meant for
// this one, and hold the other end of this child's pipes open while they
// live. Each handle must be inheritable; the list lives until
// CreateProcessW has returned.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }

  // A missing handle is left out, and so is a repeated one: the system
  // refuses a list that names a handle twice.
  void add(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    if (std::find(handles_.begin(), handles_.end(), h) == handles_.end()) handles_.push_back(h);
  }
  bool empty() const { return handles_.empty(); }

  // Puts the list into the start-up record. No handle is added after this.
  Status attach(STARTUPINFOEXW& startup) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails, telling the size
    if (size == 0) return last_error();
    storage_ = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_error();
    }
    startup.lpAttributeList = list_;
    return {};
  }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(x) == std::towupper(y);
         });
}

// The inherited environment with the command's variables added or replaced
// (names compare without case, as Windows does), as a block of
// "NAME=value" strings ending in an empty one.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* p = inherited; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wname = wide(name);
    std::erase_if(entries, [&](const std::wstring& entry) {
      // "=C:=C:\dir" entries keep their leading "=" in the name.
      const std::size_t eq = entry.find(L'=', 1);
      return eq != std::wstring::npos && same_name(std::wstring_view(entry).substr(0, eq), wname);
    });
    entries.push_back(wname + L"=" + wide(value));
  }
  std::wstring block;
  for (const auto& entry : entries) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The name's last part has an extension ("node" has none, "node.exe" one).
bool has_extension(std::wstring_view name) {
  const std::size_t last = name.find_last_of(L"\\/");
  const std::size_t dot = name.rfind(L'.');
  return dot != std::wstring_view::npos && (last == std::wstring_view::npos || dot > last);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// C:\x or \\server\share; not x, ., \x (on the current drive) nor C:x (in
// that drive's current folder).
bool is_absolute(std::wstring_view path) {
  auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && slash(path[2])) return true;
  return path.size() >= 2 && slash(path[0]) && slash(path[1]);
}

// GetSystemDirectoryW's or GetWindowsDirectoryW's folder; empty on failure.
template <class Get>
std::wstring system_folder(Get get) {
  std::wstring folder(MAX_PATH, L'\0');
  UINT n = get(folder.data(), static_cast<UINT>(folder.size()));
  if (n >= folder.size()) {
    folder.resize(n);
    n = get(folder.data(), static_cast<UINT>(folder.size()));
  }
  folder.resize(n < folder.size() ? n : 0);
  return folder;
}

// Where a bare program name is looked for: the executable's folder, the
// system folder, the Windows folder, then each absolute folder of PATH.
// Never the current folder, nor a relative entry of PATH that would mean it.
std::vector<std::wstring> program_folders() {
  std::vector<std::wstring> folders;
  if (auto exe = executable_path()) folders.push_back(fs_path(*exe).parent_path().wstring());
  folders.push_back(system_folder(GetSystemDirectoryW));
  folders.push_back(system_folder(GetWindowsDirectoryW));
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(size > 0 ? GetEnvironmentVariableW(L"PATH", path.data(), size) : 0);
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring entry = path.substr(start, end - start);
    std::erase(entry, L'"');
    if (is_absolute(entry)) folders.push_back(std::move(entry));
    start = end + 1;
  }
  std::erase_if(folders, [](const std::wstring& folder) { return folder.empty(); });
  return folders;
}

}  // namespace

Result<std::wstring> find_program(const std::string& program) {
  std::wstring name = wide(program);
  if (!has_extension(name)) name += L".exe";
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    // A path: taken as it is, made absolute against the current folder.
    const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size == 0) return last_error();
    std::wstring full(size, L'\0');
    full.resize(GetFullPathNameW(name.c_str(), size, full.data(), nullptr));
    return full;
  }
  for (const auto& folder : program_folders()) {
    std::wstring candidate = folder;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += name;
    if (is_file(candidate)) return candidate;
  }
  return make_error(os_error_text(ERROR_FILE_NOT_FOUND));
}

namespace {

struct Started {
  Handle process;
  DWORD pid = 0;
};

// What a child is given as its standard input, output and error; each one
// inheritable, or null for none.
struct StandardHandles {
  HANDLE input = nullptr, output = nullptr, error = nullptr;
};

// Without standard handles the child inherits nothing at all.
Result<Started> create_process(const std::string& program, const std::vector<std::string>& args, DWORD flags,
                               const StandardHandles* standard, const std::wstring* environment,
                               const std::string& working_dir) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  InheritedHandles inherited;
  if (standard) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard->input;
    startup.StartupInfo.hStdOutput = standard->output;
    startup.StartupInfo.hStdError = standard->error;
    inherited.add(standard->input);
    inherited.add(standard->output);
    inherited.add(standard->error);
  }
  if (!inherited.empty()) {
    if (auto attached = inherited.attach(startup); !attached) return attached.error();
    startup.StartupInfo.cb = sizeof startup;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // Started by its full path: the system's own search would look in the
  // current folder first.
  auto found = find_program(program);
  if (!found) return found.error();
  std::wstring line = command_line(narrow(*found), args);
  const std::wstring folder = wide(working_dir);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(found->c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                      flags | CREATE_UNICODE_ENVIRONMENT,
                      environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                      working_dir.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    return last_error();
  }
  CloseHandle(info.hThread);
  return Started{Handle(info.hProcess), info.dwProcessId};
}

}  // namespace

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      // Doubled, so that the closing quote stays a quote.
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(argument[i]);
  }
  quoted.push_back(L'"');
  return quoted;
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote, without escapes.
  std::wstring line = L"\"" + wide(program) + L"\"";
  for (const auto& arg : args) line += L" " + quote_argument(wide(arg));
  return line;
}

Result<std::shared_ptr<LogFile>> ProcessLauncherWin32::open_log_for_append(const std::string& path) {
  // Other programs may read, write and delete it while it is open.
  Handle file(CreateFileW(file_path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error();
  return std::shared_ptr<LogFile>(std::make_shared<LogFileWin32>(std::move(file)));
}

Result<Child> ProcessLauncherWin32::spawn(const Command& command) {
  std::optional<Pipe> in, out;
  if (command.pipe_stdin) {
    auto made = make_input_pipe();
    if (!made) return made.error();
    in = std::move(*made);
  }
  if (command.pipe_stdout) {
    auto made = make_pipe(false);
    if (!made) return made.error();
    out = std::move(*made);
  }
  Handle err;
  if (auto* log = dynamic_cast<LogFileWin32*>(command.stderr_file.get())) {
    auto copy = inheritable_copy(log->file.get());
    if (!copy) return copy.error();
    err = std::move(*copy);
  } else {
    err = own_standard_handle(STD_ERROR_HANDLE);
  }
  // What is not piped is the shell's own stream.
  Handle own_in = in ? Handle() : own_standard_handle(STD_INPUT_HANDLE);
  Handle own_out = out ? Handle() : own_standard_handle(STD_OUTPUT_HANDLE);
  const StandardHandles standard{in ? in->read.get() : own_in.get(), out ? out->write.get() : own_out.get(),
                                 err.get()};
  const std::wstring environment = environment_block(command.env);
  auto started = create_process(command.program, command.args, command.no_window ? CREATE_NO_WINDOW : 0,
                                &standard, &environment, command.working_dir);
  if (!started) return started.error();

  Child child;
  child.process = std::make_unique<ChildProcessWin32>(std::move(started->process), started->pid);
  // The child's ends close here: the shell sees the end of the output when
  // the child and whatever inherited it are done.
  if (in) child.stdin_pipe = std::make_unique<PipeWriter>(std::move(in->write));
  if (out) child.stdout_pipe = std::make_unique<PipeReader>(std::move(out->read));
  return child;
}

Result<std::unique_ptr<Job>> ProcessLauncherWin32::attach_kill_on_close_job(ChildProcess& process) {
  auto* child = dynamic_cast<ChildProcessWin32*>(&process);
  if (!child) return make_error(os_error_text(ERROR_INVALID_HANDLE));
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return last_error();
  }
  if (!AssignProcessToJobObject(job.get(), child->handle())) return last_error();
  return std::unique_ptr<Job>(std::make_unique<JobWin32>(std::move(job)));
}

Status ProcessLauncherWin32::spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  auto started = create_process(program, args, 0, nullptr, nullptr, {});
  if (!started) return started.error();
  return {};
}

Result<int> ProcessLauncherWin32::run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  auto started = create_process(program, args, 0, nullptr, nullptr, {});
  if (!started) return started.error();
  ChildProcessWin32 child(std::move(started->process), started->pid);
  return child.wait();
}

}  // namespace velloran::win32
