// The kernel ingress service over in-memory link pairs, with plain socket
// clients on 127.0.0.1.
#include "caps/kernelin/kernelin.h"

#include "caps/kernelin/head.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "link/reset_error.h"
#include "link/testing/link_pair.h"
#include "link/testing/memory_transport.h"
#include "link/testing/scripted_peer.h"
#include "testkit/wait.h"

namespace zelk::caps::kernelin {
namespace {

using namespace std::chrono_literals;

// Collects log or status lines from any thread, so the tests can compare what the service
// reported.
class Lines {
 public:
  // The returned function captures `this`, so it must not be called after the Lines object is
  // gone.
  LogFunc Func() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    };
  }
  // Returns a copy taken under the lock, so callers can read it while the service keeps logging.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  ::testing::AssertionResult Has(const std::string& line) {
    // Waits until the exact line has arrived, not just a line that contains it; the line itself is
    // the failure message.
    return testkit::WaitUntil(
        [&] {
          auto all = All();
          return std::count(all.begin(), all.end(), line) > 0;
        },
        line);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A listening socket on 127.0.0.1 (port 0: any); holding it keeps the port
// busy.
struct HeldPort {
  // Binding port 0 lets the kernel choose; getsockname then reads back the chosen port. If bind or
  // listen fails, port stays 0, which callers check.
  explicit HeldPort(uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(want);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // listen is needed as well as bind, so the port counts as taken for the service's own bind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 1) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has closed into an error result instead of
    // SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads to the end of input (or 20 s of silence, or an error).
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error ends the read with what has arrived so far, so a silent server
    // yields a short or empty answer instead of a hang.
    if (::poll(&p, 1, 20000) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends `pieces` (pausing between them so that they arrive apart), ends the
// sending side and reads the whole answer.
std::string roundTrip(uint16_t port, const std::vector<std::string>& pieces) {
  // "<no connection>" can never equal an expected answer, so a refused dial fails the comparison.
  int fd = dial(port);
  if (fd < 0) return "<no connection>";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    if (!writeAll(fd, pieces[i])) break;
  }
  ::shutdown(fd, SHUT_WR);
  std::string got = readAll(fd);
  ::close(fd);
  return got;
}
std::string roundTrip(uint16_t port, std::string data) { return roundTrip(port, std::vector<std::string>{data}); }

// One complete head with a blank line, so each request reaches the page whole.
std::string get(std::string_view host) { return fmt::format("GET /x HTTP/1.1\r\nHost: {}\r\n\r\n", host); }

std::string errorAnswer(int status, std::string_view phrase, std::string_view text) {
  // Content-Length counts the trailing newline: "request head too large" is 22 bytes, so the
  // header reads 23.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nX-Proxy-Error: 1\r\nConnection: close\r\n\r\n{}\n",
      status, phrase, text.size() + 1, text);
}

uint16_t portOfOpen(const std::string& payload) {
  auto i = payload.find("\"port\":");
  // Skips the 7 characters of "port": and parses the digits after them:
  // {"kind":"kernel","port":3000} gives 3000. A payload with no port gives 0.
  return i == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(payload.substr(i + 7)));
}

// The page's side: serves each kernel stream on a thread of its own.
// Ports 4001-4004 reset with fixed reasons, 4005 never answers; any other
// port is answered with "<tag> port=<port>" and every byte the client sent,
// once the client's END has come.
class Page {
 public:
  explicit Page(std::string tag) : st_(std::make_shared<State>()) { st_->tag = std::move(tag); }

  link::Handler Handler() {
    // Each stream gets its own thread, because serve blocks on Read and Done().Wait(), and those
    // must not run inside the coroutine.
    return [st = st_](base::Context, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      std::lock_guard lock(st->mu);
      st->threads.emplace_back([st, s] { serve(*st, s); });
      co_return;
    };
  }
  // A stream that was never answered, once it has finished.
  std::shared_ptr<link::Stream> NextHeld(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(st_->mu);
    // Returns nullptr when no unanswered stream has finished in time, which the tests check with
    // ASSERT_TRUE.
    if (!st_->cv.wait_for(lock, timeout, [&] { return !st_->held.empty(); })) return nullptr;
    auto s = st_->held.front();
    st_->held.pop_front();
    return s;
  }
  size_t Opened() {
    std::lock_guard lock(st_->mu);
    return st_->opened;
  }
  // Joins the serving threads; call once their streams end.
  void Join() {
    // The jthreads are moved out under the lock and joined when `t` is destroyed at the end of
    // Join, so serve threads that take the lock cannot deadlock with it.
    std::vector<std::jthread> t;
    {
      std::lock_guard lock(st_->mu);
      t.swap(st_->threads);
    }
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(st_->mu);
    return st_->payloads;
  }

 private:
  struct State {
    std::string tag;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::jthread> threads;
    std::deque<std::shared_ptr<link::Stream>> held;
    std::vector<std::string> payloads;
    size_t opened = 0;
  };

  static void serve(State& st, std::shared_ptr<link::Stream> s) {
    uint16_t port = portOfOpen(s->OpenPayload());
    {
      std::lock_guard lock(st.mu);
      st.payloads.push_back(s->OpenPayload());
      ++st.opened;
    }
    // Resetting before Accept gives the service its refusal reasons; the expected answers in
    // PageRefusals show how each reason is reworded.
    switch (port) {
      case 4001:
        (void)s->Reset("ECONNREFUSED");
        return;
      case 4002:
        (void)s->Reset("EPERM: no\x01 way\xc3\xa9");
        return;
      case 4003:
        (void)s->Reset("EIO: " + std::string(300, 'a'));
        return;
      case 4004:
        (void)s->Reset("\x01\x02");
        return;
      case 4005: {
        // Port 4005 never accepts or resets, so only the service's open timeout or Close can end
        // the stream. It is queued only after it has finished.
        s->Done().Wait();
        std::lock_guard lock(st.mu);
        st.held.push_back(s);
        st.cv.notify_all();
        return;
      }
    }
    // Accept fails once the service has given up on the open, and then there is nothing to answer.
    if (s->Accept()) return;
    std::string got;
    uint8_t buf[65536];
    for (;;) {
      auto r = s->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      // Everything up to the client's END, or an error, is echoed back, so the tests see exactly
      // the bytes the service forwarded.
      if (r.err) break;
    }
    (void)s->Write(fmt::format("HTTP/1.1 200 OK\r\n\r\n{} port={}\n{}", st.tag, port, got));
    (void)s->CloseWrite();
    // Keeps the stream until the link has finished with it, so CloseWrite's data is not cut short.
    s->Done().Wait();
  }

  std::shared_ptr<State> st_;
};

class KernelTest : public ::testing::Test {
 protected:
  // Logf and Status always point at the fixture's collectors, replacing anything set in cfg.
  void StartService(Config cfg = {}) {
    cfg.Logf = logs.Func();
    cfg.Status = statuses.Func();
    svc = Service::New(std::move(cfg));
  }

  // A linked page; with `kernelIn` its hello offers kernel services.
  void Link(Page& page, bool kernelIn = true) {
    // The node side gets default options, and the page side carries the hello caps and the kernel
    // handler. Only the node side is handed to the service.
    link::Options node, pg;
    if (kernelIn) pg.Hello.Caps = {"kernel-in"};
    pg.Handlers["kernel"] = page.Handler();
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(pg));
    ASSERT_TRUE(p.ok()) << p.error();
    // The pair stays alive until TearDown, because the service only holds the node link.
    pairs.push_back(std::make_unique<link::testing::LinkPair>(std::move(*p)));
    svc->Add(pairs.back()->node);
  }

  uint16_t Port() {
    auto a = svc->Addr();
    return a ? a->port() : 0;
  }

  void TearDown() override {
    // Close comes first, so that pending opens and pipes end, the serve threads can return, and
    // the Join calls below can finish.
    if (svc) {
      EXPECT_FALSE(svc->Close());
    }
    pairs.clear();
    for (auto* p : {&page, &older}) p->Join();
  }

  Lines logs, statuses;
  std::shared_ptr<Service> svc;
  Page page{"newer"};
  Page older{"older"};
  std::vector<std::unique_ptr<link::testing::LinkPair>> pairs;
};

TEST_F(KernelTest, RoutesByHost) {
  StartService();
  Link(page);
  uint16_t p = Port();
  ASSERT_NE(p, 0);
  EXPECT_EQ(statuses.All(),
            std::vector<std::string>{fmt::format("kernel services on http://<port>.kernel.localhost:{}/", p)});

  struct Case {
    std::string request;
    std::string want;  // the whole answer
  };
  // The answer from Page: 35 bytes of status and tag, then an echo of every byte the client sent.
  const std::string served3000 = "HTTP/1.1 200 OK\r\n\r\nnewer port=3000\n";
  const std::string misdirected =
      errorAnswer(421, "Misdirected Request", "only <port>.kernel.localhost is served here");
  const std::string malformed = errorAnswer(400, "Bad Request", "malformed request head");
  // A host port that differs from the listening one (":80"), a leading zero, and a value over
  // 65535 are all refused as misdirected. Duplicate Host lines, a version other than HTTP/1.1, and
  // a doubled space are malformed. 9222 is kRefusedPort.
  const Case cases[] = {
      {get("3000.kernel.localhost"), served3000 + get("3000.kernel.localhost")},
      {get("3000.KERNEL.localhost"), served3000 + get("3000.KERNEL.localhost")},
      {get(fmt::format("3000.kernel.localhost:{}", p)), served3000 + get(fmt::format("3000.kernel.localhost:{}", p))},
      {get("3000.kernel.localhost:80"), misdirected},
      {get("03000.kernel.localhost"), misdirected},
      {get("70000.kernel.localhost"), misdirected},
      {get("example.com"), misdirected},
      {"GET / HTTP/1.1\r\nHost: 3000.kernel.localhost\r\nHost: 3000.kernel.localhost\r\n\r\n", malformed},
      {"GET / HTTP/2.0\r\nHost: 3000.kernel.localhost\r\n\r\n", malformed},
      {"GET  / HTTP/1.1\r\nHost: 3000.kernel.localhost\r\n\r\n", malformed},
      {get("9222.kernel.localhost"), errorAnswer(502, "Bad Gateway", "kernel port 9222: EACCES")},
      // Body bytes that came with the head, and a second request on the
      // connection, reach the page in order and unread.
      {"POST / HTTP/1.1\r\nHost: 3000.kernel.localhost\r\nContent-Length: 4\r\n\r\nBODY" + get("nowhere"),
       served3000 + "POST / HTTP/1.1\r\nHost: 3000.kernel.localhost\r\nContent-Length: 4\r\n\r\nBODY" + get("nowhere")},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(p, c.request), c.want) << c.request;
  EXPECT_TRUE(logs.Has("kernel GET 9222 ← 502 refused"));
  EXPECT_TRUE(logs.Has("kernel POST 3000"));
  EXPECT_EQ(page.Payloads().front(), R"({"kind":"kernel","port":3000})");
}

TEST_F(KernelTest, HeadSizeLimit) {
  StartService();
  Link(page);
  uint16_t p = Port();
  // A head of exactly n bytes before its blank line.
  auto head = [](size_t n) {
    std::string h = "GET / HTTP/1.1\r\nHost: 3000.kernel.localhost\r\nX-Pad: ";
    h.append(n - h.size(), 'a');
    return h;
  };
  std::string ok = roundTrip(p, head(kMaxHead) + "\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n\r\nnewer port=3000\n")) << ok.substr(0, 100);
  // 35 bytes of "HTTP/1.1 200 OK\r\n\r\nnewer port=3000\n", then the echoed head of kMaxHead bytes
  // and its 4-byte blank line.
  EXPECT_EQ(ok.size(), 35 + kMaxHead + 4);
  // The blank line's first byte is the last that fits; its other bytes
  // arrive later.
  std::string split = roundTrip(p, std::vector<std::string>{head(kMaxHead) + "\r", "\n\r\n"});
  EXPECT_TRUE(split.starts_with("HTTP/1.1 200 OK")) << split.substr(0, 100);
  EXPECT_EQ(roundTrip(p, head(kMaxHead + 1) + "\r\n\r\n"),
            errorAnswer(431, "Request Header Fields Too Large", "request head too large"));
  // Input that never forms a head is refused once it passes the limit, instead of being waited on.
  EXPECT_EQ(roundTrip(p, std::string(kMaxHead + 10, 'a')),
            errorAnswer(431, "Request Header Fields Too Large", "request head too large"));
}

TEST_F(KernelTest, PageRefusals) {
  // A short open timeout makes the 4005 case end with 504 quickly.
  StartService({.OpenTimeout = 300ms});
  Link(page);
  uint16_t p = Port();
  struct Case {
    uint16_t port;
    int status;
    std::string text;
  };
  // As the expected texts show, ECONNREFUSED gets its own wording, bytes outside printable ASCII
  // are dropped, the reason is cut to 200 bytes ("EIO: " plus 195 a's), and a reason with nothing
  // left becomes "reset".
  const Case cases[] = {
      {4001, 502, "nothing listening on kernel port 4001"},
      {4002, 502, "kernel port 4002: EPERM: no way"},
      {4003, 502, "kernel port 4003: EIO: " + std::string(200 - 5, 'a')},
      {4004, 502, "kernel port 4004: reset"},
      {4005, 504, "kernel port 4005 did not answer"},
  };
  for (const auto& c : cases) {
    std::string phrase = c.status == 504 ? "Gateway Timeout" : "Bad Gateway";
    EXPECT_EQ(roundTrip(p, get(fmt::format("{}.kernel.localhost", c.port))), errorAnswer(c.status, phrase, c.text));
    EXPECT_TRUE(logs.Has(fmt::format("kernel GET {} ← {} {}", c.port, c.status, c.text)));
  }
  // The open that was not answered in time was reset by the link.
  auto held = page.NextHeld();
  ASSERT_TRUE(held);
  auto* r = base::As<link::ResetError>(held->Err());
  ASSERT_NE(r, nullptr) << held->Err();
  EXPECT_EQ(r->Code(), "ECANCELED");
}

TEST_F(KernelTest, NewestLivePageServes) {
  StartService();
  Page plain("plain");
  // Listen works before any link has joined; requests then get the 502 "no page" answer.
  EXPECT_FALSE(svc->Listen());  // listening without a page
  uint16_t p = Port();
  EXPECT_EQ(roundTrip(p, get("3000.kernel.localhost")), errorAnswer(502, "Bad Gateway", "no wendle page connected"));
  EXPECT_TRUE(logs.Has("kernel GET 3000 ← 502 no page"));

  Link(older);
  Link(plain, /*kernelIn=*/false);
  Link(page);
  // Joining twice, and the plain page that never listed "kernel-in", leave two links: older and
  // page.
  svc->Add(pairs[0]->node);  // joining twice changes nothing
  EXPECT_EQ(svc->Links(), 2u);
  EXPECT_TRUE(roundTrip(p, get("3000.kernel.localhost")).starts_with("HTTP/1.1 200 OK\r\n\r\nnewer port=3000"));

  (void)pairs[2]->node->Close();
  EXPECT_TRUE(testkit::WaitUntil([&] { return svc->Links() == 1; }, "the closed link to leave"));
  EXPECT_TRUE(roundTrip(p, get("3000.kernel.localhost")).starts_with("HTTP/1.1 200 OK\r\n\r\nolder port=3000"));
  EXPECT_EQ(plain.Opened(), 0u);
  plain.Join();
}

TEST_F(KernelTest, LateHelloJoins) {
  StartService();
  auto [pcA, pcB] = link::testing::NewMemoryPair();
  link::testing::ScriptedPeer peer(pcB);
  auto l = link::Link::New(pcA, "node", link::Options{});
  ASSERT_TRUE(l.ok()) << l.error();
  auto control = peer.OpenControl();
  ASSERT_TRUE(control);
  svc->Add(*l);
  // Without a hello the link has not joined, so nothing listens yet.
  EXPECT_EQ(svc->Links(), 0u);
  EXPECT_FALSE(svc->Addr());
  // The hello arrives only after Add, so the join has to happen on the task that waits for it.
  peer.SendHello(control, R"({"v":1,"role":"page","name":"late","caps":["kernel-in"]})");
  EXPECT_TRUE(testkit::WaitUntil([&] { return static_cast<bool>(svc->Addr()); }, "the service to listen"));
  EXPECT_EQ(svc->Links(), 1u);
  (void)(*l)->Close();
}

TEST_F(KernelTest, ListenFailureIsFinalAndReportedOnce) {
  HeldPort busy;
  ASSERT_NE(busy.port, 0);
  StartService({.Port = busy.port});
  Link(page);
  base::Error err = svc->Listen();
  ASSERT_TRUE(err);
  // The error text names the address and the failing step; EXPECT_EQ on Listen below shows that
  // later calls return the same error.
  EXPECT_EQ(err.Text(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", busy.port));
  Link(older);
  EXPECT_EQ(svc->Listen(), err);
  EXPECT_FALSE(svc->Addr());
  EXPECT_EQ(statuses.All(),
            std::vector<std::string>{fmt::format("kernel services are off: cannot listen on 127.0.0.1:{} "
                                                 "(bind: address already in use); try --kernel-port",
                                                 busy.port)});
  // Links still join after a failed listen, although nothing serves them.
  EXPECT_EQ(svc->Links(), 2u);
}

TEST_F(KernelTest, HeadTimeoutClosesWithoutAnswer) {
  StartService({.HeadTimeout = 200ms});
  Link(page);
  int fd = dial(Port());
  ASSERT_GE(fd, 0);
  // The head has no blank line, so the head timeout fires before the page is ever asked.
  ASSERT_TRUE(writeAll(fd, "GET / HTTP/1.1\r\nHost: 3000.kernel.localhost\r\n"));
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
  EXPECT_EQ(page.Opened(), 0u);
}

TEST_F(KernelTest, CloseEndsPendingOpensAndPipes) {
  // With a 60 s open timeout, only Close can end the open that waits on port 4005.
  StartService({.OpenTimeout = 60s});
  Link(page);
  uint16_t p = Port();
  // One connection piping to the page, one waiting for the page's answer.
  int piping = dial(p);
  ASSERT_TRUE(writeAll(piping, get("3000.kernel.localhost")));
  int pending = dial(p);
  ASSERT_TRUE(writeAll(pending, get("4005.kernel.localhost")));
  ASSERT_TRUE(testkit::WaitUntil([&] { return page.Opened() >= 2; }, "both connections to reach the page"));
  // Exactly two opens, so neither connection was retried or duplicated before Close.
  ASSERT_EQ(page.Opened(), 2u);

  EXPECT_FALSE(svc->Close());
  // Neither connection gets an error response: the pending one was waiting on the page, and the
  // piping one had already been passed through.
  EXPECT_EQ(readAll(pending), "");
  EXPECT_EQ(readAll(piping), "");
  ::close(pending);
  ::close(piping);
  auto held = page.NextHeld();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Err());
  EXPECT_EQ(dial(p), -1);  // nothing listens any more
  Link(older);             // a closed service takes no links
  EXPECT_EQ(svc->Links(), 0u);
}

TEST(PickTest, FallsBackWhenPortEightyIsTaken) {
  // Ports other than 80 come back unchanged, with no probing.
  EXPECT_EQ(Pick(8080, nullptr), 8080);

  // Port 80 taken: by this test when it may bind it, else it is out of
  // reach anyway.
  HeldPort eighty(80);
  Lines log;
  // If binding 80 failed for lack of privilege, eighty.port is 0, but Pick still cannot bind it.
  uint16_t got = Pick(80, log.Func());
  if (got != 80) {
    EXPECT_GE(got, kFallbackPort);
    EXPECT_LT(got, kFallbackPort + kFallbackPorts);
    ASSERT_EQ(log.All().size(), 1u);
    EXPECT_TRUE(log.All()[0].starts_with("cannot listen on 127.0.0.1:80 (bind: ")) << log.All()[0];
    EXPECT_TRUE(log.All()[0].ends_with(fmt::format("), so kernel services use port {}", got))) << log.All()[0];
  }

  // The order of the fallbacks, over a port this test holds.
  if (eighty.port != 80) return;
  HeldPort first;
  Lines quiet;
  // With the only fallback held, Pick gives 80 and logs nothing; the log line is written only when
  // a fallback is chosen.
  EXPECT_EQ(internal::PickAmong(80, first.port, 1, quiet.Func()), 80);  // none free
  EXPECT_TRUE(quiet.All().empty());
  uint16_t next = static_cast<uint16_t>(first.port + 1);
  // The probe is released when the if statement ends, so `next` is known to be free just before
  // PickAmong tries it.
  if (HeldPort probe(next); probe.port != next) return;  // taken by someone else
  EXPECT_EQ(internal::PickAmong(80, first.port, 2, quiet.Func()), next);
  EXPECT_EQ(quiet.All().size(), 1u);
}

TEST(URLTest, Forms) {
  // Port 80 leaves the port out of the URL; any other port is appended after a colon.
  EXPECT_EQ(URL("<port>", 80), "http://<port>.kernel.localhost/");
  EXPECT_EQ(URL("3000", 17180), "http://3000.kernel.localhost:17180/");
}

}  // namespace
}  // namespace zelk::caps::kernelin
