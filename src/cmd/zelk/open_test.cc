// The pieces of zelk open and pair that need no listener: routing of
// --default-browser, the environment, the default-browser opener and the
// pairing URL cycle.
#include "cmd/zelk/open.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "cmd/zelk/opener.h"
#include "cmd/zelk/page_folder.h"
#include "cmd/zelk/pairing_cycle.h"
#include "cmd/zelk/pairing_page.h"
#include "flow/event.h"
#include "flow/output.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "json/writer.h"
#include "signal/loopback/tokens.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// Each unusable ZELK_LOOPBACK_PORTS value falls back to 17117-17126: unset, a reversed range,
// "0-10", a lone number, non-numbers, and a top past 65535 ("20000-70000"). A one-port range such
// as "20000-20000" is kept. ZELK_PAIRING_QUIET takes unit-suffixed durations ("1m30s" is 90s);
// unset, zero, negative or unparsable values give 30s.
TEST(OpenEnvTest, PortsAndDurations) {
  struct Ports {
    const char* value;
    std::pair<int, int> want;
  } ports[] = {{nullptr, {17117, 17126}},       {"18000-17000", {17117, 17126}}, {"0-10", {17117, 17126}},
               {"17000", {17117, 17126}},       {"a-b", {17117, 17126}},         {"20000-20000", {20000, 20000}},
               {"20000-70000", {17117, 17126}}, {"21000-21005", {21000, 21005}}};
  // The failure message names the value under test, or "unset" for null, so that a failing case
  // can be told apart.
  for (const auto& p : ports) {
    testkit::ScopedEnv env("ZELK_LOOPBACK_PORTS", p.value);
    EXPECT_EQ(LoopbackPorts(), p.want) << (p.value ? p.value : "unset");
  }
  struct Quiet {
    const char* value;
    std::chrono::nanoseconds want;
  } quiet[] = {{nullptr, 30s}, {"2s", 2s}, {"0s", 30s}, {"-1s", 30s}, {"soon", 30s}, {"1m30s", 90s}};
  for (const auto& q : quiet) {
    testkit::ScopedEnv env("ZELK_PAIRING_QUIET", q.value);
    EXPECT_EQ(PairingQuietFor(), q.want) << (q.value ? q.value : "unset");
  }
  // A second ScopedEnv of the same name in the same scope replaces the first, so AnswerDelay is
  // read once unset (0) and once at "500ms".
  testkit::ScopedEnv unset("ZELK_LOOPBACK_ANSWER_DELAY", nullptr);
  EXPECT_EQ(AnswerDelay(), 0s);
  testkit::ScopedEnv delay("ZELK_LOOPBACK_ANSWER_DELAY", "500ms");
  EXPECT_EQ(AnswerDelay(), 500ms);
}

// Builds shell scripts in a temporary folder, for ZELK_OPEN_COMMAND to name, and reads back what
// they wrote there.
class OpenerTest : public ::testing::Test {
 protected:
  // A program at `name` in the test's folder running `body` (sh).
  std::string Program(const std::string& name, const std::string& body) {
    std::string path = dir_ / name;
    // The shebang line lets the script be started directly by path, as OpenBrowser does, with no
    // shell named on its command line.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  testkit::TempDir dir_{"zelk-opener"};
};

TEST_F(OpenerTest, TheURLIsTheOpenersOnlyArgument) {
  // The `$(touch x)`, `&` and `#` would change the script's arguments if the URL went through a
  // shell or were split into words.
  std::string url = "http://w.example/app?a=1&b=$(touch x)#zelk-pair=1.t.f";
  // The script writes its argument count and then its first argument, one per line, so exactly
  // "1\n<url>\n" proves the URL arrived whole as the only argument.
  testkit::ScopedEnv env("ZELK_OPEN_COMMAND", Program("opener", "printf '%s\\n' \"$#\" \"$1\" > " + dir_ / "args"));
  // A base::Error tests false when there is no error, so EXPECT_FALSE means success.
  EXPECT_FALSE(OpenBrowser(url));
  EXPECT_EQ(Read("args"), "1\n" + url + "\n");
}

TEST_F(OpenerTest, FailuresAndSlowOpeners) {
  {
    SCOPED_TRACE("exits 1");
    testkit::ScopedEnv env("ZELK_OPEN_COMMAND", Program("fails", "exit 1"));
    auto err = OpenBrowser("http://w.example/");
    // Exit status 1 comes back as the ExitText wording for a normal exit.
    EXPECT_EQ(err.Text(), "exit status 1");
  }
  {
    SCOPED_TRACE("keeps running: a success once the wait is over");
    testkit::ScopedEnv env("ZELK_OPEN_COMMAND", Program("stays", "exec sleep 30"));
    auto start = std::chrono::steady_clock::now();
    // The script outlives the 200ms wait; OpenBrowser waits out the whole deadline and then
    // reports success, leaving the process to be reaped later.
    EXPECT_FALSE(OpenBrowser("http://w.example/", 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  }
  {
    SCOPED_TRACE("names no program; a command line is not split into words");
    // A missing path and a command line with spaces both fail lookup, because the whole value is
    // taken as one program name.
    for (std::string value : {dir_ / "missing", std::string("sh -c true")}) {
      testkit::ScopedEnv env("ZELK_OPEN_COMMAND", value);
      auto err = OpenBrowser("http://w.example/");
      EXPECT_TRUE(err) << value;
    }
  }
}

// Returns the permission bits, including the setuid, setgid and sticky bits, or -1 when stat
// fails.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(PairingPageTest, APageFileSendsTheBrowserOnAndIsTheOwnersAlone) {
  testkit::TempDir dir{"zelk-pairing-page"};
  std::string folder = dir / "pair";
  // Characters that would end the script or the attribute, were they not
  // escaped.
  std::string url = "https://w.example/a?q=\"'</script><script>x()</script>&b=1#zelk-pair=1.tok.fp";
  // Write creates the folder as well as the page file inside it.
  auto page = PairingPage::Write(folder, url);
  ASSERT_TRUE(page.ok()) << page.error();
  // The folder must be 0700 and the page 0600, so that the secret in the URL stays readable by the
  // owner alone.
  EXPECT_EQ(Mode(folder), 0700);
  EXPECT_EQ(Mode((*page)->Path()), 0600);
  EXPECT_EQ(std::filesystem::path((*page)->Path()).parent_path(), folder);
  std::ifstream in((*page)->Path());
  std::stringstream text;
  text << in.rdbuf();
  std::string html = text.str();
  EXPECT_EQ(html, PairingPageHTML(url));
  // The script carries the URL as a JSON string literal inside location.replace.
  EXPECT_NE(html.find("location.replace(" + json::Quote(url) + ")"), std::string::npos) << html;
  // The first and last "</script>" coincide, so the URL's own "</script>" did not end the script
  // element early.
  EXPECT_EQ(html.find("</script>"), html.rfind("</script>")) << "one script element: " << html;
  // In the meta refresh attribute the URL is HTML-escaped: `"` becomes &quot;, `'` becomes &#39;,
  // and `<` and `>` become &lt; and &gt;.
  EXPECT_NE(html.find("content=\"0;url=https://w.example/a?q=&quot;&#39;&lt;/script&gt;"), std::string::npos) << html;
  // The file URL names the file.
  std::string fileURL = (*page)->FileURL();
  ASSERT_TRUE(fileURL.starts_with("file:///")) << fileURL;
  EXPECT_EQ(fileURL.substr(7), (*page)->Path());
  (*page)->Remove();
  EXPECT_FALSE(std::filesystem::exists((*page)->Path()));
  (*page)->Remove();
}

TEST(PairingPageTest, OnlyAPrivateFolderIsUsedAndPagesPastTheirLifeGo) {
  testkit::TempDir dir{"zelk-pairing-page"};
  std::string folder = dir / "pair";
  // A folder others can read (0755) must make Write refuse, with the permissions in the message.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  auto open = PairingPage::Write(folder, "https://w.example/");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().Text(), folder + " is open to other users (permissions 0755); it must be private");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  // What killed runs left: a page past its token's life goes, a younger one
  // may be a running session's, and other files are not ours.
  auto old = std::filesystem::file_time_type::clock::now() - PairingPage::kLife - 1min;
  // notes.html is old too but does not look like a page name, so it must survive the sweep.
  for (const char* name : {"open-0a.html", "open-0b.html", "notes.html"}) std::ofstream(folder + "/" + name) << "x";
  std::filesystem::last_write_time(folder + "/open-0a.html", old);
  std::filesystem::last_write_time(folder + "/notes.html", old);
  auto page = PairingPage::Write(folder, "https://w.example/");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_FALSE(std::filesystem::exists(folder + "/open-0a.html"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/open-0b.html"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/notes.html"));
  std::string path = (*page)->Path();
  // Resetting the last pointer to the page deletes its file, so a page lives exactly as long as
  // its holders.
  page->reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the last holder removes the file";
}

// The file's modification time is the system's now, but Write measures its age on the clock it is
// given. A clock `ahead` minutes in the future therefore ages the file by `ahead`: kLife-1min
// keeps it and kLife+1min removes it.
TEST(PairingPageTest, PageAgesAreJudgedOnTheClocksTimeOfDay) {
  struct Case {
    std::chrono::minutes ahead;  // of the clock's time of day over the system's
    bool kept;
  };
  for (const Case c : {Case{PairingPage::kLife - 1min, true}, Case{PairingPage::kLife + 1min, false}}) {
    SCOPED_TRACE(c.ahead.count());
    testkit::TempDir dir{"zelk-pairing-page"};
    std::string folder = dir / "pair";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder + "/open-0c.html") << "x";
    // Only the clock's time of day is set; no clock is advanced here.
    auto clock = std::make_shared<loop::ManualClock>(std::chrono::system_clock::now() + c.ahead);
    auto page = PairingPage::Write(folder, "https://w.example/", clock);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(std::filesystem::exists(folder + "/open-0c.html"), c.kept);
  }
}

// The snap name comes from X-SnapInstanceName in the [Desktop Entry] group, else from an Exec
// under /snap/bin/ up to the first dot ("chromium.chromium-browser" gives "chromium"). Empty means
// no snap: a launcher elsewhere, a name or path with "..", or the key under another group.
TEST(PageFolderTest, TheSnapOfADesktopEntry) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Browser\n";
  struct Case {
    const char* name;
    std::string entry;
    std::string snap;
  } cases[] = {
      {"as snapd writes it",
       head + "X-SnapInstanceName=firefox\nExec=env BAMF_DESKTOP_FILE_HINT=/x.desktop /snap/bin/firefox %u\n",
       "firefox"},
      {"a parallel install", head + "X-SnapInstanceName=chromium_beta\n", "chromium_beta"},
      {"only its launcher", head + "Exec=/snap/bin/chromium.chromium-browser %U\n", "chromium"},
      {"a launcher elsewhere", head + "Exec=/usr/bin/firefox %u\n", ""},
      {"a name that leaves ~/snap", head + "X-SnapInstanceName=../../.cache\nExec=/snap/bin/firefox\n", ""},
      {"a launcher that leaves ~/snap", head + "Exec=/snap/bin/../../x/.cache %u\n", ""},
      {"another group's key", head + "[Desktop Action new]\nX-SnapInstanceName=firefox\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SnapOfDesktopEntry(c.entry), c.snap) << c.name;
}

// A home of the test's, with the desktop entry of the program that opens
// HTML files among the user's applications.
TEST(PageFolderTest, ASnapBrowsersPageGoesWhereItCanReadIt) {
  // The test home gets a snap entry and a non-snap entry for the same browser, under the XDG data
  // folder that getenv reports.
  testkit::TempDir home{"zelk-page-folder"};
  ASSERT_EQ(::mkdir((home / "data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home / "data/applications").c_str(), 0700), 0);
  std::ofstream(home / "data/applications/firefox_firefox.desktop")
      << "[Desktop Entry]\nX-SnapInstanceName=firefox\nExec=/snap/bin/firefox %u\n";
  std::ofstream(home / "data/applications/firefox.desktop") << "[Desktop Entry]\nExec=/usr/lib/firefox/firefox %u\n";
  // XDG_DATA_HOME is the only variable the env reports; htmlHandler returns the desktop file name
  // under test as the default HTML handler.
  auto env = [&](std::string handler) {
    return PageFolderEnv{
        .home = home.path(),
        .getenv = [&](std::string_view name) { return name == "XDG_DATA_HOME" ? home / "data" : std::string(); },
        .htmlHandler = [handler] { return handler; },
    };
  };
  const std::string cache = "/zelk/pair";
  {
    SCOPED_TRACE("a browser that reads the cache folder");
    // A non-snap handler, none at all, an unknown entry, or a name that climbs out of the folder
    // all end in zelk's cache folder.
    for (const char* handler : {"firefox.desktop", "", "none.desktop", "../applications/firefox_firefox.desktop"}) {
      auto folder = PairingPageFolder(env(handler));
      ASSERT_TRUE(folder.ok()) << folder.error();
      EXPECT_TRUE(folder->ends_with(cache)) << handler << ": " << *folder;
    }
  }
  {
    SCOPED_TRACE("a snap that has not run for the user");
    // A snap browser cannot read the cache folder, and its ~/snap/<name>/common is not created for
    // it, so the call fails and names that path.
    auto folder = PairingPageFolder(env("firefox_firefox.desktop"));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().Text(),
              "the default browser is the snap \"firefox\", which cannot read zelk's cache "
              "folder, and " +
                  home / "snap/firefox/common" + ", which it could, is missing");
  }
  {
    SCOPED_TRACE("a snap's own folder");
    std::filesystem::create_directories(home / "snap/firefox/common");
    auto folder = PairingPageFolder(env("firefox_firefox.desktop"));
    ASSERT_TRUE(folder.ok()) << folder.error();
    // Once the snap's common folder exists, pages go in a zelk-pairing folder inside it.
    EXPECT_EQ(*folder, home / "snap/firefox/common/zelk-pairing");
  }
}

// The cycle against a stand-in listener, on a clock the test moves.
class CycleTest : public ::testing::Test {
 protected:
  // Returns a cycle whose tokens are "t1", "t2" and so on, minted in order. Its status and URL
  // lines are collected in out_, and its timers run on clock_.
  std::shared_ptr<PairingCycle> New(bool sink = false) {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    // The canceler is kept in the fixture rather than dropped at the end of New.
    cancel_ = std::move(cancel);
    return PairingCycle::New(PairingCycle::Config{
        .mint = [this]() -> base::Result<std::string> {
          std::lock_guard lock(mu_);
          // A failing mint takes precedence over a full token table.
          if (failMint_) return base::Error::New("no");
          if (full_) return signal::loopback::ErrTooManyTokens;
          return "t" + std::to_string(++minted_);
        },
        .url = [](const std::string& token) -> base::Result<std::string> { return "http://w.example/#" + token; },
        .expire =
            [this](const std::string& token) {
              std::lock_guard lock(mu_);
              expired_.push_back(token);
              // Records every expiry and returns true only for a token never spent; the tests tie
              // that to whether the expiry line appears.
              return !spent_.count(token);
            },
        .heard = [this] { return heard_.load(); },
        .status = [this](const std::string& line) { Add("status: " + line); },
        .show = [this](const std::string& url) { Add("url: " + url); },
        .sink = sink,
        .host = "box",
        .shortFingerprint = "abcd\u2026ef",
        .ctx = c,
        .clock = clock_,
    });
  }
  void Add(const std::string& line) {
    // The cycle's callbacks may run off the test thread, so every shared field is read and written
    // under mu_.
    std::lock_guard lock(mu_);
    out_.push_back(line);
  }
  Words Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::size_t Expired() {
    std::lock_guard lock(mu_);
    return expired_.size();
  }
  // Moves the clock once `n` timers wait on it.
  void Advance(std::chrono::seconds d, std::size_t n) {
    ASSERT_TRUE(testkit::WaitUntil([&] { return clock_->Sleepers() >= n; }, "the timers"));
    clock_->Advance(d);
  }

  std::shared_ptr<loop::ManualClock> clock_ = std::make_shared<loop::ManualClock>();
  base::Canceler cancel_;
  std::mutex mu_;
  int minted_ = 0;
  bool failMint_ = false;
  bool full_ = false;
  std::set<std::string> spent_;
  Words expired_;
  // heard_ is read by the heard callback without mu_, so it is atomic.
  std::atomic<bool> heard_{false};
  Words out_;
};

TEST_F(CycleTest, OnlyTheLatestUnusedURLSaysItExpired) {
  auto cycle = New();
  // The second argument sets when the hint fires: t1 is issued at 0 and expires at 10min, and the
  // hint is due at 6min.
  ASSERT_FALSE(cycle->First(nullptr, 6min));
  EXPECT_EQ(Out(), (Words{"status: to link wendle, open the pairing URL below; wendle asks to link box "
                          "(abcd\u2026ef). It works once, for 10 minutes; press Enter for a new one",
                          "url: http://w.example/#t1"}));
  Advance(5min, 2);  // t1's expiry, the hint
  // Renewing at 5min issues t2, which expires at 15min.
  ASSERT_TRUE(cycle->Renewed());
  EXPECT_EQ(Out().at(2), "status: a new pairing URL, good once for 10 minutes:");
  EXPECT_EQ(Out().at(3), "url: http://w.example/#t2");
  // t1's ten minutes are over: it expires without a word, as it is not the
  // latest; and no request has reached the listener: the hint.
  Advance(5min, 2);  // one timer for t1 and t2, and the hint
  ASSERT_TRUE(testkit::WaitUntil([&] { return Expired() == 1 && Out().size() == 5; }, "t1 to expire, the hint"));
  EXPECT_EQ(Out().at(4), std::string("status: ") + kQuietHint);
  // At 15min t2, the latest and unspent, expires and says so.
  Advance(5min, 1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Out().size() == 6; }, "the expiry line"));
  EXPECT_EQ(Out().at(5), "status: the pairing URL expired; press Enter for a new one");
  EXPECT_EQ(Expired(), 2u);
}

TEST_F(CycleTest, ASpentURLExpiresSilentlyAndAHeardListenerGetsNoHint) {
  heard_ = true;
  // heard_ set means no hint. With sink, the URL comes before the status line and the Enter
  // instruction is left out.
  auto cycle = New(/*sink=*/true);
  ASSERT_FALSE(cycle->First(nullptr, 1s));
  EXPECT_EQ(Out(), (Words{"url: http://w.example/#t1", "status: wendle asks to link box (abcd\u2026ef)"}));
  {
    std::lock_guard lock(mu_);
    spent_.insert("t1");
  }
  Advance(10min, 2);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Expired() == 1; }, "t1 to expire"));
  // Two lines, unchanged for 300ms, show that the spent t1 expired without any line.
  EXPECT_TRUE(testkit::HoldsFor([&] { return Out().size() == 2; }, 300ms, "silent")) << ::testing::PrintToString(Out());
}

TEST_F(CycleTest, OneTimerExpiresEveryURLInItsTime) {
  auto cycle = New();
  ASSERT_FALSE(cycle->First(nullptr, 1h));
  // t1 to t51 are issued at the same instant, so all share the 10min expiry.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cycle->Renewed());
  // The hint's timer and one expiry timer, however many URLs are out.
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock_->Sleepers() >= 2; }, "the timers"));
  EXPECT_TRUE(testkit::HoldsFor([&] { return clock_->Sleepers() == 2; }, 300ms, "two timers"));
  Advance(5min, 2);
  ASSERT_TRUE(cycle->Renewed());
  // The timers are already armed, so the clock can move to 10min without waiting; t52, issued at
  // 5min, stays good until 15min.
  clock_->Advance(5min);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Expired() == 51; }, "the first 51 URLs to expire"));
  EXPECT_TRUE(testkit::HoldsFor([&] { return Expired() == 51; }, 200ms, "the last URL still good"));
  Advance(5min, 1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Expired() == 52; }, "the last URL to expire"));
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return Out().back() == "status: the pairing URL expired; press Enter for a new one"; }, "the expiry line"));
}

TEST_F(CycleTest, TooManyLiveURLsRefuseANewOneWithALineAndReadingGoesOn) {
  auto cycle = New();
  {
    std::lock_guard lock(mu_);
    full_ = true;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end is closed before reading, so ReadLines reaches end of input after the two lines.
  ASSERT_EQ(::write(fds[1], "\n\n", 2), 2);
  ::close(fds[1]);
  loop::BlockOn(PairingCycle::ReadLines(cycle, fds[0]));
  ::close(fds[0]);
  std::string refused = "status: no new pairing URL: " + signal::loopback::ErrTooManyTokens.Text();
  // Each of the two lines gets its own refusal, so a full token table does not stop the reading.
  EXPECT_EQ(Out(), (Words{refused, refused}));
}

TEST_F(CycleTest, EachLineOfInputAsksForANewURL) {
  auto cycle = New();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A bare "\n", a "\r\n" and a final line with no newline each count as one line, giving three
  // renewals.
  std::string lines = "\n\r\nlast line without a newline";
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fds[1]);
  loop::BlockOn(PairingCycle::ReadLines(cycle, fds[0]));
  ::close(fds[0]);
  EXPECT_EQ(Out(), (Words{"status: a new pairing URL, good once for 10 minutes:", "url: http://w.example/#t1",
                          "status: a new pairing URL, good once for 10 minutes:", "url: http://w.example/#t2",
                          "status: a new pairing URL, good once for 10 minutes:", "url: http://w.example/#t3"}));
  // A renewal that fails shows nothing and ends the reading.
  {
    std::lock_guard lock(mu_);
    failMint_ = true;
    out_.clear();
  }
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "\n\n", 2), 2);
  // The write end stays open during this read, so ReadLines returns only because the failed
  // renewal ended it, not because input ran out.
  loop::BlockOn(PairingCycle::ReadLines(cycle, fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(Out().empty());
  // No input at all: nothing is read.
  loop::BlockOn(PairingCycle::ReadLines(cycle, -1));
}

// A pairing session inside the dashboard reports through its event sink
// only; one that cannot start says why once, as an error, and then that it
// closed, as a run does.
TEST(ServeOpenTest, ASessionThatCannotStartReportsItsErrorOnceAndCloses) {
  std::mutex mu;
  std::vector<flow::Event> events;
  OpenFlags f;
  // An ftp URL fails the http(s) check before any session starts.
  f.page = "ftp://host/";
  f.noKernel = true;
  // A stream with no buffer discards its writes, so any report outside the emitted events is lost;
  // the emitted events are all the test sees.
  std::ostream none(nullptr);
  auto [out, err] = flow::Output::Pair(none, none);
  int code =
      ServeOpen(-1, out, err, f,
                OpenOptions{.mode = "default", .ctx = base::Context::Background(), .emit = [&](const flow::Event& e) {
                              std::lock_guard lock(mu);
                              events.push_back(e);
                            }});
  EXPECT_EQ(code, 1);
  std::lock_guard lock(mu);
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(e.Kind + ": " + e.Message);
  // The error comes once, then a "closed" event with an empty message.
  EXPECT_EQ(got, (Words{"error: --page \"ftp://host/\" is not an http(s) URL", "closed: "}));
}

}  // namespace
}  // namespace zelk::cmd
