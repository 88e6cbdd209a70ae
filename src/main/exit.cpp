#include "main/exit.h"

#include <thread>

#include "main/states.h"

namespace velloran {

void stop_service(App& app, const std::function<void(std::chrono::milliseconds)>& sleep) {
  {
    auto service = app.state<Service>().lock();
    std::optional<ServiceChild> child = std::move(service->child);
    service->child.reset();
    if (child) {
      if (child->stdin_pipe) {
        (void)child->stdin_pipe->write_all(kStopLine);
        child->stdin_pipe.reset();  // the service sees the end of its input
      }
      auto& process = *child->process;
      for (int poll = 0; poll < kServiceStopPolls; ++poll) {
        auto ended = process.try_wait();
        if (ended && ended->has_value()) break;
        sleep(kServiceStopPollInterval);
      }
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
