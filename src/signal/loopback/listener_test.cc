// The pairing listener in process, with a stand-in for the node: the ports
// it binds, pairing and signaling, the answer's form, the per-page
// connections, and what local clients that never finish a request or never
// read its answer can hold of it. The refusals of what a page or another local program sends
// are exercised on the real program with curl.
#include "signal/loopback/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "json/parse.h"
#include "json/writer.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "signal/loopback/fingerprint.h"
#include "signal/message.h"
#include "testkit/inheritable.h"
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
  bool closed = false;  // the server ended the connection (not a reset, not the client's time-out)
  bool Has(const std::string& header) const { return head.find("\r\n" + header) != std::string::npos; }
};

// A connection to the listener; -1 when none could be made. A receive
// buffer, when given, is set before connecting: it bounds the window the
// client offers.
int Connect(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends on `fd` until it ends the connection, or for at
// most `wait`, after what was read of it before (`got`).
Response Receive(int fd, std::chrono::seconds wait = 60s, std::string got = {}) {
  Response r;
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  r.closed = n == 0;
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = got.substr(0, end + 2);
  r.body = got.substr(end + 4);
  std::sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status);
  return r;
}

// One request on a connection of its own, read until the server closes it.
Response Send(int port, const std::string& request, std::chrono::seconds wait = 60s) {
  int fd = Connect(port);
  if (fd < 0) return {};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  Response r = Receive(fd, wait);
  ::close(fd);
  return r;
}

// Bytes the client has received and not read.
int Unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// `n` bytes (fewer when the connection ends or 20 s pass).
std::string ReadSome(int fd, std::size_t n) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[8192];
  std::string got;
  for (ssize_t r; got.size() < n && (r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0)) > 0;) {
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// As many descriptors as the system lets the test have: both ends of a
// full table of connections live in this process.
::testing::AssertionResult EnoughDescriptors() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return ::testing::AssertionFailure() << "getrlimit";
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return ::testing::AssertionFailure() << "setrlimit";
  if (files.rlim_cur < 2 * kMaxConnections + 64) return ::testing::AssertionFailure() << "too few descriptors";
  return ::testing::AssertionSuccess();
}

// Whether the server has ended the connection, without waiting.
bool Ended(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string Post(int port, std::string_view path, const std::string& body, const std::string& origin = kOrigin,
                 bool close = true) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: " + origin + "\r\nContent-Type: application/json\r\n" + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The preflight a browser sends before its pairing request.
std::string Preflight(int port) {
  return "OPTIONS /zelk/v1/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + kOrigin +
         "\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n";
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
  std::string answer = kAnswer;  // set before serving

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
           {Message{.t = "answer", .sdp = self->answer},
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
                  .Status = [this](const std::string& l) { Log("status: " + l); }};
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
  // Serves a listener of `cfg` on a manual clock of its own in place of
  // the one served before, so that each case of a table has its own; its
  // clock, or null when it could not listen.
  std::shared_ptr<loop::ManualClock> ServeOnOwnClock(Config cfg) {
    auto clock = std::make_shared<loop::ManualClock>();
    cfg.Clock = clock;
    StopServing();
    if (ln_) (void)ln_->Close();
    auto ln = Listener::Listen(cfg);
    EXPECT_TRUE(ln.ok()) << ln.error();
    if (!ln.ok()) return nullptr;
    StartServing(*ln);
    return clock;
  }
  std::shared_ptr<loop::ManualClock> ServeOnOwnClock() { return ServeOnOwnClock(Cfg()); }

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

// The listeners and the connections they accept are close-on-exec: a
// child the program starts (and whatever that starts in turn, such as a
// browser that outlives the program) never holds the pairing port.
TEST_F(ListenerTest, ItsSocketsAreCloseOnExec) {
  auto openNow = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto before = testkit::InheritableDescriptors();
  auto ln = Listener::Listen(Cfg());
  ASSERT_TRUE(ln.ok()) << ln.error();
  StartServing(*ln);
  const auto listening = openNow();
  int fd = Connect(first_);
  ASSERT_GE(fd, 0);
  // The client's socket and the accepted one.
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return openNow() >= listening + 2 && testkit::InheritableDescriptors() == before; },
                         "the connection accepted, and nothing a child would inherit"))
      << fmt::format("{}", fmt::join(testkit::InheritableDescriptors(), "\n"));
  ::close(fd);
}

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
    SCOPED_TRACE("the remembered port taken: the status line says so");
    ASSERT_FALSE(id_->RememberPort(first_ + 2));
    int taken = Occupy("127.0.0.1", first_ + 2);
    ASSERT_GE(taken, 0);
    auto ln = Listener::Listen(Cfg());
    ::close(taken);
    ASSERT_TRUE(ln.ok()) << ln.error();
    EXPECT_EQ((*ln)->Port(), first_);
    EXPECT_NE(Logged().find("port " + std::to_string(first_ + 2) +
                            ", which this computer's zelk used last, is taken (by another zelk or another program); "
                            "listening on " +
                            std::to_string(first_) + " instead"),
              std::string::npos)
        << Logged();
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

  // Signaling: only from where it paired, only a paired page, only with
  // the offer under its own name.
  EXPECT_EQ(Send(first_, Post(first_, kSignalPath, Body("", Offer('a')))).status, 200);
  EXPECT_EQ(Send(first_, Post(first_, kSignalPath, Body("", Offer('b')))).status, 403);
  EXPECT_EQ(Send(first_, Post(first_, kSignalPath, R"({"OFFER":)" + json::Quote(Offer('a')) + "}")).status, 403);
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
  auto clock = ServeOnOwnClock(cfg);
  ASSERT_TRUE(clock);
  auto token = ln_->Mint();
  int fd = Connect(first_);
  ASSERT_GE(fd, 0);
  std::string request = Post(first_, kPairPath, Body(*token, Offer('d')));
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The head's and the body's reads wait on the clock, then the delay; the
  // sweep of pages no longer paired waits on it too.
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= 3 + 1; }, "the answer's delay"));
  clock->Advance(5s - 1ms);
  EXPECT_TRUE(testkit::HoldsFor(
      [&] {
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      },
      200ms, "no answer before 5 s"));
  clock->Advance(1ms);
  Response r = Receive(fd, 20s);
  EXPECT_EQ(r.status, 200) << r.head << Logged();
  ::close(fd);
}

// Any local program can spend the pairing limit; the user is told why a
// page cannot pair, without a line for every refusal.
TEST_F(ListenerTest, RefusalsByThePairingLimitAreShownOnceAMinute) {
  auto clock = ServeOnOwnClock();
  ASSERT_TRUE(clock);
  const std::string line =
      "status: refused a pairing request from http://page.test:8080: more than 10 came within a minute (any program on "
      "this computer can send them); refusals are shown once a minute\n";
  auto shown = [&] {
    std::string log = Logged();
    int n = 0;
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  };
  auto attempt = [&] { return Send(first_, Post(first_, kPairPath, Body("wrong", Offer('a'))), 20s).status; };
  for (int i = 0; i < 30; ++i) EXPECT_EQ(attempt(), 403);
  EXPECT_EQ(shown(), 1) << Logged();
  // A minute on: the limit admits again, and a refusal is shown again.
  clock->Advance(kPairingWindow);
  for (std::size_t i = 0; i < kPairingsPerWindow + 1; ++i) EXPECT_EQ(attempt(), 403);
  EXPECT_EQ(shown(), 2) << Logged();
}

// A request that the listener refuses, sent on a connection the client
// would keep.
std::string KeptAlive(int port, const std::string& method, const std::string& host, const std::string& origin) {
  return method + " " + std::string(kPairPath) + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nOrigin: " + origin + "\r\nContent-Length: 2\r\n\r\n{}";
}

TEST_F(ListenerTest, ARefusalClosesItsConnection) {
  auto ln = Listener::Listen(Cfg());
  ASSERT_TRUE(ln.ok()) << ln.error();
  StartServing(*ln);
  struct Case {
    const char* name;
    std::string request;
    bool cors;
  } cases[] = {
      {"a foreign origin", KeptAlive(first_, "POST", "127.0.0.1", "https://evil.test"), false},
      {"a host the page could name", KeptAlive(first_, "POST", "evil.localhost", kOrigin), false},
      {"GET from an accepted origin", KeptAlive(first_, "GET", "127.0.0.1", kOrigin), true},
      {"a body that is no request", KeptAlive(first_, "POST", "localhost", kOrigin), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Far less than the time a connection may idle.
    Response r = Send(first_, c.request, 20s);
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_EQ(r.Has("Access-Control-Allow-Origin: " + kOrigin), c.cors) << r.head;
    EXPECT_TRUE(r.Has("Connection: close")) << r.head;
    EXPECT_TRUE(r.closed) << "the refused client kept its connection";
  }
}

TEST_F(ListenerTest, SilentConnectionsGiveWayToAPage) {
  // A clock that moves only for the connections to be old enough to give
  // way: none ends at its time limit here.
  auto clock = ServeOnOwnClock();
  ASSERT_TRUE(clock);
  auto token = ln_->Mint();
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(EnoughDescriptors());
  // A full table of connections that never send a head, one half of them
  // half a head.
  std::vector<int> silent;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    int fd = Connect(first_);
    ASSERT_GE(fd, 0) << i;
    if (i % 2) (void)::send(fd, "POST /zelk/v1/pair HTTP/1.1\r\nHost: ", 35, MSG_NOSIGNAL);
    silent.push_back(fd);
  }
  // Each waits for its head on the clock once it is taken, beside the sweep.
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= kMaxConnections + 1; }, "every connection taken"));
  clock->Advance(kGiveWayAfter);
  Response paired = Send(first_, Post(first_, kPairPath, Body(*token, Offer('a'))));
  EXPECT_EQ(paired.status, 200) << paired.head << Logged();
  // The one that waited longest made room.
  EXPECT_TRUE(Receive(silent.front(), 20s).closed);
  EXPECT_FALSE(Ended(silent.back()));
  for (int fd : silent) ::close(fd);
}

// A full table of clients that never read what they are answered, each
// with a small receive window, as a local program could hold the listener
// with: none of them keeps a page out. The clock never moves, so no time
// limit makes room.
TEST_F(ListenerTest, ClientsThatLeaveTheirAnswersUnreadGiveWayToAPage) {
  ASSERT_TRUE(EnoughDescriptors());
  struct Case {
    const char* name;
    bool paired;  // the clients signal for a page paired first
  } cases[] = {
      {"valid preflights pipelined by the hundred", false},
      {"one signal each, its large answer left unread", true},
  };
  // Far more than the client's window, well within the listener's send
  // buffer: the answer waits unsent, its writing done.
  node_.answer = kAnswer + "a=x-pad:" + std::string(16 * 1024, 'x') + "\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ServeOnOwnClock());
    auto first = ln_->Mint();
    auto second = ln_->Mint();
    ASSERT_TRUE(first.ok() && second.ok());
    std::string sent;
    if (c.paired) {
      ASSERT_EQ(Send(first_, Post(first_, kPairPath, Body(*first, Offer('a')))).status, 200) << Logged();
      sent = Post(first_, kSignalPath, Body("", Offer('a')), kOrigin, /*close=*/false);
    } else {
      for (int i = 0; i < 100; ++i) sent += Preflight(first_);
    }
    std::vector<int> deaf;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      int fd = Connect(first_, 1024);
      ASSERT_GE(fd, 0) << i;
      // What fits; the rest is never sent.
      (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      deaf.push_back(fd);
    }
    // Every one of them has been taken and answered.
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return std::all_of(deaf.begin(), deaf.end(), [](int fd) { return Unread(fd) > 0; }); },
                           "an answer on every connection"));
    Response paired = Send(first_, Post(first_, kPairPath, Body(*second, Offer('b'))), 20s);
    EXPECT_EQ(paired.status, 200) << paired.head << Logged();
    for (int fd : deaf) ::close(fd);
  }
}

// The answer's writing ends when the client takes none of it for a while,
// however long the writing may take in all.
TEST_F(ListenerTest, AnAnswerThatIsNotReadEndsItsConnection) {
  // Far more than the listener's send buffer and the client's window.
  node_.answer = kAnswer + "a=x-pad:" + std::string(1 << 20, 'x') + "\r\n";
  auto clock = ServeOnOwnClock();
  ASSERT_TRUE(clock);
  auto first = ln_->Mint();
  auto second = ln_->Mint();
  ASSERT_TRUE(first.ok() && second.ok());
  int deaf = Connect(first_, 1024);
  int slow = Connect(first_, 1024);
  ASSERT_GE(deaf, 0);
  ASSERT_GE(slow, 0);
  for (auto [fd, request] : {std::pair{deaf, Post(first_, kPairPath, Body(*first, Offer('a')))},
                             std::pair{slow, Post(first_, kPairPath, Body(*second, Offer('b')))}}) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // Both answers have begun (their writing, from the clock's start, has
  // filled what the system holds of them).
  ASSERT_TRUE(testkit::WaitUntil([&] { return Unread(deaf) > 0 && Unread(slow) > 0; }, "both answers begun"));
  // The slow client reads a second's worth each second: more than the
  // listener's send buffer and the window hold, so each time the writing
  // moves on. Once the listener has written more for it, it has also seen
  // to what it wrote for the other one before.
  std::string begun;
  for (std::size_t chunk : {512 * 1024, 256 * 1024}) {
    clock->Advance(1s);
    std::string read = ReadSome(slow, chunk);
    ASSERT_EQ(read.size(), chunk);
    begun += read;
  }
  // The client that reads nothing: its writing has not moved for
  // kWriteStall by now; the slow one's moved a second ago.
  clock->Advance(1s);
  static_assert(kWriteStall > 1s && kWriteStall <= 2s);
  Response cut = Receive(deaf, 20s);
  Response whole = Receive(slow, 20s, std::move(begun));
  EXPECT_EQ(cut.status, 200) << cut.head;
  EXPECT_TRUE(cut.closed);
  EXPECT_FALSE(json::ParseValue(cut.body).ok()) << "the answer that was not read came whole";
  EXPECT_EQ(whole.status, 200) << whole.head;
  EXPECT_TRUE(json::ParseValue(whole.body).ok()) << "the answer read slowly was cut";
  ::close(deaf);
  ::close(slow);
}

// The client goes on sending its body after the refusal has come, as one
// does that writes its body while the answer is on its way (curl gives up
// at the first write that fails, and shows no answer).
TEST_F(ListenerTest, ARefusedBodyTooLargeIsAnsweredNotReset) {
  auto ln = Listener::Listen(Cfg());
  ASSERT_TRUE(ln.ok()) << ln.error();
  StartServing(*ln);
  std::string head = "POST /zelk/v1/signal HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(first_) +
                     "\r\nOrigin: " + kOrigin + "\r\nContent-Type: application/json\r\n";
  const std::size_t size = kMaxBody + 1;
  struct Case {
    const char* name;
    std::string start;  // the head and what is sent with it
    std::string rest;   // what is sent once the answer has come
  } cases[] = {
      {"in chunks",
       head + "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}", size) + "\r\n" + std::string(32 * 1024, ' '),
       std::string(size - 32 * 1024, ' ') + "\r\n0\r\n\r\n"},
      {"of a declared length", head + "Content-Length: " + std::to_string(size) + "\r\n\r\n", std::string(size, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(first_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.start.size()));
    // The whole answer, to the listener's end of sending.
    Response r = Receive(fd);
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_TRUE(r.Has("Access-Control-Allow-Origin: " + kOrigin)) << r.head;
    EXPECT_TRUE(r.closed);
    std::string_view rest = c.rest;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), std::min<std::size_t>(rest.size(), 1024), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "the listener reset the connection: " << std::strerror(errno);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
}

// Every wait of a connection ends when the listener's clock says so.
TEST_F(ListenerTest, ConnectionsAreClosedAtTheirTimeLimits) {
  std::string host = "Host: 127.0.0.1:" + std::to_string(first_) + "\r\n";
  std::string preflight = "OPTIONS /zelk/v1/pair HTTP/1.1\r\n" + host + "Origin: " + kOrigin +
                          "\r\nAccess-Control-Request-Method: POST\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::chrono::seconds limit;
    // The connection's timed waits by then, each earlier step's among them:
    // a wait stays registered with the clock until its time.
    std::size_t waits;
    int status;  // what the server answers before closing; 0: nothing
  } cases[] = {
      {"half a head", "POST /zelk/v1/pair HTTP/1.1\r\n" + host, kHeadTimeout, 1, 0},
      {"half a body",
       "POST /zelk/v1/signal HTTP/1.1\r\n" + host + "Origin: " + kOrigin + "\r\nContent-Length: 100\r\n\r\n{",
       kReadTimeout, 2, 403},
      {"idle after a preflight", preflight, kIdleTimeout, 3, 204},
      // The next head of a kept-alive connection has no more time than the
      // first.
      {"half a head after a preflight", preflight + "POST /zelk/v1/pair HTTP/1.1\r\n" + host, kHeadTimeout, 3, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = ServeOnOwnClock();
    ASSERT_TRUE(clock);
    int fd = Connect(first_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    // The sweep of pages no longer paired waits on the clock as well.
    ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= c.waits + 1; }, "the connection's waits"));
    clock->Advance(c.limit - 1s);
    EXPECT_TRUE(testkit::HoldsFor([&] { return !Ended(fd); }, 200ms, "open before its time"));
    clock->Advance(1s);
    Response r = Receive(fd, 20s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.status, c.status) << r.head;
    ::close(fd);
  }
}

}  // namespace
}  // namespace zelk::signal::loopback
