// Protected debugging ports and browser endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "loop/loop.h"
#include "policy/policy.h"
#include "policy/test_util.h"

namespace zelk::policy {
namespace {

using testing::hostsOf;
using testing::R;

// Parses an address literal for the test tables. A parse failure is recorded as a test failure
// naming the text, and a default Addr comes back so the rest of the test still runs.
Addr A(const char* text) {
  auto a = Addr::Parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Addr());
}

// This machine: loopback and 192.168.1.10.
std::shared_ptr<AddrCache> machine() {
  return std::make_shared<AddrCache>([] {
    return base::Result<std::vector<InterfaceAddr>>(std::vector<InterfaceAddr>{
        {A("127.0.0.1"), {255, 0, 0, 0}, true},
        {A("::1"), std::vector<uint8_t>(16, 0xff), true},
        {A("192.168.1.10"), {255, 255, 255, 0}, true},
    });
  });
}

std::vector<uint16_t> range(uint16_t first, uint16_t last) {
  std::vector<uint16_t> out;
  // The counter is unsigned rather than uint16_t, so last == 65535 ends the loop at 65536 instead
  // of wrapping. For example, range(9222, 9229) yields the eight ports 9222 through 9229.
  for (unsigned p = first; p <= last; ++p) out.push_back(static_cast<uint16_t>(p));
  return out;
}

// Guard replaces the address cache with the process's; tests pin it after.
Policy guarded(Policy p, const std::vector<uint16_t>& known, const std::vector<uint16_t>& driven,
               const std::vector<uint16_t>& expose) {
  p.Guard(known, driven, expose);
  p.setAddrCacheForTest(machine());
  return p;
}

// An empty string stands for an allowed connection, so a "" entry in a table means no error.
std::string verdict(const base::Error& err) { return err ? err.Text() : ""; }

TEST(GuardTest, KnownDrivenAndExposedPorts) {
  auto p = guarded(Local({}).With(R("127.0.0.1:9222"), {}), range(9222, 9229), {9222}, {9223, 9222, 0, 9300});
  EXPECT_EQ(p.Summary(),
            "every public address, this machine, and the local network; also allows 127.0.0.1/32:9222; "
            "exposes debugging ports 9223");
  for (auto port : range(9222, 9229)) EXPECT_EQ(p.isHard(port), port != 9223) << port;
  struct Case {
    const char* addr;
    uint16_t port;
    const char* denial;
  };
  const Case cases[] = {
      {"127.0.0.1", 9222, "policy denies 127.0.0.1:9222: deny 127.0.0.1/32:9222, a browser debugging port"},
      {"::1", 9224, "policy denies [::1]:9224: deny [::1]/128:9224, a browser debugging port"},
      {"127.3.4.5", 9229, "policy denies 127.3.4.5:9229: deny 127.0.0.0/8:9229, a browser debugging port"},
      {"::ffff:127.0.0.1", 9225,
       "policy denies [::ffff:127.0.0.1]:9225 (as 127.0.0.1): deny 127.0.0.1/32:9225, a browser debugging port"},
      {"192.168.1.10", 9226, "policy denies 192.168.1.10:9226: deny 192.168.1.10/32:9226, a browser debugging port"},
      {"127.0.0.1", 9223, ""},
      {"192.168.1.10", 9223, ""},
      {"192.168.1.11", 9222, ""},
      {"8.8.8.8", 9222, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(p.check(A(c.addr), c.port)), c.denial) << c.addr << " " << c.port;
  }
  auto deny = p.Deny();
  // The deny list carries the /8 rule for a hard port but none for the exposed 9223.
  EXPECT_NE(std::find(deny.begin(), deny.end(), "127.0.0.0/8:9222"), deny.end());
  EXPECT_EQ(std::find(deny.begin(), deny.end(), "127.0.0.0/8:9223"), deny.end());
}

// A port protected as the program's own listener that is also a debugging
// port becomes hard: a user rule naming it no longer opens it.
TEST(GuardTest, OwnListenerPortThatIsADebuggingPortBecomesHard) {
  // Baseline: 9300 is an own-listener port outside the known range, so the user rule opens it as
  // long as 9300 is not driven.
  auto open = guarded(Local({9300}).With(R("127.0.0.0/8:9300"), {}), range(9222, 9229), {}, {});
  EXPECT_EQ(verdict(open.check(A("127.0.0.2"), 9300)), "");
  // Driving 9300 makes it hard even though it lies outside the known range, and the same allow
  // rule no longer opens it.
  auto p = guarded(Local({9300}).With(R("127.0.0.0/8:9300"), {}), range(9222, 9229), {9300}, {});
  EXPECT_EQ(verdict(p.check(A("127.0.0.2"), 9300)),
            "policy denies 127.0.0.2:9300: deny 127.0.0.0/8:9300, a browser debugging port");
  EXPECT_TRUE(p.With({}, {}).isHard(9300));
  auto deny = p.Deny();
  // The port is both an own listener and driven, yet it yields exactly one deny entry, with no
  // duplicate.
  EXPECT_EQ(std::count(deny.begin(), deny.end(), "127.0.0.0/8:9300"), 1);
}

TEST(GuardTest, ExposedPortUnderRemoteStaysDeniedOnLoopback) {
  auto p = guarded(Remote({}), range(9222, 9229), {}, {9223});
  // Under Remote, loopback is denied by a portless base rule. Exposing 9223 only lifts the
  // debugging-port guard, so that base rule still applies.
  EXPECT_EQ(verdict(p.check(A("127.0.0.1"), 9223)), "policy denies 127.0.0.1:9223: deny 127.0.0.0/8");
  auto opened = guarded(Remote({}).With(R("127.0.0.1:9223"), {}), range(9222, 9229), {}, {9223});
  EXPECT_EQ(verdict(opened.check(A("127.0.0.1"), 9223)), "");
}

TEST(GuardTest, GuardPort) {
  auto p = guarded(Local({}).With(R("127.0.0.1:9300,::1"), {}), range(9222, 9229), {}, {9223});
  // GuardPort returns true only when it newly guards a port. Hard, exposed, zero and
  // already-guarded ports all give false.
  EXPECT_FALSE(p.GuardPort(9222));  // hard already
  EXPECT_FALSE(p.GuardPort(9223));  // exposed
  EXPECT_FALSE(p.GuardPort(0));
  EXPECT_EQ(verdict(p.check(A("127.0.0.1"), 9300)), "");
  EXPECT_TRUE(p.GuardPort(9300));
  EXPECT_FALSE(p.GuardPort(9300));
  EXPECT_EQ(p.LatePorts(), std::vector<uint16_t>{9300});
  EXPECT_TRUE(p.isHard(9300));
  for (const char* addr : {"127.0.0.1", "127.9.9.9", "::1", "192.168.1.10"}) {
    auto err = p.check(A(addr), 9300);
    // ASSERT_NE returns from the whole test on the first allowed address, so the Reason check
    // never dereferences null.
    auto* d = base::As<Error>(err);
    ASSERT_NE(d, nullptr) << addr;
    EXPECT_EQ(d->Reason(), "a browser debugging port") << addr;
  }
  EXPECT_EQ(verdict(p.check(A("8.8.8.8"), 9300)), "");
  EXPECT_EQ(verdict(p.check(A("127.0.0.1"), 9301)), "");
  // Late ports are shared with policies derived afterwards.
  EXPECT_TRUE(p.With({}, {}).isHard(9300));
}

// Live hooks whose scan answers `ports` (or `err`) and counts its calls.
struct FakeScan {
  // This counter is atomic because the concurrency test scans from eight threads at once.
  std::atomic<int> calls{0};
  // Guards found, which the found hook may append to from several threads.
  std::mutex mu;
  std::vector<uint16_t> ports;
  base::Error err;
  std::vector<uint16_t> found;

  // The hooks capture this, so each test keeps its FakeScan alive on its own stack for the whole
  // test.
  LiveHooks hooks() {
    return LiveHooks{
        .scan = [this] { return run(this); },
        .found =
            [this](uint16_t port) {
              std::lock_guard lock(mu);
              found.push_back(port);
            },
    };
  }
  static loop::Task<base::Result<std::vector<uint16_t>>> run(FakeScan* self) { co_return self->answer(); }
  base::Result<std::vector<uint16_t>> answer() {
    // Every call is counted, including failing ones. A set err wins over ports.
    ++calls;
    if (err) return err;
    return ports;
  }
};

base::Error streamCheck(const Policy& p, const char* addr, uint16_t port) {
  // Drives the asynchronous stream check to completion from this thread.
  return loop::BlockOn(p.AsyncCheckStream(A(addr), port));
}

TEST(GuardTest, FailedScanDeniesConnectsToThisMachineOnly) {
  auto p = guarded(Local({}).With({}, R("127.0.0.1:7000")), range(9222, 9229), {}, {9223});
  FakeScan scan;
  scan.err = base::Error::New("no process table");
  p.Live(scan.hooks());
  struct Case {
    const char* addr;
    uint16_t port;
    const char* denial;
    int scans;  // calls of the scan it costs
  };
  // A failed scan denies only ports on this machine's addresses that the rules leave open, at the
  // cost of one scan each. Other hosts, the exposed port, the explicit deny rule and hard ports
  // are all decided without scanning.
  const Case cases[] = {
      {"127.0.0.1", 8080, "policy denies 127.0.0.1:8080: a browser debugging port: no process table", 1},
      {"::ffff:192.168.1.10", 8080,
       "policy denies [::ffff:192.168.1.10]:8080 (as 192.168.1.10): a browser debugging port: no process table", 1},
      {"8.8.8.8", 8080, "", 0},
      {"192.168.1.11", 8080, "", 0},
      {"127.0.0.1", 9223, "", 0},  // exposed
      {"127.0.0.1", 7000, "policy denies 127.0.0.1:7000: deny 127.0.0.1/32:7000", 0},
      {"127.0.0.1", 9222, "policy denies 127.0.0.1:9222: deny 127.0.0.1/32:9222, a browser debugging port", 0},
  };
  for (const auto& c : cases) {
    int before = scan.calls;
    EXPECT_EQ(verdict(streamCheck(p, c.addr, c.port)), c.denial) << c.addr << " " << c.port;
    // Only the asynchronous check falls between the two reads of calls. The blocking call that
    // follows is not counted.
    EXPECT_EQ(scan.calls - before, c.scans) << c.addr << " " << c.port;
    // The blocking form, off the loop, judges alike.
    EXPECT_EQ(verdict(p.checkStream(A(c.addr), c.port)), c.denial) << c.addr << " " << c.port;
  }
  // Datagrams and the plain decision never consult the scan.
  int before = scan.calls;
  EXPECT_EQ(verdict(p.CheckDatagram(A("127.0.0.1"), 8080)), "");
  EXPECT_EQ(verdict(p.check(A("127.0.0.1"), 8080)), "");
  EXPECT_EQ(scan.calls, before);
  // A failed scan records no late ports.
  EXPECT_TRUE(p.LatePorts().empty());
}

TEST(GuardTest, ScannedPortBecomesHardAndIsReportedOnce) {
  auto p = guarded(Local({}).With(R("127.0.0.1:9400"), {}), range(9222, 9229), {}, {});
  FakeScan scan;
  // The scan reports 9222 too, but 9222 is already hard, so found should report only 9400.
  scan.ports = {9400, 9222};
  p.Live(scan.hooks());
  // A port on this machine that the scan does not list is allowed. A remote host on 9400 is
  // allowed as well.
  EXPECT_EQ(verdict(streamCheck(p, "127.0.0.1", 8080)), "");
  EXPECT_EQ(verdict(streamCheck(p, "8.8.8.8", 9400)), "");
  std::vector<std::thread> threads;
  std::atomic<int> denied{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads check asynchronously on ::1 and even threads check blocking on 127.0.0.1. All
      // eight must be denied despite the allow rule, and the port must be reported once.
      auto err = i % 2 ? streamCheck(p, "::1", 9400) : p.checkStream(A("127.0.0.1"), 9400);
      if (base::Is(err, ErrDenied)) ++denied;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(denied, 8);
  EXPECT_EQ(scan.found, std::vector<uint16_t>{9400});
  // The scan already made 9400 a late port, so GuardPort finds nothing new to guard.
  EXPECT_FALSE(p.GuardPort(9400));
  // Now hard: denied without a scan, on this machine's other address too.
  scan.ports.clear();
  EXPECT_EQ(verdict(p.check(A("192.168.1.10"), 9400)),
            "policy denies 192.168.1.10:9400: deny 192.168.1.10/32:9400, a browser debugging port");
}

TEST(GuardTest, BlockingCheckOnTheLoopAnswersFromTheCacheOrDenies) {
  auto p = guarded(Local({}), range(9222, 9229), {}, {});
  FakeScan scan;
  std::optional<std::vector<uint16_t>> cached;
  auto hooks = scan.hooks();
  // Answers for the blocking form on the loop: nullopt means nothing is cached yet.
  hooks.cached = [&] { return cached; };
  p.Live(hooks);
  // The policy is taken by value so that the copy lives in the coroutine frame for the whole task.
  auto onLoop = [](Policy p, uint16_t port) -> loop::Task<base::Error> {
    co_return p.checkStream(A("127.0.0.1"), port);
  };
  // With no cached answer, the blocking check on the loop cannot wait for a scan, so it denies the
  // connection.
  EXPECT_EQ(verdict(loop::BlockOn(onLoop(p, 8080))),
            "policy denies 127.0.0.1:8080: a browser debugging port: can't wait for the scan on the event loop");
  cached = std::vector<uint16_t>{9500};
  EXPECT_EQ(verdict(loop::BlockOn(onLoop(p, 8080))), "");
  EXPECT_EQ(verdict(loop::BlockOn(onLoop(p, 9500))),
            "policy denies 127.0.0.1:9500: deny 127.0.0.1/32:9500, a browser debugging port");
  // Every verdict came from the cache. 9500 was still reported through found.
  EXPECT_EQ(scan.calls, 0);
  EXPECT_EQ(scan.found, std::vector<uint16_t>{9500});
}

std::string texts(const std::vector<AddrPort>& list) {
  std::string out;
  // Joins the endpoints with single spaces and no trailing separator.
  for (const auto& ap : list) out += (out.empty() ? "" : " ") + ap.String();
  return out;
}

TEST(GuardTest, ResolveEndpoints) {
  auto hosts = hostsOf("10.0.0.5 box\n::ffff:10.0.0.6 box\n");
  std::atomic<int> lookups{0};
  LookupFunc lookup = [&](const base::Context&, std::string_view net,
                          std::string_view host) -> base::Result<std::vector<Addr>> {
    ++lookups;
    EXPECT_EQ(net, "ip");
    if (host == "cdp.test") return std::vector<Addr>{A("10.1.1.1"), A("fe80::1%eth0")};
    if (host == "empty.test") return std::vector<Addr>{};
    return base::Error::New("lookup " + std::string(host) + ": no such host");
  };
  struct Case {
    std::vector<std::string> texts;
    const char* list;
    const char* err;
  };
  // The hosts table answers box and unmaps ::ffff:10.0.0.6. localhost resolves even though the
  // lookup function fails for it, so it is answered before lookup. The lookup's zone is dropped,
  // and a leading zero in a port is accepted. Each bad entry adds its own newline-joined error
  // while good entries are kept. An empty answer reports "no addresses".
  const Case cases[] = {
      {{"localhost:9222"}, "127.0.0.1:9222 [::1]:9222", ""},
      {{"LocalHost.:9222"}, "127.0.0.1:9222 [::1]:9222", ""},
      {{"[::1]:09222", "127.0.0.1:1"}, "[::1]:9222 127.0.0.1:1", ""},
      {{"box:9333"}, "10.0.0.5:9333 10.0.0.6:9333", ""},
      {{"cdp.test:9444"}, "10.1.1.1:9444 [fe80::1]:9444", ""},
      {{"localhost"}, "", "address localhost: missing port in address"},
      {{"localhost:0", "localhost:65536", "localhost:x"},
       "",
       "endpoint localhost:0: bad port\nendpoint localhost:65536: bad port\nendpoint localhost:x: bad port"},
      {{"gone.test:9222", "127.0.0.1:9229", "empty.test:1"},
       "127.0.0.1:9229",
       "endpoint gone.test:9222: lookup gone.test: no such host\nendpoint empty.test:1: no addresses"},
  };
  for (const auto& c : cases) {
    auto got = ResolveEndpoints(base::Context::Background(), c.texts, hosts.get(), lookup);
    EXPECT_EQ(texts(got.list), c.list) << c.texts[0];
    EXPECT_EQ(verdict(got.err), c.err) << c.texts[0];
  }
}

TEST(GuardTest, BrowserEndpoints) {
  auto p = Local({}).With(R("10.0.0.7:9333,10.0.0.0/8"), {});
  auto strict = Local({}).With(R("10.0.0.0/8"), {});
  LookupFunc lookup = [](const base::Context&, std::string_view,
                         std::string_view host) -> base::Result<std::vector<Addr>> {
    if (host == "b.test") return std::vector<Addr>{A("10.0.0.8")};
    return base::Error::New("lookup failed");
  };
  auto bg = base::Context::Background();
  // The mapped duplicate collapses into one endpoint. A false result means no error.
  EXPECT_FALSE(strict.ProtectBrowser(bg, "chrome-2", {"10.0.0.7:9333", "[::ffff:10.0.0.7]:9333"}, nullptr, lookup));
  EXPECT_EQ(texts(strict.ProtectedEndpoints("chrome-2")), "10.0.0.7:9333");
  EXPECT_EQ(verdict(strict.check(A("10.0.0.7"), 9333)),
            "policy denies 10.0.0.7:9333: deny 10.0.0.7/32:9333, a cdp browser endpoint");
  EXPECT_EQ(verdict(strict.check(A("10.0.0.7"), 9334)), "");
  EXPECT_EQ(verdict(strict.check(A("10.0.0.8"), 9333)), "");
  EXPECT_EQ(strict.Deny().back(), "10.0.0.7/32:9333");
  // The endpoint set is shared with policies of the same base; an allow
  // rule naming exactly the endpoint opens it.
  auto sibling = strict.With(R("10.0.0.7:9333"), {});
  EXPECT_EQ(verdict(sibling.check(A("10.0.0.7"), 9333)), "");
  EXPECT_EQ(verdict(p.check(A("10.0.0.7"), 9333)), "");  // another base: not recorded there

  // A resolution failure keeps what was protected; a success replaces it.
  EXPECT_FALSE(strict.ProtectBrowser(bg, "edge-1", {"b.test:9500"}, nullptr, lookup));
  auto err = strict.ProtectBrowser(bg, "edge-1", {"gone.test:9500"}, nullptr, lookup);
  EXPECT_EQ(verdict(err), "endpoint gone.test:9500: lookup failed");
  EXPECT_EQ(texts(strict.ProtectedEndpoints("edge-1")), "10.0.0.8:9500");
  EXPECT_FALSE(strict.ProtectBrowser(bg, "edge-1", {"10.0.0.9:9501"}, nullptr, lookup));
  EXPECT_EQ(texts(strict.ProtectedEndpoints("edge-1")), "10.0.0.9:9501");

  // A refresh only adds what names resolve to now.
  EXPECT_FALSE(strict.RefreshBrowser(bg, "edge-1", {"10.0.0.10:1", "junk"}, nullptr, lookup));
  EXPECT_EQ(texts(strict.ProtectedEndpoints("edge-1")), "10.0.0.9:9501");
  EXPECT_FALSE(strict.RefreshBrowser(bg, "edge-1", {"b.test:9501", "10.0.0.10:1"}, nullptr, lookup));
  EXPECT_EQ(texts(strict.ProtectedEndpoints("edge-1")), "10.0.0.9:9501 10.0.0.8:9501");
  // Deny entries follow the order of protection across both browsers, with refresh additions
  // appended last.
  EXPECT_EQ(strict.Deny(), (std::vector<std::string>{"10.0.0.7/32:9333", "10.0.0.9/32:9501", "10.0.0.8/32:9501"}));
  EXPECT_TRUE(Policy().ProtectedEndpoints("edge-1").empty());
}

}  // namespace
}  // namespace zelk::policy
