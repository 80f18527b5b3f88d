// The ICE transport of one peer connection: a libnice agent with one stream
// of one component, its STUN and TURN servers, the candidates both ways,
// and the watch that decides whether the peer is still heard.
//
// Threads: libnice runs on the API's network thread, and so does all of
// this transport but Send, which any thread may call (DTLS sends from
// whichever thread SCTP produced a packet on). The agent is made by Start
// and torn down by Close, both on the network thread.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "rtc/dtls.h"
#include "rtc/ice_servers.h"
#include "rtc/runtime.h"
#include "rtc/turn_tls.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;

namespace zelk::rtc::internal {

// Whether the peer is still heard, reported at every tick of the watch.
struct Liveness {
  enum class State {
    kHeard,   // something arrived within the "disconnected" time-out
    kSilent,  // nothing for the "disconnected" time-out
    kLost,    // nothing for the "failed" time-out
  };
  State state = State::kHeard;
  bool connected = false;  // a candidate pair has worked
  std::string why;         // for kLost
};

// Where the selected candidate pair leads.
struct IcePath {
  bool local = false;    // to an address of this machine
  bool relayed = false;  // through a TURN relay at either end
};

// Lets a GSocket source that is dispatching skip GLib's poll-set update
// around its dispatches; any other kind of source is left as it is. True
// when `source` is such a socket source.
bool AllowSocketSourceRecursion(GSource* source);

class IceTransport : public ConnectionPart {
 public:
  // What the transport reports, each on the network thread.
  struct Events {
    // A local candidate line ("candidate:...").
    std::function<void(std::string line)> onCandidate;
    std::function<void()> onGatheringDone;
    // Checks are under way and no pair has worked yet.
    std::function<void()> onChecking;
    // The first pair works.
    std::function<void()> onConnected;
    // The checks failed, or gathering could not start.
    std::function<void(std::string why)> onFailed;
    // ICE selected another pair.
    std::function<void()> onPathChanged;
    // A datagram from the peer.
    std::function<void(std::span<const std::uint8_t> datagram)> onDatagram;
    // Every tick of the watch.
    std::function<void(const Liveness& liveness)> onLiveness;
  };

  // `servers` as parsed from the configuration; `trust` verifies the
  // "turns:" ones.
  IceTransport(std::shared_ptr<API::Impl> api, std::vector<IceServerEntry> servers, std::shared_ptr<TlsTrust> trust,
               Events events);
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // Makes the agent and starts looking up the servers' names.
  base::Error Start() ZELK_REQUIRES(kNetworkThread);
  // Ends the agent (releasing TURN allocations) and the servers' tunnels.
  void Close() ZELK_REQUIRES(kNetworkThread);

  // Set by Start, before the connection is handed out; fixed after.
  const std::string& localUfrag() const { return localUfrag_; }
  const std::string& localPwd() const { return localPwd_; }

  // Whether a pair has worked.
  bool connected() const ZELK_REQUIRES(kNetworkThread) { return connected_; }
  IcePath Path() ZELK_REQUIRES(kNetworkThread);

  void SetControlling(bool controlling) ZELK_REQUIRES(kNetworkThread);
  // The peer's credentials and the candidates of its description.
  void SetRemote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& candidates,
                 bool endOfCandidates) ZELK_REQUIRES(kNetworkThread);
  // One remote candidate line ("candidate:..."); a ".local" address is
  // resolved first with a one-shot multicast DNS query and the candidate
  // dropped if that fails. False when the line cannot be read.
  bool AddRemoteCandidate(const std::string& line) ZELK_REQUIRES(kNetworkThread);
  void EndOfRemoteCandidates() ZELK_REQUIRES(kNetworkThread);

  // Gathers local candidates, once the servers' names are looked up.
  base::Error Gather() ZELK_REQUIRES(kNetworkThread);
  // Both descriptions are applied: checks that never succeed end the
  // connection too.
  void WatchChecks() ZELK_REQUIRES(kNetworkThread);

  // Sends datagrams on the selected pair; nothing once closed.
  void Send(const Batch& batch) ZELK_EXCLUDES(senderMu_);

  // The address field of a candidate line, when it is a ".local" name.
  static std::optional<std::string> MdnsName(const std::string& line);

 private:
  void OnLocalCandidate(NiceCandidate* candidate) ZELK_REQUIRES(kNetworkThread);
  void OnGatheringDone() ZELK_REQUIRES(kNetworkThread);
  void OnComponentState(guint state) ZELK_REQUIRES(kNetworkThread);
  void OnDatagram(std::span<const std::uint8_t> datagram) ZELK_REQUIRES(kNetworkThread);
  void EnlargeSocketBuffers() ZELK_REQUIRES(kNetworkThread);
  bool ApplyCandidate(const std::string& line) ZELK_REQUIRES(kNetworkThread);
  void ResolveAndAdd(const std::string& line, const std::string& name) ZELK_REQUIRES(kNetworkThread);

  void LookUpServers() ZELK_REQUIRES(kNetworkThread);
  void OnLookedUp(std::size_t i, const base::Result<std::string>& address) ZELK_REQUIRES(kNetworkThread);
  void WaitForLookups() ZELK_REQUIRES(kNetworkThread);
  void GiveUpLookups() ZELK_REQUIRES(kNetworkThread);
  void UseServers() ZELK_REQUIRES(kNetworkThread);

  void StartWatch() ZELK_REQUIRES(kNetworkThread);
  void Watch() ZELK_REQUIRES(kNetworkThread);

  const std::shared_ptr<API::Impl> api_;
  const Logger log_;
  const Events events_;
  const std::shared_ptr<TlsTrust> trust_;  // for "turns:" servers

  std::string localUfrag_, localPwd_;

  // The agent for the network thread, which makes and ends it.
  NiceAgent* agent_ ZELK_GUARDED_BY(kNetworkThread) = nullptr;
  guint streamId_ ZELK_GUARDED_BY(kNetworkThread) = 0;
  // The same agent for senders on any thread: set and cleared by the
  // network thread under the lock, so no sender uses an agent being ended.
  base::SharedMutex senderMu_;
  NiceAgent* sender_ ZELK_GUARDED_BY(senderMu_) = nullptr;
  guint senderStream_ ZELK_GUARDED_BY(senderMu_) = 0;

  std::vector<IceServerEntry> servers_ ZELK_GUARDED_BY(kNetworkThread);
  std::vector<std::unique_ptr<TlsTunnel>> tunnels_ ZELK_GUARDED_BY(kNetworkThread);
  // Server names looked up on the worker pool; gathering waits for them.
  std::size_t pendingLookups_ ZELK_GUARDED_BY(kNetworkThread) = 0;
  bool serversReady_ ZELK_GUARDED_BY(kNetworkThread) = false;
  bool gatherWanted_ ZELK_GUARDED_BY(kNetworkThread) = false;       // the local description came first
  GSource* lookupTimer_ ZELK_GUARDED_BY(kNetworkThread) = nullptr;  // bounds the wait for lookups

  bool connected_ ZELK_GUARDED_BY(kNetworkThread) = false;
  std::size_t relayedGathered_ ZELK_GUARDED_BY(kNetworkThread) = 0;
  // Why checks may have had no relay, for the failure that names it.
  std::string relayProblem_ ZELK_GUARDED_BY(kNetworkThread);
  // The source last seen delivering datagrams.
  const GSource* recvSource_ ZELK_GUARDED_BY(kNetworkThread) = nullptr;

  // Liveness: when the peer was last heard (steady clock, ms), and the
  // watch's timer.
  std::int64_t lastReceived_ ZELK_GUARDED_BY(kNetworkThread) = 0;
  GSource* watchTimer_ ZELK_GUARDED_BY(kNetworkThread) = nullptr;
};

}  // namespace zelk::rtc::internal
