// What a run puts on its control socket besides stop and detach: the list of
// what it offers its peer, and the state that follows its node's link
// events. The control socket's status holder applies the changes; until it
// is part of the build the run hands them to whatever it passes as `apply`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "link/hello.h"

namespace zelk::node {
class Node;
struct Event;
}  // namespace zelk::node

namespace zelk::cmd {

// What the process offers, in order: "exit" (exit route and "net"),
// "ssh", "cdp", "morrik", "fs:<name>" per folder ("fs" alone with none),
// "kernel:<port>" (the hello's kernel record, else `kernelPort` when > 0).
[[nodiscard]] std::vector<std::string> NodeOffers(std::int64_t kernelPort, const link::Hello& hello);

// One change of the control status.
struct LinkChange {
  std::string State;  // "connected", "waiting" or "connecting"
  // Only for "connected": the link that came up.
  bool Linked = false;
  std::string Wendle;  // the peer hello's name
  std::string Origin;  // the page origin that signalled the link
  std::vector<std::string> Offers;
  std::chrono::system_clock::time_point LastLinked{};
};

// The state of a run's links. Thread-safety: OnEvent may be called from any
// thread; its changes are applied one at a time, under its own lock, in
// event order (`apply` must not call back into it).
class LinkState {
 public:
  using Apply = std::function<void(const LinkChange&)>;
  explicit LinkState(Apply apply) : apply_(std::move(apply)) {}

  // `linked` describes a link that came up (name, origin, offers); it is
  // only called for "linked" events.
  void OnEvent(const node::Event& ev, const std::function<LinkChange()>& linked);

 private:
  std::mutex mu_;
  Apply apply_;
  std::set<const void*> up_;
};

// Subscribes a LinkState to the node's events; returns the removal of the
// subscription. The node must outlive it.
[[nodiscard]] std::function<void()> WatchLocal(node::Node& n, std::int64_t kernelPort, LinkState::Apply apply);

}  // namespace zelk::cmd
