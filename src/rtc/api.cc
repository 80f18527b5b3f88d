/*
 * Runs the RTC runtime's two threads and the queues between them. Start launches a GLib main-loop
 * thread and a callback thread and waits until each is running. RunOnLoop and PostToLoop hand work
 * to the loop. The Post methods fill a connection lane and per-channel lanes, which RunCallbacks
 * visits round-robin; a barrier event waits until no channel lane holds an older event.
 * PostMessage counts queued messages and bytes, and Release resumes waiting producers once both
 * counts have dropped. Stop runs the closers, ends the callback thread, drains loop calls and
 * quits the loop.
 */
#include "rtc/api.h"

#include <pthread.h>

#include <exception>
#include <future>

#include "base/mutex.h"

#include "rtc/data_channel_impl.h"
#include "rtc/runtime.h"
#include "rtc/turn_tls.h"

namespace zelk::rtc {

namespace internal {

void Logger::Log(Level level, std::string_view message) const {
  // Lines without a log function and debug-level lines are dropped.
  if (!log_ || level < Level::kInfo) return;
  std::string_view word = level == Level::kInfo ? "info" : level == Level::kWarn ? "warn" : "error";
  // For scope "nice" at warn level, the output is "rtc nice warn: <message>".
  log_(fmt::format("rtc {} {}: {}", scope_, word, message));
}

}  // namespace internal

namespace {

// GLib's log handlers are process-wide: libnice's lines go to every API
// that has a log function.
struct Bridged {
  base::Mutex mu;
  // Each Impl with a log function gets one entry, keyed by its pointer so that Unbridge can find
  // it.
  std::vector<std::pair<const API::Impl*, internal::Logger>> loggers ZELK_GUARDED_BY(mu);
};

Bridged& bridged() {
  static Bridged* b = new Bridged();  // never destroyed: GLib may log late
  return *b;
}

void OnGLibLog(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
  // Error and critical map to error, warning to warn, message and info to info, and anything else
  // to debug, which is then dropped.
  internal::Level l = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? internal::Level::kError
                      : (level & G_LOG_LEVEL_WARNING)                      ? internal::Level::kWarn
                      : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? internal::Level::kInfo
                                                                           : internal::Level::kDebug;
  if (l < internal::Level::kInfo || message == nullptr) return;
  Bridged& b = bridged();
  base::MutexLock lock(b.mu);
  // Forwarding holds mu, so an Unbridge running concurrently waits until the line has gone to
  // every registered logger.
  for (const auto& [api, logger] : b.loggers) logger.Log(l, message);
}

void Bridge(const API::Impl* api, const LogFunction& log) {
  // An API without a log function is not registered; the handler is installed only when the first
  // API with one arrives.
  if (!log) return;
  Bridged& b = bridged();
  base::MutexLock lock(b.mu);
  // The static initialiser runs once per process. The handler covers every level of the "libnice"
  // domain, plus the fatal and recursion flags, and stays installed.
  static bool installed = [] {
    g_log_set_handler("libnice",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      OnGLibLog, nullptr);
    return true;
  }();
  (void)installed;
  b.loggers.emplace_back(api, internal::Logger(log, "nice"));
}

void Unbridge(const API::Impl* api) {
  Bridged& b = bridged();
  base::MutexLock lock(b.mu);
  std::erase_if(b.loggers, [api](const auto& entry) { return entry.first == api; });
}

}  // namespace

// Registration happens in the constructor, before Start creates the loop thread.
API::Impl::Impl(Settings s) : settings(std::move(s)) { Bridge(this, settings.log); }

API::Impl::~Impl() {
  // Stop runs first, so the loop has ended before this Impl's logger is removed.
  Stop();
  Unbridge(this);
}

void API::Impl::Start() {
  context = g_main_context_new();
  loop = g_main_loop_new(context, FALSE);
  std::promise<void> ready;
  // Start blocks on ready's future below, so the promise on its stack outlives the idle callback
  // that fulfils it.
  loopThread = std::jthread([this, &ready] {
    loopThreadId = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "rtc-network");
    // Making the context this thread's default means GLib sources created on this thread attach to
    // this loop.
    g_main_context_push_thread_default(context);
    // The loop is running once this idle callback runs.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer p) -> gboolean {
          static_cast<std::promise<void>*>(p)->set_value();
          return G_SOURCE_REMOVE;
        },
        &ready, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    // This runs until Stop calls g_main_loop_quit.
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  // Once this returns, loopThreadId is set and the loop is dispatching.
  ready.get_future().wait();
  std::promise<void> cbReady;
  // The thread keeps the Impl alive: an API destroyed from one of its own
  // callbacks leaves the thread to finish on its own.
  callbackThread = std::jthread([self = shared_from_this(), &cbReady] {
    self->callbackThreadId = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "rtc-callbacks");
    cbReady.set_value();
    // RunCallbacks returns only after stopping is set and every lane has drained.
    self->RunCallbacks();
  });
  cbReady.get_future().wait();
}

void API::Impl::Stop() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> pending;
  {
    base::MutexLock lock(closerMu);
    // The closers run outside closerMu, so a closer may call RemoveCloser. A second Stop finds the
    // list already empty.
    pending.swap(closers);
  }
  for (auto& [id, close] : pending) close();
  {
    base::MutexLock lock(mu);
    // The destructor of API and the destructor of Impl both call Stop; the later call returns
    // here.
    if (stopping) return;
    stopping = true;
    // This wakes RunCallbacks, which still runs every queued event before it returns.
    cv.NotifyAll();
  }
  if (callbackThread.joinable()) {
    if (OnCallbackThread()) {
      // Destroyed from one of its own callbacks: the thread ends by itself
      // once that callback returns.
      callbackThread.detach();
    } else {
      callbackThread.join();
    }
  }
  {
    base::MutexLock lock(mu);
    // Setting loopStopped makes new RunOnLoop and PostToLoop calls fail. Calls already in flight
    // need the loop still running, so the loop quits only after they finish.
    loopStopped = true;
    while (inflight != 0) cv.Wait(mu);
  }
  if (loop != nullptr) {
    g_main_loop_quit(loop);
    if (loopThread.joinable()) loopThread.join();
    // Unref'ing a source destroys it, and PostToLoop's destroy notify then frees the function it
    // held.
    g_main_loop_unref(loop);
    loop = nullptr;
  }
  loopEnded = true;
  if (context != nullptr) {
    g_main_context_unref(context);
    context = nullptr;
  }
}

base::Result<std::shared_ptr<internal::TlsTrust>> API::Impl::TurnTrust() {
  base::MutexLock lock(turnTrustMu);
  // The trust is loaded once under turnTrustMu. A failed load is not cached, so the next call
  // tries again.
  if (turnTrust == nullptr) {
    auto loaded = internal::TlsTrust::Load(settings.turnTlsCaFile);
    if (!loaded.ok()) return loaded.error();
    turnTrust = std::move(*loaded);
  }
  return turnTrust;
}

std::uint64_t API::Impl::AddCloser(std::function<void()> closer) {
  base::MutexLock lock(closerMu);
  // Ids only increase, so RemoveCloser removes exactly this closer; an id that is not found
  // changes nothing.
  std::uint64_t id = nextCloser++;
  closers.emplace_back(id, std::move(closer));
  return id;
}

void API::Impl::RemoveCloser(std::uint64_t id) {
  base::MutexLock lock(closerMu);
  std::erase_if(closers, [id](const auto& c) { return c.first == id; });
}

namespace {

// Events one lane may run per turn: small, so a flooded channel lets the
// others in often, but more than one, to keep the lock traffic down.
constexpr int kTurn = 4;
// Events taken per visit under the lock: a few rounds of turns.
constexpr std::size_t kBatch = 64;

void RaiseTo(std::atomic<std::size_t>& peak, std::size_t value) {
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads seen on failure, and the loop ends once peak is at least value,
  // so concurrent raises keep the maximum.
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

void API::Impl::Enqueue(const std::shared_ptr<DataChannel::Impl>& channel, internal::Event event) {
  // The caller holds mu. seq increases across all lanes and gives the global order that
  // BarrierClear compares.
  event.seq = nextSeq++;
  if (!channel) {
    connectionLane.events.push_back(std::move(event));
    // The connection lane appears in the ring as nullptr, and connectionLaneQueued keeps it there
    // at most once.
    if (!connectionLaneQueued) {
      connectionLaneQueued = true;
      ring.push_back(nullptr);
    }
  } else {
    auto [it, added] = lanes.try_emplace(channel.get());
    // A channel enters the ring only when its lane is created; TakeTurn erases the lane when it
    // empties, so each channel appears in the ring at most once. The lane's shared_ptr keeps the
    // channel alive meanwhile.
    if (added) {
      it->second.channel = channel;
      ring.push_back(channel.get());
    }
    it->second.events.push_back(std::move(event));
  }
  cv.NotifyOne();
}

void API::Impl::Post(std::function<void()> fn) {
  base::MutexLock lock(mu);
  Enqueue(nullptr, internal::Event{.fn = std::move(fn)});
}

void API::Impl::PostAfterAll(std::function<void()> fn) {
  base::MutexLock lock(mu);
  Enqueue(nullptr, internal::Event{.barrier = true, .fn = std::move(fn)});
}

void API::Impl::PostTo(const std::shared_ptr<DataChannel::Impl>& channel, std::function<void()> fn) {
  base::MutexLock lock(mu);
  Enqueue(channel, internal::Event{.fn = std::move(fn)});
}

void API::Impl::PostMessage(std::shared_ptr<DataChannel::Impl> channel, Message message) {
  std::size_t bytes = message.data.size();
  base::MutexLock lock(mu);
  // fetch_add returns the old value, so adding one gives the new count: with 3 messages queued,
  // the count becomes 4 and the peak rises to 4 if it was lower.
  RaiseTo(peakMessages, queuedMessages.fetch_add(1, std::memory_order_relaxed) + 1);
  RaiseTo(peakBytes, queuedBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes);
  Enqueue(channel, internal::Event{.channel = channel, .message = std::move(message)});
}

bool API::Impl::WaitForRoom(std::function<void()> resume) {
  base::MutexLock lock(mu);
  // A false return lets the caller go on; a true return means Release will call resume later.
  if (HasRoom()) return false;
  waiting.push_back(std::move(resume));
  return true;
}

void API::Impl::Release(std::size_t messages, std::size_t bytes) {
  if (messages == 0 && bytes == 0) return;
  std::vector<std::function<void()>> resume;
  {
    base::MutexLock lock(mu);
    std::size_t m = queuedMessages.fetch_sub(messages, std::memory_order_relaxed) - messages;
    std::size_t b = queuedBytes.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    // Waiters resume only when both counts are at or below half their limits. With a limit of 1000
    // messages, that happens at 500 or fewer.
    if (!waiting.empty() && m <= settings.callbackQueueMessages / 2 && b <= settings.callbackQueueBytes / 2) {
      resume.swap(waiting);
    }
  }
  // Resume functions run outside mu, so they can post again.
  for (auto& fn : resume) fn();
}

// A state change waits until no channel lane still holds an event posted
// before it.
bool API::Impl::BarrierClear(std::uint64_t seq) const {
  for (const DataChannel::Impl* key : ring) {
    if (key == nullptr) continue;
    auto it = lanes.find(key);
    // Each lane is in seq order, so checking its front event is enough.
    if (it != lanes.end() && !it->second.events.empty() && it->second.events.front().seq < seq) return false;
  }
  return true;
}

// The ring is not empty.
void API::Impl::TakeTurn(std::vector<internal::Event>& batch, std::vector<std::shared_ptr<DataChannel::Impl>>& keep) {
  // A blocked connection lane goes round again; some channel lane is ahead
  // of its barrier, so a turn is found within one round.
  for (std::size_t tries = ring.size() + 1; tries > 0; --tries) {
    const DataChannel::Impl* key = ring.front();
    ring.pop_front();
    std::deque<internal::Event>& events = key ? lanes.find(key)->second.events : connectionLane.events;
    // On the final try the barrier is taken without the check, so the loop always ends with a
    // turn.
    if (!key && events.front().barrier && tries > 1 && !BarrierClear(events.front().seq)) {
      ring.push_back(nullptr);
      continue;
    }
    for (int i = 0; i < kTurn && !events.empty(); ++i) {
      // A barrier only ever starts a turn, so it is always at the front when BarrierClear checks
      // it.
      if (i > 0 && events.front().barrier) break;
      batch.push_back(std::move(events.front()));
      events.pop_front();
    }
    if (!events.empty()) {
      // A lane that still has events goes to the back of the ring, which gives round-robin order.
      ring.push_back(key);
    } else if (key) {
      // The channel may go with its lane: not under mu.
      auto it = lanes.find(key);
      keep.push_back(std::move(it->second.channel));
      lanes.erase(it);
    } else {
      // An empty connection lane leaves the ring until Enqueue puts it back.
      connectionLaneQueued = false;
    }
    return;
  }
}

void API::Impl::RunCallbacks() {
  std::vector<internal::Event> batch;
  std::vector<std::shared_ptr<DataChannel::Impl>> keep;
  for (;;) {
    {
      base::MutexLock lock(mu);
      while (!stopping && ring.empty()) cv.Wait(mu);
      // While stopping, the loop goes on taking turns until the ring is empty.
      if (ring.empty()) return;  // stopping and drained
      // The batch runs in the order it was taken, so a state change taken
      // after the events before it still runs after them.
      do {
        TakeTurn(batch, keep);
      } while (!ring.empty() && batch.size() < kBatch);
    }
    std::size_t messages = 0;
    std::size_t bytes = 0;
    for (auto& event : batch) {
      std::shared_ptr<std::function<void(Message)>> handler;
      if (event.channel) {
        std::size_t size = event.message.data.size();
        handler = event.channel->HandlerOrHold(event.message);
        // A held message is not added to the released counts.
        if (!handler) continue;  // held; it still counts
        // Out of the count once a handler has had it, even one that threw.
        ++messages;
        bytes += size;
      }
      // Exceptions are caught and logged, so a throwing callback does not end the callback thread.
      try {
        if (handler) {
          (*handler)(std::move(event.message));
        } else if (event.fn) {
          event.fn();
        }
      } catch (const std::exception& e) {
        Logger("callback").Logf(internal::Level::kError, "callback threw: {}", e.what());
      } catch (...) {
        Logger("callback").Log(internal::Level::kError, "callback threw");
      }
    }
    batch.clear();
    // The counts are released once per batch and cover only messages a handler received.
    Release(messages, bytes);
    // keep is cleared outside mu and after the callbacks, so a channel whose last reference was
    // here is destroyed then.
    keep.clear();
  }
}

bool API::Impl::RunOnLoop(const std::function<void()>& fn) {
  // On the loop thread the call runs directly, because waiting for the loop there would never
  // finish.
  if (OnLoopThread()) {
    fn();
    return true;
  }
  {
    base::MutexLock lock(mu);
    if (loopStopped) return false;
    // inflight makes Stop wait for this call before it quits the loop.
    ++inflight;
  }
  struct Call {
    const std::function<void()>* fn;
    base::Mutex mu;
    base::CondVar cv;
    bool done ZELK_GUARDED_BY(mu) = false;
  };
  Call call;
  call.fn = &fn;
  // call stays on this stack until done is set, and the wait below holds until then.
  g_main_context_invoke(
      context,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        (*c->fn)();
        base::MutexLock lock(c->mu);
        c->done = true;
        c->cv.NotifyAll();
        return G_SOURCE_REMOVE;
      },
      &call);
  {
    base::MutexLock lock(call.mu);
    while (!call.done) call.cv.Wait(call.mu);
  }
  base::MutexLock lock(mu);
  --inflight;
  // NotifyAll wakes Stop, which may be waiting for inflight to reach zero.
  cv.NotifyAll();
  return true;
}

bool API::Impl::PostToLoop(std::function<void()> fn) {
  base::MutexLock lock(mu);
  if (loopStopped || context == nullptr) return false;
  // The function is heap-allocated and freed by the destroy notify when the source goes away,
  // whether or not it ran.
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, context);
  g_source_unref(source);
  return true;
}

// The Impl is shared, so the callback thread can keep it alive after the API is gone.
API::API(Settings settings) : impl_(std::make_shared<Impl>(std::move(settings))) { impl_->Start(); }

API::~API() { impl_->Stop(); }

const Settings& API::settings() const { return impl_->settings; }

bool API::Post(std::function<void()> fn) { return impl_->PostToLoop(std::move(fn)); }

API::QueueStats API::callbackQueue() const {
  // The four loads are separate, so the stats need not form one consistent snapshot.
  return {impl_->queuedMessages.load(), impl_->queuedBytes.load(), impl_->peakMessages.load(), impl_->peakBytes.load()};
}

std::shared_ptr<API> NewAPI(Settings settings) { return std::make_shared<API>(std::move(settings)); }

}  // namespace zelk::rtc
