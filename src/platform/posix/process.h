#pragma once
// Processes on Linux. Every child runs under a guardian process of its own:
// a child subreaper that holds the read end of a control pipe whose only
// write end is the shell's. When that end closes (the job is destroyed, or
// the shell dies in any way, SIGKILL included), the guardian kills every
// process below it, also those that started a session of their own.
#include <memory>

#include "platform/process.h"

namespace velloran {

// Also makes the shell ignore SIGPIPE, so a service that has gone away turns
// a write into an error instead of ending the shell.
std::unique_ptr<ProcessLauncher> make_posix_process_launcher();

// A pipe as the launcher makes one for a service's input or output, with
// the shell's own streams on its ends (the descriptors belong to them).
struct ServicePipe {
  std::unique_ptr<InputStream> reader;
  std::unique_ptr<OutputStream> writer;
  int read_fd = -1, write_fd = -1;
};
Result<ServicePipe> make_service_pipe_streams();

}  // namespace velloran
