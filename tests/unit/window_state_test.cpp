/*
 * Checks how window state is kept between runs. The file is a JSON object that maps labels to
 * ten-field records, written in one fixed form and read from either an object or a ten-value
 * array. A record is put back onto a new window against a list of monitors, and it is refreshed
 * from the window's queries and from its Moved and Resized events in a `WindowStateTracker`. The
 * facility ties these together in a fake application: it loads the file at start, then restores or
 * records each window when it is created. It follows the window's events, refreshes on a close
 * request and at exit, and writes the file at exit through a file with ".tmp" appended to its
 * name.
 */
#include "main/window_state.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace velloran {
namespace {

using test::FakeApp;
using test::FakePlatform;
using test::FakeWindow;

// Positional fields in file order. `visible`, `decorated` and `fullscreen` keep the
// `SavedWindowState` defaults, which the accepted-variants test shows are true, true and false.
SavedWindowState record(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y, std::int32_t px = 0,
                        std::int32_t py = 0, bool maximized = false) {
  SavedWindowState r;
  r.width = w;
  r.height = h;
  r.x = x;
  r.y = y;
  r.prev_x = px;
  r.prev_y = py;
  r.maximized = maximized;
  return r;
}

// A record's members, in field order, for readable failure messages.
std::string show(const SavedWindowState& r) {
  // Comparing these strings instead of the records makes a failing EXPECT print both records in
  // full.
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "@" + std::to_string(r.x) + "," +
         std::to_string(r.y) + " prev " + std::to_string(r.prev_x) + "," + std::to_string(r.prev_y) +
         (r.maximized ? " max" : "") + (r.visible ? " vis" : "") + (r.decorated ? " dec" : "") +
         (r.fullscreen ? " full" : "");
}

// 1200x800 is the size the fake window reports, so a record taken from a fresh window reads
// `record(1200, 800, ...)`.
WindowSettings settings_of(const std::string& label, double width = 1200, double height = 800) {
  WindowSettings s;
  s.label = label;
  s.width = width;
  s.height = height;
  return s;
}

// The commands a window received, without its queries.
std::vector<std::string> commands(const FakeWindow& window) {
  // Each call is logged as text such as "set_outer_position:100,50". Only names starting with
  // "set_", plus "maximize", are kept, so the query calls made during a restore do not appear in
  // expectations.
  std::vector<std::string> out;
  for (const auto& call : window.calls()) {
    if (call.starts_with("set_") || call == "maximize") out.push_back(call);
  }
  return out;
}

Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  Monitor m;
  m.area = {x, y, w, h};
  // The work area equals the whole monitor unless a test narrows it.
  m.work_area = m.area;
  return m;
}

MonitorQuery monitors_of(std::vector<Monitor> list) {
  // The list is copied into the lambda, so each call returns the same monitors however often a
  // restore asks.
  return [list] { return Result<std::vector<Monitor>>(list); };
}

// The exact text the writer produces: two-space indents, a fixed field order and no final line
// feed. The values sit at the edges of their ranges (height at u32 max, prev_x and prev_y at the
// i32 limits, a negative x), so both writing and reading must carry the full ranges.
const char* const kMainFile =
    "{\n"
    "  \"main\": {\n"
    "    \"width\": 1456,\n"
    "    \"height\": 4294967295,\n"
    "    \"x\": -1920,\n"
    "    \"y\": 38,\n"
    "    \"prev_x\": 2147483647,\n"
    "    \"prev_y\": -2147483648,\n"
    "    \"maximized\": true,\n"
    "    \"visible\": true,\n"
    "    \"decorated\": false,\n"
    "    \"fullscreen\": true\n"
    "  }\n"
    "}";

SavedWindowState main_file_record() {
  SavedWindowState r = record(1456, std::numeric_limits<std::uint32_t>::max(), -1920, 38,
                              std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), true);
  // Differ from the defaults, so these two fields are seen to round-trip rather than being filled
  // in by default.
  r.decorated = false;
  r.fullscreen = true;
  return r;
}

// ---------------------------------------------------------------- the file form

TEST(WindowStateFile, OneWindowIsFourteenLinesWithoutFinalLineFeed) {
  const std::string text = serialize_window_states({{"main", main_file_record()}});
  EXPECT_EQ(text, kMainFile);
  // Fourteen lines but thirteen line feeds, because the closing brace ends the text with nothing
  // after it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

TEST(WindowStateFile, EmptyMapIsTwoBraces) { EXPECT_EQ(serialize_window_states({}), "{}"); }

TEST(WindowStateFile, SeveralWindowsAreSeparatedByCommas) {
  // A label holding a quote must come out escaped. The searched text checks that the first record
  // closes with "}," and that the next key starts on the following line.
  const WindowStates states{{"a", record(1, 2, 3, 4)}, {"b\"c", record(5, 6, 7, 8)}};
  const std::string text = serialize_window_states(states);
  EXPECT_NE(text.find("  },\n  \"b\\\"c\": {\n"), std::string::npos) << text;
  EXPECT_EQ(parse_window_state_file(text), states);
}

TEST(WindowStateFile, ReadsWhatItWrites) {
  EXPECT_EQ(parse_window_state_file(kMainFile), (WindowStates{{"main", main_file_record()}}));
}

// A record's ten fields with one replaced (or removed with an empty value).
std::string main_with(const std::string& field, const std::string& value) {
  // The values give `record(10, 20, 30, 40, 50, 60)` with the default flags. A field named by
  // `field` takes `value`, and an empty value leaves the field out. Passing "" as the field
  // changes nothing, and a value may carry extra text such as ", \"x\": 30" to add fields after
  // it.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"width", "10"},       {"height", "20"},     {"x", "30"},         {"y", "40"},
      {"prev_x", "50"},      {"prev_y", "60"},     {"maximized", "false"}, {"visible", "true"},
      {"decorated", "true"}, {"fullscreen", "false"}};
  std::string out = "{\"main\": {";
  bool first = true;
  for (auto& [name, v] : fields) {
    const std::string& use = name == field ? value : v;
    if (use.empty()) continue;
    if (!first) out += ", ";
    first = false;
    out += "\"" + name + "\": " + use;
  }
  return out + "}}";
}

TEST(WindowStateFile, RejectedFiles) {
  const std::string good = main_with("", "");
  ASSERT_TRUE(parse_window_state_file(good)) << good;
  // In the cases, `substr(10)` drops the prefix `{"main": {` so a record can be rebuilt with a
  // field in front. `good.substr(9, good.size() - 10)` keeps the inner record from its brace
  // through its own closing brace, without the outer one. Whole numbers must have no fraction or
  // exponent and must fit the field's type. An array must hold exactly ten values, with booleans
  // in the last four places. One bad record rejects the whole file.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"missing fullscreen", main_with("fullscreen", "")},
      {"negative width", main_with("width", "-1")},
      {"fraction", main_with("width", "1.5")},
      {"whole number with fraction", main_with("height", "20.0")},
      {"exponent", main_with("x", "1e2")},
      {"width above u32", main_with("width", "4294967296")},
      {"x above i32", main_with("x", "2147483648")},
      {"y below i32", main_with("y", "-2147483649")},
      {"number beyond 64 bits", main_with("prev_x", "99999999999999999999")},
      {"duplicate field", "{\"main\": {\"width\": 7, " + main_with("", "").substr(10)},
      {"duplicate field after the others", main_with("fullscreen", "false, \"x\": 30")},
      {"trailing garbage", good + " x"},
      {"a second value", good + "{}"},
      {"boolean as number", main_with("maximized", "1")},
      {"number as text", main_with("x", "\"30\"")},
      {"null", main_with("visible", "null")},
      {"object as a known field", main_with("decorated", "{}")},
      {"array of 9 values", "{\"main\": [1, 2, 3, 4, 5, 6, false, true, true]}"},
      {"array of 11 values", "{\"main\": [1, 2, 3, 4, 5, 6, false, true, true, false, 0]}"},
      {"array with a wrong type", "{\"main\": [1, 2, 3, 4, 5, 6, 0, true, true, false]}"},
      {"record as text", "{\"main\": \"x\"}"},
      {"top level array", "[" + good + "]"},
      {"empty text", ""},
      {"blank text", " \n"},
      {"byte order mark", "\xEF\xBB\xBF" + good},
      {"comment", "/* saved */" + good},
      {"unterminated", good.substr(0, good.size() - 1)},
      {"a good record beside a bad one", "{\"a\": " + good.substr(9, good.size() - 10) + ", \"b\": 3}"},
  };
  for (const auto& c : cases) {
    // Parsing returns something testable as false on failure. The message names the case and shows
    // its text.
    EXPECT_FALSE(parse_window_state_file(c.text)) << c.what << ": " << c.text;
  }
}

TEST(WindowStateFile, AcceptedVariants) {
  // This record is what `main_with("", "")` describes, so the compact form and the writer's form
  // both match it.
  const WindowStates main{{"main", record(10, 20, 30, 40, 50, 60)}};
  const struct {
    const char* what;
    std::string text;
    WindowStates expected;
  } cases[] = {
      {"the writer's form", serialize_window_states(main), main},
      {"compact", main_with("", ""), main},
      {"fields reordered",
       "{\"main\":{\"fullscreen\":false,\"y\":40,\"decorated\":true,\"prev_y\":60,\"visible\":true,"
       "\"maximized\":false,\"prev_x\":50,\"x\":30,\"height\":20,\"width\":10}}",
       main},
      {"unknown scalar field", main_with("x", "30, \"opacity\": 0.5"), main},
      {"unknown nested field whose keys repeat known names",
       main_with("x", "30, \"extra\": {\"width\": \"no\", \"list\": [{\"x\": null}, [1.5]]}"), main},
      {"array form", "{\"main\": [10, 20, 30, 40, 50, 60, false, true, true, false]}", main},
      {"every kind of JSON whitespace", "\t{\r\n\"main\" :\n[ 10 ,20,30,40,50,60,false,true,true,false ]\r}\n\t ",
       main},
      {"escaped field name", main_with("width", "").replace(10, 0, "\"w\\u0069dth\": 10, "), main},
      {"no windows", "{}", {}},
      {"minus zero", main_with("x", "-0"), {{"main", record(10, 20, 0, 40, 50, 60)}}},
      {"range limits", main_with("width", "4294967295"),
       {{"main", record(std::numeric_limits<std::uint32_t>::max(), 20, 30, 40, 50, 60)}}},
      {"two windows, array and object",
       "{\"b\": [1, 2, -3, -4, 0, 0, true, true, true, false], \"a\": " + main_with("", "").substr(9),
       {{"a", record(10, 20, 30, 40, 50, 60)}, {"b", record(1, 2, -3, -4, 0, 0, true)}}},
  };
  // Unknown fields are skipped whatever they hold, including nested keys that repeat known names,
  // which count neither as duplicates nor as typed fields. The size is checked first, so a stray
  // extra label fails even when every expected one matches.
  for (const auto& c : cases) {
    auto parsed = parse_window_state_file(c.text);
    ASSERT_TRUE(parsed) << c.what << ": " << c.text;
    ASSERT_EQ(parsed->size(), c.expected.size()) << c.what;
    for (const auto& [label, r] : c.expected) {
      ASSERT_TRUE(parsed->contains(label)) << c.what << ": " << label;
      EXPECT_EQ(show(parsed->at(label)), show(r)) << c.what;
    }
  }
}

// ---------------------------------------------------------------- restore

struct RestoreTest : ::testing::Test {
  FakeWindow window{settings_of("main", 1200, 800)};
  WindowStates cache;
};

// A maximized record is moved to `prev_x`/`prev_y`, the position it had before maximizing, then
// sized, and maximize comes last. Whether to move at all is tested at the record's own x/y corner:
// at 5000,5000 that corner is on no monitor, so there is no move even though 300,200 is.
TEST_F(RestoreTest, RecordIsMovedSizedAndMaximizedAsSaved) {
  const struct {
    const char* what;
    SavedWindowState r;
    std::vector<std::string> expected;
  } cases[] = {
      {"on a monitor, not maximized", record(1000, 700, 100, 50),
       {"set_outer_position:100,50", "set_inner_size:1000,700"}},
      {"maximized: to the previous position, then maximized", record(1000, 700, -8, -8, 300, 200, true),
       {"set_outer_position:300,200", "set_inner_size:1000,700", "maximize"}},
      // The previous position lies on the monitor, the saved rectangle does not.
      {"maximized: tested at its own corner, not the previous one", record(1000, 700, 5000, 5000, 300, 200, true),
       {"set_inner_size:1000,700", "maximize"}},
  };
  for (const auto& c : cases) {
    FakeWindow w{settings_of("main", 1200, 800)};
    WindowStates states{{"main", c.r}};
    ASSERT_TRUE(restore_window_state(w, states, monitors_of({monitor(0, 0, 1920, 1080)}))) << c.what;
    EXPECT_EQ(commands(w), c.expected) << c.what;
    // Restoring reads the record and never rewrites it.
    EXPECT_EQ(show(states["main"]), show(c.r)) << c.what;
  }
}

// The window is moved when any of its four corners, found as x plus width and y plus height, lies
// on a monitor. For `record(800, 600, -800, 100)` the top-right corner has x = 0, on the first
// monitor's left edge, so it counts. Width 799 puts that corner at x = -1, outside. The second
// monitor spans x 1920 to 3200 and y -200 to 824, so a bottom edge at -251 + 50 = -201 misses it,
// and x = 3200 is its excluded right edge.
TEST_F(RestoreTest, CornerTest) {
  // Left and top edges of a monitor are inside it, right and bottom edges are not.
  const std::vector<Monitor> monitors = {monitor(0, 0, 1920, 1080), monitor(1920, -200, 1280, 1024)};
  const struct {
    const char* what;
    SavedWindowState r;
    bool moved;
  } cases[] = {
      {"inside", record(800, 600, 10, 10), true},
      {"top-right corner on the left edge", record(800, 600, -800, 100), true},
      {"one pixel short of the left edge", record(799, 600, -800, 100), false},
      {"bottom-left corner on the top edge", record(800, 800, 100, -800), true},
      {"top-left corner on the bottom edge", record(800, 600, 100, 1080), false},
      {"only the bottom-right corner inside", record(800, 600, -799, -599), true},
      {"second monitor in the list", record(800, 600, 3000, -150), true},
      {"above the second monitor only", record(100, 50, 3000, -251), false},
      {"right of everything", record(800, 600, 3200, 0), false},
  };
  for (const auto& c : cases) {
    FakeWindow w{settings_of("main")};
    WindowStates states{{"main", c.r}};
    ASSERT_TRUE(restore_window_state(w, states, monitors_of(monitors))) << c.what;
    const auto cmds = commands(w);
    const std::string size_cmd = "set_inner_size:" + std::to_string(c.r.width) + "," + std::to_string(c.r.height);
    // When moved, the position is set before the size. Otherwise only the size is sent.
    if (c.moved) {
      EXPECT_EQ(cmds, (std::vector<std::string>{"set_outer_position:" + std::to_string(c.r.x) + "," +
                                                    std::to_string(c.r.y),
                                                size_cmd}))
          << c.what;
    } else {
      EXPECT_EQ(cmds, std::vector<std::string>{size_cmd}) << c.what;
    }
  }
}

// A size beyond the monitor is cut to the work area of the monitor the
// window lands on; the position and the maximized state follow the record.
TEST_F(RestoreTest, SizeIsCutToTheWorkAreaOfTheMonitorTheWindowLandsOn) {
  // The second monitor's work area is 1230x1000, smaller than its 1280x1024, so a cut to the work
  // area differs from a cut to the monitor.
  auto with_work_area = [](Monitor m, std::uint32_t w, std::uint32_t h) {
    m.work_area.width = w;
    m.work_area.height = h;
    return m;
  };
  const std::vector<Monitor> monitors = {with_work_area(monitor(0, 0, 1920, 1080), 1920, 1040),
                                         with_work_area(monitor(1920, 0, 1280, 1024), 1230, 1000)};
  const struct {
    const char* what;
    SavedWindowState r;
    PhysicalPosition window_at;  // where the window was created
    std::vector<std::string> expected;
  } cases[] = {
      {"far beyond every monitor", record(32767, 32767, 0, 0), {}, {"set_outer_position:0,0", "set_inner_size:1920,1040"}},
      {"too wide for the second monitor", record(2000, 900, 2000, 50), {},
       {"set_outer_position:2000,50", "set_inner_size:1230,900"}},
      {"maximized: lands at its previous position", record(4000, 3000, 0, 0, 2100, 10, true), {},
       {"set_outer_position:2100,10", "set_inner_size:1230,1000", "maximize"}},
      {"previous position on no monitor: the corner's", record(4000, 3000, 0, 0, -5000, 0, true), {},
       {"set_outer_position:-5000,0", "set_inner_size:1920,1040", "maximize"}},
      {"not moved: where it was created", record(3000, 3000, 9000, 9000), {2000, 100}, {"set_inner_size:1230,1000"}},
      {"not moved, created on no monitor: the first", record(3000, 3000, 9000, 9000), {-9000, 0},
       {"set_inner_size:1920,1040"}},
      {"small enough", record(1200, 1000, 1920, 0), {}, {"set_outer_position:1920,0", "set_inner_size:1200,1000"}},
  };
  for (const auto& c : cases) {
    FakeWindow w{settings_of("main")};
    // An empty position `{}` stands for the creation point in cases that move anyway.
    w.facts.outer_position = c.window_at;
    WindowStates states{{"main", c.r}};
    ASSERT_TRUE(restore_window_state(w, states, monitors_of(monitors))) << c.what;
    EXPECT_EQ(commands(w), c.expected) << c.what;
    EXPECT_EQ(show(states["main"]), show(c.r)) << c.what << ": the record stays as saved";
  }
}

TEST_F(RestoreTest, NoMonitorAtAllKeepsPositionButAppliesSizeAndMaximized) {
  cache["main"] = record(1000, 700, 100, 50, 0, 0, true);
  // With no monitors, no corner can be on one, so there is no move. The size is applied without
  // any cut, and then maximize.
  ASSERT_TRUE(restore_window_state(window, cache, monitors_of({})));
  EXPECT_EQ(commands(window), (std::vector<std::string>{"set_inner_size:1000,700", "maximize"}));
}

// A default-constructed record counts as no record. Both cases store the window's current state,
// its 1200x800 size, 360,140 position and maximized flag, without querying monitors or sending
// commands. `prev` stays 0,0 and the other label is left alone.
TEST_F(RestoreTest, DefaultOrMissingRecordRecordsTheCurrentState) {
  for (bool present : {true, false}) {
    FakeWindow w{settings_of("main", 1200, 800)};
    w.facts.outer_position = {360, 140};
    w.facts.maximized = true;
    WindowStates states;
    if (present) states["main"] = SavedWindowState{};
    states["other"] = record(1, 1, 1, 1);
    bool asked_monitors = false;
    ASSERT_TRUE(restore_window_state(w, states, [&] {
      asked_monitors = true;
      return Result<std::vector<Monitor>>(std::vector<Monitor>{});
    }));
    EXPECT_FALSE(asked_monitors);
    EXPECT_TRUE(commands(w).empty());
    EXPECT_EQ(show(states["main"]), show(record(1200, 800, 360, 140, 0, 0, true))) << present;
    EXPECT_EQ(states.size(), 2u);
  }
}

// A failing monitor query ends the restore before any command and passes its error text on.
TEST_F(RestoreTest, FailuresEndTheRestoreAndKeepWhatWasApplied) {
  cache["main"] = record(1000, 700, 100, 50, 300, 200, true);
  auto failing = [] { return Result<std::vector<Monitor>>(Error{"no monitors"}); };
  auto status = restore_window_state(window, cache, failing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "no monitors");
  EXPECT_TRUE(commands(window).empty());

  FakeWindow w{settings_of("main")};
  // A refused size stops the restore after the move, so maximize is never sent and the move stays
  // in effect.
  w.fail("set_inner_size", "size refused");
  status = restore_window_state(w, cache, monitors_of({monitor(0, 0, 1920, 1080)}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "size refused");
  EXPECT_EQ(commands(w), (std::vector<std::string>{"set_outer_position:300,200", "set_inner_size:1000,700"}));
  EXPECT_EQ(w.facts.outer_position, (PhysicalPosition{300, 200}));

  FakeWindow fresh{settings_of("fresh")};
  // A window with no record is recorded from queries. When its position query fails, the restore
  // fails and nothing is stored under its label.
  fresh.fail("outer_position", "gone");
  ASSERT_FALSE(restore_window_state(fresh, cache, monitors_of({})));
  EXPECT_FALSE(cache.contains("fresh"));
}

// ---------------------------------------------------------------- update

TEST(WindowStateUpdate, RefreshesOnlyANormalWindowsSizeAndPosition) {
  // A normal window takes size and position from its queries while `prev` keeps 7,8. A maximized
  // one only gets the flag set and keeps its normal size and position. A minimized one changes
  // nothing. A zero-width size is not stored, but the position still is.
  const SavedWindowState before = record(1000, 700, 100, 50, 7, 8);
  const struct {
    const char* what;
    bool maximized, minimized;
    PhysicalSize size;
    SavedWindowState expected;
  } cases[] = {
      {"normal", false, false, {1300, 900}, record(1300, 900, 400, 300, 7, 8)},
      {"maximized", true, false, {1920, 1050}, record(1000, 700, 100, 50, 7, 8, true)},
      {"minimized", false, true, {1300, 900}, record(1000, 700, 100, 50, 7, 8)},
      {"empty size kept out", false, false, {0, 900}, record(1000, 700, 400, 300, 7, 8)},
  };
  for (const auto& c : cases) {
    FakeWindow w{settings_of("main")};
    w.facts.maximized = c.maximized;
    w.facts.minimized = c.minimized;
    w.facts.inner_size = c.size;
    w.facts.outer_position = {400, 300};
    SavedWindowState r = before;
    r.decorated = false;  // not the window's to change
    ASSERT_TRUE(update_window_state(w, r)) << c.what;
    SavedWindowState expected = c.expected;
    expected.decorated = false;
    EXPECT_EQ(show(r), show(expected)) << c.what;
  }
}

// A failing state query leaves the record untouched, so the maximized flag is written only after
// both queries succeed.
TEST(WindowStateUpdate, FailingQueriesEndTheUpdate) {
  const SavedWindowState before = record(1000, 700, 100, 50);
  for (const char* op : {"is_maximized", "is_minimized"}) {
    FakeWindow w{settings_of("main")};
    w.facts.maximized = true;
    w.fail(op, "query failed");
    SavedWindowState r = before;
    EXPECT_FALSE(update_window_state(w, r)) << op;
    EXPECT_EQ(show(r), show(before)) << op;
  }
  FakeWindow w{settings_of("main")};
  w.fail("outer_position", "query failed");
  SavedWindowState r = before;
  EXPECT_FALSE(update_window_state(w, r));
  // 1200x800 comes from the window's own size: the size is stored before the position query fails,
  // and x/y keep 100,50.
  EXPECT_EQ(show(r), show(record(1200, 800, 100, 50)));  // the size was stored before the failure
}

// ---------------------------------------------------------------- events

TEST(WindowStateEvents, Guards) {
  // Event builders. Only `kind` and the one payload that kind uses are filled in.
  auto moved = [](std::int32_t x, std::int32_t y) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Moved;
    e.position = {x, y};
    return e;
  };
  auto resized = [](std::uint32_t w, std::uint32_t h) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Resized;
    e.size = {w, h};
    return e;
  };
  const SavedWindowState before = record(1000, 700, 100, 50, 7, 8);
  const struct {
    const char* what;
    WindowEvent event;
    bool restoring, maximized, minimized;
    const char* failing;
    SavedWindowState expected;
  } cases[] = {
      {"move", moved(300, 200), false, false, false, nullptr, record(1000, 700, 300, 200, 100, 50)},
      {"move during a restore", moved(300, 200), true, false, false, nullptr, before},
      {"move while minimized", moved(-32000, -32000), false, false, true, nullptr, before},
      {"move while maximized", moved(-8, -8), false, true, false, nullptr, record(1000, 700, -8, -8, 100, 50)},
      {"move with a failing minimized query", moved(300, 200), false, false, true, "is_minimized",
       record(1000, 700, 300, 200, 100, 50)},
      {"resize", resized(1300, 900), false, false, false, nullptr, record(1300, 900, 100, 50, 7, 8)},
      {"resize during a restore", resized(1300, 900), true, false, false, nullptr, before},
      {"resize while maximized", resized(1920, 1050), false, true, false, nullptr, before},
      {"resize while minimized", resized(160, 28), false, false, true, nullptr, before},
      {"resize with failing queries", resized(1300, 900), false, true, true, "is_maximized", before},
      {"other event", WindowEvent{}, false, false, false, nullptr, before},
  };
  for (const auto& c : cases) {
    FakeWindow w{settings_of("main")};
    w.facts.maximized = c.maximized;
    w.facts.minimized = c.minimized;
    if (c.failing) w.fail(c.failing, "query failed");
    WindowStateTracker tracker;
    // The cache is reached through `lock()`, and the label gets a record before any event is
    // handled.
    tracker.cache.lock()->emplace("main", before);
    tracker.restoring = c.restoring;
    handle_window_event(tracker, w, c.event);
    EXPECT_EQ(show(tracker.cache.lock()->at("main")), show(c.expected)) << c.what;
  }
}

// With both queries failing, both count as false, so the resize is treated as a normal window's
// and stored.
TEST(WindowStateEvents, ResizeWithBothQueriesFailingIsRecorded) {
  FakeWindow w{settings_of("main")};
  w.fail("is_maximized", "query failed");
  w.fail("is_minimized", "query failed");
  WindowStateTracker tracker;
  tracker.cache.lock()->emplace("main", record(1000, 700, 100, 50));
  WindowEvent e;
  e.kind = WindowEvent::Kind::Resized;
  e.size = {1300, 900};
  handle_window_event(tracker, w, e);
  EXPECT_EQ(show(tracker.cache.lock()->at("main")), show(record(1300, 900, 100, 50)));
}

// Events update only existing records. With an empty cache, moves, resizes and close requests add
// nothing.
TEST(WindowStateEvents, NoEventCreatesARecord) {
  FakeWindow w{settings_of("main")};
  WindowStateTracker tracker;
  WindowEvent moved;
  moved.kind = WindowEvent::Kind::Moved;
  WindowEvent resized;
  resized.kind = WindowEvent::Kind::Resized;
  WindowEvent close;
  close.kind = WindowEvent::Kind::CloseRequested;
  for (const auto& e : {moved, resized, close}) handle_window_event(tracker, w, e);
  EXPECT_TRUE(tracker.cache.lock()->empty());
}

// ---------------------------------------------------------------- the facility

// Sees each new window before the window-state facility does.
class BeforeRestore final : public Facility {
 public:
  // The backend is cast to FakeWindow, so this facility works only on the fake platform.
  explicit BeforeRestore(std::function<void(FakeWindow&)> hook) : hook_(std::move(hook)) {}
  void on_window_created(App&, const Window& window) override { hook_(dynamic_cast<FakeWindow&>(window.backend())); }

 private:
  std::function<void(FakeWindow&)> hook_;
};

// An application with the facility, an optional file at start and one monitor.
struct WindowStateApp {
  // make_file, when given, puts something of its own at the file's place.
  explicit WindowStateApp(std::optional<std::string> file = std::nullopt,
                          std::function<void(FakeWindow&)> before_restore = {},
                          std::function<void(const std::filesystem::path&)> make_file = {})
      : fake([&](FakePlatform& platform, AppBuilder& builder) {
          // One 1920x1080 monitor. The file is written in binary, so its bytes match the writer's
          // output with no line-feed translation. `BeforeRestore` is registered before the state
          // facility so its hook runs first on each new window. The builder owns the facility, and
          // `facility` keeps a plain pointer to it for `exit()`.
          platform.monitor_list = {monitor(0, 0, 1920, 1080)};
          if (file) {
            std::filesystem::create_directories(config_dir(platform));
            std::ofstream(config_dir(platform) / kWindowStateFileName, std::ios::binary) << *file;
          }
          if (make_file) {
            std::filesystem::create_directories(config_dir(platform));
            make_file(config_dir(platform) / kWindowStateFileName);
          }
          if (before_restore) builder.plugin(std::make_unique<BeforeRestore>(before_restore));
          auto made = make_window_state_facility(kWindowStateFlags);
          facility = made.get();
          builder.plugin(std::move(made));
        }) {}

  static std::filesystem::path config_dir(FakePlatform& platform) {
    // The result is dereferenced without a check; the fake platform is expected to return a
    // directory here.
    return *platform.app_config_dir(test::test_context().config.identifier);
  }
  std::filesystem::path file_path() { return config_dir(fake.platform) / kWindowStateFileName; }

  std::optional<std::string> file() {
    std::ifstream in(file_path(), std::ios::binary);
    // A missing or unopenable file reads as nullopt. Otherwise the whole file comes back byte for
    // byte.
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<FakeWindow> open(const std::string& label = "main") {
    // Built through the app, so the facilities see the creation. The platform's fake window for
    // the label is returned for driving and inspection.
    auto window = fake.app.build_webview_window(settings_of(label, 1200, 800));
    EXPECT_TRUE(window);
    return fake.platform.window(label);
  }

  // Sends the Exit run event straight to the facility. Tests call it more than once, and each call
  // writes the file again.
  void exit() { facility->on_run_event(fake.app, RunEvent{RunEvent::Kind::Exit, 0}); }

  // Declared before `fake`, so its null initializer runs first and the pointer that `fake`'s
  // constructor sets is not wiped out afterwards.
  Facility* facility = nullptr;
  FakeApp fake;
};

// With no file, the first state is recorded without commands. Each move shifts the old position
// into `prev`: after 100,60 then 120,70, `prev` is 100,60, and the resize between them changes
// only the size.
TEST(WindowStateFacility, NoFileRecordsTheFirstStateAndFollowsTheWindow) {
  WindowStateApp app;
  auto window = app.open();
  EXPECT_TRUE(commands(*window).empty());
  window->move_to({100, 60});
  window->resize_to({1000, 640});
  window->move_to({120, 70});
  app.exit();
  EXPECT_EQ(app.file(), serialize_window_states({{"main", record(1000, 640, 120, 70, 100, 60)}}));
}

TEST(WindowStateFacility, SavedRecordIsAppliedWhenTheWindowIsCreated) {
  WindowStateApp app(serialize_window_states({{"main", record(1000, 700, 40, 30, 250, 150, true)}}));
  auto window = app.open();
  EXPECT_EQ(commands(*window),
            (std::vector<std::string>{"set_outer_position:250,150", "set_inner_size:1000,700", "maximize"}));
}

// Maximized, the record keeps the normal size and the position before; minimized, the last normal values.
TEST(WindowStateFacility, QuitWhileMaximizedOrMinimizedKeepsTheNormalValues) {
  // Maximized, the move to 0,0 is kept with `prev` at 300,200, the 1920x1050 resize is dropped,
  // and exit sets the flag. Minimized, the move and the resize are both dropped, so x/y stay
  // 300,200 with the `prev` 0,0 left by the first move.
  const struct {
    const char* what;
    bool maximized, minimized;
    PhysicalPosition moved_to;
    PhysicalSize resized_to;
    SavedWindowState expected;
  } cases[] = {
      {"maximized", true, false, {0, 0}, {1920, 1050}, record(1200, 800, 0, 0, 300, 200, true)},
      {"minimized", false, true, {-32000, -32000}, {160, 28}, record(1200, 800, 300, 200)},
  };
  for (const auto& c : cases) {
    WindowStateApp app;
    auto window = app.open();
    window->move_to({300, 200});
    window->facts.maximized = c.maximized;
    window->facts.minimized = c.minimized;
    window->move_to(c.moved_to);
    window->resize_to(c.resized_to);
    app.exit();
    EXPECT_EQ(app.file(), serialize_window_states({{"main", c.expected}})) << c.what;
  }
}

TEST(WindowStateFacility, RejectedFileIsIgnoredAndReplacedAtExit) {
  // A record missing `fullscreen` rejects the whole file. The window is treated as new, gets no
  // commands, and its own state replaces the file at exit.
  WindowStateApp app(main_with("fullscreen", ""));
  auto window = app.open();
  EXPECT_TRUE(commands(*window).empty());
  app.exit();
  EXPECT_EQ(app.file(), serialize_window_states({{"main", record(1200, 800, 0, 0)}}));
}

// None of these may throw, block or be read without end: each is no record,
// and the exit writes the window's state in its place where it can.
TEST(WindowStateFacility, UnreadableFileIsNoRecord) {
  namespace fs = std::filesystem;
  // A folder at the file's place cannot be replaced, so it is still a folder after the exit. The
  // large case puts a valid record behind 2 << 20 spaces, whitespace the parser accepts, so only a
  // limit on size turns it away.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool replaced_at_exit;
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
#ifndef _WIN32  // no FIFOs nor /dev/zero in the file system there
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true},
#endif
      {"far too large", [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << std::string(2 << 20, ' ') << main_with("", "");
       }, true},
  };
  for (const auto& c : cases) {
    // Each start runs on its own thread, so a start that blocks on a FIFO or on an endless file
    // shows up as a timeout rather than a hung test run.
    auto loaded = std::async(std::launch::async, [&c] {
      auto app = std::make_unique<WindowStateApp>(std::nullopt, nullptr, c.make);
      auto window = app->open();
      EXPECT_TRUE(commands(*window).empty()) << c.what;
      app->exit();
      return app;
    });
    if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "%s: the start never ended\n", c.what);
      std::abort();  // a reader stuck in the file cannot be stopped otherwise
    }
    // The app comes back from the thread so its file can be read after the exit.
    auto app = loaded.get();
    if (c.replaced_at_exit) {
      EXPECT_EQ(app->file(), serialize_window_states({{"main", record(1200, 800, 0, 0)}})) << c.what;
    } else {
      EXPECT_TRUE(fs::is_directory(app->file_path())) << c.what;
    }
  }
}

TEST(WindowStateFacility, ListensBesideTheWindowsOwnListener) {
  WindowStateApp app;
  auto window = app.open();
  int own_events = 0;
  ASSERT_TRUE(window->add_event_listener([&own_events](const WindowEvent&) { ++own_events; }));
  // Two listeners: the facility's and the test's. Each sees both moves.
  EXPECT_EQ(window->listener_count(), 2u);
  window->move_to({10, 20});
  window->move_to({30, 40});
  window->facts.minimized = true;  // the exit then refreshes nothing but "maximized"
  app.exit();
  EXPECT_EQ(own_events, 2);
  EXPECT_EQ(app.file(), serialize_window_states({{"main", record(1200, 800, 30, 40, 10, 20)}}));
}

TEST(WindowStateFacility, CloseRequestRefreshesTheRecord) {
  WindowStateApp app;
  auto window = app.open();
  // Changed with no events, so only the close request's refresh can pick these values up. The
  // later minimized state leaves them in place at exit.
  window->facts.outer_position = {500, 400};  // moved and resized without events
  window->facts.inner_size = {1100, 750};
  window->request_close();
  window->facts.minimized = true;
  window->facts.outer_position = {-32000, -32000};
  app.exit();
  EXPECT_EQ(app.file(), serialize_window_states({{"main", record(1100, 750, 500, 400)}}));
}

TEST(WindowStateFacility, FailedRestoreKeepsTheRecordAndStillListens) {
  const SavedWindowState saved = record(1000, 700, 40, 30);
  WindowStateApp app(serialize_window_states({{"main", saved}}));
  // With the monitor query failing, the restore sends nothing, and only the facility's listener is
  // registered. The saved record is kept, not replaced by the window's state, so the move to 50,60
  // puts 40,30 into `prev`. Exit then stores the window's unrestored 1200x800 size.
  app.fake.platform.monitors_failure = "no monitors";
  auto window = app.open();
  EXPECT_TRUE(commands(*window).empty());
  EXPECT_EQ(window->listener_count(), 1u);
  window->move_to({50, 60});
  app.exit();
  EXPECT_EQ(app.file(), serialize_window_states({{"main", record(1200, 800, 50, 60, 40, 30)}}));
}

TEST(WindowStateFacility, FailedFirstRecordLeavesTheDefaultRecord) {
  // The failing size query makes the first record fail, leaving a default record in the cache.
  // Removing the failure later lets the second exit refresh it from the window.
  WindowStateApp app(std::nullopt, [](FakeWindow& window) { window.fail("inner_size", "not mapped yet"); });
  auto window = app.open();
  window->clear_failure("inner_size");
  window->facts.minimized = true;  // the exit refreshes only "maximized"
  window->move_to({-32000, -32000});
  app.exit();
  EXPECT_EQ(app.file(), serialize_window_states({{"main", SavedWindowState{}}}));
  window->facts.minimized = false;
  window->move_to({50, 60});  // the default record is followed like any other
  app.exit();
  EXPECT_EQ(app.file(), serialize_window_states({{"main", record(1200, 800, 50, 60)}}));
}

TEST(WindowStateFacility, ExitWithoutWindowsWritesTheLoadedRecordsBack) {
  // With no window opened, exit writes the loaded records back in the writer's form, not in the
  // file's original array form.
  const std::string loaded = "{\"main\": [10, 20, 30, 40, 50, 60, true, true, true, false]}";
  WindowStateApp app(loaded);
  app.exit();
  EXPECT_EQ(app.file(), serialize_window_states(*parse_window_state_file(loaded)));
}

TEST(WindowStateFacility, EmptyCacheWritesTwoBracesCreatingTheFolder) {
  WindowStateApp app;
  // The config folder does not exist yet; the exit must create it before writing.
  ASSERT_FALSE(std::filesystem::exists(app.file_path().parent_path()));
  app.exit();
  EXPECT_EQ(app.file(), "{}");
}

TEST(WindowStateFacility, FailedUpdateWritesNothing) {
  const std::string old_file = serialize_window_states({{"main", record(1000, 700, 40, 30)}});
  WindowStateApp app(old_file);
  auto window = app.open();
  window->move_to({500, 500});
  // A state query fails at exit, so nothing is written and the old file stays, even though a move
  // was recorded.
  window->fail("is_minimized", "query failed");
  app.exit();
  EXPECT_EQ(app.file(), old_file);
}

TEST(WindowStateFacility, FailedWriteKeepsThePreviousFileWhole) {
  const std::string old_file = serialize_window_states({{"main", record(1000, 700, 40, 30)}});
  WindowStateApp app(old_file);
  auto window = app.open();
  window->move_to({500, 500});
  // A folder where the temporary file would go makes the write fail.
  std::filesystem::path temp = app.file_path();
  temp += ".tmp";
  // A folder at the temporary file's path makes the write fail. The old file stays whole until a
  // later exit succeeds, and that exit leaves no temporary file behind.
  std::filesystem::create_directory(temp);
  app.exit();
  EXPECT_EQ(app.file(), old_file);
  std::filesystem::remove(temp);
  app.exit();
  EXPECT_EQ(app.file(), serialize_window_states({{"main", record(1000, 700, 500, 500, 40, 30)}}));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(WindowStateFacility, OnlyTheFlagsOfTheShellAreSupported) {
  // Any flag beyond `kWindowStateFlags`, here 8, ends the process with this message, which the
  // death test checks.
  EXPECT_DEATH((void)make_window_state_facility(kWindowStateFlags | 8), "unsupported window-state flags");
}

}  // namespace
}  // namespace velloran
