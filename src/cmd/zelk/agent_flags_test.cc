// The agent verbs' command lines: which flags each verb takes, the checks
// after parsing with their messages and exit codes, the prompt text's
// sources, and terminal styling.
#include "cmd/zelk/agent_flags.h"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "agent/render.h"
#include "cmd/zelk/agent_verbs.h"
#include "flow/output.h"
#include "testkit/temp_dir.h"

namespace zelk::cmd {
namespace {

struct Parsed {
  int code = 0;
  std::string out, err;
  AgentFlags f;
};

// Runs ParseAgent with string streams in place of the process's streams, so that each test can
// check which text went to which stream; a code of -1 means parsing succeeded and `f` holds the
// flags.
Parsed Parse(std::string_view verb, std::string_view joinURL, const std::vector<std::string>& args) {
  Parsed p;
  std::ostringstream out, err;
  p.code = ParseAgent(verb, joinURL, args, out, err, p.f);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Any non-empty join URL picks the remote form of a verb, where the local link's flags (--cdp,
// --signal, --origin) are not defined.
constexpr std::string_view kJoin = "https://w.example/join/tok";
// A context that never ends, so the reads below wait until their input ends.
const base::Context kBackground = base::Context::Background();

TEST(AgentFlagsTest, UsageErrorsAndTheirMessages) {
  struct Case {
    std::string verb, join;
    std::vector<std::string> args;
    int code;
    std::string errPrefix;
  } cases[] = {
      // The local link's flags do not exist after a join URL.
      {"prompt",
       std::string(kJoin),
       {"--cdp", "x", "hi"},
       2,
       "zelk prompt: flag provided but not defined: -cdp\n\nusage: zelk <join-url> prompt"},
      {"prompt",
       "",
       {"hi"},
       2,
       "zelk prompt: give a join URL (zelk <join-url> prompt) or --cdp <url>\n\nusage: zelk <join-url> prompt"},
      {"agents", "", {}, 2, "zelk agents: give a join URL (zelk <join-url> agents) or --cdp <url>\n\n"},
      {"abort",
       std::string(kJoin),
       {"--json"},
       2,
       "zelk abort: flag provided but not defined: -json\n\nusage: zelk <join-url> abort"},
      {"wait",
       std::string(kJoin),
       {"--allsettled=-1s"},
       2,
       "zelk wait: --allsettled needs a duration of 0s or more, like 2m\n"},
      {"wait",
       std::string(kJoin),
       {"--timeout", "-5m"},
       2,
       "zelk wait: --timeout needs a duration of 0s or more, like 30m\n"},
      {"wait",
       std::string(kJoin),
       {"--timeout", "soon"},
       2,
       "zelk wait: invalid value \"soon\" for flag -timeout: parse error\n\nusage:"},
      {"watch", "", {"--signal", "pipe"}, 2, "zelk watch: --signal must be cdp or stdio\n"},
      {"prompt",
       "",
       {"--signal", "stdio", "-"},
       2,
       "zelk prompt: with --signal stdio, stdin carries the setup, so the prompt can't come from it\n"},
      {"prompt", "", {"--signal=stdio", "@-"}, 2, "zelk prompt: with --signal stdio, stdin carries the setup"},
      {"watch", std::string(kJoin), {"extra"}, 2, "zelk watch: unexpected arguments\n\nusage: zelk <join-url> watch"},
      {"prompt", std::string(kJoin), {}, 2, "zelk prompt: say what to send: <text>, @file or -\n\nusage:"},
      {"prompt",
       std::string(kJoin),
       {"--steer", "--reject", "x"},
       2,
       "zelk prompt: --steer and --reject don't go together\n"},
      {"agents", std::string(kJoin), {"--plain"}, 2, "zelk agents: flag provided but not defined: -plain\n"},
      {"watch", std::string(kJoin), {"--steer"}, 2, "zelk watch: flag provided but not defined: -steer\n"},
      {"prompt", std::string(kJoin), {"--json=maybe", "x"}, 2, "zelk prompt: invalid boolean value \"maybe\" for -json"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.verb, c.join, c.args);
    std::string label = c.verb + " " + ::testing::PrintToString(c.args);
    EXPECT_EQ(p.code, c.code) << label << "\n" << p.err;
    // rfind(prefix, 0) is 0 only when the message starts with the prefix, so a case pins the
    // leading line and, where given, the start of the usage text after the blank line.
    EXPECT_EQ(p.err.rfind(c.errPrefix, 0), 0u) << label << "\n" << p.err;
    // A usage error writes nothing to standard output.
    EXPECT_EQ(p.out, "") << label;
  }
}

TEST(AgentFlagsTest, HelpGoesToStdoutWithTheVerbsUsage) {
  for (std::string verb : {"prompt", "watch", "wait", "abort", "agents"}) {
    // Both the local form (empty join URL) and the remote one must print the same usage.
    for (std::string_view join : {std::string_view(), kJoin}) {
      auto p = Parse(verb, join, {"-h"});
      EXPECT_EQ(p.code, 0) << verb;
      EXPECT_EQ(p.err, "");
      EXPECT_EQ(p.out, AgentUsage(verb));
      EXPECT_EQ(p.out.rfind("usage: zelk <join-url> " + verb, 0), 0u) << p.out;
      EXPECT_NE(p.out.find("\n\nflags:\n"), std::string::npos) << p.out;
      EXPECT_NE(p.out.find("\n\nExit status:"), std::string::npos) << p.out;
      EXPECT_EQ(p.out.back(), '\n');
    }
  }
  // An unknown verb falls back to abort's usage text.
  EXPECT_EQ(AgentUsage("anything"), AgentUsage("abort"));
}

TEST(AgentFlagsTest, AcceptedCommandLines) {
  // Flags end at the text: a flag word after it belongs to the text.
  auto steer = Parse("prompt", "", {"--cdp", "u", "hi", "--steer"});
  // -1 means go ahead; the error text is shown if parsing failed instead.
  ASSERT_EQ(steer.code, -1) << steer.err;
  // Parsing stops at the first non-flag word, so "--steer" after "hi" becomes part of the text and
  // the flag stays off.
  EXPECT_FALSE(steer.f.steer);
  EXPECT_EQ(steer.f.args, (std::vector<std::string>{"hi", "--steer"}));
  EXPECT_EQ(steer.f.cdp, "u");

  // Line signaling needs no --cdp and turns on JSON; a file prompt is fine.
  auto stdio = Parse("prompt", "", {"--signal", "stdio", "@prompt.txt"});
  ASSERT_EQ(stdio.code, -1) << stdio.err;
  // --signal stdio forces JSON output even though --json was not given.
  EXPECT_TRUE(stdio.f.json);
  EXPECT_EQ(stdio.f.signal, "stdio");

  // --allsettled present with 0s still asks for settling; wait always does.
  auto settle = Parse("prompt", kJoin, {"--allsettled", "0s", "x"});
  ASSERT_EQ(settle.code, -1) << settle.err;
  // settle is set because --allsettled was present, even though its quiet time is 0s.
  EXPECT_TRUE(settle.f.settle);
  EXPECT_EQ(settle.f.quiet, std::chrono::nanoseconds(0));
  // Without --allsettled a prompt does not settle.
  EXPECT_FALSE(Parse("prompt", kJoin, {"x"}).f.settle);
  auto wait = Parse("wait", kJoin, {"--timeout", "0s", "--allsettled=2m"});
  ASSERT_EQ(wait.code, -1) << wait.err;
  // wait settles whatever its flags say, and --timeout accepts 0s since only negative durations
  // are refused.
  EXPECT_TRUE(wait.f.settle);
  EXPECT_EQ(wait.f.timeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(wait.f.quiet, std::chrono::minutes(2));

  auto origins =
      Parse("agents", "",
            {"--cdp=9222", "--origin", "https://a.example", "-origin=http://b.example:8080", "--watch", "--json"});
  ASSERT_EQ(origins.code, -1) << origins.err;
  // The double-dash and single-dash forms are both accepted, and repeated --origin values
  // accumulate in the given order.
  EXPECT_EQ(origins.f.origins, (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  EXPECT_TRUE(origins.f.watch);
  EXPECT_TRUE(origins.f.json);

  auto since = Parse("watch", kJoin, {"--since", "e7", "--thinking", "--plain"});
  ASSERT_EQ(since.code, -1) << since.err;
  EXPECT_EQ(since.f.since, "e7");
  EXPECT_TRUE(since.f.thinking);
  EXPECT_TRUE(since.f.plain);
}

TEST(AgentFlagsTest, PromptTextFromWordsFilesAndStdin) {
  testkit::TempDir dir{"zelk-agent-text"};
  std::string crlf = dir / "crlf";
  std::ofstream(crlf, std::ios::binary) << "line one\r\nline two\r\n\r\n";

  // Several words are joined by single spaces with their own spaces kept: "say" + " " + "hi  "
  // gives "say hi  ".
  auto words = ReadTextArg(kBackground, {"say", "hi  "}, -1);
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(*words, "say hi  ");
  // Two words are text even when they look like sources.
  EXPECT_EQ(*ReadTextArg(kBackground, {"-", "x"}, -1), "- x");
  EXPECT_EQ(*ReadTextArg(kBackground, {"@a", "b"}, -1), "@a b");

  auto file = ReadTextArg(kBackground, {"@" + crlf}, -1);
  ASSERT_TRUE(file.ok()) << file.error();
  // Only trailing CR and LF are cut: "line one\r\nline two\r\n\r\n" loses its last four bytes and
  // keeps the inner CRLF.
  EXPECT_EQ(*file, "line one\r\nline two");
  auto missing = ReadTextArg(kBackground, {"@" + (dir / "missing")}, -1);
  ASSERT_FALSE(missing.ok());
  // The file's open error reaches the caller and carries the system's "no such file" text.
  EXPECT_NE(missing.error().Text().find("no such file"), std::string::npos) << missing.error();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text = "from stdin\n\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  // "@-" reads the given descriptor, not the process's standard input.
  auto in = ReadTextArg(kBackground, {"@-"}, fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(in.ok()) << in.error();
  // The two trailing newlines of "from stdin\n\n" are cut.
  EXPECT_EQ(*in, "from stdin");
}

TEST(AgentFlagsTest, AFifoIsReadOnceItsWriterComesAndItsWaitEndsWithTheContext) {
  testkit::TempDir dir{"zelk-agent-fifo"};
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer opens it only after the reader started waiting, and writes
  // in two parts.
  std::jthread writer([&] {
    // Opening a FIFO for writing blocks until some reader opens it, so this writer starts only
    // after ReadTextArg has opened the FIFO.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The text arrives in two writes; the reader must keep reading to end of input to get "from a
    // fifo".
    ASSERT_EQ(::write(fd, "from ", 5), 5);
    ASSERT_EQ(::write(fd, "a fifo\n", 7), 7);
    ::close(fd);
  });
  auto text = ReadTextArg(kBackground, {"@" + fifo}, -1);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "from a fifo");
  // The writer thread is joined before the FIFO is reused, so the second read finds no writer at
  // all.
  writer.join();

  // Nobody writes: the wait ends with the context, as an interrupt ends it.
  auto [ctx, cancel] = base::WithCancel(kBackground);
  // The cancel may run before or during ReadTextArg; either way the read must end with the
  // context's cancellation.
  std::jthread interrupt([&cancel = cancel] { cancel.Cancel(); });
  auto waited = ReadTextArg(ctx, {"@" + fifo}, -1);
  ASSERT_FALSE(waited.ok());
  // The error is the context's own ErrCanceled, not a read failure.
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled)) << waited.error();
}

TEST(AgentFlagsTest, AnOverLongPromptFileIsReadOnlyToTheLimit) {
  testkit::TempDir dir{"zelk-agent-big"};
  std::string big = dir / "big";
  // The file is 4096 bytes longer than the limit.
  std::ofstream(big, std::ios::binary) << std::string(kPromptReadLimit + 4096, 'a');
  auto text = ReadLimited(kBackground, big);
  ASSERT_TRUE(text.ok()) << text.error();
  // Exactly kPromptReadLimit bytes come back; since the limit is one byte over the largest prompt,
  // a caller seeing this size knows the file was too long.
  EXPECT_EQ(text->size(), kPromptReadLimit);
}

// Saves one environment variable when constructed and restores it (or unsets it when it was unset)
// when destroyed, so a test that changes TERM or NO_COLOR leaves the process's environment as it
// found it.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied, because a later setenv may change what getenv's pointer refers to.
    if (const char* v = ::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // nullopt means the variable was unset, which is distinct from being set to an empty string.
  std::optional<std::string> old_;
};

TEST(AgentFlagsTest, StyleFollowsTerminalTermNoColorAndPlain) {
  EnvGuard term("TERM"), noColor("NO_COLOR");
  int master, slave;
  // The pseudo-terminal's slave end is the terminal under test; the pipe's write end below is a
  // non-terminal output.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // An empty NO_COLOR still colours, since only a non-empty value turns colour off; TERM "dumb",
  // --plain, a pipe and fd -1 all give an unstyled output.
  struct Case {
    const char* term;
    const char* noColor;  // nullptr: unset
    int fd;
    bool plain;
    bool tty, color;
  } cases[] = {
      {"xterm", nullptr, slave, false, true, true},  {"xterm", "", slave, false, true, true},
      {"xterm", "1", slave, false, true, false},     {"dumb", nullptr, slave, false, false, false},
      {"xterm", nullptr, slave, true, false, false}, {"xterm", nullptr, fds[1], false, false, false},
      {"xterm", nullptr, -1, false, false, false},
  };
  for (const auto& c : cases) {
    ::setenv("TERM", c.term, 1);
    if (c.noColor) {
      ::setenv("NO_COLOR", c.noColor, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    TermStyle s = DetectStyle(c.fd, c.plain);
    EXPECT_EQ(s.tty, c.tty) << c.term << " " << (c.noColor ? c.noColor : "unset") << " fd " << c.fd;
    EXPECT_EQ(s.color, c.color) << c.term << " " << (c.noColor ? c.noColor : "unset") << " fd " << c.fd;
  }
  // All four descriptors are closed after the cases, both ends of the pseudo-terminal and of the
  // pipe.
  for (int fd : {master, slave, fds[0], fds[1]}) ::close(fd);
}

// Both outputs into one file (> file 2>&1) are no terminal: the assistant's
// unfinished line is not ended for a line of standard error, as it is not
// when they go apart.
TEST(RendererOptionsTest, OneFileForBothOutputsGetsOnlyWhatEachAskedFor) {
  std::ostringstream file;
  AgentIO io;
  // Passing the same stream twice gives one shared output for both, which Shared() reports.
  std::tie(io.out, io.err) = flow::Output::Pair(file, file);
  ASSERT_TRUE(io.Shared());
  AgentFlags f;
  {
    // The renderer lives in its own scope, so it is destroyed before the output is finished below.
    agent::Renderer r(RendererOptions(io, f, /*users=*/false, /*runs=*/false));
    r.Render({.T = "text", .ID = "m", .Delta = "T1-part"});
    r.Render({.T = "tool", .Call = "c", .Name = "K1"});
    r.Render({.T = "text", .ID = "m", .Delta = "T2"});
    // Finish ends the open "T2" line with its newline.
    r.Finish();
  }
  // Writes everything still queued into `file` before it is checked.
  ASSERT_TRUE(io.out->Finish());
  // No line break is inserted before the tool line: "T1-part" runs straight into "tool K1\n", then
  // "T2" is ended by Finish.
  EXPECT_EQ(file.str(), "T1-parttool K1\nT2\n");
}

}  // namespace
}  // namespace zelk::cmd
