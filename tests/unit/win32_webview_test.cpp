// The web view on WebView2 under Wine, against the tests' WebView2Loader.dll
// beside this executable (Wine has no WebView2 runtime): what the shell asks
// of the runtime, read back from the double's record of every call, and the
// real child windows of its controllers checked with Win32 calls. It checks
// the shell's side of the contract only.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "platform/child_webview.h"
#include "platform/win32/system.h"
#include "platform/win32/webview.h"
#include "platform/win32/window.h"

namespace velloran {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

struct Call {
  std::string object, call;
  std::vector<std::string> args;
};

void set_env(const char* name, const std::string& value) {
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableA(name, value.c_str());
}

// Iterates the loop until done; fails the test after a minute.
void pump_until(const std::function<bool()>& done) {
  // The deadline is 60000 ms, one minute from now; GetTickCount64 does not wrap within any test's
  // run.
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (!done()) {
    // An ASSERT in a void helper returns only from pump_until, so the calling test carries on past
    // a timeout with the failure recorded.
    ASSERT_LT(GetTickCount64(), deadline) << "nothing happened";
    // Sleeps until a message arrives or 100 ms pass, so done() is checked again at least ten times
    // a second even when the queue stays empty.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG message;
    // Drains everything queued before asking done() again.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

// Runs only what is queued now and returns as soon as the queue is empty, without waiting; the
// tests use it to let released objects and closing windows finish their work.
void pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

using DoubleCommand = void (*)(const char*);

class Win32WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by process id, so separate test processes never share a record, while
    // the tests within one process do.
    folder_ = std::filesystem::temp_directory_path() / ("velloran-webview-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
    log_ = folder_ / "calls.log";
    // One record for the process, each test reading its own part of it.
    static const bool fresh = std::filesystem::remove(log_) || true;
    (void)fresh;
    // Everything already in the log belongs to earlier tests; calls() skips this many lines.
    start_line_ = all_calls().size();
    // Points the double at the log it appends to and at the table of DevTools replies it reads.
    set_env("VELLORAN_WEBVIEW2_DOUBLE_LOG", path_text(log_));
    set_env("VELLORAN_WEBVIEW2_DOUBLE_DEVTOOLS", path_text(folder_ / "devtools.txt"));
    // Cleared in every test, so a failure asked for by one test cannot reach the next.
    set_env("VELLORAN_WEBVIEW2_DOUBLE_FAIL", "");
  }

  // The window goes first, and its queued work runs, so the releases it causes are in the record
  // before the scan.
  void TearDown() override {
    window_.reset();
    pump();
    // The double writes "over-release" and "unimplemented" entries; any such entry from this test
    // is a failure. For "unimplemented", args.at(0) throws if the entry has no argument.
    for (const Call& call : calls()) {
      EXPECT_NE(call.call, "over-release") << call.object;
      EXPECT_NE(call.call, "unimplemented") << call.object << " slot " << call.args.at(0);
    }
  }

  // Rereads the whole file on each call. The min keeps a log shorter than start_line_ from erasing
  // past its end; that case gives an empty list.
  std::vector<Call> calls() const {
    auto list = all_calls();
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(start_line_, list.size())));
    return list;
  }

  // Each line is one JSON object with string fields "object" and "call" and an array "args" of
  // strings. A missing or non-string field makes get throw, while a line that does not parse is a
  // non-fatal failure and is skipped.
  std::vector<Call> all_calls() const {
    std::vector<Call> list;
    std::ifstream in(log_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      auto value = parse_json_text(line);
      if (!value) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      Call call{(*value)["object"].get<std::string>(), (*value)["call"].get<std::string>(), {}};
      for (const auto& arg : (*value)["args"]) call.args.push_back(arg.get<std::string>());
      list.push_back(std::move(call));
    }
    return list;
  }

  // The argument lists of every matching call in this test's part of the record, oldest first. The
  // result is empty when there are none, so comparing with a single-entry vector also proves the
  // call was made exactly once.
  std::vector<std::vector<std::string>> args_of(const std::string& object, const std::string& call) const {
    std::vector<std::vector<std::string>> found;
    for (const Call& c : calls()) {
      if (c.object == object && c.call == call) found.push_back(c.args);
    }
    return found;
  }

  bool has(const std::string& object, const std::string& call) const { return !args_of(object, call).empty(); }

  // The double exports VelloranDoubleCommand to raise events on demand; lines are tab-separated, a
  // verb then mostly a controller index. GetModuleHandleW does not load the DLL, so a window must
  // already have been built.
  void command(const std::string& line) {
    HMODULE loader = GetModuleHandleW(L"WebView2Loader.dll");
    ASSERT_NE(loader, nullptr);
    auto run = reinterpret_cast<DoubleCommand>(reinterpret_cast<void*>(GetProcAddress(loader, "VelloranDoubleCommand")));
    ASSERT_NE(run, nullptr);
    run(line.c_str());
  }

  // The index the double gave the last controller it made.
  int last_controller() const {
    // Stays -1 if no "created" entry exists. Otherwise each entry overwrites it with the number
    // after '#', so "controller#2" then "controller#3" gives 3.
    int index = -1;
    for (const Call& c : calls()) {
      if (c.call == "created") index = std::stoi(c.object.substr(c.object.find('#') + 1));
    }
    EXPECT_GE(index, 0) << "no controller was made";
    return index;
  }

  // Hidden at creation, so the first test can see the window stays invisible. The new-window
  // handler captures this and records into new_windows_.
  WindowSettings settings() {
    WindowSettings s;
    s.label = "main";
    s.url = "http://127.0.0.1:4173/";
    s.title = "Velloran";
    s.width = 1000;
    s.height = 700;
    s.min_width = 900;
    s.min_height = 560;
    s.visible = false;
    s.centered = true;
    s.dark_theme = true;
    s.background = Rgba{13, 22, 36, 255};
    s.init_script = "document.documentElement.dataset.edition='second'";
    s.external_drop = false;
    // Captures this, so the handler must not outlive the fixture.
    s.new_window_handler = [this](const std::string& uri) { new_windows_.push_back(uri); };
    return s;
  }

  void build(const WindowSettings& s) {
    // Moves the start up so calls() sees only this window's work, including the environment's
    // creation when this is the first window in the process.
    start_line_ = all_calls().size();  // this window's calls
    // The lookup serves only "/index.html"; every other key gives nullopt. pump_until is what the
    // builder runs the loop with while it waits for the runtime.
    auto window = win32::build_webview_window(s, path_text(folder_ / "EBWebView"),
                                              [](const std::string& key) -> std::optional<std::string> {
                                                if (key == "/index.html") return std::string("<p>page</p>");
                                                return std::nullopt;
                                              },
                                              pump_until);
    ASSERT_TRUE(window.ok()) << window.error().text;
    window_ = *window;
    // The main view's index, from which main_view and main_controller name its objects.
    first_ = last_controller();
  }

  std::string main_view() const { return "webview#" + std::to_string(first_); }
  std::string main_controller() const { return "controller#" + std::to_string(first_); }

  std::filesystem::path folder_, log_;
  std::shared_ptr<WindowBackend> window_;
  std::vector<std::string> new_windows_;
  int first_ = 0;
  std::size_t start_line_ = 0;
};

TEST_F(Win32WebViewTest, TheMainViewGetsItsSettingsScriptColourAndAddress) {
  build(settings());
  auto* main = dynamic_cast<win32::MainWindow*>(window_.get());
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(IsWindowVisible(main->hwnd()));

  const std::string view = main_view(), controller = main_controller();
  const std::string settings_object = "settings#" + std::to_string(first_);
  // Each setting must be put exactly once, and to false.
  EXPECT_EQ(args_of(settings_object, "put_IsWebMessageEnabled"), (std::vector<std::vector<std::string>>{{"false"}}));
  EXPECT_EQ(args_of(settings_object, "put_AreHostObjectsAllowed"), (std::vector<std::vector<std::string>>{{"false"}}));
  EXPECT_EQ(args_of(settings_object, "put_AreDevToolsEnabled"), (std::vector<std::vector<std::string>>{{"false"}}));
  EXPECT_EQ(args_of(settings_object, "put_IsZoomControlEnabled"), (std::vector<std::vector<std::string>>{{"false"}}));
  // The background colour reaches the controller as its four channels in order, "13,22,36,255".
  EXPECT_EQ(args_of(controller, "put_DefaultBackgroundColor"), (std::vector<std::vector<std::string>>{{"13,22,36,255"}}));
  // Drops from outside are the drop hook's to switch off.
  EXPECT_TRUE(args_of(controller, "put_AllowExternalDrop").empty());
  ASSERT_TRUE(window_->set_external_drop(false).ok());
  EXPECT_EQ(args_of(controller, "put_AllowExternalDrop"), (std::vector<std::vector<std::string>>{{"false"}}));
  auto scripts = args_of(view, "AddScriptToExecuteOnDocumentCreated");
  ASSERT_EQ(scripts.size(), 1u);
  // The init script is wrapped, on lines of its own, in a top-frame guard, so it runs only in the
  // top document and never in frames.
  EXPECT_EQ(scripts[0][0], "if (window === window.top) {\ndocument.documentElement.dataset.edition='second'\n}");
  EXPECT_EQ(args_of(view, "Navigate"), (std::vector<std::vector<std::string>>{{"http://127.0.0.1:4173/"}}));
  // A single filter, for the velloran.localhost host only.
  EXPECT_EQ(args_of(view, "AddWebResourceRequestedFilter"),
            (std::vector<std::vector<std::string>>{{"http://velloran.localhost/*", "0"}}));
  EXPECT_TRUE(has(view, "add_NewWindowRequested"));
  EXPECT_TRUE(has(view, "add_WebResourceRequested"));
  // With web messages switched off, no message handler is registered at all.
  EXPECT_FALSE(has(view, "add_WebMessageReceived"));

  // The web view fills the client area, and follows it.
  RECT client{};
  GetClientRect(main->hwnd(), &client);
  auto bounds = args_of(controller, "put_Bounds");
  ASSERT_FALSE(bounds.empty());
  // The client rect's left and top are 0, so right and bottom are its width and height, and the
  // last bounds put must match them.
  EXPECT_EQ(bounds.back()[0], "0,0," + std::to_string(client.right) + "," + std::to_string(client.bottom));
  ASSERT_TRUE(window_->set_inner_size(PhysicalSize{1200, 800}).ok());
  // set_inner_size is in physical pixels and goes straight to the bounds: 1200×800 becomes
  // "0,0,1200,800".
  EXPECT_EQ(args_of(controller, "put_Bounds").back()[0], "0,0,1200,800");

  ASSERT_TRUE(window_->evaluate_script("window.dispatchEvent(new CustomEvent('vlr-x',{detail:{}}))").ok());
  // evaluate_script passes the script on unwrapped.
  EXPECT_EQ(args_of(view, "ExecuteScript").back()[0], "window.dispatchEvent(new CustomEvent('vlr-x',{detail:{}}))");
}

TEST_F(Win32WebViewTest, OneEnvironmentForTheProcessWithTheDataFolder) {
  build(settings());
  window_.reset();
  build(settings());
  std::vector<std::vector<std::string>> made;
  // This reads the whole record, not calls(), because the environment may have been made in an
  // earlier test; exactly one entry across the process proves both windows share it. The null
  // first and last arguments are the double's rendering of absent values.
  for (const Call& call : all_calls()) {
    if (call.call == "CreateCoreWebView2EnvironmentWithOptions") made.push_back(call.args);
  }
  EXPECT_EQ(made, (std::vector<std::vector<std::string>>{{"(null)", path_text(folder_ / "EBWebView"), "(null)"}}));
  // The second window still navigates on the shared environment.
  EXPECT_TRUE(has(main_view(), "Navigate"));
}

TEST_F(Win32WebViewTest, NewWindowsAreDeniedTheirAddressHandedOnAndTheDeferralCompleted) {
  build(settings());
  // Makes the double raise NewWindowRequested on the main view with this address.
  command("new-window\t" + std::to_string(first_) + "\thttps://example.com/a?b=1");
  EXPECT_EQ(new_windows_, (std::vector<std::string>{"https://example.com/a?b=1"}));
  const std::string args = main_view() + "/new-window";
  // Handled set to true, and no replacement view given, denies the window; the address goes to the
  // settings' handler instead.
  EXPECT_EQ(args_of(args, "put_Handled"), (std::vector<std::vector<std::string>>{{"true"}}));
  EXPECT_FALSE(has(args, "put_NewWindow"));
  EXPECT_TRUE(has(args + "/deferral", "Complete"));
  // A second Complete would be logged under this name; it must not appear.
  EXPECT_FALSE(has(args + "/deferral", "Complete again"));
  // Every reference the handler took is given back.
  EXPECT_TRUE(has(args, "released"));
  EXPECT_TRUE(has(args + "/deferral", "released"));
}

TEST_F(Win32WebViewTest, DownloadsReachTheHandlerWhichRedirectsAndWatchesThem) {
  build(settings());
  std::vector<DownloadState> states;
  std::string proposed;
  const std::string target = path_text(folder_ / "saved.csv");
  // ASSERTs inside these lambdas return only from the lambda. The handler reads the proposed path,
  // redirects it, claims the download and subscribes to its state.
  ASSERT_TRUE(window_->set_download_handler([&](DownloadStart* start) {
    ASSERT_NE(start, nullptr);
    auto path = start->result_file_path();
    ASSERT_TRUE(path.ok());
    proposed = *path;
    ASSERT_TRUE(start->set_result_file_path(target).ok());
    ASSERT_TRUE(start->set_handled(true).ok());
    ASSERT_TRUE(start->on_state_changed([&](Result<DownloadState> state) {
      ASSERT_TRUE(state.ok());
      states.push_back(*state);
    }).ok());
  }).ok());
  // Removed first, so the later exists check proves this download wrote the file.
  std::filesystem::remove(folder_ / "saved.csv");
  // The proposed path holds a non-ASCII UTF-8 character, so it must survive conversion to the
  // runtime's strings and back unchanged.
  command("download\t" + std::to_string(first_) + "\tC:\\Users\\me\\Downloads\\report \xC3\xA9.csv\ta,b\n");
  EXPECT_EQ(proposed, "C:\\Users\\me\\Downloads\\report \xC3\xA9.csv");
  // The double logs what the shell left on the event args: the handled flag, the result path and
  // the download object's name, whose number after '#' addresses it in later commands.
  auto raised = args_of(main_view() + "/download-starting", "raised");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0][0], "handled");
  EXPECT_EQ(raised[0][1], target);
  const std::string download = raised[0][2];
  const std::string index = download.substr(download.find('#') + 1);
  // As the expectations show, state 2 arrives as Completed and state 1 as Interrupted; each change
  // reaches the handler once, in order.
  command("download-state\t" + index + "\t2");
  EXPECT_EQ(states, (std::vector<DownloadState>{DownloadState::Completed}));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "saved.csv"));
  command("download-state\t" + index + "\t1");
  EXPECT_EQ(states, (std::vector<DownloadState>{DownloadState::Completed, DownloadState::Interrupted}));
  EXPECT_TRUE(has(main_view() + "/download-starting", "released"));
}

TEST_F(Win32WebViewTest, TheDropSitesAreTheWindowsBelowTheHost) {
  build(settings());
  auto sites = window_->drop_sites();
  ASSERT_TRUE(sites.ok()) << sites.error().text;
  // A single site: the controller's window, which the shell finds through get_ParentWindow.
  EXPECT_EQ(sites->size(), 1u);  // the controller's own window
  EXPECT_TRUE(has(main_controller(), "get_ParentWindow"));
}

TEST_F(Win32WebViewTest, AChildViewSitsAtItsRectangleAboveTheMainViewAndReportsItsLoads) {
  build(settings());
  auto* main = dynamic_cast<win32::MainWindow*>(window_.get());
  ASSERT_NE(main, nullptr);
  // Shown first, because IsWindowVisible is false for any child of a hidden window; otherwise the
  // hide and show checks below would prove nothing.
  ASSERT_TRUE(window_->show().ok());
  std::vector<std::pair<PageLoad::Phase, std::string>> loads;
  std::vector<std::string> child_new_windows;
  ChildWebViewSettings child;
  child.label = "browser-news";
  child.url = "https://example.com/";
  child.position = LogicalPosition{10, 40};
  child.size = LogicalSize{300, 200};
  child.new_window_handler = [&](const std::string& uri) { child_new_windows.push_back(uri); };
  child.page_load_handler = [&](const PageLoad& load) { loads.emplace_back(load.phase, load.url); };
  auto view = window_->add_child_webview(child);
  ASSERT_TRUE(view.ok()) << view.error().text;
  // The child's controller is the newest one made.
  const int index = last_controller();
  const std::string child_view = "webview#" + std::to_string(index);
  // Loads are reported asynchronously: a Started and a Finished for the first address.
  pump_until([&] { return loads.size() == 2; });
  EXPECT_EQ(loads[0], std::make_pair(PageLoad::Phase::Started, std::string("https://example.com/")));
  EXPECT_EQ(loads[1], std::make_pair(PageLoad::Phase::Finished, std::string("https://example.com/")));

  // Logical units become physical pixels by the window's scale, rounded to nearest; at scale 1.5,
  // (10,40,300,200) becomes "15,60,450,300".
  const double s = main->scale();
  auto place = [&](double x, double y, double w, double h) {
    return std::to_string(std::lround(x * s)) + "," + std::to_string(std::lround(y * s)) + "," +
           std::to_string(std::lround(w * s)) + "," + std::to_string(std::lround(h * s));
  };
  // Asks the double to log the child controller's visibility and bounds.
  command("inspect\t" + std::to_string(index));
  auto inspected = args_of(child_view, "inspect");
  ASSERT_EQ(inspected.size(), 1u);
  EXPECT_EQ(inspected[0][0], "visible");
  // place(0,0,…) begins "0,0,", which substr(4) drops, leaving the scaled width and height after a
  // 0,0 origin.
  EXPECT_EQ(inspected[0][1], "0,0," + place(0, 0, 300, 200).substr(4));  // the controller fills its own window
  // The child's own window: at the rectangle, above the main view's.
  HWND top = GetWindow(main->hwnd(), GW_CHILD);
  RECT frame{};
  GetWindowRect(top, &frame);
  // Turns the two screen corners of the rect into the main window's client coordinates.
  MapWindowPoints(HWND_DESKTOP, main->hwnd(), reinterpret_cast<POINT*>(&frame), 2);
  EXPECT_EQ(std::to_string(frame.left) + "," + std::to_string(frame.top) + "," +
                std::to_string(frame.right - frame.left) + "," + std::to_string(frame.bottom - frame.top),
            place(10, 40, 300, 200));

  ASSERT_TRUE((*view)->set_position(LogicalPosition{20, 50}).ok());
  ASSERT_TRUE((*view)->set_size(LogicalSize{400, 250}).ok());
  GetWindowRect(top, &frame);
  MapWindowPoints(HWND_DESKTOP, main->hwnd(), reinterpret_cast<POINT*>(&frame), 2);
  EXPECT_EQ(std::to_string(frame.left) + "," + std::to_string(frame.top) + "," +
                std::to_string(frame.right - frame.left) + "," + std::to_string(frame.bottom - frame.top),
            place(20, 50, 400, 250));

  ASSERT_TRUE((*view)->hide().ok());
  EXPECT_FALSE(IsWindowVisible(top));
  ASSERT_TRUE((*view)->show().ok());
  EXPECT_TRUE(IsWindowVisible(top));
  ASSERT_TRUE((*view)->navigate("https://example.org/b").ok());
  ASSERT_TRUE((*view)->reload().ok());
  // The navigation and the reload each add a Started and a Finished to the first two, six in all;
  // the last is the reload finishing on the new address.
  pump_until([&] { return loads.size() == 6; });
  EXPECT_EQ(loads[5], std::make_pair(PageLoad::Phase::Finished, std::string("https://example.org/b")));
  // A new-window request on the child goes to the child's handler, not the main window's.
  command("new-window\t" + std::to_string(index) + "\thttp://example.net/");
  EXPECT_EQ(child_new_windows, (std::vector<std::string>{"http://example.net/"}));

  ASSERT_TRUE((*view)->close().ok());
  // Closing closes the controller and destroys the child's window at once; later calls fail with
  // the fixed message.
  EXPECT_TRUE(has("controller#" + std::to_string(index), "Close"));
  EXPECT_FALSE(IsWindow(top));
  auto after = (*view)->navigate("https://example.com/");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "the web view has been closed");
  // Dropping the last handle to the child lets its objects go; once pump runs the queued work, the
  // controller and its view are released.
  view = make_error("gone");
  pump();
  EXPECT_TRUE(has("controller#" + std::to_string(index), "released"));
  EXPECT_TRUE(has(child_view, "released"));
}

TEST_F(Win32WebViewTest, DevToolsCallsCompleteOnceWithTheResultOrTheFailure) {
  build(settings());
  {
    // Each line holds a method and its reply, and lines for the same method answer its calls in
    // turn. As the expectations show, "!" fails the call through its completion, and "!!" fails
    // the call itself.
    std::ofstream table(folder_ / "devtools.txt", std::ios::binary | std::ios::trunc);
    table << "Page.getLayoutMetrics\t{\"cssVisualViewport\":{\"clientHeight\":800}}\n"
          << "Page.captureScreenshot\t{\"data\":\"AAAA\"}\n"
          << "Page.captureScreenshot\t!0x80004005\n"
          << "Page.captureScreenshot\t!!0x80070057\n";
  }
  ChildWebViewSettings child;
  child.label = "browser-snap";
  child.url = "https://example.com/";
  child.size = LogicalSize{300, 200};
  auto view = window_->add_child_webview(child);
  ASSERT_TRUE(view.ok()) << view.error().text;
  std::vector<Result<std::string>> outcomes;
  auto record = [&](Result<std::string> outcome) { outcomes.push_back(std::move(outcome)); };
  ASSERT_TRUE((*view)->call_devtools_method("Page.getLayoutMetrics", "{}", record).ok());
  ASSERT_TRUE((*view)->call_devtools_method("Page.captureScreenshot", "{\"format\":\"png\"}", record).ok());
  ASSERT_TRUE((*view)->call_devtools_method("Page.captureScreenshot", "{\"format\":\"png\"}", record).ok());
  // The three replies arrive asynchronously; the third carries the HRESULT in its error text.
  pump_until([&] { return outcomes.size() == 3; });
  ASSERT_TRUE(outcomes[0].ok());
  EXPECT_EQ(*outcomes[0], "{\"cssVisualViewport\":{\"clientHeight\":800}}");
  ASSERT_TRUE(outcomes[1].ok());
  EXPECT_EQ(*outcomes[1], "{\"data\":\"AAAA\"}");
  ASSERT_FALSE(outcomes[2].ok());
  EXPECT_THAT(outcomes[2].error().text, HasSubstr("(0x80004005)"));
  // A call that fails at once is the caller's to hear of; the handler never runs.
  auto at_once = (*view)->call_devtools_method("Page.captureScreenshot", "{}", record);
  ASSERT_FALSE(at_once.ok());
  EXPECT_THAT(at_once.error().text, HasSubstr("(0x80070057)"));
  // Gives a wrongly queued completion the chance to run; the count must stay at three.
  pump();
  EXPECT_EQ(outcomes.size(), 3u);
  const std::string child_view = "webview#" + std::to_string(last_controller());
  auto sent = args_of(child_view, "CallDevToolsProtocolMethod");
  // All four calls reach the runtime, including the one that failed at once, and method and
  // parameters pass through verbatim.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], (std::vector<std::string>{"Page.captureScreenshot", "{\"format\":\"png\"}"}));
  // The table is removed so later tests in this process start without it.
  std::filesystem::remove(folder_ / "devtools.txt");
}

TEST_F(Win32WebViewTest, AControllerThatCannotBeMadeIsTheBuildsError) {
  // Makes the double fail controller creation. It is cleared straight after the build, before any
  // ASSERT can end the test; no resource lookup is given.
  set_env("VELLORAN_WEBVIEW2_DOUBLE_FAIL", "controller");
  auto window = win32::build_webview_window(settings(), path_text(folder_ / "EBWebView"), {}, pump_until);
  set_env("VELLORAN_WEBVIEW2_DOUBLE_FAIL", "");
  ASSERT_FALSE(window.ok());
  // The build's error carries the runtime's HRESULT in parentheses.
  EXPECT_THAT(window.error().text, HasSubstr("(0x80070002)"));
}

}  // namespace
}  // namespace velloran
