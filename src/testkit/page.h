// Page: one browser tab driven over DevTools for a test.
//
// The test calls page functions through Evaluate/Call (promises are awaited,
// results come back as JSON) and receives the page's messages through
// bindings: each name in PageOptions::bindings becomes a global function
// `name(string)` in the page, installed before the page's own scripts run, and
// every call lands in that binding's queue.
//
// Every wait takes a time-out and fails with an error naming what was awaited.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_ref.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "testkit/timed_queue.h"

namespace zelk::testkit {

class DevToolsConnection;

inline constexpr std::chrono::milliseconds kDefaultTimeout{15000};
// Opening a tab: a browser that other test binaries' browsers and builds
// share the machine with can take well over 15 s to start a renderer.
inline constexpr std::chrono::milliseconds kOpenTimeout{60000};

struct PageOptions {
  // Global functions the page may call to send a string to the test.
  std::vector<std::string> bindings;
  // Receives the page's console output and uncaught exceptions, one line each
  // ("console.log: ...", "exception: ..."). Called on the DevTools I/O thread.
  std::function<void(const std::string& line)> log = [](const std::string&) {};
  // Bound on opening the tab and loading the page.
  std::chrono::milliseconds timeout = kOpenTimeout;
};

class Page {
 public:
  // Opens a new tab on `connection`, installs the bindings and loads `url`,
  // waiting for its load event.
  static base::Result<std::unique_ptr<Page>> Open(std::shared_ptr<DevToolsConnection> connection, std::string_view url,
                                                  PageOptions options);

  // Closes the tab (best effort when the browser is already gone).
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Evaluates a JavaScript expression in the page, awaiting a returned
  // promise. The value comes back as JSON (undefined as null). A thrown
  // exception or rejected promise becomes an error carrying its description.
  base::Result<boost::json::value> Evaluate(std::string_view expression,
                                            std::chrono::milliseconds timeout = kDefaultTimeout);

  // Evaluates `function(args...)`, each argument passed as JSON:
  // Call("send", {"label", 42}) runs send("label",42); an array argument stays
  // one argument.
  base::Result<boost::json::value> Call(std::string_view function,
                                        std::initializer_list<boost::json::value_ref> args = {},
                                        std::chrono::milliseconds timeout = kDefaultTimeout);

  // The next string the page passed to binding `name`, waiting up to `timeout`.
  base::Result<std::string> NextBindingCall(std::string_view name, std::chrono::milliseconds timeout = kDefaultTimeout);

  // The queue behind binding `name`; nullptr for a name not given at Open.
  TimedQueue<std::string>* Binding(std::string_view name);

  // Closes the tab now; later calls fail. Idempotent.
  base::Error Close();

  const std::string& TargetId() const { return targetId_; }

 private:
  struct Events;
  Page() = default;

  std::shared_ptr<DevToolsConnection> connection_;
  std::string targetId_;
  std::string sessionId_;
  std::shared_ptr<Events> events_;
  std::atomic<bool> closed_{false};
};

}  // namespace zelk::testkit
