// A page drives a real headless Chromium through link, relay and guard: it
// opens and attaches a tab, navigates it to a local page, evaluates, takes a
// screenshot and sees network events; the product's origin stays out. A
// page's script stopping at `debugger` reaches the page only verified and
// whole, and a pause the page cannot take is resumed unseen.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/sanitizers.h"
#include "caps/cdp/debugger.h"
#include "caps/cdp/debugger_relay.h"
#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/relay.h"
#include "caps/cdp/relay_chromium_test_util.h"
#include "caps/cdp/relay_test_util.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::PageSide;
using testing::Parse;
using testing::ReadFrame;
using testing::RelayPair;
using testing::Str;

TEST(RelayChromiumTest, APageDrivesTheBrowserWithTheGuardInForce) {
  ZELK_REQUIRE_CHROMIUM();
  const std::string d = testing::Domain();
  const std::string protectedURL = "http://app." + d + "/secret.html";
  testkit::TempDir root("zelk-relay");
  ASSERT_FALSE(root.path().empty());
  std::ofstream(root / "index.html") << "<title>hello</title><img src=\"pixel.png\"><p>relay</p>";
  std::ofstream(root / "secret.html") << "<title>reached</title>";
  auto server = testkit::PageServer::Start(root.path());
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string port = std::to_string((*server)->Port());
  testkit::ChromiumOptions options;
  options.extraArgs = {testing::HostRules({"app." + d}, port)};
  auto browser = testkit::Chromium::Start(options);
  ASSERT_TRUE(browser.ok()) << browser.error();

  RelayPair::Config config;
  config.endpoint.CDP = "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort());
  RelayPair p(config);
  auto s = p.Open();
  ASSERT_TRUE(s.ok()) << s.error();
  auto opened = Parse((*s)->OpenedPayload());
  ASSERT_TRUE(opened);
  EXPECT_NE(Str(opened->Find("product")).find("Chrome"), std::string::npos) << (*s)->OpenedPayload();
  EXPECT_FALSE(Str(opened->Find("protocolVersion")).empty());
  PageSide page(*s);

  auto created = page.Call("Target.createTarget", R"({"url":"about:blank"})");
  ASSERT_TRUE(created.ok()) << created.error();
  std::string target = Str(created->Find("result") ? created->Find("result")->Find("targetId") : nullptr);
  ASSERT_FALSE(target.empty()) << page.frames.back();
  auto attached = page.Call("Target.attachToTarget", R"({"targetId":")" + target + R"(","flatten":true})");
  ASSERT_TRUE(attached.ok()) << attached.error();
  std::string session = Str(attached->Find("result") ? attached->Find("result")->Find("sessionId") : nullptr);
  ASSERT_FALSE(session.empty()) << page.frames.back();

  for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable"}) {
    auto r = page.Call(domain, "{}", session);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->Find("error"), nullptr) << domain << ": " << page.frames.back();
  }
  std::string local = (*server)->Url("index.html");
  auto nav = page.Call("Page.navigate", R"({"url":")" + local + "\"}", session);
  ASSERT_TRUE(nav.ok()) << nav.error();
  ASSERT_EQ(nav->Find("error"), nullptr) << page.frames.back();
  EXPECT_TRUE(page.WaitEvent("Network.requestWillBeSent", "index.html"));
  EXPECT_TRUE(page.WaitEvent("Page.loadEventFired"));

  auto value =
      page.Call("Runtime.evaluate", R"j({"expression":"document.title + (1 + 2)","returnByValue":true})j", session);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_NE(page.frames.back().find(R"("value":"hello3")"), std::string::npos) << page.frames.back();

  auto shot = page.Call("Page.captureScreenshot", R"({"format":"png"})", session);
  ASSERT_TRUE(shot.ok()) << shot.error();
  const json::Value* result = shot->Find("result");
  ASSERT_NE(result, nullptr) << page.frames.back().substr(0, 300);
  EXPECT_GT(Str(result->Find("data")).size(), 1000u);

  // Going back in history first reads the history through the relay's own
  // call, then goes on to the browser.
  auto history = page.Call("Page.getNavigationHistory", "{}", session);
  ASSERT_TRUE(history.ok()) << history.error();
  const json::Value* entries = history->Find("result") ? history->Find("result")->Find("entries") : nullptr;
  ASSERT_TRUE(entries != nullptr && entries->IsArray() && entries->Items().size() >= 2) << page.frames.back();
  std::string first = entries->Items()[0].Find("id")->NumberText();
  auto back = page.Call("Page.navigateToHistoryEntry", R"({"entryId":)" + first + "}", session);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->Find("error"), nullptr) << page.frames.back();

  // The product's own origin: refused, or failed before its document loads.
  auto away = page.Call("Page.navigate", R"({"url":")" + protectedURL + "\"}", session);
  ASSERT_TRUE(away.ok()) << away.error();
  std::string awayText = page.frames.back();
  EXPECT_TRUE(awayText.find("zelk: refused: ") != std::string::npos ||
              awayText.find("ERR_BLOCKED_BY_CLIENT") != std::string::npos)
      << awayText;
  auto title = page.Call("Runtime.evaluate", R"({"expression":"document.title","returnByValue":true})", session);
  ASSERT_TRUE(title.ok()) << title.error();
  EXPECT_EQ(page.frames.back().find("reached"), std::string::npos) << page.frames.back();
  auto opened2 = page.Call("Target.createTarget", R"({"url":")" + protectedURL + "\"}");
  ASSERT_TRUE(opened2.ok()) << opened2.error();
  EXPECT_NE(page.frames.back().find("zelk: refused: "), std::string::npos) << page.frames.back();
  for (const std::string& f : page.frames) EXPECT_EQ(f.find("secret.html"), std::string::npos) << f.substr(0, 300);

  ASSERT_FALSE((*s)->CloseWrite());
  EXPECT_TRUE(p.Served(30s));
}

// A page that stops at a `debugger` statement when the page calls go(), and
// records that it ran on past it.
struct DebuggerPage {
  testkit::TempDir root{"zelk-relay-debugger"};
  std::unique_ptr<testkit::PageServer> server;
  std::unique_ptr<testkit::Chromium> browser;
  std::unique_ptr<RelayPair> pair;
  std::shared_ptr<link::Stream> stream;
  std::unique_ptr<PageSide> page;
  std::string session;
  // The relay's clock; null: the steady clock.
  std::shared_ptr<loop::Clock> clock;

  // Opens the page on a new tab with the debugger on; empty when all went
  // well, else what failed.
  std::string Open() {
    std::ofstream(root / "page.html") << "<title>p</title><script src=\"app.js\"></script>";
    std::ofstream(root / "app.js") << "window.after = 0;\n"
                                      "function tick() { const o = {a: 1}; debugger; window.after = 1; return o; }\n"
                                      "window.go = () => { setTimeout(tick, 100); return 'started'; };\n";
    auto s = testkit::PageServer::Start(root.path());
    if (!s.ok()) return "page server: " + s.error().Text();
    server = std::move(*s);
    auto b = testkit::Chromium::Start(testkit::ChromiumOptions{});
    if (!b.ok()) return "chromium: " + b.error().Text();
    browser = std::move(*b);
    RelayPair::Config config;
    config.endpoint.CDP = "http://127.0.0.1:" + std::to_string(browser->DevToolsPort());
    config.clock = clock;
    pair = std::make_unique<RelayPair>(config);
    auto opened = pair->Open();
    if (!opened.ok()) return "open: " + opened.error().Text();
    stream = *opened;
    page = std::make_unique<PageSide>(stream);
    auto created = page->Call("Target.createTarget", R"({"url":"about:blank"})");
    if (!created.ok()) return "createTarget: " + created.error().Text();
    std::string target = Str(created->Find("result") ? created->Find("result")->Find("targetId") : nullptr);
    auto attached = page->Call("Target.attachToTarget", R"({"targetId":")" + target + R"(","flatten":true})");
    if (!attached.ok()) return "attachToTarget: " + attached.error().Text();
    session = Str(attached->Find("result") ? attached->Find("result")->Find("sessionId") : nullptr);
    if (session.empty()) return "no session: " + page->frames.back();
    for (const char* m : {"Page.enable", "Runtime.enable"}) {
      auto r = page->Call(m, "{}", session);
      if (!r.ok() || r->Find("error") != nullptr) return std::string(m) + ": " + page->frames.back();
    }
    auto nav = page->Call("Page.navigate", R"({"url":")" + server->Url("page.html") + "\"}", session);
    if (!nav.ok() || nav->Find("error") != nullptr) return "navigate: " + page->frames.back();
    if (!page->WaitEvent("Page.loadEventFired")) return "the page never loaded";
    auto enabled = page->Call("Debugger.enable", "{}", session);
    if (!enabled.ok() || enabled->Find("error") != nullptr) return "Debugger.enable: " + page->frames.back();
    return "";
  }

  // The value of `expression` in the page, as text.
  std::string Evaluate(const std::string& expression) {
    auto r = page->Call("Runtime.evaluate", R"({"expression":")" + expression + R"(","returnByValue":true})", session);
    if (!r.ok()) return "<" + r.error().Text() + ">";
    const json::Value* outer = r->Find("result");
    const json::Value* inner = outer != nullptr ? outer->Find("result") : nullptr;
    const json::Value* value = inner != nullptr ? inner->Find("value") : nullptr;
    if (value == nullptr) return "<" + page->frames.back().substr(0, 300) + ">";
    return value->IsString() ? value->GetString() : value->NumberText();
  }

  // Whether the relay's guard holds a pause whose publication is under
  // way (waiting for room in the page's window) and not yet written.
  bool PublicationWaits() {
    std::shared_ptr<Relay> relay = pair->LastRelay();
    if (!relay) return false;
    GuardLock lock(relay->guard()->Mutex());
    for (const auto& [owner, st] : relay->guard()->rooms().debugger.States()) {
      if (st->pause && st->pause->cancel && !st->pause->published) return true;
    }
    return false;
  }

  // Whether the relay's guard holds any pause.
  bool Holds() {
    std::shared_ptr<Relay> relay = pair->LastRelay();
    if (!relay) return false;
    GuardLock lock(relay->guard()->Mutex());
    for (const auto& [owner, st] : relay->guard()->rooms().debugger.States()) {
      if (st->pause) return true;
    }
    return false;
  }

  bool SawPause() const {
    for (const std::string& f : page->frames) {
      if (f.find(R"("Debugger.paused")") != std::string::npos) return true;
    }
    return false;
  }
};

// Frames of `method` in `frames`.
std::vector<std::size_t> Positions(const std::vector<std::string>& frames, const std::string& method) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].find("\"" + method + "\"") != std::string::npos) out.push_back(i);
  }
  return out;
}

TEST(RelayChromiumTest, APauseIsVerifiedPublishedWholeAndResumedByThePage) {
  ZELK_REQUIRE_CHROMIUM();
  DebuggerPage d;
  std::string failed = d.Open();
  ASSERT_EQ(failed, "");
  EXPECT_EQ(d.Evaluate("go()"), "started");
  ASSERT_TRUE(d.page->WaitEvent("Debugger.paused")) << "the pause never reached the page";
  const std::vector<std::string>& frames = d.page->frames;
  std::size_t paused = frames.size() - 1;
  auto event = Parse(frames[paused]);
  ASSERT_TRUE(event);
  const json::Value* params = event->Find("params");
  ASSERT_NE(params, nullptr);
  const json::Value* calls = params->Find("callFrames");
  ASSERT_TRUE(calls != nullptr && calls->IsArray() && !calls->Items().empty()) << frames[paused];
  std::string script = Str(calls->Items()[0].Find("location")->Find("scriptId"));
  ASSERT_FALSE(script.empty());
  // The scripts the pause names come with it, straight before it: the
  // page's own app.js among them.
  ASSERT_GE(paused, 1u);
  auto parsed = Parse(frames[paused - 1]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Str(parsed->Find("method")), "Debugger.scriptParsed") << frames[paused - 1];
  bool named = false;
  std::size_t first = paused;
  while (first > 0 && frames[first - 1].find(R"("Debugger.scriptParsed")") != std::string::npos) {
    --first;
    auto f = Parse(frames[first]);
    if (f && Str(f->Find("params")->Find("scriptId")) == script) {
      named = true;
      EXPECT_NE(frames[first].find("app.js"), std::string::npos) << frames[first];
    }
  }
  EXPECT_TRUE(named) << "the paused script's parsed event did not come with the pause";
  // Scripts the pause does not name (the page's evaluations) stay held.
  for (std::size_t i : Positions(frames, "Debugger.scriptParsed")) EXPECT_GE(i, first) << frames[i];

  auto resumed = d.page->Call("Debugger.resume", "{}", d.session);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->Find("error"), nullptr) << d.page->frames.back();
  EXPECT_TRUE(d.page->WaitEvent("Debugger.resumed"));
  EXPECT_EQ(d.Evaluate("window.after"), "1");
  ASSERT_FALSE(d.stream->CloseWrite());
  EXPECT_TRUE(d.pair->Served(30s));
}

TEST(RelayChromiumTest, APauseThePageCannotTakeIsResumedUnseenAtItsDeadline) {
  ZELK_REQUIRE_CHROMIUM();
  auto clock = std::make_shared<loop::ManualClock>();
  DebuggerPage d;
  d.clock = clock;
  std::string failed = d.Open();
  ASSERT_EQ(failed, "");
  // How many bytes an evaluation's answer frame adds to its string.
  std::string probe = d.Evaluate("'x'.repeat(1000)");
  ASSERT_EQ(probe.size(), 1000u) << probe;
  std::size_t overhead = d.page->frames.back().size() + 4 - 1000;
  EXPECT_EQ(d.Evaluate("1"), "1");
  // The page stops reading after an answer that leaves the stream's credit
  // window all but full: the pause cannot be published before its deadline.
  std::size_t fill = 262144 - overhead - 48;
  std::string cmd = R"({"id":9001,"method":"Runtime.evaluate","params":{"expression":"go(), 'x'.repeat()" +
                    std::to_string(fill) + R"j()","returnByValue":true},"sessionId":")j" + d.session + "\"}";
  ASSERT_FALSE(d.stream->Write(Frame(cmd)).err);
  ASSERT_TRUE(testkit::WaitUntil([&] { return d.PublicationWaits(); }, "the held pause to wait for the page's window"));
  // The page reads nothing until the pause's life has passed on the relay's
  // clock; the relay alone must end it.
  clock->Advance(kDebuggerPauseLife);
  ASSERT_TRUE(testkit::WaitUntil([&] { return !d.Holds(); }, "the relay to end the pause at its deadline"));
  EXPECT_TRUE(testkit::WaitUntil([&] { return d.Evaluate("window.after") == "1"; }, "the page's script to run on"));
  EXPECT_FALSE(d.SawPause());
  EXPECT_NE(d.page->frames.end(), std::find_if(d.page->frames.begin(), d.page->frames.end(), [](const std::string& f) {
              return f.find(R"("id":9001)") != std::string::npos;
            }));
  ASSERT_FALSE(d.stream->CloseWrite());
  EXPECT_TRUE(d.pair->Served(30s));
}

// One try at a debugger write that cannot be done in time: the page's
// script pauses, the browser stops reading, a large command fills its
// socket, and the relay's resume at the pause's deadline finds no room.
enum class FullSocket { kRelayEnded, kResumeWentFirst, kFailed };

FullSocket ResumeIntoAFullSocket() {
  DebuggerPage d;
  std::string failed = d.Open();
  EXPECT_EQ(failed, "");
  if (!failed.empty()) return FullSocket::kFailed;
  EXPECT_EQ(d.Evaluate("go()"), "started");
  if (!d.page->WaitEvent("Debugger.paused")) {
    ADD_FAILURE() << "the pause never reached the page";
    return FullSocket::kFailed;
  }
  pid_t group = d.browser->Pid();
  EXPECT_EQ(::kill(-group, SIGSTOP), 0);
  struct Continue {
    pid_t group;
    ~Continue() { ::kill(-group, SIGCONT); }
  } resumeBrowser{group};
  constexpr std::int64_t kBig = 9002;
  std::string big = R"({"id":)" + std::to_string(kBig) + R"(,"method":"Runtime.evaluate","params":{"expression":"')" +
                    std::string(std::size_t{32} << 20, 'x') + R"('.length"},"sessionId":")" + d.session + "\"}";
  // The write may end in the reset already.
  (void)d.stream->Write(Frame(big));
  // The resume is due at most the pause's life after the pause, written
  // within kDebuggerWriteWait or never; the rest is room for a slow loop.
  d.stream->SetReadDeadline(std::chrono::steady_clock::now() + kDebuggerPauseLife + kDebuggerWriteWait + 20s);
  base::Result<std::string> f = std::string();
  while (f.ok()) f = d.page->Next();
  if (testing::ResetReason(f.error()) == "ECONNRESET: browser socket closed") {
    EXPECT_TRUE(d.pair->Served(30s));
    return FullSocket::kRelayEnded;
  }
  // No end: either the resume was written before the command filled the
  // socket (the browser, reading again, then resumes before it takes the
  // command), or the relay waits on a resume it could not write. The
  // resume tells them apart; the command's answer is not awaited, since a
  // loaded browser may take longer than any bound here over 32 MiB.
  ::kill(-group, SIGCONT);
  d.stream->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  for (;;) {
    auto next = d.page->Next();
    if (!next.ok()) {
      ADD_FAILURE() << "after the browser went on: " << next.error() << " (while it was stopped: " << f.error()
                    << ")";
      return FullSocket::kFailed;
    }
    auto v = Parse(*next);
    if (!v) continue;
    if (Str(v->Find("method")) == "Debugger.resumed") return FullSocket::kResumeWentFirst;
    if (v->Find("id") != nullptr && v->Find("id")->Int64() == kBig) {
      ADD_FAILURE() << "the relay neither ended nor resumed the pause before the large command";
      return FullSocket::kFailed;
    }
  }
}

TEST(RelayChromiumTest, AFailedDebuggerWriteEndsTheRelay) {
  ZELK_REQUIRE_CHROMIUM();
#if defined(ZELK_THREAD_SANITIZER)
  // The resume must queue behind the large command, which the guard has to
  // judge within the pause's 5 s; under ThreadSanitizer judging it takes far
  // longer, the resume goes out first and nothing fails.
  GTEST_SKIP() << "timing cannot hold under ThreadSanitizer";
#endif
  // Filling the socket races the pause's deadline, which runs from the
  // pause on: on a loaded machine the resume can be written first. Such a
  // try shows nothing either way and is made again.
  // The tries stay well inside the binary's time limit.
  auto start = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 3 && std::chrono::steady_clock::now() - start < 100s; ++attempt) {
    FullSocket got = ResumeIntoAFullSocket();
    if (got == FullSocket::kRelayEnded || got == FullSocket::kFailed) return;
  }
  GTEST_SKIP() << "the browser socket was never full before the pause's deadline";
}

}  // namespace
}  // namespace zelk::caps::cdp
