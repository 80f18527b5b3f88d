// The control socket of one process: a Unix stream socket "<pid>.sock" in
// the private control folder (dir.h), answering one JSON request line with
// one JSON reply line:
//
//   {"v":1,"op":"status"}  ->  the holder's status document
//   an answered op         ->  its object, "v" set to 1
//   a handled op           ->  {"ok":true,"v":1}, then the op runs
//   "v" other than 1 or no JSON -> {"error":"EPROTO","v":1}
//   an op nobody registered     -> {"error":"EINVAL","v":1}
//
// Replies built from objects write their members in ascending key order.
// Only processes of this user are served (the folder is 0700, the socket
// 0600, and each connection's peer credentials are checked). A request line
// must end with a newline within 4,096 bytes and 2 s (an answered op with a
// deadline of its own gets that long); otherwise the connection is closed
// without a reply. Connections are answered each on its own, so a slow one
// holds up no other; at most kMaxConnections are served at once, and at the
// limit the oldest one that has not yet sent its request is closed to make
// room (one busy with an answer never is; with all of them busy, the new one
// is closed).
//
// Thread-safety: Server's operations are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "ctl/ctl.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::ctl {

inline constexpr std::chrono::seconds kConnDeadline{2};
inline constexpr size_t kMaxRequestLine = 4096;
inline constexpr int kMaxConnections = 128;

struct ServeOptions {
  // Where to serve; empty takes Dir().
  std::string dir;
  // Gets the line about a folder made private and about refused peers;
  // none writes them to standard error.
  std::function<void(const std::string&)> log;
  // The time source of the lock wait and the connections' deadlines; null
  // means the steady clock.
  std::shared_ptr<loop::Clock> clock;
};

class Server {
 public:
  struct State;
  explicit Server(std::shared_ptr<State> state);
  // Closes (and so blocks like Close).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Path() const;

  // Stops accepting, waits until the connections in hand have ended
  // (bounded by their deadlines; handled ops are not waited for), removes
  // the socket file and, when that went well, the lock file, and releases
  // the lock. Idempotent; blocks, so never call it on a loop thread. The
  // loop must still run (close before loop::Shutdown): it ends the tasks.
  void Close();
  // Close for loop tasks.
  loop::Task<void> AsyncClose();

 private:
  std::shared_ptr<State> st_;
};

// Prepares the control folder, takes the socket's lock (waiting up to 2 s
// for a previous owner: "<path> is locked" when it stays held) and serves
// `holder` on the default loop. Does file-system work and may wait: call it
// off the loop threads (main thread, or loop::DefaultPool()).
base::Result<std::unique_ptr<Server>> Serve(std::shared_ptr<Holder> holder, ServeOptions options = {});

}  // namespace zelk::ctl
