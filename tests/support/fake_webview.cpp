/*
 * Fakes a child web view. Each operation checks that it runs on the thread that built the view and
 * logs itself. It then either fails with a text the test set for that operation or updates the
 * public position, size and visibility. DevTools calls are parsed, kept in a history and queued
 * with their callbacks until the test answers them with answer_pending. The test plays page loads
 * and window.open requests through the handlers from the view's settings.
 */
#include "support/fake_webview.h"

#include "platform/state.h"

namespace velloran::test {

namespace {

std::string number(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

FakeChildWebView::FakeChildWebView(ChildWebViewSettings settings)
    : position(settings.position), size(settings.size), settings_(std::move(settings)),
      thread_(std::this_thread::get_id()) {}

std::optional<Error> FakeChildWebView::enter(const std::string& op, const std::string& args) {
  if (std::this_thread::get_id() != thread_) fatal("a child web view was used off the event-loop thread");
  // The call is logged before the failure check, so failed calls appear in calls() too; failures
  // are keyed by the operation name alone.
  calls_.push_back(args.empty() ? op : op + ":" + args);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return Error{it->second};
}

Status FakeChildWebView::do_set_position(LogicalPosition p) {
  if (auto error = enter("set_position", number(p.x) + "," + number(p.y))) return *error;
  position = p;
  return {};
}

Status FakeChildWebView::do_set_size(LogicalSize s) {
  if (auto error = enter("set_size", number(s.width) + "," + number(s.height))) return *error;
  size = s;
  return {};
}

Status FakeChildWebView::do_show() {
  if (auto error = enter("show")) return *error;
  visible = true;
  return {};
}

Status FakeChildWebView::do_hide() {
  if (auto error = enter("hide")) return *error;
  visible = false;
  return {};
}

Status FakeChildWebView::do_navigate(const std::string& url) {
  if (auto error = enter("navigate", url)) return *error;
  return {};
}

Status FakeChildWebView::do_reload() {
  if (auto error = enter("reload")) return *error;
  return {};
}

Status FakeChildWebView::do_close() {
  if (auto error = enter("close")) return *error;
  return {};
}

Status FakeChildWebView::do_evaluate_script(const std::string& script) {
  if (auto error = enter("evaluate_script", script)) return *error;
  return {};
}

Status FakeChildWebView::do_call_devtools_method(const std::string& method, const std::string& params_json,
                                                 DevToolsHandler on_done) {
  // An injected failure returns before parsing, so the call is logged but neither kept in the
  // history nor queued.
  if (auto error = enter("devtools", method + " " + params_json)) return *error;
  auto params = parse_json_text(params_json);
  // Params that aren't JSON go straight to fatal.
  if (!params) fatal("the shell sent DevTools params that are not JSON");
  devtools_calls_.emplace_back(method, *params);
  pending_.push_back(FakeDevToolsCall{method, std::move(*params), std::move(on_done)});
  return {};
}

std::size_t FakeChildWebView::answer_pending() {
  std::size_t answered = 0;
  // Loops until the queue is empty, so calls made by a callback during answering are answered in
  // the same pass; each call is popped before its callback runs.
  while (!pending_.empty()) {
    FakeDevToolsCall call = std::move(pending_.front());
    pending_.pop_front();
    // Without a devtools function every call gets "{}".
    Result<std::string> answer = devtools ? devtools(call.method, call.params) : Result<std::string>("{}");
    call.on_done(std::move(answer));
    ++answered;
  }
  return answered;
}

std::vector<Json> FakeChildWebView::devtools_params(const std::string& method) const {
  std::vector<Json> params;
  for (const auto& [m, p] : devtools_calls_) {
    if (m == method) params.push_back(p);
  }
  return params;
}

void FakeChildWebView::load(PageLoad::Phase phase, const std::string& url) {
  if (settings_.page_load_handler) settings_.page_load_handler(PageLoad{phase, url});
}

void FakeChildWebView::open_window(const std::string& uri) {
  if (settings_.new_window_handler) settings_.new_window_handler(uri);
}

}  // namespace velloran::test
