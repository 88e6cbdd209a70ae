#include "port/replies.h"

#include "port/states.h"

namespace velloran {

// A snapshot reply runs to tens of megabytes: it goes into the pipe in
// pieces as it is written, never built whole, and the service reads one
// piece while the next is written. The service's pipe holds a mebibyte
// where the system allows: pieces of half that keep it busy with few waits.
constexpr std::size_t kReplyPieceSize = 512 << 10;

namespace {

// Writes the pieces of one reply line, each within the writers' limit.
class ReplyLine {
 public:
  explicit ReplyLine(const App& app, OutputStream& pipe)
      : pipe_(pipe), limit_{kReplyStallLimit, [&app] { return app.exit_under_way(); }} {}

  // False once the line is given up.
  bool put(std::string_view piece) {
    auto written = pipe_.write(piece, limit_);
    if (written && *written == piece.size()) {
      started_ = true;
      return true;
    }
    // The service would read the rest of the next line as this one's.
    if (started_ || (written && *written > 0)) pipe_.abandon();
    return false;
  }

 private:
  OutputStream& pipe_;
  const WriteLimit limit_;
  bool started_ = false;
};

}  // namespace

void send_to_service(const App& app, const Json& reply) {
  auto& state = app.state<Service>();
  auto service = state.lock();
  if (!service->child || !service->child->stdin_pipe) return;
  ReplyLine line(app, *service->child->stdin_pipe);
  (void)write_json_pieces(reply, "\n", kReplyPieceSize, [&](std::string_view piece) { return line.put(piece); });
}

void send_line_to_service(const App& app, std::string_view text) {
  auto& state = app.state<Service>();
  auto service = state.lock();
  if (!service->child || !service->child->stdin_pipe) return;
  ReplyLine line(app, *service->child->stdin_pipe);
  for (std::size_t at = 0; at < text.size(); at += kReplyPieceSize) {
    if (!line.put(text.substr(at, kReplyPieceSize))) return;
  }
  (void)line.put("\n");
}

std::string page_event_script(std::string_view name, const Json& detail) {
  std::string script = "window.dispatchEvent(new CustomEvent('";
  script.append(name);
  script.append("',{detail:");
  append_json(script, detail);
  script.append("}))");
  return script;
}

void dispatch_page_event(const Window& view, std::string_view name, const Json& detail) {
  view.post_script(page_event_script(name, detail));
}

void dispatch_file_drop_event(const Window& view, const Json& detail) {
  dispatch_page_event(view, "vlr-file-drop", detail);
}

void dispatch_download_event(const Window& view, const Json& detail) {
  dispatch_page_event(view, "vlr-download", detail);
}

}  // namespace velloran
