/*
 * Tests the service reader's three stages: LineReader turning a byte stream into lines,
 * strip_line_end trimming one line ending, and parse_service_request mapping a line to a typed
 * request or to nothing. ScriptedInput stands in for InputStream by replaying a queue of read
 * results with their data, so a test can split writes anywhere, insert interrupted or failed
 * reads, and check the largest buffer the reader ever offers. all_lines drains a LineReader over
 * such a script, and the case tables compare the lines or parses that come out.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "service/reader.h"

namespace velloran {
namespace {

// Replays a script of reads.
class ScriptedInput final : public InputStream {
 public:
  // The two queues run in step: each Data result owns the chunk at the front of chunks, while
  // other kinds own no chunk.
  explicit ScriptedInput(std::deque<ReadResult> reads, std::deque<std::string> chunks)
      : reads_(std::move(reads)), chunks_(std::move(chunks)) {}

  // One Data result per write; read ignores the size stored here and returns the count it actually
  // copied.
  static ScriptedInput of(std::vector<std::string> writes) {
    std::deque<ReadResult> reads;
    std::deque<std::string> chunks;
    for (auto& w : writes) {
      reads.push_back({ReadResult::Kind::Data, w.size(), ""});
      chunks.push_back(w);
    }
    return ScriptedInput(std::move(reads), std::move(chunks));
  }

  // A Data entry stays at the front until its chunk is used up, so a chunk bigger than the buffer
  // is served over several reads; an empty queue answers End, which ends the reader.
  ReadResult read(std::span<char> buffer) override {
    ++reads_done;
    if (reads_.empty()) return {ReadResult::Kind::End, 0, ""};
    ReadResult r = reads_.front();
    if (r.kind != ReadResult::Kind::Data) {
      reads_.pop_front();
      return r;
    }
    std::string& chunk = chunks_.front();
    std::size_t n = std::min(buffer.size(), chunk.size());
    chunk.copy(buffer.data(), n);
    chunk.erase(0, n);
    // Recorded only on Data reads, where the buffer is used.
    max_request = std::max(max_request, buffer.size());
    if (chunk.empty()) {
      chunks_.pop_front();
      reads_.pop_front();
    }
    return {ReadResult::Kind::Data, n, ""};
  }

  // Counts every call, including those that answer End.
  int reads_done = 0;
  std::size_t max_request = 0;

 private:
  std::deque<ReadResult> reads_;
  std::deque<std::string> chunks_;
};

// Stops at the first empty optional from next; after a Failed read the reader yields nothing more.
std::vector<std::string> all_lines(InputStream& input) {
  LineReader reader(input);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  return lines;
}

TEST(LineReader, GathersLinesAcrossWrites) {
  // The case named "longer than the buffer" uses 20000 bytes so the reader must join several reads
  // into one line.
  const std::string big(20000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  } cases[] = {
      {"split over writes", {"{\"type\":", "\"title\"}", "\n"}, {"{\"type\":\"title\"}\n"}},
      {"two in one write", {"a\nb\n"}, {"a\n", "b\n"}},
      {"last line without a line feed", {"a\nb"}, {"a\n", "b"}},
      {"longer than the buffer", {big + "\n"}, {big + "\n"}},
      {"crlf kept for the parser to strip", {"a\r\n"}, {"a\r\n"}},
      {"blank lines are lines", {"\n\n"}, {"\n", "\n"}},
      {"nothing at all", {}, {}},
  };
  for (auto& c : cases) {
    auto input = ScriptedInput::of(c.writes);
    EXPECT_EQ(all_lines(input), c.lines) << c.name;
    // The reader never offers a buffer larger than kServiceReadBufferSize, even for the 20000-byte
    // line.
    EXPECT_LE(input.max_request, kServiceReadBufferSize) << c.name;
  }
}

TEST(LineReader, RepeatsInterruptedReadsAndDropsTheLineOnFailure) {
  // The Interrupted read between "ab" and "c\n" is retried, so the two pieces join into one line.
  ScriptedInput interrupted({{ReadResult::Kind::Data, 2, ""}, {ReadResult::Kind::Interrupted, 0, ""},
                             {ReadResult::Kind::Data, 2, ""}},
                            {"ab", "c\n"});
  EXPECT_EQ(all_lines(interrupted), std::vector<std::string>{"abc\n"});

  // After Failed, the unfinished "h" is dropped and "z\n" is never requested.
  ScriptedInput failed({{ReadResult::Kind::Data, 4, ""}, {ReadResult::Kind::Failed, 0, "broken"},
                        {ReadResult::Kind::Data, 2, ""}},
                       {"ok\nh", "z\n"});
  EXPECT_EQ(all_lines(failed), std::vector<std::string>{"ok\n"});  // "h" is dropped and nothing after is read
}

// Only one line feed, plus at most one carriage return just before it, is removed.
TEST(StripLineEnd, RemovesOneLineFeedAndOneCarriageReturn) {
  EXPECT_EQ(strip_line_end("a\r\n"), "a");
  EXPECT_EQ(strip_line_end("a\n"), "a");
  EXPECT_EQ(strip_line_end("a\r\r\n"), "a\r");
  EXPECT_EQ(strip_line_end("a\r"), "a\r");  // a carriage return only counts before a line feed
  EXPECT_EQ(strip_line_end("a"), "a");
}

// nested(3) gives "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The type must match exactly, with no case change, padding, leading byte-order mark or trailing
// text, and each type's required member must have the right kind.
TEST(ParseServiceRequest, SkipsLinesThatAreNotRequests) {
  const std::string skipped[] = {
      "",
      "   ",
      "not json",
      "[1,2]",
      "\"ready\"",
      "{\"type\":5}",
      "{\"type\":\"READY\"}",
      "{\"type\":\"ready \"}",
      "{\"main\":\"x\"}",
      "{\"type\":\"unknown\"}",
      "\xEF\xBB\xBF{\"type\":\"ready\"}",  // a byte-order mark
      "{\"type\":\"ready\"} x",
      "{\"type\":\"title\"}",
      "{\"type\":\"title\",\"title\":3}",
      "{\"type\":\"reveal\",\"path\":null}",
      "{\"type\":\"open-file\"}",
      "{\"type\":\"recycle-file\",\"path\":[]}",
      "{\"type\":\"open-url\",\"url\":7}",
      "{\"type\":\"open-url\",\"url\":\"example.com\"}",  // no scheme: not an absolute URL
      "{\"type\":\"open-url\",\"url\":\"\"}",
      "{\"type\":\"drag-files\",\"paths\":\"a\"}",
      "{\"type\":\"drag-files\",\"paths\":[1,null,{}]}",
      "{\"type\":\"drag-files\"}",
      "{\"type\":\"pick-files\",\"requestId\":7}",
      "{\"type\":\"pick-files\"}",
  };
  for (const auto& line : skipped) EXPECT_FALSE(parse_service_request(line).has_value()) << line;
  EXPECT_FALSE(parse_service_request("{\"a\":" + nested(127) + ",\"type\":\"ready\"}").has_value());
}

TEST(ParseServiceRequest, ReadsTheMembersOfEachType) {
  auto ready = parse_service_request("{\"type\":\"ready\"}");
  ASSERT_TRUE(ready);
  // main falls back to "" when it is absent or not text.
  EXPECT_EQ(std::get<ReadyRequest>(*ready).main, "");
  EXPECT_EQ(std::get<ReadyRequest>(*parse_service_request("{\"type\":\"ready\",\"main\":7}")).main, "");
  EXPECT_EQ(std::get<ReadyRequest>(*parse_service_request("{\"type\":\"ready\",\"main\":\"http://a/\"}")).main,
            "http://a/");

  // The last of a repeated key counts, the type's too.
  auto title = parse_service_request("{\"type\":\"title\",\"title\":\"a\",\"title\":\"b\"}");
  EXPECT_EQ(std::get<TitleRequest>(*title).title, "b");
  auto retyped = parse_service_request("{\"type\":\"ready\",\"title\":\"\",\"type\":\"title\"}");
  EXPECT_EQ(std::get<TitleRequest>(*retyped).title, "");

  auto url = parse_service_request("{\"type\":\"open-url\",\"url\":\"HTTPS://Example.COM\"}");
  // The URL is normalized: scheme and host are lowercased and the empty path becomes "/".
  EXPECT_EQ(std::get<OpenUrlRequest>(*url).url.href(), "https://example.com/");
  EXPECT_TRUE(std::holds_alternative<OpenUrlRequest>(*parse_service_request(
      "{\"type\":\"open-url\",\"url\":\"mailto:a@b.c\"}")));  // parses; dropped later as no web link

  auto drag = parse_service_request("{\"type\":\"drag-files\",\"paths\":[\"a\",1,\"b\"]}");
  // Non-text entries are dropped and the texts keep their order.
  EXPECT_EQ(std::get<DragFilesRequest>(*drag).paths, (std::vector<std::string>{"a", "b"}));

  auto clip = parse_service_request("{\"type\":\"clipboard-files\",\"requestId\":7}");
  // requestId is kept as any JSON value; when absent it becomes null.
  EXPECT_EQ(std::get<ClipboardFilesRequest>(*clip).request_id, Json(7));
  auto clip_null = parse_service_request("{\"type\":\"clipboard-files\"}");
  EXPECT_TRUE(std::get<ClipboardFilesRequest>(*clip_null).request_id.is_null());

  auto set = parse_service_request("{\"type\":\"clipboard-set-files\",\"requestId\":\"s\"}");
  // Missing paths parse as an empty list; dispatch then answers ok false, as in the dispatch test.
  EXPECT_TRUE(std::get<ClipboardSetFilesRequest>(*set).paths.empty());

  auto snap = parse_service_request("{\"type\":\"browser-snap\",\"mode\":1,\"browserId\":\"t1\"}");
  auto& s = std::get<SnapRequest>(*snap);
  // A mode that is not text falls back to "visible".
  EXPECT_EQ(s.mode, "visible");
  EXPECT_EQ(s.browser_id, "t1");
  EXPECT_TRUE(s.request_id.is_null());

  auto browser = parse_service_request("{\"type\":\"browser\",\"action\":\"x\"}");
  // The whole message is kept, including its type member.
  EXPECT_EQ(std::get<BrowserRequest>(*browser).message["action"], "x");
  EXPECT_EQ(std::get<BrowserRequest>(*browser).message["type"], "browser");

  EXPECT_TRUE(std::holds_alternative<PickFilesRequest>(
      *parse_service_request("{\"type\":\"pick-files\",\"requestId\":\"p\"}")));
  // Whitespace around the object is allowed.
  EXPECT_TRUE(std::holds_alternative<AttentionRequest>(*parse_service_request(" {\"type\":\"attention\"}\t")));
  EXPECT_TRUE(parse_service_request("{\"a\":" + nested(126) + ",\"type\":\"attention\"}").has_value());
}

}  // namespace
}  // namespace velloran
