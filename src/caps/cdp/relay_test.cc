// The relay over an in-memory link pair against a stand-in browser: set-up
// and its refusals, frames at and over the limits, each side's end, the
// budget.
#include "caps/cdp/relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/browser_conn.h"
#include "caps/cdp/navguard_test_util.h"
#include "caps/cdp/relay_test_util.h"
#include "devtools/fake_browser_test.h"
#include "json/parse.h"
#include "link/budget.h"
#include "link/limits.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/wait.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::ReadFrame;
using testing::RelayPair;
using testing::ResetReason;
using testing::WriteAll;
using zelk::devtools::testing::FakeBrowser;
using zelk::devtools::testing::IDOf;

// Answers the bootstrap as a browser with no targets would, and every other
// command with `answer` (an empty result when it gives "").
void Browse(FakeBrowser& b, std::function<std::string(const std::string& cmd)> answer = nullptr) {
  b.OnMessage([answer](FakeBrowser& fb, const std::string& text) {
    std::string method = testing::JsonString(text, "method");
    std::string id = std::to_string(IDOf(text));
    if (method == "Target.attachToBrowserTarget") {
      fb.Send(R"({"id":)" + id + R"(,"result":{"sessionId":"BS"}})");
    } else if (method == "Target.setDiscoverTargets") {
      fb.Send(R"({"id":)" + id + R"(,"result":{},"sessionId":"BS"})");
    } else if (method == "Target.getTargets") {
      fb.Send(R"({"id":)" + id + R"(,"result":{"targetInfos":[]},"sessionId":"BS"})");
    } else {
      std::string a = answer ? answer(text) : "";
      if (a.empty()) a = R"({"id":)" + id + R"(,"result":{}})";
      if (a != "-") fb.Send(a);
    }
  });
}

browser::Endpoint EndpointOf(const FakeBrowser& b) {
  browser::Endpoint e;
  e.CDP = b.HTTP();
  e.WebSocketURL = b.WS();
  return e;
}

class RelayTest : public ::testing::Test {
 protected:
  std::unique_ptr<RelayPair> Start(RelayPair::Config c = {}) {
    if (c.endpoint.CDP.empty() && c.endpoint.WebSocketURL.empty()) c.endpoint = EndpointOf(b);
    return std::make_unique<RelayPair>(std::move(c));
  }

  FakeBrowser b;
};

constexpr std::string_view kVersion = R"({"id":1,"method":"Browser.getVersion"})";

TEST_F(RelayTest, OpensAfterTheBootstrapAndRelaysBothWays) {
  Browse(b);
  auto p = Start();
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ((*s)->OpenedPayload(), R"({"product":"Fake/1","protocolVersion":""})");
  auto got = b.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(testing::JsonString(got[0], "method"), "Target.attachToBrowserTarget");
  EXPECT_EQ(testing::JsonString(got[1], "method"), "Target.setDiscoverTargets");
  EXPECT_EQ(testing::JsonString(got[2], "method"), "Target.getTargets");
  EXPECT_EQ(testing::JsonString(got[2], "sessionId"), "BS");
  EXPECT_GE(IDOf(got[0]), kOwnIdBase);

  ASSERT_FALSE(WriteAll(**s, Frame(kVersion)));
  auto answer = ReadFrame(**s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, R"({"id":1,"result":{}})");
  EXPECT_EQ(b.Received().back(), kVersion);
}

TEST_F(RelayTest, PageFramesAtAndOverTheLimit) {
  Browse(b, [](const std::string&) { return "-"; });
  auto p = Start();
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  // A zero-length frame goes to the command side like any other and is
  // dropped there (no id); the next command still passes.
  ASSERT_FALSE(WriteAll(**s, Frame("")));
  std::string prefix = R"({"id":2,"method":"Browser.getVersion","params":{"pad":")";
  std::string suffix = R"("}})";
  std::string biggest = prefix + std::string(kMaxPageMessage - prefix.size() - suffix.size(), 'p') + suffix;
  ASSERT_EQ(biggest.size(), kMaxPageMessage);
  ASSERT_FALSE(WriteAll(**s, Frame(biggest)));
  ASSERT_TRUE(b.WaitReceived(4));
  EXPECT_EQ(b.Received()[3].size(), kMaxPageMessage);
  biggest.clear();
  // One byte more: only the length is read.
  uint32_t n = kMaxPageMessage + 1;
  std::string head = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
  ASSERT_FALSE(WriteAll(**s, head));
  // The 64 MiB above may have taken a loaded machine most of the read
  // limit the stream was opened with; the refusal gets one of its own.
  (*s)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  auto r = ReadFrame(**s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ResetReason(r.error()), "EMSGSIZE: a message of 67108865 bytes, over 64 MiB");
  EXPECT_TRUE(p->Served());
  EXPECT_TRUE(b.WaitDisconnected());
}

TEST_F(RelayTest, EndInsideAFrame) {
  Browse(b);
  for (std::string partial : {std::string("\0\0", 2), Frame("{\"id\":3}").substr(0, 7)}) {
    auto p = Start();
    auto s = p->Open();
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_FALSE(WriteAll(**s, partial));
    ASSERT_FALSE((*s)->CloseWrite());
    auto r = ReadFrame(**s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ResetReason(r.error()), "EPROTO: END inside a message") << partial.size();
    EXPECT_TRUE(p->Served());
  }
}

TEST_F(RelayTest, PageEndClosesTheBrowserNormally) {
  Browse(b);
  auto p = Start();
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_FALSE((*s)->CloseWrite());
  auto r = ReadFrame(**s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error();
  EXPECT_TRUE(b.WaitDisconnected());
  EXPECT_EQ(b.ClientCloseStatus(), 1000);
  EXPECT_TRUE(p->Served());
}

TEST_F(RelayTest, BrowserCloseEndsThePageSideAndLaterFramesAreDropped) {
  Browse(b);
  auto p = Start();
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  b.CloseWith(1000);
  auto r = ReadFrame(**s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error();
  ASSERT_FALSE(WriteAll(**s, Frame(kVersion)));
  EXPECT_FALSE(p->Served(300ms));  // still reading the page's frames
  ASSERT_FALSE((*s)->CloseWrite());
  EXPECT_TRUE(p->Served());
  EXPECT_EQ(b.Received().size(), 3u);
}

// A closing handshake that the browser never finishes ends all the same:
// its own close, after which it keeps the connection open, gives the page
// END, and a page END it never answers ends the relay.
TEST_F(RelayTest, ABrowserCloseWhoseConnectionStaysOpenGivesThePageEnd) {
  Browse(b);
  auto p = Start();
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  b.SendRaw(FakeBrowser::CloseFrame(1000), /*deaf=*/true);
  auto r = ReadFrame(**s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error();
  ASSERT_FALSE((*s)->CloseWrite());
  EXPECT_TRUE(p->Served());
}

TEST_F(RelayTest, APageEndTheBrowserNeverAnswersEndsTheRelay) {
  Browse(b);
  auto p = Start();
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  b.SendRaw("", /*deaf=*/true);
  ASSERT_FALSE((*s)->CloseWrite());
  auto r = ReadFrame(**s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error();
  EXPECT_TRUE(p->Served());
}

TEST_F(RelayTest, BrowserFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeBrowser&)> act;
    std::string reset;
  } cases[] = {
      {"dropped", [](FakeBrowser& fb) { fb.Drop(); }, "ECONNRESET: browser socket closed"},
      {"going away", [](FakeBrowser& fb) { fb.CloseWith(1001); }, "ECONNRESET: browser socket closed"},
      {"over 64 MiB", [](FakeBrowser& fb) { fb.Send(std::string(kMaxBrowserMessage + 1, 'x')); },
       "EMSGSIZE: a browser message over 64 MiB"},
  };
  for (const Case& c : cases) {
    FakeBrowser fb;
    Browse(fb);
    RelayPair::Config config;
    config.endpoint = EndpointOf(fb);
    RelayPair p(config);
    auto s = p.Open();
    ASSERT_TRUE(s.ok()) << s.error();
    c.act(fb);
    auto r = ReadFrame(**s);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(ResetReason(r.error()), c.reset) << c.name;
    EXPECT_TRUE(p.Served()) << c.name;
  }
}

TEST_F(RelayTest, ALargestBrowserMessageReachesThePage) {
  std::string prefix = R"({"id":1,"result":{"pad":")";
  std::string suffix = R"("}})";
  Browse(b, [&](const std::string&) {
    return prefix + std::string(kMaxBrowserMessage - prefix.size() - suffix.size(), 'q') + suffix;
  });
  RelayPair::Config config;
  config.budget = link::NewAllocationBudget(std::int64_t{512} << 20);
  auto p = Start(config);
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  // The message crosses the link one credit window at a time, each a few
  // hand-offs between threads: on a loaded machine, where every hand-off
  // waits for a time slice, that takes minutes rather than a second.
  (*s)->SetReadDeadline(std::chrono::steady_clock::now() + 180s);
  ASSERT_FALSE(WriteAll(**s, Frame(kVersion)));
  auto r = ReadFrame(**s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), kMaxBrowserMessage);
  // Every reservation on the way is given back once the relay is over.
  ASSERT_FALSE((*s)->CloseWrite());
  EXPECT_TRUE(p->Served(testkit::kWait));
  EXPECT_EQ(config.budget->Used(), 0);
}

TEST_F(RelayTest, FilteredBrowserMessagesNeverReachThePage) {
  Browse(b, [](const std::string& cmd) {
    return R"({"id":)" + std::to_string(IDOf(cmd)) + R"(,"result":{"n":)" + std::to_string(IDOf(cmd)) + "}}";
  });
  auto p = Start();
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  b.SendBinary(R"({"id":1,"result":{"binary":true}})");
  b.Send(R"({"method":"Network.webSocketFrameReceived","params":{"requestId":"1"}})");
  b.Send(R"({"method":"Network.webSocketFrameSent","params":{"requestId":"1"}})");
  ASSERT_FALSE(WriteAll(**s, Frame(kVersion)));
  auto r = ReadFrame(**s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"id":1,"result":{"n":1}})");
}

TEST_F(RelayTest, SetupRefusals) {
  struct Case {
    std::string name;
    std::function<void(FakeBrowser&)> prepare;
    bool live;
    std::function<bool(const std::string&)> ok;
  } cases[] = {
      {"version 404",
       [](FakeBrowser& fb) {
         Browse(fb);
         fb.SetVersion("404 Not Found", "");
       },
       true,
       [](const std::string& r) {
         return r.starts_with("ECONNREFUSED: http://127.0.0.1:") && r.ends_with("/json/version: 404 Not Found");
       }},
      {"no session",
       [](FakeBrowser& fb) {
         fb.OnMessage([](FakeBrowser& f, const std::string& t) {
           f.Send(R"({"id":)" + std::to_string(IDOf(t)) + R"(,"result":{}})");
         });
       },
       true,
       [](const std::string& r) {
         return r == "ECONNREFUSED: zelk can't watch the browser's targets: Target.attachToBrowserTarget: no session";
       }},
      {"error answer",
       [](FakeBrowser& fb) {
         fb.OnMessage([](FakeBrowser& f, const std::string& t) {
           f.Send(R"({"id":)" + std::to_string(IDOf(t)) + R"(,"error":{"code":-32601,"message":"nope"}})");
         });
       },
       true,
       [](const std::string& r) {
         return r ==
                "ECONNREFUSED: zelk can't watch the browser's targets: Target.attachToBrowserTarget: "
                "{\"code\":-32601,\"message\":\"nope\"}";
       }},
      // Without the list of the targets already there, the guard would not
      // know which of them show protected origins: the relay refuses rather
      // than go on blind.
      {"no target list",
       [](FakeBrowser& fb) {
         fb.OnMessage([](FakeBrowser& f, const std::string& t) {
           std::string result =
               testing::JsonString(t, "method") == "Target.attachToBrowserTarget" ? R"({"sessionId":"BS"})" : "{}";
           std::string session = testing::JsonString(t, "sessionId");
           f.Send(R"({"id":)" + std::to_string(IDOf(t)) + R"(,"result":)" + result +
                  (session.empty() ? "" : R"(,"sessionId":")" + session + "\"") + "}");
         });
       },
       true,
       [](const std::string& r) {
         return r ==
                "ECONNREFUSED: zelk can't watch the browser's targets: Target.getTargets: cannot read "
                "\"targetInfos\" as a list of objects";
       }},
      {"removed", [](FakeBrowser& fb) { Browse(fb); }, false,
       [](const std::string& r) { return r == "ENOENT: browser removed"; }},
  };
  for (const Case& c : cases) {
    FakeBrowser fb;
    c.prepare(fb);
    RelayPair::Config config;
    config.endpoint = EndpointOf(fb);
    config.live = c.live;
    RelayPair p(config);
    auto s = p.Open();
    ASSERT_FALSE(s.ok()) << c.name;
    std::string reason = ResetReason(s.error());
    EXPECT_TRUE(c.ok(reason)) << c.name << ": " << reason;
    EXPECT_TRUE(p.Served()) << c.name;
    if (c.name != "removed") {
      EXPECT_TRUE(p.logs.WaitFor("cdp b1: ")) << c.name;
    }
    if (c.name != "version 404") {
      EXPECT_TRUE(fb.WaitDisconnected()) << c.name;
    }
  }
}

TEST_F(RelayTest, BudgetRefusals) {
  struct Case {
    std::string name;
    int64_t budget;
    std::string message;  // what the browser sends after the opening
  } cases[] = {
      {"reader's first bytes", 4000, ""},
      {"reader's growth", 256 << 10, std::string(300 << 10, 'g')},
  };
  for (const Case& c : cases) {
    FakeBrowser fb;
    Browse(fb);
    RelayPair::Config config;
    config.endpoint = EndpointOf(fb);
    config.budget = link::NewAllocationBudget(c.budget);
    RelayPair p(config);
    auto s = p.Open();
    if (c.message.empty()) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(ResetReason(s.error()), "ENOBUFS: shared HTTP/CDP allocation limit") << c.name;
    } else {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error();
      fb.Send(c.message);
      auto r = ReadFrame(**s);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(ResetReason(r.error()), "ENOBUFS: shared HTTP/CDP allocation limit") << c.name;
    }
    EXPECT_TRUE(p.Served()) << c.name;
    EXPECT_EQ(config.budget->Used(), 0) << c.name;
  }
}

TEST_F(RelayTest, LosingTheBrowserSessionEndsTheRelayUnlessTheBrowserWentFirst) {
  for (bool browserGoes : {false, true}) {
    FakeBrowser fb;
    Browse(fb);
    RelayPair::Config config;
    config.endpoint = EndpointOf(fb);
    RelayPair p(config);
    auto s = p.Open();
    ASSERT_TRUE(s.ok()) << s.error();
    fb.Send(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"BS"}})");
    if (browserGoes) fb.CloseWith(1000);
    auto r = ReadFrame(**s);
    ASSERT_FALSE(r.ok());
    if (browserGoes) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error();
      ASSERT_FALSE((*s)->CloseWrite());
    } else {
      EXPECT_EQ(ResetReason(r.error()), "ECONNRESET: zelk lost track of the browser's targets");
    }
    EXPECT_TRUE(p.Served()) << browserGoes;
  }
}

TEST_F(RelayTest, TimeBlockedOnASlowPageIsLogged) {
  std::string pad(16 << 10, 'z');
  Browse(b, [pad](const std::string& cmd) {
    return R"({"id":)" + std::to_string(IDOf(cmd)) + R"(,"result":{"pad":")" + pad + R"("}})";
  });
  auto clock = std::make_shared<loop::ManualClock>();
  RelayPair::Config config;
  config.clock = clock;
  auto p = Start(std::move(config));
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  auto relay = p->LastRelay();
  ASSERT_TRUE(relay);
  // Answers of 16 KiB until the page's window is full; the page then reads
  // nothing for 2.5 s, so the relay waits to write instead of reading. The
  // answers don't divide the window: once the page holds a whole one, the
  // relay is in the middle of an answer it cannot finish, away from the
  // browser until the page reads, and a single step of the clock counts.
  for (int i = 1; i <= 40; ++i) {
    ASSERT_FALSE(WriteAll(**s, Frame(R"({"id":)" + std::to_string(i) + R"(,"method":"Browser.getVersion"})")));
  }
  ReadClock& reads = relay->guard()->Reads();
  auto away = [&] { return reads.Away(clock->Now() + 1h) - reads.Away(clock->Now()) == 1h; };
  ASSERT_TRUE(testkit::WaitUntil([&] { return (*s)->BufferedMemory() >= link::kWindow && away(); },
                                 "the relay to wait on the page's full window"));
  const auto before = reads.Away(clock->Now());
  clock->Advance(2500ms);
  EXPECT_EQ(reads.Away(clock->Now()) - before, 2500ms);
  for (int i = 1; i <= 40; ++i) {
    auto r = ReadFrame(**s);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error();
  }
  EXPECT_TRUE(p->logs.WaitFor("cdp: zelk didn't read the browser for "));
  EXPECT_TRUE(p->logs.WaitFor("s while it passed messages on; the guards' idle bound leaves that time out"));
}

TEST_F(RelayTest, TheFirstKillWins) {
  Browse(b);
  auto p = Start();
  auto s = p->Open();
  ASSERT_TRUE(s.ok()) << s.error();
  auto relay = p->LastRelay();
  ASSERT_TRUE(relay);
  relay->Kill("ECONNRESET: browser quit");
  relay->Kill("ENOBUFS: shared HTTP/CDP allocation limit");
  auto r = ReadFrame(**s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ResetReason(r.error()), "ECONNRESET: browser quit");
  EXPECT_TRUE(p->Served());
  EXPECT_TRUE(b.WaitDisconnected());
}

}  // namespace
}  // namespace zelk::caps::cdp
