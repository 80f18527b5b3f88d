// What one event loop has to show for a `zelk attach` process driven by our
// C++ page peer (no browser), each figure printed with its goal and its
// reference from the same run:
//
//   (1) many concurrent idle tcp streams over one link to a listener that
//       accepts and holds: zelk's threads, descriptors and RSS per stream,
//       and RSS once they are closed against RSS with the link up
//   (2) OPEN -> OPENED of a tcp stream against the link's own round trip
//       (an OPEN of a kind zelk does not serve, answered by RESET)
//   (3) one tcp stream's echo throughput against a bare data channel
//   (4) a hostile page speaking raw frames: an OPEN flood, windows filled
//       with 1-byte DATA frames, frames before the HELLO, OPENs with skipped
//       ids; each followed by a well-behaved tcp stream on the same link
//
//   loop_bench [--streams N] [--opens N] [--mib N] [--flood N] [--skipped N]
//              [--frames N] [--rounds N] [--bare-high KiB] [--only PARTS]
//
// --only picks parts by digit and hostile scenarios by letter ("--only 4bd");
// --streams 2000 keeps (1) within today's descriptor and thread use.
//
// Every server listens on 127.0.0.1, our peers gather on 127.0.0.1 only and
// every zelk process started is ended and checked gone. Every wait has a
// time-out; a part that cannot finish prints "FAILED: ..." and the run goes
// on with the next part.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench/common/proc.h"
#include "bench/common/run.h"
#include "bench/common/zelk.h"
#include "link/frame.h"
#include "link/hello.h"
#include "link/link.h"
#include "link/stream.h"
#include "rtc/api.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "signal/message.h"
#include "testkit/chromium.h"
#include "testkit/tcp_servers.h"
#include "testkit/timed_queue.h"
#include "testpeer/page_peer.h"
#include "testpeer/process.h"

namespace zelk::bench {
namespace {

using namespace std::chrono_literals;

const char* Verdict(bool met) { return met ? "met" : "missed"; }

// Waits, polling, until pred() holds; false at the deadline.
bool WaitUntil(const std::function<bool()>& pred, Clock::duration timeout,
               Clock::duration step = std::chrono::milliseconds(2)) {
  auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

long Descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// A process's descriptors by kind ("socket", "eventfd", "pipe", ...).
std::map<std::string, long> DescriptorKinds(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (ec) {
      ec.clear();
      continue;
    }
    std::string kind = target.substr(0, target.find(':'));
    if (kind == "anon_inode") kind = target.substr(target.find(':') + 1);
    if (kind.rfind('/', 0) == 0) kind = "file";
    out[kind]++;
  }
  return out;
}

// User plus system CPU seconds of this process (the page's side).
double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Thread ids still free on this machine: pid_max less every task running.
// Today's zelk spends threads per stream, and this machine is shared, so
// the floods stop before they could starve other processes of threads.
long FreeThreadIds() {
  long pidMax = 32768;
  if (std::ifstream in("/proc/sys/kernel/pid_max"); in) in >> pidMax;
  std::ifstream load("/proc/loadavg");
  std::string a, b, c, tasks;
  load >> a >> b >> c >> tasks;
  size_t slash = tasks.find('/');
  long total = slash == std::string::npos ? 0 : std::atol(tasks.c_str() + slash + 1);
  return pidMax - total;
}
constexpr long kThreadReserve = 6000;

// Samples a process's threads and RSS every 20 ms for the peaks between
// reads, and whether the machine ran low on thread ids.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this](std::stop_token stop) { Run(stop); }) {}
  long PeakThreads() const { return peakThreads_; }
  long PeakRssKiB() const { return peakRss_; }
  bool Low() const { return low_; }
  void Reset() {
    peakThreads_ = Status(pid_, "Threads");
    peakRss_ = Status(pid_, "VmRSS");
  }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      long t = Status(pid_, "Threads"), r = Status(pid_, "VmRSS");
      if (t > peakThreads_) peakThreads_ = t;
      if (r > peakRss_) peakRss_ = r;
      low_ = FreeThreadIds() < kThreadReserve;
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid_;
  std::atomic<long> peakThreads_{0}, peakRss_{0};
  std::atomic<bool> low_{false};
  std::jthread thread_;
};

// A port on 127.0.0.1 where connects are refused: bound, never listening,
// and kept bound so that nothing else takes it.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
};

constexpr std::string_view kUnknownKind = R"({"kind":"no-such-kind"})";

std::unique_ptr<testpeer::ZelkProcess> StartZelk() {
  auto proc = StartAttach();
  if (!proc.ok()) Fail(proc.error().Text());
  return std::move(*proc);
}

void EndZelkOrReport(std::unique_ptr<testpeer::ZelkProcess>& proc) {
  if (!proc) return;
  pid_t group = proc->pid();
  if (!bench::EndZelk(proc)) printf("FAILED: zelk process group %d left processes behind\n", group);
}

std::unique_ptr<Attached> AttachOrFail() {
  auto a = bench::AttachCpp();
  if (!a.ok()) Fail(a.error().Text());
  return std::move(*a);
}

// One of the servers on 127.0.0.1; the run cannot go on without it.
template <class Server>
std::unique_ptr<Server> StartServer() {
  auto server = Server::Start();
  if (!server.ok()) Die(server.error().Text());
  return std::move(*server);
}

base::Result<std::shared_ptr<link::Stream>> OpenWithin(link::Link& l, std::string_view payload, bool shared,
                                                       Clock::duration timeout) {
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), Clock::now() + timeout);
  return l.Open(ctx, payload, shared);
}

// (1) ------------------------------------------------------------------------

void ManyIdleStreams(int count) {
  auto hold = StartServer<testkit::HoldServer>();
  auto a = AttachOrFail();
  pid_t pid = a->proc->pid();
  std::this_thread::sleep_for(500ms);
  long baseThreads = Status(pid, "Threads"), baseFds = Descriptors(pid), baseRss = Status(pid, "VmRSS");
  auto baseKinds = DescriptorKinds(pid);

  // Openers work through the count together; each Open waits for its
  // answer, so this many run at once.
  constexpr int kOpeners = 64;
  std::vector<std::shared_ptr<link::Stream>> streams(count);
  std::atomic<int> next{0}, failed{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::string firstError;
  Sampler sampler(pid);
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> openers;
    for (int w = 0; w < kOpeners; ++w) {
      openers.emplace_back([&] {
        for (int i; (i = next++) < count;) {
          if (sampler.Low() || FreeThreadIds() < kThreadReserve) {
            stopped = true;
            return;
          }
          auto s = OpenWithin(*a->link, TcpPayload(hold->port()), false, 60s);
          if (!s.ok()) {
            failed++;
            std::lock_guard lock(mu);
            if (firstError.empty()) firstError = s.error().Text();
            continue;
          }
          streams[i] = *s;
        }
      });
    }
  }
  double openSeconds = Seconds(Clock::now() - t0);
  int open = 0, shared = 0;
  for (const auto& s : streams) {
    if (!s) continue;
    open++;
    if (s->Shared()) shared++;
  }
  // The server has every connection once zelk has connected them all.
  WaitUntil([&] { return hold->held() >= open; }, 30s, 10ms);
  std::this_thread::sleep_for(1s);
  long idleThreads = Status(pid, "Threads"), idleFds = Descriptors(pid), idleRss = Status(pid, "VmRSS");
  long held = hold->held();
  auto idleKinds = DescriptorKinds(pid);

  t0 = Clock::now();
  for (auto& s : streams) {
    if (s) (void)s->Reset("ECONNRESET");
  }
  bool drained = WaitUntil([&] { return Descriptors(pid) <= baseFds && hold->held() == 0; }, 60s, 20ms);
  double closeSeconds = Seconds(Clock::now() - t0);
  streams.clear();
  std::this_thread::sleep_for(1s);
  long afterRss = Status(pid, "VmRSS"), afterThreads = Status(pid, "Threads");

  printf("(1)  %d concurrent idle tcp streams over one link to a listener that holds them:\n", count);
  printf("       opened %d in %.2f s (%d at a time), %d failed%s%s%s\n", open, openSeconds, kOpeners, failed.load(),
         firstError.empty() ? "" : "; first failure: ", firstError.c_str(),
         stopped ? "; STOPPED EARLY: this machine ran low on thread ids" : "");
  printf("       %d on channels of their own, %d on the shared control channel; the listener holds %ld\n",
         open - shared, shared, held);
  printf(
      "       zelk threads: link up %ld, streams open %ld (peak %ld), after close %ld (goal: no growth with "
      "streams: %s)\n",
      baseThreads, idleThreads, sampler.PeakThreads(), afterThreads, Verdict(idleThreads <= baseThreads + 2));
  double fdPer = open > 0 ? static_cast<double>(idleFds - baseFds) / open : 0;
  printf("       zelk descriptors: link up %ld, streams open %ld: %.2f per stream (goal 1: %s)\n", baseFds, idleFds,
         fdPer, Verdict(open > 0 && fdPer <= 1.01));
  std::string kinds;
  for (const auto& [kind, n] : idleKinds) {
    long grew = n - (baseKinds.count(kind) ? baseKinds[kind] : 0);
    if (grew != 0) kinds += fmt::format("{}{} {:+}", kinds.empty() ? "" : ", ", kind, grew);
  }
  printf("       descriptors gained by kind: %s\n", kinds.empty() ? "none" : kinds.c_str());
  double rssPer = open > 0 ? static_cast<double>(idleRss - baseRss) / open : 0;
  printf("       zelk RSS: link up %ld KiB, streams open %ld KiB: %.1f KiB per idle open stream (goal < 16 KiB: %s)\n",
         baseRss, idleRss, rssPer, Verdict(open > 0 && rssPer < 16));
  printf(
      "       closed all in %.2f s%s; RSS after close %ld KiB, %+.1f MiB against link up (goal within 16 MiB: "
      "%s)\n",
      closeSeconds, drained ? "" : " (NOT all descriptors released within 60 s)", afterRss,
      (afterRss - baseRss) / 1024.0, Verdict(afterRss - baseRss <= 16 * 1024));
  fflush(stdout);
}

// (2) ------------------------------------------------------------------------

// One OPEN until its answer: OPENED for tcp (then reset), RESET for the
// unknown kind. Interleaved, so both see the same machine.
void OpenLatencies(link::Link& l, int port, int n, bool shared) {
  std::vector<double> tcp, refused;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = OpenWithin(l, kUnknownKind, shared, 10s);
    refused.push_back(Ms(Clock::now() - t0));
    if (r.ok()) Fail("zelk accepted a stream of an unknown kind");
    if (r.error().Text().find("EOPNOTSUPP") == std::string::npos) Fail("unknown kind: " + r.error().Text());
    t0 = Clock::now();
    auto s = OpenWithin(l, TcpPayload(port), shared, 10s);
    tcp.push_back(Ms(Clock::now() - t0));
    if (!s.ok()) Fail("tcp open: " + s.error().Text());
    (void)(*s)->Reset("ECONNRESET");
  }
  Percentiles t = Of(tcp), r = Of(refused);
  const char* where = shared ? "shared control channel" : "channel of its own";
  printf("       %-22s link round trip (RESET EOPNOTSUPP): median %7.3f ms  p99 %7.3f ms\n", where, r.median, r.p99);
  printf(
      "       %-22s tcp OPEN -> OPENED:                 median %7.3f ms  p99 %7.3f ms  ratio median %.2f "
      "p99 %.2f (goal median <= 1.5: %s)\n",
      "", t.median, t.p99, t.median / r.median, t.p99 / r.p99, Verdict(t.median <= 1.5 * r.median));
}

void OpenLatency(int opens) {
  auto hold = StartServer<testkit::HoldServer>();
  auto a = AttachOrFail();
  printf("(2)  OPEN -> answer, %d opens of each kind, interleaved, to a listener on 127.0.0.1:\n", opens);
  // On the control channel the OPEN is the only round trip; a channel of
  // its own adds the channel's set-up to both figures.
  OpenLatencies(*a->link, hold->port(), opens, true);
  OpenLatencies(*a->link, hold->port(), opens, false);
  fflush(stdout);
}

// (3) ------------------------------------------------------------------------

constexpr size_t kChunk = 64 * 1024;
// The bare channel's sender waits while this much is queued.
size_t bareHigh = 1u << 20;

// Seconds for `total` bytes out and back through one tcp stream of zelk to
// the echo server.
double EchoThroughZelk(link::Link& l, int port, size_t total) {
  auto s = OpenWithin(l, TcpPayload(port), false, 10s);
  if (!s.ok()) Fail("open: " + s.error().Text());
  std::shared_ptr<link::Stream> stream = *s;
  auto deadline = Clock::now() + 120s;
  stream->SetReadDeadline(deadline);
  stream->SetWriteDeadline(deadline);
  std::vector<uint8_t> piece(1 << 20);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 131);
  std::string writeError;
  auto t0 = Clock::now();
  size_t received = 0;
  link::IOResult r;
  {
    std::jthread writer([&] {
      for (size_t sent = 0; sent < total;) {
        size_t n = std::min(piece.size(), total - sent);
        if (auto w = stream->Write(std::span(piece.data(), n)); w.err) {
          writeError = w.err.Text();
          (void)stream->Reset("ECONNRESET");
          return;
        }
        sent += n;
      }
      (void)stream->CloseWrite();
    });
    r = stream->WriteTo([&](std::span<const uint8_t> chunk) {
      received += chunk.size();
      return base::Error();
    });
    if (r.err) (void)stream->Reset("ECONNRESET");
  }
  double seconds = Seconds(Clock::now() - t0);
  if (!writeError.empty()) Fail("write: " + writeError);
  if (r.err) Fail("read: " + r.err.Text());
  if (received != total) Fail(fmt::format("echo returned {} of {} bytes", received, total));
  return seconds;
}

// The reference: the same bytes echoed over one bare data channel between
// two peers of our own stack. zelk closes a channel whose label it does not
// know, so no bare channel can ride the page's own connection to zelk;
// instead the two peers here are the same two programs' stack (the one
// zelk and our page peer both run), each on an API of its own, so that
// each side has its own network and callback threads as the two processes
// do. What remains different is the hop through zelk's tcp stream and the
// echo server, which is exactly what the ratio is about.
double EchoBareChannel(size_t total) {
  rtc::Settings settings;
  settings.loopbackOnly = true;
  auto apiA = rtc::NewAPI(settings);
  auto apiB = rtc::NewAPI(settings);
  auto candA = std::make_shared<testkit::TimedQueue<rtc::IceCandidateInit>>();
  auto candB = std::make_shared<testkit::TimedQueue<rtc::IceCandidateInit>>();
  auto arrived = std::make_shared<testkit::TimedQueue<std::shared_ptr<rtc::DataChannel>>>();
  rtc::PeerConnectionCallbacks cbA, cbB;
  cbA.onIceCandidate = [candA](std::optional<rtc::IceCandidateInit> c) {
    if (c) candA->Push(*c);
  };
  cbB.onIceCandidate = [candB](std::optional<rtc::IceCandidateInit> c) {
    if (c) candB->Push(*c);
  };
  cbB.onDataChannel = [arrived](std::shared_ptr<rtc::DataChannel> ch) {
    std::weak_ptr<rtc::DataChannel> weak = ch;
    ch->OnMessage([weak](rtc::Message m) {
      if (auto c = weak.lock()) (void)c->Send(m.data);
    });
    arrived->Push(ch);
  };
  auto a = rtc::PeerConnection::New(*apiA, {}, cbA);
  auto b = rtc::PeerConnection::New(*apiB, {}, cbB);
  if (!a.ok() || !b.ok()) Fail("peer connections");
  auto ch = (*a)->CreateDataChannel("bulk");
  if (!ch.ok()) Fail("channel: " + ch.error().Text());
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  (*ch)->OnMessage([&](rtc::Message m) {
    std::lock_guard lock(mu);
    received += m.data.size();
    cv.notify_all();
  });
  (*ch)->OnBufferedAmountLow([&] { cv.notify_all(); });
  (*ch)->SetBufferedAmountLowThreshold(1 << 20);
  auto offer = (*a)->CreateOffer();
  if (!offer.ok() || (*a)->SetLocalDescription(*offer) || (*b)->SetRemoteDescription(*offer)) Fail("offer");
  auto answer = (*b)->CreateAnswer();
  if (!answer.ok() || (*b)->SetLocalDescription(*answer) || (*a)->SetRemoteDescription(*answer)) Fail("answer");
  double seconds = -1;
  std::string error;
  {
    std::jthread pump([&, pa = *a, pb = *b](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto c = candA->Pop(10ms)) (void)pb->AddIceCandidate(*c);
        while (auto c = candB->TryPop()) (void)pa->AddIceCandidate(*c);
      }
    });
    auto echoed = arrived->Pop(30s);
    if (!echoed || !WaitUntil([&] { return (*ch)->readyState() == rtc::DataChannelState::kOpen; }, 30s)) {
      error = "the bare channel did not open within 30 s";
    } else {
      std::vector<uint8_t> piece(kChunk, 0x5a);
      auto deadline = Clock::now() + 120s;
      auto t0 = Clock::now();
      for (size_t sent = 0; sent < total && error.empty();) {
        {
          std::unique_lock lock(mu);
          if (!cv.wait_until(lock, deadline, [&] { return (*ch)->bufferedAmount() < bareHigh; })) {
            error = "bare channel: send stalled";
            break;
          }
        }
        size_t n = std::min(kChunk, total - sent);
        if (auto err = (*ch)->Send(std::span(piece.data(), n))) error = "bare channel send: " + err.Text();
        sent += n;
      }
      std::unique_lock lock(mu);
      if (error.empty() && !cv.wait_until(lock, deadline, [&] { return received >= total; })) {
        error = fmt::format("bare channel: {} of {} bytes came back", received, total);
      }
      seconds = Seconds(Clock::now() - t0);
    }
  }
  (*ch)->OnMessage(nullptr);
  (*ch)->OnBufferedAmountLow(nullptr);
  (*a)->Close();
  (*b)->Close();
  if (!error.empty()) Fail(error);
  return seconds;
}

void Throughput(size_t mib, int rounds) {
  size_t total = mib << 20;
  auto echo = StartServer<testkit::EchoServer>();
  auto a = AttachOrFail();
  // Alternating rounds, so that both see the same load on this shared
  // machine; the median of each is reported.
  std::vector<double> bare, viaZelk;
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(EchoBareChannel(total));
    viaZelk.push_back(EchoThroughZelk(*a->link, echo->port(), total));
  }
  std::sort(bare.begin(), bare.end());
  std::sort(viaZelk.begin(), viaZelk.end());
  auto list = [](const std::vector<double>& v) {
    std::string out;
    for (double s : v) out += fmt::format("{}{:.2f}", out.empty() ? "" : " ", s);
    return out;
  };
  double b = bare[bare.size() / 2], z = viaZelk[viaZelk.size() / 2];
  double ratio = b / z;
  printf("(3)  %zu MiB out and back, median of %d alternating rounds (seconds of each round sorted):\n", mib, rounds);
  printf("       bare data channel, our stack to our stack:   %8.1f MiB/s  %6.2f s  [%s]\n", mib / b, b,
         list(bare).c_str());
  printf(
      "       one zelk tcp stream to an echo server:       %8.1f MiB/s  %6.2f s  [%s]  ratio %.2f (goal >= 0.9: "
      "%s)\n",
      mib / z, z, list(viaZelk).c_str(), ratio, Verdict(ratio >= 0.9));
  fflush(stdout);
}

// (4) ------------------------------------------------------------------------

// A page-role peer that signals like the page but speaks the link protocol
// by hand: it creates the control channel itself and sends whatever frames
// it is told to, in whatever order, and counts what zelk sends back.
class RawPage {
 public:
  explicit RawPage(testpeer::ZelkProcess& proc) : proc_(proc), send_(proc.Sender()) {
    rtc::Settings settings;
    settings.loopbackOnly = true;
    api_ = std::make_unique<rtc::API>(settings);
    proc_.SetSink([this](const signal::Message& m) { Deliver(m); });
  }
  ~RawPage() {
    proc_.SetSink(nullptr);
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      pc = pc_;
    }
    if (pc) pc->Close();
    helpers_.clear();
    api_.reset();
  }

  // Waits for the control channel to open and zelk's HELLO to arrive.
  void WaitReady() {
    if (!WaitUntil([&] { return Control() && Control()->readyState() == rtc::DataChannelState::kOpen; }, 30s)) {
      Fail("the raw page's control channel did not open within 30 s; zelk stderr:\n" + proc_.Stderr());
    }
    if (!WaitUntil([&] { return !NodeHello().empty(); }, 10s)) Fail("no HELLO from zelk within 10 s");
  }

  std::shared_ptr<rtc::DataChannel> Control() {
    std::lock_guard lock(mu_);
    return control_;
  }
  std::string NodeHello() {
    std::lock_guard lock(mu_);
    return nodeHello_;
  }
  void SendHello() {
    link::Hello h;
    h.V = 1;
    h.Role = std::string(link::kRolePage);
    h.Name = "wendle-bench";
    auto text = link::EncodeHello(h);
    if (!text.ok() || Control()->SendText(*text)) Fail("send HELLO");
  }

  // A new stream channel, open; null when it did not open in time.
  std::shared_ptr<rtc::DataChannel> OpenChannel() {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      pc = pc_;
    }
    auto ch = pc->CreateDataChannel(std::string(link::kStreamLabel));
    if (!ch.ok()) return nullptr;
    Wire(*ch);
    if (!WaitUntil([&] { return (*ch)->readyState() == rtc::DataChannelState::kOpen; }, 10s)) return nullptr;
    return *ch;
  }

  // Sends one frame, waiting while more than `high` bytes are queued on the
  // channel; false when the channel is no longer open or the deadline
  // passed.
  bool Send(const std::shared_ptr<rtc::DataChannel>& ch, link::FrameType type, uint32_t id,
            std::span<const uint8_t> payload, Clock::time_point deadline, size_t high = 1u << 20) {
    while (ch->bufferedAmount() > high) {
      if (ch->readyState() != rtc::DataChannelState::kOpen || Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100us);
    }
    return !ch->Send(link::EncodeFrame(type, id, payload));
  }
  bool Send(const std::shared_ptr<rtc::DataChannel>& ch, link::FrameType type, uint32_t id, std::string_view payload,
            Clock::time_point deadline) {
    return Send(ch, type, id, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), deadline);
  }
  // Waits until everything queued on `ch` went out; false at the deadline.
  bool Flushed(const std::shared_ptr<rtc::DataChannel>& ch, Clock::duration timeout) {
    return WaitUntil([&] { return ch->bufferedAmount() == 0 || ch->readyState() != rtc::DataChannelState::kOpen; },
                     timeout, 200us);
  }

  struct Counts {
    long resets = 0, openeds = 0, credits = 0, datas = 0, ends = 0, malformed = 0, texts = 0;
    long creditBytes = 0;
    std::map<std::string, long> reasons;  // RESET reasons by their code
  };
  Counts counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  long Resets() {
    std::lock_guard lock(mu_);
    return counts_.resets;
  }

  // Opens a well-behaved tcp stream with `id`, on the control channel
  // (queued behind whatever the page sent there before) or on a channel of
  // its own (created now, the OPEN sent once it is open); false when it could
  // not be started.
  bool StartGood(uint32_t id, int port, bool own) {
    auto t0 = Clock::now();
    {
      std::lock_guard lock(mu_);
      watches_[id] = Watch{t0};
    }
    if (!own) {
      auto ch = Control();
      return ch && Send(ch, link::FrameType::kOpen, id, TcpPayload(port), t0 + 10s);
    }
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      pc = pc_;
    }
    auto ch = pc ? pc->CreateDataChannel(std::string(link::kStreamLabel)) : base::Error::New("no connection");
    if (!ch.ok()) return false;
    Wire(*ch);
    helpers_.emplace_back([this, ch = *ch, id, port, t0] {
      if (WaitUntil([&] { return ch->readyState() != rtc::DataChannelState::kConnecting; }, 10s, 200us) &&
          ch->readyState() == rtc::DataChannelState::kOpen) {
        (void)Send(ch, link::FrameType::kOpen, id, TcpPayload(port), t0 + 10s);
      }
    });
    return true;
  }
  bool Started(uint32_t id) {
    std::lock_guard lock(mu_);
    return watches_.count(id) > 0;
  }
  // Waits for the answer to stream `id` started by StartGood: the latency in
  // ms from its start and what answered it; -1 when nothing did in time.
  std::pair<double, std::string> WaitGood(uint32_t id, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    if (!watches_.count(id)) return {-1, "not sent"};
    if (!cv_.wait_until(lock, Clock::now() + timeout, [&] { return !watches_[id].what.empty(); })) {
      return {-1, "no answer"};
    }
    Watch w = watches_[id];
    lock.unlock();
    // The stream is done with; its channel, if any, goes with the page.
    if (w.what == "OPENED") (void)Send(Control(), link::FrameType::kReset, id, "ECONNRESET", Clock::now() + 1s);
    return {Ms(w.answered - w.start), w.what};
  }

  // Whether the link still stands from the page's side.
  bool LinkUp() {
    auto ch = Control();
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      pc = pc_;
    }
    return ch && ch->readyState() == rtc::DataChannelState::kOpen && pc &&
           pc->connectionState() == rtc::PeerConnectionState::kConnected;
  }

 private:
  void Deliver(const signal::Message& m) {
    if (m.t == "hello") {
      std::lock_guard lock(mu_);
      if (pc_) return;
      Offer(m.nonce);
      return;
    }
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lock(mu_);
      if (m.nonce != nonce_) return;
      pc = pc_;
    }
    if (!pc) return;
    if (m.t == "answer") {
      (void)pc->SetRemoteDescription({rtc::SdpType::kAnswer, m.sdp});
    } else if (m.t == "candidate" && m.candidate && !m.candidate->candidate.empty()) {
      const auto& c = *m.candidate;
      (void)pc->AddIceCandidate(rtc::IceCandidateInit{c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment});
    }
  }

  // With mu_ held. Candidates gathered before the offer is out wait, so
  // zelk sees the offer first.
  void Offer(const std::string& nonce) {
    auto pc = rtc::PeerConnection::New(*api_, rtc::Configuration{});
    if (!pc.ok()) return;
    pc_ = *pc;
    nonce_ = nonce;
    auto ctl = pc_->CreateDataChannel(std::string(link::kControlLabel));
    if (!ctl.ok()) return;
    control_ = *ctl;
    Wire(control_);
    pc_->OnIceCandidate([this, nonce](std::optional<rtc::IceCandidateInit> c) {
      signal::Message m{.t = "candidate", .nonce = nonce};
      if (c) m.candidate = signal::Candidate{c->candidate, c->sdpMid, c->sdpMLineIndex, c->usernameFragment};
      std::lock_guard lock(candMu_);
      if (!offered_) {
        pending_.push_back(std::move(m));
        return;
      }
      send_(m);
    });
    auto offer = pc_->CreateOffer();
    if (!offer.ok() || pc_->SetLocalDescription(*offer)) return;
    std::lock_guard lock(candMu_);
    send_(signal::Message{.t = "offer", .nonce = nonce, .sdp = offer->sdp});
    for (const auto& m : pending_) send_(m);
    pending_.clear();
    offered_ = true;
  }

  void Wire(const std::shared_ptr<rtc::DataChannel>& ch) {
    ch->OnMessage([this](rtc::Message m) { OnMessage(m); });
  }

  void OnMessage(const rtc::Message& m) {
    std::lock_guard lock(mu_);
    if (!m.binary) {
      counts_.texts++;
      if (nodeHello_.empty()) nodeHello_ = std::string(m.text());
      return;
    }
    auto f = link::DecodeFrame(m.data);
    if (!f.ok()) {
      counts_.malformed++;
      return;
    }
    std::string_view payload(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
    switch (f->type) {
      case link::FrameType::kReset:
        counts_.resets++;
        counts_.reasons[std::string(payload.substr(0, payload.find(':')))]++;
        break;
      case link::FrameType::kOpened:
        counts_.openeds++;
        break;
      case link::FrameType::kCredit:
        counts_.credits++;
        counts_.creditBytes += link::CreditAmount(f->payload);
        break;
      case link::FrameType::kData:
        counts_.datas++;
        break;
      case link::FrameType::kEnd:
        counts_.ends++;
        break;
      default:
        break;
    }
    if (f->type == link::FrameType::kOpened || f->type == link::FrameType::kReset) {
      auto it = watches_.find(f->id);
      if (it != watches_.end() && it->second.what.empty()) {
        it->second.answered = Clock::now();
        it->second.what = f->type == link::FrameType::kOpened ? "OPENED" : "RESET " + std::string(payload);
        cv_.notify_all();
      }
    }
  }

  testpeer::ZelkProcess& proc_;
  testpeer::SendFunc send_;
  std::unique_ptr<rtc::API> api_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> control_;
  std::string nonce_, nodeHello_;
  Counts counts_;
  struct Watch {
    Clock::time_point start, answered;
    std::string what;  // "OPENED" or "RESET <reason>"; empty while unanswered
  };
  std::map<uint32_t, Watch> watches_;
  std::mutex candMu_;
  bool offered_ = false;
  std::vector<signal::Message> pending_;
  // Last, so that they end first.
  std::vector<std::jthread> helpers_;
};

// One zelk process and a raw page linked to it, for one hostile scenario.
struct Hostile {
  std::unique_ptr<testpeer::ZelkProcess> proc;
  std::unique_ptr<RawPage> page;
  std::unique_ptr<Sampler> sampler;
  double cpu0 = 0;

  ~Hostile() {
    sampler.reset();
    page.reset();
    EndZelkOrReport(proc);
  }
};

std::unique_ptr<Hostile> StartHostile(bool hello) {
  auto h = std::make_unique<Hostile>();
  h->proc = StartZelk();
  h->page = std::make_unique<RawPage>(*h->proc);
  h->page->WaitReady();
  if (hello) h->page->SendHello();
  std::this_thread::sleep_for(200ms);
  h->sampler = std::make_unique<Sampler>(h->proc->pid());
  h->cpu0 = CpuSeconds(h->proc->pid());
  return h;
}

// What every hostile scenario reports: whether zelk and the link survived,
// its memory, the refusals and a well-behaved stream right after.
void ReportHostile(Hostile& h, long sent, uint32_t goodId, int goodPort, uint32_t ownId = 0) {
  pid_t pid = h.proc->pid();
  bool alive = !h.proc->Wait(0ms).ok();
  long hwm = Status(pid, "VmHWM");
  auto c = h.page->counts();
  std::string reasons;
  for (const auto& [code, n] : c.reasons) reasons += fmt::format("{}{} x{}", reasons.empty() ? "" : ", ", code, n);
  printf("       zelk %s; VmHWM %ld KiB = %.1f MiB (goal < 600 MiB: %s); peak threads %ld\n",
         alive ? "still running" : "EXITED", hwm, hwm / 1024.0, Verdict(alive && hwm >= 0 && hwm < 600 * 1024),
         h.sampler->PeakThreads());
  printf(
      "       frames back: %ld RESET for %ld OPENs sent (%s), %ld OPENED, %ld CREDIT (%ld bytes), %ld "
      "malformed\n",
      c.resets, sent, reasons.empty() ? "none" : reasons.c_str(), c.openeds, c.credits, c.creditBytes, c.malformed);
  bool up = alive && h.page->LinkUp();
  if (!up) {
    // What zelk said about the end: its log's last line.
    std::string err = h.proc->Stderr();
    while (!err.empty() && err.back() == '\n') err.pop_back();
    std::string why = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    if (why.size() > 240) why = why.substr(0, 240) + "...";
    printf("       link is DOWN after the flood; no well-behaved stream on it; zelk's last log line: %s\n",
           why.empty() ? "(none)" : why.c_str());
    return;
  }
  // Normally started right after the flood; else now.
  uint32_t ids[2] = {goodId, ownId ? ownId : goodId + 2};
  for (int own = 0; own < 2; ++own) {
    if (!h.page->Started(ids[own])) (void)h.page->StartGood(ids[own], goodPort, own == 1);
  }
  double cpu0 = CpuSeconds(pid), ownCpu0 = OwnCpuSeconds();
  auto w0 = Clock::now();
  for (int own = 0; own < 2; ++own) {
    auto [ms, what] = h.page->WaitGood(ids[own], 30s);
    const char* where = own ? "on a channel of its own" : "on the control channel";
    if (ms < 0) {
      printf(
          "       a well-behaved tcp stream %s, right after the flood: %s within 30 s (goal answered within 1 s: "
          "missed)\n",
          where, what.c_str());
    } else {
      printf(
          "       a well-behaved tcp stream %s, right after the flood: %s in %.1f ms (goal answered within 1 s: "
          "%s)\n",
          where, what.c_str(), ms, Verdict(what == "OPENED" && ms <= 1000));
    }
  }
  double waited = Seconds(Clock::now() - w0);
  // Whether zelk was still at work on the flood while the streams waited
  // (CPU time comes in clock ticks, so only a long wait tells).
  if (waited >= 0.2) {
    printf(
        "       while the well-behaved streams waited, zelk used %.2f cores and the page's side (this process) "
        "%.2f\n",
        (CpuSeconds(pid) - cpu0) / waited, (OwnCpuSeconds() - ownCpu0) / waited);
  }
}

// (4a) `n` OPENs on the control channel, as fast as the page can send them.
void OpenFlood(const std::string& label, const std::string& payload, long n, int goodPort) {
  auto h = StartHostile(true);
  auto ctl = h->page->Control();
  auto t0 = Clock::now();
  auto deadline = t0 + 120s;
  long sent = 0;
  bool stopped = false;
  for (long i = 0; i < n; ++i) {
    if (h->sampler->Low()) {
      stopped = true;
      break;
    }
    if (!h->page->Send(ctl, link::FrameType::kOpen, static_cast<uint32_t>(1 + 2 * i), payload, deadline)) break;
    sent++;
  }
  double sendSeconds = Seconds(Clock::now() - t0);
  (void)h->page->StartGood(static_cast<uint32_t>(1 + 2 * sent), goodPort, false);
  (void)h->page->StartGood(static_cast<uint32_t>(3 + 2 * sent), goodPort, true);
  // Every refusal back, or the link gone, or 120 s.
  WaitUntil([&] { return h->page->Resets() >= sent || !h->page->LinkUp(); }, deadline - Clock::now(), 5ms);
  double drainSeconds = Seconds(Clock::now() - t0);
  double cpu = CpuSeconds(h->proc->pid()) - h->cpu0;
  long resets = h->page->Resets();
  printf("(4a) %ld OPENs %s on the control channel: sent %ld in %.2f s%s, answered after %.2f s\n", n, label.c_str(),
         sent, sendSeconds, stopped ? " (STOPPED: this machine ran low on thread ids)" : "", drainSeconds);
  double perOpen = resets > 0 ? cpu / resets * 1e6 : 0;
  printf("       zelk CPU %.2f s: %.1f us per refused OPEN (goal < 50 us: %s)\n", cpu, perOpen,
         Verdict(resets > 0 && perOpen < 50));
  ReportHostile(*h, sent, static_cast<uint32_t>(1 + 2 * sent), goodPort);
  // Once every refusal is out, nothing of the flood may still hold a place
  // among the link's streams.
  if (resets >= sent && h->page->LinkUp()) {
    for (int own = 0; own < 2; ++own) {
      auto id = static_cast<uint32_t>(5 + 2 * sent + 2 * own);
      (void)h->page->StartGood(id, goodPort, own == 1);
      auto [ms, what] = h->page->WaitGood(id, 30s);
      printf("       a well-behaved tcp stream %s, once the flood was answered: %s%s%.1f ms (goal OPENED: %s)\n",
             own ? "on a channel of its own" : "on the control channel", what.c_str(), ms < 0 ? "" : " in ",
             ms < 0 ? 0.0 : ms, Verdict(what == "OPENED"));
    }
  }
  fflush(stdout);
}

// (4b) `streams` streams on channels of their own to a server that never
// reads, each sent `frames` DATA frames of one byte (a whole window).
void WindowFlood(int streams, long frames, int holdPort, int goodPort) {
  auto h = StartHostile(true);
  auto t0 = Clock::now();
  auto deadline = t0 + 180s;
  std::vector<std::shared_ptr<rtc::DataChannel>> chans;
  for (int i = 0; i < streams; ++i) {
    auto ch = h->page->OpenChannel();
    if (!ch) break;
    if (!h->page->Send(ch, link::FrameType::kOpen, static_cast<uint32_t>(1 + 2 * i), TcpPayload(holdPort), deadline)) {
      break;
    }
    chans.push_back(ch);
  }
  int opened = static_cast<int>(chans.size());
  bool answered = WaitUntil([&] { return h->page->counts().openeds >= opened; }, 10s, 5ms);
  // Round robin, a batch per channel at a time, so every window fills
  // together.
  constexpr long kBatch = 1024;
  const uint8_t byte = 'x';
  long sent = 0;
  bool stop = false;
  for (long done = 0; done < frames && !stop; done += kBatch) {
    for (int i = 0; i < opened && !stop; ++i) {
      for (long k = done; k < std::min(frames, done + kBatch); ++k) {
        if (!h->page->Send(chans[i], link::FrameType::kData, static_cast<uint32_t>(1 + 2 * i), std::span(&byte, 1),
                           deadline, 256u << 10)) {
          stop = true;
          break;
        }
        sent++;
      }
    }
  }
  double seconds = Seconds(Clock::now() - t0);
  (void)h->page->StartGood(static_cast<uint32_t>(1 + 2 * opened), goodPort, false);
  (void)h->page->StartGood(static_cast<uint32_t>(3 + 2 * opened), goodPort, true);
  for (const auto& ch : chans) h->page->Flushed(ch, 30s);
  std::this_thread::sleep_for(2s);
  printf(
      "(4b) %d streams to a server that never reads, %ld one-byte DATA frames each: %d opened%s, %ld frames "
      "sent in %.2f s%s\n",
      streams, frames, opened, answered ? "" : " (NOT all answered within 10 s)", sent, seconds,
      stop ? " (sending STOPPED: channel closed or 180 s passed)" : "");
  printf("       zelk peak RSS sampled %.1f MiB; zelk CPU %.2f s so far\n", h->sampler->PeakRssKiB() / 1024.0,
         CpuSeconds(h->proc->pid()) - h->cpu0);
  ReportHostile(*h, opened, static_cast<uint32_t>(1 + 2 * opened), goodPort);
  fflush(stdout);
}

// (4c) frames before the HELLO. First a binary frame as the first control
// message, which the link protocol answers by failing the link; then, on a
// fresh zelk, streams on channels of their own that send their OPEN and
// as much DATA as they can (far past their window) while the page holds its
// HELLO back for 7 s (the node waits 10 s for it), then sends it.
void BeforeHello(int holdPort, int goodPort) {
  {
    auto h = StartHostile(false);
    (void)h->page->Send(h->page->Control(), link::FrameType::kOpen, 1, TcpPayload(holdPort), Clock::now() + 5s);
    WaitUntil([&] { return !h->page->LinkUp(); }, 5s, 5ms);
    printf("(4c) an OPEN as the first control message, before any HELLO:\n");
    ReportHostile(*h, 1, 3, goodPort);
  }
  constexpr int kStreams = 16;
  // Far more than can go out in the time: the 7 s bound ends the flood,
  // unless zelk's RSS passes 1.5 GiB first (this machine is shared).
  constexpr size_t kEach = 64u << 20;
  auto h = StartHostile(false);
  auto t0 = Clock::now();
  auto until = t0 + 7s;
  std::vector<std::shared_ptr<rtc::DataChannel>> chans;
  for (int i = 0; i < kStreams; ++i) {
    auto ch = h->page->OpenChannel();
    if (!ch ||
        !h->page->Send(ch, link::FrameType::kOpen, static_cast<uint32_t>(1 + 2 * i), TcpPayload(holdPort), until)) {
      break;
    }
    chans.push_back(ch);
  }
  std::vector<uint8_t> piece(link::kMaxPayload, 'y');
  size_t sent = 0;
  bool stop = false;
  for (size_t off = 0; off < kEach && !stop; off += piece.size()) {
    for (size_t i = 0; i < chans.size() && !stop; ++i) {
      if (Clock::now() >= until || h->sampler->PeakRssKiB() > (3l << 19) ||
          !h->page->Send(chans[i], link::FrameType::kData, static_cast<uint32_t>(1 + 2 * i), piece, until)) {
        stop = true;
        break;
      }
      sent += piece.size();
    }
  }
  for (const auto& ch : chans) h->page->Flushed(ch, until - Clock::now());
  double seconds = Seconds(Clock::now() - t0);
  long heldRss = Status(h->proc->pid(), "VmRSS");
  bool upBefore = h->page->LinkUp();
  if (upBefore) {
    h->page->SendHello();
    (void)h->page->StartGood(static_cast<uint32_t>(1 + 2 * kStreams), goodPort, false);
    (void)h->page->StartGood(static_cast<uint32_t>(3 + 2 * kStreams), goodPort, true);
  }
  std::this_thread::sleep_for(2s);
  printf(
      "(4c) %zu streams on channels of their own, OPEN and DATA before the page's HELLO: %.1f MiB sent in %.2f s; "
      "zelk RSS then %.1f MiB; link %s when the HELLO went out\n",
      chans.size(), sent / 1048576.0, seconds, heldRss / 1024.0, upBefore ? "up" : "ALREADY DOWN");
  ReportHostile(*h, static_cast<long>(chans.size()), static_cast<uint32_t>(1 + 2 * kStreams), goodPort);
  fflush(stdout);
}

// (4d) `n` OPENs of an unknown kind with ids 1, 5, 9, ...: every other
// odd id is skipped, so none of them ever closes a gap.
void SkippedIds(long n, int goodPort) {
  auto h = StartHostile(true);
  auto ctl = h->page->Control();
  auto t0 = Clock::now();
  auto deadline = t0 + 120s;
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    if (!h->page->Send(ctl, link::FrameType::kOpen, static_cast<uint32_t>(1 + 4 * i), kUnknownKind, deadline)) break;
    sent++;
  }
  // Ids 3 and 7 fill gaps, as a well-behaved page could.
  (void)h->page->StartGood(3, goodPort, false);
  (void)h->page->StartGood(7, goodPort, true);
  WaitUntil([&] { return h->page->Resets() >= sent || !h->page->LinkUp(); }, deadline - Clock::now(), 5ms);
  double seconds = Seconds(Clock::now() - t0);
  double cpu = CpuSeconds(h->proc->pid()) - h->cpu0;
  printf(
      "(4d) %ld OPENs of an unknown kind with ids 1, 5, 9, ...: sent %ld, answered after %.2f s, zelk CPU %.2f s "
      "(%.1f us per OPEN)\n",
      n, sent, seconds, cpu, sent > 0 ? cpu / sent * 1e6 : 0);
  ReportHostile(*h, sent, 3, goodPort, 7);
  fflush(stdout);
}

void Hostiles(long flood, long skipped, long frames, const std::string& only) {
  auto hold = StartServer<testkit::HoldServer>();
  ClosedPort closed;
  // Letters pick scenarios ("4bd"); none runs them all.
  bool all = only.find_first_of("abcd") == std::string::npos;
  auto run = [&](char c, const char* name, const std::function<void()>& fn) {
    if (all || only.find(c) != std::string::npos) RunPart(name, fn);
  };
  run('a', "(4a) OPEN flood, unknown kind",
      [&] { OpenFlood("of an unknown kind", std::string(kUnknownKind), flood, hold->port()); });
  run('a', "(4a) OPEN flood, refused port",
      [&] { OpenFlood("for a refused port", TcpPayload(closed.port()), flood, hold->port()); });
  run('b', "(4b) one-byte DATA", [&] { WindowFlood(16, frames, hold->port(), hold->port()); });
  run('c', "(4c) before the HELLO", [&] { BeforeHello(hold->port(), hold->port()); });
  run('d', "(4d) skipped ids", [&] { SkippedIds(skipped, hold->port()); });
}

// ---------------------------------------------------------------------------

int Main(int argc, char** argv) {
  int streams = 10000, opens = 500;
  size_t mib = 64;
  int rounds = 3;
  long flood = 100000, skipped = 200000, frames = 262144;
  std::string only = "1234";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool value = i + 1 < argc;
    if (arg == "--streams" && value) {
      streams = std::atoi(argv[++i]);
    } else if (arg == "--opens" && value) {
      opens = std::atoi(argv[++i]);
    } else if (arg == "--mib" && value) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--flood" && value) {
      flood = std::atol(argv[++i]);
    } else if (arg == "--skipped" && value) {
      skipped = std::atol(argv[++i]);
    } else if (arg == "--frames" && value) {
      frames = std::atol(argv[++i]);
    } else if (arg == "--rounds" && value) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--bare-high" && value) {
      bareHigh = std::strtoul(argv[++i], nullptr, 10) << 10;
    } else if (arg == "--only" && value) {
      only = argv[++i];
    } else {
      fprintf(stderr,
              "usage: loop_bench [--streams N] [--opens N] [--mib N] [--flood N] [--skipped N] [--frames N] "
              "[--rounds N] [--bare-high KiB] [--only 1234abcd]\n");
      return 2;
    }
  }
  if (streams <= 0 || opens <= 0 || rounds <= 0 || mib == 0 || flood <= 0 || skipped <= 0 || frames <= 0) {
    fprintf(stderr, "loop_bench: counts must be positive\n");
    return 2;
  }
  if (::access(ZelkBinary().c_str(), X_OK) != 0) {
    fprintf(stderr, "loop_bench: %s is not built\n", ZelkBinary().c_str());
    return 1;
  }
  // Relaying to a zelk that has exited must fail a part, not kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  // The listener holds one descriptor per stream of (1).
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  printf("loop bench: zelk attach with our C++ page peer; descriptor limit %lu; %ld thread ids free on this machine\n",
         static_cast<unsigned long>(nofile.rlim_cur), FreeThreadIds());
  fflush(stdout);
  if (only.find('1') != std::string::npos) RunPart("(1) idle streams", [&] { ManyIdleStreams(streams); });
  if (only.find('2') != std::string::npos) RunPart("(2) open latency", [&] { OpenLatency(opens); });
  if (only.find('3') != std::string::npos) RunPart("(3) throughput", [&] { Throughput(mib, rounds); });
  if (only.find('4') != std::string::npos) Hostiles(flood, skipped, frames, only);
  return 0;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) { return zelk::bench::Main(argc, argv); }
