/*
 * Builds the usage texts and parses the flags for the agent verbs, then provides helpers those
 * verbs share: reading a prompt from words, a file or stdin; picking terminal styling; a debug log
 * sink; and turning errors into exit statuses. ParseAgent resets an AgentFlags and registers
 * --cdp, --origin and --signal only when no join URL was given. It adds the verb's own flags
 * through VerbFlags and returns -1 when the verb should run, or an exit status otherwise.
 * ReadTextArg dispatches to ReadFd or ReadLimited. ReadFd polls the input together with a
 * CancelFd, so that a stop of the context ends a blocked wait.
 */
#include "cmd/zelk/agent_flags.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <ostream>
#include <stop_token>

#include <fmt/format.h>

#include "agent/render.h"
#include "base/text.h"
#include "cmd/zelk/default.h"
#include "flag/flag.h"

namespace zelk::cmd {

namespace {

// One row of a flags table: the flag with its argument placeholder, and its help, where each "\n"
// starts a continuation line.
struct FlagHelp {
  std::string_view flag;
  std::string_view help;
};

// "  <flag>   <help>" with the help in one column; a help's "\n" continues
// under it.
std::string FlagLines(const std::vector<FlagHelp>& flags) {
  // The widest flag sets the column. Each help starts at width+5: two leading spaces, the flag,
  // then at least three spaces of padding. Example: "--cdp <url>" (11) and "--json" (6) give width
  // 11, and "--json" gets 11-6+3 = 8 spaces, so both helps start at column 16.
  size_t width = 0;
  for (const auto& f : flags) width = std::max(width, f.flag.size());
  std::string out;
  for (const auto& f : flags) {
    std::string pad(width - f.flag.size() + 3, ' ');
    out += "  " + std::string(f.flag) + pad;
    std::string_view help = f.help;
    // Each pass emits one help line. With npos, substr takes the rest, so the last line always
    // ends with "\n". Continuation lines are indented by width+5 spaces so they sit under the
    // first.
    for (;;) {
      size_t nl = help.find('\n');
      out += std::string(help.substr(0, nl)) + "\n";
      if (nl == std::string_view::npos) break;
      help.remove_prefix(nl + 1);
      out += std::string(width + 5, ' ');
    }
  }
  return out;
}

// Connection flag rows shared by every verb's usage, though ParseAgent registers these flags only
// when no join URL was given.
const FlagHelp kCDP{"--cdp <url>", "the DevTools endpoint of the browser that shows wendle (no join URL)"};
const FlagHelp kOrigin{"--origin <origin>", "another page origin to accept as wendle (repeatable; with --cdp)"};
const FlagHelp kSignal{"--signal cdp|stdio",
                       "stdio carries the local setup messages as JSON lines on stdin and stdout\n"
                       "instead of DevTools, for a test harness; stdout then also carries the\n"
                       "events, as with --json"};

std::string PromptUsage() {
  return "usage: zelk <join-url> prompt [flags] <text>|@file|-\n"
         "       zelk prompt --cdp <url> [--origin <origin>]... [flags] <text>|@file|-\n"
         "       zelk prompt --signal stdio [flags] <text>|@file\n"
         "\n"
         "Sends a prompt to wendle's agent and streams the answer: the assistant's text\n"
         "on stdout as it streams; tool calls, results, notices and errors on stderr,\n"
         "styled on a terminal and plain otherwise. @file reads the prompt from a file,\n"
         "- or @- from stdin; otherwise the words after the flags are joined with\n"
         "spaces, so flags come before the text. With a join URL the link goes through\n"
         "the tray hub as this device, which wendle must allow in its Linked devices;\n"
         "with --cdp it goes to the wendle tab in that browser, as attach does. The\n"
         "link offers nothing to wendle.\n"
         "\n"
         "flags:\n" +
         FlagLines({
             kCDP,
             kOrigin,
             kSignal,
             {"--json", "print the agent's events as JSON lines on stdout"},
             {"--plain", "no styling, even on a terminal"},
             {"--thinking", "show the agent's thinking on stderr"},
             {"--steer", "when the agent is busy, steer the running turn with the prompt"},
             {"--reject", "when the agent is busy, don't send the prompt (exit 1)"},
             {"--abort-on-interrupt", "abort the run when interrupted; otherwise it goes on in wendle"},
             {"--allsettled <quiet>",
              "after the run, keep watching until wendle has nothing left to do and\n"
              "nothing came for <quiet> (like 0s or 2m)"},
         }) +
         "\n"
         "Exit status: 0 the run ended normally (and wendle settled, with --allsettled);\n"
         "1 the link can't be set up, the prompt wasn't taken, the run failed or was\n"
         "aborted, or the link was lost; 2 bad usage or an unusable prompt text; 3\n"
         "wendle doesn't allow remote control from this device; 130 interrupted.\n";
}

std::string WatchUsage() {
  return "usage: zelk <join-url> watch [--plain] [--json] [--thinking] [--since <entry-id>]\n"
         "       zelk watch --cdp <url> [--origin <origin>]... [--plain] [--json] [--thinking]\n"
         "       zelk watch --signal stdio [--thinking]\n"
         "\n"
         "Follows wendle's agent until interrupted: the assistant's text and the user's\n"
         "prompts on stdout, everything else on stderr. When the stream or the link\n"
         "drops it reconnects with backoff and resumes after the last event shown,\n"
         "without repeating any.\n"
         "\n"
         "flags:\n" +
         FlagLines({
             kCDP,
             kOrigin,
             kSignal,
             {"--json", "print the agent's events as JSON lines on stdout"},
             {"--plain", "no styling, even on a terminal"},
             {"--thinking", "show the agent's thinking on stderr"},
             {"--since <entry-id>", "start after this event instead of at the newest"},
         }) +
         "\n"
         "Exit status: 0 interrupted; 1 the link can't be set up or is lost for good;\n"
         "2 bad usage; 3 wendle doesn't allow remote control from this device.\n";
}

std::string WaitUsage() {
  return "usage: zelk <join-url> wait [--allsettled <quiet>] [--timeout <limit>] [--json]\n"
         "       zelk wait --cdp <url> [--origin <origin>]... [flags]\n"
         "       zelk wait --signal stdio [flags]\n"
         "\n"
         "Waits until wendle's agent has nothing left to do: no run or queued input on\n"
         "the vornal or on the ruveks it started, and no result still to be delivered\n"
         "to it. Sends nothing, and says so on stderr when it is idle.\n"
         "\n"
         "flags:\n" +
         FlagLines({
             kCDP,
             kOrigin,
             kSignal,
             {"--json", "print the agent's events as JSON lines on stdout"},
             {"--allsettled <quiet>", "also wait until nothing came for <quiet> (default 0s)"},
             {"--timeout <limit>", "give up after <limit> (like 30m); 0 means no limit"},
         }) +
         "\n"
         "Exit status: 0 wendle settled; 1 the link can't be set up, wendle doesn't\n"
         "report when it is idle, or the link was lost; 2 bad usage; 3 wendle doesn't\n"
         "allow remote control from this device; 124 --timeout expired; 130\n"
         "interrupted.\n";
}

std::string AbortUsage() {
  return "usage: zelk <join-url> abort\n"
         "       zelk abort --cdp <url> [--origin <origin>]...\n"
         "       zelk abort --signal stdio\n"
         "\n"
         "Aborts the run wendle's agent is working on, if any.\n"
         "\n"
         "flags:\n" +
         FlagLines({kCDP, kOrigin, kSignal}) +
         "\n"
         "Exit status: 0 the run was aborted, or nothing was running; 1 the link can't\n"
         "be set up or the abort failed; 2 bad usage; 3 wendle doesn't allow remote\n"
         "control from this device; 130 interrupted.\n";
}

std::string AgentsUsage() {
  return "usage: zelk <join-url> agents [--watch] [--json]\n"
         "       zelk agents --cdp <url> [--origin <origin>]... [--watch] [--json]\n"
         "       zelk agents --signal stdio [--watch] [--json]\n"
         "\n"
         "Lists the vornal wendle's tab shows and that vornal's live ruveks with their\n"
         "status, queue and model. Read-only; carries no prompt, transcript text, name,\n"
         "path or credential.\n"
         "\n"
         "flags:\n" +
         FlagLines({
             kCDP,
             kOrigin,
             kSignal,
             {"--json", "one JSON line per snapshot"},
             {"--watch", "print a new snapshot each time the agents change, until interrupted"},
         }) +
         "\n"
         "Exit status: 0 the snapshot was printed (with --watch: interrupted); 1 the\n"
         "link can't be set up, or wendle doesn't report its agents; 2 bad usage; 3\n"
         "wendle doesn't allow remote control from this device; 130 interrupted.\n";
}

}  // namespace

// Any verb other than the four named ones gets the abort text, so the caller must pass a known
// verb.
std::string AgentUsage(std::string_view verb) {
  if (verb == "prompt") return PromptUsage();
  if (verb == "watch") return WatchUsage();
  if (verb == "wait") return WaitUsage();
  if (verb == "agents") return AgentsUsage();
  return AbortUsage();
}

namespace {

// The flags that belong to the verb.
void VerbFlags(flag::FlagSet& fs, AgentFlags& f) {
  // Each flag is registered only for the verbs that list it. For abort none is, so any verb flag
  // there is a parse error and the AgentFlags fields keep their defaults.
  const std::string& v = f.verb;
  if (v == "prompt" || v == "watch" || v == "wait" || v == "agents") {
    fs.BoolVar(&f.json, "json", false, "print JSON lines");
  }
  if (v == "prompt" || v == "watch") {
    fs.BoolVar(&f.plain, "plain", false, "no styling");
    fs.BoolVar(&f.thinking, "thinking", false, "show thinking");
  }
  // Both durations default to zero. ParseAgent uses WasSet to tell whether --allsettled was given
  // at all, since 0s is a valid quiet time.
  if (v == "prompt" || v == "wait") fs.DurationVar(&f.quiet, "allsettled", std::chrono::nanoseconds(0), "quiet time");
  if (v == "wait") fs.DurationVar(&f.timeout, "timeout", std::chrono::nanoseconds(0), "limit");
  if (v == "watch") fs.StringVar(&f.since, "since", "", "event id");
  if (v == "agents") fs.BoolVar(&f.watch, "watch", false, "watch");
  if (v == "prompt") {
    fs.BoolVar(&f.steer, "steer", false, "steer");
    fs.BoolVar(&f.reject, "reject", false, "reject");
    fs.BoolVar(&f.abortOnInterrupt, "abort-on-interrupt", false, "abort on interrupt");
  }
}

}  // namespace

int ParseAgent(std::string_view verb, std::string_view joinURL, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err, AgentFlags& f) {
  // Resetting first keeps values from an earlier parse out. signal starts as "cdp" because with a
  // join URL --signal is never registered.
  f = AgentFlags{};
  f.verb = std::string(verb);
  f.joinURL = std::string(joinURL);
  f.signal = "cdp";
  // The parser prints nothing itself: every message is printed here.
  flag::FlagSet fs(f.verb, flag::Settings{.output = [](std::string_view) {}, .usage = [] {}});
  // With a join URL, --cdp, --origin and --signal are not registered, so giving one is a parse
  // error with exit 2.
  if (joinURL.empty()) {
    fs.StringVar(&f.cdp, "cdp", "", "DevTools endpoint");
    fs.StringListVar(&f.origins, "origin", "page origin");
    fs.StringVar(&f.signal, "signal", "cdp", "cdp or stdio");
  }
  VerbFlags(fs, f);
  const std::string usage = AgentUsage(verb);
  // A help request comes back as ErrHelp and prints the usage on out with exit 0. Any other parse
  // error prints the message and the usage on err with exit 2.
  if (auto e = fs.Parse(args)) {
    if (base::Is(e, flag::ErrHelp)) {
      out << usage;
      return 0;
    }
    err << fmt::format("zelk {}: {}\n\n{}", verb, e.Text(), usage);
    return 2;
  }
  f.args = fs.Args();
  // settle is true once --allsettled is given, even as 0s. Below, wait forces it on whatever the
  // flags say.
  f.settle = fs.WasSet("allsettled");

  // The durations.
  if (f.quiet < std::chrono::nanoseconds(0)) {
    err << fmt::format("zelk {}: --allsettled needs a duration of 0s or more, like 2m\n", verb);
    return 2;
  }
  if (f.timeout < std::chrono::nanoseconds(0)) {
    err << fmt::format("zelk {}: --timeout needs a duration of 0s or more, like 30m\n", verb);
    return 2;
  }
  if (verb == "wait") f.settle = true;

  // The signaling.
  if (f.signal != "cdp" && f.signal != "stdio") {
    err << fmt::format("zelk {}: --signal must be cdp or stdio\n", verb);
    return 2;
  }
  // In stdio mode stdin carries the setup messages, so "-" or "@-" as the prompt is refused. JSON
  // output is forced, since stdout carries the events.
  if (f.signal == "stdio") {
    if (f.args.size() == 1 && (f.args[0] == "-" || f.args[0] == "@-")) {
      err << fmt::format("zelk {}: with --signal stdio, stdin carries the setup, so the prompt can't come from it\n",
                         verb);
      return 2;
    }
    f.json = true;
  }

  // Only prompt takes positional words; every other verb must have none left after the flags.
  if (verb != "prompt" && !f.args.empty()) {
    err << fmt::format("zelk {}: unexpected arguments\n\n{}", verb, usage);
    return 2;
  }
  if (verb == "prompt" && f.args.empty()) {
    err << fmt::format("zelk prompt: say what to send: <text>, @file or -\n\n{}", usage);
    return 2;
  }
  // --steer and --reject are registered only for prompt, so only prompt can reach this with both
  // set.
  if (f.steer && f.reject) {
    err << "zelk prompt: --steer and --reject don't go together\n";
    return 2;
  }
  // -1 means parsing succeeded and the verb should run. A connection must come from a join URL,
  // --cdp or --signal stdio; otherwise exit 2.
  if (!f.joinURL.empty() || !f.cdp.empty() || f.signal == "stdio") return -1;
  err << fmt::format("zelk {}: give a join URL (zelk <join-url> {}) or --cdp <url>\n\n{}", verb, verb, usage);
  return 2;
}

namespace {

// Strips a trailing run of "\n" and "\r", so "hi\r\n\n" becomes "hi". Inner newlines stay.
std::string TrimEOL(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A descriptor that becomes readable once ctx ends, for a poll that must
// end with it.
class CancelFd {
 public:
  // If eventfd fails, fd_ stays negative, no callback is registered, and callers must check fd().
  // When ctx has already stopped, the stop_callback constructor runs Wake immediately.
  explicit CancelFd(const base::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // May write at once, when ctx has ended already.
    if (fd_ >= 0) onStop_.emplace(ctx.StopToken(), Wake{fd_});
  }
  ~CancelFd() {
    // The callback is gone (or has returned) before the descriptor is.
    onStop_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_; }

 private:
  // Adds 1 to the eventfd counter, which makes it readable. The write result is ignored because
  // only readability matters.
  struct Wake {
    int fd;
    void operator()() const {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  int fd_;
  // Optional so the destructor can drop the callback before closing fd_; otherwise a stop racing
  // with destruction could write to a closed or reused descriptor.
  std::optional<std::stop_callback<Wake>> onStop_;
};

// Reads `fd` to its end, at most kPromptReadLimit bytes. A pipe, FIFO or
// terminal is read only when poll says so, so that the wait for it ends
// with ctx (the verb's interrupt): a writer that never writes, or a FIFO
// nobody opened, holds nothing. A regular file is just read.
base::Result<std::string> ReadFd(const base::Context& ctx, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::FromErrno(errno, "read");
  // Regular files and directories never make a read wait, so they skip poll and the CancelFd;
  // every other kind waits in poll.
  const bool waits = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  std::optional<CancelFd> cancel;
  if (waits) {
    cancel.emplace(ctx);
    if (cancel->fd() < 0) return base::FromErrno(errno, "eventfd");
  }
  std::string data;
  std::vector<char> buf(64 * 1024);
  // The loop ends at end of input or once kPromptReadLimit bytes are held. Longer input is cut at
  // the limit and returned without an error.
  while (data.size() < kPromptReadLimit) {
    if (waits) {
      // Polls both descriptors with no timeout. EINTR retries. A readable cancel descriptor
      // returns ctx's error, or ErrCanceled if it has none. A wakeup with no event on the input
      // loops again. POLLHUP counts as an event, so the read then returns 0 and ends the loop.
      pollfd fds[2] = {{fd, POLLIN, 0}, {cancel->fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::FromErrno(errno, "poll");
      if (fds[1].revents) return ctx.Err() ? ctx.Err() : base::ErrCanceled;
      if (!fds[0].revents) continue;
    }
    // Caps each read so data never passes the limit: with 10 bytes left, at most 10 are read even
    // though buf holds 64 KiB.
    size_t want = std::min(buf.size(), kPromptReadLimit - data.size());
    ssize_t n = ::read(fd, buf.data(), want);
    // EAGAIN can occur because ReadLimited opens with O_NONBLOCK. For a pipe or terminal the retry
    // goes back to poll.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return base::FromErrno(errno, "read");
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

base::Result<std::string> ReadLimited(const base::Context& ctx, const std::string& path) {
  // Without blocking: opening a FIFO would wait for a writer, unseen by an
  // interrupt. ReadFd waits for one instead.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  // The descriptor is closed whatever ReadFd returns. A failure is wrapped with the path, after
  // the "open" or "read" text ReadFd already added.
  auto data = ReadFd(ctx, fd);
  ::close(fd);
  if (!data.ok()) return base::Wrapf(data.error(), "read {}", path);
  return data;
}

// A lone "-" or "@-" reads inFd, and a lone "@path" reads that file; both have trailing newlines
// trimmed. Anything else, including "@a b" as two words, is joined with single spaces and kept as
// given.
base::Result<std::string> ReadTextArg(const base::Context& ctx, const std::vector<std::string>& words, int inFd) {
  if (words.size() == 1 && (words[0] == "-" || words[0] == "@-")) {
    auto data = ReadFd(ctx, inFd);
    if (!data.ok()) return base::Wrap(data.error(), "reading stdin");
    return TrimEOL(std::move(*data));
  }
  if (words.size() == 1 && words[0].starts_with("@")) {
    auto data = ReadLimited(ctx, words[0].substr(1));
    if (!data.ok()) return data.error();
    return TrimEOL(std::move(*data));
  }
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    text += words[i];
  }
  return text;
}

// Styling is off for --plain, a negative fd, a non-terminal, or TERM=dumb. On a terminal, colour
// is off only when NO_COLOR is set and non-empty; an empty NO_COLOR keeps colour.
TermStyle DetectStyle(int fd, bool plain) {
  if (plain || fd < 0 || !IsTerminal(fd)) return {};
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return {};
  const char* noColor = std::getenv("NO_COLOR");
  // A terminal here always takes escape sequences: there is no console mode
  // to switch.
  return TermStyle{.tty = true, .color = !(noColor && *noColor)};
}

// Logging is on only when ZELK_DEBUG is set and non-empty; otherwise the sink does nothing. Each
// line has unprintable characters escaped and gets a "zelk debug: " prefix. The lambda holds its
// own shared_ptr to the Output, keeping it alive while the sink exists.
std::function<void(const std::string&)> AgentLogf(std::shared_ptr<flow::Output> err) {
  const char* debug = std::getenv("ZELK_DEBUG");
  if (!debug || !*debug) return [](const std::string&) {};
  // The node and the signaling log from the loop's threads: the output only
  // queues, and drops these lines while it is full.
  return [err](const std::string& line) { (void)err->Write("zelk debug: " + base::EscapeUnprintable(line) + "\n"); };
}

// Wraps a FatalError carrying the text; IsFatal looks for it with base::As.
base::Error NewFatal(std::string text) { return base::Error(std::make_shared<FatalError>(std::move(text))); }

bool IsFatal(const base::Error& err) { return base::As<FatalError>(err) != nullptr; }

std::string ErrorText(const base::Error& err) { return agent::OneLineFull(err.Text()); }

// Prints "zelk <verb>: <one-line error>" through the error output and always returns exit status
// 1.
int AgentFail(const AgentIO& io, std::string_view verb, const base::Error& err) {
  io.Err(fmt::format("zelk {}: {}\n", verb, ErrorText(err)));
  return 1;
}

// A deadline error while ctx is still live means the setup limit ran out rather than an interrupt,
// so the message names kAgentSetupLimit. Any other failure, including one after ctx is done, takes
// AgentFail's generic message. Both return 1.
int SetupFailed(const base::Context& ctx, const AgentIO& io, std::string_view verb, const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded) && !ctx.Done()) {
    io.Err(fmt::format("zelk {}: no wendle answered within {}\n", verb, base::FormatDuration(kAgentSetupLimit)));
    return 1;
  }
  return AgentFail(io, verb, err);
}

}  // namespace zelk::cmd
