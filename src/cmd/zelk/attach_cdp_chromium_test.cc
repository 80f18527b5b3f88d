// `zelk attach --cdp` against a running Chromium: signaling through the
// wendle tab that is already open there, a tcp stream through the link, the
// JSON lines from "connecting" to "closed", and an interrupt as a normal end.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "ctl/client.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/local_addresses.h"
#include "testkit/page.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/tcp_servers.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// The program's test build, which takes the test knobs.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
// The directory the PageServer serves, which holds wendle.html.
const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";

::testing::AssertionResult WaitLine(testpeer::ZelkProcess& p, const std::string& part) {
  // Polls the process's stdout lines for up to 60 seconds until one of them contains part.
  return testkit::WaitUntil(
      [&] {
        auto lines = p.StdoutLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
      },
      60s, "a line with " + part);
}

// Opens wendle.html in a fresh browser through a local page server. Its allow parameter lists this
// machine's addresses joined by commas, such as "a,b", so the page may reach the echo server.
TEST(AttachCDPTest, LinksThroughTheOpenTabAndEndsOnInterrupt) {
  ZELK_REQUIRE_CHROMIUM();
  auto pages = testkit::PageServer::Start(kPages);
  ASSERT_TRUE(pages.ok()) << pages.error();
  auto browser = testkit::Chromium::Start();
  ASSERT_TRUE(browser.ok()) << browser.error();
  std::string allow;
  for (const std::string& a : testkit::LocalAddresses()) allow += (allow.empty() ? "" : ",") + a;
  std::string origin = "http://127.0.0.1:" + std::to_string((*pages)->Port());
  auto page = (*browser)->OpenPage(origin + "/wendle.html?allow=" + allow);
  ASSERT_TRUE(page.ok()) << page.error();
  auto echo = testkit::EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error();

  // A bare port stands for 127.0.0.1.
  auto proc = testpeer::ZelkProcess::Start(kZelk, {"attach", "--cdp", std::to_string((*browser)->DevToolsPort()),
                                                   "--origin", origin, "--json", "--no-kernel"});
  ASSERT_TRUE(proc.ok()) << proc.error();
  ASSERT_TRUE(WaitLine(**proc, R"("event":"linked")")) << (*proc)->Stderr();

  // Waits up to 35 seconds for the page's link to report the peer hello. The 30000 argument is
  // passed to the page's linkUp.
  auto hello = (*page)->Call("linkUp", {30000}, 35s);
  ASSERT_TRUE(hello.ok()) << hello.error();
  // The browser named by --cdp is offered for driving, as wendle's host.
  const auto& caps = hello->as_object().at("caps").as_array();
  EXPECT_NE(std::find(caps.begin(), caps.end(), bj::value("cdp")), caps.end()) << bj::serialize(*hello);
  ASSERT_TRUE(hello->as_object().contains("browsers")) << bj::serialize(*hello);
  const auto& browsers = hello->as_object().at("browsers").as_array();
  // Exactly one browser is listed, the one named by --cdp, since no --cdp-extra was given.
  ASSERT_EQ(browsers.size(), 1u) << bj::serialize(*hello);
  EXPECT_EQ(browsers[0].as_object().at("wendle"), true);
  // A tcp round trip through the link: open to the echo server, write "attached", end the write
  // side, then read the echo back.
  auto s = (*page)->Call("openTcp", {"127.0.0.1", (*echo)->port()}, 35s);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s->is_object() && s->as_object().contains("id")) << bj::serialize(*s);
  auto id = s->as_object().at("id");
  ASSERT_TRUE((*page)->Call("writeText", {id, "attached"}, 35s).ok());
  ASSERT_TRUE((*page)->Call("end", {id}).ok());
  auto back = (*page)->Call("readText", {id}, 35s);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->as_object().at("text"), "attached");

  (*proc)->Kill(SIGINT);
  auto code = (*proc)->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << (*proc)->Stderr();
  auto lines = (*proc)->StdoutLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), R"({"schema":1,"event":"connecting","mode":"cdp"})");
  EXPECT_EQ(lines.back(), R"({"schema":1,"event":"closed","browsers":[]})");
  EXPECT_NE((*proc)->Stderr().find("zelk: connected to http://127.0.0.1:"), std::string::npos) << (*proc)->Stderr();
  // The browser zelk attached to keeps running.
  EXPECT_TRUE((*browser)->Running());
}

TEST(AttachCDPTest, DetachOnTheControlSocketEndsWithAnEmptyKeptList) {
  ZELK_REQUIRE_CHROMIUM();
  auto pages = testkit::PageServer::Start(kPages);
  ASSERT_TRUE(pages.ok()) << pages.error();
  auto browser = testkit::Chromium::Start();
  ASSERT_TRUE(browser.ok()) << browser.error();
  std::string origin = "http://127.0.0.1:" + std::to_string((*pages)->Port());
  auto page = (*browser)->OpenPage(origin + "/wendle.html");
  ASSERT_TRUE(page.ok()) << page.error();
  // The process id keeps concurrent runs apart. XDG_CACHE_HOME moves the control socket under dir,
  // at dir/zelk/run/<pid>.sock.
  std::string dir = std::filesystem::temp_directory_path() / ("zelk-attach-cdp-ctl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  auto proc = testpeer::ZelkProcess::Start(
      kZelk,
      {"attach", "--cdp", std::to_string((*browser)->DevToolsPort()), "--origin", origin, "--json", "--no-kernel"},
      {"XDG_CACHE_HOME=" + dir});
  ASSERT_TRUE(proc.ok()) << proc.error();
  ASSERT_TRUE(WaitLine(**proc, R"("event":"linked")")) << (*proc)->Stderr();
  std::string sock = dir + "/zelk/run/" + std::to_string((*proc)->pid()) + ".sock";
  // A detach request over the control socket ends the run on its own, without a signal.
  auto reply = loop::BlockOn(ctl::Call(base::Context::Background(), sock, ctl::Request{.op = "detach"}));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->ok);
  auto code = (*proc)->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << (*proc)->Stderr();
  // A detach ends with "kept":[], and the socket file is gone after exit.
  EXPECT_EQ((*proc)->StdoutLines().back(), R"({"schema":1,"event":"closed","browsers":[],"kept":[]})");
  EXPECT_TRUE((*browser)->Running());
  EXPECT_FALSE(std::filesystem::exists(sock));
  std::filesystem::remove_all(dir);
}

// Origin checking happens before any dial, so port 1 is never contacted. Only an error line and a
// closed line appear, with exit 2, and no "connecting" line.
TEST(AttachCDPTest, AnOriginThatIsNotOneEndsWithErrorAndClosedLines) {
  auto proc = testpeer::ZelkProcess::Start(
      kZelk, {"attach", "--cdp", "127.0.0.1:1", "--origin", "https://a.example/app", "--json", "--no-kernel"});
  ASSERT_TRUE(proc.ok()) << proc.error();
  auto code = (*proc)->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 2);
  auto lines = (*proc)->StdoutLines();
  ASSERT_EQ(lines.size(), 2u);
  auto err = bj::parse(lines[0]).as_object();
  EXPECT_EQ(err.at("event"), "error");
  EXPECT_EQ(err.at("retryable"), false);
  EXPECT_EQ(lines[1], R"({"schema":1,"event":"closed","browsers":[]})");
  // The status line escapes the quotes around the rejected text.
  EXPECT_NE((*proc)->Stderr().find("zelk: signal: \"https://a.example/app\" is not an origin"), std::string::npos)
      << (*proc)->Stderr();
}

}  // namespace
}  // namespace zelk::cmd
