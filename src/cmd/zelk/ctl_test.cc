/*
 * Tests the control-socket wiring end to end: the offers list built from a hello, the status state
 * driven by link events on a holder with a manual clock, and serving the socket under
 * XDG_CACHE_HOME. The ServeCtl cases check that the socket appears at
 * `<cache>/zelk/run/<pid>.sock` and lists status, detach and stop. They also check that detach
 * cancels the run through the stopper and that closing removes the socket. When the socket path
 * cannot be used, the run carries on with a status-only holder. The fixture gives each test a
 * fresh temporary root and restores XDG_CACHE_HOME afterwards.
 */
#include "cmd/zelk/ctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cmd/zelk/stop.h"
#include "loop/clock.h"
#include "ctl/client.h"
#include "loop/loop.h"
#include "node/node.h"
#include "testkit/wait.h"

namespace zelk::cmd {
namespace {

using Words = std::vector<std::string>;

TEST(CtlWiringTest, OffersFollowTheHello) {
  link::Hello full;
  full.Caps = {"net", "fs", "ssh", "cdp"};
  full.Routes = link::Routes{.Exit = true};
  full.Mounts = {{.Name = "docs"}, {.Name = "src"}};
  link::Hello bare;
  bare.Caps = {"fs", "morrik"};
  link::Hello exitWithoutNet;
  exitWithoutNet.Routes = link::Routes{.Exit = true};
  exitWithoutNet.Kernel = link::Kernel{.Port = 17181};
  struct Case {
    std::int64_t port;
    link::Hello hello;
    Words want;
  } cases[] = {
      {80, full, {"exit", "ssh", "cdp", "fs:docs", "fs:src", "kernel:80"}},
      {0, bare, {"morrik", "fs"}},
      {80, exitWithoutNet, {"kernel:17181"}},
      {0, link::Hello{}, {}},
  };
  // In the third case the hello has an exit route but no "net" cap, so there is no "exit" offer.
  // Its own kernel record (17181) wins over the 80 passed in.
  for (const Case& c : cases) EXPECT_EQ(NodeOffers(c.port, c.hello), c.want);
}

TEST(CtlWiringTest, TheStateFollowsTheLinks) {
  auto clock = std::make_shared<loop::ManualClock>();
  auto holder = std::make_shared<ctl::Holder>("default", "v", clock);
  LinkState st(holder);
  int a = 0, b = 0;
  st.Connecting();
  EXPECT_EQ(holder->Snapshot().state, "connecting");
  st.Linked(&a, "wendle one", "https://w.example", {"net"});
  st.Linked(&b, "wendle two", "https://w.example", {"net", "fs"});
  // A "connecting" while a link is up must not overwrite "connected"; the snapshot below still
  // shows the second link's details.
  st.Connecting();
  ctl::Status s = holder->Snapshot();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.wendle, "wendle two");
  EXPECT_EQ(s.origin, "https://w.example");
  EXPECT_EQ(s.offers, (Words{"net", "fs"}));
  EXPECT_EQ(s.links, 2);
  EXPECT_EQ(s.lastLinked, clock->Wall()) << "the time of the latest link, on the holder's clock";
  // Link b is still up, so dropping a leaves the state unchanged; only the last link going down
  // gives "waiting".
  st.Down(&a);
  EXPECT_EQ(holder->Snapshot().state, "connected");
  st.Down(&b);
  EXPECT_EQ(holder->Snapshot().state, "waiting");
}

class ServeCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-cmdctl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Remembered so TearDown can put the caller's value back, since the tests overwrite it with
    // setenv.
    if (const char* v = std::getenv("XDG_CACHE_HOME")) old_ = v;
  }
  void TearDown() override {
    if (old_) {
      setenv("XDG_CACHE_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
    // Deletes the whole temporary tree, including any socket directory a test created under it.
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::optional<std::string> old_;
};

TEST_F(ServeCtlTest, StopAndDetachReachTheSwitchUntilTheSocketCloses) {
  setenv("XDG_CACHE_HOME", root_.c_str(), 1);
  node::Node node(node::Config{});
  Stopper stopper;
  std::atomic<int> cancels{0};
  stopper.Set([&] { ++cancels; });
  Words logs;
  CtlServing served = ServeCtl("attach", node, 80, &stopper, [&](const std::string& l) { logs.push_back(l); });
  // The expected path is built from the cache root and this process's pid, e.g.
  // `<root_>/zelk/run/1234.sock`.
  std::string path = fmt::format("{}/zelk/run/{}.sock", root_, getpid());
  ASSERT_EQ(logs, (Words{"control socket " + path}));

  auto status = loop::BlockOn(ctl::Query(base::Context::Background(), path));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->mode, "attach");
  // The only offer is the kernel port passed to ServeCtl, since the node's hello brings no other
  // offers.
  EXPECT_EQ(status->offers, (Words{"kernel:80"}));
  EXPECT_EQ(status->ops, (Words{"status", "detach", "stop"}));

  auto detach = loop::BlockOn(ctl::Call(base::Context::Background(), path, {.op = "detach"}));
  ASSERT_TRUE(detach.ok()) << detach.error();
  // Detach is handled asynchronously, so the test waits for the cancel. The next lines check that
  // it fired exactly once and that the stopper was left in its kept state.
  EXPECT_TRUE(testkit::WaitUntil([&] { return cancels.load() > 0; }, "the run to be cancelled"));
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(stopper.Kept());

  served.close();
  // Closing the serving also removes the socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
  // A stop that arrives after the close (its task already queued) no longer
  // reaches a switch that may be gone.
  served.holder->Lookup("stop").handle();
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(ServeCtlTest, ARunGoesOnWithoutASocketThatCannotBeServedAndSaysSo) {
  std::string file = root_ + "/file";
  // A regular file used as the cache root makes creating the run directory fail with "not a
  // directory".
  std::ofstream(file) << "x";
  std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  std::string planted = root_ + "/cache";
  ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((planted + "/zelk").c_str(), 0700), 0);
  // `zelk/run` is planted as a symlink; it must be refused rather than followed, which the check
  // on `elsewhere` at the end confirms.
  ASSERT_EQ(symlink(elsewhere.c_str(), (planted + "/zelk/run").c_str()), 0);
  struct Case {
    std::string cache;
    std::string why;
  } cases[] = {
      {file, "mkdir " + file + ": not a directory"},
      {planted, planted + "/zelk/run is not a folder"},
  };
  for (const Case& c : cases) {
    setenv("XDG_CACHE_HOME", c.cache.c_str(), 1);
    node::Node node(node::Config{});
    Words logs, status;
    // With no stopper, the failure goes to the status callback, not to the log callback.
    CtlServing served = ServeCtl(
        "default", node, 0, nullptr, [&](const std::string& l) { logs.push_back(l); },
        [&](const std::string& l) { status.push_back(l); });
    EXPECT_EQ(logs, Words{});
    EXPECT_EQ(status, Words{"control socket: " + c.why + "; zelk tray, stop and detach can't reach this run"});
    ASSERT_TRUE(served.holder);
    // Without a socket, the holder advertises only the "status" op.
    EXPECT_EQ(served.holder->Snapshot().ops, (Words{"status"}));
    served.close();
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace zelk::cmd
