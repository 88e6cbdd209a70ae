/*
 * Known folders, the executable's path, named threads and the message loop with its hand-over of
 * work, on Win32. A MessageLoop owns an OLE apartment and a message-only window. wake queues a
 * task under the loop's mutex and posts kWakeMessage, and window_proc answers that message by
 * calling drain on the loop's thread. ModalScope counts the system's own loops per thread in
 * modal_depth; while that count is above zero, drain parks the loop in held_loop, and the last
 * scope's end posts the wake again. on_loop_thread picks the newest loop from live_loops, which
 * the loop's constructor and destructor keep under loops_mutex.
 */
#include "platform/win32/system.h"

#include <knownfolders.h>
#include <ole2.h>
#include <process.h>
#include <shlobj.h>

#include <memory>
#include <utility>

#include "common/files.h"

namespace velloran::win32 {
namespace {

// Joins the reported folder and the identifier with a backslash: a folder of
// C:\Users\a\AppData\Local and an identifier of app give C:\Users\a\AppData\Local\app. The buffer
// is freed on both paths, because SHGetKnownFolderPath hands it to the caller even when the call
// fails.
Result<std::string> known_folder(REFKNOWNFOLDERID id, const std::string& identifier) {
  wchar_t* path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(result)) {
    CoTaskMemFree(path);
    return make_error(com_error_text(result));
  }
  std::wstring folder(path);
  CoTaskMemFree(path);
  return narrow(folder) + "\\" + identifier;
}

// The new thread's name, empty for none, and its body. spawn_thread allocates it, and thread_main
// takes and deletes it.
struct ThreadStart {
  std::wstring name;
  std::function<void()> body;
};

unsigned __stdcall thread_main(void* argument) {
  // The record is owned from the first line, so it is freed when the body returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  if (!start->name.empty()) {
    // Windows 10 1607 and later; looked up so that older systems still start.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
      if (auto set = reinterpret_cast<SetDescription>(
              reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))) {
        set(GetCurrentThread(), start->name.c_str());
      }
    }
  }
  start->body();
  return 0;
}

// The message that wake and resume post to the loop's window, and that window_proc turns into
// drain.
constexpr UINT kWakeMessage = WM_APP + 1;
constexpr wchar_t kLoopClass[] = L"VelloranMessageLoop";

// The modal scopes of this thread, and the loop whose work waits for their end.
thread_local int modal_depth = 0;
// Set by drain when work arrives inside a scope. Either the outermost scope's end or a run_until
// that lifts the scopes resumes this loop and clears it.
thread_local MessageLoop* held_loop = nullptr;

// The live loops, the latest last, for work that must run on the loop's thread.
std::mutex loops_mutex;
std::vector<MessageLoop*> live_loops;

}  // namespace

ModalScope::ModalScope() { ++modal_depth; }

ModalScope::~ModalScope() {
  // Only the outermost scope's end wakes the held loop; nested scopes only count down.
  if (--modal_depth == 0) {
    if (MessageLoop* loop = std::exchange(held_loop, nullptr)) loop->resume();
  }
}

bool in_modal_scope() { return modal_depth > 0; }

Result<std::string> local_app_data_dir(const std::string& identifier) {
  return known_folder(FOLDERID_LocalAppData, identifier);
}

Result<std::string> roaming_app_data_dir(const std::string& identifier) {
  return known_folder(FOLDERID_RoamingAppData, identifier);
}

// Doubles the buffer while the path fills it. When GetModuleFileNameW truncates, it returns the
// buffer's size, so n equal to the size means try again: for example 260, then 520. Any smaller n
// is the whole path.
Result<std::string> executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return last_error();
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

Status spawn_thread(const ThreadSpec& spec, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{wide(spec.name), std::move(body)});
  // _beginthreadex, so that the C runtime's per-thread state is set up.
  const std::uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(spec.stack_size), thread_main,
                                               start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return last_error();
  // Released only once the thread exists. If _beginthreadex fails, the unique_ptr frees the
  // record, because no thread will take it.
  start.release();
  // Closing the handle only detaches the thread; it keeps running.
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return {};
}

// OleInitialize makes this thread a single-threaded apartment. Its result is kept so that the
// destructor uninitializes only after a success.
MessageLoop::MessageLoop() : ole_(OleInitialize(nullptr)), thread_(GetCurrentThreadId()) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kLoopClass;
  RegisterClassExW(&window_class);  // fails harmlessly when a second loop registers it again
  // The window is message-only, and this loop is its creation parameter, which window_proc stores
  // at WM_NCCREATE.
  window_ = CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, window_class.hInstance, this);
  if (!window_) error_ = GetLastError();
  std::lock_guard lock(loops_mutex);
  live_loops.push_back(this);
}

MessageLoop::~MessageLoop() {
  {
    std::lock_guard lock(loops_mutex);
    std::erase(live_loops, this);
  }
  // A loop parked by this thread's scope would otherwise be resumed after it was deleted.
  if (held_loop == this) held_loop = nullptr;
  if (window_) DestroyWindow(window_);
  if (SUCCEEDED(ole_)) OleUninitialize();
}

Status MessageLoop::ready() const {
  if (window_) return {};
  return make_error(os_error_text(static_cast<int>(error_)));
}

LRESULT CALLBACK MessageLoop::window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  // WM_NCCREATE carries the creation parameters and comes before any wake message, so the loop
  // pointer is in place before drain can be asked for.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == kWakeMessage) {
    if (auto* loop = reinterpret_cast<MessageLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA))) loop->drain();
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

void MessageLoop::drain() {
  // Nothing runs: pending_ keeps the tasks until the scope's end posts the wake again.
  if (in_modal_scope()) {
    held_loop = this;  // the scope's end wakes the loop again
    return;
  }
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    // The queue is swapped out under the lock and the tasks run outside it. A task may therefore
    // call wake, and what it queues comes with its own posted message.
    tasks.swap(pending_);
  }
  for (auto& task : tasks) task();
}

void MessageLoop::resume() {
  if (window_) PostMessageW(window_, kWakeMessage, 0, 0);
}

bool MessageLoop::wake(std::function<void()> drain) {
  {
    std::lock_guard lock(mutex_);
    // Once the loop has quit, or has no window, the task is refused and never runs.
    if (quit_ || !window_) return false;
    pending_.push_back(std::move(drain));
  }
  return PostMessageW(window_, kWakeMessage, 0, 0) != 0;
}

void MessageLoop::run(std::function<void()> on_ready) {
  if (on_ready) on_ready();
  run_until([this] {
    std::lock_guard lock(mutex_);
    return quit_;
  });
}

void MessageLoop::run_until(const std::function<bool()>& done) {
  // What this loop waits for may itself come as handed-over work.
  const int lifted = std::exchange(modal_depth, 0);
  struct Restore {
    int depth;
    ~Restore() { modal_depth = depth; }
  } restore{lifted};
  // Work held back while those scopes lived is woken now, because this nested loop will dispatch
  // it.
  if (lifted > 0 && held_loop) std::exchange(held_loop, nullptr)->resume();
  MSG message;
  while (!done()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      // WM_QUIT for an outer loop: handed on, and this one ends.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    // A negative result means GetMessageW itself failed, and the loop ends.
    if (got < 0) return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void MessageLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  // Wakes the loop so that it sees the end.
  if (window_) PostMessageW(window_, WM_NULL, 0, 0);
}

void on_loop_thread(std::function<void()> work) {
  {
    std::lock_guard lock(loops_mutex);
    // Work goes to the newest loop only when that loop is on another thread. On the loop's own
    // thread, or with no loop at all, it runs at once.
    if (!live_loops.empty() && live_loops.back()->thread_ != GetCurrentThreadId()) {
      live_loops.back()->wake(std::move(work));  // dropped unrun when the loop has ended
      return;
    }
  }
  work();
}

}  // namespace velloran::win32
