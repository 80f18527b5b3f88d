/*
 * Files the commands on one connection by CallKey (session, id) in side tables. New mints an own
 * command, files its RelayCall and encodes it. When an answer arrives, TakeOwn, TakeRetired or
 * TakePending tells whose command it answers, and the commit, continue and attach notes filed
 * under the same key are taken alongside. Cancel moves own calls into a time-bounded retired table
 * so that late answers can still be recognised. ForgetSession and ForgetContinues clear what a
 * vanished session left pending.
 */
#include "caps/cdp/calls.h"

#include <iterator>

namespace zelk::caps::cdp {
namespace {

// Lowers a count, forgetting it below one.
void Drop(std::map<std::string, int>& counts, const std::string& key) {
  // A key with no entry is left alone. A count at 1 drops to 0 and is erased, so the map holds no
  // zero entries and a lookup then finds nothing.
  if (auto it = counts.find(key); it != counts.end() && --it->second < 1) counts.erase(it);
}

}  // namespace

OwnCall Calls::New(const std::string& session, std::string_view method, std::optional<json::Value> params,
                   bool wantReply) {
  // One counter serves every session and only grows, so own ids never repeat among themselves; the
  // loop only skips ids a page command already has pending on this session.
  do {
    ++nextID_;
  } while (pending_.count(CallKey{session, nextID_}) != 0);
  OwnCall out;
  out.key = CallKey{session, nextID_};
  out.call = std::make_shared<RelayCall>();
  // Only callers wanting a reply get a one-slot channel. Callback and Send pass false: Callback
  // attaches a handler afterwards, and Send attaches nothing, so its answer goes nowhere.
  if (wantReply) out.call->ch = std::make_shared<base::OneSlot<Message>>();
  // Filed under the key the browser will answer with, so Own and TakeOwn find it; the caller and
  // own_ share the same RelayCall.
  own_[out.key] = out.call;
  json::Value v = json::Value::Object();
  v.Set("id", json::Value::Int(out.key.id));
  v.Set("method", json::Value::String(std::string(method)));
  if (params) v.Set("params", std::move(*params));
  // An empty session leaves sessionId out, so the command addresses the connection itself instead
  // of an attached session.
  if (!session.empty()) v.Set("sessionId", json::Value::String(session));
  out.bytes = Encode(v);
  return out;
}

std::string Calls::Callback(const std::string& session, std::string_view method, std::optional<json::Value> params,
                            AnswerFn fn) {
  OwnCall call = New(session, method, std::move(params), false);
  // The handler is set on the shared RelayCall after filing, so whoever later takes it from own_
  // sees it.
  call.call->fn = std::move(fn);
  return std::move(call.bytes);
}

std::string Calls::Send(const std::string& session, std::string_view method, std::optional<json::Value> params) {
  return New(session, method, std::move(params), false).bytes;
}

// The call is matched by pointer, so the whole map is walked; each key holding it is erased and
// retired with the same time, and erase's returned iterator keeps the loop valid.
void Calls::Cancel(const std::shared_ptr<RelayCall>& call, std::chrono::steady_clock::time_point now) {
  for (auto it = own_.begin(); it != own_.end();) {
    if (it->second == call) {
      CallKey key = it->first;
      it = own_.erase(it);
      Retire(key, now);
    } else {
      ++it;
    }
  }
}

void Calls::Retire(const CallKey& key, std::chrono::steady_clock::time_point now) {
  // Expired retirements go first, so the eviction below only runs when the table is full of live
  // ones.
  std::erase_if(retired_, [now](const auto& e) { return now - e.second >= kRetiredFor; });
  // When still at kMaxRetired, the entry with the earliest time is found by a linear scan and
  // dropped, keeping the table within the bound after the insert.
  if (retired_.size() >= kMaxRetired) {
    auto oldest = retired_.begin();
    for (auto it = retired_.begin(); it != retired_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    retired_.erase(oldest);
  }
  // A key retired again gets its time refreshed.
  retired_[key] = now;
}

std::shared_ptr<RelayCall> Calls::Own(const CallKey& key) const {
  auto it = own_.find(key);
  return it == own_.end() ? nullptr : it->second;
}

std::shared_ptr<RelayCall> Calls::TakeOwn(const CallKey& key) {
  auto it = own_.find(key);
  if (it == own_.end()) return nullptr;
  // Moved out before the erase, so the caller ends up holding the call that own_ no longer files.
  std::shared_ptr<RelayCall> call = std::move(it->second);
  own_.erase(it);
  return call;
}

bool Calls::TakeRetired(const CallKey& key, std::chrono::steady_clock::time_point now) {
  // Expiry runs first, so a key retired exactly kRetiredFor ago already counts as gone. A second
  // call for the same key returns false, since the first erased it.
  std::erase_if(retired_, [now](const auto& e) { return now - e.second >= kRetiredFor; });
  return retired_.erase(key) != 0;
}

// Retired keys are not counted; only live page commands and own commands hold a key.
bool Calls::InUse(const CallKey& key) const { return pending_.count(key) != 0 || own_.count(key) != 0; }

std::optional<CallKind> Calls::TakePending(const CallKey& key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return std::nullopt;
  CallKind kind = it->second;
  pending_.erase(it);
  return kind;
}

bool Calls::TakeRendering(const CallKey& key) {
  auto it = pending_.find(key);
  // The entry stays in pending_ as kOther, so a later TakePending still finds it, while a second
  // TakeRendering returns false.
  if (it == pending_.end() || it->second != CallKind::kRendering) return false;
  it->second = CallKind::kOther;
  return true;
}

void Calls::NoteAttach(const CallKey& key, const std::string& target) {
  attachCalls_[key] = target;
  ++explicit_[target];
}

std::string Calls::TakeAttach(const CallKey& key) {
  auto it = attachCalls_.find(key);
  if (it == attachCalls_.end()) return {};
  std::string target = std::move(it->second);
  attachCalls_.erase(it);
  // The count drops only when the key was found; an unknown key returns "" and leaves explicit_
  // untouched.
  Drop(explicit_, target);
  return target;
}

int Calls::Attaching(const std::string& target) const {
  auto it = explicit_.find(target);
  return it == explicit_.end() ? 0 : it->second;
}

std::optional<CommitMark> Calls::TakeCommit(const CallKey& key) {
  auto it = commitMarks_.find(key);
  if (it == commitMarks_.end()) return std::nullopt;
  CommitMark mark = std::move(it->second);
  commitMarks_.erase(it);
  return mark;
}

std::optional<std::uint64_t> Calls::TakeContinue(const CallKey& key) {
  auto it = continues_.find(key);
  if (it == continues_.end()) return std::nullopt;
  std::uint64_t pause = it->second;
  continues_.erase(it);
  return pause;
}

void Calls::ForgetSession(const std::string& session) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first.session != session) {
      ++it;
      continue;
    }
    // The commit mark goes with its pending command, and for an attach the per-target count drops
    // through TakeAttach. own_ and retired_ are not touched.
    commitMarks_.erase(it->first);
    if (it->second == CallKind::kAttachToTarget) (void)TakeAttach(it->first);
    it = pending_.erase(it);
  }
}

void Calls::ForgetContinues(const std::string& session) {
  std::erase_if(continues_, [&session](const auto& e) { return e.first.session == session; });
}

std::optional<CallKind> Calls::PendingKind(const CallKey& key) const {
  auto it = pending_.find(key);
  return it == pending_.end() ? std::nullopt : std::optional<CallKind>(it->second);
}

std::optional<std::uint64_t> Calls::ContinueOf(const CallKey& key) const {
  auto it = continues_.find(key);
  return it == continues_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

// Points into the map and stays valid only until that entry is erased.
const CommitMark* Calls::CommitOf(const CallKey& key) const {
  auto it = commitMarks_.find(key);
  return it == commitMarks_.end() ? nullptr : &it->second;
}

std::string Calls::AttachOf(const CallKey& key) const {
  auto it = attachCalls_.find(key);
  return it == attachCalls_.end() ? std::string() : it->second;
}

}  // namespace zelk::caps::cdp
