#include "service/replies.h"

#include "main/states.h"

namespace velloran {

// A snapshot reply runs to tens of megabytes: it goes into the pipe in
// pieces as it is written, never built whole, and the service reads one
// piece while the next is written.
constexpr std::size_t kReplyPieceSize = 64 << 10;

namespace {

// Hands one reply line to the pipe piece by piece, each write as patient as
// its limit. The first piece that does not go in whole ends the line; when
// part of the line is already in, the pipe is given up for good.
class ReplyLineWriter {
 public:
  ReplyLineWriter(const App& app, OutputStream& pipe)
      : pipe_(pipe), limit_{kReplyStallLimit, [&app] { return app.exit_under_way(); }} {}

  bool write(std::string_view piece) {
    auto written = pipe_.write(piece, limit_);
    if (!written || *written != piece.size()) {
      // The service would read the rest of the next line as this one's.
      if (started_ || (written && *written > 0)) pipe_.abandon();
      return false;
    }
    started_ = true;
    return true;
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
  ReplyLineWriter line(app, *service->child->stdin_pipe);
  (void)write_json_pieces(reply, "\n", kReplyPieceSize, [&line](std::string_view piece) { return line.write(piece); });
}

void send_line_to_service(const App& app, std::string_view line) {
  auto& state = app.state<Service>();
  auto service = state.lock();
  if (!service->child || !service->child->stdin_pipe) return;
  ReplyLineWriter writer(app, *service->child->stdin_pipe);
  if (writer.write(line)) (void)writer.write("\n");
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

void emit_file_drop_event(const Window& view, const Json& detail) {
  dispatch_page_event(view, "vlr-file-drop", detail);
}

void dispatch_download_event(const Window& view, const Json& detail) {
  dispatch_page_event(view, "vlr-download", detail);
}

}  // namespace velloran
