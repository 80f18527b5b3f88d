/*
 * Drives one browser tab through a DevTools connection. Open creates a blank target, attaches a
 * flattened session and subscribes a handler that feeds a shared Events object. It then enables
 * the Runtime and Page domains and installs the bindings before navigating, and waits for the load
 * event that carries the navigation's loader id. Evaluate and Call send Runtime.evaluate on that
 * session, and NextBindingCall pops payloads that the handler pushed into per-name queues. Close
 * ends the queues, unsubscribes and closes the target, doing so at most once.
 */
#include "testkit/page.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "testkit/devtools_connection.h"

namespace zelk::testkit {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Yields an empty string both when the key is missing and when it holds a non-string, so callers
// treat absent and empty alike.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A missing or non-object key yields a static empty object, so chained lookups such as Obj(Obj(m,
// "a"), "b") need no null checks and the reference never dangles.
const json::object& Obj(const json::object& o, std::string_view key) {
  static const json::object empty;
  auto* v = o.if_contains(key);
  return v && v->is_object() ? v->as_object() : empty;
}

// How the console shows one argument: strings bare, other values as JSON,
// objects by their description.
std::string Show(const json::object& remote) {
  // A value field (primitives, or results fetched by value) is shown as-is: the string "hi" prints
  // hi and 42 prints 42. Without one, the description is used, then the type.
  if (auto* v = remote.if_contains("value")) return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
  std::string d = Str(remote, "description");
  return d.empty() ? Str(remote, "type") : d;
}

// The thrown value's own rendering is preferred, and the details' text is the fallback when there
// is no exception object or it renders empty.
std::string ExceptionText(const json::object& details) {
  const json::object& exception = Obj(details, "exception");
  if (!exception.empty()) {
    std::string shown = Show(exception);
    if (!shown.empty()) return shown;
  }
  return Str(details, "text");
}

// Clamped at zero, so a deadline that has passed gives a zero wait rather than a negative
// duration.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

// State shared with the DevTools event handler, which may outlive the Page by
// one in-flight event.
struct Page::Events {
  // Keys are set in Open before the handler is subscribed and never change afterwards, so Handle
  // and Binding read this map without mu; std::less<> permits lookup by string_view.
  std::map<std::string, std::unique_ptr<TimedQueue<std::string>>, std::less<>> bindings;  // fixed at Open
  std::function<void(const std::string&)> log;
  std::string frameId;

  std::mutex mu;
  std::condition_variable cv;
  // Keyed by loader id, so the load of the initial about:blank document cannot satisfy the wait
  // for the later navigation's loader.
  std::set<std::string> loaded;  // loader ids whose main-frame load event fired
  bool crashed = false;

  void Handle(const json::object& message) {
    std::string method = Str(message, "method");
    const json::object& params = Obj(message, "params");
    if (method == "Runtime.bindingCalled") {
      auto it = bindings.find(Str(params, "name"));
      if (it != bindings.end()) it->second->Push(Str(params, "payload"));
    } else if (method == "Page.lifecycleEvent") {
      // Only the load event of the tab's main frame counts; events from subframes or other
      // lifecycle names are ignored.
      if (Str(params, "name") != "load" || Str(params, "frameId") != frameId) return;
      {
        std::lock_guard lock(mu);
        loaded.insert(Str(params, "loaderId"));
      }
      cv.notify_all();
    } else if (method == "Runtime.consoleAPICalled") {
      std::string line = "console." + Str(params, "type") + ":";
      if (auto* args = params.if_contains("args"); args && args->is_array()) {
        for (const json::value& a : args->as_array()) {
          if (a.is_object()) line += " " + Show(a.as_object());
        }
      }
      log(line);
    } else if (method == "Runtime.exceptionThrown") {
      log("exception: " + ExceptionText(Obj(params, "exceptionDetails")));
    } else if (method == "Inspector.targetCrashed") {
      log("page crashed");
      {
        std::lock_guard lock(mu);
        crashed = true;
      }
      cv.notify_all();
      // Closing the queues on a crash wakes waits in NextBindingCall, which then report the crash.
      for (auto& [name, queue] : bindings) queue->Close();
    }
  }
};

base::Result<std::unique_ptr<Page>> Page::Open(std::shared_ptr<DevToolsConnection> connection, std::string_view url,
                                               PageOptions options) {
  const auto deadline = Clock::now() + options.timeout;
  auto fail = [&](const base::Error& err) { return base::Wrapf(err, "open page {}", url); };

  // Built with new because the constructor is private, which make_unique cannot reach.
  std::unique_ptr<Page> page(new Page());
  page->connection_ = std::move(connection);
  auto events = std::make_shared<Events>();
  for (const std::string& name : options.bindings) {
    events->bindings.emplace(name, std::make_unique<TimedQueue<std::string>>());
  }
  // An empty log function is replaced by a no-op, so Handle can call log unconditionally.
  events->log = options.log ? std::move(options.log) : [](const std::string&) {};
  page->events_ = events;

  auto created = page->connection_->Command("Target.createTarget", {{"url", "about:blank"}}, "", Left(deadline));
  if (!created.ok()) return fail(created.error());
  page->targetId_ = Str(*created, "targetId");
  events->frameId = page->targetId_;  // a tab's main frame shares its target's id

  auto attached = page->connection_->Command("Target.attachToTarget",
                                             {{"targetId", page->targetId_}, {"flatten", true}}, "", Left(deadline));
  if (!attached.ok()) return fail(attached.error());
  page->sessionId_ = Str(*attached, "sessionId");
  // The handler holds its own shared_ptr to events, so an event still in flight after the Page is
  // destroyed touches live state.
  page->connection_->Subscribe(page->sessionId_, [events](const json::object& m) { events->Handle(m); });

  // Bindings go in before navigating so the page's own scripts can use them.
  std::vector<std::pair<std::string, json::object>> setup = {
      {"Runtime.enable", {}},
      {"Page.enable", {}},
      {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
  };
  for (const std::string& name : options.bindings) setup.push_back({"Runtime.addBinding", {{"name", name}}});
  for (auto& [method, params] : setup) {
    // Every step draws on the one deadline through Left, so a slow step shortens the time left for
    // the later ones and for the load wait.
    auto r = page->connection_->Command(method, std::move(params), page->sessionId_, Left(deadline));
    if (!r.ok()) return fail(r.error());
  }

  auto navigated = page->connection_->Command("Page.navigate", {{"url", url}}, page->sessionId_, Left(deadline));
  if (!navigated.ok()) return fail(navigated.error());
  // Page.navigate reports a failed navigation through errorText rather than through a command
  // error.
  if (std::string err = Str(*navigated, "errorText"); !err.empty()) return fail(base::Error::New(err));
  std::string loader = Str(*navigated, "loaderId");

  std::unique_lock lock(events->mu);
  // wait_until yields the predicate's value, so this is false only when the deadline passed with
  // neither the load nor a crash; the crash is checked next because it also ends the wait.
  if (!events->cv.wait_until(lock, deadline, [&] { return events->loaded.count(loader) > 0 || events->crashed; })) {
    return fail(base::Errorf("no load event within {}", options.timeout));
  }
  if (events->crashed) return fail(base::Error::New("page crashed"));
  return page;
}

Page::~Page() { (void)Close(); }  // teardown: nobody to report to

base::Error Page::Close() {
  // The exchange lets only the first call do the work; later calls, including the one from the
  // destructor, return an empty error.
  if (!connection_ || closed_.exchange(true)) return base::Error();
  for (auto& [name, queue] : events_->bindings) queue->Close();
  if (!sessionId_.empty()) connection_->Unsubscribe(sessionId_);
  // When Open failed before creating a target, or the connection already has an error, no
  // closeTarget is sent.
  if (targetId_.empty() || connection_->Err()) return base::Error();
  auto r = connection_->Command("Target.closeTarget", {{"targetId", targetId_}}, "", std::chrono::seconds(5));
  return r.ok() ? base::Error() : base::Wrap(r.error(), "close page");
}

base::Result<json::value> Page::Evaluate(std::string_view expression, std::chrono::milliseconds timeout) {
  if (closed_) return base::Error::New("evaluate: page closed");
  auto r = connection_->Command("Runtime.evaluate",
                                {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                                sessionId_, timeout);
  if (!r.ok()) return base::Wrap(r.error(), "evaluate");
  // Both a thrown exception and a rejected awaited promise come back as exceptionDetails, not as a
  // command error.
  if (auto* details = r->if_contains("exceptionDetails"); details && details->is_object()) {
    return base::Errorf("evaluate: {}", ExceptionText(details->as_object()));
  }
  const json::object& result = Obj(*r, "result");
  // An undefined result carries no value field and becomes JSON null.
  if (auto* v = result.if_contains("value")) return *v;
  return json::value(nullptr);
}

base::Result<json::value> Page::Call(std::string_view function, std::initializer_list<json::value_ref> args,
                                     std::chrono::milliseconds timeout) {
  std::string expression(function);
  expression += "(";
  // Each argument is serialized as a JSON literal; the function text is pasted in unchanged, so
  // Call("obj.f", {true}) runs obj.f(true).
  json::array values(args);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) expression += ",";
    expression += json::serialize(values[i]);
  }
  expression += ")";
  auto r = Evaluate(expression, timeout);
  if (!r.ok()) return base::Wrapf(r.error(), "call {}", function);
  return r;
}

base::Result<std::string> Page::NextBindingCall(std::string_view name, std::chrono::milliseconds timeout) {
  TimedQueue<std::string>* queue = Binding(name);
  if (!queue) return base::Errorf("binding {}: not installed on this page", name);
  // Waits in slices so a browser that goes away ends the wait at once.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Pops in slices of at most 50 ms; with a 120 ms timeout that gives waits of about 50, 50 and
    // 20 ms, checking the browser's state between them.
    if (std::optional<std::string> payload = queue->Pop(std::min(Left(deadline), std::chrono::milliseconds(50)))) {
      return std::move(*payload);
    }
    if (queue->Closed() || connection_->Err() || Clock::now() >= deadline) break;
  }
  {
    // The crash is checked first because a crash also closes the queue, so the most specific cause
    // is reported: crash, then connection error, then close, then time-out.
    std::lock_guard lock(events_->mu);
    if (events_->crashed) return base::Errorf("binding {}: page crashed", name);
  }
  if (base::Error err = connection_->Err()) return base::Wrapf(err, "binding {}", name);
  if (queue->Closed()) return base::Errorf("binding {}: page closed", name);
  return base::Errorf("binding {}: no call within {}", name, timeout);
}

TimedQueue<std::string>* Page::Binding(std::string_view name) {
  auto it = events_->bindings.find(name);
  return it == events_->bindings.end() ? nullptr : it->second.get();
}

}  // namespace zelk::testkit
