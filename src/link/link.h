// A Link: one peer link over a WebRTC peer connection between this program
// (role "node") and the wendle page (role "page").
//
// The link owns the data channels: the control channel "zelk.link.v1", on
// which each side first sends its HELLO (text) and then binary frames, and
// one "zelk.link.v1.stream" channel per stream its opener chose to give a
// channel of its own. It admits the streams the peer opens and runs the
// handler registered for their kind on a task of its own; it opens streams
// towards the peer (Open) and releases finished ones. It fails once, with the
// first error: every stream then ends locally with "ECONNRESET: link closed"
// (nothing is sent to the peer) and the peer connection is closed.
//
// Thread-safety: every operation is safe from any thread. Lock order inside a
// link: a channel's processing lock, then the link's lock, then a channel's
// state lock; no stream lock is held while the link's lock is taken, and the
// link's lock is dropped before a data channel is closed or the peer
// connection is touched. The link's admission (screen.h) keeps its state
// under the link's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "link/budget.h"
#include "link/clock.h"
#include "link/errors.h"
#include "link/hello.h"
#include "link/limits.h"
#include "link/reset_error.h"
#include "link/screen.h"
#include "base/signal.h"
#include "link/stream.h"
#include "link/transport.h"
#include "loop/task.h"

namespace zelk::link {

class DescriptorShare;

struct Channel;

inline constexpr std::string_view kRoleNode = "node";
inline constexpr std::string_view kRolePage = "page";
// The other role.
std::string_view PeerRole(std::string_view role);

inline constexpr std::string_view kControlLabel = "zelk.link.v1";
inline constexpr std::string_view kStreamLabel = "zelk.link.v1.stream";

// Serves one peer-opened stream as a task of its own on the event loop. The
// handler owns the stream: it must accept or reset it; the link leaves it as
// it is when the handler returns. `ctx` ends when the stream finishes or the
// link ends. A handler that is a capturing lambda may use its captures for
// its whole run: the link keeps the handler alive until its task ends.
using Handler = std::function<loop::Task<void>(base::Context ctx, std::shared_ptr<Stream> stream)>;

struct Options {
  // The budget streams reserve from; null means DefaultAllocationBudget().
  std::shared_ptr<link::AllocationBudget> AllocationBudget;
  // The own HELLO; New sets V to 1 and Role to the link's role.
  link::Hello Hello;
  std::map<std::string, Handler> Handlers;
  // Debug lines, each beginning "link: ".
  std::function<void(const std::string&)> Logf;
  // How long to wait for the peer's HELLO after sending the own;
  // kHelloTimeout (10 s) when zero or negative.
  std::chrono::milliseconds HelloTimeout{0};
  // How many stream channels this side may create; kMaxChannels (256) when
  // zero or negative.
  int MaxChannels = 0;
  // The time source of the HELLO timeout and the screen-mode bounds; null
  // means the steady clock.
  std::shared_ptr<link::Clock> Clock;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Makes a link in `role` ("node" or "page") over `pc` and installs its
  // handlers on it. In the page role the control channel is created here.
  static base::Result<std::shared_ptr<Link>> New(std::shared_ptr<link::PeerConnection> pc, std::string_view role,
                                                 Options options);

  // Fails the link (ErrClosed) if it is still up, closes the peer connection
  // and joins the link's tasks.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Opens a stream towards the peer with `payload`, a JSON object with a
  // non-empty "kind" of at most kMaxPayload bytes (a longer one is refused
  // here, sending nothing). Waits for the peer's HELLO, then for the peer's
  // answer.
  // A stream rides a channel of its own unless `shared` is set or this side
  // already has MaxChannels of them; then it rides the control channel.
  // A refusal returns the peer's ResetError; the context ending resets the
  // stream with "ECANCELED" and returns the context's error.
  base::Result<std::shared_ptr<Stream>> Open(const base::Context& ctx, std::string_view payload, bool shared = false);

  // A copy of the peer's HELLO once it arrived.
  std::optional<link::Hello> PeerHello() const;
  // Closed when the peer's HELLO has arrived.
  const base::Signal& Ready() const { return helloCh_; }
  // Closed when the own HELLO has been sent.
  const base::Signal& HelloSent() const { return sentHello_; }
  // Closed when the link has failed.
  const base::Signal& Done() const { return done_; }
  // Why the link ended; null while it is up.
  base::Error Err() const;
  // Fails the link with ErrClosed, then closes the peer connection and
  // returns that close's error. Safe to call more than once.
  base::Error Close();

  const std::shared_ptr<link::PeerConnection>& PeerConnection() const { return pc_; }
  const std::string& Role() const { return role_; }
  const Options& options() const { return opts_; }

  // Screen mode (the own HELLO carries a screen record) bounds how fast and
  // how much the peer can make this side do. `callback` runs once, outside
  // the link's lock, when the first bound is hit after it was set; a hit
  // before that is not replayed. Outside screen mode nothing is bounded and
  // ScreenAllowed stays true.
  void OnScreenLimit(std::function<void()> callback);

  bool ScreenAllowed() const;

  // The share the descriptors held for this link's streams come from
  // (descriptors.h); it outlives the link while slots taken from it live.
  const std::shared_ptr<DescriptorShare>& Descriptors() const { return descriptors_; }

 private:
  friend class Stream;
  friend class StreamConn;
  friend class Admission;
  friend class OpenAdmission;
  friend class ScreenAdmission;
  struct Key {};

 public:
  Link(Key, std::shared_ptr<link::PeerConnection> pc, std::string role, Options options);

 private:
  // The ids the peer has used, all of its parity: everything below floor,
  // and runs of consecutive ids above it, so that a page skipping ids costs
  // one entry per gap rather than one per id.
  struct IDSet {
    enum class Added { kNew, kUsed, kFull };
    uint64_t floor = 0;
    // first -> last of each run; runs lie above floor and never touch.
    std::map<uint64_t, uint64_t> runs;
    size_t count = 0;  // ids in runs
    bool has(uint32_t id) const;
    // kFull when the id would start a run past kMaxIDRuns; then it is not
    // remembered.
    Added add(uint32_t id);
  };

  void logf(const std::string& line) const;
  void fail(base::Error err);
  void violation(const std::string& text);

  void setControl(std::shared_ptr<Channel> ch);
  void sendHello(const std::shared_ptr<Channel>& ch);
  void startHelloTimer();
  void onControlMessage(const std::shared_ptr<Channel>& ch, ChannelMessage msg);
  void onHello(std::string_view text);
  void onDataChannel(std::shared_ptr<DataChannel> dc);
  void wireStreamChannel(const std::shared_ptr<Channel>& ch);
  void onStreamMessage(const std::shared_ptr<Channel>& ch, ChannelMessage msg);
  void onClose(const std::shared_ptr<Channel>& ch);
  void onConnectionStateChange(PeerState state);
  // Called with ch->proc held.
  void processFrame(const std::shared_ptr<Channel>& ch, std::vector<uint8_t> bytes);
  // The stream `id` of channel `ch` names, or null.
  std::shared_ptr<Stream> streamOf(const std::shared_ptr<Channel>& ch, uint32_t id);
  // An OPENED or DATA frame over the frame limit for a stream of ours ends
  // that stream ("EMSGSIZE"), not the link; false for any other frame.
  bool refuseOversized(const std::shared_ptr<Channel>& ch, std::span<const uint8_t> bytes);
  void handleOpen(const std::shared_ptr<Channel>& ch, uint32_t id, std::span<const uint8_t> payload);
  // The RESET reason for an OPEN nobody serves (no kind, or an unknown one).
  std::string unservedReason(const std::string& kind) const;
  void handleAdmittedOpen(const std::shared_ptr<Channel>& ch, uint32_t id, std::span<const uint8_t> payload);
  static loop::Task<void> serve(std::shared_ptr<Stream> s, Handler handler,
                                std::function<void(const std::string&)> logf);
  // An own stream channel (or the control channel) and the id of a new
  // local stream.
  base::Result<std::shared_ptr<Channel>> openChannel(const base::Context& ctx, bool shared, uint32_t& id);
  void dropOwnChannel(const std::shared_ptr<Channel>& ch);
  void release(const std::shared_ptr<Stream>& s);
  // Gives memory freed by many finished streams back to the system, soon.
  static void trimMemory();

  const std::shared_ptr<link::PeerConnection> pc_;
  const std::string role_;
  Options opts_;
  // Screen mode says less about what it refuses; its bounds are admission_'s.
  const bool screen_;

  mutable base::Mutex mu_;
  std::shared_ptr<Channel> control_ ZELK_GUARDED_BY(mu_);
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ ZELK_GUARDED_BY(mu_);
  size_t streamPeak_ ZELK_GUARDED_BY(mu_) = 0;  // most streams open since memory was last trimmed
  IDSet peerIDs_ ZELK_GUARDED_BY(mu_);
  uint32_t nextID_ ZELK_GUARDED_BY(mu_);
  int ownChans_ ZELK_GUARDED_BY(mu_) = 0;
  std::optional<link::Hello> peerHello_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Channel>> waiting_ ZELK_GUARDED_BY(mu_);
  base::Signal helloCh_;
  base::Signal sentHello_;
  base::Error err_ ZELK_GUARDED_BY(mu_);
  base::Signal done_;
  bool holdTimer_ ZELK_GUARDED_BY(mu_) = false;  // the HELLO wait started for held frames
  // Frames held on every channel before the peer's HELLO, and their cost;
  // never lowered, as nothing is held once the HELLO has come.
  struct Held {
    size_t frames = 0;
    size_t bytes = 0;
  };
  Held held_ ZELK_GUARDED_BY(mu_);
  // Every channel record in use, so that callbacks (which hold weak
  // references) find them.
  std::set<std::shared_ptr<Channel>> channels_ ZELK_GUARDED_BY(mu_);
  // What the peer is let do (screen.h); set once at construction, its state
  // is guarded by mu_.
  std::unique_ptr<Admission> admission_;
  const std::shared_ptr<DescriptorShare> descriptors_;
};

}  // namespace zelk::link
