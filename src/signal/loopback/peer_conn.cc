/*
 * Connects a one-shot HTTP offer to the node's trickling message stream. Offer registers a Pending
 * under a fresh nonce and queues a Handoff, which Recv later hands to the node. Send fills the
 * Pending and marks it finished. Offer then returns the answer with its candidates merged in by
 * WithCandidates. All mutable state lives in State under one mutex. Every change a waiting task
 * could care about calls WakeAll on the shared waiter list, so Offer and Recv re-check their
 * conditions after each wake. Close sets one flag that ends both sides.
 */
#include "signal/loopback/peer_conn.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "loop/wait.h"
#include "signal/loopback/fingerprint.h"
#include "signal/message.h"

namespace zelk::signal::loopback {

const base::Error ErrNoAnswer = base::Error::New("loopback: no answer");
const base::Error ErrNoFingerprint = base::Error::New("loopback: the offer has no single sha-256 fingerprint");

// The SDP is scanned line by line, with LF or CRLF endings, and only fingerprint lines whose hash
// name is sha-256 in any letter case are read. Lines for other hashes are skipped. A malformed
// sha-256 value, or one that differs from an earlier one, fails at once instead of being skipped.
// Two sha-256 lines therefore pass only when they normalise to the same value.
base::Result<std::string> Fingerprint(std::string_view sdp) {
  std::string found;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    // The last line may have no newline; npos then empties the rest so the loop ends after that
    // line.
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kPrefix = "a=fingerprint:";
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    auto space = line.find(' ');
    // A fingerprint line with no space carries no value and is passed over.
    if (space == std::string_view::npos) continue;
    if (base::AsciiLower(line.substr(0, space)) != "sha-256") continue;
    std::string value = NormalizeFingerprint(line.substr(space + 1));
    if (!IsFingerprint(value)) return ErrNoFingerprint;
    if (!found.empty() && value != found) return ErrNoFingerprint;
    found = std::move(value);
  }
  if (found.empty()) return ErrNoFingerprint;
  return found;
}

std::string WithCandidates(std::string_view answer, const std::vector<Candidate>& candidates) {
  // The line ending is chosen once, from whether any CRLF appears, and every line written back
  // uses it.
  std::string_view eol = answer.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == '\n')) answer.remove_suffix(1);
  // sections[0] holds the session lines before the first "m=" line, and section i holds the i-th
  // media section, so media line index k lives at i = k + 1.
  std::vector<std::vector<std::string>> sections(1);
  while (true) {
    auto at = answer.find(eol);
    std::string_view line = answer.substr(0, at);
    if (line.starts_with("m=")) sections.emplace_back();
    sections.back().emplace_back(line);
    // Trailing line breaks were stripped above, so breaking after pushing the last line keeps it
    // without adding an empty line.
    if (at == std::string_view::npos) break;
    answer.remove_prefix(at + eol.size());
  }
  for (const Candidate& c : candidates) {
    std::size_t index = 0;
    if (c.sdpMid) {
      std::string mid = "a=mid:" + *c.sdpMid;
      // The search for an exact "a=mid:<mid>" line covers only media sections, never the session
      // part.
      for (std::size_t s = 1; s < sections.size() && index == 0; ++s) {
        if (std::find(sections[s].begin(), sections[s].end(), mid) != sections[s].end()) index = s;
      }
    }
    // Without a matching mid, media line index k picks section k + 1 (sdpMLineIndex 0 gives
    // section 1, the first "m=" section). A candidate with neither a mid nor an index goes to
    // section 1.
    if (index == 0) index = c.sdpMLineIndex ? std::size_t{*c.sdpMLineIndex} + 1 : 1;
    // An index past the last media section drops the candidate instead of creating a section.
    if (index >= sections.size()) continue;
    std::string_view text = c.candidate;
    // Candidate text given with or without its "a=" prefix ends up as exactly one "a=" line.
    if (text.starts_with("a=")) text.remove_prefix(2);
    sections[index].push_back("a=" + std::string(text));
  }
  std::string out;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    for (const auto& line : sections[s]) {
      out += line;
      out += eol;
    }
    // Every media section, but not the session part, gets an end marker unless the answer already
    // had one. For "v=0", "m=application…", "a=mid:0" plus two candidates with mid "0", the output
    // is those three lines, both candidate lines, then "a=end-of-candidates", each followed by the
    // chosen line ending.
    if (s > 0 && std::find(sections[s].begin(), sections[s].end(), "a=end-of-candidates") == sections[s].end()) {
      out += "a=end-of-candidates";
      out += eol;
    }
  }
  return out;
}

namespace {

// One offer on its way to the node.
struct Handoff {
  // Handoff is shared so Recv can pop it from the queue. Meanwhile Offer's cleanup can still find
  // it by pointer and remove it if the node never took it.
  Message m;
};

// One offer waiting for its answer.
struct Pending {
  // Stays empty until an "answer" arrives; a later answer replaces it.
  std::string answer;
  std::vector<Candidate> cands;
  // Set only by Send, once an answer is present and the empty candidate arrives.
  bool finished = false;
};

}  // namespace

struct PeerConn::State {
  mutable base::Mutex mu;
  bool closed ZELK_GUARDED_BY(mu) = false;
  std::deque<std::shared_ptr<Handoff>> in ZELK_GUARDED_BY(mu);
  // Keyed by each offer's nonce, which is how Send finds the offer a reply belongs to.
  std::map<std::string, std::shared_ptr<Pending>> waits ZELK_GUARDED_BY(mu);
  // Tasks waiting for something above to change.
  std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);
  std::shared_ptr<loop::Clock> clock;  // of the offers' time limits; set once
};

PeerConn::PeerConn(std::shared_ptr<loop::Clock> clock) : st_(std::make_shared<State>()) {
  st_->clock = std::move(clock);
}

loop::Task<base::Result<std::string>> PeerConn::Offer(base::Context ctx, std::string origin, std::string sdp,
                                                      std::chrono::nanoseconds timeout) {
  // Holding its own copy of the shared State keeps the state alive for as long as this task runs.
  auto st = st_;
  const std::string nonce = NewNonce();
  auto handoff = std::make_shared<Handoff>();
  handoff->m = Message{.t = "offer", .nonce = nonce, .sdp = std::move(sdp), .origin = std::move(origin)};
  auto pending = std::make_shared<Pending>();
  {
    base::MutexLock lock(st->mu);
    if (st->closed) co_return ErrSignalClosed;
    // The Pending is registered before the handoff is queued, under the same lock, so no reply
    // under this nonce can arrive before its Pending exists.
    st->waits[nonce] = pending;
    st->in.push_back(handoff);
    // Wakes a Recv that is waiting for an offer to appear.
    loop::WakeAll(st->waiters);
  }
  // Every way out takes the offer back.
  struct Cleanup {
    std::shared_ptr<State> st;
    std::shared_ptr<Handoff> h;
    std::string nonce;
    // Runs on every co_return below. It removes a handoff the node never received; if Recv already
    // popped it, the erase finds nothing.
    ~Cleanup() {
      base::MutexLock lock(st->mu);
      st->waits.erase(nonce);
      std::erase(st->in, h);
    }
  } cleanup{st, handoff, nonce};

  // The deadline is fixed once, so wakes that bring no progress do not extend it.
  const auto deadline = loop::Now(st->clock) + timeout;
  for (;;) {
    auto w = std::make_shared<loop::Waker>();
    {
      base::MutexLock lock(st->mu);
      // A finished answer is checked first, so it wins over a close, cancellation or expiry seen
      // in the same round. The waker is added under the same lock as these checks, so a WakeAll
      // after the checks still reaches it.
      if (pending->finished) co_return WithCandidates(pending->answer, pending->cands);
      if (st->closed) co_return ErrSignalClosed;
      if (ctx.Done()) co_return ctx.Err();
      if (loop::Now(st->clock) >= deadline) co_return ErrNoAnswer;
      st->waiters.push_back(w);
    }
    int r;
    {
      // Cancelling ctx wakes this round; the next round's check then returns ctx.Err(). The
      // callback's scope ends before the waker is removed.
      std::stop_callback onDone(ctx.StopToken(), [w] { w->Wake(); });
      auto woken = w->Wait(deadline, st->clock);
      r = co_await std::move(woken);
    }
    {
      base::MutexLock lock(st->mu);
      // Each round's waker is removed before a new one is added, so the list does not grow across
      // rounds.
      std::erase(st->waiters, w);
    }
    // Any other result, whether a wake or the deadline passing, loops back to the checks, where an
    // expired deadline yields ErrNoAnswer.
    if (r == loop::kCanceled) co_return base::ErrCanceled;
  }
}

loop::Task<base::Result<Message>> PeerConn::Recv(base::Context ctx) {
  auto st = st_;
  // WaitReady calls this on every check; nullopt means nothing to return yet, so keep waiting.
  auto next = [&]() -> std::optional<base::Result<Message>> {
    st->mu.AssertHeld();  // WaitReady calls this with st->mu held
    if (ctx.Done()) return ctx.Err();
    // Closing wins over queued offers: after Close, Recv gives ErrEOF even while handoffs remain.
    if (st->closed) return base::ErrEOF;
    if (st->in.empty()) return std::nullopt;
    auto h = std::move(st->in.front());
    st->in.pop_front();
    // The message is copied out of the Handoff, because Offer's cleanup still holds a pointer to
    // it.
    return h->m;
  };
  auto waited = loop::WaitReady<base::Result<Message>>(st->mu, &st->waiters, ctx.StopToken(), std::move(next));
  auto m = co_await std::move(waited);
  // An empty result from WaitReady is reported as cancellation.
  if (!m) co_return base::ErrCanceled;
  co_return std::move(*m);
}

loop::Task<base::Error> PeerConn::Send(base::Context, Message m) {
  auto st = st_;
  base::MutexLock lock(st->mu);
  auto it = st->waits.find(m.nonce);
  // Replies under an unknown nonce (the offer already returned) or to a finished offer are dropped
  // without an error.
  if (it == st->waits.end() || it->second->finished) co_return base::Error();
  Pending& p = *it->second;
  if (m.t == "answer") {
    p.answer = std::move(m.sdp);
  } else if (m.t == "candidate" && m.candidate) {
    // Candidates may arrive before the answer and are kept. Those beyond kMaxCandidates (64) are
    // dropped.
    if (p.cands.size() < kMaxCandidates) p.cands.push_back(std::move(*m.candidate));
  } else if (m.t == "candidate" && !p.answer.empty()) {
    p.finished = true;
    loop::WakeAll(st->waiters);
  }
  co_return base::Error();
}

base::Error PeerConn::Close() {
  base::MutexLock lock(st_->mu);
  // Close may be called again with no further effect. The wake lets waiting Offer and Recv tasks
  // see the flag.
  st_->closed = true;
  loop::WakeAll(st_->waiters);
  return {};
}

bool PeerConn::Closed() const {
  base::MutexLock lock(st_->mu);
  return st_->closed;
}

}  // namespace zelk::signal::loopback
