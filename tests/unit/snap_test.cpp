/*
 * Tests browser snapshots in four parts. The first is the pure rules that turn a
 * Page.getLayoutMetrics result into page metrics, page counts and per-tile Page.captureScreenshot
 * parameters. The second is the request chains that start_browser_snap runs against fake child web
 * views, the third the once-only continuation of call_devtools_method, and the fourth the
 * stitching of a clip out of scrolled snapshots. In the chains a fake view queues each DevTools
 * call as pending, and answer_pending replies with its devtools function. Each request ends in one
 * JSON line on the fake service's stdin pipe with the request's id and either images, pages or an
 * error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "browser/browser_action.h"
#include "main/main_window.h"
#include "platform/tile_stitch.h"
#include "port/states.h"
#include "snap/devtools.h"
#include "snap/page_snap.h"
#include "support/fake_platform.h"
#include "support/service_app.h"

namespace velloran {
namespace {

using test::FakeApp;
using test::FakeChildWebView;
using test::FakeDevToolsCall;
using test::FakePlatform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- the metrics rules and the tile arithmetic

Json metrics(const std::string& text) { return Json::parse(text); }

TEST(PageMetrics, DefaultsAndBounds) {
  // Width defaults to 1280 and tile height to 800 when absent or not numbers. A tile height below
  // 200 is raised to 200, and the content height is never below the tile height, so clientHeight
  // 100 with content 150 gives 200 and 200. Zero and negative widths are kept, and a non-object
  // input gives every default.
  struct Case {
    const char* result;
    double width, tile_height, content_height;
  } cases[] = {
      {R"({"cssVisualViewport":{"clientWidth":1000,"clientHeight":800},"cssContentSize":{"height":5000}})",
       1000, 800, 5000},
      {R"({})", 1280, 800, 800},
      {R"({"cssContentSize":{"height":3000}})", 1280, 800, 3000},
      {R"({"cssVisualViewport":{"clientWidth":640.5,"clientHeight":100},"cssContentSize":{"height":150}})",
       640.5, 200, 200},
      {R"({"cssVisualViewport":{"clientWidth":0,"clientHeight":700}})", 0, 700, 700},
      {R"({"cssVisualViewport":{"clientWidth":-5,"clientHeight":900},"cssContentSize":{"height":10}})", -5, 900, 900},
      {R"({"cssVisualViewport":{"clientWidth":"800","clientHeight":"600"},"cssContentSize":{"height":"9000"}})",
       1280, 800, 800},
      {R"({"cssVisualViewport":null,"cssContentSize":[]})", 1280, 800, 800},
      {R"({"cssVisualViewport":{"clientHeight":18446744073709551615}})",
       1280, 18446744073709551615.0, 18446744073709551615.0},
      {R"([1,2])", 1280, 800, 800},
  };
  for (const auto& c : cases) {
    PageMetrics m = page_metrics_from(metrics(c.result));
    EXPECT_EQ(m.width, c.width) << c.result;
    EXPECT_EQ(m.tile_height, c.tile_height) << c.result;
    EXPECT_EQ(m.content_height, c.content_height) << c.result;
  }
}

TEST(PageMetrics, PageCountRoundsUpAndSaturates) {
  // Pages are content height over tile height, rounded up: 5000 / 800 = 6.25 gives 7, 50000 / 800
  // = 62.5 gives 63, and 800.5 / 800 gives 2.
  EXPECT_EQ(page_count({1280, 800, 5000}), 7u);
  EXPECT_EQ(page_count({1280, 800, 50000}), 63u);
  EXPECT_EQ(page_count({1280, 800, 800}), 1u);
  EXPECT_EQ(page_count({1280, 800, 800.5}), 2u);
  // A count too large for an unsigned 32-bit value is clamped to the largest one rather than
  // wrapping.
  EXPECT_EQ(page_count({1280, 200, 1e300}), 4294967295u);
}

// Renders the parameters for tile i as JSON text, or "none" when tile_capture_params gives
// nothing.
std::string params_text(const PageMetrics& m, unsigned i) {
  auto params = tile_capture_params(m, i);
  return params ? to_json(*params) : "none";
}

TEST(PageMetrics, TileParamsCutTheLastTileAndStopAtForty) {
  // Seven tiles of 800 over 5000: tile 6 starts at 6 × 800 = 4800 and is cut to 5000 − 4800 = 200
  // high, and tile 7 is past the end. Every clip sits at x 0 with scale 1 and asks to capture
  // beyond the viewport.
  const PageMetrics m{1000, 800, 5000};
  EXPECT_EQ(params_text(m, 0),
            R"({"captureBeyondViewport":true,"clip":{"height":800.0,"scale":1,"width":1000.0,"x":0,"y":0.0},)"
            R"("format":"png"})");
  EXPECT_EQ(params_text(m, 6),
            R"({"captureBeyondViewport":true,"clip":{"height":200.0,"scale":1,"width":1000.0,"x":0,"y":4800.0},)"
            R"("format":"png"})");
  EXPECT_EQ(params_text(m, 7), "none");
  // The tall page would need 63 tiles, but only tiles 0 to 39 are given; tile 39 starts at 39 ×
  // 800 = 31200.
  const PageMetrics tall{1280, 800, 50000};
  EXPECT_THAT(params_text(tall, 39), HasSubstr(R"("height":800.0,"scale":1,"width":1280.0,"x":0,"y":31200.0)"));
  EXPECT_EQ(params_text(tall, 40), "none");
}

// --- the chains, on the fake platform

class SnapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto child = test::start_fake_service(f);
    // An ASSERT inside start_fake_service only leaves that helper, so SetUp checks HasFatalFailure
    // itself. service is the pipe that snapshot replies are written into.
    ASSERT_FALSE(HasFatalFailure());
    service = child->stdin_pipe;
  }

  std::shared_ptr<FakeChildWebView> open_view(const std::string& id) {
    // Opens the main window the first time, then shows a child view under the given id; the new
    // view is the last child of the main window.
    if (!main_window(f.app)) open_main_window(OpenMainWindowTask{f.app, "http://127.0.0.1/"});
    browser_action(BrowserActionTask{
        f.app, Json{{"action", "show"}, {"id", id}, {"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}});
    return f.platform.window("main")->children().back();
  }

  // Starts the request and lets the fake DevTools side answer until the chain ends.
  std::string snap(const std::string& request, const std::shared_ptr<FakeChildWebView>& view = nullptr) {
    // Only the bytes written after this point are returned, so each call sees just its own reply.
    const std::size_t before = service->written().size();
    auto parsed = Json::parse(request);
    SnapRequest r;
    r.request_id = parsed.value("requestId", Json(nullptr));
    // Only string mode and browserId values are copied; any other value leaves the request's
    // default. requestId passes through as any JSON value, null when absent.
    if (auto mode = parsed.find("mode"); mode != parsed.end() && mode->is_string()) r.mode = *mode;
    if (auto id = parsed.find("browserId"); id != parsed.end() && id->is_string()) r.browser_id = *id;
    start_browser_snap(f.app, std::move(r));
    if (view) view->answer_pending();
    return service->written().substr(before);
  }

  FakeApp f{test::with_shell_states()};
  std::shared_ptr<test::FakeOutputPipe> service;
};

// Answers the layout metrics with `metrics` and each capture with "tile<y>".
auto pages(std::string metrics_json) {
  return [metrics_json](const std::string& method, const Json& params) -> Result<std::string> {
    if (method == "Page.getLayoutMetrics") return metrics_json;
    if (!params.contains("clip")) return std::string(R"({"data":"visible"})");
    // std::to_string formats a double with six decimals, so the tile at y 800 answers
    // "tile800.000000"; a call without a clip gets "visible".
    return Json{{"data", "tile" + std::to_string(params["clip"]["y"].get<double>())}}.dump();
  };
}

TEST_F(SnapTest, NoViewAnswersAtOnce) {
  // Without any view the reply is immediate and echoes the request id as given: a string, null
  // when absent, or a nested object.
  EXPECT_EQ(snap(R"({"requestId":"r1","mode":"full_page"})"),
            "{\"error\":\"Open a page in the Browser tab first.\",\"requestId\":\"r1\",\"type\":\"browser-snap\"}\n");
  EXPECT_EQ(snap(R"({})"),
            "{\"error\":\"Open a page in the Browser tab first.\",\"requestId\":null,\"type\":\"browser-snap\"}\n");
  EXPECT_EQ(snap(R"({"requestId":{"n":[1,2.5]}})"),
            "{\"error\":\"Open a page in the Browser tab first.\","
            "\"requestId\":{\"n\":[1,2.5]},\"type\":\"browser-snap\"}\n");
}

TEST_F(SnapTest, VisibleIsOnePictureAndTheDefaultMode) {
  auto view = open_view("news");
  view->devtools = pages("{}");
  // No mode means visible mode: one Page.captureScreenshot with only the PNG format, no clip and
  // no metrics call, and the data text is the single image.
  EXPECT_EQ(snap(R"({"requestId":7})", view), "{\"images\":[\"visible\"],\"requestId\":7,\"type\":\"browser-snap\"}\n");
  EXPECT_THAT(view->calls(), ElementsAre("devtools:Page.captureScreenshot {\"format\":\"png\"}"));
  // No "data": null.
  view->devtools = [](const std::string&, const Json&) -> Result<std::string> { return std::string("{}"); };
  // A response without data gives a null image rather than an empty text.
  EXPECT_EQ(snap(R"({"requestId":"v","mode":"visible"})", view),
            "{\"images\":[null],\"requestId\":\"v\",\"type\":\"browser-snap\"}\n");
}

TEST_F(SnapTest, MeasureCountsViewportPages) {
  auto view = open_view("news");
  struct Case {
    const char* metrics;
    const char* pages;
  } cases[] = {
      {R"({"cssVisualViewport":{"clientWidth":1000,"clientHeight":800},"cssContentSize":{"height":5000}})", "7"},
      {R"({"cssVisualViewport":{"clientHeight":800},"cssContentSize":{"height":50000}})", "63"},
      {R"({"cssVisualViewport":{"clientHeight":800},"cssContentSize":{"height":300}})", "1"},
      {R"({"cssVisualViewport":{"clientHeight":100},"cssContentSize":{"height":1000}})", "5"},
      {R"({})", "1"},
  };
  // Each case re-points the same view. ClientHeight 100 is raised to a 200 tile, so 1000 / 200
  // gives 5 pages, and empty metrics give one 800 tile over 800 of content.
  for (const auto& c : cases) {
    view->devtools = pages(c.metrics);
    EXPECT_EQ(snap(R"({"requestId":"m","mode":"measure"})", view),
              std::string("{\"pages\":") + c.pages + ",\"requestId\":\"m\",\"type\":\"browser-snap\"}\n")
        << c.metrics;
  }
  // The metrics call is made with an empty object as its parameters.
  EXPECT_EQ(view->devtools_params("Page.getLayoutMetrics").at(0), Json::object());
}

TEST_F(SnapTest, FullPageTilesTopToBottomTheLastCutToTheContent) {
  auto view = open_view("news");
  view->devtools =
      pages(R"({"cssVisualViewport":{"clientWidth":1000,"clientHeight":800},"cssContentSize":{"height":5000}})");
  // Tiles are captured top to bottom, and the images keep that order.
  EXPECT_EQ(snap(R"({"requestId":"f","mode":"full_page"})", view),
            "{\"images\":[\"tile0.000000\",\"tile800.000000\",\"tile1600.000000\",\"tile2400.000000\","
            "\"tile3200.000000\",\"tile4000.000000\",\"tile4800.000000\"],"
            "\"requestId\":\"f\",\"type\":\"browser-snap\"}\n");
  auto clips = view->devtools_params("Page.captureScreenshot");
  ASSERT_EQ(clips.size(), 7u);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(clips[i]["clip"]["y"], 800.0 * static_cast<double>(i));
    EXPECT_EQ(clips[i]["clip"]["height"], i < 6 ? 800.0 : 200.0);
  }
  EXPECT_EQ(to_json(clips[6]),
            R"({"captureBeyondViewport":true,"clip":{"height":200.0,"scale":1,"width":1000.0,"x":0,"y":4800.0},)"
            R"("format":"png"})");
}

TEST_F(SnapTest, FullPageStopsAfterFortyTiles) {
  auto view = open_view("news");
  view->devtools = pages(R"({"cssVisualViewport":{"clientHeight":800},"cssContentSize":{"height":50000}})");
  // An empty mode text still takes the full-page path, as do "Visible", "full" and "x" below.
  auto reply = Json::parse(snap(R"({"requestId":"f","mode":""})", view));
  // 63 pages are needed, but the reply stops at 40 images, the last at 39 × 800 = 31200. With no
  // clientWidth, every clip is 1280 wide.
  ASSERT_EQ(reply["images"].size(), 40u);
  EXPECT_EQ(reply["images"][39], "tile31200.000000");
  auto clips = view->devtools_params("Page.captureScreenshot");
  ASSERT_EQ(clips.size(), 40u);
  EXPECT_EQ(clips.back()["clip"]["width"], 1280.0);
}

TEST_F(SnapTest, FullPageEdgeCases) {
  auto view = open_view("news");
  struct Case {
    const char* metrics;
    std::vector<double> heights;
  } cases[] = {
      {R"({"cssVisualViewport":{"clientHeight":100},"cssContentSize":{"height":500}})", {200, 200, 100}},
      {R"({"cssVisualViewport":{"clientHeight":800}})", {800}},
      {R"({"cssVisualViewport":{"clientHeight":800},"cssContentSize":{"height":10}})", {800}},
  };
  for (const auto& c : cases) {
    view->devtools = pages(c.metrics);
    // Counting from before keeps only this case's clips. In the first case 100 is raised to 200,
    // giving tiles of 200, 200 and 100 over 500. A missing or smaller content height yields one
    // full 800 tile.
    const std::size_t before = view->devtools_params("Page.captureScreenshot").size();
    // "Visible" differs in letter case from the visible mode, so it runs the full-page chain.
    auto reply = Json::parse(snap(R"({"requestId":"e","mode":"Visible"})", view));
    auto clips = view->devtools_params("Page.captureScreenshot");
    std::vector<double> heights;
    for (std::size_t i = before; i < clips.size(); ++i) heights.push_back(clips[i]["clip"]["height"].get<double>());
    EXPECT_EQ(heights, c.heights) << c.metrics;
    EXPECT_EQ(reply["images"].size(), c.heights.size()) << c.metrics;
  }
  // A tile without "data" is an empty text.
  view->devtools = [](const std::string& method, const Json&) -> Result<std::string> {
    if (method == "Page.getLayoutMetrics") return std::string(R"({"cssContentSize":{"height":1600}})");
    return std::string(R"({"data":5})");
  };
  // 1600 / 800 gives two tiles, each with a non-text data value, so both images are empty texts.
  EXPECT_EQ(snap(R"({"requestId":"e","mode":"full"})", view),
            "{\"images\":[\"\",\"\"],\"requestId\":\"e\",\"type\":\"browser-snap\"}\n");
  // The line built as the tiles come is the one the writer would write.
  view->devtools = [](const std::string& method, const Json&) -> Result<std::string> {
    if (method == "Page.getLayoutMetrics") return std::string(R"({"cssContentSize":{"height":900}})");
    return std::string(R"({"data":"a\"b\\\u00e9\n\u0001"})");
  };
  const Json id = Json::parse(R"({"z":[1.5,null,-0.0],"a":"\u2028"})");
  const Json tile = "a\"b\\\u00e9\n\x01";
  // Quotes, backslashes, non-ASCII and control characters in the tiles, and a nested request id,
  // must come out exactly as to_json writes the whole reply. 900 of content over 800 gives two
  // tiles.
  EXPECT_EQ(snap(R"({"requestId":{"z":[1.5,null,-0.0],"a":"\u2028"},"mode":"x"})", view),
            to_json(Json{{"type", "browser-snap"}, {"requestId", id}, {"images", {tile, tile}}}) + "\n");
}

TEST_F(SnapTest, AFailureOnTheThirdTileDropsTheTilesBefore) {
  auto view = open_view("news");
  int captures = 0;
  view->devtools = [&](const std::string& method, const Json& params) -> Result<std::string> {
    if (method == "Page.getLayoutMetrics") return std::string(R"({"cssContentSize":{"height":5000}})");
    // The third capture fails, and the reply is the error alone. captures stays at 3, so no tile
    // is asked for after the failure.
    if (++captures == 3) return make_error("Unspecified error (0x80004005)");
    return pages("{}")(method, params);
  };
  EXPECT_EQ(snap(R"({"requestId":"t","mode":"full_page"})", view),
            "{\"error\":\"Unspecified error (0x80004005)\",\"requestId\":\"t\",\"type\":\"browser-snap\"}\n");
  EXPECT_EQ(captures, 3);
}

TEST_F(SnapTest, FailuresOfTheMetricsAndOfTheReturnedText) {
  auto view = open_view("news");
  // A failing metrics call ends both measure and full-page requests with its error, and no
  // screenshot is attempted.
  view->devtools = [](const std::string&, const Json&) -> Result<std::string> { return make_error("gone"); };
  EXPECT_EQ(snap(R"({"requestId":1,"mode":"measure"})", view),
            "{\"error\":\"gone\",\"requestId\":1,\"type\":\"browser-snap\"}\n");
  EXPECT_EQ(snap(R"({"requestId":2,"mode":"full_page"})", view),
            "{\"error\":\"gone\",\"requestId\":2,\"type\":\"browser-snap\"}\n");
  EXPECT_EQ(view->devtools_params("Page.captureScreenshot").size(), 0u);
  // Text that is not valid JSON yields an error reply with a non-empty message; the exact wording
  // is left open.
  view->devtools = [](const std::string&, const Json&) -> Result<std::string> { return std::string("{} x"); };
  auto reply = Json::parse(snap(R"({"requestId":3})", view));
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  EXPECT_EQ(reply["requestId"], 3);
}

TEST_F(SnapTest, TheBrowserIdPicksAViewAsGivenElseAnother) {
  auto a = open_view("a");
  auto b = open_view("Tab #1");
  a->devtools = [](const std::string&, const Json&) -> Result<std::string> { return std::string(R"({"data":"a"})"); };
  b->devtools = [](const std::string&, const Json&) -> Result<std::string> { return std::string(R"({"data":"b"})"); };
  // Issues a visible request for the id taken from request, answers both views, and reads the last
  // reply. After the final newline is dropped, the text after the previous newline is the newest
  // line, or the whole text when it is the only line.
  auto answer = [&](const std::string& request) {
    start_browser_snap(f.app, SnapRequest{Json("x"), "visible", Json::parse(request).value("id", std::string())});
    a->answer_pending();
    b->answer_pending();
    auto lines = service->written();
    lines.pop_back();
    return Json::parse(lines.substr(lines.rfind('\n') + 1))["images"][0].get<std::string>();
  };
  // The view opened as "Tab #1" is found under "Tab1".
  EXPECT_EQ(answer(R"({"id":"Tab1"})"), "b");
  EXPECT_EQ(answer(R"({"id":"a"})"), "a");
  // Not cleaned: "Tab #1" names no view; one of the others is captured.
  EXPECT_THAT(answer(R"({"id":"Tab #1"})"), ::testing::AnyOf("a", "b"));
  browser_action(BrowserActionTask{f.app, Json{{"action", "close"}, {"id", "a"}}});
  // After view a is closed, a request naming it falls back to the remaining view.
  EXPECT_EQ(answer(R"({"id":"a"})"), "b");
}

TEST_F(SnapTest, TwoRequestsInFlightAnswerEachWithItsId) {
  auto view = open_view("news");
  view->devtools = pages(R"({"cssContentSize":{"height":1600}})");
  // Both requests start with a metrics call, so two calls are pending. Measure is done after its
  // metrics, while the full page needs two more captures (1600 / 800), so the measure reply is
  // written first.
  start_browser_snap(f.app, SnapRequest{Json("one"), "full_page", std::nullopt});
  start_browser_snap(f.app, SnapRequest{Json("two"), "measure", std::nullopt});
  EXPECT_EQ(view->pending().size(), 2u);
  view->answer_pending();
  EXPECT_EQ(service->written(),
            "{\"pages\":2,\"requestId\":\"two\",\"type\":\"browser-snap\"}\n"
            "{\"images\":[\"tile0.000000\",\"tile800.000000\"],\"requestId\":\"one\",\"type\":\"browser-snap\"}\n");
}

TEST_F(SnapTest, TheFirstCallComesFromTheReaderThread) {
  auto view = open_view("news");
  view->devtools = pages("{}");
  std::thread reader;
  run_event_loop(f.app, [&](App& app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    // The request starts from a thread other than the event loop's, and its first DevTools call is
    // handed to the loop. The check queued after it finds exactly that one call pending and then
    // ends the loop.
    reader = std::thread([&, app] {
      start_browser_snap(app, SnapRequest{Json("r"), "visible", std::string("news")});
      // Queued behind the call, so it runs once the call has been issued.
      (void)app.run_on_main_thread([&, app] {
        EXPECT_EQ(view->answer_pending(), 1u);
        app.exit_app(0);
      });
    });
  });
  // run_event_loop has returned after exit_app; joining the reader makes sure its work is over
  // before the reply line is read.
  reader.join();
  EXPECT_EQ(service->written(), "{\"images\":[\"visible\"],\"requestId\":\"r\",\"type\":\"browser-snap\"}\n");
}

TEST_F(SnapTest, AFullPageReplyGivesUpOnAFullPipeOnceTheExitIsUnderWay) {
  auto view = open_view("news");
  view->devtools = pages(R"({"cssContentSize":{"height":800}})");
  start_browser_snap(f.app, SnapRequest{Json("f"), "full_page", std::nullopt});
  ASSERT_EQ(view->pending().size(), 1u);
  // The metrics call is answered by hand, so that exactly one tile capture (800 of content, one
  // tile) is left pending before the pipe fills.
  FakeDevToolsCall metrics = std::move(view->pending().front());
  view->pending().pop_front();
  metrics.on_done(view->devtools(metrics.method, metrics.params));
  ASSERT_EQ(view->pending().size(), 1u);  // the one tile

  // The service reads no more and the program is leaving: the reply must not
  // hold the event loop (and the Service lock) on the full pipe.
  service->set_full(true);
  f.app.exit_app(0);
  // The watchdog gives the reply about three seconds. If the reply is still blocked, the watchdog
  // unblocks the pipe so the test can finish, and freed records the failure.
  std::atomic<bool> done{false}, freed{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    freed = true;
    service->set_full(false);  // lets the writer go, so the test can end
  });
  view->answer_pending();
  done = true;
  watchdog.join();
  EXPECT_FALSE(freed) << "the reply waited on the full pipe";
  // Nothing reaches the pipe: the reply is dropped, not written late.
  EXPECT_EQ(service->written(), "");
}

// --- the continuation-once rule

class DevToolsTest : public SnapTest {
 protected:
  void call(const std::shared_ptr<FakeChildWebView>&, Json params = Json::object()) {
    // Calls Page.getLayoutMetrics on the view registered as "news" in the Browser state,
    // collecting every outcome the continuation receives.
    auto view = f.app.state<Browser>().lock()->views.at("news");
    call_devtools_method(view, "Page.getLayoutMetrics", std::move(params),
                         [this](DevToolsResult outcome) { outcomes.push_back(std::move(outcome)); });
  }
  std::vector<DevToolsResult> outcomes;
};

TEST_F(DevToolsTest, OneOutcomePerCallWhateverThePlatformDoes) {
  auto view = open_view("news");
  call(view, Json{{"b", 1}, {"a", {1.0, nullptr}}});
  // Parameters are serialized with their keys in sorted order.
  EXPECT_THAT(view->calls(), ElementsAre("devtools:Page.getLayoutMetrics {\"a\":[1.0,null],\"b\":1}"));
  ASSERT_EQ(view->pending().size(), 1u);
  // Calling the same handler three times delivers only the first result; the later result and
  // error are dropped.
  auto handler = view->pending().front().on_done;
  handler(std::string("{}"));
  handler(std::string(R"({"again":true})"));
  handler(make_error("late"));
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]);
  EXPECT_EQ(*outcomes[0], Json::object()) << "an empty object is no error";

  // Refused at once: the continuation hears the refusal, once.
  view->fail("devtools", "'Page.getLayoutMetrics' wasn't found");
  // fail makes the view refuse the method, and the refusal reaches the continuation during the
  // call itself.
  call(view);
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().text, "'Page.getLayoutMetrics' wasn't found");

  // A failure code: its text, the JSON text never read.
  auto other = open_view("other");
  // A failed call reports the platform's text as it is.
  call_devtools_method(f.app.state<Browser>().lock()->views.at("other"), "Page.captureScreenshot", Json::object(),
                       [this](DevToolsResult outcome) { outcomes.push_back(std::move(outcome)); });
  other->pending().front().on_done(make_error("The operation was cancelled (0x800704C7)"));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2].error().text, "The operation was cancelled (0x800704C7)");
}

TEST_F(DevToolsTest, AClosedViewFailsTheCallOnce) {
  auto view = open_view("news");
  // The handle taken before the close outlives the view's entry, and a call through it fails at
  // once with a fixed text.
  auto handle = f.app.state<Browser>().lock()->views.at("news");
  browser_action(BrowserActionTask{f.app, Json{{"action", "close"}, {"id", "news"}}});
  call_devtools_method(handle, "Page.captureScreenshot", Json::object(),
                       [this](DevToolsResult outcome) { outcomes.push_back(std::move(outcome)); });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error().text, "the web view has been closed");
}

TEST_F(DevToolsTest, AHandOverAfterTheLoopEndedIsLoggedAndNeverAnswered) {
  auto view = open_view("news");
  // Queued from another thread, then the loop ends: released unrun.
  std::thread reader([&] { call(view); });
  reader.join();
  f.app.exit_app(0);
  f.platform.pump();
  testing::internal::CaptureStderr();
  // Called after the loop has ended, the hand-over fails: one line goes to standard error and the
  // continuation is never called.
  call(view);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, "snap: the event loop has ended\n");
  f.platform.pump();
  EXPECT_THAT(outcomes, IsEmpty());
  EXPECT_TRUE(view->pending().empty());

  // A whole request: no reply, one line on standard error.
  testing::internal::CaptureStderr();
  // A whole snapshot request after the end likewise logs once and writes no reply.
  start_browser_snap(f.app, SnapRequest{Json("q"), "full_page", std::nullopt});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "snap: the event loop has ended\n");
  EXPECT_EQ(service->written(), "");
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// Drives the stitching over a series of snapshots (where each landed, and
// its size) and returns the parts copied.
std::vector<PageRect> stitch_all(const PageRect& clip, std::vector<PageRect> snapshots) {
  // Snapshots that copy nothing are passed over with the state unchanged. Once the clip is done
  // the remaining snapshots are ignored, and the clip must be done by the end.
  std::vector<PageRect> parts;
  StitchState s;
  for (const PageRect& visible : snapshots) {
    if (s.done(clip)) break;
    auto copy = stitch_copy(clip, s, visible);
    if (!copy) continue;
    parts.push_back(copy->part);
    s = copy->next;
  }
  EXPECT_TRUE(s.done(clip));
  return parts;
}

// Field-by-field equality, used through EXPECT_TRUE in the tests below.
bool operator==(const PageRect& a, const PageRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(TileStitch, OneViewportHighTileIsOneSnapshot) {
  const PageRect clip{0, 800, 1000, 800};
  // With a fresh state, the first scroll target is the clip's top-left corner, here (0, 800).
  EXPECT_EQ(stitch_target(clip, StitchState{}), (std::pair{0, 800}));
  const auto parts = stitch_all(clip, {{0, 800, 1000, 800}});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0] == (PageRect{0, 800, 1000, 800}));
}

TEST(TileStitch, APageThatLandsAboveTheTargetGivesFromTheTargetDown) {
  // The last tile of a page: the page cannot scroll to 4800, it stops at 4200.
  const PageRect clip{0, 4800, 1000, 200};
  // The snapshot lands at 4200 and is 800 high, so it covers 4200 to 5000. The part copied is the
  // clip's 4800 to 5000, not the snapshot's top.
  const auto parts = stitch_all(clip, {{0, 4200, 1000, 800}});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0] == (PageRect{0, 4800, 1000, 200}));
}

TEST(TileStitch, ASnapshotThatMissesTheTargetCopiesNothing) {
  const PageRect clip{0, 800, 1000, 800};
  // A snapshot whose top is below the target gives nothing, and so does one whose bottom (0 + 800)
  // only reaches the target's top.
  EXPECT_FALSE(stitch_copy(clip, StitchState{}, PageRect{0, 900, 1000, 800}));  // snapped past it
  EXPECT_FALSE(stitch_copy(clip, StitchState{}, PageRect{0, 0, 1000, 800}));    // scrolled back to the top
  // Asked again, a page that snapped past gets the target at its bottom.
  const PageRect past{0, 900, 1000, 800};
  EXPECT_EQ(stitch_retry_target(clip, StitchState{}, past, 1), (std::pair{0, 400}));
  EXPECT_EQ(stitch_retry_target(clip, StitchState{}, past, 2), (std::pair{0, 1}));
  EXPECT_EQ(stitch_retry_target(clip, StitchState{}, past, 3), (std::pair{0, 600}));
  EXPECT_EQ(stitch_retry_target(PageRect{0, 100, 1000, 800}, StitchState{}, past, 2), (std::pair{0, 0}));
  // A page that scrolled back is asked the same again.
  EXPECT_EQ(stitch_retry_target(clip, StitchState{}, PageRect{0, 0, 1000, 800}, 1), (std::pair{0, 800}));
}

TEST(TileStitch, AViewResizedMeanwhileFillsTheClipInSmallerParts) {
  // A clip wider and higher than the view: bands left to right; the view
  // shrinks after the first part, so the band ends at the smaller height and
  // the next band starts there.
  const PageRect clip{0, 0, 1000, 700};
  // Trace: the first snapshot gives 600 × 500 at the origin. The view then shrinks to 300 × 300,
  // so the next part is 300 wide at x 600 and the band's height becomes 300. At x 900 only 1000 −
  // 900 = 100 remains. The next band starts at y 300, and its parts are cut to 700 − 300 = 400
  // high, the last one to 1000 − 600 = 400 wide.
  const auto parts = stitch_all(clip, {{0, 0, 600, 500},
                                       {600, 0, 300, 300},
                                       {900, 0, 300, 300},
                                       {0, 300, 600, 500},
                                       {600, 300, 600, 500}});
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_TRUE(parts[0] == (PageRect{0, 0, 600, 500}));
  EXPECT_TRUE(parts[1] == (PageRect{600, 0, 300, 300}));
  EXPECT_TRUE(parts[2] == (PageRect{900, 0, 100, 300}));
  EXPECT_TRUE(parts[3] == (PageRect{0, 300, 600, 400}));
  EXPECT_TRUE(parts[4] == (PageRect{600, 300, 400, 400}));
}

TEST(TileStitch, SkippingABandMovesOnBelowIt) {
  const PageRect clip{0, 0, 1000, 2000};
  // Skipping from a fresh state moves below the skipped snapshot, to 0 + 800.
  EXPECT_EQ(stitch_skip(clip, StitchState{}, PageRect{0, 0, 1000, 800}).next_y, 800);
  // With a state whose third value is 500, the skip moves to 500 rather than to the snapshot's
  // 800. Skipping from the state at y 1500 finishes the 2000-high clip.
  EXPECT_EQ(stitch_skip(clip, StitchState{600, 0, 500}, PageRect{0, 0, 1000, 800}).next_y, 500);
  EXPECT_TRUE(stitch_skip(clip, StitchState{0, 1500, -1}, PageRect{0, 0, 1000, 800}).done(clip));
}

}  // namespace
}  // namespace velloran
