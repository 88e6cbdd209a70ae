#include "main/exit.h"

#include <thread>

#include "port/states.h"

namespace velloran {

void stop_service(App& app, const std::function<void(std::chrono::milliseconds)>& sleep) {
  {
    auto service = app.state<Service>().lock();
    std::optional<ServiceChild> child = std::move(service->child);
    service->child.reset();
    if (child) {
      // The stop line goes in as soon as the pipe has room, within the same
      // checks: a service that has stopped reading its input cannot hold the
      // stop beyond them. It is written whole or not at all (a pipe takes so
      // short a write at once), then the input is closed.
      std::string_view stop_line = kStopLine;
      auto offer_stop_line = [&] {
        if (!child->stdin_pipe) return;
        auto written = child->stdin_pipe->write(stop_line, WriteLimit{std::chrono::milliseconds::zero(), {}});
        if (written) stop_line.remove_prefix(*written);
        if (!written || stop_line.empty()) child->stdin_pipe.reset();  // the service sees the end of its input
      };
      auto& process = *child->process;
      for (int poll = 0; poll < kServiceStopPolls; ++poll) {
        offer_stop_line();
        auto ended = process.try_wait();
        if (ended && ended->has_value()) break;
        sleep(kServiceStopPollInterval);
      }
      child->stdin_pipe.reset();
      // Also when it has ended: that call then fails and is ignored.
      (void)process.terminate(1);
      (void)process.wait();
    }
  }  // the record is released with the lock
  if (auto* job_state = app.try_state<ServiceJob>()) {
    auto job = job_state->lock();
    job->job.reset();  // ends whatever the service started
  }
}

void on_run_event(App& app, const RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit) return;
  stop_service(app, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace velloran
