// One served `cdp` stream: the page's stream, the browser's DevTools
// websocket and the guard between them.
//
// Stream format after OPENED: frames of a 4-byte big-endian length and that
// many bytes of one DevTools message (at most 64 MiB, 0 allowed), both ways.
//
// Tasks of one relay: the stream's handler task (set-up, then the
// browser-to-page pump, on the strand the browser connection lives on), the
// page-to-browser pump on that same strand, which writes each command to the
// browser itself when the socket is idle and otherwise queues it without
// waiting for its write (at most BrowserConn's send backlog, each command's
// bytes reserved until written), the guard's watchdog, one
// release task per parked (session, target) key, one-shot timers, and for
// each debugger pause the guard holds a verifier task and a deadline timer
// (DebuggerRelay). Timers and the debugger's tasks hold only a weak
// reference; timers end with the relay, the debugger's tasks with the page
// stream or the pause's 5 s deadline, whichever comes first. A browser
// message of 1 MiB or more is judged and scrubbed on the worker pool, so a
// relay busy with a large message holds no loop thread that other streams
// need.
//
// Lock order: the page-write lock (an async lock, held across the write to
// the page) before the guard's lock; the park lock before the guard's lock.
// The debugger's publication takes the page-write lock only with TryLock, as
// it then takes the guard's lock and must not wait while holding it.
// No lock is held across a suspension.
//
// Thread-safety: Kill may be called from any thread or task; ServeRelay runs
// on the stream's own task, which must run on a strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "browser/options.h"
#include "caps/cdp/guard.h"
#include "link/stream.h"
#include "loop/task.h"
#include "loop/wait.h"
#include "protect/origins.h"

namespace zelk::caps::cdp {

class BrowserConn;
class DebuggerRelay;
class MessageReader;

inline constexpr std::size_t kMaxPageMessage = std::size_t{64} << 20;
inline constexpr std::size_t kMaxParkedMessages = 4096;
inline constexpr std::size_t kMaxParkedBytes = std::size_t{64} << 20;
// Browser messages from this size on are judged off the loop.
inline constexpr std::size_t kOffLoopBytes = std::size_t{1} << 20;

class Relay;

// What the registry gives a relay for the browser the page named.
struct RelaySetup {
  std::string id;              // the registry id
  browser::Endpoint endpoint;  // what the registry's probe read
  protect::Origins origins;    // given to the relay's guard
  LogFunc logf;                // never empty
  // Files the relay on its registry entry; false once the entry was removed.
  std::function<bool(const std::shared_ptr<Relay>&)> track;
  std::function<void(const std::shared_ptr<Relay>&)> untrack;
};

// A lock that tasks wait for without holding a thread; granted in the order
// asked. Thread-safe.
class AsyncMutex {
 public:
  // False when the waiting task was cancelled first: the lock is not held.
  [[nodiscard]] loop::Task<bool> Lock();
  [[nodiscard]] bool TryLock();
  void Unlock();

 private:
  base::Mutex mu_;
  bool locked_ ZELK_GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<loop::Waker>> waiters_ ZELK_GUARDED_BY(mu_);
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Ends the relay once (the first reason wins): resets the page stream with
  // `reason` and closes the browser websocket at once.
  void Kill(std::string_view reason);

  // Writes one command of the debugger domains; false when the relay must
  // stop (it has then been killed).
  using DebuggerWriter = std::function<loop::Task<bool>(std::shared_ptr<Relay>, std::string)>;

  Relay(std::shared_ptr<link::Stream> s, std::shared_ptr<BrowserConn> conn, LogFunc logf, std::string id,
        std::shared_ptr<Guard> g, std::shared_ptr<MessageReader> reader);
  ~Relay();

  // For the units that plug into the relay.
  [[nodiscard]] const std::shared_ptr<Guard>& guard() const { return g_; }
  [[nodiscard]] const std::shared_ptr<link::Stream>& stream() const { return s_; }
  // Writes one message to the page as a frame, after the scrubber; `read`
  // is the guard's parse of `bytes` when it has one.
  loop::Task<base::Error> WritePage(std::string bytes, std::optional<json::Value> read = std::nullopt);
  // Writes one text message to the browser; no deadline.
  loop::Task<base::Error> WriteBrowser(std::string bytes);

 private:
  friend loop::Task<void> ServeRelay(RelaySetup setup, base::Context ctx, std::shared_ptr<link::Stream> stream);

  struct ParkKey {
    std::string session;
    std::string target;
    friend auto operator<=>(const ParkKey&, const ParkKey&) = default;
  };
  struct Parked {
    std::string data;
    std::shared_ptr<link::Reservation> reservation;
  };
  struct Admitted {
    std::string forward;  // for the browser; empty: nothing
    bool on = true;       // false: the relay is over
  };

  // Set-up.
  loop::Task<base::Result<Message>> syncCall(base::Context ctx, std::string session, std::string method,
                                             std::optional<json::Value> params);
  loop::Task<base::Error> bootstrap(base::Context ctx);
  void giveGuard();
  // Makes the relay's debugger unit: the verifiers and deadline timers of
  // held pauses, and the writer of debugger commands. Its hooks hold the
  // relay only weakly, so they are safe to call after the relay ended.
  void plugDebugger();
  static loop::Task<bool> debuggerWrite(std::weak_ptr<Relay> weak, std::string bytes, loop::TimePoint deadline);
  static loop::Task<bool> debuggerWaitWritable(std::weak_ptr<Relay> weak, std::size_t n, loop::TimePoint deadline,
                                               std::stop_token stop);

  // Running.
  loop::Task<void> run();
  loop::Task<void> toPage();
  static loop::Task<void> toBrowser(std::shared_ptr<Relay> self);
  // What runs once a page command queued for the browser was written: gives
  // its reservation back and ends the relay when the write failed.
  static std::function<void(const base::Error&)> sentHook(const std::shared_ptr<Relay>& self,
                                                          std::shared_ptr<link::Reservation> r);
  // A write to the browser failed: false when that ends the relay (it has
  // been killed), true when the browser had ended already and the page's
  // commands are only dropped.
  bool browserWriteFailed(const base::Error& err);
  static loop::Task<void> watchdog(std::shared_ptr<Relay> self);
  loop::Task<bool> sendGuardVerdict(const BrowserVerdict& v);
  void browserClosed(const base::Error& err);
  void pageClosed(const base::Error& err, bool midFrame);
  void armTimers(const BrowserVerdict& v);
  // Runs `work` after `delay` unless the relay ends first; `work` gets the
  // relay when it is still there.
  void after(std::chrono::milliseconds delay, std::function<loop::Task<void>(std::shared_ptr<Relay>)> work);
  loop::Task<void> carryExpiry(Expiry e);
  void scheduleInitial(const std::shared_ptr<NavGuard>& nt);

  // Admission and parking.
  // `parsed` is ParseCommand of the message's bytes.
  loop::Task<Admitted> admit(const ParsedCommand& parsed);
  loop::Task<CommandResult> resolveHistory(const Command& c);
  // Queues `bytes` behind their key's guard when it must wait; true when
  // it took them (or ended the relay).
  loop::Task<bool> park(std::string& bytes, const ParsedCommand& parsed);
  static loop::Task<void> release(std::shared_ptr<Relay> self, ParkKey key);
  void clearParked(const ParkKey& key);

  const std::shared_ptr<link::Stream> s_;
  const std::shared_ptr<BrowserConn> conn_;
  const LogFunc logf_;
  const std::string id_;
  const std::shared_ptr<Guard> g_;
  const std::shared_ptr<MessageReader> reader_;
  AsyncMutex pageMu_;
  base::Mutex parkMu_;
  std::map<ParkKey, std::deque<std::shared_ptr<Parked>>> parked_ ZELK_GUARDED_BY(parkMu_);
  std::int64_t parkedCount_ ZELK_GUARDED_BY(parkMu_) = 0;
  std::int64_t parkedBytes_ ZELK_GUARDED_BY(parkMu_) = 0;
  std::atomic<bool> pageEnded_{false};
  std::atomic<bool> browserDone_{false};
  std::atomic<bool> killed_{false};
  // Stopped when the relay ends: timers and the watchdog stop with it.
  std::stop_source over_;
  DebuggerWriter writeDebugger_;
  std::shared_ptr<DebuggerRelay> debugger_;
};

// Serves one `cdp` stream whose OPEN named `setup.id`. Never fails: every
// failure ends the stream with a reset.
loop::Task<void> ServeRelay(RelaySetup setup, base::Context ctx, std::shared_ptr<link::Stream> stream);

}  // namespace zelk::caps::cdp
