#pragma once
// The fake platform of the unit tests: records every call and lets a test play
// the user and the operating system. Its event loop is a manual one on the
// test's own thread: wake_loop queues a function, pump() runs what is queued.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/platform.h"
#include "support/fake_webview.h"
#include "support/fake_shell_ops.h"
#include "support/fake_drop.h"

namespace velloran::test {

// A loop that waits longer than this for a wake-up, or a fake process wait,
// gives up: a hung test fails instead of stalling the suite.
inline constexpr std::chrono::seconds kFakeTimeout{10};

// What a scenario saw, from any thread, in order. Death tests print it to
// standard error so the parent can match it.
class Transcript {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  std::string text() const;  // the lines joined with " | "
  void print() const;        // "transcript: <text>" and a line feed on standard error

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------- windows

struct WindowFacts {
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  double scale_factor = 1.0;
  PhysicalSize inner_size;
  PhysicalPosition outer_position;
  std::string title;
};

// A window with its web view. Every backend call must come from the thread
// that built it (the loop thread); a call from elsewhere aborts the test.
// Each call is recorded as text: "show", "set_title:X", "maximize",
// "set_outer_position:10,20", "set_inner_size:800,600", "is_maximized",
// "evaluate_script:<script>", "add_event_listener", ...
class FakeWindow final : public WindowBackend {
 public:
  explicit FakeWindow(WindowSettings settings);

  const WindowSettings& settings() const { return settings_; }
  // What the queries answer; the commands change it as a window would.
  WindowFacts facts;

  // Every later call of the operation (its name without arguments) fails with the text.
  void fail(const std::string& op, std::string error) { failures_[op] = std::move(error); }
  void clear_failure(const std::string& op) { failures_.erase(op); }

  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  std::size_t listener_count() const { return WindowBackend::listener_count(); }

  // Play the user or the window manager: the listeners see the event in order.
  void fire(const WindowEvent& event);
  // A close request; true when a listener prevented the close.
  bool request_close();
  void move_to(PhysicalPosition position);
  void resize_to(PhysicalSize size);

  const std::string& label() const override { return settings_.label; }

  // Child web views (support/fake_webview.h), in the order built; the call is
  // recorded as "add_child_webview:<label>".
  const std::vector<std::shared_ptr<FakeChildWebView>>& children() const { return children_; }

  // --- drops and downloads: "set_external_drop:0", "drop_sites", "set_download_handler"
  std::vector<std::shared_ptr<FakeDropSite>> drop_site_list{std::make_shared<FakeDropSite>()};
  const DownloadStartingHandler& download_handler() const { return download_handler_; }
  void release_hooks();

 protected:
  Status do_show() override;
  Status do_hide() override;
  Status do_unminimize() override;
  Status do_set_focus() override;
  Status do_set_title(const std::string& title) override;
  Status do_request_user_attention() override;
  Status do_maximize() override;
  Status do_set_outer_position(PhysicalPosition position) override;
  Status do_set_inner_size(PhysicalSize size) override;
  Result<bool> do_is_focused() override;
  Result<bool> do_is_maximized() override;
  Result<bool> do_is_minimized() override;
  Result<double> do_scale_factor() override;
  Result<PhysicalSize> do_inner_size() override;
  Result<PhysicalPosition> do_outer_position() override;
  Status do_add_event_listener() override;
  Status do_evaluate_script(const std::string& script) override;
  Result<std::shared_ptr<ChildWebViewBackend>> do_add_child_webview(const ChildWebViewSettings& settings) override;
  Status do_set_external_drop(bool allowed) override;
  Result<std::vector<std::shared_ptr<DropSite>>> do_drop_sites() override;
  Status do_set_download_handler(DownloadStartingHandler handler) override;

 private:
  DownloadStartingHandler download_handler_;
  // Records the call; the error when the operation is set to fail.
  std::optional<Error> enter(const std::string& op, const std::string& args = {});

  const WindowSettings settings_;
  const std::thread::id thread_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  std::vector<std::string> scripts_;
  std::vector<std::shared_ptr<FakeChildWebView>> children_;
};

// ---------------------------------------------------------------- processes

// A thread-safe log of what the process facility was asked to do, in order.
class EventLog {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The child's standard output as the shell reads it: the test feeds chunks,
// each read returns at most one chunk (split when the buffer is smaller).
class FakeInputPipe {
 public:
  void feed(std::string bytes);
  void end();                    // this and every later read: End
  void interrupt();              // the next read: Interrupted
  void fail(std::string error);  // the next read: Failed
  bool released() const;         // the shell dropped its reading end
  std::size_t unread_bytes() const;  // fed and not yet read

  // Blocks until something was fed.
  ReadResult read(std::span<char> buffer);
  void release();

 private:
  struct Item {
    ReadResult::Kind kind;
    std::string bytes;  // Data, or the error of Failed
  };
  mutable std::mutex mutex_;
  std::condition_variable fed_;
  std::deque<Item> items_;
  bool ended_ = false;
  bool released_ = false;
};

// The child's standard input as the shell writes it.
class FakeOutputPipe {
 public:
  std::string written() const;
  // Every later write fails with the text (nothing is written); nullopt heals.
  void fail_writes(std::optional<std::string> error);
  // A full pipe takes nothing: writes wait (in real time) as their limit
  // allows, until the pipe has room again.
  void set_full(bool full);
  bool abandoned() const;
  bool released() const;  // the shell closed its writing end
  // Waits until the written bytes contain the text; false after the timeout.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = kFakeTimeout) const;

  Result<std::size_t> write(std::string_view bytes, const WriteLimit& limit);
  void abandon();
  void release();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string written_;
  std::optional<std::string> failure_;
  bool full_ = false;
  bool abandoned_ = false;
  bool released_ = false;
};

// The process of a spawned child: running until exit() or a terminate.
class FakeChildProcess {
 public:
  explicit FakeChildProcess(int pid, std::shared_ptr<EventLog> log) : pid_(pid), log_(std::move(log)) {}

  int pid() const { return pid_; }
  void exit(int code);  // the process ends by itself
  std::optional<int> exit_code() const;

  // Answered in order by the next try_wait calls, before the process's state.
  void script_try_wait(std::vector<Result<std::optional<int>>> answers);
  // Every terminate answers this; a success also ends the process with the
  // given code. Unscripted: a running process ends, an ended one fails with
  // "Access is denied. (os error 5)".
  void script_terminate(Status result);
  // Every wait answers this at once. Unscripted: blocks until the process ends.
  void script_wait(Result<int> result);

  // "try_wait", "terminate:<code>", "wait", "release"
  std::vector<std::string> calls() const;
  bool released() const;

  Result<std::optional<int>> try_wait();
  Status terminate(int exit_code);
  Result<int> wait();
  void release();

 private:
  void record(std::string call);  // with mutex_ held

  const int pid_;
  const std::shared_ptr<EventLog> log_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> exit_code_;
  std::deque<Result<std::optional<int>>> try_wait_answers_;
  std::optional<Status> terminate_result_;
  std::optional<Result<int>> wait_result_;
  std::vector<std::string> calls_;
  bool released_ = false;
};

// A kill-on-close job; closing it is recorded.
class FakeJobObject {
 public:
  explicit FakeJobObject(int pid) : pid_(pid) {}
  int pid() const { return pid_; }  // the process it was attached to
  bool closed() const { return closed_; }
  void close() { closed_ = true; }

 private:
  const int pid_;
  std::atomic<bool> closed_{false};
};

struct FakeLogFile final : LogFile {
  explicit FakeLogFile(std::string p) : path(std::move(p)) {}
  std::string path;
};

// What the test keeps of a spawned child after the shell took its handles.
struct FakeChild {
  Command command;                               // set by the spawn
  std::shared_ptr<FakeChildProcess> process;
  std::shared_ptr<FakeOutputPipe> stdin_pipe;   // null unless the command pipes it
  std::shared_ptr<FakeInputPipe> stdout_pipe;   // null unless the command pipes it
};

struct ProgramRun {
  std::string program;
  std::vector<std::string> args;
};

// Every method is thread-safe. The event log reads, in order: "open_log:<path>",
// "spawn:<program>", "attach_job", "write:<bytes>", "close_stdin",
// "release_stdout", "try_wait", "terminate:<code>", "wait", "release_process",
// "close_job", "spawn_detached:<program>", "run_and_wait:<program>".
class FakeProcessLauncher final : public ProcessLauncher {
 public:
  ~FakeProcessLauncher() override;

  // The next spawn returns this child, so a test can script it (feed its
  // output, its try_wait answers) before the shell starts it.
  std::shared_ptr<FakeChild> prepare_child();
  std::vector<std::shared_ptr<FakeChild>> children() const;
  std::vector<std::shared_ptr<FakeJobObject>> jobs() const;
  std::vector<std::string> events() const { return log_->events(); }
  std::vector<std::string> opened_logs() const;
  std::vector<ProgramRun> detached() const;
  std::vector<ProgramRun> waited() const;

  // Failures are sticky until cleared with nullopt.
  void fail_spawn(std::optional<std::string> error);
  void fail_attach_job(std::optional<std::string> error);
  void fail_open_log(std::optional<std::string> error);
  void script_spawn_detached(Status result);
  void script_run_and_wait(Result<int> result);

  // ProcessLauncher
  Result<std::shared_ptr<LogFile>> open_log_for_append(const std::string& path) override;
  Result<Child> spawn(const Command& command) override;
  Result<std::unique_ptr<JobObject>> attach_kill_on_close_job(ChildProcess& process) override;
  Status spawn_detached(const std::string& program, const std::vector<std::string>& args) override;
  Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::shared_ptr<FakeChild> make_child();  // with mutex_ held

  const std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  mutable std::mutex mutex_;
  int next_pid_ = 1000;
  std::deque<std::shared_ptr<FakeChild>> prepared_;
  std::vector<std::shared_ptr<FakeChild>> children_;
  std::vector<std::shared_ptr<FakeJobObject>> jobs_;
  std::vector<std::string> opened_logs_;
  std::vector<ProgramRun> detached_, waited_;
  std::optional<std::string> spawn_failure_, job_failure_, log_failure_;
  Status detached_result_;
  Result<int> run_and_wait_result_ = 0;
};

// ---------------------------------------------------------------- the platform

class FakePlatform final : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // --- scripted answers; set them before the code under test asks.
  std::vector<std::string> args{"/opt/velloran/velloran"};
  std::string working_dir = "/home/user";
  unsigned long pid = 4242;
  ClaimOutcome::Kind claim_kind = ClaimOutcome::Kind::Claimed;
  std::vector<Monitor> monitor_list;
  std::optional<Monitor> primary;
  std::optional<std::string> monitors_failure;
  std::optional<std::string> folders_failure;      // every folder query fails
  std::optional<std::string> build_window_failure;
  std::optional<std::string> tray_failure;
  std::optional<std::string> thread_failure;       // spawn_thread starts nothing
  std::optional<std::string> folder_picker_answer; // nothing: cancelled
  std::optional<long> browser_result;              // open_in_default_browser's answer
  Status reveal_result;

  // --- the event loop
  // Runs what has been woken, in order, until nothing is left; the count run.
  std::size_t pump();
  bool loop_running() const { return loop_running_; }
  bool quit_requested() const;

  // --- per-user folders: under a temporary folder made on first use, removed
  // with the platform. config/<id>, data/<id>, data/<id>/logs, resources.
  std::string root();

  // --- single instance
  std::optional<std::string> claimed_identifier() const;
  std::optional<LaunchRecord> claim_self() const;  // what the claiming launch said of itself
  bool claim_held() const;                         // a claim was handed out and not yet released
  // Play a later launch: calls the receiver on the calling thread (the
  // platform's own thread in a real backend), then waits for the reply.
  enum class LaunchOutcome { Answered, TurnedAway, ReleasedUnanswered };
  LaunchOutcome launch_second_instance(LaunchRecord launch);

  // --- windows
  std::vector<std::shared_ptr<FakeWindow>> windows() const;
  std::shared_ptr<FakeWindow> window(const std::string& label) const;
  std::vector<WindowSettings> prepared_windows() const;  // what prepare_window was given
  std::optional<std::string> asset(const std::string& key) const;  // through the installed source

  // --- message boxes: closed at once (at the loop's next pump) unless held.
  std::vector<MessageBoxSpec> message_boxes() const;
  void hold_message_boxes(bool hold);
  std::size_t open_message_boxes() const;
  // Any thread: the box's close reaches the loop at its next pump.
  void close_message_box(std::size_t index);
  // Loop thread, when a box is shown, with its index.
  std::function<void(std::size_t index)> on_message_box;

  // --- folder pickers: answered with folder_picker_answer at once unless held.
  std::vector<std::string> folder_picker_titles() const;
  void hold_folder_pickers(bool hold);
  // Any thread: answers the open picker; its answer reaches the loop at its next pump.
  void answer_folder_picker(std::optional<std::string> folder);
  std::function<void()> on_folder_picker;  // loop thread, when a picker is shown

  // --- open-files dialogs: answered at once with the scripted paths unless held.
  struct OpenFilesDialog {
    std::string owner;  // the owner's label, empty for none
    std::string title;
    std::thread::id thread;
  };
  void script_open_files_dialog(std::vector<std::string> paths);
  void hold_open_files_dialogs(bool hold);
  // Loop thread: answers the oldest open dialog.
  void answer_open_files_dialog(std::vector<std::string> paths);
  std::size_t pending_open_files_dialogs() const;
  std::vector<OpenFilesDialog> open_files_dialogs() const;
  std::function<void()> while_building_window;  // loop thread, inside build_window, as a backend waits

  // --- tray
  const TraySpec* tray() const { return tray_ ? &*tray_ : nullptr; }
  int tray_builds() const { return tray_builds_; }

  // --- threads, desktop programs (links, reveals, documents)
  std::vector<ThreadSpec> thread_specs() const;
  // Waits until every thread spawn_thread started has returned; false after `limit`.
  bool join_threads(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<std::string> opened_links() const;
  std::vector<std::pair<std::string, bool>> revealed() const;  // path, is_folder
  void script_open_document(std::optional<long> result);
  std::vector<std::string> opened_documents() const;

  FakeProcessLauncher launcher;
  // The file exchange's clipboard and desktop.
  FakeClipboard clipboard_fake;
  FakeShellOps shell_ops_fake;
  FakeCompoundFiles compound;

  // --- Platform
  std::vector<std::string> process_args() override;
  std::string current_dir() override;
  unsigned long process_id() override { return pid; }
  void run_loop(std::function<void()> on_ready) override;
  void quit_loop() override;
  void wake_loop(std::function<void()> drain) override;
  Status spawn_thread(const ThreadSpec& spec, std::function<void()> body) override;
  Result<std::string> app_config_dir(const std::string& identifier) override;
  Result<std::string> app_local_data_dir(const std::string& identifier) override;
  Result<std::string> app_log_dir(const std::string& identifier) override;
  Result<std::string> resource_dir() override;
  Result<std::string> executable_path() override;
  ClaimOutcome claim_single_instance(const std::string& identifier, const LaunchRecord& self,
                                     LaunchReceiver on_launch) override;
  void set_asset_source(std::function<std::optional<std::string>(const std::string& key)> source) override;
  Result<std::shared_ptr<WindowBackend>> build_window(const WindowSettings& settings) override;
  void prepare_window(const WindowSettings& settings) override;
  std::optional<Monitor> primary_monitor() override;
  Result<std::vector<Monitor>> monitors() override;
  void show_message_box(const MessageBoxSpec& spec, std::function<void()> on_closed) override;
  void show_folder_picker(const std::string& title,
                          std::function<void(std::optional<std::string>)> on_done) override;
  void show_open_files_dialog(WindowBackend* owner, const std::string& title,
                              std::function<void(std::vector<std::string>)> on_done) override;
  void run_nested_loop_until(const std::function<bool()>& done) override;
  Status build_tray(TraySpec spec) override;
  ProcessLauncher& processes() override { return launcher; }
  CompoundFiles& compound_files() override { return compound; }
  std::optional<long> open_in_default_browser(const std::string& url) override;
  Status reveal_in_file_manager(const std::string& path, bool is_folder) override;
  std::optional<long> open_document(const std::string& file_uri) override;
  ClipboardBackend& clipboard() override { return clipboard_fake; }
  ShellOpsBackend& shell_ops() override { return shell_ops_fake; }

 private:
  // Runs one woken function; false when none is queued.
  bool run_one();
  // Waits for a wake-up (or a quit); aborts the test after kFakeTimeout.
  void wait_for_wake(const char* where, bool watch_quit);
  Result<std::string> folder(const std::string& sub);
  bool close_box(std::size_t index, bool must_be_open);
  void answer_picker(std::optional<std::string> folder, bool must_be_open);

  mutable std::mutex wake_mutex_;
  std::condition_variable woken_;
  std::deque<std::function<void()>> wakes_;
  bool quit_ = false;
  std::atomic<bool> loop_running_{false};

  mutable std::mutex mutex_;  // the records below
  std::string root_;
  std::optional<std::string> claimed_identifier_;
  std::optional<LaunchRecord> claim_self_;
  LaunchReceiver on_launch_;
  std::shared_ptr<std::atomic<bool>> claim_held_ = std::make_shared<std::atomic<bool>>(false);
  std::function<std::optional<std::string>(const std::string&)> asset_source_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<WindowSettings> prepared_windows_;
  struct Box {
    MessageBoxSpec spec;
    std::function<void()> on_closed;  // empty once closed
  };
  std::vector<Box> boxes_;
  bool hold_boxes_ = false;
  std::vector<std::string> picker_titles_;
  std::function<void(std::optional<std::string>)> open_picker_;
  bool hold_pickers_ = false;
  std::vector<std::string> files_dialog_answer_;
  bool hold_files_dialogs_ = false;
  std::deque<std::function<void(std::vector<std::string>)>> open_files_dialogs_;
  std::vector<OpenFilesDialog> files_dialogs_;
  std::optional<TraySpec> tray_;
  int tray_builds_ = 0;
  std::vector<ThreadSpec> thread_specs_;
  // The threads still running; shared with them, since they are detached.
  struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
  };
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  std::vector<std::string> opened_links_;
  std::vector<std::pair<std::string, bool>> revealed_;
  std::optional<long> document_result_;
  std::vector<std::string> opened_documents_;
};

// ---------------------------------------------------------------- fixtures

// The context of the tests: identifier "velloran.workspace", product name
// "Velloran", no assets.
Context test_context();

// An application on the fake platform in one line. Build it on the test's own
// thread: that thread is the event-loop thread.
struct FakeApp {
  using Configure = std::function<void(FakePlatform&, AppBuilder&)>;
  explicit FakeApp(const Configure& configure = {});

  FakePlatform platform;
  App app;
};

}  // namespace velloran::test
