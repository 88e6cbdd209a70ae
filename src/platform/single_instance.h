#pragma once
#include <functional>
#include <memory>

#include "platform/app.h"

namespace velloran {

// One running instance per application identifier: a later launch hands its
// arguments and working folder to on_second_instance (run on the event-loop
// thread) and ends with exit code 0. The claim is given up at the exit event.
std::unique_ptr<Facility> make_single_instance_facility(
    std::function<void(App&, const LaunchRecord&)> on_second_instance);

}  // namespace velloran
