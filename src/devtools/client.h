// A client of a browser's DevTools protocol.
//
// Dial resolves a debugging address to the browser's websocket and keeps one
// websocket connection per browser. Calls are matched to their replies by
// id; every event goes to every subscriber, each in the order the browser
// sent them. The first failure of the connection ends the client for good:
// every waiting call returns it, every later call returns it at once, and
// every subscription ends once the events queued before the failure have
// been delivered.
//
//   auto client = co_await devtools::Dial(ctx, "http://127.0.0.1:9222");
//   if (!client.ok()) return client.error();
//   auto session = co_await (*client)->Attach(ctx, targetId);
//   auto sub = (*client)->Subscribe();
//   auto value = co_await session->Evaluate(ctx, "1+1", 0, false, true);
//   for (;;) { auto ev = co_await sub.Events(ctx); if (!ev.ok()) break; ... }
//   co_await (*client)->Close();
//
// Everything runs on the event loop: one reader task per client; a call
// holds no thread while it waits; a write is one websocket message, at most
// one at a time per client (a write token), bounded to 10 s.
//
// Debugging addresses are only ever shown redacted (see "devtools/redact.h").
// A "/json/version" answer that names a websocket on another host than the
// endpoint's is refused rather than dialled.
//
// Limits: a message from the browser of more than kMaxMessageBytes fails the
// connection ("cdp: read: ..."); a subscriber that falls kMaxQueuedBytes of
// events behind is ended with ErrSubscriberTooSlow after the events queued
// before it fell behind, instead of holding unbounded memory. A text message
// that is not UTF-8 is read like any other (its bad bytes decode as U+FFFD,
// as the JSON reader has it). A closing handshake, the client's or the
// browser's, that has not ended within 2 s closes the connection.
//
// Thread-safety: a Client, its Sessions and Subscriptions may be used from
// any number of tasks and threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "loop/task.h"

namespace zelk::devtools {

inline constexpr size_t kMaxMessageBytes = size_t{256} << 20;
inline constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

// "cdp: the endpoint must be an http(s) or ws(s) URL"
extern const base::Error ErrEndpointScheme;
// "cdp: connection closed": the client was closed by its owner.
extern const base::Error ErrConnectionClosed;
// "cdp: subscriber too slow": the subscription fell too far behind.
extern const base::Error ErrSubscriberTooSlow;
// "cdp: subscription ended": Events after the subscription's end.
extern const base::Error ErrSubscriptionEnded;

// A DevTools error reply: "cdp: <message> (<code>): <data>", or
// "cdp: <message> (<code>)" when Data is empty.
class Error : public base::ErrorDetail {
 public:
  Error(std::int64_t code, std::string message, std::string data);
  std::int64_t Code;
  std::string Message;
  std::string Data;
};

// A script exception reported by Session::Evaluate: "cdp: exception: <Text>".
class ExceptionError : public base::ErrorDetail {
 public:
  explicit ExceptionError(std::string text);
  std::string Text;
};

// One DevTools event.
struct Event {
  std::string SessionID;  // empty for browser-level events
  std::string Method;
  std::string Params;  // the raw JSON text of "params", undecoded; empty when absent
};

// One target as "Target.getTargets" reports it.
struct TargetInfo {
  std::string TargetID;   // "targetId"
  std::string Type;       // "type"
  std::string Title;      // "title"
  std::string URL;        // "url"
  bool Attached = false;  // "attached"
};

// The parameters of "Runtime.bindingCalled".
struct BindingCalled {
  std::string Name;                     // "name"
  std::string Payload;                  // "payload"
  std::int64_t ExecutionContextID = 0;  // "executionContextId"
};

// An execution context as "Runtime.executionContextCreated" describes it.
struct ExecutionContext {
  std::int64_t ID = 0;   // "id"
  std::string Origin;    // "origin"
  std::string Name;      // "name"
  std::string UniqueID;  // "uniqueId"
  struct AuxData {
    bool IsDefault = false;  // "isDefault"
    std::string Type;        // "type"
    std::string FrameID;     // "frameId"
  } AuxData;                 // "auxData"
};

// Decoders of event parameters (Event::Params): "Runtime.bindingCalled", and
// the "context" of "Runtime.executionContextCreated".
base::Result<BindingCalled> ParseBindingCalled(std::string_view params);
base::Result<ExecutionContext> ParseExecutionContextCreated(std::string_view params);

namespace internal {
struct ClientState;
struct SubState;
}  // namespace internal

class Client;

// A flattened target session of a client. It has no state of its own: it
// works as long as its client is healthy and the browser keeps the session.
struct Session {
  std::shared_ptr<devtools::Client> Client;
  std::string ID;

  // Client::Call on this session.
  loop::Task<base::Result<std::string>> Call(base::Context ctx, std::string method, std::string params = {}) const;
  // "Runtime.addBinding" with the given name.
  loop::Task<base::Error> AddBinding(base::Context ctx, std::string name) const;
  // "Target.detachFromTarget" on the browser session for this session.
  loop::Task<base::Error> Detach(base::Context ctx) const;
  // "Runtime.evaluate": the raw JSON of the result's value (empty when the
  // result has none, as for undefined), or an ExceptionError when the script
  // threw. contextID 0 evaluates in the default context.
  loop::Task<base::Result<std::string>> Evaluate(base::Context ctx, std::string expression, std::int64_t contextID,
                                                 bool awaitPromise, bool returnByValue) const;
};

// A subscriber's view of the client's events.
class Subscription {
 public:
  Subscription() = default;
  // Closes the subscription.
  ~Subscription();
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;

  // The next event, in the order the browser sent them. After the client
  // failed, the events queued before the failure still come, then
  // ErrSubscriptionEnded (or ErrSubscriberTooSlow when it fell behind);
  // after Close, ErrSubscriptionEnded at once. When ctx ends first, ctx.Err()
  // and no event is taken. One Events at a time per subscription.
  loop::Task<base::Result<Event>> Events(base::Context ctx = {});
  // Stops delivery at once and drops the queued events. Idempotent.
  void Close();

 private:
  friend class Client;
  Subscription(std::shared_ptr<internal::ClientState> client, std::shared_ptr<internal::SubState> sub);
  std::shared_ptr<internal::ClientState> client_;
  std::shared_ptr<internal::SubState> sub_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Closes the connection if Close was not called.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `method` with `params` (raw JSON text; empty for none) on session
  // `sessionID` (empty for the browser) and waits for the reply. Returns the
  // raw JSON of "result" (empty when the reply has none), a devtools::Error for an
  // error reply, the client's failure, "cdp: <method>: <cause>" when the
  // write fails, or ctx.Err() when ctx ends first (a late reply is dropped).
  loop::Task<base::Result<std::string>> Call(base::Context ctx, std::string sessionID, std::string method,
                                             std::string params = {});
  // "Target.getTargets".
  loop::Task<base::Result<std::vector<TargetInfo>>> Targets(base::Context ctx);
  // "Target.attachToTarget" with "flatten".
  loop::Task<base::Result<Session>> Attach(base::Context ctx, std::string targetID);
  // A new subscription to every event from now on; ended at once when the
  // client has failed already.
  Subscription Subscribe();
  // Closed once the client has failed or been closed.
  const base::Signal& Done() const;
  // The first error that ended the client; null while it is healthy.
  base::Error Err() const;
  // Fails the client with ErrConnectionClosed (unless it failed already) and
  // closes the websocket with status 1000; returns the close's error.
  loop::Task<base::Error> Close();

 private:
  friend loop::Task<base::Result<std::shared_ptr<Client>>> Dial(base::Context ctx, std::string address);
  explicit Client(std::shared_ptr<internal::ClientState> st);
  std::shared_ptr<internal::ClientState> st_;
};

// Resolves a debugging address: a ws(s) URL is the answer itself; for an
// http(s) address the browser's "/json/version" document names it.
loop::Task<base::Result<std::string>> Discover(base::Context ctx, std::string address);

// Discovers the address and opens the websocket.
loop::Task<base::Result<std::shared_ptr<Client>>> Dial(base::Context ctx, std::string address);

}  // namespace zelk::devtools
