// Watching shared folders with inotify: bursts made by the shell, new
// folders, a root moved away and back, shared watchers and their ends.
#include "caps/fs/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>

#include "caps/fs/testutil_test.h"
#include "json/parse.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "testkit/wait.h"

namespace zelk::caps::fs {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

const testutil::OwnFolders& own() { return testutil::Own(); }
[[maybe_unused]] const auto& kOwnEarly = own();

// Runs a shell command line; the paths in it are the test's own.
void sh(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

// The page's end of one watch stream.
class Watcher {
 public:
  explicit Watcher(std::shared_ptr<link::Stream> s) : s_(std::move(s)) {}
  // The next line within `wait`, or "" (then `ended` tells whether the
  // stream ended, with `reset` its reason).
  std::string Next(std::chrono::milliseconds wait = testkit::kWait) {
    s_->SetReadDeadline(std::chrono::steady_clock::now() + wait);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char b[4096];
      auto r = s_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b), sizeof b));
      buf_.append(b, r.n);
      if (r.err) {
        if (!base::IsTimeout(r.err)) {
          ended = true;
          if (!base::Is(r.err, base::ErrEOF)) reset = testutil::reasonOf(r.err);
        }
        return "";
      }
    }
  }
  // Lines until one satisfies `want`; false when none came within `wait`.
  bool Until(const std::function<bool(const std::string&)>& want, std::chrono::milliseconds wait = testkit::kWait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto line = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      seen.push_back(line);
      if (!line.empty() && want(line)) return true;
      if (ended) return false;
    }
    return false;
  }
  link::Stream& stream() { return *s_; }

  bool ended = false;
  std::string reset;
  std::vector<std::string> seen;

 private:
  std::shared_ptr<link::Stream> s_;
  std::string buf_;
};

bool names(const std::string& line, const std::string& path) {
  auto v = json::ParseValue(line);
  if (!v.ok() || !v->Find("paths")) return false;
  for (const auto& p : v->Find("paths")->Items()) {
    if (p.GetString() == path) return true;
  }
  return false;
}

// A window long enough that the events of one shell command (a touch makes
// three or four, and a loaded machine can pause it between them) fall into
// one however loaded the machine is.
constexpr auto kWindow = 1000ms;
// How long a check that no line comes waits: a line is due a window after
// the change.
constexpr auto kQuiet = kWindow + 500ms;

class WatchTest : public testutil::ServerFixture {
 protected:
  // Touches `rel` until a line names it: a folder that just appeared is
  // watched a moment later.
  bool TouchUntilSeen(Watcher& w, const std::string& rel, std::chrono::milliseconds quiet = kQuiet) {
    return testkit::WaitUntil(
        [&] {
          sh("touch " + (dir / rel));
          return w.Until([&](const std::string& l) { return names(l, rel); }, quiet);
        },
        "a line naming " + rel);
  }
  void SetUp() override {
    std::filesystem::create_directories(dir / "notes");
    std::filesystem::create_directories(other.path());
    ServeWatching(kWindow);
  }
  void ServeWatching(std::chrono::milliseconds window, std::chrono::milliseconds linger = 300ms) {
    Server::Options opts;
    // No pings unless a test asks for them: a slow run must not see one
    // where it waits for a change.
    opts.Watch = Timing{.Window = window, .Retry = 1000ms, .Linger = linger, .Ping = std::chrono::hours(1)};
    Serve({testutil::MountOf("docs", dir.path()), testutil::MountOf("other", other.path())}, opts);
  }
  // Ends the server SetUp made and serves the same mounts with another
  // window and linger.
  void ServeWatchingAgain(std::chrono::milliseconds window, std::chrono::milliseconds linger = 300ms) {
    { link::testing::LinkPair ended = std::move(pair); }
    server->Close();
    ASSERT_TRUE(testkit::WaitUntil([&] { return running->load() == 0; }, "the stream handlers to end"));
    ServeWatching(window, linger);
  }
  std::unique_ptr<Watcher> Watch(const std::string& mounts) {
    auto s = pair.page->Open(base::Context::Background(), R"({"kind":"fs","op":"watch","mounts":)" + mounts + "}");
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) return nullptr;
    EXPECT_EQ((*s)->OpenedPayload(), "{}");
    return std::make_unique<Watcher>(*s);
  }
  TempDir dir, other;
};

TEST_F(WatchTest, OneChangeNamesThePathAndItsParent) {
  // Each touch's events fall into one window even when a loaded machine
  // holds the watcher for a second between them: a second line would look
  // like the mount watched twice.
  ServeWatchingAgain(4000ms);
  auto w = Watch(R"(["docs","docs"])");
  ASSERT_TRUE(w);
  sh("touch " + (dir / "notes/a.txt"));
  EXPECT_EQ(w->Next(), R"({"mount":"docs","paths":["notes/a.txt","notes"]})");
  sh("touch " + (dir / "x.txt"));
  EXPECT_EQ(w->Next(), R"({"mount":"docs","paths":["x.txt",""]})");
  // Nothing more: the mount named twice is watched once.
  EXPECT_EQ(w->Next(kQuiet), "");
  EXPECT_EQ(server->hub()->Starts(), 1);
}

TEST_F(WatchTest, BurstsOfTheShell) {
  // One command's 300 changes fall into one window only when the window
  // outlasts the command, and a loaded machine can stretch cp -r of 300
  // files past a second: this test's window is longer.
  constexpr auto kBurstWindow = 4000ms;
  constexpr auto kBurstQuiet = kBurstWindow + 500ms;
  ASSERT_NO_FATAL_FAILURE(ServeWatchingAgain(kBurstWindow));
  // The folders the bursts land in are there, and watched, beforehand: what
  // is made in a folder before its watch is added is covered by that
  // folder's own change line, not by lines of its own.
  for (const char* d : {"b", "c", "e"}) std::filesystem::create_directories(dir / d);
  auto w = Watch(R"(["docs","other"])");
  ASSERT_TRUE(w);
  const std::string all = R"({"mount":"docs","all":true})";
  struct Case {
    std::string name;
    std::string line;
  };
  // Each command changes more than 256 paths at once.
  const Case cases[] = {
      {"touch", "cd " + (dir / "b") + " && touch $(seq -f f%g 300)"},
      {"mv", "cd " + (dir / "b") + " && mv $(seq -f f%g 300) " + (dir / "c")},
      {"cp -r", "cp -r " + (dir / "c") + "/. " + (dir / "e")},
      {"rm", "rm -r " + (dir / "c")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh(c.line);
    EXPECT_TRUE(w->Until([&](const std::string& l) { return l == all; }, testkit::kWait))
        << testing::PrintToString(w->seen);
    // Let the burst's windows pass.
    while (!w->Next(kBurstQuiet).empty()) {
    }
  }
  // A folder made by cp -r is watched too, at any depth.
  sh("mkdir -p " + (dir / "t/u/v") + " && cp -r " + (dir / "t") + " " + (dir / "t2"));
  while (!w->Next(kBurstQuiet).empty()) {
  }
  EXPECT_TRUE(TouchUntilSeen(*w, "t2/u/v/deep", kBurstQuiet));
  // The other mount reports on its own (after the docs lines of touches
  // that were still in a window).
  sh("touch " + (other / "o"));
  EXPECT_TRUE(w->Until([](const std::string& l) { return l.starts_with(R"({"mount":"other")"); }))
      << testing::PrintToString(w->seen);
  EXPECT_EQ(w->seen.back(), R"({"mount":"other","paths":["o",""]})");
}

TEST_F(WatchTest, AFolderMovedAwayIsForgottenAndOneMovedInIsWatched) {
  auto w = Watch(R"(["docs"])");
  ASSERT_TRUE(w);
  sh("mkdir -p " + (other / "in/deeper") + " && mv " + (other / "in") + " " + (dir / "in"));
  EXPECT_TRUE(w->Until([](const std::string& l) { return names(l, "in"); }));
  EXPECT_TRUE(TouchUntilSeen(*w, "in/deeper/x"));
  sh("mv " + (dir / "notes") + " " + (other / "notes"));
  EXPECT_TRUE(w->Until([](const std::string& l) { return names(l, "notes"); }));
  // Changes in the moved-away folder are not the mount's.
  sh("touch " + (other / "notes/outside"));
  EXPECT_EQ(w->Next(kQuiet), "");
}

TEST_F(WatchTest, TheRootRenamedAwayAndBack) {
  auto w = Watch(R"(["docs"])");
  ASSERT_TRUE(w);
  const std::string all = R"({"mount":"docs","all":true})";
  sh("mv " + dir.path() + " " + dir.path() + ".away");
  EXPECT_EQ(w->Next(), all);
  // While it is away the restarts fail quietly.
  EXPECT_EQ(w->Next(kQuiet), "");
  sh("mv " + dir.path() + ".away " + dir.path());
  EXPECT_EQ(w->Next(), all);
  sh("touch " + (dir / "back"));
  EXPECT_EQ(w->Next(), R"({"mount":"docs","paths":["back",""]})");
  // The root deleted is lost the same way, once its entries have gone
  // (the held root keeps the folder's own deletion from being reported at
  // once: the look at the root notices it).
  sh("rm -r " + dir.path());
  EXPECT_TRUE(w->Until([&](const std::string& l) { return l == all; })) << testing::PrintToString(w->seen);
  std::filesystem::create_directories(dir.path());
}

// Another program swaps a folder of the shared folder with a link to a
// folder outside, again and again, while the watcher walks what appears:
// no folder outside is ever watched.
TEST_F(WatchTest, AFolderSwappedForALinkNeverGetsTheOutsideWatched) {
  constexpr int kSubs = 20;
  for (int i = 0; i < kSubs; ++i) {
    std::filesystem::create_directories(other / ("out/s" + std::to_string(i)));
    std::filesystem::create_directories(dir / ("d/s" + std::to_string(i)));
  }
  std::filesystem::create_directory_symlink(other / "out", dir / "swap");
  auto w = Watch(R"(["docs"])");
  ASSERT_TRUE(w);
  const std::string d = dir / "d", swap = dir / "swap";
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < 4000 && std::chrono::steady_clock::now() < until; ++i) {
    ASSERT_EQ(::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
    ASSERT_EQ(::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  }
  // The walks of the folders that appeared have settled once a change in
  // the folder itself is seen.
  ASSERT_TRUE(TouchUntilSeen(*w, "d/s0/settled"));
  for (int i = 0; i < kSubs; ++i) sh("touch " + (other / ("out/s" + std::to_string(i) + "/x")));
  EXPECT_FALSE(w->Until([](const std::string& l) { return l.find("/x\"") != std::string::npos; }, 500ms))
      << w->seen.back();
}

// Keeps every worker of the default pool busy, and more calls queued behind
// them, until it goes: whatever is posted meanwhile waits.
class PoolHeld {
 public:
  PoolHeld() {
    for (int i = 0; i < kHeld; ++i) {
      // The calls share their state: they may still be leaving their wait
      // when this is gone.
      EXPECT_TRUE(loop::DefaultPool().TryPost([st = st_] {
        std::unique_lock lock(st->mu);
        ++st->started;
        st->cv.wait(lock, [&] { return st->released; });
        ++st->ended;
      }));
    }
    EXPECT_TRUE(testkit::WaitUntil(
        [this] {
          std::lock_guard lock(st_->mu);
          return st_->started > 0 && loop::DefaultPool().Queued() > 0;
        },
        "the pool's workers to be held"));
  }
  ~PoolHeld() {
    {
      std::lock_guard lock(st_->mu);
      st_->released = true;
    }
    st_->cv.notify_all();
    EXPECT_TRUE(testkit::WaitUntil(
        [this] {
          std::lock_guard lock(st_->mu);
          return st_->ended == kHeld;
        },
        "the held calls to end"));
  }

 private:
  static constexpr int kHeld = 64;  // more than the pool has workers
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, ended = 0;
    bool released = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Past its queue the kernel drops events, among them a folder's creation:
// the watcher starts over, so a change made later in that folder is still
// reported.
TEST_F(WatchTest, AFolderMadeWhileEventsWereDroppedIsWatched) {
  int queue = 16384;
  if (FILE* f = ::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (::fscanf(f, "%d", &queue) != 1) queue = 16384;
    ::fclose(f);
  }
  if (queue > 200000) GTEST_SKIP() << "an inotify queue of " << queue << " events takes too long to fill";
  auto w = Watch(R"(["docs"])");
  ASSERT_TRUE(w);
  ASSERT_TRUE(TouchUntilSeen(*w, "notes/running"));
  {
    // A new folder's walk waits for the pool, and the watcher reads no
    // event until it is done: the kernel's queue fills.
    PoolHeld held;
    sh("mkdir " + (dir / "first"));
    const std::filesystem::path flood = dir / "notes";
    for (int i = 0; i < queue + 8192; ++i) {
      int fd = ::open((flood / ("f" + std::to_string(i % 2))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    sh("mkdir " + (dir / "late"));
  }
  ASSERT_TRUE(TouchUntilSeen(*w, "late/x"));
}

TEST_F(WatchTest, LinkedFoldersAreNotFollowed) {
  std::filesystem::create_directories(other / "target");
  std::filesystem::create_symlink(other / "target", dir / "ln");
  auto w = Watch(R"(["docs"])");
  ASSERT_TRUE(w);
  sh("touch " + (other / "target/x"));
  EXPECT_EQ(w->Next(kQuiet), "");
  // The link itself is an entry of the folder.
  sh("rm " + (dir / "ln"));
  EXPECT_EQ(w->Next(), R"({"mount":"docs","paths":["ln",""]})");
}

TEST_F(WatchTest, FencedFoldersStayQuiet) {
  server->Close();
  auto base = std::filesystem::path(own().Config()).parent_path().string();
  Server::Options opts;
  opts.Watch.Window = kWindow;
  opts.Watch.Linger = 300ms;
  opts.Watch.Ping = std::chrono::hours(1);
  Serve({testutil::MountOf("home", base)}, opts);
  auto w = Watch(R"(["home"])");
  ASSERT_TRUE(w);
  sh("touch " + own().Config() + "/secret");
  EXPECT_EQ(w->Next(kQuiet), "");
  sh("touch " + base + "/open");
  EXPECT_EQ(w->Next(), R"({"mount":"home","paths":["open",""]})");
}

TEST_F(WatchTest, StreamsShareOneWatcherWhichLingers) {
  // A linger a loaded machine cannot outlast between two watches.
  ServeWatchingAgain(kWindow, 5000ms);
  auto a = Watch(R"(["docs"])");
  auto b = Watch(R"(["docs"])");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(server->hub()->Starts(), 1);
  EXPECT_EQ(server->hub()->Running(), 1);
  // The page's data is ignored; its END ends the watch with END.
  ASSERT_FALSE(a->stream().Write(std::string_view("ignored")).err);
  ASSERT_FALSE(a->stream().CloseWrite());
  EXPECT_EQ(a->Next(), "");
  EXPECT_TRUE(a->ended);
  EXPECT_EQ(a->reset, "");
  sh("touch " + (dir / "still"));
  EXPECT_EQ(b->Next(), R"({"mount":"docs","paths":["still",""]})");
  ASSERT_FALSE(b->stream().CloseWrite());
  EXPECT_EQ(b->Next(), "");
  // A new watch within the linger reuses the watcher.
  auto c = Watch(R"(["docs"])");
  ASSERT_TRUE(c);
  EXPECT_EQ(server->hub()->Starts(), 1);
  ASSERT_FALSE(c->stream().CloseWrite());
  EXPECT_EQ(c->Next(), "");
  EXPECT_TRUE(testkit::WaitUntil([&] { return server->hub()->Running() == 0; }, "the watcher to end after its linger"));
}

TEST_F(WatchTest, RemovingAMountResetsItsWatches) {
  auto both = Watch(R"(["other","docs"])");
  auto docs = Watch(R"(["docs"])");
  ASSERT_TRUE(both && docs);
  ASSERT_TRUE(server->Remove("other"));
  EXPECT_EQ(both->Next(), "");
  EXPECT_EQ(both->reset, "ENOENT: no such folder");
  sh("touch " + (dir / "after"));
  EXPECT_EQ(docs->Next(), R"({"mount":"docs","paths":["after",""]})");
}

TEST_F(WatchTest, WatchStreamsAreBounded) {
  std::vector<std::unique_ptr<Watcher>> open;
  for (size_t i = 0; i < kMaxWatchStreams; ++i) {
    open.push_back(Watch(R"(["docs"])"));
    ASSERT_TRUE(open.back());
  }
  EXPECT_EQ(Do(R"({"kind":"fs","op":"watch","mounts":["docs"]})").reset, "EMFILE: too many open files");
  // One watcher serves them all; one ending makes room.
  EXPECT_EQ(server->hub()->Starts(), 1);
  ASSERT_FALSE(open.back()->stream().CloseWrite());
  EXPECT_EQ(open.back()->Next(), "");
  open.pop_back();
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        auto s = pair.page->Open(base::Context::Background(), R"({"kind":"fs","op":"watch","mounts":["docs"]})");
        if (s.ok()) open.push_back(std::make_unique<Watcher>(*s));
        return s.ok();
      },
      "room for another watch"));
  EXPECT_EQ(open.size(), kMaxWatchStreams);
}

TEST_F(WatchTest, PingsKeepAnIdleStreamAlive) {
  server->Close();
  auto clock = std::make_shared<loop::ManualClock>();
  Server::Options opts;
  opts.Watch.Ping = 15s;
  opts.Clock = clock;
  Serve({testutil::MountOf("docs", dir.path())}, opts);
  auto w = Watch(R"(["docs"])");
  ASSERT_TRUE(w);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() >= 1; }, "the stream idle"));
    clock->Advance(15s - 1ms);
    EXPECT_EQ(w->Next(200ms), "") << "a ping before its time";
    clock->Advance(1ms);
    EXPECT_EQ(w->Next(), R"({"ping":1})");
  }
}

// A watcher that the test drives by hand.
struct FakeBackend {
  std::mutex mu;
  ChangeFunc change;
  LostFunc lost;
  int starts = 0;
  bool fail = false;

  Backend Func() {
    return [this](const std::shared_ptr<const Root>&, ChangeFunc c, LostFunc l) -> base::Result<StopFunc> {
      std::lock_guard lock(mu);
      ++starts;
      if (fail) return base::Error::New("cannot watch");
      change = std::move(c);
      lost = std::move(l);
      return StopFunc([] {});
    };
  }
  void Change(const std::string& path, bool isPath = true) {
    ChangeFunc c;
    {
      std::lock_guard lock(mu);
      c = change;
    }
    c(path, isPath);
  }
};

TEST_F(WatchTest, WindowsAndLosses) {
  server->Close();
  FakeBackend fake;
  Server::Options opts;
  opts.WatchBackend = fake.Func();
  opts.Watch.Window = kWindow;
  opts.Watch.Retry = 100ms;
  opts.Watch.Ping = std::chrono::hours(1);
  Serve({testutil::MountOf("docs", dir.path())}, opts);
  auto w = Watch(R"(["docs"])");
  ASSERT_TRUE(w);

  // One window gathers repeats and parents in the order first noted.
  for (const char* p : {"a/b/c", "a/b", "x", "a/b/c"}) fake.Change(p);
  EXPECT_EQ(w->Next(), R"({"mount":"docs","paths":["a/b/c","a/b","a","x",""]})");
  // 256 distinct paths fit; more is "all".
  for (int i = 0; i < 255; ++i) fake.Change("f" + std::to_string(i));
  // With the root as their parent: 256 paths, not yet "all".
  auto full = json::ParseValue(w->Next());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->Find("paths")->Items().size(), 256u);
  for (int i = 0; i < 256; ++i) fake.Change("g" + std::to_string(i));
  EXPECT_EQ(w->Next(), R"({"mount":"docs","all":true})");
  fake.Change("", false);
  EXPECT_EQ(w->Next(), R"({"mount":"docs","all":true})");

  // A loss says "all" once for the whole outage, and once more when the
  // watcher runs again.
  {
    std::lock_guard lock(fake.mu);
    fake.fail = true;
  }
  LostFunc lost;
  {
    std::lock_guard lock(fake.mu);
    lost = fake.lost;
  }
  lost();
  EXPECT_EQ(w->Next(), R"({"mount":"docs","all":true})");
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        std::lock_guard lock(fake.mu);
        return fake.starts >= 4;
      },
      "failed restarts"));
  EXPECT_EQ(w->Next(kQuiet), "");
  {
    std::lock_guard lock(fake.mu);
    fake.fail = false;
  }
  EXPECT_EQ(w->Next(), R"({"mount":"docs","all":true})");
  // The old watcher's callbacks no longer count.
  lost();
  EXPECT_EQ(w->Next(kQuiet), "");
}

TEST(WatchStreamTest, AStalledQueueCollapsesPerMount) {
  // The node side of a stream, so that the lines can be queued before the
  // writer runs.
  auto streams = std::make_shared<std::vector<std::shared_ptr<link::Stream>>>();
  auto ready = std::make_shared<base::Signal>();
  link::Options node, page;
  node.Handlers["w"] = [streams, ready](base::Context, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
    (void)s->Accept("{}");
    streams->push_back(s);
    ready->Close();
    co_return;
  };
  auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
  ASSERT_TRUE(p.ok()) << p.error();
  auto s = p->page->Open(base::Context::Background(), R"({"kind":"w"})");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(ready->Wait(base::Context::Background()));

  WatchStream ws((*streams)[0], {}, 15s);
  ws.Push("", {}, false, true);
  for (int i = 0; i < 40; ++i) ws.Push("b", {"x" + std::to_string(i)}, false, false);
  for (int i = 0; i < 23; ++i) ws.Push("a", {"y"}, false, false);
  ws.Push("", {}, false, true);  // the 65th line: collapsed, pings dropped
  ws.Push("c", {"z"}, false, false);
  auto done = std::make_shared<base::Signal>();
  loop::Spawn([](WatchStream* ws, std::shared_ptr<base::Signal> done) -> loop::Task<void> {
    co_await ws->Run();
    done->Close();
  }(&ws, done));
  Watcher reader(*s);
  EXPECT_EQ(reader.Next(), R"({"mount":"b","all":true})");
  EXPECT_EQ(reader.Next(), R"({"mount":"a","all":true})");
  EXPECT_EQ(reader.Next(), R"({"mount":"c","paths":["z"]})");
  ws.Stop("");
  ASSERT_TRUE(done->Wait(base::Context::Background()));
}

}  // namespace
}  // namespace zelk::caps::fs
