// zelk pair and zelk open end to end with Debian's headless chromium as the
// everyday browser: a test page at an allowed origin opens the pairing URL,
// pairs through the loopback listener (CORS preflight and all), links with
// a real offer and uses the link; it links again with an offer alone, can
// ask to be forgotten, and is cut off when unpair forgets it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/json.hpp>

#include "testkit/chromium.h"
#include "testkit/home_env.h"
#include "testkit/local_addresses.h"
#include "testkit/page_server.h"
#include "testkit/processes.h"
#include "testkit/skip.h"
#include "testkit/tcp_servers.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    ASSERT_FALSE(home_.path().empty());
    auto server = testkit::PageServer::Start(kPages);
    ASSERT_TRUE(server.ok()) << server.error();
    pages_ = std::move(*server);
    auto browser = testkit::Chromium::Start();
    ASSERT_TRUE(browser.ok()) << browser.error();
    chromium_ = std::move(*browser);
    int port = testkit::FreePort();
    ASSERT_NE(port, 0);
    ports_ = std::to_string(port) + "-" + std::to_string(port);
  }
  void TearDown() override {
    for (auto& p : procs_) p.reset();
    for (pid_t pid : testkit::ProcessesMentioning(home_.path())) ::kill(pid, SIGKILL);
  }

  std::vector<std::string> Env() {
    auto env = testkit::HomeEnv(home_.path());
    env.push_back("ZELK_LOOPBACK_PORTS=" + ports_);
    return env;
  }

  std::string Page() {
    std::string allow;
    for (const std::string& a : testkit::LocalAddresses()) allow += (allow.empty() ? "" : ",") + a;
    return "http://127.0.0.1:" + std::to_string(pages_->Port()) + "/pair.html?allow=" + allow;
  }

  testpeer::ZelkProcess& Start(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    auto env = Env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto p = testpeer::ZelkProcess::Start(kZelk, args, env);
    EXPECT_TRUE(p.ok()) << p.error();
    procs_.push_back(std::move(*p));
    return *procs_.back();
  }

  // The first JSON line of `kind`, once written.
  std::optional<bj::object> Line(testpeer::ZelkProcess& p, const std::string& kind, int nth = 1) {
    for (const auto& l : p.StdoutLines()) {
      auto v = bj::parse(l);
      if (v.as_object().at("event") == kind.c_str() && --nth == 0) return v.as_object();
    }
    return std::nullopt;
  }
  bj::object WaitLine(testpeer::ZelkProcess& p, const std::string& kind, int nth = 1) {
    std::optional<bj::object> got;
    EXPECT_TRUE(testkit::WaitUntil([&] { return (got = Line(p, kind, nth)).has_value(); }, kind + " line"))
        << p.Stderr();
    return got.value_or(bj::object{});
  }

  bj::value Eval(testkit::Page& page, const std::string& expr) {
    auto v = page.Evaluate(expr, 60000ms);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? *v : bj::value();
  }

  // `zelk unpair args...` under the test's home.
  struct Run {
    int code = -1;
    std::string out, err;
  };
  Run Unpair(std::vector<std::string> args) {
    args.insert(args.begin(), "unpair");
    auto p = testpeer::ZelkProcess::Start(kZelk, args, Env());
    if (!p.ok()) return {.err = p.error().Text()};
    auto code = (*p)->Wait(60s);
    Run r{.code = code.ok() ? *code : -1, .err = (*p)->Stderr()};
    for (const auto& l : (*p)->StdoutLines()) r.out += l + "\n";
    return r;
  }

  testkit::TempDir home_{"zelk-pair"};
  std::unique_ptr<testkit::PageServer> pages_;
  std::unique_ptr<testkit::Chromium> chromium_;
  std::string ports_;
  std::vector<std::unique_ptr<testpeer::ZelkProcess>> procs_;
};

TEST_F(PairTest, APagePairsLinksAndIsCutOffWhenUnpaired) {
  auto echo = testkit::EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error();
  auto& zelk = Start({"pair", "--json", "--no-kernel", "--page", Page()});
  std::string url = WaitLine(zelk, "pairing").at("url").as_string().c_str();
  ASSERT_NE(url.find("#zelk-pair=" + ports_.substr(0, ports_.find('-')) + "."), std::string::npos) << url;

  auto page = chromium_->OpenPage(url);
  ASSERT_TRUE(page.ok()) << page.error();
  auto paired = Eval(**page, "pairedOnLoad()");
  ASSERT_EQ(paired.as_object().at("linked"), true) << bj::serialize(paired) << zelk.Stderr();
  const auto& caps = paired.at("hello").at("caps").as_array();
  for (const char* want : {"net", "http", "ws", "udp", "unlink-loopback"}) {
    EXPECT_NE(std::find(caps.begin(), caps.end(), bj::value(want)), caps.end()) << want;
  }
  EXPECT_EQ(caps.back(), "unlink-loopback");

  // The link carries a stream end to end.
  auto s = Eval(**page, "openTcp('127.0.0.1', " + std::to_string((*echo)->port()) + ")");
  ASSERT_TRUE(s.as_object().contains("id")) << bj::serialize(s);
  std::string id = bj::serialize(s.at("id"));
  Eval(**page, "writeText(" + id + ", 'through the pairing')");
  Eval(**page, "end(" + id + ")");
  EXPECT_EQ(Eval(**page, "readText(" + id + ")").at("text"), "through the pairing");

  auto linked = WaitLine(zelk, "linked");
  std::string device = linked.at("device").as_string().c_str();
  EXPECT_EQ(device.size(), 64u);
  EXPECT_EQ(linked.at("mode"), "loopback");
  EXPECT_EQ(linked.at("peer"), "wendle pairing test page");
  EXPECT_TRUE(linked.at("resources").as_object().contains("networkPolicy") ||
              linked.at("resources").as_object().size() > 0);
  EXPECT_TRUE(Line(zelk, "connecting").has_value());
  EXPECT_NE(zelk.Stderr().find("zelk: paired with wendle on http://127.0.0.1:" + std::to_string(pages_->Port())),
            std::string::npos)
      << zelk.Stderr();

  // The token was good once; the page links again with an offer alone.
  auto spent = Eval(**page, "pair()");
  EXPECT_EQ(spent.as_object().at("status"), 403) << bj::serialize(spent);
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return zelk.Stderr().find("the token is wrong, used or expired") != std::string::npos; }, "refusal"));
  auto again = Eval(**page, "signalAgain()");
  ASSERT_TRUE(again.as_object().contains("linked")) << bj::serialize(again) << zelk.Stderr();

  // unpair forgets the page and the session closes its live link at once.
  Run listed = Unpair({"--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto rows = bj::parse(listed.out).at("peers").as_array();
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  EXPECT_EQ(rows[0].at("fingerprint"), device.c_str());
  EXPECT_EQ(rows[0].at("live"), true);
  Run forgot = Unpair({device.substr(0, 8), "--json"});
  ASSERT_EQ(forgot.code, 0) << forgot.err;
  EXPECT_EQ(bj::parse(forgot.out),
            bj::parse(R"({"schema":1,"removed":[")" + device + R"("],"closed":[")" + device + R"("]})"));
  auto down = Eval(**page, "linkDown(30000)");
  EXPECT_TRUE(down.as_object().contains("error")) << bj::serialize(down);
  auto refused = Eval(**page, "signalAgain()");
  EXPECT_EQ(refused.as_object().at("status"), 403) << bj::serialize(refused);

  auto lost = WaitLine(zelk, "link-lost", 2);
  EXPECT_EQ(lost.at("device"), device.c_str());

  zelk.Kill(SIGINT);
  auto code = zelk.Wait(60s);
  ASSERT_TRUE(code.ok()) << code.error() << zelk.Stderr();
  EXPECT_EQ(*code, 0) << zelk.Stderr();
  // Every line is JSON, in the order things happened; the URL never stands
  // on a line of its own.
  std::vector<std::string> kinds;
  for (const auto& l : zelk.StdoutLines()) {
    auto v = bj::parse(l).as_object();
    EXPECT_EQ(v.at("schema"), 1) << l;
    kinds.push_back(v.at("event").as_string().c_str());
  }
  // The first link went when the page offered again for the spent token,
  // the second when unpair forgot the page.
  EXPECT_EQ(kinds, (std::vector<std::string>{"pairing", "connecting", "linked", "link-lost", "connecting", "linked",
                                             "link-lost", "closed"}));
  EXPECT_EQ(zelk.StdoutLines().back(), R"({"browsers":[],"event":"closed","schema":1})");
}

TEST_F(PairTest, APageAsksToBeForgotten) {
  auto& zelk = Start({"pair", "--no-kernel", "--page", Page()});
  std::string url;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        for (const auto& l : zelk.StdoutLines()) {
          if (l.find("#zelk-pair=") != std::string::npos) url = l;
        }
        return !url.empty();
      },
      "the pairing URL"))
      << zelk.Stderr();
  auto page = chromium_->OpenPage(url);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(Eval(**page, "pairedOnLoad()").at("linked"), true) << zelk.Stderr();
  auto opened = Eval(**page, "unlinkMe()");
  EXPECT_TRUE(opened.as_object().contains("opened")) << bj::serialize(opened);
  Eval(**page, "linkDown(30000)");
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return zelk.Stderr().find("; it must pair again to link") != std::string::npos; }, "unlink line"))
      << zelk.Stderr();
  EXPECT_EQ(Unpair({}).out, "no paired wendles\n");
  EXPECT_EQ(Eval(**page, "signalAgain()").at("status"), 403);
}

TEST_F(PairTest, TwoPagesLinkAtOnceAndRevokingOneLeavesTheOther) {
  auto& zelk = Start({"pair", "--json", "--no-kernel", "--page", Page()});
  std::string first = WaitLine(zelk, "pairing").at("url").as_string().c_str();
  zelk.WriteInput("\n");
  std::string second = WaitLine(zelk, "pairing", 2).at("url").as_string().c_str();
  ASSERT_NE(first, second);

  auto a = chromium_->OpenPage(first);
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = chromium_->OpenPage(second);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(Eval(**a, "pairedOnLoad()").at("linked"), true) << zelk.Stderr();
  ASSERT_EQ(Eval(**b, "pairedOnLoad()").at("linked"), true) << zelk.Stderr();
  std::string fa = WaitLine(zelk, "linked", 1).at("device").as_string().c_str();
  std::string fb = WaitLine(zelk, "linked", 2).at("device").as_string().c_str();
  ASSERT_NE(fa, fb);

  Run forgot = Unpair({fa});
  ASSERT_EQ(forgot.code, 0) << forgot.err;
  EXPECT_NE(forgot.err.find("zelk unpair: closed the live link of " + fa.substr(0, 4)), std::string::npos)
      << forgot.err;
  Eval(**a, "linkDown(30000)");
  // The other page's link stays up and carries streams.
  auto s = Eval(**b, "openRaw({kind: 'resolve', host: 'localhost'})");
  EXPECT_FALSE(s.as_object().contains("reset") && s.at("reset") == "ECONNRESET") << bj::serialize(s);
  EXPECT_EQ(Eval(**b, "link.error === null"), true);
}

TEST_F(PairTest, OpenSendsTheBrowserOnThroughAPageFile) {
  // The opener stands in for xdg-open: the test hands what it was given to
  // the browser.
  std::string opener = home_ / "opener";
  {
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > " << (home_ / "opened.tmp") << " && mv "
                          << (home_ / "opened.tmp") << " " << (home_ / "opened") << "\n";
  }
  ::chmod(opener.c_str(), 0755);
  auto& zelk = Start({"open", "--json", "--no-kernel", "--page", Page()}, {"ZELK_OPEN_COMMAND=" + opener});
  std::string url = WaitLine(zelk, "pairing").at("url").as_string().c_str();
  std::string opened;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        std::ifstream in(home_ / "opened");
        opened.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !opened.empty();
      },
      "the opener"))
      << zelk.Stderr();
  ASSERT_TRUE(opened.starts_with("file:///")) << opened;
  std::string file = opened.substr(7);
  EXPECT_EQ(opened.find('#'), std::string::npos) << opened;

  // A new tab with the file, as the browser that xdg-open starts would
  // open it: the file sends the tab on to the pairing URL, fragment and
  // all, and the page pairs on load.
  auto tab = chromium_->Command("Target.createTarget", {{"url", opened}});
  ASSERT_TRUE(tab.ok()) << tab.error();
  auto linked = WaitLine(zelk, "linked");
  EXPECT_EQ(linked.at("peer"), "wendle pairing test page") << zelk.Stderr();
  EXPECT_NE(zelk.Stderr().find("zelk: paired with wendle on http://127.0.0.1:" + std::to_string(pages_->Port())),
            std::string::npos)
      << zelk.Stderr();
  // Its token spent, the page file has served and goes.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !std::filesystem::exists(file); }, "the page file to go"));
}

TEST_F(PairTest, APagePairsWhileTheListenerIsFlooded) {
  auto& zelk = Start({"pair", "--json", "--no-kernel", "--page", Page()});
  std::string url = WaitLine(zelk, "pairing").at("url").as_string().c_str();
  std::string port = ports_.substr(0, ports_.find('-'));

  // Another local program holds connections that send nothing, enough to
  // overflow the listener's table together with the page below (a browser
  // opens up to 256)...
  std::vector<int> silent;
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    silent.push_back(fd);
  }
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } closeSilent{silent};
  // ...and a page of another origin in the same browser posts to it without
  // end, on 240 connections: through names of its own under "localhost",
  // six at a time each (a browser opens 256 at most).
  auto flood = chromium_->OpenPage("http://localhost:" + std::to_string(pages_->Port()) + "/pair.html");
  ASSERT_TRUE(flood.ok()) << flood.error();
  Eval(**flood,
       "window.sent = 0; window.flooding = true; for (let h = 0; h < 40; h++) for (let k = 0; k < 6; k++) "
       "(async () => { while (window.flooding) { try { await fetch(`http://f${h}.localhost:" +
           port +
           "/zelk/v1/pair`, {method: 'POST', mode: 'no-cors', body: '{}'}); } catch (e) {} "
           "window.sent++; } })(); true");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto sent = (*flood)->Evaluate("window.sent");
        return sent.ok() && sent->is_number() && sent->to_number<double>() > 1000;
      },
      "the flood under way"));

  // The real page pairs and links all the same.
  auto page = chromium_->OpenPage(url);
  ASSERT_TRUE(page.ok()) << page.error();
  auto paired = Eval(**page, "pairedOnLoad()");
  EXPECT_TRUE(paired.is_object() && paired.as_object().contains("linked")) << bj::serialize(paired) << zelk.Stderr();
  Eval(**flood, "window.flooding = false");
}

}  // namespace
}  // namespace zelk::cmd
