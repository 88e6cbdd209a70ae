/*
 * Starts detached POSIX threads with a chosen stack size and name. The name and body reach the new
 * thread in a heap ThreadStart, which spawn_posix_thread owns until pthread_create succeeds and
 * thread_main owns afterwards.
 */
#include "platform/posix/thread.h"

#include <pthread.h>

#include <memory>
#include <string>

#include "platform/posix/fd.h"

namespace velloran {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // Freed when the body returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  if (!start->name.empty()) {
    // Named from inside: a detached thread's handle may be gone once created.
    ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  }
  start->body();
  return nullptr;
}

}  // namespace

Status spawn_posix_thread(const ThreadSpec& spec, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{spec.name, std::move(body)});
  pthread_attr_t attr;
  if (int error = ::pthread_attr_init(&attr); error != 0) return make_error(posix_error_text(error));
  // Each step runs only when the one before succeeded, and the attributes are destroyed either
  // way. A stack size the system refuses, such as one below its minimum, fails here.
  int error = ::pthread_attr_setstacksize(&attr, spec.stack_size);
  if (error == 0) error = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (error == 0) error = ::pthread_create(&thread, &attr, thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (error != 0) return make_error(posix_error_text(error));
  start.release();  // the thread owns it now
  return {};
}

}  // namespace velloran
