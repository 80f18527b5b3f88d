// The commands on a relay's connection and their answers to come: the
// guard's own commands (their ids, above kOwnIdBase, and what waits for
// their answers), the page's admitted commands with what their answers will
// need, and own commands given up on, whose late answers are dropped.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "json/value.h"

namespace zelk::caps::cdp {

// An own command's answer handler; it returns commands to send and runs
// under the guard's lock.
using AnswerFn = std::function<std::vector<std::string>(const Message&)>;

// An own command: its bytes for the browser, what receives its answer, and
// its key.
struct OwnCall {
  std::string bytes;
  std::shared_ptr<RelayCall> call;
  CallKey key;
};

class Calls : public GoneListener {
 public:
  explicit Calls(GoneNotice& gone) : GoneListener(gone) {}
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void SessionGone(const std::string& session) ZELK_REQUIRES(kGuardLock) override {
    ForgetContinues(session);
    ForgetSession(session);
  }

  // --- The guard's own commands ---------------------------------------------
  // A command of the guard's own: the next free id above kOwnIdBase on that
  // session. `params` must be an object when given.
  OwnCall New(const std::string& session, std::string_view method, std::optional<json::Value> params, bool wantReply)
      ZELK_REQUIRES(kGuardLock);
  // One own command whose answer goes to `fn`.
  std::string Callback(const std::string& session, std::string_view method, std::optional<json::Value> params,
                       AnswerFn fn) ZELK_REQUIRES(kGuardLock);
  // One own command whose answer is only swallowed.
  std::string Send(const std::string& session, std::string_view method, std::optional<json::Value> params)
      ZELK_REQUIRES(kGuardLock);
  // Forgets the call; a late answer is dropped for a while.
  void Cancel(const std::shared_ptr<RelayCall>& call, std::chrono::steady_clock::time_point now)
      ZELK_REQUIRES(kGuardLock);
  void Retire(const CallKey& key, std::chrono::steady_clock::time_point now) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Retired(const CallKey& key) const ZELK_REQUIRES(kGuardLock) { return retired_.count(key) != 0; }
  // The own command answered under `key`, taken out; null when none.
  std::shared_ptr<RelayCall> TakeOwn(const CallKey& key) ZELK_REQUIRES(kGuardLock);
  // True when `key` was given up on lately; forgets it (and every retirement
  // that has run out).
  bool TakeRetired(const CallKey& key, std::chrono::steady_clock::time_point now) ZELK_REQUIRES(kGuardLock);
  // The own command waiting under `key`, left in place; null when none.
  [[nodiscard]] std::shared_ptr<RelayCall> Own(const CallKey& key) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::size_t OwnCount() const ZELK_REQUIRES(kGuardLock) { return own_.size(); }
  [[nodiscard]] std::size_t RetiredCount() const ZELK_REQUIRES(kGuardLock) { return retired_.size(); }

  // --- The page's admitted commands -----------------------------------------
  // Whether a page command under `key` still waits for its answer, or an own
  // command uses the key.
  [[nodiscard]] bool InUse(const CallKey& key) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Pending(const CallKey& key) const ZELK_REQUIRES(kGuardLock) { return pending_.count(key) != 0; }
  void Admit(const CallKey& key, CallKind kind) ZELK_REQUIRES(kGuardLock) { pending_[key] = kind; }
  // The kind filed for an answered page command, taken out; none when the
  // answer belongs to no admitted command.
  std::optional<CallKind> TakePending(const CallKey& key) ZELK_REQUIRES(kGuardLock);
  // Turns a rendering command's kind into kOther; true when it was one.
  bool TakeRendering(const CallKey& key) ZELK_REQUIRES(kGuardLock);

  // A Target.attachToTarget naming `target`: counted until it is answered.
  void NoteAttach(const CallKey& key, const std::string& target) ZELK_REQUIRES(kGuardLock);
  // The target the answered attach named ("" when none); its count drops.
  std::string TakeAttach(const CallKey& key) ZELK_REQUIRES(kGuardLock);
  // The attaches to `target` still unanswered.
  [[nodiscard]] int Attaching(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::size_t AttachCallCount() const ZELK_REQUIRES(kGuardLock) { return attachCalls_.size(); }

  // Commit marks: the navigation guard's commit count and history lock when
  // the command was admitted.
  void NoteCommit(const CallKey& key, CommitMark mark) ZELK_REQUIRES(kGuardLock) {
    commitMarks_[key] = std::move(mark);
  }
  std::optional<CommitMark> TakeCommit(const CallKey& key) ZELK_REQUIRES(kGuardLock);

  // A command that continues a paused request, with the pause it answers.
  void NoteContinue(const CallKey& key, std::uint64_t pause) ZELK_REQUIRES(kGuardLock) { continues_[key] = pause; }
  std::optional<std::uint64_t> TakeContinue(const CallKey& key) ZELK_REQUIRES(kGuardLock);

  // The session is gone: its pending commands and their marks go (the
  // continues go with the session's network evidence, ForgetContinues).
  void ForgetSession(const std::string& session) ZELK_REQUIRES(kGuardLock);
  void ForgetContinues(const std::string& session) ZELK_REQUIRES(kGuardLock);

  // What is filed for an admitted command, left in place.
  [[nodiscard]] std::optional<CallKind> PendingKind(const CallKey& key) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::optional<std::uint64_t> ContinueOf(const CallKey& key) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] const CommitMark* CommitOf(const CallKey& key) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::string AttachOf(const CallKey& key) const ZELK_REQUIRES(kGuardLock);

 private:
  std::map<CallKey, CallKind> pending_ ZELK_GUARDED_BY(kGuardLock);
  std::map<CallKey, std::shared_ptr<RelayCall>> own_ ZELK_GUARDED_BY(kGuardLock);
  std::map<CallKey, std::chrono::steady_clock::time_point> retired_ ZELK_GUARDED_BY(kGuardLock);
  std::int64_t nextID_ ZELK_GUARDED_BY(kGuardLock) = kOwnIdBase;
  std::map<std::string, int> explicit_ ZELK_GUARDED_BY(kGuardLock);
  std::map<CallKey, std::string> attachCalls_ ZELK_GUARDED_BY(kGuardLock);
  std::map<CallKey, CommitMark> commitMarks_ ZELK_GUARDED_BY(kGuardLock);
  std::map<CallKey, std::uint64_t> continues_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
