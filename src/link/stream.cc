/*
 * Implements one stream's state machine. Frames from the link enter through onFrame, which updates
 * the mu_-guarded state and queues DATA in rbuf_; reads, writes and their coroutine forms check
 * that same state under mu_ and wait when they must. Blocked threads wait on readCond_ or
 * writeCond_, while waiting tasks leave a loop::Waker in readWaiters_ or writeWaiters_, and one
 * side's wake-up reaches both kinds. Flow control runs both ways: outstanding_ counts DATA sent
 * and not yet credited, capping writes at kWindow, and rlen_ counts received bytes not yet
 * consumed, each consumed byte going back to the peer as CREDIT. Whatever answers or finishes the
 * stream then calls settle with mu_ let go, and the calls that finish it from this side also call
 * release to hand it back to the link.
 */
#include "link/stream.h"

#include <algorithm>
#include <cstring>

#include "json/parse.h"
#include "link/channel.h"
#include "link/conn.h"
#include "link/errors.h"
#include "link/limits.h"
#include "link/link.h"
#include "link/reset_error.h"

namespace zelk::link {

namespace {
// Views the string's characters as bytes without copying; the span is only valid while `s` is.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
}  // namespace

// A null budget falls back to DefaultAllocationBudget, so budget_ is never null for
// ReserveAllocation and HoldBytes.
Stream::Stream(Key, std::weak_ptr<::zelk::link::Link> link, std::shared_ptr<Channel> ch, uint32_t id, std::string kind,
               std::string open, bool local, std::shared_ptr<AllocationBudget> budget,
               std::shared_ptr<loop::Clock> clock)
    : link_(std::move(link)),
      ch_(std::move(ch)),
      id_(id),
      kind_(std::move(kind)),
      open_(std::move(open)),
      local_(local),
      budget_(budget ? std::move(budget) : DefaultAllocationBudget()),
      clock_(std::move(clock)) {}

bool Stream::Shared() const { return ch_->control; }

std::string Stream::OpenedPayload() const {
  base::MutexLock lock(mu_);
  return opened_;
}

base::Error Stream::Err() const {
  base::MutexLock lock(mu_);
  return reset_;
}

// A zero deadline means none and never passes; otherwise it compares against clock_'s time.
bool Stream::passed(Deadline t) const { return t != Deadline{} && loop::Now(clock_) >= t; }

void Stream::waitLocked(base::UniqueLock& lock, Deadline by, Side side) {
  std::condition_variable_any& cond = condOf(side);
  if (by == Deadline{}) return cond.wait(lock);
  // A hand-stepped clock cannot be waited on with a timed wait: it notifies
  // when it reaches `by`. The callback takes mu_, which this thread holds
  // until the condition releases it, so the notification is not lost.
  std::weak_ptr<Stream> weak = weak_from_this();
  // If CallAt refuses the callback, the code falls back to a timed wait on the steady clock below;
  // the callback holds only a weak pointer, so it does nothing once the stream is gone.
  if (clock_ && clock_->CallAt(by, [weak] {
        if (auto s = weak.lock()) {
          base::MutexLock l(s->mu_);
          s->notifyLocked();
        }
      })) {
    return cond.wait(lock);
  }
  // A deadline that has already passed returns at once, and the caller's loop reports the timeout.
  if (!passed(by)) cond.wait_until(lock, by);
}

base::Error Stream::sendLocked(FrameType type, std::span<const uint8_t> payload) {
  // The frame is stamped with this stream's id_, so the peer routes it here.
  auto frame = EncodeFrame(type, id_, payload);
  return ch_->dc->Send(frame);
}

base::Error Stream::sendLocked(FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto frame = EncodeFrame(type, id_, a, b);
  return ch_->dc->Send(frame);
}

base::Error Stream::sendOpen() { return ch_->dc->Send(EncodeFrame(FrameType::kOpen, id_, open_)); }

// Returns true only on the first call, which lets callers run release exactly once; later calls
// change nothing.
bool Stream::finishLocked() {
  if (finished_) return false;
  finished_ = true;
  notifyLocked();
  return true;
}

void Stream::notifyLocked() {
  notifyLocked(Side::kRead);
  notifyLocked(Side::kWrite);
}

void Stream::notifyLocked(Side side) {
  Wake wake = takeWakeLocked(side);
  give(wake);
}

// Swapping empties the side's waiter list, so each waker is handed out once; a task wanting to
// wait again must register anew.
Stream::Wake Stream::takeWakeLocked(Side side) {
  Wake w;
  w.side = side;
  w.tasks.swap(waitersOf(side));
  return w;
}

void Stream::give(Wake& wake) {
  // A default Wake has no side, which is how onFrame gives nothing when no frame needed a wake-up.
  if (!wake.side) return;
  condOf(*wake.side).notify_all();
  loop::WakeAll(wake.tasks);
}

// The flags are copied under mu_ but the signals closed after it is let go, because their
// callbacks may call back into the stream. A finished stream also counts as answered, so Answered
// is never left open after Done.
void Stream::settle() {
  bool answered, finished;
  {
    base::MutexLock lock(mu_);
    answered = estab_ || finished_;
    finished = finished_;
  }
  if (answered) answered_.Close();
  if (finished) done_.Close();
}

// Only the receive side is dropped; outstanding_ stays as it was.
void Stream::dropLocked() {
  rbuf_.clear();
  rlen_ = 0;
}

void Stream::release() {
  // The link may already be gone, in which case only the signals are settled.
  settle();
  if (auto l = link_.lock()) l->release(shared_from_this());
}

void Stream::creditLocked(size_t n) {
  // A reset may have dropped the buffer while a chunk was out with WriteTo.
  rlen_ -= std::min(n, rlen_);
  // Once the stream has ended, or the peer will send nothing more, credit would serve no purpose,
  // so only the local count is lowered.
  if (finished_ || reset_ || peerEnd_) return;
  // The amount goes out as four big-endian bytes: 70,000 (0x00011170) is sent as 00 01 11 70.
  uint8_t amount[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)};
  // A lost CREDIT only stalls the peer; a broken channel ends the stream
  // through its close event.
  (void)sendLocked(FrameType::kCredit, amount);
}

base::Error Stream::Accept(std::optional<std::string_view> payload) {
  std::string body = "{}";
  if (payload) {
    // The JSON is checked before mu_ is taken and before anything is sent, so a bad payload leaves
    // the stream untouched.
    auto v = json::ParseValue(*payload, {.allowDuplicateKeys = true});
    if (!v.ok()) return base::Error::New("link: OPENED payload: " + v.error().Text());
    body = std::string(*payload);
  }
  {
    base::MutexLock lock(mu_);
    if (reset_) return reset_;
    // A local stream is answered by the peer, not by this side, and a stream answers only once.
    if (local_ || estab_) return ErrAnswered;
    if (auto err = sendLocked(FrameType::kOpened, bytesOf(body))) return err;
    // opened_ and estab_ change only after OPENED went out, so a failed send leaves the stream
    // unanswered.
    opened_ = std::move(body);
    estab_ = true;
    notifyLocked();
  }
  settle();
  return {};
}

IOResult Stream::Read(std::span<uint8_t> buffer) {
  base::UniqueLock lock(mu_);
  // The loop rechecks the deadline after every wake, since waitLocked also returns on changes that
  // bring no bytes or at the deadline itself.
  while (rbuf_.empty() && !peerEnd_ && !reset_) {
    if (passed(readBy_)) return {0, base::ErrTimeout};
    waitLocked(lock, readBy_, Side::kRead);
  }
  return takeLocked(buffer);
}

IOResult Stream::takeLocked(std::span<uint8_t> buffer) {
  if (reset_) return {0, reset_};
  // Reached with an empty buffer only after the peer's END, since a reset returns above.
  if (rbuf_.empty()) return {0, base::ErrEOF};
  size_t n = 0;
  while (n < buffer.size() && !rbuf_.empty()) {
    Chunk& c = rbuf_.front();
    size_t take = std::min(buffer.size() - n, c.buf.size() - c.off);
    std::memcpy(buffer.data() + n, c.buf.data() + c.off, take);
    n += take;
    c.off += take;
    if (c.off == c.buf.size()) rbuf_.pop_front();
  }
  // Bytes copied out are credited at once, so the peer may send that many more.
  if (n > 0) creditLocked(n);
  return {n, {}};
}

IOResult Stream::WriteTo(const ChunkWriter& writer) {
  size_t total = 0;
  for (;;) {
    Chunk chunk;
    {
      base::UniqueLock lock(mu_);
      // This wait has no deadline: WriteTo ignores readBy_ and returns only on data, END or reset.
      readCond_.wait(lock, [&] {
        mu_.AssertHeld();  // the wait runs the check with mu_ taken again
        return !rbuf_.empty() || peerEnd_ || reset_;
      });
      if (reset_) return {total, reset_};
      if (rbuf_.empty()) return {total, {}};
      // The chunk leaves the buffer but stays counted in rlen_ until creditLocked below, so the
      // peer cannot overfill the window meanwhile.
      chunk = std::move(rbuf_.front());
      rbuf_.pop_front();
    }
    size_t len = chunk.buf.size() - chunk.off;
    base::Error err = writer(std::span<const uint8_t>(chunk.buf.data() + chunk.off, len));
    {
      base::MutexLock lock(mu_);
      // Credit is returned even when the writer failed, since the chunk has left the buffer.
      creditLocked(len);
    }
    if (err) return {total, err};
    total += len;
  }
}

base::Error Stream::failSendLocked(const base::Error& sendErr, bool& finishedNow) {
  std::string reason = "ECONNRESET: " + sendErr.Text();
  (void)sendLocked(FrameType::kReset, bytesOf(reason));
  reset_ = NewResetError("ECONNRESET", sendErr.Text(), false);
  dropLocked();
  finishedNow = finishLocked();
  return reset_;
}

base::Error Stream::writeLocked(base::UniqueLock& lock, std::span<const uint8_t> data, size_t& sent,
                                bool& finishedNow) {
  while (sent < data.size()) {
    if (reset_) return reset_;
    // Only an open, established stream with a full window waits; any other state falls through to
    // the checks below, which return its error.
    if (!sentEnd_ && estab_ && outstanding_ >= kWindow) {
      if (passed(writeBy_)) return base::ErrTimeout;
      waitLocked(lock, writeBy_, Side::kWrite);
      continue;
    }
    if (sentEnd_) return ErrWriteAfterEnd;
    if (!estab_) return ErrNotAccepted;
    // With 10 bytes of room in the window and 30 left to send, n is 10, and the next round waits
    // for CREDIT.
    size_t n = std::min({data.size() - sent, kMaxPayload, kWindow - outstanding_});
    if (auto err = sendLocked(FrameType::kData, data.subspan(sent, n))) return failSendLocked(err, finishedNow);
    outstanding_ += n;
    sent += n;
  }
  return {};
}

IOResult Stream::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  base::UniqueLock lock(mu_);
  size_t sent = 0;
  bool finishedNow = false;
  base::Error err = writeLocked(lock, data, sent, finishedNow);
  lock.unlock();
  // release runs after the unlock because settle takes mu_ again.
  if (finishedNow) release();
  return {sent, err};
}

IOResult Stream::Write(std::string_view data) { return Write(bytesOf(data)); }

base::Result<bool> Stream::TryWrite(std::span<const uint8_t> data) {
  base::UniqueLock lock(mu_);
  if (reset_) return reset_;
  if (sentEnd_) return ErrWriteAfterEnd;
  if (!estab_) return ErrNotAccepted;
  // Nothing is sent unless all of `data` fits: with 10 bytes of room and 11 to send, no frame goes
  // out and false is returned.
  if (kWindow - outstanding_ < data.size()) return false;
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min(data.size() - off, kMaxPayload);
    if (auto err = sendLocked(FrameType::kData, data.subspan(off, n))) {
      bool finishedNow = false;
      base::Error r = failSendLocked(err, finishedNow);
      lock.unlock();
      if (finishedNow) release();
      return r;
    }
    outstanding_ += n;
    off += n;
  }
  return true;
}

base::Error Stream::WaitWritable(const base::Context& ctx, size_t n) {
  base::UniqueLock lock(mu_);
  ctx.Wait(writeCond_, lock, [&] {
    mu_.AssertHeld();  // the wait runs the check with mu_ taken again
    // The predicate also turns true on ended or unanswered states so the wait returns their errors
    // rather than blocking.
    return ctx.Done() || reset_ || sentEnd_ || !estab_ || kWindow - outstanding_ >= n;
  });
  if (ctx.Done()) return ctx.Err();
  if (reset_) return reset_;
  if (sentEnd_) return ErrWriteAfterEnd;
  if (!estab_) return ErrNotAccepted;
  return {};
}

base::Error Stream::CloseWrite() {
  base::UniqueLock lock(mu_);
  if (reset_) return reset_;
  if (sentEnd_) return {};
  if (!estab_) return ErrNotAccepted;
  // sentEnd_ is set even when the END frame failed to send, so later writes see ErrWriteAfterEnd
  // and the send error is returned once.
  base::Error err = sendLocked(FrameType::kEnd, {});
  sentEnd_ = true;
  notifyLocked();
  // The stream finishes only when both ENDs have passed; the peer's END may instead arrive later
  // through onFrameLocked.
  bool fin = peerEnd_ && finishLocked();
  lock.unlock();
  if (fin) release();
  return err;
}

base::Error Stream::Reset(std::string_view reason) {
  base::UniqueLock lock(mu_);
  if (finished_) return {};
  if (reason.empty()) reason = "ECONNRESET";
  // The local reset happens whatever the send returns; the send error is only reported.
  base::Error err = sendLocked(FrameType::kReset, bytesOf(reason));
  reset_ = ParseReset(reason);
  dropLocked();
  finishLocked();
  lock.unlock();
  release();
  return err;
}

void Stream::SetReadDeadline(Deadline t) {
  base::MutexLock lock(mu_);
  readBy_ = t;
  // Both sides are woken so blocked threads recheck against the new deadline rather than sleeping
  // to the old one.
  notifyLocked();
}

void Stream::SetWriteDeadline(Deadline t) {
  base::MutexLock lock(mu_);
  writeBy_ = t;
  notifyLocked();
}

std::shared_ptr<Reservation> Stream::ReserveAllocation(int64_t n, bool wait) {
  for (;;) {
    if (done_.Closed()) return nullptr;
    std::stop_token changed;
    // tryTake fills `changed` with a token for the budget's next change; waiting on it and on
    // done_ means each round tries again only after memory may have been returned.
    if (budget_->tryTake(n, &changed)) return std::make_shared<Reservation>(budget_, n);
    // A negative n or one above the limit could never fit, so waiting for it would block until the
    // stream finished.
    if (!wait || n < 0 || n > budget_->Limit()) return nullptr;
    base::WaitAny({changed, done_.Token()});
  }
}

loop::Task<std::shared_ptr<Reservation>> Stream::AsyncReserveAllocation(int64_t n) {
  for (;;) {
    if (done_.Closed()) co_return nullptr;
    std::stop_token changed;
    if (budget_->tryTake(n, &changed)) co_return std::make_shared<Reservation>(budget_, n);
    if (n < 0 || n > budget_->Limit()) co_return nullptr;
    std::vector<std::stop_token> tokens{changed, done_.Token()};
    // A cancelled waiting task gives null, like a finished stream.
    if (co_await loop::WaitAny(std::move(tokens)) == loop::kCanceled) co_return nullptr;
  }
}

std::shared_ptr<StreamConn> Stream::Conn() { return std::make_shared<StreamConn>(shared_from_this()); }

bool Stream::ScreenBufferRoom(size_t n) {
  auto l = link_.lock();
  // The link's admission decides over every channel, so a gone link means no room.
  return l && l->admission_->BufferRoom(ch_, n);
}

void Stream::resetUnanswered(std::string_view reason) {
  base::UniqueLock lock(mu_);
  // Only a stream that was never answered is reset here; an answered one is left to its own
  // traffic.
  if (finished_ || estab_) return;
  // A lost RESET leaves the peer waiting; the stream ends here all the same.
  (void)sendLocked(FrameType::kReset, bytesOf(reason));
  reset_ = ParseReset(reason);
  dropLocked();
  finishLocked();
  lock.unlock();
  release();
}

Stream::FrameOutcome Stream::onFrame(const Frame& f, std::vector<uint8_t>&& message) {
  FrameOutcome out;
  bool settleNow = false;
  Wake wake;
  {
    base::MutexLock lock(mu_);
    // estab_ is sampled before the frame so a newly arriving OPENED can be told apart from one
    // seen earlier.
    bool wasEstab = estab_;
    out = onFrameLocked(f, std::move(message), wake);
    settleNow = out.finished || (estab_ && !wasEstab);
  }
  // The wake-up is given with mu_ let go so woken threads do not immediately block on it.
  give(wake);
  if (settleNow) settle();
  return out;
}

Stream::FrameOutcome Stream::onFrameLocked(const Frame& f, std::vector<uint8_t>&& message, Wake& wake) {
  // Frames arriving after the stream finished are ignored without a violation.
  if (finished_) return {};
  switch (f.type) {
    case FrameType::kOpened:
      if (!local_ || estab_) return {"unexpected OPENED"};
      opened_.assign(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
      estab_ = true;
      notifyLocked();
      return {};
    case FrameType::kData: {
      if (!estab_) return {"DATA before OPENED"};
      if (peerEnd_) return {"DATA after END"};
      if (f.payload.empty()) return {"empty DATA"};
      // rlen_ counts unconsumed bytes: with rlen_ at kWindow minus 10, an 11-byte DATA is a
      // violation.
      if (rlen_ + f.payload.size() > kWindow) return {"DATA past the window"};
      // Only an empty buffer has readers waiting on it.
      bool waiting = rbuf_.empty();
      bufferLocked(f.payload, std::move(message));
      rlen_ += f.payload.size();
      if (waiting) wake = takeWakeLocked(Side::kRead);
      return {};
    }
    case FrameType::kEnd:
      if (!estab_) return {"END before OPENED"};
      if (peerEnd_) return {"END after END"};
      peerEnd_ = true;
      notifyLocked();
      // Our END was already sent, so the peer's END finishes the stream.
      if (sentEnd_) return {"", finishLocked()};
      return {};
    case FrameType::kReset:
      reset_ = ParseReset(std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()), true);
      dropLocked();
      return {"", finishLocked()};
    case FrameType::kCredit: {
      uint32_t amount = CreditAmount(f.payload);
      // CREDIT may return no more than is outstanding: with 100 bytes outstanding, an amount of
      // 101 or 0 is a violation.
      if (amount == 0 || amount > outstanding_) return {"CREDIT past what was sent"};
      outstanding_ -= amount;
      // Only the write side is woken, so readers are not disturbed by the credit every read sends
      // back.
      wake = takeWakeLocked(Side::kWrite);
      return {};
    }
    case FrameType::kOpen:
      // OPEN is handled by the link before a stream exists; here it changes nothing.
      break;
  }
  return {};
}

void Stream::bufferLocked(std::span<const uint8_t> payload, std::vector<uint8_t>&& message) {
  // The window counts payload bytes only: kept one buffer per frame, a page
  // sending one-byte frames would make each of its bytes cost this side a
  // chunk of its own. Small payloads join the tail chunk until it is full,
  // so every chunk but the last two holds at least kCoalesceBelow bytes.
  if (!rbuf_.empty() && rbuf_.back().buf.size() < kCoalesceBelow) {
    auto& tail = rbuf_.back().buf;
    tail.insert(tail.end(), payload.begin(), payload.end());
    return;
  }
  // The payload's offset within `message`; keeping the message whole only works when the payload
  // runs to its end.
  size_t off = static_cast<size_t>(payload.data() - message.data());
  // A message more than twice its size in capacity is copied instead: a 40,000-byte message
  // holding 100,000 bytes of capacity would otherwise pin the extra memory.
  if (payload.size() >= kCoalesceBelow && off <= message.size() && off + payload.size() == message.size() &&
      message.capacity() <= 2 * message.size()) {
    // Large enough to keep the buffer it arrived in.
    rbuf_.push_back(Chunk{std::move(message), off});
    return;
  }
  rbuf_.push_back(Chunk{std::vector<uint8_t>(payload.begin(), payload.end()), 0});
}

size_t Stream::BufferedMemory() const {
  base::MutexLock lock(mu_);
  size_t n = 0;
  // Counting capacity rather than size reflects what each chunk actually holds in memory.
  for (const auto& c : rbuf_) n += sizeof(Chunk) + c.buf.capacity();
  return n;
}

// Link-side end without sending a frame; returns false when the stream had already finished, true
// when this call finished it.
bool Stream::abort(base::Error reset) {
  {
    base::MutexLock lock(mu_);
    if (finished_) return false;
    reset_ = std::move(reset);
    dropLocked();
    finishLocked();
  }
  settle();
  return true;
}

// The coroutine forms. Each round checks the state under the lock and, when
// it has to wait, leaves a waker that every change of state wakes; the
// deadline is looked at again after each wake, so a changed deadline counts.
// A round that finds what it needs (buffered bytes, room in the window)
// makes no waker: most reads and writes of a busy stream never wait.

std::shared_ptr<loop::Waker> Stream::newWaiterLocked(Side side) {
  auto w = std::make_shared<loop::Waker>();
  waitersOf(side).push_back(w);
  return w;
}

namespace {
std::optional<loop::TimePoint> waitUntil(Deadline by) {
  // A zero deadline becomes no timeout for loop::Waker::Wait.
  if (by == Deadline{}) return std::nullopt;
  return by;
}
}  // namespace

loop::Task<IOResult> Stream::AsyncRead(std::span<uint8_t> buffer) {
  for (;;) {
    std::shared_ptr<loop::Waker> w;
    Deadline by;
    {
      base::MutexLock lock(mu_);
      // takeLocked reports bytes, EOF or the reset, whichever holds.
      if (!rbuf_.empty() || peerEnd_ || reset_) co_return takeLocked(buffer);
      if (passed(readBy_)) co_return IOResult{0, base::ErrTimeout};
      by = readBy_;
      w = newWaiterLocked(Side::kRead);
    }
    // After any wake the loop rechecks the state and the deadline, so a deadline changed while
    // waiting is honoured.
    if (co_await w->Wait(waitUntil(by), clock_) == loop::kCanceled) co_return IOResult{0, base::ErrCanceled};
  }
}

loop::Task<base::Result<Stream::Received>> Stream::AsyncTake() {
  for (;;) {
    std::shared_ptr<loop::Waker> w;
    Deadline by;
    {
      base::MutexLock lock(mu_);
      if (reset_) co_return reset_;
      if (!rbuf_.empty()) {
        // The chunk goes out whole and stays counted in rlen_; only Consumed returns its credit to
        // the peer.
        Received r{std::move(rbuf_.front().buf), rbuf_.front().off};
        rbuf_.pop_front();
        co_return r;
      }
      if (peerEnd_) co_return Received{};
      if (passed(readBy_)) co_return base::ErrTimeout;
      by = readBy_;
      w = newWaiterLocked(Side::kRead);
    }
    if (co_await w->Wait(waitUntil(by), clock_) == loop::kCanceled) co_return base::ErrCanceled;
  }
}

void Stream::Consumed(size_t n) {
  // A zero count would send an empty CREDIT, which the peer treats as a violation.
  if (n == 0) return;
  base::MutexLock lock(mu_);
  creditLocked(n);
}

// An empty body makes this the same as sending `data` alone.
loop::Task<IOResult> Stream::AsyncWrite(std::span<const uint8_t> data) { return AsyncWrite(data, {}); }

loop::Task<IOResult> Stream::AsyncWrite(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  const size_t total = head.size() + body.size();
  size_t sent = 0;
  while (sent < total) {
    std::shared_ptr<loop::Waker> w;
    Deadline by;
    bool finishedNow = false;
    {
      base::UniqueLock lock(mu_);
      if (reset_) co_return IOResult{sent, reset_};
      if (sentEnd_) co_return IOResult{sent, ErrWriteAfterEnd};
      if (!estab_) co_return IOResult{sent, ErrNotAccepted};
      if (outstanding_ < kWindow) {
        size_t n = std::min({total - sent, kMaxPayload, kWindow - outstanding_});
        // What is left of the head, then the body from where it stands.
        std::span<const uint8_t> a =
            sent < head.size() ? head.subspan(sent, std::min(n, head.size() - sent)) : std::span<const uint8_t>();
        // On the next round sent is 54, `a` is empty, and `b` starts at body offset 44 (54 minus
        // the head's 10).
        std::span<const uint8_t> b =
            body.subspan(sent + a.size() > head.size() ? sent + a.size() - head.size() : 0, n - a.size());
        if (auto err = sendLocked(FrameType::kData, a, b)) {
          base::Error r = failSendLocked(err, finishedNow);
          lock.unlock();
          if (finishedNow) release();
          co_return IOResult{sent, r};
        }
        outstanding_ += n;
        sent += n;
        // The loop continues under a fresh lock, sending further frames while the window has room,
        // without waiting.
        continue;
      }
      if (passed(writeBy_)) co_return IOResult{sent, base::ErrTimeout};
      by = writeBy_;
      w = newWaiterLocked(Side::kWrite);
    }
    if (co_await w->Wait(waitUntil(by), clock_) == loop::kCanceled) co_return IOResult{sent, base::ErrCanceled};
  }
  co_return IOResult{sent, {}};
}

loop::Task<base::Error> Stream::AsyncWaitWritable(size_t n, Deadline by, std::stop_token stop) {
  for (;;) {
    std::shared_ptr<loop::Waker> w;
    {
      base::MutexLock lock(mu_);
      if (reset_) co_return reset_;
      if (sentEnd_) co_return ErrWriteAfterEnd;
      if (!estab_) co_return ErrNotAccepted;
      if (kWindow - outstanding_ >= n) co_return base::Error();
      // The stop check comes after the state checks, so a ready window wins over a stop request.
      if (stop.stop_requested()) co_return base::ErrCanceled;
      if (passed(by)) co_return base::ErrTimeout;
      w = newWaiterLocked(Side::kWrite);
    }
    int r;
    {
      // If `stop` was stopped after the check above, std::stop_callback runs the wake at once, so
      // the wait cannot miss it.
      std::stop_callback onStop(stop, [w] { w->Wake(); });
      r = co_await w->Wait(waitUntil(by), clock_);
    }
    {
      // A wait that ends other than by a change leaves nothing behind.
      base::MutexLock lock(mu_);
      // A waker already taken by a change is no longer in the list, and then nothing is erased.
      std::erase(writeWaiters_, w);
    }
    if (r == loop::kCanceled) co_return base::ErrCanceled;
  }
}

}  // namespace zelk::link
