// The flow run against a real headless Chromium: attaching to its endpoint,
// finding or opening the wendle tab, linking through DevTools signaling,
// serving a tcp stream, the host going away, and the end of a run.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "browser/launch.h"
#include "caps/tcp/tcp.h"
#include "flow/run.h"
#include "link/webrtc/answer.h"
#include "loop/loop.h"
#include "node/node.h"
#include "testkit/chromium.h"
#include "testkit/local_addresses.h"
#include "testkit/page.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/tcp_servers.h"
#include "testkit/processes.h"
#include "testkit/wait.h"
#include "zelk_paths.h"

namespace zelk::flow {
namespace {

using namespace std::chrono_literals;

const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";

// Keeps every event the run emits, in order, and wakes all waiters on each Add; events are never
// removed, so each query scans the whole list from the start.
class Events {
 public:
  void Add(const Event& e) {
    std::lock_guard lock(mu_);
    all_.push_back(e);
    cv_.notify_all();
  }
  // Returns the last matching event seen when the predicate first holds, or nullopt once `d` runs
  // out; with 0s it only looks at events already recorded.
  std::optional<Event> WaitFor(const std::string& kind, std::chrono::seconds d = 60s) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, d, [&] {
      for (const auto& e : all_) {
        if (e.Kind == kind) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  // Matches on a substring of the message, so "in a new tab" finds a longer status text.
  bool HasMessage(const std::string& kind, const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& e : all_) {
      if (e.Kind == kind && e.Message.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int Count(const std::string& kind) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : all_) n += e.Kind == kind;
    return n;
  }
  // True as soon as at least `n` events of the kind have arrived, false if `d` runs out first.
  bool WaitCount(const std::string& kind, int n, std::chrono::seconds d = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] {
      int got = 0;
      for (const auto& e : all_) got += e.Kind == kind;
      return got >= n;
    });
  }
  std::vector<Event> All(const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : all_) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : all_) out.push_back(e.Kind);
    return out;
  }
  // One JSON line per event; TearDown prints it when a test failed.
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : all_) out += e.MarshalJSON() + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> all_;
};

// Each test gets its own page server and its own Chromium, started in SetUp and released in
// TearDown.
class FlowChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    zelk::link::SetLoopbackOnly(true);
    auto server = testkit::PageServer::Start(kPages);
    ASSERT_TRUE(server.ok()) << server.error();
    pages_ = std::move(*server);
    auto browser = testkit::Chromium::Start();
    ASSERT_TRUE(browser.ok()) << browser.error();
    browser_ = std::move(*browser);
  }
  // The run is stopped and joined first, so its thread no longer uses the page, the browser or the
  // page server when they are destroyed.
  void TearDown() override {
    Stop();
    if (HasFailure()) fprintf(stderr, "events:\n%s", events_.Dump().c_str());
    page_.reset();
    browser_.reset();
    pages_.reset();
  }

  // The allow parameter joins the local addresses with commas: addresses a and b give
  // "?allow=a,b".
  std::string WendleURL() {
    std::string allow;
    for (const std::string& a : testkit::LocalAddresses()) allow += (allow.empty() ? "" : ",") + a;
    return "http://127.0.0.1:" + std::to_string(pages_->Port()) + "/wendle.html?allow=" + allow;
  }

  // Presents the test's Chromium as an endpoint row of tier 2, with its DevTools HTTP address and
  // WebSocket URL, so the run attaches to it instead of launching one.
  browser::Entry Row() {
    std::string cdp = "http://127.0.0.1:" + std::to_string(browser_->DevToolsPort());
    return browser::Entry{.ID = "cdp:127.0.0.1:" + std::to_string(browser_->DevToolsPort()),
                          .Kind = "endpoint",
                          .Tier = 2,
                          .Name = "Test Chromium",
                          .endpoint = browser::Endpoint{.CDP = cdp, .WebSocketURL = browser_->DevToolsUrl()}};
  }

  // Overrides the page, name and sink of the caller's Config. Without a register hook of its own,
  // each cycle installs only the tcp capability and returns empty Caps: no release, no liveness
  // watch and no unlisted browsers.
  void Start(Config cfg) {
    cfg.Page = WendleURL();
    cfg.Name = "flow test";
    cfg.Emit = [this](const Event& e) { events_.Add(e); };
    if (!cfg.Register) {
      cfg.Register = [](const base::Context&, node::Node& n, const policy::Policy&,
                        const std::vector<Browser>&) -> base::Result<Caps> {
        caps::tcp::Register(n);
        return Caps{};
      };
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_.emplace(std::move(cancel));
    // The run blocks on its own thread; err_ is written there and read only after the join in
    // Stop.
    run_ = std::jthread([this, ctx, cfg, row = Row()] { err_ = loop::BlockOn(RunFlow(ctx, {row}, cfg)); });
  }
  // Both steps are guarded, so the second call from TearDown after a test's own Stop does nothing.
  void Stop() {
    if (cancel_) cancel_->Cancel();
    if (run_.joinable()) run_.join();
  }

  std::unique_ptr<testkit::PageServer> pages_;
  std::unique_ptr<testkit::Chromium> browser_;
  std::unique_ptr<testkit::Page> page_;
  std::optional<base::Canceler> cancel_;
  std::jthread run_;
  base::Error err_;
  Events events_;
};

// The wendle tab is open before the run starts, so the run attaches to it; the page then opens a
// tcp stream through the link to a local echo server and must read back what it wrote.
TEST_F(FlowChromiumTest, AttachesToAnOpenTabLinksAndServesTCP) {
  auto page = browser_->OpenPage(WendleURL());
  ASSERT_TRUE(page.ok()) << page.error();
  page_ = std::move(*page);
  auto echo = testkit::EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error();

  Start(Config{});
  auto linked = events_.WaitFor("linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->Peer.empty(), false);
  EXPECT_NE(linked->Tab.find("127.0.0.1"), std::string::npos) << linked->Tab;
  EXPECT_NE(std::find(linked->Caps.begin(), linked->Caps.end(), "net"), linked->Caps.end());

  auto up = page_->Call("linkUp", {30000}, 35s);
  ASSERT_TRUE(up.ok()) << up.error();
  auto s = page_->Call("openTcp", {"127.0.0.1", (*echo)->port()}, 35s);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s->as_object().contains("id")) << boost::json::serialize(*s);
  auto id = s->as_object().at("id");
  ASSERT_TRUE(page_->Call("writeText", {id, "through the link"}, 35s).ok());
  // The stream is ended before the read, and the text that comes back must equal what was written,
  // so the bytes made the round trip.
  ASSERT_TRUE(page_->Call("end", {id}).ok());
  auto back = page_->Call("readText", {id}, 35s);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->as_object().at("text"), "through the link");

  // A cancelled run ends without an error, as the header states.
  Stop();
  EXPECT_FALSE(err_) << err_;
  // A tab already open is used as it is; the host was picked for the user,
  // so it is reported as a browser of theirs.
  auto kinds = events_.Kinds();
  EXPECT_FALSE(events_.HasMessage("status", "in a new tab"));
  auto foreign = events_.WaitFor("foreign-browser", 0s);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->OpenedTab, false);
  // The first event is the attach and the last the close; the run launched no browser, so the
  // close names none.
  EXPECT_EQ(kinds.front(), "attached");
  EXPECT_EQ(kinds.back(), "closed");
  EXPECT_TRUE(events_.WaitFor("closed", 0s)->Browsers.empty());
}

// With Chosen set the run opens the wendle tab itself and reports no foreign browser; stopping the
// Chromium then ends the run without any cancel.
TEST_F(FlowChromiumTest, OpensTheTabAndEndsWhenTheHostCloses) {
  Config cfg;
  cfg.Chosen = true;
  Start(cfg);
  auto opened = events_.WaitFor("status");
  ASSERT_TRUE(opened);
  EXPECT_NE(opened->Message.find("in a new tab"), std::string::npos) << opened->Message;
  ASSERT_TRUE(events_.WaitFor("linked"));
  EXPECT_FALSE(events_.WaitFor("foreign-browser", 0s));  // chosen by the user

  browser_->Stop();
  run_.join();  // the run ends by itself
  EXPECT_FALSE(err_) << err_;
  EXPECT_EQ(events_.Kinds().back(), "closed");
  EXPECT_TRUE(events_.HasMessage("status", "Test Chromium closed"));
}

// Each cycle's hook counts itself, counts any call made on a loop thread (which must stay 0),
// reports no live browsers and lists every browser as unlisted, so each cycle's watch reports the
// host gone. A relink with Compute "second" starts a second cycle, and each serving event carries
// its cycle's Compute.
TEST_F(FlowChromiumTest, RelinksWithNewSettingsAndReportsAnUnlistedBrowserOnce) {
  auto relink = std::make_shared<RelinkQueue>();
  auto cycles = std::make_shared<std::atomic<int>>(0);
  auto released = std::make_shared<std::atomic<int>>(0);
  // The hook and its release may wait (the control socket does): both are
  // called off the loop threads.
  auto onLoop = std::make_shared<std::atomic<int>>(0);
  Config cfg;
  cfg.Chosen = true;
  cfg.Relink = relink;
  cfg.Compute = "first";
  cfg.Register = [cycles, released, onLoop](const base::Context&, node::Node& n, const policy::Policy&,
                                            const std::vector<Browser>& browsers) -> base::Result<Caps> {
    caps::tcp::Register(n);
    ++*cycles;
    if (loop::OnLoopThread()) ++*onLoop;
    Caps c;
    c.Release = [released, onLoop] {
      ++*released;
      if (loop::OnLoopThread()) ++*onLoop;
    };
    c.Live = [] { return std::set<std::string>{}; };
    for (const auto& b : browsers) c.Unlisted.insert(b.ID);
    return c;
  };
  Start(cfg);
  ASSERT_TRUE(events_.WaitFor("linked"));
  ASSERT_TRUE(events_.WaitFor("browser-gone"));
  // The queue's single slot is empty here, so Push is accepted.
  ASSERT_TRUE(relink->Push(Relink{.Kernel = 0, .Compute = "second"}));
  ASSERT_TRUE(events_.WaitCount("serving", 2));
  ASSERT_TRUE(events_.WaitCount("linked", 2));
  auto serving = events_.All("serving");
  EXPECT_EQ(serving[0].Compute, "first");
  EXPECT_EQ(serving[1].Compute, "second");
  // The page heard why the first link ended.
  bool relinking = false;
  for (const auto& e : events_.All("link-lost")) relinking = relinking || e.Reason == "zelk is relinking";
  EXPECT_TRUE(relinking) << events_.Dump();
  Stop();
  EXPECT_FALSE(err_) << err_;
  // Two cycles, each released once, the last one at the stop.
  EXPECT_EQ(cycles->load(), 2);
  EXPECT_EQ(released->load(), 2);
  EXPECT_EQ(onLoop->load(), 0);
  // Gone once per cycle's watch, with the reason of an unlisted browser.
  for (const auto& e : events_.All("browser-gone")) EXPECT_EQ(e.Reason, "no-browser-session");
  // Live never lists the host, so it is reported gone at most once per cycle and never back.
  EXPECT_LE(events_.Count("browser-gone"), 2);
  EXPECT_EQ(events_.Count("browser-back"), 0);
}

// Three installed rows: two ids for the same Chromium binary and an Electron app with no
// executable. The third launch fails, the error names it, and both Chromiums launched before it
// are closed and listed by the close in row order.
TEST_F(FlowChromiumTest, AFailedThirdRowClosesTheTwoBrowsersLaunchedBeforeIt) {
  // The home directory is unique to the process, so the launched browsers' processes can be found
  // by their command lines mentioning it.
  auto home = std::filesystem::temp_directory_path() / ("flow-launch-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) browser::SetExtraSwitches({"--no-sandbox"});

  browser::Installed chromium{.ID = "chromium",
                              .Name = "Chromium",
                              .Engine = "chromium",
                              .Path = "/usr/lib/chromium/chromium",
                              .Executable = "/usr/lib/chromium/chromium",
                              .DebugSupport = "supported"};
  browser::Installed second = chromium;
  second.ID = "chromium-extra";
  browser::Installed missing{.ID = "electron:missing",
                             .Name = "Missing App",
                             .Engine = "electron",
                             .Path = (home / "no-such-app").string(),
                             .Executable = (home / "no-such-app" / "app").string()};
  std::vector<browser::Entry> rows;
  for (const auto& in : {chromium, second, missing}) {
    rows.push_back(browser::Entry{.ID = in.ID, .Kind = "installed", .Tier = 4, .Name = in.Name, .installed = in});
  }
  Config cfg;
  cfg.Page = WendleURL();
  cfg.Headless = true;
  cfg.Browser.Home = home.string();
  cfg.Browser.ProfilesDir = (home / "profiles").string();
  // Every environment variable reads as empty, so the launch is not influenced by the test's own
  // environment.
  cfg.Browser.Getenv = [](std::string_view) { return std::string(); };
  cfg.Emit = [this](const Event& e) { events_.Add(e); };
  // No cancel is needed: the run ends by itself on the failed launch.
  base::Error err = loop::BlockOn(RunFlow(base::Context::Background(), rows, cfg));
  // The extra switches are cleared so later launches do not run with --no-sandbox.
  browser::SetExtraSwitches({});

  EXPECT_NE(err.Text().find("launch Missing App: "), std::string::npos) << err;
  EXPECT_EQ(events_.Count("launched"), 2) << events_.Dump();
  auto closed = events_.WaitFor("closed", 0s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Browsers, (std::vector<std::string>{"chromium", "chromium-extra"}));
  auto kinds = events_.Kinds();
  EXPECT_EQ(kinds.back(), "closed");
  // The error is emitted just before the close.
  EXPECT_EQ(kinds[kinds.size() - 2], "error");
  // The browsers' crash handlers leave a moment after them.
  EXPECT_TRUE(testkit::WaitUntil([&] { return testkit::ProcessesMentioning(home.string()).empty(); },
                                 "the browsers' processes to end"));
  // Any process still mentioning the home directory is killed before the directory is removed.
  for (pid_t pid : testkit::ProcessesMentioning(home.string())) ::kill(pid, SIGKILL);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace zelk::flow
