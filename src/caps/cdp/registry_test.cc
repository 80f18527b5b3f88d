// The browser registry without browsers: endpoints are fakes (a probe that
// answers from a table, a guard check that may refuse) on real loopback
// listeners, so the liveness watch sees ports open and close.
#include "caps/cdp/registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/signal.h"
#include "caps/cdp/guardcheck.h"
#include "link/reset_error.h"
#include "link/testing/handlers.h"
#include "link/testing/link_pair.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "node/node.h"
#include "testkit/wait.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A loopback listener that can be closed and opened again on its port.
// While it is closed a socket bound to the port, but not listening, keeps
// it: connections are refused, and no other process (other test binaries
// run beside this one) can take the port meanwhile.
class Port {
 public:
  Port() {
    hold_ = bound(0);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(hold_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    reopen();
  }
  ~Port() {
    close();
    ::close(hold_);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void reopen() {
    close();
    fd_ = bound(port_);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static int bound(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
  }

  int hold_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Endpoints by registry key; counts the probes.
struct Fakes {
  std::mutex mu;
  std::map<std::string, browser::Endpoint> endpoints;
  std::atomic<int> probes{0};
  std::string refuse;  // a key whose guard check fails

  void add(const std::string& url, std::string product, std::string browserID = "") {
    std::lock_guard lock(mu);
    browser::Endpoint e;
    e.CDP = url;
    e.WebSocketURL = "ws" + url.substr(4) + "/devtools/browser/x";
    e.Name = product.substr(0, product.find('/'));
    e.Version = "120.0";
    e.Product = product;
    e.Browser = std::move(browserID);
    endpoints[*RegistryKey(url)] = e;
  }

  std::shared_ptr<Registry> make(std::vector<std::string>* logs = nullptr, std::mutex* logMu = nullptr,
                                 std::shared_ptr<loop::Clock> clock = nullptr) {
    LogFunc logf = [logs, logMu](const std::string& line) {
      if (!logs) return;
      std::lock_guard lock(*logMu);
      logs->push_back(line);
    };
    ProbeFunc probe = [this](base::Context, std::string url) -> loop::Task<base::Result<browser::Endpoint>> {
      return probeOne(this, std::move(url));
    };
    CheckFunc check = [this](base::Context, browser::Endpoint ep) -> loop::Task<base::Error> {
      return checkOne(this, std::move(ep));
    };
    return Registry::New(logf, probe, check, std::move(clock));
  }

  static loop::Task<base::Result<browser::Endpoint>> probeOne(Fakes* f, std::string url) {
    ++f->probes;
    std::lock_guard lock(f->mu);
    auto it = f->endpoints.find(*RegistryKey(url));
    if (it == f->endpoints.end()) co_return base::Error::New("connection refused");
    co_return it->second;
  }
  static loop::Task<base::Error> checkOne(Fakes* f, browser::Endpoint ep) {
    std::lock_guard lock(f->mu);
    if (*RegistryKey(ep.CDP) == f->refuse) co_return base::Error::New(std::string(kNoBrowserSession));
    co_return base::Error();
  }
};

std::vector<std::string> IDs(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& b : r.List()) out.push_back(b.ID);
  return out;
}

base::Result<link::Browser> Add(Registry& r, const std::string& url, bool wendle = false) {
  return loop::BlockOn(r.Add(base::Context::Background(), url, wendle));
}

// The registry's liveness watch, run until the end of the scope, which
// stops it and waits for its end: it uses the registry and the test's hooks.
class Watching {
 public:
  Watching(Registry& r, std::chrono::milliseconds every) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    loop::Spawn(r.Watch(ctx, every), [ended = ended_](base::Error) { ended->Close(); });
  }
  ~Watching() {
    cancel_.Cancel();
    EXPECT_TRUE(testkit::WaitUntil([&] { return ended_->Closed(); }, "the watch to end"));
  }

 private:
  base::Canceler cancel_;
  std::shared_ptr<base::Signal> ended_ = std::make_shared<base::Signal>();
};

TEST(RegistryKeyTest, SpellingsOfOneEndpointGiveOneKey) {
  struct Case {
    std::string url, key;
  } cases[] = {
      {"9222", "127.0.0.1:9222"},
      {"localhost:9222", "127.0.0.1:9222"},
      {"http://LOCALHOST:9222/json/version", "127.0.0.1:9222"},
      {"ws://127.0.0.1:9222/devtools/browser/abc", "127.0.0.1:9222"},
      {"http://Box.Example:9333", "box.example:9333"},
      {"[::1]:9222", "[::1]:9222"},
  };
  for (const auto& c : cases) {
    auto key = RegistryKey(c.url);
    ASSERT_TRUE(key.ok()) << c.url << ": " << key.error();
    EXPECT_EQ(*key, c.key) << c.url;
  }
  EXPECT_FALSE(RegistryKey("http://127.0.0.1").ok());  // a port is required
  EXPECT_FALSE(RegistryKey("").ok());
}

TEST(RegistryKindTest, KindsFromCatalogueUserAgentAndProduct) {
  struct Case {
    std::string browserID, userAgent, product, kind;
  } cases[] = {
      {"Microsoft Edge", "", "Chrome/120", "microsoft-edge"},
      {"", "Mozilla/5.0 Chrome/120 Electron/28.0 Safari", "Chrome/120", "electron"},
      {"", "", "HeadlessChrome/120.0.6099.0", "chrome"},
      {"", "", "Chrome/120", "chrome"},
      {"", "", "Edg/120", "edge"},
      {"", "", "OPR/105", "opera"},
      {"", "", "Chromium/120", "chromium"},
      {"", "", "Brave Browser (beta)/1.6", "brave-browser"},
      {"", "", "!!!/1", "chromium"},
      {"", "", "(x)", "chromium"},
      {"", "", "", "chromium"},
  };
  for (const auto& c : cases) {
    browser::Endpoint e;
    e.Browser = c.browserID;
    e.UserAgent = c.userAgent;
    e.Product = c.product;
    EXPECT_EQ(KindOf(e), c.kind) << c.product;
  }
  EXPECT_EQ(SanitizeKind("--Foo  B\xc3\xa4r--"), "foo-b-r");
}

TEST(RegistryHostPortsTest, KeyFirstThenEndpointSpellingsOnce) {
  browser::Endpoint e;
  e.CDP = "http://localhost:9222";
  e.WebSocketURL = "ws://LOCALHOST:9222/devtools/browser/x";
  EXPECT_THAT(EndpointHostPorts("127.0.0.1:9222", e), ElementsAre("127.0.0.1:9222", "localhost:9222"));
}

// An address that names no port is reached on its scheme's default port,
// so that port is the browser's and is fenced as well; one that names the
// default port keeps it.
TEST(RegistryHostPortsTest, AddressesWithoutAPortGiveTheDefaultOne) {
  browser::Endpoint e;
  e.CDP = "http://127.0.0.1:80";
  e.WebSocketURL = "wss://Devtools.Example/devtools/browser/x";
  EXPECT_THAT(EndpointHostPorts("127.0.0.1:80", e), ElementsAre("127.0.0.1:80", "devtools.example:443"));
  e.CDP = "http://127.0.0.1:9222";
  e.WebSocketURL = "ws://127.0.0.1/devtools/browser/x";
  EXPECT_THAT(EndpointHostPorts("127.0.0.1:9222", e), ElementsAre("127.0.0.1:9222", "127.0.0.1:80"));
}

TEST(RegistryTest, IdsPerKindAreNeverReused) {
  Fakes f;
  Port a, b, c;
  f.add(a.url(), "HeadlessChrome/120");
  f.add(b.url(), "Chrome/121");
  f.add(c.url(), "HeadlessChrome/122");
  auto r = f.make();
  ASSERT_TRUE(Add(*r, a.url(), true).ok());
  ASSERT_TRUE(Add(*r, b.url()).ok());
  ASSERT_TRUE(Add(*r, c.url()).ok());
  EXPECT_THAT(IDs(*r), ElementsAre("chrome", "chrome-2", "chrome-3"));
  EXPECT_EQ(r->List()[0].Wendle, true);
  EXPECT_EQ(r->List()[1].Wendle, false);
  EXPECT_EQ(r->IDOf("localhost:" + std::to_string(b.port())), "chrome-2");
  EXPECT_EQ(r->IDOf("127.0.0.1:1"), std::nullopt);
}

TEST(RegistryTest, OtherSpellingsReturnTheFirstRecordWithoutProbing) {
  Fakes f;
  Port a;
  f.add(a.url(), "Chrome/120");
  auto r = f.make();
  auto first = Add(*r, a.url());
  ASSERT_TRUE(first.ok());
  std::string port = std::to_string(a.port());
  for (std::string url : {port, "localhost:" + port, "HTTP://LocalHost:" + port + "/json/version"}) {
    auto again = Add(*r, url);
    ASSERT_TRUE(again.ok()) << url;
    EXPECT_EQ(again->ID, "chrome");
    EXPECT_FALSE(again->Wendle);
  }
  EXPECT_EQ(f.probes.load(), 1);
  // The wendle mark is taken on a later add, and kept.
  EXPECT_TRUE(Add(*r, port, true)->Wendle);
  EXPECT_TRUE(Add(*r, port, false)->Wendle);
  EXPECT_EQ(r->Len(), 1u);
  EXPECT_EQ(f.probes.load(), 1);
}

TEST(RegistryTest, RefusedAndUnreachableBrowsersLeaveItUnchanged) {
  Fakes f;
  Port a, b;
  f.add(a.url(), "Chrome/120");
  f.refuse = *RegistryKey(a.url());
  auto r = f.make();
  auto refused = Add(*r, a.url());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), kNoBrowserSession);
  EXPECT_FALSE(Add(*r, b.url()).ok());  // the probe finds nothing there
  EXPECT_FALSE(Add(*r, "http://127.0.0.1").ok());
  EXPECT_EQ(r->Len(), 0u);
  EXPECT_EQ(r->IDOf(a.url()), std::nullopt);
}

TEST(RegistryTest, HooksGetIdAndHostPorts) {
  Fakes f;
  Port a;
  f.add(a.url(), "Chrome/120");
  auto r = f.make();
  std::mutex mu;
  std::vector<std::string> added;
  // The hook fences the browser's ports off from the page: an add ends only
  // once it has, however long it takes.
  r->OnAdd([&](base::Context, std::string id, std::vector<std::string> hps) -> loop::Task<void> {
    (void)co_await loop::Sleep(std::chrono::milliseconds(50));
    std::lock_guard lock(mu);
    added.push_back(id + " " + hps.at(0));
  });
  ASSERT_TRUE(Add(*r, "localhost:" + std::to_string(a.port())).ok());
  std::lock_guard lock(mu);
  EXPECT_THAT(added, ElementsAre("chrome 127.0.0.1:" + std::to_string(a.port())));
}

TEST(RegistryTest, TwoMissedChecksRemoveAndTheOldIdComesBack) {
  Fakes f;
  Port a, b, c;
  f.add(a.url(), "Chrome/120");
  f.add(b.url(), "Chrome/120");
  f.add(c.url(), "Chrome/120");
  std::vector<std::string> logs;
  std::mutex logMu;
  auto r = f.make(&logs, &logMu);
  ASSERT_TRUE(Add(*r, a.url(), true).ok());
  ASSERT_TRUE(Add(*r, b.url()).ok());
  auto checks = std::make_shared<std::atomic<int>>(0);
  r->OnCheck([checks](base::Context, std::string, std::vector<std::string>) -> loop::Task<void> {
    ++*checks;
    co_return;
  });
  auto logged = [&](const std::string& line) {
    std::lock_guard lock(logMu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  };

  Watching watch(*r, 100ms);
  ASSERT_TRUE(testkit::WaitUntil([&] { return checks->load() >= 2; }, "two passed checks"));

  a.close();
  // The browser is taken off the list before its end is logged.
  ASSERT_TRUE(testkit::WaitUntil([&] { return logged("cdp: browser chrome stopped answering"); },
                                 "the browser that stopped answering to be removed"));
  EXPECT_THAT(IDs(*r), ElementsAre("chrome-2"));
  EXPECT_EQ(r->IDOf(a.url()), "chrome");  // kept while gone

  // Another browser of the kind never gets the gone browser's id.
  ASSERT_TRUE(Add(*r, c.url()).ok());
  EXPECT_THAT(IDs(*r), ElementsAre("chrome-2", "chrome-3"));

  a.reopen();
  ASSERT_TRUE(testkit::WaitUntil([&] { return r->Len() == 3; }, "the browser to come back"));
  EXPECT_THAT(IDs(*r), ElementsAre("chrome-2", "chrome-3", "chrome"));
  EXPECT_TRUE(r->List()[2].Wendle);
}

// Holds the watch at the end of each round of checks until the test lets
// the next round run, so that a port changes only between rounds.
class Rounds {
 public:
  // The check hook's part: called at the end of a round.
  loop::Task<void> Ended(base::Context ctx) {
    std::stop_token gate;
    {
      std::lock_guard lock(mu_);
      ++ended_;
      gate = gate_.get_token();
    }
    std::vector<std::stop_token> ends{gate, ctx.StopToken()};
    (void)co_await loop::WaitAny(std::move(ends));
  }
  int EndedSoFar() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Lets the held round go, and waits until the next one has ended.
  ::testing::AssertionResult Next() {
    int before;
    std::stop_source held;
    {
      std::lock_guard lock(mu_);
      before = ended_;
      held = std::exchange(gate_, std::stop_source());
    }
    held.request_stop();
    return testkit::WaitUntil([&] { return EndedSoFar() > before; }, "a round of checks");
  }

 private:
  std::mutex mu_;
  int ended_ = 0;
  std::stop_source gate_;
};

TEST(RegistryTest, OneMissedCheckKeepsTheBrowser) {
  Fakes f;
  Port a, last;
  f.add(a.url(), "Chrome/120");
  f.add(last.url(), "Chrome/120");
  auto r = f.make();
  ASSERT_TRUE(Add(*r, a.url()).ok());
  // Always answering and checked after the first: its check ends a round.
  ASSERT_TRUE(Add(*r, last.url()).ok());
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto rounds = std::make_shared<Rounds>();
  r->OnCheck([checks, rounds](base::Context ctx, std::string id, std::vector<std::string>) -> loop::Task<void> {
    if (id == "chrome") ++*checks;
    if (id == "chrome-2") co_await rounds->Ended(ctx);
  });
  Watching watch(*r, 100ms);
  ASSERT_TRUE(testkit::WaitUntil([&] { return rounds->EndedSoFar() == 1; }, "the first round of checks"));
  // The port is closed for one round only, twice.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int passed = checks->load();
    a.close();
    ASSERT_TRUE(rounds->Next());
    EXPECT_EQ(checks->load(), passed);
    EXPECT_EQ(r->Len(), 2u);
    a.reopen();
    ASSERT_TRUE(rounds->Next());
    EXPECT_EQ(checks->load(), passed + 1);
  }
  EXPECT_THAT(IDs(*r), ElementsAre("chrome", "chrome-2"));
}

// The watch's rounds run on the registry's clock: one per interval it
// moves, and two missed in a row remove a browser.
TEST(RegistryTest, TheWatchRunsOnTheRegistrysClock) {
  Fakes f;
  Port a;
  f.add(a.url(), "Chrome/120");
  auto clock = std::make_shared<loop::ManualClock>();
  auto r = f.make(nullptr, nullptr, clock);
  ASSERT_TRUE(Add(*r, a.url()).ok());
  auto checks = std::make_shared<std::atomic<int>>(0);
  r->OnCheck([checks](base::Context, std::string, std::vector<std::string>) -> loop::Task<void> {
    ++*checks;
    co_return;
  });
  Watching watch(*r, std::chrono::hours(1));
  // A step once the watch sleeps on the clock, so that it is the step that
  // ends the sleep (the first, or the one after the round before).
  auto round = [&]() -> ::testing::AssertionResult {
    auto sleeps = testkit::WaitUntil([&] { return clock->Sleepers() > 0; }, "the watch to sleep on its clock");
    if (sleeps) clock->Advance(std::chrono::hours(1));
    return sleeps;
  };
  ASSERT_TRUE(round());
  ASSERT_TRUE(testkit::WaitUntil([&] { return checks->load() == 1; }, "a round of checks"));
  a.close();
  ASSERT_TRUE(round());
  ASSERT_TRUE(round());
  ASSERT_TRUE(testkit::WaitUntil([&] { return r->Len() == 0; }, "the browser that stopped answering to be removed"));
  EXPECT_EQ(checks->load(), 1);
}

// ---- the node's side: hello, handler and pushes ----

struct Page {
  std::mutex mu;
  std::vector<std::string> updates;
  std::vector<std::shared_ptr<link::Stream>> streams;
  bool endOwnSide = true;
  base::Signal pushed;  // closed at the first update
};

base::Result<link::testing::LinkPair> Pair(std::shared_ptr<Registry> r, std::shared_ptr<Page> page,
                                           std::vector<std::string> pageCaps) {
  link::Options node, po;
  node.Hello.Caps = {"cdp"};
  node.Handlers["cdp"] = r->Handler();
  r->Hello(node.Hello);
  po.Hello.Caps = std::move(pageCaps);
  po.Handlers["browsers"] = link::testing::Inline([page](std::shared_ptr<link::Stream> s) {
    (void)s->Accept();
    std::lock_guard lock(page->mu);
    page->updates.push_back(s->OpenPayload());
    if (page->endOwnSide) (void)s->CloseWrite();
    page->streams.push_back(std::move(s));
    page->pushed.Close();
  });
  return link::testing::NewMemoryLinkPair(std::move(node), std::move(po));
}

std::vector<std::string> Updates(Page& p) {
  std::lock_guard lock(p.mu);
  return p.updates;
}

TEST(RegistryPushTest, HelloListsAndChangesArePushed) {
  Fakes f;
  Port a, b;
  f.add(a.url(), "Chrome/120");
  f.add(b.url(), "Edg/120");
  auto r = f.make();
  ASSERT_TRUE(Add(*r, a.url(), true).ok());
  auto page = std::make_shared<Page>();
  auto pair = Pair(r, page, {"browsers"});
  ASSERT_TRUE(pair.ok()) << pair.error();
  auto hello = pair->page->PeerHello();
  ASSERT_TRUE(hello.has_value());
  ASSERT_EQ(hello->Browsers.size(), 1u);
  EXPECT_EQ(hello->Browsers[0].ID, "chrome");
  EXPECT_TRUE(hello->Browsers[0].Wendle);

  r->Attach(pair->node);
  // The hello was current: nothing is pushed until the list changes.
  EXPECT_TRUE(testkit::HoldsFor([&] { return Updates(*page).empty(); }, 300ms, "nothing pushed"));
  ASSERT_TRUE(Add(*r, b.url()).ok());
  ASSERT_TRUE(testkit::WaitUntil([&] { return !Updates(*page).empty(); }, "the changed list to be pushed"));
  EXPECT_EQ(Updates(*page).back(),
            R"({"kind":"browsers","browsers":[{"id":"chrome","name":"Chrome","version":"120.0","wendle":true},)"
            R"({"id":"edge","name":"Edg","version":"120.0","wendle":false}]})");
  // The stream rode the control channel and ended both ways.
  std::lock_guard lock(page->mu);
  EXPECT_TRUE(page->streams.back()->Shared());
}

TEST(RegistryPushTest, AListChangedAfterTheHelloIsPushedAtOnce) {
  Fakes f;
  Port a;
  f.add(a.url(), "Chrome/120");
  auto r = f.make();
  auto page = std::make_shared<Page>();
  auto pair = Pair(r, page, {"browsers"});
  ASSERT_TRUE(pair.ok()) << pair.error();
  ASSERT_TRUE(Add(*r, a.url()).ok());
  // A hello filled for another reader since does not make this page's
  // copy current.
  link::Hello other;
  r->Hello(other);
  r->Attach(pair->node);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Updates(*page).size() == 1; }, "one list to be pushed"));
  EXPECT_NE(Updates(*page)[0].find(R"("id":"chrome")"), std::string::npos);
}

// A page that joins while a browser is being added, after the browser is
// listed and before the add tells the pushers, gets that list once: the
// add's change must not push the same list again.
TEST(RegistryPushTest, AListAlreadyPushedIsNotPushedAgain) {
  Fakes f;
  Port a;
  f.add(a.url(), "Chrome/120");
  auto r = f.make();
  auto page = std::make_shared<Page>();
  auto pair = Pair(r, page, {"browsers"});
  ASSERT_TRUE(pair.ok()) << pair.error();
  // The add's hook runs between the two: it holds the add until the page
  // has its first list.
  r->OnAdd([page](base::Context, std::string, std::vector<std::string>) -> loop::Task<void> {
    std::vector<std::stop_token> pushed{page->pushed.Token()};
    (void)co_await loop::WaitAny(std::move(pushed), loop::Now(nullptr) + testkit::kWait);
  });
  std::atomic<bool> added{false};
  std::jthread adding([&] { added = Add(*r, a.url()).ok(); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return r->Len() == 1; }, "the browser to be listed"));
  r->Attach(pair->node);
  ASSERT_TRUE(testkit::WaitUntil([&] { return !Updates(*page).empty(); }, "the list to be pushed"));
  adding.join();
  EXPECT_TRUE(added);
  EXPECT_TRUE(testkit::HoldsFor([&] { return Updates(*page).size() == 1; }, 500ms, "one list pushed"))
      << testing::PrintToString(Updates(*page));
}

TEST(RegistryPushTest, APageWithoutBrowsersInItsHelloGetsNoPush) {
  Fakes f;
  Port a;
  f.add(a.url(), "Chrome/120");
  auto r = f.make();
  auto page = std::make_shared<Page>();
  auto pair = Pair(r, page, {"tcp"});
  ASSERT_TRUE(pair.ok()) << pair.error();
  r->Attach(pair->node);
  ASSERT_TRUE(Add(*r, a.url()).ok());
  EXPECT_TRUE(testkit::HoldsFor([&] { return Updates(*page).empty(); }, 500ms, "nothing pushed"));
}

TEST(RegistryPushTest, AStreamThePageNeverEndsIsResetWithETIMEDOUT) {
  Fakes f;
  Port a;
  f.add(a.url(), "Chrome/120");
  auto r = f.make();
  auto page = std::make_shared<Page>();
  page->endOwnSide = false;
  auto pair = Pair(r, page, {"browsers"});
  ASSERT_TRUE(pair.ok()) << pair.error();
  r->Attach(pair->node);
  ASSERT_TRUE(Add(*r, a.url()).ok());
  ASSERT_TRUE(testkit::WaitUntil([&] { return Updates(*page).size() == 1; }, "one list to be pushed"));
  std::shared_ptr<link::Stream> s;
  {
    std::lock_guard lock(page->mu);
    s = page->streams.at(0);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testkit::kWait);
  ASSERT_TRUE(s->Done().Wait(ctx));
  const auto* reset = base::As<link::ResetError>(s->Err());
  ASSERT_NE(reset, nullptr) << s->Err();
  EXPECT_EQ(reset->Code(), "ETIMEDOUT");
}

TEST(RegistryStreamTest, OpensWithoutAKnownBrowserAreReset) {
  Fakes f;
  Port a;
  f.add(a.url(), "Chrome/120");
  auto r = f.make();
  ASSERT_TRUE(Add(*r, a.url()).ok());
  auto page = std::make_shared<Page>();
  auto pair = Pair(r, page, {});
  ASSERT_TRUE(pair.ok()) << pair.error();
  struct Case {
    std::string payload, reason;
  } cases[] = {
      {R"({"kind":"cdp"})", "EPROTO: cdp OPEN needs a browser"},
      {R"({"kind":"cdp","browser":""})", "EPROTO: cdp OPEN needs a browser"},
      {R"({"kind":"cdp","browser":7})", "EPROTO: cdp OPEN needs a browser"},
      {R"({"kind":"cdp","browser":"edge"})", R"(ENOENT: no browser "edge")"},
      {R"({"kind":"cdp","browser":"a\"b\n"})", R"(ENOENT: no browser "a\"b\n")"},
  };
  for (const auto& c : cases) {
    auto s = pair->page->Open(base::Context::Background(), c.payload);
    ASSERT_FALSE(s.ok()) << c.payload;
    const auto* reset = base::As<link::ResetError>(s.error());
    ASSERT_NE(reset, nullptr) << s.error();
    EXPECT_EQ(reset->Reason(), c.reason) << c.payload;
  }
}

TEST(RegistryNodeTest, RegisterAdvertisesCdpAndFillsTheHello) {
  Fakes f;
  Port a;
  f.add(a.url(), "Chrome/120");
  auto r = f.make();
  ASSERT_TRUE(Add(*r, a.url(), true).ok());
  node::Node n(node::Config{});
  Register(n, r);
  EXPECT_THAT(n.Caps(), ::testing::Contains("cdp"));
  auto hello = n.Hello();
  ASSERT_EQ(hello.Browsers.size(), 1u);
  EXPECT_EQ(hello.Browsers[0].ID, "chrome");
  EXPECT_TRUE(hello.Browsers[0].Wendle);
}

}  // namespace
}  // namespace zelk::caps::cdp
