// The wiring that puts a run's status on its control socket: the holder of
// each serving cycle with "stop" and "detach" on the run's stop switch, the
// list of what the process offers its peer, and the state that follows the
// node's link events.
//
//   auto ctl = ServeCtl("default", node, kernelPort, &stopper, log);
//   auto unwatch = WatchLocal(ctl.holder, node, kernelPort);
//   ... serve ...
//   unwatch();
//   ctl.close();
//
// Thread-safety: the functions are safe from any thread; ServeCtl and the
// close it returns do file-system work and wait, so they are called off the
// loop threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "ctl/ctl.h"
#include "link/hello.h"

namespace zelk::node {
class Node;
}

namespace zelk::cmd {

class Stopper;

// What a node with `hello` offers: "exit" (exit route and "net"), "ssh",
// "cdp", "morrik", "fs:<folder>" for each shared folder ("fs" when none is
// named), and "kernel:<port>" (the hello's kernel port, else `kernelPort`
// when above 0).
std::vector<std::string> NodeOffers(std::int64_t kernelPort, const link::Hello& hello);

// Registers "stop" and "detach" of `stopper` on `holder`, each answered
// before it runs. The returned function cuts the holder off from the
// switch: an operation that arrives afterwards does nothing, so the switch
// need only outlive that call.
std::function<void()> RegisterStopper(Stopper& stopper, ctl::Holder& holder);

struct CtlServing {
  std::shared_ptr<ctl::Holder> holder;
  // Cuts the stop switch off and closes the socket (when it was served).
  std::function<void()> close;
};

// Makes the cycle's holder (mode and version, offers from the node's hello),
// registers the stop switch (when given) and serves the control socket. A
// socket that cannot be served is left out, and the run is told on its
// status line (`status`, else `log`): "control socket: %v; zelk tray, stop
// and detach can't reach this run". The holder is returned either way.
CtlServing ServeCtl(std::string mode, node::Node& node, std::int64_t kernelPort, Stopper* stopper,
                    std::function<void(const std::string&)> log,
                    std::function<void(const std::string&)> status = nullptr);

// The links of one node that are up, and the holder's state that follows
// them. Thread-safety: its own lock serialises the events.
class LinkState {
 public:
  explicit LinkState(std::shared_ptr<ctl::Holder> holder) : holder_(std::move(holder)) {}

  // A link came up: "connected", with the peer's name and page origin, the
  // offers of that moment, one more link and the time of this one.
  void Linked(const void* link, std::string wendle, std::string origin, std::vector<std::string> offers);
  // A link went down: "waiting" once none is up.
  void Down(const void* link);
  // Signalling started: "connecting" unless a link is up.
  void Connecting();

 private:
  std::shared_ptr<ctl::Holder> holder_;
  // Also keeps the holder's updates in the order of the events.
  base::Mutex mu_;
  std::set<const void*> up_ ZELK_GUARDED_BY(mu_);
};

// Keeps the holder's state in step with the node's links: "connected" while
// any link is up (with the peer's name and origin, the offers of that
// moment, one more link and its time), "connecting" while signalling with
// none up, "waiting" after the last one went down. Returns the removal of
// the subscription.
std::function<void()> WatchLocal(std::shared_ptr<ctl::Holder> holder, node::Node& node, std::int64_t kernelPort);

}  // namespace zelk::cmd
