// The relay's bootstrap of its guard, the admission of page commands and the
// queues of commands that wait for a target's guard.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "caps/cdp/browser_conn.h"
#include "caps/cdp/json_util.h"
#include "caps/cdp/relay.h"
#include "json/parse.h"
#include "json/value.h"
#include "link/budget.h"
#include "loop/loop.h"

namespace zelk::caps::cdp {

using base::Error;
using namespace std::chrono_literals;

namespace {

using internal::Text;

// Bounds the wait for the browser's answer to Page.getNavigationHistory in resolveHistory; when it
// passes, AfterHistory is told the lookup failed.
constexpr auto kHistoryDeadline = 10s;

// "filter": [{}] matches every target type.
json::Value allTargetsFilter() {
  json::Value list = json::Value::Array();
  list.Push(json::Value::Object());
  return list;
}

// Forgets a guard-own call when the caller leaves, whatever the way out.
struct CancelCall {
  Guard& g;
  std::shared_ptr<RelayCall> call;
  ~CancelCall() { g.Cancel(call); }
};

}  // namespace

// ---- Bootstrap --------------------------------------------------------------

loop::Task<base::Result<Message>> Relay::syncCall(base::Context ctx, std::string session, std::string method,
                                                  std::optional<json::Value> params) {
  Guard::OwnCall call = g_->Call(session, method, std::move(params));
  // Made right after the call is registered, so every co_return below runs Guard::Cancel,
  // including the return on a failed write.
  CancelCall cancel{*g_, call.call};
  if (Error err = co_await conn_->Write(ctx, call.bytes)) co_return base::Wrap(err, method);
  // Reads have no deadline of their own: the context's end closes the socket.
  auto onDone = ctx.OnDone([c = conn_] { c->Abort(); });
  for (;;) {
    // The answer is checked before each read because FromBrowser on an earlier message may already
    // have put it in the call's channel. An error answer becomes "method: text".
    if (std::optional<Message> answer = call.call->ch->TryTake()) {
      if (!answer->error.empty()) co_return base::Errorf("{}: {}", method, answer->error);
      co_return std::move(*answer);
    }
    auto m = co_await reader_->ReadMessage(*conn_);
    if (!m.ok()) co_return base::Wrap(ctx.Done() ? ctx.Err() : m.error(), method);
    if (!m->text) continue;
    // The stream is not accepted yet: only the guard's own commands go on.
    BrowserVerdict v = g_->FromBrowser(m->data);
    for (std::string& cmd : v.send) (void)co_await conn_->Write(std::move(cmd));
    ReleaseReservations(v.releases);
  }
}

loop::Task<Error> Relay::bootstrap(base::Context ctx) {
  // These calls must run in order. The attach uses the empty session and yields the relay's
  // session, which setDiscoverTargets and getTargets then use. Any failure ends the bootstrap.
  auto attached = co_await syncCall(ctx, "", "Target.attachToBrowserTarget", std::nullopt);
  if (!attached.ok()) co_return attached.error();
  std::string session;
  // If the result is not an object or has no sessionId, session stays empty and the check below
  // fails.
  if (auto r = json::ParseValue(attached->result); r.ok() && r->IsObject()) session = Text(r->Find("sessionId"));
  if (session.empty()) co_return Error::New("Target.attachToBrowserTarget: no session");
  g_->SetRelaySession(session);

  json::Value discover = json::Value::Object();
  discover.Set("discover", json::Value::Bool(true));
  discover.Set("filter", allTargetsFilter());
  auto set = co_await syncCall(ctx, session, "Target.setDiscoverTargets", std::move(discover));
  if (!set.ok()) co_return set.error();

  json::Value list = json::Value::Object();
  list.Set("filter", allTargetsFilter());
  auto got = co_await syncCall(ctx, session, "Target.getTargets", std::move(list));
  if (!got.ok()) co_return got.error();
  auto result = json::ParseValue(got->result);
  if (!result.ok()) co_return base::Wrap(result.error(), "Target.getTargets");
  // targetInfos must be an array whose every element is an object; a single bad element fails the
  // whole bootstrap with this one message.
  const json::Value* infos = result->IsObject() ? result->Find("targetInfos") : nullptr;
  if (infos == nullptr || !infos->IsArray()) {
    co_return Error::New("Target.getTargets: cannot read \"targetInfos\" as a list of objects");
  }
  std::vector<TargetInfo> targets;
  for (const json::Value& v : infos->Items()) {
    if (!v.IsObject()) co_return Error::New("Target.getTargets: cannot read \"targetInfos\" as a list of objects");
    TargetInfo t;
    t.targetId = Text(v.Find("targetId"));
    t.type = Text(v.Find("type"));
    t.url = Text(v.Find("url"));
    t.openerId = Text(v.Find("openerId"));
    t.parentFrameId = Text(v.Find("parentFrameId"));
    t.openerFrameId = Text(v.Find("openerFrameId"));
    t.browserContextId = Text(v.Find("browserContextId"));
    targets.push_back(std::move(t));
  }
  // The guard is given the full target list at once, after discovery is on.
  g_->ObserveAll(targets);
  co_return Error();
}

// ---- Admission --------------------------------------------------------------

loop::Task<Relay::Admitted> Relay::admit(const ParsedCommand& parsed) {
  CommandResult r = g_->FromCommand(parsed);
  for (;;) {
    // When the guard needs the navigation history, resolveHistory's verdict replaces r. The loop
    // then continues with that verdict.
    if (r.history && parsed.command) r = co_await resolveHistory(*parsed.command);
    if (!r.wait) {
      // WritePage returns a non-empty Error on failure; the browser connection is then aborted and
      // the relay reported over. A reply goes to the page before any forward is handed back.
      if (!r.reply.empty() && co_await WritePage(std::move(r.reply))) {
        conn_->Abort();
        co_return Admitted{"", false};
      }
      co_return Admitted{std::move(r.forward), true};
    }
    std::vector<std::stop_token> tokens{r.wait->Token(), s_->Done().Token()};
    // Index 0 means the guard's wait ended, so the command is judged again from scratch; any other
    // index means the page stream is done.
    int which = co_await loop::WaitAny(std::move(tokens));
    if (which != 0) co_return Admitted{"", false};
    r = g_->FromCommand(parsed);
  }
}

loop::Task<CommandResult> Relay::resolveHistory(const Command& c) {
  Guard::OwnCall call = g_->Call(c.session, "Page.getNavigationHistory", std::nullopt);
  CancelCall cancel{*g_, call.call};
  auto answered = std::make_shared<loop::Waker>();
  {
    // The browser-to-page pump delivers the answer; this only wakes us. It
    // runs under the guard's lock, which Wake allows.
    GuardLock lock(g_->Mutex());
    // The callback is set under the guard's lock so the pump's delivery sees it; it sends no
    // commands and only wakes this task.
    call.call->fn = [answered](const Message&) -> std::vector<std::string> {
      answered->Wake();
      return {};
    };
  }
  const std::shared_ptr<loop::Clock>& clock = g_->clock();
  auto deadline = clock->Now() + kHistoryDeadline;
  auto [ctx, cancelCtx] = loop::WithDeadline(base::Context::Background(), deadline, clock);
  // The deadline context bounds the write as well; a failed write counts as a failed lookup.
  if (co_await conn_->Write(ctx, call.bytes)) co_return g_->AfterHistory(c, false, nullptr);
  {
    // This scope also ends the wait when the page stream ends. The callback is gone before
    // TryTake, so it cannot fire late.
    std::stop_callback onEnd(s_->Done().Token(), [answered] { answered->Wake(); });
    (void)co_await answered->Wait(deadline, clock);
  }
  std::optional<Message> m = call.call->ch->TryTake();
  if (!m) co_return g_->AfterHistory(c, false, nullptr);
  bool ok = m->error.empty();
  // An answer with an empty result is parsed as JSON null, so an error answer still reaches
  // AfterHistory with ok false.
  auto result = json::ParseValue(m->result.empty() ? std::string_view("null") : std::string_view(m->result));
  if (!result.ok()) co_return g_->AfterHistory(c, false, nullptr);
  co_return g_->AfterHistory(c, ok, ok ? &*result : nullptr);
}

// ---- Parking ----------------------------------------------------------------

loop::Task<bool> Relay::park(std::string& bytes, const ParsedCommand& parsed) {
  // False tells the caller to handle the bytes itself; true means they were queued or the relay
  // was killed.
  if (!parsed.command || g_->StartsUnheld(*parsed.command)) co_return false;
  const Command& c = *parsed.command;
  ParkKey key{c.session, ""};
  // On a browser-scope session the key also needs a string targetId; without one the command is
  // not parked.
  if (g_->BrowserScope(c.session)) {
    const json::Value* target = c.Param("targetId");
    if (target == nullptr || !target->IsString()) co_return false;
    key.target = target->GetString();
  }
  std::string_view reason;
  bool start = false;
  {
    base::MutexLock lock(parkMu_);
    auto it = parked_.find(key);
    bool fresh = it == parked_.end();
    // A key with a queue takes every later command behind it, whatever the
    // guard would say now, so one key's commands keep their order.
    if (fresh && !g_->CommandWait(c)) co_return false;
    std::shared_ptr<link::Reservation> r;
    // For example, with 4096 commands already parked the next one kills the relay instead of
    // queuing, as does one that would push the parked total past 64 MiB.
    if (static_cast<std::size_t>(parkedCount_) >= kMaxParkedMessages ||
        static_cast<std::size_t>(parkedBytes_) + bytes.size() > kMaxParkedBytes) {
      reason = "ENOBUFS: too many commands wait for a target's guard";
    } else if (!(r = s_->ReserveAllocation(static_cast<int64_t>(bytes.size()), false))) {
      reason = link::kSharedBudgetReason;
    } else {
      ++parkedCount_;
      parkedBytes_ += static_cast<std::int64_t>(bytes.size());
      auto& queue = fresh ? parked_[key] : it->second;
      queue.push_back(std::make_shared<Parked>(Parked{std::move(bytes), std::move(r)}));
      start = fresh;
    }
  }
  // Kill runs after parkMu_ is released.
  if (!reason.empty()) {
    Kill(reason);
    co_return true;
  }
  // Only the command that created a key's queue starts its release task, so each key has one task.
  if (start) loop::Spawn(release(shared_from_this(), key));
  co_return true;
}

loop::Task<void> Relay::release(std::shared_ptr<Relay> self, ParkKey key) {
  for (;;) {
    std::shared_ptr<Parked> first;
    {
      base::MutexLock lock(self->parkMu_);
      auto it = self->parked_.find(key);
      // A missing key means clearParked dropped the queue. An empty queue is erased and the guard
      // forgets the session's unknown state.
      if (it == self->parked_.end()) co_return;
      if (it->second.empty()) {
        self->parked_.erase(it);
        self->g_->ForgetUnknown(key.session);
        co_return;
      }
      // The front stays queued while it waits, so park keeps putting the key's later commands
      // behind it.
      first = it->second.front();
    }
    ParsedCommand parsed = ParseCommand(first->data);
    if (parsed.command) {
      while (auto wait = self->g_->CommandWait(*parsed.command)) {
        std::vector<std::stop_token> tokens{wait->Token(), self->s_->Done().Token()};
        if (co_await loop::WaitAny(std::move(tokens)) != 0) break;
      }
    }
    {
      base::MutexLock lock(self->parkMu_);
      auto it = self->parked_.find(key);
      // The front is popped only if it is still the same entry, since clearParked may have emptied
      // the queue during the wait.
      if (it != self->parked_.end() && !it->second.empty() && it->second.front() == first) {
        it->second.pop_front();
        --self->parkedCount_;
        self->parkedBytes_ -= static_cast<std::int64_t>(first->data.size());
      }
    }
    Admitted a = co_await self->admit(parsed);
    if (a.on && !a.forward.empty() && co_await self->conn_->Write(std::move(a.forward))) a.on = false;
    // The reservation is given back once the command has been judged and written, whether or not
    // anything was forwarded.
    first->reservation->Release();
    if (!a.on) {
      self->clearParked(key);
      co_return;
    }
  }
}

// Releases each queued command's reservation and takes it off the counters. The key is then
// erased, so the key's release task finds nothing and returns.
void Relay::clearParked(const ParkKey& key) {
  base::MutexLock lock(parkMu_);
  auto it = parked_.find(key);
  if (it == parked_.end()) return;
  for (auto& p : it->second) {
    p->reservation->Release();
    --parkedCount_;
    parkedBytes_ -= static_cast<std::int64_t>(p->data.size());
  }
  parked_.erase(it);
}

}  // namespace zelk::caps::cdp
