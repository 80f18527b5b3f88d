// One paired page's signaling, as the node serves it. The loopback listener
// turns each HTTP offer into one synchronous exchange (the offer in, one
// complete answer out), while the node speaks the trickling signal::Conn:
// it takes an "offer", sends an "answer", then one "candidate" per local
// candidate and an empty one at the end. PeerConn bridges the two: Offer
// hands the offer to the node, collects the answer and the candidates sent
// under the offer's nonce, and returns the answer with the candidates
// merged in.
//
// Thread-safety: every operation is safe from any thread; Offer, Recv and
// Send are loop tasks. Several offers may wait at once, each under its own
// nonce; the node takes them one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "signal/conn.h"

namespace zelk::signal::loopback {

// "loopback: no answer"
extern const base::Error ErrNoAnswer;
// "loopback: the offer has no single sha-256 fingerprint"
extern const base::Error ErrNoFingerprint;

// The page fingerprint of an offer: its "a=fingerprint:sha-256" value,
// normalised; every such line must give the same value.
base::Result<std::string> Fingerprint(std::string_view sdp);

// The answer with one "a=<candidate>" line per candidate appended to its
// media section (by media id, else by media line index), and
// "a=end-of-candidates" closing every media section that lacks one.
std::string WithCandidates(std::string_view answer, const std::vector<Candidate>& candidates);

class PeerConn final : public Conn {
 public:
  // Candidates kept for one offer; a node that sends more has them dropped.
  static constexpr std::size_t kMaxCandidates = 64;

  // The offers' time limits are read on `clock`; null means the steady
  // clock.
  explicit PeerConn(std::shared_ptr<loop::Clock> clock = nullptr);

  // Hands the offer to the node and waits for its complete answer, all
  // within `timeout`: ErrNoAnswer when it passes, the context's error when
  // `ctx` ends, ErrSignalClosed when the connection is closed.
  loop::Task<base::Result<std::string>> Offer(base::Context ctx, std::string origin, std::string sdp,
                                              std::chrono::nanoseconds timeout);

  loop::Task<base::Result<Message>> Recv(base::Context ctx) override;
  // Keeps the answer and the candidates of offers still waiting; drops
  // everything else. Never fails.
  loop::Task<base::Error> Send(base::Context ctx, Message m) override;
  // Ends the connection: waiting offers fail at once, the node's Recv sees
  // the end of the stream.
  base::Error Close() override;
  bool Closed() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace zelk::signal::loopback
