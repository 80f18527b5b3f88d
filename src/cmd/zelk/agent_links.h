// The links the agent verbs drive wendle's agent over: through the tray hub
// as this device (a join URL), through the wendle tab of a DevTools browser
// (--cdp), or with the signaling as JSON lines on standard input and output
// (--signal stdio). Each provider serves a node of its own that offers
// nothing, and hands out one usable link at a time.
//
//   auto links = MakeAgentLinks(ctx, io, status, flags);   // off the loop
//   auto link = (*links)->Next(ctx);                      // blocks
//   ... agent streams on *link ...
//   (*links)->Close();
//
// Thread-safety: a provider is used by one thread at a time (the verb's),
// off the event loop: Next and Close block. The node's subscribers and
// serving tasks reach it through its lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/link.h"
#include "base/context.h"
#include "base/result.h"
#include "cmd/zelk/agent_flags.h"

namespace zelk::cmd {

using StatusFunc = std::function<void(const std::string&)>;

class AgentLinks {
 public:
  virtual ~AgentLinks() = default;
  // The next usable link, or ctx's error, or a FatalError when no further
  // link can come.
  virtual base::Result<std::shared_ptr<agent::Link>> Next(const base::Context& ctx) = 0;
  // Ends everything the provider started. Idempotent.
  virtual void Close() = 0;
};

// The provider the flags ask for. `status` takes the retry lines of the
// remote provider ("<failure>; trying again in 1.1s"); `ctx` bounds the
// set-up (dialling the DevTools endpoint).
base::Result<std::unique_ptr<AgentLinks>> MakeAgentLinks(const base::Context& ctx, const AgentIO& io, StatusFunc status,
                                                         const AgentFlags& flags);

// How long one hub session may take to bring its link up.
inline constexpr std::chrono::seconds kRemoteLinkLimit{45};
// Links that came up and wait for the verb; more are dropped.
inline constexpr std::size_t kLinkQueueRoom = 8;

// The name a peer link's hello gives, trimmed; "wendle" when empty.
std::string PeerName(const link::Link& l);

}  // namespace zelk::cmd
