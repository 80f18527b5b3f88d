/*
 * Tests the reading of command lines and process tables, then checks the live /proc functions
 * against real processes. Table-driven cases feed argvHit directly, and also through
 * joinCommandLine after the arguments are joined with NUL bytes the way /proc/<pid>/cmdline holds
 * them. The JSON and `ps` parsers are checked with hand-written tables and own pid 99. StandIn
 * launches a private copy of the program at ZELK_STAND_IN with chosen arguments, so processTable,
 * findProcess, pidAlive and signalTree see a real process, which its destructor kills, reaps and
 * deletes.
 */
#include "browser/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/wait.h"

extern char** environ;

namespace zelk::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One argvHit case: the command line and the hit expected for it, or nullopt when the line must
// not count as a browser.
struct HitCase {
  std::string cmdline;
  std::optional<procHit> want;  // pid is always 7
};

// Builds an expected hit with pid 7, the id every case passes to argvHit, so cases state only
// port, folder, executable and headless.
procHit Hit(int port, std::string dir, std::string exe, bool headless = false) {
  return procHit{.pid = 7, .port = port, .dir = std::move(dir), .exe = std::move(exe), .headless = headless};
}

TEST(ArgvHit, ReadsBrowserCommandLines) {
  // The first counting port flag decides: "=70000" ends the search with nullopt rather than
  // falling through to 9223, while "--remote-debugging-portal" and "=x" do not count, so 9223
  // wins. An unquoted folder runs up to the next flag, which gives "C:\A B\p" before
  // "--no-first-run". A folder whose value starts "--" reads as empty.
  const std::vector<HitCase> cases = {
      {R"(D:\chrome.exe --remote-debugging-port=0 --user-data-dir=D:\p)", Hit(0, R"(D:\p)", R"(D:\chrome.exe)")},
      {"/usr/bin/chromium --remote-debugging-port 9222", Hit(9222, "", "/usr/bin/chromium")},
      {"chrome --remote-debugging-port=70000 --remote-debugging-port=9223", std::nullopt},
      {"chrome --remote-debugging-portal --remote-debugging-port=9223", Hit(9223, "", "chrome")},
      {"chrome --remote-debugging-port=x --remote-debugging-port=9223", Hit(9223, "", "chrome")},
      {"chrome --remote-debugging-port=99999999999999999999999", std::nullopt},
      {R"(chrome --remote-debugging-port=1 --user-data-dir="C:\A B\p" --x)", Hit(1, R"(C:\A B\p)", "chrome")},
      {R"(chrome --remote-debugging-port=1 --user-data-dir='C:\A B\p')", Hit(1, R"(C:\A B\p)", "chrome")},
      {R"(chrome --remote-debugging-port=1 --user-data-dir=C:\A B\p --no-first-run)", Hit(1, R"(C:\A B\p)", "chrome")},
      {"chrome --remote-debugging-port=1 --user-data-dir   /d  ", Hit(1, "/d", "chrome")},
      {"chrome --remote-debugging-port=1 --user-data-dir=--x", Hit(1, "", "chrome")},
      {R"(chrome --remote-debugging-port=1 x--user-data-dir=D:\p)", Hit(1, "", "chrome")},
      {"chrome --remote-debugging-port=1 --user-data-dir2=/a --user-data-dir=/b", Hit(1, "/b", "chrome")},
      {"chrome --remote-debugging-port=1 --user-data-dir", Hit(1, "", "chrome")},
      {"chrome --headless=new --remote-debugging-port=2", Hit(2, "", "chrome", true)},
      {"chrome --headlessx --remote-debugging-port=2", Hit(2, "", "chrome")},
      {R"("C:\Program Files\Chrome\chrome.exe" --remote-debugging-port=3)",
       Hit(3, "", R"(C:\Program Files\Chrome\chrome.exe)")},
      {"/opt/My Browser/bin --remote-debugging-port=3", Hit(3, "", "/opt/My Browser/bin")},
      {"--remote-debugging-port=9222 chrome", std::nullopt},
      {"chrome --user-data-dir=/a", std::nullopt},
      {"node --remote-debugging-port=9222", std::nullopt},
      {"NPX --remote-debugging-port=9222", std::nullopt},
      {R"(C:\Windows\cmd.exe /c chrome --remote-debugging-port=9222)", std::nullopt},
      {R"(C:\Tools\NODE.CMD --remote-debugging-port=9222)", std::nullopt},
      {"powershell.bat --remote-debugging-port=9222", std::nullopt},
      {"/usr/bin/pwsh --remote-debugging-port=9222", std::nullopt},
      {"\"/usr/bin/env\" chrome --remote-debugging-port=9222", std::nullopt},
      {R"(C:\Program Files\nodejs\node.exe --remote-debugging-port=5)",
       Hit(5, "", R"(C:\Program Files\nodejs\node.exe)")},
      {"nodejs --remote-debugging-port=5", Hit(5, "", "nodejs")},
      // A browser's own processes carry its flags but are not the browser.
      {"/opt/google/chrome/chrome --type=renderer --user-data-dir=/u --remote-debugging-port=0", std::nullopt},
      {"/usr/lib/chromium/chromium --type=zygote --remote-debugging-port=9222", std::nullopt},
      {R"(chrome --user-data-dir="/u --type=x" --remote-debugging-port=4)", Hit(4, "/u --type=x", "chrome")},
      {"chrome --typeface=x --remote-debugging-port=4", Hit(4, "", "chrome")},
  };
  for (const HitCase& c : cases) {
    // The command line is streamed on failure so the failing case can be told apart.
    EXPECT_EQ(argvHit(7, c.cmdline), c.want) << c.cmdline;
  }
}

// However a browser's own arguments are spelt, the line read from its
// /proc/<pid>/cmdline gives each back as one token: a quote or " --type="
// inside one never makes the browser one of its own child processes, and the
// folder reads back whenever one quote can hold it.
TEST(JoinCommandLine, EachArgumentReadsBackAsItself) {
  // One case: the arguments as the process received them and the hit expected after joining.
  struct Case {
    std::vector<std::string> args;
    std::optional<procHit> want;
  };
  // Quotes and " --type=" inside a single argument must stay inside it. For example,
  // "about:blank#\"' --type=x" must not make the browser its own child. A folder holding both
  // kinds of quote cannot round-trip: "/a\"b'c --type=d" reads back as "/a'b'c --type=d".
  const std::vector<Case> cases = {
      {{"chrome", "--remote-debugging-port=9222", "--user-data-dir=/p", "about:blank#\"' --type=x"},
       Hit(9222, "/p", "chrome")},
      {{"chrome", "-a='", "--remote-debugging-port=1", "--x=y' --type=z"}, Hit(1, "", "chrome")},
      {{"chrome", "--user-data-dir=\"/x", "--remote-debugging-port=2"}, Hit(2, "\"/x", "chrome")},
      {{"chrome", "--remote-debugging-port=3", "--user-data-dir='/q'"}, Hit(3, "'/q'", "chrome")},
      {{"chrome", "--remote-debugging-port=4", "--user-data-dir=/tmp/it's", "about:blank"},
       Hit(4, "/tmp/it's", "chrome")},
      {{"/opt/a=b'c/chrome", "--remote-debugging-port=5"}, Hit(5, "", "/opt/a=b'c/chrome")},
      {{"chrome", "--remote-debugging-port=6", "--user-data-dir=/a b", "--x=\"' --type=y"}, Hit(6, "/a b", "chrome")},
      // A folder that holds both quotes cannot be written back exactly; the
      // browser is found all the same.
      {{"chrome", "--remote-debugging-port=0", "--user-data-dir=/a\"b'c --type=d"},
       Hit(0, "/a'b'c --type=d", "chrome")},
      // The browser's own children are still told apart.
      {{"chrome", "--type=renderer", "--user-data-dir=/a\"b'c", "--remote-debugging-port=0"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string raw;
    // Each argument is followed by a NUL byte, the layout of /proc/<pid>/cmdline, so
    // joinCommandLine sees the same bytes it would read there.
    for (const std::string& a : c.args) raw += a + '\0';
    const std::string line = joinCommandLine(raw);
    EXPECT_EQ(argvHit(7, line), c.want) << line;
  }
}

// Empty, blank and truncated JSON give no hits, and a lone object outside an array is read as a
// one-row table. jsonInt accepts the string "12" and the whole number 12.0. It rejects 12.5, -3,
// true and null, and 0 and the own pid 99 are never hits.
TEST(ParseCIM, ReadsTablesAndSkipsWhatDoesNotFit) {
  const std::string chrome = R"("chrome --remote-debugging-port=9222")";
  struct Case {
    std::string table;
    std::vector<std::int64_t> pids;
  };
  // The last table mixes rows that must be skipped: a null, missing or numeric command line, a
  // bare element 7, and a line without a port. Only 16 and 11 remain, in table order rather than
  // sorted.
  const std::vector<Case> cases = {
      {"", {}},
      {"  \n\t", {}},
      {"[{", {}},
      {"[1,2", {}},
      {R"({"ProcessId": 12, "CommandLine": )" + chrome + "}", {12}},
      {R"(  {"ProcessId": 12, "CommandLine": )" + chrome + "}  ", {12}},
      {R"([{"ProcessId": "12", "CommandLine": )" + chrome + "}]", {12}},
      {R"([{"ProcessId": 12.0, "CommandLine": )" + chrome + "}]", {12}},
      {R"([{"ProcessId": 12.5, "CommandLine": )" + chrome + "}]", {}},
      {R"([{"ProcessId": -3, "CommandLine": )" + chrome + "}]", {}},
      {R"([{"ProcessId": true, "CommandLine": )" + chrome + "}]", {}},
      {R"([{"ProcessId": null, "CommandLine": )" + chrome + "}]", {}},
      {R"([{"ProcessId": 0, "CommandLine": )" + chrome + "}]", {}},
      {R"([{"ProcessId": 99, "CommandLine": )" + chrome + "}]", {}},  // the own process
      {R"([{"ProcessId": 12, "CommandLine": null}, {"ProcessId": 13}, {"ProcessId": 14, "CommandLine": 5},)"
       R"( 7, {"ProcessId": 15, "CommandLine": "chrome --no-port"}, {"ProcessId": 16, "CommandLine": )" +
           chrome + R"(}, {"ProcessId": 11, "CommandLine": )" + chrome + "}]",
       {16, 11}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> got;
    // cim is true, so the JSON form is parsed; 99 plays the own process.
    for (const procHit& h : parseProcessTable(c.table, true, 99)) got.push_back(h.pid);
    EXPECT_EQ(got, c.pids) << c.table;
  }
}

TEST(ParsePS, ReadsPidAndCommandPerLine) {
  // Leading blanks, tabs and CRLF endings are accepted. "42" has no command, "x43" has no numeric
  // id, 99 is the own pid and node is a wrapper, so only 41 and 45 are hits. A bare "--headless"
  // counts as headless.
  const std::string table =
      "  41 /usr/bin/chromium --remote-debugging-port=9333 --user-data-dir=/p\n"
      "42\n"
      "x43 chrome --remote-debugging-port=1\n"
      "99 chrome --remote-debugging-port=2\n"
      "\t44\tnode --remote-debugging-port=3\r\n"
      "45 chrome --remote-debugging-port=4 --headless\r\n";
  std::vector<procHit> hits = parseProcessTable(table, false, 99);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (procHit{41, 9333, "/p", "/usr/bin/chromium", false}));
  EXPECT_EQ(hits[1], (procHit{45, 4, "", "chrome", true}));
}

// Separators may be slash, backslash or doubled, and case is ignored. "wendle-profiles" is not the
// part "profiles", and parts with another part between them do not match.
TEST(UnderLegacyProfiles, MatchesConsecutivePartsIgnoringCase) {
  EXPECT_TRUE(underLegacyProfiles("/home/a/.config/zelk/profiles/x"));
  EXPECT_TRUE(underLegacyProfiles(R"(C:\Users\A\AppData\Roaming\Zelk\Profiles\x)"));
  EXPECT_TRUE(underLegacyProfiles("zelk//profiles"));
  EXPECT_FALSE(underLegacyProfiles("/home/a/.config/zelk/wendle-profiles/x"));
  EXPECT_FALSE(underLegacyProfiles("/zelk/x/profiles"));
  EXPECT_FALSE(underLegacyProfiles(""));
}

// A stand-in browser started under a copy of the stand-in program with a
// name of its own, so parallel tests never find each other's.
class StandIn {
 public:
  // argv is taken by value so the char pointers below stay valid through posix_spawn. argv[0] is
  // free text, which lets the command line show a path such as "/opt/fake browser/chrome" while
  // the executable is really exe_.
  StandIn(std::vector<std::string> argv, bool withChild, bool asTitle = false) {
    static int made = 0;
    // The test process id plus a per-process counter keeps the copy's base name unique, which
    // findProcess relies on because it matches base names only.
    const std::string name = std::to_string(::getpid()) + "-" + std::to_string(++made);
    dir_ = fs::temp_directory_path() / ("zelk-standin-" + name);
    fs::create_directories(dir_);
    exe_ = (dir_ / ("standin-" + name)).string();
    fs::copy_file(ZELK_STAND_IN, exe_, fs::copy_options::overwrite_existing);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The environment is built from scratch; only the flags asked for are passed on to the
    // program.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (withChild) env.push_back("STAND_IN_CHILD=1");
    if (asTitle) env.push_back("STAND_IN_TITLE=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, which the tests reject with ASSERT_GT before using it.
    if (::posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  // Kills and reaps a process still owned, so no zombie outlives the test, then removes the copied
  // program. The error_code overload keeps the destructor from throwing.
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }
  const std::string& exe() const { return exe_; }
  // Waits for the process to exit and reaps it; false when it still runs.
  bool Reap(std::chrono::milliseconds within) {
    return testkit::WaitUntil(
        [&] {
          // waitpid with WNOHANG returns pid_ only once the child has ended and been reaped.
          // Clearing pid_ stops the destructor from signalling an id that may since have been
          // reused.
          if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
          pid_ = -1;
          return true;
        },
        within, "the child to end");
  }

 private:
  fs::path dir_;
  std::string exe_;
  pid_t pid_ = -1;
};

// The expected line shows joinCommandLine quoting the arguments that hold blanks, argv[0] and the
// folder, while --remote-debugging-port=4567 and about:blank stay bare.
TEST(ProcessTable, FindsARunningBrowserByItsCommandLine) {
  StandIn browser({"/opt/fake browser/chrome", "--remote-debugging-port=4567", "--user-data-dir=/tmp/a b",
                   "--headless=new", "about:blank"},
                  false);
  ASSERT_GT(browser.pid(), 0);
  // posix_spawn can return before the command line is readable, so the test polls until
  // processCommandLine yields something.
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return processCommandLine(browser.pid()).has_value(); }, "the stand-in's command line"));
  EXPECT_EQ(
      *processCommandLine(browser.pid()),
      R"("/opt/fake browser/chrome" --remote-debugging-port=4567 --user-data-dir="/tmp/a b" --headless="new" about:blank)");

  base::Result<std::string> table = processTable(base::Context::Background());
  ASSERT_TRUE(table.ok()) << table.error();
  std::vector<procHit> hits = parseProcessTable(*table, true, ::getpid());
  auto it = std::find_if(hits.begin(), hits.end(), [&](const procHit& h) { return h.pid == browser.pid(); });
  ASSERT_NE(it, hits.end());
  // The hit carries the executable unquoted, the folder with its blank, and headless from
  // --headless=new.
  EXPECT_EQ(*it, (procHit{browser.pid(), 4567, "/tmp/a b", "/opt/fake browser/chrome", true}));

  // The test process itself is never a hit, and nothing else is the stand-in.
  for (const procHit& h : hits) EXPECT_NE(h.pid, ::getpid());
  EXPECT_EQ(findProcess(base::Context::Background(), "/elsewhere/" + fs::path(browser.exe()).filename().string()),
            browser.pid());
  EXPECT_EQ(findProcess(base::Context::Background(), "/no/such-image-anywhere"), 0);
  EXPECT_TRUE(pidAlive(browser.pid()));
}

// A browser's renderer copies its flags and rewrites its title into one
// argument: it is read as a line, and only the browser is a hit.
TEST(ProcessTable, ABrowsersChildrenAreNotBrowsers) {
  StandIn browser({"/opt/fake/chromium", "--remote-debugging-port=0", "--user-data-dir=/tmp/ud", "about:blank"}, false);
  // asTitle is set, and the test then waits until the renderer's cmdline is that one line as a
  // single argument.
  StandIn renderer({"/opt/fake/chromium", "--type=renderer", "--user-data-dir=/tmp/ud",
                    "--change-stack-guard-on-fork=enable", "--remote-debugging-port=0"},
                   false, true);
  ASSERT_GT(browser.pid(), 0);
  ASSERT_GT(renderer.pid(), 0);
  const std::string line =
      "/opt/fake/chromium --type=renderer --user-data-dir=/tmp/ud --change-stack-guard-on-fork=enable "
      "--remote-debugging-port=0";
  auto rewritten = [&] {
    std::ifstream f("/proc/" + std::to_string(renderer.pid()) + "/cmdline");
    std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The title counts as rewritten only when the whole file is that one line followed by one NUL,
    // meaning one argument rather than several.
    return raw == line + '\0';
  };
  ASSERT_TRUE(testkit::WaitUntil(rewritten, "the renderer's title"));
  // A single argument is returned as the line itself, without the quoting an argument holding
  // blanks would otherwise get.
  EXPECT_EQ(processCommandLine(renderer.pid()), line);

  base::Result<std::string> table = processTable(base::Context::Background());
  ASSERT_TRUE(table.ok()) << table.error();
  std::vector<std::int64_t> pids;
  for (const procHit& h : parseProcessTable(*table, true, ::getpid())) {
    pids.push_back(h.pid);
    // The address the browser opens after its folder is no part of it.
    if (h.pid == browser.pid()) EXPECT_EQ(h.dir, "/tmp/ud");
  }
  EXPECT_THAT(pids, ::testing::Contains(browser.pid()));
  // Both processes carry the same flags; only the renderer has --type=renderer, which
  // isBrowserChild uses to exclude it.
  EXPECT_THAT(pids, ::testing::Not(::testing::Contains(renderer.pid())));
}

// Pid 0, negative ids and an id the test expects no process to have all give no command line and
// are not alive.
TEST(ProcessTable, ZeroAndGoneProcessesHaveNothing) {
  EXPECT_FALSE(processCommandLine(0).has_value());
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(-1));
  EXPECT_FALSE(processCommandLine(0x7ffffff0).has_value());
  EXPECT_FALSE(pidAlive(0x7ffffff0));
}

TEST(SignalTree, EndsTheProcessAndItsChildren) {
  // Both SIGTERM and SIGKILL must end the parent and its child.
  for (bool force : {false, true}) {
    StandIn parent({"stand-in-parent"}, true);
    ASSERT_GT(parent.pid(), 0);
    pid_t child = 0;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          // The child's id is read from the children list of the parent's main thread, polled
          // until it appears.
          std::ifstream f("/proc/" + std::to_string(parent.pid()) + "/task/" + std::to_string(parent.pid()) +
                          "/children");
          return static_cast<bool>(f >> child);
        },
        "the stand-in's child"));
    ASSERT_TRUE(pidAlive(child));
    // The first id 0 is skipped, so only the parent's tree is ended. The child must be collected
    // before the parent dies, or it would no longer be found under it.
    signalTree(0, parent.pid(), force);
    EXPECT_TRUE(testkit::WaitUntil([&] { return !pidAlive(parent.pid()); }, "the parent to end")) << "force " << force;
    // The parent is the test's child, so it is reaped here. pidAlive already reports a zombie as
    // ended, and reaping keeps the destructor from killing a reused id.
    EXPECT_TRUE(parent.Reap(testkit::kWait));
    EXPECT_TRUE(testkit::WaitUntil([&] { return !pidAlive(child); }, "the child to end")) << "force " << force;
  }
}

}  // namespace
}  // namespace zelk::browser
