#pragma once
// An application on the fake platform with the shell's shared states, and a
// fake service that collects the reply lines on its input.
#include <memory>

#include "platform/app.h"
#include "support/fake_platform.h"

namespace velloran::test {

// Service, MainView and Browser, the states the parts share.
void manage_shell_states(AppBuilder& builder);

// The shell's shared states, and the set-up hook when one is given.
FakeApp::Configure with_shell_states(SetupHook setup = {});

// Starts "node" with piped input and output on the fake launcher and holds it
// as the running service; a child prepared before is the one started.
void publish_fake_service(FakeApp& f);

// A prepared child published as the service: its stdin_pipe holds the lines
// written to the service.
std::shared_ptr<FakeChild> start_fake_service(FakeApp& f);

}  // namespace velloran::test
