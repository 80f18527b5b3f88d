// Documents-only mode: a browser that pauses only document requests can't
// show the guard subresources or what frames hold, so its page sessions get
// a measured-safe command set, frame re-reads after each commit (commands
// wait behind a frames gate meanwhile), local answers for interception and
// input, and plain error answers.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class GuardCore;
class Sessions;
class NavTable;
class Calls;
class Worlds;

class DocumentsOnly {
 public:
  using AnswerFn = std::function<std::vector<std::string>(const Message&)>;

  // The parts this one reads, and no others.
  // Documents-only mode reads the frames of every guarded page.
  struct Reads {
    const GuardCore& core;     // origins, log
    const Sessions& sessions;  // BrowserLevel, Find, TargetIdOf
    const NavTable& navTable;  // All, OfTarget
    Calls& calls;              // Callback: the frame reads
    const Worlds& worlds;      // ShownOf
  };
  explicit DocumentsOnly(Reads r) : r_(r) {}
  DocumentsOnly(const DocumentsOnly&) = delete;
  DocumentsOnly& operator=(const DocumentsOnly&) = delete;

  // Whether any navigation guard fell back to pausing only documents.
  [[nodiscard]] bool On() const ZELK_REQUIRES(kGuardLock) { return on_; }
  // A navigation guard's browser holds only documents: the whole relay is
  // in documents-only mode from now on.
  void Enter() ZELK_REQUIRES(kGuardLock) { on_ = true; }
  // The page said it verifies input itself ("Zelk.action"): input commands
  // on a documents-only page are then answered here.
  void VerifyInput() ZELK_REQUIRES(kGuardLock) { verifiesInput_ = true; }
  [[nodiscard]] bool VerifiesInput() const ZELK_REQUIRES(kGuardLock) { return verifiesInput_; }

  // The interception patterns that pause only the protected documents.
  [[nodiscard]] std::vector<json::Value> RequestPatterns() const ZELK_REQUIRES(kGuardLock);
  // Wraps the answer handling of a navigation guard's Fetch.enable step: a
  // browser that refuses full interception is asked for documents only.
  AnswerFn FetchStep(const std::shared_ptr<NavGuard>& nt, AnswerFn step) ZELK_REQUIRES(kGuardLock);

  // The command rule: on a documents-only browser, only the measured-safe
  // commands, naming no frame or context but the page's main one.
  [[nodiscard]] std::string Rule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // An encoded local answer for an allowed page command, or nullopt to send
  // it on.
  [[nodiscard]] std::optional<std::string> Answer(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // Removes what the browser must not see from a command about to be sent.
  void Strip(Command& c) const ZELK_REQUIRES(kGuardLock);
  // In documents-only mode an error answer keeps only code and message.
  [[nodiscard]] std::string PlainError(const Message& answer, const std::string& raw) const ZELK_REQUIRES(kGuardLock);

  // Whether every frame of a Page.getFrameTree tree is readable and outside
  // the protected origins.
  [[nodiscard]] bool FramesClean(const json::Value& root) const ZELK_REQUIRES(kGuardLock);
  // Reads the frames of a documents-only target before `then`, locking its
  // history when they are not clean.
  std::vector<std::string> ReadFrames(const std::shared_ptr<NavGuard>& nt,
                                      std::function<std::vector<std::string>()> then) ZELK_REQUIRES(kGuardLock);
  // Re-reads them after a commit, closing the target's frames gate until
  // the answer comes.
  std::vector<std::string> RereadFrames(const std::shared_ptr<NavGuard>& nt, std::chrono::steady_clock::time_point now)
      ZELK_REQUIRES(kGuardLock);
  // Opens every frames gate older than kFramesGateFor, locking its target's
  // history; the relay's watchdog calls it on each tick.
  void ExpireGates(std::chrono::steady_clock::time_point now) ZELK_REQUIRES(kGuardLock);

 private:
  // A page session of a documents-only target.
  [[nodiscard]] bool Page(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool FrameTreeClean(const Message& answer) const ZELK_REQUIRES(kGuardLock);
  void LockFrames(NavGuard& nt) ZELK_REQUIRES(kGuardLock);
  // Whether the value names the target's main frame or one of its contexts.
  [[nodiscard]] bool MainContext(const std::string& target, std::string_view key, const json::Value& v) const
      ZELK_REQUIRES(kGuardLock);

  Reads r_;
  bool on_ ZELK_GUARDED_BY(kGuardLock) = false;
  bool verifiesInput_ ZELK_GUARDED_BY(kGuardLock) = false;
};

}  // namespace zelk::caps::cdp
