// The API's threads and the stack's logging, shared by the package's parts.
#pragma once

#include <glib.h>

#include <atomic>
#include <cassert>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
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

// The network thread of an API (see api.h) as a capability: the fields that
// thread alone touches are guarded by it, the functions that run only there
// require it, and code that begins to run there (a GLib callback, a function
// given to RunOnLoop or PostToLoop) asserts it at its entry with
// API::Impl::OnNetworkThread. Every API has a network thread of its own, but
// a connection only ever runs on its own API's, so one role serves them all.
inline base::ThreadRole kNetworkThread;

// A handler kept for calling outside the lock that guards it; none for an
// empty function.
template <class F>
std::shared_ptr<F> Share(F&& f) {
  if (!f) return nullptr;
  return std::make_shared<F>(std::move(f));
}

// ASCII case-insensitive equality (host names, hex digests).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Detaches a GLib source of ours and lets go of it; nothing when none.
inline void DestroySource(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

// A part of one peer connection (a transport, the association, the channel
// table). Work it leaves for later (a lookup's answer, a posted drain) keeps
// the connection alive while it runs and is dropped once the connection is
// gone.
class ConnectionPart {
 public:
  // `owner` holds this part; set once, before the part starts.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

 protected:
  // `fn` made to run only while the owner lives.
  template <class F>
  auto WhileOwned(F fn) const {
    return [owner = owner_, fn = std::move(fn)](auto&&... args) {
      if (auto keep = owner.lock()) fn(std::forward<decltype(args)>(args)...);
    };
  }
  // An owning pointer to `self`, a member of the owner, that keeps the
  // owner alive; null once it is gone.
  template <class T>
  std::shared_ptr<T> SharedSelf(T* self) const {
    auto owner = owner_.lock();
    if (!owner) return nullptr;
    return std::shared_ptr<T>(std::move(owner), self);
  }

 private:
  std::weak_ptr<void> owner_;
};

// A message for a channel's OnMessage, or any other callback.
struct Event {
  std::uint64_t seq = 0;                       // order of posting, across every lane
  bool barrier = false;                        // runs only after every event posted before it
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
  base::Result<std::shared_ptr<internal::TlsTrust>> TurnTrust() ZELK_EXCLUDES(turnTrustMu);

  void Start();
  void Stop();

  // The callback thread serves lanes round-robin, a few events per lane per
  // turn: one lane per data channel with events queued, and one for the
  // connections' own events. Each lane keeps its order.
  //
  // Runs `fn` on the callback thread after the connection events posted
  // before it (ICE candidates, held channels).
  void Post(std::function<void()> fn) ZELK_EXCLUDES(mu);
  // Runs `fn` after every event posted before it, on any lane (state
  // changes: "failed" comes after the last message of every channel).
  void PostAfterAll(std::function<void()> fn) ZELK_EXCLUDES(mu);
  // Runs `fn` in `channel`'s lane: after the channel's messages and events
  // posted before it (open, close, error, buffered-low, its announcement).
  void PostTo(const std::shared_ptr<DataChannel::Impl>& channel, std::function<void()> fn) ZELK_EXCLUDES(mu);
  // Queues a message for `channel`'s OnMessage; it counts towards the
  // callback queue's limits until a handler has taken it.
  void PostMessage(std::shared_ptr<DataChannel::Impl> channel, Message message) ZELK_EXCLUDES(mu);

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
  bool WaitForRoom(std::function<void()> resume) ZELK_EXCLUDES(mu);
  // A message held by its channel (no OnMessage handler yet) was delivered
  // after all: it no longer counts.
  void Release(std::size_t messages, std::size_t bytes) ZELK_EXCLUDES(mu);

  // Runs `fn` on the network thread and waits for it (directly when called
  // there). False when the network thread has stopped.
  bool RunOnLoop(const std::function<void()>& fn) ZELK_EXCLUDES(mu);
  // Queues `fn` for the network thread; false (and `fn` dropped unrun) once
  // that thread has stopped.
  bool PostToLoop(std::function<void()> fn) ZELK_EXCLUDES(mu);
  bool OnLoopThread() const { return std::this_thread::get_id() == loopThreadId; }
  bool OnCallbackThread() const { return std::this_thread::get_id() == callbackThreadId; }
  // States that the caller runs on the network thread, or stands in for it
  // once it has stopped (a connection closed after its API); checked in
  // debug builds.
  void OnNetworkThread() const ZELK_ASSERT_CAPABILITY(internal::kNetworkThread) {
    assert(OnLoopThread() || loopEnded.load());
  }

  internal::Logger Logger(std::string scope) const { return internal::Logger(settings.log, std::move(scope)); }

  Settings settings;
  // Made by Start, let go by Stop after the network thread has ended.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;

  // Closes the peer connections still open when the API goes away.
  std::uint64_t AddCloser(std::function<void()> closer) ZELK_EXCLUDES(closerMu);
  void RemoveCloser(std::uint64_t id) ZELK_EXCLUDES(closerMu);

 private:
  void RunCallbacks() ZELK_EXCLUDES(mu);

  base::Mutex turnTrustMu;
  std::shared_ptr<internal::TlsTrust> turnTrust ZELK_GUARDED_BY(turnTrustMu);

  base::Mutex closerMu;
  std::uint64_t nextCloser ZELK_GUARDED_BY(closerMu) = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> closers ZELK_GUARDED_BY(closerMu);

  std::jthread loopThread;
  std::thread::id loopThreadId;
  std::atomic<bool> loopEnded{false};
  std::jthread callbackThread;
  std::thread::id callbackThreadId;

  // Moves the next lane's turn into `batch`; a lane that empties hands its
  // channel to `keep`, to be let go after mu.
  void TakeTurn(std::vector<internal::Event>& batch, std::vector<std::shared_ptr<DataChannel::Impl>>& keep)
      ZELK_REQUIRES(mu);
  bool BarrierClear(std::uint64_t seq) const ZELK_REQUIRES(mu);
  void Enqueue(const std::shared_ptr<DataChannel::Impl>& channel, internal::Event event) ZELK_REQUIRES(mu);

 public:
  // Messages (and their bytes) queued or held for an OnMessage handler.
  std::atomic<std::size_t> queuedMessages{0};
  std::atomic<std::size_t> queuedBytes{0};
  std::atomic<std::size_t> peakMessages{0};
  std::atomic<std::size_t> peakBytes{0};

 private:
  // The callback queue, and the network thread's users.
  mutable base::Mutex mu;
  base::CondVar cv;
  std::uint64_t nextSeq ZELK_GUARDED_BY(mu) = 1;
  internal::Lane connectionLane ZELK_GUARDED_BY(mu);
  std::unordered_map<const DataChannel::Impl*, internal::Lane> lanes ZELK_GUARDED_BY(mu);  // lanes with events
  // Lanes with events, in serving order; nullptr is the connection lane.
  std::deque<const DataChannel::Impl*> ring ZELK_GUARDED_BY(mu);
  bool connectionLaneQueued ZELK_GUARDED_BY(mu) = false;
  std::vector<std::function<void()>> waiting ZELK_GUARDED_BY(mu);  // parked receivers
  bool stopping ZELK_GUARDED_BY(mu) = false;
  bool loopStopped ZELK_GUARDED_BY(mu) = false;
  int inflight ZELK_GUARDED_BY(mu) = 0;  // RunOnLoop calls under way
};

}  // namespace zelk::rtc
