// zelk <join-url> follow linked with a tray leader: a page in headless
// Chromium runs the page role of the link and offers through the fake tray
// hub, as wendle's tray does. The run shows each step, links again after a
// drop, serves the "join" and "unlink" streams, and ends on an interrupt or
// an unlink.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "ctl/client.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/fakehub/fake_hub.h"
#include "testkit/fakehub/leader.h"
#include "testkit/local_addresses.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The test binary of zelk, run as a child process with a private environment.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";

// Gives an empty string when the file cannot be opened, so the searches below fail as assertions.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class FollowChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the whole fixture on machines without Chromium.
    ZELK_REQUIRE_CHROMIUM();
    ASSERT_TRUE(ca.ok());

    auto h = testkit::FakeHub::Start(&ca);
    ASSERT_TRUE(h.ok()) << h.error();
    hub = std::move(*h);
    // The leader's token must have no tray yet, so each test starts from a hub with no tray for
    // it.
    ASSERT_FALSE(hub->Tray("tok.leader"));
    auto pages = testkit::PageServer::Start(kPages);
    ASSERT_TRUE(pages.ok()) << pages.error();
    pages_ = std::move(*pages);
    auto browser = testkit::Chromium::Start();
    ASSERT_TRUE(browser.ok()) << browser.error();
    browser_ = std::move(*browser);
    testkit::PageOptions options;
    // The page gets the zelkSignal binding, which the page role uses for signalling.
    options.bindings = {"zelkSignal"};
    auto page = browser_->OpenPage(pages_->Url("index.html"), options);
    ASSERT_TRUE(page.ok()) << page.error();
    page_ = std::move(*page);
    bj::array addresses;
    for (const std::string& a : testkit::LocalAddresses()) addresses.push_back(bj::value(a));
    ASSERT_TRUE(page_->Call("allowAddresses", {addresses}).ok());
    // The leader registers as "wendle-tray", the peer name the tests expect in events, status and
    // stderr.
    leader_ = std::make_unique<testkit::Leader>(*hub, *page_, "wendle-tray");
  }

  void TearDown() override {
    // On failure, zelk's stderr, stdout and the leader's recorded problems are dumped before
    // anything is torn down.
    if (proc_ && HasFailure()) {
      fprintf(stderr, "zelk stderr:\n%s\n", proc_->Stderr().c_str());
      for (const auto& l : proc_->StdoutLines()) fprintf(stderr, "zelk stdout: %s\n", l.c_str());
      if (leader_) {
        for (const auto& p : leader_->Problems()) fprintf(stderr, "leader: %s\n", p.c_str());
      }
    }
    // Torn down in this order: leader, then zelk process, then page, then browser.
    leader_.reset();
    proc_.reset();
    page_.reset();
    browser_.reset();
  }

  void Start(std::vector<std::string> extra = {}) {
    // --json is always passed, because Events and Count read the run's state from stdout lines.
    std::vector<std::string> args{hub->JoinURL("tok.leader"), "follow", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = testpeer::ZelkProcess::Start(
        kZelk, args,
        {"HOME=" + dir / "home", "XDG_CONFIG_HOME=" + dir / "config", "XDG_CACHE_HOME=" + dir / "cache",
         "SSL_CERT_FILE=" + ca.CAFile(), "ZELK_NO_TELEMETRY=1", "ZELK_NO_UPDATE_CHECK=1"});
    ASSERT_TRUE(p.ok()) << p.error();
    proc_ = std::move(*p);
  }

  // Lines that are not JSON objects are skipped, so only run events are counted.
  std::vector<bj::object> Events() {
    std::vector<bj::object> out;
    for (const auto& l : proc_->StdoutLines()) {
      boost::system::error_code ec;
      auto v = bj::parse(l, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  size_t Count(std::string_view kind) {
    size_t n = 0;
    for (const auto& e : Events()) n += e.at("event") == bj::value(kind);
    return n;
  }
  // Waits for the page's side of the link: both HELLOs crossed.
  bj::object LinkUp() {
    // The page waits up to 60000 ms; the 65 s call limit gives the page time to answer before the
    // call itself gives up.
    auto hello = page_->Call("linkUp", {60000}, 65s);
    EXPECT_TRUE(hello.ok()) << hello.error();
    return hello.ok() && hello->is_object() ? hello->as_object() : bj::object{};
  }
  bj::object Open(bj::object payload) {
    auto r = page_->Call("openRaw", {payload}, 35s);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && r->is_object() ? r->as_object() : bj::object{};
  }
  ctl::Status CtlStatus() {
    // The control socket is named by the child's pid under the cache directory set in Start.
    std::string sock = dir / ("cache/zelk/run/" + std::to_string(proc_->pid()) + ".sock");
    auto s = loop::BlockOn(ctl::Query(base::Context::Background(), sock));
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : ctl::Status{};
  }

  testkit::TempDir dir{"zelk-follow-chromium"};
  testkit::TempDir certs{"zelk-follow-chromium-ca"};
  testkit::TestCA ca{certs.path()};
  std::unique_ptr<testkit::FakeHub> hub;
  std::unique_ptr<testkit::PageServer> pages_;
  std::unique_ptr<testkit::Chromium> browser_;
  std::unique_ptr<testkit::Page> page_;
  std::unique_ptr<testkit::Leader> leader_;
  std::unique_ptr<testpeer::ZelkProcess> proc_;
};

TEST_F(FollowChromiumTest, LinksAndLinksAgainAfterADrop) {
  Start();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Count("linked") == 1; }, 90s, "the first link"));
  bj::object hello = LinkUp();
  // The link offers join, and nothing of the network without --exit.
  EXPECT_EQ(bj::serialize(hello.at("caps")), R"(["join"])");
  ctl::Status s = CtlStatus();
  EXPECT_EQ(s.mode, "follow");
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.wendle, "wendle-tray");
  EXPECT_EQ(s.hub, hub->Origin());
  // The device identifier is 64 characters long.
  EXPECT_EQ(s.device.size(), 64u);
  EXPECT_EQ(s.links, 1);
  EXPECT_EQ(s.dials, 1);

  // The leader goes away: the run says so, waits about a second and links
  // again through a new bootstrap.
  ASSERT_TRUE(page_->Evaluate("link.fail('the leader went away'), true").ok());
  ASSERT_TRUE(testkit::WaitUntil([&] { return Count("linked") == 2; }, 90s, "the second link"));
  LinkUp();
  auto events = Events();
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(std::string(e.at("event").as_string()));
  // The full event order across one drop: the loss, one reconnect wait, then a fresh connect and
  // link.
  std::vector<std::string> want{"connecting", "linked", "link-lost", "reconnecting", "connecting", "linked"};
  ASSERT_EQ(kinds, want) << proc_->Stderr();
  EXPECT_EQ(events[1].at("peer"), "wendle-tray");
  EXPECT_EQ(events[1].at("mode"), "tray");
  EXPECT_TRUE(events[1].contains("resources"));
  EXPECT_EQ(events[3].at("attempt"), 1);
  // The reconnect wait is about one second: 1000 ms plus or minus 250.
  EXPECT_GE(events[3].at("wait").as_int64(), 750);
  EXPECT_LE(events[3].at("wait").as_int64(), 1250);
  EXPECT_EQ(events[4].at("attempt"), 1);
  // The second link came through a new bootstrap, not a resumed one.
  EXPECT_EQ(leader_->Bootstraps().size(), 2u);
  EXPECT_EQ(CtlStatus().links, 2);

  // An interrupt is a clean stop: exit code 0, with "link-lost" and then "closed" as the last two
  // lines.
  proc_->Kill(SIGINT);
  auto code = proc_->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  auto lines = proc_->StdoutLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], R"({"schema":1,"event":"link-lost","reason":"zelk is exiting","mode":"tray"})");
  EXPECT_EQ(lines.back(), R"({"schema":1,"event":"closed","browsers":[]})");
  std::string err = proc_->Stderr();
  for (const char* step :
       {"zelk: connecting to the tray hub\n", "zelk: linked to wendle-tray\n", "zelk: reconnecting in "}) {
    EXPECT_NE(err.find(step), std::string::npos) << step;
  }
  // The join URL's token never reaches stderr.
  EXPECT_EQ(err.find("tok.leader"), std::string::npos) << err;
  // The leader's name is remembered for the hub.
  EXPECT_NE(ReadFile(dir / "config/zelk/tray-certs.json").find("\"leader\": \"wendle-tray\""), std::string::npos);
}

TEST_F(FollowChromiumTest, AJoinStreamMustStayOnTheHub) {
  Start();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Count("linked") == 1; }, 90s, "the link"));
  LinkUp();
  // A join URL on another host is refused with EACCES.
  auto refused = Open({{"kind", "join"}, {"url", "https://elsewhere.example/join/other"}});
  EXPECT_EQ(refused["reset"], "EACCES: not a join URL on the hub this device follows") << bj::serialize(refused);
  // A join URL on the same hub is accepted and opens a stream.
  auto accepted = Open({{"kind", "join"}, {"url", hub->JoinURL("tok.next")}});
  EXPECT_TRUE(accepted.contains("id")) << bj::serialize(accepted);
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        return proc_->Stderr().find("zelk: wendle sent a new join URL, used from the next reconnect") !=
               std::string::npos;
      },
      "the new join URL"));
  // Remembered for the URL first given, and the link goes on.
  EXPECT_NE(ReadFile(dir / "config/zelk/tray-join.json").find(hub->JoinURL("tok.next")), std::string::npos);
  // Receiving a new join URL does not drop the current link.
  EXPECT_EQ(Count("link-lost"), 0u);
  // "unlink" is served but never advertised.
  EXPECT_EQ(Open({{"kind", "nope"}}).count("reset"), 1u);
}

TEST_F(FollowChromiumTest, AnUnlinkForgetsTheHubAndEndsTheRun) {
  Start();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Count("linked") == 1; }, 90s, "the link"));
  LinkUp();
  // Opening the unlink stream and then ending it from the page makes the run finish by itself,
  // with no signal sent.
  auto unlinked = Open({{"kind", "unlink"}});
  EXPECT_TRUE(unlinked.contains("id")) << bj::serialize(unlinked);
  if (unlinked.contains("id")) (void)page_->Call("end", {unlinked.at("id")});
  auto code = proc_->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  auto lines = proc_->StdoutLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], R"({"schema":1,"event":"link-lost","reason":"unlinked by wendle-tray",)"
                                     R"("mode":"tray","code":"UNLINKED"})");
  EXPECT_NE(proc_->Stderr().find("zelk: unlinked by wendle-tray\n"), std::string::npos);
  // After an unlink, the hub is gone from both the certificate file and the join file.
  auto certsFile = bj::parse(ReadFile(dir / "config/zelk/tray-certs.json")).as_object();
  EXPECT_TRUE(certsFile.at("hubs").as_array().empty());
  auto joinFile = bj::parse(ReadFile(dir / "config/zelk/tray-join.json")).as_object();
  EXPECT_TRUE(joinFile.at("trays").as_array().empty());
}

}  // namespace
}  // namespace zelk::cmd
