// The "resolve" stream kind: name lookups for the page.
//
// The page opens a stream with {"kind":"resolve","name":...,"family":0|4|6};
// the handler answers OPENED with {"addresses":[...],"ttl":30}, the
// addresses of the name on which the network policy allows at least one
// port, and then sends END. No data flows on the stream. Lookups go through
// the policy resolver (hosts file first, then the system resolver on the
// worker pool) and are given 30 s; a time-out resets the stream with
// "ETIMEDOUT: <error>", any other failure answers an empty list. A stream
// that finishes during the lookup abandons it.
//
// Thread-safety: the handler serves each stream on the task the link gives
// it and may run for many streams at once; nothing is shared between them
// but the read-only resolver.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "link/link.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "policy/netip.h"
#include "policy/resolver.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::resolve {

using LogFunc = std::function<void(const std::string& line)>;

// How long one lookup may take.
inline constexpr std::chrono::seconds kLookupTimeout{30};
// The "ttl" of every answer, in seconds.
inline constexpr int kTTL = 30;
// The text a refused OPEN is reset with, after "EPROTO: ".
inline constexpr std::string_view kBadOpen = "resolve OPEN needs a name and a family of 0, 4 or 6";

// Serves "resolve" streams through the node's resolver and log under the
// capability "net" (advertised once, shared with tcp), their lookups timed
// on the node's clock. Call before the node serves.
void Register(node::Node& node);

// The stream handler over `resolver`; a missing `log` logs nothing. The
// lookup limit is measured on `clock` (null: the steady clock).
link::Handler Handler(policy::Resolver resolver, LogFunc log, std::shared_ptr<loop::Clock> clock = nullptr);
// As Handler with another lookup limit; for tests of the limit.
link::Handler HandlerWithTimeout(policy::Resolver resolver, LogFunc log, std::chrono::nanoseconds timeout,
                                 std::shared_ptr<loop::Clock> clock = nullptr);

// The page's OPEN: the name with white space stripped from both ends, and
// the family (0 any, 4, 6).
struct Open {
  std::string name;
  int family = 0;
};

// Decodes an OPEN payload: a JSON object whose "name" is a text and
// "family" a whole number (either may be missing or null; a missing family
// is 0); other keys are ignored. Fails with kBadOpen on anything else, an
// empty stripped name or a family other than 0, 4 and 6.
base::Result<Open> DecodeOpen(std::string_view payload);

// The allowed addresses of `name` for `family`, each once, IPv4-mapped ones
// as IPv4. An IP literal (brackets around it ignored, a zone allowed) is
// judged by the policy without a lookup; anything else goes to
// resolver->AsyncLookupNetIP under `ctx`, whose failure is returned.
loop::Task<base::Result<std::vector<policy::Addr>>> Lookup(base::Context ctx,
                                                           std::shared_ptr<const policy::Resolver> resolver,
                                                           std::string name, int family);

// Whether a lookup failure is a time-out: a name-resolution error that
// reports one (and not a missing name), a passed context deadline, or a
// passed I/O deadline ("i/o timeout"), anywhere in the wrap chain.
bool IsTimeout(const base::Error& err);

// The OPENED payload for `addrs`.
std::string EncodeOpened(const std::vector<policy::Addr>& addrs);

}  // namespace zelk::caps::resolve
