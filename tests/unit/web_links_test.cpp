/*
 * Tests how a web link is vetted, worded and opened through the fake platform. The fake records
 * the links it opens, the specs of the threads it starts and the message boxes it shows, and
 * pump() hands worker results back to the test thread. Only http and https links with a host open,
 * on a worker thread with a 2 MiB stack. A failed opening or a thread that cannot start is checked
 * by its effects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell_ops/web_links.h"
#include "support/fake_platform.h"

namespace velloran {
namespace {

using test::FakeApp;

TEST(WebLinks, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* text;
    bool web;
  } cases[] = {
      {"https://example.com/a", true},
      {"http://127.0.0.1:4000/", true},
      {"HTTPS://Example.COM", true},
      {"mailto:a@b.c", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"httpx://example.com/", false},
  };
  for (const auto& c : cases) {
    auto link = parse_url(c.text);
    // Every case must parse, so each false answer comes from the scheme and host check, not from a
    // parse failure.
    ASSERT_TRUE(link.ok()) << c.text;
    EXPECT_EQ(is_http_web_link(*link), c.web) << c.text;
  }
}

TEST(WebLinks, Texts) {
  EXPECT_EQ(web_link_failure_text(2), "Windows could not open this web link (code 2).");
  EXPECT_EQ(web_link_failure_text(-1), "Windows could not open this web link (code -1).");
  EXPECT_EQ(browser_box_text("boom"), "boom\nCheck the default browser in Windows Settings.");
}

// Waits for the worker threads of the fake platform to have done their part.
template <class F>
bool eventually(FakeApp& f, F done) {
  // Gives up after 2000 rounds of at least 1 ms each, so about two seconds at the least.
  for (int i = 0; i < 2000; ++i) {
    // Pumps before each check so that a result the worker posted is delivered.
    f.platform.pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(WebLinks, OpensTheNormalisedLinkOnAWorker) {
  FakeApp f;
  open_new_window_externally(f.app, "HTTPS://Example.COM/a b");
  ASSERT_TRUE(eventually(f, [&] { return !f.platform.opened_links().empty(); }));
  EXPECT_THAT(f.platform.opened_links(), ::testing::ElementsAre("https://example.com/a%20b"));
  ASSERT_EQ(f.platform.thread_specs().size(), 1u);
  EXPECT_EQ(f.platform.thread_specs()[0].stack_size, 2u * 1024 * 1024);
  EXPECT_TRUE(f.platform.message_boxes().empty());
}

TEST(WebLinks, OtherLinksAreDroppedWithoutAThread) {
  FakeApp f;
  // Covers other schemes, text that does not parse and the empty string.
  for (const char* text : {"mailto:a@b.c", "about:blank", "not a url", ""}) {
    open_new_window_externally(f.app, text);
  }
  EXPECT_TRUE(f.platform.thread_specs().empty());
  EXPECT_TRUE(f.platform.opened_links().empty());
}

TEST(WebLinks, AFailedOpeningShowsTheErrorBox) {
  FakeApp f;
  // Makes the fake browser call fail with code 4, which then appears in the box text.
  f.platform.browser_result = 4;
  auto link = parse_url("https://example.com/");
  (void)open_web_link(f.app, std::move(*link));
  ASSERT_TRUE(eventually(f, [&] { return !f.platform.message_boxes().empty(); }));
  auto box = f.platform.message_boxes()[0];
  EXPECT_EQ(box.title, "Could not open your browser");
  EXPECT_EQ(box.text, "Windows could not open this web link (code 4).\nCheck the default browser in Windows Settings.");
  EXPECT_EQ(box.level, MessageLevel::Error);
}

TEST(WebLinks, WithoutAThreadNoLinkOpens) {
  FakeApp f;
  // Makes thread creation fail, so the link is never opened.
  f.platform.thread_failure = "Resource temporarily unavailable (os error 11)";
  open_new_window_externally(f.app, "https://example.com/");
  EXPECT_TRUE(f.platform.opened_links().empty());
}

}  // namespace
}  // namespace velloran
