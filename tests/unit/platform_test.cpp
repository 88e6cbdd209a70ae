// The framework runtime on the fake platform: the state store, the hand-over
// to the event-loop thread, run events, exit, dialogs that block their caller,
// the window registry and the single-instance facility.
//
// The test's own thread is the event-loop thread. Scenarios run the loop with
// run_event_loop and check what they saw afterwards; run_app ends the
// process, so its tests are death tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/single_instance.h"
#include "support/fake_platform.h"

namespace velloran {
namespace {

using test::FakeApp;
using test::FakePlatform;
using test::Transcript;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Formats an event as its kind's name, a space and its exit code, so an exit request with code 3
// becomes "ExitRequested 3". Transcripts compare these strings, which is why a ready event shows
// its code too; the tests expect "Ready 0".
std::string describe(const RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::Ready:
      return "Ready " + std::to_string(event.exit_code);
    case RunEvent::Kind::ExitRequested:
      return "ExitRequested " + std::to_string(event.exit_code);
    case RunEvent::Kind::Exit:
      return "Exit " + std::to_string(event.exit_code);
  }
  // Reached only when the kind holds a value outside the three listed cases; it keeps every path
  // returning a string.
  return "?";
}

// Writes each hook it receives into a shared transcript, prefixed with its name. Tests register
// two of these beside the handler to see the order in which facilities and handler are called.
class RecordingFacility final : public Facility {
 public:
  RecordingFacility(std::string name, Transcript& transcript) : name_(std::move(name)), transcript_(transcript) {}
  void on_build(App&) override { transcript_.add(name_ + " build"); }
  void on_window_created(App&, const Window& window) override { transcript_.add(name_ + " window " + window.label()); }
  void on_run_event(App&, const RunEvent& event) override { transcript_.add(name_ + " " + describe(event)); }

 private:
  std::string name_;
  // A reference, so the transcript must outlive the facility; every test here declares it before
  // the app that owns the facility.
  Transcript& transcript_;
};

// Logs when the task holding it is released.
class ReleaseProbe {
 public:
  // Tests wrap this in a shared_ptr captured by a queued task. Its line then appears when the last
  // copy of the task is destroyed, whether or not the task ever ran.
  explicit ReleaseProbe(Transcript& t) : t_(t) {}
  ~ReleaseProbe() { t_.add("queued task released"); }

 private:
  Transcript& t_;
};

// Gives each window the same title; the windows test checks that this title reached the fake
// platform's window.
WindowSettings window_settings(std::string label) {
  WindowSettings settings;
  settings.label = std::move(label);
  settings.title = "Velloran";
  return settings;
}

// A handler that ignores every event, for scenarios whose exit is queued from somewhere else, such
// as the set-up hook.
void on_ready(App&, const RunEvent&) {}

// Each death test here re-runs its scenario in a fresh process, and the scenarios start threads of
// their own.
class RunAppDeathTest : public ::testing::Test {
 protected:
  // The scenarios start threads; a fresh process per death test keeps that safe.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---------------------------------------------------------------- state store

struct Counter {
  // 4 threads times 20000 increments is 80000, which a long holds easily.
  long value = 0;
};

// manage returns true only the first time a type is stored. A later value of that type, even one
// added after the builder stored a string, is dropped and the first value stays.
TEST(StateStore, KeepsTheFirstValueOfEachType) {
  FakeApp f([](FakePlatform&, AppBuilder& builder) { builder.manage(std::string("from the builder")); });
  EXPECT_TRUE(f.app.manage(41));
  EXPECT_FALSE(f.app.manage(99));
  EXPECT_FALSE(f.app.manage(std::string("again")));
  EXPECT_EQ(*f.app.state<int>().lock(), 41);
  EXPECT_EQ(*f.app.state<std::string>().lock(), "from the builder");

  // try_state gives null for a type never managed, and for a managed one the same object state
  // returns, so a write through one is seen through the other.
  EXPECT_EQ(f.app.try_state<Counter>(), nullptr);
  EXPECT_EQ(f.app.try_state<int>(), &f.app.state<int>());
  *f.app.state<int>().lock() = 42;
  EXPECT_EQ(*f.app.try_state<int>()->lock(), 42);
}

// Four threads add 20000 each. If increments were not done under the lock, some would be lost and
// the total would fall short of 80000.
TEST(StateStore, EachStateIsALockAroundItsContent) {
  FakeApp f;
  ASSERT_TRUE(f.app.manage(Counter{}));
  constexpr int kThreads = 4, kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each increment is a single statement, so whatever lock() returns lives only for that one
      // increment.
      for (int n = 0; n < kIncrements; ++n) ++f.app.state<Counter>().lock()->value;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(f.app.state<Counter>().lock()->value, kThreads * kIncrements);
}

TEST(StateStoreDeathTest, AStateNeverManagedAborts) {
  FakeApp f;
  // Asking for a type that was never managed ends the process instead of returning something
  // empty.
  EXPECT_DEATH(f.app.state<Counter>(), "state not managed");
}

// ---------------------------------------------------------------- hand-over

TEST(HandOver, OnTheLoopThreadRunsAtOnce) {
  // The test's own thread is the loop thread, so run_on_main_thread runs the task before it
  // returns. A worker thread is told it is off the main thread.
  FakeApp f;
  bool ran = false;
  EXPECT_TRUE(f.app.on_main_thread());
  EXPECT_TRUE(f.app.run_on_main_thread([&] { ran = true; }));
  EXPECT_TRUE(ran);

  bool worker_on_main = true;
  std::thread([&] { worker_on_main = f.app.on_main_thread(); }).join();
  EXPECT_FALSE(worker_on_main);
}

TEST(HandOver, FromAnotherThreadWaitsForTheLoop) {
  FakeApp f;
  std::atomic<bool> ran{false};
  bool queued = false;
  // The worker is joined before the checks, so queued is written before it is read. true means the
  // task was accepted, not that it ran.
  std::thread([&] { queued = f.app.run_on_main_thread([&] { ran = true; }); }).join();
  EXPECT_TRUE(queued);
  f.platform.pump();  // the loop has not started: nothing may run yet
  EXPECT_FALSE(ran);
}

TEST(HandOver, QueuedTasksRunInOrderOnTheLoopAfterTheSetUpHook) {
  // t records only rule breaks plus the "set-up returns" line. Expecting that line alone proves
  // that no task ran before the hook returned or off the loop thread.
  constexpr int kTasks = 1000;
  Transcript t;
  std::vector<int> order;  // loop thread only
  bool setup_returned = false;
  FakeApp f([&](FakePlatform&, AppBuilder& builder) {
    builder.setup([&](App& app) -> Status {
      // Everything is queued before the hook returns; none of it may run yet.
      std::thread([&, app] {
        for (int i = 0; i < kTasks; ++i) {
          app.run_on_main_thread([&, app, i] {
            if (!setup_returned) t.add("task before the set-up returned");
            if (!app.on_main_thread()) t.add("task off the loop thread");
            order.push_back(i);
          });
        }
        // Queued last, so under first-in-first-out order the loop ends with code 7 only after
        // every numbered task has run.
        app.run_on_main_thread([app] { app.exit_app(7); });
      }).join();
      t.add("set-up returns");
      setup_returned = true;
      return {};
    });
  });

  EXPECT_EQ(run_event_loop(f.app, on_ready), 7);
  // Fills expected with 0 to 999, the order in which the tasks were queued.
  std::vector<int> expected(kTasks);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_THAT(t.lines(), ElementsAre("set-up returns"));
}

// A worker queues a task while a dialog's nested loop runs on the loop thread,
// then closes the dialog: the task waits until the dialog has returned.
std::vector<std::string> nested_loop_lines(FakeApp& f, bool picker) {
  // The task queued from the worker calls exit_app(0), so the loop ends only after it runs. "box
  // closed" or "picked" coming before "task" shows the task was held back while the dialog's
  // nested loop turned.
  Transcript t;
  std::thread worker;
  // The worker is started from inside the fake dialog's callback. It queues the task first and
  // only then closes the dialog, so the task is already waiting when the dialog returns.
  auto queue_then_close = [&](std::function<void()> close) {
    worker = std::thread([&, close = std::move(close)] {
      f.app.run_on_main_thread([&] {
        t.add("task");
        f.app.exit_app(0);
      });
      close();
    });
  };
  // With boxes held, the dialog call does not return until close_message_box is called for its
  // index; the worker does that from its own thread.
  f.platform.hold_message_boxes(true);
  f.platform.on_message_box = [&](std::size_t index) {
    queue_then_close([&, index] { f.platform.close_message_box(index); });
  };
  f.platform.hold_folder_pickers(true);
  f.platform.on_folder_picker = [&] {
    queue_then_close([&] { f.platform.answer_folder_picker("/home/user/harness"); });
  };
  // Every dialog is opened from the Ready handler, which runs on the loop thread.
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    if (picker) {
      auto folder = app.pick_folder("Choose the harness folder");
      t.add("picked " + folder.value_or("nothing"));
    } else {
      app.show_message_dialog({"Velloran", "Something happened", MessageLevel::Info});
      t.add("box closed");
    }
    // Joined before the handler returns, so the std::thread is not left joinable when it is
    // reassigned or destroyed; that would call std::terminate.
    worker.join();
  });
  EXPECT_EQ(code, 0);
  return t.lines();
}

TEST(HandOver, QueuedTasksWaitForAMessageBoxOnTheLoopThread) {
  FakeApp f;
  EXPECT_THAT(nested_loop_lines(f, false), ElementsAre("box closed", "task"));
  ASSERT_EQ(f.platform.message_boxes().size(), 1u);
  EXPECT_EQ(f.platform.message_boxes()[0].text, "Something happened");
}

TEST(HandOver, QueuedTasksWaitForAFolderPicker) {
  FakeApp f;
  EXPECT_THAT(nested_loop_lines(f, true), ElementsAre("picked /home/user/harness", "task"));
  EXPECT_THAT(f.platform.folder_picker_titles(), ElementsAre("Choose the harness folder"));
}

// A backend that waits for a web view's creation in a nested loop (WebView2
// makes its controllers asynchronously) holds queued tasks back until it
// returns, as a dialog does: the window's building, and a child view's.
std::vector<std::string> creation_lines(bool child) {
  // wait_in_nested_loop queues a task from a worker, pumps the fake loop as a creation wait would,
  // and only then logs "created". "created" before "task" means pumping during a creation did not
  // run queued tasks.
  FakeApp f;
  Transcript t;
  auto wait_in_nested_loop = [&] {
    std::thread([&] {
      f.app.run_on_main_thread([&] {
        t.add("task");
        f.app.exit_app(0);
      });
    }).join();
    f.platform.pump();  // the loop turns while the creation is awaited
    t.add("created");
  };
  // In the window case the wait runs inside the building of the window. In the child case it runs
  // later, through run_modal on the built window.
  if (!child) f.platform.while_building_window = wait_in_nested_loop;
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    WindowSettings settings;
    settings.label = "main";
    auto window = app.build_webview_window(settings);
    // An ASSERT may appear here because the handler lambda returns void; a failure only leaves the
    // handler early.
    ASSERT_TRUE(window.ok());
    if (child) window->run_modal(wait_in_nested_loop);
  });
  EXPECT_EQ(code, 0);
  return t.lines();
}

TEST(HandOver, QueuedTasksWaitForAWebViewsCreation) {
  // Each call builds its own FakeApp, so the two cases share no queue or windows.
  EXPECT_THAT(creation_lines(false), ElementsAre("created", "task"));
  EXPECT_THAT(creation_lines(true), ElementsAre("created", "task"));
}

TEST(HandOver, ACancelledPickerAnswersNothing) {
  FakeApp f;
  // A cancelled picker gives an empty optional rather than an empty path; the next answer shows a
  // chosen path passing through unchanged.
  f.platform.folder_picker_answer = std::nullopt;
  EXPECT_EQ(f.app.pick_folder("Choose"), std::nullopt);
  f.platform.folder_picker_answer = "/srv/harness";
  EXPECT_EQ(f.app.pick_folder("Choose"), "/srv/harness");
}

// The expected order shows the queued task is destroyed without running after the exit request and
// before the exit event. Every later hand-over is then refused, even from the loop thread itself.
TEST(HandOver, AfterTheLoopHasEndedHandOversFailAndQueuedTasksAreReleasedUnrun) {
  Transcript t;
  FakeApp f;
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) {
      std::thread([&] {
        auto probe = std::make_shared<ReleaseProbe>(t);
        // The probe is moved into the task's captures, so the task is its only owner and only the
        // task's destruction can log "queued task released".
        f.app.run_on_main_thread([&t, probe = std::move(probe)] { t.add("queued task ran"); });
      }).join();
      app.exit_app(4);
    } else {
      t.add(describe(event));
    }
  });
  EXPECT_EQ(code, 4);
  EXPECT_THAT(t.lines(), ElementsAre("ExitRequested 4", "queued task released", "Exit 4"));

  bool ran = false;
  // Even on the loop thread the task is not run at once after the loop has ended; false says it
  // was refused.
  EXPECT_FALSE(f.app.run_on_main_thread([&] { ran = true; }));
  bool accepted = true;
  std::thread([&] {
    accepted = f.app.run_on_main_thread([&] { ran = true; });
    f.app.show_message_dialog({"Velloran", "too late", MessageLevel::Error});  // shows nothing, returns
  }).join();
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(ran);
  EXPECT_THAT(f.platform.message_boxes(), IsEmpty());
}

// ---------------------------------------------------------------- run events and exit

TEST(RunEvents, ReachTheFacilitiesInRegistrationOrderBeforeTheHandler) {
  // Facilities hear each event in the order they were added, and the handler hears it after them.
  // Their build hooks run when the app is built, before any run event.
  Transcript t;
  FakeApp f([&](FakePlatform&, AppBuilder& builder) {
    builder.plugin(std::make_unique<RecordingFacility>("first", t));
    builder.plugin(std::make_unique<RecordingFacility>("second", t));
  });
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    t.add("handler " + describe(event));
    if (event.kind == RunEvent::Kind::Ready) app.exit_app(3);
  });
  EXPECT_EQ(code, 3);
  EXPECT_THAT(t.lines(), ElementsAre("first build", "second build",                                            //
                                     "first Ready 0", "second Ready 0", "handler Ready 0",                     //
                                     "first ExitRequested 3", "second ExitRequested 3", "handler ExitRequested 3",  //
                                     "first Exit 3", "second Exit 3", "handler Exit 3"));
}

// The first exit code wins. Later exit_app calls from the worker and from inside the ExitRequested
// handling are ignored. exit_under_way is false at Ready and true while the request is delivered.
TEST(RunEvents, ExitAppFromAWorkerEndsTheLoopWithTheFirstCode) {
  Transcript t;
  FakeApp f;
  std::promise<void> worker_done;
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    switch (event.kind) {
      case RunEvent::Kind::Ready: {
        t.add(app.exit_under_way() ? "under way when ready" : "not under way when ready");
        // Named thread with a 2 MiB stack. If it cannot start, its error text is logged, and the
        // transcript check then fails with that text in view.
        auto started = app.spawn_thread({"exit-worker", 2 * 1024 * 1024}, [&] {
          f.app.exit_app(9);
          f.app.exit_app(1);  // a later call changes nothing
          worker_done.set_value();
        });
        if (!started) t.add("no worker: " + started.error().text);
        break;
      }
      case RunEvent::Kind::ExitRequested:
        t.add(describe(event) + (app.exit_under_way() ? " under way" : ""));
        app.exit_app(5);  // neither does one made while the request is delivered
        break;
      case RunEvent::Kind::Exit:
        t.add(describe(event));
        break;
    }
  });
  // The spawned thread is never joined here. Waiting on the promise keeps worker_done and f alive
  // until the worker has finished with them.
  worker_done.get_future().wait();
  EXPECT_EQ(code, 9);
  EXPECT_THAT(t.lines(), ElementsAre("not under way when ready", "ExitRequested 9 under way", "Exit 9"));
}

// run_app does not return. The child process ends with the requested code 3 only after the handler
// has handled the Exit event, as the stderr text shows.
TEST_F(RunAppDeathTest, RunAppEndsTheProcessWithTheExitCodeAfterTheExitEvent) {
  auto scenario = [] {
    FakeApp f;
    run_app(f.app, [](App& app, const RunEvent& event) {
      if (event.kind == RunEvent::Kind::Ready) app.exit_app(3);
      if (event.kind == RunEvent::Kind::Exit) std::fprintf(stderr, "exit event handled\n");
    });
  };
  EXPECT_EXIT(scenario(), ExitedWithCode(3), HasSubstr("exit event handled\n"));
}

// A set-up hook that returns an error ends the process with 101 and the quoted message, and the
// handler never receives any run event.
TEST_F(RunAppDeathTest, AFailingSetUpHookEndsWith101WithoutARunEvent) {
  auto scenario = [] {
    Transcript t;
    FakeApp f([&](FakePlatform&, AppBuilder& builder) {
      builder.plugin(std::make_unique<RecordingFacility>("facility", t));
      builder.setup([](App&) -> Status { return make_error("No harness folder selected"); });
    });
    run_app(f.app, [](App&, const RunEvent& event) {
      std::fprintf(stderr, "handler saw %s\n", describe(event).c_str());
    });
  };
  EXPECT_EXIT(scenario(), ExitedWithCode(101),
              AllOf(HasSubstr("Failed to setup app: error encountered during setup hook: No harness folder selected\n"),
                    Not(HasSubstr("handler saw"))));
}

// ---------------------------------------------------------------- callers that wait for the loop

TEST(BlockingCallers, WindowAskFromAWorkerWaitsForTheLoopsAnswer) {
  // ask runs the closure on the loop thread and hands its result back to the waiting worker. A
  // backend failure comes back as the error text it was given. After the loop has ended, ask fails
  // with a fixed message.
  Transcript t;
  FakeApp f;
  std::thread worker;
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    auto window = app.build_webview_window(window_settings("main"));
    ASSERT_TRUE(window);
    auto fake = f.platform.window("main");
    fake->facts.maximized = true;
    fake->fail("is_minimized", "the window is gone");
    // The window is copied into the worker, and the worker keeps using it after the Ready handler
    // has returned.
    worker = std::thread([&, window = *window] {
      auto maximized = window.ask([&](WindowBackend& backend) {
        t.add(f.app.on_main_thread() ? "asked on the loop thread" : "asked off the loop thread");
        return backend.is_maximized();
      });
      t.add(maximized ? (*maximized ? "maximized" : "not maximized") : maximized.error().text);
      auto minimized = window.ask([](WindowBackend& backend) { return backend.is_minimized(); });
      t.add(minimized ? "minimized answered" : minimized.error().text);
      f.app.exit_app(0);
    });
  });
  // Joined after run_event_loop returns; the worker's exit_app is what ended the loop.
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(t.lines(), ElementsAre("asked on the loop thread", "maximized", "the window is gone"));

  // The registry still lists the window after the loop has ended.
  auto window = f.app.windows().at(0);
  // Starts as a success value, so the assertion below proves that ask replaced it with an error.
  Result<bool> late = false;
  std::thread([&] { late = window.ask([](WindowBackend& backend) { return backend.is_maximized(); }); }).join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "the event loop has ended");
}

// Two workers each block in show_message_dialog. The fake closes both boxes only once the second
// has opened, so both were open at the same time and neither worker returned early.
TEST(BlockingCallers, MessageBoxesFromWorkersWaitUntilClosedAndCanBeOpenTogether) {
  Transcript t;
  FakeApp f;
  f.platform.hold_message_boxes(true);
  f.platform.on_message_box = [&](std::size_t index) {
    // Index 0 is ignored. The callback for index 1 finds both boxes open and closes both, the
    // newer one first.
    if (index != 1) return;
    t.add(std::to_string(f.platform.open_message_boxes()) + " boxes open");
    f.platform.close_message_box(1);
    f.platform.close_message_box(0);
  };
  std::atomic<int> returned{0};
  std::vector<std::thread> workers;
  int code = run_event_loop(f.app, [&](App&, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back([&, i] {
        f.app.show_message_dialog({"Velloran", "box " + std::to_string(i), MessageLevel::Warning});
        t.add("worker returned");
        // The increment is atomic, so exactly one worker sees 2 and ends the loop.
        if (++returned == 2) f.app.exit_app(0);
      });
    }
  });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(t.lines(), ElementsAre("2 boxes open", "worker returned", "worker returned"));
  std::vector<std::string> texts;
  // Compared without order, because which worker's box opens first is not fixed.
  for (const auto& box : f.platform.message_boxes()) {
    EXPECT_EQ(box.title, "Velloran");
    EXPECT_EQ(box.level, MessageLevel::Warning);
    texts.push_back(box.text);
  }
  EXPECT_THAT(texts, UnorderedElementsAre("box 0", "box 1"));
}

// ---------------------------------------------------------------- windows

TEST(Windows, OneWindowPerLabelAndTheFacilitiesSeeEachNewOne) {
  // A second window with a label already in use is refused before anything is built. A failure
  // from the platform's build passes its text through. Facilities hear only about windows that
  // were built.
  Transcript t;
  FakeApp f([&](FakePlatform&, AppBuilder& builder) {
    builder.plugin(std::make_unique<RecordingFacility>("facility", t));
  });

  auto main = f.app.build_webview_window(window_settings("main"));
  ASSERT_TRUE(main);
  auto again = f.app.build_webview_window(window_settings("main"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "a webview with label `main` already exists");
  auto tab = f.app.build_webview_window(window_settings("browser-1"));
  ASSERT_TRUE(tab);

  // Makes the fake platform's next build fail with this text.
  f.platform.build_window_failure = "no display";
  auto failed = f.app.build_webview_window(window_settings("other"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no display");

  EXPECT_THAT(t.lines(), ElementsAre("facility build", "facility window main", "facility window browser-1"));
  auto windows = f.app.windows();
  ASSERT_EQ(windows.size(), 2u);
  // windows() lists the windows in the order they were built.
  EXPECT_TRUE(windows[0] == *main);
  EXPECT_TRUE(windows[1] == *tab);
  EXPECT_EQ(f.platform.windows().size(), 2u);  // the refused label built nothing
  EXPECT_EQ(f.platform.window("main")->settings().title, "Velloran");
}

// ---------------------------------------------------------------- single instance

TEST(SingleInstance, ClaimsTheIdentifierWithThisLaunch) {
  // Building the app with the single-instance facility claims "velloran.workspace". The claim
  // carries this launch's arguments and working folder, as read from the platform.
  FakeApp f([](FakePlatform& platform, AppBuilder& builder) {
    platform.args = {"/opt/velloran/velloran", "--folder", "/srv/harness"};
    platform.working_dir = "/home/user/projects";
    builder.plugin(make_single_instance_facility([](App&, const LaunchRecord&) {}));
  });
  EXPECT_EQ(f.platform.claimed_identifier(), "velloran.workspace");
  auto self = f.platform.claim_self();
  ASSERT_TRUE(self);
  EXPECT_THAT(self->args, ElementsAre("/opt/velloran/velloran", "--folder", "/srv/harness"));
  EXPECT_EQ(self->working_dir, "/home/user/projects");
  EXPECT_TRUE(f.platform.claim_held());
}

// When the current owner cannot be reached, the app is still built as a full instance, but it
// holds no claim.
TEST(SingleInstance, AnUnreachableOwnerLeavesAFullInstance) {
  FakeApp f([](FakePlatform& platform, AppBuilder& builder) {
    platform.claim_kind = ClaimOutcome::Kind::Unreachable;
    builder.plugin(make_single_instance_facility([](App&, const LaunchRecord&) {}));
  });
  EXPECT_EQ(f.platform.claimed_identifier(), "velloran.workspace");
  EXPECT_FALSE(f.platform.claim_held());
}

// A later launch's record reaches the callback on the loop thread, and the launch is answered only
// after the callback returns. The claim is still held at the exit request but has been given up
// before the handler sees the Exit event.
TEST(SingleInstance, ALaterLaunchRunsTheCallbackOnTheLoopAndTheClaimLastsUntilTheExitEvent) {
  Transcript t;
  std::atomic<bool> callback_returned{false};
  FakeApp f([&](FakePlatform&, AppBuilder& builder) {
    builder.plugin(make_single_instance_facility([&](App& app, const LaunchRecord& launch) {
      std::string args;
      for (const auto& arg : launch.args) args += " " + arg;
      t.add("later launch" + args + " in " + launch.working_dir +
            (app.on_main_thread() ? " on the loop thread" : " off the loop thread"));
      // Long enough that a hand-over that did not wait would be seen returning early.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      callback_returned = true;
    }));
  });
  std::thread later_launch;
  int code = run_event_loop(f.app, [&](App&, const RunEvent& event) {
    switch (event.kind) {
      case RunEvent::Kind::Ready:
        later_launch = std::thread([&] {
          // A launch record is its argument list followed by its working folder.
          auto outcome = f.platform.launch_second_instance({{"/opt/velloran/velloran", "--quit"}, "/tmp"});
          t.add(outcome == FakePlatform::LaunchOutcome::Answered ? "answered" : "not answered");
          t.add(callback_returned ? "hand-over returned after the callback" : "hand-over returned early");
          f.app.exit_app(0);
        });
        break;
      case RunEvent::Kind::ExitRequested:
        t.add(f.platform.claim_held() ? "claim held at the exit request" : "claim gone at the exit request");
        break;
      case RunEvent::Kind::Exit:
        // Facilities hear Exit before the handler, so the single-instance facility has already
        // given up the claim by the time this line runs.
        t.add(f.platform.claim_held() ? "claim held at the exit event" : "claim given up before the handler");
        break;
    }
  });
  later_launch.join();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(t.lines(), ElementsAre("later launch /opt/velloran/velloran --quit in /tmp on the loop thread",
                                     "answered", "hand-over returned after the callback",
                                     "claim held at the exit request", "claim given up before the handler"));
}

// Sees the exit event before the single-instance facility, while its claim is still held.
class ExitProbe final : public Facility {
 public:
  // Runs the given function when the Exit event reaches this facility, and ignores every other
  // event.
  explicit ExitProbe(std::function<void()> at_exit) : at_exit_(std::move(at_exit)) {}
  void on_run_event(App&, const RunEvent& event) override {
    if (event.kind == RunEvent::Kind::Exit) at_exit_();
  }

 private:
  std::function<void()> at_exit_;
};

// ExitProbe is added before the single-instance facility, so it sees Exit while the claim is still
// held. A launch arriving then is answered TurnedAway, and the callback is never called.
TEST(SingleInstance, ALaunchAfterTheLoopEndedIsTurnedAwayNotDropped) {
  std::atomic<int> callbacks{0};
  std::optional<FakePlatform::LaunchOutcome> outcome;
  FakePlatform* platform = nullptr;
  FakeApp f([&](FakePlatform& p, AppBuilder& builder) {
    platform = &p;
    builder.plugin(std::make_unique<ExitProbe>([&] {
      // The receiver's thread, as a launch arrives in the gap before the claim is given up.
      std::thread([&] { outcome = platform->launch_second_instance({{"/opt/velloran/velloran"}, "/"}); }).join();
    }));
    builder.plugin(make_single_instance_facility([&](App&, const LaunchRecord&) { ++callbacks; }));
  });
  int code = run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) app.exit_app(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(outcome, FakePlatform::LaunchOutcome::TurnedAway);
  EXPECT_EQ(callbacks, 0);
}

// When the claim is handed over to another instance, building the app ends the process with code
// 0. Neither the print nor the _Exit that follow is reached.
TEST_F(RunAppDeathTest, ALaunchHandedOverEndsWithCode0WhileTheAppIsBuilt) {
  auto scenario = [] {
    FakeApp f([](FakePlatform& platform, AppBuilder& builder) {
      platform.claim_kind = ClaimOutcome::Kind::HandedOver;
      builder.plugin(make_single_instance_facility([](App&, const LaunchRecord&) {}));
    });
    std::fprintf(stderr, "the build returned\n");
    // A distinct code, so a build that returned would also fail the exit-code check.
    std::_Exit(55);
  };
  EXPECT_EXIT(scenario(), ExitedWithCode(0), Not(HasSubstr("the build returned")));
}

}  // namespace
}  // namespace velloran
