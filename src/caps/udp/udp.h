// The "udp" stream kind: UDP sockets for the page.
//
// The page opens a stream with {"kind":"udp","family":4|6}; the handler
// binds an unconnected socket of that family on the wildcard address and a
// free port, answers OPENED with {"localAddr":...} and then relays records
// (record.h) until the stream or the socket ends: each datagram the page
// sends is judged by the policy's datagram check and sent, and datagrams
// from peers the page has sent to (at most 4096, least recently used
// forgotten first) come back as records. A refused or failed send answers
// an unreachable record and leaves the socket open. The receiving side
// never waits for the page: a record that does not fit the stream's
// credit window is dropped and counted, and the counts are reported once a
// second through the Dropped callback. A socket without traffic for Idle
// is closed and the stream ended.
//
// Everything of one stream runs on the stream's task and tasks it starts
// on the same strand: the socket's sends and receives are awaited on the
// loop and no thread is started for a stream.
//
// Thread-safety: the handler may run for many streams at once; nothing is
// shared between them but the read-only Options.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "caps/udp/listen.h"
#include "link/link.h"
#include "link/stream.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "policy/policy.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::udp {

using LogFunc = std::function<void(const std::string& line)>;
using DroppedFunc = std::function<void(const link::Stream& stream, int64_t count)>;
using ListenFunc = std::function<base::Result<Socket>(const loop::Executor& ex, int family)>;

// How long a socket may go without traffic when Options leave it unset.
inline constexpr std::chrono::seconds kDefaultIdle{300};
// How often dropped datagrams are reported at most.
inline constexpr std::chrono::seconds kDropReport{1};
// The receive buffer of a socket, there while datagrams are read.
inline constexpr size_t kReceiveBuffer = 64 * 1024;

struct Options {
  // Judges every destination; no policy refuses them all.
  policy::Policy Policy;
  // Missing: logs nothing.
  LogFunc Logf;
  // Time without traffic after which a socket is closed; zero or less
  // means kDefaultIdle.
  std::chrono::nanoseconds Idle{0};
  // Measures Idle; null: the steady clock.
  std::shared_ptr<loop::Clock> Clock;
  // Given the stream and a count of datagrams dropped for want of window.
  // Missing: nothing is reported.
  DroppedFunc Dropped;
  // Opens the socket; missing: the Listen of listen.h.
  ListenFunc Listen;
};

// Serves "udp" streams with the node's policy, log, clock and dropped event under
// the capability "udp". Call before the node serves.
void Register(node::Node& node);
// As Register with other settings.
void RegisterOptions(node::Node& node, Options options);

// The stream handler; the missing settings take their defaults.
link::Handler Handler(Options options);

}  // namespace zelk::caps::udp
