// The flow run: the default run once its browsers are chosen. It launches
// or attaches to each chosen browser (the first row hosts the wendle page,
// the others go along as extra browsers), keeps one DevTools connection to
// the host, makes sure a wendle tab is open there, serves the link in
// serving cycles (a new node, policy and capabilities each time) until a
// cycle ends without a relink request, and cleans up: the connection is
// closed and the browsers the run launched are closed, or left running when
// the run was detached. Everything is reported as run events.
//
// Thread-safety: RunFlow is a loop task; its caller's Config is copied. The
// event sink is called under the run's one lock, from several tasks, never
// at the same time; it must not emit through the same run. RelinkQueue is
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "browser/options.h"
#include "browser/rank.h"
#include "flow/event.h"
#include "loop/task.h"
#include "loop/wait.h"
#include "policy/policy.h"
#include "policy/rule.h"

namespace zelk::node {
class Node;
}

namespace zelk::flow {

// A request to serve the link again with new settings.
struct Relink {
  std::int64_t Kernel = 0;
  std::string Compute;
};

// The queue through which a run is asked to relink; holds at most `slots`
// requests (a full queue refuses).
class RelinkQueue {
 public:
  explicit RelinkQueue(std::size_t slots = 1) : slots_(slots) {}
  // False when the queue is full or closed.
  bool Push(Relink r);
  // Like Push, but a full queue drops its oldest request to make room, so
  // the newest settings win; false only when closed.
  bool Replace(Relink r);
  // No request is taken any more; a waiting Next ends.
  void Close();
  // The next request; nullopt when the queue was closed or `stop` stopped.
  loop::Task<std::optional<Relink>> Next(std::stop_token stop);

 private:
  base::Mutex mu_;
  std::vector<std::shared_ptr<loop::Waker>> waiters_ ZELK_GUARDED_BY(mu_);
  std::vector<Relink> items_ ZELK_GUARDED_BY(mu_);
  const std::size_t slots_;
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
};

// One browser of the run.
struct Browser {
  std::string ID, Name, Version;
  std::string CDP;           // the HTTP DevTools address
  std::string WebSocketURL;  // may be empty
  bool Wendle = false;       // hosts the wendle page
  bool Launched = false;     // this run started it
};

// What the register hook set up for one serving cycle.
struct Caps {
  std::function<void()> Release;                // may be empty
  std::function<std::set<std::string>()> Live;  // empty: no liveness watch
  std::set<std::string> Unlisted;
};

// Installs the capabilities on one serving cycle's node. Runs on a worker
// thread, off the loop, as does the Release it returns: both may do
// file-system work and wait for loop tasks (the control socket serves and
// closes there), but must not wait for the cycle itself.
using RegisterFunc = std::function<base::Result<Caps>(const base::Context& ctx, node::Node& n,
                                                      const policy::Policy& pol, const std::vector<Browser>& browsers)>;

struct Config {
  std::string Page;  // empty: the built-in wendle page
  std::vector<std::string> Origins;
  std::string Profile;
  std::map<std::string, std::string> Profiles;  // by row id; wins over Profile
  bool Headless = false;
  std::int64_t Kernel = 0;  // 0 or less: no kernel service
  std::string Name;
  std::string Version;
  policy::Rules Allow, Deny;
  std::vector<std::uint16_t> Expose;
  browser::Options Browser;
  bool Chosen = false;
  RegisterFunc Register;
  std::string Compute;
  std::shared_ptr<RelinkQueue> Relink;  // may be null
  std::function<void(const Event&)> Emit;
  // Waits until Emit takes another event without its sink's queue growing
  // past its bound. The event pump awaits it before each of a serving
  // cycle's node events, outside every lock, so a sink slower than the
  // link slows the pump (the node's events wait in the cycle's queue)
  // instead of losing events. May be unset: Emit never makes anyone wait.
  std::function<loop::Task<void>()> EmitRoom;
  std::function<void(const std::string&)> Logf;
  std::function<bool()> Keep;
  // The time of day the events are stamped with; null: the system's.
  std::shared_ptr<loop::Clock> Clock;
};

// The built-in page addresses (build settings).
[[nodiscard]] std::string_view DefaultPage();
[[nodiscard]] std::string_view TolvarHomePage();

// Runs the flow for the rows until the link ends, then cleans up. No error
// when the run ended normally or `ctx` was cancelled; else the error that
// ended it, already emitted as "error".
[[nodiscard]] loop::Task<base::Error> RunFlow(base::Context ctx, std::vector<browser::Entry> rows, Config cfg);

// The accepted page origins for a page address and the extra origins.
[[nodiscard]] base::Result<std::vector<std::string>> PageOrigins(std::string_view page,
                                                                 const std::vector<std::string>& origins);
// The profile label reported for an attached endpoint.
[[nodiscard]] std::string ProfileLabel(const browser::Endpoint& e);

// The decimal port of an address's host part; 0 when there is none.
[[nodiscard]] std::uint16_t portOf(std::string_view address);

}  // namespace zelk::flow
