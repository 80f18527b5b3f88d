// The provider client: this program's end of the link to a native screen
// provider, a separate program on the same machine that captures the
// screen and owns the user's consent.
//
// The provider hands this process a bootstrap record over a channel it
// prepared; the record names two local stream sockets (the "safety" and the
// "frames" lane), one-time ids and the provider's process identity token.
// The client checks the record, dials both lanes, greets each with a hello
// exchange and verifies that the process at the other end is the one the
// token names, builds the screen broker wired to itself, runs the lanes
// (heartbeats, grants, revocations, link announcements, images), waits for
// the provider to echo a heartbeat and only then registers the broker on
// the node. Every later record on either lane is verified again; the first
// failure closes the client, which ends any grant with "peer-lost".
//
// Four operations belong to the platform (Hooks): the bootstrap channel,
// the peer verification (plain and with proof checks), the watch of the
// verified peer and the gate of every lane read. This platform has no form
// for the provider's identity check, so the hooks Start uses all refuse
// with ErrAccess: the native screen never starts here. StartWith takes
// other hooks; peercred.h has ones built on Unix socket peer credentials
// and a pidfd, used to run the client against a stand-in provider.
//
// Thread-safety: every operation is safe from any thread. The client's lock
// is taken after the broker's, never before; nothing waits while holding
// it. The lane tasks run on the event loop; peer verifications run on the
// worker pool, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "caps/screen/broker.h"
#include "caps/screen/journal.h"
#include "caps/screen/proof.h"
#include "caps/screen/records.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::screen {

// The bootstrap record the provider hands over.
struct Bootstrap {
  int64_t V = 0;
  std::string Launch;
  std::string SafetyPath;
  std::string FramesPath;
  std::string Challenge;
  std::string ParentAuditToken;

  // v 1; 32-byte launch and challenge; distinct paths, each absolute, in
  // clean form, at most 103 bytes and in the safety path's folder; a token
  // that parses.
  bool Valid() const;
};
base::Result<Bootstrap> DecodeBootstrap(std::string_view json);
std::string EncodeBootstrap(const Bootstrap& b);

// The platform's operations. Unset members refuse.
struct Hooks {
  // The bootstrap channel, a descriptor open in this process; the client
  // closes it.
  std::function<base::Result<int>()> BootstrapFile;
  // Whether the process at the other end of the lane `fd` is the one the
  // token names: no error, or ErrAccess. Blocking; runs on the worker pool.
  std::function<base::Error(int fd, const Peer& peer)> Verify;
  // The same, reporting each check it made.
  std::function<std::pair<ProofChecks, base::Error>(int fd, const Peer& peer)> VerifyWithProof;
  // Starts watching the verified provider until `stop`; calls `onGone`
  // (which closes the client) when the provider goes.
  std::function<base::Error(int fd, const Peer& peer, std::function<void()> onGone, std::stop_token stop)> Monitor;
  // Allows a read on lane `fd`; refusing fails the read with ErrAccess.
  std::function<base::Error(int fd)> ReadGate;
  // Awaited before each safety record of `type` is checked and written; an
  // error fails the write. Unset: nothing. Tests hold the writer with it.
  std::function<loop::Task<base::Error>(std::string type)> WriteGate;
  // The page certificate's fingerprint of a link; RemoteFingerprint (the
  // WebRTC stack's) when unset.
  std::function<base::Result<std::string>(const link::Link&)> Fingerprint;
  // How long the provider has from the start to finish authenticating: the
  // bootstrap record, both lanes and their checks.
  std::chrono::milliseconds StartLimit = std::chrono::seconds(3);
  // Every time limit, lease and rate of the client and its broker is read
  // on it; null: the real clocks.
  std::shared_ptr<loop::Clock> Clock;
};

// What this platform has: every hook refuses.
Hooks PlatformHooks();

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  std::shared_ptr<screen::Broker> Broker() const { return broker_; }
  // Whether the provider is healthy.
  bool Authenticated() const { return healthy(); }
  // Closes the lanes and the broker ("peer-lost"); runs once.
  void Close();
  // Whether Close has run to its end: the broker is closed once this is
  // true, not merely asked to close.
  bool Stopped() const;

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);

 private:
  friend struct Impl;
  friend loop::Task<base::Result<std::shared_ptr<Client>>> StartWith(base::Context ctx, node::Node& node, Audit audit,
                                                                     Hooks hooks, std::shared_ptr<ProofObserver> proof);
  bool healthy() const;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<screen::Broker> broker_;
};

// Starts the client with the platform's hooks; here always ErrAccess,
// before any socket is dialled.
loop::Task<base::Result<std::shared_ptr<Client>>> Start(base::Context ctx, node::Node& node, Audit audit);
// With a proof observer: the same, reporting every verification to it; a
// failed start closes the observer.
loop::Task<base::Result<std::shared_ptr<Client>>> StartWithProof(base::Context ctx, node::Node& node, Audit audit,
                                                                 std::shared_ptr<ProofObserver> proof);
// With the given hooks.
loop::Task<base::Result<std::shared_ptr<Client>>> StartWith(base::Context ctx, node::Node& node, Audit audit,
                                                            Hooks hooks, std::shared_ptr<ProofObserver> proof);

}  // namespace zelk::caps::screen
