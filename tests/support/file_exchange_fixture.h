#pragma once
// A shell on the fake platform for the file exchange's tests: a service whose
// input collects the reply lines, a main view built on the event-loop thread,
// and the loop run on the test's thread while a driver thread plays the
// requests as the service reader would.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "port/states.h"
#include "support/fake_platform.h"
#include "support/service_app.h"

namespace velloran::test {

class FileExchangeTest : public ::testing::Test {
 protected:
  FakeApp f{with_shell_states([this](App& app) {
    if (with_view_) {
      WindowSettings settings;
      settings.label = "main";
      auto window = app.build_webview_window(settings);
      if (!window) return Status(window.error());
      view = *window;
      app.state<MainView>().lock()->window = *window;
    }
    set_up_.set_value();
    return Status{};
  })};
  std::shared_ptr<FakeChild> child = f.platform.launcher.prepare_child();
  std::optional<Window> view;

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(publish_fake_service(f)); }

  // Runs the event loop until play has returned; play starts once the set-up has run.
  void run(const std::function<void()>& play, bool with_view = true) {
    with_view_ = with_view;
    std::thread driver([&] {
      set_up_.get_future().wait();
      play();
      f.app.exit_app(0);
    });
    run_event_loop(f.app, {});
    driver.join();
  }

  // Driver thread: the page event scripts the main view has been handed.
  std::vector<std::string> scripts() {
    std::promise<std::vector<std::string>> answer;
    auto future = answer.get_future();
    if (!f.app.run_on_main_thread([&] { answer.set_value(f.platform.window("main")->scripts()); })) return {};
    return future.get();
  }

  // Driver thread: waits until the view got n scripts; those it got.
  std::vector<std::string> wait_scripts(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      auto got = scripts();
      if (got.size() >= n) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return scripts();
  }

  std::vector<std::string> replies() const {
    std::vector<std::string> lines;
    std::istringstream written(child->stdin_pipe->written());
    for (std::string line; std::getline(written, line);) lines.push_back(line);
    return lines;
  }

  // Any thread: waits until n reply lines were written; those written.
  std::vector<std::string> wait_replies(std::size_t n) const {
    for (int i = 0; i < 2000 && replies().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return replies();
  }

  // Driver thread: before a test counts the answers, every worker started so
  // far has ended and the event loop has run what was handed to it before.
  void settle() {
    EXPECT_TRUE(f.platform.join_threads()) << "a worker still runs";
    std::promise<void> ran;
    auto future = ran.get_future();
    if (f.app.run_on_main_thread([&] { ran.set_value(); })) future.wait();
  }

  static std::string event(std::string_view name, std::string_view detail) {
    return "window.dispatchEvent(new CustomEvent('" + std::string(name) + "',{detail:" + std::string(detail) + "}))";
  }

 private:
  bool with_view_ = true;
  std::promise<void> set_up_;
};

}  // namespace velloran::test
