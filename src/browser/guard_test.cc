#include "browser/guard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "browser/hung_fixture_test.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/slow_reads.h"
#include "policy/lookup.h"
#include "policy/resolver.h"
#include "testkit/wait.h"

namespace zelk::browser {
namespace {

using namespace std::chrono_literals;
using Ports = std::vector<uint16_t>;

Ports range(uint16_t first, uint16_t last) {
  Ports out;
  for (unsigned p = first; p <= last; ++p) out.push_back(static_cast<uint16_t>(p));
  return out;
}

Ports plus(Ports a, const Ports& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GuardPorts, PortUnionKeepsFirstSeenOrder) {
  Ports a{9223, 0, 9222, 9223};
  Ports b{9500, 9222, 0, 9400};
  EXPECT_EQ(PortUnion({&a, &b}), (Ports{9223, 9222, 9500, 9400}));
  Ports none;
  EXPECT_EQ(PortUnion({&none}), Ports{});
}

TEST(GuardPorts, DebugPortRange) {
  struct Case {
    const char* value;
    Ports want;
    const char* err;
  };
  const Case cases[] = {
      {"", range(9222, 9229), ""},
      {"  \t", range(9222, 9229), ""},
      {" 9300 - 9302 ", plus(range(9222, 9229), {9300, 9301, 9302}), ""},
      {"9400", plus(range(9222, 9229), {9400}), ""},
      {"9225-9231", plus(range(9222, 9229), {9230, 9231}), ""},
      {"65535", plus(range(9222, 9229), {65535}), ""},
      {"0-10", {}, R"(ZELK_PROTECTED_PORTS="0-10": want <first>-<last>)"},
      {"9302-9300", {}, R"(ZELK_PROTECTED_PORTS="9302-9300": want <first>-<last>)"},
      {" 70000 ", {}, R"(ZELK_PROTECTED_PORTS="70000": want <first>-<last>)"},
      {"9300-", {}, R"(ZELK_PROTECTED_PORTS="9300-": want <first>-<last>)"},
      {"9300-9301-9302", {}, R"(ZELK_PROTECTED_PORTS="9300-9301-9302": want <first>-<last>)"},
      {"+9300", {}, R"(ZELK_PROTECTED_PORTS="+9300": want <first>-<last>)"},
  };
  // The whole port space, in order after the fixed range.
  auto all = DebugPortRange([](std::string_view) { return std::string("1-65535"); });
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 65535u);
  EXPECT_EQ((*all)[8], 1);
  EXPECT_EQ(all->back(), 65535);
  for (const auto& c : cases) {
    auto got = DebugPortRange([&](std::string_view name) {
      EXPECT_EQ(name, "ZELK_PROTECTED_PORTS");
      return std::string(c.value);
    });
    if (*c.err) {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << c.value << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
}

// A folder under the temporary directory, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-guard-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string profile(const std::string& name, const std::string& activePort) {
    auto dir = path / name;
    std::filesystem::create_directories(dir);
    if (!activePort.empty()) std::ofstream(dir / "DevToolsActivePort") << activePort;
    return dir.string();
  }
};

// Above every process id Linux hands out: no process has it, so a row with
// it names nothing that listens.
constexpr int kNoPid = 4194304;

std::string row(int pid, const std::string& cmdline) {
  std::string quoted;
  for (char c : cmdline) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return R"({"ProcessId": )" + std::to_string(pid) + R"(, "CommandLine": ")" + quoted + R"("})";
}

TEST(GuardPorts, ProcessPorts) {
  TempDir tmp;
  auto chosen = tmp.profile("chosen", "9444\n/devtools/browser/abc\n");
  auto broken = tmp.profile("broken", "not a port\n");
  // Any local user can start a process that names a folder of theirs, and
  // put a FIFO or a link where the port file belongs.
  auto fifo = tmp.profile("fifo", "");
  ASSERT_EQ(::mkfifo((fifo + "/DevToolsActivePort").c_str(), 0600), 0);
  auto linked = tmp.profile("linked", "");
  std::filesystem::create_symlink(chosen + "/DevToolsActivePort", linked + "/DevToolsActivePort");
  auto table = "[" + row(kNoPid + 1, "/usr/bin/chromium --remote-debugging-port=9333 --user-data-dir=/nowhere") + "," +
               row(kNoPid + 7, "/usr/bin/chromium --remote-debugging-port=0 --user-data-dir=" + fifo) + "," +
               row(kNoPid + 8, "/usr/bin/chromium --remote-debugging-port=0 --user-data-dir=" + linked) + "," +
               row(kNoPid + 2, "/usr/bin/chromium --remote-debugging-port=0 --user-data-dir=" + chosen) + "," +
               row(kNoPid + 3, "/usr/bin/chromium --remote-debugging-port=0 --user-data-dir=" + broken) + "," +
               row(kNoPid + 4, "/usr/bin/chromium --remote-debugging-port=0") + "," +
               row(kNoPid + 5, "/usr/bin/chromium --remote-debugging-port=9333") + "," +
               row(kNoPid + 6, "/usr/bin/chromium --type=renderer") + "]";
  Options opts;
  opts.Processes = [&](const base::Context&) -> base::Result<std::string> { return table; };
  auto listing = std::async(std::launch::async, [&] { return ProcessPorts(base::Context::Background(), opts); });
  if (listing.wait_for(10s) != std::future_status::ready) {
    int w = ::open((fifo + "/DevToolsActivePort").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go
    if (w >= 0) ::close(w);
    FAIL() << "the listing waited on the FIFO";
  }
  auto got = listing.get();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Ports{9333, 9444}));

  opts.Processes = [](const base::Context&) -> base::Result<std::string> {
    return base::Error::New("the process table: no /proc");
  };
  got = ProcessPorts(base::Context::Background(), opts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "the process table: no /proc");
}

// The sources of a guard, steered by the test. Shared with the guard's
// tasks, which may outlive a test step.
struct Fake {
  std::mutex mu;
  std::condition_variable cv;
  Ports active;
  base::Result<Ports> proc = Ports{};
  bool hold = false;
  int listings = 0;
  bool holdActive = false;
  int activeReads = 0;

  static GuardSources sources(const std::shared_ptr<Fake>& f, std::shared_ptr<loop::Clock> clock) {
    return GuardSources{
        .activePorts =
            [f](const Options&) {
              // What a held reading returns is what the files held when it
              // began.
              std::unique_lock lock(f->mu);
              Ports now = f->active;
              ++f->activeReads;
              f->cv.notify_all();
              f->cv.wait(lock, [&] { return !f->holdActive; });
              return now;
            },
        .processPorts =
            [f](const base::Context&, const Options&) {
              std::unique_lock lock(f->mu);
              ++f->listings;
              f->cv.notify_all();
              f->cv.wait(lock, [&] { return !f->hold; });
              return f->proc;
            },
        .clock = std::move(clock),
    };
  }
  void set(std::function<void(Fake&)> change) {
    std::lock_guard lock(mu);
    change(*this);
    cv.notify_all();
  }
};

// Lines from the log and status callbacks.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  int count(const std::string& line) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  ::testing::AssertionResult waitFor(const std::string& line) {
    return testkit::WaitUntil([&] { return count(line) > 0; }, line);
  }
};

// One serving cycle's guard over a Local policy, on a hand-stepped clock.
struct Cycle {
  std::shared_ptr<Fake> fake = std::make_shared<Fake>();
  std::shared_ptr<loop::ManualClock> clock = std::make_shared<loop::ManualClock>();
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<Lines> status = std::make_shared<Lines>();
  policy::Policy pol = policy::Local({});
  base::Context ctx;
  base::Canceler cancel;
  std::string env;
  std::string userDataDir;               // the older edition's override folder
  std::string profiles;                  // set: ports from the profiles' DevToolsActivePort files, not the fake
  std::string table;                     // set: the process table, read by the real listing, not the fake
  std::shared_ptr<loop::SlowReads> reads;  // set: the reads that may hang go through these
  bool liveTable = false;                // set: this machine's process table, read by the real listing

  Cycle() { std::tie(ctx, cancel) = base::WithCancel(base::Context::Background()); }
  ~Cycle() {
    fake->set([](Fake& f) {
      f.hold = false;
      f.holdActive = false;
    });
    cancel.Cancel();
  }

  base::Error start(Ports driven, Ports expose) {
    Options opts;
    opts.Getenv = [env = env, dir = userDataDir](std::string_view name) {
      return name == "ZELK_PROTECTED_PORTS" ? env : name == "ZELK_USER_DATA_DIR" ? dir : std::string();
    };
    opts.Status = [s = status](std::string_view line) { s->fn()(std::string(line)); };
    auto sources = Fake::sources(fake, clock);
    if (!profiles.empty()) {
      opts.Home = profiles + "/home";
      opts.ProfilesDir = profiles;
      sources.activePorts = nullptr;
    }
    opts.Reads = reads;
    if (!table.empty()) {
      opts.Processes = [t = table](const base::Context&) -> base::Result<std::string> { return t; };
      sources.processPorts = nullptr;
    }
    if (liveTable) sources.processPorts = nullptr;
    return loop::BlockOn(Guard(ctx, pol, std::move(driven), std::move(expose), opts, log->fn(), sources));
  }
  std::string check(const char* addr, uint16_t port) {
    auto err = loop::BlockOn(pol.AsyncCheckStream(*policy::Addr::Parse(addr), port));
    return err ? err.Text() : "";
  }
};

std::string newPort(uint16_t port) {
  return "denied new debugging port " + std::to_string(port) + " on every address of this machine";
}

TEST(Guard, ArmsThePolicyWithEveryDebuggingPort) {
  Cycle c;
  c.env = "9300-9301";
  c.fake->active = {9225, 9500};
  c.fake->proc = Ports{9600, 9500};
  c.pol = policy::Local({}).With({}, {});
  ASSERT_FALSE(c.start({9700}, {9223, 9600}));
  EXPECT_EQ(c.pol.Summary(),
            "every public address, this machine, and the local network; exposes debugging ports "
            "9223, 9600");
  for (uint16_t port : plus(range(9222, 9229), {9300, 9301, 9500, 9700})) {
    EXPECT_EQ(c.pol.isHard(port), port != 9223) << port;
  }
  EXPECT_FALSE(c.pol.isHard(9600));
  EXPECT_EQ(c.check("127.0.0.1", 9600), "");
  EXPECT_EQ(c.check("::1", 9501), "");
  EXPECT_EQ(c.check("::1", 9500), "policy denies [::1]:9500: deny [::1]/128:9500, a browser debugging port");
}

TEST(Guard, ProtectsThePortsNamedInOwnProfiles) {
  TempDir tmp;
  tmp.profile("b", "9502\n/devtools/browser/b\n");
  tmp.profile("a", "9501\n/devtools/browser/a\n");
  tmp.profile("c", "");
  Cycle c;
  c.profiles = tmp.path.string();
  ASSERT_FALSE(c.start({}, {9502}));
  EXPECT_TRUE(c.pol.isHard(9501));
  EXPECT_FALSE(c.pol.isHard(9502));  // exposed: a debugging port named in a profile
  EXPECT_EQ(c.check("::1", 9501), "policy denies [::1]:9501: deny [::1]/128:9501, a browser debugging port");
  EXPECT_EQ(c.check("127.0.0.1", 9502), "");
}

TEST(Guard, APortFileWrittenBetweenChecksCountsForTheNext) {
  TempDir tmp;
  tmp.profile("a", "9501\n/devtools/browser/a\n");
  Cycle c;
  c.profiles = tmp.path.string();
  ASSERT_FALSE(c.start({}, {}));
  EXPECT_EQ(c.check("::1", 9503), "");
  EXPECT_EQ(c.check("::1", 9503), "");
  tmp.profile("b", "9503\n/devtools/browser/b\n");
  EXPECT_EQ(c.check("::1", 9503), "policy denies [::1]:9503: deny [::1]/128:9503, a browser debugging port");
  std::filesystem::remove(tmp.path / "b" / "DevToolsActivePort");
  tmp.profile("c", "");
  std::ofstream(tmp.path / "c" / "DevToolsActivePort") << "9504\n/devtools/browser/c\n";
  EXPECT_EQ(c.check("::1", 9504), "policy denies [::1]:9504: deny [::1]/128:9504, a browser debugging port");
}

// The older edition's override folder is read only when it exists: one
// made after the reading must still count for the next check.
TEST(Guard, AnOverrideFolderMadeAfterTheReadingCountsForTheNext) {
  TempDir tmp;
  tmp.profile("a", "9501\n/devtools/browser/a\n");
  Cycle c;
  c.profiles = tmp.path.string();
  // Away from the profiles root, whose changes the watch sees anyway.
  TempDir other;
  c.userDataDir = (other.path / "later").string();
  ASSERT_FALSE(c.start({}, {}));
  EXPECT_EQ(c.check("::1", 9507), "");
  EXPECT_EQ(c.check("::1", 9507), "");
  other.profile("later", "9507\n/devtools/browser/later\n");
  EXPECT_EQ(c.check("::1", 9507), "policy denies [::1]:9507: deny [::1]/128:9507, a browser debugging port");
}

TEST(Guard, TheAnswerAtHandNeverOutlivesAChangedPortFile) {
  TempDir tmp;
  tmp.profile("a", "9501\n/devtools/browser/a\n");
  Cycle c;
  c.profiles = tmp.path.string();
  ASSERT_FALSE(c.start({}, {}));
  auto now = [&](uint16_t port) -> std::optional<std::string> {
    auto got = c.pol.CheckStreamNow(*policy::Addr::Parse("::1"), port);
    if (!got) return std::nullopt;
    return *got ? got->Text() : "";
  };
  EXPECT_EQ(c.check("::1", 9505), "");  // reads, and keeps the reading when it can be watched
  // Where the folders cannot be watched whole there is no answer at hand.
  EXPECT_EQ(now(9505).value_or(""), "");
  tmp.profile("b", "9505\n/devtools/browser/b\n");
  EXPECT_EQ(now(9505), std::nullopt);
  EXPECT_EQ(c.check("::1", 9505), "policy denies [::1]:9505: deny [::1]/128:9505, a browser debugging port");
}

TEST(Guard, RefusedExposuresInstallNothing) {
  struct Case {
    Ports driven;
    Ports expose;
    const char* err;
  };
  const Case cases[] = {
      {{9222}, {9222}, "--expose-debug-port 9222: zelk drives that browser, so its port stays denied"},
      {{9555}, {9223, 9555}, "--expose-debug-port 9555: zelk drives that browser, so its port stays denied"},
      {{},
       {9230},
       "--expose-debug-port 9230: not a debugging port (9222-9229, a DevToolsActivePort port, or a running "
       "browser's --remote-debugging-port)"},
  };
  for (const auto& tc : cases) {
    Cycle c;
    auto err = c.start(tc.driven, tc.expose);
    EXPECT_EQ(err.Text(), tc.err);
    EXPECT_FALSE(c.pol.isHard(9224));
    EXPECT_FALSE(c.pol.hasLiveScan());
  }
  Cycle bad;
  bad.env = "9300-9200";
  EXPECT_EQ(bad.start({}, {}).Text(), R"(ZELK_PROTECTED_PORTS="9300-9200": want <first>-<last>)");
  EXPECT_FALSE(bad.pol.isHard(9222));
}

TEST(Guard, ConnectChecksUseAFreshScanOrWaitForOne) {
  Cycle c;
  ASSERT_FALSE(c.start({}, {}));
  // A result younger than a second answers at once, even while a listing
  // is stuck.
  c.fake->set([](Fake& f) {
    f.hold = true;
    f.proc = Ports{9800};
  });
  EXPECT_EQ(c.check("127.0.0.1", 9800), "");
  // Two seconds on, a check waits for a new listing, which finds the port.
  c.fake->set([](Fake& f) { f.hold = false; });
  c.clock->Advance(2s);
  EXPECT_EQ(c.check("127.0.0.1", 9800),
            "policy denies 127.0.0.1:9800: deny 127.0.0.1/32:9800, a browser debugging port");
  EXPECT_EQ(c.log->count(newPort(9800)), 1);
  EXPECT_TRUE(c.pol.isHard(9800));
  // The feed finds the same port again and a new one from a profile; each
  // port is reported once.
  c.fake->set([](Fake& f) { f.active = {9801}; });
  for (int i = 0; i < 3 && c.log->count(newPort(9801)) == 0; ++i) {
    c.clock->Advance(5s);
    c.log->waitFor(newPort(9801));
  }
  EXPECT_EQ(c.log->count(newPort(9801)), 1);
  EXPECT_EQ(c.log->count(newPort(9800)), 1);
  EXPECT_EQ(c.check("8.8.8.8", 9801), "");  // another host
}

// The blocking check on a loop thread (for code that can't wait there)
// answers from a scan younger than a second, else refuses.
TEST(Guard, BlockingCheckOnTheLoopUsesARecentScan) {
  Cycle c;
  c.fake->proc = Ports{9810};
  ASSERT_FALSE(c.start({}, {}));
  auto onLoop = [](policy::Policy p, uint16_t port) -> loop::Task<std::string> {
    auto err = p.checkStream(*policy::Addr::Parse("127.0.0.1"), port);
    co_return err ? err.Text() : "";
  };
  EXPECT_EQ(loop::BlockOn(onLoop(c.pol, 8080)), "");
  EXPECT_EQ(loop::BlockOn(onLoop(c.pol, 9810)),
            "policy denies 127.0.0.1:9810: deny 127.0.0.1/32:9810, a browser debugging port");
  c.fake->set([](Fake& f) { f.hold = true; });
  c.clock->Advance(2s);
  EXPECT_EQ(loop::BlockOn(onLoop(c.pol, 8080)),
            "policy denies 127.0.0.1:8080: a browser debugging port: can't wait for the scan on the event loop");
}

// A listing that never returns (a read of another process's /proc file can
// hang in the kernel) is given up at its limit: the guard still arms the
// policy, and later checks start a listing of their own.
TEST(Guard, AListingThatNeverEndsIsGivenUpAtItsLimit) {
  Cycle c;
  c.fake->hold = true;
  auto started = std::async(std::launch::async, [&] { return c.start({}, {}); });
  for (int i = 0; i < 200 && started.wait_for(20ms) != std::future_status::ready; ++i) c.clock->Advance(1s);
  bool ended = started.wait_for(0s) == std::future_status::ready;
  EXPECT_EQ(c.status->count("can't list running browsers here (the process listing took longer than 5s); "
                            "connects to this machine's own addresses are refused"),
            1);
  c.fake->set([](Fake& f) { f.hold = false; });
  ASSERT_TRUE(ended) << "the guard waited for the listing";
  EXPECT_FALSE(started.get());
  c.clock->Advance(2s);
  EXPECT_EQ(c.check("127.0.0.1", 8080), "");
}

// A process given a listening socket on 127.0.0.1 at its start, and
// nothing else: what a browser started with --remote-debugging-port=0 is
// to the guard. It dies with the test.
struct Listener {
  pid_t pid = -1;
  uint16_t port = 0;
  Listener() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the child
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (l < 0) return;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0 &&
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port = ntohs(a.sin_port);
      char name[] = "browser";
      char* argv[] = {name, nullptr};
      char* envp[] = {nullptr};
      if (::posix_spawn(&pid, ZELK_STAND_IN, nullptr, nullptr, argv, envp) != 0) pid = -1;
    }
    ::close(l);
  }
  ~Listener() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A browser whose port file lies on a file system that never answers (any
// local user can start one): the read is asked once, away from the scan's
// workers, and the browser's port is found from its sockets; every other
// port of this machine is still answered, scan after scan.
TEST(Guard, ABrowserWhosePortFileHangsIsProtectedByItsSockets) {
  auto mount = testkit::HungMount::Make();
  if (mount == nullptr) GTEST_SKIP() << testkit::HungMount::WhyNot();
  mount->HangReads("p/DevToolsActivePort");
  Listener browser;
  ASSERT_GT(browser.pid, 0);
  Cycle c;
  c.table = "[" + row(browser.pid, "/usr/bin/chromium --remote-debugging-port=0 --user-data-dir=" + mount->Path() +
                                       "/p") +
            "]";
  ASSERT_FALSE(c.start({}, {}));
  const std::string port = std::to_string(browser.port);
  for (int scan = 0; scan < 4; ++scan) {
    c.clock->Advance(2s);  // each check needs a listing of its own
    EXPECT_EQ(c.check("127.0.0.1", 8080), "") << "scan " << scan;
    EXPECT_EQ(c.check("127.0.0.1", browser.port),
              "policy denies 127.0.0.1:" + port + ": deny 127.0.0.1/32:" + port + ", a browser debugging port")
        << "scan " << scan;
  }
  EXPECT_EQ(mount->Held(), 1);
}

// A browser started with port 0 whose port cannot be learned from its
// folder, whatever the reason, listens on it all the same: its sockets keep
// it protected.
TEST(GuardPorts, ABrowserWhosePortCannotBeLearnedIsProtectedByItsSockets) {
  Listener browser;
  ASSERT_GT(browser.pid, 0);
  TempDir tmp;
  auto fifo = tmp.profile("fifo", "");
  ASSERT_EQ(::mkfifo((fifo + "/DevToolsActivePort").c_str(), 0600), 0);
  const struct {
    const char* why;
    std::string flags;
  } cases[] = {
      {"malformed", "--user-data-dir=" + tmp.profile("broken", "not a port\n")},
      {"missing", "--user-data-dir=" + tmp.profile("none", "")},
      {"not a regular file", "--user-data-dir=" + fifo},
      {"no such folder", "--user-data-dir=" + (tmp.path / "gone").string()},
      {"no folder named", ""},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.Processes = [&](const base::Context&) -> base::Result<std::string> {
      return "[" + row(browser.pid, "/usr/bin/chromium --remote-debugging-port=0 " + c.flags) + "]";
    };
    auto got = ProcessPorts(base::Context::Background(), opts);
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.error();
    EXPECT_EQ(*got, Ports{browser.port}) << c.why;
  }
}

// A child started as another user (setpriv, as root), its output in `out`.
pid_t SpawnAs(int uid, std::vector<std::string> args, std::vector<std::string> env, const std::string& out = "") {
  return testing::Spawn(testing::As(uid, std::move(args)), std::move(env), -1, out);
}

// Another user's browser started with port 0 on a folder only that user may
// read (as launchers make it): its port file is refused and its descriptors
// cannot be read, so every port that user listens on stays protected. A
// process of a third user that is no browser keeps its port open.
TEST(GuardPorts, AnotherUsersBrowserOnAPrivateFolderIsProtected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  constexpr int kBrowserUser = 65534, kScanUser = 65533, kOtherUser = 65532;
  TempDir tmp;
  std::filesystem::permissions(tmp.path, std::filesystem::perms(0711));
  const std::string profile = (tmp.path / "profile").string();
  const std::string plain = (tmp.path / "plain").string();
  for (auto [dir, uid] : {std::pair{profile, kBrowserUser}, std::pair{plain, kOtherUser}}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
  }
  testing::Reaped browser{SpawnAs(kBrowserUser,
                                  {ZELK_STAND_IN, "--remote-debugging-port=0", "--user-data-dir=" + profile},
                                  {"STAND_IN_LISTEN=" + profile + "/DevToolsActivePort"})};
  testing::Reaped other{SpawnAs(kOtherUser, {ZELK_STAND_IN, "--no-debugging"}, {"STAND_IN_LISTEN=" + plain + "/port"})};
  ASSERT_GT(browser.pid, 0);
  ASSERT_GT(other.pid, 0);
  std::optional<uint16_t> browserPort = testing::WrittenPort(profile + "/DevToolsActivePort");
  std::optional<uint16_t> otherPort = testing::WrittenPort(plain + "/port");
  ASSERT_TRUE(browserPort && otherPort);

  const std::string out = (tmp.path / "ports").string();
  testing::Reaped probe{SpawnAs(kScanUser, {ZELK_PORTS_PROBE}, {}, out)};
  ASSERT_GT(probe.pid, 0);
  int status = 0;
  ASSERT_TRUE(testkit::WaitUntil([&] { return ::waitpid(probe.pid, &status, WNOHANG) == probe.pid; }, "the scan"));
  probe.pid = -1;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  Ports found;
  std::ifstream in(out);
  for (unsigned p; in >> p;) found.push_back(static_cast<uint16_t>(p));
  EXPECT_NE(std::find(found.begin(), found.end(), *browserPort), found.end()) << "the other user's browser";
  EXPECT_EQ(std::find(found.begin(), found.end(), *otherPort), found.end()) << "a process that is no browser";
}

// Browsers on folders that never answer, enough to take every worker for
// such reads: a readable folder's port file is still read, and its port
// counts.
TEST(GuardPorts, HungFoldersDoNotCostAReadableFoldersPort) {
  std::string why;
  auto folders = testing::HungFolders::Make(4, why);
  if (folders == nullptr) GTEST_SKIP() << why;
  TempDir tmp;
  auto good = tmp.profile("good", "4567\n/devtools/browser/good\n");
  testing::Reaped browser{testing::Spawn({ZELK_STAND_IN, "--remote-debugging-port=0", "--user-data-dir=" + good}, {})};
  ASSERT_GT(browser.pid, 0);
  for (int scan = 0; scan < 2; ++scan) {
    auto got = ProcessPorts(base::Context::Background(), Options{});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_NE(std::find(got->begin(), got->end(), 4567), got->end()) << "scan " << scan;
  }
}

// A resolver that never answers the page holds only the page's own lookup
// workers: a connect check that needs a fresh listing gets one at once.
TEST(Guard, ThePagesLookupsNeverDelayAConnectCheck) {
  Cycle c;
  ASSERT_FALSE(c.start({}, {}));
  auto silent = std::make_shared<std::promise<void>>();
  auto resolver = std::make_shared<policy::Resolver>(policy::NewResolver(policy::Local({})));
  auto entered = std::make_shared<std::atomic<int>>(0);
  resolver->base = [answer = silent->get_future().share(), entered](
                       const base::Context&, std::string_view,
                       std::string_view host) -> base::Result<std::vector<policy::Addr>> {
    ++*entered;
    answer.wait();
    return policy::NotFound(host);
  };
  auto [lookups, endLookups] = base::WithCancel(base::Context::Background());
  auto look = [](std::shared_ptr<policy::Resolver> r, base::Context ctx, std::string host) -> loop::Task<void> {
    (void)co_await r->AsyncLookupNetIP(std::move(ctx), "ip", std::move(host));
  };
  for (int i = 0; i < 300; ++i) {
    std::string host = "host" + std::to_string(i) + ".test";
    loop::Spawn(look(resolver, lookups, host));
  }
  // Every worker the lookups can take is held once some wait in the queue.
  ASSERT_TRUE(testkit::WaitUntil([&] { return *entered > 0 && loop::PageLookupLane().Queued() > 0; },
                                 "the lookups to hold their workers"));
  c.clock->Advance(2s);
  auto check = std::async(std::launch::async, [&] { return c.check("127.0.0.1", 8080); });
  bool answered = check.wait_for(5s) == std::future_status::ready;
  endLookups.Cancel();
  silent->set_value();
  if (!answered) {
    // Lets a check stuck behind the lookups end, so that the test can.
    for (int i = 0; i < 20 && check.wait_for(10ms) != std::future_status::ready; ++i) c.clock->Advance(1s);
  }
  ASSERT_TRUE(answered) << "the check waited behind the page's lookups";
  EXPECT_EQ(check.get(), "");
}

// Listings the schedule makes while the clock moves `total` in small steps.
int listingsOver(Cycle& c, std::chrono::milliseconds total) {
  int before;
  {
    std::lock_guard lock(c.fake->mu);
    before = c.fake->listings;
  }
  for (auto t = 0ms; t < total; t += 250ms) {
    c.clock->Advance(250ms);
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(c.fake->mu);
  return c.fake->listings - before;
}

TEST(Guard, ListingsFollowEachOtherWhileConnectsAskThenSlowDown) {
  Cycle c;
  ASSERT_FALSE(c.start({}, {}));
  EXPECT_LE(listingsOver(c, 10s), 1);  // idle: every 30 s
  EXPECT_EQ(c.check("127.0.0.1", 8080), "");
  EXPECT_GE(listingsOver(c, 10s), 5);  // busy: a fresh answer kept at hand
  listingsOver(c, 25s);                // 30 s after the last check
  EXPECT_LE(listingsOver(c, 10s), 1);
}

// A burst of connect checks, more than the worker pool queues, while the
// DevToolsActivePort files are slow to read: the burst shares two readings
// instead of denying whatever found the pool full, and each check still
// rests on a reading begun after it asked, so a port written meanwhile is
// denied to every check but the one whose reading was under way.
TEST(Guard, ABurstOfChecksSharesTheFileReadings) {
  Cycle c;
  ASSERT_FALSE(c.start({}, {}));
  int before = 0;
  c.fake->set([&](Fake& f) {
    f.holdActive = true;
    before = f.activeReads;
  });
  constexpr int kChecks = 1500;
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> texts;
    int done = 0;
  };
  auto results = std::make_shared<Results>();
  for (int i = 0; i < kChecks; ++i) {
    loop::Spawn([](policy::Policy pol, std::shared_ptr<Results> r) -> loop::Task<void> {
      auto err = co_await pol.AsyncCheckStream(*policy::Addr::Parse("127.0.0.1"), 9820);
      std::lock_guard lock(r->mu);
      r->texts[err ? err.Text() : ""]++;
      r->done++;
      r->cv.notify_all();
    }(c.pol, results));
  }
  {
    std::unique_lock lock(c.fake->mu);
    c.fake->cv.wait(lock, [&] { return c.fake->activeReads > before; });
    c.fake->active = {9820};
  }
  std::this_thread::sleep_for(200ms);  // the rest of the burst queues up
  c.fake->set([](Fake& f) { f.holdActive = false; });
  {
    std::unique_lock lock(results->mu);
    ASSERT_TRUE(results->cv.wait_for(lock, 30s, [&] { return results->done == kChecks; }));
    EXPECT_EQ(
        results->texts,
        (std::map<std::string, int>{
            {"", 1}, {"policy denies 127.0.0.1:9820: deny 127.0.0.1/32:9820, a browser debugging port", kChecks - 1}}));
  }
  std::lock_guard lock(c.fake->mu);
  EXPECT_LE(c.fake->activeReads - before, 3);
}

// A check whose connect is abandoned stops waiting at once, whether for a
// listing or for a reading of the DevToolsActivePort files, and leaves both
// to finish for others.
TEST(Guard, AStoppedCheckStopsWaiting) {
  struct Case {
    const char* name;
    std::function<void(Fake&)> hold;
    int Fake::*started;
  };
  const Case cases[] = {
      {"listing", [](Fake& f) { f.hold = true; }, &Fake::listings},
      {"file reading", [](Fake& f) { f.holdActive = true; }, &Fake::activeReads},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cycle c;
    ASSERT_FALSE(c.start({}, {}));
    int before;
    {
      std::lock_guard lock(c.fake->mu);
      before = (*c.fake).*tc.started;
    }
    c.fake->set(tc.hold);
    c.clock->Advance(2s);
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
      auto err = loop::BlockOn(c.pol.AsyncCheckStream(*policy::Addr::Parse("127.0.0.1"), 8080, stop.get_token()));
      return err ? err.Text() : "";
    });
    {
      std::unique_lock lock(c.fake->mu);
      c.fake->cv.wait(lock, [&] { return (*c.fake).*tc.started > before; });
    }
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "context canceled");
  }
}

TEST(Guard, ACheckGivesUpAfterTenSeconds) {
  Cycle c;
  ASSERT_FALSE(c.start({}, {}));
  c.fake->set([](Fake& f) { f.hold = true; });
  c.clock->Advance(2s);
  auto pending = std::async(std::launch::async, [&] { return c.check("127.0.0.1", 8080); });
  while (pending.wait_for(20ms) != std::future_status::ready) c.clock->Advance(1s);
  EXPECT_EQ(pending.get(), "policy denies 127.0.0.1:8080: a browser debugging port: couldn't list running browsers");
}

TEST(Guard, CycleEndStopsWaitingChecks) {
  Cycle c;
  ASSERT_FALSE(c.start({}, {}));
  c.fake->set([](Fake& f) { f.hold = true; });
  c.clock->Advance(2s);
  auto pending = std::async(std::launch::async, [&] { return c.check("::1", 8080); });
  {
    std::unique_lock lock(c.fake->mu);
    c.fake->cv.wait(lock, [&] { return c.fake->listings >= 2; });
  }
  c.cancel.Cancel();
  EXPECT_EQ(pending.get(), "policy denies [::1]:8080: a browser debugging port: couldn't list running browsers");
}

TEST(Guard, ListingFailuresAreReportedOnceAndRecoveryToo) {
  Cycle c;
  c.fake->proc = base::Error::New("no /proc here");
  ASSERT_FALSE(c.start({}, {}));
  const std::string firstFailure =
      "can't list running browsers here (no /proc here); connects to this machine's own addresses are refused";
  EXPECT_EQ(c.status->count(firstFailure), 1);
  EXPECT_EQ(c.check("127.0.0.1", 8080),
            "policy denies 127.0.0.1:8080: a browser debugging port: couldn't list running browsers");
  EXPECT_EQ(c.check("8.8.8.8", 8080), "");
  c.fake->set([](Fake& f) { f.proc = Ports{}; });
  c.clock->Advance(2s);
  EXPECT_EQ(c.check("127.0.0.1", 8080), "");
  const std::string again = "listing running browsers for their debugging ports again";
  EXPECT_TRUE(c.status->waitFor(again));
  c.fake->set([](Fake& f) { f.proc = base::Error::New("gone"); });
  c.clock->Advance(2s);
  EXPECT_NE(c.check("127.0.0.1", 8080), "");
  c.clock->Advance(2s);
  EXPECT_NE(c.check("127.0.0.1", 8080), "");
  const std::string later = "couldn't list running browsers for their debugging ports: gone";
  EXPECT_TRUE(c.status->waitFor(later));
  EXPECT_EQ(c.status->count(later), 1);
  EXPECT_EQ(c.status->count(firstFailure), 1);
  EXPECT_EQ(c.status->count(again), 1);
  EXPECT_EQ(c.log->count(firstFailure), 0);  // status lines go to the options' Status
}

// Once an account's reads are stuck up to its bound, the cycle says so,
// once, naming the account whose processes are now left unread.
TEST(Guard, AnAccountWhoseReadsAreStuckIsSaidOnce) {
  std::promise<void> letGo;
  std::shared_future<void> gate = letGo.get_future().share();
  Cycle c;
  c.reads = std::make_shared<loop::SlowReads>(
      loop::SlowReads::Bounds{.workers = 2, .queue = 8, .perAccount = 2, .others = 8, .own = loop::Account::Own()});
  struct LetGo {
    std::promise<void>& p;
    loop::SlowReads& reads;
    ~LetGo() {
      p.set_value();
      (void)testkit::WaitUntil([&] { return reads.InFlight() == 0; }, "the stuck reads to return");
    }
  } release{letGo, *c.reads};
  loop::ReadKind<int> hang(
      [gate](const std::string&) {
        gate.wait();
        return 0;
      },
      50ms);
  auto stuck = c.reads->Run(base::Context::Background(), hang,
                            {{"/hung-a", loop::Account::Uid(5000)}, {"/hung-b", loop::Account::Uid(5000)}});
  ASSERT_EQ(stuck[1].outcome, loop::ReadOutcome::kOut);
  ASSERT_FALSE(c.start({}, {}));
  const std::string line =
      "reads of uid 5000's processes are stuck (a file system that does not answer); what its processes listen on "
      "is refused until they return";
  EXPECT_TRUE(c.status->waitFor(line));
  for (int scan = 0; scan < 2; ++scan) {
    c.clock->Advance(2s);
    EXPECT_EQ(c.check("127.0.0.1", 8080), "");
  }
  EXPECT_EQ(c.status->count(line), 1);
}

// The user's own server and browsers beside another account's processes
// that hang every read of theirs (any local account can start them): each
// a process that holds its memory map's lock over a read that never
// answers (which keeps its command line from every reader), or a browser
// on a folder that never answers. The scan gives up on those reads, which
// hold only their account's share of the workers: every scan reads the
// rest of the table, none waiting behind the stuck reads, a connect to the
// own server is answered, and the own browser's debugging port, and what
// the stuck processes listen on, stay refused.
TEST(Guard, AnotherAccountsStuckReadsCostOnlyItsOwnProcesses) {
  TempDir tmp;
  const std::string serverDir = tmp.profile("server", "");
  const std::string browserDir = tmp.profile("browser", "");
  testing::Reaped server{
      testing::Spawn({ZELK_STAND_IN, "--no-debugging"}, {"STAND_IN_LISTEN=" + serverDir + "/port"})};
  testing::Reaped browser{testing::Spawn({ZELK_STAND_IN, "--remote-debugging-port=0", "--user-data-dir=" + browserDir},
                                         {"STAND_IN_LISTEN=" + browserDir + "/DevToolsActivePort"})};
  std::optional<uint16_t> serverPort = testing::WrittenPort(serverDir + "/port");
  std::optional<uint16_t> browserPort = testing::WrittenPort(browserDir + "/DevToolsActivePort");
  ASSERT_TRUE(serverPort && browserPort);
  auto denied = [](uint16_t port) {
    const std::string p = std::to_string(port);
    return "policy denies 127.0.0.1:" + p + ": deny 127.0.0.1/32:" + p + ", a browser debugging port";
  };
  for (const testing::HangingCase& tc : testing::kHangingCases) {
    SCOPED_TRACE(tc.what);
    std::string why;
    testing::Hanging hung;
    if (!hung.Make(tc.processes, tc.folders, why)) GTEST_SKIP() << why;
    Ports theirs;  // what the stuck processes listen on
    if (hung.processes) theirs = {hung.processes->port(0), hung.processes->port(hung.processes->size() - 1)};
    {
      Cycle c;
      c.liveTable = true;
      // Each step runs aside: before the fix a listing failed or waited for
      // the stuck reads until the mount went.
      auto within = [&](auto step, const char* what) {
        auto done = std::async(std::launch::async, step);
        if (done.wait_for(testkit::kWait) == std::future_status::ready) return done.get();
        hung.Release();
        ADD_FAILURE() << what << " waited for the stuck reads";
        return done.get();
      };
      ASSERT_FALSE(within([&] { return c.start({}, {}); }, "the first scan"));
      for (int scan = 0; scan < 3; ++scan) {
        c.clock->Advance(2s);  // each check needs a listing of its own
        EXPECT_EQ(within([&] { return c.check("127.0.0.1", *serverPort); }, "a check"), "") << "scan " << scan;
        EXPECT_EQ(within([&] { return c.check("127.0.0.1", *browserPort); }, "a check"), denied(*browserPort))
            << "scan " << scan;
        for (uint16_t port : theirs) {
          EXPECT_EQ(within([&] { return c.check("127.0.0.1", port); }, "a check"), denied(port)) << "scan " << scan;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelk::browser
