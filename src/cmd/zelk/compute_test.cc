/*
 * Table-driven tests of the compute flags. They check how ArgvFlagName recognises the three argv
 * flags, how ExtractCompute lifts their words out of an argument list, the order in which Validate
 * reports inconsistencies, SFTPOn and Summary across a range of runners, and the messages
 * CheckRunner prints. The last test creates a temporary folder and changes both the working folder
 * and $PATH, then puts them back at the end.
 */
#include "cmd/zelk/compute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

TEST(ComputeTest, ArgvFlagNames) {
  struct Case {
    std::string arg;
    std::optional<std::string> want;
  } cases[] = {
      {"--runner", "runner"}, {"-runner", "runner"},        {"---runner", std::nullopt},    {"--shell", "shell"},
      {"-eval", "eval"},      {"--runner=bash", "runner="}, {"--eval=", "eval="},           {"runner", std::nullopt},
      {"--", std::nullopt},   {"--runners", std::nullopt},  {"--eval-quiet", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ArgvFlagName(c.arg), c.want) << c.arg;
}

// Each case gives the input, then the expected rest, runner, shell and eval. A non-empty err means
// extraction must fail with exactly that text. In the second case "--name" loses the value it
// would have taken, and only the first "--" is consumed, so the later "--" stays in rest.
TEST(ComputeTest, ExtractionTakesTheWordsUpToALoneDoubleDash) {
  struct Case {
    Words args;
    Words rest, runner, shell, eval;
    std::string err;
  } cases[] = {
      {{"--runner", "bash", "-c", "--", "--eval", "python3", "-i"}, {}, {"bash", "-c"}, {}, {"python3", "-i"}},
      // Anywhere, even where another flag wanted its value.
      {{"--name", "--runner", "sh", "-c", "--", "x", "--", "y"}, {"--name", "x", "--", "y"}, {"sh", "-c"}},
      {{"-shell", "bash", "-l", "--", "--runner", "bash", "-c"}, {}, {"bash", "-c"}, {"bash", "-l"}},
      {{"---runner", "bash"}, {"---runner", "bash"}},
      {{"--runner", "--"}, {}, {}, {}, {}, "--runner needs a command, for example --runner bash -c"},
      {{"--eval"}, {}, {}, {}, {}, "--eval needs a command, for example --eval bash -c"},
      {{"--runner=bash"}, {}, {}, {}, {}, "--runner takes the argv as separate words: --runner bash -c"},
      {{"--runner", "a", "--", "-runner", "b"}, {}, {}, {}, {}, "--runner given twice"},
  };
  for (const Case& c : cases) {
    auto got = ExtractCompute(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.args[0];
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->first, c.rest);
    EXPECT_EQ(got->second.runner, c.runner);
    EXPECT_EQ(got->second.shell, c.shell);
    EXPECT_EQ(got->second.eval, c.eval);
  }
}

// The table fixes the order of the checks. Flags that need a runner are reported first, in the
// order shell, eval, eval-quiet, no-sftp. With a runner, the checks run in this order: the sftp
// conflict, then the sign of eval-quiet, then eval-quiet without eval. A zero eval-quiet passes,
// so zero means unset.
TEST(ComputeTest, ChecksReportTheFirstInconsistency) {
  Words bash = {"bash", "-c"};
  struct Case {
    ComputeFlags f;
    std::string err;
  } cases[] = {
      {{}, ""},
      {{.shell = {"bash"}, .eval = {"py"}}, "--shell needs --runner"},
      {{.eval = {"py"}, .sftp = true}, "--eval needs --runner"},
      {{.evalQuiet = 2s, .noSFTP = true}, "--eval-quiet needs --runner"},
      {{.noSFTP = true}, "--no-sftp needs --runner"},
      {{.runner = bash, .sftp = true, .noSFTP = true}, "--sftp and --no-sftp exclude each other"},
      {{.runner = bash, .eval = {"py"}, .evalQuiet = -1s}, "--eval-quiet must be positive"},
      {{.runner = bash, .evalQuiet = 2s}, "--eval-quiet needs --eval"},
      {{.runner = bash, .evalQuiet = 0s}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f.Validate().Text(), c.err);

  // The flags themselves come from the parser.
  ComputeFlags f;
  flag::FlagSet fs("test");
  f.Register(fs);
  ASSERT_FALSE(fs.Parse({"--eval-quiet", "1.5s", "--no-sftp"}));
  EXPECT_EQ(f.evalQuiet, 1500ms);
  EXPECT_TRUE(f.noSFTP);
  EXPECT_EQ(f.Validate().Text(), "--eval-quiet needs --runner");
}

// The sftp default follows the runner's program: bash (also as a full Windows path in capitals),
// pwsh and cmd turn it on, while python, node and wsl leave it off. An explicit --sftp or
// --no-sftp overrides that, an explicit --shell replaces the derived one, and eval is listed last.
TEST(ComputeTest, SFTPShellsAndSummary) {
  struct Case {
    ComputeFlags f;
    bool sftp;
    std::string summary;
  } cases[] = {
      {{.runner = {"bash", "-c"}}, true, "ssh: runner bash -c, shell bash -l, sftp on"},
      {{.runner = {"C:\\tools\\BASH.EXE", "-c"}},
       true,
       "ssh: runner C:\\tools\\BASH.EXE -c, shell C:\\tools\\BASH.EXE -l, sftp on"},
      {{.runner = {"pwsh", "-Command"}}, true, "ssh: runner pwsh -Command, shell pwsh, sftp on"},
      {{.runner = {"python"}}, false, "ssh: runner python, no shell, sftp off"},
      {{.runner = {"wsl", "bash", "-c"}}, false, "ssh: runner wsl bash -c, shell wsl bash -l, sftp off"},
      {{.runner = {"node", "-e"}, .sftp = true}, true, "ssh: runner node -e, no shell, sftp on"},
      {{.runner = {"bash", "-c"}, .shell = {"zsh"}, .eval = {"python3", "-i"}, .noSFTP = true},
       false,
       "ssh: runner bash -c, shell zsh, sftp off, eval python3 -i"},
      {{.runner = {"cmd", "/c"}}, true, "ssh: runner cmd /c, shell cmd, sftp on"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.f.SFTPOn(), c.sftp) << c.summary;
    EXPECT_EQ(c.f.Summary(), c.summary);
  }
  EXPECT_EQ(ShellName("C:\\Program Files\\PowerShell\\7\\pwsh.exe"), "pwsh");
  EXPECT_EQ(ShellName(".exe"), "");
  EXPECT_EQ(ShellFor({"python", "-c"}), (Words{"python"}));
}

// A program found on PATH gives -1 and no output; anything else gives 2 and one line. A first word
// holding whitespace is quoted and the message suggests splitting it: "bash  -x\t-c" plus "-l"
// becomes "bash -x -c -l".
TEST(ComputeTest, TheRunnerMustNameAProgram) {
  struct Case {
    Words runner;
    int code;
    std::string err;
  } cases[] = {
      {{"sh", "-c"}, -1, ""},
      {{"no-such-program-zelk", "-c"}, 2, "zelk: --runner no-such-program-zelk: program not found\n"},
      {{"bash -c"}, 2, "zelk: --runner \"bash -c\": no program \"bash -c\"; did you mean --runner bash -c?\n"},
      {{"bash  -x\t-c", "-l"},
       2,
       "zelk: --runner \"bash  -x\\t-c\": no program \"bash  -x\\t-c\"; did you mean --runner bash -x -c -l?\n"},
  };
  for (const Case& c : cases) {
    ComputeFlags f{.runner = c.runner};
    std::ostringstream err;
    EXPECT_EQ(f.CheckRunner(err), c.code) << c.runner[0];
    EXPECT_EQ(err.str(), c.err);
  }
}

// "./tool" is resolved against the temporary working folder, and runner[0] is rewritten to the
// absolute path. With "." first in PATH a bare "tool" is still not found. An absolute entry with a
// trailing slash finds it, and the result equals prog with no doubled slash.
TEST(ComputeTest, ARelativeRunnerIsMadeAbsoluteAndTheWorkingFolderIsNotSearched) {
  char tmpl[] = "/tmp/zelk-compute-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::filesystem::path prog = dir / "tool";
  std::ofstream(prog) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  ComputeFlags f{.runner = {"./tool", "-c"}};
  std::ostringstream err;
  EXPECT_EQ(f.CheckRunner(err), -1) << err.str();
  EXPECT_EQ(f.runner[0], prog.string());

  // When PATH was unset, saved is empty, and the restore leaves PATH set to the empty string.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", (".:" + saved).c_str(), 1);
  EXPECT_FALSE(LookPath("tool").ok());
  setenv("PATH", (dir.string() + "/:" + saved).c_str(), 1);
  EXPECT_EQ(LookPath("tool").value(), prog.string());
  setenv("PATH", saved.c_str(), 1);

  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::cmd
