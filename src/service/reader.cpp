/*
 * Reads the local service's standard output line by line on a thread of its own, turns each JSON
 * line into a typed request and acts on it. LineReader gathers bytes into lines ending in a line
 * feed, parse_service_request maps each line's "type" to one request variant, and RequestHandler
 * hands each to the event loop, the main window or a fresh worker thread. After each request the
 * reader waits on the event loop's backlog. When the output ends, the pipe is closed, and if no
 * main window was ever opened the user is told and the app exits.
 */
#include "service/reader.h"

#include <cstring>

#include "browser/browser_action.h"
#include "clipboard/clipboard_files.h"
#include "common/file_uri.h"
#include "common/native_paths.h"
#include "common/files.h"
#include "common/json_members.h"
#include "common/utf8.h"
#include "port/states.h"
#include "service/harness_folder.h"
#include "shell_ops/drag_out.h"
#include "shell_ops/file_picker.h"
#include "shell_ops/open_file.h"
#include "shell_ops/recycle_bin.h"
#include "shell_ops/web_links.h"
#include "snap/page_snap.h"

namespace velloran {

// Returns the next line with its line feed, or the bytes left at the end of the input without one;
// nothing when the input ends with no bytes gathered or a read fails. Unread bytes stay in buffer_
// between start_ and end_ across calls, so one read can serve several lines.
std::optional<std::string> LineReader::next() {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      ReadResult read = input_.read(std::span<char>(buffer_, sizeof buffer_));
      // An interrupted read is retried without touching the bytes gathered so far.
      if (read.kind == ReadResult::Kind::Interrupted) continue;
      if (read.kind == ReadResult::Kind::Failed) return std::nullopt;  // gathered bytes are dropped
      // A zero-byte read counts as the end too: a last line "abc" without a feed comes back once,
      // and the next call returns nothing.
      if (read.kind == ReadResult::Kind::End || read.size == 0) {
        if (line.empty()) return std::nullopt;
        return line;
      }
      start_ = 0;
      end_ = read.size;
    }
    const char* begin = buffer_ + start_;
    const void* feed = std::memchr(begin, '\n', end_ - start_);
    if (feed) {
      // n counts the feed itself: for "ab\ncd" it is 3, leaving start_ on "c" for the next call.
      std::size_t n = static_cast<const char*>(feed) - begin + 1;
      line.append(begin, n);
      start_ += n;
      return line;
    }
    // No feed in the buffer: its bytes are kept and more are read, so a line may span many reads.
    line.append(begin, end_ - start_);
    start_ = end_;
  }
}

// Removes one trailing "\n" and then one "\r" before it; a "\r" with no feed after it stays.
std::string_view strip_line_end(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

namespace {

// A missing member becomes JSON null, so request ids of any JSON type pass through unchanged.
Json any_member(const Json& object, const char* name) {
  const Json* value = json_member(object, name);
  return value ? *value : Json(nullptr);
}

// The text elements of an array member, in order; nothing when the member is
// missing or not an array.
std::optional<std::vector<std::string>> text_elements(const Json& object, const char* name) {
  // Non-text elements are skipped, so ["a",1,"b"] gives "a" and "b".
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : *it) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace

// Nothing for text that is not a JSON object, has no text "type", names an unknown type, or lacks
// a member that type needs; the reader then skips the line.
std::optional<ServiceRequest> parse_service_request(std::string_view line) {
  auto parsed = parse_json_text(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& message = *parsed;
  auto type = json_text_member(message, "type");
  if (!type) return std::nullopt;

  // A missing "main" gives an empty address rather than rejecting the line.
  if (*type == "ready") return ReadyRequest{json_text_member(message, "main").value_or("")};
  if (*type == "title") {
    auto title = json_text_member(message, "title");
    if (!title) return std::nullopt;
    return TitleRequest{std::move(*title)};
  }
  // These three types share one required "path" member and differ only in the request made.
  if (*type == "reveal" || *type == "open-file" || *type == "recycle-file") {
    auto path = json_text_member(message, "path");
    if (!path) return std::nullopt;
    if (*type == "reveal") return RevealRequest{std::move(*path)};
    if (*type == "open-file") return OpenFileRequest{std::move(*path)};
    return RecycleFileRequest{std::move(*path)};
  }
  if (*type == "browser") return BrowserRequest{std::move(message)};
  if (*type == "open-url") {
    auto text = json_text_member(message, "url");
    if (!text) return std::nullopt;
    // The text must also parse as a URL; a malformed one drops the whole line.
    auto url = parse_url(*text);
    if (!url) return std::nullopt;
    return OpenUrlRequest{std::move(*url)};
  }
  if (*type == "attention") return AttentionRequest{};
  if (*type == "drag-files") {
    auto paths = text_elements(message, "paths");
    // An empty list is refused, as is one whose elements were all non-text and so skipped.
    if (!paths || paths->empty()) return std::nullopt;
    return DragFilesRequest{std::move(*paths)};
  }
  if (*type == "pick-files") {
    auto id = json_text_member(message, "requestId");
    if (!id) return std::nullopt;
    return PickFilesRequest{std::move(*id)};
  }
  if (*type == "browser-snap") {
    return SnapRequest{any_member(message, "requestId"), json_text_member(message, "mode").value_or("visible"),
                       json_text_member(message, "browserId")};
  }
  if (*type == "clipboard-files") return ClipboardFilesRequest{any_member(message, "requestId")};
  if (*type == "clipboard-set-files") {
    // Unlike drag-files, a missing or empty path list goes through as an empty list.
    return ClipboardSetFilesRequest{text_elements(message, "paths").value_or(std::vector<std::string>{}),
                                    any_member(message, "requestId")};
  }
  return std::nullopt;
}

namespace {

// One call per variant of ServiceRequest, chosen by std::visit; each runs on the reader thread and
// hands its work to the event loop, the main window or a worker.
struct RequestHandler {
  const App& app;
  const ServiceHooks& hooks;

  void operator()(ReadyRequest& r) const {
    (void)app.run_on_main_thread([app = app, open = hooks.open_main_window, main = std::move(r.main)]() mutable {
      open(app, std::move(main));
    });
  }
  void operator()(TitleRequest& r) const {
    auto window = main_window(app);
    // Before "ready" there is no main window, and the title is dropped.
    if (!window) return;
    window->post([title = std::move(r.title)](WindowBackend& w) { (void)w.set_title(title); });
  }
  // The file manager gets an absolute path and nobody waits for it.
  void operator()(RevealRequest& r) const {
    if (holds_nul(r.path)) return;
    // A relative path is made absolute against the shell's current directory.
    auto path = absolute_path(r.path, app.platform().current_dir());
    if (!path) return;
    (void)app.platform().reveal_in_file_manager(*path, !r.path.empty() && is_existing_folder(*path));
  }
  void operator()(OpenUrlRequest& r) const { open_web_link(app, std::move(r.url)); }
  void operator()(AttentionRequest&) const {
    auto window = main_window(app);
    if (!window) return;
    // No attention is asked while the window has the focus; a failed focus query counts as not
    // focused.
    auto focused = window->ask([](WindowBackend& w) { return w.is_focused(); });
    if (focused && *focused) return;
    window->post([](WindowBackend& w) { (void)w.request_user_attention(); });
  }
  void operator()(BrowserRequest& r) const {
    (void)app.run_on_main_thread(
        [task = BrowserActionTask{app, std::move(r.message)}]() mutable { browser_action(std::move(task)); });
  }
  void operator()(SnapRequest& r) const { start_browser_snap(app, std::move(r)); }

  // The file exchange: drags on the event loop, the rest on workers.
  void operator()(DragFilesRequest& r) const {
    // The drag takes the main window, so it is dropped before "ready".
    auto view = main_window(app);
    if (!view) return;
    (void)app.run_on_main_thread([task = NativeDragTask{app, *view, std::move(r.paths)}]() mutable {
      start_native_drag(std::move(task));
    });
  }
  // Opening a file needs no window, so it runs even before "ready".
  void operator()(OpenFileRequest& r) const { start_worker(OpenFileJob{std::move(r.path), app}, open_file_worker); }
  void operator()(PickFilesRequest& r) const {
    auto view = main_window(app);
    if (!view) return;
    start_worker(PickFilesJob{*view, std::move(r.request_id), app}, pick_files_worker);
  }
  void operator()(RecycleFileRequest& r) const {
    auto view = main_window(app);
    if (!view) return;
    start_worker(RecycleFileJob{*view, std::move(r.path), app}, recycle_file_worker);
  }
  void operator()(ClipboardFilesRequest& r) const {
    start_worker(ClipboardFilesJob{app, std::move(r.request_id)}, read_clipboard_files_worker);
  }
  void operator()(ClipboardSetFilesRequest& r) const {
    start_worker(ClipboardSetFilesJob{app, std::move(r.paths), std::move(r.request_id)}, set_clipboard_files_worker);
  }

  // A fresh detached thread owns the job; when none can be started the
  // request is dropped and the reader reads on.
  template <class Job>
  void start_worker(Job job, void (*worker)(Job)) const {
    (void)app.spawn_thread(ThreadSpec{}, [job = std::move(job), worker]() mutable { worker(std::move(job)); });
  }
};

}  // namespace

// Names the folder of service.log in the form log_folder_for_users gives, passing no folder when
// the app cannot say where its logs are.
std::string service_did_not_start_text(const App& app) {
  // The set-up has written service.log there, so the folder is known.
  auto log_dir = app.app_log_dir();
  const std::string folder =
      log_folder_for_users(app.identifier(), log_dir ? std::optional<std::string>(*log_dir) : std::nullopt);
  return "The local service stopped before the window opened. See service.log in " + folder + ".";
}

namespace {

void end_of_output(const App& app) {
  if (main_window(app)) return;  // the shell runs on without a service
  // No dialog once an exit has begun.
  if (app.exit_under_way()) return;
  app.show_message_dialog(MessageBoxSpec{std::string(kServiceDidNotStartTitle), service_did_not_start_text(app),
                                         MessageLevel::Info});
  // Status 1 when the service's output ended before any main window was opened.
  app.exit_app(1);
}

}  // namespace

void handle_request(const App& app, const ServiceHooks& hooks, ServiceRequest request) {
  std::visit(RequestHandler{app, hooks}, request);
}

// Runs until the output ends, a read fails or a line is not UTF-8; each line loses its line end
// before parsing, and a line that does not parse is skipped without ending the loop.
void run_service_message_loop(ServiceReaderJob& job) {
  {
    auto reader = std::make_unique<LineReader>(*job.output);
    while (auto line = reader->next()) {
      // A line that is not UTF-8 ends the whole loop, not just that line, as if the output had
      // ended.
      if (!is_valid_utf8(*line)) break;
      if (auto request = parse_service_request(strip_line_end(*line))) handle_request(job.app, job.hooks, std::move(*request));
      // A flood of requests waits here, and so in the pipe, not in memory.
      job.app.wait_for_main_thread_backlog();
    }
  }  // the read buffer is released
  // The pipe is closed before end_of_output, which may show a dialog and exit the app.
  job.output.reset();  // and the pipe closed
  end_of_output(job.app);
}

void service_output_reader_thread(ServiceReaderJob job) { run_service_message_loop(job); }

Status spawn_service_reader(ServiceReaderJob job) {
  // The job sits behind a shared pointer held by the thread's callable; the thread moves it out
  // once, into the reader loop.
  auto shared = std::make_shared<ServiceReaderJob>(std::move(job));
  // The app is copied out first, since the job itself goes to the thread.
  App app = shared->app;
  return app.spawn_thread(ThreadSpec{"service-reader"},
                          [shared] { service_output_reader_thread(std::move(*shared)); });
}

}  // namespace velloran
