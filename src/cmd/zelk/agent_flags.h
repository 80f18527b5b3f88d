// The agent verbs' shared front end: the flags of prompt, watch, wait, abort
// and agents, their usage texts, the reading of a prompt text, terminal
// styling, the common failure lines and the exit codes.
//
// Thread-safety: everything here is used by the verb's own thread (the
// process's main thread), except the log function of AgentLogf, which is
// safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "flow/output.h"
#include "loop/clock.h"

namespace zelk::cmd {

// Exit codes the agent verbs add to 0, 1 and 2.
inline constexpr int kExitRefused = 3;
inline constexpr int kExitTimedOut = 124;
inline constexpr int kExitInterrupted = 130;
// Standard output's reader went away: the status a shell reports for a
// filter that a closed pipe ended (128 + SIGPIPE), as `zelk watch | head`
// expects.
inline constexpr int kExitOutputGone = 141;

// The longest prompt text read from a file or standard input: one byte over
// the largest prompt, so that an over-long one is told apart from one that
// fits.
inline constexpr std::size_t kPromptReadLimit = 16 * 1024 * 1024 + 1;

// How long prompt, wait, abort and a single agents may take to get a link.
inline constexpr std::chrono::seconds kAgentSetupLimit{60};

// A verb's standard streams. `out` and `err` queue text for the process's
// standard output and error (or the caller's streams), written off the
// loop; when both are one terminal, pipe or file they are one output, so
// that one writer keeps their lines in order. With --signal stdio the line
// signaling writes through `out` as well, whole lines each. `outFd` and
// `errFd` are the descriptors behind them when they are the process's own
// (-1 otherwise), asked only whether they are terminals.
//
// The verb's own texts (Out, Err) are never dropped: a verb that reads
// wendle's stream waits for room on both outputs (WaitRoom) before it reads
// on, so that a reader that falls behind slows the stream through the
// link's flow control instead of the queues growing. Debug lines are
// dropped while an output is full.
struct AgentIO {
  int inFd = 0;
  int outFd = -1;
  int errFd = -1;
  std::shared_ptr<flow::Output> out;
  std::shared_ptr<flow::Output> err;
  // The verb's time limits and the times it prints; null: the real clocks.
  std::shared_ptr<loop::Clock> clock;

  void Out(std::string text) const { (void)out->Write(std::move(text), /*keep=*/true); }
  void Err(std::string text) const { (void)err->Write(std::move(text), /*keep=*/true); }
  // Standard output and error are one destination.
  bool Shared() const { return out == err; }
  // Waits until both outputs have room (or failed); false when ctx ended
  // first.
  bool WaitRoom(const base::Context& ctx) const { return out->WaitRoom(ctx) && err->WaitRoom(ctx); }
  // Standard output's reader went away: nothing the verb shows can arrive.
  bool OutGone() const { return out->Failed(); }
};

// One verb's parsed command line.
struct AgentFlags {
  std::string verb;
  std::string joinURL;
  std::string cdp;
  std::string signal = "cdp";
  std::vector<std::string> origins;
  bool plain = false;
  bool json = false;
  bool thinking = false;
  bool steer = false;
  bool reject = false;
  bool abortOnInterrupt = false;
  // --allsettled was given (any value), or the verb is wait.
  bool settle = false;
  std::string since;
  bool watch = false;
  std::chrono::nanoseconds quiet{0};
  std::chrono::nanoseconds timeout{0};
  std::vector<std::string> args;
};

// The usage text of a verb; any other word gets abort's.
std::string AgentUsage(std::string_view verb);

// Parses the words after the verb. Returns -1 to go ahead, or the exit code
// with the message already printed: 0 after a help request (usage on
// stdout), 2 after a usage error (on stderr).
int ParseAgent(std::string_view verb, std::string_view joinURL, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err, AgentFlags& f);

// The prompt text of the words after the flags: standard input for "-" or
// "@-", a file for "@<path>" (each read to at most kPromptReadLimit bytes,
// trailing CR and LF cut), else the words joined by single spaces. Reading
// waits for a terminal, a pipe or a FIFO (also one nobody has opened for
// writing yet) only until ctx ends, which gives ctx's error.
base::Result<std::string> ReadTextArg(const base::Context& ctx, const std::vector<std::string>& words, int inFd);
// At most kPromptReadLimit bytes of a file, as ReadTextArg reads it.
base::Result<std::string> ReadLimited(const base::Context& ctx, const std::string& path);

// How one output is drawn.
struct TermStyle {
  bool tty = false;
  bool color = false;
};
// Styled only on a terminal that is not "dumb" and without `plain`;
// coloured unless NO_COLOR is set to something.
TermStyle DetectStyle(int fd, bool plain);

// The debug log of a verb's link: discards everything unless ZELK_DEBUG is
// set; then "zelk debug: <line>" on standard error, queued so that no task
// on the loop waits for the terminal. Safe from any thread.
std::function<void(const std::string&)> AgentLogf(std::shared_ptr<flow::Output> err);

// A failure that a new try cannot mend.
class FatalError : public base::ErrorDetail {
 public:
  explicit FatalError(std::string text) : base::ErrorDetail(std::move(text)) {}
};
base::Error NewFatal(std::string text);
bool IsFatal(const base::Error& err);

// What to print for a refusal: wendle's own reason, else the default text.
std::string RefusedMessage(const base::Error& err);
inline constexpr std::string_view kDefaultRefusal =
    "this wendle doesn't allow remote control from this device; turn it on in wendle's Linked devices";

// Prints a set-up failure (a passed set-up limit reads "no wendle answered
// within 1m0s") and returns 1.
int SetupFailed(const base::Context& ctx, const AgentIO& io, std::string_view verb, const base::Error& err);
// An error's text for a line of ours: it may carry wendle's words, so it is
// cleaned of control sequences and kept on one line.
std::string ErrorText(const base::Error& err);
// "zelk <verb>: <err>" on stderr; returns 1.
int AgentFail(const AgentIO& io, std::string_view verb, const base::Error& err);

// The agent verbs' entry: parses, links, runs the verb and returns its exit
// code. `joinURL` is empty for a local link (--cdp or --signal stdio).
int RunAgent(std::string_view verb, std::string_view joinURL, const std::vector<std::string>& args, int inFd,
             std::ostream& out, std::ostream& err);

}  // namespace zelk::cmd
