/*
 * Tests the main window's startup code against a fake platform and app that record windows, calls,
 * scripts and message boxes. first_window_size derives the size from the primary work area, and
 * edition_for picks colours and an init script by exact identifier. open_main_window builds the
 * window hidden, installs the drop and download hooks, then shows it; a bad URL, a taken label or
 * a folder failure shows a box instead. prepare_main_window, show_main_window and
 * on_second_instance are checked for their order of calls and for when the app starts to exit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include <tuple>

#include "main/main_window.h"
#include "main/startup.h"
#include "port/states.h"
#include "support/fake_platform.h"
#include "support/service_app.h"

namespace velloran {
namespace {

using test::FakeApp;
using test::FakePlatform;
using ::testing::ElementsAre;

// The full area is 40 taller than the work area, so the expected sizes show that the work area is
// what counts.
Monitor work_area(std::uint32_t w, std::uint32_t h, double scale) {
  Monitor m;
  m.area = {0, 0, w, h + 40};
  m.work_area = {0, 0, w, h};
  m.scale_factor = scale;
  return m;
}

// Expected sizes are 0.92 of the work area in logical units: 2560×1400 at scale 1.25 is 2048×1120,
// giving 1884.16×1030.4. A small area gives 900×600, and no monitor gives 1600×960.
TEST(FirstWindowSize, FromThePrimaryWorkArea) {
  struct Case {
    std::optional<Monitor> monitor;
    double width, height;
  } cases[] = {
      {work_area(1920, 1040, 1.0), 1766.4, 956.8},
      {work_area(2560, 1400, 1.25), 1884.16, 1030.4},
      {work_area(1024, 728, 1.0), 942.08, 669.76},
      {work_area(800, 560, 1.0), 900, 600},
      {std::nullopt, 1600, 960},
  };
  for (const auto& c : cases) {
    auto size = first_window_size(c.monitor);
    EXPECT_DOUBLE_EQ(size.width, c.width);
    EXPECT_DOUBLE_EQ(size.height, c.height);
  }
}

// Only the exact "velloran.second" selects the second colours; other case, a trailing space or an
// empty text falls back to the default.
TEST(Edition, ChosenByTheExactIdentifier) {
  auto second = edition_for("velloran.second");
  EXPECT_EQ(second.background, (Rgba{26, 9, 48, 255}));
  EXPECT_EQ(second.init_script, "document.documentElement.dataset.edition='second'");
  for (std::string other : {"velloran.workspace", "Velloran.Second", "velloran.second ", ""}) {
    auto edition = edition_for(other);
    EXPECT_EQ(edition.background, (Rgba{13, 22, 36, 255})) << other;
    EXPECT_EQ(edition.init_script, "") << other;
  }
}

class OpenMainWindowTest : public ::testing::Test {
 protected:
  // Every test starts from a fresh fake app with the shell states managed.
  FakeApp f{test::with_shell_states()};

  void open(const std::string& url) { open_main_window(OpenMainWindowTask{f.app, url}); }
  std::vector<MessageBoxSpec> boxes() { return f.platform.message_boxes(); }
};

// The hooks work on the main view with the folders under the local data folder.
TEST_F(OpenMainWindowTest, TheHooksUseTheDroppedAndExportsFolders) {
  open("http://127.0.0.1:4000/");
  auto window = f.platform.window("main");
  ASSERT_NE(window, nullptr);
  // The system's own separator past the local data folder.
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  const std::string attachments =
      f.platform.app_local_data_dir("velloran.workspace").value() + sep + "state" + sep + "attachments" + sep;
  // Escapes the path as JSON would, doubling backslashes where the separator is one, and strips
  // the quotes so it can be found inside a script.
  auto json_text = [](const std::string& text) {
    const std::string quoted = nlohmann::json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
  };

  // Simulates dropping one file named note.txt with content "n" onto the window's first drop site.
  auto target = window->drop_site_list.front()->target();
  ASSERT_NE(target, nullptr);
  test::FakeDataObject mail;
  mail.offers_descriptor = true;
  mail.descriptor = test::descriptor_block({{u"note.txt"}});
  mail.contents[0] = mail.memory({'n'});
  (void)target->drag_enter(&mail, {0, 0});
  (void)target->drop(&mail, {0, 0});
  // Runs queued work so the drop's script reaches the window.
  f.platform.pump();
  ASSERT_EQ(window->scripts().size(), 2u);
  EXPECT_THAT(window->scripts()[1], ::testing::HasSubstr("\"paths\":[\"" + json_text(attachments + "dropped" + sep)));

  ASSERT_TRUE(window->download_handler());
  // The handler must redirect the download into the exports folder, keeping the file name.
  test::FakeDownloadStart start(std::string("/home/user/Downloads/report.csv"));
  window->download_handler()(&start);
  ASSERT_TRUE(start.result_path.has_value());
  EXPECT_TRUE(start.result_path->starts_with(attachments + "exports" + sep)) << *start.result_path;
  EXPECT_TRUE(start.result_path->ends_with(sep + "report.csv")) << *start.result_path;
}

TEST_F(OpenMainWindowTest, BuildsTheWindowHiddenThenShowsIt) {
  f.platform.primary = work_area(1920, 1040, 1.0);
  open("HTTP://127.0.0.1:4000");
  auto window = f.platform.window("main");
  ASSERT_NE(window, nullptr);
  const auto& s = window->settings();
  EXPECT_EQ(s.url, "http://127.0.0.1:4000/");
  EXPECT_EQ(s.title, "Velloran");
  EXPECT_DOUBLE_EQ(s.width, 1766.4);
  EXPECT_DOUBLE_EQ(s.height, 956.8);
  EXPECT_EQ(s.min_width, 900);
  EXPECT_EQ(s.min_height, 560);
  EXPECT_FALSE(s.visible);
  EXPECT_TRUE(s.centered);
  EXPECT_TRUE(s.dark_theme);
  EXPECT_FALSE(s.external_drop);
  EXPECT_TRUE(s.webview_follows_size);
  EXPECT_EQ(s.background, (Rgba{13, 22, 36, 255}));
  EXPECT_EQ(s.init_script, "");
  EXPECT_TRUE(s.new_window_handler);
  // The drop and download hooks are in place before the window shows.
  EXPECT_THAT(window->calls(),
              ElementsAre("set_external_drop:0", "drop_sites", "set_download_handler", "add_event_listener", "show"));
  EXPECT_TRUE(f.app.state<MainView>().lock()->window.has_value());
  EXPECT_TRUE(boxes().empty());
  EXPECT_FALSE(f.app.exit_under_way());

  // A close request hides the window and keeps it.
  EXPECT_TRUE(window->request_close());
  EXPECT_EQ(window->calls().back(), "hide");
  EXPECT_FALSE(window->facts.visible);
}

// What is readied before "ready" is what the window is then built with.
TEST_F(OpenMainWindowTest, PreparedWithTheSettingsItIsBuiltWith) {
  // Scale 1.25 makes the size derivation visible in both the prepared and the built settings.
  f.platform.primary = work_area(2560, 1400, 1.25);
  prepare_main_window(f.app);
  open("http://127.0.0.1:4000/");
  const auto prepared = f.platform.prepared_windows();
  ASSERT_EQ(prepared.size(), 1u);
  const WindowSettings& p = prepared[0];
  const WindowSettings& s = f.platform.window("main")->settings();
  // The prepared window carries no URL; only the built one gets it.
  EXPECT_EQ(p.url, "");
  EXPECT_EQ(s.url, "http://127.0.0.1:4000/");
  // std::tie compares all these fields at once, so any difference fails this single check.
  EXPECT_EQ(std::tie(p.label, p.title, p.width, p.height, p.min_width, p.min_height, p.visible, p.centered,
                     p.dark_theme, p.init_script, p.external_drop, p.webview_follows_size),
            std::tie(s.label, s.title, s.width, s.height, s.min_width, s.min_height, s.visible, s.centered,
                     s.dark_theme, s.init_script, s.external_drop, s.webview_follows_size));
  EXPECT_EQ(p.background, s.background);
}

TEST_F(OpenMainWindowTest, FailuresShowTheBoxAndExitWithOne) {
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {"", "relative URL without a base"},
      {"127.0.0.1:4000", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://a:99999/", "invalid port number"},
  };
  // Each case gets its own app, since a failed open starts the exit and leaves the app unusable
  // for the next case.
  for (const auto& c : cases) {
    FakeApp g{test::with_shell_states()};
    open_main_window(OpenMainWindowTask{g.app, c.url});
    auto shown = g.platform.message_boxes();
    ASSERT_EQ(shown.size(), 1u) << c.url;
    EXPECT_EQ(shown[0].title, "Velloran could not open");
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].level, MessageLevel::Info);
    EXPECT_TRUE(g.app.exit_under_way());
    EXPECT_TRUE(g.platform.windows().empty());
  }
}

TEST_F(OpenMainWindowTest, ASecondReadyFindsTheLabelTaken) {
  // The second open finds the "main" label in use and fails like any other error.
  open("http://127.0.0.1:4000/");
  open("http://127.0.0.1:4000/");
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "a webview with label `main` already exists");
  EXPECT_TRUE(f.app.exit_under_way());
}

TEST_F(OpenMainWindowTest, LocalDataFolderFailureKeepsTheHiddenWindow) {
  // The local data folder lookup fails, so the box shows the platform's text and the window is
  // kept but never shown.
  f.platform.folders_failure = "no home";
  open("http://127.0.0.1:4000/");
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "no home");
  EXPECT_TRUE(main_window(f.app).has_value());
  EXPECT_THAT(f.platform.window("main")->calls(), ::testing::Not(::testing::Contains("show")));
}

TEST(OpenMainWindow, SecondEditionColoursAndScript) {
  FakePlatform platform;
  // Built by hand so the context's identifier can be set before the app exists.
  AppBuilder builder(platform);
  test::manage_shell_states(builder);
  Context context = test::test_context();
  context.config.identifier = "velloran.second";
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.ok());
  open_main_window(OpenMainWindowTask{*app, "http://127.0.0.1/"});
  const auto& s = platform.window("main")->settings();
  EXPECT_EQ(s.background, (Rgba{26, 9, 48, 255}));
  EXPECT_EQ(s.init_script, "document.documentElement.dataset.edition='second'");
}

TEST(ShowMainWindow, ShowsUnminimizesFocusesAndIgnoresFailures) {
  FakeApp f{test::with_shell_states()};
  // Before any open there is no window, and the call creates none.
  show_main_window(f.app);  // nothing before "ready"
  EXPECT_TRUE(f.platform.windows().empty());
  open_main_window(OpenMainWindowTask{f.app, "http://127.0.0.1/"});
  auto window = f.platform.window("main");
  // Failures of show and unminimize are ignored, so set_focus still follows.
  window->fail("show", "cannot show");
  window->fail("unminimize", "cannot unminimize");
  auto before = window->calls().size();
  show_main_window(f.app);
  auto calls = window->calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
              ElementsAre("show", "unminimize", "set_focus"));
}

// Quits only when some argument equals "--quit" exactly, in any position; the window is then left
// untouched. Otherwise the window is shown, unminimized and focused.
TEST(SecondInstance, QuitOnlyForTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool quits;
  } cases[] = {
      {{"velloran", "--quit"}, true},
      {{"velloran", "--folder", "/x", "--quit"}, true},
      {{"--quit"}, true},  // the program path counts as an argument too
      {{"velloran", "--QUIT"}, false},
      {{"velloran", "quit"}, false},
      {{"velloran", "--quit=1"}, false},
      {{"velloran", "--folder", "/x"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    FakeApp f{test::with_shell_states()};
    open_main_window(OpenMainWindowTask{f.app, "http://127.0.0.1/"});
    auto window = f.platform.window("main");
    auto before = window->calls().size();
    on_second_instance(f.app, LaunchRecord{c.args, "/somewhere"});
    EXPECT_EQ(f.app.exit_under_way(), c.quits);
    auto calls = window->calls();
    std::vector<std::string> added(calls.begin() + before, calls.end());
    if (c.quits) {
      EXPECT_TRUE(added.empty());
    } else {
      EXPECT_THAT(added, ElementsAre("show", "unminimize", "set_focus"));
    }
  }
}

}  // namespace
}  // namespace velloran
