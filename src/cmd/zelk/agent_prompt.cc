// prompt and wait, and the settler both rest on.
#include <fmt/format.h>

#include "agent/errors.h"
#include "agent/render.h"
#include "agent/stream.h"
#include "base/text.h"
#include "cmd/zelk/agent_links.h"
#include "cmd/zelk/agent_verbs.h"
#include "loop/loop.h"

namespace zelk::cmd {

namespace {

// Bounds the abort that an interrupt sends under --abort-on-interrupt; it runs under a fresh
// background context, so only this limit stops a slow abort.
constexpr auto kAbortLimit = std::chrono::seconds(5);
constexpr std::string_view kLostRunGoesOn = "lost the link to wendle; the run goes on there";
constexpr std::string_view kBusyNotSent = "wendle is busy, so the prompt wasn't sent (leave out --reject to queue it)";

// The status function given to MakeAgentLinks by prompt and wait, so the remote provider's retry
// lines are never shown.
void Discard(const std::string&) {}

// Closes a provider on every way out.
struct LinksCloser {
  // Must point at a live provider for the closer's whole scope; Close is idempotent, so an earlier
  // explicit Close does no harm.
  AgentLinks* links;
  ~LinksCloser() { links->Close(); }
};

struct PromptResult {
  int code = 0;
  std::string msg;
};

// Turns a run's "end" event into the exit code and message. "stop" gives 0 and no message,
// "aborted" gives 1, and any other reason gives 1 with wendle's message appended when it has one
// on a line: reason "error" with message "quota" gives {1, "the run failed: quota"}.
PromptResult PromptEnd(const agent::Event& end) {
  if (end.Reason == "stop") return {0, ""};
  if (end.Reason == "aborted") return {1, "the run was aborted"};
  std::string msg = "the run failed";
  if (std::string m = agent::OneLineFull(end.Message); !m.empty()) msg += ": " + m;
  return {1, msg};
}

// A stream that failed while its link stays up (wendle reset it, or this
// side did: a frame or a line too long) lost only that stream.
std::string StreamFailed(const base::Error& err) {
  return fmt::format("wendle's stream failed: {}; the run goes on there", ErrorText(err));
}

// Checks in order: busy first, then a clean end of stream, then whether the link is still up. An
// EOF is never reported as a lost link, and a failure on a live link is reported as a stream
// failure.
PromptResult PromptStreamError(const base::Error& err, const agent::Link& link) {
  if (base::Is(err, agent::ErrBusy)) return {1, std::string(kBusyNotSent)};
  if (base::Is(err, base::ErrEOF)) return {1, "wendle ended the stream before the run ended"};
  if (!link.Lost()) return {1, StreamFailed(err)};
  return {1, std::string(kLostRunGoesOn)};
}

// Refusal gets its own exit code; busy and every other failure exit 1 with a line on standard
// error.
int PromptOpenFailed(const AgentIO& io, const base::Error& err) {
  if (base::Is(err, agent::ErrRefused)) {
    io.Err(fmt::format("zelk prompt: {}\n", RefusedMessage(err)));
    return kExitRefused;
  }
  if (base::Is(err, agent::ErrBusy)) {
    io.Err(fmt::format("zelk prompt: {}\n", kBusyNotSent));
    return 1;
  }
  io.Err(fmt::format("zelk prompt: {}\n", ErrorText(err)));
  return 1;
}

// What an interrupt does to prompt: the run goes on in wendle unless
// --abort-on-interrupt asks to abort it.
int InterruptPrompt(const AgentIO& io, const std::shared_ptr<agent::Link>& link, const AgentFlags& f) {
  // Both paths give kExitInterrupted; whether the abort worked is only reported on standard error.
  if (!f.abortOnInterrupt) return kExitInterrupted;
  // A fresh context: the verb's has ended.
  auto [actx, cancel] = base::WithTimeout(base::Context::Background(), kAbortLimit);
  auto aborted = loop::BlockOn(agent::Abort(actx, link));
  if (aborted.ok()) {
    io.Err("zelk prompt: aborted the run\n");
  } else {
    io.Err(fmt::format("zelk prompt: could not abort the run: {}\n", ErrorText(aborted.error())));
  }
  return kExitInterrupted;
}

// Whether wendle reports busy state: -1 to go on, or the exit code.
int ProbeBusy(const base::Context& ctx, const AgentIO& io, const std::shared_ptr<agent::Link>& link) {
  // Opens a watch only to read its first busy report, then closes it. The context is checked
  // first, so an interrupt wins even when the watch opened, and that stream is still closed. Only
  // a stream that carries Busy lets prompt go on with --settle.
  auto w = loop::BlockOn(agent::Watch(ctx, link, "", false, true));
  if (ctx.Done()) {
    if (w.ok()) (*w)->Close();
    return kExitInterrupted;
  }
  if (!w.ok()) return PromptOpenFailed(io, w.error());
  bool reports = (*w)->Busy.has_value();
  (*w)->Close();
  if (reports) return -1;
  io.Err(fmt::format("zelk prompt: {}\n", agent::ErrNoIdleReport.Text()));
  return 1;
}

// The prompt stream until its "end", a failure or an interrupt.
int StreamPrompt(const base::Context& ctx, const AgentIO& io, agent::Renderer& r,
                 const std::shared_ptr<agent::Link>& link, agent::Stream& s, agent::Tracker& tracker,
                 const AgentFlags& f) {
  // result stays {0, ""} until the loop breaks; only the "end" event, a failure or a gone reader
  // sets it.
  PromptResult result;
  bool interrupted = false;
  for (;;) {
    // A reader that falls behind on either output slows wendle's stream
    // (this stops reading it); one that went away ends the verb.
    if (!io.WaitRoom(ctx)) {
      // WaitRoom returning false is taken as the context ending, so it takes the interrupt path.
      interrupted = true;
      break;
    }
    if (io.OutGone()) {
      result = {kExitOutputGone, ""};
      break;
    }
    // Blocks until wendle's next event or ctx ends. When ctx is done, the error comes from the
    // interrupt and not from wendle, so it is not classified.
    auto ev = loop::BlockOn(s.Next(ctx));
    if (!ev.ok()) {
      if (ctx.Done()) {
        interrupted = true;
      } else {
        result = PromptStreamError(ev.error(), *link);
      }
      break;
    }
    // Every event of the prompt is shown; the tracker only learns what was.
    (void)tracker.Filter(*ev);
    // In JSON mode the line is written before the "end" check, so the end event itself is printed;
    // the renderer never sees "end" and is closed by Finish below.
    if (f.json) io.Out(ev->Line + "\n");
    if (ev->T == "end") {
      result = PromptEnd(*ev);
      break;
    }
    if (!f.json) r.Render(*ev);
  }
  // The stream is closed before any abort is sent, so no more events are read while
  // InterruptPrompt blocks.
  if (interrupted) {
    s.Close();
    if (!f.json) r.Finish();
    return InterruptPrompt(io, link, f);
  }
  // A reader that went away leaves the run going in wendle, as an
  // interrupt does; there is nobody to tell.
  if (result.code == kExitOutputGone) {
    s.Close();
    return result.code;
  }
  // Finish runs only on the normal paths; a gone reader skips it because nothing can be written.
  if (!f.json) r.Finish();
  if (!result.msg.empty()) io.Err(fmt::format("zelk prompt: {}\n", result.msg));
  return result.code;
}

// After the run: watching until wendle has nothing left to do.
int SettlePrompt(const base::Context& ctx, const AgentIO& io, agent::Renderer& r,
                 const std::shared_ptr<agent::Link>& link, agent::Tracker& tracker, const AgentFlags& f) {
  // Marks the tracker as reconnecting so that Since gives the point to resume from, and LeftOut
  // tells whether an event id was too long to send back.
  tracker.Reconnected();
  if (tracker.LeftOut() && !f.json) r.Notice(kIDLeftOut);
  auto w = loop::BlockOn(agent::Watch(ctx, link, tracker.Since(), f.thinking, true));
  if (ctx.Done()) {
    if (w.ok()) (*w)->Close();
    return InterruptPrompt(io, link, f);
  }
  // Any failure to reopen a watch after the run is reported as a lost link, with exit 1.
  if (!w.ok()) {
    io.Err(fmt::format("zelk prompt: {}\n", kLostRunGoesOn));
    return 1;
  }
  agent::Stream& s = **w;
  // Without a busy report the quiet time can never start, so settling is refused.
  if (!s.Busy.has_value()) {
    s.Close();
    io.Err(fmt::format("zelk prompt: {}\n", agent::ErrNoIdleReport.Text()));
    return 1;
  }
  if (s.Gap && !f.json) r.Notice("some events were missed");
  base::Error ended;
  // No deadline is passed here, so only an interrupt, quiet, a gone reader or the stream's end
  // ends the settle.
  Settled outcome = Settle(
      ctx, nullptr, f.quiet, s,
      [&](const agent::Event& ev) {
        if (auto shown = tracker.Filter(ev)) {
          if (f.json) {
            io.Out(shown->Line + "\n");
          } else {
            r.Render(*shown);
          }
        }
        // An interrupt while waiting ends the next read.
        (void)io.WaitRoom(ctx);
        // Returning false ends Settle with kGone, which returns before Finish so nothing more is
        // written.
        return !io.OutGone();
      },
      &ended);
  if (outcome == Settled::kGone) return kExitOutputGone;
  if (!f.json) r.Finish();
  switch (outcome) {
    case Settled::kQuiet:
      if (f.json) io.Out("{\"t\":\"settled\"}\n");
      return 0;
    case Settled::kContext:
    case Settled::kDeadline:
      return InterruptPrompt(io, link, f);
    case Settled::kEnd:
    case Settled::kGone:
      break;
  }
  // ended is set only when the stream ended with an error. A failure other than EOF on a link that
  // is still up is a stream failure; everything else is a lost link.
  if (ended && !base::Is(ended, base::ErrEOF) && !link->Lost()) {
    io.Err(fmt::format("zelk prompt: {}\n", StreamFailed(ended)));
    return 1;
  }
  io.Err(fmt::format("zelk prompt: {}\n", kLostRunGoesOn));
  return 1;
}

}  // namespace

// Follows the stream until wendle has been not busy for `quiet` with no event, or until the stream
// ends, ctx or the deadline ends, or onEvent returns false. Closer closes the stream on every
// return.
Settled Settle(const base::Context& ctx, const base::Context* deadline, std::chrono::nanoseconds quiet,
               agent::Stream& stream, const std::function<bool(const agent::Event&)>& onEvent, base::Error* ended) {
  struct Closer {
    agent::Stream& s;
    ~Closer() { s.Close(); }
  } closer{stream};
  // A stream with no busy report counts as busy, so no quiet timer starts until a "busy" event
  // says otherwise.
  bool busy = stream.Busy.value_or(true);
  // The quiet timer hangs under the deadline when there is one, so the deadline still bounds each
  // wait.
  const base::Context& parent = deadline ? *deadline : ctx;
  for (;;) {
    // The quiet time is only counted while wendle is not busy; every event
    // starts it again.
    std::optional<std::pair<base::Context, base::Canceler>> timer;
    if (!busy) timer.emplace(base::WithTimeout(parent, quiet));
    const base::Context& waitCtx = timer ? timer->first : parent;
    auto ev = loop::BlockOn(stream.Next(waitCtx));
    // When ctx ends, the deadline and the timer both derive from it, and when the deadline ends
    // the timer ends too. So the order ctx, deadline, quiet is needed, or an interrupt or deadline
    // would read as quiet. Example: quiet 2s, busy false, no event for 2s: only waitCtx is done,
    // so the result is kQuiet.
    if (!ev.ok()) {
      if (ctx.Done()) return Settled::kContext;
      if (deadline && deadline->Done()) return Settled::kDeadline;
      if (waitCtx.Done()) return Settled::kQuiet;
      if (ended) *ended = ev.error();
      return Settled::kEnd;
    }
    // A new timer is made on each pass, so any event, busy or not, restarts the quiet count.
    if (ev->T == "busy") busy = ev->Busy;
    if (!onEvent(*ev)) return Settled::kGone;
  }
}

int RunPrompt(const base::Context& ctx, const AgentIO& io, const AgentFlags& f) {
  auto text = ReadTextArg(ctx, f.args, io.inFd);
  // An interrupt while the prompt text is read ends with kExitInterrupted and no message, before
  // any read error is reported.
  if (ctx.Done()) return kExitInterrupted;
  if (!text.ok()) {
    io.Err(fmt::format("zelk prompt: {}\n", ErrorText(text.error())));
    return 2;
  }
  if (auto bad = agent::CheckPrompt(*text)) {
    io.Err(fmt::format("zelk prompt: {}\n", bad.Text()));
    return 2;
  }
  agent::Renderer r(RendererOptions(io, f, false, false));

  auto links = MakeAgentLinks(ctx, io, Discard, f);
  if (ctx.Done()) return kExitInterrupted;
  if (!links.ok()) return AgentFail(io, "prompt", links.error());
  LinksCloser closer{links->get()};

  std::shared_ptr<agent::Link> link;
  {
    // The setup limit nests under ctx; ctx is checked first so an interrupt is told apart from a
    // setup timeout.
    auto [sctx, cancel] = base::WithTimeout(ctx, kAgentSetupLimit);
    auto next = (*links)->Next(sctx);
    if (ctx.Done()) return kExitInterrupted;
    if (!next.ok()) return SetupFailed(ctx, io, "prompt", next.error());
    link = *next;
  }
  if (!link->Allowed()) {
    io.Err(fmt::format("zelk prompt: {}\n", kDefaultRefusal));
    return kExitRefused;
  }
  if (f.settle) {
    if (int code = ProbeBusy(ctx, io, link); code != -1) return code;
  }
  // --steer wins over --reject; with neither, a busy wendle gets the prompt as a follow-up.
  std::string whenBusy(f.steer ? agent::kSteer : f.reject ? agent::kReject : agent::kFollowUp);
  auto s = loop::BlockOn(agent::Prompt(ctx, link, *text, whenBusy, f.thinking));
  if (ctx.Done()) {
    if (s.ok()) (*s)->Close();
    return kExitInterrupted;
  }
  if (!s.ok()) return PromptOpenFailed(io, s.error());

  agent::Tracker tracker;
  int code = StreamPrompt(ctx, io, r, link, **s, tracker, f);
  // Settling follows only a run that ended with code 0.
  if (code != 0 || !f.settle) return code;
  return SettlePrompt(ctx, io, r, link, tracker, f);
}

int RunWait(const base::Context& ctx, const AgentIO& io, const AgentFlags& f) {
  std::optional<std::pair<base::Context, base::Canceler>> limited;
  // A timeout of zero or less means no limit, and waitCtx is then ctx itself.
  if (f.timeout > std::chrono::nanoseconds(0)) limited.emplace(base::WithTimeout(ctx, f.timeout));
  const base::Context& waitCtx = limited ? limited->first : ctx;
  auto timedOut = [&] {
    io.Err(fmt::format("zelk wait: wendle didn't settle within {}\n", base::FormatDuration(f.timeout)));
    return kExitTimedOut;
  };

  auto links = MakeAgentLinks(ctx, io, Discard, f);
  if (ctx.Done()) return kExitInterrupted;
  if (!links.ok()) return AgentFail(io, "wait", links.error());
  LinksCloser closer{links->get()};

  std::shared_ptr<agent::Link> link;
  {
    // The setup limit nests under the wait's timeout, so --timeout also bounds reaching wendle.
    // ctx is checked before waitCtx because waitCtx derives from ctx.
    auto [sctx, cancel] = base::WithTimeout(waitCtx, kAgentSetupLimit);
    auto next = (*links)->Next(sctx);
    if (ctx.Done()) return kExitInterrupted;
    if (waitCtx.Done()) return timedOut();
    if (!next.ok()) return SetupFailed(waitCtx, io, "wait", next.error());
    link = *next;
  }
  if (!link->Allowed()) {
    io.Err(fmt::format("zelk wait: {}\n", kDefaultRefusal));
    return kExitRefused;
  }

  auto w = loop::BlockOn(agent::Watch(waitCtx, link, "", false, true));
  if (ctx.Done() || waitCtx.Done()) {
    if (w.ok()) (*w)->Close();
    return ctx.Done() ? kExitInterrupted : timedOut();
  }
  if (!w.ok()) {
    if (base::Is(w.error(), agent::ErrRefused)) {
      io.Err(fmt::format("zelk wait: {}\n", RefusedMessage(w.error())));
      return kExitRefused;
    }
    return AgentFail(io, "wait", w.error());
  }
  if (!(*w)->Busy.has_value()) {
    (*w)->Close();
    return AgentFail(io, "wait", agent::ErrNoIdleReport);
  }

  base::Error ended;
  Settled outcome = Settle(
      ctx, limited ? &limited->first : nullptr, f.quiet, **w,
      [&](const agent::Event& ev) {
        // Without --json no event is printed; only the final idle line or failure is reported.
        if (!f.json) return true;
        io.Out(ev.Line + "\n");
        (void)io.WaitRoom(ctx);
        return !io.OutGone();
      },
      &ended);
  switch (outcome) {
    case Settled::kGone:
      return kExitOutputGone;
    case Settled::kQuiet:
      if (f.json) io.Out("{\"t\":\"settled\"}\n");
      io.Err("zelk: wendle is idle\n");
      return 0;
    case Settled::kDeadline:
      // The deadline derives from ctx, so an interrupt can also show up here and is checked first.
      return ctx.Done() ? kExitInterrupted : timedOut();
    case Settled::kContext:
      return kExitInterrupted;
    case Settled::kEnd:
      break;
  }
  // As with prompt: only a lost link is said to be lost.
  if (ended && !base::Is(ended, base::ErrEOF) && !link->Lost()) {
    io.Err(fmt::format("zelk wait: wendle's stream failed before it settled: {}\n", ErrorText(ended)));
    return 1;
  }
  io.Err("zelk wait: lost the link to wendle before it settled\n");
  return 1;
}

}  // namespace zelk::cmd
