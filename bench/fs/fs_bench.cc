// The shared folders of a `zelk attach --mount` process driven by our C++
// page peer (no browser), each figure against a plain local reference from
// the same run, with the ratio:
//
//   (1) writing and reading a file through "fs" streams (write and read
//       requests of 16 MiB each, one at a time and several in flight)
//       against `dd` writing the same bytes to the same file and `cat`
//       reading it, both through a pipe to or from this process; and, to
//       tell the link's share from the folder server's, the same bytes one
//       way through one tcp stream of the same link
//   (2) listing a folder of many entries through "fs" against `ls -f`
//   (3) watch latency: from a write to a file of the shared folder to the
//       change line on the page's watch stream, against an inotify reader
//       of this process seeing the same write
//
//   fs_bench [--mib N] [--entries N] [--writes N] [--rounds N] [--only 123]
//
// The folder is a fresh temporary one (TMPDIR is honoured), removed at the
// end. Every wait has a time-out; a part that cannot finish prints
// "FAILED: ..." and the run goes on with the next part.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench/common/proc.h"
#include "bench/common/run.h"
#include "bench/common/zelk.h"
#include "json/parse.h"
#include "link/link.h"
#include "link/stream.h"
#include "testkit/timed_queue.h"

extern char** environ;

namespace zelk::bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMount = "bench";
// The most one read request may ask for and one write stream may carry.
constexpr size_t kPiece = 16u << 20;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string List(const std::vector<double>& v, const char* format) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : " ") + fmt::format(fmt::runtime(format), x);
  return out;
}

// One "fs" request; its stream once answered.
std::shared_ptr<link::Stream> Request(link::Link& l, const std::string& members, bool shared = false) {
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), Clock::now() + 30s);
  auto s = l.Open(ctx, fmt::format(R"({{"kind":"fs","mount":"{}",{}}})", kMount, members), shared);
  if (!s.ok()) Fail(fmt::format("request {{{}}}: {}", members, s.error().Text()));
  (*s)->SetReadDeadline(Clock::now() + 300s);
  (*s)->SetWriteDeadline(Clock::now() + 300s);
  return *s;
}

// Reads a stream to its END, handing each chunk to `each`.
void Drain(link::Stream& s, const std::function<void(std::span<const uint8_t>)>& each, const std::string& what) {
  auto r = s.WriteTo([&](std::span<const uint8_t> chunk) {
    each(chunk);
    return base::Error();
  });
  if (r.err) {
    (void)s.Reset("ECONNRESET");
    Fail(what + ": " + r.err.Text());
  }
}

// The "fh" of an "open".
int64_t OpenHandle(link::Link& l, const std::string& members) {
  auto s = Request(l, R"("op":"open",)" + members, true);
  Drain(
      *s, [](auto) {}, "open");
  auto doc = json::Parse(s->OpenedPayload());
  const json::Value* fh = doc.ok() ? doc->root().Find("fh") : nullptr;
  if (fh == nullptr || !fh->Int64()) Fail("open answered " + s->OpenedPayload());
  return *fh->Int64();
}

void Release(link::Link& l, int64_t fh) {
  auto s = Request(l, fmt::format(R"("op":"release","fh":{})", fh), true);
  Drain(
      *s, [](auto) {}, "release");
}

// A child process whose output comes to this process through a pipe (or,
// with `feed`, whose input `feed` writes into one; false when it could
// not). Returns the seconds from its start to its exit; the count of its
// output bytes goes to `out`.
double RunChild(const std::vector<std::string>& argv, const std::function<bool(int fd)>& feed, size_t* out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const bool feeding = static_cast<bool>(feed);
  posix_spawn_file_actions_adddup2(&fa, feeding ? p[0] : p[1], feeding ? 0 : 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  auto t0 = Clock::now();
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(feeding ? p[0] : p[1]);
  int mine = feeding ? p[1] : p[0];
  if (rc != 0) {
    ::close(mine);
    Fail(fmt::format("start {}: {}", argv[0], strerror(rc)));
  }
  bool fed = true;
  if (feeding) {
    fed = feed(mine);
  } else {
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = ::read(mine, buf.data(), buf.size())) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (out) *out += static_cast<size_t>(n);
    }
  }
  ::close(mine);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double seconds = Seconds(Clock::now() - t0);
  if (!fed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(argv[0] + " failed");
  return seconds;
}

// (1) ------------------------------------------------------------------------

// User plus system CPU seconds of this process (the page's side).
double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// A listener on 127.0.0.1 that serves one connection at a time: a source
// sends `total` bytes and closes; a sink reads to the end, then closes.
class OneWayServer {
 public:
  OneWayServer(bool source, size_t total) : source_(source), total_(total) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Die("tcp listener on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~OneWayServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve(std::stop_token stop) {
    std::vector<char> buf(1 << 20, 's');
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (source_) {
        for (size_t sent = 0; sent < total_;) {
          ssize_t n = ::send(c, buf.data(), std::min(buf.size(), total_ - sent), MSG_NOSIGNAL);
          if (n <= 0 && errno != EINTR) break;
          if (n > 0) sent += static_cast<size_t>(n);
        }
      } else {
        for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) != 0;) {
          if (n < 0 && errno != EINTR) break;
        }
      }
      ::close(c);
    }
  }
  bool source_;
  size_t total_;
  int fd_ = -1, port_ = 0;
  std::jthread thread_;
};

// Seconds for `total` bytes one way through one tcp stream of the link:
// from a source server to the page, or from the page to a sink.
double TcpOneWay(link::Link& l, int port, bool toPage, size_t total) {
  auto t0 = Clock::now();
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), Clock::now() + 30s);
  auto s = l.Open(ctx, TcpPayload(port));
  if (!s.ok()) Fail("tcp open: " + s.error().Text());
  auto st = *s;
  st->SetReadDeadline(Clock::now() + 300s);
  st->SetWriteDeadline(Clock::now() + 300s);
  if (!toPage) {
    std::vector<uint8_t> piece(1 << 20, 'p');
    for (size_t sent = 0; sent < total; sent += piece.size()) {
      if (auto w = st->Write(std::span<const uint8_t>(piece)); w.err) {
        (void)st->Reset("ECONNRESET");
        Fail("tcp write: " + w.err.Text());
      }
    }
  }
  (void)st->CloseWrite();
  size_t got = 0;
  Drain(
      *st, [&](std::span<const uint8_t> chunk) { got += chunk.size(); }, "tcp stream");
  if (toPage && got != total) Fail(fmt::format("tcp stream gave {} of {} bytes", got, total));
  return Seconds(Clock::now() - t0);
}

// The wall time of `fn` and the CPU that zelk and this process spent on it.
struct Timed {
  double seconds = 0, zelkCpu = 0, ownCpu = 0;
};
Timed Time(pid_t zelk, const std::function<double()>& fn) {
  double z0 = CpuSeconds(zelk), o0 = OwnCpuSeconds();
  Timed t;
  t.seconds = fn();
  t.zelkCpu = CpuSeconds(zelk) - z0;
  t.ownCpu = OwnCpuSeconds() - o0;
  return t;
}

// The file's bytes: piece k is `base` with k in its first 8 bytes, so that
// a piece written or read at the wrong offset shows.
struct Content {
  std::vector<uint8_t> base;
  size_t pieces = 0;

  void Stamp(std::vector<uint8_t>& piece, uint64_t k) const {
    piece = base;
    memcpy(piece.data(), &k, sizeof k);
  }
  uint8_t At(size_t pos) const {
    size_t in = pos % kPiece;
    if (in < 8) {
      uint64_t k = pos / kPiece;
      return reinterpret_cast<const uint8_t*>(&k)[in];
    }
    return base[in];
  }
};

// Runs `work(k)` for every piece k with `inflight` of them at once.
void ForPieces(size_t pieces, int inflight, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::string error;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < inflight; ++w) {
      workers.emplace_back([&] {
        for (size_t k; (k = next++) < pieces;) {
          try {
            work(k);
          } catch (const Failed& f) {
            std::lock_guard lock(mu);
            if (error.empty()) error = f.what;
            next = pieces;
          }
        }
      });
    }
  }
  if (!error.empty()) Fail(error);
}

double FsWrite(link::Link& l, const Content& c, int inflight) {
  auto t0 = Clock::now();
  int64_t fh = OpenHandle(l, R"("path":"big.bin","write":true,"create":true,"truncate":true)");
  ForPieces(c.pieces, inflight, [&](size_t k) {
    std::vector<uint8_t> piece;
    c.Stamp(piece, k);
    auto s = Request(l, fmt::format(R"("op":"write","fh":{},"offset":{})", fh, k * kPiece));
    if (auto w = s->Write(std::span<const uint8_t>(piece)); w.err) {
      (void)s->Reset("ECONNRESET");
      Fail(fmt::format("write piece {}: {}", k, w.err.Text()));
    }
    (void)s->CloseWrite();
    Drain(
        *s, [](auto) {}, fmt::format("write piece {}", k));
  });
  Release(l, fh);
  return Seconds(Clock::now() - t0);
}

double FsRead(link::Link& l, const Content& c, int inflight) {
  auto t0 = Clock::now();
  int64_t fh = OpenHandle(l, R"("path":"big.bin")");
  ForPieces(c.pieces, inflight, [&](size_t k) {
    auto s = Request(l, fmt::format(R"("op":"read","fh":{},"offset":{},"size":{})", fh, k * kPiece, kPiece));
    size_t pos = k * kPiece, bad = 0, got = 0;
    Drain(
        *s,
        [&](std::span<const uint8_t> chunk) {
          // A chunk lies within its piece: the stamp, then the base's bytes.
          size_t in = pos % kPiece, j = 0;
          for (; j < chunk.size() && in + j < 8; ++j) {
            if (chunk[j] != c.At(pos + j)) bad++;
          }
          if (memcmp(chunk.data() + j, c.base.data() + in + j, chunk.size() - j) != 0) bad++;
          pos += chunk.size();
          got += chunk.size();
        },
        fmt::format("read piece {}", k));
    if (got != kPiece || bad != 0) Fail(fmt::format("read piece {}: {} bytes, {} chunks differ", k, got, bad));
  });
  Release(l, fh);
  return Seconds(Clock::now() - t0);
}

double DdWrite(const std::string& file, const Content& c) {
  return RunChild(
      {"dd", "of=" + file, "bs=1M", "iflag=fullblock", "status=none"},
      [&](int fd) {
        std::vector<uint8_t> piece;
        for (size_t k = 0; k < c.pieces; ++k) {
          c.Stamp(piece, k);
          for (size_t off = 0; off < piece.size();) {
            ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
          }
        }
        return true;
      },
      nullptr);
}

double CatRead(const std::string& file, size_t want) {
  size_t got = 0;
  double s = RunChild({"cat", file}, nullptr, &got);
  if (got != want) Fail(fmt::format("cat gave {} of {} bytes", got, want));
  return s;
}

void ReadWrite(link::Link& l, pid_t zelk, const std::string& dir, size_t mib, int rounds) {
  Content c;
  c.pieces = mib * (1u << 20) / kPiece;
  c.base.resize(kPiece);
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (auto& b : c.base) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  const size_t total = c.pieces * kPiece;
  const std::string file = dir + "/big.bin";
  constexpr int kInflight[] = {1, 4};
  // Alternating rounds, so that ours and the reference see the same load on
  // this shared machine; the median of each is reported.
  OneWayServer source(true, total), sink(false, total);
  std::vector<double> dd, cat, fsw[2], fsr[2], tcpIn, tcpOut;
  // CPU seconds per byte moved, summed over the rounds.
  Timed cpuW, cpuR, cpuTcpOut, cpuTcpIn;
  auto add = [](Timed& sum, const Timed& t) {
    sum.seconds += t.seconds, sum.zelkCpu += t.zelkCpu, sum.ownCpu += t.ownCpu;
    return t.seconds;
  };
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      auto t = Time(zelk, [&] { return FsWrite(l, c, kInflight[i]); });
      fsw[i].push_back(i == 0 ? add(cpuW, t) : t.seconds);
      if (std::filesystem::file_size(file) != total) Fail("the file written through fs has the wrong size");
      dd.push_back(DdWrite(file, c));
    }
    tcpOut.push_back(add(cpuTcpOut, Time(zelk, [&] { return TcpOneWay(l, sink.port(), false, total); })));
    for (int i = 0; i < 2; ++i) {
      auto t = Time(zelk, [&] { return FsRead(l, c, kInflight[i]); });
      fsr[i].push_back(i == 0 ? add(cpuR, t) : t.seconds);
      cat.push_back(CatRead(file, total));
    }
    tcpIn.push_back(add(cpuTcpIn, Time(zelk, [&] { return TcpOneWay(l, source.port(), true, total); })));
  }
  const double m = Mib(total);
  printf("(1)  a %.0f MiB file, requests of 16 MiB, median of %d alternating rounds (seconds of each sorted):\n", m,
         rounds);
  auto line = [&](const char* what, const std::vector<double>& v, double ref) {
    auto sorted = v;
    std::sort(sorted.begin(), sorted.end());
    double s = Median(v);
    printf("       %-44s %8.1f MiB/s  [%s]", what, m / s, List(sorted, "{:.2f}").c_str());
    if (ref > 0) printf("  ratio %.3f", ref / s);
    printf("\n");
  };
  double ddS = Median(dd), catS = Median(cat);
  line("write, dd from a pipe (reference):", dd, 0);
  line("write through fs, one request at a time:", fsw[0], ddS);
  line("write through fs, 4 requests in flight:", fsw[1], ddS);
  line("the same bytes out through one tcp stream:", tcpOut, ddS);
  line("read, cat into a pipe (reference):", cat, 0);
  line("read through fs, one request at a time:", fsr[0], catS);
  line("read through fs, 4 requests in flight:", fsr[1], catS);
  line("the same bytes in through one tcp stream:", tcpIn, catS);
  // Cores busy while the bytes moved: where the time goes.
  auto cores = [](const char* what, const Timed& t) {
    printf("       %-44s zelk %.2f cores, this process (the page) %.2f cores\n", what, t.zelkCpu / t.seconds,
           t.ownCpu / t.seconds);
  };
  printf("       through fs against the link's own tcp stream: write %.2f, read %.2f\n",
         Median(tcpOut) / Median(fsw[0]), Median(tcpIn) / Median(fsr[0]));
  cores("CPU while writing through fs, one at a time:", cpuW);
  cores("CPU while sending through a tcp stream:", cpuTcpOut);
  cores("CPU while reading through fs, one at a time:", cpuR);
  cores("CPU while receiving through a tcp stream:", cpuTcpIn);
  std::filesystem::remove(file);
}

// (2) ------------------------------------------------------------------------

void Listing(link::Link& l, pid_t zelk, const std::string& dir, int entries, int rounds) {
  const std::string many = dir + "/many";
  std::filesystem::create_directory(many);
  for (int i = 0; i < entries; ++i) {
    int fd = ::open(fmt::format("{}/entry-{:05}.txt", many, i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create entries");
    ::close(fd);
  }
  std::vector<double> ours, ls;
  size_t bytes = 0;
  double zelkCpu = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    double z0 = CpuSeconds(zelk);
    auto s = Request(l, R"("op":"list","path":"many")");
    size_t lines = 0;
    bytes = 0;
    Drain(
        *s,
        [&](std::span<const uint8_t> chunk) {
          lines += std::count(chunk.begin(), chunk.end(), '\n');
          bytes += chunk.size();
        },
        "list");
    ours.push_back(Ms(Clock::now() - t0));
    zelkCpu += CpuSeconds(zelk) - z0;
    if (lines != static_cast<size_t>(entries)) Fail(fmt::format("list gave {} of {} entries", lines, entries));
    size_t lsBytes = 0;
    ls.push_back(RunChild({"ls", "-f", many}, nullptr, &lsBytes) * 1000);
  }
  double o = Median(ours), ref = Median(ls);
  printf("(2)  listing a folder of %d entries, median of %d alternating rounds (ms of each sorted):\n", entries,
         rounds);
  std::sort(ls.begin(), ls.end());
  std::sort(ours.begin(), ours.end());
  printf("       ls -f (reference):      %8.2f ms  [%s]\n", ref, List(ls, "{:.1f}").c_str());
  printf("       list through fs:        %8.2f ms  [%s]  ratio %.3f\n", o, List(ours, "{:.1f}").c_str(), ref / o);
  printf("       the list sends %.2f MiB of lines; zelk CPU %.2f ms per list\n", Mib(bytes), zelkCpu / rounds * 1000);
  std::filesystem::remove_all(many);
}

// (3) ------------------------------------------------------------------------

void WatchLatency(link::Link& l, const std::string& dir, int writes) {
  const std::string file = dir + "/watched.txt";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create watched.txt");
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_MODIFY) < 0) {
    ::close(fd);
    Fail("inotify");
  }
  auto s = Request(l, R"("op":"watch","mounts":["bench"])");
  testkit::TimedQueue<Clock::time_point> seen, lines;
  std::atomic<bool> other{false};
  std::vector<double> ours, ref;
  std::string error;
  {
    // This process's own inotify reader: the time it sees each write.
    std::jthread plain([&](std::stop_token stop) {
      alignas(inotify_event) char buf[4096];
      while (!stop.stop_requested()) {
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(in, buf, sizeof buf);
        auto now = Clock::now();
        for (ssize_t off = 0; off < n;) {
          auto* e = reinterpret_cast<inotify_event*>(buf + off);
          if (e->len > 0 && std::string_view(e->name) == "watched.txt") seen.Push(now);
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    });
    // The page's reader of the watch stream: the time each change line
    // arrives; pings are not changes.
    std::jthread page([&] {
      std::string pending;
      (void)s->WriteTo([&](std::span<const uint8_t> chunk) {
        auto now = Clock::now();
        pending.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          std::string_view line(pending.data(), nl);
          if (line.find(R"("ping")") != std::string_view::npos) continue;
          if (line.find(R"("watched.txt")") == std::string_view::npos) other = true;
          lines.Push(now);
        }
        return base::Error();
      });
    });
    // A first write, so that the watcher is known to be running.
    (void)::pwrite(fd, "x", 1, 0);
    if (!lines.Pop(10000ms)) error = "no change line within 10 s of the first write";
    for (int i = 0; i < writes && error.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      while (seen.TryPop() || lines.TryPop()) {
      }
      char text[32];
      int len = snprintf(text, sizeof text, "write %d\n", i);
      auto t0 = Clock::now();
      if (::pwrite(fd, text, static_cast<size_t>(len), 0) != len) error = "write watched.txt";
      auto a = seen.Pop(5000ms);
      auto b = lines.Pop(5000ms);
      if (!a || !b) {
        error = fmt::format("write {}: {}", i, a ? "no change line within 5 s" : "inotify saw nothing within 5 s");
        break;
      }
      ref.push_back(Ms(*a - t0));
      ours.push_back(Ms(*b - t0));
    }
    (void)s->Reset("ECONNRESET");
  }
  ::close(in);
  ::close(fd);
  if (!error.empty()) Fail(error);
  Percentiles o = Of(ours), r = Of(ref);
  printf("(3)  watch latency over %d writes, from the write to what sees it:\n", writes);
  printf("       an inotify reader of this process (reference):  median %7.3f ms  p99 %7.3f ms\n", r.median, r.p99);
  printf("       the change line on the page's watch stream:      median %7.3f ms  p99 %7.3f ms  ratio %.4f\n",
         o.median, o.p99, r.median / o.median);
  printf("       of which the 50 ms window that gathers changes; beyond it: median %.3f ms, p99 %.3f ms\n",
         o.median - 50, o.p99 - 50);
  if (other) printf("       (some change lines named other paths)\n");
}

// ---------------------------------------------------------------------------

int Main(int argc, char** argv) {
  size_t mib = 256;
  int entries = 10000, writes = 300, rounds = 3, listRounds = 11;
  std::string only = "123";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool value = i + 1 < argc;
    if (arg == "--mib" && value) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--entries" && value) {
      entries = std::atoi(argv[++i]);
    } else if (arg == "--writes" && value) {
      writes = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && value) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--only" && value) {
      only = argv[++i];
    } else {
      fprintf(stderr, "usage: fs_bench [--mib N] [--entries N] [--writes N] [--rounds N] [--only 123]\n");
      return 2;
    }
  }
  if (mib < 16 || mib % 16 != 0 || entries <= 0 || writes <= 0 || rounds <= 0) {
    fprintf(stderr, "fs_bench: --mib must be a multiple of 16; counts must be positive\n");
    return 2;
  }
  if (::access(ZelkBinary().c_str(), X_OK) != 0) {
    fprintf(stderr, "fs_bench: %s is not built\n", ZelkBinary().c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-fsbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("make a temporary folder");
  const std::string dir = std::filesystem::canonical(tmpl).string();
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  // This machine's disk is shared: the big file needs room to spare.
  struct statvfs fsInfo {};
  if (only.find('1') != std::string::npos && ::statvfs(dir.c_str(), &fsInfo) == 0 &&
      static_cast<double>(fsInfo.f_bavail) * fsInfo.f_frsize < 2.0 * static_cast<double>(mib << 20)) {
    printf("FAILED: (1): %s has less than twice %zu MiB free; set TMPDIR to a roomier place\n", dir.c_str(), mib);
    only.erase(std::remove(only.begin(), only.end(), '1'), only.end());
  }
  auto a = AttachCpp({}, {"--mount", dir + ":" + kMount});
  if (!a.ok()) {
    printf("FAILED: %s\n", a.error().Text().c_str());
    return 1;
  }
  printf("fs bench: zelk attach --mount %s:%s with our C++ page peer\n", dir.c_str(), kMount);
  fflush(stdout);
  link::Link& l = *(*a)->link;
  const pid_t zelk = (*a)->proc->pid();
  if (only.find('1') != std::string::npos) RunPart("(1) read and write", [&] { ReadWrite(l, zelk, dir, mib, rounds); });
  if (only.find('2') != std::string::npos) RunPart("(2) list", [&] { Listing(l, zelk, dir, entries, listRounds); });
  if (only.find('3') != std::string::npos) RunPart("(3) watch", [&] { WatchLatency(l, dir, writes); });
  return (*a)->End() ? 0 : 1;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) { return zelk::bench::Main(argc, argv); }
