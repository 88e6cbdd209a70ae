#pragma once
// Known folders, threads and the message loop on Windows.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// %LOCALAPPDATA%\<identifier> and %APPDATA%\<identifier> (FOLDERID_LocalAppData
// and FOLDERID_RoamingAppData). Any thread.
Result<std::string> local_app_data_dir(const std::string& identifier);
Result<std::string> roaming_app_data_dir(const std::string& identifier);
// The executable's own path (GetModuleFileNameW, no length limit).
Result<std::string> executable_path();

// A detached thread with the stack size reserved and the name set where the
// system takes names. Any thread.
Status spawn_thread(const ThreadSpec& spec, std::function<void()> body);

// While one lives on a loop's thread, a loop of the system's own runs there
// (a popup menu, a drag, COM's wait for another process's answer): the work
// handed to the loop waits until the last one has ended, so that none of it
// runs inside. A nested run_until lifts the hold for its own length.
class ModalScope {
 public:
  ModalScope();
  ~ModalScope();
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;
};
// Whether a ModalScope lives on the calling thread.
bool in_modal_scope();

// The event loop: GetMessageW on the main thread with a message-only window
// that the hand-over wakes. wake() is any thread; the rest the loop thread.
// For the loop's life its thread is an OLE single-threaded apartment, as the
// drop targets and the web view need it to be.
class MessageLoop {
 public:
  MessageLoop();
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  Status ready() const;  // the window's creation failed otherwise
  HRESULT ole() const { return ole_; }  // OleInitialize's result
  void run(std::function<void()> on_ready);
  void quit();
  // False once the loop's window is gone.
  bool wake(std::function<void()> drain);
  // Runs the loop until done() holds.
  void run_until(const std::function<bool()>& done);

 private:
  friend class ModalScope;
  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
  void drain();
  void resume();
  friend void on_loop_thread(std::function<void()> work);

  HRESULT ole_;
  DWORD thread_;
  HWND window_ = nullptr;
  DWORD error_ = 0;
  std::mutex mutex_;
  std::vector<std::function<void()>> pending_;
  bool quit_ = false;
};

// Runs the work at once on the thread of the live loop (the latest made),
// else hands it to that loop. Once the loop has ended it is dropped unrun,
// for it must not run elsewhere. With no loop at all it runs at once.
void on_loop_thread(std::function<void()> work);

// Shared ownership of an object made on the loop's thread that holds COM
// references or windows of that thread, where its owners reach other
// threads (handles of windows and child views go to workers): the last
// owner's drop deletes it at once on the loop's thread and hands the
// deletion to the loop anywhere else. After the loop's end an object dropped
// off its thread is left undeleted: the process is ending, and releasing
// there would call into a dead apartment.
template <class T>
std::shared_ptr<T> loop_owned(T* object) {
  return std::shared_ptr<T>(object, [](T* owned) { on_loop_thread([owned] { delete owned; }); });
}

}  // namespace velloran::win32
