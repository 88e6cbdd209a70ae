/*
 * Starts the local service during application set-up. It works out where node, the service script
 * and the UI live, builds the command line, and spawns the child with its standard error appended
 * to service.log. It then ties the child to a kill-on-close job and stores the child and its input
 * pipe in the shared Service state. After that it starts the reader thread on the child's output
 * and builds the tray last. The child is stored before the reader starts, so anything that writes
 * to the service from there finds the input pipe.
 */
#include "service/setup.h"

#include <filesystem>

#include "common/files.h"
#include "port/states.h"
#include "service/harness_folder.h"
#include "service/reader.h"

namespace velloran {

namespace fs = std::filesystem;

namespace {

// Joins through std::filesystem, so the platform's own separator goes between the parts.
std::string join(const std::string& base, std::string_view name) { return path_text(fs_path(base) / fs_path(name)); }

bool is_existing_file(const std::string& path) {
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(fs_path(path), ec);
}

}  // namespace

// The packaged layout uses the bundled node binary, named node plus kExecutableSuffix, with
// runtime/service/main.mjs and runtime/ui. Otherwise the bare name node runs
// desktop/service/main.mjs and serves dist from the checkout.
ServicePaths service_paths(const std::string& resource_dir, const std::string& checkout_dir) {
  std::string base = resource_dir;
  while (base.starts_with("\\\\?\\")) base.erase(0, 4);
  const std::string runtime = join(base, "runtime");
  const std::string node = join(runtime, std::string("node") + std::string(kExecutableSuffix));
  if (is_existing_file(node)) {
    return {node, join(runtime, "service/main.mjs"), join(runtime, "ui")};
  }
  return {"node", join(checkout_dir, "desktop/service/main.mjs"), join(checkout_dir, "dist")};
}

std::string default_brand_name(const std::optional<std::string>& configured) {
  // Only an absent name falls back; a configured empty name stays empty.
  return configured.value_or("Velloran");
}

void set_parent_pid_env(Command& command, const std::string& pid) {
  // An existing entry is overwritten, so the variable appears once however often this runs.
  for (auto& [key, value] : command.env) {
    if (key == kParentPidVariable) {
      value = pid;
      return;
    }
  }
  command.env.emplace_back(std::string(kParentPidVariable), pid);
}

Command service_command(const ServicePaths& paths, const std::string& brand, const std::string& harness_folder,
                        const std::string& state_folder) {
  Command command;
  command.program = paths.node;
  // The service takes every folder as a flag followed by its value; the state folder must already
  // exist.
  command.args = {paths.script, "--brand", brand, "--repo", harness_folder, "--ui", paths.ui, "--state", state_folder};
  command.working_dir = harness_folder;
  // Standard input and output are piped for the line protocol; standard error goes to the log file
  // set by the caller.
  command.pipe_stdin = true;
  command.pipe_stdout = true;
  command.no_window = true;
  return command;
}

Status setup_app(App& app, const ServiceHooks& hooks) {
  for (const auto& arg : app.args()) {
    // --quit asks the app to exit with code 0 and reports success without starting the service.
    if (arg == "--quit") {
      app.exit_app(0);
      return {};
    }
  }

  auto harness = resolve_harness_folder(app, false);
  if (!harness) return harness.error();

  auto local_data = app.app_local_data_dir();
  if (!local_data) return local_data.error();
  const std::string state_folder = join(*local_data, "state");
  // The state folder is created before the service is told to use it.
  if (auto made = make_folder_tree(state_folder); !made) return made;

  auto resources = app.resource_dir();
  if (!resources) return resources.error();
  const ServicePaths paths = service_paths(*resources, VELLORAN_CHECKOUT_DIR);

  auto log_dir = app.app_log_dir();
  if (!log_dir) return log_dir.error();
  // The log folder must exist before the log can be opened for append.
  if (auto made = make_folder_tree(*log_dir); !made) return made;
  auto& processes = app.platform().processes();
  auto log = processes.open_log_for_append(join(*log_dir, "service.log"));
  if (!log) return log.error();

  Command command =
      service_command(paths, default_brand_name(app.context().config.product_name), *harness, state_folder);
  set_parent_pid_env(command, std::to_string(app.platform().process_id()));
  command.stderr_file = std::move(*log);
  auto child = processes.spawn(command);
  command.stderr_file.reset();  // only the service keeps the log open
  if (!child) return child.error();

  // The job is attached before the child is published, so a failure here ends a child that nothing
  // else yet refers to.
  auto job = processes.attach_kill_on_close_job(*child->process);
  if (!job) {
    // Nothing may run outside the job: end the service before failing.
    (void)child->process->terminate(1);
    (void)child->process->wait();
    return job.error();
  }
  app.manage(ServiceJob{std::move(*job)});

  std::unique_ptr<InputStream> output = std::move(child->stdout_pipe);
  // Returning here leaves the Service state without a child, so send_to_service writes nothing.
  if (!output) return make_error(std::string(kServiceOutputUnavailable));

  {
    // The lock is scoped so it is released before the reader thread starts.
    auto service = app.state<Service>().lock();
    service->child = ServiceChild{std::move(child->process), std::move(child->stdin_pipe)};
  }

  // The reader thread takes sole ownership of the output stream.
  if (auto started = spawn_service_reader(ServiceReaderJob{app, std::move(output), hooks}); !started) return started;

  // The tray's status becomes the result of set-up.
  return hooks.build_tray(app);
}

}  // namespace velloran
