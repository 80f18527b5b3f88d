// How long Launch takes from its call until the browser's DevTools endpoint
// is ready, against Debian's chromium started by hand with the same command
// line and polled the same way: its DevToolsActivePort file every 50 ms,
// then /json/version over a plain socket.
//
//   launch_bench [--rounds N]
//
// Both run headless in fresh profiles under a temporary home (HOME and the
// XDG folders point there), one after the other in each round so that both
// see the same machine load. Each browser is ended before the next starts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/group.h"
#include "bench/common/run.h"
#include "browser/launch.h"
#include "loop/loop.h"

extern char** environ;

namespace zelk::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChromium[] = "/usr/bin/chromium";

const std::vector<std::string>& ExtraArgs() {
  static const std::vector<std::string> args = {
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"};
  return args;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A GET of /json/version answered with 200.
bool VersionAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ok = n > 12 && std::string_view(buf, static_cast<size_t>(n)).substr(9, 3) == "200";
    }
  }
  ::close(fd);
  return ok;
}

// Starts chromium by hand in a group of its own and waits until its
// endpoint answers; the group id, or nullopt when it never answered.
std::optional<pid_t> StartByHand(const std::string& profile) {
  std::vector<std::string> argv{kChromium};
  for (const std::string& a : browser::ChromiumArgs(profile, "", true, true, ExtraArgs())) argv.push_back(a);
  int err = 0;
  pid_t pid = SpawnQuietGroup(std::move(argv), &err);
  if (pid < 0) return std::nullopt;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    std::optional<browser::ActivePort> ap =
        browser::ParseActivePort(ReadFile(fs::path(profile) / "DevToolsActivePort"));
    if (ap && VersionAnswers(ap->port)) return pid;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

void EndByHand(pid_t group) { EndGroup(group); }

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) {
  using namespace zelk;
  using namespace zelk::bench;
  int rounds = RoundsFlag(argc, argv, 5);
  if (::access(kChromium, X_OK) != 0) Die(std::string(kChromium) + " is not installed");

  char tmpl[] = "/tmp/zelk-launchbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const fs::path root = tmpl;
  const std::string home = (root / "home").string();
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);

  browser::LaunchOptions opts;
  opts.Installed = browser::Installed{
      .ID = "chromium", .Name = "Chromium", .Engine = "chromium", .Path = kChromium, .Executable = kChromium};
  opts.Options.Home = home;
  opts.Options.ProfilesDir = (root / "ours").string();
  opts.Options.Timeout = 5s;
  opts.Headless = true;
  opts.Timeout = 60s;
  opts.Args = ExtraArgs();

  std::vector<double> ours, theirs;
  // Round 0 warms the disk cache for both and is not counted.
  for (int r = 0; r <= rounds; ++r) {
    opts.Profile = fmt::format("p{}", r);
    auto t0 = Clock::now();
    auto b = loop::BlockOn(browser::Launch(base::Context::Background(), opts));
    auto took = Clock::now() - t0;
    if (!b.ok()) Die("launch: " + b.error().Text());
    if (base::Error err = loop::BlockOn((*b)->Close(base::Context::Background()))) Die("close: " + err.Text());

    const std::string profile = (root / "theirs" / fmt::format("p{}", r)).string();
    fs::create_directories(profile);
    auto t1 = Clock::now();
    std::optional<pid_t> group = StartByHand(profile);
    auto tookByHand = Clock::now() - t1;
    if (!group) Die("chromium started by hand never answered");
    EndByHand(*group);
    if (r == 0) continue;
    ours.push_back(Ms(took));
    theirs.push_back(Ms(tookByHand));
  }
  Percentiles a = Of(ours), b = Of(theirs);
  fmt::print("launch until the DevTools endpoint answers, chromium headless, {} rounds\n", rounds);
  fmt::print("  zelk Launch               median {:.1f} ms  p99 {:.1f} ms\n", a.median, a.p99);
  fmt::print("  chromium started by hand  median {:.1f} ms  p99 {:.1f} ms\n", b.median, b.p99);
  fmt::print("  ratio (zelk / by hand)    {:.2f}\n", b.median > 0 ? a.median / b.median : 0.0);

  std::error_code ec;
  fs::remove_all(root, ec);
  loop::Shutdown(std::chrono::seconds(2));
  return 0;
}
