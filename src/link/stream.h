// One multiplexed, credit-flow-controlled byte stream of a Link.
//
// A stream is opened by either side with a JSON payload whose "kind" names
// the capability, answered with OPENED (Accept), half-closed with END
// (CloseWrite) and ended at once with a RESET whose reason is "CODE" or
// "CODE: message". Each direction may have at most 262,144 bytes of DATA in
// flight unreturned by CREDIT; DATA frames carry at most 65,536 bytes.
//
// Thread-safety: every operation is safe from any thread and from several at
// once. Concurrent writes never mix bytes within one DATA frame, but their
// frames may interleave. Blocking calls return once the stream finishes
// (both ENDs passed, a reset, or the link's end). Loop tasks use the Async
// forms, which hold no thread while they wait; the blocking forms are for
// threads outside the loop (tests, tools). The Done and Answered signals are
// closed with no stream lock held, so their callbacks may use the stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "link/budget.h"
#include "link/frame.h"
#include "loop/task.h"
#include "loop/wait.h"
#include "base/signal.h"

namespace zelk::link {

class Link;
class StreamConn;
struct Channel;

// A count of bytes moved together with the error that stopped the move (null
// when none).
struct IOResult {
  size_t n = 0;
  base::Error err;
};

// Deadlines of reads and writes, on the link's clock (Options::Clock); a
// default (zero) time is none.
using Deadline = std::chrono::steady_clock::time_point;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Receives whole received chunks from WriteTo; an error ends the copy.
  using ChunkWriter = std::function<base::Error(std::span<const uint8_t>)>;

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const { return id_; }
  const std::string& Kind() const { return kind_; }
  bool Local() const { return local_; }
  // The carrying link; null once the link itself is gone.
  std::shared_ptr<::zelk::link::Link> Link() const { return link_.lock(); }
  // Rides the link's control channel.
  bool Shared() const;
  // The OPEN payload (for a local stream, the JSON this side sent).
  const std::string& OpenPayload() const { return open_; }
  // The clock its deadlines are read on (the link's); null: the steady clock.
  const std::shared_ptr<loop::Clock>& Clock() const { return clock_; }
  // The OPENED payload; empty while not answered.
  std::string OpenedPayload() const;
  // Closed once the stream has finished.
  const base::Signal& Done() const { return done_; }
  // Closed once the stream is answered or has finished.
  const base::Signal& Answered() const { return answered_; }
  // The reset (a ResetError) once the stream was reset or aborted, else null.
  base::Error Err() const;

  // Answers a peer-opened stream with OPENED carrying `payload` (JSON text;
  // "{}" when absent). Invalid JSON is refused before anything is sent.
  base::Error Accept(std::optional<std::string_view> payload = std::nullopt);

  // Reads buffered bytes, waiting for some unless END arrived or the stream
  // was reset; returns base::ErrEOF after the peer's END and base::ErrTimeout
  // once the read deadline has passed.
  IOResult Read(std::span<uint8_t> buffer);
  // Hands each received chunk whole to `writer` (without the lock held) until
  // the peer's END (no error) or a reset; returns the byte total.
  IOResult WriteTo(const ChunkWriter& writer);
  // Sends all of `data`, waiting for credit; returns what was sent and why it
  // stopped early (base::ErrTimeout at the write deadline).
  IOResult Write(std::span<const uint8_t> data);
  IOResult Write(std::string_view data);
  // All or nothing without waiting: true when sent; false with no error when
  // the window has no room for it now.
  base::Result<bool> TryWrite(std::span<const uint8_t> data);
  // Waits until `n` bytes fit in the window (ignores the write deadline).
  base::Error WaitWritable(const base::Context& ctx, size_t n);

  // A received chunk taken whole by AsyncTake.
  struct Received {
    std::vector<uint8_t> buf;
    size_t off = 0;
    std::span<const uint8_t> Bytes() const { return {buf.data() + off, buf.size() - off}; }
  };

  // The coroutine forms, for tasks on the event loop. They honour the read
  // and write deadlines like their blocking forms and give base::ErrCanceled
  // when the awaiting task is cancelled (the stream stays as it was).
  //
  // As Read.
  loop::Task<IOResult> AsyncRead(std::span<uint8_t> buffer);
  // The next received chunk whole, without returning its credit: call
  // Consumed with its size once its bytes have been passed on, so the peer
  // sends no more than the taker can hold. An empty chunk with no error at
  // the peer's END; the reset once reset.
  loop::Task<base::Result<Received>> AsyncTake();
  // Returns the credit of bytes taken with AsyncTake.
  void Consumed(size_t n);
  // As Write.
  loop::Task<IOResult> AsyncWrite(std::span<const uint8_t> data);
  // As AsyncWrite of `head` followed by `body`, without joining them first:
  // the stream's frames are cut across the two as from one buffer. The count
  // covers both.
  loop::Task<IOResult> AsyncWrite(std::span<const uint8_t> head, std::span<const uint8_t> body);
  // As WaitWritable: waits until `n` bytes fit in the window, without holding
  // a thread. base::ErrTimeout at `by` (none when zero, on the stream's
  // clock; the write deadline is ignored), base::ErrCanceled when `stop` is
  // stopped or the awaiting task is cancelled; the stream's error once it can
  // take no more. Stopping `stop` only wakes the wait, so it may be stopped
  // under any lock.
  loop::Task<base::Error> AsyncWaitWritable(size_t n, Deadline by, std::stop_token stop = {});
  // Sends END once; later calls do nothing.
  base::Error CloseWrite();
  // Ends the stream at once with RESET `reason` ("ECONNRESET" when empty);
  // does nothing on a finished stream.
  base::Error Reset(std::string_view reason);

  void SetReadDeadline(Deadline t);
  void SetWriteDeadline(Deadline t);

  // Reserves n bytes from the link's budget. Without `wait`, or when n is
  // negative or above the budget's limit, a reservation that does not fit now
  // gives null; with `wait` it blocks until one fits or the stream finishes
  // (null then).
  std::shared_ptr<Reservation> ReserveAllocation(int64_t n, bool wait);
  // ReserveAllocation with waiting, for loop tasks: holds no thread while it
  // waits; null when the stream finishes first, when n is negative or above
  // the budget's limit, or when the waiting task is cancelled.
  loop::Task<std::shared_ptr<Reservation>> AsyncReserveAllocation(int64_t n);

  // A counter of bytes held from the link's budget in pieces that come and
  // go (a decoder's window, a message held whole), for memory that a
  // capability keeps on the page's behalf beyond one reservation.
  std::shared_ptr<HeldBytes> HoldBytes() const { return std::make_shared<HeldBytes>(budget_); }

  // The stream as a network connection.
  std::shared_ptr<StreamConn> Conn();

  // Memory the receive buffer holds now, overhead included: small DATA
  // frames are gathered into shared chunks so that this stays within a small
  // factor of the window however the peer cuts its bytes. For tests and
  // diagnostics.
  size_t BufferedMemory() const;

  // Whether n more bytes may be queued on this stream's data channel: false
  // when they would bring the bytes waiting to be sent, over every channel
  // whose streams asked this, above 1 MiB. For output that is dropped rather
  // than delayed (screen frames); false once the link is gone.
  bool ScreenBufferRoom(size_t n);

 private:
  friend class ::zelk::link::Link;
  friend class StreamConn;
  friend class ScreenAdmission;  // its answer timer
  struct Key {};

 public:
  // Made by the link only.
  Stream(Key, std::weak_ptr<::zelk::link::Link> link, std::shared_ptr<Channel> ch, uint32_t id, std::string kind,
         std::string open, bool local, std::shared_ptr<AllocationBudget> budget,
         std::shared_ptr<loop::Clock> clock = nullptr);

 private:
  struct FrameOutcome {
    std::string violation;  // empty when the frame was in order
    bool finished = false;  // the frame finished the stream
  };

  // Closes Answered and Done as the state asks; called with no lock held
  // after whatever may have answered or finished the stream.
  void settle();
  // The part of a read that copies buffered bytes out; with mu_ held and
  // something to report (bytes, END or reset).
  IOResult takeLocked(std::span<uint8_t> buffer) ZELK_REQUIRES(mu_);

  // Link side. onFrame takes the whole message so a DATA payload can stay in
  // the buffer it arrived in.
  FrameOutcome onFrame(const Frame& frame, std::vector<uint8_t>&& message);
  bool abort(base::Error reset);
  // Queues a DATA payload that lies in `message`.
  void bufferLocked(std::span<const uint8_t> payload, std::vector<uint8_t>&& message) ZELK_REQUIRES(mu_);
  base::Error sendOpen();
  // Resets with `reason` unless the stream was answered or has finished.
  void resetUnanswered(std::string_view reason);

  base::Error sendLocked(FrameType type, std::span<const uint8_t> payload) ZELK_REQUIRES(mu_);
  // One frame whose payload is `a` then `b`.
  base::Error sendLocked(FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b) ZELK_REQUIRES(mu_);
  bool finishLocked() ZELK_REQUIRES(mu_);
  void dropLocked() ZELK_REQUIRES(mu_);
  void creditLocked(size_t n) ZELK_REQUIRES(mu_);
  // Resets after a failed DATA send; returns the stored reset.
  base::Error failSendLocked(const base::Error& sendErr, bool& finishedNow) ZELK_REQUIRES(mu_);
  base::Error writeLocked(base::UniqueLock& lock, std::span<const uint8_t> data, size_t& sent, bool& finishedNow)
      ZELK_REQUIRES(mu_);
  void release();
  bool passed(Deadline t) const;
  // Readers wait for bytes or the end, writers for credit; a change that
  // concerns one side wakes only that side's waiters, so that the CREDIT a
  // peer returns for every read does not wake a reader for nothing.
  enum class Side { kRead, kWrite };
  // Wakes blocked threads and waiting tasks of both sides: for changes of
  // state both must see.
  void notifyLocked() ZELK_REQUIRES(mu_);
  void notifyLocked(Side side) ZELK_REQUIRES(mu_);
  // A side's wake-up taken under the lock and given after it is let go:
  // a thread woken while the lock is still held would at once wait for
  // the lock again. For the bytes and credit that reach a stream, which
  // wake a side on nearly every frame.
  struct Wake {
    std::optional<Side> side;
    std::vector<std::shared_ptr<loop::Waker>> tasks;
  };
  Wake takeWakeLocked(Side side) ZELK_REQUIRES(mu_);
  // Wakes what `wake` holds; also safe with mu_ held.
  void give(Wake& wake);
  std::condition_variable_any& condOf(Side side) { return side == Side::kRead ? readCond_ : writeCond_; }
  std::vector<std::shared_ptr<loop::Waker>>& waitersOf(Side side) ZELK_REQUIRES(mu_) {
    return side == Side::kRead ? readWaiters_ : writeWaiters_;
  }
  // onFrame's part under the lock; what it leaves in `wake` is given after.
  FrameOutcome onFrameLocked(const Frame& frame, std::vector<uint8_t>&& message, Wake& wake) ZELK_REQUIRES(mu_);
  // Waits on the side's condition until a change or `by` (none when zero)
  // on clock_.
  void waitLocked(base::UniqueLock& lock, Deadline by, Side side) ZELK_REQUIRES(mu_);
  // A waker for a task about to wait, left with the side's waiters.
  std::shared_ptr<loop::Waker> newWaiterLocked(Side side) ZELK_REQUIRES(mu_);

  const std::weak_ptr<::zelk::link::Link> link_;
  const std::shared_ptr<Channel> ch_;
  const uint32_t id_;
  const std::string kind_;
  const std::string open_;
  const bool local_;
  const std::shared_ptr<AllocationBudget> budget_;

  mutable base::Mutex mu_;
  // Waited on with mu_ held (base::UniqueLock): by readers and by writers.
  std::condition_variable_any readCond_;
  std::condition_variable_any writeCond_;
  std::string opened_ ZELK_GUARDED_BY(mu_);
  bool estab_ ZELK_GUARDED_BY(mu_) = false;
  base::Signal answered_;
  struct Chunk {
    std::vector<uint8_t> buf;
    size_t off = 0;
  };
  std::deque<Chunk> rbuf_ ZELK_GUARDED_BY(mu_);
  size_t rlen_ ZELK_GUARDED_BY(mu_) = 0;
  bool peerEnd_ ZELK_GUARDED_BY(mu_) = false;
  bool sentEnd_ ZELK_GUARDED_BY(mu_) = false;
  size_t outstanding_ ZELK_GUARDED_BY(mu_) = 0;
  base::Error reset_ ZELK_GUARDED_BY(mu_);
  bool finished_ ZELK_GUARDED_BY(mu_) = false;
  base::Signal done_;
  const std::shared_ptr<loop::Clock> clock_;  // of the deadlines; null = steady
  Deadline readBy_ ZELK_GUARDED_BY(mu_){};
  Deadline writeBy_ ZELK_GUARDED_BY(mu_){};
  // Tasks waiting to read, and to write.
  std::vector<std::shared_ptr<loop::Waker>> readWaiters_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<loop::Waker>> writeWaiters_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::link
