// The common forms of the DevTools guard: the keys of commands and requests,
// a parsed page command and browser message, what the guard decides for a
// browser message, and the records of targets, sessions and navigation
// guards that several parts of the guard read. Plain data; each record's
// owner says which lock covers it (the guard's, see guard_lock.h).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/one_slot.h"
#include "base/signal.h"
#include "caps/cdp/limits.h"
#include "json/value.h"
#include "protect/origins.h"

namespace zelk::caps::cdp {

// The first id of the guard's own range; page ids must stay below it.
inline constexpr std::int64_t kOwnIdBase = 1879048192;  // 0x70000000

// The browser's DOM.getFrameOwner errors for a frame that its page's
// current document does not hold.
inline constexpr std::string_view kFrameNotFound = "Frame with the given id was not found.";
inline constexpr std::string_view kFrameNotInTarget = "Frame with the given id does not belong to the target.";

// The reason given for anything on a protected target.
inline constexpr std::string_view kOnProtectedOrigin = "target is on wendle's origin";

// A command's identity: session ("" for the browser-level connection) and id.
struct CallKey {
  std::string session;
  std::int64_t id = 0;
  friend auto operator<=>(const CallKey&, const CallKey&) = default;
};

// A network request's or paused request's identity; `session` is a session
// id, or a target id in the tables keyed by target.
struct RequestKey {
  std::string session;
  std::string request;
  friend auto operator<=>(const RequestKey&, const RequestKey&) = default;
};

// What the answer of an admitted page command needs afterwards.
enum class CallKind : std::uint8_t {
  kOther = 0,
  kGetTargets = 1,
  kGetTargetInfo = 2,
  kCookieRead = 3,
  kAttachToBrowserTarget = 4,
  kCreateBrowserContext = 5,
  kCreateTarget = 6,
  kAttachToTarget = 7,
  kStreamProducer = 8,
  kRendering = 9,
  kHistory = 10,
};

// The kind filed for a method.
CallKind KindOf(std::string_view method);

// A parsed page command.
struct Command {
  std::int64_t id = 0;
  std::string method;
  std::string session;                // "" for the browser-level connection
  std::optional<json::Value> params;  // an object; absent when missing or null
  std::string raw;                    // the bytes as the page sent them
  bool rawFaithful = false;           // raw reads exactly as we parsed it
  // Why the browser could not read the message at all ("" when it can);
  // it answers such a message without its id.
  std::string unreadable;

  // The bytes to send to the browser: the page's own bytes when the browser
  // reads in them exactly what the guard judged, else the command
  // re-encoded ({"id","method","params","sessionId"}, keys sorted).
  [[nodiscard]] std::string Bytes() const;
  // The parameter, or nullptr.
  [[nodiscard]] const json::Value* Param(std::string_view key) const;
  // The parameter when it is a text, else "".
  [[nodiscard]] std::string Str(std::string_view key) const;
};

struct ParsedCommand {
  std::optional<Command> command;  // set when the message is a command
  std::optional<std::int64_t> id;  // set when the message has a usable id
};

// Parses one page message. A usable id is a JSON number (not a string)
// that is a whole decimal number fitting 64 bits, negative ones included.
// A message that is no command still has one when its top level reads.
[[nodiscard]] ParsedCommand ParseCommand(std::string_view bytes);

// A parsed browser message; members absent in the source are empty.
struct Message {
  std::optional<std::int64_t> id;
  std::string method;
  std::string sessionId;
  std::string params;  // raw JSON
  std::string result;  // raw JSON
  std::string error;   // raw JSON
};

// JSON without HTML escaping, object keys sorted, numbers as their text.
[[nodiscard]] std::string Encode(const json::Value& v);

// The answer given to the page in the browser's stead:
// {"error":{"code":-32000,"message":"zelk: refused: <reason>"},"id":..,"sessionId":..}.
[[nodiscard]] std::string Refusal(std::int64_t id, std::string_view session, std::string_view reason);

// A command the guard sent for itself. `ch`, when present, receives the
// answer; `fn`, when set, gets it and returns more commands to send.
struct RelayCall {
  std::shared_ptr<base::OneSlot<Message>> ch;
  std::function<std::vector<std::string>(const Message&)> fn;
};

// Opaque handle to bytes reserved from the link's allocation budget.
struct Reservation {
  std::function<void()> release;
};
void ReleaseReservations(std::vector<Reservation>& list);

// What an expiry hands the relay, carried out in this order: commands for
// the browser, messages for the page, then reservations to give back.
struct Expiry {
  std::vector<std::string> send;
  std::vector<std::string> page;
  std::vector<Reservation> releases;
};

// Time the relay spent away from reading the browser. It has a lock of its
// own so the relay's reader never waits for the guard's lock. Thread-safe.
class ReadClock {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens a stretch away from reading.
  void Left(Clock::time_point now) ZELK_EXCLUDES(mu_);
  // Closes the open stretch; returns its length (0 when none was open).
  std::chrono::nanoseconds Back(Clock::time_point now) ZELK_EXCLUDES(mu_);
  // Closed stretches plus the open one up to `now`.
  [[nodiscard]] std::chrono::nanoseconds Away(Clock::time_point now) const ZELK_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::chrono::nanoseconds total_ ZELK_GUARDED_BY(mu_) = std::chrono::nanoseconds{0};
  std::optional<Clock::time_point> since_ ZELK_GUARDED_BY(mu_);
};

struct DebuggerPause;
struct DebuggerState;
struct DebuggerReply;

// What the guard decides for one browser message; the relay carries it out.
struct BrowserVerdict {
  std::vector<Reservation> releases;
  std::string forward;
  // The guard's reading of `forward` when that is the browser's message as
  // it came: the scrubber takes it instead of reading the bytes again.
  std::optional<json::Value> forwardRead;
  std::vector<std::string> page;
  std::vector<std::string> send;
  std::vector<std::string> hold;
  std::vector<RequestKey> extra;
  std::vector<CallKey> answers;
  std::vector<RequestKey> pauses;
  bool lost = false;
  // Held debugger pauses to verify, and those whose deadline timer to arm.
  std::vector<std::shared_ptr<DebuggerPause>> debuggerReads;
  std::vector<std::shared_ptr<DebuggerPause>> debuggerDeadlines;
};

// The TargetInfo fields the guard reads.
struct TargetInfo {
  std::string targetId, type, url, openerId, parentFrameId, openerFrameId, browserContextId;
};

struct Target;

// One DOM.getFrameOwner probe of an iframe target: the page asked, the
// page's document revision when asked, the page's guard session that
// carried it, and whether the browser said the frame is not in that page's
// current document.
struct FrameOwnership {
  std::weak_ptr<Target> page;
  std::uint64_t revision = 0;
  std::string session;
  bool absent = false;
};

// What the guard knows of one browser target.
struct Target {
  std::string id;
  std::string typ;
  std::string url;
  std::string opener;
  std::string parentFrame;
  std::string openerFrame;
  std::string ctx;
  bool isProtected = false;
  bool gone = false;
  // Frame ownership: kept here so an iframe can be bound to its page.
  std::string document;
  std::uint64_t documentRevision = 0;
  std::weak_ptr<Target> framePage;
  std::string frameDocument;
  std::shared_ptr<FrameOwnership> frameOwner;  // the last probe, or none
};

// A session the page can see.
struct Session {
  std::string id;
  std::string target;
  std::string parent;
  std::string typ;
  bool refused = false;
  bool waiting = false;
};

// The confirmation of a target's document after it moved (navigation guard).
struct Confirmation {
  bool done = false;
  bool failed = false;
  std::string reason;
  std::shared_ptr<base::Signal> ready;
  std::uint64_t serial = 0;  // tells a confirmation from the one it replaced
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point progress{};
  std::chrono::nanoseconds awayAt{0};
  // Settles once; a failure keeps the first reason.
  void Settle(bool failed);
};

// The refusal of a command on a target whose navigations are not (yet)
// guarded.
inline constexpr std::string_view kNotGuarded = "zelk can't keep wendle's origin out of this target";

// A target's navigation guard: the state the command guard and the target
// verdict read. The navigation guard itself fills it.
struct NavGuard {
  std::string target;
  std::string session;  // the guard's own session on the target
  std::uint64_t revision = 0;
  bool done = false;
  bool failed = false;
  bool worker = false;
  bool documentsOnly = false;
  bool historyLocked = false;
  bool unsure = false;
  bool loading = false;
  std::string reason;
  std::string documentURL;
  std::string errorURL;
  std::uint64_t commits = 0;
  std::shared_ptr<base::Signal> ready;
  std::shared_ptr<base::Signal> framesGate;  // closed when absent
  std::optional<Confirmation> confirmation;
  // History entry id (as text) to the reason it is refused.
  std::map<std::string, std::string> protectedHistory;
  // Protected URLs whose loads failed on the target; the browser's error
  // page repeats them.
  std::vector<std::string> failedURLs;

  // Set-up and navigation bookkeeping of the guard's own session.
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point progress{};
  std::chrono::nanoseconds awayAt{0};
  int pending = 0;                               // set-up steps not answered
  std::map<std::string, std::uint64_t> loaders;  // loader id to start number
  std::uint64_t started = 0;
  std::uint64_t failCommit = 0;
  bool shared = false;
  bool iframe = false;
  bool confirming = false;  // a confirmation read is in flight
  std::uint64_t confirmSerial = 0;
  bool documentsAsked = false;  // the browser answered "documents-only"
  int framesReads = 0;          // frame re-reads outstanding
  std::chrono::steady_clock::time_point framesDeadline{};

  // Settles the guard once; a failure fails its confirmation too, even
  // after the guard itself settled.
  void Settle(bool failed);
  // Whether the target's commands may pass: empty when the guard and any
  // confirmation settled sound, else kNotGuarded with the failure's reason.
  // `*waiting` (when given) is set when the guard itself is still getting
  // ready, the case callers that log say so for.
  [[nodiscard]] std::string Refusal(bool* waiting = nullptr) const;
  // Releases the commands held for frame re-reads.
  void OpenFramesGate();
};

// One spelling of a failed protected URL and what replaces it.
struct FailedForm {
  std::string form;
  std::string redacted;
};

class Scrubber;

// A commit mark: an admitted command answered after a protected error page
// committed is dropped.
struct CommitMark {
  std::shared_ptr<NavGuard> guard;
  std::uint64_t commits = 0;
  bool historyLocked = false;
};

// The bytes a held message keeps, its raw text and its decoded parts:
// what its reservation covers.
[[nodiscard]] std::size_t HeldMessageBytes(const Message& m, const std::string& data);
// Gives a held message's reservation back, at most once.
void GiveBackHeld(std::optional<Reservation>& r);

// Set that forgets its oldest member past a bound.
class BoundedSet {
 public:
  explicit BoundedSet(std::size_t bound) : bound_(bound) {}
  void Add(const std::string& v);
  [[nodiscard]] bool Has(const std::string& v) const { return set_.count(v) != 0; }
  void Erase(const std::string& v) { set_.erase(v); }
  [[nodiscard]] std::size_t size() const { return set_.size(); }

 private:
  std::size_t bound_;
  std::set<std::string> set_;
  std::deque<std::string> order_;
};

// The page command's fate, at most one set; all empty drops it unanswered.
struct CommandResult {
  std::string forward;                 // for the browser
  std::string reply;                   // for the page
  bool history = false;                // fetch the page's history, then AfterHistory
  std::shared_ptr<base::Signal> wait;  // wait, then submit again
};

// The verdict of one piece of a target's history evidence.
enum class HistoryState : std::uint8_t {
  kIncomplete = 0,  // an error, undecodable, or not yet proof of a clean target
  kClean = 1,       // complete, and nothing in it is protected
  kProtected = 2,   // something in it is protected or does not parse
};

// Read at construction; values from the environment may only lower them.
struct Bounds {
  std::chrono::milliseconds idle{kGuardIdle};
  std::chrono::milliseconds limit{kGuardLimit};
};
[[nodiscard]] Bounds BoundsFromEnv();
// The variable as a duration ("1m30s", "250ms", "1.5h"; surrounding white
// space and a sign allowed); unset, unparsable, zero or negative gives
// `fallback`, and nothing above `fallback` is taken.
[[nodiscard]] std::chrono::milliseconds EnvDuration(const char* name, std::chrono::milliseconds fallback);
// "" while a record that started at `start`, last moved at `progress` (when
// after `start`) with the read clock at `awayAt`, is within the bounds at
// `now`, the read clock then at `away`; else why it is not.
[[nodiscard]] std::string BoundsExpired(const Bounds& b, std::chrono::steady_clock::time_point start,
                                        std::chrono::steady_clock::time_point progress, std::chrono::nanoseconds awayAt,
                                        std::chrono::steady_clock::time_point now, std::chrono::nanoseconds away);
[[nodiscard]] std::int64_t DebuggerBudgetFromEnv();

using LogFunc = std::function<void(const std::string& line)>;

// What a params filter decides over an event's params object: whether the
// event reaches the page, whether the object was rewritten, and commands to
// send to the browser.
struct ParamsVerdict {
  bool keep = true;
  bool changed = false;
  std::vector<std::string> send;
};

// Verdicts on one browser message: the message goes on as it came; nothing
// goes on (the commands are sent to the browser).
[[nodiscard]] BrowserVerdict Forward(std::string_view raw);
[[nodiscard]] BrowserVerdict Drop(std::vector<std::string> send = {});

// A browser message as the guard reads it; fails for anything but a JSON
// object whose id, when present, is a whole number and whose method and
// session, when present, are texts.
// With `read`, the parsed message is left there.
[[nodiscard]] std::optional<Message> DecodeMessage(std::string_view raw, json::Value* read = nullptr);
// The message re-encoded: "id", "method", "sessionId", "params", "result",
// "error", each left out when empty.
[[nodiscard]] std::string EncodeMessage(const Message& m);

// A params filter over an event's decoded params object.
using ParamsFilter = std::function<ParamsVerdict(json::Value& params)>;
// Runs the filter over the event's params: the event is forwarded as it
// came when its params are no object or the filter changed nothing, dropped
// when the filter drops it, and re-encoded when the filter rewrote it.
BrowserVerdict WithParams(const Message& m, std::string_view raw, const ParamsFilter& filter);

class Guard;

// A handler of a browser event: (guard, message, raw bytes), lock held.
using EventHandler = std::function<BrowserVerdict(Guard&, const Message&, std::string_view)>;

// Target-type sets.
[[nodiscard]] bool PageTargetType(std::string_view type);
[[nodiscard]] bool WorkerTargetType(std::string_view type);
[[nodiscard]] bool SharedWorkerType(std::string_view type);

}  // namespace zelk::caps::cdp
