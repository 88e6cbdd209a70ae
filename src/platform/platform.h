#pragma once
// What a backend gives the shell. The core never knows which backend runs it:
// the gtk backend on Linux, the win32 backend on Windows, the fake platform
// in the unit tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/drop.h"
#include "platform/process.h"
#include "platform/shell_ops.h"
#include "platform/window.h"

namespace velloran {

struct LaunchRecord {
  std::vector<std::string> args;  // the program path first
  std::string working_dir;
};

// Held by the running instance; giving it up (destroying it) frees the claim.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
};

// A later launch waiting for the running instance's answer. Any thread.
// answer(): its callback has returned, the launch ends. Released unanswered
// (the instance is ending), the launch finds the instance gone and tries again.
class LaunchReply {
 public:
  virtual ~LaunchReply() = default;
  virtual void answer() = 0;
};

// Runs on a thread of the platform's for each later launch and must not
// block: true when the launch is taken (its reply is answered or released
// later), false to turn it away so that it tries again.
using LaunchReceiver = std::function<bool(LaunchRecord, std::shared_ptr<LaunchReply>)>;

struct ClaimOutcome {
  enum class Kind { Claimed, HandedOver, Unreachable };
  Kind kind = Kind::Claimed;
  std::unique_ptr<InstanceClaim> claim;  // for Claimed
};

// How the system names an executable file ("node" here, "node.exe" on Windows).
#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif

struct ThreadSpec {
  std::string name;  // empty: unnamed
  std::size_t stack_size = 2 * 1024 * 1024;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The process's own command line, the program path first.
  virtual std::vector<std::string> process_args() = 0;
  virtual std::string current_dir() = 0;
  virtual unsigned long process_id() = 0;

  // --- event loop engine
  // Runs the loop on the calling (main) thread; on_ready runs once when it is
  // ready. Returns after quit_loop().
  virtual void run_loop(std::function<void()> on_ready) = 0;
  virtual void quit_loop() = 0;
  // The process ends right after this call (after the exit event, or for a
  // restart): what the desktop would go on showing without its owner (a
  // Windows tray icon) is taken away now. Loop thread.
  virtual void before_process_end() {}
  // Thread-safe: asks the loop thread to call drain soon.
  virtual void wake_loop(std::function<void()> drain) = 0;

  // --- threads
  // Starts a detached thread, or fails with the system's error.
  virtual Status spawn_thread(const ThreadSpec& spec, std::function<void()> body) = 0;

  // --- per-user folders of the identifier, and the executable's folder
  virtual Result<std::string> app_config_dir(const std::string& identifier) = 0;
  virtual Result<std::string> app_local_data_dir(const std::string& identifier) = 0;
  virtual Result<std::string> app_log_dir(const std::string& identifier) = 0;
  virtual Result<std::string> resource_dir() = 0;
  virtual Result<std::string> executable_path() = 0;

  // --- single instance per identifier within the user's session. Later
  // launches reach on_launch, several at a time if need be; each waits for
  // its reply.
  virtual ClaimOutcome claim_single_instance(const std::string& identifier, const LaunchRecord& self,
                                             LaunchReceiver on_launch) = 0;

  // --- windows (loop thread)
  virtual void set_asset_source(std::function<std::optional<std::string>(const std::string& key)> source) = 0;
  // The application identifier, once it is known (the web engine's data
  // folder is named after it where the backend keeps one).
  virtual void set_identifier(const std::string&) {}
  virtual Result<std::shared_ptr<WindowBackend>> build_window(const WindowSettings& settings) = 0;
  // Readies ahead of time what building a window with these settings needs
  // (the web engine's processes, the theme), so that build_window costs less
  // when it comes. Nothing is shown; the url and the title play no part.
  virtual void prepare_window(const WindowSettings&) {}
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;

  // --- dialogs (loop thread). They do not block: the callback runs once when
  // the dialog closes. Callers that must wait use run_nested_loop_until.
  virtual void show_message_box(const MessageBoxSpec& spec, std::function<void()> on_closed) = 0;
  // The chosen folder, or nothing when cancelled or failing.
  virtual void show_folder_picker(const std::string& title,
                                  std::function<void(std::optional<std::string>)> on_done) = 0;
  // Shows the open dialog for several files, titled, modal to the owner's
  // window (none: no owner), with one "All Files" filter. on_done gets the
  // chosen paths in the dialog's order, none when cancelled or failing.
  virtual void show_open_files_dialog(WindowBackend* owner, const std::string& title,
                                      std::function<void(std::vector<std::string>)> on_done) = 0;
  // Iterates the loop on the loop thread until done() is true.
  virtual void run_nested_loop_until(const std::function<bool()>& done) = 0;

  // --- tray (loop thread)
  virtual Status build_tray(TraySpec spec) = 0;

  // --- processes
  virtual ProcessLauncher& processes() = 0;

  // --- compound files, for dropped storages (loop thread)
  virtual CompoundFiles& compound_files() = 0;

  // --- the desktop's own programs (any thread)
  // Opens a link in the default browser: nothing on success, else the value
  // that the system's opener returned.
  virtual std::optional<long> open_in_default_browser(const std::string& url) = 0;
  // Opens a folder, or shows a file in its folder, in the file manager.
  // Any thread; returns at once, nobody waits for the file manager. The
  // path is absolute.
  virtual Status reveal_in_file_manager(const std::string& path, bool is_folder) = 0;
  // Blocks until the opener has handed the document on. Opens a document
  // with the application the desktop associates with it: nothing on
  // success, else the value the opener returned. The document is a file://
  // URI for the desktop's opener program, an absolute path for ShellExecuteW
  // on Windows.
  virtual std::optional<long> open_document(const std::string& document) = 0;

  // --- file exchange: the clipboard's file list, drag-out and trash (each
  // call says its thread)
  virtual ClipboardBackend& clipboard() = 0;
  virtual ShellOpsBackend& shell_ops() = 0;
};

// The backend this executable was built with.
std::unique_ptr<Platform> make_platform(int argc, char** argv);

}  // namespace velloran
