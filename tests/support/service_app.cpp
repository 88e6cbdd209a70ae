/*
 * Registers the Service, MainView and Browser states on an app builder. Spawns a fake "node" child
 * with piped input and output and publishes it as the running service, so tests can read what was
 * written to its input.
 */
#include "support/service_app.h"

#include <gtest/gtest.h>

#include "port/states.h"

namespace velloran::test {

void manage_shell_states(AppBuilder& builder) { builder.manage(Service{}).manage(MainView{}).manage(Browser{}); }

FakeApp::Configure with_shell_states(SetupHook setup) {
  return [setup = std::move(setup)](FakePlatform&, AppBuilder& builder) {
    manage_shell_states(builder);
    if (setup) builder.setup(setup);
  };
}

void publish_fake_service(FakeApp& f) {
  Command command;
  command.program = "node";
  command.pipe_stdin = command.pipe_stdout = true;
  auto spawned = f.platform.launcher.spawn(command);
  ASSERT_TRUE(spawned.ok());
  f.app.state<Service>().lock()->child = ServiceChild{std::move(spawned->process), std::move(spawned->stdin_pipe)};
}

// Prepares the child before publish_fake_service spawns, so that this child is the one the spawn
// returns.
std::shared_ptr<FakeChild> start_fake_service(FakeApp& f) {
  auto child = f.platform.launcher.prepare_child();
  publish_fake_service(f);
  return child;
}

}  // namespace velloran::test
