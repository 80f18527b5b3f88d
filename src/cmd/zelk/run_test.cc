/*
 * Drives Run in-process and catches standard output and error in string streams. Tables of
 * argument lists are checked by exit code, by exact output or "any", and by a prefix of standard
 * error. Usage texts are compared with golden files under the test data folder. Join references
 * arrive either through pipes filled by InputOf or through files of chosen sizes and kinds in a
 * temporary folder. Discovery is confined through the environment during static initialization,
 * before any test runs, so the start-up work leaves the machine's own folders alone.
 */
#include "cmd/zelk/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cmd/zelk/attach.h"
#include "cmd/zelk/version.h"
#include "testkit/temp_dir.h"

namespace zelk::cmd {
namespace {

// The dispatcher's start-up work migrates browser profiles in the user's
// home folder for some words: confined discovery leaves the test machine's
// folders alone.
const bool kConfined = (::setenv("ZELK_DISCOVERY", "none", 1), true);

// One run's exit code and the full text of both streams.
struct Outcome {
  int code;
  std::string out, err;
};

// The output descriptor is always -1. Input is -1 unless a test passes a pipe.
Outcome RunWords(std::vector<std::string> args, int inFd = -1) {
  std::ostringstream out, err;
  int code = Run(args, inFd, -1, out, err);
  return {code, out.str(), err.str()};
}

// Reads a golden file whole, in binary mode. A missing file fails the test and gives empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A pipe whose read end holds `text` and then ends.
int InputOf(const std::string& text) {
  // The text is written before anything reads the pipe, so it must fit in the pipe's buffer or the
  // write would block. The short texts used here fit.
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  // The write end is already closed, so a reader gets the text and then end of file.
  return p[0];
}

// The golden attach usage must equal AttachUsage and the output of "attach --help". Every flag
// line it shows must also parse.
TEST(RunTest, AttachUsageIsTheGoldenTextAndListsEveryFlagItTakes) {
  std::string want = ReadFile(std::string(ZELK_CMD_TESTDATA) + "/attach_usage.txt");
  EXPECT_EQ(AttachUsage(), want);
  EXPECT_EQ(RunWords({"attach", "--help"}).out, want);
  // Every flag the text lists is one the parser takes: "=1" is a value for
  // each kind, and "--signal bogus" stops the run before anything starts.
  static const std::regex listed(R"(\n  (--[a-z-]+)(?:, (--[a-z-]+))?)");
  std::vector<std::string> flags;
  // The pattern takes a flag at the start of a line indented by two spaces, with an optional ",
  // --other" alias after it. For example, "\n  --cdp <url>" yields "--cdp".
  for (std::sregex_iterator it(want.begin(), want.end(), listed), end; it != end; ++it) {
    // Group 0 is the whole match and is skipped. Group 2 is unmatched when a line has no alias.
    for (std::size_t g = 1; g < it->size(); ++g) {
      if ((*it)[g].matched) flags.push_back((*it)[g].str());
    }
  }
  // Each of these flags must be among the listed ones, so a flag dropped from the text fails here.
  for (const char* f : {"--cdp",       "--cdp-extra",  "--origin",      "--signal",
                        "--name",      "--allow",      "--deny",        "--expose-debug-port",
                        "--hosts",     "--mount",      "--kernel-port", "--no-kernel",
                        "--no-morrik", "--json",       "--runner",      "--shell",
                        "--eval",      "--eval-quiet", "--sftp",        "--no-sftp"}) {
    EXPECT_NE(std::find(flags.begin(), flags.end(), f), flags.end()) << f << " is not in the usage";
  }
  // A flag unknown to the parser would print "flag provided but not defined". A known flag given
  // "=1" gets past the parser, and the bogus --signal then ends the run with code 2 before
  // anything starts.
  for (const auto& f : flags) {
    auto r = RunWords({"attach", f + "=1", "--signal", "bogus"});
    EXPECT_EQ(r.code, 2) << f;
    EXPECT_EQ(r.err.find("not defined"), std::string::npos) << f << ": " << r.err;
  }
}

// The compute flags go through the same checks in the default run (no command word) and in attach.
// Usage errors print the usage after the message.
TEST(RunTest, ComputeFlagsAreCheckedByTheDefaultRunAndAttach) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"--runner=bash"}, 2, "zelk: --runner takes the argv as separate words: --runner bash -c\n\nusage: zelk [flags]"},
      {{"--shell", "bash"}, 2, "zelk: --shell needs --runner\n\nusage: zelk [flags]"},
      {{"--runner", "sh", "--", "--sftp", "--no-sftp"}, 2, "zelk: --sftp and --no-sftp exclude each other\n"},
      {{"--runner", "zelk-no-such-program"}, 2, "zelk: --runner zelk-no-such-program: program not found\n"},
      {{"--runner", "sh", "--", "--mount", "/srv:/data"}, 2, "zelk: --mount"},
      {{"attach", "--runner", "--"}, 2, "zelk attach: --runner needs a command, for example --runner bash -c\n\nusage:"},
      {{"attach", "--runner", "sh", "--", "--eval-quiet", "2s"}, 2, "zelk attach: --eval-quiet needs --eval\n"},
      {{"attach", "--runner", "sh", "-c", "-h"}, 0, ""},
  };
  // Only the first argument labels a failure, and standard error is checked as a prefix.
  for (const auto& c : cases) {
    auto r = RunWords(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args[0] << ": " << r.err;
  }
  // Without a "--" after the runner's words, a trailing -h is still attach's own help: the run
  // prints the attach usage to standard output and exits 0.
  EXPECT_EQ(RunWords({"attach", "--runner", "sh", "-c", "-h"}).out, AttachUsage());
}

// The main usage must equal its golden file, both from MainUsage and when printed by "help".
TEST(RunTest, MainUsageIsTheGoldenText) {
  std::string want = ReadFile(std::string(ZELK_CMD_TESTDATA) + "/main_usage.txt");
  EXPECT_EQ(MainUsage(), want);
  auto r = RunWords({"help"});
  EXPECT_EQ(r.out, want);
  // The default run's own text shares every section after the commands.
  std::string defaultUsage = DefaultUsage();
  // The default run's text starts with its own usage line, followed at once by the shared "With no
  // command," part.
  ASSERT_EQ(defaultUsage.rfind("usage: zelk [flags]\n\nWith no command,", 0), 0u);
  std::string tail = defaultUsage.substr(defaultUsage.find("With no command,"));
  // From "With no command," onward, the default usage must be exactly the main usage's tail.
  EXPECT_TRUE(want.ends_with(tail));
}

// Each case is checked through Run, covering the flag checks, join URLs, references and each
// command word's own parser errors.
TEST(RunTest, DispatchTable) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact stdout, or "*" for any
    std::string err;  // prefix of stderr
  } cases[] = {
      {{"--version"}, 0, "zelk " + Version() + "\n", ""},
      {{"-V"}, 0, "zelk " + Version() + "\n", ""},
      {{"version"}, 0, "zelk " + Version() + "\n", ""},
      // The default run's flag checks, each before anything is discovered.
      {{"--kernel-port", "0", "--no-kernel"}, 2, "", "zelk: --kernel-port must be 1-65535\n"},
      {{"--json", "--page", "ftp://x/"}, 2, "", "zelk: --page \"ftp://x/\" is not an http(s) URL\n"},
      {{"--yes", "stray"}, 2, "", "zelk: unexpected argument \"stray\"\n\nusage: zelk [flags]"},
      {{"--profile", "tolvar:070"}, 2, "", "zelk: --profile tolvar:070: the port after tolvar: must be 1-65535\n"},
      {{"--profile", "../x"}, 2, "", "zelk: invalid profile name \"../x\"\n"},
      {{"--origin", "https://a.example/app"}, 2, "", "zelk: signal: \"https://a.example/app\" is not an origin"},
      {{"--bogus"}, 2, "", "zelk: flag provided but not defined: -bogus\n\nusage: zelk [flags]"},
      // --default-browser hands every other word to zelk open.
      {{"--default-browser", "--yes"}, 2, "", "zelk open: flag provided but not defined: -yes\n\nusage: zelk open"},
      {{"--default-browser=maybe"}, 2, "", "zelk: invalid boolean value \"maybe\" for -default-browser"},
      {{"--default-browser=true", "-default-browser=false", "--bogus"},
       2,
       "",
       "zelk: flag provided but not defined: -bogus"},
      // After a lone "--" nothing is taken out.
      {{"--yes", "--", "--default-browser"}, 2, "", "zelk: unexpected argument \"--default-browser\""},
      {{"-help"}, 0, "*", ""},
      {{"--kill"},
       2,
       "",
       "zelk: --kill is a ZELK tolvar option. This is the new ZELK (wendle). For ZELK tolvar, run: npx zelky@tolvar "
       "--kill\n"},
      {{"foo", "--electron"},
       2,
       "",
       "zelk: --electron is a ZELK tolvar option. This is the new ZELK (wendle). For ZELK tolvar, run: npx "
       "zelky@tolvar foo --electron\n"},
      {{"foo", "--", "--electron"}, 2, "", "zelk: unknown command \"foo\"\n\nzelk: ZELK's command line"},
      {{"@"}, 2, "", "zelk: unknown command \"@\"\n\n"},
      {{"pair", "extra"}, 2, "", "zelk pair: unexpected argument \"extra\"\n\nusage: zelk open [flags]\n"},
      {{"open", "--no-kernel", "--kernel-port", "0"}, 2, "", "zelk open: --kernel-port must be 1-65535\n"},
      {{"open", "--page", "ftp://x/"}, 2, "", "zelk open: --page \"ftp://x/\" is not an http(s) URL\n"},
      {{"pair", "--origin", "https://a.example/app"},
       2,
       "",
       "zelk pair: signal: \"https://a.example/app\" is not an origin"},
      {{"pair", "--runner", "no-such-program-here", "--"},
       2,
       "",
       "zelk: --runner no-such-program-here: program not found\n"},
      {{"open", "-h"}, 0, "*", ""},
      {{"unpair", "a", "b"}, 2, "", "zelk unpair: name one fingerprint, or --all\n\nusage: zelk unpair"},
      {{"unpair", "--all", "a"}, 2, "", "zelk unpair: name one fingerprint, or --all\n\nusage: zelk unpair"},
      {{"unpair", "--bogus"}, 2, "", "zelk unpair: flag provided but not defined: -bogus\n\nusage: zelk unpair"},
      {{"launch", "--help"}, 0, "*", "usage: zelk launch"},
      {{"launch", "x"}, 2, "", "zelk launch: unexpected argument \"x\"\n\nusage: zelk launch"},
      {{"launch", "--profile", "tolvar:0"},
       2,
       "",
       "zelk launch: --profile tolvar:0: the port after tolvar: must be 1-65535\n"},
      {{"launch", "--profile", ".hidden"}, 2, "", "zelk launch: invalid profile name \".hidden\"\n"},
      {{"prompt", "hi"}, 2, "", "zelk prompt: give a join URL (zelk <join-url> prompt) or --cdp <url>\n\nusage: zelk"},
      // After a join URL the verb's parser runs; the local link's flags are not its own.
      {{"https://w.example/join/abc", "abort", "--json"},
       2,
       "",
       "zelk abort: flag provided but not defined: -json\n\nusage: zelk <join-url> abort\n"},
      {{"https://w.example/join/abc", "prompt", "--cdp", "x", "hi"},
       2,
       "",
       "zelk prompt: flag provided but not defined: -cdp\n\nusage: zelk <join-url> prompt"},
      {{"https://w.example/join/abc"},
       2,
       "",
       "zelk: a join URL must be followed by a command: follow, prompt, watch, wait, abort or agents\n"},
      {{"https://w.example/nojoin", "follow"}, 2, "", "zelk: not a tray join URL: want https://<host>/join/<token>\n"},
      {{"@/nonexistent/zelk-join"}, 2, "", "zelk: can't read the join URL: lstat /nonexistent/zelk-join: "},
      {{"capabilities", "--bogus"}, 2, "", "flag provided but not defined: -bogus\nusage: zelk capabilities"},
      {{"capabilities", "-h"}, 0, "*", "usage: zelk capabilities"},
      {{"browsers", "stray"}, 2, "", "zelk browsers: unexpected argument \"stray\"\n\nusage: zelk browsers"},
      {{"tray", "-q", "--json"}, 2, "", "zelk tray: -q and --json don't go together\n\nusage: zelk tray"},
      {{"tray", "--nope"}, 2, "", "zelk tray: flag provided but not defined: -nope\n\nusage: zelk tray"},
      {{"tray", "x"}, 2, "", "zelk tray: unexpected argument \"x\""},
  };
  // A stdout of "*" skips the output check. rfind with position 0 matches only at the start, so it
  // tests for a prefix, and an empty prefix always passes.
  for (const auto& c : cases) {
    auto r = RunWords(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out) << label;
    }
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << label << "\n" << r.err;
  }
}

// Standard input holding only blank and whitespace lines has no join URL, which is a usage error
// with code 2.
TEST(RunTest, JoinReferenceFromStdinOrFile) {
  auto blank = RunWords({"-", "follow"}, InputOf("\n  \n\t\n"));
  EXPECT_EQ(blank.code, 2);
  EXPECT_EQ(blank.err, "zelk: no join URL on stdin\n");
  // A readable reference goes on to the join command.
  auto given = RunWords({"@-", "watch", "--bogus"}, InputOf("\n https://w.example/join/x \nrest"));
  EXPECT_EQ(given.code, 2);
  EXPECT_EQ(given.err.rfind("zelk watch: flag provided but not defined: -bogus\n\nusage: zelk <join-url> watch", 0), 0u)
      << given.err;
  // A directory is refused before anything is read from it.
  auto dir = RunWords({"@/"});
  EXPECT_EQ(dir.code, 2);
  EXPECT_EQ(dir.err, "zelk: / isn't a regular file\n");
}

// Reference files must be regular, not linked, and at most 65536 bytes. Reaching abort's flag
// error shows that a file was read and accepted.
TEST(RunTest, JoinReferenceFilesAreReadOnlyWhenRegularAndSmall) {
  testkit::TempDir dir{"zelk-joinref"};
  std::string url = "https://w.example/join/x";
  // The reference was read and the verb after it parsed its flags.
  const std::string kReachedAbort =
      "zelk abort: flag provided but not defined: -json\n\nusage: zelk <join-url> abort\n";
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  std::string good = write("good", "\n\n   " + url + "  \nmore\n");
  // 65536 bytes in all (the URL plus newlines up to that size) is still accepted. "big" is one
  // byte over the limit and is refused.
  std::string exact = write("exact", url + std::string(65536 - url.size(), '\n'));
  std::string big = write("big", url + std::string(65537 - url.size(), '\n'));
  std::string blank = write("blank", " \n\t\n");
  // The link points at the good file, so its refusal can only come from the link itself not being
  // followed.
  ASSERT_EQ(::symlink(good.c_str(), (dir / "link").c_str()), 0);
  // A FIFO with no writer would block an open for reading, so it has to be refused from its lstat,
  // never opened.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, err;
  } cases[] = {
      // Read, then on to the join command.
      {good, kReachedAbort},
      {exact, kReachedAbort},
      {big, "zelk: " + big + " is too big to hold a join URL\n"},
      {blank, "zelk: no join URL in " + blank + "\n"},
      // A link is not followed, and a FIFO is never opened.
      {dir / "link", "zelk: " + dir / "link" + " isn't a regular file\n"},
      {dir / "fifo", "zelk: " + dir / "fifo" + " isn't a regular file\n"},
      {dir / "missing", "zelk: can't read the join URL: lstat " + dir / "missing" + ": no such file or directory\n"},
  };
  // Every case ends with "abort --json", so an accepted reference ends in abort's flag error.
  for (const auto& c : cases) {
    auto r = RunWords({"@" + c.path, "abort", "--json"});
    // An accepted case is checked as a prefix, because abort's usage follows the message. Refusals
    // are compared whole.
    if (c.err == kReachedAbort) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.path << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.path;
    }
  }
}

// Each help word prints the main usage to standard output and exits 0.
TEST(RunTest, HelpVersionAndUnknown) {
  for (const char* w : {"--help", "-h", "help"}) {
    auto r = RunWords({w});
    EXPECT_EQ(r.code, 0) << w;
    EXPECT_EQ(r.out.rfind("zelk: ZELK's command line for wendle\n", 0), 0u) << w;
  }
  auto v = RunWords({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.rfind("zelk ", 0), 0u);
  // An unrecognized word gets the unknown-command message and usage, with code 2.
  auto u = RunWords({"frobnicate"});
  EXPECT_EQ(u.code, 2);
  EXPECT_EQ(u.err.rfind("zelk: unknown command \"frobnicate\"\n\n", 0), 0u);
  // A lone "@" is not a reference: only words longer than one character and starting with "@" are
  // read as one, so it falls through to the unknown-command error.
  EXPECT_EQ(RunWords({"@"}).code, 2);
}

// Attach's own flag checks. Each case is an argument list, its exit code, a prefix of standard
// error and a prefix of standard output, where an empty prefix is not checked.
TEST(RunTest, AttachArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errPrefix;  // "" for none
    std::string out;        // prefix of stdout, "" for none
  } cases[] = {
      {{"attach"}, 2, "zelk attach: --cdp is required\n\nusage: zelk attach", ""},
      {{"attach", "--signal", "tcp"}, 2, "zelk attach: --signal must be cdp or stdio\n", ""},
      {{"attach", "--json", "--signal", "stdio"},
       2,
       "zelk attach: --json and --signal stdio don't go together: stdout carries the setup messages\n",
       ""},
      {{"attach", "--signal", "stdio", "--no-kernel", "--kernel-port", "0"},
       2,
       "zelk attach: --kernel-port must be 1-65535\n",
       ""},
      {{"attach", "--cdp", "9222", "--cdp", "9223"},
       2,
       "zelk attach: invalid value \"9223\" for flag -cdp: --cdp names one browser; use --cdp-extra for more",
       ""},
      {{"attach", "--signal", "stdio", "extra"}, 2, "zelk attach: unexpected argument \"extra\"", ""},
      {{"attach", "--bogus"}, 2, "zelk attach: flag provided but not defined: -bogus", ""},
      {{"attach", "--deny", "not-a-rule!"}, 2, "zelk attach: invalid value \"not-a-rule!\" for flag -deny", ""},
      {{"attach", "--signal", "stdio", "--origin", "https://a.example/app"},
       2,
       "zelk: signal: \"https://a.example/app\" is not an origin (scheme://host[:port])\n",
       ""},
      {{"attach", "--runner", "bash", "-c", "-h"}, 0, "", "usage: zelk attach --cdp <url> [flags]"},
      {{"attach", "-help"}, 0, "usage: zelk attach", ""},
  };
  // Where a case gives an empty prefix for a stream, that stream is not checked. The exit code is
  // always checked.
  for (const auto& c : cases) {
    auto r = RunWords(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
    if (!c.errPrefix.empty()) {
      EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << label << "\n" << r.err;
    }
    if (!c.out.empty()) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << label;
    }
  }
}

}  // namespace
}  // namespace zelk::cmd
