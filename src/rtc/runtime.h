// The API's threads and the stack's logging, shared by the package's parts.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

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
  std::shared_ptr<DataChannel::Impl> channel;
  Message message;
  std::function<void()> fn;
};

}  // namespace internal

struct API::Impl : std::enable_shared_from_this<API::Impl> {
  explicit Impl(Settings s);
  ~Impl();

  void Start();
  void Stop();

  // Runs `fn` on the callback thread after the events posted before it.
  void Post(std::function<void()> fn);
  void PostMessage(std::shared_ptr<DataChannel::Impl> channel, Message message);

  // Runs `fn` on the network thread and waits for it (directly when called
  // there). False when the network thread has stopped.
  bool RunOnLoop(const std::function<void()>& fn);
  // Queues `fn` for the network thread.
  void PostToLoop(std::function<void()> fn);
  bool OnLoopThread() const { return std::this_thread::get_id() == loopThreadId; }
  bool OnCallbackThread() const { return std::this_thread::get_id() == callbackThreadId; }

  internal::Logger Logger(std::string scope) const { return internal::Logger(settings.log, std::move(scope)); }

  Settings settings;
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

  std::mutex mu;
  std::condition_variable cv;
  std::deque<internal::Event> queue;
  bool stopping = false;
  bool loopStopped = false;
  int inflight = 0;
};

}  // namespace zelk::rtc
