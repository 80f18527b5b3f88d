// Many small requests and many open requests through the page's "http"
// stream of `zelk attach` (our C++ page peer), each against libcurl doing
// the same straight to the server in the same run:
//
//  1. --requests N small GETs on kept-alive connections, one after another
//     and then --in-flight N (32) at once: requests per second through zelk
//     and by reused libcurl handles, the time of one GET in round trips of
//     the link (timed in the same run), and the goals with their ratios.
//  2. --streams N requests open at once, each holding a response whose body
//     never ends: zelk's threads before, while and after they are open, and
//     its resident memory per open request, against the memory per transfer
//     of a libcurl multi handle holding the same N in this process.
//
//   http_load_bench [--requests N] [--in-flight N] [--streams N] [--rounds N (of opening them, 2)]
//
// The servers listen on 127.0.0.1; every process started is ended.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "bench/common/run.h"
#include "bench/common/thread_server.h"
#include "bench/common/zelk.h"
#include "caps/http/head.h"
#include "link/stream.h"

namespace zelk::bench {
namespace {

constexpr size_t kSmallBody = 128;
// A small GET on a kept-alive connection: OPEN to OPENED, then the request
// to the response head and body.
constexpr double kGoalTrips = 2;
constexpr double kGoalRate = 5000;

// Answers every request of a connection with a small body.
void serveSmall(int c) {
  const std::string answer =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", kSmallBody, std::string(kSmallBody, 'x'));
  std::string buf;
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<size_t>(n));
    size_t end;
    while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
      buf.erase(0, end + 4);
      if (!ThreadServer::Send(c, answer)) return;
    }
  }
}

// Answers with a head and the first KiB of a body that never comes whole,
// then waits for the connection's end.
void serveHeld(int c) {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n" + std::string(1024, 'x');
  if (!ThreadServer::Send(c, answer)) return;
  char tmp[4096];
  while (::recv(c, tmp, sizeof tmp, 0) > 0) {
  }
}

// Where the time of one GET goes, as the page sees it, in milliseconds.
struct Phases {
  double open = 0;   // OPEN until OPENED
  double first = 0;  // the request sent until the first response bytes
  double end = 0;    // the first response bytes until END
};

std::shared_ptr<link::Stream> openGet(Attached& a, const std::string& url, Phases* phases = nullptr,
                                      bool shared = false) {
  auto t0 = Clock::now();
  auto s = a.link->Open(base::Context::Background(), R"({"kind":"http"})", shared);
  if (!s.ok()) Die("open: " + s.error().Text());
  if (phases) phases->open += Ms(Clock::now() - t0);
  std::string head = fmt::format(R"({{"url":"{}","method":"GET","headers":[]}})", url);
  if (auto r = (*s)->Write(caps::http::Frame(head)); r.err) Die("write: " + r.err.Text());
  if (base::Error err = (*s)->CloseWrite()) Die("end: " + err.Text());
  return *s;
}

// One small GET through zelk, read to its end.
void smallThroughZelk(Attached& a, const std::string& url, Phases* phases = nullptr, bool shared = false) {
  auto s = openGet(a, url, phases, shared);
  auto t1 = Clock::now();
  Clock::time_point first;
  size_t received = 0;
  auto r = s->WriteTo([&](std::span<const uint8_t> chunk) {
    if (received == 0) first = Clock::now();
    received += chunk.size();
    return base::Error();
  });
  if (r.err) Die("read: " + r.err.Text());
  if (received < kSmallBody) Die(fmt::format("got {} bytes", received));
  if (phases) {
    phases->first += Ms(first - t1);
    phases->end += Ms(Clock::now() - first);
  }
}

size_t count(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

// Milliseconds from an OPEN to zelk's RESET of it: a kind it does not
// serve, on the control channel, so no channel is made and no handler runs.
double linkRoundTrip(Attached& a) {
  auto t0 = Clock::now();
  auto s = a.link->Open(base::Context::Background(), R"({"kind":"zelk.bench.none"})", true);
  double ms = Ms(Clock::now() - t0);
  if (s.ok()) Die("an OPEN of an unknown kind was accepted");
  return ms;
}

// One small GET by a new libcurl handle on this thread, as a thread of
// inFlight runs it; the handle is the thread's, so its connection is kept.
void directSmall(const std::string& url) {
  thread_local std::unique_ptr<CURL, void (*)(CURL*)> h(nullptr, curl_easy_cleanup);
  thread_local size_t total = 0;
  if (!h) {
    h.reset(curl_easy_init());
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &count);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &total);
  }
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) Die(std::string("curl: ") + curl_easy_strerror(rc));
}

// Seconds for `total` runs of `one` by `threads` threads at once, after one
// run on each thread to warm up.
double inFlight(int threads, int total, const std::function<void()>& one) {
  std::atomic<int> left{total};
  std::atomic<int> warm{0};
  Clock::time_point t0;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      one();
      {
        std::unique_lock lock(mu);
        if (++warm == threads) {
          go = true;
          t0 = Clock::now();
          cv.notify_all();
        }
        cv.wait(lock, [&] { return go; });
      }
      while (left.fetch_sub(1) > 0) one();
    });
  }
  for (auto& w : workers) w.join();
  return Seconds(Clock::now() - t0);
}

long selfRSS() { return Status(::getpid(), "VmRSS"); }

int Main(int argc, char** argv) {
  int requests = 1000;
  int streams = 1000;
  int rounds = 2;
  int inflight = 32;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--requests" && i + 1 < argc) {
      requests = std::stoi(argv[++i]);
    } else if (arg == "--streams" && i + 1 < argc) {
      streams = std::stoi(argv[++i]);
    } else if (arg == "--in-flight" && i + 1 < argc) {
      inflight = std::stoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else {
      Die("usage: http_load_bench [--requests N] [--in-flight N] [--streams N] [--rounds N]");
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // 1. Small requests on kept-alive connections.
  {
    ThreadServer server(serveSmall);
    const std::string url = server.URL();
    auto a = AttachCpp();
    if (!a.ok()) Die(a.error().Text());
    smallThroughZelk(**a, url);
    // The link's own round trip: an OPEN that zelk refuses at once, on the
    // control channel, so that nothing but the link is timed.
    std::vector<double> trips;
    for (int i = 0; i < 200; ++i) trips.push_back(linkRoundTrip(**a));
    const double rtt = Of(trips).median;
    Phases phases;
    auto t0 = Clock::now();
    for (int i = 0; i < requests; ++i) smallThroughZelk(**a, url, &phases);
    double zelk = Seconds(Clock::now() - t0);
    Phases sharedPhases;
    t0 = Clock::now();
    for (int i = 0; i < requests; ++i) smallThroughZelk(**a, url, &sharedPhases, true);
    double zelkShared = Seconds(Clock::now() - t0);
    double zelkInFlight = inFlight(inflight, requests, [&] { smallThroughZelk(**a, url); });
    // The same exchange written by hand over a new tcp stream each time: the
    // link's own cost of a stream and a round trip.
    t0 = Clock::now();
    for (int i = 0; i < requests; ++i) {
      auto s = (*a)->link->Open(base::Context::Background(), TcpPayload(server.port()));
      if (!s.ok()) Die("tcp open: " + s.error().Text());
      if (auto r = (*s)->Write(std::string_view("GET /x HTTP/1.1\r\nHost: x\r\n\r\n")); r.err) Die("tcp write");
      size_t received = 0;
      uint8_t buf[4096];
      while (received < kSmallBody) {
        auto r = (*s)->Read(buf);
        received += r.n;
        if (r.err) Die("tcp read: " + r.err.Text());
      }
      (void)(*s)->Reset("ECONNRESET");
    }
    double tcp = Seconds(Clock::now() - t0);
    if (!(*a)->End()) Die("zelk left processes behind");

    CURL* h = curl_easy_init();
    size_t total = 0;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &count);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
    if (curl_easy_perform(h) != CURLE_OK) Die("curl: warm-up failed");
    t0 = Clock::now();
    for (int i = 0; i < requests; ++i) {
      CURLcode rc = curl_easy_perform(h);
      if (rc != CURLE_OK) Die(std::string("curl: ") + curl_easy_strerror(rc));
    }
    double direct = Seconds(Clock::now() - t0);
    curl_easy_cleanup(h);
    if (total != kSmallBody * (requests + 1)) Die("curl: short bodies");
    double directInFlight = inFlight(inflight, requests, [&url] { directSmall(url); });

    const double each = zelk * 1000 / requests;
    printf("%d GETs of %zu bytes from 127.0.0.1, connections kept alive\n", requests, kSmallBody);
    printf("  link round trip (a refused OPEN, median of %zu): %6.3f ms\n", trips.size(), rtt);
    printf(" one at a time\n");
    printf("  through zelk (C++ page peer): %8.0f requests/s  %6.3f ms each  %5.2f link round trips\n", requests / zelk,
           each, each / rtt);
    printf("    OPEN to OPENED %.3f ms, request to first bytes %.3f ms, first bytes to END %.3f ms\n",
           phases.open / requests, phases.first / requests, phases.end / requests);
    printf("  on the control channel:       %8.0f requests/s  %6.3f ms each  %5.2f link round trips\n",
           requests / zelkShared, zelkShared * 1000 / requests, zelkShared * 1000 / requests / rtt);
    printf("    OPEN to OPENED %.3f ms, request to first bytes %.3f ms, first bytes to END %.3f ms\n",
           sharedPhases.open / requests, sharedPhases.first / requests, sharedPhases.end / requests);
    printf("  libcurl straight to server:   %8.0f requests/s  %6.3f ms each\n", requests / direct,
           direct * 1000 / requests);
    printf("  same exchange over tcp streams: %6.0f requests/s  %6.3f ms each  %5.2f link round trips\n",
           requests / tcp, tcp * 1000 / requests, tcp * 1000 / requests / rtt);
    printf("  ratio zelk/direct (requests/s): %.3f (http/tcp stream: %.2f)\n", direct / zelk, tcp / zelk);
    printf(" %d in flight\n", inflight);
    printf("  through zelk (C++ page peer): %8.0f requests/s\n", requests / zelkInFlight);
    printf("  libcurl straight to server:   %8.0f requests/s (a handle per thread)\n", requests / directInFlight);
    printf("  goal: a GET within %.0f link round trips: %.2f, ratio %.2f of the goal: %s\n", kGoalTrips, each / rtt,
           each / rtt / kGoalTrips, each / rtt <= kGoalTrips ? "met" : "NOT met");
    printf("  goal: %d in flight at %.0f requests/s or more: %.0f, ratio %.2f of the goal: %s\n", inflight, kGoalRate,
           requests / zelkInFlight, requests / zelkInFlight / kGoalRate,
           requests / zelkInFlight >= kGoalRate ? "met" : "NOT met");
  }

  // 2. Many requests open at once.
  {
    ThreadServer server(serveHeld);
    const std::string url = server.URL();

    // The reference: a libcurl multi handle in this process.
    long rss0 = selfRSS();
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easies;
    std::vector<size_t> got(static_cast<size_t>(streams), 0);
    for (int i = 0; i < streams; ++i) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &count);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &got[static_cast<size_t>(i)]);
      curl_multi_add_handle(multi, h);
      easies.push_back(h);
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      size_t open = 0;
      for (size_t n : got) open += n > 0 ? 1 : 0;
      if (open == got.size()) break;
      if (running == 0 || Clock::now() > deadline) Die(fmt::format("curl: {} of {} transfers open", open, got.size()));
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    long rssCurl = selfRSS();
    for (CURL* h : easies) {
      curl_multi_remove_handle(multi, h);
      curl_easy_cleanup(h);
    }
    curl_multi_cleanup(multi);

    auto a = AttachCpp();
    if (!a.ok()) Die(a.error().Text());
    pid_t pid = (*a)->proc->pid();
    // One request first, so that the client and its threads exist.
    {
      auto s = openGet(**a, url);
      uint8_t buf[64];
      (void)s->Read(buf);
      (void)s->Reset("ECONNRESET");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long threads0 = Threads(pid), z0 = Status(pid, "VmRSS");
    double perCurl = double(rssCurl - rss0) / streams;
    printf("%d GETs open at once, each response begun and held\n", streams);
    printf("  libcurl multi in this process: %.1f KiB per open transfer\n", perCurl);
    // Rounds after the first show whether what it left resident is reused
    // or lost.
    for (int round = 1; round <= rounds; ++round) {
      long before = Status(pid, "VmRSS");
      std::vector<std::shared_ptr<link::Stream>> open;
      long threadsMax = Threads(pid);
      auto t0 = Clock::now();
      for (int i = 0; i < streams; ++i) {
        open.push_back(openGet(**a, url));
        if (i % 100 == 99) threadsMax = std::max(threadsMax, Threads(pid));
      }
      // Every response has begun: its head frame has reached the page.
      uint8_t buf[4096];
      for (auto& s : open) {
        auto r = s->Read(buf);
        if (r.err) Die("read: " + r.err.Text());
      }
      double openSeconds = Seconds(Clock::now() - t0);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      long threads1 = Threads(pid), z1 = Status(pid, "VmRSS");
      threadsMax = std::max(threadsMax, threads1);
      for (auto& s : open) (void)s->Reset("ECONNRESET");
      open.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      long threads2 = Threads(pid), z2 = Status(pid, "VmRSS");
      double perZelk = double(z1 - z0) / streams;
      printf(" round %d (all open after %.2f s)\n", round, openSeconds);
      printf("  zelk threads: %ld at start, %ld at most while open, %ld after\n", threads0, threadsMax, threads2);
      printf("  zelk RSS: %ld KiB at start, %ld KiB before, %ld KiB open, %ld KiB after\n", z0, before, z1, z2);
      printf("  zelk: %.1f KiB per open request over the start; ratio zelk/libcurl %.2f\n", perZelk, perZelk / perCurl);
    }
    if (!(*a)->End()) Die("zelk left processes behind");
  }
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) { return zelk::bench::Main(argc, argv); }
