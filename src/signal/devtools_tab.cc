/*
 * Links a browser tab showing wendle to signaling over DevTools. Page calls to a binding become
 * queued Messages for Recv, and Send evaluates a receiver function in the page. CDP::New spawns
 * State::Run, which repeats rounds. Each round finds a tab, sets it up through a spawned Prepare
 * while events are gathered, and runs a Watch that serves the main frame's context with hello and
 * bye messages; a crash leads to Recover, which may reload the tab. State keeps the served
 * session, context, nonce and origin under `mu`, and the inbound queue and end under `qmu`. Finish
 * ends everything once.
 */
#include "signal/devtools_tab.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/signal.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "protect/urls.h"
#include "catalog/origin.h"

namespace zelk::signal {

// Callers match these with base::Is. A closed tab ends a round normally, while a crash sends the
// round through Recover.
const base::Error errTabGone = base::Error::New("signal: wendle tab is gone");
const base::Error errTabCrashed = base::Error::New("signal: wendle tab crashed");

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Emit waits for room once this many page messages are queued and not yet taken by Recv.
constexpr std::size_t kQueueCapacity = 64;
// A page message is one line of line signaling at most; the page chooses
// the payload, so anything longer is refused before it is parsed.
constexpr std::size_t kMaxPayload = 4 * 1024 * 1024;
// How much of a type the node does not take is shown in the log.
constexpr std::size_t kMaxLoggedType = 64;
// The page calls this binding to send; the transport calls the receiver in the page, both in the
// hello probe and in Send.
constexpr std::string_view kBinding = "zelkLinkSend";
constexpr std::string_view kReceiver = "zelkLinkReceive";
// A fixed limit for detaching, which is independent of SetupTimeout and of the transport's token.
constexpr auto kDetachTimeout = 2s;
// How long StillCrashed waits for another crash report before it judges the tab to be running
// again.
constexpr auto kCrashCheck = 1s;
// MayReload allows at most kMaxReloads reloads within any kReloadWindow.
constexpr auto kReloadWindow = 300s;
constexpr std::size_t kMaxReloads = 3;
// The hello retry delay doubles from this value and is capped at kHelloMaxWait: 100ms, 200ms,
// 400ms, 800ms, then 1s each time.
constexpr auto kHelloFirstWait = 100ms;
constexpr auto kHelloMaxWait = 1s;
constexpr std::string_view kQuietHint =
    "still no wendle tab. Open wendle in this browser. If it's open and zelk can't see it, the browser hides it "
    "from debugging clients, so link it through wendle's Link a device with zelk <join-url> follow";

// ContextCreated skips contexts with these origins quietly, without a status line.
bool BlankOrigin(std::string_view origin) { return origin.empty() || origin == "://"; }

// `s` with each run of bytes that is not valid UTF-8 replaced by one "?".
std::string ValidUTF8(std::string_view s) {
  std::string out;
  bool inBad = false;
  while (!s.empty()) {
    // A result of zero marks an invalid leading byte. Each such byte is skipped, and one "?"
    // stands for the whole run, so "a\xff\xfeb" becomes "a?b".
    std::size_t n = json::ValidRuneLength(s);
    if (n == 0) {
      if (!inBad) out += '?';
      inBad = true;
      s.remove_prefix(1);
      continue;
    }
    inBad = false;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// The value of an evaluation as text; none when it is not a JSON string.
std::optional<std::string> TextValue(const std::string& raw) {
  // An evaluation returned by value gives JSON text: `"ok"` yields ok, while `42` or `null` yields
  // none.
  auto v = json::ParseValue(raw);
  if (!v.ok() || !v->IsString()) return std::nullopt;
  return v->GetString();
}

}  // namespace

// Zero or negative durations are replaced. A RetryMax below RetryMin becomes the larger of 30s and
// RetryMin, so RetryMin 45s with RetryMax 0 gives RetryMax 45s. Missing Origins are
// empty-constructed, a missing Tab accepts every URL, and missing callbacks do nothing.
CDPOptions WithDefaults(CDPOptions opts) {
  if (opts.SetupTimeout <= nanoseconds::zero()) opts.SetupTimeout = 10s;
  if (opts.RetryMin <= nanoseconds::zero()) opts.RetryMin = 1s;
  if (opts.RetryMax < opts.RetryMin) opts.RetryMax = std::max<nanoseconds>(30s, opts.RetryMin);
  if (opts.ReloadTimeout <= nanoseconds::zero()) opts.ReloadTimeout = 30s;
  if (!opts.Origins) opts.Origins.emplace();
  if (!opts.Tab) opts.Tab = [](std::string_view) { return true; };
  if (!opts.Logf) opts.Logf = [](const std::string&) {};
  if (!opts.Status) opts.Status = [](const std::string&) {};
  return opts;
}

// With RetryMin 1s and RetryMax 30s, the delays run 1s, 2s, 4s, 8s, 16s, then 30s from there on.
nanoseconds NextRetry(nanoseconds delay, nanoseconds max) { return std::min(delay * 2, max); }

// An unset, unparsable or non-positive ZELK_WENDLE_QUIET falls back to 15s.
nanoseconds QuietFor() {
  const char* env = std::getenv("ZELK_WENDLE_QUIET");
  if (env) {
    auto d = base::ParseDuration(env);
    if (d.ok() && *d > nanoseconds::zero()) return *d;
  }
  return 15s;
}

// Browser-level events are matched by session id for detaching and by target id for destruction or
// a crash. Session-level events count only as Inspector.targetCrashed on `sessionId`. With an
// empty `sessionId`, as during setup before the attach, detachments are ignored.
base::Error TargetEvent(const DevToolsEvent& e, std::string_view targetId, std::string_view sessionId) {
  if (e.SessionID.empty()) {
    if (e.Method == "Target.detachedFromTarget") {
      if (sessionId.empty()) return {};
      auto sid = ParamText(e.Params, "sessionId");
      if (sid && *sid == sessionId) return errTabGone;
      return {};
    }
    if (e.Method == "Target.targetDestroyed" || e.Method == "Target.targetCrashed") {
      auto id = ParamText(e.Params, "targetId");
      if (!id || *id != targetId) return {};
      return e.Method == "Target.targetCrashed" ? errTabCrashed : errTabGone;
    }
    return {};
  }
  if (e.Method == "Inspector.targetCrashed" && e.SessionID == sessionId) return errTabCrashed;
  return {};
}

// CDP, the run task, spawned tasks and Watch all hold this state through shared_ptr. Spawned tasks
// take shared_from_this so that the state outlives their suspensions.
struct CDP::State : std::enable_shared_from_this<CDP::State> {
  explicit State(CDPOptions o) : opts(WithDefaults(std::move(o))) {
    // `token` is the transport's lifetime. Finish cancels it through `stop`, and every round and
    // wait derives from it.
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    token = c;
    stop = std::move(cancel);
  }

  const CDPOptions opts;
  // New starts no task when opts.Client is null, so only code that runs after a successful New
  // dereferences it.
  DevTools& client() const { return *opts.Client; }

  mutable base::Mutex mu;
  // `session` is set by Prepare and cleared by Detach. The other three fields are set by
  // Watch::ContextCreated and cleared by Watch::Drop. A ctxID of 0 means no context is served, and
  // Send delivers nothing then.
  std::string session ZELK_GUARDED_BY(mu);
  std::int64_t ctxID ZELK_GUARDED_BY(mu) = 0;
  std::string nonce ZELK_GUARDED_BY(mu);
  std::string origin ZELK_GUARDED_BY(mu);

  // The run task's own.
  std::vector<loop::TimePoint> reloads;
  std::string avoid;

  // The page-message queue and the end.
  mutable base::Mutex qmu;
  // Emit keeps this at most kQueueCapacity long; Recv pops from the front.
  std::deque<Message> in ZELK_GUARDED_BY(qmu);
  std::vector<std::shared_ptr<loop::Waker>> recvWaiters ZELK_GUARDED_BY(qmu);
  std::vector<std::shared_ptr<loop::Waker>> roomWaiters ZELK_GUARDED_BY(qmu);
  // `err` and `ended` are set once, by the first Finish.
  base::Error err ZELK_GUARDED_BY(qmu);
  bool ended ZELK_GUARDED_BY(qmu) = false;
  // `done` closes on Finish; `ran` closes once the run task has returned, or right away when New
  // has no client.
  base::Signal done;
  base::Signal ran;

  base::Context token;
  base::Canceler stop;

  void Logf(const std::string& line) const { opts.Logf(line); }
  void Status(const std::string& line) const { opts.Status(line); }

  // Only the first call has any effect. Waking both waiter lists lets Recv return `err` and lets a
  // blocked Emit give up. The token is cancelled after `qmu` is released.
  void Finish(base::Error e) {
    {
      base::MutexLock lock(qmu);
      if (ended) return;
      ended = true;
      err = std::move(e);
      loop::WakeAll(recvWaiters);
      loop::WakeAll(roomWaiters);
    }
    stop.Cancel();
    done.Close();
  }

  // Queues a page message, waiting for room; false when `ctx` ended first.
  loop::Task<bool> Emit(base::Context ctx, Message m) {
    // Holding `self` keeps the state alive while this task is suspended.
    auto self = shared_from_this();
    // WaitReady reruns the predicate under `qmu` on each wake. A message is pushed whenever there
    // is room, even if `ctx` has ended, and receivers are woken. A full queue with `ctx` done
    // gives false; none keeps waiting.
    auto ok = co_await loop::WaitReady<bool>(qmu, &roomWaiters, ctx.StopToken(), [&]() -> std::optional<bool> {
      qmu.AssertHeld();  // WaitReady calls this with qmu held
      if (in.size() < kQueueCapacity) {
        in.push_back(std::move(m));
        loop::WakeAll(recvWaiters);
        return true;
      }
      if (ctx.Done()) return false;
      return std::nullopt;
    });
    // A wait ended by the stop token gives no value, which counts as not queued.
    co_return ok.value_or(false);
  }

  // Limits one DevTools step to SetupTimeout.
  std::pair<base::Context, base::Canceler> Bounded(const base::Context& ctx) const {
    // The deadline is taken from now on opts.Clock. The caller must keep the returned Canceler
    // alive for as long as the step runs.
    return loop::WithDeadline(ctx, loop::Now(opts.Clock) + opts.SetupTimeout, opts.Clock);
  }

  bool Acceptable(const std::string& url) const { return opts.Origins->AllowedURL(url) && opts.Tab(url); }

  // Only browser-level creations or info changes of a "page" target whose URL passes Acceptable
  // qualify.
  std::optional<TargetInfo> WendlePage(const DevToolsEvent& e) const {
    if (!e.SessionID.empty()) return std::nullopt;
    if (e.Method != "Target.targetCreated" && e.Method != "Target.targetInfoChanged") return std::nullopt;
    auto t = DecodeTargetInfo(e.Params);
    if (!t || t->Type != "page" || !Acceptable(t->URL)) return std::nullopt;
    return t;
  }

  // The transport's own cancel reason comes first, then the client's error. A null result tells
  // Run to keep going.
  base::Error Ended() const {
    if (token.Done()) return token.Err();
    return client().Err();
  }

  // The client's end error when a subscription has ended.
  base::Error ClientEnd() const {
    if (auto e = client().Err()) return e;
    return base::Error::New("signal: DevTools events ended");
  }

  static loop::Task<void> Run(std::shared_ptr<State> self);
  loop::Task<std::pair<bool, base::Error>> Round();
  loop::Task<base::Result<TargetInfo>> FindTarget(std::shared_ptr<Subscription> sub);
  loop::Task<std::pair<bool, base::Error>> ServeTarget(std::shared_ptr<Subscription> sub, TargetInfo t);
  struct Prepared {
    std::string session;
    std::vector<DevToolsEvent> events;
  };
  loop::Task<base::Result<Prepared>> Setup(std::shared_ptr<Subscription> sub, TargetInfo t);
  struct Prep;
  static loop::Task<void> Prepare(std::shared_ptr<State> self, std::shared_ptr<Prep> prep, base::Context ctx,
                                  TargetInfo t);
  loop::Task<void> GrantLocalNetwork(base::Context ctx, std::string url);
  loop::Task<void> Detach(std::string session);
  loop::Task<bool> Gone(std::string targetId);
  loop::Task<base::Error> Recover(std::shared_ptr<Subscription> sub, TargetInfo t);
  loop::Task<std::pair<bool, base::Error>> StillCrashed(std::shared_ptr<Subscription> sub, std::string targetId,
                                                        std::string session);
  bool MayReload(loop::TimePoint now);
  static loop::Task<void> Reload(std::shared_ptr<State> self, std::string session);
  loop::Task<base::Error> Revived(std::shared_ptr<Subscription> sub, std::string targetId, std::string session,
                                  std::optional<nanoseconds> limit);
};

// The context watch of one served tab: follows the JavaScript contexts of
// the tab's main frame and binds signaling to the one that shows wendle.
// Used by the run task alone.
class Watch {
 public:
  // targetID_ is declared before mainFrame_, so it copies the argument before mainFrame_ moves it.
  // The main frame's id is taken to be the target id.
  Watch(std::shared_ptr<CDP::State> c, std::string session, std::string targetID)
      : c_(std::move(c)), s_(std::move(session)), targetID_(targetID), mainFrame_(std::move(targetID)) {}

  loop::Task<base::Error> Loop(base::Context ctx, std::shared_ptr<Subscription> sub,
                               std::vector<DevToolsEvent> gathered);

 private:
  loop::Task<base::Error> Handle(base::Context ctx, DevToolsEvent e);
  loop::Task<void> ContextCreated(base::Context ctx, ExecutionContext ec);
  loop::Task<void> ContextGone(base::Context ctx, std::int64_t id);
  loop::Task<void> Drop(base::Context ctx, std::string reason);
  loop::Task<void> BindingCalled(base::Context ctx, std::string name, std::string payload, std::int64_t id);
  // The page's message when the node takes it; logs why otherwise.
  std::optional<Message> TakeCall(const std::string& name, const std::string& payload, std::int64_t id);
  static loop::Task<void> DeliverHello(std::shared_ptr<CDP::State> c, std::string session, base::Context ctx,
                                       std::int64_t id, std::string nonce, std::shared_ptr<base::Signal> done);

  std::shared_ptr<CDP::State> c_;
  std::string s_;
  std::string targetID_;
  std::string mainFrame_;
  // `cancel_` and `helloDone_` are set together while a hello task runs, and Drop resets both.
  // mainContext_ is the main frame's latest default context, with ID 0 when there is none.
  std::optional<base::Canceler> cancel_;
  std::shared_ptr<base::Signal> helloDone_;
  ExecutionContext mainContext_;
};

// Events gathered during setup are handled first and in order, so nothing that arrived before the
// watch started is skipped.
loop::Task<base::Error> Watch::Loop(base::Context ctx, std::shared_ptr<Subscription> sub,
                                    std::vector<DevToolsEvent> gathered) {
  std::string reason = "wendle tab closed";
  base::Error err;
  for (auto& e : gathered) {
    err = co_await Handle(ctx, std::move(e));
    if (err) break;
  }
  base::Error result;
  if (!err) {
    for (;;) {
      auto n = co_await sub->Wait(ctx.StopToken());
      if (n.kind == Subscription::kStopped) {
        result = ctx.Err();
        break;
      }
      if (n.kind == Subscription::kEnded) {
        result = c_->ClientEnd();
        break;
      }
      // No deadline is passed, so a kDeadline result is just skipped.
      if (n.kind != Subscription::kEvent) continue;
      err = co_await Handle(ctx, std::move(n.event));
      if (err) break;
    }
  }
  if (err) {
    // A closed tab leaves `result` null, and Round treats that as a normal end of the round.
    if (base::Is(err, errTabGone)) {
      c_->Status("wendle tab closed");
    } else if (base::Is(err, errTabCrashed)) {
      reason = "wendle tab crashed";
      c_->Status("wendle tab crashed");
      result = err;
    } else {
      result = err;
    }
  }
  // Drop runs on every exit, including a stopped `ctx`. The bye is still queued then, as long as
  // the queue has room.
  co_await Drop(ctx, reason);
  co_return result;
}

loop::Task<base::Error> Watch::Handle(base::Context ctx, DevToolsEvent e) {
  // Tab-ending events are checked for every session before events from other sessions are
  // discarded.
  if (auto err = TargetEvent(e, targetID_, s_)) co_return err;
  if (e.SessionID != s_) co_return base::Error();
  if (e.Method == "Runtime.bindingCalled") {
    auto name = ParamText(e.Params, "name");
    auto payload = ParamText(e.Params, "payload");
    auto id = ParamInt(e.Params, "executionContextId");
    if (name && payload && id) co_await BindingCalled(ctx, std::move(*name), std::move(*payload), *id);
  } else if (e.Method == "Runtime.executionContextCreated") {
    if (auto ec = DecodeExecutionContext(e.Params)) co_await ContextCreated(ctx, std::move(*ec));
  } else if (e.Method == "Runtime.executionContextDestroyed") {
    if (auto id = ParamInt(e.Params, "executionContextId")) co_await ContextGone(ctx, *id);
  } else if (e.Method == "Runtime.executionContextsCleared") {
    // After a full navigation the old main context no longer exists, so it is forgotten and any
    // served context gets its bye.
    mainContext_ = {};
    co_await Drop(ctx, "page navigated");
  } else if (e.Method == "Page.navigatedWithinDocument") {
    auto frame = ParamText(e.Params, "frameId");
    auto url = ParamText(e.Params, "url");
    // A same-document navigation of the main frame, while a main context is known, is checked
    // again against Tab.
    if (frame && url && *frame == mainFrame_ && mainContext_.ID != 0) {
      if (c_->opts.Tab(*url)) {
        std::int64_t served;
        {
          base::MutexLock lock(c_->mu);
          served = c_->ctxID;
        }
        // Nothing is served when, for instance, an earlier same-document navigation left wendle
        // and dropped the context. Coming back serves the same context again.
        if (served == 0) co_await ContextCreated(ctx, mainContext_);
      } else {
        co_await Drop(ctx, "page navigated");
        c_->Status("the wendle tab left wendle");
      }
    }
  }
  co_return base::Error();
}

loop::Task<void> Watch::ContextCreated(base::Context ctx, ExecutionContext ec) {
  // Allowed origins are logged in full; any other origin is not shown in the log.
  if (!ec.IsDefault || ec.FrameID != mainFrame_) {
    if (c_->opts.Origins->Allowed(ec.Origin)) {
      c_->Logf(fmt::format("signal: ignoring context {} ({}, frame {})", ec.ID, ec.Origin, ec.FrameID));
    } else {
      c_->Logf("signal: ignored a context on another origin");
    }
    co_return;
  }
  // The context is recorded even when it is blank or its origin is refused, so that a later
  // same-document navigation can serve it.
  mainContext_ = ec;
  if (BlankOrigin(ec.Origin)) {
    c_->Logf(fmt::format("signal: ignoring the blank context {} of a new tab", ec.ID));
    co_return;
  }
  if (!c_->opts.Origins->Allowed(ec.Origin)) {
    c_->Status("the wendle tab left wendle");
    co_return;
  }
  std::string url;
  {
    auto [bctx, cancel] = c_->Bounded(ctx);
    // The URL is read in that very context, returned by value, under SetupTimeout. A failure or a
    // non-text value leaves this context unserved.
    auto eval = c_->client().Evaluate(bctx, s_, "location.href", ec.ID, false, true);
    auto r = co_await std::move(eval);
    std::optional<std::string> text;
    if (r.ok()) text = TextValue(*r);
    if (!text) {
      c_->Logf(fmt::format("signal: could not read the URL of context {}", ec.ID));
      co_return;
    }
    url = std::move(*text);
  }
  if (!c_->opts.Tab(url)) {
    c_->Status("the wendle tab left wendle");
    co_return;
  }
  // Dropping first sends the previous context its bye with the previous nonce, before the new
  // values are published.
  co_await Drop(ctx, "page navigated");
  std::string nonce = NewNonce();
  {
    base::MutexLock lock(c_->mu);
    c_->ctxID = ec.ID;
    c_->origin = ec.Origin;
    c_->nonce = nonce;
  }
  // The hello context is a child of `ctx`, so the transport's end also stops it, and `cancel_`
  // lets Drop stop it alone.
  auto [hctx, hcancel] = base::WithCancel(ctx);
  cancel_.emplace(std::move(hcancel));
  helloDone_ = std::make_shared<base::Signal>();
  auto done = helloDone_;
  // The completion callback closes `done` as well, so Drop's wait ends even when the hello task
  // ends with an error.
  loop::Spawn(DeliverHello(c_, s_, hctx, ec.ID, std::move(nonce), done), [done](base::Error) { done->Close(); });
}

loop::Task<void> Watch::ContextGone(base::Context ctx, std::int64_t id) {
  // A bye is sent only when the destroyed context is the served one; forgetting the main context
  // alone sends nothing.
  if (mainContext_.ID == id) mainContext_ = {};
  std::int64_t served;
  {
    base::MutexLock lock(c_->mu);
    served = c_->ctxID;
  }
  if (served != 0 && served == id) co_await Drop(ctx, "page navigated");
}

loop::Task<void> Watch::Drop(base::Context ctx, std::string reason) {
  // The hello task is stopped and awaited, so it cannot deliver a hello after this bye.
  if (cancel_) {
    cancel_->Cancel();
    std::vector<std::stop_token> hello{helloDone_->Token()};
    (void)co_await loop::WaitAny(std::move(hello));
    cancel_.reset();
    helloDone_.reset();
  }
  std::int64_t id;
  std::string nonce;
  {
    base::MutexLock lock(c_->mu);
    // std::exchange clears the served context and nonce in the same critical section in which they
    // are read.
    id = std::exchange(c_->ctxID, 0);
    nonce = std::exchange(c_->nonce, std::string());
  }
  // No bye is sent when nothing was served.
  if (id == 0) co_return;
  Message bye;
  bye.t = "bye";
  bye.nonce = std::move(nonce);
  bye.reason = std::move(reason);
  (void)co_await c_->Emit(ctx, std::move(bye));
}

loop::Task<void> Watch::DeliverHello(std::shared_ptr<CDP::State> c, std::string session, base::Context ctx,
                                     std::int64_t id, std::string nonce, std::shared_ptr<base::Signal> done) {
  // The probe answers "binding" when the binding is missing and "receiver" when the receiver is
  // missing. Otherwise it passes the hello to the receiver and answers "ok".
  const std::string probe = fmt::format(
      "typeof globalThis.{0} !== 'function' ? 'binding' : typeof globalThis.{1} !== 'function' ? 'receiver' : "
      "(globalThis.{1}({2}), 'ok')",
      kBinding, kReceiver, Encode(Hello(nonce)));
  nanoseconds wait = kHelloFirstWait;
  for (;;) {
    auto eval = c->client().Evaluate(ctx, session, probe, id, false, true);
    auto r = co_await std::move(eval);
    std::optional<std::string> answer;
    if (r.ok()) answer = TextValue(*r);
    if (answer == "ok") {
      c->Logf(fmt::format("signal: hello delivered to context {}", id));
      break;
    }
    // An error reply from the browser, such as one for a context that no longer exists, stops the
    // retries. Other failures are retried until `ctx` ends.
    if ((!r.ok() && c->client().IsReply(r.error())) || ctx.Done()) break;
    // A missing binding is added again. The receiver is the page's own, so for a "receiver" answer
    // the loop only waits.
    if (answer == "binding") {
      c->Logf(fmt::format("signal: {} missing in context {}, adding it again", kBinding, id));
      auto add = c->client().AddBinding(ctx, session, std::string(kBinding));
      if (auto err = co_await std::move(add)) c->Logf(fmt::format("signal: add binding: {}", err));
    }
    // Sleep returns false when `ctx` is stopped during the wait.
    if (!co_await loop::Sleep(wait, ctx.StopToken(), c->opts.Clock)) break;
    wait = std::min<nanoseconds>(wait * 2, kHelloMaxWait);
  }
  done->Close();
}

loop::Task<void> Watch::BindingCalled(base::Context ctx, std::string name, std::string payload, std::int64_t id) {
  std::optional<Message> m = TakeCall(name, payload, id);
  if (m) (void)co_await c_->Emit(ctx, std::move(*m));
}

std::optional<Message> Watch::TakeCall(const std::string& name, const std::string& payload, std::int64_t id) {
  // Other bindings on the session are ignored without a log line.
  if (name != kBinding) return std::nullopt;
  std::int64_t served;
  std::string nonce, origin;
  {
    base::MutexLock lock(c_->mu);
    served = c_->ctxID;
    nonce = c_->nonce;
    origin = c_->origin;
  }
  // Calls from any context other than the served one are refused, including calls made while
  // nothing is served.
  if (served == 0 || id != served) {
    c_->Logf(fmt::format("signal: ignoring {} from context {}", kBinding, id));
    return std::nullopt;
  }
  // `m` starts as an error, so a payload over kMaxPayload is never parsed.
  base::Result<Message> m = base::Error::New("signal: page message too long");
  if (payload.size() <= kMaxPayload) m = Parse(payload);
  // A nonce from an earlier context, or from none at all, is refused.
  if (!m.ok() || m->nonce != nonce) {
    c_->Logf(fmt::format("signal: ignoring {} with a bad or stale message", kBinding));
    return std::nullopt;
  }
  if (m->t != "offer" && m->t != "candidate" && m->t != "bye") {
    std::string_view t = m->t;
    // The cut at kMaxLoggedType bytes may split a multi-byte character; ValidUTF8 then turns the
    // cut tail into "?".
    std::string shown = ValidUTF8(t.substr(0, kMaxLoggedType));
    if (t.size() > kMaxLoggedType) shown += "…";
    c_->Logf(fmt::format("signal: ignoring {} from the page", base::Quote(shown)));
    return std::nullopt;
  }
  c_->Logf(fmt::format("signal: {} from the page", m->t));
  // The origin comes from the served context, not from the page's message.
  m->origin = std::move(origin);
  return std::move(*m);
}

loop::Task<void> CDP::State::Run(std::shared_ptr<State> self) {
  // The delay returns to RetryMin after any round that was set up. Each failed round waits and
  // then doubles it, up to RetryMax.
  nanoseconds delay = self->opts.RetryMin;
  base::Error end;
  for (;;) {
    auto [served, err] = co_await self->Round();
    // The end is checked before the round's error, so a round cut short by Close or by a dead
    // client ends the run without a retry status.
    end = self->Ended();
    if (end) break;
    if (served) delay = self->opts.RetryMin;
    if (err) {
      self->Status(
          fmt::format("couldn't link the wendle tab ({}), trying again in {}", err, base::FormatDuration(delay)));
      // The wait ends early when the transport or the client ends, and the next Ended check then
      // breaks the loop.
      std::vector<std::stop_token> ends{self->token.StopToken(), self->client().Done()};
      (void)co_await loop::WaitAny(std::move(ends), loop::Now(self->opts.Clock) + delay, self->opts.Clock);
      delay = NextRetry(delay, self->opts.RetryMax);
    }
  }
  self->Finish(end);
  self->ran.Close();
}

loop::Task<std::pair<bool, base::Error>> CDP::State::Round() {
  // The subscription starts before FindTarget's calls, so no target event between the listing and
  // the wait is missed.
  auto sub = client().Subscribe();
  std::pair<bool, base::Error> out;
  auto found = co_await FindTarget(sub);
  if (!found.ok()) {
    sub->Close();
    co_return std::pair<bool, base::Error>{false, found.error()};
  }
  auto [setUp, err] = co_await ServeTarget(sub, *found);
  if (base::Is(err, errTabCrashed)) {
    // When the tab had been set up, Watch::Loop has already reported the crash.
    if (!setUp) Status("wendle tab crashed");
    // Recover's result replaces the crash error, so a recovered round ends without an error.
    err = co_await Recover(sub, *found);
  }
  sub->Close();
  if (!err || base::Is(err, errTabGone)) co_return std::pair<bool, base::Error>{setUp, base::Error()};
  // A setup error is forgiven when a fresh listing no longer shows the target. Once the token has
  // ended, no listing is tried.
  if (!token.Done() && co_await Gone(found->TargetID)) {
    Logf(fmt::format("signal: the wendle tab went away during setup: {}", err));
    co_return std::pair<bool, base::Error>{setUp, base::Error()};
  }
  co_return std::pair<bool, base::Error>{setUp, err};
}

loop::Task<base::Result<TargetInfo>> CDP::State::FindTarget(std::shared_ptr<Subscription> sub) {
  {
    // Discovery makes the browser send the target events that the waits below read.
    auto call = client().Call(token, "", "Target.setDiscoverTargets", R"({"discover":true})");
    if (auto err = co_await std::move(call)) co_return err;
  }
  auto list = co_await client().Targets(token);
  if (!list.ok()) co_return list.error();
  std::optional<TargetInfo> avoided;
  for (auto& t : *list) {
    if (t.Type != "page" || !Acceptable(t.URL)) continue;
    // `avoid` is used only when no other acceptable page exists.
    if (!avoid.empty() && t.TargetID == avoid) {
      if (!avoided) avoided = t;
      continue;
    }
    co_return t;
  }
  if (avoided) co_return *avoided;
  Status("waiting for a wendle tab");
  // After the quiet period the hint is shown once. Resetting `quiet` leaves the following waits
  // without a deadline.
  std::optional<loop::TimePoint> quiet = loop::Now(opts.Clock) + QuietFor();
  for (;;) {
    auto n = co_await sub->Wait(token.StopToken(), {}, quiet, opts.Clock);
    switch (n.kind) {
      case Subscription::kStopped:
        co_return token.Err();
      case Subscription::kEnded:
        co_return ClientEnd();
      case Subscription::kDeadline:
        Status(std::string(kQuietHint));
        quiet.reset();
        break;
      case Subscription::kEvent:
        if (auto t = WendlePage(n.event)) co_return *t;
        break;
    }
  }
}

loop::Task<std::pair<bool, base::Error>> CDP::State::ServeTarget(std::shared_ptr<Subscription> sub, TargetInfo t) {
  auto prepared = co_await Setup(sub, t);
  if (!prepared.ok()) co_return std::pair<bool, base::Error>{false, prepared.error()};
  // Once a target has been set up, it is no longer avoided in later rounds.
  avoid.clear();
  base::Error err;
  {
    // The Watch is scoped so that it is destroyed before the session is detached.
    Watch w(shared_from_this(), prepared->session, t.TargetID);
    err = co_await w.Loop(token, sub, std::move(prepared->events));
  }
  // The session is detached even when the watch ended on an error.
  co_await Detach(prepared->session);
  co_return std::pair<bool, base::Error>{true, err};
}

// What the preparing task shares with the setup that waits for it.
struct CDP::State::Prep {
  base::Mutex mu;
  // Setup reads `session` to match session events while Prepare is still running.
  std::string session ZELK_GUARDED_BY(mu);  // known once attached
  // Set by Prepare's give, or by the spawn callback when give never ran.
  std::optional<base::Result<std::string>> result ZELK_GUARDED_BY(mu);
  base::Signal ready;

  std::string Session() {
    base::MutexLock lock(mu);
    return session;
  }
};

loop::Task<base::Result<CDP::State::Prepared>> CDP::State::Setup(std::shared_ptr<Subscription> sub, TargetInfo t) {
  // `sctx` is a child of the token, so Setup can abort Prepare with a cause without ending the
  // transport.
  auto [sctx, scancel] = base::WithCancel(token);
  auto prep = std::make_shared<Prep>();
  loop::Spawn(Prepare(shared_from_this(), prep, sctx, t), [prep](base::Error err) {
    // Prepare never throws; a task that did still hands a result over.
    {
      base::MutexLock lock(prep->mu);
      if (!prep->result) prep->result.emplace(err ? err : base::Error::New("signal: prepare ended"));
    }
    prep->ready.Close();
  });
  std::vector<DevToolsEvent> gathered;
  bool reading = true;
  // Events are read until Prepare signals `ready`; Wait ends on that token without losing an
  // event.
  while (!prep->ready.Closed()) {
    if (!reading) {
      std::vector<std::stop_token> ready{prep->ready.Token()};
      (void)co_await loop::WaitAny(std::move(ready));
      break;
    }
    auto n = co_await sub->Wait(prep->ready.Token());
    // With the client's events gone, Prepare is cancelled with that cause, and the loop then only
    // waits for it to finish.
    if (n.kind == Subscription::kEnded) {
      scancel.Cancel(ClientEnd());
      reading = false;
    } else if (n.kind == Subscription::kEvent) {
      // The session is read afresh for each event, because Prepare publishes it partway through.
      std::string sid = prep->Session();
      base::Error err = TargetEvent(n.event, t.TargetID, sid);
      // A tab-ending event cancels Prepare with that event's error as the cause, and the event is
      // kept for the watch.
      if (err) scancel.Cancel(err);
      // Only what the watch acts on is kept: other tabs' traffic during a
      // slow setup costs nothing.
      if (err || (!sid.empty() && n.event.SessionID == sid)) gathered.push_back(std::move(n.event));
    }
  }
  base::Result<std::string> r = base::Error::New("signal: prepare ended");
  {
    base::MutexLock lock(prep->mu);
    if (prep->result) r = std::move(*prep->result);
  }
  // The cause is read before the Cancel below, which otherwise ends `sctx` with no cause.
  base::Error cause = sctx.Cause();
  scancel.Cancel();
  if (!r.ok()) {
    // When Prepare failed because the tab closed or crashed, that is reported instead of the
    // failed step's error, so that Round can handle it.
    if (base::Is(cause, errTabCrashed) || base::Is(cause, errTabGone)) co_return cause;
    co_return r.error();
  }
  co_return Prepared{std::move(*r), std::move(gathered)};
}

loop::Task<void> CDP::State::Prepare(std::shared_ptr<State> self, std::shared_ptr<Prep> prep, base::Context ctx,
                                     TargetInfo t) {
  // `give` captures `prep` by reference, which lives in this coroutine's frame as long as `give`
  // is called.
  auto give = [&prep](base::Result<std::string> r) {
    {
      base::MutexLock lock(prep->mu);
      prep->result.emplace(std::move(r));
    }
    prep->ready.Close();
  };
  DevTools& client = self->client();
  std::string sid;
  {
    auto [b, cancel] = self->Bounded(ctx);
    auto attach = client.Attach(b, t.TargetID);
    auto r = co_await std::move(attach);
    if (!r.ok()) {
      give(r.error());
      co_return;
    }
    sid = *r;
  }
  {
    base::MutexLock lock(prep->mu);
    // This is published before the first session command, so Setup can keep that session's events
    // from here on.
    prep->session = sid;
  }
  // One bounded session command; a failure detaches the session.
  auto step = [](std::shared_ptr<State> self, base::Context ctx, std::string sid,
                 std::string method) -> loop::Task<base::Error> {
    auto [b, cancel] = self->Bounded(ctx);
    auto call = self->client().Call(b, sid, method, "");
    co_return co_await std::move(call);
  };
  base::Error err;
  {
    auto call = step(self, ctx, sid, "Inspector.enable");
    err = co_await std::move(call);
  }
  // An error reply to Inspector.enable is only logged, and setup continues. Any other failure ends
  // setup.
  if (err && client.IsReply(err)) {
    self->Logf(fmt::format("signal: Inspector.enable: {}", err));
    err = {};
  }
  if (!err) {
    auto call = step(self, ctx, sid, "Page.enable");
    err = co_await std::move(call);
  }
  if (!err) {
    // Permissions are granted on a best-effort basis and never fail setup.
    co_await self->GrantLocalNetwork(ctx, t.URL);
    auto [b, cancel] = self->Bounded(ctx);
    auto add = client.AddBinding(b, sid, std::string(kBinding));
    err = co_await std::move(add);
  }
  if (!err) {
    {
      base::MutexLock lock(self->mu);
      // `session` is set before Runtime.enable, which reports contexts the watch may serve and
      // Send then reaches through it. A later failure detaches, and that clears it again.
      self->session = sid;
    }
    auto call = step(self, ctx, sid, "Runtime.enable");
    err = co_await std::move(call);
  }
  if (err) {
    co_await self->Detach(sid);
    give(err);
    co_return;
  }
  // protect::Redact keeps the full URL out of the status line.
  self->Status(fmt::format("found wendle at {}", protect::Redact(t.URL)));
  give(sid);
}

loop::Task<void> CDP::State::GrantLocalNetwork(base::Context ctx, std::string url) {
  // A URL with no origin gets no permission calls.
  std::string origin = catalog::OriginOf(url);
  if (origin.empty()) co_return;
  // Each permission name is tried in turn. A failure is logged and the next name is still tried.
  for (const char* name : {"local-network-access", "local-network", "loopback-network"}) {
    json::ObjectWriter perm;
    perm.Field("name", name);
    json::ObjectWriter params;
    params.FieldRaw("permission", perm.Text());
    params.Field("setting", "granted");
    params.Field("origin", origin);
    auto [b, cancel] = Bounded(ctx);
    auto call = client().Call(b, "", "Browser.setPermission", params.Text());
    if (auto err = co_await std::move(call)) {
      Logf(fmt::format("signal: grant {} to {}: {}", name, origin, err));
    }
  }
}

loop::Task<void> CDP::State::Detach(std::string sid) {
  {
    base::MutexLock lock(mu);
    // A newer session, set while this one was detaching, is kept.
    if (session == sid) session.clear();
  }
  // A limit of its own: detaching also happens after the token ended.
  auto [ctx, cancel] =
      loop::WithDeadline(base::Context::Background(), loop::Now(opts.Clock) + kDetachTimeout, opts.Clock);
  // The session is detached even when the transport has already ended.
  auto detach = client().Detach(ctx, sid);
  if (auto err = co_await std::move(detach)) Logf(fmt::format("signal: detach from the wendle tab: {}", err));
}

// Returns true only when the listing succeeds and lacks the target. A failed listing keeps the
// caller's error.
loop::Task<bool> CDP::State::Gone(std::string targetId) {
  auto [b, cancel] = Bounded(token);
  auto targets = client().Targets(b);
  auto list = co_await std::move(targets);
  if (!list.ok()) co_return false;
  for (const auto& t : *list) {
    if (t.TargetID == targetId) co_return false;
  }
  co_return true;
}

loop::Task<base::Error> CDP::State::Recover(std::shared_ptr<Subscription> sub, TargetInfo t) {
  std::string sid;
  {
    // A fresh session is attached, since ServeTarget has already detached the old one.
    auto [b, cancel] = Bounded(token);
    auto attach = client().Attach(b, t.TargetID);
    auto r = co_await std::move(attach);
    if (!r.ok()) co_return r.error();
    sid = *r;
  }
  base::Error err;
  {
    auto [b, cancel] = Bounded(token);
    // Unlike in Prepare, any failure here ends recovery with that error.
    auto call = client().Call(b, sid, "Inspector.enable", "");
    err = co_await std::move(call);
  }
  bool crashed = false;
  if (!err) {
    auto check = StillCrashed(sub, t.TargetID, sid);
    std::tie(crashed, err) = co_await std::move(check);
  }
  if (!err && crashed) {
    std::optional<nanoseconds> limit;
    std::shared_ptr<base::Signal> reloaded;
    // Without a reload, Revived waits with no limit until the tab comes back, goes away, or the
    // transport ends.
    if (MayReload(loop::Now(opts.Clock))) {
      Status("reloading the wendle tab");
      reloaded = std::make_shared<base::Signal>();
      loop::Spawn(Reload(shared_from_this(), sid), [reloaded](base::Error) { reloaded->Close(); });
      limit = opts.ReloadTimeout;
    } else {
      Status("the wendle tab keeps crashing. Reload it and zelk links it again");
    }
    auto wait = Revived(sub, t.TargetID, sid, limit);
    err = co_await std::move(wait);
    if (reloaded) {
      // The reload is one bounded step; waiting for it keeps its log line
      // inside the transport's life.
      std::vector<std::stop_token> end{reloaded->Token()};
      (void)co_await loop::WaitAny(std::move(end));
    }
  }
  // The recovery session is always detached, whatever the outcome.
  co_await Detach(sid);
  co_return err;
}

loop::Task<std::pair<bool, base::Error>> CDP::State::StillCrashed(std::shared_ptr<Subscription> sub,
                                                                  std::string targetId, std::string sid) {
  loop::TimePoint deadline = loop::Now(opts.Clock) + kCrashCheck;
  for (;;) {
    // The same deadline covers every iteration, so unrelated events do not extend the check past
    // kCrashCheck.
    auto n = co_await sub->Wait(token.StopToken(), {}, deadline, opts.Clock);
    switch (n.kind) {
      case Subscription::kStopped:
        co_return std::pair<bool, base::Error>{false, token.Err()};
      case Subscription::kDeadline:
        Logf("signal: the wendle tab is running again");
        co_return std::pair<bool, base::Error>{false, base::Error()};
      case Subscription::kEnded:
        co_return std::pair<bool, base::Error>{false, ClientEnd()};
      case Subscription::kEvent:
        // A crash report on the new session means the tab is still crashed.
        if (n.event.SessionID == sid && n.event.Method == "Inspector.targetCrashed") {
          co_return std::pair<bool, base::Error>{true, base::Error()};
        }
        if (base::Is(TargetEvent(n.event, targetId, sid), errTabGone)) {
          co_return std::pair<bool, base::Error>{false, errTabGone};
        }
        break;
    }
  }
}

bool CDP::State::MayReload(loop::TimePoint now) {
  // A sliding window: with reloads at 0s, 100s and 200s, a call at 250s is refused. At 300s the 0s
  // entry is dropped, so 300 − 0 ≥ 300, and the call is allowed.
  std::erase_if(reloads, [now](loop::TimePoint t) { return now - t >= kReloadWindow; });
  if (reloads.size() >= kMaxReloads) return false;
  reloads.push_back(now);
  return true;
}

loop::Task<void> CDP::State::Reload(std::shared_ptr<State> self, std::string sid) {
  auto [b, cancel] = self->Bounded(self->token);
  auto call = self->client().Call(b, sid, "Page.reload", "");
  // A failure after the transport ended is not logged.
  if (auto err = co_await std::move(call); err && !self->token.Done()) {
    self->Logf(fmt::format("signal: reload the wendle tab: {}", err));
  }
}

loop::Task<base::Error> CDP::State::Revived(std::shared_ptr<Subscription> sub, std::string targetId, std::string sid,
                                            std::optional<nanoseconds> limit) {
  std::optional<loop::TimePoint> deadline;
  // No limit means the wait has no deadline.
  if (limit) deadline = loop::Now(opts.Clock) + *limit;
  for (;;) {
    auto n = co_await sub->Wait(token.StopToken(), {}, deadline, opts.Clock);
    switch (n.kind) {
      case Subscription::kStopped:
        co_return token.Err();
      case Subscription::kDeadline:
        Logf(fmt::format("signal: the reloaded wendle tab didn't come back within {}",
                         base::FormatDuration(opts.ReloadTimeout)));
        // The round ends without an error, and the next round looks for a tab again.
        co_return base::Error();
      case Subscription::kEnded:
        co_return ClientEnd();
      case Subscription::kEvent:
        break;
    }
    const DevToolsEvent& e = n.event;
    if (e.SessionID == sid && e.Method == "Inspector.targetReloadedAfterCrash") {
      Logf("signal: the wendle tab is back");
      co_return base::Error();
    }
    if (base::Is(TargetEvent(e, targetId, sid), errTabGone)) co_return errTabGone;
    // When another wendle page appears, this target is avoided, so that the next FindTarget
    // prefers the new page.
    if (auto other = WendlePage(e); other && other->TargetID != targetId) {
      avoid = targetId;
      co_return base::Error();
    }
  }
}

std::unique_ptr<CDP> CDP::New(CDPOptions opts) {
  auto st = std::make_shared<State>(std::move(opts));
  // With no client, the transport is returned already ended, and `ran` is closed so that Close
  // does not block.
  if (!st->opts.Client) {
    st->Finish(base::Error::New("signal: no DevTools client"));
    st->ran.Close();
    return std::unique_ptr<CDP>(new CDP(std::move(st)));
  }
  loop::Spawn(State::Run(st), [st](base::Error err) {
    // The run task lets nothing escape; should it, the transport still ends.
    if (err) st->Finish(err);
    st->ran.Close();
  });
  return std::unique_ptr<CDP>(new CDP(std::move(st)));
}

// Destruction ends the transport but does not wait for the run task.
CDP::~CDP() { st_->Finish(ErrSignalClosed); }

loop::Task<base::Result<Message>> CDP::Recv(base::Context ctx) {
  auto st = st_;
  auto m = co_await loop::WaitReady<base::Result<Message>>(
      st->qmu, &st->recvWaiters, ctx.StopToken(), [&]() -> std::optional<base::Result<Message>> {
        st->qmu.AssertHeld();  // WaitReady calls this with st->qmu held
        // An ended `ctx` wins over queued messages. After Finish, `err` is returned even if
        // messages are still queued.
        if (ctx.Done()) return ctx.Err();
        if (st->ended) return st->err;
        if (!st->in.empty()) {
          Message m = std::move(st->in.front());
          st->in.pop_front();
          // Taking a message makes room, so any blocked Emit is woken.
          loop::WakeAll(st->roomWaiters);
          return m;
        }
        return std::nullopt;
      });
  // WaitReady gives none when the stop token ended the wait.
  if (!m) co_return base::ErrCanceled;
  co_return std::move(*m);
}

loop::Task<base::Error> CDP::Send(base::Context ctx, Message m) {
  auto st = st_;
  std::string sid;
  std::int64_t id;
  {
    base::MutexLock lock(st->mu);
    // A message is dropped without error when no context is served or its nonce is not the current
    // one, as for a message meant for an earlier context.
    if (st->session.empty() || st->ctxID == 0 || m.nonce != st->nonce) co_return base::Error();
    sid = st->session;
    id = st->ctxID;
  }
  // The optional call yields undefined, not an exception, when the receiver is missing. The value
  // is not returned by value because it is never read.
  std::string expr = fmt::format("globalThis.{}?.({})", kReceiver, Encode(m));
  auto eval = st->client().Evaluate(std::move(ctx), std::move(sid), std::move(expr), id, false, false);
  auto r = co_await std::move(eval);
  if (!r.ok()) co_return r.error();
  co_return base::Error();
}

base::Error CDP::Close() {
  st_->Finish(ErrSignalClosed);
  // Close blocks until the run task ends only off the loop thread. On that thread it returns after
  // Finish.
  if (!loop::Default().InLoop()) st_->ran.Wait();
  return {};
}

base::Error CDP::Err() const {
  // Null until the first Finish.
  base::MutexLock lock(st_->qmu);
  return st_->err;
}

std::stop_token CDP::Done() const { return st_->done.Token(); }

}  // namespace zelk::signal
