// Kernel ingress on a served node, driven by a page-role peer over the real
// WebRTC stack on loopback, with curl as the local client.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "caps/kernelin/kernelin.h"
#include "link/webrtc/answer.h"
#include "loop/loop.h"
#include "node/node.h"
#include "policy/policy.h"
#include "testkit/linked_page.h"
#include "testkit/tcp_servers.h"
#include "testkit/wait.h"

namespace zelk::caps::kernelin {
namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(KernelNodeTest, CurlReachesThePageThroughTheLink) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  zelk::link::SetLoopbackOnly(true);

  // The page answers each kernel stream with the port it was asked for and
  // the request line it received.
  link::Options pageOpts;
  pageOpts.Hello.Caps = {"kernel-in"};
  pageOpts.Handlers["kernel"] = [](base::Context, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
    if (s->Accept()) co_return;
    std::string head;
    uint8_t buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await s->AsyncRead(buf);
      head.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    std::string body = s->OpenPayload() + "\n" + head.substr(0, head.find("\r\n")) + "\n";
    std::string resp =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
    (void)co_await s->AsyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    (void)s->CloseWrite();
  };

  // Port 80 may be taken by a neighbouring test: a free port of our own.
  auto port = static_cast<uint16_t>(testkit::FreePort());
  ASSERT_NE(port, 0);
  auto svc = Service::New(Config{.Port = port});
  node::Node n(node::Config{.Name = "kernel test node", .Policy = policy::Local({port})});
  Announce(n, port);
  auto unsubscribe = n.Subscribe([svc](const node::Event& ev) {
    if (ev.Kind != "linked" || !ev.Link) return;
    loop::Spawn([](std::shared_ptr<Service> s, std::shared_ptr<link::Link> l) -> loop::Task<void> {
      s->Add(std::move(l));
      co_return;
    }(svc, ev.Link));
  });

  testkit::LinkedPage page(n, std::move(pageOpts), "kernel-nonce");
  ASSERT_TRUE(page.ok()) << page.error();
  const auto& l = page.link();
  auto hello = l->PeerHello();
  ASSERT_TRUE(hello && hello->Kernel);
  EXPECT_EQ(hello->Kernel->Port, port);

  EXPECT_TRUE(testkit::WaitUntil([&] { return static_cast<bool>(svc->Addr()); }, "the kernel service to listen"));
  auto addr = svc->Addr();
  ASSERT_TRUE(addr) << "the kernel service is not listening on " << port;
  std::string url = URL("3000", addr->port()) + "some/path?q=1";
  // curl sends *.localhost to the loopback address itself; --resolve makes
  // sure of it on older versions.
  std::string out =
      run(fmt::format("curl -sS --max-time 20 --noproxy '*' --resolve 3000.kernel.localhost:{}:127.0.0.1 '{}' 2>&1",
                      addr->port(), url));
  EXPECT_EQ(out, "{\"kind\":\"kernel\",\"port\":3000}\nGET /some/path?q=1 HTTP/1.1\n");

  std::string refused = run(
      fmt::format("curl -sS --max-time 20 --noproxy '*' -D - --resolve 9222.kernel.localhost:{}:127.0.0.1 '{}' 2>&1",
                  addr->port(), URL("9222", addr->port())));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nkernel port 9222: EACCES\n")) << refused;

  unsubscribe();
  EXPECT_FALSE(svc->Close());
  page.Stop();
}

}  // namespace
}  // namespace zelk::caps::kernelin
