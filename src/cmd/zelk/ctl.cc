/*
 * Builds the control-socket side of a run. NodeOffers turns a node's hello into offer strings.
 * ServeCtl creates the holder, wires the stop switch through RegisterStopper and starts the
 * socket. WatchLocal routes the node's link events through one shared LinkState that moves the
 * holder's state. The close that ServeCtl returns cuts the switch off before closing the server.
 */
#include "cmd/zelk/ctl.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/version.h"
#include "ctl/server.h"
#include "node/node.h"

namespace zelk::cmd {

std::vector<std::string> NodeOffers(std::int64_t kernelPort, const link::Hello& hello) {
  std::vector<std::string> offers;
  // "exit" needs both an exit route and the "net" capability. A folder capability with no named
  // mounts is offered as plain "fs".
  if (hello.Routes && hello.Routes->Exit && hello.HasCap("net")) offers.push_back("exit");
  for (const char* cap : {"ssh", "cdp", "morrik"}) {
    if (hello.HasCap(cap)) offers.push_back(cap);
  }
  if (hello.HasCap("fs")) {
    if (hello.Mounts.empty()) offers.push_back("fs");
    for (const link::Mount& m : hello.Mounts) offers.push_back("fs:" + m.Name);
  }
  // The hello's kernel port is used whenever the hello has a kernel, whatever its value.
  // kernelPort is used only without one and only above 0: no kernel with kernelPort 8888 gives
  // "kernel:8888".
  std::int64_t port = hello.Kernel ? hello.Kernel->Port : kernelPort;
  if (hello.Kernel || kernelPort > 0) offers.push_back(fmt::format("kernel:{}", port));
  return offers;
}

std::function<void()> RegisterStopper(Stopper& stopper, ctl::Holder& holder) {
  // The operations run on tasks of their own, which may start after the
  // run has ended and its switch is gone; the cut-off makes them harmless.
  struct Link {
    base::Mutex mu;
    Stopper* stopper ZELK_GUARDED_BY(mu);
  };
  // The link is shared by both handlers and the returned cut, so it outlives the stopper. The
  // mutex is held while Stop or Detach runs, so a cut waits for a running operation to finish.
  auto link = std::make_shared<Link>();
  {
    base::MutexLock lock(link->mu);
    link->stopper = &stopper;
  }
  auto call = [link](void (Stopper::*op)()) {
    base::MutexLock lock(link->mu);
    if (link->stopper) (link->stopper->*op)();
  };
  holder.Handle("stop", [call] { call(&Stopper::Stop); });
  holder.Handle("detach", [call] { call(&Stopper::Detach); });
  return [link] {
    base::MutexLock lock(link->mu);
    link->stopper = nullptr;
  };
}

CtlServing ServeCtl(std::string mode, node::Node& node, std::int64_t kernelPort, Stopper* stopper,
                    std::function<void(const std::string&)> log, std::function<void(const std::string&)> status) {
  if (!log) log = [](const std::string&) {};
  if (!status) status = log;
  auto holder = std::make_shared<ctl::Holder>(std::move(mode), Version());
  std::function<void()> cut = [] {};
  if (stopper) cut = RegisterStopper(*stopper, *holder);
  std::vector<std::string> offers = NodeOffers(kernelPort, node.Hello());
  holder->Update([&](ctl::Status& s) { s.offers = std::move(offers); });
  auto server = ctl::Serve(holder, {.log = log});
  if (!server.ok()) {
    // Without the socket the user's other ways to find and end this run
    // are gone; that is worth more than a debug line.
    status(fmt::format("control socket: {}; zelk tray, stop and detach can't reach this run", server.error()));
    return {holder, cut};
  }
  log(fmt::format("control socket {}", (*server)->Path()));
  std::shared_ptr<ctl::Server> s = std::move(*server);
  return {holder, [cut, s] {
            cut();
            s->Close();
          }};
}

void LinkState::Linked(const void* link, std::string wendle, std::string origin, std::vector<std::string> offers) {
  const auto now = holder_->Now();
  base::MutexLock lock(mu_);
  up_.insert(link);
  holder_->Update([&](ctl::Status& s) {
    s.state = "connected";
    s.wendle = std::move(wendle);
    s.origin = std::move(origin);
    s.offers = std::move(offers);
    ++s.links;
    s.lastLinked = now;
  });
}

// Erasing an untracked link does nothing. "waiting" is set only when the set empties, so with two
// links up, one going down keeps "connected".
void LinkState::Down(const void* link) {
  base::MutexLock lock(mu_);
  up_.erase(link);
  if (up_.empty()) holder_->SetState("waiting");
}

void LinkState::Connecting() {
  base::MutexLock lock(mu_);
  if (up_.empty()) holder_->SetState("connecting");
}

std::function<void()> WatchLocal(std::shared_ptr<ctl::Holder> holder, node::Node& node, std::int64_t kernelPort) {
  auto state = std::make_shared<LinkState>(std::move(holder));
  node::Node* n = &node;
  // The node is captured by raw pointer, so it must outlive the subscription. Every event passes
  // through the one LinkState and its lock.
  return node.Subscribe([state, n, kernelPort](const node::Event& e) {
    if (e.Kind == "linked") {
      state->Linked(e.Link.get(), e.Peer ? e.Peer->Name : std::string(), n->PeerOrigin(e.Link),
                    NodeOffers(kernelPort, n->Hello()));
    } else if (e.Kind == "link-down") {
      state->Down(e.Link.get());
    } else if (e.Kind == "connecting") {
      state->Connecting();
    }
  });
}

}  // namespace zelk::cmd
