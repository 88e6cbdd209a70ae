#pragma once
#include <chrono>
#include <functional>

#include "platform/app.h"

namespace velloran {

inline constexpr int kServiceStopPolls = 80;
inline constexpr std::chrono::milliseconds kServiceStopPollInterval{100};
inline constexpr std::string_view kStopLine = "quit\n";

// The application's run-event handler: stops the service on the exit event.
void on_run_event(App& app, const RunEvent& event);

// The stop sequence: "quit", up to 80 checks 100 ms apart, terminate, wait,
// release the record, then close the job. Every failure is ignored.
void stop_service(App& app, const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace velloran
