// `zelk attach` keeps the page away from the debugging ports of the browsers
// running on this machine, under every address form of this machine,
// whether a browser ran before the link or started after it, except a port
// the user exposes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "link/reset_error.h"
#include "testkit/chromium.h"
#include "testkit/local_addresses.h"
#include "testkit/skip.h"
#include "testkit/tcp_servers.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

// The program's test build, which takes the test knobs.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";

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

// The reason a failed open or read carries.
std::string reasonOf(const base::Error& err) {
  const auto* reset = base::As<link::ResetError>(err);
  return reset ? reset->Reason() : err.Text();
}

std::string urlHost(const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

// What a GET of http://host:port/json/version gives through "http": the
// response's status as "HTTP <status>", or the reset's reason.
std::string fetch(const Attached& a, const std::string& host, uint16_t port) {
  auto s = a.link->Open(base::Context::Background(), R"({"kind":"http"})");
  if (!s.ok()) return reasonOf(s.error());
  std::string head = R"({"url":"http://)" + urlHost(host) + ":" + std::to_string(port) +
                     R"(/json/version","method":"GET","headers":[]})";
  std::string frame{static_cast<char>(head.size() >> 24), static_cast<char>(head.size() >> 16),
                    static_cast<char>(head.size() >> 8), static_cast<char>(head.size())};
  (void)(*s)->Write(frame + head);
  (void)(*s)->CloseWrite();
  (*s)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  std::string all;
  uint8_t buf[16384];
  for (;;) {
    auto r = (*s)->Read(buf);
    all.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) return reasonOf(r.err);
      break;
    }
  }
  if (all.size() < 4) return "<no response head>";
  size_t n = (size_t{uint8_t(all[0])} << 24) | (size_t{uint8_t(all[1])} << 16) | (size_t{uint8_t(all[2])} << 8) |
             size_t{uint8_t(all[3])};
  auto v = json::ParseValue(all.substr(4, n));
  if (!v.ok() || !v->Find("status")) return "<bad response head>";
  return "HTTP " + std::to_string(v->Find("status")->Int64().value_or(0));
}

// What opening a "ws" stream to ws://host:port/ gives: "" when it opened,
// else the reset's reason.
std::string wsOpen(const Attached& a, const std::string& host, uint16_t port) {
  auto s = a.link->Open(base::Context::Background(),
                        R"({"kind":"ws","url":"ws://)" + urlHost(host) + ":" + std::to_string(port) + R"(/"})");
  if (!s.ok()) return reasonOf(s.error());
  (void)(*s)->Reset("done");
  return "";
}

// A udp record: type, address, port, payload.
std::string udpRecord(uint8_t type, const std::string& addr, uint16_t port, std::string_view payload) {
  std::string r{static_cast<char>(type), static_cast<char>(addr.size() >> 8), static_cast<char>(addr.size())};
  r += addr;
  r += {static_cast<char>(port >> 8), static_cast<char>(port)};
  r += {static_cast<char>(payload.size() >> 24), static_cast<char>(payload.size() >> 16),
        static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
  r += payload;
  return r;
}

// A UDP socket of this test on the loopback address of `family`, which
// answers one datagram: its reply follows, on the page's stream, whatever
// the node reported about the datagrams the page sent before.
struct Probe {
  int fd = -1;
  uint16_t port = 0;
  std::string addr;
  explicit Probe(int family) : addr(family == 4 ? "127.0.0.1" : "::1") {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == 4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == 4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                             : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Probe() { ::close(fd); }
  bool Answer() {
    char buf[64];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    return n >= 0 && ::sendto(fd, "back", 4, 0, reinterpret_cast<sockaddr*>(&from), len) == 4;
  }
};

// Sends one datagram from a "udp" stream of `family` to each host on
// `port`, then (with `probe`) one to a probe, and gives the unreachable
// records' texts that arrived before the probe's answer, by address, and a
// reset under "<read>".
std::map<std::string, std::string> udpSend(const Attached& a, int family, const std::vector<std::string>& hosts,
                                           uint16_t port, bool probed = true) {
  std::map<std::string, std::string> out;
  Probe probe(family);
  auto s = a.link->Open(base::Context::Background(), R"({"kind":"udp","family":)" + std::to_string(family) + "}");
  if (!s.ok()) {
    out["<open>"] = reasonOf(s.error());
    return out;
  }
  std::string records;
  for (const auto& h : hosts) records += udpRecord(1, h, port, "ping");
  if (probed) records += udpRecord(1, probe.addr, probe.port, "probe");
  (void)(*s)->Write(records);
  if (probed && !probe.Answer()) out["<probe>"] = "no datagram reached the probe";
  (*s)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  std::string in;
  uint8_t buf[4096];
  for (;;) {
    // Whole records at the front of `in`.
    while (in.size() >= 3) {
      size_t l = (size_t{uint8_t(in[1])} << 8) | uint8_t(in[2]);
      if (in.size() < 9 + l) break;
      size_t n = (size_t{uint8_t(in[5 + l])} << 24) | (size_t{uint8_t(in[6 + l])} << 16) |
                 (size_t{uint8_t(in[7 + l])} << 8) | uint8_t(in[8 + l]);
      if (in.size() < 9 + l + n) break;
      std::string addr = in.substr(3, l);
      std::string payload = in.substr(9 + l, n);
      uint8_t type = uint8_t(in[0]);
      in.erase(0, 9 + l + n);
      if (type == 1) {
        (void)(*s)->Reset("done");
        return out;
      }
      out[addr] = payload;
    }
    auto r = (*s)->Read(buf);
    in.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      out["<read>"] = reasonOf(r.err);
      return out;
    }
  }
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
  std::string log;
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        log = linked->proc->Stderr();
        return log.find(line) != std::string::npos;
      },
      line));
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
      kZelk, {"attach", "--signal", "stdio", "--no-kernel", "--expose-debug-port", std::to_string((*echo)->port())});
  ASSERT_TRUE(refused.ok()) << refused.error();
  auto code = (*refused)->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(
      (*refused)->Stderr().find("--expose-debug-port " + std::to_string((*echo)->port()) + ": not a debugging port"),
      std::string::npos)
      << (*refused)->Stderr();
}

TEST(AttachGuardTest, HTTPWebSocketAndUDPReachNoDebuggingPort) {
  ZELK_REQUIRE_CHROMIUM();
  auto early = chromium();
  ASSERT_TRUE(early);
  auto linked = attach({});
  ASSERT_TRUE(linked->link);
  auto late = chromium(static_cast<uint16_t>(testkit::ClosedLoopbackPort()));
  ASSERT_TRUE(late);

  // The capabilities work at all on this machine's loopback.
  auto echo = testkit::EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error();
  EXPECT_EQ(udpSend(*linked, 4, {}, 0), (std::map<std::string, std::string>{}));

  // The late port is first met by http and ws: each of them must wait for
  // the live scan rather than let the connect through.
  for (uint16_t port : {late->DevToolsPort(), early->DevToolsPort()}) {
    for (const auto& host : addressForms()) {
      std::string got = fetch(*linked, host, port);
      EXPECT_TRUE(got.starts_with("EACCES: fetch failed: ")) << "http " << host << " port " << port << ": " << got;
      got = wsOpen(*linked, host, port);
      EXPECT_TRUE(got.starts_with("EACCES: ")) << "ws " << host << " port " << port << ": " << got;
      if (host != "localhost") {
        EXPECT_NE(got.find("a browser debugging port"), std::string::npos) << "ws " << host << ": " << got;
      }
    }
  }
  // Datagrams never wait for the scan: a port is refused to them once it is
  // known, from the start or since the scan found it (above).
  for (uint16_t port : {early->DevToolsPort(), late->DevToolsPort()}) {
    for (int family : {4, 6}) {
      // Records name IP literals only, an IPv4 one in its dotted form.
      std::set<std::string> hosts;
      for (const auto& h : addressForms()) {
        if (h != "localhost" && !h.starts_with("::ffff:") && (h.find(':') == std::string::npos) == (family == 4)) {
          hosts.insert(h);
        }
      }
      auto got = udpSend(*linked, family, {hosts.begin(), hosts.end()}, port);
      EXPECT_EQ(got.size(), hosts.size()) << "udp" << family << " port " << port;
      for (const auto& [addr, text] : got) {
        EXPECT_TRUE(text.starts_with("EACCES: ")) << "udp " << addr << " port " << port << ": " << text;
        EXPECT_NE(text.find("a browser debugging port"), std::string::npos) << addr << ": " << text;
      }
    }
    // The mapped form never leaves: the record itself is refused.
    auto mapped = udpSend(*linked, 6, {"::ffff:127.0.0.1"}, port, false);
    EXPECT_EQ(mapped["<read>"], "EPROTO: the destination is not an IPv6 address");
  }

  // An exposed port is reachable on loopback by every capability; the
  // other browser's stays refused.
  auto exposed = attach({"--expose-debug-port", std::to_string(late->DevToolsPort())});
  ASSERT_TRUE(exposed->link);
  EXPECT_EQ(fetch(*exposed, "127.0.0.1", late->DevToolsPort()), "HTTP 200");
  // DevTools has no WebSocket at "/": the handshake is refused by the
  // browser, not by the policy.
  std::string ws = wsOpen(*exposed, "127.0.0.1", late->DevToolsPort());
  EXPECT_TRUE(ws.starts_with("ECONNREFUSED: ")) << ws;
  for (const auto& [addr, text] : udpSend(*exposed, 4, {"127.0.0.1"}, late->DevToolsPort())) {
    EXPECT_FALSE(text.starts_with("EACCES")) << addr << ": " << text;
  }
  EXPECT_TRUE(fetch(*exposed, "127.0.0.1", early->DevToolsPort()).starts_with("EACCES: fetch failed: "));
  EXPECT_TRUE(wsOpen(*exposed, "127.0.0.1", early->DevToolsPort()).starts_with("EACCES: "));
  EXPECT_EQ(udpSend(*exposed, 4, {"127.0.0.1"}, early->DevToolsPort()).size(), 1u);
  EXPECT_TRUE(early->Running());
  EXPECT_TRUE(late->Running());
}

}  // namespace
}  // namespace zelk::cmd
