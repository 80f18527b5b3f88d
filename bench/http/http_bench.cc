// An HTTP GET of a large body through the page's "http" stream of `zelk
// attach` (our C++ page peer), against the same GET made by libcurl straight
// to the server, in one run; the ratio of the medians is printed.
//
//   http_bench [--mib N] [--runs N]
//
// The server listens on 127.0.0.1 and answers every request with the same
// body; every process started is ended.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/run.h"
#include "bench/common/thread_server.h"
#include "bench/common/zelk.h"
#include "caps/http/head.h"
#include "link/stream.h"

namespace zelk::bench {
namespace {

// Answers each request on a connection with `body`, keeping it open.
class BodyServer {
 public:
  explicit BodyServer(size_t size)
      : body_(make(size)),
        head_(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                          size)),
        server_([this](int c) { serve(c); }) {}
  int port() const { return server_.port(); }
  const std::string& body() const { return body_; }

 private:
  static std::string make(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131);
    return body;
  }
  void serve(int c) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
      size_t end;
      while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
        buf.erase(0, end + 4);
        if (!ThreadServer::Send(c, head_) || !ThreadServer::Send(c, body_)) return;
      }
    }
  }

  const std::string body_;
  const std::string head_;
  ThreadServer server_;  // last: stopped before the bodies go
};

// Seconds for one GET through zelk; the body's size is checked.
double ThroughZelk(Attached& a, const std::string& url, size_t want) {
  base::Context bg;
  auto t0 = Clock::now();
  auto s = a.link->Open(bg, R"({"kind":"http"})");
  if (!s.ok()) Die("open: " + s.error().Text());
  std::string head = fmt::format(R"({{"url":"{}","method":"GET","headers":[]}})", url);
  if (auto r = (*s)->Write(caps::http::Frame(head)); r.err) Die("write: " + r.err.Text());
  if (base::Error err = (*s)->CloseWrite()) Die("end: " + err.Text());
  size_t received = 0;
  auto r = (*s)->WriteTo([&](std::span<const uint8_t> chunk) {
    received += chunk.size();
    return base::Error();
  });
  double seconds = Seconds(Clock::now() - t0);
  if (r.err) Die("read: " + r.err.Text());
  if (received < want) Die(fmt::format("got {} bytes, wanted more than {}", received, want));
  return seconds;
}

// Seconds for the same request written by hand over a tcp stream: the
// link's own cost, for telling it apart from the http capability's.
double ThroughTcp(Attached& a, int port, size_t want) {
  base::Context bg;
  auto t0 = Clock::now();
  auto s = a.link->Open(bg, TcpPayload(port));
  if (!s.ok()) Die("open: " + s.error().Text());
  if (auto r = (*s)->Write(std::string_view("GET /body HTTP/1.1\r\nHost: x\r\n\r\n")); r.err) {
    Die("write: " + r.err.Text());
  }
  size_t received = 0;
  base::Error err;
  uint8_t buf[65536];
  while (received < want) {
    auto r = (*s)->Read(buf);
    received += r.n;
    if (r.err) {
      err = r.err;
      break;
    }
  }
  double seconds = Seconds(Clock::now() - t0);
  (void)(*s)->Reset("ECONNRESET");
  if (received < want) Die("tcp read: " + err.Text());
  return seconds;
}

size_t discard(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

// Seconds for the same GET by libcurl on this thread, a new handle each
// time as zelk makes one per request.
double Direct(const std::string& url, size_t want) {
  auto t0 = Clock::now();
  CURL* h = curl_easy_init();
  size_t total = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  double seconds = Seconds(Clock::now() - t0);
  if (rc != CURLE_OK) Die(std::string("curl: ") + curl_easy_strerror(rc));
  if (total != want) Die(fmt::format("curl got {} of {} bytes", total, want));
  return seconds;
}

int Main(int argc, char** argv) {
  size_t mib = 64;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::stoul(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::stoi(argv[++i]);
    } else {
      Die("usage: http_bench [--mib N] [--runs N]");
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  BodyServer server(mib << 20);
  const std::string url = fmt::format("http://127.0.0.1:{}/body", server.port());

  auto a = AttachCpp();
  if (!a.ok()) Die(a.error().Text());
  std::vector<double> zelk, direct, tcp;
  // One of each first, unmeasured: connections and caches warm up.
  ThroughZelk(**a, url, mib << 20);
  Direct(url, mib << 20);
  for (int i = 0; i < runs; ++i) {
    zelk.push_back(ThroughZelk(**a, url, mib << 20) * 1000);
    direct.push_back(Direct(url, mib << 20) * 1000);
    tcp.push_back(ThroughTcp(**a, server.port(), mib << 20) * 1000);
  }
  if (!(*a)->End()) Die("zelk left processes behind");

  Percentiles z = Of(zelk), d = Of(direct), t = Of(tcp);
  printf("http GET of %zu MiB from 127.0.0.1, median of %d runs\n", mib, runs);
  printf("  through zelk (C++ page peer): %8.1f ms  %7.1f MiB/s\n", z.median, mib / (z.median / 1000));
  printf("  libcurl straight to server:   %8.1f ms  %7.1f MiB/s\n", d.median, mib / (d.median / 1000));
  printf("  same bytes over a tcp stream: %8.1f ms  %7.1f MiB/s\n", t.median, mib / (t.median / 1000));
  printf("  ratio zelk/direct: %.2f (http/tcp stream: %.2f)\n", z.median / d.median, z.median / t.median);
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) { return zelk::bench::Main(argc, argv); }
