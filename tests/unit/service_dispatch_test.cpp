// The dispatcher's rows of the file exchange, played as the reader thread
// plays them: which requests are skipped, which go to the event loop, which
// to a worker of their own, and what each then answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clipboard/clipboard_files.h"
#include "main/startup.h"
#include "service/reader.h"
#include "support/file_exchange_fixture.h"
#include "support/os_texts.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture on FileExchangeTest, whose run, wait_replies, wait_scripts, settle, replies and scripts
// drive and observe the fake platform in f; each test feeds request lines through line() inside
// run and checks what the fakes recorded once run returns.
class ServiceDispatchTest : public test::FileExchangeTest {
 protected:
  void SetUp() override {
    test::FileExchangeTest::SetUp();
    // fs::canonical resolves links in the fake root, so the strings in_dir builds match the
    // absolute paths the handlers derive from relative request paths such as "a.txt".
    dir = fs::canonical(f.platform.root()).string();
    std::ofstream(dir + "/a.txt") << "a";
    std::ofstream(dir + "/b.txt") << "b";
    f.platform.working_dir = dir;
  }
  // The reader's side: one line of the service's output.
  void line(const std::string& text) {
    // A line that parse_service_request rejects yields an empty optional and stops here, so a
    // skipped request never reaches handle_request, starts no thread and sends no answer.
    auto request = parse_service_request(text);
    if (request) handle_request(f.app, service_hooks(), std::move(*request));
  }
  // Counts every thread the fake platform was asked to start; zero means each request ran on the
  // calling thread or was dropped.
  std::size_t threads() const { return f.platform.thread_specs().size(); }
  // A name in the folder, joined the system's way.
  std::string in_dir(std::string_view name) const { return dir + std::string(test::kSeparator) + std::string(name); }
  std::string dir;
  // A reference into the fixture's fake, so reading it after run sees everything the handlers
  // recorded.
  test::FakeShellOps& ops = f.platform.shell_ops_fake;
};

// With false passed to run, drag-files, pick-files and recycle-file leave no trace, while
// open-file and both clipboard requests still run on workers.
TEST_F(ServiceDispatchTest, WithoutTheMainViewOnlyTheRequestsThatNeedNoneRun) {
  run([&] {
    line(R"({"type":"drag-files","paths":["a.txt"]})");
    line(R"({"type":"pick-files","requestId":"p"})");
    line(R"({"type":"recycle-file","path":"a.txt"})");
    // No thread after the first three requests shows they were dropped before any worker was asked
    // for.
    EXPECT_EQ(threads(), 0u);
    line(R"({"type":"open-file","path":"a.txt"})");
    line(R"({"type":"clipboard-files","requestId":"c"})");
    wait_replies(1);  // the read before the write: workers run in any order
    line(R"({"type":"clipboard-set-files","requestId":"s","paths":["a.txt"]})");
    wait_replies(2);
    // open-file sends no reply to wait on, so the opener is polled up to 2000 times at 1 ms, about
    // two seconds.
    for (int i = 0; i < 2000 && f.platform.opened_documents().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    settle();
  }, false);
  EXPECT_THAT(ops.drags(), IsEmpty());
  EXPECT_THAT(f.platform.open_files_dialogs(), IsEmpty());
  EXPECT_THAT(ops.trashed(), IsEmpty());
#ifdef _WIN32
  EXPECT_THAT(f.platform.opened_documents(), ElementsAre(in_dir("a.txt")));
#else
  EXPECT_THAT(f.platform.opened_documents(), ElementsAre("file://" + in_dir("a.txt")));
#endif
  // The read's empty list shows it ran before the write of a.txt, which is what the
  // wait_replies(1) between them ensures.
  EXPECT_THAT(replies(), ElementsAre(R"({"paths":[],"requestId":"c","type":"clipboard-files"})",
                                     R"({"ok":true,"requestId":"s","type":"clipboard-set-files"})"));
}

TEST_F(ServiceDispatchTest, EachRowHandsItsRequestOverOnce) {
  run([&] {
    // A text, a number and a second text: the two texts, in order, on the event loop.
    line(R"({"type":"drag-files","paths":["b.txt",1,"a.txt"]})");
    line(R"({"type":"pick-files","requestId":"p1"})");
    line(R"({"type":"recycle-file","path":"b.txt"})");
    // A requestId may be any JSON value and comes back unchanged, here the object {"k":[1]}.
    line(R"({"type":"clipboard-files","requestId":{"k":[1]}})");
    // With neither paths nor requestId this still gets an answer: ok false and a null requestId.
    line(R"({"type":"clipboard-set-files"})");
    line(R"({"type":"clipboard-files"})");
    // Three replies come from the clipboard requests and three page events from drag, pick and
    // recycle.
    wait_replies(3);
    wait_scripts(3);
    settle();
  });
  ASSERT_EQ(ops.drags().size(), 1u);
  // The number 1 is dropped and both texts resolve against the working folder in their original
  // order.
  EXPECT_EQ(ops.drags()[0].paths, (std::vector<std::string>{in_dir("b.txt"), in_dir("a.txt")}));
  // The drag was recorded on the test's own thread, not on a worker.
  EXPECT_EQ(ops.drags()[0].thread, std::this_thread::get_id());
  EXPECT_THAT(ops.trashed(), ElementsAre(in_dir("b.txt")));
  // Unordered because pick-files and recycle-file answer from separate workers while the drag
  // answers from the test thread.
  EXPECT_THAT(f.platform.window("main")->scripts(),
              ::testing::UnorderedElementsAre(
                  test::FileExchangeTest::event("vlr-native-drag-result", R"({"dropped":true})"),
                  test::FileExchangeTest::event("vlr-picked-files", R"({"paths":[],"requestId":"p1"})"),
                  test::FileExchangeTest::event("vlr-recycle-result", R"({"path":"b.txt","recycled":true})")));
  EXPECT_THAT(replies(), ::testing::UnorderedElementsAre(
                             R"({"paths":[],"requestId":{"k":[1]},"type":"clipboard-files"})",
                             R"({"ok":false,"requestId":null,"type":"clipboard-set-files"})",
                             R"({"paths":[],"requestId":null,"type":"clipboard-files"})"));
  // One fresh, unnamed thread with the default stack for each worker request.
  auto specs = f.platform.thread_specs();
  // Five threads: the three clipboard requests plus pick-files and recycle-file; drag-files
  // already ran on the test thread.
  ASSERT_EQ(specs.size(), 5u);
  for (const auto& spec : specs) {
    EXPECT_EQ(spec.name, "");
    // 2 MiB, that is 2097152 bytes.
    EXPECT_EQ(spec.stack_size, 2u * 1024 * 1024);
  }
}

// A drag list that holds no text at all is skipped, unlike the mixed list above; pick-files needs
// a text requestId where clipboard-files takes any value; and the type match is case-sensitive, so
// "Clipboard-files" is unknown.
TEST_F(ServiceDispatchTest, RequestsThatFailTheirChecksAreSkippedWithoutAnAnswer) {
  run([&] {
    for (const char* skipped : {
             R"({"type":"drag-files","paths":[1,null,{}]})",
             R"({"type":"drag-files","paths":"a.txt"})",
             R"({"type":"drag-files"})",
             R"({"type":"pick-files","requestId":3})",
             R"({"type":"pick-files"})",
             R"({"type":"recycle-file","path":7})",
             R"({"type":"open-file"})",
             R"({"type":"Clipboard-files"})",
         }) {
      line(skipped);
    }
    settle();
  });
  EXPECT_EQ(threads(), 0u);
  EXPECT_THAT(ops.drags(), IsEmpty());
  EXPECT_THAT(f.platform.window("main")->scripts(), IsEmpty());
  EXPECT_THAT(replies(), IsEmpty());
}

TEST_F(ServiceDispatchTest, AWorkerThatCannotStartDropsItsRequestAndTheReaderGoesOn) {
  run([&] {
    // The fake refuses to start threads while this text is set, so the "lost" request has no
    // worker and never answers.
    f.platform.thread_failure = "Resource temporarily unavailable (os error 11)";
    line(R"({"type":"clipboard-files","requestId":"lost"})");
    f.platform.thread_failure.reset();
    line(R"({"type":"clipboard-files","requestId":"next"})");
    // Exactly one reply arrives, from "next", showing the failed start did not stop later
    // requests.
    wait_replies(1);
    settle();
  });
  EXPECT_THAT(replies(), ElementsAre(R"({"paths":[],"requestId":"next","type":"clipboard-files"})"));
}

TEST_F(ServiceDispatchTest, RevealHandsTheFileManagerAnAbsolutePath) {
  fs::create_directories(dir + "/folder");
  run([&] {
    for (const char* path : {"folder", "a.txt", "--version/x", "http://x", "", "/"}) {
      // Building the line with to_json quotes the empty path and the odd names correctly.
      line(to_json(Json{{"type", "reveal"}, {"path", path}}));
    }
    // The expected list has six entries, one per loop path, so this last request produces no
    // reveal.
    f.platform.working_dir = "";  // a relative path has nothing to go against
    line(R"({"type":"reveal","path":"folder"})");
  });
  using Reveal = std::pair<std::string, bool>;
#ifdef _WIN32
  // On Windows "/" resolves to the root of the working folder's drive: with dir "C:/…", substr(0,
  // 2) gives "C:" and root becomes "C:/".
  const std::string root = dir.substr(0, 2) + "/";  // the current drive's root
#else
  const std::string root = "/";
#endif
  EXPECT_THAT(f.platform.revealed(),
              ElementsAre(Reveal(in_dir("folder"), true), Reveal(in_dir("a.txt"), false),
                          Reveal(in_dir("--version/x"), false), Reveal(in_dir("http://x"), false), Reveal(dir, false),
                          Reveal(root, true)));
  EXPECT_EQ(threads(), 0u);  // on the reader itself
}

// Every C and Win32 call stops at a NUL: "<dir>\0x" would act on <dir>.
TEST_F(ServiceDispatchTest, APathWithANulIsRefusedBeforeAnyPlatformCall) {
  // The text the platform gives for an invalid argument: an errno-style message or the Win32
  // code's message.
  const std::string invalid = test::os_text("Invalid argument (os error 22)", test::kWin32InvalidParameter);
  const std::string cut = dir + std::string(1, '\0') + "x";  // the folder itself, up to the NUL
  // The NUL sits inside the name, so a C call would see only the existing a.txt.
  const std::string document = in_dir("a.txt") + std::string(1, '\0') + ".pdf";
  // The clipboard is preloaded with a list holding b.txt so the end can check the refused set left
  // it untouched.
  std::vector<std::uint8_t> kept = file_list_block({in_dir("b.txt")});
  f.platform.clipboard_fake.put(kept);
  // Each request is refused; "a.txt\0" is built with an explicit length of 6 so the trailing NUL
  // stays in the string instead of ending the literal.
  struct Case {
    Json request;
    std::string script;  // the page event it gets; empty: none
    std::string reply;   // the reply line it gets; empty: none
  } cases[] = {
      {{{"type", "recycle-file"}, {"path", cut}},
       test::FileExchangeTest::event("vlr-recycle-result",
                                     to_json(Json{{"error", "The trash operation failed: the path cannot be used: " + invalid},
                                                  {"path", cut},
                                                  {"recycled", false}})),
       ""},
      {{{"type", "recycle-file"}, {"path", std::string("a.txt\0", 6)}},
       test::FileExchangeTest::event("vlr-recycle-result",
                                     to_json(Json{{"error", "The trash operation failed: the path cannot be used: " + invalid},
                                                  {"path", std::string("a.txt\0", 6)},
                                                  {"recycled", false}})),
       ""},
      {{{"type", "drag-files"}, {"paths", {"a.txt", cut}}},
       test::FileExchangeTest::event("vlr-native-drag-result", to_json(Json{{"dropped", false}, {"error", invalid}})),
       ""},
      {{{"type", "clipboard-set-files"}, {"paths", {in_dir("a.txt"), "/tmp/a" + std::string(1, '\0') + "/etc/shadow"}},
        {"requestId", 1}},
       "", R"({"ok":false,"requestId":1,"type":"clipboard-set-files"})"},
      {{{"type", "open-file"}, {"path", document}}, "", ""},
      {{{"type", "reveal"}, {"path", cut}}, "", ""},
  };
  run([&] {
    for (const auto& c : cases) {
      // Counts taken before each request let the waits below look only for the one new event or
      // reply, so cases run strictly one after another.
      const auto script_count = this->scripts().size();
      const auto reply_count = replies().size();
      line(to_json(c.request));
      if (!c.script.empty()) {
        auto got = wait_scripts(script_count + 1);
        EXPECT_EQ(got.size(), script_count + 1) << to_json(c.request);
        // Guards the indexing when the wait gave up with fewer entries than expected.
        if (got.size() > script_count) {
          EXPECT_EQ(got[script_count], c.script) << to_json(c.request);
        }
      }
      if (!c.reply.empty()) {
        auto got = wait_replies(reply_count + 1);
        EXPECT_EQ(got.size(), reply_count + 1) << to_json(c.request);
        if (got.size() > reply_count) {
          EXPECT_EQ(got[reply_count], c.reply) << to_json(c.request);
        }
      }
    }
    // "open-file" answers nobody: the same document without the NUL, sent
    // after it, is the only one the opener gets.
    line(to_json(Json{{"type", "open-file"}, {"path", "a.txt"}}));
    // Polled up to 2000 times at 2 ms, about four seconds, since open-file sends no reply.
    for (int i = 0; i < 2000 && f.platform.opened_documents().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    settle();
  });
  // Three events (two recycle results and one drag result) and one reply (the refused set);
  // open-file and reveal produce neither.
  EXPECT_EQ(f.platform.window("main")->scripts().size(), 3u);
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_THAT(ops.trashed(), IsEmpty());
  EXPECT_THAT(ops.drags(), IsEmpty());
  ASSERT_EQ(f.platform.opened_documents().size(), 1u);
  EXPECT_THAT(f.platform.opened_documents()[0], ::testing::EndsWith("a.txt"));
  EXPECT_THAT(f.platform.revealed(), IsEmpty());
  EXPECT_THAT(f.platform.clipboard_fake.calls(), IsEmpty());  // not even opened
  // Byte for byte the block stored before the cases ran.
  EXPECT_EQ(f.platform.clipboard_fake.content(), kept);
}

}  // namespace
}  // namespace velloran
