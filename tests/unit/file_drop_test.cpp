/*
 * Tests the file-drop path from folder naming up to page events. dated_name and create_drop_folder
 * make a new folder per drop, named by the UTC date and time with a counter. Dropped names are
 * cleaned into safe path components, and COM codes are turned into error texts. Descriptor blocks
 * are read, and the virtual files they list are saved from storage, stream and memory media.
 * Direct-save targets are prepared for sources that save their own file. The drop target turns
 * enter, over, leave and drop into 'vlr-file-drop' events. Fixed clocks make folder names
 * predictable, and each TempDir test gets a fresh folder. Fake data objects log their calls, locks
 * and releases for the tests to check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/com_error.h"
#include "common/files.h"
#include "common/json.h"
#include "file_drop/drop_folder.h"
#include "file_drop/drop_target.h"
#include "file_drop/virtual_files.h"
#include "main/states.h"
#include "service/replies.h"
#include "support/fake_platform.h"
#include "support/os_texts.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using test::FakeApp;
using test::FakeDataObject;
using test::FakeRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2026-12-14 09:53:07 UTC, plus a fraction that must be truncated away.
std::chrono::system_clock::time_point at(std::int64_t seconds, int millis = 0) {
  // Builds a time point from whole seconds plus milliseconds; negative seconds give times before
  // 1970.
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}
constexpr std::int64_t kMorning = 1797241987;  // 2026-12-14T09:53:07Z

UtcClock fixed(std::chrono::system_clock::time_point t) {
  // The clock returns the same instant on every call, so all folders a test makes fall in one
  // second and differ only by counter.
  return [t] { return t; };
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  // Sorted, so comparisons do not depend on the order in which the directory is listed.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class TempDir : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp ends the test before its body runs.
  void SetUp() override {
    const std::string made = test::make_temp_folder("velloran-drop");
    ASSERT_FALSE(made.empty());
    root = fs_path(made);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner all rights back first, so a folder a test made read-only can still be
    // removed. Errors are collected in ec and ignored.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// ---------------------------------------------------------------- dated folders

TEST(DatedName, UtcDateAndTimeFromOneReading) {
  // Milliseconds are truncated (999 does not round 07 up to 08), and any time before 1970 is
  // clamped to midnight at the epoch. 86399 seconds after a day's midnight reads 235959.
  struct Case {
    std::chrono::system_clock::time_point t;
    const char *date, *time;
  } cases[] = {
      {at(kMorning, 999), "2026-12-14", "095307"},
      {at(0), "1970-01-01", "000000"},
      {at(-1), "1970-01-01", "000000"},       // before 1970
      {at(-86400 * 400), "1970-01-01", "000000"},
      {at(951782400 + 86399), "2000-02-29", "235959"},  // leap day
      {at(9214646400 - 1), "2261-12-31", "235959"},
  };
  for (const auto& c : cases) {
    auto name = dated_name(c.t);
    EXPECT_EQ(name.date, c.date);
    EXPECT_EQ(name.time, c.time);
  }
}

using CreateDropFolder = TempDir;

// The first call tries counter 1 while the date folder is still missing, so it makes the date
// folder and lands on 2. Later calls then try from 1, taking 1 and then 3. A new second starts
// again at 1 because the date folder now exists.
TEST_F(CreateDropFolder, SkipsTheCounterThatMetAMissingDateFolder) {
  const fs::path base = root / "state" / "attachments" / "dropped";
  const auto clock = fixed(at(kMorning, 500));
  const fs::path day = base / "2026-12-14";

  auto first = create_drop_folder(base.string(), clock);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(*first, (day / "095307-2").string());
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_TRUE(fs::is_empty(*first));

  auto second = create_drop_folder(base.string(), clock);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (day / "095307-1").string());
  auto third = create_drop_folder(base.string(), clock);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, (day / "095307-3").string());

  auto later = create_drop_folder(base.string(), fixed(at(kMorning + 3)));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, (day / "095310-1").string());
  EXPECT_THAT(entries_of(day), ElementsAre("095307-1", "095307-2", "095307-3", "095310-1"));
}

// Any directory entry of the name, a plain file included, counts as taken, so counter 2 is used.
TEST_F(CreateDropFolder, AFileTakesTheNameToo) {
  const fs::path day = root / "2026-12-14";
  fs::create_directories(day);
  std::ofstream(day / "095307-1") << "x";
  auto folder = create_drop_folder(root.string(), fixed(at(kMorning)));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, (day / "095307-2").string());
}

// Counters run from 1 to 1000. With all of them taken the call fails with a fixed text and creates
// nothing more.
TEST_F(CreateDropFolder, AllThousandNamesTaken) {
  const fs::path day = root / "2026-12-14";
  for (int n = 1; n <= 1000; ++n) fs::create_directories(day / ("095307-" + std::to_string(n)));
  auto folder = create_drop_folder(root.string(), fixed(at(kMorning)));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text, "Could not create a folder for the dropped files.");
  EXPECT_EQ(entries_of(day).size(), 1000u);
}

// A root user can write into a read-only folder, so for root and on Windows a file standing where
// the base's parent folder should be forces the system error instead. os_text picks each
// platform's wording.
TEST_F(CreateDropFolder, TheSystemsErrorWhenTheBaseCannotBeWritten) {
#ifdef _WIN32
  const bool writes_anywhere = true;  // no mode bits to take the write right away
#else
  const bool writes_anywhere = geteuid() == 0;
#endif
  if (writes_anywhere) {
    // root writes anywhere; a file in the way of the base gives a system error all the same
    // (on Windows that of the folder's creation where the file is).
    std::ofstream(root / "blocked") << "x";
    auto folder = create_drop_folder(path_text(root / "blocked" / "dropped"), fixed(at(kMorning)));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().text, test::os_text("Not a directory (os error 20)", test::kWin32AlreadyExists));
    return;
  }
  fs::create_directories(root / "locked");
  // Read and search rights without write, so the dated folder cannot be created inside.
  fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto folder = create_drop_folder((root / "locked" / "dropped").string(), fixed(at(kMorning)));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text, "Permission denied (os error 13)");
}

// ---------------------------------------------------------------- names

TEST(SanitizeFileNameComponent, Table) {
  // Characters not allowed in Windows names and control characters below 0x20 become '_', while
  // DEL (0x7f) is kept. Trailing dots and spaces are trimmed, and a name left empty becomes
  // "Attachment". Reserved device names get a leading '_', checked case-insensitively on the part
  // before the first dot: CON, PRN, AUX, NUL, and COM or LPT with exactly one more ASCII
  // character. So "com10", " con" and "prn .txt" are left alone, and "aux." becomes "_aux".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a:b", "a_b"},
      {"x|y?.txt", "x_y_.txt"},
      {"name. ", "name"},
      {"trail . . .", "trail"},
      {"nul", "_nul"},
      {"NUL.tar.gz", "_NUL.tar.gz"},
      {"lpt9.txt", "_lpt9.txt"},
      {"CON.txt", "_CON.txt"},
      {"Comp.doc", "_Comp.doc"},
      {"comx", "_comx"},
      {"lpt_", "_lpt_"},
      {"com10", "com10"},
      {"com\xC3\xA9", "com\xC3\xA9"},  // a fourth character outside ASCII
      {" con", " con"},
      {"...", "Attachment"},
      {"", "Attachment"},
      {"   ", "Attachment"},
      {"a\tb", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"\x1f\x7f", "_\x7f"},
      {"<>:\"/\\|?*", "_________"},
      {"R\xC3\xA9sum\xC3\xA9.pdf", "R\xC3\xA9sum\xC3\xA9.pdf"},
      {"\xEF\xBF\xBD.txt", "\xEF\xBF\xBD.txt"},
      {"..hidden", "..hidden"},
      {"aux.", "_aux"},
      {"prn .txt", "prn .txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name_component(c.in), c.out) << c.in;
}

// Splits on both '/' and '\', drops empty, "." and ".." components so nothing can climb out, and
// cleans the rest. "..." is not dropped but cleaned to "Attachment".
TEST(NextSafePathComponent, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;
  } cases[] = {
      {"folder/sub\\file.txt", {"folder", "sub", "file.txt"}},
      {"../../evil.txt", {"evil.txt"}},
      {"..\\..\\x.txt", {"x.txt"}},
      {"a//b", {"a", "b"}},
      {"/\\./..//.\\", {}},
      {"", {}},
      {"C:\\x", {"C_", "x"}},
      {"a/.../b", {"a", "Attachment", "b"}},
      {"a/   /b", {"a", "Attachment", "b"}},
      {"/abs/con", {"abs", "_con"}},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_path_components(c.name), c.parts) << c.name;
}

TEST(NextSafePathComponent, StepsOneComponentAtATime) {
  // Each call moves `rest` past the component it returns, and once the input is used up every
  // further call returns nullopt.
  std::string_view rest = "a/../b";
  EXPECT_EQ(next_safe_path_component(rest), "a");
  EXPECT_EQ(next_safe_path_component(rest), "b");
  EXPECT_EQ(next_safe_path_component(rest), std::nullopt);
  EXPECT_EQ(next_safe_path_component(rest), std::nullopt);
}

// The description comes first with the code in parentheses, and the code alone when there is no
// description. hresult_text pads to eight upper-case hex digits, so 0xab gives 000000AB.
TEST(ComErrorText, DescriptionAndCode) {
  EXPECT_EQ(com_error_text(0x80004005, "Unspecified error"), "Unspecified error (0x80004005)");
  EXPECT_EQ(com_error_text(0x80040064, ""), "0x80040064");
  EXPECT_EQ(com_error_text(0, ""), "0x00000000");
  EXPECT_EQ(hresult_text(static_cast<std::int32_t>(0x80004005)), "HRESULT(0x80004005)");
  EXPECT_EQ(hresult_text(0xab), "HRESULT(0x000000AB)");
}

// ---------------------------------------------------------------- descriptor records

TEST(ReadFileDescriptors, FieldsAtTheirOffsets) {
  // Each record is {name, flags, attributes, size}. A size with bits in both 32-bit halves checks
  // that the high and low words are joined in the right order.
  auto block = test::descriptor_block({
      {u"docs", 0, kFileAttributeDirectory, 0},
      {u"docs\\a.txt", kFdFileSize, 0x20, 0x0000000500000010ULL},
  });
  auto records = read_file_descriptors(block);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "docs");
  EXPECT_EQ(records[0].attributes, kFileAttributeDirectory);
  EXPECT_EQ(records[1].name, "docs\\a.txt");
  EXPECT_EQ(records[1].flags, kFdFileSize);
  EXPECT_EQ(records[1].size, 0x0000000500000010ULL);
}

TEST(ReadFileDescriptors, NamesCountsAndShortBlocks) {
  // A name of all 260 units has no NUL; an unpaired surrogate reads as U+FFFD; a pair as one character.
  std::u16string full(260, u'a');
  std::u16string odd = {u'x', static_cast<char16_t>(0xD800), u'y', static_cast<char16_t>(0xDC00)};
  std::u16string pair = {static_cast<char16_t>(0xD83D), static_cast<char16_t>(0xDE00)};
  auto records = read_file_descriptors(test::descriptor_block({{full}, {odd}, {pair}}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, std::string(260, 'a'));
  EXPECT_EQ(records[1].name, "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(records[2].name, "\xF0\x9F\x98\x80");

  std::vector<FakeRecord> many(600, FakeRecord{u"f"});
  // 600 records are cut to the first 500.
  EXPECT_EQ(read_file_descriptors(test::descriptor_block(many)).size(), 500u);
  // A count larger than the block: only the records inside it.
  EXPECT_EQ(read_file_descriptors(test::descriptor_block({{u"a"}, {u"b"}}, 0xFFFFFFFF)).size(), 2u);
  auto cut = test::descriptor_block({{u"a"}, {u"b"}});
  // Without its last byte the second record is incomplete and is dropped.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(read_file_descriptors(cut).size(), 1u);
  // Two bytes are too short even for the count, so there are no records.
  EXPECT_THAT(read_file_descriptors(std::vector<std::uint8_t>{1, 0}), IsEmpty());
}

// ---------------------------------------------------------------- virtual files

class VirtualFiles : public TempDir {
 protected:
  std::string base() const { return (root / "dropped").string(); }
  // Each test starts in a fresh base, so its first drop folder gets counter 2, as the
  // create_drop_folder test shows.
  fs::path folder() const { return root / "dropped" / "2026-12-14" / "095307-2"; }  // first call: -2
  Result<std::vector<std::string>> save() { return save_dropped_virtual_files(data, base(), files, fixed(at(kMorning))); }
  std::string in_folder(const std::string& name) const { return (folder() / name).string(); }

  FakeDataObject data;
  test::FakeCompoundFiles files;
};

// A storage medium is written through the compound-file factory: one file is created and released
// once. The data object releases two media, the descriptor list's and the item's.
TEST_F(VirtualFiles, AStorageBecomesACompoundFile) {
  data.descriptor = test::descriptor_block({{u"Meeting.msg"}});
  data.contents[0] = data.storage("compound bytes");
  auto saved = save();
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_THAT(*saved, ElementsAre(in_folder("Meeting.msg")));
  EXPECT_EQ(read_file(folder() / "Meeting.msg"), "compound bytes");
  EXPECT_THAT(files.created, ElementsAre(in_folder("Meeting.msg")));
  EXPECT_EQ(files.released, 1);
  EXPECT_EQ(data.log->released, 2);  // the list and the item
}

// 3 MiB is read in 1 MiB requests, and the fourth read returns nothing and ends the copy. The
// content is byte i % 251, so checking offsets 250 and 251 sees the wrap.
TEST_F(VirtualFiles, AStreamIsCopiedInReadsOfOneMebibyte) {
  data.descriptor = test::descriptor_block({{u"attachment.pdf"}});
  data.contents[0] = data.stream(3 << 20);
  auto saved = save();
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_THAT(data.log->reads, ElementsAre(1u << 20, 1u << 20, 1u << 20, 1u << 20));
  const std::string bytes = read_file(folder() / "attachment.pdf");
  ASSERT_EQ(bytes.size(), 3u << 20);
  for (std::size_t i : {std::size_t{0}, std::size_t{250}, std::size_t{251}, bytes.size() - 1}) {
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[i]), i % 251) << i;
  }
}

// The stream claims to have read more than was asked for, but only the requested amount is
// written, so the file stays 3 MiB.
TEST_F(VirtualFiles, AStreamThatClaimsMoreThanAskedWritesWhatFits) {
  data.descriptor = test::descriptor_block({{u"big.bin"}});
  data.contents[0] = data.stream(3 << 20, [](test::FakeStream& s) { s.overclaim = 5u << 20; });
  ASSERT_TRUE(save().ok());
  EXPECT_EQ(fs::file_size(folder() / "big.bin"), 3u << 20);
}

// A folder record and a file inside it give one top entry, "docs". The directory record asks for
// no contents, which is why the only contents call is index 1.
TEST_F(VirtualFiles, FolderRecordsGiveOneTopEntry) {
  data.descriptor = test::descriptor_block({{u"docs", 0, kFileAttributeDirectory}, {u"docs\\a.txt"}});
  data.contents[1] = data.memory({'h', 'i'});
  auto saved = save();
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_THAT(*saved, ElementsAre(in_folder("docs")));
  EXPECT_EQ(read_file(folder() / "docs" / "a.txt"), "hi");
  // A directory asks for no contents.
  EXPECT_THAT(data.calls, ElementsAre("descriptor", "contents:1"));
}

// ":" is cleaned, the ".." steps are dropped, and an absolute path is rooted inside the drop
// folder. Two files under Report are reported once as their shared top folder. Nothing is written
// beside "dropped".
TEST_F(VirtualFiles, HostileNamesStayInsideTheDropFolder) {
  data.descriptor = test::descriptor_block({{u"a:b.txt"}, {u"..\\..\\x.txt"}, {u"/etc/passwd"}, {u"Report\\a.txt"},
                                            {u"Report/b.txt"}});
  for (int i = 0; i < 5; ++i) data.contents[i] = data.memory({static_cast<std::uint8_t>('0' + i)});
  auto saved = save();
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_THAT(*saved, ElementsAre(in_folder("a_b.txt"), in_folder("x.txt"), in_folder("etc"), in_folder("Report")));
  EXPECT_EQ(read_file(folder() / "x.txt"), "1");
  EXPECT_EQ(read_file(folder() / "etc" / "passwd"), "2");
  EXPECT_THAT(entries_of(root), ElementsAre("dropped"));
  EXPECT_THAT(entries_of(folder() / "Report"), ElementsAre("a.txt", "b.txt"));
}

// Nothing of one drop is lost: a later file of a name already taken in the
// batch gets a name of its own.
TEST_F(VirtualFiles, LaterFilesOfATakenNameGetNamesOfTheirOwn) {
  // Repeated names within one drop get " (n)" before the last extension, so "archive.tar.gz"
  // becomes "archive.tar (2).gz", while a name with only a leading dot counts as having none.
  // Inside a shared folder only the leaf is renamed, and that folder is still reported once. A
  // file named like an earlier folder becomes "docs (2)", and a repeated folder record reuses the
  // folder. Contents entry i belongs to record i.
  struct Saved {
    std::string path;  // in the batch folder, with "/"
    std::string content;
  };
  const std::vector<std::pair<FakeRecord, std::string>> records = {
      {{u"same.txt"}, "1"},
      {{u"same.txt"}, "2"},
      {{u"same.txt"}, "3"},
      {{u"..."}, "a"},  // both are "Attachment"
      {{u"   "}, "b"},
      {{u"Report\\a.txt"}, "r1"},
      {{u"Report/a.txt"}, "r2"},
      {{u".profile"}, "p1"},
      {{u".profile"}, "p2"},
      {{u"archive.tar.gz"}, "t1"},
      {{u"archive.tar.gz"}, "t2"},
      {{u"docs", 0, kFileAttributeDirectory}, ""},
      {{u"docs"}, "d"},  // a file where the drop made a folder
      {{u"docs", 0, kFileAttributeDirectory}, ""},  // the same folder again is that folder
  };
  std::vector<FakeRecord> list;
  for (std::size_t i = 0; i < records.size(); ++i) {
    list.push_back(records[i].first);
    const std::string& bytes = records[i].second;
    data.contents[static_cast<int>(i)] = data.memory(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  data.descriptor = test::descriptor_block(list);
  auto saved = save();
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_THAT(*saved, ElementsAre(in_folder("same.txt"), in_folder("same (2).txt"), in_folder("same (3).txt"),
                                  in_folder("Attachment"), in_folder("Attachment (2)"), in_folder("Report"),
                                  in_folder(".profile"), in_folder(".profile (2)"), in_folder("archive.tar.gz"),
                                  in_folder("archive.tar (2).gz"), in_folder("docs"), in_folder("docs (2)")));
  for (const Saved& s : std::vector<Saved>{{"same.txt", "1"}, {"same (2).txt", "2"}, {"same (3).txt", "3"},
                                           {"Attachment", "a"}, {"Attachment (2)", "b"}, {"Report/a.txt", "r1"},
                                           {"Report/a (2).txt", "r2"}, {".profile", "p1"}, {".profile (2)", "p2"},
                                           {"archive.tar.gz", "t1"}, {"archive.tar (2).gz", "t2"},
                                           {"docs (2)", "d"}}) {
    EXPECT_EQ(read_file(folder() / fs_path(s.path)), s.content) << s.path;
  }
  EXPECT_TRUE(fs::is_directory(folder() / "docs"));
}

// Only the first 500 records are saved and asked for contents; the last contents call is index
// 499.
TEST_F(VirtualFiles, OnlyTheFirstFiveHundredRecords) {
  std::vector<FakeRecord> records;
  for (int i = 0; i < 600; ++i) {
    const std::string name = "f" + std::to_string(i);
    records.push_back({std::u16string(name.begin(), name.end())});
    data.contents[i] = data.memory({'x'});
  }
  data.descriptor = test::descriptor_block(records);
  auto saved = save();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->size(), 500u);
  EXPECT_EQ(saved->back(), in_folder("f499"));
  EXPECT_EQ(entries_of(folder()).size(), 500u);
  EXPECT_EQ(data.calls.back(), "contents:499");
}

// With the size flag, a memory item writes the smaller of the flagged size and the block: 10 gives
// 10 bytes and 1 MiB gives all 4096. Without the flag the whole block is written. Each lock is
// matched by an unlock and a release: one for the list and three for the items.
TEST_F(VirtualFiles, MemoryItemsHonourTheFileSizeFlag) {
  std::vector<std::uint8_t> block(4096, 'm');
  data.descriptor = test::descriptor_block({{u"sized.bin", kFdFileSize, 0, 10}, {u"whole.bin", 0, 0, 10},
                                            {u"larger.bin", kFdFileSize, 0, 1 << 20}});
  for (int i = 0; i < 3; ++i) data.contents[i] = data.memory(block);
  ASSERT_TRUE(save().ok());
  EXPECT_EQ(fs::file_size(folder() / "sized.bin"), 10u);
  EXPECT_EQ(fs::file_size(folder() / "whole.bin"), 4096u);
  EXPECT_EQ(fs::file_size(folder() / "larger.bin"), 4096u);
  EXPECT_EQ(data.log->locks, 4);  // the list and three items
  EXPECT_EQ(data.log->unlocks, 4);
  EXPECT_EQ(data.log->released, 4);
}

// The second stream fails on its second read, after 1 MiB is written. Its error is prefixed with
// the record name, and the part written plus the first file are kept. The third item is never
// asked for, and three media are released: the list and two items.
TEST_F(VirtualFiles, AFailingSecondStreamEndsTheDropAndKeepsTheFirstFile) {
  data.descriptor = test::descriptor_block({{u"one.txt"}, {u"two\\b.txt"}, {u"three.txt"}});
  data.contents[0] = data.stream(5);
  data.contents[1] = data.stream(5 << 20, [](test::FakeStream& s) { s.fail_at = 1; });
  data.contents[2] = data.stream(5);
  auto saved = save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text, "two\\b.txt: Reading the dropped file failed (HRESULT(0x80004005)).");
  EXPECT_EQ(fs::file_size(folder() / "one.txt"), 5u);
  EXPECT_EQ(fs::file_size(folder() / "two" / "b.txt"), 1u << 20);  // the part written stays
  EXPECT_FALSE(fs::exists(folder() / "three.txt"));
  EXPECT_THAT(data.calls, ElementsAre("descriptor", "contents:0", "contents:1"));
  EXPECT_EQ(data.log->released, 3);
}

// Each way a single item can fail yields its own text after "n.eml: ". A memory block that cannot
// be locked, or a medium of a known type without its payload, is empty. A file medium or an
// unknown medium type cannot be saved. The compound-file factory can fail to create, report
// success without a storage (hence code 0), or fail to copy or commit.
TEST_F(VirtualFiles, EveryReasonOfAnItem) {
  struct Case {
    FakeDataObject::Contents contents;
    std::function<void(test::FakeCompoundFiles&)> tune;
    std::string error;
  } cases[] = {
      {FakeDataObject::failure("Invalid FORMATETC structure (0x80040064)"), {},
       "n.eml: Invalid FORMATETC structure (0x80040064)"},
      {FakeDataObject().memory({'x'}, false), {}, "n.eml: Empty file contents."},
      {FakeDataObject().medium(kTymedHGlobal), {}, "n.eml: Empty file contents."},
      {FakeDataObject().medium(kTymedIStorage), {}, "n.eml: Empty message."},
      {FakeDataObject().medium(kTymedIStream), {}, "n.eml: Empty stream."},
      {FakeDataObject().medium(kTymedFile), {}, "n.eml: This app offered the file in a form that cannot be saved."},
      {FakeDataObject().medium(64), {}, "n.eml: This app offered the file in a form that cannot be saved."},
      {FakeDataObject().storage("m"), [](auto& f) { f.create_failure = "Access is denied. (0x80030005)"; },
       "n.eml: Access is denied. (0x80030005)"},
      {FakeDataObject().storage("m"), [](auto& f) { f.create_without_storage = true; },
       "n.eml: The operation completed successfully. (0x00000000)"},
      {FakeDataObject().storage("m", [](auto& s) { s.copy_failure = "0x80030070"; }), {}, "n.eml: 0x80030070"},
      {FakeDataObject().storage("m"), [](auto& f) { f.commit_failure = "Unspecified error (0x80004005)"; },
       "n.eml: Unspecified error (0x80004005)"},
  };
  // Each case uses its own base folder, root/0, root/1 and so on, so the cases' folders do not
  // meet.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeDataObject object;
    test::FakeCompoundFiles compound;
    if (c.tune) c.tune(compound);
    object.descriptor = test::descriptor_block({{u"n.eml"}});
    object.contents[0] = c.contents;
    auto saved = save_dropped_virtual_files(object, (root / std::to_string(n++)).string(), compound,
                                            fixed(at(kMorning)));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text, c.error);
    // The list's medium, and the item's when one came back.
    EXPECT_EQ(object.log->released, c.error.find("FORMATETC") == std::string::npos ? 2 : 1);
    // Every storage that was really created is released once. A failed create, or one that
    // returned no storage, adds to created but not to released.
    EXPECT_EQ(compound.released, static_cast<int>(compound.created.size()) - (compound.create_failure ? 1 : 0) -
                                     (compound.create_without_storage ? 1 : 0));
  }
}

TEST_F(VirtualFiles, FailuresBeforeAnyItem) {
  {
    // Without a descriptor the GetData error text is returned unchanged.
    FakeDataObject object;  // no descriptor: GetData's error
    auto saved = save_dropped_virtual_files(object, base(), files, fixed(at(kMorning)));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text, "Invalid FORMATETC structure (0x80040064)");
  }
  {
    FakeDataObject object;
    object.descriptor = test::descriptor_block({{u"a"}});
    // A descriptor that cannot be locked gives a fixed text, and its medium is still released.
    object.descriptor_lockable = false;
    auto saved = save_dropped_virtual_files(object, base(), files, fixed(at(kMorning)));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text, "The dropped item list was empty.");
    EXPECT_EQ(object.log->released, 1);
  }
  {
    // The count is checked before any folder is made, so an empty list leaves the base folder
    // absent.
    FakeDataObject object;  // a count of 0: no dated folder at all
    object.descriptor = test::descriptor_block({});
    auto saved = save_dropped_virtual_files(object, base(), files, fixed(at(kMorning)));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text, "Nothing to drop.");
    EXPECT_FALSE(fs::exists(base()));
  }
  {
    FakeDataObject object;  // every name of the second taken
    object.descriptor = test::descriptor_block({{u"a"}});
    for (int n = 1; n <= 1000; ++n) fs::create_directories(root / "full" / "2026-12-14" / ("095307-" + std::to_string(n)));
    auto saved = save_dropped_virtual_files(object, (root / "full").string(), files, fixed(at(kMorning)));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text, "Could not create a folder for the dropped files.");
  }
}

// The count is non-zero, so the dated folder is made. Both names then reduce to nothing: the
// folder stays empty, no contents are asked for, and the result is "Nothing to drop.".
TEST_F(VirtualFiles, OnlyEmptyNamesLeaveAnEmptyDatedFolder) {
  data.descriptor = test::descriptor_block({{u""}, {u"..\\./"}});
  auto saved = save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text, "Nothing to drop.");
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_THAT(data.calls, ElementsAre("descriptor"));
}

// A file "x" followed by "x\y.txt", which needs x to be a folder, ends the drop with the system's
// error. A folder record "x" after the file fails the same way, unlike a file after a folder,
// which is renamed.
TEST_F(VirtualFiles, AFolderThatCannotBeMadeGivesTheSystemsError) {
  // A file named like the folder an item needs.
  data.descriptor = test::descriptor_block({{u"x"}, {u"x\\y.txt"}, {u"z", 0, kFileAttributeDirectory}});
  data.contents[0] = data.memory({'1'});
  auto saved = save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text, test::os_text("Not a directory (os error 20)", test::kWin32AlreadyExists));
  data.descriptor = test::descriptor_block({{u"x"}, {u"x", 0, kFileAttributeDirectory}});
  auto again = save_dropped_virtual_files(data, base(), files, fixed(at(kMorning)));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, test::os_text("Not a directory (os error 20)", test::kWin32AlreadyExists));
}

// ---------------------------------------------------------------- the drop target

// A source that saves its one file itself is named a file where a virtual
// file of its name would go, each drop in a dated folder of its own.
TEST_F(VirtualFiles, DirectSaveNamesTheFileAsForAVirtualFile) {
  // Each call makes a new dated folder; the counters run 2, 1, 3, 4 within the one second. The
  // target is the cleaned path with native separators and top is its first component. Parent
  // folders are created, but the file itself is not.
  struct Case {
    std::string name, target, top;  // relative to the drop folder
  };
  const std::vector<Case> cases = {
      {"Report.pdf", "Report.pdf", "Report.pdf"},
      {"../x", "x", "x"},
      {"../../etc/passwd", "etc/passwd", "etc"},
      {"/tmp/y", "tmp/y", "tmp"},
      {"a:b?.txt", "a_b_.txt", "a_b_.txt"},
      {"con.txt", "_con.txt", "_con.txt"},
  };
  int n = 1;
  for (const Case& c : cases) {
    auto save = direct_save_target(c.name, base(), fixed(at(kMorning)));
    ASSERT_TRUE(save.ok()) << c.name << ": " << save.error().text;
    // The first folder of the second is -2, then -1, -3, -4 ...
    const fs::path folder = root / "dropped" / "2026-12-14" / ("095307-" + std::to_string(n == 1 ? 2 : n == 2 ? 1 : n));
    ++n;
    EXPECT_EQ(save->name, c.name);
    EXPECT_EQ(save->target, (folder / fs::path(c.target).make_preferred()).string()) << c.name;
    EXPECT_EQ(save->top, (folder / c.top).string()) << c.name;
    EXPECT_TRUE(fs::is_directory(fs_path(save->target).parent_path())) << c.name;
    EXPECT_FALSE(fs::exists(fs_path(save->target))) << c.name;
  }
  EXPECT_THAT(entries_of(root), ElementsAre("dropped"));
}

TEST_F(VirtualFiles, DirectSaveRefusesANulBeforeMakingAnythingAndAnEmptyNameHasNothing) {
  // The embedded NUL is refused with the invalid-argument text before any folder exists. Names
  // that clean to no components give "Nothing to drop.".
  auto nul = direct_save_target(std::string("a\0/../../x", 10), base(), fixed(at(kMorning)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text, invalid_argument_text());
  EXPECT_FALSE(fs::exists(root / "dropped"));
  for (const std::string name : {"", "..", "/"}) {
    auto nothing = direct_save_target(name, base(), fixed(at(kMorning)));
    ASSERT_FALSE(nothing.ok()) << name;
    EXPECT_EQ(nothing.error().text, "Nothing to drop.") << name;
  }
}

// The order matters. "Saved" is first tried while no file exists and must fail; a refusal fails
// with the same text; handed-over bytes are then written and the top path returned. A second
// "Saved" now finds the file and succeeds without rewriting it.
TEST_F(VirtualFiles, DirectSaveAnswers) {
  auto save = direct_save_target("notes.txt", base(), fixed(at(kMorning)));
  ASSERT_TRUE(save.ok()) << save.error().text;
  const std::string failed = "notes.txt: The app could not save the file.";
  using Kind = DirectSaveAnswer::Kind;
  // Said to be saved, but not there: no path for the page.
  auto missing = finish_direct_save(*save, {Kind::Saved, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, failed);
  auto refused = finish_direct_save(*save, {Kind::Failed, {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, failed);
  // Handed over: written as the file.
  const std::string bytes = "handed over";
  auto handed =
      finish_direct_save(*save, {Kind::Data, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())});
  ASSERT_TRUE(handed.ok()) << handed.error().text;
  EXPECT_THAT(*handed, ElementsAre(save->top));
  EXPECT_EQ(read_file(fs_path(save->target)), bytes);
  // Saved by the source: the page gets it as it is.
  auto saved = finish_direct_save(*save, {Kind::Saved, {}});
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_THAT(*saved, ElementsAre(save->top));
  EXPECT_EQ(read_file(fs_path(save->target)), bytes);
}

class DropTargetTest : public ::testing::Test {
 protected:
  // The first drop site's origin is set to (100, 50), so a screen point such as (130, 70) arrives
  // at the page as (30, 20). The target is the one the hook registered on that site.
  DropTargetTest() {
    f.app.manage(MainView{});
    WindowSettings settings;
    settings.label = "main";
    window.emplace(*f.app.build_webview_window(settings));
    fake = f.platform.window("main");
    site = fake->drop_site_list.front();
    site->origin = {100, 50};
    drop_base = (fs::path(f.platform.root()) / "dropped").string();
    install_file_drop_hook(window->backend(), FileDropHook{*window, *window, drop_base, &f.platform.compound});
    target = site->target();
  }

  // The details sent so far, as their JSON texts, and forgets them.
  std::vector<std::string> details() {
    std::vector<std::string> out;
    f.platform.pump();
    const std::string head = "window.dispatchEvent(new CustomEvent('vlr-file-drop',{detail:";
    for (const auto& script : fake->scripts()) {
      EXPECT_TRUE(script.starts_with(head)) << script;
      EXPECT_TRUE(script.ends_with("}))")) << script;
      // Strips the fixed prefix and the three closing characters "}))", leaving the detail's JSON
      // text.
      out.push_back(script.substr(head.size(), script.size() - head.size() - 3));
    }
    // scripts() keeps every script, so the `seen` already returned are skipped.
    out.erase(out.begin(), out.begin() + static_cast<long>(seen));
    seen += out.size();
    return out;
  }

  FakeApp f;
  std::optional<Window> window;
  std::shared_ptr<test::FakeWindow> fake;
  std::shared_ptr<test::FakeDropSite> site;
  std::string drop_base;
  std::shared_ptr<DropTarget> target;
  std::size_t seen = 0;
};

// The hook first switches off the view's own handling of external drops and then lists the sites.
// A failure to switch it off does not stop registration. A site that refuses gets no target, each
// other site gets its own, and kept_file_drop_targets grows by those two. When listing the sites
// fails, nothing is registered.
TEST_F(DropTargetTest, TheHookSwitchesTheViewsOwnDropsOffAndRegistersEverySite) {
  EXPECT_THAT(fake->calls(), ElementsAre("set_external_drop:0", "drop_sites"));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(site->registrations(), 1);

  // More sites, one refusing: the others still get their own target.
  fake->drop_site_list = {std::make_shared<test::FakeDropSite>(), std::make_shared<test::FakeDropSite>(),
                          std::make_shared<test::FakeDropSite>()};
  fake->drop_site_list[1]->refuse = "refused";
  fake->fail("set_external_drop", "no such interface");
  const auto kept_before = kept_file_drop_targets().size();
  install_file_drop_hook(window->backend(), FileDropHook{*window, *window, drop_base, &f.platform.compound});
  EXPECT_NE(fake->drop_site_list[0]->target(), nullptr);
  EXPECT_EQ(fake->drop_site_list[1]->target(), nullptr);
  EXPECT_NE(fake->drop_site_list[2]->target(), fake->drop_site_list[0]->target());
  EXPECT_EQ(kept_file_drop_targets().size(), kept_before + 2);

  // No host window: nothing registered.
  auto lone = std::make_shared<test::FakeDropSite>();
  fake->drop_site_list = {lone};
  fake->fail("drop_sites", "no parent window");
  install_file_drop_hook(window->backend(), FileDropHook{*window, *window, drop_base, &f.platform.compound});
  EXPECT_EQ(lone->registrations(), 0);
}

TEST_F(DropTargetTest, TheCallsAsOneTable) {
  FakeDataObject files;
  files.files = std::vector<std::string>{"/home/u/a.txt", "/home/u/b c.pdf"};
  FakeDataObject text;  // neither a file list nor virtual files
  FakeDataObject virtual_only;
  virtual_only.offers_descriptor = true;
  virtual_only.descriptor = test::descriptor_block({{u"mail.eml"}});
  virtual_only.contents[0] = virtual_only.memory({'m'});
  FakeDataObject empty_list;  // an empty file list, no virtual files
  empty_list.files = std::vector<std::string>{};

  enum Call { Enter, Over, Leave, Drop };
  struct Step {
    Call call;
    DataObject* data;
    DropPoint point;
    std::int32_t result;
    std::optional<DropEffect> effect;
    std::vector<std::string> details;
  };
  const std::int32_t ok = 0;
  const auto copy = DropEffect::Copy, none = DropEffect::None;
  const std::string a = R"("/home/u/a.txt","/home/u/b c.pdf")";
  // Enter accepts only data with a file list or virtual files and sets the flag that over and drop
  // then check. A drop clears the flag, so later overs answer None. Each over reports, without
  // throttling. Leave reports only while the flag is set. A null data object returns kEPointer and
  // leaves the effect unset. Coordinates are the screen point minus the site's origin.
  std::vector<Step> steps = {
      // Two files: enter, over, drop with the same paths.
      {Enter, &files, {130, 70}, ok, copy, {R"({"paths":[)" + a + R"(],"phase":"enter","x":30.0,"y":20.0})"}},
      {Over, nullptr, {131, 70}, ok, copy, {R"({"phase":"over","x":31.0,"y":20.0})"}},
      {Over, nullptr, {131, 70}, ok, copy, {R"({"phase":"over","x":31.0,"y":20.0})"}},  // no throttling
      {Drop, &files, {140, 80}, ok, copy, {R"({"paths":[)" + a + R"(],"phase":"drop","x":40.0,"y":30.0})"}},
      // After the drop nothing is accepted until the next enter.
      {Over, nullptr, {140, 80}, ok, none, {}},
      {Leave, nullptr, {}, ok, {}, {}},
      {Drop, &files, {140, 80}, ok, none, {}},
      // Text from a browser: no event at all.
      {Enter, &text, {110, 60}, ok, none, {}},
      {Over, nullptr, {110, 60}, ok, none, {}},
      {Drop, &text, {110, 60}, ok, none, {}},
      // Enter and leave without a drop.
      {Enter, &files, {100, 50}, ok, copy, {R"({"paths":[)" + a + R"(],"phase":"enter","x":0.0,"y":0.0})"}},
      {Leave, nullptr, {}, ok, {}, {R"({"phase":"leave"})"}},
      {Leave, nullptr, {}, ok, {}, {}},
      // A null data object: E_POINTER, the flag and the effect untouched.
      {Enter, nullptr, {0, 0}, kEPointer, std::nullopt, {}},
      {Over, nullptr, {0, 0}, ok, none, {}},
      {Enter, &files, {100, 50}, ok, copy, {R"({"paths":[)" + a + R"(],"phase":"enter","x":0.0,"y":0.0})"}},
      {Enter, nullptr, {0, 0}, kEPointer, std::nullopt, {}},
      {Drop, nullptr, {0, 0}, kEPointer, std::nullopt, {}},
      {Over, nullptr, {0, 0}, ok, none, {}},  // the drop cleared the flag first
      // Virtual files only: enter with no paths, the drop saves them.
      {Enter, &virtual_only, {100, 50}, ok, copy, {R"({"paths":[],"phase":"enter","x":0.0,"y":0.0})"}},
      {Drop, &virtual_only, {100, 50}, ok, copy, {}},  // checked below
      // An empty file list: enter with [], the drop fails asking for virtual files.
      {Enter, &empty_list, {100, 50}, ok, copy, {R"({"paths":[],"phase":"enter","x":0.0,"y":0.0})"}},
      {Drop, &empty_list, {100, 50}, ok, copy,
       {R"j({"error":"Invalid FORMATETC structure (0x80040064)","paths":[],"phase":"drop","x":0.0,"y":0.0})j"}},
  };
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    DropReply reply;
    switch (step.call) {
      case Enter: reply = target->drag_enter(step.data, step.point); break;
      case Over: reply = target->drag_over(step.point); break;
      case Leave: target->drag_leave(); break;
      case Drop: reply = target->drop(step.data, step.point); break;
    }
    // Leave returns no reply, so only the other calls are checked.
    if (step.call != Leave) {
      EXPECT_EQ(reply.result, step.result);
      EXPECT_EQ(reply.effect, step.effect);
    }
    // The saved path holds the current date folder, so it is checked by prefix, file name and
    // content rather than as a fixed text.
    if (step.call == Drop && step.data == &virtual_only) {
      // The saved path carries today's folder; compare it with what is on disk.
      auto got = details();
      ASSERT_EQ(got.size(), 1u);
      auto detail = *parse_json_text(got[0]);
      ASSERT_EQ(detail["paths"].size(), 1u);
      const std::string path = detail["paths"][0];
      const std::string sep(test::kSeparator);
      EXPECT_TRUE(path.starts_with(drop_base + sep)) << path;
      EXPECT_TRUE(path.ends_with(sep + "mail.eml")) << path;
      EXPECT_EQ(read_file(path), "m");
      EXPECT_EQ(detail["phase"], "drop");
      continue;
    }
    EXPECT_EQ(details(), step.details);
  }
}

// The drop's one event waits for the source's answer.
TEST_F(DropTargetTest, ADirectSaveDropWaitsForItsSourcesAnswer) {
  // A direct-save source is accepted on enter with no paths. direct_save_drop returns the target
  // three levels below the base (date, time-counter, file) and sends nothing until the answer
  // comes. Handed-over data then sends the drop event with that path. Only one answer counts per
  // drop, and without a new enter no target is named. An empty or failed answer sends the drop's
  // error. A name the target refuses sends the error at once.
  FakeDataObject xds;
  xds.direct_save = true;
  EXPECT_EQ(target->drag_enter(&xds, {130, 70}).effect, DropEffect::Copy);
  EXPECT_THAT(details(), ElementsAre(R"({"paths":[],"phase":"enter","x":30.0,"y":20.0})"));
  auto path = target->direct_save_drop("mail.eml", {140, 80});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs_path(*path).parent_path().parent_path().parent_path(), fs_path(drop_base)) << *path;
  EXPECT_EQ(fs_path(*path).filename(), "mail.eml") << *path;
  EXPECT_THAT(details(), IsEmpty());
  const std::string bytes = "m";
  const DirectSaveAnswer handed{DirectSaveAnswer::Kind::Data,
                                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
  EXPECT_EQ(target->direct_save_answer(handed).effect, DropEffect::Copy);
  EXPECT_THAT(details(), ElementsAre(R"({"paths":[)" + to_json(*path) + R"(],"phase":"drop","x":40.0,"y":30.0})"));
  // One answer per drop; a drop without an enter names nothing.
  EXPECT_EQ(target->direct_save_answer(handed).effect, DropEffect::None);
  EXPECT_FALSE(target->direct_save_drop("mail.eml", {140, 80}).has_value());
  EXPECT_THAT(details(), IsEmpty());
  // A failed answer (or one that never came) gives the drop its error.
  target->drag_enter(&xds, {130, 70});
  ASSERT_TRUE(target->direct_save_drop("late.eml", {140, 80}).has_value());
  EXPECT_EQ(target->direct_save_answer({}).effect, DropEffect::None);
  EXPECT_THAT(details(), ElementsAre(R"({"paths":[],"phase":"enter","x":30.0,"y":20.0})",
                                     R"({"error":"late.eml: The app could not save the file.","paths":[],)"
                                     R"("phase":"drop","x":40.0,"y":30.0})"));
  // Refused before the source is asked: the drop's error at once.
  target->drag_enter(&xds, {130, 70});
  EXPECT_FALSE(target->direct_save_drop(std::string("a\0b", 3), {140, 80}).has_value());
  EXPECT_THAT(details(), ElementsAre(R"({"paths":[],"phase":"enter","x":30.0,"y":20.0})",
                                     R"({"error":)" + to_json(invalid_argument_text()) +
                                         R"(,"paths":[],"phase":"drop","x":40.0,"y":30.0})"));
}

// A screen point is converted to client pixels by the site and then divided by the window's scale:
// (400, 200) − (100, 50) = (300, 150), and / 1.5 gives (200, 100). A failed scale lookup uses 1.0,
// a failed conversion keeps the screen pixels, and a zero or NaN scale gives null coordinates.
// (101, 50) at 2.0 gives (0.5, 0).
TEST_F(DropTargetTest, PositionsInLogicalPixelsOfTheTargetsWindow) {
  FakeDataObject files;
  files.files = std::vector<std::string>{"/a"};
  struct Case {
    double scale;
    bool scale_fails, conversion_fails;
    DropPoint screen;
    std::string xy;
  } cases[] = {
      {1.5, false, false, {400, 200}, R"("x":200.0,"y":100.0)"},  // client (300, 150) at 150 %
      {1.5, true, false, {400, 200}, R"("x":300.0,"y":150.0)"},   // no scale factor: 1.0
      {1.0, false, true, {400, 200}, R"("x":400.0,"y":200.0)"},   // no conversion: screen pixels
      {0.0, false, false, {400, 200}, R"("x":null,"y":null)"},
      {std::nan(""), false, false, {400, 200}, R"("x":null,"y":null)"},
      {2.0, false, false, {101, 50}, R"("x":0.5,"y":0.0)"},
  };
  for (const auto& c : cases) {
    fake->facts.scale_factor = c.scale;
    if (c.scale_fails) fake->fail("scale_factor", "no monitor"); else fake->clear_failure("scale_factor");
    site->conversion_fails = c.conversion_fails;
    (void)target->drag_enter(&files, c.screen);
    // Leave sends its own detail, so each case yields two, enter then leave.
    target->drag_leave();
    auto got = details();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], R"({"paths":["/a"],"phase":"enter",)" + c.xy + "}");
  }
}

// The detail's JSON is placed inside a dispatchEvent of a CustomEvent carrying the given name.
TEST(FileDropEvent, TheScriptOfThePageEvent) {
  EXPECT_EQ(page_event_script("vlr-file-drop", Json{{"phase", "leave"}}),
            R"(window.dispatchEvent(new CustomEvent('vlr-file-drop',{detail:{"phase":"leave"}})))");
}

}  // namespace
}  // namespace velloran
