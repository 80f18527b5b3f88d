// watch and abort.
#include <algorithm>

#include <fmt/format.h>

#include "agent/errors.h"
#include "agent/render.h"
#include "agent/stream.h"
#include "cmd/zelk/agent_links.h"
#include "cmd/zelk/agent_verbs.h"
#include "cmd/zelk/startup.h"
#include "json/writer.h"
#include "loop/loop.h"

namespace zelk::cmd {

namespace {

// Caps the doubling of backoff_: waits go 1, 2, 4, 8, 16, 30, 30 s before Jitter.
constexpr auto kMaxBackoff = std::chrono::seconds(30);

// Keeps the tracker, renderer and backoff across links and reopened streams, so each reopen asks
// for events after the last one seen and a run of failures keeps backing off.
class Watcher {
 public:
  Watcher(const AgentIO& io, const AgentFlags& f) : io_(io), f_(f), r_(RendererOptions(io, f, true, true)) {
    // A --since value seeds the tracker, so even the first open resumes from it.
    if (!f.since.empty()) tracker_.Resume(f.since);
    noteLeftOut();
  }

  agent::Renderer& renderer() { return r_; }

  // Watches on one link until it is lost (nullopt: ask for a new link),
  // refused or interrupted (the exit code).
  std::optional<int> OnLink(const base::Context& ctx, const std::shared_ptr<agent::Link>& link) {
    r_.Statusf("watching {}", link->Name());
    for (;;) {
      base::Error err = once(ctx, link);
      // An interrupt ends watch with 0 whatever error the stream ended with, which is why ctx is
      // checked before err.
      if (ctx.Done()) return 0;
      if (base::Is(err, ErrOutputGone)) return kExitOutputGone;
      if (base::Is(err, agent::ErrRefused)) {
        io_.Err(fmt::format("zelk watch: {}\n", RefusedMessage(err)));
        return kExitRefused;
      }
      // A closed link means asking for a new link; an open one means only the stream ended, so the
      // same link is tried again after a wait.
      if (link->Done().Closed()) {
        r_.Statusf("lost the link to {}; reconnecting", link->Name());
        return std::nullopt;
      }
      // The stream ended while the link stays up: opened again, quietly.
      if (!Sleep(ctx)) return 0;
    }
  }

  // Waits the next backoff; false when ctx ended first.
  bool Sleep(const base::Context& ctx) {
    auto wait = Jitter(backoff_);
    // fresh_ is set only when a stream opened, so after an open the next two waits are both 1 s
    // and later ones double: 1, 1, 2, 4 s.
    if (!fresh_) backoff_ = std::min<std::chrono::nanoseconds>(backoff_ * 2, kMaxBackoff);
    fresh_ = false;
    ++attempt_;
    if (f_.json) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
      io_.Out(fmt::format("{{\"t\":\"reconnecting\",\"attempt\":{},\"wait\":{}}}\n", attempt_, ms));
    }
    return ctx.SleepFor(wait);
  }

 private:
  base::Error once(const base::Context& ctx, const std::shared_ptr<agent::Link>& link) {
    // Since comes from the tracker, so a reopened stream resumes after the newest event it kept.
    auto opened = loop::BlockOn(agent::Watch(ctx, link, tracker_.Since(), f_.thinking, false));
    if (!opened.ok()) return opened.error();
    agent::Stream& s = **opened;
    // Closes the stream on every return from once, error or not.
    struct Closer {
      agent::Stream& s;
      ~Closer() { s.Close(); }
    } closer{s};
    // A stream that opened resets the backoff and the attempt count, so a later reconnect starts
    // again at 1 s and attempt 1.
    fresh_ = true;
    backoff_ = std::chrono::seconds(1);
    attempt_ = 0;
    tracker_.Reconnected();
    if (f_.json) io_.Out(OpenedLine(s.Head, s.Gap, s.Busy) + "\n");
    if (s.Gap) r_.Notice("some events were missed");
    for (;;) {
      // A reader that falls behind on either output slows wendle's stream
      // (this stops reading it); one that went away ends the watch.
      if (!io_.WaitRoom(ctx)) return ctx.Err();
      // A failed output has room, so WaitRoom alone would not end the watch; OutGone does.
      if (io_.OutGone()) return ErrOutputGone;
      auto ev = loop::BlockOn(s.Next(ctx));
      if (!ev.ok()) return ev.error();
      auto shown = tracker_.Filter(*ev);
      // Checked after every event, even one the tracker keeps from being shown, so the notice
      // comes as soon as an id is left out.
      noteLeftOut();
      if (!shown) continue;
      if (f_.json) {
        io_.Out(shown->Line + "\n");
      } else {
        r_.Render(*shown);
      }
    }
  }

  // Says once that a reconnect cannot resume from the newest event.
  void noteLeftOut() {
    // toldLeftOut_ keeps the notice to one per watch, however many reconnects follow.
    if (!tracker_.LeftOut() || toldLeftOut_) return;
    toldLeftOut_ = true;
    r_.Notice(kIDLeftOut);
  }

  const AgentIO& io_;
  const AgentFlags& f_;
  agent::Renderer r_;
  agent::Tracker tracker_;
  bool toldLeftOut_ = false;
  std::chrono::nanoseconds backoff_ = std::chrono::seconds(1);
  bool fresh_ = false;
  int64_t attempt_ = 0;
};

}  // namespace

// Writes only "t" and "head" always; gap appears only when true and busy only when wendle gave it.
std::string OpenedLine(std::string_view head, bool gap, std::optional<bool> busy) {
  json::ObjectWriter w;
  w.Field("t", "opened").Field("head", head);
  if (gap) w.Field("gap", true);
  if (busy) w.Field("busy", *busy);
  // The head is wendle's: no control of it reaches a terminal.
  return agent::TerminalSafeJSON(w.Text());
}

int RunWatch(const base::Context& ctx, const AgentIO& io, const AgentFlags& f) {
  Watcher w(io, f);
  auto links = MakeAgentLinks(
      ctx, io, [&w](const std::string& line) { w.renderer().Status(line); }, f);
  // An interrupt during the set-up ends watch as it always does.
  if (ctx.Done()) return 0;
  if (!links.ok()) return AgentFail(io, "watch", links.error());
  // The renderer finishes before the links close, so everything it still holds is written out
  // while the links are open.
  struct Closer {
    Watcher& w;
    AgentLinks* links;
    ~Closer() {
      w.renderer().Finish();
      links->Close();
    }
  } closer{w, links->get()};

  for (;;) {
    auto link = (*links)->Next(ctx);
    if (ctx.Done()) return 0;
    if (!link.ok()) return AgentFail(io, "watch", link.error());
    // A link that is not allowed ends watch with the default refusal rather than a reconnect.
    if (!(*link)->Allowed()) {
      io.Err(fmt::format("zelk watch: {}\n", kDefaultRefusal));
      return kExitRefused;
    }
    if (auto code = w.OnLink(ctx, *link)) return *code;
    // After a lost link, the backoff wait comes before asking for a new one.
    if (!w.Sleep(ctx)) return 0;
  }
}

int RunAbort(const base::Context& ctx, const AgentIO& io, const AgentFlags& f) {
  auto links = MakeAgentLinks(
      ctx, io, [](const std::string&) {}, f);
  // Unlike watch, an interrupt makes abort end with kExitInterrupted.
  if (ctx.Done()) return kExitInterrupted;
  if (!links.ok()) return AgentFail(io, "abort", links.error());
  struct Closer {
    AgentLinks* links;
    ~Closer() { links->Close(); }
  } closer{links->get()};

  // sctx bounds both getting a link and the abort by kAgentSetupLimit; the ctx.Done checks after
  // each step tell an interrupt apart from that limit running out.
  auto [sctx, cancel] = base::WithTimeout(ctx, kAgentSetupLimit);
  auto link = (*links)->Next(sctx);
  if (ctx.Done()) return kExitInterrupted;
  if (!link.ok()) return SetupFailed(ctx, io, "abort", link.error());
  auto aborted = loop::BlockOn(agent::Abort(sctx, *link));
  if (ctx.Done()) return kExitInterrupted;
  if (!aborted.ok()) {
    if (base::Is(aborted.error(), agent::ErrRefused)) {
      io.Err(fmt::format("zelk abort: {}\n", RefusedMessage(aborted.error())));
      return kExitRefused;
    }
    return SetupFailed(ctx, io, "abort", aborted.error());
  }
  // The abort's result tells whether a run was stopped or none was running; both end with 0.
  io.Err(*aborted ? "zelk: aborted the run\n" : "zelk: nothing was running\n");
  return 0;
}

}  // namespace zelk::cmd
