// The five agent verbs, each run on the verb's own thread (off the event
// loop) with the interrupt context, its streams and its parsed flags; each
// returns the exit code and closes everything it started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/render.h"
#include "agent/stream.h"
#include "base/context.h"
#include "base/result.h"
#include "cmd/zelk/agent_flags.h"
#include "cmd/zelk/agent_links.h"

namespace zelk::cmd {

int RunPrompt(const base::Context& ctx, const AgentIO& io, const AgentFlags& f);
int RunWait(const base::Context& ctx, const AgentIO& io, const AgentFlags& f);
int RunWatch(const base::Context& ctx, const AgentIO& io, const AgentFlags& f);
int RunAbort(const base::Context& ctx, const AgentIO& io, const AgentFlags& f);
int RunAgents(const base::Context& ctx, const AgentIO& io, const AgentFlags& f);

// The notice of a watch that cannot resume from its newest event: its id
// is too long to send back (agent::Tracker::LeftOut).
inline constexpr std::string_view kIDLeftOut =
    "an event id was too long to resume from; a reconnect starts from an earlier event";

// Standard output's reader went away (a verb ends with kExitOutputGone).
inline const base::Error ErrOutputGone = base::Error::New("standard output was closed");

// watch's JSON line for a stream that opened: "t" "opened", "head" always,
// "gap" only when true, "busy" when wendle said; safe for a terminal.
std::string OpenedLine(std::string_view head, bool gap, std::optional<bool> busy);

// The renderer's options for a verb: the styles of its two outputs, its
// --thinking, and whether user lines and run ends are drawn.
agent::RenderOptions RendererOptions(const AgentIO& io, const AgentFlags& f, bool users, bool runs);

// Where agents gets its links; replaceable (MakeAgentLinks by default).
using LinksProvider = std::function<base::Result<std::unique_ptr<AgentLinks>>(
    const base::Context& ctx, const AgentIO& io, StatusFunc status, const AgentFlags& flags)>;
extern LinksProvider agentsLinks;

// How a settle watch ended.
enum class Settled {
  kQuiet = 0,     // wendle was not busy and nothing came for the quiet time
  kDeadline = 1,  // the deadline passed
  kContext = 2,   // the verb's context ended
  kEnd = 3,       // the stream ended or failed
  kGone = 4,      // the event function said stop: standard output is gone
};

// Reads `stream` until wendle has been idle for `quiet` with nothing
// arriving, `deadline` (when given) or `ctx` ends, or the stream does;
// hands every event to `onEvent`, which returns whether to go on. Busy
// starts from the stream's opening reply (busy when it said nothing) and
// follows "busy" events. The stream is closed on return. With kEnd, the
// stream's failure goes to `ended` when given.
Settled Settle(const base::Context& ctx, const base::Context* deadline, std::chrono::nanoseconds quiet,
               agent::Stream& stream, const std::function<bool(const agent::Event&)>& onEvent,
               base::Error* ended = nullptr);

}  // namespace zelk::cmd
