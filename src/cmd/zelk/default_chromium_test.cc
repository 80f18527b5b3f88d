// The default run end to end: `zelk --yes --headless --page <url>` as a
// child process finds Debian's chromium under a temporary home, launches it
// on the wendle test page, links, serves a tcp stream through the link, and
// on interrupt, terminate or hang-up says bye, closes the browser it
// launched and exits 0 with nothing left running. Its control socket
// answers its status, "stop" and "detach", and `zelk tray` lists it for as
// long as it runs. A fresh home has no ZELK profile, so every run says
// --no-fallback: it launches chromium rather than pairing the everyday
// browser.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "devtools/client.h"
#include "ctl/client.h"
#include "loop/loop.h"
#include "testkit/local_addresses.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/tcp_servers.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "testkit/processes.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// The program's test build, which takes the test knobs.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";

// The page's functions, called over the launched browser's DevTools.
class PageDriver {
 public:
  static base::Result<PageDriver> Connect(const std::string& cdp, const std::string& urlPart) {
    auto client = loop::BlockOn(devtools::Dial(base::Context::Background(), cdp));
    if (!client.ok()) return client.error();
    auto targets = loop::BlockOn((*client)->Targets(base::Context::Background()));
    if (!targets.ok()) return targets.error();
    for (const auto& t : *targets) {
      if (t.Type != "page" || t.URL.find(urlPart) == std::string::npos) continue;
      auto s = loop::BlockOn((*client)->Attach(base::Context::Background(), t.TargetID));
      if (!s.ok()) return s.error();
      return PageDriver(*client, *s);
    }
    return base::Error::New("no wendle tab");
  }
  base::Result<bj::value> Eval(const std::string& expr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 40s);
    auto r = loop::BlockOn(session_.Evaluate(ctx, expr, 0, true, true));
    if (!r.ok()) return r.error();
    if (r->empty()) return bj::value();
    return bj::parse(*r);
  }
  ~PageDriver() {
    if (client_) (void)loop::BlockOn(client_->Close());
  }
  PageDriver(PageDriver&&) = default;

 private:
  PageDriver(std::shared_ptr<devtools::Client> c, devtools::Session s)
      : client_(std::move(c)), session_(std::move(s)) {}
  std::shared_ptr<devtools::Client> client_;
  devtools::Session session_;
};

class DefaultRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    auto server = testkit::PageServer::Start(kPages);
    ASSERT_TRUE(server.ok()) << server.error();
    pages_ = std::move(*server);
    home_ = std::filesystem::temp_directory_path() / ("zelk-default-run-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    proc_.reset();
    // Whatever a failed case left behind is ended here.
    for (pid_t pid : testkit::ProcessesMentioning(home_.string())) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(home_);
  }

  std::string URL() {
    std::string allow;
    for (const std::string& a : testkit::LocalAddresses()) allow += (allow.empty() ? "" : ",") + a;
    return "http://127.0.0.1:" + std::to_string(pages_->Port()) + "/wendle.html?allow=" + allow;
  }

  std::vector<std::string> Env() {
    std::string h = home_.string();
    std::vector<std::string> env{"HOME=" + h,
                                 "XDG_CONFIG_HOME=" + h + "/config",
                                 "XDG_STATE_HOME=" + h + "/state",
                                 "XDG_DATA_HOME=" + h + "/data",
                                 "XDG_CACHE_HOME=" + h + "/cache",
                                 "ZELK_DISCOVERY=installed"};
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) env.push_back("ZELK_TEST_BROWSER_ARGS=--no-sandbox");
    return env;
  }

  // With --json: the launched browser's DevTools address once the link is up.
  std::optional<std::string> LinkedBrowser() {
    std::optional<std::string> addr;
    bool linked = false;
    for (const auto& l : proc_->StdoutLines()) {
      auto v = bj::parse(l);
      auto kind = v.as_object().at("event").as_string();
      if (kind == "launched") addr = std::string(v.as_object().at("cdp").as_string());
      linked = linked || kind == "linked";
    }
    return linked ? addr : std::nullopt;
  }

  // Waits until `find` gives something, reading the output so far.
  template <class F>
  auto WaitOutput(F find, std::chrono::seconds limit = 90s) -> decltype(find()) {
    decltype(find()) v{};
    (void)testkit::WaitUntil(
        [&] {
          v = find();
          return static_cast<bool>(v);
        },
        limit, "zelk's output");
    return v;
  }

  // The control socket of the run in `proc_`.
  std::string Socket() { return home_.string() + "/cache/zelk/run/" + std::to_string(proc_->pid()) + ".sock"; }

  // `zelk tray` with `args` under the test's home: its exit code, standard
  // output and standard error. Both its folders are the home's, so that
  // processes of other tests stay out of its listing.
  struct Tray {
    int code = -1;
    std::string out, err;
  };
  Tray RunTray(std::vector<std::string> args) {
    args.insert(args.begin(), "tray");
    auto p = testpeer::ZelkProcess::Start(kZelk, args, Env());
    if (!p.ok()) return {.err = p.error().Text()};
    auto code = (*p)->Wait(30s);
    Tray t{.code = code.ok() ? *code : -1, .err = (*p)->Stderr()};
    for (const auto& l : (*p)->StdoutLines()) t.out += l + "\n";
    return t;
  }

  std::unique_ptr<testkit::PageServer> pages_;
  std::filesystem::path home_;
  std::unique_ptr<testpeer::ZelkProcess> proc_;
};

TEST_F(DefaultRunTest, LinksServesAndClosesWhatItLaunchedOnEachStopSignal) {
  auto echo = testkit::EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error();
  struct Case {
    std::string mode;
    int sig;
  } cases[] = {{"--json", SIGINT}, {"--plain", SIGTERM}, {"--plain", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.sig));
    auto proc =
        testpeer::ZelkProcess::Start(kZelk, {"--no-fallback", "--yes", c.mode, "--headless", "--page", URL()}, Env());
    ASSERT_TRUE(proc.ok()) << proc.error();
    proc_ = std::move(*proc);
    bool json = c.mode == "--json";

    // The launched browser's DevTools address, once the link is up.
    auto cdp = WaitOutput([&]() -> std::optional<std::string> {
      if (json) return LinkedBrowser();
      std::string err = proc_->Stderr();
      auto at = err.find(" at http://127.0.0.1:", err.find("zelk: attached to "));
      if (err.find("zelk: linked with") == std::string::npos || at == std::string::npos) return std::nullopt;
      auto from = at + 4, to = err.find_first_not_of("0123456789", at + 21);
      return err.substr(from, to - from);
    });
    ASSERT_TRUE(cdp) << proc_->Stderr();

    auto page = PageDriver::Connect(*cdp, "/wendle.html");
    ASSERT_TRUE(page.ok()) << page.error();
    auto hello = page->Eval("linkUp(30000)");
    ASSERT_TRUE(hello.ok()) << hello.error();
    // The launched browser is offered for driving, as wendle's own.
    const auto& caps = hello->as_object().at("caps").as_array();
    EXPECT_NE(std::find(caps.begin(), caps.end(), bj::value("cdp")), caps.end()) << bj::serialize(*hello);
    ASSERT_TRUE(hello->as_object().contains("browsers")) << bj::serialize(*hello);
    const auto& browsers = hello->as_object().at("browsers").as_array();
    ASSERT_EQ(browsers.size(), 1u) << bj::serialize(*hello);
    EXPECT_EQ(browsers[0].as_object().at("wendle"), true);
    auto s = page->Eval("openTcp('127.0.0.1', " + std::to_string((*echo)->port()) + ")");
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s->is_object() && s->as_object().contains("id")) << bj::serialize(*s);
    std::string id = bj::serialize(s->as_object().at("id"));
    ASSERT_TRUE(page->Eval("writeText(" + id + ", 'through the link')").ok());
    ASSERT_TRUE(page->Eval("end(" + id + ")").ok());
    auto back = page->Eval("readText(" + id + ")");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->as_object().at("text"), "through the link");
    EXPECT_FALSE(testkit::ProcessesMentioning(home_.string()).empty());

    proc_->Kill(c.sig);
    auto code = proc_->Wait(60s);
    ASSERT_TRUE(code.ok()) << code.error() << proc_->Stderr();
    EXPECT_EQ(*code, 0) << proc_->Stderr();
    if (json) {
      auto lines = proc_->StdoutLines();
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.front().find(R"("event":"discovered")"), std::string::npos) << lines.front();
      EXPECT_EQ(lines.back(), R"({"schema":1,"event":"closed","browsers":["chromium"]})");
    } else {
      EXPECT_NE(proc_->Stderr().find("zelk: closed chromium\n"), std::string::npos) << proc_->Stderr();
    }
    // The browser's crash handler leaves a moment after it.
    EXPECT_TRUE(testkit::WaitUntil([&] { return testkit::ProcessesMentioning(home_.string()).empty(); },
                                   "the browser's processes to end"));
    proc_.reset();
  }
}

// A driving program that stops reading holds nothing up: an interrupt still
// ends the run, which closes the browser it launched and exits, whether the
// stream nobody reads carries the JSON events or the status lines.
TEST_F(DefaultRunTest, AnInterruptEndsARunWhoseOutputNobodyReads) {
  using Unread = testpeer::ZelkProcess::Unread;
  struct Case {
    std::string mode;
    Unread unread;
  } cases[] = {{"--json", Unread::kStdout}, {"--plain", Unread::kStderr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto proc = testpeer::ZelkProcess::Start(
        kZelk, {"--no-fallback", "--yes", c.mode, "--headless", "--no-kernel", "--page", URL()}, Env(), c.unread);
    ASSERT_TRUE(proc.ok()) << proc.error();
    proc_ = std::move(*proc);
    // The run goes on past lines nobody takes: it launches the browser.
    bool launched = WaitOutput([&] { return !testkit::ProcessesMentioning(home_.string()).empty(); });
    ASSERT_TRUE(launched) << proc_->Stderr();

    proc_->Kill(SIGINT);
    auto code = proc_->Wait(60s);
    ASSERT_TRUE(code.ok()) << code.error() << proc_->Stderr();
    EXPECT_EQ(*code, 0) << proc_->Stderr();
    EXPECT_TRUE(WaitOutput([&] { return testkit::ProcessesMentioning(home_.string()).empty(); }, 20s));
    proc_.reset();
  }
}

TEST_F(DefaultRunTest, KeepBrowsersLeavesTheLaunchedBrowserOnTerminate) {
  auto proc = testpeer::ZelkProcess::Start(
      kZelk, {"--no-fallback", "--json", "--keep-browsers", "--no-kernel", "--headless", "--page", URL()}, Env());
  ASSERT_TRUE(proc.ok()) << proc.error();
  proc_ = std::move(*proc);
  auto linked = WaitOutput([&]() -> bool {
    for (const auto& l : proc_->StdoutLines()) {
      if (l.find(R"("event":"linked")") != std::string::npos) return true;
    }
    return false;
  });
  ASSERT_TRUE(linked) << proc_->Stderr();
  proc_->Kill(SIGTERM);
  auto code = proc_->Wait(60s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << proc_->Stderr();
  EXPECT_EQ(proc_->StdoutLines().back(), R"({"schema":1,"event":"closed","browsers":[],"kept":["chromium"]})");
  // Detached: the browser runs on (TearDown ends it).
  EXPECT_FALSE(testkit::ProcessesMentioning(home_.string()).empty());
}

TEST_F(DefaultRunTest, SharesAFolderReadOnlyWithTheMountFlag) {
  const std::string dir = (home_ / "papers").string();
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/note.txt") << "kept as it is"; }
  auto proc = testpeer::ZelkProcess::Start(
      kZelk, {"--no-fallback", "--json", "--no-kernel", "--headless", "--mount", dir + ":papers:ro", "--page", URL()},
      Env());
  ASSERT_TRUE(proc.ok()) << proc.error();
  proc_ = std::move(*proc);
  auto cdp = WaitOutput([&] { return LinkedBrowser(); });
  ASSERT_TRUE(cdp) << proc_->Stderr();
  auto page = PageDriver::Connect(*cdp, "/wendle.html");
  ASSERT_TRUE(page.ok()) << page.error();
  auto hello = page->Eval("linkUp(30000)");
  ASSERT_TRUE(hello.ok()) << hello.error();
  const auto& mounts = hello->as_object().at("mounts").as_array();
  ASSERT_EQ(mounts.size(), 1u) << bj::serialize(*hello);
  EXPECT_EQ(mounts[0].as_object().at("name"), "papers");
  EXPECT_EQ(mounts[0].as_object().at("readonly"), true);
  // The page reads the folder and cannot change it.
  auto list = page->Eval(R"(openRaw({kind: "fs", op: "unlink", mount: "papers", path: "note.txt"}))");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->as_object().at("reset"), "EROFS: read-only folder") << bj::serialize(*list);
  EXPECT_TRUE(std::filesystem::exists(dir + "/note.txt"));

  proc_->Kill(SIGINT);
  auto code = proc_->Wait(60s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << proc_->Stderr();
}

TEST_F(DefaultRunTest, ARunnerOffersComputeOverSSH) {
  auto proc = testpeer::ZelkProcess::Start(
      kZelk, {"--no-fallback", "--json", "--no-kernel", "--headless", "--runner", "sh", "-c", "--", "--page", URL()},
      Env());
  ASSERT_TRUE(proc.ok()) << proc.error();
  proc_ = std::move(*proc);
  auto cdp = WaitOutput([&] { return LinkedBrowser(); });
  ASSERT_TRUE(cdp) << proc_->Stderr();
  auto page = PageDriver::Connect(*cdp, "/wendle.html");
  ASSERT_TRUE(page.ok()) << page.error();
  auto hello = page->Eval("linkUp(30000)");
  ASSERT_TRUE(hello.ok()) << hello.error();
  const auto& caps = hello->as_object().at("caps").as_array();
  EXPECT_NE(std::find(caps.begin(), caps.end(), bj::value("ssh")), caps.end()) << bj::serialize(*hello);
  EXPECT_TRUE(hello->as_object().at("sshHostKey").as_string().starts_with("ssh-ed25519 "));

  proc_->Kill(SIGINT);
  auto code = proc_->Wait(60s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << proc_->Stderr();
}

// "stop" and "detach" on the run's control socket, and `zelk tray` listing
// the run while it lasts. (The test's name is short: the control folder
// under its home must leave room for the socket's name.)
TEST_F(DefaultRunTest, ControlSocketAndTray) {
  struct Case {
    std::string op;
    std::string closed;  // the last line
    bool browserLeft;
  } cases[] = {
      {"stop", R"({"schema":1,"event":"closed","browsers":["chromium"]})", false},
      {"detach", R"({"schema":1,"event":"closed","browsers":[],"kept":["chromium"]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto proc =
        testpeer::ZelkProcess::Start(kZelk, {"--no-fallback", "--yes", "--json", "--headless", "--page", URL()}, Env());
    ASSERT_TRUE(proc.ok()) << proc.error();
    proc_ = std::move(*proc);
    auto linked = WaitOutput([&]() -> bool {
      for (const auto& l : proc_->StdoutLines()) {
        if (l.find(R"("event":"linked")") != std::string::npos) return true;
      }
      return false;
    });
    ASSERT_TRUE(linked) << proc_->Stderr();
    std::string sock = Socket();

    // The link's events reach the status a moment after the run reports it.
    auto status = WaitOutput(
        [&]() -> std::optional<ctl::Status> {
          auto st = loop::BlockOn(ctl::Query(base::Context::Background(), sock));
          if (st.ok() && st->state == "connected") return *st;
          return std::nullopt;
        },
        10s);
    ASSERT_TRUE(status) << proc_->Stderr();
    EXPECT_EQ(status->pid, proc_->pid());
    EXPECT_EQ(status->mode, "default");
    EXPECT_EQ(status->links, 1);
    EXPECT_EQ(status->origin, "http://127.0.0.1:" + std::to_string(pages_->Port()));
    EXPECT_EQ(status->ops, (std::vector<std::string>{"status", "detach", "stop"}));
    EXPECT_NE(std::find(status->offers.begin(), status->offers.end(), "exit"), status->offers.end());

    Tray json = RunTray({"--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    auto rows = bj::parse(json.out);
    ASSERT_TRUE(rows.is_array()) << json.out;
    ASSERT_EQ(rows.as_array().size(), 1u) << json.out;
    EXPECT_EQ(rows.as_array()[0].at("pid"), proc_->pid());
    EXPECT_EQ(rows.as_array()[0].at("mode"), "default");
    EXPECT_EQ(rows.as_array()[0].at("state"), "connected");
    Tray table = RunTray({});
    EXPECT_EQ(table.code, 0) << table.err;
    EXPECT_NE(table.out.find(std::to_string(proc_->pid()) + "  "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("connected "), std::string::npos) << table.out;

    auto reply = loop::BlockOn(ctl::Call(base::Context::Background(), sock, ctl::Request{.op = c.op}));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->ok);
    auto code = proc_->Wait(60s);
    ASSERT_TRUE(code.ok()) << code.error() << proc_->Stderr();
    EXPECT_EQ(*code, 0) << proc_->Stderr();
    EXPECT_EQ(proc_->StdoutLines().back(), c.closed);
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_FALSE(std::filesystem::exists(sock + ".lock"));

    json = RunTray({"--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(json.out, "[]\n");
    table = RunTray({});
    EXPECT_EQ(table.code, 0);
    EXPECT_EQ(table.out, "");
    EXPECT_EQ(table.err, "zelk tray: no zelk on this machine holds a link\n");

    auto left = testkit::ProcessesMentioning(home_.string());
    EXPECT_EQ(!left.empty(), c.browserLeft);
    // A detached browser is this test's to end.
    for (pid_t pid : left) ::kill(pid, SIGTERM);
    bool gone = WaitOutput([&] { return testkit::ProcessesMentioning(home_.string()).empty(); }, 20s);
    for (pid_t pid : testkit::ProcessesMentioning(home_.string())) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone);
    proc_.reset();
  }
}

}  // namespace
}  // namespace zelk::cmd
