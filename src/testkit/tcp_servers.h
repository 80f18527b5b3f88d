// TCP servers on 127.0.0.1 for tests and benchmarks, each on one epoll thread
// whatever the number of connections, so that a benchmark's many streams
// measure zelk rather than the server.
//
//   auto echo = testkit::EchoServer::Start();
//   if (!echo.ok()) ...;
//   Dial("127.0.0.1", (*echo)->port());
//
// Thread-safety: the accessors may be called from any thread; the destructor
// stops the server thread and closes every connection it holds.
#pragma once

#include <cstddef>
#include <memory>

#include "base/result.h"
#include "testkit/free_port.h"

namespace zelk::testkit {

// A listening socket (non-blocking, close-on-exec) on an unused port of
// 127.0.0.1; the port in *port. The caller owns the descriptor.
[[nodiscard]] base::Result<int> ListenLoopback(int* port);

// Echoes each connection until its EOF, then half-closes it. Reads only while
// nothing waits to be echoed, so a slow reader holds the sender back the way
// a blocking echo would.
class EchoServer {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<EchoServer>> Start();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int port() const;
  // Connections accepted so far.
  size_t accepted() const;

 private:
  struct State;
  explicit EchoServer(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// Accepts connections and holds them without reading until the other end
// closes.
class HoldServer {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<HoldServer>> Start();
  ~HoldServer();
  HoldServer(const HoldServer&) = delete;
  HoldServer& operator=(const HoldServer&) = delete;

  int port() const;
  // Connections held now.
  long held() const;

 private:
  struct State;
  explicit HoldServer(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace zelk::testkit
