#include "platform/single_instance.h"

#include <unistd.h>

#include <cstdio>
#include <future>

namespace velloran {
namespace {

class SingleInstance final : public Facility {
 public:
  explicit SingleInstance(std::function<void(App&, const LaunchRecord&)> callback) : callback_(std::move(callback)) {}

  void on_build(App& app) override {
    LaunchRecord self{app.args(), app.platform().current_dir()};
    auto callback = callback_;
    auto outcome = app.platform().claim_single_instance(app.identifier(), self, [app, callback](LaunchRecord launch) {
      // Runs on the platform's thread; the later launch waits for our answer.
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      bool queued = app.run_on_main_thread([app, callback, launch = std::move(launch), done] {
        App running = app;
        callback(running, launch);
        done->set_value();
      });
      if (!queued) return;
      try {
        finished.get();
      } catch (const std::future_error&) {
        // The loop ended before the hand-off ran.
      }
    });
    if (outcome.kind == ClaimOutcome::Kind::HandedOver) {
      std::fflush(nullptr);
      _exit(0);
    }
    claim_ = std::move(outcome.claim);
  }

  void on_run_event(App&, const RunEvent& event) override {
    if (event.kind == RunEvent::Kind::Exit) claim_.reset();
  }

 private:
  std::function<void(App&, const LaunchRecord&)> callback_;
  std::unique_ptr<InstanceClaim> claim_;
};

}  // namespace

std::unique_ptr<Facility> make_single_instance_facility(
    std::function<void(App&, const LaunchRecord&)> on_second_instance) {
  return std::make_unique<SingleInstance>(std::move(on_second_instance));
}

}  // namespace velloran
