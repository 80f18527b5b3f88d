// The relay's half of the debugger gate: verifying a held pause and
// publishing it to the page, the pause's deadline timer, and writing the
// debugger's commands to the browser.
//
// The guard holds a "Debugger.paused" event and names the pause in a
// verdict (debuggerReads, debuggerDeadlines). For each read a verifier task
// reads the paused page's frame tree (waiting briefly while child frames are
// still being placed), lets the guard check it together with everything the
// event names, and writes the held scripts and the pause to the page in one
// all-or-nothing write, or tells the browser to resume so the page never
// sees it. For each deadline a timer resumes the pause when its 5 s are up,
// whatever became of it.
//
//   auto dbg = DebuggerRelay::New(settings);   // once per relay
//   ... for every verdict: dbg->Start(verdict); and debugger-domain
//       commands in verdict.send go through co_await dbg->WriteDebugger(c).
//
// The relay is reached only through the callbacks of the settings, which
// must stay safe to call after the relay ended (capture weak references);
// once the page stream has ended (`pageDone`) every wait of this unit ends
// at once and nothing more reaches the page.
//
// Thread-safety: every method is safe from any thread. Tasks run on the
// event loop; none blocks a loop thread or holds a lock across a suspension.
// Lock order: the page-write lock (tryLockPage, never waited for) before the
// guard's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "caps/cdp/debugger.h"
#include "caps/cdp/guard.h"
#include "link/budget.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::caps::cdp {

// The longest wait for one frame-tree read.
inline constexpr std::chrono::seconds kDebuggerReadWait{2};
// The longest wait between two frame-tree reads while frames are unsettled.
inline constexpr std::chrono::milliseconds kDebuggerPlacementWait{25};
// The largest framed publication: one stream credit window.
inline constexpr std::size_t kMaxDebuggerPublication = 262144;
// The framed total at which the relay is killed instead.
inline constexpr std::size_t kDebuggerPublicationKill = std::size_t{512} << 20;
// The deadline of every write of a debugger command to the browser.
inline constexpr std::chrono::seconds kDebuggerWriteWait{2};

inline constexpr std::string_view kSharedBudgetReset = ::zelk::link::kSharedBudgetReason;
inline constexpr std::string_view kBrowserClosedReset = "ECONNRESET: browser socket closed";

// A page-write lock taken without waiting; given back when it goes. Empty
// (owns_lock false) when the lock was busy. Any lock fits that `unlock`
// gives back (the relay's is an asynchronous one).
class PageWriteLock {
 public:
  PageWriteLock() = default;
  explicit PageWriteLock(std::function<void()> unlock) : unlock_(std::move(unlock)) {}
  PageWriteLock(PageWriteLock&& o) noexcept : unlock_(std::exchange(o.unlock_, nullptr)) {}
  PageWriteLock& operator=(PageWriteLock&& o) noexcept {
    if (this != &o) {
      Release();
      unlock_ = std::exchange(o.unlock_, nullptr);
    }
    return *this;
  }
  PageWriteLock(const PageWriteLock&) = delete;
  PageWriteLock& operator=(const PageWriteLock&) = delete;
  ~PageWriteLock() { Release(); }

  [[nodiscard]] bool owns_lock() const { return static_cast<bool>(unlock_); }

 private:
  void Release() {
    if (auto unlock = std::exchange(unlock_, nullptr)) unlock();
  }
  std::function<void()> unlock_;
};

// What the unit needs of its relay.
struct DebuggerRelaySettings {
  // Its clock is the one every deadline here is read on.
  std::shared_ptr<Guard> guard;
  // Writes one whole text message to the browser websocket; false when it
  // was not written by `deadline` or the socket failed.
  std::function<loop::Task<bool>(std::string message, loop::TimePoint deadline)> writeBrowser;
  // The relay's page-write lock taken without waiting; an empty lock when
  // it is busy (also when the relay has ended).
  std::function<PageWriteLock()> tryLockPage;
  // All of `bytes` to the page stream within its credit window, or nothing
  // (false); an error when the stream failed. Never waits: it runs under the
  // page-write lock and the guard's lock, so the evidence cannot change
  // between the last check and the write.
  std::function<base::Result<bool>(std::span<const std::uint8_t> bytes)> tryWrite;
  // Waits until `n` bytes fit in the page stream's credit window: false on a
  // stream error, at `deadline` or when `stop` is stopped. `stop` may be
  // stopped under the guard's lock (a pause released by the guard), so what
  // is registered on it must only wake the wait.
  std::function<loop::Task<bool>(std::size_t n, loop::TimePoint deadline, std::stop_token stop)> waitWritable;
  // Bytes of the link's allocation budget without waiting; none when refused.
  std::function<std::optional<Reservation>(std::size_t n)> reserve;
  // Ends the relay with a reset reason (the first reason wins).
  std::function<void(std::string_view reason)> kill;
  // The relay's `browserDone` flag.
  std::function<bool()> browserDone;
  std::function<void()> setBrowserDone;
  // Stopped when the page stream ends.
  std::stop_token pageDone;
  // Where tasks run; empty: a new strand of the default loop per task.
  std::optional<loop::Executor> executor;
};

class DebuggerRelay : public std::enable_shared_from_this<DebuggerRelay> {
 public:
  // All callbacks of `settings` must be set.
  static std::shared_ptr<DebuggerRelay> New(DebuggerRelaySettings settings);

  // Arms a deadline timer for every pause of `v.debuggerDeadlines` and
  // starts a verifier for every pause of `v.debuggerReads`.
  void Start(const BrowserVerdict& v);
  // Arms the pause's deadline timer: when it fires and the pause is still
  // current, the guard resumes it.
  void ExpireLater(std::shared_ptr<DebuggerPause> pause);
  // The verifier of one held pause, run to its end.
  loop::Task<void> Verify(std::shared_ptr<DebuggerPause> pause);
  // One debugger command to the browser within 2 s. A failed write ends the
  // relay ("ECONNRESET: browser socket closed") and gives false.
  loop::Task<bool> WriteDebugger(std::string bytes);

  // The steps of the verifier, for tests.
  // One frame-tree read on the pause's owner session: the answer, or
  // FailedDebuggerRead() when it failed, timed out or the page ended.
  loop::Task<Message> Read(std::shared_ptr<DebuggerPause> pause);
  // Reads until the tree is settled or the pause's deadline.
  loop::Task<Message> WaitPlacement(std::shared_ptr<DebuggerPause> pause);
  // Frames and writes a prepared publication; a resume command when it
  // gives up.
  loop::Task<std::optional<std::string>> PublishFrames(std::shared_ptr<DebuggerPause> pause,
                                                       std::vector<std::string> messages);
  struct Attempt {
    bool written = false;
    bool giveUp = false;
  };
  // One publication attempt under the page-write lock and the guard's lock.
  Attempt TryFrames(const std::shared_ptr<DebuggerPause>& pause, std::span<const std::uint8_t> bytes,
                    const Message* tree);

 private:
  explicit DebuggerRelay(DebuggerRelaySettings settings);
  loop::TimePoint Now() const;
  loop::TimePoint DeadlineOf(const std::shared_ptr<DebuggerPause>& pause);
  void Spawn(loop::Task<void> task);
  loop::Task<void> Expire(std::shared_ptr<DebuggerPause> pause);

  const DebuggerRelaySettings s_;
};

// The cdp stream's framing: each message as a 4-byte big-endian length and
// its bytes, in one buffer of exactly the framed size.
[[nodiscard]] std::vector<std::uint8_t> FrameDebuggerMessages(const std::vector<std::string>& messages);

}  // namespace zelk::caps::cdp
