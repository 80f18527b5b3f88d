// The API's threads and the stack's logging, shared by the package's parts.
#pragma once

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "rtc/api.h"
#include "rtc/data_channel.h"

namespace zelk::rtc {

namespace internal {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

// One logger per scope of the stack ("ice", "dtls", "sctp", "pc", ...).
// Trace and debug output is dropped; the rest becomes one line
// "rtc <scope> <level>: <message>".
class Logger {
 public:
  Logger() = default;
  Logger(LogFunction log, std::string scope) : log_(std::move(log)), scope_(std::move(scope)) {}

  void Log(Level level, std::string_view message) const;

  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!log_ || level < Level::kInfo) return;
    Log(level, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  LogFunction log_;
  std::string scope_;
};

// A message for a channel's OnMessage, or any other callback.
struct Event {
  std::uint64_t seq = 0;  // order of posting, across every lane
  bool barrier = false;   // runs only after every event posted before it
  std::shared_ptr<DataChannel::Impl> channel;  // set for a message
  Message message;
  std::function<void()> fn;
};

// The events of one channel (or of the connections, for the lane without a
// channel), in the order they were posted.
struct Lane {
  std::shared_ptr<DataChannel::Impl> channel;
  std::deque<Event> events;
};

}  // namespace internal

namespace internal {
class TlsTrust;
}  // namespace internal

struct API::Impl : std::enable_shared_from_this<API::Impl> {
  explicit Impl(Settings s);
  ~Impl();

  // The trust store for "turns:" servers, loaded the first time a
  // connection names one and shared after (its file is fixed for the API's
  // life): reading the system's store per connection would cost each new
  // connection its parse. A failed load is tried again next time.
  base::Result<std::shared_ptr<internal::TlsTrust>> TurnTrust();

  void Start();
  void Stop();

  // The callback thread serves lanes round-robin, a few events per lane per
  // turn: one lane per data channel with events queued, and one for the
  // connections' own events. Each lane keeps its order.
  //
  // Runs `fn` on the callback thread after the connection events posted
  // before it (ICE candidates, held channels).
  void Post(std::function<void()> fn);
  // Runs `fn` after every event posted before it, on any lane (state
  // changes: "failed" comes after the last message of every channel).
  void PostAfterAll(std::function<void()> fn);
  // Runs `fn` in `channel`'s lane: after the channel's messages and events
  // posted before it (open, close, error, buffered-low, its announcement).
  void PostTo(const std::shared_ptr<DataChannel::Impl>& channel, std::function<void()> fn);
  // Queues a message for `channel`'s OnMessage; it counts towards the
  // callback queue's limits until a handler has taken it.
  void PostMessage(std::shared_ptr<DataChannel::Impl> channel, Message message);

  // Receive back-pressure (network thread). True while the messages queued
  // for delivery are under the limits of the settings.
  bool HasRoom() const {
    return queuedMessages.load(std::memory_order_relaxed) < settings.callbackQueueMessages &&
           queuedBytes.load(std::memory_order_relaxed) < settings.callbackQueueBytes;
  }
  // False when there is room after all. Otherwise keeps `resume` and calls
  // it once the queue has fallen to half of both limits, without a lock, on
  // the thread that freed the room (the callback thread, or the one that
  // let go of a channel with held messages).
  bool WaitForRoom(std::function<void()> resume);
  // A message held by its channel (no OnMessage handler yet) was delivered
  // after all: it no longer counts.
  void Release(std::size_t messages, std::size_t bytes);

  // Runs `fn` on the network thread and waits for it (directly when called
  // there). False when the network thread has stopped.
  bool RunOnLoop(const std::function<void()>& fn);
  // Queues `fn` for the network thread.
  void PostToLoop(std::function<void()> fn);
  bool OnLoopThread() const { return std::this_thread::get_id() == loopThreadId; }
  bool OnCallbackThread() const { return std::this_thread::get_id() == callbackThreadId; }

  internal::Logger Logger(std::string scope) const { return internal::Logger(settings.log, std::move(scope)); }

  Settings settings;
  std::mutex turnTrustMu;
  std::shared_ptr<internal::TlsTrust> turnTrust;  // under turnTrustMu
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;

  // Closes the peer connections still open when the API goes away.
  std::uint64_t AddCloser(std::function<void()> closer);
  void RemoveCloser(std::uint64_t id);

 private:
  void RunCallbacks();

  std::mutex closerMu;
  std::uint64_t nextCloser = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> closers;

  std::jthread loopThread;
  std::thread::id loopThreadId;
  std::jthread callbackThread;
  std::thread::id callbackThreadId;

  // Under mu: moves the next lane's turn into `batch`; a lane that empties
  // hands its channel to `keep`, to be let go after mu.
  void TakeTurn(std::vector<internal::Event>& batch, std::vector<std::shared_ptr<DataChannel::Impl>>& keep);
  bool BarrierClear(std::uint64_t seq) const;
  void Enqueue(const std::shared_ptr<DataChannel::Impl>& channel, internal::Event event);

 public:
  // Messages (and their bytes) queued or held for an OnMessage handler.
  std::atomic<std::size_t> queuedMessages{0};
  std::atomic<std::size_t> queuedBytes{0};
  std::atomic<std::size_t> peakMessages{0};
  std::atomic<std::size_t> peakBytes{0};

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t nextSeq = 1;
  internal::Lane connectionLane;
  std::unordered_map<const DataChannel::Impl*, internal::Lane> lanes;  // lanes with events
  // Lanes with events, in serving order; nullptr is the connection lane.
  std::deque<const DataChannel::Impl*> ring;
  bool connectionLaneQueued = false;
  std::vector<std::function<void()>> waiting;  // parked receivers
  bool stopping = false;
  bool loopStopped = false;
  int inflight = 0;
};

}  // namespace zelk::rtc
