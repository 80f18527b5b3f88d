// How long endpoint discovery takes for five live DevTools endpoints and one
// dead port, against the same six probed by hand: one curl process per
// endpoint, all started at once, each fetching /json/version and /json/list
// (what discovery fetches), with the same 1 s limit.
//
//   discovery_bench [--rounds N]
//
// The endpoints are small HTTP servers on 127.0.0.1 serving a version
// document and a target list; the dead port is one that was just free.
// Discovery is confined to the six ports (ZELK_DISCOVERY), so the machine's
// own browsers and folders play no part.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/group.h"
#include "bench/common/run.h"
#include "browser/discover.h"
#include "loop/loop.h"
#include "testkit/page_server.h"
#include "testkit/tcp_servers.h"

extern char** environ;

namespace zelk::bench {
namespace {

namespace fs = std::filesystem;

struct Endpoint {
  fs::path root;
  std::unique_ptr<testkit::PageServer> server;
};

std::unique_ptr<Endpoint> StartEndpoint(int i) {
  auto e = std::make_unique<Endpoint>();
  char tmpl[] = "/tmp/zelk-discobench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  e->root = tmpl;
  auto server = testkit::PageServer::Start(e->root.string());
  if (!server.ok()) Die("start endpoint: " + server.error().Text());
  e->server = std::move(*server);
  fs::create_directories(e->root / "json");
  std::ofstream(e->root / "json/version") << fmt::format(
      R"({{"Browser":"Chrome/130.0.{}","User-Agent":"Mozilla/5.0 Chrome/130.0","webSocketDebuggerUrl":"ws://127.0.0.1:{}/devtools/browser/B{}"}})",
      i, e->server->Port(), i);
  std::ofstream(e->root / "json/list") << R"([{"id":"A","type":"page","url":"https://example.test/","title":"x"}])";
  return e;
}

// Runs the command and waits for it; false when it could not start.
bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return true;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) {
  using namespace zelk;
  using namespace zelk::bench;
  int rounds = RoundsFlag(argc, argv, 30);
  ::setenv("ZELK_DISCOVERY", "1", 1);

  std::vector<std::unique_ptr<Endpoint>> live;
  std::vector<int> ports;
  for (int i = 0; i < 5; ++i) {
    live.push_back(StartEndpoint(i));
    ports.push_back(live.back()->server->Port());
  }
  ports.push_back(testkit::FreePort());

  browser::Options opts;
  opts.ProbePorts = ports;
  opts.Timeout = std::chrono::seconds(1);

  std::string script;
  for (int p : ports) {
    script += fmt::format(
        "curl -s -m 1 -o /dev/null -o /dev/null http://127.0.0.1:{0}/json/version http://127.0.0.1:{0}/json/list & ",
        p);
  }
  script += "wait";

  // One warm-up of each, then alternate so both see the same machine load.
  auto first = loop::BlockOn(browser::DiscoverEndpoints(base::Context::Background(), opts));
  if (first.endpoints.size() != 5) Die(fmt::format("discovery found {} endpoints, want 5", first.endpoints.size()));
  if (!Run({"sh", "-c", script})) Die("cannot run sh and curl");

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto d = loop::BlockOn(browser::DiscoverEndpoints(base::Context::Background(), opts));
    ours.push_back(Ms(Clock::now() - t0));
    if (d.endpoints.size() != 5) Die("an endpoint went missing during the run");
    t0 = Clock::now();
    Run({"sh", "-c", script});
    theirs.push_back(Ms(Clock::now() - t0));
  }
  Percentiles a = Of(ours), b = Of(theirs);
  fmt::print("discovery, 5 live + 1 dead endpoints, {} rounds\n", rounds);
  fmt::print("  zelk DiscoverEndpoints   median {:.2f} ms  p99 {:.2f} ms\n", a.median, a.p99);
  fmt::print("  curl x6 in parallel      median {:.2f} ms  p99 {:.2f} ms\n", b.median, b.p99);
  fmt::print("  ratio (zelk / curl)      {:.2f}\n", b.median > 0 ? a.median / b.median : 0.0);

  for (auto& e : live) {
    e->server->Stop();
    std::error_code ec;
    fs::remove_all(e->root, ec);
  }
  loop::Shutdown(std::chrono::seconds(2));
  return 0;
}
