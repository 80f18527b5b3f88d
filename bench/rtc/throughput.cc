// Bulk throughput over one data channel: 64 MiB in 64 KiB messages, paced on
// bufferedAmount, measured in one run over three paths:
//   (1) the browser page and our answerer, page -> ours and ours -> page
//   (2) two peer connections inside one browser page (the reference)
//   (3) our offerer and our answerer in this process
//   (4) the same through a TURN server (coturn) on this machine, relayed
//       candidates only
//   (5) the browser page's JavaScript page peer through a zelk tcp stream
//       to an echo server and back (`zelk attach`), against min((1a), (1b))
//   (6) the page's bytes echoed by our answerer over one bare data channel:
//       both directions at once, as in (5), without the link or zelk
// and printed as MiB/s, with the CPU time this process spent (getrusage),
// the browser's CPU per MiB moved and its busiest threads, and the ratios
// to (2).
//
//   rtc_throughput [--mib N] [--ours-only | --echo-only | --page-only]
//                  [--idle SECONDS] [--packet-size N] [--datagram-size N]
//
// After (3) its pair stays linked and idle for --idle seconds (default 10,
// 0: not measured) and the CPU it spent meanwhile is printed as (3i).
// --ours-only runs path (3) alone, without the browser (for profiling);
// --echo-only runs (1), (5) and (6) alone; --page-only runs (2) and (1)
// alone, with (1)'s ratios. --packet-size and --datagram-size set our
// answerer's SCTP path MTU (Settings::sctpLocalPathMtu) and UDP datagrams to
// the page (on this machine; 0 datagram size: one record per datagram), to
// find what the browser accepts and what each costs it; our stack's lines on
// standard error tell whether a loss put it back to the standard size.
//
// Every packet stays on this machine: candidates are limited to its own
// addresses, our side gathers on 127.0.0.1 only.

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common/proc.h"
#include "bench/common/zelk.h"
#include "rtc/api.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/testing/turn_server.h"
#include "testkit/candidates.h"
#include "testkit/chromium.h"
#include "testkit/local_addresses.h"
#include "testkit/page_server.h"
#include "testkit/tcp_servers.h"
#include "testkit/timed_queue.h"
#include "zelk_paths.h"

namespace zelk::rtc {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kHighWater = 8u << 20;
constexpr size_t kLowWater = 2u << 20;
constexpr auto kRunTimeout = 300s;

// How long (3)'s pair stays linked and idle after its run, to measure what
// an idle link costs (--idle N).
std::chrono::seconds idleFor = 10s;
// Its share of a core over that time, once measured.
std::optional<double> idleCores;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "rtc_throughput: %s\n", what.c_str());
  std::exit(1);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU time of this process's threads alive now, to the nanosecond (the
// scheduler's own count): getrusage's tick-sampled figure is too coarse for
// threads that wake for microseconds a few times a second.
double ThreadCpuSeconds() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// Machine-wide UDP datagrams received and dropped for a full receive buffer
// (IPv4 and IPv6): drops make SCTP retransmit and shrink its window.
struct Udp {
  long long received = 0;
  long long dropped = 0;
};

Udp UdpCounters() {
  Udp out;
  std::ifstream snmp("/proc/net/snmp");
  std::string line;
  bool header = true;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line.substr(5));
    long long v[5] = {};
    for (long long& x : v) fields >> x;
    out.received += v[0];  // InDatagrams
    out.dropped += v[4];   // RcvbufErrors
  }
  std::ifstream snmp6("/proc/net/snmp6");
  std::string name;
  long long value;
  while (snmp6 >> name >> value) {
    if (name == "Udp6InDatagrams") out.received += value;
    if (name == "Udp6RcvbufErrors") out.dropped += value;
  }
  return out;
}

// Socket inodes of the processes in process group `group` (0: this process).
std::set<unsigned long> SocketInodes(pid_t group) {
  std::set<unsigned long> out;
  auto scan = [&out](const std::string& fdDir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
      std::error_code lec;
      std::string target = std::filesystem::read_symlink(e.path(), lec).string();
      if (!lec && target.rfind("socket:[", 0) == 0) out.insert(std::stoul(target.substr(8)));
    }
  };
  if (group == 0) {
    scan("/proc/self/fd");
    return out;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (getpgid(pid) == group) scan(e.path().string() + "/fd");
  }
  return out;
}

// Datagrams dropped so far for a full receive buffer on the UDP sockets of
// process group `group` (0: this process), counted per socket by the kernel.
long long SocketDrops(pid_t group) {
  std::set<unsigned long> inodes = SocketInodes(group);
  long long drops = 0;
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string field[13];
      for (auto& x : field) f >> x;
      if (field[12].empty()) continue;
      if (inodes.count(std::stoul(field[9]))) drops += std::stoll(field[12]);
    }
  }
  return drops;
}

pid_t browserGroup = -1;  // the benchmark's browser, once started

struct Figure {
  double mibps = 0;
  double seconds = 0;
  double cpu = 0;              // this process
  Udp udp;                     // during the run, whole machine
  long long browserDrops = 0;  // at the browser's sockets (those still open)
  long long ourDrops = 0;      // at ours
  double browserCpu = 0;       // every process of the browser
  // The browser threads that spent the most CPU during the run, busiest
  // first ("process/thread", seconds).
  std::vector<std::pair<std::string, double>> browserThreads;
};

// CPU seconds by browser thread, as bench::GroupThreadCpuSeconds.
std::map<std::string, double> BrowserThreads() {
  return browserGroup > 0 ? bench::GroupThreadCpuSeconds(browserGroup) : std::map<std::string, double>{};
}

std::vector<std::pair<std::string, double>> Busiest(const std::map<std::string, double>& before,
                                                    const std::map<std::string, double>& after, size_t n) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [name, cpu] : after) {
    auto it = before.find(name);
    double d = cpu - (it == before.end() ? 0 : it->second);
    if (d > 0) out.emplace_back(name, d);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > n) out.resize(n);
  return out;
}

// Wall and CPU time around `run`.
template <class F>
Figure Measure(size_t bytes, F&& run) {
  double cpu0 = CpuSeconds();
  Udp udp0 = UdpCounters();
  long long browser0 = browserGroup > 0 ? SocketDrops(browserGroup) : 0;
  long long ours0 = SocketDrops(0);
  auto threads0 = BrowserThreads();
  auto t0 = Clock::now();
  run();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Udp udp1 = UdpCounters();
  long long browser1 = browserGroup > 0 ? SocketDrops(browserGroup) : 0;
  auto threads1 = BrowserThreads();
  Figure f{bytes / (1024.0 * 1024.0) / seconds,
           seconds,
           CpuSeconds() - cpu0,
           {udp1.received - udp0.received, udp1.dropped - udp0.dropped},
           browser1 - browser0,
           SocketDrops(0) - ours0};
  for (const auto& [name, cpu] : Busiest(threads0, threads1, SIZE_MAX)) f.browserCpu += cpu;
  f.browserThreads = Busiest(threads0, threads1, 4);
  return f;
}

void Print(const char* name, const Figure& f) {
  double mib = f.mibps * f.seconds;
  printf(
      "%-36s %8.1f MiB/s  %6.2f s  our CPU %5.2f s (%.2f cores, %.1f ms/MiB)  UDP in %lld, dropped %lld (browser "
      "%lld, ours %lld)\n",
      name, f.mibps, f.seconds, f.cpu, f.cpu / f.seconds, 1000 * f.cpu / mib, f.udp.received, f.udp.dropped,
      f.browserDrops, f.ourDrops);
  if (!f.browserThreads.empty()) {
    std::string busiest;
    for (const auto& [thread, cpu] : f.browserThreads) {
      busiest += fmt::format("{}{} {:.2f} s", busiest.empty() ? "" : ", ", thread, cpu);
    }
    printf("     browser CPU %.2f s (%.2f cores, %.1f ms per MiB); busiest: %s\n", f.browserCpu,
           f.browserCpu / f.seconds, 1000 * f.browserCpu / mib, busiest.c_str());
  }
  fflush(stdout);
}

// Counts bytes arriving on a channel and wakes a waiter at a target.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;

  void Add(size_t n) {
    {
      std::lock_guard lock(mu);
      received += n;
    }
    cv.notify_all();
  }
  void WaitFor(size_t total) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kRunTimeout, [&] { return received >= total; })) {
      Die(fmt::format("only {} of {} bytes arrived within {}s", received, total, kRunTimeout.count()));
    }
  }
};

// Sends `total` bytes in kChunk messages, keeping at most kHighWater queued.
void SendPaced(DataChannel& channel, size_t total) {
  std::vector<uint8_t> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i);
  std::mutex mu;
  std::condition_variable cv;
  channel.SetBufferedAmountLowThreshold(kLowWater);
  channel.OnBufferedAmountLow([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  size_t sent = 0;
  auto deadline = Clock::now() + kRunTimeout;
  while (sent < total) {
    while (sent < total && channel.bufferedAmount() < kHighWater) {
      size_t n = std::min(kChunk, total - sent);
      if (base::Error err = channel.Send({chunk.data(), n})) Die("send: " + err.Text());
      sent += n;
    }
    if (sent >= total) break;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 50ms, [&] { return channel.bufferedAmount() <= kLowWater; });
    if (Clock::now() > deadline) Die("sending stalled");
  }
  channel.OnBufferedAmountLow({});
}

json::value Must(base::Result<json::value> r, const char* what) {
  if (!r.ok()) Die(fmt::format("{}: {}", what, r.error().Text()));
  return std::move(*r);
}

// Runs the page's offer against our answerer; returns our end of "bulk".
struct PageLink {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> bulk;
  std::jthread pump;
};

// `wire` sets up our end of the channel before it is handed out.
void ConnectPage(API& api, testkit::Page& page, const std::function<void(const std::shared_ptr<DataChannel>&)>& wire,
                 PageLink& link) {
  std::string offer(Must(page.Call("startOffer"), "start offer").as_string());
  auto arrived = std::make_shared<testkit::TimedQueue<std::shared_ptr<DataChannel>>>();
  auto candidates = std::make_shared<testkit::TimedQueue<IceCandidateInit>>();
  PeerConnectionCallbacks callbacks;
  callbacks.onIceCandidate = [candidates](std::optional<IceCandidateInit> c) {
    if (c) candidates->Push(*c);
  };
  callbacks.onDataChannel = [arrived, wire](std::shared_ptr<DataChannel> ch) {
    wire(ch);
    arrived->Push(ch);
  };
  auto pc = PeerConnection::New(api, {}, callbacks);
  if (!pc.ok()) Die("peer connection: " + pc.error().Text());
  link.pc = *pc;
  if (base::Error err = link.pc->SetRemoteDescription({SdpType::kOffer, offer})) Die("offer: " + err.Text());
  auto answer = link.pc->CreateAnswer();
  if (!answer.ok()) Die("answer: " + answer.error().Text());
  if (base::Error err = link.pc->SetLocalDescription(*answer)) Die("answer: " + err.Text());
  Must(page.Call("applyAnswer", {answer->sdp}), "apply answer");
  link.pump = std::jthread([&page, pc = link.pc, candidates](std::stop_token stop) {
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
  link.bulk = *bulk;
}

// Hands candidates to a peer connection once its remote description is set
// (earlier ones are refused there).
struct Trickle {
  std::mutex mu;
  std::shared_ptr<PeerConnection> to;
  bool ready = false;
  std::vector<IceCandidateInit> pending;

  void Add(const IceCandidateInit& c) {
    {
      std::lock_guard lock(mu);
      if (!ready) {
        pending.push_back(c);
        return;
      }
    }
    if (base::Error err = to->AddIceCandidate(c)) Die("add candidate: " + err.Text());
  }
  void Ready() {
    std::vector<IceCandidateInit> queued;
    {
      std::lock_guard lock(mu);
      ready = true;
      queued.swap(pending);
    }
    for (const IceCandidateInit& c : queued) {
      if (base::Error err = to->AddIceCandidate(c)) Die("add candidate: " + err.Text());
    }
  }
};

// Our offerer and answerer, each on its own API (threads), in this process;
// with `relay` only through that TURN server (relayed candidates alone).
Figure OursToOurs(size_t total, const testing::TurnServer* relay = nullptr) {
  Settings settings;
  settings.loopbackOnly = true;
  auto offerApi = NewAPI(settings);
  auto answerApi = NewAPI(settings);
  Counter counter;
  testkit::TimedQueue<std::shared_ptr<DataChannel>> arrived;
  Configuration configuration;
  if (relay != nullptr) {
    configuration.iceServers.push_back({{relay->TurnUdpUrl()}, relay->options().user, relay->options().password});
  }
  auto a = PeerConnection::New(*answerApi, configuration);
  auto o = PeerConnection::New(*offerApi, configuration);
  if (!a.ok() || !o.ok()) Die("peer connection");
  std::shared_ptr<PeerConnection> answerer = *a, offerer = *o;
  Trickle toAnswerer{.to = answerer}, toOfferer{.to = offerer};
  answerer->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    ch->OnMessage([&counter](Message m) { counter.Add(m.data.size()); });
    arrived.Push(ch);
  });
  auto wanted = [relay](const IceCandidateInit& c) {
    return relay == nullptr || c.candidate.find(" typ relay") != std::string::npos;
  };
  answerer->OnIceCandidate([&](std::optional<IceCandidateInit> c) {
    if (c && wanted(*c)) toOfferer.Add(*c);
  });
  offerer->OnIceCandidate([&](std::optional<IceCandidateInit> c) {
    if (c && wanted(*c)) toAnswerer.Add(*c);
  });

  auto channel = offerer->CreateDataChannel("bulk");
  if (!channel.ok()) Die("channel: " + channel.error().Text());
  std::atomic<bool> open{false};
  (*channel)->OnOpen([&] { open = true; });
  auto offer = offerer->CreateOffer();
  if (!offer.ok()) Die("offer: " + offer.error().Text());
  if (base::Error err = offerer->SetLocalDescription(*offer)) Die("offer: " + err.Text());
  if (base::Error err = answerer->SetRemoteDescription(*offer)) Die("offer: " + err.Text());
  toAnswerer.Ready();
  auto answer = answerer->CreateAnswer();
  if (!answer.ok()) Die("answer: " + answer.error().Text());
  if (base::Error err = answerer->SetLocalDescription(*answer)) Die("answer: " + err.Text());
  if (base::Error err = offerer->SetRemoteDescription(*answer)) Die("answer: " + err.Text());
  toOfferer.Ready();
  if (!arrived.Pop(30s)) Die("our channel did not reach the answerer within 30s");
  for (auto deadline = Clock::now() + 30s; !open && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
  if (!open) Die("our channel did not open within 30s");

  Figure f = Measure(total, [&] {
    SendPaced(**channel, total);
    counter.WaitFor(total);
  });
  if (relay == nullptr && idleFor.count() > 0) {
    // The run's tail (the last acknowledgements, buffers let go, the fine
    // timer tick) takes a few seconds to settle.
    std::this_thread::sleep_for(3s);
    double cpu0 = ThreadCpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(idleFor);
    idleCores = (ThreadCpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
    printf(
        "(3i) our offerer and answerer linked, idle %llds: %.3f%% of a core (this process, both peers; "
        "%.3f%% each)\n",
        static_cast<long long>(idleFor.count()), *idleCores * 100, *idleCores * 50);
  }
  offerer->OnIceCandidate({});
  answerer->OnIceCandidate({});
  offerer->Close();
  answerer->Close();
  return f;
}

// (5): `tab` runs the JavaScript page peer (bench/mainroad/pages), linked
// with a `zelk attach` process; `total` bytes go out through one tcp stream
// to an echo server on 127.0.0.1 and come back. Measured from the page's
// first write to the node's END; prints the stream's frame counts.
Figure EchoThroughZelk(testkit::Page* tab, size_t total, const std::vector<std::string>& env = {}) {
  auto server = testkit::EchoServer::Start();
  if (!server.ok()) Die("echo server: " + server.error().Text());
  auto attached = bench::AttachPage(*tab, env);
  if (!attached.ok()) Die(attached.error().Text());
  json::value opened = Must(tab->Call("openTcp", {"127.0.0.1", (*server)->port()}), "open a tcp stream");
  if (!opened.as_object().contains("id")) Die("the node refused the tcp stream: " + json::serialize(opened));
  int64_t id = opened.at("id").as_int64();
  pid_t zelk = (*attached)->proc->pid();
  double zelkCpu0 = bench::GroupCpuSeconds(zelk);
  json::value r;
  Figure f = Measure(total, [&] { r = Must(tab->Call("echoRoundTrip", {id, total}, kRunTimeout), "page echo"); });
  double zelkCpu = bench::GroupCpuSeconds(zelk) - zelkCpu0;
  if (r.at("received").to_number<int64_t>() != static_cast<int64_t>(total)) {
    Die("the page got back " + json::serialize(r.at("received")) + " bytes");
  }
  const json::value& stats = r.at("stats");
  auto frames = stats.at("dataFrames").to_number<int64_t>();
  printf(
      "     zelk CPU %.2f s (%.2f cores); to the page: %lld DATA frames (%.1f KiB each on average), "
      "%lld CREDIT frames came back to it\n",
      zelkCpu, zelkCpu / f.seconds, static_cast<long long>(frames),
      frames > 0 ? total / 1024.0 / static_cast<double>(frames) : 0.0,
      static_cast<long long>(stats.at("creditFrames").to_number<int64_t>()));
  if (!(*attached)->End()) Die("zelk left processes behind");
  return f;
}

// (6): the bench page offers "bulk" to our answerer, which sends every
// message straight back; `total` bytes out and back. Nothing when the echo
// stalls (seen now and then on a loaded machine: the page never gets the
// last of it back), so that the rows after it still run.
constexpr auto kBareTimeout = 120s;

std::optional<Figure> EchoBareChannel(API& api, testkit::Page& page, size_t total) {
  PageLink link;
  ConnectPage(
      api, page,
      [](const std::shared_ptr<DataChannel>& ch) {
        std::weak_ptr<DataChannel> weak = ch;
        ch->OnMessage([weak](Message m) {
          if (auto c = weak.lock()) {
            if (base::Error err = c->Send(m.data)) Die("echo: " + err.Text());
          }
        });
      },
      link);
  Must(page.Call("waitOpen", {}, 30s), "channel open");
  Must(page.Call("expectBulk", {total}), "expect");
  std::string stalled;
  Figure f = Measure(total, [&] {
    if (auto sent = page.Call("sendBulk", {total, kChunk}, kBareTimeout); !sent.ok()) {
      stalled = "page send: " + sent.error().Text();
    } else if (auto got = page.Call("waitBulk", {}, kBareTimeout); !got.ok()) {
      stalled = "page receive: " + got.error().Text();
    } else if (got->to_number<int64_t>() < static_cast<int64_t>(total)) {
      Die("the bare echo came back short");
    }
  });
  link.pump = {};
  link.pc->Close();
  (void)page.Call("closePeer");
  if (!stalled.empty()) {
    printf("(6)  page -> our answerer -> page (echo): stalled: %s\n", stalled.c_str());
    return std::nullopt;
  }
  return f;
}

void PrintIdleGoal() {
  if (!idleCores) return;
  // A linked process holds one of the two peers measured.
  double each = *idleCores / 2;
  printf("goal (3i) one linked, idle peer under 0.2%% of a core (%.3f%%): %s\n", each * 100,
         each < 0.002 ? "met" : "missed");
}

std::string Ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "n/a"; }

int Main(int argc, char** argv) {
  size_t mib = 64;
  bool oursOnly = false, echoOnly = false, pageOnly = false;
  std::optional<size_t> packetSize, datagramSize;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--ours-only") == 0) {
      oursOnly = true;
    } else if (std::strcmp(argv[i], "--echo-only") == 0) {
      echoOnly = true;
    } else if (std::strcmp(argv[i], "--page-only") == 0) {
      pageOnly = true;
    } else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idleFor = std::chrono::seconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--packet-size") == 0 && i + 1 < argc) {
      packetSize = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--datagram-size") == 0 && i + 1 < argc) {
      datagramSize = std::strtoul(argv[++i], nullptr, 10);
    } else {
      fprintf(stderr,
              "usage: rtc_throughput [--mib N] [--ours-only | --echo-only | --page-only] [--idle SECONDS] "
              "[--packet-size N] [--datagram-size N]\n");
      return 2;
    }
  }
  if (mib == 0) Die("--mib must be positive");
  const size_t total = mib << 20;
  printf("data channel throughput: %zu MiB in %zu KiB messages over one channel, this machine only\n", mib,
         kChunk / 1024);

  auto relayed = [total] {
    if (auto turn = testing::TurnServer::Start(); turn.ok()) {
      Print("(4)  ours -> ours via TURN/UDP (coturn):", OursToOurs(total, turn->get()));
    } else {
      printf("(4)  ours -> ours via TURN/UDP: not run: %s\n", turn.error().Text().c_str());
    }
  };
  if (oursOnly) {
    Print("(3)  our offerer -> our answerer:", OursToOurs(total));
    relayed();
    PrintIdleGoal();
    return 0;
  }
  if (!testkit::ChromiumInstalled()) Die("chromium is not installed (tools/install-deps installs it)");
  auto server = testkit::PageServer::Start(ZELK_SOURCE_DIR);
  if (!server.ok()) Die(server.error().Text());
  auto browser = testkit::Chromium::Start();
  if (!browser.ok()) Die(browser.error().Text());
  browserGroup = (*browser)->Pid();
  auto openTab = [&](const std::string& path) {
    testkit::PageOptions options;
    options.bindings = {"zelkSignal"};
    options.log = [](const std::string& line) { fprintf(stderr, "page %s\n", line.c_str()); };
    auto opened = (*browser)->OpenPage((*server)->Url(path), options);
    if (!opened.ok()) Die(path + ": " + opened.error().Text());
    json::array addresses;
    for (const std::string& a : testkit::LocalAddresses()) addresses.push_back(json::value(a));
    Must((*opened)->Call("allowAddresses", {addresses}), "allow addresses");
    return std::move(*opened);
  };
  auto benchTab = openTab("bench/rtc/pages/bench.html");
  testkit::Page& page = *benchTab;

  // (2) the browser with itself.
  Figure reference;
  if (!echoOnly) {
    reference = Measure(total, [&] {
      json::value r = Must(page.Call("loopback", {total, kChunk}, kRunTimeout), "browser to browser");
      (void)r;
    });
    Print("(2)  browser -> browser (reference):", reference);
  }

  // (1) the page and our answerer.
  Settings settings;
  settings.loopbackOnly = true;
  // The stack's own lines tell whether the larger packets held or fell
  // back to the standard size.
  settings.log = [](const std::string& line) { fprintf(stderr, "ours %s\n", line.c_str()); };
  if (packetSize) settings.sctpLocalPathMtu = *packetSize;
  if (datagramSize) settings.localDatagramSize = *datagramSize;
  auto api = NewAPI(settings);
  Counter counter;
  PageLink link;
  ConnectPage(
      *api, page,
      [&counter](const std::shared_ptr<DataChannel>& ch) {
        ch->OnMessage([&counter](Message m) { counter.Add(m.data.size()); });
      },
      link);
  Figure pageToOurs = Measure(total, [&] {
    Must(page.Call("sendBulk", {total, kChunk}, kRunTimeout), "page send");
    counter.WaitFor(total);
  });
  Print("(1a) page -> our answerer:", pageToOurs);
  Must(page.Call("expectBulk", {total}), "expect");
  Figure oursToPage = Measure(total, [&] {
    SendPaced(*link.bulk, total);
    Must(page.Call("waitBulk", {}, kRunTimeout), "page receive");
  });
  Print("(1b) our answerer -> page:", oursToPage);
  link.pump = {};
  link.pc->Close();
  (void)page.Call("closePeer");
  auto verdict = [](bool met) { return met ? "met" : "missed"; };
  if (pageOnly) {
    printf("ratios: (1a)/(2) %s  (1b)/(2) %s\n", Ratio(pageToOurs.mibps, reference.mibps).c_str(),
           Ratio(oursToPage.mibps, reference.mibps).c_str());
    printf("goal (1b) >= 3 x (2) with no datagram dropped at the browser (%lld): %s\n", oursToPage.browserDrops,
           verdict(oursToPage.mibps >= 3 * reference.mibps && oursToPage.browserDrops == 0));
    return 0;
  }

  // (5) the page peer through zelk to an echo server, and (6) the bare
  // channel echo it is compared with in fairness.
  auto echoTab = openTab("bench/mainroad/pages/mainroad.html");
  Figure echo = EchoThroughZelk(echoTab.get(), total);
  Print("(5)  page -> zelk tcp stream -> echo -> page:", echo);
  std::optional<Figure> bare = EchoBareChannel(*api, page, total);
  if (bare) Print("(6)  page -> our answerer -> page (echo):", *bare);
  double bareMibps = bare ? bare->mibps : 0;
  // An echo moves every byte through the browser twice, once each way: were
  // the browser's cost per byte the same as in (1a) and (1b), it could not
  // go faster than this.
  double bothWays = 1 / (1 / pageToOurs.mibps + 1 / oursToPage.mibps);
  double oneWay = std::min(pageToOurs.mibps, oursToPage.mibps);
  printf("both directions through the browser at (1a) and (1b)'s speeds: %.1f MiB/s; (5)/that %s, (6)/that %s\n",
         bothWays, Ratio(echo.mibps, bothWays).c_str(), Ratio(bareMibps, bothWays).c_str());
  printf("goal (5) >= 0.8 x min((1a), (1b)) (%s): %s; (5)/(6) %s\n", Ratio(echo.mibps, oneWay).c_str(),
         echo.mibps >= 0.8 * oneWay ? "met" : "missed", Ratio(echo.mibps, bareMibps).c_str());
  if (echoOnly) return 0;

  // (3) ours with ours.
  Figure ours = OursToOurs(total);
  Print("(3)  our offerer -> our answerer:", ours);

  // (4) ours with ours through a TURN server on this machine.
  relayed();

  double cores1a = pageToOurs.cpu / pageToOurs.seconds;
  printf("ratios: (1a)/(2) %s  (1b)/(2) %s  (3)/(2) %s\n", Ratio(pageToOurs.mibps, reference.mibps).c_str(),
         Ratio(oursToPage.mibps, reference.mibps).c_str(), Ratio(ours.mibps, reference.mibps).c_str());
  printf("goal (1a) >= 3 x (2) at under half a core (%.2f): %s\n", cores1a,
         verdict(pageToOurs.mibps >= 3 * reference.mibps && cores1a < 0.5));
  printf("goal (1b) >= 3 x (2) with no datagram dropped at the browser (%lld): %s\n", oursToPage.browserDrops,
         verdict(oursToPage.mibps >= 3 * reference.mibps && oursToPage.browserDrops == 0));
  printf("goal (3) >= 4 x (2): %s\n", verdict(ours.mibps >= 4 * reference.mibps));
  PrintIdleGoal();
  return 0;
}

}  // namespace
}  // namespace zelk::rtc

int main(int argc, char** argv) { return zelk::rtc::Main(argc, argv); }
