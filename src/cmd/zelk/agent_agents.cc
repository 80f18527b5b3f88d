// The agents command: wendle's agents as a table or as JSON lines, once or
// each time they change.
#include <algorithm>

#include <fmt/format.h>

#include "agent/errors.h"
#include "agent/inventory.h"
#include "agent/render.h"
#include "base/text.h"
#include "cmd/zelk/agent_links.h"
#include "cmd/zelk/agent_verbs.h"
#include "cmd/zelk/startup.h"
#include "json/writer.h"
#include "loop/clock.h"
#include "loop/loop.h"

namespace zelk::cmd {

// Prints wendle's agent inventory once, or keeps printing it each time it changes, as tables on
// standard output or as JSON lines. RunAgents gets a source of links from agentsLinks, then hands
// it to AgentsOnce or AgentsWatch. Both send each snapshot through one Printer, which tracks how
// many snapshots it has printed. In watch mode, AgentsWatcher opens an inventory stream on each
// link and reopens it after a backoff until ctx ends, output goes away, wendle refuses, or the
// link closes. When the link closes, AgentsWatch asks for the next link. agentsLinks is a
// variable, so the source of links can be replaced.
LinksProvider agentsLinks = MakeAgentLinks;

namespace {

constexpr auto kMaxBackoff = std::chrono::seconds(30);

class Printer {
 public:
  // styled_ is fixed when the Printer is built, from whether standard output is a terminal.
  Printer(const AgentIO& io, const AgentFlags& f) : io_(io), f_(f), styled_(DetectStyle(io.outFd, false).tty) {}

  void Status(const std::string& line) { io_.Err("zelk: " + line + "\n"); }

  // False when the snapshot could not be written whole: ctx ended or
  // standard output went away.
  bool Print(const base::Context& ctx, const agent::Snapshot& snap) {
    // One time is taken per snapshot, so every piece of a table shares the same "now".
    auto now = loop::Wall(io_.clock);
    ++printed_;
    if (f_.json) {
      io_.Out(agent::InventoryLine(1, now, snap) + "\n");
      return true;
    }
    std::string text;
    if (f_.watch && styled_) {
      // In a terminal, a watch moves the cursor home and clears the screen before each snapshot.
      // Otherwise every snapshot after the first is set apart by one empty line.
      text = "\x1b[H\x1b[2J";
    } else if (printed_ > 1) {
      text = "\n";
    }
    // A table of many agents goes out piece by piece, each after the last
    // found room.
    return agent::WriteInventory(now, snap, [&](std::string piece) {
      // The exchange empties text, so the screen clear or separator goes out only with the first
      // piece.
      io_.Out(std::exchange(text, std::string()) + piece);
      return io_.WaitRoom(ctx) && !io_.OutGone();
    });
  }

  void Reconnecting(int64_t attempt, std::chrono::nanoseconds wait) {
    if (!f_.json) return;
    // retryAt is the wall time plus the wait, and wait is given in whole milliseconds. For
    // example, a 1.5 s wait gives "wait":1500.
    auto at = loop::Wall(io_.clock) + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
    io_.Out(fmt::format("{{\"schema\":1,\"event\":\"reconnecting\",\"attempt\":{},\"retryAt\":{},\"wait\":{}}}\n",
                        attempt, json::Quote(base::FormatRFC3339Nano(at)),
                        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  }

  // Only for an inventory wendle cannot give now.
  void Unavailable(const base::Error& err) {
    // Any other error prints nothing here; the caller has already handled refusals and gone
    // output.
    const auto* u = base::As<agent::UnavailableError>(err);
    if (!u) return;
    if (f_.json) {
      // wendle's message: no control of it reaches a terminal.
      io_.Out(agent::TerminalSafeJSON(fmt::format(R"({{"schema":1,"event":"error","message":{},"retryable":true}})",
                                                  json::Quote(u->Message()))) +
              "\n");
    } else {
      Status(fmt::format("{}; trying again", agent::OneLineFull(u->Message())));
    }
  }

 private:
  const AgentIO& io_;
  const AgentFlags& f_;
  bool styled_;
  int64_t printed_ = 0;
};

// The two failures that end agents at once; nullopt for any other.
std::optional<int> AgentsRefused(const AgentIO& io, const base::Error& err) {
  // ErrNoInventory is reported through AgentFail. ErrRefused prints the refusal message and ends
  // with kExitRefused.
  if (base::Is(err, agent::ErrNoInventory)) return AgentFail(io, "agents", err);
  if (base::Is(err, agent::ErrRefused)) {
    io.Err(fmt::format("zelk agents: {}\n", RefusedMessage(err)));
    return kExitRefused;
  }
  return std::nullopt;
}

int AgentsOnce(const base::Context& ctx, const AgentIO& io, AgentLinks& links, Printer& p) {
  // sctx bounds both getting a link and opening the inventory by kAgentSetupLimit. ctx is checked
  // separately, so an interrupt maps to kExitInterrupted instead of a set-up failure.
  auto [sctx, cancel] = base::WithTimeout(ctx, kAgentSetupLimit);
  auto link = links.Next(sctx);
  if (ctx.Done()) return kExitInterrupted;
  if (!link.ok()) return SetupFailed(ctx, io, "agents", link.error());
  auto inv = loop::BlockOn(agent::Inventory(sctx, *link, false));
  if (ctx.Done()) {
    // An inventory that arrived just as ctx ended is still closed before returning.
    if (inv.ok()) (*inv)->Close();
    return kExitInterrupted;
  }
  if (!inv.ok()) {
    if (auto code = AgentsRefused(io, inv.error())) return *code;
    return SetupFailed(ctx, io, "agents", inv.error());
  }
  (*inv)->Close();
  // The one-shot inventory is closed before printing. Only its first snapshot is used.
  if (!p.Print(ctx, (*inv)->First)) return ctx.Done() ? kExitInterrupted : kExitOutputGone;
  return 0;
}

class AgentsWatcher {
 public:
  AgentsWatcher(const AgentIO& io, Printer& p) : io_(io), p_(p) {}

  // Returns an exit code to end the command, or nullopt when the link itself closed and the caller
  // should get the next one. While the link stays up, the stream is reopened on it after each
  // Sleep.
  std::optional<int> OnLink(const base::Context& ctx, const std::shared_ptr<agent::Link>& link) {
    for (;;) {
      base::Error err = once(ctx, link);
      if (ctx.Done()) return 0;
      if (base::Is(err, ErrOutputGone)) return kExitOutputGone;
      if (auto code = AgentsRefused(io_, err)) return *code;
      p_.Unavailable(err);
      if (link->Done().Closed()) {
        p_.Status(fmt::format("lost the link to {}; reconnecting", link->Name()));
        return std::nullopt;
      }
      if (!Sleep(ctx)) return 0;
    }
  }

  bool Sleep(const base::Context& ctx) {
    // The wait is taken from backoff_ before any doubling. After a stream has opened, the first
    // retry waits about 1 s and backoff_ stays 1 s. Later failures without an open stream wait
    // about 1 s, then 2 s, 4 s, and so on up to 30 s.
    auto wait = Jitter(backoff_);
    if (!fresh_) backoff_ = std::min<std::chrono::nanoseconds>(backoff_ * 2, kMaxBackoff);
    fresh_ = false;
    // attempt_ counts the retries since the last stream opened, starting at 1.
    ++attempt_;
    p_.Reconnecting(attempt_, wait);
    return ctx.SleepFor(wait);
  }

 private:
  base::Error once(const base::Context& ctx, const std::shared_ptr<agent::Link>& link) {
    auto inv = loop::BlockOn(agent::Inventory(ctx, link, true));
    if (!inv.ok()) return inv.error();
    agent::InventoryStream& s = **inv;
    // Closer closes the stream on every return path of once.
    struct Closer {
      agent::InventoryStream& s;
      ~Closer() { s.Close(); }
    } closer{s};
    // A stream that opened resets the backoff, so the next failure retries quickly again.
    fresh_ = true;
    backoff_ = std::chrono::seconds(1);
    attempt_ = 0;
    if (!p_.Print(ctx, s.First)) return ctx.Done() ? ctx.Err() : ErrOutputGone;
    for (;;) {
      // A reader that falls behind slows wendle's stream; one that went
      // away ends the command.
      if (!io_.WaitRoom(ctx)) return ctx.Err();
      // Standard output is checked for room and presence before each read. A reader that stops
      // reading therefore stops zelk from taking more of wendle's stream.
      if (io_.OutGone()) return ErrOutputGone;
      auto snap = loop::BlockOn(s.Next(ctx));
      if (!snap.ok()) return snap.error();
      if (!p_.Print(ctx, *snap)) return ctx.Done() ? ctx.Err() : ErrOutputGone;
    }
  }

  const AgentIO& io_;
  Printer& p_;
  std::chrono::nanoseconds backoff_ = std::chrono::seconds(1);
  bool fresh_ = false;
  int64_t attempt_ = 0;
};

int AgentsWatch(const base::Context& ctx, const AgentIO& io, AgentLinks& links, Printer& p) {
  AgentsWatcher w(io, p);
  for (;;) {
    auto link = links.Next(ctx);
    if (ctx.Done()) return 0;
    if (!link.ok()) return AgentFail(io, "agents", link.error());
    // A link that does not allow control ends the watch at once with kExitRefused.
    if (!(*link)->Allowed()) {
      io.Err(fmt::format("zelk agents: {}\n", kDefaultRefusal));
      return kExitRefused;
    }
    p.Status(fmt::format("watching {}", (*link)->Name()));
    if (auto code = w.OnLink(ctx, *link)) return *code;
    // When a link is lost, the watcher waits with the same backoff before asking for another.
    if (!w.Sleep(ctx)) return 0;
  }
}

}  // namespace

int RunAgents(const base::Context& ctx, const AgentIO& io, const AgentFlags& f) {
  Printer p(io, f);
  // The callback sends set-up status lines through the Printer's "zelk: " prefix on standard
  // error.
  auto links = agentsLinks(
      ctx, io, [&p](const std::string& line) { p.Status(line); }, f);
  // An interrupt during the set-up: as one at any other time.
  if (ctx.Done()) return f.watch ? 0 : kExitInterrupted;
  if (!links.ok()) return AgentFail(io, "agents", links.error());
  struct Closer {
    AgentLinks* links;
    ~Closer() { links->Close(); }
  } closer{links->get()};
  return f.watch ? AgentsWatch(ctx, io, **links, p) : AgentsOnce(ctx, io, **links, p);
}

}  // namespace zelk::cmd
