// What the DevTools relay costs a page: Runtime.evaluate of a small
// expression through an in-memory link, the relay and its guard, against the
// same call made directly on the browser's websocket in the same run; and a
// screenshot of about 5 MB both ways. Prints round-trip median and p99,
// messages per second with several calls in flight, and the ratios.
//
//   relay_bench [calls]
//
// Both paths use one headless Chromium, a flat session each on one tab, and
// the same command bytes but for their ids; they take turns call by call
// (round by round for the windows and screenshots). Beside the times, each
// path's single calls are counted in what the machine's load does not change:
// this process's voluntary context switches (a thread went to sleep waiting
// for another) and CPU time per call. The browser is a process of its own, so
// the direct path's counts are the page's side alone.
//
// Then the single calls and windows again with every thread of this process
// held on the core the benchmark's thread is on (the browser stays free):
// each hand-off between our threads then costs a switch on that core rather
// than waking another, which sets the relay's cost apart from the machine's
// cost of waking a thread on an idle core.
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "base/signal.h"
#include "bench/common/run.h"
#include "caps/cdp/relay.h"
#include "json/parse.h"
#include "link/testing/link_pair.h"
#include "loop/loop.h"
#include "protect/origins.h"
#include "testkit/chromium.h"
#include "testkit/page_server.h"
#include "testkit/temp_dir.h"
#include "url/url.h"

namespace zelk::bench {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A page of incompressible pixels, so the screenshot is about 5 MB.
constexpr char kNoisePage[] = R"(<body style="margin:0"><canvas id="c" width="1300" height="1000"></canvas><script>
const c = document.getElementById('c').getContext('2d');
const img = c.createImageData(1300, 1000);
for (let i = 0; i < img.data.length; i++) img.data[i] = i % 4 == 3 ? 255 : (Math.random() * 256) | 0;
c.putImageData(img, 0, 0);
document.title = 'noise';
</script></body>)";

constexpr char kShotParams[] =
    R"({"format":"png","captureBeyondViewport":true,"clip":{"x":0,"y":0,"width":1300,"height":1000,"scale":1}})";

std::int64_t IdOf(const std::string& text) {
  // Answers begin {"id":N for the browser; the relay's scrubber keeps them
  // as the browser wrote them unless it rewrote them.
  auto v = json::ParseValue(text);
  if (!v.ok() || !v->IsObject() || v->Find("id") == nullptr) return -1;
  return v->Find("id")->Int64().value_or(-1);
}

// One way to send a command and read messages.
class Path {
 public:
  virtual ~Path() = default;
  virtual void Send(const std::string& cmd) = 0;
  virtual std::string Read() = 0;

  // Sends and reads until the answer of `id`.
  std::string Call(std::int64_t id, const std::string& method, const std::string& params, const std::string& session) {
    Send(Command(id, method, params, session));
    for (;;) {
      std::string m = Read();
      if (IdOf(m) == id) return m;
    }
  }
  static std::string Command(std::int64_t id, const std::string& method, const std::string& params,
                             const std::string& session) {
    std::string c = fmt::format(R"({{"id":{},"method":"{}","params":{})", id, method, params);
    if (!session.empty()) c += fmt::format(R"(,"sessionId":"{}")", session);
    return c + "}";
  }
};

class Direct : public Path {
 public:
  explicit Direct(const std::string& wsURL) : ws_(io_) {
    auto u = url::Parse(wsURL);
    if (!u.ok()) Die("bad websocket address");
    tcp::resolver r(io_);
    boost::asio::connect(ws_.next_layer(), r.resolve(std::string(u->Hostname()), std::string(u->Port())));
    ws_.read_message_max(std::size_t{256} << 20);
    ws_.handshake(u->HostPort(), std::string(u->Pathname()));
  }
  void Send(const std::string& cmd) override {
    ws_.text(true);
    ws_.write(boost::asio::buffer(cmd));
  }
  std::string Read() override {
    boost::beast::flat_buffer buf;
    ws_.read(buf);
    return boost::beast::buffers_to_string(buf.data());
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

class Relayed : public Path {
 public:
  explicit Relayed(const std::string& endpoint) {
    link::Options node, page;
    node.Hello.Caps = {"cdp"};
    caps::cdp::RelaySetup setup;
    setup.id = "bench";
    setup.endpoint.CDP = endpoint;
    setup.origins = protect::MustNew({});
    setup.logf = [](const std::string&) {};
    node.Handlers["cdp"] = [setup](base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      co_await caps::cdp::ServeRelay(setup, ctx, std::move(s));
    };
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    if (!p.ok()) Die(p.error().Text());
    pair_ = std::move(*p);
    auto s = pair_.page->Open(base::Context::Background(), R"({"kind":"cdp","browser":"bench"})");
    if (!s.ok()) Die("open: " + s.error().Text());
    s_ = *s;
  }
  void Send(const std::string& cmd) override {
    std::string f(4, '\0');
    auto n = static_cast<uint32_t>(cmd.size());
    f[0] = static_cast<char>(n >> 24);
    f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8);
    f[3] = static_cast<char>(n);
    f += cmd;
    if (s_->Write(f).err) Die("page write failed");
  }
  // A page takes each DATA message off its channel whole, so frames are cut
  // from what one read gives rather than read four bytes at a time.
  std::string Read() override {
    fill(4);
    auto* h = reinterpret_cast<const uint8_t*>(in_.data() + off_);
    std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    off_ += 4;
    fill(n);
    std::string out = in_.substr(off_, n);
    off_ += n;
    return out;
  }
  void Close() {
    (void)s_->CloseWrite();
    s_.reset();
  }

 private:
  // Reads until `n` bytes from off_ are in in_.
  void fill(std::size_t n) {
    if (off_ > 0) {
      in_.erase(0, off_);
      off_ = 0;
    }
    while (in_.size() < n) {
      std::size_t had = in_.size();
      in_.resize(std::max(n, had + (std::size_t{64} << 10)));
      auto r = s_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(in_.data()) + had, in_.size() - had));
      in_.resize(had + r.n);
      if (r.err && in_.size() < n) Die("page read: " + r.err.Text());
    }
  }
  std::string in_;
  std::size_t off_ = 0;
  link::testing::LinkPair pair_;
  std::shared_ptr<link::Stream> s_;
};

std::string Field(const std::string& text, const char* outer, const char* inner) {
  auto v = json::ParseValue(text);
  if (!v.ok() || !v->IsObject()) return "";
  const json::Value* o = v->Find(outer);
  if (o == nullptr || !o->IsObject()) return "";
  const json::Value* i = o->Find(inner);
  return i != nullptr && i->IsString() ? i->GetString() : "";
}

struct Figures {
  Percentiles rtt;       // ms
  double switches = 0;   // voluntary context switches per single call
  double cpuUs = 0;      // CPU time per single call, µs
  double perSecond = 0;  // answered calls per second with a window in flight
  Percentiles shot;      // ms
  std::size_t shotBytes = 0;
};

const std::string kExpr = R"({"expression":"1 + 2","returnByValue":true})";

// One path with its session on the tab, and what was measured on it.
struct Session {
  Path& p;
  std::string id;
  std::int64_t next = 1000;
  std::vector<double> rtt, shots;
  double busy = 0;    // seconds spent on the windows of calls
  long switches = 0;  // voluntary context switches during single calls
  double cpu = 0;     // CPU seconds during single calls
  int answered = 0;
  std::size_t shotBytes = 0;
};

void Attach(Session& s, const std::string& target) {
  s.id = Field(s.p.Call(++s.next, "Target.attachToTarget", R"({"targetId":")" + target + R"(","flatten":true})", ""),
               "result", "sessionId");
  if (s.id.empty()) Die("no session");
  // The guard may refuse a tab whose navigation guard is still starting.
  for (int i = 0; i < 100; ++i) {
    std::string a = s.p.Call(++s.next, "Runtime.enable", "{}", s.id);
    if (a.find("\"error\"") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 50; ++i) (void)s.p.Call(++s.next, "Runtime.evaluate", kExpr, s.id);
}

struct Usage {
  long switches;
  double cpu;
};

Usage Now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {u.ru_nvcsw, sec(u.ru_utime) + sec(u.ru_stime)};
}

void OneCall(Session& s) {
  Usage u0 = Now();
  auto t0 = Clock::now();
  std::string a = s.p.Call(++s.next, "Runtime.evaluate", kExpr, s.id);
  s.rtt.push_back(Ms(Clock::now() - t0));
  Usage u1 = Now();
  s.switches += u1.switches - u0.switches;
  s.cpu += u1.cpu - u0.cpu;
  if (a.find("\"value\":3") == std::string::npos) Die("unexpected answer: " + a.substr(0, 200));
}

// `calls` calls with 32 in flight.
void Window(Session& s, int calls) {
  const int window = 32;
  int sent = 0, answered = 0;
  std::int64_t base = s.next;
  auto t0 = Clock::now();
  while (sent < window && sent < calls) s.p.Send(Path::Command(base + ++sent, "Runtime.evaluate", kExpr, s.id));
  while (answered < calls) {
    std::string m = s.p.Read();
    std::int64_t got = IdOf(m);
    if (got <= base || got > base + calls) continue;
    ++answered;
    if (sent < calls) s.p.Send(Path::Command(base + ++sent, "Runtime.evaluate", kExpr, s.id));
  }
  s.busy += Seconds(Clock::now() - t0);
  s.answered += calls;
  s.next = base + calls;
}

void Shot(Session& s, bool keep) {
  auto t0 = Clock::now();
  std::string a = s.p.Call(++s.next, "Page.captureScreenshot", kShotParams, s.id);
  if (keep) s.shots.push_back(Ms(Clock::now() - t0));
  s.shotBytes = a.size();
  if (a.find("\"data\"") == std::string::npos) Die("no screenshot: " + a.substr(0, 200));
}

Figures Summary(Session& s) {
  (void)s.p.Call(++s.next, "Target.detachFromTarget", R"({"sessionId":")" + s.id + "\"}", "");
  Figures f;
  f.rtt = Of(s.rtt);
  f.perSecond = s.answered / s.busy;
  f.switches = static_cast<double>(s.switches) / static_cast<double>(s.rtt.size());
  f.cpuUs = s.cpu * 1e6 / static_cast<double>(s.rtt.size());
  f.shot = Of(s.shots);
  f.shotBytes = s.shotBytes;
  return f;
}

// Holds every thread of this process on one core while alive, and gives
// each back the set of cores it had.
class OneCore {
 public:
  OneCore() {
    int cpu = sched_getcpu();
    if (cpu < 0) Die("sched_getcpu failed");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
      cpu_set_t had;
      if (tid <= 0 || sched_getaffinity(tid, sizeof had, &had) != 0) continue;  // the thread has ended
      if (sched_setaffinity(tid, sizeof one, &one) != 0) continue;
      held_.push_back({tid, had});
    }
    if (ec || held_.empty()) Die("cannot hold this process's threads on one core");
  }
  ~OneCore() {
    for (const auto& [tid, had] : held_) (void)sched_setaffinity(tid, sizeof had, &had);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> held_;
};

// The two paths take turns, the first of each pair alternating, so that a
// shared machine's load, which changes from second to second, weighs on
// both alike.
template <class Step>
void Turns(Session& a, Session& b, int n, const Step& step) {
  for (int i = 0; i < n; ++i) {
    Session& first = i % 2 == 0 ? a : b;
    Session& second = i % 2 == 0 ? b : a;
    step(first, i);
    step(second, i);
  }
}

int Main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (calls <= 0) Die("usage: relay_bench [calls]");
  testkit::TempDir root("zelk-relay-bench");
  std::ofstream(root / "noise.html") << kNoisePage;
  auto server = testkit::PageServer::Start(root.path());
  if (!server.ok()) Die(server.error().Text());
  auto browser = testkit::Chromium::Start();
  if (!browser.ok()) Die(browser.error().Text());
  auto created = (*browser)->Command("Target.createTarget", {{"url", (*server)->Url("noise.html")}});
  if (!created.ok()) Die(created.error().Text());
  std::string target(created->at("targetId").as_string());
  std::this_thread::sleep_for(1s);  // the noise is drawn

  std::string endpoint = "http://127.0.0.1:" + std::to_string((*browser)->DevToolsPort());
  Direct direct((*browser)->DevToolsUrl());
  Relayed relayed(endpoint);
  Session ds{direct}, rs{relayed};
  Attach(ds, target);
  Attach(rs, target);
  Turns(ds, rs, calls, [](Session& s, int) { OneCall(s); });
  const int rounds = 10;
  Turns(ds, rs, rounds, [&](Session& s, int) { Window(s, std::max(1, calls / rounds)); });
  // The same on one core: a session each that continues the ids of the first.
  Session dc{direct, ds.id, ds.next}, rc{relayed, rs.id, rs.next};
  {
    OneCore held;
    Turns(dc, rc, calls, [](Session& s, int) { OneCall(s); });
    Turns(dc, rc, rounds, [&](Session& s, int) { Window(s, std::max(1, calls / rounds)); });
  }
  ds.next = dc.next;
  rs.next = rc.next;
  // A capture's own time varies by tens of milliseconds from one to the
  // next, so the median takes a dozen of them.
  const int shots = 12;
  Turns(ds, rs, shots + 1, [](Session& s, int i) { Shot(s, i > 0); });
  Figures d = Summary(ds);
  Figures r = Summary(rs);
  relayed.Close();

  printf("Runtime.evaluate \"1 + 2\", %d calls each, one tab of headless Chromium\n", calls);
  printf("  %-28s %10s %10s %12s %12s %10s\n", "", "median ms", "p99 ms", "calls/s", "switches/call", "cpu us/call");
  printf("  %-28s %10.3f %10.3f %12.0f %12.1f %10.0f\n", "direct websocket", d.rtt.median, d.rtt.p99, d.perSecond,
         d.switches, d.cpuUs);
  printf("  %-28s %10.3f %10.3f %12.0f %12.1f %10.0f\n", "link + relay + guard", r.rtt.median, r.rtt.p99, r.perSecond,
         r.switches, r.cpuUs);
  printf("  ratio relay/direct: median %.2fx, p99 %.2fx, calls/s %.2fx\n", r.rtt.median / d.rtt.median,
         r.rtt.p99 / d.rtt.p99, r.perSecond / d.perSecond);
  const Percentiles dOne = Of(dc.rtt), rOne = Of(rc.rtt);
  const double dOneRate = dc.answered / dc.busy, rOneRate = rc.answered / rc.busy;
  printf("  the same with this process's threads on one core (the browser's free)\n");
  printf("  %-28s %10.3f %10.3f %12.0f\n", "direct websocket", dOne.median, dOne.p99, dOneRate);
  printf("  %-28s %10.3f %10.3f %12.0f\n", "link + relay + guard", rOne.median, rOne.p99, rOneRate);
  printf("  ratio relay/direct on one core: median %.2fx, p99 %.2fx, calls/s %.2fx\n", rOne.median / dOne.median,
         rOne.p99 / dOne.p99, rOneRate / dOneRate);
  printf("Page.captureScreenshot, answer of %.1f MiB, %d rounds each\n", Mib(r.shotBytes), shots);
  printf("  direct median %.1f ms, relay median %.1f ms, ratio %.2fx\n", d.shot.median, r.shot.median,
         r.shot.median / d.shot.median);
  // The relay's targets, each against the direct websocket of this run.
  struct Goal {
    const char* what;
    double ratio;
    double bound;
    bool atMost;
  };
  const Goal goals[] = {
      {"round-trip median, relay/direct", r.rtt.median / d.rtt.median, 1.3, true},
      {"calls per second, relay/direct", r.perSecond / d.perSecond, 0.8, false},
      {"screenshot median, relay/direct", r.shot.median / d.shot.median, 1.15, true},
  };
  printf("Goals\n");
  for (const Goal& g : goals) {
    bool met = g.atMost ? g.ratio <= g.bound : g.ratio >= g.bound;
    printf("  %-34s %5.2fx  goal %s %.2fx  %s\n", g.what, g.ratio, g.atMost ? "<=" : ">=", g.bound,
           met ? "met" : "NOT met");
  }
  return 0;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) {
  int rc = zelk::bench::Main(argc, argv);
  zelk::loop::Shutdown(std::chrono::seconds(2));
  return rc;
}
