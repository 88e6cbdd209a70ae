#pragma once
#include <functional>

#include "common/result.h"
#include "platform/platform.h"

namespace velloran {

// Starts a detached thread with the requested stack size and name
// (the system keeps the first 15 bytes); fails with the system's error text.
Status spawn_posix_thread(const ThreadSpec& spec, std::function<void()> body);

}  // namespace velloran
