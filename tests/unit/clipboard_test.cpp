/*
 * Tests the drop-files block that file_list_block and build_drop_files_block write and that
 * file_list_names and DropFilesReader read. It also covers UTF-8/UTF-16 conversion, the retrying
 * open_clipboard, and the read and set workers. The workers run on the fixture's driver thread
 * against the fake platform's clipboard. Each call must write one reply line, and the lines are
 * compared after run returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clipboard/clipboard_files.h"
#include "common/utf16.h"
#include "platform/hdrop.h"
#include "support/file_exchange_fixture.h"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// A block as another program would put it there: header, then the raw list bytes.
Bytes block_of(std::uint32_t offset, std::uint32_t wide, const Bytes& list) {
  // Writes only the low byte of the offset and the wide flag, at bytes 0 and 16; the rest of the
  // 20-byte header stays zero.
  Bytes block(20, 0);
  block[0] = static_cast<std::uint8_t>(offset);
  block[16] = static_cast<std::uint8_t>(wide);
  for (std::uint8_t byte : list) block.push_back(byte);
  return block;
}

// Low byte first, as the block stores each unit.
Bytes utf16_bytes(std::u16string_view units) {
  Bytes out;
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(DropFilesBlock, HeaderThenEachNameWithItsNulThenOneMore) {
  // "a", the G clef (a surrogate pair), and a name as written, not made absolute.
  const Bytes block = file_list_block({"a", "\xF0\x9D\x84\x9E", "rel\\x y"});
  const Bytes expected = {
      20, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  1, 0, 0, 0,  // pFiles, pt, fNC, fWide
      'a', 0, 0, 0,                                                     // "a" NUL
      0x34, 0xD8, 0x1E, 0xDD, 0, 0,                                     // U+1D11E NUL
      'r', 0, 'e', 0, 'l', 0, '\\', 0, 'x', 0, ' ', 0, 'y', 0, 0, 0,    // "rel\x y" NUL
      0, 0,                                                             // the end of the list
  };
  EXPECT_EQ(block, expected);
  // 20 header bytes plus 2 per unit: 2 for "a" and its NUL, 3 for the pair and its NUL, 8 for the
  // third name and its NUL, and 1 for the closing NUL. That makes 20 + 28 = 48.
  EXPECT_EQ(block.size(), 20u + 2 * (2 + 3 + 8 + 1));
  EXPECT_EQ(file_list_names(block), (std::vector<std::string>{"a", "\xF0\x9D\x84\x9E", "rel\\x y"}));
}

// Reading never passes the block's end. A missing closing NUL still gives the names, and a name
// cut off by the end or an odd trailing byte is dropped. Offset 24 skips four filler bytes, and
// fWide 0 reads one byte per character.
TEST(DropFilesBlock, ReadingStopsAtAnEmptyNameAndAtTheEndOfTheBlock) {
  struct Case {
    const char* name;
    Bytes block;
    std::vector<std::string> names;
  } cases[] = {
      {"an empty name ends the list", file_list_block({"a", "", "b"}), {"a"}},
      {"no names", file_list_block({}), {}},
      {"shorter than the header", Bytes(19, 0), {}},
      {"the list's offset past the end", block_of(40, 1, utf16_bytes(u"a\0\0")), {}},
      {"a list without its final NUL", block_of(20, 1, utf16_bytes(std::u16string(u"a\0b\0", 4))), {"a", "b"}},
      {"a name cut off by the end", block_of(20, 1, utf16_bytes(std::u16string(u"a\0bc", 4))), {"a"}},
      {"an odd byte at the end", [] { auto b = block_of(20, 1, utf16_bytes(std::u16string(u"a\0", 2))); b.push_back('x'); return b; }(), {"a"}},
      {"a list further on", block_of(24, 1, [] { Bytes l = {9, 9, 9, 9}; for (auto b : utf16_bytes(std::u16string(u"z\0\0", 3))) l.push_back(b); return l; }()), {"z"}},
      {"a narrow list", block_of(20, 0, {'a', 'b', 0, 0xE9, 0, 0}), {"ab", "\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_list_names(c.block), c.names) << c.name;
}

// Each unpaired surrogate, whether alone, reversed or at the end, becomes one U+FFFD and its name
// stays listed.
TEST(DropFilesBlock, UnpairedSurrogatesAreReplacedAndNothingIsSkipped) {
  const std::u16string list[] = {
      std::u16string(u"a\xD800" u"b"),          // a high surrogate alone
      std::u16string(u"\xDC00"),                // a low one alone
      std::u16string(u"\xDC00\xD800"),          // the wrong way round
      std::u16string(u"x\xD834\xDD1E" u"y"),    // a pair stays
      std::u16string(u"end\xD83D"),             // a high one at the end
  };
  const Bytes block = build_drop_files_block({std::begin(list), std::end(list)});
  EXPECT_THAT(file_list_names(block),
              ElementsAre("a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD", "x\xF0\x9D\x84\x9Ey",
                          "end\xEF\xBF\xBD"));
}

// file_list_names keeps at most 100 names by default, in their order; passing 150 reads all of
// them.
TEST(DropFilesBlock, AtMostAHundredNamesInTheirOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) paths.push_back("/f/" + std::to_string(i));
  auto names = file_list_names(file_list_block(paths));
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(names, std::vector<std::string>(paths.begin(), paths.begin() + 100));
  EXPECT_EQ(file_list_names(file_list_block(paths), 150).size(), 150u);
  // The reader stops at the limit: names past it are never decoded.
  DropFilesReader reader(file_list_block(paths), 3);
  ASSERT_EQ(reader.count(), 3u);
  EXPECT_TRUE(reader.name(2) == u"/f/2");
}

// Each byte that starts no well-formed sequence becomes one U+FFFD, so the truncated sequence at
// the end gives one.
TEST(Utf16, RoundTripsAndReplacesIllFormedUtf8) {
  EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xF0\x9F\x8E\x89"), std::u16string(u"a\u00E9\U0001F389"));
  EXPECT_EQ(utf16_to_utf8(u"a\u00E9\U0001F389"), "a\xC3\xA9\xF0\x9F\x8E\x89");
  EXPECT_EQ(utf8_to_utf16("\xFF" "a\xC3"), std::u16string(u"\uFFFDa\uFFFD"));
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), std::u16string(u"\uFFFD\uFFFD\uFFFD"));  // an encoded surrogate
}

// ------------------------------------------------------------ the open loop

TEST(OpenClipboard, TenTriesWithTwentyMillisecondsAfterEach) {
  // Held elsewhere for good, the open fails after 10 tries spaced at least kClipboardRetryDelay
  // apart.
  test::FakeClipboard clipboard;
  clipboard.hold_open_elsewhere(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(open_clipboard(clipboard));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  auto tries = clipboard.open_tries();
  ASSERT_EQ(tries.size(), 10u);
  for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], kClipboardRetryDelay) << i;
  EXPECT_GE(elapsed, 10 * kClipboardRetryDelay);  // the tenth failure is followed by its sleep too

  // Three busy opens, then the fourth try succeeds and no more are made.
  test::FakeClipboard busy_for_a_while;
  busy_for_a_while.fail_next_opens(3);
  EXPECT_TRUE(open_clipboard(busy_for_a_while));
  EXPECT_EQ(busy_for_a_while.open_tries().size(), 4u);
  EXPECT_THAT(busy_for_a_while.calls(), ElementsAre("open:busy", "open:busy", "open:busy", "open"));
}

// ------------------------------------------------------------ the workers

class ClipboardWorkerTest : public test::FileExchangeTest {
 protected:
  // The workers and the test share this fake, so they see one content and one call log.
  test::FakeClipboard& clipboard = f.platform.clipboard_fake;

  // Each worker is called on the calling thread, so the checks that follow see what it did.
  void read(Json id) { read_clipboard_files_worker(ClipboardFilesJob{f.app, std::move(id)}); }
  void write(std::vector<std::string> paths, Json id) {
    set_clipboard_files_worker(ClipboardSetFilesJob{f.app, std::move(paths), std::move(id)});
  }
};

// Each read answers with one line and echoes its request id, whatever its JSON type. No file list,
// a busy clipboard, or an offered list without a block all answer with empty paths. 150 names come
// back as the first 100.
TEST_F(ClipboardWorkerTest, ReadingAnswersOnceWithTheNamesOrNone) {
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("C:\\f" + std::to_string(i));
  run([&] {
    read("c1");  // no file list: the clipboard is not opened
    EXPECT_THAT(clipboard.calls(), ElementsAre("has_file_list"));

    clipboard.put(file_list_block({"C:\\a.txt", "/b c"}));
    read(7);
    clipboard.put(file_list_block(many));
    read(Json{{"x", 1}});
    EXPECT_EQ(clipboard.calls().back(), "close");
    EXPECT_EQ(clipboard.calls().rbegin()[1], "file_list:100");  // the facility reads no more than that
    clipboard.hold_open_elsewhere(true);
    // Busy: the worker gives up after its open retries and still answers, with no paths.
    read(nullptr);
    clipboard.hold_open_elsewhere(false);
    // Offered, but the owner hands over no block.
    clipboard.put(std::nullopt);
    clipboard.offer_file_list(true);
    read("gone");
    // A read whose data fetch failed still closes the clipboard it opened.
    EXPECT_FALSE(clipboard.is_open());
  });
  auto lines = replies();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"paths":[],"requestId":"c1","type":"clipboard-files"})");
  EXPECT_EQ(lines[1], R"({"paths":["C:\\a.txt","/b c"],"requestId":7,"type":"clipboard-files"})");
  auto hundred = parse_json_text(lines[2]);
  ASSERT_TRUE(hundred.ok());
  EXPECT_EQ((*hundred)["paths"].get<std::vector<std::string>>(), std::vector<std::string>(many.begin(), many.begin() + 100));
  EXPECT_EQ((*hundred)["requestId"], Json({{"x", 1}}));
  EXPECT_EQ(lines[3], R"({"paths":[],"requestId":null,"type":"clipboard-files"})");
  EXPECT_EQ(lines[4], R"({"paths":[],"requestId":"gone","type":"clipboard-files"})");
}

// ok is false for an empty list, a clipboard that stays busy, or refused data. The busy case
// leaves the earlier content as it was.
TEST_F(ClipboardWorkerTest, WritingAnswersOnceAndLeavesTheClipboardAloneOnFailure) {
  const Bytes before = file_list_block({"kept"});
  run([&] {
    clipboard.put(before);
    write({}, "empty");  // nothing to write: the clipboard is not even opened
    EXPECT_THAT(clipboard.calls(), IsEmpty());
    clipboard.hold_open_elsewhere(true);
    write({"a"}, "busy");
    EXPECT_EQ(clipboard.content(), before);
    clipboard.hold_open_elsewhere(false);
    write({"C:\\a.txt", "b \xC3\xA9"}, nullptr);
    EXPECT_EQ(clipboard.content(), file_list_block({"C:\\a.txt", "b \xC3\xA9"}));
    // An empty path ends the list for every reader, yet the write took place.
    write({"a", "", "b"}, "gap");
    EXPECT_EQ(clipboard.content(), file_list_block({"a", "", "b"}));
    EXPECT_THAT(file_list_names(*clipboard.content()), ElementsAre("a"));
    clipboard.refuse_data(true);
    write({"x"}, 3);
    EXPECT_FALSE(clipboard.is_open());
  });
  EXPECT_THAT(replies(), ElementsAre(R"({"ok":false,"requestId":"empty","type":"clipboard-set-files"})",
                                     R"({"ok":false,"requestId":"busy","type":"clipboard-set-files"})",
                                     R"({"ok":true,"requestId":null,"type":"clipboard-set-files"})",
                                     R"({"ok":true,"requestId":"gap","type":"clipboard-set-files"})",
                                     R"({"ok":false,"requestId":3,"type":"clipboard-set-files"})"));
}

// The driver holds the clipboard for three retry delays, well within open_clipboard's ten tries.
// So the four workers, reading on odd i and writing on even, log busy opens and still succeed.
TEST_F(ClipboardWorkerTest, WorkersAtTheSameTimeTakeTurnsAtTheClipboard) {
  clipboard.put(file_list_block({"x"}));
  run([&] {
    ASSERT_TRUE(clipboard.open());  // this thread holds it for a while, as another program would
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&, i] { i % 2 ? read(i) : write({"p" + std::to_string(i)}, i); });
    }
    std::this_thread::sleep_for(3 * kClipboardRetryDelay);
    clipboard.close();
    for (auto& w : workers) w.join();
  });
  EXPECT_THAT(clipboard.calls(), ::testing::Contains("open:busy"));
  auto lines = replies();
  ASSERT_EQ(lines.size(), 4u);
  // No line may be a failed write or an empty read: a read finds either the starting "x" or a path
  // that a writer put there.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("\"ok\":false"), std::string::npos) << line;  // nobody gave up
    EXPECT_EQ(line.find("\"paths\":[]"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velloran
