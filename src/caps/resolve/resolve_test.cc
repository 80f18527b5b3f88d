// The resolve handler and its parts, over an in-memory link pair.
#include "caps/resolve/resolve.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "caps/tcp/testutil_test.h"
#include "link/reset_error.h"
#include "link/testing/link_pair.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "policy/hosts.h"
#include "policy/lookup.h"
#include "policy/policy.h"
#include "policy/rule.h"
#include "policy/test_util.h"
#include "testkit/wait.h"

namespace zelk::caps::resolve {
namespace {

using namespace std::chrono_literals;
using policy::Addr;
using tcp::testutil::refusal;

using policy::testing::hostsOf;
using policy::testing::R;

// Dereferences the parse result without a check, so it suits only literals known to parse.
Addr A(const char* text) { return *Addr::Parse(text); }

// Every public address, this machine and 10.0.0.0/8 (whatever the
// interfaces of the test machine); names go to a stub that records them.
struct StubResolver {
  StubResolver() {
    r = std::make_shared<policy::Resolver>(
        policy::NewResolver(policy::Remote({}).With(R("10.0.0.0/8,127.0.0.1,::1"), {})));
    r->hosts = hostsOf(
        "10.0.0.5 listed\n192.168.7.7 listed\n"
        "8.8.8.8 both\n2606:4700::1 both\n::ffff:8.8.8.8 both\n");
    // Each call records "network host", so tests see which names reached the base resolver and
    // which network (ip, ip4 or ip6) the family chose.
    r->base = [asked = asked](const base::Context&, std::string_view network,
                              std::string_view host) -> base::Result<std::vector<Addr>> {
      asked->push_back(fmt::format("{} {}", network, host));
      if (host == "mixed") {
        return std::vector<Addr>{A("2606:4700::1"), A("::ffff:1.1.1.1"), A("192.168.7.7"), A("1.1.1.1"),
                                 A("2606:4700::2")};
      }
      return policy::NotFound(host);
    };
  }
  // This member has its own initializer, so it is already set when the constructor body copies the
  // pointer into the stub. The stub and the test then share one vector.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<policy::Resolver> r;
};

std::vector<std::string> texts(const std::vector<Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// Keys match regardless of case, "kind" may be absent, other fields are ignored and a null family
// means 0. The name is trimmed, including the non-ASCII bytes around x in the third case. Wrong
// types, fractions, out-of-range families, blank or missing names, non-objects and non-JSON are
// all refused.
TEST(DecodeOpenTest, NameAndFamily) {
  struct Case {
    const char* payload;
    const char* name;  // null: refused
    int family;
  };
  const Case cases[] = {
      {R"({"kind":"resolve","name":"example.test","family":4})", "example.test", 4},
      {R"({"kind":"resolve","name":" \t example.test\n","family":6})", "example.test", 6},
      {"{\"name\":\"\xC2\xA0x\xE3\x80\x80\"}", "x", 0},
      {R"({"kind":"resolve","name":"[::1]"})", "[::1]", 0},
      {R"({"kind":"resolve","name":"x","family":null})", "x", 0},
      {R"({"NAME":"x","Family":0,"other":[1]})", "x", 0},
      {R"({"kind":"resolve","name":"x","family":5})", nullptr, 0},
      {R"({"kind":"resolve","name":"x","family":-4})", nullptr, 0},
      {R"({"kind":"resolve","name":"x","family":"4"})", nullptr, 0},
      {R"({"kind":"resolve","name":"x","family":4.5})", nullptr, 0},
      {R"({"kind":"resolve","name":"   ","family":4})", nullptr, 0},
      {R"({"kind":"resolve","family":4})", nullptr, 0},
      {R"({"kind":"resolve","name":7})", nullptr, 0},
      {R"(["resolve","x"])", nullptr, 0},
      {"not json", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto open = DecodeOpen(c.payload);
    if (c.name == nullptr) {
      ASSERT_FALSE(open.ok());
      // Every refusal carries the same kBadOpen text, whatever the cause.
      EXPECT_EQ(open.error().Text(), kBadOpen);
      continue;
    }
    ASSERT_TRUE(open.ok()) << open.error();
    EXPECT_EQ(open->name, c.name);
    EXPECT_EQ(open->family, c.family);
  }
}

TEST(LookupTest, LiteralsNamesAndFamilies) {
  struct Case {
    const char* name;
    int family;
    std::vector<std::string> want;
    const char* asked;  // what reached the resolver, "" when nothing
  };
  const Case cases[] = {
      {"127.0.0.1", 6, {}, ""},
      {"127.0.0.1", 4, {"127.0.0.1"}, ""},
      {"::ffff:10.0.0.1", 4, {"10.0.0.1"}, ""},
      {"::ffff:10.0.0.1", 6, {}, ""},
      {"[::1]", 0, {"::1"}, ""},
      {"[[::1]]", 6, {"::1"}, ""},
      {"192.168.7.7", 0, {}, ""},  // denied
      {"listed", 0, {"10.0.0.5"}, ""},
      {"listed", 6, {}, ""},
      {"both", 0, {"8.8.8.8", "2606:4700::1"}, ""},
      {"both", 4, {"8.8.8.8"}, ""},
      {"mixed", 0, {"2606:4700::1", "1.1.1.1", "2606:4700::2"}, "ip mixed"},
      {"mixed", 4, {"1.1.1.1"}, "ip4 mixed"},
      {"mixed", 6, {"2606:4700::1", "2606:4700::2"}, "ip6 mixed"},
      {"[mixed]", 0, {}, "ip [mixed]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} family {}", c.name, c.family));
    // Each case gets a fresh stub, so its asked list holds only that case's call.
    StubResolver s;
    auto got = loop::BlockOn(Lookup(base::Context::Background(), s.r, c.name, c.family));
    // "[mixed]" is not a literal, so it reaches the resolver with its brackets and comes back not
    // found. It is the only case that fails: denied and filtered cases succeed with an empty list.
    if (std::string_view(c.name) == "[mixed]") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "lookup [mixed]: no such host");
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(texts(*got), c.want);
    }
    std::vector<std::string> asked;
    if (*c.asked) asked.push_back(c.asked);
    EXPECT_EQ(*s.asked, asked);
  }
}

// A DNS error counts as a timeout only when it is not also not-found, and wrapping keeps it.
// Deadline-exceeded and ErrTimeout count, but cancellation does not. An error whose text merely
// reads "i/o timeout" does not count, so the check goes by error identity, not text.
TEST(IsTimeoutTest, TimeOutsThroughTheChain) {
  auto dns = [](bool notFound, bool timeout) {
    return base::Error(std::make_shared<policy::DNSError>("x", "what", notFound, timeout));
  };
  struct Case {
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {dns(false, true), true},
      {base::Wrap(dns(false, true), "resolve"), true},
      {dns(true, true), false},
      {dns(true, false), false},
      {base::Wrap(base::ErrDeadlineExceeded, "lookup x"), true},
      {base::ErrTimeout, true},
      {base::Wrap(base::ErrCanceled, "lookup x"), false},
      {policy::NotFound("x"), false},
      {base::Error::New("i/o timeout"), false},  // the same text, not the deadline
      {base::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve::IsTimeout(c.err), c.want) << c.err;
}

TEST(EncodeOpenedTest, AddressesAndTTL) {
  // The TTL is 30 in both cases. Addresses print in canonical form: 2001:DB8:0:0:0:0:0:1 becomes
  // 2001:db8::1.
  EXPECT_EQ(EncodeOpened({}), R"({"addresses":[],"ttl":30})");
  EXPECT_EQ(EncodeOpened({A("1.2.3.4"), A("2001:DB8:0:0:0:0:0:1")}),
            R"({"addresses":["1.2.3.4","2001:db8::1"],"ttl":30})");
}

// A node-role link whose "resolve" streams go to a handler, and its page.
class ResolveTest : public ::testing::Test {
 protected:
  // This must run before Open or Served, since it sets pair and served. The node side advertises
  // "net", and every resolve stream runs through a wrapper that closes served once the handler
  // returns.
  void Serve(link::Handler handler) {
    link::Options node, page;
    node.Hello.Caps = {"net"};
    // A fresh signal per Serve call. The wrapper captures it by value, so it outlives the
    // fixture's reassignment.
    auto done = served = std::make_shared<base::Signal>();
    node.Handlers["resolve"] = [done, handler](base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      co_await handler(ctx, std::move(s));
      done->Close();
    };
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    ASSERT_TRUE(p.ok()) << p.error();
    pair = std::move(*p);
  }
  base::Result<std::shared_ptr<link::Stream>> Open(std::string_view payload,
                                                   const base::Context& ctx = base::Context::Background()) {
    return pair.page->Open(ctx, payload);
  }
  // Returns true when the handler finished before the timeout. TimeOutResets passes 0ms to check
  // that the handler has not finished yet.
  bool Served(std::chrono::milliseconds timeout = 5s) {
    return base::WaitAny({served->Token()}, std::chrono::steady_clock::now() + timeout) == 0;
  }

  tcp::testutil::Lines logs;
  std::shared_ptr<base::Signal> served;
  link::testing::LinkPair pair;
};

TEST_F(ResolveTest, RefusesMalformedOpens) {
  StubResolver s;
  Serve(Handler(*s.r, logs.Func()));
  for (const char* p : {R"({"kind":"resolve","name":" ","family":0})", R"({"kind":"resolve","name":"x","family":5})",
                        R"({"kind":"resolve","family":4})", R"({"kind":"resolve","name":"x","family":"6"})"}) {
    EXPECT_EQ(refusal(Open(p)), "EPROTO: resolve OPEN needs a name and a family of 0, 4 or 6") << p;
  }
  // A refused open never reaches the resolver and logs nothing.
  EXPECT_TRUE(s.asked->empty());
  EXPECT_TRUE(logs.All().empty());
}

// The name is trimmed, and an absent family means both families. A name that is not found still
// opens the stream, with an empty address list and one log line rather than a refusal.
TEST_F(ResolveTest, AnswersThenEnds) {
  StubResolver s;
  Serve(Handler(*s.r, logs.Func()));
  struct Case {
    const char* payload;
    const char* opened;
    const char* log;  // "" when none
  };
  const Case cases[] = {
      {R"({"kind":"resolve","name":"  listed ","family":0})", R"({"addresses":["10.0.0.5"],"ttl":30})", ""},
      {R"({"kind":"resolve","name":"mixed"})", R"({"addresses":["2606:4700::1","1.1.1.1","2606:4700::2"],"ttl":30})",
       ""},
      {R"({"kind":"resolve","name":"nope.invalid","family":4})", R"({"addresses":[],"ttl":30})",
       "resolve nope.invalid: lookup nope.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Logs are cleared per case, so each expectation covers only that case's stream.
    logs.Clear();
    auto st = Open(c.payload);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ((*st)->OpenedPayload(), c.opened);
    auto [data, err] = tcp::testutil::ReadAll(**st);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err;
    // Waits for the handler to return before reading logs, so the check sees every line the
    // handler wrote.
    ASSERT_TRUE(Served());
    std::vector<std::string> want;
    if (*c.log) want.push_back(c.log);
    EXPECT_EQ(logs.All(), want);
  }
}

// A resolver whose lookups wait for their context to end.
struct HangingResolver {
  // Each lookup closes started, sleeps until its context ends (at most an hour), closes ended, and
  // returns the context's error wrapped as "lookup <host>".
  HangingResolver() {
    r = policy::NewResolver(policy::Local({}));
    r.base = [started = started, ended = ended](const base::Context& ctx, std::string_view,
                                                std::string_view host) -> base::Result<std::vector<Addr>> {
      started->Close();
      ctx.SleepFor(1h);
      ended->Close();
      return base::Wrap(ctx.Err(), fmt::format("lookup {}", host));
    };
  }
  std::shared_ptr<base::Signal> started = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> ended = std::make_shared<base::Signal>();
  policy::Resolver r;
};

// The handler's lookup deadline runs on the manual clock. One millisecond short of kLookupTimeout
// the handler is still running; the last millisecond ends the lookup. The page then gets an
// ETIMEDOUT refusal, and the handler logs one line.
TEST_F(ResolveTest, TimeOutResets) {
  HangingResolver h;
  auto clock = std::make_shared<loop::ManualClock>();
  // The default limit, which only the clock's time reaches during the test.
  Serve(Handler(h.r, logs.Func(), clock));
  std::string refused;
  std::jthread opener;  // joined last: a failed step below cancels the open first
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  opener =
      std::jthread([&, ctx = ctx] { refused = refusal(Open(R"({"kind":"resolve","name":"slow.invalid"})", ctx)); });
  // The clock is advanced only after the lookup has started, so the handler's deadline is in place
  // before time moves.
  ASSERT_EQ(base::WaitAny({h.started->Token()}, std::chrono::steady_clock::now() + 5s), 0);
  clock->Advance(kLookupTimeout - 1ms);
  EXPECT_FALSE(Served(0ms));
  clock->Advance(1ms);
  ASSERT_TRUE(Served());
  opener.join();
  EXPECT_EQ(refused, "ETIMEDOUT: lookup slow.invalid: context deadline exceeded");
  EXPECT_EQ(logs.All(),
            std::vector<std::string>{"resolve slow.invalid: lookup slow.invalid: context deadline exceeded"});
}

// The handler gets a context that never ends, so only the stream reset can release it. Cancelling
// the page's open resets the stream. The handler returns while the lookup runs on until its own
// context is canceled, then logs "context canceled".
TEST_F(ResolveTest, StreamResetDuringTheLookupAbandonsIt) {
  HangingResolver h;
  // A context that never ends: the handler watches the stream itself.
  Serve([handler = Handler(h.r, logs.Func())](base::Context, std::shared_ptr<link::Stream> s) {
    return handler(base::Context::Background(), std::move(s));
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread opener([&, ctx = ctx] { EXPECT_FALSE(Open(R"({"kind":"resolve","name":"slow.invalid"})", ctx).ok()); });
  ASSERT_EQ(base::WaitAny({h.started->Token()}, std::chrono::steady_clock::now() + 5s), 0);
  cancel.Cancel();  // the page gives up: its stream is reset
  ASSERT_TRUE(Served());
  // The handler leaves the lookup to its worker; it ends there soon after.
  EXPECT_TRUE(testkit::WaitUntil([&] { return h.ended->Closed(); }, "the abandoned lookup to end on its worker"));
  auto lines = logs.All();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "resolve slow.invalid: lookup slow.invalid: context canceled");
}

}  // namespace
}  // namespace zelk::caps::resolve
