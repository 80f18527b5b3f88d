// The DevTools operations that DevTools signaling uses, as one interface, so
// that the transport depends on what it needs of a browser connection and
// not on how that connection is made. devtools_client.h adapts the program's
// DevTools client to it; tests drive the transport with a scripted browser.
//
// Thread-safety: implementations of DevTools are safe for use by any number
// of tasks at once. An EventQueue is filled by one side and read by one task
// at a time; every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::loop {
class Waker;
}

namespace zelk::signal {

// One DevTools event. `Params` is the raw JSON text of its parameters;
// `SessionID` is empty for browser-level events.
struct DevToolsEvent {
  std::string SessionID;
  std::string Method;
  std::string Params;
};

// A target as "Target.getTargets" and the target events describe it.
struct TargetInfo {
  std::string TargetID;
  std::string Type;
  std::string Title;
  std::string URL;
  bool Attached = false;
};

// An execution context as "Runtime.executionContextCreated" describes it.
struct ExecutionContext {
  std::int64_t ID = 0;
  std::string Origin;
  std::string Name;
  std::string UniqueID;
  bool IsDefault = false;
  std::string Type;
  std::string FrameID;
};

// Decoders of event parameters; none when the text does not decode.
std::optional<TargetInfo> DecodeTargetInfo(std::string_view json);
std::optional<ExecutionContext> DecodeExecutionContext(std::string_view json);
// The text member `key` of the parameters; none when absent or not text.
std::optional<std::string> ParamText(std::string_view params, std::string_view key);
// The integer member `key` of the parameters.
std::optional<std::int64_t> ParamInt(std::string_view params, std::string_view key);

// One subscriber's view of the connection's events, in arrival order.
class Subscription {
 public:
  virtual ~Subscription() = default;

  enum Kind { kEvent, kEnded, kStopped, kDeadline };
  struct Next {
    Kind kind = kEnded;
    DevToolsEvent event;
  };
  // The next event; kEnded once the subscription has ended (the connection
  // failed, or Close) and its queued events are taken; kStopped when `a` or
  // `b` is stopped first; kDeadline when `deadline` passes first. No event
  // is lost to a wait that ends otherwise. One Wait at a time. `deadline`
  // is read on `clock`, the steady clock when null.
  virtual loop::Task<Next> Wait(std::stop_token a, std::stop_token b = {},
                                std::optional<loop::TimePoint> deadline = std::nullopt,
                                std::shared_ptr<loop::Clock> clock = nullptr) = 0;
  // Stops delivery and drops the queued events. Idempotent.
  virtual void Close() = 0;
};

// A subscription filled by hand: the connection's side pushes and ends it.
// Events are kept until taken, so the pushing side never waits.
class EventQueue final : public Subscription {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends an event unless the queue has ended or been closed.
  void Push(DevToolsEvent e);
  // No more events will come: waiters see kEnded once the queued ones are
  // taken.
  void End();
  void Close() override;
  loop::Task<Next> Wait(std::stop_token a, std::stop_token b = {},
                        std::optional<loop::TimePoint> deadline = std::nullopt,
                        std::shared_ptr<loop::Clock> clock = nullptr) override;

 private:
  base::Mutex mu_;
  std::deque<DevToolsEvent> queue_ ZELK_GUARDED_BY(mu_);
  bool ended_ ZELK_GUARDED_BY(mu_) = false;
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<loop::Waker>> waiters_ ZELK_GUARDED_BY(mu_);
};

// A browser connection as DevTools signaling uses it. Calls give up with the
// context's error when it ends first.
class DevTools {
 public:
  virtual ~DevTools() = default;

  // One command (browser-level when `sessionId` is empty); `params` is a
  // JSON object's text, empty for none. The result is not read.
  virtual loop::Task<base::Error> Call(base::Context ctx, std::string sessionId, std::string method,
                                       std::string params) = 0;
  // "Target.getTargets".
  virtual loop::Task<base::Result<std::vector<TargetInfo>>> Targets(base::Context ctx) = 0;
  // "Target.attachToTarget", flattened: the new session's id.
  virtual loop::Task<base::Result<std::string>> Attach(base::Context ctx, std::string targetId) = 0;
  // "Target.detachFromTarget" for the session.
  virtual loop::Task<base::Error> Detach(base::Context ctx, std::string sessionId) = 0;
  // "Runtime.addBinding" on the session.
  virtual loop::Task<base::Error> AddBinding(base::Context ctx, std::string sessionId, std::string name) = 0;
  // "Runtime.evaluate" on the session (context 0: the default one). Gives
  // the value's raw JSON when asked for by value ("" when there is none);
  // a script exception is an error for which IsReply is false.
  virtual loop::Task<base::Result<std::string>> Evaluate(base::Context ctx, std::string sessionId,
                                                         std::string expression, std::int64_t contextId,
                                                         bool awaitPromise, bool returnByValue) = 0;
  // A new subscription to every event of the connection.
  virtual std::shared_ptr<Subscription> Subscribe() = 0;
  // The error that ended the connection; null while it is healthy.
  virtual base::Error Err() const = 0;
  // Stopped once the connection has ended.
  virtual std::stop_token Done() const = 0;
  // Whether `err` is (or wraps) an error reply of the browser.
  virtual bool IsReply(const base::Error& err) const = 0;
};

}  // namespace zelk::signal
