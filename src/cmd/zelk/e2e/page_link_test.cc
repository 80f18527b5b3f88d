// `zelk attach --signal stdio` linked with a page in headless Chromium: the
// page speaks the link protocol in JavaScript (src/testpeer/page), the test
// relays signaling between the page and the zelk process, and TCP streams
// reach servers on 127.0.0.1.
//
// Everything stays on this machine: the page forwards only candidates on
// this machine's own addresses, zelk gathers on 127.0.0.1 only, and the
// servers listen on 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "signal/message.h"
#include "testkit/chromium.h"
#include "testkit/local_addresses.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/timed_queue.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The program's test build, which takes the test knobs.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";
constexpr int64_t kWindow = 262144;
constexpr auto kWait = 30s;

// The page's fnv1a.
uint32_t Fnv1a(uint32_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x01000193;
  }
  return h;
}
constexpr uint32_t kFnvStart = 0x811c9dc5;

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// What a server connection saw: its bytes (hashed, and kept when short)
// and whether the page's half-close arrived.
struct Received {
  size_t bytes = 0;
  uint32_t hash = kFnvStart;
  std::string text;
  bool eof = false;
};

// Reads until end of input, echoing when `echo` is set.
Received ReadUntilEOF(int fd, bool echo) {
  Received r;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return r;
    if (n == 0) break;
    r.bytes += n;
    r.hash = Fnv1a(r.hash, buf.data(), n);
    if (r.text.size() < 4096) r.text.append(reinterpret_cast<char*>(buf.data()), n);
    if (echo && !WriteAll(fd, buf.data(), n)) return r;
  }
  r.eof = true;
  return r;
}

// A TCP server on 127.0.0.1 that runs `serve` for each connection on a
// thread of its own and queues what it returns.
class Server {
 public:
  explicit Server(std::function<Received(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "server: cannot listen on 127.0.0.1";
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] {
          results_.Push(serve_(c));
          ::shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_ = {};
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    workers_.clear();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // What the next finished connection saw.
  std::optional<Received> Next(std::chrono::milliseconds timeout = kWait) { return results_.Pop(timeout); }

 private:
  std::function<Received(int fd)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::jthread> workers_;
  testkit::TimedQueue<Received> results_;
  std::jthread acceptor_;
};

std::string Str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }
// A JSON number as an integer; -1 for anything else, so a mismatch shows.
int64_t Int(const json::value& v) {
  if (!v.is_number()) return -1;
  return v.to_number<int64_t>();
}
bool True(const json::value& v) { return v.is_bool() && v.as_bool(); }

class PageLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    // Relaying to a zelk that has exited must fail the test, not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::access(kZelk.c_str(), X_OK), 0) << kZelk << " is not built";
    auto server = testkit::PageServer::Start(kPages);
    ASSERT_TRUE(server.ok()) << server.error();
    pages_ = std::move(*server);
    auto browser = testkit::Chromium::Start();
    ASSERT_TRUE(browser.ok()) << browser.error();
    browser_ = std::move(*browser);
    testkit::PageOptions options;
    options.bindings = {"zelkSignal"};
    options.log = [this](const std::string& line) { Log("page " + line); };
    auto page = browser_->OpenPage(pages_->Url("index.html"), options);
    ASSERT_TRUE(page.ok()) << page.error();
    page_ = std::move(*page);
    json::array addresses;
    for (const std::string& a : testkit::LocalAddresses()) addresses.push_back(json::value(a));
    ASSERT_TRUE(page_->Call("allowAddresses", {addresses}).ok());
  }

  void TearDown() override {
    if (page_) {
      // Whatever a test looked at, the node must have kept to the protocol.
      auto v = page_->Call("peerViolations");
      EXPECT_TRUE(v.ok() && v->is_array() && v->as_array().empty())
          << "the page saw the node break the protocol: " << (v.ok() ? json::serialize(*v) : v.error().Text());
    }
    StopZelk();
    if (HasFailure()) {
      if (page_) {
        if (auto lines = page_->Call("logLines"); lines.ok()) fprintf(stderr, "page log: %s\n", Str(*lines).c_str());
      }
      std::lock_guard lock(mu_);
      for (const std::string& line : log_) fprintf(stderr, "%s\n", line.c_str());
    }
    page_.reset();
    browser_.reset();
    pages_.reset();
  }

  void Log(const std::string& line) {
    std::lock_guard lock(mu_);
    log_.push_back(line);
  }

  // Starts zelk with `extra` flags and a fresh page link, relays signaling
  // and waits for both HELLOs. The node's HELLO.
  json::object Connect(const std::vector<std::string>& extra = {}) {
    StopZelk();
    std::vector<std::string> args{"attach", "--signal", "stdio", "--no-kernel"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = page_->Call("start", {"wendle-e2e"});
    EXPECT_TRUE(r.ok()) << r.error();
    auto proc = testpeer::ZelkProcess::Start(kZelk, args, {"ZELK_DEBUG=1"});
    EXPECT_TRUE(proc.ok()) << proc.error();
    if (!proc.ok()) return {};
    proc_ = std::move(*proc);
    toPage_ = std::make_shared<testkit::TimedQueue<std::string>>();
    proc_->SetSink([q = toPage_, this](const signal::Message& m) {
      if (m.t == "hello") {
        std::lock_guard lock(mu_);
        signalNode_ = m.node;
      }
      q->Push(signal::Encode(m));
    });
    relay_ = std::jthread([this, send = proc_->Sender(), q = toPage_](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto s = page_->Binding("zelkSignal")->Pop(10ms)) {
          auto m = signal::Parse(*s);
          if (m.ok()) {
            Log("page -> zelk: " + m->t);
            send(*m);
          } else {
            Log("page sent a bad signaling message: " + *s);
          }
        }
        while (auto m = q->TryPop()) {
          Log("zelk -> page: " + m->substr(0, 40));
          if (auto r = page_->Call("zelkDeliver", {*m}); !r.ok()) Log("deliver to page: " + r.error().Text());
        }
      }
    });
    auto hello = page_->Call("linkUp", {30000}, 35s);
    EXPECT_TRUE(hello.ok()) << hello.error() << "\nzelk stderr:\n" << proc_->Stderr();
    if (!hello.ok() || !hello->is_object()) return {};
    return hello->as_object();
  }

  // Ends the relay and the zelk process; no process of it may remain.
  void StopZelk() {
    relay_ = {};
    if (!proc_) return;
    pid_t group = proc_->pid();
    if (HasFailure()) Log("zelk stderr:\n" + proc_->Stderr());
    proc_.reset();
    EXPECT_EQ(testkit::LiveGroupMembers(group), 0) << "zelk left processes behind";
  }

  // Calls a page function that returns an object.
  json::object CallObject(std::string_view fn, std::initializer_list<json::value_ref> args,
                          std::chrono::milliseconds timeout = 60s) {
    auto r = page_->Call(fn, args, timeout);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok() || !r->is_object()) {
      if (r.ok()) ADD_FAILURE() << fn << " returned " << json::serialize(*r);
      return {};
    }
    return r->as_object();
  }

  // Opens a tcp stream to 127.0.0.1:port; its id, or 0 after a failure.
  int64_t OpenTcp(int port, bool shared = false) {
    json::object o = CallObject("openTcp", {"127.0.0.1", port, shared});
    if (!o.contains("id")) {
      ADD_FAILURE() << "open refused: " << json::serialize(o);
      return 0;
    }
    return o.at("id").as_int64();
  }

  // Waits until zelk's standard error holds `text`.
  ::testing::AssertionResult StderrHas(const std::string& text) {
    return testkit::WaitUntil([&] { return proc_->Stderr().find(text) != std::string::npos; }, text);
  }

  std::unique_ptr<testkit::PageServer> pages_;
  std::unique_ptr<testkit::Chromium> browser_;
  std::unique_ptr<testkit::Page> page_;
  std::unique_ptr<testpeer::ZelkProcess> proc_;
  std::shared_ptr<testkit::TimedQueue<std::string>> toPage_;
  std::jthread relay_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::string signalNode_;
};

TEST_F(PageLinkTest, HellosCarryBothNames) {
  json::object hello = Connect({"--name", "e2e-box"});
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(Int(hello.at("v")), 1);
  EXPECT_EQ(Str(hello.at("role")), "node");
  EXPECT_EQ(Str(hello.at("name")), "e2e-box");
  ASSERT_TRUE(hello.at("caps").is_array()) << json::serialize(hello);
  EXPECT_THAT(json::value_to<std::vector<std::string>>(hello.at("caps")), ::testing::Contains("net"));
  // The link HELLO names the same node as the signaling hello.
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(Str(hello.at("node")), signalNode_);
    EXPECT_EQ(signalNode_.size(), 22u);
  }
  EXPECT_TRUE(StderrHas(R"(zelk: link up with "wendle-e2e")")) << proc_->Stderr();
  EXPECT_TRUE(StderrHas(R"(link: HELLO from page "wendle-e2e")")) << proc_->Stderr();
}

// 8 MiB each way through an echo server, on a channel of the stream's own
// and on the shared control channel: the bytes arrive whole and in order,
// the node never sends past the credit window (the page would reset the
// stream) and returns credit as it goes, so the page keeps its window full.
TEST_F(PageLinkTest, CarriesEightMiBEachWayWithinCredit) {
  constexpr int64_t kSize = 8 << 20;
  Server echo([](int fd) {
    Received r = ReadUntilEOF(fd, /*echo=*/true);
    ::shutdown(fd, SHUT_WR);
    return r;
  });
  ASSERT_FALSE(Connect().empty());
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared control channel" : "own channel");
    int64_t id = OpenTcp(echo.port(), shared);
    ASSERT_NE(id, 0);
    json::object r = CallObject("exchange", {id, kSize, shared ? 7 : 3, 120000}, 150s);
    ASSERT_TRUE(r.contains("sent")) << json::serialize(r);
    const json::object& sent = r.at("sent").as_object();
    const json::object& got = r.at("received").as_object();
    EXPECT_EQ(Int(got.at("bytes")), kSize);
    EXPECT_EQ(Int(got.at("hash")), Int(sent.at("hash")));
    const json::object& stats = r.at("stats").as_object();
    EXPECT_TRUE(stats.at("violations").as_array().empty()) << json::serialize(stats);
    EXPECT_LE(Int(stats.at("maxBuffered")), kWindow);
    EXPECT_EQ(Int(stats.at("maxOutstanding")), kWindow) << "the page should fill its window";

    std::optional<Received> server = echo.Next();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->bytes, static_cast<size_t>(kSize));
    EXPECT_EQ(server->hash, Int(sent.at("hash")));
    EXPECT_TRUE(server->eof);
  }
  // Ids 1 and 3 were used; the next stream still opens.
  EXPECT_EQ(OpenTcp(echo.port()), 5);
}

// Streams at once, on channels of their own and on the control channel,
// keep their bytes and their credit apart.
TEST_F(PageLinkTest, ConcurrentStreamsKeepTheirBytesApart) {
  constexpr int64_t kSize = 1 << 20;
  Server echo([](int fd) {
    Received r = ReadUntilEOF(fd, /*echo=*/true);
    ::shutdown(fd, SHUT_WR);
    return r;
  });
  ASSERT_FALSE(Connect().empty());
  std::vector<int64_t> ids;
  for (bool shared : {false, true, false, true}) {
    ids.push_back(OpenTcp(echo.port(), shared));
    ASSERT_NE(ids.back(), 0);
  }
  std::string calls;
  for (size_t i = 0; i < ids.size(); ++i) {
    calls += (i ? "," : "") + fmt::format("exchange({}, {}, {}, 60000)", ids[i], kSize, 11 + i);
  }
  auto all = page_->Evaluate("Promise.all([" + calls + "])", 90s);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_TRUE(all->is_array());
  std::set<int64_t> hashes;
  for (const json::value& v : all->as_array()) {
    const json::object& r = v.as_object();
    ASSERT_TRUE(r.contains("sent")) << json::serialize(r);
    EXPECT_EQ(Int(r.at("received").at("bytes")), kSize);
    EXPECT_EQ(Int(r.at("received").at("hash")), Int(r.at("sent").at("hash")));
    hashes.insert(Int(r.at("sent").at("hash")));
  }
  EXPECT_EQ(hashes.size(), ids.size()) << "each stream should carry its own bytes";
  for (size_t i = 0; i < ids.size(); ++i) {
    std::optional<Received> server = echo.Next();
    ASSERT_TRUE(server);
    EXPECT_EQ(hashes.count(server->hash), 1u) << "a server connection got bytes no stream sent";
  }
}

// A page that reads nothing holds exactly one window: the node stops
// sending at 262,144 unreturned bytes and goes on as credit comes back.
TEST_F(PageLinkTest, NodeStopsAtTheCreditWindow) {
  constexpr size_t kSize = 1 << 20;
  std::vector<uint8_t> data(kSize);
  uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = x & 0xff;
  }
  Server pusher([&data](int fd) {
    WriteAll(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
    return ReadUntilEOF(fd, false);
  });
  ASSERT_FALSE(Connect().empty());
  int64_t id = OpenTcp(pusher.port());
  ASSERT_NE(id, 0);
  auto buffered = page_->Call("waitBuffered", {id, kWindow, 20000}, 25s);
  ASSERT_TRUE(buffered.ok()) << buffered.error();
  EXPECT_EQ(Int(*buffered), kWindow);
  EXPECT_TRUE(testkit::HoldsFor(
      [&] {
        json::object s = CallObject("streamState", {id});
        return s.contains("buffered") && Int(s.at("buffered")) == kWindow && s.contains("error") &&
               s.at("error").is_null();
      },
      500ms, "one window buffered and no error"));
  json::object state = CallObject("streamState", {id});
  EXPECT_EQ(Int(state.at("buffered")), kWindow) << json::serialize(state);
  EXPECT_TRUE(state.at("error").is_null()) << json::serialize(state);

  json::object all = CallObject("readAll", {id});
  EXPECT_TRUE(True(all.at("end"))) << json::serialize(all);
  EXPECT_EQ(Int(all.at("bytes")), static_cast<int64_t>(kSize));
  EXPECT_EQ(Int(all.at("hash")), Fnv1a(kFnvStart, data.data(), data.size()));
  ASSERT_TRUE(page_->Call("end", {id}).ok());
  std::optional<Received> server = pusher.Next();
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->eof);
}

// The server ends first: the page gets END and can still send; its own END
// then reaches the server as end of input.
TEST_F(PageLinkTest, ServerEndsFirstAndPageStillSends) {
  Server s([](int fd) {
    const std::string hi = "server says bye first";
    WriteAll(fd, reinterpret_cast<const uint8_t*>(hi.data()), hi.size());
    ::shutdown(fd, SHUT_WR);
    return ReadUntilEOF(fd, false);
  });
  ASSERT_FALSE(Connect().empty());
  int64_t id = OpenTcp(s.port());
  ASSERT_NE(id, 0);
  json::object got = CallObject("readText", {id});
  EXPECT_EQ(Str(got.at("text")), "server says bye first");
  EXPECT_TRUE(True(got.at("end"))) << json::serialize(got);

  auto w = page_->Call("writeText", {id, "page still talks"});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(Int(*w), 16) << json::serialize(*w);
  ASSERT_TRUE(page_->Call("end", {id}).ok());
  std::optional<Received> server = s.Next();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->text, "page still talks");
  EXPECT_TRUE(server->eof);
  // Both ENDs have passed: the stream is released and its channel closed.
  json::object state = CallObject("waitStreamChannelClosed", {id, 10000}, 15s);
  EXPECT_TRUE(True(state.at("finished"))) << json::serialize(state);
  EXPECT_TRUE(state.at("error").is_null()) << json::serialize(state);
  EXPECT_EQ(Str(state.at("channel")), "closed");
}

// The page ends first: the server sees end of input and can still answer.
TEST_F(PageLinkTest, PageEndsFirstAndServerStillAnswers) {
  Server s([](int fd) {
    Received r = ReadUntilEOF(fd, false);
    const std::string answer = "answer after your END: " + r.text;
    WriteAll(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    ::shutdown(fd, SHUT_WR);
    return r;
  });
  ASSERT_FALSE(Connect().empty());
  int64_t id = OpenTcp(s.port());
  ASSERT_NE(id, 0);
  ASSERT_TRUE(page_->Call("writeText", {id, "question"}).ok());
  ASSERT_TRUE(page_->Call("end", {id}).ok());
  std::optional<Received> server = s.Next();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->text, "question");
  EXPECT_TRUE(server->eof);
  json::object got = CallObject("readText", {id});
  EXPECT_EQ(Str(got.at("text")), "answer after your END: question");
  EXPECT_TRUE(True(got.at("end"))) << json::serialize(got);
}

// Streams the node refuses end with a remote reset whose reason names why;
// the link stays up for the next stream.
TEST_F(PageLinkTest, RefusedStreamsAreResetWithTheReason) {
  Server echo([](int fd) {
    Received r = ReadUntilEOF(fd, true);
    ::shutdown(fd, SHUT_WR);
    return r;
  });
  ASSERT_FALSE(Connect().empty());
  const int closed = testkit::ClosedLoopbackPort();
  struct Case {
    std::string name;
    json::object payload;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"nobody listening", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", closed}}, "ECONNREFUSED: "},
      {"port 0", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", 0}}, "EPROTO: tcp OPEN needs host and port"},
      {"port as text", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", "80"}}, "EPROTO: tcp OPEN needs host and port"},
      {"empty host", {{"kind", "tcp"}, {"host", ""}, {"port", 80}}, "EPROTO: tcp OPEN needs host and port"},
      {"unknown kind", {{"kind", "teleport"}}, "EOPNOTSUPP: teleport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object r = CallObject("openRaw", {c.payload});
    ASSERT_TRUE(r.contains("reset")) << json::serialize(r);
    EXPECT_THAT(Str(r.at("reset")), StartsWith(c.prefix));
    EXPECT_TRUE(True(r.at("remote")));
  }
  int64_t id = OpenTcp(echo.port());
  ASSERT_NE(id, 0);
  ASSERT_TRUE(page_->Call("writeText", {id, "still linked"}).ok());
  ASSERT_TRUE(page_->Call("end", {id}).ok());
  json::object got = CallObject("readText", {id});
  EXPECT_EQ(Str(got.at("text")), "still linked");
}

TEST_F(PageLinkTest, DenyRuleRefusesWithEACCES) {
  Server echo([](int fd) { return ReadUntilEOF(fd, true); });
  ASSERT_FALSE(Connect({"--deny", "127.0.0.1"}).empty());
  json::object r = CallObject("openTcp", {"127.0.0.1", echo.port()});
  ASSERT_TRUE(r.contains("reset")) << json::serialize(r);
  EXPECT_THAT(Str(r.at("reset")), StartsWith("EACCES"));
  EXPECT_TRUE(True(r.at("remote")));
  EXPECT_FALSE(echo.Next(200ms)) << "a denied address was dialled";
}

// A protocol violation by the page fails the whole link: the node closes
// the peer connection, the page sees its channels close, zelk says why and
// keeps running.
TEST_F(PageLinkTest, ProtocolViolationFailsTheLink) {
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"OPEN with a node's id",
       [this] {
         ASSERT_TRUE(page_->Call("sendRawFrame", {1, 2, R"({"kind":"tcp"})"}).ok());
       },
       "OPEN 2 has the wrong parity"},
      {"frame shorter than its header",
       [this] {
         ASSERT_TRUE(page_->Call("sendRawBytes", {json::array{3, 0, 0}}).ok());
       },
       "malformed frame: 3 bytes"},
      {"unknown frame type",
       [this] {
         ASSERT_TRUE(page_->Call("sendRawFrame", {9, 1, ""}).ok());
       },
       "malformed frame: unknown type 9"},
      {"text after HELLO", [this] { ASSERT_TRUE(page_->Call("sendControlText", {"hello again"}).ok()); },
       "text message after HELLO"},
      {"a stream id used twice",
       [this] {
         json::object r = CallObject("openTcp", {"127.0.0.1", testkit::ClosedLoopbackPort()});
         ASSERT_EQ(Str(r.at("reset")).rfind("ECONNREFUSED", 0), 0u) << json::serialize(r);
         ASSERT_TRUE(page_->Call("sendRawFrame", {1, 1, R"({"kind":"tcp"})"}).ok());
       },
       "duplicate stream id 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Connect().empty());
    c.act();
    json::object down = CallObject("linkDown", {20000}, 25s);
    ASSERT_TRUE(down.contains("error")) << json::serialize(down);
    EXPECT_THAT(Str(down.at("error")),
                AnyOf(HasSubstr("control channel closed"), HasSubstr("link: closed"), HasSubstr("connection failed")));
    EXPECT_TRUE(down.at("bye").is_null()) << "a violation is no bye";
    EXPECT_TRUE(page_->Call("channelsClosed", {10000}, 15s).ok());
    EXPECT_TRUE(StderrHas("zelk: link down: link: protocol violation: " + c.reason)) << proc_->Stderr();
    auto still = proc_->Wait(0ms);
    EXPECT_FALSE(still.ok()) << "zelk exited after a page's violation: " << proc_->Stderr();
  }
}

// The end of zelk's signaling input ends the run: the page gets a bye with
// the reason, and zelk exits 0.
TEST_F(PageLinkTest, ClosingInputSaysByeAndExitsZero) {
  ASSERT_FALSE(Connect().empty());
  proc_->CloseInput();
  json::object bye = CallObject("waitBye", {20000}, 25s);
  EXPECT_EQ(Str(bye["t"]), "bye");
  EXPECT_EQ(Str(bye["reason"]), "zelk is exiting");
  json::object down = CallObject("linkDown", {20000}, 25s);
  EXPECT_THAT(Str(down["error"]), AnyOf(HasSubstr("bye from the node"), HasSubstr("control channel closed")));
  auto code = proc_->Wait(20s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << proc_->Stderr();
}

}  // namespace
}  // namespace zelk::cmd
