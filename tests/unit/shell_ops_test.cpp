/*
 * Unit tests for the shell operations: percent-encoding paths into local file URIs and back,
 * making paths absolute against a working folder, the PNG drawn under a dragged file, resolving
 * and running native drags, moving paths to the trash, the file picker and opening files. The pure
 * functions are called directly. The rest run through test::FileExchangeTest or
 * test::FakePlatform, whose FakeShellOps records each drag and trash call and can be scripted to
 * fail or to hold the next one. Worker tests run the event loop with run() and then read the event
 * scripts the "main" window received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/file_uri.h"
#include "common/json.h"
#include "shell_ops/drag_out.h"
#include "shell_ops/file_picker.h"
#include "shell_ops/open_file.h"
#include "shell_ops/recycle_bin.h"
#include "support/file_exchange_fixture.h"
#include "support/os_texts.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creates any missing parent folders, then writes a one-byte file. The stream is a temporary, so
// it is flushed and closed at the end of the statement, before the test goes on to resolve or
// trash the file.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// ------------------------------------------------------------ paths and URIs

TEST(FileUri, EncodesEverythingButUnreservedBytesAndSlashes) {
  // Only unreserved bytes and '/' pass through. The space becomes %20, '%' becomes %25, '#'
  // becomes %23 and '?' becomes %3F. Each byte of a multibyte UTF-8 character is escaped on its
  // own, while '-' stays as it is.
  EXPECT_EQ(file_uri("/a b/100%/#1?/é/-x"), "file:///a%20b/100%25/%231%3F/%C3%A9/-x");
  // The ':' of an embedded scheme is escaped to %3A but its slashes are kept, so the result still
  // reads as one local path.
  EXPECT_EQ(file_uri("/x/http://y"), "file:///x/http%3A//y");
  EXPECT_EQ(file_uri("/"), "file:///");
}

// Decoding accepts the scheme in any letter case, and only an empty host or exactly "localhost"
// ("localhostx" fails). Any of these makes the whole URI yield no path: a query, a fragment, an
// escaped slash, an escaped NUL byte, or a short or non-hex escape. Reserved characters written
// plainly decode to themselves.
TEST(FileUri, DecodesLocalFileUrisOnly) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///a%20b/100%25/%231", "/a b/100%/#1"},
      {"FILE://localhost/%C3%A9", "/\xC3\xA9"},
      {"file:///plain/chars !$&'()+,;=@", "/plain/chars !$&'()+,;=@"},
      {"file://host/x", std::nullopt},
      {"file://localhostx/x", std::nullopt},
      {"file:relative", std::nullopt},
      {"https://example.com/x", std::nullopt},
      {"file:///a?q", std::nullopt},
      {"file:///a#f", std::nullopt},
      {"file:///a%2Fb", std::nullopt},
      {"file:///a%00", std::nullopt},
      {"file:///a%4", std::nullopt},
      {"file:///a%zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri_path(c.uri), c.path) << c.uri;
  // A round trip through file_uri returns the original path, including the characters that
  // file_uri escapes.
  EXPECT_EQ(file_uri_path(file_uri("/r\xC3\xA9 #%?/x")), "/r\xC3\xA9 #%?/x");
}

#ifdef _WIN32
TEST(AbsolutePath, RelativeOnesAgainstTheFolder) {
  // Absolute inputs come back untouched and ignore the folder: either slash style, UNC shares and
  // the extended-length prefix alike.
  EXPECT_EQ(absolute_path("C:\\abs", ""), "C:\\abs");
  EXPECT_EQ(absolute_path("d:/abs", "C:\\u"), "d:/abs");
  EXPECT_EQ(absolute_path("\\\\server\\share\\x", ""), "\\\\server\\share\\x");
  EXPECT_EQ(absolute_path("\\\\?\\C:\\long", ""), "\\\\?\\C:\\long");
  EXPECT_EQ(absolute_path("-h", "C:\\Users\\u"), "C:\\Users\\u\\-h");
  EXPECT_EQ(absolute_path("a\\b", "C:\\"), "C:\\a\\b");
  // A drive-relative path takes only the drive of the folder, not its subfolders.
  EXPECT_EQ(absolute_path("\\top", "D:\\work\\x"), "D:\\top");  // the current drive's root
  EXPECT_EQ(absolute_path("C:rel", ""), std::nullopt);  // relative to a drive's own folder
  // An empty path yields the folder itself, while a relative path with an empty folder yields
  // nothing rather than a guess.
  EXPECT_EQ(absolute_path("", "C:\\Users\\u"), "C:\\Users\\u");
  EXPECT_EQ(absolute_path("rel", ""), std::nullopt);
  // file_uri turns backslashes into slashes and puts a '/' before the drive letter, escaping the
  // space and '%' as elsewhere.
  EXPECT_EQ(file_uri("C:\\a b\\%.txt"), "file:///C:/a%20b/%25.txt");
}
#else
TEST(AbsolutePath, RelativeOnesAgainstTheFolder) {
  EXPECT_EQ(absolute_path("/abs", ""), "/abs");
  // Same rules as on Windows: a leading-dash name is joined under the folder, an empty path gives
  // the folder, and an empty folder leaves a relative path unresolved.
  EXPECT_EQ(absolute_path("-h", "/home/u"), "/home/u/-h");
  EXPECT_EQ(absolute_path("a/b", "/"), "/a/b");
  EXPECT_EQ(absolute_path("", "/home/u"), "/home/u");
  EXPECT_EQ(absolute_path("rel", ""), std::nullopt);
}
#endif

// ------------------------------------------------------------ drag-out

TEST(DragImage, A32By32RgbaPng) {
  // The offsets follow the PNG layout: 8 signature bytes, then the IHDR chunk's 4-byte length and
  // 4-byte type. So width sits at 16, height at 20, bit depth at 24, colour type at 25 and the
  // interlace method at 28.
  auto png = drag_image_png();
  // 33 bytes is the signature (8) plus a complete IHDR chunk (4 + 4 + 13 data + 4 CRC), so every
  // index read below is in range.
  ASSERT_GT(png.size(), 33u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // Reads a big-endian 32-bit value, the byte order PNG stores its integers in.
  auto be32 = [&](std::size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(be32(16), 32);  // width
  EXPECT_EQ(be32(20), 32);  // height
  EXPECT_EQ(png[24], 8);    // bits per channel
  EXPECT_EQ(png[25], 6);    // colour type: RGB with alpha
  EXPECT_EQ(png[28], 0);    // not interlaced
}

// Builds a work folder under the fake platform's root holding a.txt and "sub/b c.txt" (a space in
// the name), plus a link to the second where the platform allows. It makes that folder the working
// folder, so relative drag paths resolve against it.
class DragTest : public test::FileExchangeTest {
 protected:
  void SetUp() override {
    test::FileExchangeTest::SetUp();
    // The root is canonicalized so that dir, and every path built from it, matches the fully
    // resolved paths that resolve_drag_paths returns.
    dir = test::native_join(path_text(fs::canonical(fs_path(f.platform.root()))), "work");
    a = in_dir("a.txt");
    b = in_dir("sub/b c.txt");
    touch(fs_path(a));
    touch(fs_path(b));
#ifdef _WIN32
    link = "sub/b c.txt";  // Wine makes no symbolic links
#else
    fs::create_symlink(b, in_dir("link"));
    link = "link";
#endif
    f.platform.working_dir = dir;
  }
  std::string in_dir(std::string_view relative) const { return test::native_join(dir, relative); }
  // Runs start_native_drag as a task on the event loop and blocks until it has run. The wait is
  // needed because the task captures the paths and the promise by reference. The assertion fails
  // the test if the task could not be queued.
  void drag(std::vector<std::string> paths) {
    std::promise<void> done;
    ASSERT_TRUE(f.app.run_on_main_thread([&] {
      start_native_drag(NativeDragTask{f.app, *view, std::move(paths)});
      done.set_value();
    }));
    done.get_future().wait();
  }
  std::string dir, a, b, link;  // link: a path to b, through a symbolic link where one can be made
  test::FakeShellOps& ops = f.platform.shell_ops_fake;
};

// The expected error texts differ by platform; os_text chooses between the two given forms.
const std::string kNoSuchFile = test::os_text("No such file or directory (os error 2)", test::kWin32FileNotFound);
// A file where the path needs a folder.
const std::string kFileOnTheWay = test::os_text("Not a directory (os error 20)", test::kWin32PathNotFound);

TEST_F(DragTest, ResolvesEveryPathFirstAndFailsTheWholeDragOnAMissingOne) {
  // Relative names resolve against dir, the link is followed to b, and ".." is collapsed. So three
  // spellings give two distinct files in request order, with duplicates kept.
  EXPECT_EQ(*resolve_drag_paths({"a.txt", in_dir(link), dir + "/sub/../a.txt"}, dir),
            (std::vector<std::string>{a, b, a}));
#ifdef _WIN32
  // No "\\?\" prefix comes out, whether or not one went in.
  EXPECT_EQ(*resolve_drag_paths({"\\\\?\\" + a, "sub/./b c.txt"}, dir), (std::vector<std::string>{a, b}));
#endif
  // A missing file among others, an empty path, and a path that treats a.txt as a folder each fail
  // the whole call. Which of the two texts comes out depends on the platform, so either is
  // accepted.
  for (std::vector<std::string> paths : {std::vector<std::string>{"a.txt", "missing"}, {""}, {a + "/x"}}) {
    auto resolved = resolve_drag_paths(paths, dir);
    ASSERT_FALSE(resolved.ok());
    EXPECT_THAT(resolved.error().text,
                ::testing::AnyOf(kNoSuchFile, kFileOnTheWay));
  }
  // A plain missing name is pinned to the not-found text on every platform.
  EXPECT_EQ(resolve_drag_paths({"missing"}, dir).error().text, kNoSuchFile);
}

TEST_F(DragTest, OneResultEventForEveryDrag) {
  // Each of the six drags yields exactly one vlr-native-drag-result event, in the order the drags
  // were made. The first drag is unscripted and comes back dropped.
  run([&] {
    drag({"a.txt", link});
    // script_drag sets the outcome of the next drag made, not of the one above.
    ops.script_drag(DragOutcome::Cancelled);
    drag({"a.txt"});
    ops.script_drag(make_error(std::string(kUnsupportedWindowHandle)));
    drag({"a.txt"});
    // Resolution fails before the facility is reached, so the answer carries the not-found text
    // and ops records no drag.
    drag({"a.txt", "missing", "sub/b c.txt"});  // no drag starts
    // From here drags stay open until the test settles them. The first is released by
    // forget_drags, which answers not dropped, and the second is finished as dropped.
    ops.hold_drags(true);
    drag({"a.txt"});
    ops.forget_drags();  // a facility that lets go of its callback still gets one answer out
    drag({"a.txt"});
    std::promise<void> finished;
    // finish_drag runs on the event loop, the thread that started the drag, and the test waits for
    // it before counting events.
    f.app.run_on_main_thread([&] {
      ops.finish_drag(DragOutcome::Dropped);
      finished.set_value();
    });
    finished.get_future().wait();
    // Six events: one per drag, including the drag that never started.
    wait_scripts(6);
  });
  const char* result = "vlr-native-drag-result";
  EXPECT_THAT(f.platform.window("main")->scripts(),
              ElementsAre(event(result, R"({"dropped":true})"), event(result, R"({"dropped":false})"),
                          event(result, R"({"dropped":false,"error":"unsupported window handle"})"),
                          event(result, R"j({"dropped":false,"error":)j" + to_json(Json(kNoSuchFile)) + "}"),
                          event(result, R"({"dropped":false})"), event(result, R"({"dropped":true})")));
  auto drags = ops.drags();
  ASSERT_EQ(drags.size(), 5u);  // not the one with the missing file
  EXPECT_EQ(drags[0].window, "main");
  EXPECT_EQ(drags[0].paths, (std::vector<std::string>{a, b}));
  EXPECT_EQ(drags[0].thread, std::this_thread::get_id());  // the event loop's
  // The image handed to the facility is the bytes drag_image_png produces.
  EXPECT_TRUE(std::equal(drags[0].image.begin(), drags[0].image.end(), drag_image_png().begin(),
                         drag_image_png().end()));
}

// ------------------------------------------------------------ the trash

TEST(Trash, TheFacilityResolvesThePathAndWordsItsErrors) {
  // Runs on a bare FakePlatform without the event loop, calling move_path_to_trash directly.
  test::FakePlatform platform;
  const std::string root = path_text(fs::canonical(fs_path(platform.root())));
  auto at = [&root](std::string_view relative) { return test::native_join(root, relative); };
  touch(fs_path(at("dir/item")));
  platform.working_dir = at("dir");
  const std::string lead(kTrashFailureLeadIn);
  // Builds the expected message for a path whose parent folder cannot be found, with the OS error
  // appended.
  auto no_folder = [&](const std::string& item, const std::string& error) {
    return lead + "the folder that holds \"" + item + "\" cannot be found: " + error;
  };
#ifdef _WIN32
  // On Windows the drive root is the first three characters of the canonical root: letter, colon
  // and backslash.
  const std::string drive_root = root.substr(0, 3);
#else
  const std::string drive_root = "/";
#endif
  const std::string is_root = lead + "\"" + drive_root + "\" is a root folder";
  // Paths are made absolute and lexically normalized before any check. A trailing separator is
  // dropped, and ".." removes the previous segment even when that segment names nothing. A path
  // that reduces to a root is refused. The parent folder is then checked, so a missing folder or a
  // file in the way stops the call before the facility.
  struct Case {
    std::string path;
    std::string trashed;  // empty: the facility is not reached
    std::string error;    // empty: success
  } cases[] = {
      {at("dir/item"), at("dir/item"), ""},
      {"item", at("dir/item"), ""},
      {"./sub/../item", at("dir/item"), ""},
      {at("dir/"), at("dir"), ""},
      {"", "", lead + "the path is empty"},
      {drive_root, "", is_root},
      {"/", "", is_root},  // on Windows the current drive's root
      {at("dir/none/.."), at("dir"), ""},  // taken as written, as the shell's own file operation does
      {at("no/such/item"), "", no_folder(at("no/such/item"), kNoSuchFile)},
      {at("dir/item/x"), "", no_folder(at("dir/item/x"), kFileOnTheWay)},
      {test::native_join(drive_root + "tmp", ".."), "", is_root},
  };
  for (const auto& c : cases) {
    // The fake's list only grows, so its size before each call tells whether the case reached the
    // facility.
    const auto before = platform.shell_ops_fake.trashed().size();
    const Status outcome = move_path_to_trash(platform, c.path);
    EXPECT_EQ(outcome.ok(), c.error.empty()) << c.path;
    if (!outcome) {
      EXPECT_EQ(outcome.error().text, c.error) << c.path;
    }
    auto trashed = platform.shell_ops_fake.trashed();
    if (c.trashed.empty()) {
      EXPECT_EQ(trashed.size(), before) << c.path;
    } else {
      EXPECT_EQ(trashed.back(), c.trashed) << c.path;
    }
  }

  platform.working_dir = "";  // the current folder cannot be read
  EXPECT_EQ(move_path_to_trash(platform, "item").error().text, lead + "the current folder cannot be read");
  platform.working_dir = at("dir");
  // A failure from the facility itself is passed on after the same lead-in, without the folder
  // wording.
  platform.shell_ops_fake.script_trash(make_error("Error trashing file " + at("dir/item") + ": Permission denied"));
  EXPECT_EQ(move_path_to_trash(platform, "item").error().text,
            lead + "Error trashing file " + at("dir/item") + ": Permission denied");
}

class WorkerTest : public test::FileExchangeTest {
 protected:
  // Gives the worker tests a handle on the fake shell operations behind the fixture's platform.
  test::FakeShellOps& ops = f.platform.shell_ops_fake;
};

TEST_F(WorkerTest, RecycleAnswersWithThePathAsRequested) {
  // The canonical root makes the expected trashed paths match the resolved ones.
  const std::string root = fs::canonical(f.platform.root()).string();
  touch(root + "/x y.txt");
  f.platform.working_dir = root;
  run([&] {
    // Each worker answers through the view with one vlr-recycle-result event. This first job uses
    // a relative name, resolved against the working folder.
    recycle_file_worker(RecycleFileJob{*view, "x y.txt", f.app});
    // The scripted failure applies to the next trash call. The fake still records that call's
    // path, so the facility is reached, because the folder holding "gone" exists.
    ops.script_trash(make_error("Error trashing file: No such file or directory"));
    recycle_file_worker(RecycleFileJob{*view, root + "/gone", f.app});
    wait_scripts(2);
  });
  // The facility gets native, absolute paths, while each reply echoes the path exactly as
  // requested.
  EXPECT_THAT(ops.trashed(), ElementsAre(test::native_join(root, "x y.txt"), test::native_join(root, "gone")));
  // On failure the event puts the facility's error after the trash lead-in and sets recycled to
  // false.
  EXPECT_THAT(f.platform.window("main")->scripts(),
              ElementsAre(event("vlr-recycle-result", R"({"path":"x y.txt","recycled":true})"),
                          event("vlr-recycle-result", R"({"error":"The trash operation failed: Error trashing file: )"
                                                      R"(No such file or directory","path":)" +
                                                      to_json(Json(root + "/gone")) + R"(,"recycled":false})")));
}

// ------------------------------------------------------------ the file picker

TEST_F(WorkerTest, PickFilesShowsTheDialogOnTheLoopAndAnswersOnce) {
  run([&] {
    // The first dialog is answered by script at once. The name holding a byte that is not UTF-8
    // comes back with the replacement character in the reply.
    f.platform.script_open_files_dialog({"/a/one.txt", "/b/two \xC3\xA9.txt", "/bad\xFF.txt"});
    pick_files_worker(PickFilesJob{*view, "p1", f.app});
    // Further dialogs stay open until answered, so each worker below blocks on its own thread.
    f.platform.hold_open_files_dialogs(true);
    // Polls for up to about two seconds until n dialogs are open. Starting the third job only
    // after the second's dialog is open fixes which job owns which dialog.
    auto wait_open = [&](std::size_t n) {
      for (int i = 0; i < 2000 && f.platform.pending_open_files_dialogs() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread second([&] { pick_files_worker(PickFilesJob{*view, "p2", f.app}); });
    wait_open(1);
    std::thread third([&] { pick_files_worker(PickFilesJob{*view, "p3", f.app}); });
    wait_open(2);
    // Both dialogs are open at once, and the event loop still runs tasks.
    EXPECT_EQ(f.platform.pending_open_files_dialogs(), 2u);
    std::promise<void> ran;
    // A task run while both dialogs are open shows that the dialogs do not block the event loop.
    f.app.run_on_main_thread([&] { ran.set_value(); });
    ran.get_future().wait();
    // Answers go to open dialogs in the order they opened: the empty list cancels p2's dialog, and
    // p3's dialog gets "/c".
    f.app.run_on_main_thread([&] {
      f.platform.answer_open_files_dialog({});  // cancelled
      f.platform.answer_open_files_dialog({"/c"});
    });
    second.join();
    third.join();
  });
  auto scripts = f.platform.window("main")->scripts();
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], event("vlr-picked-files",
                              R"({"paths":["/a/one.txt","/b/two é.txt","/bad�.txt"],"requestId":"p1"})"));
  // The two workers finish on their own threads, so their events may arrive in either order, but
  // each request id gets its own answer.
  EXPECT_THAT((std::vector<std::string>{scripts[1], scripts[2]}),
              ::testing::UnorderedElementsAre(event("vlr-picked-files", R"({"paths":[],"requestId":"p2"})"),
                                              event("vlr-picked-files", R"({"paths":["/c"],"requestId":"p3"})")));
  // Every dialog, scripted or held, was owned by the main window and shown on the event loop's
  // thread.
  for (const auto& dialog : f.platform.open_files_dialogs()) {
    EXPECT_EQ(dialog.owner, "main");
    EXPECT_EQ(dialog.title, "Attach files");
    EXPECT_EQ(dialog.thread, std::this_thread::get_id());
  }
}

TEST_F(WorkerTest, PickFilesOnceTheLoopHasEndedAnswersNone) {
  run([] {});
  // With the loop ended, pick_files answers an empty list without showing any dialog.
  EXPECT_THAT(pick_files(f.app, *view, "Attach files"), IsEmpty());
  EXPECT_THAT(f.platform.open_files_dialogs(), IsEmpty());
}

// ------------------------------------------------------------ opening files

#ifdef _WIN32
// ShellExecuteW gets the absolute path itself.
TEST_F(WorkerTest, OpenFileHandsTheOpenerOneAbsolutePath) {
  f.platform.working_dir = "C:\\Users\\user";
  // Drive-relative "\top.txt" takes the working folder's drive, and option-like names and a URL
  // are joined as plain relative names. The empty path is never handed over, though absolute_path
  // would give the folder for it.
  for (const char* path : {"D:\\docs\\a b.pdf", "\\top.txt", "\\\\server\\share\\x.txt", "-h", "--version",
                           "sub\\x#1.txt", "http://example.com/", ""}) {
    open_file_worker(OpenFileJob{path, f.app});
  }
  f.platform.working_dir = "";  // relative paths have nothing to go against
  open_file_worker(OpenFileJob{"rel.txt", f.app});
  open_file_worker(OpenFileJob{"\\top.txt", f.app});  // nor do drive-relative ones
  open_file_worker(OpenFileJob{"C:\\abs.txt", f.app});
  // The opener is scripted to fail; the path is still recorded, and no reply goes to any view.
  f.platform.script_open_document(2);  // a failing opener answers nobody
  open_file_worker(OpenFileJob{"C:\\fails.txt", f.app});
  EXPECT_THAT(f.platform.opened_documents(), ElementsAre("D:\\docs\\a b.pdf", "C:\\top.txt", "\\\\server\\share\\x.txt",
                                        "C:\\Users\\user\\-h", "C:\\Users\\user\\--version",
                                        "C:\\Users\\user\\sub\\x#1.txt", "C:\\Users\\user\\http://example.com/",
                                        "C:\\abs.txt", "C:\\fails.txt"));
  EXPECT_THAT(replies(), IsEmpty());
}
#else
TEST_F(WorkerTest, OpenFileHandsTheOpenerOneAbsoluteFileUri) {
  f.platform.working_dir = "/home/user";
  // Each path is made absolute against the working folder and encoded with file_uri, so '#'
  // becomes %23 and the URL's ':' becomes %3A. The empty path opens nothing.
  for (const char* path : {"/docs/a b.pdf", "-h", "--version", "sub/x#1.txt", "http://example.com/", ""}) {
    open_file_worker(OpenFileJob{path, f.app});
  }
  f.platform.working_dir = "";  // relative paths have nothing to go against
  // With no working folder, only the absolute path is opened.
  open_file_worker(OpenFileJob{"rel.txt", f.app});
  open_file_worker(OpenFileJob{"/abs.txt", f.app});
  f.platform.script_open_document(4);  // a failing opener answers nobody
  open_file_worker(OpenFileJob{"/fails.txt", f.app});
  EXPECT_THAT(f.platform.opened_documents(),
              ElementsAre("file:///docs/a%20b.pdf", "file:///home/user/-h", "file:///home/user/--version",
                          "file:///home/user/sub/x%231.txt", "file:///home/user/http%3A//example.com/",
                          "file:///abs.txt", "file:///fails.txt"));
  EXPECT_THAT(replies(), IsEmpty());
}
#endif

}  // namespace
}  // namespace velloran
