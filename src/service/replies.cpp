#include "service/replies.h"

#include "main/states.h"

namespace velloran {

// A snapshot reply runs to tens of megabytes: it goes into the pipe in
// pieces as it is written, never built whole, and the service reads one
// piece while the next is written.
constexpr std::size_t kReplyPieceSize = 64 << 10;

void send_to_service(const App& app, const Json& reply) {
  auto& state = app.state<Service>();
  auto service = state.lock();
  if (!service->child || !service->child->stdin_pipe) return;
  OutputStream& pipe = *service->child->stdin_pipe;
  const WriteLimit limit{kReplyStallLimit, [&app] { return app.exit_under_way(); }};
  bool started = false;
  (void)write_json_pieces(reply, "\n", kReplyPieceSize, [&](std::string_view piece) {
    auto written = pipe.write(piece, limit);
    const bool whole = written && *written == piece.size();
    if (!whole) {
      // The service would read the rest of the next line as this one's.
      if (started || (written && *written > 0)) pipe.abandon();
      return false;
    }
    started = true;
    return true;
  });
}

void send_line_to_service(const App& app, std::string_view line) {
  auto& state = app.state<Service>();
  auto service = state.lock();
  if (!service->child || !service->child->stdin_pipe) return;
  OutputStream& pipe = *service->child->stdin_pipe;
  if (pipe.write_all(line)) (void)pipe.write_all("\n");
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
