// The gtk backend put together: the GTK main loop, the XDG folders, and the
// POSIX threads, processes and single-instance socket.
#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "common/files.h"

#include "platform/gtk/gtk_backend.h"
#include "platform/platform.h"
#include "platform/posix/process.h"
#include "platform/posix/single_instance.h"
#include "platform/posix/thread.h"

namespace velloran {
namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer task) {
  (*static_cast<Task*>(task))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer task) { delete static_cast<Task*>(task); }

// Thread-safe. Idle sources of one priority run in the order they were
// added, so hand-overs keep their order.
void post_to_loop(gint priority, Task task) {
  g_idle_add_full(priority, run_task, new Task(std::move(task)), delete_task);
}

std::atomic<bool> loop_ended{false};

Error os_error(const std::error_code& code) {
  return make_error(code.message() + " (os error " + std::to_string(code.value()) + ")");
}

Result<std::filesystem::path> executable() {
  std::error_code code;
  auto path = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) return os_error(code);
  return path;
}

// WebKit's web processes end when they notice that the shell has gone, which
// a busy page can keep them from doing for as long as it likes. Once the
// loop has ended no page is shown again, so they end with it. The network
// process is left to end itself: it may still be writing the pages' storage.
// This can go once WebKitGTK ends its web processes with the program that
// started them (2.50 does not).
void end_web_processes() {
  const std::string self = std::to_string(getpid());
  std::error_code code;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", code)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto bytes = read_small_file("/proc/" + pid + "/stat", 4096);
    if (!bytes) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    std::istringstream rest(bytes->substr(bytes->rfind(')') + 1));
    std::string state, parent;
    if (!(rest >> state >> parent) || parent != self) continue;
    std::error_code ignored;
    const auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ignored);
    const std::string name = exe.filename().string();
    if (exe.parent_path().filename().string().starts_with("webkit") &&
        (name == "WebKitWebProcess" || name == "WebKitGPUProcess")) {
      kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
  }
}

class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(std::vector<std::string> args)
      : args_(std::move(args)),
        processes_(make_posix_process_launcher()),
        clipboard_(gtk::make_clipboard([this] { return current_dir(); })),
        shell_ops_(gtk::make_shell_ops()) {}

  // GTK starts when a window, dialog, tray or the loop first needs it, not
  // before: the single-instance hand-over needs no display, so a later
  // launch (with "--quit", say) reaches the running instance without one.
  // Loop thread. Without a display GTK says so and ends the process.
  void toolkit() {
    if (toolkit_started_) return;
    toolkit_started_ = true;
    std::vector<char*> argv;
    for (auto& arg : gtk_args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(gtk_args_.size());
    char** argv_data = argv.data();
    gtk_init(&argc, &argv_data);
  }

  std::vector<std::string> process_args() override { return args_; }

  std::string current_dir() override {
    std::error_code code;
    auto dir = std::filesystem::current_path(code);
    return code ? std::string() : dir.string();
  }

  unsigned long process_id() override { return static_cast<unsigned long>(getpid()); }

  void run_loop(std::function<void()> on_ready) override {
    toolkit();
    post_to_loop(G_PRIORITY_DEFAULT, std::move(on_ready));
    gtk_main();
    loop_ended = true;
    end_web_processes();
  }

  void quit_loop() override {
    toolkit();
    gtk_main_quit();
  }

  void wake_loop(std::function<void()> drain) override { post_to_loop(G_PRIORITY_HIGH_IDLE, std::move(drain)); }

  Status spawn_thread(const ThreadSpec& spec, std::function<void()> body) override {
    return spawn_posix_thread(spec, std::move(body));
  }

  Result<std::string> app_config_dir(const std::string& identifier) override {
    return std::string(g_get_user_config_dir()) + "/" + identifier;
  }

  Result<std::string> app_local_data_dir(const std::string& identifier) override {
    return std::string(g_get_user_data_dir()) + "/" + identifier;
  }

  Result<std::string> app_log_dir(const std::string& identifier) override {
    auto local_data = app_local_data_dir(identifier);
    if (!local_data) return local_data.error();
    return *local_data + "/logs";
  }

  Result<std::string> resource_dir() override {
    auto exe = executable();
    if (!exe) return exe.error();
    return exe->parent_path().string();
  }

  Result<std::string> executable_path() override {
    auto exe = executable();
    if (!exe) return exe.error();
    return exe->string();
  }

  ClaimOutcome claim_single_instance(const std::string& identifier, const LaunchRecord& self,
                                     LaunchReceiver on_launch) override {
    return claim_posix_single_instance(identifier, self, std::move(on_launch));
  }

  void set_asset_source(std::function<std::optional<std::string>(const std::string&)> source) override {
    toolkit();
    gtk::register_asset_scheme(std::move(source));
  }

  Result<std::shared_ptr<WindowBackend>> build_window(const WindowSettings& settings) override {
    toolkit();
    return gtk::build_window(settings);
  }
  void prepare_window(const WindowSettings& settings) override { gtk::prepare_window(settings); }

  std::optional<Monitor> primary_monitor() override {
    toolkit();
    return gtk::primary_monitor();
  }
  Result<std::vector<Monitor>> monitors() override {
    toolkit();
    return gtk::monitors();
  }

  void show_message_box(const MessageBoxSpec& spec, std::function<void()> on_closed) override {
    toolkit();
    gtk::show_message_box(spec, std::move(on_closed));
  }

  void show_folder_picker(const std::string& title,
                          std::function<void(std::optional<std::string>)> on_done) override {
    toolkit();
    gtk::show_folder_picker(title, std::move(on_done));
  }

  void show_open_files_dialog(WindowBackend* owner, const std::string& title,
                              std::function<void(std::vector<std::string>)> on_done) override {
    toolkit();
    gtk::show_open_files_dialog(owner, title, std::move(on_done));
  }

  void run_nested_loop_until(const std::function<bool()>& done) override {
    toolkit();
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }

  Status build_tray(TraySpec spec) override {
    toolkit();
    auto tray = gtk::build_tray(std::move(spec));
    if (!tray) return tray.error();
    trays_.push_back(std::move(*tray));
    return {};
  }

  ProcessLauncher& processes() override { return *processes_; }

  CompoundFiles& compound_files() override { return gtk::compound_files(); }

  std::optional<long> open_in_default_browser(const std::string& url) override {
    return gtk::open_in_default_browser(*processes_, url);
  }

  Status reveal_in_file_manager(const std::string& path, bool is_folder) override {
    return gtk::reveal_in_file_manager(*processes_, path, is_folder);
  }

  std::optional<long> open_document(const std::string& file_uri) override {
    return gtk::open_document(*processes_, file_uri);
  }

  ClipboardBackend& clipboard() override { return *clipboard_; }
  ShellOpsBackend& shell_ops() override { return *shell_ops_; }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> gtk_args_ = args_;  // what gtk_init may take its own options out of
  bool toolkit_started_ = false;
  std::unique_ptr<ProcessLauncher> processes_;
  std::unique_ptr<ClipboardBackend> clipboard_;
  std::unique_ptr<ShellOpsBackend> shell_ops_;
  std::vector<std::unique_ptr<gtk::TrayIcon>> trays_;  // live as long as the process
};

}  // namespace

namespace gtk {

void run_on_loop(std::function<void()> task) { post_to_loop(G_PRIORITY_DEFAULT, std::move(task)); }
bool loop_has_ended() { return loop_ended; }

}  // namespace gtk

std::unique_ptr<Platform> make_platform(int argc, char** argv) {
  return std::make_unique<GtkPlatform>(std::vector<std::string>(argv, argv + argc));
}

}  // namespace velloran
