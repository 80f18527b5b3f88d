#include "cmd/zelk/tray.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "testkit/temp_dir.h"
#include "ctl/dir.h"
#include "flock/flock.h"
#include "signal/tray/certs.h"
#include "signal/tray/joinstate.h"
#include "testkit/env.h"

namespace zelk::cmd {
namespace {

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// A process's control socket as a test serves it: its lock held, each
// connection read up to its request line and answered with `reply` (no
// answer at all when it is empty).
class FakeCtl {
 public:
  FakeCtl(const std::string& dir, std::int64_t pid, std::string reply) : reply_(std::move(reply)) {
    path_ = dir + "/" + std::to_string(pid) + ".sock";
    lock_ = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_TRUE(*flock::TryLock(lock_));
    listener_ = Listen(path_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeCtl() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    ::close(lock_);
  }
  const std::string& path() const { return path_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }

  std::string reply_, path_;
  int lock_ = -1, listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

std::string StatusLine(std::int64_t pid, std::string extra) {
  return "{\"v\":1,\"pid\":" + std::to_string(pid) + ",\"mode\":\"attach\",\"version\":\"1.0\"" + extra + "}\n";
}

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Tray(std::vector<std::string> args) {
  TrayDeps deps;
  deps.clock = std::make_shared<loop::ManualClock>(*base::ParseRFC3339("2026-03-01T12:00:00Z"));
  std::ostringstream out, err;
  int code = RunTrayWith(args, out, err, deps);
  return {code, out.str(), err.str()};
}

// The control folders of this user moved into a temporary folder, where the
// tray searches as it does on the machine: `dir` is the one servers use.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    for (const char* d : {"/cache", "/cache/zelk", "/home"}) ASSERT_EQ(::mkdir((tmp_.path() + d).c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  }

  testkit::TempDir tmp_;
  std::string dir = tmp_.path() + "/cache/zelk/run";
  testkit::ScopedEnv cache_{"XDG_CACHE_HOME", tmp_.path() + "/cache"};
  testkit::ScopedEnv home_{"HOME", tmp_.path() + "/home"};
};

TEST_F(TrayTest, ListsAnswersRemovesStaleSocketsAndKillsOnlyWhatAnswered) {
  // A live attach whose status quotes a join URL and a terminal escape.
  FakeCtl live(dir, 4242,
               StatusLine(4242,
                          ",\"state\":\"connected\",\"since\":\"2026-03-01T11:58:30Z\",\"wendle\":"
                          "\"team \\u001b[31m https://t.example/a/join/Tok_en-1 \",\"offers\":[\"exit\",\"cdp\"]"));
  // A socket that answers with another process's id.
  FakeCtl other(dir, 4300, StatusLine(9999, ",\"state\":\"waiting\""));
  // One that takes the request and hangs up.
  FakeCtl mute(dir, 4400, "");
  // A socket left behind by a dead process whose id now belongs to another
  // live process (our parent): nothing listens and its lock is free.
  std::int64_t reused = ::getppid();
  ::close(Listen(dir + "/" + std::to_string(reused) + ".sock"));

  auto q = Tray({"-q", "-a"});
  EXPECT_EQ(q.code, 0);
  EXPECT_EQ(q.out, "4242\n") << "only processes that answered as themselves";
  EXPECT_EQ(q.err, "zelk tray: removed the stale socket of PID " + std::to_string(reused) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + std::to_string(reused) + ".sock"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + std::to_string(reused) + ".sock.lock"));
  EXPECT_TRUE(std::filesystem::exists(live.path())) << "a live socket is never removed";

  auto table = Tray({});
  EXPECT_EQ(table.code, 0);
  EXPECT_EQ(table.err, "") << "the stale socket is reported once";
  EXPECT_EQ(table.out,
            "PID   MODE    WENDLE           DEVICE  STATE          OFFERS\n"
            "4242  attach  team <join-url>  -       connected 1m   exit,cdp\n"
            "9999  attach  -                -       waiting        -\n"
            "4400  -       -                -       not answering  -\n");

  auto js = Tray({"--json"});
  EXPECT_EQ(js.code, 0);
  EXPECT_EQ(js.out.find("Tok_en"), std::string::npos);
  EXPECT_EQ(js.out.find('\x1b'), std::string::npos);
  EXPECT_NE(js.out.find("\"pid\":4400,\"mode\":\"\",\"version\":\"\",\"started\":\"0001-01-01T00:00:00Z\","
                        "\"state\":\"not answering\",\"since\":\"0001-01-01T00:00:00Z\",\"error\":\"refused to "
                        "answer\",\"offers\":[]"),
            std::string::npos)
      << js.out;
  EXPECT_EQ(js.out.rfind("[{\"v\":1,\"pid\":4242,", 0), 0u) << js.out;
}

TEST_F(TrayTest, NothingRunning) {
  auto t = Tray({});
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "zelk tray: no zelk on this machine holds a link\n");
  EXPECT_EQ(Tray({"--json"}).out, "[]\n");
  EXPECT_EQ(Tray({"-q"}).out, "");
}

// Another user could plant sockets in a folder open to it; such a folder is
// never read.
TEST_F(TrayTest, FolderOthersCanReachIsSkipped) {
  FakeCtl live(dir, 4242, StatusLine(4242, ",\"state\":\"waiting\""));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_TRUE(DefaultList()->empty());
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  {
    ASSERT_EQ(::mkdir((tmp_.path() + "/other").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tmp_.path() + "/other/zelk").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.c_str(), (tmp_.path() + "/other/zelk/run").c_str()), 0);
    testkit::ScopedEnv linked("XDG_CACHE_HOME", tmp_.path() + "/other");
    EXPECT_TRUE(DefaultList()->empty());
  }
  EXPECT_EQ(DefaultList()->size(), 1u);
}

// Servers whose cache folder is too deep for socket paths put their sockets
// in the home folder's; the tray finds them there too, wherever its own
// cache folder is.
TEST_F(TrayTest, SearchesTheFallbackFolder) {
  auto where = [] {
    auto d = ctl::Dir();
    return d.ok() ? *d : d.error().Text();
  };
  std::string deep = tmp_.path() + "/" + std::string(100, 'd');
  std::string fallback = tmp_.path() + "/home/.zelk-run";
  {
    testkit::ScopedEnv cache("XDG_CACHE_HOME", deep);
    ASSERT_EQ(where(), fallback);
  }
  ASSERT_NE(where(), fallback);
  ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
  FakeCtl live(fallback, 4242, StatusLine(4242, ",\"state\":\"waiting\""));
  EXPECT_EQ(Tray({"-q"}).out, "4242\n");
}

// Texts a peer chose must not reorder or break the lines around them: every
// bidirectional control and the line and paragraph separators go, while
// other text, right-to-left scripts included, stays.
TEST(TrayCellsTest, ScrubDropsBidiControlsAndSeparators) {
  for (const char* control : {"\u061c", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066",
                              "\u2067", "\u2068", "\u2069", "\u2028", "\u2029"}) {
    std::string text = std::string("evil") + control + "gnp.exe";
    EXPECT_EQ(Scrub(text), "evilgnp.exe") << base::Quote(text);
  }
  EXPECT_EQ(Scrub("\u05e9\u05dc\u05d5\u05dd \u00e9t\u00e9 \u2067x\u2069"), "\u05e9\u05dc\u05d5\u05dd \u00e9t\u00e9 x");
}

TEST(TrayCellsTest, Cells) {
  using namespace std::chrono;
  EXPECT_EQ(Compact(seconds(90)), "1m");
  EXPECT_EQ(Compact(milliseconds(59600)), "60s");
  EXPECT_EQ(Compact(seconds(42)), "42s");
  EXPECT_EQ(Compact(hours(23) + minutes(59)), "23h");
  EXPECT_EQ(Compact(hours(49)), "2d");

  struct Case {
    std::string url, want;
  } hosts[] = {
      {"https://w.example:443/x", "w.example"}, {"http://w.example:80", "w.example"},
      {"https://w.example:80", "w.example:80"}, {"not a url", "not a url"},
      {"http://[::1]:8080/", "[::1]:8080"},
  };
  for (const auto& c : hosts) EXPECT_EQ(HostOf(c.url), c.want) << c.url;

  ctl::Status row;
  EXPECT_EQ(WendleName(row), "-");
  row.hub = "https://hub.example";
  EXPECT_EQ(WendleName(row), "(hub.example)");
  row.origin = "https://app.example:8443";
  EXPECT_EQ(WendleName(row), "app.example:8443");

  auto now = *base::ParseRFC3339("2026-03-01T12:00:00Z");
  row.state = "connected";
  EXPECT_EQ(StateText(now, row), "connected 0s") << "no time of connection: none counted";
  row.state = "reconnecting";
  row.attempt = 3;
  row.retryAt = *base::ParseRFC3339("2026-03-01T12:00:05Z");
  EXPECT_EQ(StateText(now, row), "reconnecting (#3, 5s)");
  row.retryAt = *base::ParseRFC3339("2026-03-01T11:00:00Z");
  EXPECT_EQ(StateText(now, row), "reconnecting (#3, 0s)");
  row.state = "stopped";
  row.code = "UNLINKED";
  EXPECT_EQ(StateText(now, row), "stopped (UNLINKED)");
  row.state = "";
  EXPECT_EQ(StateText(now, row), "-");

  EXPECT_EQ(Scrub("  a\t\tb \x1b]0;title\a c\x7f "), "a b c");
  EXPECT_EQ(Scrub("see HTTPS://x.example/join/abc.def, ok"), "see <join-url>, ok");
}

}  // namespace
}  // namespace zelk::cmd

namespace zelk::cmd {
namespace {

TEST(KnownTraysTest, TraysFollowedButNotRunning) {
  testkit::TempDir dir{"zelk-known-trays"};
  testkit::ScopedEnv config("XDG_CONFIG_HOME", dir.path());
  EXPECT_TRUE(DefaultKnownTrays({}).empty());
  auto certs = signal::tray::Certs::OpenDefault();
  auto state = signal::tray::JoinState::OpenDefault();
  ASSERT_TRUE(certs.ok() && state.ok());
  ASSERT_TRUE((*certs)->Load("https://a.example:443").ok());
  ASSERT_FALSE((*certs)->SetLeader("https://a.example:443", "Ada"));
  ASSERT_TRUE((*certs)->Load("https://b.example:443").ok());
  ASSERT_FALSE((*state)->Save("https://a.example/join/1", "https://a.example/join/2"));
  ASSERT_FALSE((*state)->Save("https://c.example/join/1", "https://c.example/join/3"));

  ctl::Status running;
  running.mode = "follow";
  running.hub = "https://b.example:443";
  auto rows = DefaultKnownTrays({running});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].hub, "https://a.example:443");
  EXPECT_EQ(rows[0].wendle, "Ada");
  EXPECT_EQ(rows[0].device, (*certs)->Known()[1].Fingerprint);
  EXPECT_EQ(rows[0].state, "not running");
  EXPECT_EQ(rows[0].mode, "follow");
  EXPECT_EQ(rows[1].hub, "https://c.example:443");
  EXPECT_EQ(rows[1].device, "");
}

}  // namespace
}  // namespace zelk::cmd
