// `zelk attach` keeps the page away from the debugging ports of the browsers
// running on this machine, under every address form of this machine,
// whether a browser ran before the link or started after it, except a port
// the user exposes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/reset_error.h"
#include "testkit/chromium.h"
#include "testkit/local_addresses.h"
#include "testkit/skip.h"
#include "testkit/tcp_servers.h"
#include "testpeer/process.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk";

struct Attached {
  std::unique_ptr<testpeer::ZelkProcess> proc;
  std::unique_ptr<testpeer::PagePeer> page;
  std::shared_ptr<link::Link> link;
  ~Attached() {
    if (proc) proc->SetSink(nullptr);
  }
};

std::unique_ptr<Attached> attach(std::vector<std::string> extra) {
  auto a = std::make_unique<Attached>();
  std::vector<std::string> args{"attach", "--signal", "stdio", "--no-kernel"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto proc = testpeer::ZelkProcess::Start(kZelk, args, {"ZELK_DEBUG=1"});
  EXPECT_TRUE(proc.ok()) << proc.error();
  if (!proc.ok()) return a;
  a->proc = std::move(*proc);
  link::Options opts;
  opts.Hello.Name = "wendle";
  auto page = testpeer::PagePeer::New(opts, a->proc->Sender());
  EXPECT_TRUE(page.ok());
  if (!page.ok()) return a;
  a->page = std::move(*page);
  a->proc->Attach(a->page.get());
  auto l = a->page->WaitLinked(60s);
  EXPECT_TRUE(l.ok()) << l.error() << "\nstderr:\n" << a->proc->Stderr();
  if (l.ok()) a->link = *l;
  return a;
}

// What opening a tcp stream to host:port gives: "" when it connected, else
// the reset's code and message.
std::string open(const Attached& a, const std::string& host, uint16_t port) {
  base::Context bg;
  auto s = a.link->Open(bg, R"({"kind":"tcp","host":")" + host + R"(","port":)" + std::to_string(port) + "}");
  if (s.ok()) {
    (void)(*s)->Reset("done");
    return "";
  }
  const auto* reset = base::As<link::ResetError>(s.error());
  return reset ? reset->Code() + ": " + reset->Message() : s.error().Text();
}

std::unique_ptr<testkit::Chromium> chromium(uint16_t port = 0) {
  testkit::ChromiumOptions opts;
  opts.debuggingPort = port;
  auto c = testkit::Chromium::Start(opts);
  EXPECT_TRUE(c.ok()) << c.error();
  return c.ok() ? std::move(*c) : nullptr;
}

// Every way this machine can be named.
std::vector<std::string> addressForms() {
  std::vector<std::string> out{"127.0.0.1", "127.0.0.2", "127.255.0.9", "::1", "::ffff:127.0.0.1", "localhost"};
  for (const auto& a : testkit::LocalAddresses()) out.push_back(a);
  return out;
}

TEST(AttachGuardTest, BrowserDebuggingPortsAreUnreachableFromThePage) {
  ZELK_REQUIRE_CHROMIUM();
  // One browser runs before the link and picks its own port (it names it
  // in DevToolsActivePort); one starts afterwards on a port it is given.
  auto early = chromium();
  ASSERT_TRUE(early);
  auto linked = attach({});
  ASSERT_TRUE(linked->link);
  auto late = chromium(static_cast<uint16_t>(testkit::ClosedLoopbackPort()));
  ASSERT_TRUE(late);
  ASSERT_NE(early->DevToolsPort(), late->DevToolsPort());

  auto echo = testkit::EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error();
  EXPECT_EQ(open(*linked, "127.0.0.1", (*echo)->port()), "");

  for (uint16_t port : {early->DevToolsPort(), late->DevToolsPort()}) {
    for (const auto& host : addressForms()) {
      std::string got = open(*linked, host, port);
      EXPECT_EQ(got.substr(0, 7), "EACCES:") << host << " port " << port << ": " << got;
      if (host != "localhost") {
        EXPECT_NE(got.find("a browser debugging port"), std::string::npos) << host << " " << got;
      }
    }
  }
  // The late browser's port was found by the live scan and logged once
  // (the log may reach us a little after the refusal).
  std::string line = "denied new debugging port " + std::to_string(late->DevToolsPort());
  std::string log = linked->proc->Stderr();
  for (int i = 0; i < 500 && log.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = linked->proc->Stderr();
  }
  auto first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_TRUE(early->Running());
  EXPECT_TRUE(late->Running());

  // Exposing a browser's port opens that port only, on loopback.
  auto exposed = attach({"--expose-debug-port", std::to_string(late->DevToolsPort())});
  ASSERT_TRUE(exposed->link);
  EXPECT_EQ(open(*exposed, "127.0.0.1", late->DevToolsPort()), "");
  EXPECT_EQ(open(*exposed, "127.0.0.1", early->DevToolsPort()).substr(0, 7), "EACCES:");

  // Exposing a port no browser debugs is refused before linking.
  auto refused = testpeer::ZelkProcess::Start(
      kZelk, {"attach", "--signal", "stdio", "--no-kernel", "--expose-debug-port",
              std::to_string((*echo)->port())});
  ASSERT_TRUE(refused.ok()) << refused.error();
  auto code = (*refused)->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 1);
  EXPECT_NE((*refused)->Stderr().find("--expose-debug-port " + std::to_string((*echo)->port()) +
                                      ": not a debugging port"),
            std::string::npos)
      << (*refused)->Stderr();
}

}  // namespace
}  // namespace zelk::cmd
