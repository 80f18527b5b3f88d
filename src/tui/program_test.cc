#include "tui/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>

#include "base/context.h"
#include "loop/loop.h"
#include "testkit/wait.h"
#include "tui/hung_folders_test.h"
#include "tui/model.h"
#include "tui/terminal.h"

namespace zelk::tui {
namespace {

using namespace std::chrono_literals;

// Counts keys, shows the last one and what was sent, quits on "q", asks
// for the clipboard on "y" and for a timer on "t".
struct Counter {
  int keys = 0;
  std::string last;
  std::string sent;
  int width = 0;
  bool dark = true;
  int ticks = 0;

  Cmd Init() const { return Cmd::QueryBackground(); }
  std::pair<Counter, Cmd> Update(const Msg& msg) const {
    Counter c = *this;
    if (const auto* k = std::any_cast<KeyMsg>(&msg)) {
      ++c.keys;
      c.last = k->String();
      if (c.last == "q") return {c, Cmd::Quit()};
      if (c.last == "y") return {c, Cmd::Clipboard("copied text")};
      if (c.last == "t") return {c, Cmd::Timer(std::chrono::milliseconds(1), [](auto) { return Msg(1); })};
    } else if (const auto* s = std::any_cast<std::string>(&msg)) {
      c.sent += *s;
    } else if (const auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
      c.width = w->width;
    } else if (const auto* b = std::any_cast<BackgroundColorMsg>(&msg)) {
      c.dark = b->Dark();
    } else if (std::any_cast<int>(&msg)) {
      ++c.ticks;
    }
    return {c, Cmd{}};
  }
  std::string View() const {
    return "keys " + std::to_string(keys) + " last " + last + " sent " + sent + " width " + std::to_string(width) +
           " ticks " + std::to_string(ticks) + "\n";
  }
};

// Runs the program; its parameters live in the coroutine's frame.
template <class M>
loop::Task<void> RunInto(Program<M>* p, base::Context ctx, std::promise<base::Result<M>>* out) {
  auto run = p->Run(std::move(ctx));
  out->set_value(co_await std::move(run));
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 50;
    ws.ws_row = 10;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  // What the program wrote so far.
  std::string Output() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return out_;
  }
  // Whether `text` was written after the first `from` bytes.
  bool WroteSince(std::size_t from, std::string_view text) { return Output().find(text, from) != std::string::npos; }
  void Type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  bool SameTermios() {
    termios after{};
    ::tcgetattr(slave_, &after);
    return after.c_lflag == before_.c_lflag && after.c_iflag == before_.c_iflag && after.c_oflag == before_.c_oflag &&
           after.c_cflag == before_.c_cflag;
  }

  int master_ = -1, slave_ = -1;
  termios before_{};
  std::string out_;
};

TEST_F(ProgramTest, KeysReachTheModelAndQuitRestoresTheTerminal) {
  Program<Counter> p(Counter{}, Options{.input = slave_, .output = slave_});
  std::promise<base::Result<Counter>> result;
  auto fut = result.get_future();
  loop::Spawn(RunInto(&p, base::Context::Background(), &result));

  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find("width 50") != std::string::npos; },
                                 "the first frame with the size"));
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return Output().find("\x1b]11;?\x07") != std::string::npos; }, "the background query"));
  EXPECT_TRUE(Output().starts_with(kSetupModes)) << "cursor hidden, bracketed paste on, before anything is drawn";
  termios raw{};
  ::tcgetattr(slave_, &raw);
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u) << "keys come one by one, unechoed, ctrl+c included";

  Type("j\x1b[A");
  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find("keys 2 last up") != std::string::npos; }, "two keys"));
  // The terminal answers the query: the model hears it.
  Type("\x1b]11;rgb:ffff/ffff/ffff\x07");
  // Another task sends a message.
  std::thread([&] { p.Send(Msg(std::string("hello"))); }).join();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find("sent hello") != std::string::npos; }, "the sent message"));
  Type("t");
  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find("ticks 1") != std::string::npos; }, "the timer"));
  Type("y");
  std::string clip = "\x1b]52;c;Y29waWVkIHRleHQ=\x07";
  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find(clip) != std::string::npos; }, "the clipboard write"));

  Type("q");
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  base::Result<Counter> end = fut.get();
  ASSERT_TRUE(end.ok()) << end.error().Text();
  EXPECT_EQ(end->keys, 5);
  EXPECT_FALSE(end->dark);
  EXPECT_TRUE(SameTermios());
  std::string all = Output();
  EXPECT_TRUE(all.ends_with(std::string("\r\n") + kRestoreModes)) << "the last frame stays, the cursor comes back";
  // Sends after the end are dropped.
  p.Send(Msg(std::string("late")));
}

TEST_F(ProgramTest, CancelledContextIsANormalEnd) {
  Program<Counter> p(Counter{}, Options{.input = slave_, .output = slave_});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Result<Counter>> result;
  auto fut = result.get_future();
  loop::Spawn(RunInto(&p, ctx, &result));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find("keys 0") != std::string::npos; }, "the first frame"));
  cancel.Cancel();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(fut.get().ok());
  EXPECT_TRUE(SameTermios());
}

TEST_F(ProgramTest, AHungUpTerminalEndsTheRun) {
  Program<Counter> p(Counter{}, Options{.input = slave_, .output = slave_});
  std::promise<base::Result<Counter>> result;
  auto fut = result.get_future();
  loop::Spawn(RunInto(&p, base::Context::Background(), &result));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find("keys 0") != std::string::npos; }, "the first frame"));
  ::close(master_);
  master_ = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(fut.get().ok());
}

TEST_F(ProgramTest, AStalledTerminalNeverBlocksTheEnd) {
  // Nobody reads the terminal: once its buffer is full, frames wait; the
  // end still comes within its limit and the settings come back.
  Program<Counter> p(Counter{}, Options{.input = slave_, .output = slave_});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Result<Counter>> result;
  auto fut = result.get_future();
  loop::Spawn(RunInto(&p, ctx, &result));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find("keys 0") != std::string::npos; }, "the first frame"));
  for (int i = 0; i < 1000; ++i) p.Send(Msg(std::string(20, 'x')));
  cancel.Cancel();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(fut.get().ok());
  EXPECT_TRUE(SameTermios());
}

TEST_F(ProgramTest, RestoreNowPutsTheSettingsBack) {
  Terminal t;
  ASSERT_FALSE(t.Take(slave_, slave_));
  Terminal second;
  EXPECT_TRUE(second.Take(slave_, slave_)) << "one terminal at a time";
  EXPECT_FALSE(SameTermios());
  RestoreNow();
  EXPECT_TRUE(SameTermios());
  EXPECT_NE(Output().find(kRestoreModes), std::string::npos);
  RestoreNow();  // a second call does nothing
  t.Give();
  EXPECT_TRUE(SameTermios());
}

TEST_F(ProgramTest, AFatalSignalRestoresTheTerminalAndStillEndsTheProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Terminal t;
    if (t.Take(slave_, slave_)) ::_exit(3);
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_TRUE(SameTermios());
  EXPECT_NE(Output().find(kRestoreModes), std::string::npos);
}

TEST_F(ProgramTest, WindowSizeChangesReachTheModel) {
  Program<Counter> p(Counter{}, Options{.input = slave_, .output = slave_});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Result<Counter>> result;
  auto fut = result.get_future();
  loop::Spawn(RunInto(&p, ctx, &result));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find("width 50") != std::string::npos; }, "the first size"));
  winsize ws{};
  ws.ws_col = 70;
  ws.ws_row = 20;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  // The terminal signals its foreground group; this process is not in it,
  // so the signal is sent here by hand.
  ::kill(::getpid(), SIGWINCH);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Output().find("width 70") != std::string::npos; }, "the new size"));
  cancel.Cancel();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get()->width, 70);
}

// The capability editor over folders whose listing never returns (the
// reader stands in for a mount that hangs every call).
class HungFolderTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 40;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    folders_->names["/"] = {"hung", "other", "stuck"};
    folders_->names["/hung/"] = {"xylophone", "xyz", "zebra"};
    folders_->hung = {"/hung/", "/stuck/"};
    // Kept across a test's terminals: a read stuck for one is stuck for the
    // next.
    if (!reads_) Folders(nullptr, 4 * testkit::kWait, 4);
  }

  // A model on the dashboard, whose Stop ends the run at once.
  Program<Model>& Start() {
    Config cfg;
    cfg.Folders = lister_;
    cfg.Stop = [this] { program_->Send(Msg(DoneMsg{})); };
    Model m = New(cfg);
    m.mode = Mode(kDashboard);
    program_ = std::make_unique<Program<Model>>(m, Options{.input = slave_, .output = slave_});
    loop::Spawn(RunInto(program_.get(), base::Context::Background(), &result_));
    return *program_;
  }

  // Opens the folder input and types `folder`, which hangs.
  void TypeAHungFolder(const std::string& folder) {
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return Output().find("share a folder") != std::string::npos; }, "the dashboard"));
    std::size_t mark = Output().size();
    Type("a");
    ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, "tab complete"); }, "the folder input"));
    Type(folder);
    ASSERT_TRUE(testkit::WaitUntil([&] { return folders_->Calls(folder) == 1; }, "the read to hang"));
  }

  // Takes the folder typed with "enter", ends the UI with ctrl+c and
  // checks that the one folder it shares is `path`.
  void EnterAndEnd(std::future<base::Result<Model>>& fut, const std::string& path) {
    std::size_t mark = Output().size();
    Type("\r");
    ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, "a add folder"); }, "the folder taken"))
        << Output().substr(mark);
    Type("\x03");
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    base::Result<Model> end = fut.get();
    ASSERT_TRUE(end.ok()) << end.error().Text();
    ASSERT_EQ(end->caps.draft.Folders.size(), 1u);
    EXPECT_EQ(end->caps.draft.Folders[0].Path, path);
  }

  // The folders read through reads on `clock` (null: the steady clock), at
  // most `most` at once, each waited for `deadline`.
  void Folders(std::shared_ptr<loop::ManualClock> clock, std::chrono::nanoseconds deadline, std::size_t most) {
    lister_.reset();
    reads_ = std::make_unique<loop::SlowReads>(
        loop::SlowReads::Bounds{.workers = 2, .queue = 4, .perAccount = 8, .others = 32, .own = loop::Account::Own()},
        clock);
    lister_ = std::make_shared<FolderLister>(folders_->Reader(), folders_->Looker(), *reads_, deadline, most);
  }

  std::shared_ptr<testing::HungFolders> folders_ = std::make_shared<testing::HungFolders>();
  std::unique_ptr<loop::SlowReads> reads_;
  std::shared_ptr<FolderLister> lister_;
  testing::Release release_{folders_};
  std::unique_ptr<Program<Model>> program_;
  std::promise<base::Result<Model>> result_;
};

// The UI answers keys while a folder hangs, reads it only once, and shows
// its completions once it answers.
TEST_F(HungFolderTest, KeysGoOnAndTheCompletionsComeOnceTheFolderAnswers) {
  auto fut = result_.get_future();
  Start();
  TypeAHungFolder("/hung/");
  std::size_t mark = Output().size();
  Type("xy");
  ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, "/hung/xy"); }, "the keys typed while it hangs"));
  EXPECT_EQ(folders_->Calls("/hung/"), 1) << "the keys queue no second read";
  EXPECT_TRUE(lister_->Busy("/hung/"));

  mark = Output().size();
  folders_->Open();
  ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, "ophone/"); }, "the completion"))
      << Output().substr(mark);
  mark = Output().size();
  Type("\t");
  ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, "/hung/xylophone/"); }, "tab to take it"));

  Type("\x03");
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  base::Result<Model> end = fut.get();
  ASSERT_TRUE(end.ok()) << end.error().Text();
  EXPECT_EQ(end->caps.input.Value(), "/hung/xylophone/");
}

// "enter" on a folder whose look hangs: the UI goes on answering keys,
// refuses the folder once the look's deadline passes, and takes it when
// asked again after the folder answers.
TEST_F(HungFolderTest, EnterOnAHungFolderIsRefusedAtTheDeadline) {
  auto clock = std::make_shared<loop::ManualClock>();
  Folders(clock, 3s, 4);
  auto fut = result_.get_future();
  Start();
  TypeAHungFolder("/hung/");
  Type("\r");
  ASSERT_TRUE(testkit::WaitUntil([&] { return folders_->Looks("/hung") == 1; }, "the look to hang"));
  std::size_t mark = Output().size();
  Type("x");
  ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, "/hung/x"); }, "a key typed while it hangs"));
  mark = Output().size();
  Type("\x7f");  // the text the look is for again
  ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, "/hung/\x1b"); }, "the key to be taken"));
  mark = Output().size();
  clock->Advance(3s);
  ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, "did not answer in time"); }, "the refusal"))
      << Output().substr(mark);

  folders_->Open();
  ASSERT_TRUE(testkit::WaitUntil([&] { return reads_->InFlight() == 0; }, "the stuck calls to return"));
  ASSERT_NO_FATAL_FAILURE(EnterAndEnd(fut, "/hung"));
  EXPECT_EQ(folders_->Looks("/hung"), 2);
}

// Folders typed one after another on a mount that never answers, each
// past its deadline: a folder that answers is still listed and taken with
// "enter".
TEST_F(HungFolderTest, FoldersThatNeverAnswerLeaveTheOthersWorking) {
  auto clock = std::make_shared<loop::ManualClock>();
  Folders(clock, 3s, 2);
  folders_->names["/"] = {"hung", "ok"};
  folders_->names["/hung/"] = {"sub"};
  folders_->names["/ok/"] = {"inner"};
  folders_->hung = {"/hung/", "/hung/sub/"};
  auto fut = result_.get_future();
  Start();
  TypeAHungFolder("/hung/");
  Type("sub/");
  ASSERT_TRUE(testkit::WaitUntil([&] { return folders_->Calls("/hung/sub/") == 1 && clock->Waiting() >= 2; },
                                 "a second read to hang"));
  clock->Advance(3s);
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Waiting() == 0; }, "both reads past their deadline"));
  std::size_t mark = Output().size();
  Type("\x15/ok/");  // ctrl+u, then another folder
  ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, "nner/"); }, "its completion")) << Output().substr(mark);
  ASSERT_NO_FATAL_FAILURE(EnterAndEnd(fut, "/ok"));
  EXPECT_EQ(folders_->Calls("/hung/"), 1) << "the stuck folder was not read again";
}

// The ways out of the editor still end the UI while a folder's read is
// stuck in its worker.
TEST_F(HungFolderTest, TheUIEndsWhileAFolderHangs) {
  struct Step {
    std::string keys;
    std::string then;  // what the screen shows next; "" for the end
  };
  struct Way {
    std::string folder;
    std::vector<Step> steps;
  };
  const std::vector<Way> ways = {
      {"/hung/", {{"\x03", ""}}},
      {"/stuck/", {{"\x1b", "a add folder"}, {"\x1b", "share a folder"}, {"q", ""}}},
  };
  for (const Way& way : ways) {
    if (program_) {  // a terminal of its own for each
      ProgramTest::TearDown();
      HungFolderTest::SetUp();
      result_ = std::promise<base::Result<Model>>();
    }
    auto fut = result_.get_future();
    Start();
    TypeAHungFolder(way.folder);
    for (const Step& step : way.steps) {
      std::size_t mark = Output().size();
      Type(step.keys);
      if (!step.then.empty()) {
        ASSERT_TRUE(testkit::WaitUntil([&] { return WroteSince(mark, step.then); }, step.then)) << way.folder;
      }
    }
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << way.folder;
    base::Result<Model> end = fut.get();
    ASSERT_TRUE(end.ok()) << end.error().Text();
    EXPECT_EQ(end->mode, kDone);
    EXPECT_TRUE(lister_->Busy(way.folder)) << "ended while the read still hangs";
    EXPECT_TRUE(SameTermios());
  }
}

}  // namespace
}  // namespace zelk::tui
