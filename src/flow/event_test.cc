/*
 * Checks the event record's outward forms and the queue's bounds: the exact JSON text and key
 * order of MarshalJSON, each kind's status line, how PlainOut splits lines between its two
 * outputs, that JsonLines stops after its first "closed", how ResourceSource::Of reads
 * capabilities from a hello, the merged kind list, and that an EventQueue under a flood stays
 * bounded while every stream count and lifecycle event still comes out.
 */
#include "flow/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "json/parse.h"

namespace zelk::flow {
namespace {

// Parses a line and returns its top-level keys in order; a parse failure fails the test and gives
// an empty list.
std::vector<std::string> KeysOf(const std::string& line) {
  auto v = json::ParseValue(line);
  EXPECT_TRUE(v.ok()) << line;
  std::vector<std::string> keys;
  if (v.ok()) {
    for (const auto& m : v->Members()) keys.push_back(m.key);
  }
  return keys;
}

// Each case pins the whole text, so any change to key order, omission or escaping shows up.
TEST(EventTest, JSONKeysFollowFieldOrder) {
  Event linked;
  linked.Kind = "linked";
  linked.Tab = "https://w.example";
  linked.Peer = "wendle <1>";
  linked.Caps = {"net"};
  linked.Policy = "p";
  linked.Mode = "cdp";
  // An all-default Resources still writes every nested key; only kernelPort depends on its value.
  linked.Resources = Resources{};
  linked.Resources->KernelPort = 80;

  Event closed;
  closed.Kind = "closed";
  closed.Message = "m";
  // A set but empty Kept must still appear as "kept":[], after the browsers that "closed" writes
  // even when empty.
  closed.Kept = std::vector<std::string>{};

  Event discovered;
  discovered.Kind = "discovered";
  // Entries are empty, yet "discovered" still ends with "entries":[].
  discovered.Reason = "r";

  Event retry;
  retry.Kind = "reconnecting";
  retry.Attempt = 3;
  // 250 ms past a whole second, which shows as ".25Z" in retryAt.
  retry.RetryAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600250));
  retry.Wait = 250;
  // A set false is written, unlike empty fields.
  retry.Retryable = false;

  struct Case {
    const Event* e;
    std::string want;
  } cases[] = {
      {&linked,
       R"({"schema":1,"event":"linked","tab":"https://w.example","peer":"wendle \u003c1\u003e","caps":["net"],)"
       R"("policy":"p","mode":"cdp","resources":{"browsers":[],"mounts":[],"rejectedMounts":[],)"
       R"("network":{"exit":false,"policy":""},"compute":{"ssh":false,"sftp":false},)"
       R"("morrik":{"offered":false,"seal":false},"kernelPort":80}})"},
      {&closed, R"({"schema":1,"event":"closed","message":"m","browsers":[],"kept":[]})"},
      {&discovered, R"({"schema":1,"event":"discovered","reason":"r","entries":[]})"},
      {&retry, R"({"schema":1,"event":"reconnecting","attempt":3,"retryAt":"2026-01-01T00:00:00.25Z","wait":250,)"
               R"("retryable":false})"},
  };
  for (const auto& c : cases) {
    std::string got = c.e->MarshalJSON();
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(KeysOf(got).empty());
  }
  // A bare "closed" still carries "browsers":[].
  Event bare;
  bare.Kind = "closed";
  EXPECT_EQ(bare.MarshalJSON(), R"({"schema":1,"event":"closed","browsers":[]})");
}

// Pins each kind's status line, including the fallbacks used when fields are empty.
TEST(EventTest, StatusLines) {
  auto ev = [](std::string kind) {
    Event e;
    e.Kind = std::move(kind);
    return e;
  };
  // Kept wins over Browsers when both are set.
  Event kept = ev("closed");
  kept.Kept = std::vector<std::string>{"chrome", "edge"};
  kept.Browsers = {"chrome"};
  // An empty Kept with no browsers falls through to "done".
  Event keptEmpty = ev("closed");
  keptEmpty.Kept = std::vector<std::string>{};
  Event closedSome = ev("closed");
  closedSome.Browsers = {"a", "b"};
  Event attached = ev("attached");
  attached.Name = "Chrome";
  attached.Version = "120";
  attached.CDP = "http://127.0.0.1:9222/json/version";
  attached.Role = "extra";
  Event foreign = ev("foreign-browser");
  foreign.Name = "Chrome";
  foreign.Profile = "Work";
  foreign.CDP = "http://127.0.0.1:9222";
  foreign.OpenedTab = true;
  // Reason is used because Message is empty; a bare "link-lost" below falls back to "closed".
  Event lost = ev("link-lost");
  lost.Reason = "bye";
  Event serving = ev("serving");
  serving.Caps = {"net", "cdp"};
  serving.Policy = "p";
  serving.Compute = "ssh via bash";
  Event slow = ev("browser-slow");
  slow.Name = "Edge";
  slow.Elapsed = 20;
  Event gone = ev("browser-gone");
  gone.Name = "Edge";
  gone.Reason = "no-browser-session";

  struct Case {
    Event e;
    std::string want;
  } cases[] = {
      {kept, "detached; left chrome, edge running"},
      {keptEmpty, "done"},
      {closedSome, "closed a, b"},
      {ev("linked"), "linked with \"wendle\" in the wendle tab"},
      {attached, "attached to Chrome 120 at http://127.0.0.1:9222/json/version (extra browser)"},
      {foreign,
       "using Chrome (profile Work) at http://127.0.0.1:9222, which zelk didn't launch; opened a new wendle tab. "
       "Use --browser or --cdp to choose another."},
      {lost, "link lost: bye"},
      {ev("link-lost"), "link lost: closed"},
      {serving, "offering net, cdp; policy: p; compute: ssh via bash"},
      {slow, "Edge is still starting (slow disk?), 20 s so far"},
      {gone,
       "wendle can't drive Edge through zelk: it has no browser session, so zelk can't watch its tabs or keep "
       "wendle's origin out of them. It isn't listed for cdp; the rest of the link works"},
      {ev("discovered"), "found 0 browsers"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainLine(c.e), c.want) << c.e.Kind;
  // Kinds without a branch in PlainLine give no line.
  for (const char* quiet : {"connecting", "dropped", "stream-open", "stream-close", "kernel", "credential"}) {
    EXPECT_EQ(PlainLine(ev(quiet)), "") << quiet;
  }
}

// Each case sends one event with an escape sequence in its message and checks which outputs
// receive anything.
TEST(EventTest, PlainOutSplitsJSONAndStatus) {
  struct Case {
    std::string kind;
    bool json;
    bool wantOut, wantErr;
  } cases[] = {
      {"error", true, true, true},           {"error", false, false, true},     {"status", true, false, false},
      {"status", false, false, true},        {"credential", true, true, false}, {"connecting", true, false, false},
      {"foreign-browser", true, true, true},
  };
  // "status" and "connecting" are outside the JSON set and aren't errors, so in --json mode
  // neither output gets anything; "credential" is in the set but has no status line, so it reaches
  // only the JSON output.
  for (const auto& c : cases) {
    std::ostringstream out, err;
    auto o = Output::OfStream(out), e = Output::OfStream(err);
    PlainOut po(o, e, c.json);
    Event ev;
    ev.Kind = c.kind;
    // ESC [2J in the message must not reach the error output raw.
    ev.Message = "boom\x1b[2J";
    po.Emit(ev);
    // Both outputs must finish successfully before their streams are read.
    ASSERT_TRUE(o->Finish());
    ASSERT_TRUE(e->Finish());
    std::string label = c.kind + (c.json ? " json" : " plain");
    EXPECT_EQ(!out.str().empty(), c.wantOut) << label;
    EXPECT_EQ(!err.str().empty(), c.wantErr) << label;
    // The escape byte itself must not appear anywhere in what the error output received.
    EXPECT_EQ(err.str().find('\x1b'), std::string::npos) << label;
    if (c.wantOut) {
      EXPECT_EQ(out.str().back(), '\n');
    }
  }
}

// Only the lines up to the first "closed" may appear; the later "error" and second "closed" are
// dropped.
TEST(EventTest, JsonLinesStopAfterClosed) {
  std::ostringstream out;
  auto o = Output::OfStream(out);
  JsonLines lines(o, true);
  for (const char* k : {"connecting", "closed", "error", "closed"}) {
    Event e;
    e.Kind = k;
    lines.Emit(e);
  }
  // A writer that is off, and one built with no output, which the constructor turns off, add
  // nothing to the shared stream.
  JsonLines off(o, false);
  Event e;
  e.Kind = "error";
  off.Emit(e);
  JsonLines absent(nullptr, true);
  absent.Emit(e);
  ASSERT_TRUE(o->Finish());
  EXPECT_EQ(out.str(),
            "{\"schema\":1,\"event\":\"connecting\"}\n{\"schema\":1,\"event\":\"closed\",\"browsers\":[]}\n");
}

// Two hellos against one source: the first lacks "cdp", the second has only "cdp" and its own
// kernel.
TEST(EventTest, ResourcesFromHello) {
  link::Hello h;
  h.Caps = {"net", "fs", "ssh", "morrik", "morrik-seal"};
  h.Routes = link::Routes{.Exit = true};
  h.Policy = link::Policy{.Summary = "sum"};
  // The fourth field marks the browser that hosts wendle, which gets role "wendle"; the other gets
  // "extra".
  h.Browsers = {{"chrome", "Chrome", "120", true}, {"edge", "Edge", "", false}};
  h.Mounts = {{"docs", true, {}}, {"gone", false, {}}};
  ResourceSource src;
  // Only "docs" has a root here, so the hello's "gone" mount gets an empty path.
  src.Mounts = {{"docs", "/home/u/docs"}};
  src.Rejected = {{"/x", "fenced"}};
  src.SFTP = true;
  src.KernelPort = 17180;
  src.Owned = {"edge"};

  Resources r = src.Of(h);
  EXPECT_TRUE(r.NetworkExit);
  EXPECT_EQ(r.NetworkPolicy, "sum");
  EXPECT_TRUE(r.ComputeSSH && r.ComputeSFTP && r.MorrikOffered && r.MorrikSeal);
  // This hello has no kernel, so the source's port is used.
  EXPECT_EQ(r.KernelPort, 17180);
  EXPECT_TRUE(r.Browsers.empty()) << "no cdp capability, no browsers";
  ASSERT_EQ(r.Mounts.size(), 2u);
  EXPECT_EQ(r.Mounts[0].Path, "/home/u/docs");
  EXPECT_TRUE(r.Mounts[0].ReadOnly);
  EXPECT_EQ(r.Mounts[1].Path, "");
  ASSERT_EQ(r.RejectedMounts.size(), 1u);

  // With only "cdp", network exit, SFTP and mounts disappear with their capabilities, and the
  // hello's kernel port replaces the source's.
  h.Caps = {"cdp"};
  h.Kernel = link::Kernel{.Port = 80};
  r = src.Of(h);
  EXPECT_FALSE(r.NetworkExit) << "exit needs net";
  EXPECT_FALSE(r.ComputeSFTP);
  EXPECT_EQ(r.KernelPort, 80);
  EXPECT_TRUE(r.Mounts.empty());
  ASSERT_EQ(r.Browsers.size(), 2u);
  EXPECT_EQ(r.Browsers[0].Role, "wendle");
  EXPECT_FALSE(r.Browsers[0].Owned);
  EXPECT_EQ(r.Browsers[1].Role, "extra");
  // Owned follows the source's set of launched ids, not the role.
  EXPECT_TRUE(r.Browsers[1].Owned);
}

// The four sets hold 17 distinct kinds, listed here in sorted order.
TEST(EventTest, NamesAreTheSortedKindSets) {
  std::vector<std::string> want = {"attached",   "browser-back", "browser-gone", "browser-slow", "closed",
                                   "connecting", "credential",   "discovered",   "error",        "foreign-browser",
                                   "inventory",  "launched",     "link-lost",    "linked",       "mode",
                                   "pairing",    "reconnecting"};
  EXPECT_EQ(Names(), want);
}

// A page that opens and resets streams faster than the run reports them
// must not grow the queue, nor push the run's own events out, nor change
// what the stream counts add up to: every stream event comes out, one by one
// or counted, and a close never before the open it follows.
TEST(EventQueueTest, AFloodStaysBoundedAndAddsUpExactly) {
  // kLimit is the stream limit; the lifecycle limit keeps its default of 1024, so the 22 lifecycle
  // events here are never held and must come out in push order.
  constexpr std::size_t kLimit = 8;
  int notified = 0;
  EventQueue q([&] { ++notified; }, kLimit);
  auto ev = [](std::string kind, std::string stream = "", std::int64_t count = 0) {
    Event e;
    e.Kind = std::move(kind);
    e.Stream = std::move(stream);
    e.Count = count;
    return e;
  };
  struct Sums {
    std::int64_t opened = 0, closed = 0, dropped = 0;
    bool operator==(const Sums&) const = default;
  };
  // pushed and got tally, per stream name, what went in and what came out, with counted events
  // expanded by their Count.
  std::map<std::string, Sums> pushed, got;
  std::vector<std::string> lifecycle, gotLifecycle;
  int pushes = 0;
  std::size_t most = 0;
  auto push = [&](Event e) {
    Sums& s = pushed[e.Stream];
    if (e.Kind == "stream-open") ++s.opened;
    if (e.Kind == "stream-close") ++s.closed;
    if (e.Kind == "dropped") s.dropped += e.Count;
    if (!e.Kind.starts_with("stream-") && e.Kind != "dropped") lifecycle.push_back(e.Kind + e.Message);
    q.Push(std::move(e));
    ++pushes;
    // Records the largest size seen after any push, for the bound checked at the end.
    most = std::max(most, q.size());
  };
  // Pops one event, folding stream events into got and recording lifecycle events in order.
  auto take = [&] {
    auto e = q.TryPop();
    if (!e) return false;
    // A counted event stands for Count events, a plain one for one.
    std::int64_t n = e->Count > 0 ? e->Count : 1;
    Sums& s = got[e->Stream];
    if (e->Kind == "stream-open") {
      s.opened += n;
    } else if (e->Kind == "stream-close") {
      s.closed += n;
      EXPECT_LE(s.closed, s.opened) << "a close came out before its open";
    } else if (e->Kind == "dropped") {
      s.dropped += e->Count;
    } else {
      gotLifecycle.push_back(e->Kind + e->Message);
    }
    return true;
  };

  push(ev("linked"));
  // Each iteration pushes one open, plus a dropped of 2 every seventh, a close nine times in ten
  // and a status every thousandth, but pops only every fourth, so the reader falls far behind.
  for (int i = 0; i < 20000; ++i) {
    // Iterations divisible by 3 use "udp", the others "tcp".
    std::string kind = i % 3 ? "tcp" : "udp";
    push(ev("stream-open", kind));
    if (i % 7 == 0) push(ev("dropped", kind, 2));
    if (i % 10 != 9) push(ev("stream-close", kind));  // one stream in ten stays open
    if (i % 1000 == 0) {
      Event status = ev("status");
      status.Message = std::to_string(i);
      push(std::move(status));
    }
    if (i % 4 == 0) take();  // a reader slower than the page
  }
  push(ev("link-lost"));
  while (take()) {
  }

  // Every push notified once, including those whose event was counted or held.
  EXPECT_EQ(notified, pushes);
  EXPECT_EQ(got, pushed);
  EXPECT_EQ(gotLifecycle, lifecycle) << "every lifecycle event, in order";
  // The bound leaves room for the stream limit, every lifecycle event, and three count events for
  // each of the two stream names.
  EXPECT_LE(most, kLimit + lifecycle.size() + 2 * 3) << "the queue stays bounded";
  EXPECT_EQ(q.size(), 0u);

  // The counts are bounded too, whatever stream kinds the page names.
  EventQueue many(nullptr, 0);
  // With a stream limit of 0 every stream event is counted; 1000 distinct names fill the 64 named
  // tallies and send the other 936 to the shared one.
  for (int i = 0; i < 1000; ++i) many.Push(ev("stream-open", "k" + std::to_string(i)));
  // At most the named tallies plus the shared one.
  EXPECT_LE(many.size(), EventQueue::kMaxCountedKinds + 1);
  std::int64_t total = 0;
  while (auto e = many.TryPop()) total += e->Count;
  // The 64 single counts and the shared count of 936 add back up to 1000.
  EXPECT_EQ(total, 1000);
}

}  // namespace
}  // namespace zelk::flow
