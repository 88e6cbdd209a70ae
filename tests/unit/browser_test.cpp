/*
 * Tests how browser ids are cleaned into view labels, how a view's span is cut to the window, and
 * how a browser command is read field by field. It also tests how browser_action creates, places,
 * drives and closes child webviews of the main window. BrowserActionTest calls browser_action
 * directly on the test's thread. It reads back the children's recorded settings and calls, the ids
 * kept in the Browser state, and the 'vlr-browser' events scripted into the main page.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser/browser_action.h"
#include "browser/browser_command.h"
#include "main/main_window.h"
#include "platform/view_bounds.h"
#include "port/replies.h"
#include "port/states.h"
#include "support/fake_platform.h"
#include "support/service_app.h"

namespace velloran {
namespace {

using test::FakeApp;
using test::FakeChildWebView;
using test::FakePlatform;
using test::FakeWindow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only ASCII letters, digits and dashes remain, and the limit of 40 is counted after the others
// are dropped. For example, 39 b's are kept, '!!' is dropped, 'c' makes 40, and 'ddd' is cut.
TEST(CleanBrowserId, KeepsAsciiLettersDigitsAndDashesUpToForty) {
  const std::string sixty(60, 'a');
  const std::string forty_then_more = std::string(39, 'b') + "!!c" + "ddd";
  struct Case {
    std::string id, clean;
  } cases[] = {
      {"news", "news"},
      {"Tab #1/\xc3\xa9", "Tab1"},
      {"a_b.c/d-e f", "abcd-ef"},
      {"!!!", ""},
      {"", ""},
      {"\xe2\x80\x94tab\tA-9", "tabA-9"},
      {sixty, std::string(40, 'a')},
      {forty_then_more, std::string(39, 'b') + "c"},  // 40 kept, punctuation not counted
  };
  for (const auto& c : cases) EXPECT_EQ(clean_browser_id(c.id), c.clean) << c.id;
  EXPECT_EQ(browser_view_label(""), "browser-");
  EXPECT_EQ(browser_view_label("Tab1"), "browser-Tab1");
}

// A far side past the window is cut at the edge: origin 100 with extent 800 in 700 gives 700 − 100
// = 600. A start before the edge is kept at most one window back, so −1e9 becomes −1000, and the
// length then ends at the far edge. A span wholly outside shrinks to one pixel, and a NaN origin
// reads as 0.
TEST(ViewSpanInWindow, CutsTheFarSideAtTheEdgeAndKeepsTheNearSideUpToOneWindow) {
  struct Case {
    double origin, extent;
    int window;
    ViewSpan span;
  } cases[] = {
      {0, 800, 1000, {0, 800}},             // inside
      {100, 800, 700, {100, 600}},          // past the far edge: cut there
      {800, 300, 994, {800, 194}},
      {-100, 300, 1000, {-100, 300}},       // before the near edge: whole, its start hidden
      {-50, 200, 1000, {-50, 200}},
      {0, 1e9, 1766, {0, 1766}},            // huge: never more than the window
      {-1e9, 2e9, 1000, {-1000, 2000}},     // at most one window before the edge
      {1700, 300, 1766, {1700, 66}},
      {2000, 300, 1000, {1000, 1}},         // nothing to show: one pixel past the edge
      {-5000, 100, 1000, {-1000, 1}},
      {std::nan(""), 100, 1000, {0, 100}},
      {10, 100, 0, {1, 1}},                 // a window of no size yet
  };
  for (const auto& c : cases) {
    const ViewSpan span = view_span_in_window(c.origin, c.extent, c.window);
    EXPECT_EQ(span.start, c.span.start) << c.origin << " " << c.extent << " in " << c.window;
    EXPECT_EQ(span.length, c.span.length) << c.origin << " " << c.extent << " in " << c.window;
  }
}

// Each field falls back on its own. A non-text action is empty, a non-text id is 'main', a text
// without a scheme gives no URL, and a number written as text leaves the geometry absent. A text
// id that cleans to nothing stays empty rather than becoming 'main'. browser_view_extent lifts
// anything under 50 to 50.
TEST(ReadBrowserCommand, FallsBackFieldByField) {
  auto command = read_browser_command(Json::parse(R"({"type":"browser"})"));
  EXPECT_EQ(command.action, "");
  EXPECT_EQ(command.id, "main");
  EXPECT_FALSE(command.url);
  EXPECT_FALSE(command.geometry());

  command = read_browser_command(
      Json::parse(R"({"action":7,"id":42,"url":"example.com","x":"0","y":0,"width":1,"height":1})"));
  EXPECT_EQ(command.action, "");
  EXPECT_EQ(command.id, "main");
  EXPECT_FALSE(command.url) << "a text without a scheme is no URL";
  EXPECT_FALSE(command.x);
  EXPECT_FALSE(command.geometry()) << "a number written as text counts as absent";

  command = read_browser_command(
      Json::parse(R"({"action":"show","id":"..","url":"HTTPS://Example.com","x":-3,"y":18446744073709551615,)"
                  R"("width":0.5,"height":1e3})"));
  EXPECT_EQ(command.action, "show");
  EXPECT_EQ(command.id, "") << "an empty clean id stays empty";
  ASSERT_TRUE(command.url);
  EXPECT_EQ(command.url->href(), "https://example.com/");
  ASSERT_TRUE(command.geometry());
  EXPECT_EQ(command.geometry()->x, -3.0);
  EXPECT_EQ(command.geometry()->y, 18446744073709551615.0);
  EXPECT_EQ(command.geometry()->width, 0.5);
  EXPECT_EQ(command.geometry()->height, 1000.0);
  EXPECT_EQ(browser_view_extent(10), 50.0);
  EXPECT_EQ(browser_view_extent(-5), 50.0);
  EXPECT_EQ(browser_view_extent(50.5), 50.5);
}

// ready() must run first: an action sent before the main window exists does nothing.
class BrowserActionTest : public ::testing::Test {
 protected:
  FakeApp f{test::with_shell_states()};

  void ready() {
    open_main_window(OpenMainWindowTask{f.app, "http://127.0.0.1/"});
    main = f.platform.window("main");
    ASSERT_TRUE(main);
  }
  void act(const std::string& message) { browser_action(BrowserActionTask{f.app, Json::parse(message)}); }
  std::vector<std::string> ids() {
    std::vector<std::string> keys;
    for (const auto& [id, view] : f.app.state<Browser>().lock()->views) keys.push_back(id);
    return keys;
  }
  std::shared_ptr<FakeChildWebView> child(std::size_t i = 0) { return main->children().at(i); }
  // The scripts of the main page that dispatch "vlr-browser".
  std::vector<std::string> browser_events() {
    std::vector<std::string> events;
    for (const auto& s : main->scripts()) {
      if (s.find("'vlr-browser'") != std::string::npos) events.push_back(s);
    }
    return events;
  }

  std::shared_ptr<FakeWindow> main;
};

// A show for 'news' with all four numbers. The first one creates the view; sent again, it places,
// shows and navigates that view.
constexpr const char* kShowNews =
    R"({"type":"browser","action":"show","id":"news","url":"https://news.example/a",)"
    R"("x":0,"y":40,"width":800,"height":600})";

// With no main window the action is dropped: no id is stored and no window is made.
TEST_F(BrowserActionTest, NothingBeforeTheMainWindow) {
  act(kShowNews);
  EXPECT_THAT(ids(), IsEmpty());
  EXPECT_TRUE(f.platform.windows().empty());
}

// The first show builds the view from the command, sets both handlers and makes no calls on it.
// The second finds 'news' in the state and does the same work as calls.
TEST_F(BrowserActionTest, ShowCreatesTheViewAtItsRectangle) {
  ready();
  act(kShowNews);
  ASSERT_EQ(main->children().size(), 1u);
  const auto& settings = child()->settings();
  EXPECT_EQ(settings.label, "browser-news");
  EXPECT_EQ(settings.url, "https://news.example/a");
  EXPECT_EQ(settings.position.x, 0);
  EXPECT_EQ(settings.position.y, 40);
  EXPECT_EQ(settings.size.width, 800);
  EXPECT_EQ(settings.size.height, 600);
  EXPECT_TRUE(settings.new_window_handler);
  EXPECT_TRUE(settings.page_load_handler);
  EXPECT_THAT(ids(), ElementsAre("news"));
  EXPECT_THAT(child()->calls(), IsEmpty());
  EXPECT_THAT(browser_events(), IsEmpty());

  // Again: no second view; placed, shown and navigated again.
  act(kShowNews);
  EXPECT_EQ(main->children().size(), 1u);
  EXPECT_THAT(child()->calls(),
              ElementsAre("set_position:0,40", "set_size:800,600", "show", "navigate:https://news.example/a"));
}

// Only show or navigate with all four numbers creates a view. A text x or a missing x makes the
// geometry incomplete, and action names must match exactly, so 'Show' creates nothing.
TEST_F(BrowserActionTest, CreationNeedsShowOrNavigateAndACompleteGeometry) {
  ready();
  act(R"({"action":"show","id":"a","x":"0","y":0,"width":10,"height":10})");
  act(R"({"action":"show","id":"a","y":0,"width":10,"height":10})");
  for (const char* action : {"hide", "back", "forward", "reload", "close", "", "Show", "wiggle"}) {
    act(std::string(R"({"id":"a","x":0,"y":0,"width":100,"height":100,"action":")") + action + "\"}");
  }
  EXPECT_TRUE(main->children().empty());

  // With no id the view is 'main', with no URL it gets kDefaultBrowserStartPage, and both width 10
  // and height 0 are lifted to 50.
  act(R"({"action":"navigate","x":1,"y":2,"width":10,"height":0})");
  ASSERT_EQ(main->children().size(), 1u);
  EXPECT_EQ(child()->settings().label, "browser-main");
  EXPECT_EQ(child()->settings().url, kDefaultBrowserStartPage);
  EXPECT_EQ(child()->settings().size.width, 50);
  EXPECT_EQ(child()->settings().size.height, 50);

  // An invalid URL still gets a view at the start page, and '!!' cleans to the empty id, labelled
  // 'browser-'.
  act(R"({"action":"show","id":"Tab #1/\u00e9","url":"not a url","x":0,"y":0,"width":60,"height":60})");
  act(R"({"action":"show","id":"!!","url":"https://e.example/","x":0,"y":0,"width":60,"height":60})");
  ASSERT_EQ(main->children().size(), 3u);
  EXPECT_EQ(child(1)->settings().label, "browser-Tab1");
  EXPECT_EQ(child(1)->settings().url, kDefaultBrowserStartPage);
  EXPECT_EQ(child(2)->settings().label, "browser-");
  // ids() lists the keys in the state's own order, not in the order they were created.
  EXPECT_THAT(ids(), ElementsAre("", "Tab1", "main"));
  // Ids that clean alike name one view.
  act(R"({"action":"hide","id":"Tab 1"})");
  EXPECT_THAT(child(1)->calls(), ElementsAre("hide"));
}

// Each case adds calls to the one 'news' view. Placement comes first when all four numbers are
// given, and width 7 becomes 50. A navigate without a valid URL only shows, and an unknown action
// still places. 'HIDE' with no height does nothing.
TEST_F(BrowserActionTest, ActionsOnAnExistingView) {
  ready();
  act(kShowNews);
  struct Case {
    std::string fields;
    std::vector<std::string> calls;
  } cases[] = {
      {R"("action":"hide","x":5,"y":6,"width":7,"height":800.5)",
       {"set_position:5,6", "set_size:50,800.5", "hide"}},
      {R"("action":"show")", {"show"}},
      {R"("action":"navigate","url":"no scheme")", {"show"}},
      {R"("action":"navigate","url":"HTTP://B.example/x y")", {"show", "navigate:http://b.example/x%20y"}},
      {R"("action":"back")", {"evaluate_script:history.back()"}},
      {R"("action":"forward","x":1,"y":1,"width":100,"height":100)",
       {"set_position:1,1", "set_size:100,100", "evaluate_script:history.forward()"}},
      {R"("action":"reload")", {"reload"}},
      {R"("action":"wiggle","x":1,"y":2,"width":300,"height":200)", {"set_position:1,2", "set_size:300,200"}},
      {R"("x":1,"y":2,"width":300,"height":200)", {"set_position:1,2", "set_size:300,200"}},
      {R"("action":"HIDE","x":1,"y":2,"width":300)", {}},
  };
  for (const auto& c : cases) {
    const std::size_t before = child()->calls().size();
    act(R"({"type":"browser","id":"news",)" + c.fields + "}");
    // Keeps only the calls this case added.
    std::vector<std::string> calls(child()->calls().begin() + static_cast<std::ptrdiff_t>(before),
                                   child()->calls().end());
    EXPECT_EQ(calls, c.calls) << c.fields;
  }
  EXPECT_EQ(main->children().size(), 1u);
}

// A failed set_position or show does not stop the later steps, and no event reaches the page.
TEST_F(BrowserActionTest, ErrorsOfAnExistingViewAreIgnored) {
  ready();
  act(kShowNews);
  child()->fail("set_position", "no");
  child()->fail("show", "no");
  act(kShowNews);
  EXPECT_THAT(child()->calls(),
              ElementsAre("set_position:0,40", "set_size:800,600", "show", "navigate:https://news.example/a"));
  EXPECT_THAT(browser_events(), IsEmpty());
}

// close is the only call, even with a geometry given, and it drops the id. A later close or reload
// of that id does nothing, and a new show builds a second child.
TEST_F(BrowserActionTest, CloseRemovesWithoutPlacingAndFreesTheId) {
  ready();
  act(kShowNews);
  auto first = child();
  act(R"({"action":"close","id":"news","x":1,"y":1,"width":100,"height":100})");
  EXPECT_THAT(first->calls(), ElementsAre("close"));
  EXPECT_THAT(ids(), IsEmpty());
  act(R"({"action":"close","id":"news"})");
  act(R"({"action":"reload","id":"news","x":1,"y":1,"width":100,"height":100})");
  EXPECT_THAT(first->calls(), ElementsAre("close"));
  EXPECT_EQ(main->children().size(), 1u);

  act(kShowNews);
  ASSERT_EQ(main->children().size(), 2u);
  EXPECT_EQ(child(1)->settings().label, "browser-news");
  EXPECT_THAT(ids(), ElementsAre("news"));
}

// A refused add_child_webview stores no id and sends one event with the error and the id. Since
// nothing was kept, the same show works after clear_failure and sends no further event.
TEST_F(BrowserActionTest, ARefusedCreationIsReportedAndTriedAgainLater) {
  ready();
  main->fail("add_child_webview", "a webview with label `browser-news` already exists");
  act(kShowNews);
  EXPECT_THAT(ids(), IsEmpty());
  EXPECT_THAT(browser_events(),
              ElementsAre("window.dispatchEvent(new CustomEvent('vlr-browser',{detail:{\"error\":\"a webview with "
                          "label `browser-news` already exists\",\"id\":\"news\"}}))"));
  main->clear_failure("add_child_webview");
  act(kShowNews);
  EXPECT_THAT(ids(), ElementsAre("news"));
  EXPECT_EQ(browser_events().size(), 1u);
}

// Load events reach the main page under the clean id 'Tab1', with loading true on Started and
// false on Finished, and the URL as given.
TEST_F(BrowserActionTest, PageLoadsGoToTheMainPage) {
  ready();
  act(R"({"action":"show","id":"Tab #1","x":0,"y":0,"width":100,"height":100})");
  child()->load(PageLoad::Phase::Started, "https://duckduckgo.com/");
  // Never takes the Browser lock: it runs while an action holds it.
  {
    // Held while Finished fires; a handler that took the Browser lock would block on this one.
    auto held = f.app.state<Browser>().lock();
    child()->load(PageLoad::Phase::Finished, "https://duckduckgo.com/?q=1#top");
  }
  EXPECT_THAT(browser_events(),
              ElementsAre("window.dispatchEvent(new CustomEvent('vlr-browser',{detail:{\"id\":\"Tab1\",\"loading\":"
                          "true,\"url\":\"https://duckduckgo.com/\"}}))",
                          "window.dispatchEvent(new CustomEvent('vlr-browser',{detail:{\"id\":\"Tab1\",\"loading\":"
                          "false,\"url\":\"https://duckduckgo.com/?q=1#top\"}}))"));
  EXPECT_THAT(child()->calls(), IsEmpty()) << "never on the tab view itself";
}

// A new-window request never opens a window. Only the https link reaches the opened links,
// lower-cased.
TEST_F(BrowserActionTest, NewWindowsOfAViewGoToTheDefaultBrowser) {
  ready();
  act(kShowNews);
  child()->open_window("mailto:a@b.c");
  child()->open_window("HTTPS://Other.example/p");
  // Pumps the fake platform until a link has been opened, for at most 2000 rounds of 1 ms.
  for (int i = 0; i < 2000 && f.platform.opened_links().empty(); ++i) {
    f.platform.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THAT(f.platform.opened_links(), ElementsAre("https://other.example/p"));
  EXPECT_EQ(f.platform.windows().size(), 1u);
}

}  // namespace
}  // namespace velloran
