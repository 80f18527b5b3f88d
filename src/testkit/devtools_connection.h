// DevToolsConnection: one websocket to a browser's DevTools endpoint, with
// commands matched to replies by id and events routed by session id.
//
// The socket is driven by a private I/O thread; callers block only on their
// own reply, never longer than the time-out they pass. Event handlers run on
// the I/O thread and must not block (push to a queue and return).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace zelk::testkit {

class DevToolsConnection {
 public:
  // Called with each event message (the whole object: method, params, sessionId).
  using EventHandler = std::function<void(const boost::json::object& message)>;

  // Opens ws://127.0.0.1:<port><path>.
  static base::Result<std::shared_ptr<DevToolsConnection>> Connect(uint16_t port, std::string_view path,
                                                                   std::chrono::milliseconds timeout);

  ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  // Sends one command (on `sessionId`, or the browser when empty) and waits for
  // its reply. Returns the reply's "result"; a DevTools error reply, a closed
  // connection or the time-out become errors naming the method.
  base::Result<boost::json::object> Command(std::string_view method, boost::json::object params,
                                            std::string_view sessionId, std::chrono::milliseconds timeout);

  // Routes the events of `sessionId` ("" for browser-level events) to `handler`,
  // replacing any earlier handler of that session.
  void Subscribe(const std::string& sessionId, EventHandler handler);
  void Unsubscribe(const std::string& sessionId);

  // Closes the socket; waiting commands fail at once. Idempotent.
  void Close();

  // Why the connection ended; null while it is open.
  base::Error Err() const;

 private:
  struct Impl;
  explicit DevToolsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::testkit
