/*
 * Tests the flow run's helpers and its early failures without a real browser: page origins derived
 * from a page address, port parsing, profile labels, how a run with no rows or a bad page reports
 * and closes, and the relink queue's one slot.
 */
#include "flow/run.h"

#include <gtest/gtest.h>

#include "loop/loop.h"

namespace zelk::flow {
namespace {

TEST(RunTest, PageOrigins) {
  struct Case {
    std::string page;
    std::vector<std::string> origins;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"https://app.wendle.example/", {}, {}, ""},  // wendle's own origin is not repeated
      {"http://127.0.0.1:8080/w.html?x=1", {}, {"http://127.0.0.1:8080"}, ""},
      {"HTTPS://Page.Example:443/a", {"https://page.example"}, {"https://page.example"}, ""},
      {"ftp://host/x", {}, {}, "--page \"ftp://host/x\" is not an http(s) URL"},
      {"http://", {}, {}, "--page \"http://\" is not an http(s) URL"},
      {"not a url", {}, {}, "--page \"not a url\" is not an http(s) URL"},
  };
  for (const auto& c : cases) {
    auto got = PageOrigins(c.page, c.origins);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.page;
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.page << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.page;
  }
  // An extra origin that is not one fails with the signaling check's text.
  auto bad = PageOrigins("http://127.0.0.1:1/", {"https://a.example/app"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("https://a.example/app"), std::string::npos) << bad.error();
}

TEST(RunTest, PortOfAndProfileLabel) {
  // A port counts only when the host part ends in decimal digits: "9222x" and an address with no
  // port both give 0, and a path after the port is ignored.
  EXPECT_EQ(portOf("http://127.0.0.1:9222"), 9222);
  EXPECT_EQ(portOf("ws://127.0.0.1:9333/devtools/browser/x"), 9333);
  EXPECT_EQ(portOf("http://127.0.0.1"), 0);
  EXPECT_EQ(portOf("127.0.0.1:9222x"), 0);
  EXPECT_EQ(portOf(""), 0);

  // Chrome's own user data directory is labelled "default"; any other directory gives its last
  // path component, with a trailing slash ignored; an endpoint with neither gives "".
  EXPECT_EQ(ProfileLabel(browser::Endpoint{.Browser = "chrome", .UserDataDir = "/h/.config/google-chrome"}), "default");
  EXPECT_EQ(ProfileLabel(browser::Endpoint{.UserDataDir = "/tmp/my-profile/"}), "my-profile");
  EXPECT_EQ(ProfileLabel(browser::Endpoint{}), "");
}

// Even with no rows the run emits exactly two events, the error and then a close, and the close
// marshals its empty browser list as "browsers":[] rather than leaving the field out.
TEST(RunTest, NoRowsIsAnErrorThenAnEmptyClose) {
  std::vector<Event> events;
  Config cfg;
  cfg.Emit = [&](const Event& e) { events.push_back(e); };
  base::Error err = loop::BlockOn(RunFlow(base::Context::Background(), {}, cfg));
  EXPECT_EQ(err.Text(), "no browser to control: run `zelk open` to link wendle in your everyday browser");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, "error");
  EXPECT_EQ(events[0].Message, err.Text());
  EXPECT_EQ(events[1].Kind, "closed");
  EXPECT_TRUE(events[1].Browsers.empty());
  EXPECT_EQ(events[1].MarshalJSON(), R"({"schema":1,"event":"closed","browsers":[]})");
}

// The page address is checked before any row is touched, so the endpoint on port 1 is never
// contacted and only the error and the close are emitted.
TEST(RunTest, BadPageFailsBeforeAnyBrowser) {
  std::vector<Event> events;
  Config cfg;
  cfg.Page = "ftp://host/";
  cfg.Emit = [&](const Event& e) { events.push_back(e); };
  browser::Entry row{
      .ID = "cdp:127.0.0.1:1", .Kind = "endpoint", .endpoint = browser::Endpoint{.CDP = "http://127.0.0.1:1"}};
  base::Error err = loop::BlockOn(RunFlow(base::Context::Background(), {row}, cfg));
  EXPECT_EQ(err.Text(), "--page \"ftp://host/\" is not an http(s) URL");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Kind, "closed");
}

// The default queue has one slot: the second Push is refused while the first waits. After Close,
// Next ends with nullopt and Push fails too.
TEST(RunTest, RelinkQueueHoldsOneAndEndsWhenClosed) {
  RelinkQueue q;
  EXPECT_TRUE(q.Push({.Kernel = 0, .Compute = "a"}));
  EXPECT_FALSE(q.Push({.Kernel = 1}));
  auto got = loop::BlockOn(q.Next({}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Compute, "a");
  q.Close();
  EXPECT_FALSE(loop::BlockOn(q.Next({})));
  EXPECT_FALSE(q.Push({}));
}

}  // namespace
}  // namespace zelk::flow
