// Holds back the SCTP acknowledgements usrsctp sends early while data flows
// both ways.
//
// usrsctp sends the acknowledgement it is delaying as soon as anything
// calls its output routine while data of ours waits to be sent; with the
// congestion window full that data cannot go, so the SACK leaves alone: one
// datagram per packet received instead of one per four. Each one costs the
// browser's network thread, the bottleneck of an echo. The pacer sees the
// packets in both directions and keeps such a SACK until the next is due
// under the usual rule (every `kSackEvery` packets with data, at once when
// something is wrong or asked for), replacing a held one with each newer
// one; a held SACK leaves at the next timer tick at the latest.
//
// Only acknowledgements that a newer one fully replaces are held: a lone
// SACK chunk without gap reports or duplicates. Everything else goes out
// as it comes.
//
// Thread-safe: the methods may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelk::rtc::internal {

class SackPacer {
 public:
  // Packets with data between SACKs, as usrsctp is configured to send them.
  static constexpr int kSackEvery = 4;
  // Growth of our receive window that is announced at once: the peer may
  // be waiting for it.
  static constexpr std::uint32_t kWindowStep = 64 * 1024;

  // An SCTP packet received, before usrsctp takes it.
  void OnIncoming(std::span<const std::uint8_t> packet);

  // An SCTP packet usrsctp sends; `fromTimer` when one of its timers sent it
  // (a delayed SACK is already late). False: the pacer keeps it, and
  // `TakeHeld` or a newer SACK stands in for it.
  [[nodiscard]] bool OnOutgoing(std::span<const std::uint8_t> packet, bool fromTimer);

  // The SACK held back, to be sent now; empty when none is.
  [[nodiscard]] std::vector<std::uint8_t> TakeHeld();

  // SACKs held back and replaced by a newer one (never sent).
  [[nodiscard]] std::uint64_t replaced() const;

 private:
  mutable base::Mutex mu_;
  int dataSinceSack_ ZELK_GUARDED_BY(mu_) = 0;
  bool immediate_ ZELK_GUARDED_BY(mu_) = false;
  bool reported_ ZELK_GUARDED_BY(mu_) = false;
  std::uint32_t lastWindow_ ZELK_GUARDED_BY(mu_) = 0;
  std::vector<std::uint8_t> held_ ZELK_GUARDED_BY(mu_);
  std::uint32_t heldWindow_ ZELK_GUARDED_BY(mu_) = 0;
  std::uint64_t replaced_ ZELK_GUARDED_BY(mu_) = 0;
};

// An association's way out through a SackPacer. usrsctp sends from any
// thread (the network thread's input, a sender's thread, the timer thread),
// and a SACK the pacer held back leaves at the timer's tick: sent after the
// pacer's lock, it could leave behind a newer SACK sent meanwhile, and the
// peer would then take the older one's window as the latest. So what the
// pacer lets through, and what it releases at a tick, leaves under one lock,
// in the order the pacer saw it.
//
// Thread-safe: the methods may be called from any thread; `send` is called
// with the way out's lock held, so it must not come back here.
class PacedOutput {
 public:
  using Send = std::function<void(std::span<const std::uint8_t> packet)>;

  explicit PacedOutput(Send send) : send_(std::move(send)) {}

  // A packet received, before usrsctp takes it.
  void Incoming(std::span<const std::uint8_t> packet) { pacer_.OnIncoming(packet); }
  // A packet usrsctp sends: out now, or held by the pacer.
  void Outgoing(std::span<const std::uint8_t> packet, bool fromTimer) ZELK_EXCLUDES(mu_);
  // After a round of usrsctp's timers: the held SACK, if any, goes.
  void Tick() ZELK_EXCLUDES(mu_);

 private:
  const Send send_;
  SackPacer pacer_;
  base::Mutex mu_;
};

}  // namespace zelk::rtc::internal
