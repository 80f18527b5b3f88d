/*
 * Turns run events into their two outward forms and moves them between threads. Event::MarshalJSON
 * builds one JSON object per event and embeds Resources::JSON for "linked" lines, whose Resources
 * ResourceSource::Of derives from the node's own hello; PlainLine builds the human status line.
 * PlainOut and JsonLines choose which form to write and keep each event's writes together under a
 * mutex, and JsonLines also turns node events into run events through LinkEvent and its
 * subscriptions. EventQueue sits between producers that must not wait and a reader, bounding what
 * waits by counting stream events and holding the latest lifecycle events until TryPop finds the
 * queue drained.
 */
#include "flow/event.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "devtools/redact.h"
#include "json/writer.h"
#include "link/link.h"
#include "node/node.h"

namespace zelk::flow {

namespace {

// The kinds PlainOut writes as JSON lines on standard output in --json mode, looked up by
// InJSONSet; Names merges this set with the three below, so a kind listed in two sets still
// appears once.
const std::vector<std::string> kJSONSet = {"discovered", "launched",     "attached",        "linked",
                                           "link-lost",  "browser-gone", "browser-back",    "browser-slow",
                                           "closed",     "error",        "foreign-browser", "credential"};
const std::vector<std::string> kPairingSet = {"mode", "pairing"};
const std::vector<std::string> kReconnectSet = {"connecting", "reconnecting"};
const std::vector<std::string> kInventorySet = {"inventory"};

// Joins name and version with one space, or gives the bare name when there is no version: "Chrome"
// and "120" give "Chrome 120".
std::string NameAndVersion(const Event& e) { return e.Version.empty() ? e.Name : e.Name + " " + e.Version; }

}  // namespace

// The three arrays and three nested objects are built first, then placed under fixed keys, so the
// key order never depends on which lists are empty; an empty list is still written as [].
std::string Resources::JSON() const {
  json::ArrayWriter browsers, mounts, rejected;
  for (const auto& b : Browsers) {
    json::ObjectWriter o;
    o.Field("id", b.ID).Field("name", b.Name).Field("role", b.Role).Field("owned", b.Owned);
    browsers.Add(o);
  }
  for (const auto& m : Mounts) {
    json::ObjectWriter o;
    o.Field("name", m.Name).Field("path", m.Path).Field("readOnly", m.ReadOnly);
    mounts.Add(o);
  }
  for (const auto& r : RejectedMounts) {
    json::ObjectWriter o;
    o.Field("path", r.Path).Field("reason", r.Reason);
    rejected.Add(o);
  }
  json::ObjectWriter network, compute, morrik;
  network.Field("exit", NetworkExit).Field("policy", NetworkPolicy);
  compute.Field("ssh", ComputeSSH).Field("sftp", ComputeSFTP);
  morrik.Field("offered", MorrikOffered).Field("seal", MorrikSeal);
  json::ObjectWriter w;
  // Only kernelPort may be left out; every other key is present in every result, even when false
  // or empty.
  w.Field("browsers", browsers)
      .Field("mounts", mounts)
      .Field("rejectedMounts", rejected)
      .Field("network", network)
      .Field("compute", compute)
      .Field("morrik", morrik)
      .FieldOmitEmpty("kernelPort", KernelPort);
  return w.Text();
}

// Each flag is read from the hello's capability list, so a resource the source knows about but the
// hello doesn't advertise reports as absent.
Resources ResourceSource::Of(const link::Hello& own) const {
  Resources r;
  // An exit route alone isn't enough: with routes that allow exit but no "net" capability,
  // NetworkExit stays false.
  r.NetworkExit = own.Routes && own.Routes->Exit && own.HasCap("net");
  if (own.Policy) r.NetworkPolicy = own.Policy->Summary;
  r.ComputeSSH = own.HasCap("ssh");
  // SFTP is reported only on top of SSH; the source's SFTP flag alone gives false.
  r.ComputeSFTP = r.ComputeSSH && SFTP;
  r.MorrikOffered = own.HasCap("morrik");
  r.MorrikSeal = own.HasCap("morrik-seal");
  // A kernel in the hello wins over the source's port: hello port 80 and source port 17180 give
  // 80.
  r.KernelPort = own.Kernel ? own.Kernel->Port : KernelPort;
  // Without the "cdp" capability no browsers are listed at all, even when the hello names some.
  if (own.HasCap("cdp")) {
    for (const auto& b : own.Browsers) {
      r.Browsers.push_back({b.ID, b.Name, b.Wendle ? "wendle" : "extra", Owned.count(b.ID) > 0});
    }
  }
  if (own.HasCap("fs")) {
    for (const auto& m : own.Mounts) {
      std::string root;
      // The path comes from the first source mount with the same name; a hello mount the source
      // doesn't know gets an empty path.
      for (const auto& s : Mounts) {
        if (s.Name == m.Name) {
          root = s.Root;
          break;
        }
      }
      r.Mounts.push_back({m.Name, root, m.Readonly});
    }
  }
  // Refused folders are reported whatever the capabilities, in the source's order.
  r.RejectedMounts = Rejected;
  return r;
}

// Keys go out in one fixed order; FieldOmitEmpty leaves out empty ones, while optional fields are
// written whenever set, so a Retryable or OpenedTab of false still appears.
std::string Event::MarshalJSON() const {
  json::ObjectWriter w;
  // The schema key is written as the literal 1.
  w.Field("schema", 1).Field("event", Kind);
  // Called from one of two places depending on kind, so entries come second for most kinds but
  // last for "discovered".
  auto entries = [&] {
    json::ArrayWriter a;
    for (const auto& e : Entries) a.AddRaw(json::Encode(browser::ToJSON(e), {.sortKeys = false}));
    w.Field("entries", a);
  };
  // For kinds other than "discovered", entries are written only when there are some.
  if (Kind != "discovered" && !Entries.empty()) entries();
  w.FieldOmitEmpty("browser", Browser)
      .FieldOmitEmpty("name", Name)
      .FieldOmitEmpty("version", Version)
      .FieldOmitEmpty("role", Role)
      .FieldOmitEmpty("launched", Launched)
      .FieldOmitEmpty("pid", PID)
      .FieldOmitEmpty("profile", Profile)
      .FieldOmitEmpty("profileDir", ProfileDir)
      .FieldOmitEmpty("cdp", CDP)
      .FieldOmitEmpty("webSocketDebuggerUrl", WebSocketURL)
      .FieldOmitEmpty("tab", Tab)
      .FieldOmitEmpty("peer", Peer)
      .FieldOmitEmpty("caps", Caps)
      .FieldOmitEmpty("policy", Policy)
      .FieldOmitEmpty("reason", Reason)
      .FieldOmitEmpty("message", Message);
  // Browsers are omitted when empty except on "closed", where they move near the end and are
  // written even when empty.
  if (Kind != "closed") w.FieldOmitEmpty("browsers", Browsers);
  w.FieldOmitEmpty("stream", Stream)
      .FieldOmitEmpty("count", Count)
      .FieldOmitEmpty("kernel", Kernel)
      .FieldOmitEmpty("compute", Compute);
  if (OpenedTab) w.Field("openedTab", *OpenedTab);
  w.FieldOmitEmpty("elapsed", Elapsed)
      .FieldOmitEmpty("url", URL)
      .FieldOmitEmpty("mode", Mode)
      .FieldOmitEmpty("attempt", Attempt);
  // RetryAt is formatted as RFC 3339 text with fractional seconds; 250 ms past a whole second
  // gives a ".25Z" ending.
  if (RetryAt) w.Field("retryAt", base::FormatRFC3339Nano(*RetryAt));
  w.FieldOmitEmpty("wait", Wait).FieldOmitEmpty("code", Code);
  if (Retryable) w.Field("retryable", *Retryable);
  if (Resources) w.FieldRaw("resources", Resources->JSON());
  w.FieldOmitEmpty("op", Op)
      .FieldOmitEmpty("provider", Provider)
      .FieldOmitEmpty("leaseId", LeaseID)
      .FieldOmitEmpty("expiresAt", ExpiresAt)
      .FieldOmitEmpty("by", By);
  if (Upstream) w.Field("upstream", *Upstream);
  // A "closed" event ends with browsers, then kept whenever Kept is set, so a set but empty Kept
  // still gives "kept":[].
  if (Kind == "closed") {
    w.Field("browsers", Browsers);
    if (Kept) w.Field("kept", *Kept);
  }
  // A "discovered" event gets its entries last, [] when it has none.
  if (Kind == "discovered") entries();
  return w.Text();
}

// Sorting and then erasing adjacent repeats gives each kind once, in ascending order.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto* set : {&kJSONSet, &kPairingSet, &kReconnectSet, &kInventorySet}) {
    names.insert(names.end(), set->begin(), set->end());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A linear search by exact match over kJSONSet.
bool InJSONSet(std::string_view kind) { return std::find(kJSONSet.begin(), kJSONSet.end(), kind) != kJSONSet.end(); }

std::string SlowLine(std::string_view name, std::int64_t seconds) {
  return fmt::format("{} is still starting (slow disk?), {} s so far", name, seconds);
}

// The profile is added in parentheses only when set, the CDP address goes through
// devtools::Redact, and an unset OpenedTab counts as false, giving "found a wendle tab".
std::string ForeignLine(const Event& e) {
  std::string who = e.Name;
  if (!e.Profile.empty()) who += " (profile " + e.Profile + ")";
  return fmt::format("using {} at {}, which zelk didn't launch; {}. Use --browser or --cdp to choose another.", who,
                     devtools::Redact(e.CDP),
                     e.OpenedTab.value_or(false) ? "opened a new wendle tab" : "found a wendle tab");
}

// One branch per kind, tested in order; a kind without a branch, such as "connecting" or
// "credential", falls through to "", which PlainOut treats as no line.
std::string PlainLine(const Event& e) {
  const std::string& k = e.Kind;
  if (k == "error") return "error: " + e.Message;
  // Kept wins over Browsers: a Kept with names gives the detached line, an empty Kept falls
  // through to the browser list, and with no browsers either the line is "done".
  if (k == "closed") {
    if (e.Kept && !e.Kept->empty()) return fmt::format("detached; left {} running", fmt::join(*e.Kept, ", "));
    if (!e.Browsers.empty()) return fmt::format("closed {}", fmt::join(e.Browsers, ", "));
    return "done";
  }
  // With no peer name the quoted default "wendle" is used, and with no tab the words "the wendle
  // tab".
  if (k == "linked") {
    return fmt::format("linked with {} in {}", base::Quote(e.Peer.empty() ? "wendle" : e.Peer),
                       e.Tab.empty() ? "the wendle tab" : e.Tab);
  }
  if (k == "status") return e.Message;
  if (k == "serving") {
    std::string line = fmt::format("offering {}; policy: {}", fmt::join(e.Caps, ", "), e.Policy);
    if (!e.Compute.empty()) line += "; compute: " + e.Compute;
    return line;
  }
  if (k == "attached") {
    return fmt::format("attached to {} at {} ({})", NameAndVersion(e), devtools::Redact(e.CDP),
                       e.Role == "extra" ? "extra browser" : "hosts wendle");
  }
  if (k == "launched") return fmt::format("launched {} (profile {})", NameAndVersion(e), e.ProfileDir);
  // The message wins over the reason, and with neither the line ends in "closed".
  if (k == "link-lost") {
    return "link lost: " + (!e.Message.empty() ? e.Message : !e.Reason.empty() ? e.Reason : std::string("closed"));
  }
  if (k == "discovered") return fmt::format("found {} browsers", e.Entries.size());
  if (k == "browser-back") return e.Name + " is back and listed for cdp again";
  if (k == "browser-gone") {
    // Only this reason gets the longer explanation; any other reason reads as the browser having
    // quit.
    if (e.Reason == "no-browser-session") {
      return fmt::format("wendle can't drive {} through zelk: {}. It isn't listed for cdp; the rest of the link works",
                         e.Name,
                         "it has no browser session, so zelk can't watch its tabs or keep wendle's origin out of them");
    }
    return e.Name + " quit; it is no longer listed for cdp";
  }
  if (k == "browser-slow") return SlowLine(e.Name, e.Elapsed);
  if (k == "foreign-browser") return ForeignLine(e);
  return "";
}

// Both strings are built before the lock is taken, so serialising and escaping never hold it; the
// lock only keeps one event's two writes next to each other.
void PlainOut::Emit(const Event& e) {
  bool last = e.Kind == "closed";
  // In plain mode, or for kinds outside the JSON set, no JSON is built and the empty string is
  // written instead.
  std::string json = json_ && InJSONSet(e.Kind) ? e.MarshalJSON() + "\n" : std::string();
  std::string status;
  // With --json only "error" and "foreign-browser" also get a status line, so other kinds stay off
  // the error output in that mode.
  if (std::string line = PlainLine(e); !line.empty() && (!json_ || e.Kind == "error" || e.Kind == "foreign-browser")) {
    // A status line may carry text from the page or a browser: nothing in it
    // may end the line or drive the terminal.
    status = "zelk: " + base::EscapeUnprintable(line) + "\n";
  }
  // A "closed" event passes last=true to both writes; the results of Write are ignored.
  base::MutexLock lock(mu_);
  (void)out_->Write(std::move(json), last);
  (void)err_->Write(std::move(status), last);
}

// Serialising happens outside the lock and the closed_ check inside it, so once a "closed" line is
// queued no later Emit from any thread writes.
void JsonLines::Emit(const Event& e) {
  if (!on_) return;
  std::string text = e.MarshalJSON() + "\n";
  base::MutexLock lock(mu_);
  if (closed_) return;
  bool last = e.Kind == "closed";
  (void)out_->Write(std::move(text), last);
  // Only the first "closed" sets closed_; a second one returns at the check above.
  if (last) closed_ = true;
}

// Follows the same on and closed rules as Emit, but passes no last flag, never sets closed_, and
// returns Write's result.
bool JsonLines::EmitLine(std::string_view json) {
  if (!on_) return false;
  std::string text = std::string(json) + "\n";
  base::MutexLock lock(mu_);
  if (closed_) return false;
  return out_->Write(std::move(text));
}

// Copies the credential's fields onto a fresh event; every other field, Mode included, keeps its
// default.
Event CredentialEvent(const node::Credential& cred) {
  Event c;
  c.Kind = "credential";
  c.Op = cred.Op;
  c.Provider = cred.Provider;
  c.LeaseID = cred.LeaseID;
  c.ExpiresAt = cred.ExpiresAt;
  c.By = cred.By;
  c.Upstream = cred.Upstream;
  return c;
}

// Maps one node event to at most one run event carrying the given mode; kinds not handled below,
// and a "credential" without its credential, give nothing.
std::optional<Event> JsonLines::LinkEvent(const node::Node& n, const node::Event& ev, std::string_view mode,
                                          const ResourceSource& src) const {
  Event out;
  out.Mode = std::string(mode);
  if (ev.Kind == "linked") {
    out.Kind = "linked";
    // The tab is the peer's origin as the node reports it for this link.
    if (ev.Link) out.Tab = n.PeerOrigin(ev.Link);
    // A peer named in the event wins; otherwise the name comes from the link's peer hello when it
    // has one.
    if (ev.Peer) out.Peer = ev.Peer->Name;
    else if (ev.Link) {
      if (auto h = ev.Link->PeerHello()) out.Peer = h->Name;
    }
    // Caps, policy and resources all come from the node's own side, not the peer's.
    out.Caps = n.Caps();
    link::Hello own = n.Hello();
    if (own.Policy) out.Policy = own.Policy->Summary;
    out.Resources = src.Of(own);
    return out;
  }
  if (ev.Kind == "link-down") {
    // A link going down becomes "link-lost"; the error text fills Message only when no reason was
    // given.
    if (ev.Link) {
      out.Kind = "link-lost";
      out.Reason = ev.Reason;
      if (ev.Reason.empty() && ev.Err) out.Message = ev.Err.Text();
      return out;
    }
    // With no link only a failure is reported, as a retryable "error"; a link-down with neither
    // link nor error gives nothing.
    if (!ev.Err) return std::nullopt;
    out.Kind = "error";
    out.Message = ev.Err.Text();
    out.Retryable = true;
    return out;
  }
  if (ev.Kind == "connecting") {
    out.Kind = "connecting";
    return out;
  }
  if (ev.Kind == "credential" && ev.Cred) return CredentialEvent(*ev.Cred);
  return std::nullopt;
}

// When off, nothing subscribes and the returned remover does nothing.
std::function<void()> JsonLines::WatchLinks(node::Node& n, std::string mode, ResourceSource src) {
  if (!on_) return [] {};
  node::Node* np = &n;
  // The callback keeps pointers to the node and to this writer, so both must outlive the
  // subscription; mode and source are moved in once and reused for every event.
  return n.Subscribe([this, np, mode = std::move(mode), src = std::move(src)](const node::Event& ev) {
    if (auto line = LinkEvent(*np, ev, mode, src)) Emit(*line);
  });
}

// Filters to "credential" before calling LinkEvent, so an empty mode and an empty source are
// enough.
std::function<void()> JsonLines::WatchCredentials(node::Node& n) {
  if (!on_) return [] {};
  node::Node* np = &n;
  return n.Subscribe([this, np](const node::Event& ev) {
    if (ev.Kind != "credential") return;
    if (auto line = LinkEvent(*np, ev, "", ResourceSource{})) Emit(*line);
  });
}

// Lifecycle and stream events take separate paths, each with its own bound; notify runs after
// every Push, whether the event was queued, counted, held or dropped.
void EventQueue::Push(Event e) {
  {
    base::MutexLock lock(mu_);
    // q_.size() minus streamQueued_ is the number of lifecycle events waiting, since streamQueued_
    // tracks the stream events in q_.
    if (!IsStreamKind(e.Kind)) {
      // Once held, every later one is held too, so that the order stays.
      if (!held_.empty() || leftOut_ > 0 || q_.size() - streamQueued_ >= limit_) {
        HoldLocked(std::move(e));
      } else {
        q_.push_back(std::move(e));
      }
    } else if (!counted_.empty() || streamQueued_ >= streamLimit_) {
      CountLocked(e);
    } else {
      ++streamQueued_;
      q_.push_back(std::move(e));
    }
  }
  // Runs after the lock is released, so the callback may take the queue's lock itself.
  if (notify_) notify_();
}

// Keeps only the latest event per kind and browser; the NUL separator keeps pairs such as "ab"+"c"
// and "a"+"bc" apart.
void EventQueue::HoldLocked(Event e) {
  std::string key = e.Kind + '\0' + e.Browser;
  auto it = held_.find(key);
  // When kMaxHeld keys are held, an event with a new key is dropped and counted as left out,
  // except "closed", which is held regardless.
  if (it == held_.end() && held_.size() >= kMaxHeld && e.Kind != "closed") {
    ++leftOut_;
    return;
  }
  if (it != held_.end()) ++leftOut_;  // the one it replaces
  // Each store takes a fresh arrival number, so a replaced key moves to the position of its latest
  // arrival.
  held_[key] = Held{std::move(e), ++arrivals_};
}

// Adds the event to its stream's tally; once kMaxCountedKinds streams are tallied, any new stream
// name goes to the shared kOtherKinds tally.
void EventQueue::CountLocked(const Event& e) {
  std::string key = e.Stream;
  if (!counted_.count(key) && counted_.size() >= kMaxCountedKinds) key = std::string(kOtherKinds);
  Tally& t = counted_[key];
  // An event with a Count stands for that many (one that was counted
  // already, passing through a second queue).
  std::int64_t n = e.Count > 0 ? e.Count : 1;
  if (e.Kind == "stream-open") {
    t.opened += n;
  } else if (e.Kind == "stream-close") {
    t.closed += n;
  } else if (e.Count > 0) {
    t.dropped += e.Count;
  }
}

// Runs only with q_ empty and builds the next batch: the left-out notice, then held events by
// arrival, then per-stream counts in stream-name order.
void EventQueue::FlushLocked() {
  // Three left out give "3 events were left out: ..."; the count then resets, so the notice
  // appears once per flush.
  if (leftOut_ > 0) {
    q_.push_back(Event{.Kind = "status",
                       .Message = fmt::format("{} {} left out: they came faster than they were taken", leftOut_,
                                              leftOut_ == 1 ? "event was" : "events were")});
    leftOut_ = 0;
  }
  // held_ is ordered by key, so pointers are sorted by arrival number before the events are moved
  // out.
  std::vector<Held*> held;
  for (auto& [key, h] : held_) held.push_back(&h);
  std::sort(held.begin(), held.end(), [](const Held* a, const Held* b) { return a->at < b->at; });
  for (Held* h : held) q_.push_back(std::move(h->e));
  held_.clear();
  // Each count event is a stream event, so it is added to streamQueued_ for TryPop's decrement to
  // balance; zero tallies make no event.
  auto add = [this](const char* kind, const std::string& stream, std::int64_t n) {
    mu_.AssertHeld();  // called just below, under the caller's lock
    if (n <= 0) return;
    q_.push_back(Event{.Kind = kind, .Stream = stream, .Count = n});
    ++streamQueued_;
  };
  // Opens before closes: every counted close follows its open, queued
  // earlier or counted here.
  for (const auto& [kind, t] : counted_) {
    add("stream-open", kind, t.opened);
    add("stream-close", kind, t.closed);
    add("dropped", kind, t.dropped);
  }
  // With both maps cleared, Push returns to its normal paths for the events that follow.
  counted_.clear();
}

// Flushes only when q_ is empty, so held and counted events never overtake ones queued before
// them.
std::optional<Event> EventQueue::TryPop() {
  base::MutexLock lock(mu_);
  if (q_.empty()) FlushLocked();
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  // Keeps streamQueued_ equal to the stream events still in q_.
  if (IsStreamKind(e.Kind)) --streamQueued_;
  return e;
}

// Each held event, each stream tally and a pending left-out notice count as one apiece, though a
// tally becomes up to three events when flushed.
std::size_t EventQueue::size() const {
  base::MutexLock lock(mu_);
  return q_.size() + counted_.size() + held_.size() + (leftOut_ > 0 ? 1 : 0);
}

// True from the moment one lifecycle event is held or dropped until the next flush.
bool EventQueue::Outrun() const {
  base::MutexLock lock(mu_);
  return !held_.empty() || leftOut_ > 0;
}

}  // namespace zelk::flow
