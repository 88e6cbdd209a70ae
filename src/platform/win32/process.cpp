#include "platform/win32/process.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cwctype>
#include <memory>
#include <vector>

#include "common/files.h"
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

// The shell's end of the child's standard input. It is non-blocking, so a
// child that stops reading holds a writer only as long as its limit allows.
class PipeWriter final : public OutputStream {
 public:
  explicit PipeWriter(Handle pipe) : pipe_(std::move(pipe)) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    (void)SetNamedPipeHandleState(pipe_.get(), &mode, nullptr, nullptr);
  }

  Result<std::size_t> write(std::string_view bytes, const WriteLimit& limit) override {
    if (abandoned_) return make_error("the pipe was given up");
    constexpr DWORD kPiece = 4096;  // a full pipe then still takes what fits
    constexpr auto kPoll = std::chrono::milliseconds(5);
    std::size_t written = 0;
    auto last_progress = std::chrono::steady_clock::now();
    auto last_asked = last_progress;
    while (written < bytes.size()) {
      DWORD n = 0;
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, kPiece));
      if (!WriteFile(pipe_.get(), bytes.data() + written, size, &n, nullptr)) return last_error();
      const auto now = std::chrono::steady_clock::now();
      if (n > 0) {
        written += n;
        last_progress = now;
        continue;
      }
      if (limit.stall && now - last_progress >= *limit.stall) break;
      if (limit.give_up && now - last_asked >= std::chrono::milliseconds(50)) {
        last_asked = now;
        if (limit.give_up()) break;
      }
      Sleep(static_cast<DWORD>(kPoll.count()));
    }
    return written;
  }

  void abandon() override { abandoned_ = true; }

 private:
  Handle pipe_;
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
  Handle file(CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error();
  return std::shared_ptr<LogFile>(std::make_shared<LogFileWin32>(std::move(file)));
}

Result<Child> ProcessLauncherWin32::spawn(const Command& command) {
  std::optional<Pipe> in, out;
  if (command.pipe_stdin) {
    auto made = make_pipe(true);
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
