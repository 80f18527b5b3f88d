// The pairing listener in process, with a stand-in for the node: the ports
// it binds, pairing and signaling, the answer's form and the per-page
// connections. The refusals of what a page or another local program sends
// are exercised on the real program with curl.
#include "signal/loopback/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "json/parse.h"
#include "base/text.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "signal/loopback/fingerprint.h"
#include "signal/message.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::signal::loopback {
namespace {

using namespace std::chrono_literals;

const std::string kOrigin = "http://page.test:8080";
const std::string kAnswer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";

std::string Offer(char c) { return "v=0\r\na=fingerprint:sha-256 " + Colons(std::string(64, c)) + "\r\n"; }

// A socket bound (and listening) on `addr`:`port`; -1 when it cannot be.
int Occupy(const char* addr, int port) {
  bool v6 = std::string(addr).find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, addr, &a->sin6_addr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Three ports in a row that were free a moment ago.
int FreeRun() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = Occupy("127.0.0.1", 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    int p = ntohs(a.sin_port);
    if (p > 65000) continue;
    bool free = true;
    for (int q = p; q < p + 3 && free; ++q) {
      for (const char* addr : {"127.0.0.1", "::1"}) {
        int o = Occupy(addr, q);
        if (o < 0 && std::string(addr) == "127.0.0.1") free = false;
        if (o >= 0) ::close(o);
      }
    }
    if (free) return p;
  }
  return 0;
}

struct Response {
  int status = 0;
  std::string head;
  std::string body;
  bool Has(const std::string& header) const { return head.find("\r\n" + header) != std::string::npos; }
};

// One request on a connection of its own, read until the server closes it.
Response Send(int port, const std::string& request) {
  Response r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = got.substr(0, end + 2);
  r.body = got.substr(end + 4);
  std::sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status);
  return r;
}

std::string Post(int port, std::string_view path, const std::string& body, const std::string& origin = kOrigin) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: " + origin +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string Body(const std::string& token, const std::string& offer) {
  return R"({"token":)" + json::Quote(token) + R"(,"offer":)" + json::Quote(offer) + "}";
}

// What stands in for the node: every offer on a connection is answered with
// one candidate; counts the connections it serves and the offers it saw.
struct FakeNode {
  std::atomic<int> conns{0};
  std::atomic<int> offers{0};
  std::mutex mu;
  std::vector<std::string> origins;

  ServeFunc Func() {
    return [this](base::Context ctx, signal::Conn& conn) { return Serve(this, std::move(ctx), conn); };
  }
  static loop::Task<base::Error> Serve(FakeNode* self, base::Context ctx, signal::Conn& conn) {
    ++self->conns;
    for (;;) {
      auto recv = conn.Recv(ctx);
      auto m = co_await std::move(recv);
      if (!m.ok()) co_return base::Error();
      ++self->offers;
      {
        std::lock_guard lock(self->mu);
        self->origins.push_back(m->origin);
      }
      for (Message r :
           {Message{.t = "answer", .sdp = kAnswer},
            Message{.t = "candidate", .candidate = Candidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, {}}},
            Message{.t = "candidate"}}) {
        r.nonce = m->nonce;
        auto sent = conn.Send(ctx, r);
        (void)co_await std::move(sent);
      }
    }
  }
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto id = LoadIdentity(dir_.path());
    ASSERT_TRUE(id.ok()) << id.error();
    id_ = *id;
    peers_ = std::make_shared<Peers>(dir_ / kPeersFile);
    first_ = FreeRun();
    ASSERT_NE(first_, 0);
  }
  void TearDown() override { StopServing(); }

  Config Cfg() {
    auto origins = signal::NewOrigins({kOrigin});
    EXPECT_TRUE(origins.ok());
    return Config{.Identity = id_,
                  .Peers = peers_,
                  .Origins = *origins,
                  .FirstPort = first_,
                  .LastPort = first_ + 2,
                  .Name = "test host",
                  .NodeID = "node-id",
                  .Logf = [this](const std::string& l) { Log(l); },
                  .Status = [this](const std::string& l) { Log(l); }};
  }
  void Log(const std::string& line) {
    std::lock_guard lock(logMu_);
    log_ += line + "\n";
  }
  std::string Logged() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  void StartServing(std::shared_ptr<Listener> ln) {
    ln_ = std::move(ln);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    serving_ = std::jthread([this, ctx = ctx] { (void)loop::BlockOn(ln_->Serve(ctx, node_.Func())); });
  }
  void StopServing() {
    cancel_.Cancel();
    if (serving_.joinable()) serving_.join();
  }

  testkit::TempDir dir_{"zelk-listener"};
  std::shared_ptr<Identity> id_;
  std::shared_ptr<Peers> peers_;
  int first_ = 0;
  FakeNode node_;
  std::shared_ptr<Listener> ln_;
  base::Canceler cancel_;
  std::jthread serving_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(ListenerTest, PortsAreTriedRememberedFirstAndBothLoopbacksMustBeFree) {
  int probe = Occupy("::1", 0);
  bool v6 = probe >= 0;
  if (v6) ::close(probe);
  {
    SCOPED_TRACE("the range in order");
    auto ln = Listener::Listen(Cfg());
    ASSERT_TRUE(ln.ok()) << ln.error();
    EXPECT_EQ((*ln)->Port(), first_);
    EXPECT_EQ((*ln)->Addrs()[0], "127.0.0.1:" + std::to_string(first_));
    if (v6) {
      EXPECT_EQ((*ln)->Addrs().at(1), "[::1]:" + std::to_string(first_));
    }
    EXPECT_EQ(id_->Port(), first_) << "the bound port is remembered";
  }
  {
    SCOPED_TRACE("the remembered port first");
    ASSERT_FALSE(id_->RememberPort(first_ + 2));
    auto ln = Listener::Listen(Cfg());
    ASSERT_TRUE(ln.ok()) << ln.error();
    EXPECT_EQ((*ln)->Port(), first_ + 2);
  }
  {
    SCOPED_TRACE("an avoided port is never bound, remembered or not");
    Config cfg = Cfg();
    cfg.Avoid = {first_ + 2, first_};
    auto ln = Listener::Listen(cfg);
    ASSERT_TRUE(ln.ok()) << ln.error();
    EXPECT_EQ((*ln)->Port(), first_ + 1);
  }
  if (v6) {
    SCOPED_TRACE("[::1] taken skips the port though 127.0.0.1 is free");
    ASSERT_FALSE(id_->RememberPort(0));
    int taken = Occupy("::1", first_);
    ASSERT_GE(taken, 0);
    auto ln = Listener::Listen(Cfg());
    ::close(taken);
    ASSERT_TRUE(ln.ok()) << ln.error();
    EXPECT_EQ((*ln)->Port(), first_ + 1);
  }
  {
    SCOPED_TRACE("nothing free");
    int taken = Occupy("127.0.0.1", first_);
    ASSERT_GE(taken, 0);
    Config cfg = Cfg();
    cfg.LastPort = first_ - 5;  // below the first: only the first is tried
    auto ln = Listener::Listen(cfg);
    ::close(taken);
    ASSERT_FALSE(ln.ok());
    EXPECT_EQ(ln.error().Text(),
              "no free port in " + std::to_string(first_) + "-" + std::to_string(first_) + " on 127.0.0.1");
  }
}

TEST_F(ListenerTest, PairingURLs) {
  auto ln = Listener::Listen(Cfg());
  ASSERT_TRUE(ln.ok()) << ln.error();
  std::string tail = "#zelk-pair=" + std::to_string(first_) + ".tok." + id_->Fingerprint();
  EXPECT_EQ(*(*ln)->PairingURL("https://W.example/app?x=1#old", "tok"), "https://w.example/app?x=1" + tail);
  EXPECT_EQ(*(*ln)->PairingURL("http://127.0.0.1:8080", "tok"), "http://127.0.0.1:8080/" + tail);
  for (const char* bad : {"ftp://w.example/", "not a url", "file:///tmp/x"}) {
    auto u = (*ln)->PairingURL(bad, "tok");
    ASSERT_FALSE(u.ok()) << bad;
    EXPECT_EQ(u.error().Text(), base::Quote(bad) + " is not an http(s) URL");
  }
}

TEST_F(ListenerTest, APagePairsOnceAndThenSignalsFromItsOrigin) {
  auto ln = Listener::Listen(Cfg());
  ASSERT_TRUE(ln.ok()) << ln.error();
  auto token = (*ln)->Mint();
  ASSERT_TRUE(token.ok());
  StartServing(*ln);

  Response paired = Send(first_, Post(first_, kPairPath, Body(*token, Offer('a'))));
  ASSERT_EQ(paired.status, 200) << paired.head << Logged();
  EXPECT_TRUE(paired.Has("Access-Control-Allow-Origin: " + kOrigin)) << paired.head;
  EXPECT_TRUE(paired.Has("Vary: Origin"));
  EXPECT_TRUE(paired.Has("Cache-Control: no-store"));
  EXPECT_TRUE(paired.Has("Content-Type: application/json"));
  auto reply = json::ParseValue(paired.body);
  ASSERT_TRUE(reply.ok()) << paired.body;
  ASSERT_EQ(reply->Members().size(), 3u);
  EXPECT_EQ(reply->Members()[0].key, "answer");
  EXPECT_EQ(reply->Members()[1].key, "name");
  EXPECT_EQ(reply->Members()[2].key, "node");
  EXPECT_EQ(reply->Find("answer")->GetString(),
            kAnswer + "a=candidate:1 1 udp 1 127.0.0.1 9 typ host\r\na=end-of-candidates\r\n");
  EXPECT_EQ(reply->Find("name")->GetString(), "test host");
  EXPECT_EQ(reply->Find("node")->GetString(), "node-id");
  EXPECT_NE(Logged().find("paired with wendle on http://page.test:8080 (aaaa\u2026aa)"), std::string::npos) << Logged();
  EXPECT_EQ(peers_->Origin(std::string(64, 'a'), id_->Fingerprint()), "http://page.test:8080");

  // Signaling: only from where it paired, only a paired page.
  EXPECT_EQ(Send(first_, Post(first_, kSignalPath, Body("", Offer('a')))).status, 200);
  EXPECT_EQ(Send(first_, Post(first_, kSignalPath, Body("", Offer('b')))).status, 403);
  auto other = signal::NewOrigins({kOrigin, "https://other.test"});
  ASSERT_TRUE(other.ok());
  StopServing();
  Config cfg = Cfg();
  cfg.Origins = *other;
  (void)(*ln)->Close();
  auto ln2 = Listener::Listen(cfg);
  ASSERT_TRUE(ln2.ok()) << ln2.error();
  StartServing(*ln2);
  EXPECT_EQ(Send(first_, Post(first_, kSignalPath, Body("", Offer('a')), "https://other.test")).status, 403);
  EXPECT_NE(Logged().find("refused a signal from https://other.test (aaaa\u2026aa): not paired from there"),
            std::string::npos);
  // One connection served the page's two offers; origins as normalised.
  EXPECT_EQ(node_.offers.load(), 2);
  EXPECT_EQ(node_.conns.load(), 1);
  std::lock_guard lock(node_.mu);
  EXPECT_EQ(node_.origins, (std::vector<std::string>{"http://page.test:8080", "http://page.test:8080"}));
}

TEST_F(ListenerTest, AnswerDelayIsCappedAtFiveSeconds) {
  Config cfg = Cfg();
  cfg.AnswerDelay = 7s;
  auto ln = Listener::Listen(cfg);
  ASSERT_TRUE(ln.ok()) << ln.error();
  auto token = (*ln)->Mint();
  StartServing(*ln);
  auto start = std::chrono::steady_clock::now();
  Response r = Send(first_, Post(first_, kPairPath, Body(*token, Offer('d'))));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200) << r.head << Logged();
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
}

}  // namespace
}  // namespace zelk::signal::loopback
