#include "platform/single_instance.h"

namespace velloran {
namespace {

class SingleInstance final : public Facility {
 public:
  explicit SingleInstance(std::function<void(App&, const LaunchRecord&)> callback) : callback_(std::move(callback)) {}

  void on_build(App& app) override {
    LaunchRecord self{app.args(), app.platform().current_dir()};
    auto callback = callback_;
    auto outcome = app.platform().claim_single_instance(
        app.identifier(), self, [app, callback](LaunchRecord launch, std::shared_ptr<LaunchReply> reply) {
          // Queued, not awaited: the receiver stays free for the next
          // launch while this one waits for its reply. Once the loop has
          // ended the launch is turned away, and a task dropped unrun
          // releases its reply unanswered: either way the launch tries
          // again and finds the claim given up.
          return app.run_on_main_thread([app, callback, launch = std::move(launch), reply] {
            App running = app;
            callback(running, launch);
            reply->answer();
          });
        });
    if (outcome.kind == ClaimOutcome::Kind::HandedOver) {
      end_process(0);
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
