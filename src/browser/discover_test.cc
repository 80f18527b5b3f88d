/*
 * Tests discovery against fake DevTools endpoints served from temporary folders, plus direct tests
 * of processCandidates, mergeEndpoints and ActivePorts. FakeEndpoint writes json/version and
 * json/list into a TempDir that a PageServer serves, and DeadPort binds one and stops it to get a
 * closed port. The DiscoverTest fixture sets ZELK_DISCOVERY around each test. Each test's Options
 * confine the sources to temporary homes, profile roots and given process tables. Tests that could
 * hang run discovery through std::async and bound their wait.
 */
#include "browser/discover.h"

#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "browser/hung_fixture_test.h"
#include "loop/loop.h"
#include "testkit/page_server.h"
#include "testkit/tcp_servers.h"
#include "testkit/wait.h"

namespace zelk::browser {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A folder removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zelk-discover-XXXXXX";
    // canonical gives the resolved path, the form the tests compare folder paths against.
    path_ = fs::canonical(::mkdtemp(tmpl));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates the parent folders first and overwrites any earlier file; the ProbeEndpoint test
  // relies on this to swap json/version between probes.
  void Write(const fs::path& rel, const std::string& content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << content;
  }

 private:
  fs::path path_;
};

// A fake DevTools endpoint: files served on 127.0.0.1 as /json/version and
// /json/list. Without a version document every request answers 404.
struct FakeEndpoint {
  TempDir files;
  std::unique_ptr<testkit::PageServer> server;

  // Returns null when the server fails to start; callers assert on the pointer.
  static std::unique_ptr<FakeEndpoint> Start(const std::string& product, const std::string& wsPath,
                                             const std::string& list = "[]") {
    auto f = std::make_unique<FakeEndpoint>();
    auto server = testkit::PageServer::Start(f->files.path().string());
    if (!server.ok()) return nullptr;
    f->server = std::move(*server);
    if (!product.empty()) {
      // webSocketDebuggerUrl points at this server's own port plus wsPath, so a port file's path
      // check passes only when the two paths agree.
      f->files.Write("json/version", R"({"Browser":")" + product + R"(","User-Agent":"Mozilla/5.0 )" + product +
                                         R"(","webSocketDebuggerUrl":"ws://127.0.0.1:)" + std::to_string(f->port()) +
                                         wsPath + R"("})");
      f->files.Write("json/list", list);
    }
    return f;
  }
  int port() const { return server->Port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

// A port nothing listens on: bound once, then closed.
int DeadPort() {
  auto f = FakeEndpoint::Start("", "");
  int port = f->port();
  f->server->Stop();
  return port;
}

// ActivePortFile(9444, "/devtools/browser/X") gives "9444\n/devtools/browser/X\n": a port line,
// then a path line.
std::string ActivePortFile(int port, const std::string& path) { return std::to_string(port) + "\n" + path + "\n"; }

class DiscoverTest : public ::testing::Test {
 protected:
  // Discovery confined to what each test gives.
  void SetUp() override { ::setenv("ZELK_DISCOVERY", "1", 1); }
  void TearDown() override { ::unsetenv("ZELK_DISCOVERY"); }

  static Discovery Discover(Options o) {
    return loop::BlockOn(DiscoverEndpoints(base::Context::Background(), std::move(o)));
  }
};

const std::string kWendle = "http://localhost:5173";

TEST_F(DiscoverTest, MergesEverySourceOfOneEndpointAndReportsOnlyTheUsersAddresses) {
  const std::string list = R"([{"id":"T1","type":"page","url":")" + kWendle +
                           R"(/room/secret?k=1","title":"Secret"},)"
                           R"({"id":"T2","type":"page","url":"https://other.test/"},)"
                           R"({"id":"T3","type":"service_worker","url":")" +
                           kWendle + R"(/sw.js"}])";
  // a has wendle tabs, b is headless, old is below the Chromium minimum, and wsOnly answers 404 on
  // an open port.
  auto a = FakeEndpoint::Start("Chrome/120.0.6099.71", "/devtools/browser/AAA", list);
  auto b = FakeEndpoint::Start("HeadlessChrome/121.0.1", "/devtools/browser/BBB");
  auto old = FakeEndpoint::Start("Chrome/100.0.1", "/devtools/browser/OLD");
  auto wsOnly = FakeEndpoint::Start("", "");  // answers 404, but its port is open
  ASSERT_TRUE(a && b && old && wsOnly);
  const int dead = DeadPort();

  TempDir home;
  // Chromium's data folder names A; Chrome's names the websocket-only one.
  home.Write(".config/chromium/DevToolsActivePort", ActivePortFile(a->port(), "/devtools/browser/AAA"));
  home.Write(".config/google-chrome/DevToolsActivePort", ActivePortFile(wsOnly->port(), "/devtools/browser/WS"));
  // An own profile whose file is stale: its port now answers for another browser.
  TempDir profiles;
  profiles.Write("p1/DevToolsActivePort", ActivePortFile(a->port(), "/devtools/browser/GONE"));
  // A file that does not parse adds no candidate and no error.
  profiles.Write("p2/DevToolsActivePort", "garbage");

  Options o;
  o.Timeout = testkit::kWait;  // every live endpoint answers, however loaded the machine
  o.Home = home.path().string();
  // An empty Getenv keeps environment overrides out of the folders read.
  o.Getenv = [](std::string_view) { return std::string(); };
  o.ProfilesDir = profiles.path().string();
  // a is also named by its file and its address; the dead probe port fails silently.
  o.ProbePorts = std::vector<int>{a->port(), old->port(), dead};
  // Three addresses: b's, given with its /json/version path; a dead one whose path must not leak;
  // and an unsupported scheme.
  o.CDPURLs = {b->base() + "/json/version", "127.0.0.1:" + std::to_string(dead) + "/devtools/browser/SECRET",
               "ftp://127.0.0.1:2121/x"};
  o.Origins = {kWendle};
  const std::string table = R"([{"ProcessId": 4000001, "CommandLine": "/opt/apps/MyApp --remote-debugging-port=)" +
                            std::to_string(b->port()) + R"( --headless"}])";
  // The listed process names b's port and --headless, so merge gives b's endpoint App "MyApp" and
  // headless.
  o.Processes = [table](const base::Context&) -> base::Result<std::string> { return table; };

  Discovery d = Discover(o);

  // Three endpoints remain, a, b and wsOnly: old is too old, the dead port failed, and p1's stale
  // file failed.
  ASSERT_EQ(d.endpoints.size(), 3u);
  std::vector<int> ports;
  for (const Endpoint& e : d.endpoints) ports.push_back(splitHostPort(e.CDP).second);
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  auto find = [&](int port) -> const Endpoint* {
    for (const Endpoint& e : d.endpoints) {
      if (e.CDP == "http://127.0.0.1:" + std::to_string(port)) return &e;
    }
    return nullptr;
  };
  const Endpoint* ea = find(a->port());
  ASSERT_NE(ea, nullptr);
  // At a's key, the file source outranks the probe, and the chromium data folder comes before the
  // profiles root.
  EXPECT_EQ(ea->Source, "devtools-active-port");
  EXPECT_EQ(ea->Browser, "chromium");
  EXPECT_EQ(ea->Name, "Chromium");
  EXPECT_EQ(ea->Version, "120.0.6099.71");
  EXPECT_EQ(ea->UserDataDir, (home.path() / ".config/chromium").string());
  EXPECT_TRUE(ea->WendleOpen);
  // Only T1 counts: T2's origin is not wendle and T3 is not a page. Its url is shown as the bare
  // origin.
  EXPECT_EQ(ea->WendleTabs, (std::vector<Tab>{{"T1", kWendle, kWendle}}));

  const Endpoint* eb = find(b->port());
  ASSERT_NE(eb, nullptr);
  EXPECT_EQ(eb->Source, "flag");
  EXPECT_EQ(eb->Name, "Chrome (headless)");
  EXPECT_EQ(eb->App, "MyApp");  // the process source's facts reach the flag's endpoint
  EXPECT_TRUE(eb->Headless());
  EXPECT_FALSE(eb->WendleOpen);

  const Endpoint* ews = find(wsOnly->port());
  ASSERT_NE(ews, nullptr);
  EXPECT_TRUE(ews->WSOnly);
  EXPECT_EQ(ews->WebSocketURL, "ws://127.0.0.1:" + std::to_string(wsOnly->port()) + "/devtools/browser/WS");
  // Named after the browser whose data folder named it, since its version document failed.
  EXPECT_EQ(ews->Name, "Google Chrome");
  EXPECT_EQ(find(old->port()), nullptr);  // Chromium 100 is too old

  // Normalization errors come first, as they are found before probing; the dead address fails
  // after probing; b's address succeeded.
  ASSERT_EQ(d.errors.size(), 2u);
  EXPECT_EQ(d.errors[0].Text(), "invalid CDP URL: ftp://127.0.0.1:2121/\u2026: scheme ftp");
  EXPECT_THAT(d.errors[1].Text(), StartsWith("http://127.0.0.1:" + std::to_string(dead) + "/\u2026: "));
  EXPECT_THAT(d.errors[1].Text(), HasSubstr("connect"));
  EXPECT_THAT(d.errors[1].Text(), ::testing::Not(HasSubstr("SECRET")));
}

TEST_F(DiscoverTest, ProbeEndpointReportsStaleDeadAndOversizedAnswers) {
  auto a = FakeEndpoint::Start("Chrome/120.0.1", "/devtools/browser/AAA");
  ASSERT_TRUE(a);
  // Every endpoint here answers: a limit as generous as a test's waits, so
  // that a loaded machine still reads each answer, the oversized one whole.
  Options patient;
  patient.Timeout = testkit::kWait;
  auto probe = [&](std::string address) {
    return loop::BlockOn(ProbeEndpoint(base::Context::Background(), std::move(address), patient));
  };
  // A ws address with a path is checked against the live path; AAA matches here.
  base::Result<Endpoint> ok = probe("ws://localhost:" + std::to_string(a->port()) + "/devtools/browser/AAA");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->Source, "flag");
  EXPECT_EQ(ok->Name, "Chrome");

  // Same port, another path: reported as stale.
  base::Result<Endpoint> stale = probe("ws://127.0.0.1:" + std::to_string(a->port()) + "/devtools/browser/OTHER");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Text(),
            "stale DevToolsActivePort: http://127.0.0.1:" + std::to_string(a->port()) + " answers for another browser");

  auto missing = FakeEndpoint::Start("", "");
  base::Result<Endpoint> notFound = probe(missing->base());
  ASSERT_FALSE(notFound.ok());
  // The 404 message carries the full version URL and the status text.
  EXPECT_EQ(notFound.error().Text(), missing->base() + "/json/version answered 404 Not Found");

  // One byte over kMaxDocument fails the read.
  missing->files.Write("json/version", std::string(kMaxDocument + 1, ' '));
  base::Result<Endpoint> huge = probe(missing->base());
  ASSERT_FALSE(huge.ok());
  EXPECT_THAT(huge.error().Text(), HasSubstr("longer than"));

  // No webSocketDebuggerUrl and no wsPath to fall back on gives an error.
  missing->files.Write("json/version", R"({"Browser":"Chrome/120"})");
  base::Result<Endpoint> noWS = probe(missing->base());
  ASSERT_FALSE(noWS.ok());
  EXPECT_EQ(noWS.error().Text(), "no webSocketDebuggerUrl in /json/version");

  base::Result<Endpoint> refused = probe(std::to_string(DeadPort()));
  EXPECT_FALSE(refused.ok());
  // An empty address fails at normalization, before any connection is made.
  EXPECT_EQ(probe("").error().Text(), "empty CDP URL");
}

// An endpoint that accepts and never answers must not hold discovery past
// its time limit, nor past the caller's cancellation.
TEST_F(DiscoverTest, ASilentEndpointEndsWithTheTimeLimitOrTheCaller) {
  auto hold = testkit::HoldServer::Start();
  ASSERT_TRUE(hold.ok()) << hold.error();
  const std::string address = "127.0.0.1:" + std::to_string((*hold)->port());

  Options limited;
  limited.CDPURLs = {address};
  // Options.Timeout alone ends the probe, and the address is still reported as an error.
  limited.Timeout = std::chrono::milliseconds(200);
  Discovery d = Discover(limited);
  EXPECT_TRUE(d.endpoints.empty());
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_THAT(d.errors[0].Text(), StartsWith("http://" + address + ": "));

  Options patient;
  patient.CDPURLs = {address};
  patient.Timeout = std::chrono::hours(1);
  // Here the option's limit is long and the caller's context ends after 200 ms; the error still
  // names the address.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  Discovery c = loop::BlockOn(DiscoverEndpoints(ctx, patient));
  EXPECT_TRUE(c.endpoints.empty());
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_THAT(c.errors[0].Text(), StartsWith("http://" + address + ": "));
}

// A process listing that never returns (a read of another process's /proc
// file can hang in the kernel) is left out after its limit; the other
// sources still answer.
TEST_F(DiscoverTest, AListingThatNeverEndsIsLeftOut) {
  using namespace std::chrono_literals;
  auto b = FakeEndpoint::Start("Chrome/120.0.6099.71", "/devtools/browser/BBB");
  ASSERT_TRUE(b);
  // The promise holds the listing until after the wait, so the listing outlasts discovery.
  auto stuck = std::make_shared<std::promise<void>>();
  Options o;
  // The endpoint answers, however loaded the machine; the limit with the
  // listing's stays well inside the test's wait below.
  o.Timeout = 10s;
  o.CDPURLs = {b->base()};
  o.Processes = [held = stuck->get_future().share()](const base::Context&) -> base::Result<std::string> {
    held.wait();  // deaf to its context, as a read stuck in the kernel is
    return std::string("[]");
  };
  // Run on another thread so the test can bound its wait. Discovery's gathering limit of 5 s sits
  // well under 30 s.
  auto found = std::async(std::launch::async, [o] { return Discover(o); });
  bool ended = found.wait_for(30s) == std::future_status::ready;
  // Released before the assertion, so the stuck listing ends even when the test fails.
  stuck->set_value();
  ASSERT_TRUE(ended) << "discovery waited for the listing";
  Discovery d = found.get();
  ASSERT_EQ(d.endpoints.size(), 1u);
  // Only b remains, found through its address; the listing contributed nothing.
  EXPECT_EQ(d.endpoints[0].CDP, b->base());
}

// The reads that others can make hang cost only their own answer: beside
// another account's processes whose command lines hang or browsers on
// folders that never answer (a few, or enough to take every worker the
// reads of one account may hold), a running browser is found through its
// process all the same, and discovery counts the processes it could not
// read.
TEST_F(DiscoverTest, ARunningBrowserIsFoundBesideReadsThatHang) {
  using namespace std::chrono_literals;
  // Two browsers, one named by its port, one by its folder's port file.
  auto a = FakeEndpoint::Start("Chrome/130.0.0.0", "/devtools/browser/A");
  auto b = FakeEndpoint::Start("Chrome/130.0.0.0", "/devtools/browser/B");
  ASSERT_TRUE(a && b);
  TempDir dirs;
  dirs.Write("b/DevToolsActivePort", ActivePortFile(b->port(), "/devtools/browser/B"));
  testing::Reaped browsers[] = {
      {testing::Spawn({ZELK_STAND_IN, "--remote-debugging-port=" + std::to_string(a->port())}, {})},
      {testing::Spawn({ZELK_STAND_IN, "--remote-debugging-port=0", "--user-data-dir=" + (dirs.path() / "b").string()},
                      {})},
  };
  ASSERT_GT(browsers[0].pid, 0);
  ASSERT_GT(browsers[1].pid, 0);

  // Each case adds processes whose reads hang and folders that never answer. When they cannot be
  // made, the test is skipped.
  for (const testing::HangingCase& tc : testing::kHangingCases) {
    SCOPED_TRACE(tc.what);
    std::string why;
    testing::Hanging stuck;
    if (!stuck.Make(tc.processes, tc.folders, why)) GTEST_SKIP() << why;
    Options o;
    o.Processes = processTable;
    o.ProbePorts = std::vector<int>{};
    o.Timeout = 10s;  // the endpoints answer, however loaded the machine
    // Discovery after discovery: the reads still stuck from the first cost
    // the second nothing either.
    for (int round = 0; round < 3; ++round) {
      auto found = std::async(std::launch::async, [o] { return Discover(o); });
      bool ended = found.wait_for(testkit::kWait) == std::future_status::ready;
      // Released only on timeout, so that a failing round does not leave the reads stuck.
      if (!ended) stuck.Release();
      ASSERT_TRUE(ended) << "discovery waited for the reads that hang";
      Discovery d = found.get();
      std::vector<std::string> cdps;
      for (const Endpoint& e : d.endpoints) cdps.push_back(e.CDP);
      EXPECT_THAT(cdps, ::testing::IsSupersetOf({a->base(), b->base()})) << "round " << round;
      // Each hanging process and folder counts at least once in unread.
      EXPECT_GE(d.unread, static_cast<std::size_t>(tc.processes + tc.folders)) << "round " << round;
      EXPECT_THAT(UnreadNotice(d.unread), StartsWith("could not read "));
    }
  }
}

TEST(MergeEndpoints, BestSourcePerKeyWithTheKeysProcessFacts) {
  auto ep = [](std::string cdp, std::string source, std::string product, std::string dir = "", bool tolvar = false) {
    Endpoint e;
    e.CDP = std::move(cdp);
    e.Source = std::move(source);
    e.Product = std::move(product);
    e.UserDataDir = std::move(dir);
    e.Tolvar = tolvar;
    return e;
  };
  const std::vector<candidate> cands = {
      {.base = "http://127.0.0.1:10000", .source = "probe"},
      {.base = "http://localhost:9222", .source = "probe"},
      {.base = "http://127.0.0.1:9222", .source = "process", .app = "Old App", .headless = true},
      {.base = "http://127.0.0.1:9222", .source = "flag"},
      {.base = "http://127.0.0.1:9222", .source = "devtools-active-port"},
      {.base = "http://127.0.0.1:9333", .source = "process", .app = "Tool"},
      {.base = "http://127.0.0.1:9333", .source = "weird"},
  };
  // Paired index by index with cands; the failed result at index 4 contributes no facts.
  const std::vector<base::Result<Endpoint>> results = {
      ep("http://127.0.0.1:10000", "probe", "Chrome/130"),
      ep("http://localhost:9222", "probe", "Chrome/130"),
      ep("http://127.0.0.1:9222", "process", "Chrome/100", "/tolvar/dir", true),  // too old, facts still count
      ep("http://127.0.0.1:9222", "flag", "Chrome/130"),
      base::Error::New("down"),
      ep("http://127.0.0.1:9333", "weird", ""),
      ep("http://127.0.0.1:9333", "process", "Electron/30"),  // later, but ranks better
  };
  std::vector<Endpoint> merged = mergeEndpoints(cands, results);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].CDP, "http://127.0.0.1:9222");
  // flag outranks probe at 9222. The Chrome/100 process result is dropped, yet it still gives the
  // app, headless, tolvar and folder.
  EXPECT_EQ(merged[0].Source, "flag");
  EXPECT_EQ(merged[0].App, "Old App");
  EXPECT_TRUE(merged[0].Headless());
  EXPECT_TRUE(merged[0].Tolvar);
  EXPECT_EQ(merged[0].UserDataDir, "/tolvar/dir");
  EXPECT_EQ(merged[1].CDP, "http://127.0.0.1:9333");
  // "weird" has no rank in the table, so the later process result replaces it.
  EXPECT_EQ(merged[1].Source, "process");
  EXPECT_EQ(merged[1].App, "Tool");
  EXPECT_EQ(merged[2].CDP, "http://127.0.0.1:10000");  // numerically after 9333
}

TEST_F(DiscoverTest, RunningBrowsersBecomeCandidates) {
  TempDir dirs;
  // Port 9444 is reachable only through withfile's port file.
  dirs.Write("withfile/DevToolsActivePort", ActivePortFile(9444, "/devtools/browser/X"));
  fs::create_directories(dirs.path() / "nofile");
  dirs.Write("zelk/profiles/old/DevToolsActivePort", ActivePortFile(9555, "/devtools/browser/Y"));
  const std::string d = dirs.path().string();
  const std::string table =
      "[" +
      std::string(R"({"ProcessId": 11, "CommandLine": "/usr/bin/chromium --remote-debugging-port=9222 --headless"},)") +
      R"({"ProcessId": 12, "CommandLine": "chromium --remote-debugging-port=0 --user-data-dir=)" + d +
      R"(/withfile"},)" + R"({"ProcessId": 13, "CommandLine": "chromium --remote-debugging-port=0 --user-data-dir=)" +
      d + R"(/nofile"},)" + R"({"ProcessId": 14, "CommandLine": "chromium --remote-debugging-port=0"},)" +
      R"({"ProcessId": 15, "CommandLine": "chromium --remote-debugging-port=0 --user-data-dir=)" + d +
      R"(/zelk/profiles/old"},)" + R"({"ProcessId": 16, "CommandLine": "node --remote-debugging-port=9229"}])";
  Options o;
  o.Processes = [table](const base::Context&) -> base::Result<std::string> { return table; };
  // All scopes are on. A matcher with a home that does not exist matches nothing.
  const Scopes all{true, true, true, true, true};
  tolvarMatcher none = newTolvarMatcher("linux", "/nonexistent", nullptr, true);
  std::vector<candidate> got = processCandidates(base::Context::Background(), o, all, none);
  // Of six processes, only 11 (a named port) and 12 (a folder with a port file) become candidates.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            (candidate{.base = "http://127.0.0.1:9222", .source = "process", .app = "Chromium", .headless = true}));
  EXPECT_EQ(got[1], (candidate{.base = "http://127.0.0.1:9444",
                               .wsPath = "/devtools/browser/X",
                               .source = "process",
                               .dir = d + "/withfile",
                               .app = "Chromium"}));

  // A lister error and empty scopes both give no candidates.
  o.Processes = [](const base::Context&) -> base::Result<std::string> { return base::Error::New("no table"); };
  EXPECT_TRUE(processCandidates(base::Context::Background(), o, all, none).empty());
  EXPECT_TRUE(processCandidates(base::Context::Background(), o, Scopes{}, none).empty());
}

// A browser's renderers and zygotes copy its flags; listed before it (ids
// wrap around), they used to give the endpoint its name.
TEST_F(DiscoverTest, ABrowserIsNamedByItsOwnProcess) {
  TempDir dirs;
  dirs.Write("ud/DevToolsActivePort", ActivePortFile(9444, "/devtools/browser/X"));
  const std::string ud = dirs.path().string() + "/ud";
  // child.substr(26) drops "/opt/google/chrome/chrome " (26 characters), so the zygote and
  // renderer lines carry the same flags after their --type.
  const std::string child = "/opt/google/chrome/chrome --user-data-dir=" + ud +
                            " --change-stack-guard-on-fork=enable --no-sandbox --remote-debugging-port=0";
  const std::string table =
      R"([{"ProcessId": 20, "CommandLine": "/opt/google/chrome/chrome --type=zygote )" + child.substr(26) +
      R"("}, {"ProcessId": 21, "CommandLine": "/opt/google/chrome/chrome --type=renderer )" + child.substr(26) +
      R"("}, {"ProcessId": 30, "CommandLine": "/srv/tools/browser/headless_shell --remote-debugging-port=0 )" +
      R"(--user-data-dir=)" + ud + R"( --headless"}])";
  Options o;
  o.Processes = [table](const base::Context&) -> base::Result<std::string> { return table; };
  const Scopes all{true, true, true, true, true};
  tolvarMatcher none = newTolvarMatcher("linux", "/nonexistent", nullptr, true);
  std::vector<candidate> got = processCandidates(base::Context::Background(), o, all, none);
  // One candidate for the shared folder, with app and headless taken from process 30 and not from
  // the copies.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (candidate{.base = "http://127.0.0.1:9444",
                               .wsPath = "/devtools/browser/X",
                               .source = "process",
                               .dir = ud,
                               .app = "headless_shell",
                               .headless = true}));
}

TEST_F(DiscoverTest, ActivePortsListsEachPortOnce) {
  TempDir home;
  home.Write(".config/chromium/DevToolsActivePort", ActivePortFile(9500, "/a"));
  home.Write(".config/google-chrome/DevToolsActivePort", ActivePortFile(9500, "/b"));
  TempDir profiles;
  profiles.Write("a/DevToolsActivePort", ActivePortFile(9600, "/c"));
  profiles.Write("b/DevToolsActivePort", "0\n/d\n");
  // A symlinked profile is skipped by the real-directory check.
  fs::create_directory_symlink(profiles.path() / "a", profiles.path() / "link");
  home.Write(".local/state/zelk/profiles/quenby-chrome/DevToolsActivePort", ActivePortFile(9700, "/e"));
  Options o;
  o.Home = home.path().string();
  o.Getenv = [](std::string_view) { return std::string(); };
  o.ProfilesDir = profiles.path().string();
  // Data folders come first (9500, once for both), then the folder under .local/state (9700), then
  // the own profiles root (9600). b's port 0 is dropped.
  EXPECT_EQ(ActivePorts(o), (std::vector<std::uint16_t>{9500, 9700, 9600}));
}

}  // namespace
}  // namespace zelk::browser
