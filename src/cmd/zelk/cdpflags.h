// The DevTools endpoint flag and dialing shared by the commands that drive a
// browser named on the command line.
//
// Thread-safety: SingleCDP is used by one thread (the flag parser's); the
// functions are reentrant.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <map>
#include <set>

#include "base/context.h"
#include "base/result.h"
#include "flag/flag.h"
#include "flow/run.h"
#include "loop/task.h"
#include "policy/hosts.h"
#include "policy/policy.h"

namespace zelk::devtools {
class Client;
}

namespace zelk::node {
class Node;
}

namespace zelk::caps::cdp {
class Registry;
}

namespace zelk::cmd {

// A flag that names one DevTools endpoint; a second use fails with
// "--cdp names one browser; use --cdp-extra for more".
class SingleCDP : public flag::Value {
 public:
  base::Error Set(std::string_view text) override;
  std::string String() const override { return value_; }
  std::string TypeName() const override { return "string"; }

  bool set() const { return set_; }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
  bool set_ = false;
};

// The DevTools address to dial for an endpoint argument: the argument
// trimmed when it holds "://", else the HTTP base that a bare port,
// host:port and the like stand for (or why the argument is refused).
base::Result<std::string> CDPTarget(std::string_view arg);

struct DialedCDP {
  std::shared_ptr<devtools::Client> client;
  std::string address;  // what was dialled
};

// Dials the endpoint an argument names (CDPTarget, then devtools::Dial).
loop::Task<base::Result<DialedCDP>> DialCDP(base::Context ctx, std::string arg);

// The debugging ports of endpoint arguments, in order: the port given, else
// 80 for http and ws, 443 for https and wss. Empty and refused arguments
// are skipped.
std::vector<int> CDPPorts(const std::vector<std::string>& args);

using LineFunc = std::function<void(const std::string&)>;

// The browser registry of a run: the accepted page origins protected, the
// policy fencing each browser's endpoints off from the page's network
// streams (on add, within 10 s; refreshed after each liveness check, within
// 2 s), then `host` (when not empty) added as wendle's browser and each of
// `extras` in turn, each within 10 s. A browser without a browser session
// is left out with a notice ("wendle can't drive this browser through
// zelk: ..."); any other failure is "browser <address>: <cause>".
loop::Task<base::Result<std::shared_ptr<caps::cdp::Registry>>> CDPBrowsers(
    base::Context ctx, std::string host, std::vector<std::string> extras, policy::Policy pol,
    std::shared_ptr<const policy::Hosts> hosts, std::vector<std::string> origins, LineFunc logf, LineFunc notice);

// The address the registry is given for a run browser: its DevTools
// address, else its websocket.
std::string RegistryAddress(const flow::Browser& b);

// The run's browsers against the registry: each one the registry took, by
// registry id, and the ids of those it did not (reported gone with the
// reason "no-browser-session").
struct BrowserIDs {
  std::map<std::string, std::string> byRegistryID;
  std::set<std::string> unlisted;

  // The run ids of the browsers the registry lists now.
  std::set<std::string> Live(const caps::cdp::Registry& registry) const;
};
BrowserIDs MapBrowsers(const caps::cdp::Registry& registry, const std::vector<flow::Browser>& browsers);

// Offers `cdp` on the node and watches the browsers every 2 s until `ctx`
// ends, when the registry lists any; else does nothing. The watch keeps the
// registry alive.
void ServeBrowsers(const base::Context& ctx, node::Node& node, const std::shared_ptr<caps::cdp::Registry>& registry);

}  // namespace zelk::cmd
