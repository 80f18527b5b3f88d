// Closing: the one-call websocket against a scripted server on 127.0.0.1,
// and the shutdown steps on fake browsers (shell scripts).
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/fs_fixture_test.h"
#include "browser/launch.h"
#include "browser/websocket_call.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/no_descriptors.h"
#include "testkit/wait.h"

// posix_spawnp below needs an environment to pass to the spawned `sleep`, and this global provides
// the test's own.
extern char** environ;

namespace zelk::browser {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::TempDir;
using testing::WriteScript;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the scripted server does after reading the client's request.
enum class Reply { kDrop, kFrame, kMaskedFrame, k404, kSilent };

// One connection at a time: reads the handshake, answers as told, reads the
// client's frame, answers again as told.
class FakeWSServer {
 public:
  // The address's port is left zero, so the kernel picks a free loopback port, which getsockname
  // then reads back. The serving thread starts only after `fd_` is listening, so a client that
  // uses `URL()` right away always finds the listener.
  explicit FakeWSServer(Reply reply, std::size_t frameSize = 0) : reply_(reply), frameSize_(frameSize) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting `stop_` makes Serve's 50 ms poll and ReadTo's 100 ms poll give up. The join comes
  // before the close, so the thread never polls a descriptor that is already closed.
  ~FakeWSServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string URL(std::string_view path = "/devtools/browser/abc") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  // The request and frame are copied out under `mu_`, because Handle writes them on the server
  // thread while tests read them.
  std::string request() {
    std::lock_guard l(mu_);
    return request_;
  }
  std::string frame() {
    std::lock_guard l(mu_);
    return frame_;
  }

 private:
  // Reads until `n` bytes are in `buf` or the peer leaves; false then.
  bool ReadTo(int c, std::string& buf, std::size_t n) {
    char tmp[65536];
    while (buf.size() < n) {
      pollfd p{c, POLLIN, 0};
      // The short poll timeout lets a peer that never writes still be abandoned once `stop_` is
      // set; without it, the destructor's join could hang.
      if (::poll(&p, 1, 100) <= 0) {
        if (stop_) return false;
        continue;
      }
      ssize_t got = ::read(c, tmp, sizeof tmp);
      // Zero means the peer closed and a negative value means an error; both end the read, and any
      // bytes read so far stay in `buf`.
      if (got <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
  }

  void WriteAll(int c, std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns writing to a client that has already left into an error return instead
      // of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The count goes up before handling, so a test can show that a second Close opened no new
      // connection.
      ++connections_;
      Handle(c);
      ::close(c);
    }
  }

  void Handle(int c) {
    std::string buf;
    std::size_t end;
    // Each round asks for one more byte, but a read can bring up to 64 KiB, so `buf` may already
    // hold the start of the client's frame. The erase below keeps those bytes for the frame read.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadTo(c, buf, buf.size() + 1)) return;
    }
    {
      std::lock_guard l(mu_);
      request_ = buf.substr(0, end + 4);
    }
    buf.erase(0, end + 4);
    if (reply_ == Reply::k404) {
      WriteAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (reply_ == Reply::kSilent) {
      // Never answering, and reading until the client leaves or `stop_` is set, is what drives the
      // timeout cases.
      ReadTo(c, buf, SIZE_MAX);
      return;
    }
    WriteAll(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    // Only the 7-bit length form is parsed. For example, the 33-byte
    // `{"id":1,"method":"Browser.close"}` gives 0x80|33 in byte 1 and a 39-byte frame (2 + 4 +
    // 33).
    if (!ReadTo(c, buf, 2)) return;
    std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f;  // the call is short
    if (!ReadTo(c, buf, 2 + 4 + len)) return;
    {
      std::lock_guard l(mu_);
      frame_ = buf.substr(0, 6 + len);
    }
    if (reply_ == Reply::kDrop) return;
    std::string payload(frameSize_, 'x');
    std::string f;
    // This is a final text frame: the FIN bit plus the text opcode.
    f.push_back('\x81');
    const bool masked = reply_ == Reply::kMaskedFrame;
    const char maskBit = masked ? '\x80' : '\0';
    // Payloads under 126 bytes put their length in the 7-bit field. Anything larger uses the 127
    // marker and an 8-byte big-endian length, so 1048576 is sent as 127 followed by 00 00 00 00 00
    // 10 00 00. The 16-bit form is never sent.
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(maskBit | payload.size()));
    } else {
      f.push_back(static_cast<char>(maskBit | 127));
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
    // A server frame with the mask bit set; the Outcomes table expects the call to succeed on it
    // too.
    if (masked) {
      const char key[4] = {1, 2, 3, 4};
      f.append(key, 4);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    // Sent in two pieces, so the reader has to wait for the rest.
    WriteAll(c, f);
    std::this_thread::sleep_for(20ms);
    WriteAll(c, payload);
    ReadTo(c, buf, SIZE_MAX);  // until the client leaves
  }

  Reply reply_;
  std::size_t frameSize_;
  int fd_ = -1;
  int port_ = 0;
  // The destructor's thread writes this flag and the serving thread reads it, hence the atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // This mutex guards `request_` and `frame_`.
  std::mutex mu_;
  std::string request_;
  std::string frame_;
  std::thread thread_;
};

// The limit is generous unless a test is about it: on a loaded machine a
// handshake or a large reply can take seconds.
base::Error Call(const std::string& url, std::chrono::nanoseconds limit = testkit::kWait) {
  // Runs one "Browser.close" call to completion on the current thread, using a background context.
  return loop::BlockOn(cdpBrowserCall(base::Context::Background(), url, "Browser.close", limit));
}

TEST(CDPBrowserCall, SendsOneMaskedCallAfterTheHandshake) {
  FakeWSServer server(Reply::kDrop);
  // The query string must appear in the request line unchanged.
  base::Error err = Call(server.URL("/devtools/browser/abc?x=1"));
  // The server dropped the connection without answering: still a success.
  EXPECT_FALSE(err) << err;
  // A key of 22 base64 characters plus "==" encodes 16 bytes, as the websocket handshake requires.
  EXPECT_THAT(server.request(),
              MatchesRegex("GET /devtools/browser/abc\\?x=1 HTTP/1.1\r\nHost: 127.0.0.1:[0-9]+\r\nUpgrade: "
                           "websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"));
  const std::string f = server.frame();
  const std::string want = R"({"id":1,"method":"Browser.close"})";
  // The 6 bytes are 2 header bytes and a 4-byte mask key, so this is 39 for the 33-byte call.
  ASSERT_EQ(f.size(), 6 + want.size());
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(f[1]), 0x80 | want.size());
  std::string payload = f.substr(6);
  // Unmasks the payload by XOR with the key in `f[2..5]`, cycling every 4 bytes.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ f[2 + i % 4]);
  EXPECT_EQ(payload, want);
}

TEST(CDPBrowserCall, Outcomes) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t frameSize;
    std::string want;  // empty: success
  };
  // The two middle cases pin the reply limit at 1048576 bytes: exactly that size is accepted, and
  // one byte more fails.
  const Case cases[] = {
      {"small reply", Reply::kFrame, 40, ""},
      {"masked reply", Reply::kMaskedFrame, 40, ""},
      {"a reply of exactly the limit", Reply::kFrame, 1048576, ""},
      {"a reply one byte over the limit", Reply::kFrame, 1048577, "websocket frame too large"},
      {"refused handshake", Reply::k404, 0, "websocket handshake: 404 Not Found"},
      {"no answer within the limit", Reply::kSilent, 0, "i/o timeout"},
  };
  // Each case gets a fresh server, whose destructor stops it before the next case starts.
  for (const Case& c : cases) {
    FakeWSServer server(c.reply, c.frameSize);
    // Only the silent server meets a short limit.
    base::Error err = Call(server.URL(), c.reply == Reply::kSilent ? 500ms : testkit::kWait);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
  }
  // The scheme is rejected by text, before any connection is tried.
  EXPECT_EQ(Call("http://127.0.0.1:1/x").Text(), "unsupported websocket scheme \"http\"");
  // Port 1 on loopback refuses the connection; the test checks only that an error comes back.
  EXPECT_TRUE(Call("ws://127.0.0.1:1/x"));  // nothing listens
}

TEST(CDPBrowserCall, TheLimitIsMeasuredOnTheGivenClock) {
  std::jthread caller;  // joined last: the server's end ends a call that hangs
  FakeWSServer server(Reply::kSilent);
  // The call's limit is measured on this clock, which moves only when Advance is called.
  auto clock = std::make_shared<loop::ManualClock>();
  std::atomic<bool> done{false};
  base::Error err;
  caller = std::jthread([&] {
    err = loop::BlockOn(cdpBrowserCall(base::Context::Background(), server.URL(), "Browser.close", 1h, clock));
    done = true;
  });
  // Waiting for the request means the call is in flight before time moves.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !server.request().empty(); }, "the handshake to reach the server"));
  // At 1 ms short of the limit, the call must still be pending; reaching exactly 1 h must end it.
  clock->Advance(1h - 1ms);
  EXPECT_FALSE(done);
  clock->Advance(1ms);
  ASSERT_TRUE(testkit::WaitUntil([&] { return done.load(); }, "the call to end at its limit"));
  EXPECT_EQ(err.Text(), "i/o timeout");
}

// A TLS listener on 127.0.0.1 with a fresh self-signed certificate for
// "127.0.0.1" that nobody vouches for.
class SelfSignedServer {
 public:
  SelfSignedServer()
      : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // Accepting runs on `io_`, which is driven by the one thread below.
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SelfSignedServer() {
    // Stopping `io_` makes run return, so the join can finish even while handshakes are pending.
    io_.stop();
    thread_.join();
  }
  std::string URL() const {
    return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools/browser/abc";
  }

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  // Each accepted socket gets its own shared stream, kept alive by its handshake coroutine. An
  // accept error ends the loop.
  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, handshake(std::make_shared<Stream>(std::move(sock), tls_)), boost::asio::detached);
    }
  }
  // The server only completes the TLS handshake and ignores its outcome. The client's certificate
  // check is what the test observes.
  static boost::asio::awaitable<void> handshake(std::shared_ptr<Stream> s) {
    boost::system::error_code ec;
    co_await s->async_handshake(boost::asio::ssl::stream_base::server,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(CDPBrowserCall, SecureURLsSpeakTLSAndVerifyThePeer) {
  SelfSignedServer server;
  base::Error err = Call(server.URL());
  // The certificate chains to no trusted root, so the client must refuse it.
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("certificate verify failed"));
}

// Header sizes are 2 bytes plus a 4-byte mask for lengths 0–125, plus 2 more length bytes for
// 126–65535, and plus 8 more from 65536 on.
TEST(WSFrames, LengthCodes) {
  const std::array<unsigned char, 4> mask{0, 0, 0, 0};
  struct Case {
    std::size_t n;
    std::size_t header;
  };
  for (Case c : {Case{0, 6}, Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14}}) {
    std::string f = encodeWSFrame(1, std::string(c.n, 'a'), mask);
    EXPECT_EQ(f.size(), c.header + c.n) << c.n;
    // Dropping the last 4 bytes (the mask key) leaves just the bytes wsFrameLength reads the
    // length from.
    auto len = wsFrameLength(f.substr(0, c.header - 4));
    ASSERT_TRUE(len.ok()) << c.n;
    EXPECT_EQ(*len, c.n);
  }
  // This is the 127 marker followed by the largest possible 8-byte length.
  std::string huge = "\x81\x7f";
  huge += std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8);  // read as unsigned, not negative
  EXPECT_EQ(wsFrameLength(huge).error().Text(), "websocket frame too large");
}

class CloseTest : public ::testing::Test {
 protected:
  // Each call writes a new script (fake1, fake2, …) so that earlier ones are not overwritten. It
  // returns null on failure, which lets callers ASSERT_TRUE on the result.
  std::shared_ptr<Browser> StartScript(std::string_view body) {
    const std::string script = dir_ / ("fake" + std::to_string(++n_));
    WriteScript(script, body);
    auto b = start(script, {}, Installed{.Name = "Fake"});
    EXPECT_TRUE(b.ok()) << b.error();
    return b.ok() ? *b : nullptr;
  }
  static base::Error Close(Browser& b) { return loop::BlockOn(b.Close(base::Context::Background())); }

  TempDir dir_;
  int n_ = 0;
};

TEST_F(CloseTest, AFullDescriptorTableRefusesTheStart) {
  if (!testkit::kDescriptorExhaustionTestable) GTEST_SKIP() << "not under the address sanitizer";
  const std::string ran = dir_ / "ran";
  const std::string script = dir_ / "fake";
  WriteScript(script, "touch " + ran);
  base::Result<std::shared_ptr<Browser>> b = base::Error::New("not started");
  {
    // The descriptor table stays full only inside this scope, so start must fail while no
    // descriptor can be opened.
    testkit::NoNewDescriptors full;
    ASSERT_TRUE(full.ok());
    b = start(script, {}, Installed{.Name = "Fake"});
  }
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "start Fake: too many open files");
  // For 300 ms the marker file must not appear, showing that the script never ran.
  EXPECT_TRUE(testkit::HoldsFor([&] { return !std::filesystem::exists(ran); }, 300ms, "the script not run"));
}

TEST_F(CloseTest, WithoutAWebSocketURLTheProcessesAreEndedAtOnce) {
  // The script leaves two processes in the group: a background sleep and the shell replaced by
  // another sleep.
  auto b = StartScript("sleep 60 & exec sleep 61");
  ASSERT_TRUE(b);
  const auto before = Clock::now();
  EXPECT_FALSE(Close(*b));
  EXPECT_LT(Clock::now() - before, 3s);
  // An empty group means the background child was ended too, not only the process that was
  // started.
  EXPECT_TRUE(groupMembers(b->groupPID()).empty());
  // A second Close shares the result and signals nothing.
  EXPECT_FALSE(Close(*b));
}

TEST_F(CloseTest, ADroppedCallIsFollowedByTheWaitThenTheSoftEnd) {
  FakeWSServer server(Reply::kDrop);
  auto b = StartScript("exec sleep 60");
  ASSERT_TRUE(b);
  b->WebSocketURL = server.URL();
  const auto before = Clock::now();
  EXPECT_FALSE(Close(*b));
  // A call that succeeded earns a wait of at least 5 s before anything is signalled.
  EXPECT_GE(Clock::now() - before, 5s);  // the browser was given its time to close
  // The second Close must not connect again, so the count stays at one.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(server.frame().empty());
  EXPECT_FALSE(Close(*b));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(CloseTest, AFailedCallGoesStraightToTheSoftEndAndTermIsNotTheLastWord) {
  FakeWSServer server(Reply::k404);
  // Ignores SIGTERM, and so does its child.
  const std::string ready = dir_ / "ready";
  auto b = StartScript("trap '' TERM; sleep 60 & touch " + ready + "; exec sleep 61");
  ASSERT_TRUE(b);
  // Waiting for the marker ensures the TERM trap is set before Close signals.
  ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(ready); }, "the script to start"));
  b->WebSocketURL = server.URL();
  const auto before = Clock::now();
  EXPECT_FALSE(Close(*b));
  const auto took = Clock::now() - before;
  // With TERM ignored, the close takes between 3 s and 5 s. The soft end's wait must pass before
  // stronger action ends the group.
  EXPECT_GE(took, 3s);  // the soft end was waited for
  EXPECT_LT(took, 5s);  // but not the wait that follows a successful call
  EXPECT_TRUE(groupMembers(b->groupPID()).empty());
}

TEST_F(CloseTest, ALauncherThatLeftAMainProcessIsNotGoneUntilItIs) {
  // The main process lives in a group of its own, as a handed-over browser
  // would.
  pid_t main = -1;
  const char* argv[] = {"sleep", "60", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 puts `sleep` in a new group led by itself.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ASSERT_EQ(::posix_spawnp(&main, "sleep", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  // The test process is the parent of `sleep`, so this thread reaps it when Close ends it.
  std::thread reaper([main] { ::waitpid(main, nullptr, 0); });

  // The launcher exits at once, leaving only the handed-over main process.
  auto b = StartScript("exit 0");
  ASSERT_TRUE(b);
  b->setMain(main);
  // Done fires when the launcher exits, and WaitAny returns index 0. Even so, `exited()` stays
  // false while the main process lives.
  ASSERT_EQ(base::WaitAny({b->Done()}, Clock::now() + 5s), 0);
  EXPECT_FALSE(b->exited());
  EXPECT_FALSE(Close(*b));
  reaper.join();
  EXPECT_TRUE(b->exited());
}

}  // namespace
}  // namespace zelk::browser
