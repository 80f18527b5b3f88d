// The broker and its streams against a page on an in-memory link pair.
#include "caps/screen/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/context.h"
#include "json/parse.h"
#include "link/testing/handlers.h"
#include "link/testing/link_pair.h"
#include "loop/loop.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::caps::screen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A JPEG of w x h made by cjpeg, padded with comment segments to at least
// `atLeast` bytes.
std::vector<uint8_t> makeJPEG(int w, int h, size_t atLeast = 0) {
  // The temporary directory holds both the raw input image and cjpeg's output, so the paths handed
  // to the shell command sit side by side in one place.
  testkit::TempDir dir("screen-broker");
  const std::string ppm = dir / "in.ppm";
  const std::string out = dir / "out.jpg";
  {
    std::ofstream f(ppm, std::ios::binary);
    // A binary PPM (P6) header: width, height and a maximum sample of 255. It is followed by w*h*3
    // RGB bytes.
    f << "P6\n" << w << " " << h << "\n255\n";
    // The sample bytes cycle through 0..255 by index. The content only has to be a raster that
    // cjpeg accepts.
    for (int i = 0; i < w * h * 3; i++) f.put(static_cast<char>(i));
  }
  // An empty vector means cjpeg failed or is absent. Callers test for empty and fail with a hint.
  if (std::system(("cjpeg -baseline -outfile '" + out + "' '" + ppm + "'").c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(f)), {});
  // With no padding asked (atLeast 0), or an image already big enough, the encoder's output is
  // used as it stands.
  if (jpeg.size() >= atLeast) return jpeg;
  // The copy starts with only the first two bytes, so the comment segments land right after them
  // and ahead of the rest of the encoded stream.
  std::vector<uint8_t> padded(jpeg.begin(), jpeg.begin() + 2);
  // Comment segments: each adds 4 to 65537 bytes (marker, length, text).
  size_t need = atLeast - jpeg.size();
  while (need > 0) {
    size_t seg = std::min<size_t>(need, 65537);
    // A remainder of 1 to 3 bytes could not form a segment, since the smallest is 4, so this
    // segment gives 4 bytes to the next. Example: need 65539 takes seg 65537, leaving 2; seg
    // becomes 65533 and the next pass emits a 6-byte segment.
    if (need - seg > 0 && need - seg < 4) seg -= 4;
    // The length field covers its own two bytes and the text, but not the two marker bytes; hence
    // seg minus 2.
    const size_t len = seg - 2;
    padded.push_back(0xFF);
    padded.push_back(0xFE);
    padded.push_back(static_cast<uint8_t>(len >> 8));
    padded.push_back(static_cast<uint8_t>(len));
    // Only len-2 filler bytes follow, because the length field's two bytes were pushed just above.
    padded.insert(padded.end(), len - 2, 0x20);
    need -= seg;
  }
  // The rest of the encoded stream follows the comments, so the result is exactly atLeast bytes
  // long.
  padded.insert(padded.end(), jpeg.begin() + 2, jpeg.end());
  return padded;
}

// What the page and the provider's side saw; shared with the broker's
// callbacks, which may run on tasks after a test has ended.
struct Seen {
  // Guards every field below. The harness's callbacks lock it on the broker's threads, and the
  // tests lock it while reading.
  std::mutex mu;
  std::vector<std::string> states;  // payloads of "screen-state" streams, in order
  std::vector<std::string> audits;  // "event reason"
  std::vector<Revocation> revokes;  // told to the provider
  std::vector<Revocation> stops;
  // onAudit is copied out under mu and called without it. A hook may therefore block, as the
  // intent-audit test's does, without stalling the other callbacks that need mu.
  std::function<void(std::string_view)> onAudit;  // runs before recording
};

// Wires a broker to recording fakes and builds a node and a page on an in-memory link pair, then
// attaches the broker to the node's side. The page records every screen-state payload it receives.
struct Harness {
  // Held by shared_ptr because the broker's callbacks capture it and may run after the harness is
  // gone.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // References into seen, so tests can lock and read without going through the pointer.
  std::mutex& mu = seen->mu;
  std::vector<std::string>& states = seen->states;
  std::vector<Revocation>& stops = seen->stops;
  // The broker's pacing and leases, when the harness is told to step time.
  std::shared_ptr<loop::ManualClock> clock = std::make_shared<loop::ManualClock>();
  std::shared_ptr<Broker> broker;
  link::testing::LinkPair pair;

  // fakeClock puts pacing and the image lease on the manual clock. pageFollowsStates decides
  // whether the page's hello lists "screen-state". An empty authorized function leaves the broker
  // treating the provider as always authorised.
  explicit Harness(bool fakeClock = false, bool pageFollowsStates = true, std::function<bool()> authorized = {}) {
    auto sn = seen;
    Broker::Wiring w;
    w.Authorized = std::move(authorized);
    // Each fake records the call and returns a signal that is already closed, so the provider
    // appears to acknowledge at once.
    w.NativeRevoke = [sn](const Revocation& r) {
      std::lock_guard lock(sn->mu);
      sn->revokes.push_back(r);
      auto s = std::make_shared<base::Signal>();
      s->Close();
      return s;
    };
    w.NativeStop = [sn](const Revocation& r) {
      std::lock_guard lock(sn->mu);
      sn->stops.push_back(r);
      auto s = std::make_shared<base::Signal>();
      s->Close();
      return s;
    };
    // With the signals above already closed this returns success at once; a signal still open
    // gives ErrAccess without waiting for the deadline.
    w.WaitStop = [](Clock::time_point, std::shared_ptr<base::Signal> s) -> loop::Task<base::Error> {
      co_return (!s || s->Closed()) ? base::Error() : ErrAccess;
    };
    // A fixed 64-character lowercase hex string, the length of a SHA-256 in hex, so registration
    // never reads the link's certificate.
    w.Fingerprint = [](const link::Link&) -> base::Result<std::string> { return std::string(64, 'a'); };
    // Without fakeClock the Clock stays null and the broker uses the real clocks.
    if (fakeClock) w.Clock = clock;
    broker = Broker::New(
        [sn](std::string_view e, std::string_view r, std::string_view, std::string_view) -> base::Error {
          std::function<void(std::string_view)> hook;
          {
            std::lock_guard lock(sn->mu);
            hook = sn->onAudit;
          }
          // Called outside mu, because the hook may wait on the test thread, which itself takes
          // mu.
          if (hook) hook(e);
          std::lock_guard lock(sn->mu);
          sn->audits.push_back(std::string(e) + " " + std::string(r));
          return base::Error();
        },
        std::move(w));
    link::Options node;
    node.Hello.Screen = SupportJSON();
    // The handlers hold the broker weakly: a stream that arrives after the harness dropped it does
    // nothing and does not keep it alive.
    std::weak_ptr<Broker> weak = broker;
    node.Handlers["screen"] = [weak](base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      if (auto b = weak.lock()) co_await b->HandleScreen(ctx, s);
    };
    node.Handlers["screen-stop"] = [weak](base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      if (auto b = weak.lock()) co_await b->HandleStop(ctx, s);
    };
    link::Options page;
    // Without this cap in the page's hello, the broker publishes no state and settles on
    // "incompatible".
    if (pageFollowsStates) page.Hello.Caps = {"screen-state"};
    // Records the payload under the lock, then accepts the stream and ends the page's side at
    // once.
    page.Handlers["screen-state"] = link::testing::Inline([sn](std::shared_ptr<link::Stream> s) {
      {
        std::lock_guard lock(sn->mu);
        sn->states.push_back(s->OpenPayload());
      }
      (void)s->Accept();
      (void)s->CloseWrite();
    });
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    // A failure is reported through EXPECT, which fails the test, but construction goes on.
    EXPECT_TRUE(p.ok()) << p.error().Text();
    if (p.ok()) pair = std::move(*p);
    // Attaching starts the broker following the node's side; the first state is published once
    // both hellos are done.
    broker->Attach(pair.node);
  }
  // Close ends any grant with "peer-lost" before the link pair is torn down.
  ~Harness() { broker->Close(); }

  size_t stateCount() {
    std::lock_guard lock(mu);
    return states.size();
  }
  json::Value state(size_t i) {
    std::lock_guard lock(mu);
    return *json::ParseValue(states.at(i));
  }
  // Waits for the n-th state (1-based) and gives it.
  json::Value waitState(size_t n) {
    // On timeout the message also shows the broker's own latest state. That tells a state never
    // published apart from one never delivered.
    EXPECT_TRUE(testkit::WaitUntil([&] { return stateCount() >= n; }, testkit::kWait, "a published state"))
        << "state " << n << "; seen " << stateCount() << "; last published " << EncodeState(broker->Snapshot());
    // Returns a null value on timeout, so nothing reads past the end of states.
    return stateCount() >= n ? state(n - 1) : json::Value();
  }
  // Waits for a state with `reason` at the page (states published while
  // one is in flight collapse into the newest) and gives the last such.
  json::Value waitReason(const std::string& reason) {
    // Every stored state is reparsed on each poll and the last match wins. Collapsed states can
    // skip the first occurrence of a reason.
    json::Value found;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          for (const auto& st : states) {
            auto v = json::ParseValue(st);
            if (v.ok() && v->Find("reason") && v->Find("reason")->GetString() == reason) found = *v;
          }
          return !found.IsNull();
        },
        testkit::kWait, "a state"))
        << reason << "; last published " << EncodeState(broker->Snapshot());
    return found;
  }
  std::vector<std::string> auditLines() {
    std::lock_guard lock(mu);
    return seen->audits;
  }
  // Uses the broker's current link id. An empty session gives a fresh random one on each call;
  // passing one reproduces a reused session under a new second id.
  Binding binding(const std::string& epoch = "1", std::string session = "") {
    return Binding{broker->LinkID(), session.empty() ? ID(16) : session, ID(16), Counter{epoch}, Counter{"1"},
                   Counter{"1"}};
  }
  // Runs the asynchronous Grant to completion on the calling thread. An empty error means the
  // grant was admitted.
  base::Error grant(const Binding& b, Limits l = DefaultLimits(), std::string scope = "window") {
    return loop::BlockOn(broker->Grant(scope, b, l));
  }
  // extra is spliced in before the closing brace, so it must begin with a comma.
  std::string openPayload(const Binding& b, std::string extra = "") {
    return R"({"kind":"screen","v":1,"binding":)" + EncodeBinding(b) + extra + "}";
  }
  base::Result<std::shared_ptr<link::Stream>> open(const std::string& payload) {
    // The timeout keeps a handler that never answers from hanging the test.
    std::pair<base::Context, base::Canceler> c = base::WithTimeout({}, testkit::kWait);
    return pair.page->Open(c.first, payload);
  }
};

// Gives the reset code the peer sent, the error's text for any other error, or "ok" for none, so
// that cases compare as strings.
std::string resetCode(const base::Error& e) {
  const auto* r = base::As<link::ResetError>(e);
  return r ? r->Code() : (e ? e.Text() : "ok");
}

// Reads exactly n bytes of the stream, or fewer at its end.
std::string readN(link::Stream& s, size_t n) {
  // Read may return fewer bytes than asked, so the loop keeps reading. Any error, end of stream
  // included, stops it and keeps what arrived.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data() + got), n - got));
    got += r.n;
    if (r.err) break;
  }
  out.resize(got);
  return out;
}

// One frame record from the page's side: its JSON and payload size.
std::pair<std::string, size_t> readFrame(link::Stream& s) {
  // A record is a 4-byte length, the JSON header, a 4-byte length and the payload. A short length
  // field means the stream ended, signalled by an empty first element.
  std::string head = readN(s, 4);
  if (head.size() < 4) return {};
  std::string js = readN(s, ReadLength(reinterpret_cast<const uint8_t*>(head.data())));
  std::string plen = readN(s, 4);
  if (plen.size() < 4) return {};
  const size_t n = ReadLength(reinterpret_cast<const uint8_t*>(plen.data()));
  // Only the payload's size is kept. Its bytes are still read, so the next record starts in place.
  return {js, readN(s, n).size()};
}

// A frame for binding b with the given sequence and size, a fixed capture time, the jpeg codec,
// and random launch and connection ids.
Frame frameFor(const Binding& b, int seq, int w, int h) {
  Frame f;
  f.Type = "frame";
  f.V = 1;
  f.Binding = b;
  f.FrameSeq.text = std::to_string(seq);
  f.CapturedMonoMs.text = "100";
  f.Width = w;
  f.Height = h;
  f.Codec = "jpeg";
  f.Launch = ID(32);
  f.Connection = ID(32);
  return f;
}

// The first state: stateSeq 1, reason "awaiting-consent", an empty caps array, the current link
// and an explicit null lastSession.
TEST(BrokerTest, FirstStateAfterBothHellos) {
  Harness h;
  json::Value s = h.waitState(1);
  EXPECT_EQ(s.Find("stateSeq")->GetString(), "1");
  EXPECT_EQ(s.Find("reason")->GetString(), "awaiting-consent");
  EXPECT_TRUE(s.Find("caps")->IsArray());
  EXPECT_TRUE(s.Find("caps")->Items().empty());
  EXPECT_EQ(s.Find("link")->GetString(), h.broker->LinkID());
  ASSERT_NE(s.Find("lastSession"), nullptr);
  EXPECT_TRUE(s.Find("lastSession")->IsNull());
}

TEST(BrokerTest, GrantIsPublishedAuditedAndRevokedWithReasons) {
  Harness h;
  h.waitState(1);
  const Binding b = h.binding("1");
  ASSERT_FALSE(h.grant(b));
  json::Value active = h.waitState(2);
  EXPECT_EQ(active.Find("reason")->GetString(), "active");
  EXPECT_EQ(active.Find("caps")->Items().at(0).GetString(), "screen");
  EXPECT_EQ(active.Find("binding")->Find("session")->GetString(), b.Session);
  EXPECT_EQ(active.Find("scope")->GetString(), "window");
  EXPECT_TRUE(h.broker->Enabled());
  // The intent is audited before the grant commits, so exactly two lines appear, in that order.
  ASSERT_TRUE(testkit::WaitUntil([&] { return h.auditLines().size() == 2; }, testkit::kWait, "two audit lines"));
  EXPECT_EQ(h.auditLines(), (std::vector<std::string>{"grant-intent active", "grant active"}));

  // A revocation with a word that is not a revocation reason is published
  // as "peer-untrusted", and the provider hears of it.
  h.broker->Revoke("active");
  // The revocation publishes stateSeq 3 and keeps the ended grant's session as lastSession.
  json::Value revoked = h.waitState(3);
  EXPECT_EQ(revoked.Find("reason")->GetString(), "peer-untrusted");
  EXPECT_EQ(revoked.Find("lastSession")->GetString(), b.Session);
  EXPECT_FALSE(h.broker->Enabled());
  ASSERT_TRUE(testkit::WaitUntil([&] { return h.auditLines().size() == 3; }, testkit::kWait, "the stop line"));
  EXPECT_EQ(h.auditLines().back(), "stop peer-untrusted");
  {
    std::lock_guard lock(h.mu);
    // The provider was told once, with the published reason and the ended grant's session.
    ASSERT_EQ(h.seen->revokes.size(), 1u);
    EXPECT_EQ(h.seen->revokes[0].Reason, "peer-untrusted");
    EXPECT_EQ(h.seen->revokes[0].Session, b.Session);
  }
  // With no grant in force, a revocation still publishes a state, stateSeq 4.
  h.broker->Revoke("nonsense-word");
  EXPECT_EQ(h.waitState(4).Find("stateSeq")->GetString(), "4");
}

TEST(BrokerTest, GrantAdmissionRules) {
  Harness h;
  h.waitState(1);
  const Binding first = h.binding("3");
  ASSERT_FALSE(h.grant(first));
  // While a grant is in force any other grant is stale, even one with a higher epoch.
  EXPECT_TRUE(base::Is(h.grant(h.binding("4")), ErrStale)) << "a grant is active";
  // After the revocation, epoch 3 and the first session stay as the floor that the cases are
  // measured against.
  h.broker->Revoke("paused");
  struct Case {
    std::string name;
    Binding b;
    std::string scope;
    Limits limits;
    std::string want;
  } cases[] = {
      {"same epoch", h.binding("3"), "window", DefaultLimits(), "ESTALE"},
      {"lower epoch", h.binding("2"), "window", DefaultLimits(), "ESTALE"},
      {"reused session", h.binding("9", first.Session), "window", DefaultLimits(), "ESTALE"},
      {"other link", Binding{ID(16), ID(16), ID(16), Counter{"9"}, Counter{"1"}, Counter{"1"}}, "window",
       DefaultLimits(), "ESTALE"},
      {"bad scope", h.binding("9"), "screen", DefaultLimits(), "EPROTO"},
      {"bad limits", h.binding("9"), "display", Limits{.MaxFps = 11}, "EPROTO"},
      {"zero epoch", h.binding("0"), "display", DefaultLimits(), "EPROTO"},
      {"next", h.binding("4"), "display", DefaultLimits(), "ok"},
  };
  // The cases run in order on one broker. Epoch 4 is still admitted at the end, so the refused
  // attempts with epoch 9 did not raise the floor.
  for (auto& c : cases) {
    base::Error err = h.grant(c.b, c.limits, c.scope);
    EXPECT_EQ(err ? err.Text() : "ok", c.want) << c.name;
  }
}

TEST(BrokerTest, GrantNeedsRegistrationWhenRequired) {
  Harness h;
  h.waitState(1);
  // A broker that requires registration refuses before the link is
  // registered and admits after.
  Broker::Wiring w;
  w.RegistrationRequired = true;
  w.Fingerprint = [](const link::Link&) -> base::Result<std::string> { return std::string(64, 'b'); };
  // A second broker on the same node link, with its own fingerprint and otherwise empty wiring.
  auto b = Broker::New([](auto, auto, auto, auto) { return base::Error(); }, std::move(w));
  b->Attach(h.pair.node);
  Binding bind{b->LinkID(), ID(16), ID(16), Counter{"1"}, Counter{"1"}, Counter{"1"}};
  // The link is not registered yet, so the grant is refused with ErrAccess.
  EXPECT_TRUE(base::Is(loop::BlockOn(b->Grant("window", bind, DefaultLimits())), ErrAccess));
  auto reg = b->RegistrationSnapshot(h.pair.node);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->Fingerprint, std::string(64, 'b'));
  // Completing registers this link id. The await below therefore returns at once with no error,
  // and the grant is admitted.
  ASSERT_TRUE(b->CompleteRegistration(*reg));
  EXPECT_FALSE(loop::BlockOn(b->AwaitRegistration(Clock::now() + 1s, bind.Link, {})));
  EXPECT_FALSE(loop::BlockOn(b->Grant("window", bind, DefaultLimits())));
  // Closed explicitly, because the harness only closes its own broker.
  b->Close();
}

TEST(BrokerTest, RevocationDuringTheIntentAuditRefusesTheGrant) {
  Harness h;
  h.waitState(1);
  std::mutex m;
  std::condition_variable cv;
  bool inIntent = false, release = false;
  {
    std::lock_guard lock(h.mu);
    // Parks the granting thread inside the "grant-intent" audit until the test releases it. That
    // opens a window for a revocation between the intent and the commit.
    h.seen->onAudit = [&](std::string_view event) {
      if (event != "grant-intent") return;
      std::unique_lock lock(m);
      inIntent = true;
      cv.notify_all();
      // Bounded, so a failed test cannot leave the broker's audit worker parked forever.
      cv.wait_for(lock, testkit::kWait, [&] { return release; });
    };
  }
  std::atomic<bool> done{false};
  base::Error result;
  // Grant blocks on the parked audit, so it runs on a thread of its own.
  std::thread t([&] {
    result = h.grant(h.binding("1"));
    done = true;
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, testkit::kWait, [&] { return inIntent; }));
  }
  // The revocation lands while the grant is pending. The grant must then fail with ErrAccess, and
  // a stop line is audited for it.
  h.broker->Revoke("paused");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_TRUE(base::Is(result, ErrAccess)) << result.Text();
  EXPECT_FALSE(h.broker->Enabled());
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        auto a = h.auditLines();
        return std::find(a.begin(), a.end(), "stop paused") != a.end();
      },
      testkit::kWait, "a stop line for the pending grant"));
  std::lock_guard lock(h.mu);
  // Cleared under mu before m, cv and release go out of scope, because the hook captures them by
  // reference.
  h.seen->onAudit = nullptr;
}

TEST(BrokerTest, ResourceLimitIsAuditedOncePerLinkUnlessAGrantEnds) {
  Harness h;
  h.waitState(1);
  auto refusals = [&] {
    auto a = h.auditLines();
    return std::count(a.begin(), a.end(), "refusal resource-limit");
  };
  // Two link revocations with no grant: stateSeq 3 shows that each one published a state, but only
  // one refusal is audited for the link.
  h.broker->RevokeLink(h.pair.node, "resource-limit");
  h.broker->RevokeLink(h.pair.node, "resource-limit");
  EXPECT_EQ(h.broker->Snapshot().StateSeq.text, "3");
  ASSERT_TRUE(testkit::WaitUntil([&] { return refusals() == 1; }, testkit::kWait, "one refusal line"));
  // A grant followed by another resource-limit revocation audits a second refusal.
  ASSERT_FALSE(h.grant(h.binding("1")));
  h.broker->RevokeLink(h.pair.node, "resource-limit");
  EXPECT_TRUE(testkit::WaitUntil([&] { return refusals() == 2; }, testkit::kWait, "the ended grant's refusal"));
}

TEST(BrokerTest, ImageLeaseAndClose) {
  Harness h(/*fakeClock=*/true);
  h.waitState(1);
  ASSERT_FALSE(h.grant(h.binding("1")));
  // On the manual clock, exactly 2 s after the grant with no image is still inside the lease; 100
  // ms more ends it with "stalled".
  h.clock->Advance(2s);
  h.broker->CheckImageLease();
  EXPECT_TRUE(h.broker->Enabled()) << "exactly 2 s is within the lease";
  h.clock->Advance(100ms);
  h.broker->CheckImageLease();
  EXPECT_FALSE(h.broker->Enabled());
  h.waitReason("stalled");
  h.broker->Close();
  h.waitReason("peer-lost");
  // After Close nothing is admitted, and the refusal reads as ErrStale.
  EXPECT_TRUE(base::Is(h.grant(h.binding("2")), ErrStale));
}

TEST(BrokerTest, PageWithoutScreenStateIsIncompatible) {
  Harness h(false, /*pageFollowsStates=*/false);
  EXPECT_TRUE(testkit::WaitUntil([&] { return h.broker->Snapshot().Reason == "incompatible"; }, testkit::kWait,
                                 "the incompatible state"));
  // No state ever reaches the page, and grants are refused with ErrAccess.
  EXPECT_EQ(h.stateCount(), 0u);
  EXPECT_TRUE(base::Is(h.grant(h.binding("1")), ErrAccess));
}

TEST(BrokerStreamsTest, ScreenRequestsAreCheckedAndAnswered) {
  Harness h;
  h.waitState(1);
  // No grant yet.
  EXPECT_EQ(resetCode(h.open(h.openPayload(h.binding("1"))).error()), "EACCES");
  Limits l;
  l.MaxFps = 8;
  l.LongEdge = 2000;
  const Binding b = h.binding("1");
  // The grant caps the rate at 8 fps and the long edge at 2000.
  ASSERT_FALSE(h.grant(b, l));
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {h.openPayload(b, R"(,"maxFps":11)"), "EINVAL"},
      {h.openPayload(b, R"(,"maxWidth":2561)"), "EINVAL"},
      {h.openPayload(b, R"(,"extra":1)"), "EPROTO"},
      {R"({"kind":"screen","v":2,"binding":)" + EncodeBinding(b) + "}", "EPROTO"},
      {h.openPayload(h.binding("1", b.Session)), "ESTALE"},
  };
  // The cases are: over the request's own bounds (EINVAL), an unknown field or version (EPROTO),
  // and the same session with a different second id (ESTALE).
  for (const auto& c : cases) EXPECT_EQ(resetCode(h.open(c.payload).error()), c.want) << c.payload;
  // Requested values are clamped to the grant: maxFps 10 becomes 8, maxWidth 1280 is kept, and
  // maxHeight, absent so 2560, drops to the long edge 2000.
  auto s = h.open(h.openPayload(b, R"(,"maxWidth":1280,"maxFps":10)"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->OpenedPayload(), R"({"v":1,"binding":)" + EncodeBinding(b) +
                                       R"(,"codec":"jpeg","maxWidth":1280,"maxHeight":2000,"maxFps":8})");
  // One screen stream at a time: a second open while the first lives is EBUSY.
  EXPECT_EQ(resetCode(h.open(h.openPayload(b)).error()), "EBUSY");
  (void)(*s)->CloseWrite();
  // A revocation resets the stream with EACCES.
  h.broker->Revoke("paused");
  // After the revocation the stream gives no more bytes and ends with an EACCES reset.
  std::string rest = readN(**s, 1);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(resetCode((*s)->Err()), "EACCES");
}

TEST(BrokerStreamsTest, PageThatDoesNotEndItsSideIsReset) {
  Harness h;
  h.waitState(1);
  const Binding b = h.binding("1");
  ASSERT_FALSE(h.grant(b));
  auto s = h.open(h.openPayload(b));
  ASSERT_TRUE(s.ok());
  // The page never ends its side. The broker resets the stream with EPROTO after its limit, and
  // the grant survives.
  ASSERT_TRUE(testkit::WaitUntil([&] { return (*s)->Done().Closed(); }, testkit::kWait, "the 3 s limit"));
  EXPECT_EQ(resetCode((*s)->Err()), "EPROTO");
  EXPECT_TRUE(h.broker->Enabled()) << "the grant stays";
}

TEST(BrokerStreamsTest, FramesArePacedToTheAgreedRate) {
  Harness h(/*fakeClock=*/true);
  h.waitState(1);
  const auto jpeg = makeJPEG(32, 24);
  ASSERT_FALSE(jpeg.empty()) << "cjpeg is missing (tools/install-deps installs libjpeg-turbo-progs)";
  const Binding b = h.binding("1");
  ASSERT_FALSE(h.grant(b));
  // Absent maxFps defaults to 5, as the opened payload shows.
  auto s = h.open(h.openPayload(b));  // maxFps absent: 5
  ASSERT_TRUE(s.ok());
  EXPECT_NE((*s)->OpenedPayload().find(R"("maxFps":5)"), std::string::npos);
  (void)(*s)->CloseWrite();
  // Ready once accepted; give the handler its moment.
  std::atomic<int> received{0};
  // Reads frames on its own thread. No header may carry a launch id, and each payload has the
  // source JPEG's size.
  std::thread reader([&] {
    for (;;) {
      auto f = readFrame(**s);
      if (f.first.empty()) return;
      EXPECT_EQ(f.first.find("launch"), std::string::npos);
      EXPECT_EQ(f.second, jpeg.size());
      received++;
    }
  });
  int seq = 0;
  // The first frame may meet a stream not marked ready yet: send until one
  // gets through, then pace.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        // Time stands still, so frames that meet a stream not yet ready are dropped with no error.
        // Each try takes a fresh sequence number.
        EXPECT_FALSE(loop::BlockOn(h.broker->Frame(jpeg, frameFor(b, ++seq, 32, 24), 0)));
        return received.load() == 1;
      },
      testkit::kWait, "the first frame"));
  // Every 100 ms for 1 s: at 5 a second, every other frame goes out.
  for (int i = 0; i < 10; i++) {
    // At 5 fps the interval is 200 ms. Of ten 100 ms steps, those at 200, 400, 600, 800 and 1000
    // ms pass: six frames in all.
    h.clock->Advance(100ms);
    EXPECT_FALSE(loop::BlockOn(h.broker->Frame(jpeg, frameFor(b, ++seq, 32, 24), 0)));
  }
  EXPECT_TRUE(testkit::WaitUntil([&] { return received.load() == 6; }, testkit::kWait, "five more frames"));
  // An old sequence number is an error for the provider.
  EXPECT_TRUE(base::Is(loop::BlockOn(h.broker->Frame(jpeg, frameFor(b, seq, 32, 24), 0)), ErrStale));
  // A dropped frame renews the image lease too: 2.05 s after the last frame
  // sent, 1.9 s after one dropped, the grant holds.
  h.clock->Advance(1900ms);
  // 1.9 s after the last frame sent, the interval has long passed, so this one goes out as the
  // seventh.
  EXPECT_FALSE(loop::BlockOn(h.broker->Frame(jpeg, frameFor(b, ++seq, 32, 24), 0)));
  EXPECT_TRUE(testkit::WaitUntil([&] { return received.load() == 7; }, testkit::kWait, "one more frame"));
  h.clock->Advance(150ms);
  // Only 150 ms later this one is too soon and is dropped. It still renews the lease, so 1.9 s
  // more keeps the grant.
  EXPECT_FALSE(loop::BlockOn(h.broker->Frame(jpeg, frameFor(b, ++seq, 32, 24), 0)));
  h.clock->Advance(1900ms);
  h.broker->CheckImageLease();
  EXPECT_TRUE(h.broker->Enabled());
  h.broker->Revoke("paused");
  // The revocation resets the stream, so the reader gets a short read and returns.
  reader.join();
  EXPECT_EQ(received.load(), 7);
}

// A frame no grant in force covers is captured content the provider had no
// right to send: an error, on which the provider client closes. Only the
// frames of the grant just ended that were on their way before the
// provider acknowledged the end are let go (dropped): the frames lane is
// not ordered with the safety lane that carries the end.
TEST(BrokerStreamsTest, FramesOutsideTheCurrentGrantAreRefused) {
  Harness h;
  h.waitState(1);
  const auto jpeg = makeJPEG(32, 24);
  ASSERT_FALSE(jpeg.empty());
  // at is where the frame began on the provider's frames lane. It is compared with the offset at
  // which the end was acknowledged.
  auto frame = [&](const Frame& f, uint64_t at = 0) { return loop::BlockOn(h.broker->Frame(jpeg, f, at)); };
  const Binding first = h.binding("1");
  // No grant has ever been in force, so ErrAccess.
  EXPECT_TRUE(base::Is(frame(frameFor(first, 1, 32, 24)), ErrAccess)) << "before the grant is in force";
  ASSERT_FALSE(h.grant(first));
  EXPECT_FALSE(frame(frameFor(first, 1, 32, 24)));
  h.broker->Revoke("paused");
  // Before the provider acknowledged the end (at byte 200 of its lane).
  EXPECT_FALSE(frame(frameFor(first, 2, 32, 24), 100)) << "the ended grant's, on its way";
  // Nothing is acknowledged yet, so the ended grant's frame is dropped and counted.
  EXPECT_EQ(h.broker->LateFrames(), 1u);
  // A frame of another binding is checked, refused as stale, and not counted.
  EXPECT_TRUE(base::Is(frame(frameFor(h.binding("1"), 3, 32, 24), 100), ErrStale)) << "another grant's";
  h.broker->Acknowledged(200);
  // Acknowledged at 200: a frame that began at 199 is dropped and counted. Sending sequence 3
  // again is stale, so the dropped frame still advanced the sequence.
  EXPECT_FALSE(frame(frameFor(first, 3, 32, 24), 199)) << "began on the lane before the acknowledgement";
  EXPECT_TRUE(base::Is(frame(frameFor(first, 3, 32, 24), 199), ErrStale)) << "still checked in full";
  EXPECT_EQ(h.broker->LateFrames(), 2u);
  // A frame beginning at 200 or later came after the acknowledgement: ErrAccess.
  EXPECT_TRUE(base::Is(frame(frameFor(first, 5, 32, 24), 200), ErrAccess)) << "after the acknowledgement";
  h.broker->Acknowledged(1000);
  // Only the first acknowledgement after the end counts, so the mark stays at 200 and 300 is past
  // it.
  EXPECT_TRUE(base::Is(frame(frameFor(first, 5, 32, 24), 300), ErrAccess)) << "a later acknowledgement is not its";
  const Binding second = h.binding("2");
  ASSERT_FALSE(h.grant(second));
  // Once the next grant commits, the ended one is forgotten and its frames are stale.
  EXPECT_TRUE(base::Is(frame(frameFor(first, 6, 32, 24)), ErrStale)) << "the ended grant's, under the next one";
  EXPECT_TRUE(h.broker->Enabled());
  // The current grant's frames are checked in full.
  Frame png = frameFor(second, 1, 32, 24);
  png.Codec = "png";
  // The codec must be jpeg; anything else is ErrProto.
  EXPECT_TRUE(base::Is(frame(png), ErrProto));
  EXPECT_FALSE(frame(frameFor(second, 1, 32, 24)));
  EXPECT_TRUE(base::Is(frame(frameFor(second, 1, 32, 24)), ErrStale));
  h.broker->Close();
  // After Close there is no grant, so ErrAccess, and LateFrames stays at 2.
  EXPECT_TRUE(base::Is(frame(frameFor(second, 2, 32, 24)), ErrAccess));
  EXPECT_EQ(h.broker->LateFrames(), 2u);
}

// While the provider is not authorised (a revocation it has not yet
// acknowledged), even the current grant's frames are refused.
TEST(BrokerStreamsTest, FramesWhileTheProviderIsNotAuthorisedAreRefused) {
  auto authorized = std::make_shared<std::atomic<bool>>(true);
  Harness h(/*fakeClock=*/false, /*pageFollowsStates=*/true, [authorized] { return authorized->load(); });
  h.waitState(1);
  const auto jpeg = makeJPEG(32, 24);
  const Binding b = h.binding("1");
  ASSERT_FALSE(h.grant(b));
  EXPECT_FALSE(loop::BlockOn(h.broker->Frame(jpeg, frameFor(b, 1, 32, 24), 0)));
  // With the flag cleared the broker's authorized() is false, and even the current grant's next
  // frame is ErrAccess.
  authorized->store(false);
  EXPECT_TRUE(base::Is(loop::BlockOn(h.broker->Frame(jpeg, frameFor(b, 2, 32, 24), 0)), ErrAccess));
}

TEST(BrokerStreamsTest, ByteBudgetStartsFullAndRefills) {
  Harness h(/*fakeClock=*/true);
  h.waitState(1);
  // Padded to exactly kMaxPayload, so one frame spends the whole byte budget.
  const auto big = makeJPEG(32, 24, kMaxPayload);
  ASSERT_EQ(big.size(), kMaxPayload);
  const Binding b = h.binding("1");
  ASSERT_FALSE(h.grant(b));
  // At 10 fps the interval is 100 ms, so pacing does not hold back the 150 ms steps below.
  auto s = h.open(h.openPayload(b, R"(,"maxFps":10)"));
  ASSERT_TRUE(s.ok());
  (void)(*s)->CloseWrite();
  std::atomic<int> received{0};
  std::thread reader([&] {
    while (!readFrame(**s).first.empty()) received++;
  });
  int seq = 0;
  // Wait for the stream to be ready: a frame that gets through spends the
  // whole budget.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        EXPECT_FALSE(loop::BlockOn(h.broker->Frame(big, frameFor(b, ++seq, 32, 24), 0)));
        return received.load() == 1;
      },
      testkit::kWait, "the first full-size frame"));
  // The page can have read the whole frame before the broker has finished
  // its write; a frame offered before that is dropped.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !h.broker->Writing(); }, "the first frame's write to end"));
  h.clock->Advance(150ms);  // past the frame interval, a bit over half the refill
  // Past the interval but only partly refilled: dropped over budget, with no error.
  EXPECT_FALSE(loop::BlockOn(h.broker->Frame(big, frameFor(b, ++seq, 32, 24), 0)));
  h.clock->Advance(150ms);  // 300 ms: 2.4 MiB refilled, capped at 2 MiB
  // Refilled and capped, so this frame goes out as the second.
  EXPECT_FALSE(loop::BlockOn(h.broker->Frame(big, frameFor(b, ++seq, 32, 24), 0)));
  EXPECT_TRUE(testkit::WaitUntil([&] { return received.load() == 2; }, testkit::kWait, "the refilled frame"));
  h.broker->Revoke("paused");
  reader.join();
  EXPECT_EQ(received.load(), 2);
}

TEST(BrokerStreamsTest, SlowPageLosesFramesAndThenTheGrant) {
  Harness h(/*fakeClock=*/true);
  h.waitState(1);
  const auto small = makeJPEG(32, 24);
  // 600000 bytes, enough to fill the unread stream's window.
  const auto big = makeJPEG(32, 24, 600000);
  const Binding b = h.binding("1");
  ASSERT_FALSE(h.grant(b));
  auto s = h.open(h.openPayload(b, R"(,"maxFps":10)"));
  ASSERT_TRUE(s.ok());
  (void)(*s)->CloseWrite();
  int seq = 0;
  // The page reads nothing. A small frame gets through once the stream is
  // ready.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        // Each 200 ms step clears the 100 ms interval, so only readiness decides.
        h.clock->Advance(200ms);
        EXPECT_FALSE(loop::BlockOn(h.broker->Frame(small, frameFor(b, ++seq, 32, 24), 0)));
        return (*s)->BufferedMemory() > 0;
      },
      testkit::kWait, "a small frame at the page"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return !h.broker->Writing(); }, "the small frame's write to end"));
  // A big one fills the stream's window and waits for its deadline.
  h.clock->Advance(200ms);
  const int bigSeq = ++seq;
  // The big frame's write waits on a page that reads nothing, so it runs on its own thread. It
  // returns no error even when the deadline ends the grant.
  std::thread writer([&] { EXPECT_FALSE(loop::BlockOn(h.broker->Frame(big, frameFor(b, bigSeq, 32, 24), 0))); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return (*s)->BufferedMemory() > 100000; }, testkit::kWait,
                                 "the big frame's first pieces"));
  // A frame meanwhile is dropped at once, not queued behind it.
  h.clock->Advance(200ms);
  // Dropped at once, without waiting behind the big write, which is still under way.
  EXPECT_FALSE(loop::BlockOn(h.broker->Frame(big, frameFor(b, ++seq, 32, 24), 0)));
  EXPECT_TRUE(h.broker->Writing()) << "the frame waited for the big one's write";
  writer.join();
  // The write deadline passing revoked the grant with "stalled" and reset the stream.
  EXPECT_EQ(h.broker->Snapshot().Reason, "stalled");
  EXPECT_FALSE(h.broker->Enabled());
  EXPECT_TRUE(testkit::WaitUntil([&] { return (*s)->Done().Closed(); }, testkit::kWait, "the stream's reset"));
  // Under 1 MiB buffered at the page: the later big frame was never queued.
  EXPECT_LT((*s)->BufferedMemory(), size_t{1} << 20) << "nothing beyond the window was queued";
}

TEST(BrokerStreamsTest, OversizedFrameResetsTheStreamButKeepsTheGrant) {
  Harness h;
  h.waitState(1);
  const auto jpeg = makeJPEG(64, 48);
  const Binding b = h.binding("1");
  ASSERT_FALSE(h.grant(b));
  // maxWidth 32 while frames are 64 wide. The oversized frame resets the stream with EMSGSIZE,
  // gives the provider no error, and the grant stays.
  auto s = h.open(h.openPayload(b, R"(,"maxWidth":32)"));
  ASSERT_TRUE(s.ok());
  (void)(*s)->CloseWrite();
  int seq = 0;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        EXPECT_FALSE(loop::BlockOn(h.broker->Frame(jpeg, frameFor(b, ++seq, 64, 48), 0)));
        return (*s)->Done().Closed();
      },
      testkit::kWait, "the stream's reset"));
  EXPECT_EQ(resetCode((*s)->Err()), "EMSGSIZE");
  EXPECT_TRUE(h.broker->Enabled());
}

TEST(BrokerStreamsTest, EleventhOpenInASecondCostsTheGrant) {
  // Time stands still: eleven opens take longer than a second on a busy
  // machine.
  Harness h(/*fakeClock=*/true);
  h.waitState(1);
  const Binding b = h.binding("1");
  ASSERT_FALSE(h.grant(b));
  // Every open counts, refused ones included.
  for (int i = 0; i < 10; i++) {
    // Ten refused opens, each ESTALE; all of them count toward the opens allowed per second.
    EXPECT_EQ(resetCode(h.open(h.openPayload(h.binding("1", b.Session))).error()), "ESTALE") << i;
  }
  // The eleventh in the same instant is EBUSY, and the grant ends with "resource-limit".
  EXPECT_EQ(resetCode(h.open(h.openPayload(b)).error()), "EBUSY");
  EXPECT_FALSE(h.broker->Enabled());
  EXPECT_TRUE(testkit::WaitUntil([&] { return h.broker->Snapshot().Reason == "resource-limit"; }, testkit::kWait,
                                 "the resource-limit state"));
}

TEST(BrokerStreamsTest, StopMatchesLinkAndSession) {
  Harness h;
  h.waitState(1);
  auto stop = [&](const std::string& link, const std::string& session) {
    // The session is spliced in raw, so callers pass either a quoted string or null.
    return h.open(R"({"kind":"screen-stop","v":1,"link":")" + link + R"(","session":)" + session + "}");
  };
  const std::string link = h.broker->LinkID();
  // Before any grant, a null session matches.
  EXPECT_EQ(resetCode(stop(link, "\"" + ID(16) + "\"").error()), "ESTALE");
  EXPECT_EQ(resetCode(stop(ID(16), "null").error()), "ESTALE");
  auto ok = stop(link, "null");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // A matching stop is answered with stopped true, and a "stopped" state follows.
  EXPECT_EQ((*ok)->OpenedPayload(), R"({"v":1,"stopped":true})");
  (void)(*ok)->CloseWrite();
  h.waitReason("stopped");

  const Binding b = h.binding("1");
  ASSERT_FALSE(h.grant(b));
  h.broker->Revoke("paused");
  // The last session matches even after the grant was revoked.
  auto again = stop(link, "\"" + b.Session + "\"");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  (void)(*again)->CloseWrite();
  std::lock_guard lock(h.mu);
  ASSERT_EQ(h.stops.size(), 2u);
  EXPECT_EQ(h.stops[1].Session, b.Session);
  EXPECT_EQ(h.stops[1].Reason, "stopped");
}

}  // namespace
}  // namespace zelk::caps::screen
