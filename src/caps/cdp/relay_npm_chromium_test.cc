// A real DevTools client library, as a user of it would run it, drives a
// headless Chromium through the relay: a bridge turns the relay's `cdp`
// stream into a websocket on 127.0.0.1 that the library connects to.
// Skipped when node or the library (installed by tools/install-deps) is
// missing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/relay_chromium_test_util.h"
#include "caps/cdp/relay_test_util.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/temp_dir.h"
#include "zelk_paths.h"

// Passed to posix_spawn so the command inherits this process's environment.
extern char** environ;

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::ReadFrame;
using testing::RelayPair;
using testing::Str;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Holds drive.js and its node_modules; it is also the working directory of the node run.
const std::filesystem::path kPackage = std::filesystem::path(ZELK_SOURCE_DIR) / "src/caps/cdp/testdata/npm";

// Walks PATH entry by entry and returns the first executable hit as a full path; empty entries are
// skipped, so for "/usr/bin::/bin" only "/usr/bin/node" and "/bin/node" are tried.
std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string p = path;
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// One websocket connection on 127.0.0.1 carried over one relay stream: each
// text message becomes a length-prefixed frame and each frame a message.
// The websocket side runs on a thread of its own; frames from the relay are
// read on another and handed over.
class Bridge {
 public:
  // Port 0 lets the kernel pick a free port, which Url reports; the thread starts right away and
  // blocks in accept until the client connects.
  explicit Bridge(std::shared_ptr<link::Stream> s) : s_(std::move(s)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(1);
    io_ = std::thread([this] { Run(); });
  }
  // Order matters: the websocket thread is joined first, then the stream's write side is closed,
  // and only then is the pump thread joined.
  ~Bridge() {
    // Wakes an accept that never got its client; the loop is not running yet then.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    asio::post(ioc_, [this] {
      boost::system::error_code e;
      acceptor_.close(e);
      ws_.next_layer().close(e);
    });
    if (io_.joinable()) io_.join();
    (void)s_->CloseWrite();
    if (pump_.joinable()) pump_.join();
  }

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  // Messages the library sent that reached the relay.
  int Carried() const { return carried_; }

 private:
  // On an accept or handshake error it returns before the pump starts or the loop runs, so Carried
  // stays 0; otherwise the loop runs until the socket closes and no reads or writes are pending.
  void Run() {
    boost::system::error_code ec;
    acceptor_.accept(ws_.next_layer(), ec);
    if (!ec) ws_.accept(ec);
    if (ec) return;
    ws_.text(true);
    pump_ = std::thread([this] { Pump(); });
    Read();
    ioc_.run();
  }

  // Keeps exactly one read outstanding by re-arming itself after each message; the buffer is
  // emptied so the next message does not carry the previous one's bytes.
  void Read() {
    ws_.async_read(in_, [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        // The library is done: so is the page.
        (void)s_->CloseWrite();
        return;
      }
      std::string msg = boost::beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      // A message counts as carried only once its frame was written to the stream; a failed write
      // ends reading.
      if (s_->Write(Frame(msg)).err) return;
      ++carried_;
      Read();
    });
  }

  // Blocking frame reads happen on this thread, but each frame is posted to the loop so out_ is
  // only ever touched on the websocket thread.
  void Pump() {
    for (;;) {
      auto f = ReadFrame(*s_);
      if (!f.ok()) break;
      asio::post(ioc_, [this, m = std::move(*f)]() mutable {
        out_.push_back(std::move(m));
        // Only the push that makes the queue non-empty starts a write; later frames wait for the
        // in-flight write to chain to them, keeping one async_write at a time.
        if (out_.size() == 1) Write();
      });
    }
    // Once the stream yields no more frames, closing the socket fails the pending read, whose
    // error path closes the stream's write side.
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      ws_.next_layer().close(ec);
    });
  }

  // Sends the front message and pops it only after completion; on error the chain stops and the
  // rest of the queue is dropped with the bridge.
  void Write() {
    ws_.async_write(asio::buffer(out_.front()), [this](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      out_.pop_front();
      if (!out_.empty()) Write();
    });
  }

  std::shared_ptr<link::Stream> s_;
  // Declared before acceptor_ and ws_, which are constructed on it.
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
  boost::beast::flat_buffer in_;
  std::deque<std::string> out_;
  std::thread io_, pump_;
  // Atomic because the websocket thread increments it while the test thread reads it.
  std::atomic<int> carried_{0};
};

// status stays -1 when the pipe or spawn fails or the command did not exit normally.
struct Finished {
  int status = -1;
  std::string out;
};

// Runs a command in a process group of its own and collects its standard
// output; a run past `limit` has its whole group killed.
Finished RunCommand(const std::vector<std::string>& argv, const std::string& dir, std::chrono::seconds limit) {
  Finished r;
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the copy dup'd onto its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child lead a new group whose id is its pid, so kill(-pid) reaches everything
  // it starts.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is used as a path with no PATH search, so it must be the full path FindOnPath returns.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return r;
  }
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A timeout or interrupted poll just loops back to recompute the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file or a read error ends collection.
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);  // anything the command left in its group
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(RelayNpmChromiumTest, ADevToolsClientLibraryDrivesTheBrowserThroughTheRelay) {
  ZELK_REQUIRE_CHROMIUM();
  auto node = FindOnPath("node");
  if (!node) GTEST_SKIP() << "node is not on PATH: the DevTools client library test is skipped";
  if (!std::filesystem::exists(kPackage / "node_modules/chrome-remote-interface/package.json")) {
    GTEST_SKIP() << "chrome-remote-interface is not installed in " << kPackage.string()
                 << " (tools/install-deps runs npm ci there): the DevTools client library test is skipped";
  }
  const std::string protectedURL = "http://app." + testing::Domain() + "/secret.html";
  testkit::TempDir root("zelk-relay-npm");
  ASSERT_FALSE(root.path().empty());
  std::ofstream(root / "index.html") << "<title>hello</title><p>through a library</p>";
  auto server = testkit::PageServer::Start(root.path());
  ASSERT_TRUE(server.ok()) << server.error();
  testkit::ChromiumOptions options;
  // Sends the app host to the local page server's port, so protectedURL resolves without DNS.
  options.extraArgs = {testing::HostRules({"app." + testing::Domain()}, std::to_string((*server)->Port()))};
  auto browser = testkit::Chromium::Start(options);
  ASSERT_TRUE(browser.ok()) << browser.error();

  RelayPair::Config config;
  // The relay's CDP endpoint is the browser's DevTools port.
  config.endpoint.CDP = "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort());
  RelayPair p(config);
  auto s = p.Open();
  ASSERT_TRUE(s.ok()) << s.error();
  Finished run;
  int carried = 0;
  {
    // The bridge is destroyed at the end of this block, so its threads are joined before any
    // assertion can return early.
    Bridge bridge(*s);
    run =
        RunCommand({*node, (kPackage / "drive.js").string(), bridge.Url(), (*server)->Url("index.html"), protectedURL},
                   kPackage.string(), 120s);
    carried = bridge.Carried();
  }
  ASSERT_EQ(run.status, 0) << "node failed; its output: " << run.out;
  // The library must have pushed at least eight messages through the relay.
  EXPECT_GE(carried, 8);
  // drive.js reports its results as JSON on stdout.
  auto result = testing::Parse(run.out);
  ASSERT_TRUE(result) << run.out;
  // drive.js reads a page value that must come back as "hello3".
  EXPECT_EQ(Str(result->Find("value")), "hello3") << run.out;
  const json::Value* shot = result->Find("screenshot");
  ASSERT_NE(shot, nullptr) << run.out;
  // The screenshot must look like a PNG and be more than 1000 bytes.
  EXPECT_EQ(Str(shot->Find("magic")), "PNG") << run.out;
  EXPECT_GT(shot->Find("bytes")->Int64().value_or(0), 1000) << run.out;
  std::string refused = Str(result->Find("protectedNavigation"));
  // Navigating to the protected URL must fail, either with the relay's refusal text or with the
  // browser's blocked-by-client error.
  EXPECT_TRUE(refused.find("zelk: refused: ") != std::string::npos ||
              refused.find("ERR_BLOCKED_BY_CLIENT") != std::string::npos)
      << run.out;
  // The relay pair must report the session as served within 30 seconds.
  EXPECT_TRUE(p.Served(30s));
}

}  // namespace
}  // namespace zelk::caps::cdp
