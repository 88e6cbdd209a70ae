/*
 * Starts the shell. run_shell registers the single-instance and window-state facilities, the
 * managed states and the setup that starts the service. It then builds the context on a
 * large-stack thread, builds the app and runs it. A failed app build shows a dialog and returns 0,
 * while a context that cannot be built ends the process with code 101.
 */
#include "main/startup.h"

#include <cstdio>
#include <future>

#include "main/config.h"
#include "main/exit.h"
#include "main/main_window.h"
#include "main/tray.h"
#include "main/window_state.h"
#include "platform/single_instance.h"
#include "port/states.h"
#include "service/setup.h"

namespace velloran {
namespace {

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  end_process(101);
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
Context build_context_on_big_stack(Platform& platform) {
  std::promise<Context> result;
  auto context = result.get_future();
  // result lives on this function's stack; the caller blocks on the future before returning, so it
  // still exists when the thread writes to it.
  auto started = platform.spawn_thread(ThreadSpec{"generated-context", kContextThreadStackSize}, [&result] {
    try {
      result.set_value(generated_context());
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  if (!started) die("unable to create thread with 8MiB stack: " + started.error().text);
  try {
    return context.get();
  } catch (...) {
    die("the generated context failed during its creation");
  }
}

void show_start_failure(Platform& platform, const std::string& text) {
  bool closed = false;
  platform.show_message_box(MessageBoxSpec{"Velloran could not start", text, MessageLevel::Info},
                            [&closed] { closed = true; });
  // Runs a nested loop until the box's callback fires, so the caller goes on only after the user
  // closes the box.
  platform.run_nested_loop_until([&closed] { return closed; });
}

}  // namespace

ServiceHooks service_hooks() {
  return {[](const App& app, std::string main_url) { open_main_window(OpenMainWindowTask{app, std::move(main_url)}); },
          build_tray};
}

void on_second_instance(App& app, const LaunchRecord& launch) {
  for (const auto& arg : launch.args) {
    // "--quit" from a second launch ends this instance with code 0; any other launch brings the
    // main window forward.
    if (arg == "--quit") {
      app.exit_app(0);
      return;
    }
  }
  show_main_window(app);
}

int run_shell(Platform& platform) {
  AppBuilder builder(platform);
  builder.plugin(make_single_instance_facility(on_second_instance));
  builder.plugin(make_window_state_facility(kWindowStateFlags));
  builder.manage(Service{}).manage(MainView{}).manage(Browser{});
  builder.setup([](App& app) { return setup_app(app, service_hooks()); });
  Context context = build_context_on_big_stack(platform);
  auto app = builder.build(std::move(context));
  if (!app) {
    show_start_failure(platform, app.error().text);
    return 0;
  }
  run_app(*app, [](App& app, const RunEvent& event) {
    // While the service starts, the main window's web view gets ready.
    if (event.kind == RunEvent::Kind::Ready && !app.exit_under_way()) prepare_main_window(app);
    on_run_event(app, event);
  });
}

}  // namespace velloran
