// The morrik capability over an in-memory link pair, against the stand-in
// companion.
#include "caps/morrik/morrik.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "ctl/ctl.h"
#include "json/writer.h"
#include "link/reset_error.h"
#include "link/testing/link_pair.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "morrik/testing/standin.h"
#include "testkit/wait.h"

namespace zelk::caps::morrik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives the reason text of the stream's reset when its error is a link::ResetError, and a marker
// otherwise, so a test can compare a reset as a plain string and a missing reset shows up in the
// failure.
std::string resetOf(const link::Stream& s) {
  const auto* r = base::As<link::ResetError>(s.Err());
  return r ? r->Reason() : "<no reset>";
}

// Gives the reset reason that refused an Open. A stream that did open gives "<opened>" and a
// non-reset error gives its text inside a marker, so an expected refusal that didn't happen fails
// with a readable value.
std::string refusal(const base::Result<std::shared_ptr<link::Stream>>& s) {
  if (s.ok()) return "<opened>";
  const auto* r = base::As<link::ResetError>(s.error());
  return r ? r->Reason() : "<not a reset: " + s.error().Text() + ">";
}

// Everything the node writes until END or a reset.
std::string readAll(link::Stream& s) {
  std::string out;
  uint8_t buf[4096];
  // Appends the bytes of each read before checking its error, so data delivered together with END
  // or a reset is kept. A zero-length read or any error stops the loop.
  for (;;) {
    auto r = s.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err || r.n == 0) break;
  }
  return out;
}

// Puts a Server on the node side of an in-memory link pair and a plain page on the other side. It
// counts the morrik handlers that are running, records the revocation notices the page gets, and
// keeps log lines and credential notices under mu, because the link's tasks write them from other
// threads.
class MorrikTest : public ::testing::Test {
 protected:
  void Serve(Options opts = {}, std::vector<std::string> pageCaps = {}) {
    opts.Morrik = standin.morrik();
    if (!opts.Origin)
      opts.Origin = [](const std::shared_ptr<link::Link>&) { return std::string("https://app.example"); };
    opts.Logf = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    opts.Notify = [this](const node::Credential& c) {
      std::lock_guard lock(mu);
      creds.push_back(c.Op + " " + c.Provider + " " + c.LeaseID + " " + c.By +
                      (c.Upstream ? (*c.Upstream ? " upstream" : " not-upstream") : ""));
    };
    server = Server::New(std::move(opts));
    link::Options node, page;
    node.Hello.Caps = {"morrik"};
    page.Hello.Caps = std::move(pageCaps);
    // The handler captures copies of the server and counter pointers, not the fixture, and runs
    // through handle. That way the count of running handlers stays readable after the fixture
    // moves the link pair away in TearDown.
    node.Handlers["morrik"] = [s = server, running = running](base::Context ctx,
                                                              std::shared_ptr<link::Stream> st) -> loop::Task<void> {
      return handle(s, running, std::move(ctx), std::move(st));
    };
    // On the page side, each "morrik-revoked" stream's OPEN payload is recorded, so a test can see
    // which leases the host revoked.
    page.Handlers["morrik-revoked"] = [notices = notices](base::Context, std::shared_ptr<link::Stream> st) {
      return notice(notices, std::move(st));
    };
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    ASSERT_TRUE(p.ok()) << p.error();
    pair = std::move(*p);
  }
  static loop::Task<void> handle(std::shared_ptr<Server> s, std::shared_ptr<std::atomic<int>> running,
                                 base::Context ctx, std::shared_ptr<link::Stream> st) {
    // The count is raised before Handle and lowered after it, so Idle reports zero only once each
    // served stream has ended.
    running->fetch_add(1);
    co_await s->Handle(std::move(ctx), std::move(st));
    running->fetch_sub(1);
  }
  struct Notices {
    std::mutex mu;
    std::vector<std::string> payloads;
  };
  static loop::Task<void> notice(std::shared_ptr<Notices> n, std::shared_ptr<link::Stream> st) {
    {
      // The payload is stored before the stream is accepted. The results of Accept and CloseWrite
      // are ignored because only the payload matters here.
      std::lock_guard lock(n->mu);
      n->payloads.push_back(st->OpenPayload());
    }
    (void)st->Accept();
    (void)st->CloseWrite();
    co_return;
  }
  // Returns a copy under the lock, so a test can poll it while the link's task is still appending.
  std::vector<std::string> Notified() {
    std::lock_guard lock(notices->mu);
    return notices->payloads;
  }

  base::Result<std::shared_ptr<link::Stream>> Open(std::string_view payload) {
    return pair.page->Open(base::Context::Background(), payload);
  }
  // The lines a request answers, or its reset.
  std::string Ask(std::string_view payload) {
    // A refused Open yields only its reason. An opened stream yields the lines it wrote, followed
    // by its reset reason if it ended with an error instead of END.
    auto s = Open(payload);
    if (!s.ok()) return refusal(s);
    std::string out = readAll(**s);
    if ((*s)->Err()) out += resetOf(**s);
    return out;
  }
  std::vector<std::string> Creds() {
    std::lock_guard lock(mu);
    return creds;
  }
  ::testing::AssertionResult Idle() {
    // Polls until every handler counted by handle has returned.
    return testkit::WaitUntil([&] { return running->load() == 0; }, "the handlers to end");
  }

  void TearDown() override {
    { link::testing::LinkPair ended = std::move(pair); }
    ASSERT_TRUE(Idle()) << "stream handlers still running";
  }

  zelk::morrik::testing::Standin standin;
  std::mutex mu;
  std::vector<std::string> logs, creds;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
  std::shared_ptr<Server> server;
  link::testing::LinkPair pair;
};

TEST_F(MorrikTest, RefusesBadRequestsWithoutRunningTheCompanion) {
  // Builds a params object with 17 string members, "k0" through "k16", with a comma placed before
  // every member except the first; the case that uses it is refused with "too many params".
  std::string params17 = R"({)";
  for (int i = 0; i < 17; i++) params17 += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":\"v\"";
  params17 += "}";
  const std::string rule = " needs a provider matching ^[a-z0-9][a-z0-9-]{0,63}$";
  struct Case {
    std::string open, reset;
  } cases[] = {
      {R"({"kind":"morrik","op":"status","duration":"5"})", "EPROTO: malformed morrik OPEN"},
      {R"({"kind":"morrik","op":"create","provider":"p","params":{"a":1}})", "EPROTO: malformed morrik OPEN"},
      {R"({"kind":"morrik","op":"status"})", "EPROTO: status" + rule},
      {R"({"kind":"morrik","op":"accounts","provider":"Bad"})", "EPROTO: accounts" + rule},
      {R"({"kind":"morrik","op":"drop","provider":"p"})",
       "EACCES: drop isn't an op over the link; unseal drops what morrik minted"},
      {R"({"kind":"morrik","op":"shell"})", "EPROTO: unknown op"},
      {R"({"kind":"morrik"})", "EPROTO: unknown op"},
      {R"({"kind":"morrik","op":"create","provider":"p","scope":""})", "EPROTO: scope must be printable words"},
      {R"({"kind":"morrik","op":"create","provider":"p","scope":"a  b"})", "EPROTO: scope must be printable words"},
      {R"({"kind":"morrik","op":"create","provider":"p","scope":")" + std::string(257, 'a') + "\"}",
       "EPROTO: scope must be printable words"},
      {R"({"kind":"morrik","op":"create","provider":"p","params":)" + params17 + "}", "EPROTO: too many params"},
      {R"({"kind":"morrik","op":"create","provider":"p","params":{"a":"1","B":"2"}})",
       R"(EPROTO: param "B" isn't a key=value of printable text)"},
      {R"({"kind":"morrik","op":"create","provider":"p","params":{"a":"x\ny"}})",
       R"(EPROTO: param "a" isn't a key=value of printable text)"},
      {R"({"kind":"morrik","op":"create","provider":"p","scope":"a&b"})",
       "EPROTO: a value has a character morrik can't take on Windows"},
      {R"({"kind":"morrik","op":"create","provider":"p","params":{"a":"é"}})",
       "EPROTO: a value has a character morrik can't take on Windows"},
      {R"({"kind":"morrik","op":"seal","provider":"p","duration":0})",
       "EPROTO: duration must be whole seconds from 1 to 86400"},
      {R"({"kind":"morrik","op":"seal","provider":"p","duration":86401})",
       "EPROTO: duration must be whole seconds from 1 to 86400"},
      {R"({"kind":"morrik","op":"seal","provider":"p","duration":1.5})",
       "EPROTO: duration must be whole seconds from 1 to 86400"},
      {R"({"kind":"morrik","op":"unseal","provider":"p"})", "EPROTO: unseal needs a lease_id"},
      {R"({"kind":"morrik","op":"unseal","provider":"p","lease_id":"a b"})", "EPROTO: unseal needs a lease_id"},
  };
  // Sealing is on, so the seal and unseal cases reach their own checks and aren't refused by the
  // offer check, which the next test covers.
  Serve({.Seal = true});
  for (const auto& c : cases) EXPECT_EQ(Ask(c.open), c.reset) << c.open;
  // No case may reach the companion: every refusal happens before a command line is built.
  EXPECT_THAT(standin.Calls(), IsEmpty());
}

TEST_F(MorrikTest, SealingNeedsTheOfferAndTheHostsConsent) {
  // With the offer off, unseal is refused just like seal, even with a valid lease id, and the
  // companion never runs.
  Serve({.Seal = false});
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"seal","provider":"p"})"), "EACCES: this node doesn't offer morrik-seal");
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"unseal","provider":"p","lease_id":"x"})"),
            "EACCES: this node doesn't offer morrik-seal");
  EXPECT_THAT(standin.Calls(), IsEmpty());
}

TEST_F(MorrikTest, BuildsTheCompanionsCommandLines) {
  Serve({.Seal = true});
  EXPECT_EQ(
      Ask(R"({"kind":"morrik","op":"create","provider":"gh","scope":"repo read:org","params":{"b":"2","a":"1"}})"),
      "{\"event\":\"progress\",\"message\":\"open the browser\"}\n"
      "{\"event\":\"progress\",\"message\":\"waiting\"}\n"
      "{\"event\":\"result\",\"exit\":0,\"provider\":\"gh\",\"user\":\"ada\",\"message\":\"signed in\"}\n");
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"list","provider":"gh"})"),
            R"({"event":"result","exit":0,"message":"","items":[{"name":"GitHub","provider":"github"},)"
            R"({"provider":"aws","requires":["aws"]}]})"
            "\n");
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"status","provider":"gh"})"),
            R"({"event":"result","exit":0,"provider":"gh","user":"ada","scopes":["repo","read:org"],)"
            R"("message":"\u003csigned in\u003e \u0026 ok"})"
            "\n");
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"seal","provider":"gh"})"),
            R"({"event":"lease","credentials":{"A_KEY":"k","TOKEN":"t-gh"},"expires_at":"2099-01-01T00:00:00Z",)"
            R"("lease_id":"L-gh"})"
            "\n"
            R"({"event":"result","exit":0,"provider":"gh","expires_at":"2099-01-01T00:00:00Z","env":["A_KEY","TOKEN"],)"
            R"("message":"leased gh"})"
            "\n");
  // Both ends of the allowed duration range are accepted and passed through unchanged as dur=1 and
  // dur=86400.
  for (auto d : {"1", "86400"}) {
    EXPECT_THAT(Ask(std::string(R"({"kind":"morrik","op":"seal","provider":"gh","duration":)") + d + "}"),
                HasSubstr(R"("event":"lease")"));
  }
  EXPECT_THAT(
      standin.Calls(),
      ElementsAre(
          "gh create --via-link --wendle-origin https://app.example --scope repo read:org -p a=1 -p b=2|dur=|id=",
          "list --json|dur=|id=", "gh get --json|dur=|id=", "gh lease --via-link|dur=3600|id=",
          "gh lease --via-link|dur=1|id=", "gh lease --via-link|dur=86400|id="));
  // Only the three seals send credential notices; create, list and status send none.
  EXPECT_THAT(Creds(), ElementsAre("seal gh L-gh wendle", "seal gh L-gh wendle", "seal gh L-gh wendle"));
}

TEST_F(MorrikTest, AnswersFailuresAsResultsOrResets) {
  // The limits are read on a clock the test moves, so that a loaded machine
  // neither times out a run that answers nor ends one before its output.
  auto clock = std::make_shared<loop::ManualClock>();
  constexpr Duration kTimeout = 5s, kCreateTimeout = 10s;
  Serve({.CreateTimeout = kCreateTimeout, .Timeout = kTimeout, .Clock = clock});
  // A companion that exits non-zero is answered as a result line carrying its exit code, while one
  // that dies is answered with a reset.
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"status","provider":"signedout"})"),
            R"({"event":"result","exit":3,"provider":"signedout","message":"not signed in"})"
            "\n");
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"status","provider":"crash"})"), "ECONNRESET: morrik died");

  // Open answers once the companion has started, its limit already set.
  auto slow = Open(R"({"kind":"morrik","op":"status","provider":"slow"})");
  ASSERT_TRUE(slow.ok()) << refusal(slow);
  // Open has returned, so the limit is already armed, and moving the manual clock by exactly
  // kTimeout is enough to fire it. For a status run, the time-out comes back as a result line with
  // exit 1, not as a reset.
  clock->Advance(kTimeout);
  EXPECT_EQ(readAll(**slow), R"({"event":"result","exit":1,"provider":"slow","message":"morrik timed out"})"
                             "\n");

  // The sign-in's own, longer limit: it outlives the other runs' limit, and
  // what the companion said before it hung reaches the page.
  auto hang = Open(R"({"kind":"morrik","op":"create","provider":"hang"})");
  ASSERT_TRUE(hang.ok()) << refusal(hang);
  const std::string progress = "{\"event\":\"progress\",\"message\":\"open the browser\"}\n";
  std::string got;
  uint8_t buf[4096];
  // Reads only until the progress line is complete, because reading further would block on a
  // companion that hangs.
  while (got.size() < progress.size()) {
    auto r = (*hang)->Read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err || r.n == 0) break;
  }
  EXPECT_EQ(got, progress);
  // After 5 s the general limit has passed, but the sign-in must still be running. It stays alive
  // until the clock reaches the 10 s kCreateTimeout, and then it is ended with a reset, unlike the
  // timed-out status run above.
  clock->Advance(kTimeout);
  EXPECT_TRUE(testkit::HoldsFor([&] { return !(*hang)->Err(); }, 200ms, "the sign-in running"));
  clock->Advance(kCreateTimeout - kTimeout);
  got += readAll(**hang);
  EXPECT_EQ(got + resetOf(**hang), progress + "ETIMEDOUT: the sign-in didn't finish in time");
}

TEST_F(MorrikTest, OneCreatePerLinkAndThePageCanEndIt) {
  // The first create, on the "hang" provider, never finishes by itself, so it holds this link's
  // one create slot until the page resets it.
  Serve();
  auto first = Open(R"({"kind":"morrik","op":"create","provider":"hang"})");
  ASSERT_TRUE(first.ok()) << first.error();
  // Validation comes before the claim.
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"create"})"),
            "EPROTO: create needs a provider matching ^[a-z0-9][a-z0-9-]{0,63}$");
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"create","provider":"gh"})"),
            "EBUSY: a create is already in flight on this link");
  // Other operations run beside it.
  EXPECT_THAT(Ask(R"({"kind":"morrik","op":"status","provider":"gh"})"), HasSubstr(R"("exit":0)"));
  (void)(*first)->Reset("ECANCELED");
  // The slot is released only when the first create's handler returns, so the test waits for Idle
  // before trying another create.
  ASSERT_TRUE(Idle());
  EXPECT_THAT(Ask(R"({"kind":"morrik","op":"create","provider":"gh"})"), HasSubstr("signed in"));
}

TEST_F(MorrikTest, HostListsAndUnsealsLeasesAndTellsPages) {
  // The manual clock starts at the epoch, so every lease is sealed at the same instant. The page
  // advertises "morrik-revoke" and the server is attached to the node's side of the link; the
  // revocation notice checked below arrives on the page's handler.
  auto clock = std::make_shared<loop::ManualClock>(std::chrono::system_clock::time_point{});
  Serve({.Seal = true, .Clock = clock}, {"morrik-revoke"});
  loop::Spawn(server->Attach(pair.node));
  EXPECT_THAT(Ask(R"({"kind":"morrik","op":"seal","provider":"zeta"})"), HasSubstr("L-zeta"));
  EXPECT_THAT(Ask(R"({"kind":"morrik","op":"seal","provider":"alpha"})"), HasSubstr("L-alpha"));
  EXPECT_THAT(Ask(R"({"kind":"morrik","op":"seal","provider":"nodrop"})"), HasSubstr("L-nodrop"));
  std::vector<std::string> listed;
  for (const auto& l : server->Leases()) listed.push_back(LeaseJSON(l));
  // Sealed in the same instant: in lease-id order.
  EXPECT_THAT(
      listed,
      ElementsAre(
          R"({"provider":"alpha","leaseId":"L-alpha","expiresAt":"2099-01-01T00:00:00Z","sealedAt":"1970-01-01T00:00:00Z"})",
          R"({"provider":"nodrop","leaseId":"L-nodrop","expiresAt":"2099-01-01T00:00:00Z","sealedAt":"1970-01-01T00:00:00Z"})",
          R"({"provider":"zeta","leaseId":"L-zeta","expiresAt":"2099-01-01T00:00:00Z","sealedAt":"1970-01-01T00:00:00Z"})"));

  // Each id is given with the answer expected for it. Malformed ids are refused with EPROTO, an
  // unknown id gets ENOENT, and a companion failure gets EIO with its exit code. The second unseal
  // of L-zeta gets ENOENT because the first one removed the lease.
  struct Case {
    std::string id, code;
    int exit;
  } cases[] = {{"", "EPROTO", 0},       {std::string(257, 'a'), "EPROTO", 0},
               {"a b", "EPROTO", 0},    {"a&b", "EPROTO", 0},
               {"L-none", "ENOENT", 0}, {"L-nodrop", "EIO", 2},
               {"L-zeta", "", 0},       {"L-zeta", "ENOENT", 0}};
  for (const auto& c : cases) {
    UnsealAnswer a = loop::BlockOn(server->Unseal({}, c.id));
    EXPECT_EQ(a.code, c.code) << c.id;
    EXPECT_EQ(a.exit, c.exit) << c.id;
  }
  EXPECT_EQ(server->Leases().size(), 2u);  // the failed drop keeps its lease
  // Of all these cases, only the successful host unseal of L-zeta sends a notice to the page.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !Notified().empty(); }, "the revocation notice"));
  EXPECT_THAT(Notified(),
              ElementsAre(R"({"kind":"morrik-revoked","provider":"zeta","lease_id":"L-zeta","by":"host"})"));

  // The page's own unseal of the revoked lease answers from the host's
  // outcome without running the companion again.
  size_t calls = standin.Calls().size();
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"unseal","provider":"zeta","lease_id":"L-zeta"})"),
            R"({"event":"result","exit":0,"provider":"zeta","message":"dropped"})"
            "\n");
  EXPECT_EQ(standin.Calls().size(), calls);
  EXPECT_THAT(Creds(), ElementsAre("seal zeta L-zeta wendle", "seal alpha L-alpha wendle",
                                   "seal nodrop L-nodrop wendle", "revoked zeta L-zeta host upstream"));

  // Expired leases are gone without a report.
  clock->SetWall(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 200)));
  EXPECT_THAT(server->Leases(), IsEmpty());
}

TEST_F(MorrikTest, SealOffRefusesSealButNotUnseal) {
  Serve({.Seal = true});
  EXPECT_THAT(Ask(R"({"kind":"morrik","op":"seal","provider":"gh"})"), HasSubstr("L-gh"));
  // Turning sealing off at run time gives a different refusal from a node that never offered
  // sealing, and unseal keeps working so existing leases can still be dropped.
  server->SetSealing(false);
  EXPECT_FALSE(server->Sealing());
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"seal","provider":"gh"})"),
            "EACCES: the host turned off sealing on this zelk");
  EXPECT_EQ(Ask(R"({"kind":"morrik","op":"unseal","provider":"gh","lease_id":"L-gh"})"),
            R"({"event":"result","exit":0,"provider":"gh","message":"dropped"})"
            "\n");
  EXPECT_THAT(server->Leases(), IsEmpty());
  EXPECT_THAT(Creds(), ElementsAre("seal gh L-gh wendle", "unseal gh L-gh wendle upstream"));
}

TEST_F(MorrikTest, ConcurrentUnsealsOfOneLeaseRunTheCompanionOnce) {
  Serve({.Seal = true});
  EXPECT_THAT(Ask(R"({"kind":"morrik","op":"seal","provider":"slowdrop"})"), HasSubstr("L-slowdrop"));
  const std::string unseal = R"({"kind":"morrik","op":"unseal","provider":"slowdrop","lease_id":"L-slowdrop"})";
  std::string a, b;
  std::thread other([&] { a = Ask(unseal); });
  b = Ask(unseal);
  other.join();
  EXPECT_EQ(a, b);
  EXPECT_THAT(a, HasSubstr(R"("message":"dropped")"));
  int drops = 0;
  // starts_with returns a bool, which adds 0 or 1 to the count.
  for (const auto& c : standin.Calls()) drops += c.starts_with("slowdrop drop");
  EXPECT_EQ(drops, 1);
}

TEST_F(MorrikTest, HostControlOperations) {
  Serve({.Seal = true});
  ctl::Holder holder("local", "1.0");
  ServeLeases(&holder, server);
  // Ops that Lookup doesn't route to an in-process answer return a marker. The answer is encoded
  // to JSON exactly as the control socket would send it.
  auto call = [&](const std::string& op, const std::string& leaseId = "") {
    ctl::Holder::Route r = holder.Lookup(op);
    if (r.kind != ctl::Holder::Route::kAnswered) return std::string("<not answered>");
    // Called as the control socket would, from a thread that runs no loop.
    return json::Encode(r.answer(ctl::Request{.v = 1, .op = op, .leaseId = leaseId}));
  };
  EXPECT_EQ(call("leases"), R"({"leases":[],"sealing":true})");
  // Host unseal runs with a 75 s deadline.
  EXPECT_EQ(holder.Lookup("unseal").deadline, std::chrono::seconds(75));
  EXPECT_THAT(Ask(R"({"kind":"morrik","op":"seal","provider":"nodrop"})"), HasSubstr("L-nodrop"));
  EXPECT_THAT(call("leases"), HasSubstr(R"("leaseId":"L-nodrop")"));
  // A failed drop reports the companion's exit with ok false. An unknown id and a malformed id
  // report only their error code.
  EXPECT_EQ(call("unseal", "L-nodrop"), R"({"error":"EIO","exit":2,"ok":false})");
  EXPECT_EQ(call("unseal", "L-none"), R"({"error":"ENOENT"})");
  EXPECT_EQ(call("unseal", "a b"), R"({"error":"EPROTO"})");
  EXPECT_EQ(call("seal-off"), R"({"ok":true,"sealing":false})");
  EXPECT_FALSE(server->Sealing());
  EXPECT_EQ(call("seal-on"), R"({"ok":true,"sealing":true})");
  EXPECT_THAT(Ask(R"({"kind":"morrik","op":"seal","provider":"gh"})"), HasSubstr("L-gh"));
  EXPECT_EQ(call("unseal", "L-gh"), R"({"ok":true,"revoked":true,"upstream":true})");
  // Passing a null holder must be accepted without doing anything.
  ServeLeases(nullptr, server);  // no control socket: nothing to do
}

TEST(RegisterTest, HelloCarriesTheCapabilityAndVersion) {
  zelk::morrik::testing::Standin standin;
  node::Node n(node::Config{});
  // Without a companion, Register serves nothing and returns null.
  EXPECT_EQ(Register(n, {}), nullptr);
  auto s = Register(n, {.Morrik = standin.morrik(), .Seal = true});
  ASSERT_NE(s, nullptr);
  link::Hello h = n.Hello();
  EXPECT_TRUE(h.HasCap("morrik") && h.HasCap("morrik-seal"));
  ASSERT_TRUE(h.Morrik);
  EXPECT_EQ(h.Morrik->Version, "0.6.2");
  // The "morrik-seal" capability in the node's hello follows SetSealing both ways, while "morrik"
  // stays advertised.
  s->SetSealing(false);
  EXPECT_FALSE(n.Hello().HasCap("morrik-seal"));
  s->SetSealing(true);
  EXPECT_TRUE(n.Hello().HasCap("morrik-seal"));
}

TEST(AllowedTest, WindowsRulesOnly) {
  // On windows, "%", "!", parentheses, a double quote and non-ASCII text are refused, while the
  // empty string and plain letters, digits, "-", "_", "." and spaces pass; on linux, every one of
  // these values passes.
  for (auto [v, ok] : {std::pair{"plain-1_2.3 x", true},
                       {"", true},
                       {"a%b", false},
                       {"a!b", false},
                       {"(x)", false},
                       {"a\"b", false},
                       {"é", false}}) {
    EXPECT_EQ(Allowed("windows", v), ok) << v;
    EXPECT_TRUE(Allowed("linux", v)) << v;
  }
}

}  // namespace
}  // namespace zelk::caps::morrik
