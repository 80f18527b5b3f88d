// How long the default run takes to link: from starting
// `zelk --no-fallback --yes --plain --headless --page <page>` until its "linked" line,
// against Debian's chromium started by hand with the same command line on
// the same page until that page's document has loaded (its readyState
// "complete", polled every 10 ms over one DevTools connection opened once
// the endpoint is up). Then the zelk process's resident memory (the peak of
// its life, and the most seen during 2 s of linked idling) and its threads.
//
//   defaultrun_bench [--rounds N]
//
// Each round starts both from fresh profiles under a temporary home (HOME
// and the XDG folders point there), one after the other so that both see
// the same machine load; round 0 warms the disk cache and is not counted.
// The page is served on 127.0.0.1 and every browser is ended before the
// next starts: zelk closes the one it launched on interrupt, the one started
// by hand is ended with its process group.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/group.h"
#include "bench/common/proc.h"
#include "bench/common/run.h"
#include "bench/common/zelk.h"
#include "browser/launch.h"
#include "browser/options.h"
#include "devtools/client.h"
#include "loop/loop.h"
#include "testkit/local_addresses.h"
#include "testkit/page_server.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

extern char** environ;

namespace zelk::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChromium[] = "/usr/bin/chromium";
const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Processes whose command line mentions `part`.
std::vector<pid_t> ProcessesWith(const std::string& part) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string cmd = ReadFile(fs::path("/proc") / e->d_name / "cmdline");
    if (cmd.find(part) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// The switches zelk gives the browsers it launches here besides its own
// (chromium refuses to run as root with its sandbox on).
std::vector<std::string> Extra() {
  if (::geteuid() == 0) return {"--no-sandbox"};
  return {};
}

std::vector<std::string> HomeEnv(const std::string& home) {
  std::vector<std::string> env{"HOME=" + home,
                               "XDG_CONFIG_HOME=" + home + "/config",
                               "XDG_STATE_HOME=" + home + "/state",
                               "XDG_DATA_HOME=" + home + "/data",
                               "XDG_CACHE_HOME=" + home + "/cache",
                               "ZELK_DISCOVERY=installed"};
  if (::geteuid() == 0) env.push_back("ZELK_TEST_BROWSER_ARGS=--no-sandbox");
  return env;
}

struct Linked {
  double ms = 0;
  long hwmKib = -1, idleRssKib = -1, threads = -1;
};

// One zelk run from its start to "linked", its figures while idle, and its
// end; nothing of it may be left running.
Linked RunZelk(const std::string& home, const std::string& page) {
  fs::create_directories(home);
  auto t0 = Clock::now();
  auto proc = testpeer::ZelkProcess::Start(
      ZelkBinary(), {"--no-fallback", "--yes", "--plain", "--headless", "--page", page}, HomeEnv(home));
  if (!proc.ok()) Die("start zelk: " + proc.error().Text());
  Linked out;
  for (;;) {
    if ((*proc)->Stderr().find("zelk: linked with") != std::string::npos) break;
    if (Clock::now() - t0 > 90s) Die("zelk never linked:\n" + (*proc)->Stderr());
    std::this_thread::sleep_for(2ms);
  }
  out.ms = Ms(Clock::now() - t0);
  pid_t pid = (*proc)->pid();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    out.idleRssKib = std::max(out.idleRssKib, Status(pid, "VmRSS"));
    out.threads = std::max(out.threads, Threads(pid));
  }
  out.hwmKib = Status(pid, "VmHWM");
  (*proc)->Kill(SIGINT);
  auto code = (*proc)->Wait(60s);
  if (!code.ok() || *code != 0) Die("zelk did not end cleanly:\n" + (*proc)->Stderr());
  for (int i = 0; i < 100 && !ProcessesWith(home).empty(); ++i) std::this_thread::sleep_for(50ms);
  if (!ProcessesWith(home).empty()) Die("zelk left its browser running");
  return out;
}

// Polls the page's readyState over the browser's DevTools until "complete";
// false at the deadline.
bool WaitLoaded(int port, Clock::time_point until) {
  std::shared_ptr<devtools::Client> client;
  std::optional<devtools::Session> session;
  bool loaded = false;
  while (!loaded && Clock::now() < until) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    if (!client) {
      auto c = loop::BlockOn(devtools::Dial(ctx, fmt::format("http://127.0.0.1:{}", port)));
      if (c.ok()) client = *c;
    } else if (!session) {
      auto targets = loop::BlockOn(client->Targets(ctx));
      if (targets.ok()) {
        for (const auto& t : *targets) {
          if (t.Type != "page" || t.URL.find("/wendle.html") == std::string::npos) continue;
          auto s = loop::BlockOn(client->Attach(ctx, t.TargetID));
          if (s.ok()) session = std::move(*s);
          break;
        }
      }
    } else {
      auto v = loop::BlockOn(session->Evaluate(ctx, "document.readyState", 0, false, true));
      loaded = v.ok() && *v == "\"complete\"";
    }
    if (!loaded) std::this_thread::sleep_for(10ms);
  }
  if (client) (void)loop::BlockOn(client->Close());
  return loaded;
}

// Chromium started by hand on `page` in a group of its own, until the page
// has loaded; the time taken. The group is ended before returning.
double RunByHand(const std::string& profile, const std::string& page) {
  fs::create_directories(profile);
  std::vector<std::string> argv{kChromium};
  for (const std::string& a : browser::ChromiumArgs(profile, page, true, true, Extra())) argv.push_back(a);
  auto t0 = Clock::now();
  int err = 0;
  pid_t pid = SpawnQuietGroup(std::move(argv), &err);
  if (pid < 0) Die("spawn chromium: " + std::string(std::strerror(err)));
  const auto until = t0 + 60s;
  bool loaded = false;
  while (Clock::now() < until) {
    auto ap = browser::ParseActivePort(ReadFile(fs::path(profile) / "DevToolsActivePort"));
    if (ap) {
      loaded = WaitLoaded(ap->port, until);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  double ms = Ms(Clock::now() - t0);
  EndGroup(pid);
  if (!loaded) Die("chromium started by hand never loaded the page");
  return ms;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) {
  using namespace zelk;
  using namespace zelk::bench;
  int rounds = RoundsFlag(argc, argv, 5);
  if (::access(kChromium, X_OK) != 0) Die(std::string(kChromium) + " is not installed");
  auto pages = testkit::PageServer::Start(kPages);
  if (!pages.ok()) Die("page server: " + pages.error().Text());
  std::string allow;
  for (const std::string& a : testkit::LocalAddresses()) allow += (allow.empty() ? "" : ",") + a;
  const std::string page = fmt::format("http://127.0.0.1:{}/wendle.html?allow={}", (*pages)->Port(), allow);

  char tmpl[] = "/tmp/zelk-runbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const fs::path root = tmpl;

  std::vector<double> ours, theirs;
  std::vector<long> hwm, idle, threads;
  for (int r = 0; r <= rounds; ++r) {
    Linked z = RunZelk((root / fmt::format("zelk{}", r)).string(), page);
    double byHand = RunByHand((root / fmt::format("hand{}", r)).string(), page);
    if (r == 0) continue;
    ours.push_back(z.ms);
    theirs.push_back(byHand);
    hwm.push_back(z.hwmKib);
    idle.push_back(z.idleRssKib);
    threads.push_back(z.threads);
  }
  Percentiles a = Of(ours), b = Of(theirs);
  auto maxOf = [](const std::vector<long>& v) { return v.empty() ? -1L : *std::max_element(v.begin(), v.end()); };
  fmt::print("default run until linked, chromium headless, {} rounds\n", rounds);
  fmt::print("  zelk --yes --plain --headless --page   median {:.1f} ms  p99 {:.1f} ms\n", a.median, a.p99);
  fmt::print("  chromium by hand until page loaded     median {:.1f} ms  p99 {:.1f} ms\n", b.median, b.p99);
  fmt::print("  ratio (zelk / by hand)                 {:.2f}\n", b.median > 0 ? a.median / b.median : 0.0);
  fmt::print("zelk process while linked and idle (worst round)\n");
  fmt::print("  peak RSS of its life   {:.1f} MiB\n", maxOf(hwm) / 1024.0);
  fmt::print("  RSS while idle         {:.1f} MiB\n", maxOf(idle) / 1024.0);
  fmt::print("  threads                {}\n", maxOf(threads));

  std::error_code ec;
  fs::remove_all(root, ec);
  loop::Shutdown(std::chrono::seconds(2));
  return 0;
}
