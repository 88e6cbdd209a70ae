#pragma once
// Child web views of the fake platform: record every call and let a test
// play the page (its loads, its window.open) and the DevTools side (answers,
// failures, answers that come twice or never).
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>  // holds Json values

#include "common/json.h"
#include "platform/child_webview.h"

namespace velloran::test {

struct FakeDevToolsCall {
  std::string method;
  Json params;
  DevToolsHandler on_done;
};

// Every call must come from the thread that built it (the loop thread).
// Calls are recorded as "set_position:0,40", "set_size:800,600", "show",
// "hide", "navigate:<url>", "reload", "close", "evaluate_script:<script>",
// "devtools:<method> <params>".
class FakeChildWebView final : public ChildWebViewBackend {
 public:
  explicit FakeChildWebView(ChildWebViewSettings settings);

  const ChildWebViewSettings& settings() const { return settings_; }
  const std::vector<std::string>& calls() const { return calls_; }
  bool closed() const { return !live(); }
  bool visible = true;
  LogicalPosition position;
  LogicalSize size;

  // Every later call of the operation (its name without arguments) fails with the text.
  void fail(const std::string& op, std::string error) { failures_[op] = std::move(error); }

  // DevTools calls wait until answered. answer_pending answers them in order,
  // also those made meanwhile, with `devtools`; the count answered.
  std::function<Result<std::string>(const std::string& method, const Json& params)> devtools;
  std::size_t answer_pending();
  std::deque<FakeDevToolsCall>& pending() { return pending_; }
  // The calls of one method, in order: their params.
  std::vector<Json> devtools_params(const std::string& method) const;

  // Play the page.
  void load(PageLoad::Phase phase, const std::string& url);
  void open_window(const std::string& uri);

  const std::string& label() const override { return settings_.label; }

 protected:
  Status do_set_position(LogicalPosition position) override;
  Status do_set_size(LogicalSize size) override;
  Status do_show() override;
  Status do_hide() override;
  Status do_navigate(const std::string& url) override;
  Status do_reload() override;
  Status do_close() override;
  Status do_evaluate_script(const std::string& script) override;
  Status do_call_devtools_method(const std::string& method, const std::string& params_json,
                                 DevToolsHandler on_done) override;

 private:
  std::optional<Error> enter(const std::string& op, const std::string& args = {});

  const ChildWebViewSettings settings_;
  const std::thread::id thread_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, Json>> devtools_calls_;
  std::deque<FakeDevToolsCall> pending_;
};

}  // namespace velloran::test
