// The main road end to end: a page's tcp streams through `zelk attach` to
// servers on 127.0.0.1, against references measured in the same run.
//
//   (1) 64 MiB from the page to an echo server and back through one tcp
//       stream: the browser page (JavaScript page peer) and our C++ page peer
//   (2) the same bytes echoed over a bare data channel between the browser
//       page and our answerer (the reference for (1))
//   (3) 1,000 concurrent tcp streams over one link, 64 KiB each way: total
//       time, the zelk process's peak RSS and RSS per idle open stream
//   (4) OPEN -> OPENED latency of a tcp stream to a local listener against
//       a plain loopback connect()
//
//   mainroad_bench [--mib N] [--streams N] [--opens N] [--no-browser]
//                  [--zelk-env NAME=value]...
//
// --no-browser skips the browser figures ((1) page and (2)), for profiling;
// --zelk-env adds to the zelk processes' environment (MALLOC_ARENA_MAX=1).
//
// Every packet stays on this machine: the page forwards only candidates on
// this machine's own addresses, zelk and our stack gather on 127.0.0.1 only,
// and every server listens on 127.0.0.1. Every process started is ended.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "bench/common/run.h"
#include "bench/common/zelk.h"
#include "link/link.h"
#include "link/stream.h"
#include "rtc/api.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "signal/message.h"
#include "testkit/candidates.h"
#include "testkit/chromium.h"
#include "testkit/local_addresses.h"
#include "testkit/page.h"
#include "testkit/page_server.h"
#include "testkit/tcp_servers.h"
#include "testkit/timed_queue.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::bench {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Extra environment for every zelk process (--zelk-env), for profiling.
std::vector<std::string> zelkEnv;
constexpr size_t kChunk = 64 * 1024;
constexpr auto kRunTimeout = 900s;

std::string Ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "n/a"; }

json::value Must(base::Result<json::value> r, const std::string& what) {
  if (!r.ok()) Die(fmt::format("{}: {}", what, r.error().Text()));
  return std::move(*r);
}

// Resident memory of a process by kind of mapping, from /proc/<pid>/smaps,
// in KiB: thread stacks (anonymous 8 MiB mappings), the main heap, other
// anonymous memory (malloc's per-thread arenas, large allocations) and
// file-backed pages.
struct Rss {
  long stacks = 0, heap = 0, anon = 0, files = 0;
  long stackCount = 0;
};

Rss RssByKind(pid_t pid) {
  Rss out;
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::string line, name;
  long size = 0;
  while (std::getline(in, line)) {
    // Field lines begin "Name:"; mapping headers begin with an address range.
    size_t colon = line.find(':');
    size_t space = line.find(' ');
    bool header = colon == std::string::npos || (space != std::string::npos && colon > space);
    if (header) {
      // "start-end perms offset dev inode [name]"
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      size = 0;
      continue;
    }
    long kib = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    if (line.rfind("Size:", 0) == 0) {
      size = kib;
    } else if (line.rfind("Rss:", 0) == 0) {
      if (name == "[heap]") {
        out.heap += kib;
      } else if (name.empty() && size >= 8180 && size <= 8192) {
        out.stacks += kib;
        out.stackCount++;
      } else if (name.empty() || name[0] == '[') {
        out.anon += kib;
      } else {
        out.files += kib;
      }
    }
  }
  return out;
}

// The process group of this process's child named `comm` (0 if none).
pid_t ChildGroup(const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != comm) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    if (std::atol(ppid.c_str()) == ::getpid()) return static_cast<pid_t>(std::atol(pgrp.c_str()));
  }
  return 0;
}

std::unique_ptr<Attached> AttachOrDie() {
  auto a = AttachCpp(zelkEnv);
  if (!a.ok()) Die(a.error().Text());
  return std::move(*a);
}

void Detach(Attached& a) {
  if (!a.End()) Die("zelk left processes behind");
}

// (1) with our C++ page peer: seconds for `total` bytes out and back.
double EchoCpp(Attached& a, int port, size_t total) {
  base::Context bg;
  auto s = a.link->Open(bg, TcpPayload(port));
  if (!s.ok()) Die("open: " + s.error().Text());
  std::shared_ptr<link::Stream> stream = *s;
  std::vector<uint8_t> piece(1 << 20);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 131);
  auto t0 = Clock::now();
  std::jthread writer([&] {
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min(piece.size(), total - sent);
      if (auto r = stream->Write(std::span(piece.data(), n)); r.err) Die("write: " + r.err.Text());
      sent += n;
    }
    if (base::Error err = stream->CloseWrite()) Die("end: " + err.Text());
  });
  size_t received = 0;
  auto r = stream->WriteTo([&](std::span<const uint8_t> chunk) {
    received += chunk.size();
    return base::Error();
  });
  writer.join();
  double seconds = Seconds(Clock::now() - t0);
  if (r.err) Die("read: " + r.err.Text());
  if (received != total) Die(fmt::format("echo returned {} of {} bytes", received, total));
  return seconds;
}

// The same bytes split over `n` streams at once: when this is much faster
// than one stream, the single stream is held back by its credit window
// rather than by the node's or the transport's throughput.
double EchoCppSplit(Attached& a, int port, size_t total, int n) {
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < n; ++i) runs.emplace_back([&] { EchoCpp(a, port, total / n); });
  }
  return Seconds(Clock::now() - t0);
}

// The browser page, with the page peer (tab "mainroad") and the data-channel
// benchmark's page (tab "bench").
struct Browser {
  std::unique_ptr<testkit::PageServer> pages;
  std::unique_ptr<testkit::Chromium> chromium;
  std::unique_ptr<testkit::Page> peer;
  std::unique_ptr<testkit::Page> bench;
};

std::unique_ptr<testkit::Page> OpenTab(Browser& b, const std::string& path) {
  testkit::PageOptions options;
  options.bindings = {"zelkSignal"};
  options.log = [](const std::string& line) { fprintf(stderr, "page %s\n", line.c_str()); };
  auto page = b.chromium->OpenPage(b.pages->Url(path), options);
  if (!page.ok()) Die("open " + path + ": " + page.error().Text());
  json::array addresses;
  for (const std::string& a : testkit::LocalAddresses()) addresses.push_back(json::value(a));
  Must((*page)->Call("allowAddresses", {addresses}), "allow addresses");
  return std::move(*page);
}

Browser StartBrowser() {
  if (!testkit::ChromiumInstalled()) Die("chromium is not installed (tools/install-deps installs it)");
  Browser b;
  auto server = testkit::PageServer::Start(ZELK_SOURCE_DIR);
  if (!server.ok()) Die(server.error().Text());
  b.pages = std::move(*server);
  auto chromium = testkit::Chromium::Start();
  if (!chromium.ok()) Die(chromium.error().Text());
  b.chromium = std::move(*chromium);
  b.peer = OpenTab(b, "bench/mainroad/pages/mainroad.html");
  b.bench = OpenTab(b, "bench/rtc/pages/bench.html");
  return b;
}

std::unique_ptr<PageAttached> AttachPageOrDie(testkit::Page& page) {
  auto a = AttachPage(page, zelkEnv);
  if (!a.ok()) Die(a.error().Text());
  return std::move(*a);
}

void Detach(PageAttached& a) {
  if (!a.End()) Die("zelk left processes behind");
}

// (1) with the browser page: seconds for `total` bytes out and back,
// measured inside the page from its first write to the node's END.
double EchoPage(testkit::Page& page, int port, size_t total) {
  json::value opened = Must(page.Call("openTcp", {"127.0.0.1", port}), "open");
  if (!opened.as_object().contains("id")) Die("open refused: " + json::serialize(opened));
  int64_t id = opened.at("id").as_int64();
  json::value r = Must(page.Call("echoRoundTrip", {id, total}, kRunTimeout), "page round trip");
  if (r.at("received").to_number<int64_t>() != static_cast<int64_t>(total)) {
    Die("page got back " + json::serialize(r.at("received")) + " bytes");
  }
  return r.at("ms").to_number<double>() / 1000;
}

// (2): the bench page offers one data channel "bulk" to our answerer, which
// sends every message straight back. Seconds for `total` bytes out and back.
double EchoDataChannel(testkit::Page& page, size_t total) {
  rtc::Settings settings;
  settings.loopbackOnly = true;
  auto api = rtc::NewAPI(settings);
  std::string offer(Must(page.Call("startOffer"), "start offer").as_string());
  auto arrived = std::make_shared<testkit::TimedQueue<std::shared_ptr<rtc::DataChannel>>>();
  auto candidates = std::make_shared<testkit::TimedQueue<rtc::IceCandidateInit>>();
  rtc::PeerConnectionCallbacks callbacks;
  callbacks.onIceCandidate = [candidates](std::optional<rtc::IceCandidateInit> c) {
    if (c) candidates->Push(*c);
  };
  callbacks.onDataChannel = [arrived](std::shared_ptr<rtc::DataChannel> ch) {
    std::weak_ptr<rtc::DataChannel> weak = ch;
    ch->OnMessage([weak](rtc::Message m) {
      if (auto c = weak.lock()) {
        if (base::Error err = c->Send(m.data)) Die("echo: " + err.Text());
      }
    });
    arrived->Push(ch);
  };
  auto pc = rtc::PeerConnection::New(*api, {}, callbacks);
  if (!pc.ok()) Die("peer connection: " + pc.error().Text());
  if (base::Error err = (*pc)->SetRemoteDescription({rtc::SdpType::kOffer, offer})) Die("offer: " + err.Text());
  auto answer = (*pc)->CreateAnswer();
  if (!answer.ok()) Die("answer: " + answer.error().Text());
  if (base::Error err = (*pc)->SetLocalDescription(*answer)) Die("answer: " + err.Text());
  Must(page.Call("applyAnswer", {answer->sdp}), "apply answer");
  std::jthread pump([&page, pc = *pc, candidates](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto signal = page.Binding("zelkSignal")->Pop(20ms)) {
        if (auto init = testkit::CandidateFromPage(*signal); init.ok()) (void)pc->AddIceCandidate(*init);
      }
      while (auto c = candidates->TryPop()) {
        (void)page.Call("addCandidate", {testkit::CandidateToPage(*c)});
      }
    }
  });
  auto bulk = arrived->Pop(30s);
  if (!bulk) Die("the page's channel did not open within 30s");
  Must(page.Call("waitOpen", {}, 30s), "channel open");
  Must(page.Call("expectBulk", {total}), "expect");
  auto t0 = Clock::now();
  Must(page.Call("sendBulk", {total, kChunk}, kRunTimeout), "page send");
  json::value got = Must(page.Call("waitBulk", {}, kRunTimeout), "page receive");
  double seconds = Seconds(Clock::now() - t0);
  if (got.to_number<int64_t>() < static_cast<int64_t>(total)) Die("echo over the data channel came back short");
  pump = {};
  (void)page.Call("closePeer");
  (*pc)->Close();
  return seconds;
}

// (3) `count` streams at once, each 64 KiB out and back and then held open
// and idle while the zelk process's memory is read.
void ManyStreams(int port, int count) {
  auto a = AttachOrDie();
  pid_t pid = a->proc->pid();
  std::this_thread::sleep_for(500ms);
  long baseRss = Status(pid, "VmRSS");
  long baseThreads = Threads(pid);
  Rss baseKinds = RssByKind(pid);

  constexpr size_t kEach = 64 * 1024;
  std::vector<uint8_t> data(kEach);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0, failed = 0, shared = 0;
  bool release = false;
  std::string firstError;
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(mu);
    if (firstError.empty()) firstError = what;
    failed++;
    finished++;
    cv.notify_all();
  };
  auto t0 = Clock::now();
  Clock::time_point allBack;
  std::vector<std::jthread> workers;
  workers.reserve(count);
  for (int i = 0; i < count; ++i) {
    workers.emplace_back([&] {
      base::Context bg;
      auto s = a->link->Open(bg, TcpPayload(port));
      if (!s.ok()) return fail("open: " + s.error().Text());
      std::shared_ptr<link::Stream> stream = *s;
      if (auto r = stream->Write(std::span(data)); r.err) return fail("write: " + r.err.Text());
      std::vector<uint8_t> buf(kEach);
      for (size_t got = 0; got < kEach;) {
        auto r = stream->Read(std::span(buf.data() + got, kEach - got));
        got += r.n;
        if (r.err && got < kEach) return fail("read: " + r.err.Text());
      }
      {
        std::unique_lock lock(mu);
        if (stream->Shared()) shared++;
        if (++finished == count) {
          allBack = Clock::now();
          cv.notify_all();
        }
        cv.wait(lock, [&] { return release; });
      }
      (void)stream->CloseWrite();
      for (;;) {
        auto r = stream->Read(buf);
        if (r.err) break;
      }
    });
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kRunTimeout, [&] { return finished == count; })) {
      Die(fmt::format("only {} of {} streams came back within {}s", finished, count, kRunTimeout.count()));
    }
  }
  if (failed) allBack = Clock::now();
  // Let the transfers' buffers settle before reading the idle figure.
  std::this_thread::sleep_for(1s);
  long idleRss = Status(pid, "VmRSS");
  long idleThreads = Threads(pid);
  Rss idleKinds = RssByKind(pid);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  workers.clear();
  std::this_thread::sleep_for(500ms);
  long afterRss = Status(pid, "VmRSS");
  // The kernel folds per-thread RSS counts in lazily, so VmHWM can lag a
  // VmRSS read earlier.
  long peak = std::max({Status(pid, "VmHWM"), idleRss, afterRss});
  int open = count - failed;

  printf("(3)  %d concurrent tcp streams over one link, 64 KiB each way:\n", count);
  printf("       total time %.2f s; %d came back, %d failed%s%s\n", Seconds(allBack - t0), open, failed,
         firstError.empty() ? "" : "; first failure: ", firstError.c_str());
  printf("       %d on channels of their own, %d on the shared control channel\n", open - shared, shared);
  printf(
      "       zelk RSS: link up %ld KiB, %d streams open and idle %ld KiB, after they closed %ld KiB, peak %ld KiB\n",
      baseRss, open, idleRss, afterRss, peak);
  printf("       zelk threads: link up %ld, streams open %ld\n", baseThreads, idleThreads);
  auto per = [open](long a, long b) { return open > 0 ? static_cast<double>(b - a) / open : 0.0; };
  printf(
      "       growth per idle open stream by kind: thread stacks %.1f KiB (%ld stacks more), main heap %.1f KiB, "
      "other anonymous (malloc arenas, large blocks) %.1f KiB, files %.1f KiB\n",
      per(baseKinds.stacks, idleKinds.stacks), idleKinds.stackCount - baseKinds.stackCount,
      per(baseKinds.heap, idleKinds.heap), per(baseKinds.anon, idleKinds.anon), per(baseKinds.files, idleKinds.files));
  double perStream = open > 0 ? static_cast<double>(idleRss - baseRss) / open : 0;
  printf("       RSS per idle open stream: %.1f KiB (goal < 64 KiB: %s)\n", perStream,
         perStream < 64 ? "met" : "missed");
  fflush(stdout);
  Detach(*a);
}

// The reference for (4): socket, connect and close on loopback.
std::vector<double> ConnectLatencies(int port, int n) {
  std::vector<double> out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect to the listener failed");
    out.push_back(Seconds(Clock::now() - t0) * 1000);
    ::close(fd);
  }
  return out;
}

// (4) with our C++ page peer: each open until its OPENED, then a reset.
std::vector<double> OpenLatencies(link::Link& l, int port, int n, bool shared) {
  std::vector<double> out;
  base::Context bg;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto s = l.Open(bg, TcpPayload(port), shared);
    if (!s.ok()) Die("open: " + s.error().Text());
    out.push_back(Seconds(Clock::now() - t0) * 1000);
    (void)(*s)->Reset("ECONNRESET");
  }
  return out;
}

// Parts of (4): the link's own round trip, as an OPEN of a kind the node
// has no handler for (refused at once, no task and no dial), and a one-byte
// echo on an open stream (frames both ways, the pipe's threads and the
// server).
std::vector<double> RefusedLatencies(link::Link& l, int n) {
  std::vector<double> out;
  base::Context bg;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto s = l.Open(bg, R"({"kind":"no-such-kind"})");
    if (s.ok()) Die("the node accepted a stream of an unknown kind");
    out.push_back(Seconds(Clock::now() - t0) * 1000);
  }
  return out;
}

std::vector<double> ByteEchoLatencies(link::Link& l, int port, int n) {
  base::Context bg;
  auto s = l.Open(bg, TcpPayload(port));
  if (!s.ok()) Die("open: " + s.error().Text());
  std::vector<double> out;
  uint8_t byte = 'x';
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (auto w = (*s)->Write(std::span(&byte, 1)); w.err) Die("write: " + w.err.Text());
    if (auto r = (*s)->Read(std::span(&byte, 1)); r.n != 1) Die("read: " + r.err.Text());
    out.push_back(Seconds(Clock::now() - t0) * 1000);
  }
  (void)(*s)->Reset("ECONNRESET");
  return out;
}

void PrintLatency(const char* name, const Percentiles& p, const Percentiles& ref) {
  printf("%-48s median %7.3f ms  p99 %7.3f ms  ratio to connect(): median %s  p99 %s\n", name, p.median, p.p99,
         Ratio(p.median, ref.median).c_str(), Ratio(p.p99, ref.p99).c_str());
}

int Main(int argc, char** argv) {
  size_t mib = 64;
  int streams = 1000, opens = 500;
  bool browser = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--streams") == 0 && i + 1 < argc) {
      streams = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--opens") == 0 && i + 1 < argc) {
      opens = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--zelk-env") == 0 && i + 1 < argc) {
      zelkEnv.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-browser") == 0) {
      browser = false;
    } else {
      fprintf(stderr,
              "usage: mainroad_bench [--mib N] [--streams N] [--opens N] [--no-browser] [--zelk-env NAME=value]...\n");
      return 2;
    }
  }
  if (mib == 0 || streams <= 0 || opens <= 0) Die("--mib, --streams and --opens must be positive");
  if (::access(ZelkBinary().c_str(), X_OK) != 0) Die(ZelkBinary() + " is not built");
  // Relaying to a zelk that has exited must fail the run, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  const size_t total = mib << 20;
  auto server = testkit::EchoServer::Start();
  if (!server.ok()) Die(server.error().Text());
  testkit::EchoServer& echo = **server;

  printf("main road: %zu MiB out and back through one tcp stream to an echo server on 127.0.0.1\n", mib);
  fflush(stdout);
  double pageSeconds = 0, channelSeconds = 0;
  std::optional<Browser> b;
  if (browser) {
    b = StartBrowser();
    pid_t browserGroup = ChildGroup("chromium");
    auto pa = AttachPageOrDie(*b->peer);
    double browserCpu0 = GroupCpuSeconds(browserGroup), zelkCpu0 = GroupCpuSeconds(pa->proc->pid());
    pageSeconds = EchoPage(*b->peer, echo.port(), total);
    printf("(1)  browser page -> zelk tcp stream -> echo:   %8.1f MiB/s  %6.2f s  CPU: browser %.2f s, zelk %.2f s\n",
           Mib(total) / pageSeconds, pageSeconds, GroupCpuSeconds(browserGroup) - browserCpu0,
           GroupCpuSeconds(pa->proc->pid()) - zelkCpu0);
    fflush(stdout);
    json::value split =
        Must(b->peer->Call("echoSplit", {"127.0.0.1", echo.port(), total, 4}, kRunTimeout), "page split round trip");
    double splitSeconds = split.at("ms").to_number<double>() / 1000;
    printf("(1)  the same bytes over 4 streams at once:     %8.1f MiB/s  %6.2f s\n", Mib(total) / splitSeconds,
           splitSeconds);
    fflush(stdout);
    Detach(*pa);
    double browserCpu1 = GroupCpuSeconds(browserGroup);
    channelSeconds = EchoDataChannel(*b->bench, total);
    printf("(2)  browser page -> bare data channel echo:    %8.1f MiB/s  %6.2f s  CPU: browser %.2f s\n",
           Mib(total) / channelSeconds, channelSeconds, GroupCpuSeconds(browserGroup) - browserCpu1);
    fflush(stdout);
  }
  auto a = AttachOrDie();
  double cppSeconds = EchoCpp(*a, echo.port(), total);
  printf("(1c) C++ page peer -> zelk tcp stream -> echo:  %8.1f MiB/s  %6.2f s\n", Mib(total) / cppSeconds, cppSeconds);
  double splitSeconds = EchoCppSplit(*a, echo.port(), total, 4);
  printf("(1c) the same bytes over 4 streams at once:     %8.1f MiB/s  %6.2f s\n", Mib(total) / splitSeconds,
         splitSeconds);
  if (browser) {
    double ratio = channelSeconds / pageSeconds;
    printf("ratio (1)/(2): %.2f (goal >= 0.9: %s); (1c)/(2): %.2f\n", ratio, ratio >= 0.9 ? "met" : "missed",
           channelSeconds / cppSeconds);
  }
  fflush(stdout);

  // (4) before (3), on a link that has carried one stream only.
  std::vector<double> reference = ConnectLatencies(echo.port(), opens);
  Percentiles ref = Of(reference);
  Percentiles own = Of(OpenLatencies(*a->link, echo.port(), opens, false));
  Percentiles onShared = Of(OpenLatencies(*a->link, echo.port(), opens, true));
  printf("(4)  OPEN -> OPENED of a tcp stream to a listener on 127.0.0.1, %d opens each:\n", opens);
  PrintLatency("     plain connect() on loopback:", ref, ref);
  PrintLatency("     C++ page peer, channel of its own:", own, ref);
  PrintLatency("     C++ page peer, shared control channel:", onShared, ref);
  PrintLatency("     C++ page peer, refused unknown kind:", Of(RefusedLatencies(*a->link, opens)), ref);
  PrintLatency("     C++ page peer, one-byte echo on a stream:", Of(ByteEchoLatencies(*a->link, echo.port(), opens)),
               ref);
  fflush(stdout);
  Detach(*a);
  if (browser) {
    auto pa = AttachPageOrDie(*b->peer);
    json::value ms = Must(b->peer->Call("openLatencies", {"127.0.0.1", echo.port(), opens}, kRunTimeout), "page opens");
    PrintLatency("     browser page, channel of its own:", Of(json::value_to<std::vector<double>>(ms)), ref);
    json::value sharedMs =
        Must(b->peer->Call("openLatencies", {"127.0.0.1", echo.port(), opens, true}, kRunTimeout), "page opens");
    PrintLatency("     browser page, shared control channel:", Of(json::value_to<std::vector<double>>(sharedMs)), ref);
    fflush(stdout);
    Detach(*pa);
    b.reset();
  }

  ManyStreams(echo.port(), streams);
  return 0;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) { return zelk::bench::Main(argc, argv); }
