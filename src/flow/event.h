// Run events: the one record through which every run reports (browsers
// found, launched or attached, the link coming and going, what is served,
// errors, the end), with its JSON form, the plain status lines of the
// default run, the JSON-lines writer of attach and follow, the resources
// record of "linked" lines, and the bounded queue between a node's event
// reports and the run's output.
//
// Thread-safety: Event and Resources are plain values. PlainOut, JsonLines
// and EventQueue are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "browser/rank.h"
#include "flow/output.h"
#include "link/hello.h"

namespace zelk::node {
class Node;
struct Event;
struct Credential;
}  // namespace zelk::node

namespace zelk::flow {

using Kind = std::string;

struct ResourceBrowser {
  std::string ID, Name, Role;
  bool Owned = false;
};
struct ResourceMount {
  std::string Name, Path;
  bool ReadOnly = false;
};
struct RejectedMount {
  std::string Path, Reason;
};

// What a link offers, as "linked" lines report it.
struct Resources {
  std::vector<ResourceBrowser> Browsers;
  std::vector<ResourceMount> Mounts;
  std::vector<RejectedMount> RejectedMounts;
  bool NetworkExit = false;
  std::string NetworkPolicy;
  bool ComputeSSH = false, ComputeSFTP = false;
  bool MorrikOffered = false, MorrikSeal = false;
  std::int64_t KernelPort = 0;

  [[nodiscard]] std::string JSON() const;
};

// What a run shares besides its node's hello.
struct ResourceSource {
  struct Mount {
    std::string Name, Root;
  };
  std::vector<Mount> Mounts;            // the loaded folders
  std::vector<RejectedMount> Rejected;  // the refused folders, in order
  bool SFTP = false;
  std::int64_t KernelPort = 0;
  std::set<std::string> Owned;  // ids of the browsers this process launched

  [[nodiscard]] Resources Of(const link::Hello& own) const;
};

struct Event {
  int Schema = 1;
  std::string Kind;  // "event"
  std::vector<browser::Entry> Entries;
  std::string Browser, Name, Version, Role;
  bool Launched = false;
  std::int64_t PID = 0;
  std::string Profile, ProfileDir, CDP, WebSocketURL, Tab, Peer;
  std::vector<std::string> Caps;
  std::string Policy, Reason, Message;
  std::vector<std::string> Browsers;
  std::string Stream;
  // "dropped": how many; "stream-open", "stream-close": how many streams
  // the event stands for when above 1 (counted by an EventQueue).
  std::int64_t Count = 0;
  std::string Kernel, Compute;
  std::optional<bool> OpenedTab;
  std::int64_t Elapsed = 0;
  std::string URL, Mode;
  std::int64_t Attempt = 0;
  std::optional<std::chrono::system_clock::time_point> RetryAt;
  std::int64_t Wait = 0;
  std::string Code;
  std::optional<bool> Retryable;
  std::optional<flow::Resources> Resources;
  std::string Op, Provider, LeaseID, ExpiresAt, By;
  std::optional<bool> Upstream;
  std::optional<std::vector<std::string>> Kept;  // "closed" only
  std::chrono::system_clock::time_point Time{};  // never written

  // One compact JSON object, keys in field order, empty ones left out.
  [[nodiscard]] std::string MarshalJSON() const;
};

// The run event "credential" for the broker's activity a node reported.
[[nodiscard]] Event CredentialEvent(const node::Credential& c);

// Every kind of the four kind sets, sorted, once each.
[[nodiscard]] std::vector<std::string> Names();
// Whether `kind` reaches standard output in the default run's --json mode.
[[nodiscard]] bool InJSONSet(std::string_view kind);

[[nodiscard]] std::string SlowLine(std::string_view name, std::int64_t seconds);
// The status line of an event; "" for kinds that have none.
[[nodiscard]] std::string PlainLine(const Event& e);
[[nodiscard]] std::string ForeignLine(const Event& e);

// The default run's output: JSON lines of the JSON set on `out` with
// --json, status lines "zelk: ..." on `err` (with --json only errors and
// foreign-browser lines). One event's lines are queued together, never
// interleaved with another's; Emit only queues them (see Output), so it
// never waits for a reader. A "closed" event's lines are queued even when
// the outputs' queues are full.
class PlainOut {
 public:
  PlainOut(std::shared_ptr<Output> out, std::shared_ptr<Output> err, bool json)
      : out_(std::move(out)), err_(std::move(err)), json_(json) {}
  void Emit(const Event& e);

 private:
  // Keeps one event's lines together across both outputs (which are
  // thread-safe themselves, so only the order needs it).
  base::Mutex mu_;
  const std::shared_ptr<Output> out_;
  const std::shared_ptr<Output> err_;
  const bool json_;
};

// The JSON-lines writer of attach and follow; writes nothing when off and
// nothing after its first "closed" line, which it queues even when the
// output's queue is full. Emit only queues (see Output).
class JsonLines {
 public:
  JsonLines(std::shared_ptr<Output> out, bool on) : out_(std::move(out)), on_(on && out_) {}
  bool on() const { return on_; }
  void Emit(const Event& e);
  // Writes one JSON text that is no run event (a verification report) as a
  // line, unless output is off or the "closed" line was written; true when
  // it was written.
  bool EmitLine(std::string_view json);
  // The line for one node event, if it gives one.
  [[nodiscard]] std::optional<Event> LinkEvent(const node::Node& n, const node::Event& ev, std::string_view mode,
                                               const ResourceSource& src) const;
  // Subscribes to the node's events and writes its link lines; returns the
  // removal of the subscription. `this` must outlive it.
  [[nodiscard]] std::function<void()> WatchLinks(node::Node& n, std::string mode, ResourceSource src);
  // Only the "credential" lines.
  [[nodiscard]] std::function<void()> WatchCredentials(node::Node& n);

 private:
  base::Mutex mu_;
  const std::shared_ptr<Output> out_;
  const bool on_;
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
};

// The queue between a node's event reports (synchronous, on the node's
// tasks, which must never wait) and a run's event pump. A page opens and
// closes streams as fast as it likes, so stream events ("stream-open",
// "stream-close", "dropped") are bounded: beyond `streamLimit` of them
// waiting, further ones are only counted, per stream kind, and nothing is
// lost. Once the queue has drained, the counts come out as one event per
// kind and stream event kind, whose Count is the number of events it stands
// for: "stream-open" first, then "stream-close", then "dropped" (their
// Counts summed). Until then every further stream event is counted as well,
// so the counted ones keep their place after those queued before them, and
// a close never comes out before the open it follows.
//
// Every other event (the run's lifecycle: links, status lines, errors,
// credentials) is queued in order, up to `limit` of them waiting. Past that
// a producer that never waits is outrunning the reader: until the queue
// has drained, further ones are held as the latest of each kind (and
// browser), in the order of their last arrival, and the others are dropped
// and counted. Once drained, a "status" event saying how many were left
// out comes first, then the held ones, then the stream counts. What a
// reader draws from the latest of each kind (the link's state, the last
// line) stays right; a "closed" event is always held. Counted stream events
// may come out after lifecycle events pushed later, which no reader of
// stream counts minds.
class EventQueue {
 public:
  static constexpr std::size_t kDefaultStreamLimit = 1024;
  static constexpr std::size_t kDefaultLimit = 1024;
  // Stream kinds counted separately; further ones share one count.
  static constexpr std::size_t kMaxCountedKinds = 64;
  static constexpr std::string_view kOtherKinds = "other";
  // Kinds (and browsers) held past `limit`; further ones are dropped.
  static constexpr std::size_t kMaxHeld = 64;

  // `notify` runs (outside the lock) after each Push that queued, counted
  // or held something.
  explicit EventQueue(std::function<void()> notify = nullptr, std::size_t streamLimit = kDefaultStreamLimit,
                      std::size_t limit = kDefaultLimit)
      : notify_(std::move(notify)), streamLimit_(streamLimit), limit_(limit) {}

  void Push(Event e);
  // The next event, or nothing when the queue is empty.
  [[nodiscard]] std::optional<Event> TryPop();
  // Events waiting, each kind's counts counting as one, and each held
  // event, and the line about those left out.
  [[nodiscard]] std::size_t size() const;
  // Whether lifecycle events are being held or dropped until the queue
  // drains: a producer that waits for room should wait for that too, or
  // its event may be one left out.
  [[nodiscard]] bool Outrun() const;

 private:
  struct Tally {
    std::int64_t opened = 0, closed = 0, dropped = 0;
  };
  struct Held {
    Event e;
    std::uint64_t at = 0;  // arrival, for the order they come out in
  };
  static bool IsStreamKind(std::string_view k) { return k == "stream-open" || k == "stream-close" || k == "dropped"; }
  void CountLocked(const Event& e) ZELK_REQUIRES(mu_);
  void HoldLocked(Event e) ZELK_REQUIRES(mu_);
  void FlushLocked() ZELK_REQUIRES(mu_);

  std::function<void()> notify_;
  std::size_t streamLimit_;
  std::size_t limit_;
  mutable base::Mutex mu_;
  std::deque<Event> q_ ZELK_GUARDED_BY(mu_);
  std::size_t streamQueued_ ZELK_GUARDED_BY(mu_) = 0;
  std::map<std::string, Tally> counted_ ZELK_GUARDED_BY(mu_);
  std::map<std::string, Held> held_ ZELK_GUARDED_BY(mu_);
  std::uint64_t arrivals_ ZELK_GUARDED_BY(mu_) = 0;
  std::int64_t leftOut_ ZELK_GUARDED_BY(mu_) = 0;
};

}  // namespace zelk::flow
