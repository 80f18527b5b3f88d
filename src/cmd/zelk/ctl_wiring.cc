/*
 * Builds the list of what a run offers its peer from the node's hello, and turns node link events
 * into status changes. WatchLocal subscribes a shared LinkState to the node. For each event it
 * supplies a describer that fills in the peer's name, the link's origin and the current offers.
 * LinkState keeps the set of links that are up, and from it decides whether a change is
 * "connected", "waiting" or "connecting".
 */
#include "cmd/zelk/ctl_wiring.h"

#include <memory>

#include "link/link.h"
#include "node/node.h"

namespace zelk::cmd {

std::vector<std::string> NodeOffers(std::int64_t kernelPort, const link::Hello& hello) {
  std::vector<std::string> offers;
  // "exit" needs both the exit route and the "net" capability.
  if (hello.Routes && hello.Routes->Exit && hello.HasCap("net")) offers.push_back("exit");
  for (const char* cap : {"ssh", "cdp", "morrik"}) {
    if (hello.HasCap(cap)) offers.push_back(cap);
  }
  // A bare "fs" appears only when there are no mounts; otherwise there is one "fs:<name>" per
  // mount, in mount order.
  if (hello.HasCap("fs")) {
    if (hello.Mounts.empty()) offers.push_back("fs");
    for (const auto& m : hello.Mounts) offers.push_back("fs:" + m.Name);
  }
  // The hello's own kernel record wins; a kernelPort of 0 or less adds nothing.
  if (hello.Kernel) {
    offers.push_back("kernel:" + std::to_string(hello.Kernel->Port));
  } else if (kernelPort > 0) {
    offers.push_back("kernel:" + std::to_string(kernelPort));
  }
  return offers;
}

void LinkState::OnEvent(const node::Event& ev, const std::function<LinkChange()>& linked) {
  std::lock_guard lock(mu_);
  // A link is identified by its pointer only, so a repeated "linked" event for the same link
  // leaves one entry in the set.
  const void* id = ev.Link.get();
  if (ev.Kind == "linked") {
    up_.insert(id);
    LinkChange c = linked();
    c.State = "connected";
    c.Linked = true;
    // When the describer sets no time, the current wall time is stamped instead.
    if (c.LastLinked == std::chrono::system_clock::time_point{}) c.LastLinked = std::chrono::system_clock::now();
    apply_(c);
  } else if (ev.Kind == "link-down") {
    up_.erase(id);
    // Erasing an unknown link does nothing; "waiting" is applied only once no link remains up.
    if (up_.empty()) apply_(LinkChange{.State = "waiting"});
  } else if (ev.Kind == "connecting") {
    // Event kinds other than these three produce no change.
    if (up_.empty()) apply_(LinkChange{.State = "connecting"});
  }
}

std::function<void()> WatchLocal(node::Node& n, std::int64_t kernelPort, LinkState::Apply apply) {
  // Held by shared_ptr so the subscriber lambda keeps the state alive for as long as the
  // subscription exists.
  auto state = std::make_shared<LinkState>(std::move(apply));
  node::Node* np = &n;
  return n.Subscribe([state, np, kernelPort](const node::Event& ev) {
    // The describer captures `ev` by reference; this is sound because OnEvent calls it
    // synchronously, and only for "linked" events.
    state->OnEvent(ev, [&] {
      LinkChange c;
      // The event's peer name is preferred; otherwise the name from the link's peer hello is used.
      if (ev.Peer) c.Wendle = ev.Peer->Name;
      else if (ev.Link) {
        if (auto h = ev.Link->PeerHello()) c.Wendle = h->Name;
      }
      if (ev.Link) c.Origin = np->PeerOrigin(ev.Link);
      c.Offers = NodeOffers(kernelPort, np->Hello());
      return c;
    });
  });
}

}  // namespace zelk::cmd
