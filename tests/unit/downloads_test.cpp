/*
 * Tests the hook that takes over downloads of export-type files, chosen by extension. The hook
 * saves each such file in a new dated folder under the exports folder and reports its completion
 * or failure to the page as a 'vlr-download' event. The fixture builds a fake app with a window
 * labelled "main", the exports path and a DownloadHook whose clock is fixed. Each
 * FakeDownloadStart logs the calls made on it, so the tests can check the order result_file_path,
 * set_result_file_path, set_handled, on_state_changed and see where it stops. events() pumps the
 * fake platform's queued work before reading the scripts sent to the page.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "downloads/export_downloads.h"
#include "common/json.h"
#include "support/fake_platform.h"
#include "support/os_texts.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using test::FakeApp;
using test::FakeDownloadStart;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The last extension is compared case-insensitively with six ASCII extensions: "a.tar.json"
// counts, ".csv" is a bare hidden name while "..csv" has the extension csv, and a dot in a folder
// name or a look-alike non-ASCII letter does not count.
TEST(ExportDownloads, TheExtensionRule) {
  struct Case {
    const char* path;
    bool caught;
  } cases[] = {
      {"/d/report.CSV", true},  {"/d/a.json", true},     {"/d/a.tsv", true},      {"/d/a.TXT", true},
      {"/d/a.md", true},        {"/d/a.Xml", true},      {"/d/a.tar.json", true}, {"/d/..csv", true},
      {"/d/photo.png", false},  {"/d/archive.zip", false}, {"/d/README", false},  {"/d/.csv", false},
      {"/d/a.", false},         {"/d/", false},          {"", false},             {"/d/a.csvx", false},
      {"/d/a.c\xC5\x9Fv", false}, {"/d.csv/x", false},   {"/d/a.mD", true},       {"/d/a.ｃsv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_export_file_name(c.path), c.caught) << c.path;
  EXPECT_THAT(export_file_extensions, ElementsAre("json", "csv", "tsv", "txt", "md", "xml"));
  EXPECT_EQ(file_extension("/d/report.CSV"), "CSV");
  EXPECT_EQ(file_name_string("/d/e/report.CSV"), "report.CSV");
  // A trailing separator gives an empty file name, and an empty name is never an export.
  EXPECT_EQ(file_name_string("/d/e/"), "");
#ifdef _WIN32
  EXPECT_EQ(file_name_string("C:\\Users\\u\\Downloads\\report.CSV"), "report.CSV");
  // On Windows a backslash separates folders, so ".csv" inside a folder name does not make README
  // an export.
  EXPECT_FALSE(is_export_file_name("C:\\Users\\u.csv\\Downloads\\README"));
#else
  // A backslash is part of a name here.
  EXPECT_EQ(file_name_string("/d/a\\b.csv"), "a\\b.csv");
#endif
}

class DownloadHookTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so f exists before the window is created from it. The
  // window and hook are optionals because each can only be made after what it depends on.
  DownloadHookTest() {
    WindowSettings settings;
    settings.label = "main";
    window.emplace(*f.app.build_webview_window(settings));
    fake = f.platform.window("main");
    exports = test::native_join(f.platform.root(), "state/attachments/exports");
    hook.emplace(DownloadHook{*window, exports, [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1797241987));  // 2026-12-14T09:53:07Z
    }});
  }

  // scripts() returns every script sent so far rather than only new ones, which is why a later
  // check reads back().
  std::vector<std::string> events() {
    f.platform.pump();
    return fake->scripts();
  }

  FakeApp f;
  std::optional<Window> window;
  std::shared_ptr<test::FakeWindow> fake;
  std::string exports;
  std::optional<DownloadHook> hook;
};

// The export goes to the fixed clock's date folder, in time folder 095307 with counter 2, which is
// what the first folder made in a new second gets. The folder exists before the web view writes
// the file.
TEST_F(DownloadHookTest, AnExportIsSavedSilentlyAndReported) {
  FakeDownloadStart start(std::string("/home/u/Downloads/report.CSV"));
  ASSERT_TRUE(on_download_starting(*hook, &start).ok());
  const std::string target = test::native_join(exports, "2026-12-14/095307-2/report.CSV");
  EXPECT_THAT(start.calls, ElementsAre("result_file_path", "set_result_file_path:" + target, "set_handled:1",
                                       "on_state_changed"));
  EXPECT_TRUE(fs::is_directory(test::native_join(exports, "2026-12-14/095307-2")));
  ASSERT_TRUE(start.state_handler);

  // A state still in progress, an error reading the state, and an unknown state value all send
  // nothing; only completion or interruption reports.
  start.state_handler(DownloadState::InProgress);
  EXPECT_THAT(events(), IsEmpty());
  start.state_handler(make_error("no state"));
  EXPECT_THAT(events(), IsEmpty());
  start.state_handler(static_cast<DownloadState>(7));
  EXPECT_THAT(events(), IsEmpty());
  start.state_handler(DownloadState::Completed);
  // The completion event carries the file name and the target path as JSON, with the path escaped
  // by to_json.
  EXPECT_THAT(events(), ElementsAre(R"(window.dispatchEvent(new CustomEvent('vlr-download',{detail:{"name":"report.CSV","path":)" +
                                    to_json(Json(target)) + R"(}})))"));
  // Resumed after an interruption: each end reports again.
  start.state_handler(DownloadState::Interrupted);
  EXPECT_EQ(events().back(),
            R"(window.dispatchEvent(new CustomEvent('vlr-download',{detail:{"error":"The export report.CSV did not finish saving."}})))");
}

// Non-export names read only the result path, set nothing, and create no exports folder, so the
// web view handles them as usual.
TEST_F(DownloadHookTest, OtherDownloadsAreLeftToTheWebView) {
  for (const char* name : {"/d/photo.png", "/d/archive.zip", "/d/noext", "/d/.csv"}) {
    FakeDownloadStart start{std::string(name)};
    EXPECT_TRUE(on_download_starting(*hook, &start).ok());
    EXPECT_THAT(start.calls, ElementsAre("result_file_path")) << name;
  }
  EXPECT_FALSE(fs::exists(exports));
  // Null event arguments are accepted and do nothing, while an error from reading the path is
  // returned with its text unchanged and sends no event.
  EXPECT_TRUE(on_download_starting(*hook, nullptr).ok());
  FakeDownloadStart unreadable{make_error("0x80070057")};
  auto status = on_download_starting(*hook, &unreadable);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "0x80070057");
  EXPECT_THAT(events(), IsEmpty());
}

// "con" is a reserved device name, so it gets a leading underscore. The second export in the same
// second then takes counter 1, since 2 is already used.
TEST_F(DownloadHookTest, ReservedNamesTwoExportsInOneSecondAndAFolderThatCannotBeMade) {
  FakeDownloadStart first(std::string("/d/con.json")), second(std::string("/d/con.json"));
  ASSERT_TRUE(on_download_starting(*hook, &first).ok());
  ASSERT_TRUE(on_download_starting(*hook, &second).ok());
  EXPECT_EQ(*first.result_path, test::native_join(exports, "2026-12-14/095307-2/_con.json"));
  EXPECT_EQ(*second.result_path, test::native_join(exports, "2026-12-14/095307-1/_con.json"));

  // A file where the exports folder should be: the download goes on as the web view wants.
  fs::create_directories(f.platform.root() + "/blocked");
  std::FILE* file = std::fopen((f.platform.root() + "/blocked/exports").c_str(), "w");
  std::fclose(file);
  hook->exports_folder = f.platform.root() + "/blocked/exports";
  FakeDownloadStart third(std::string("/d/a.csv"));
  EXPECT_TRUE(on_download_starting(*hook, &third).ok());
  EXPECT_THAT(third.calls, ElementsAre("result_file_path"));
}

// Each case makes one call fail. The status carries that call's error text and no later call is
// made, so a failure in set_handled, for example, never installs a state handler.
TEST_F(DownloadHookTest, AFailingCallStopsTheHandlerThere) {
  struct Case {
    const char* failing;
    std::vector<std::string> calls;
  } cases[] = {
      {"set_result_file_path", {"result_file_path", "set_result_file_path"}},
      {"set_handled", {"result_file_path", "set_result_file_path", "set_handled"}},
      {"on_state_changed", {"result_file_path", "set_result_file_path", "set_handled", "on_state_changed"}},
  };
  for (const auto& c : cases) {
    FakeDownloadStart start(std::string("/d/a.txt"));
    start.failures[c.failing] = "0x80004005";
    auto status = on_download_starting(*hook, &start);
    ASSERT_FALSE(status.ok()) << c.failing;
    EXPECT_EQ(status.error().text, "0x80004005");
    std::vector<std::string> names;
    // Logged calls carry ":argument" after the name, and only the names are compared.
    for (const auto& call : start.calls) names.push_back(call.substr(0, call.find(':')));
    EXPECT_EQ(names, c.calls) << c.failing;
  }
}

// Installing puts the hook on the fake view as its download handler. The handler saves notes.md as
// an export, and calling it with null arguments must return without crashing.
TEST_F(DownloadHookTest, InstalledAsTheViewsDownloadHandler) {
  install_download_hook(window->backend(), *hook);
  ASSERT_TRUE(fake->download_handler());
  FakeDownloadStart start(std::string("/d/notes.md"));
  fake->download_handler()(&start);
  EXPECT_TRUE(start.handled);
  EXPECT_EQ(*start.result_path, test::native_join(exports, "2026-12-14/095307-2/notes.md"));
  fake->download_handler()(nullptr);  // no event arguments
}

}  // namespace
}  // namespace velloran
