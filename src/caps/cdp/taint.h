// Asset taint: a page that is not itself protected can still load things
// that pass through a protected origin. The navigation guards' view of
// every request's redirect chain taints the URLs of chains that touched a
// protected origin; stylesheets and scripts loaded from protected or
// tainted URLs become protected assets of the session that saw them.
//
// Every set is bounded and fails closed: a URL without a canonical form is
// tainted, a full tainted, known-redirect or asset set holds everything,
// and a full clean set vouches for nothing.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/limits.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class GuardCore;
class Sessions;

// The key under which a canonical URL is filed as tainted, clean or a known
// redirect: the URL itself when short, else a digest of it, so that a page
// cannot make the guard keep URLs of any length.
[[nodiscard]] std::string TaintKey(std::string canonical);

class Taint : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // Assets are filed by the target of the session that saw them.
  struct Reads {
    const GuardCore& core;     // origins
    const Sessions& sessions;  // TargetIdOf, TargetOf
  };
  Taint(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r) {}
  Taint(const Taint&) = delete;
  Taint& operator=(const Taint&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void SessionGone(const std::string& session) ZELK_REQUIRES(kGuardLock) override { ForgetSession(session); }
  void GuardGone(const std::string& target) ZELK_REQUIRES(kGuardLock) override { ForgetTarget(target); }

  // Records the redirect chain of a Network.requestWillBeSent that the
  // target's navigation guard saw (`params` its decoded params).
  void Chain(const std::string& target, const std::string& request, const json::Value& params)
      ZELK_REQUIRES(kGuardLock);
  // A chain goes when the report of its request is forgotten.
  void ForgetChain(const RequestKey& key) ZELK_REQUIRES(kGuardLock) { chains_.erase(key); }
  void ForgetChains(const std::string& target) ZELK_REQUIRES(kGuardLock);
  // The target's navigation guard is forgotten: so are its tainted and
  // clean URLs (the known redirects stay: they are the relay's).
  void ForgetTarget(const std::string& target) ZELK_REQUIRES(kGuardLock);
  // The session's protected assets.
  void ForgetSession(const std::string& session) ZELK_REQUIRES(kGuardLock);

  // Whether `url` is tainted for the session's target.
  [[nodiscard]] bool Tainted(const std::string& session, const std::string& url) const ZELK_REQUIRES(kGuardLock);
  // Whether `url` is known to redirect into a protected origin.
  [[nodiscard]] bool KnownRedirect(const std::string& url) const ZELK_REQUIRES(kGuardLock);
  // Whether a stylesheet or script loaded from `url` is a protected asset.
  [[nodiscard]] bool AssetURL(const std::string& session, const std::string& url) const ZELK_REQUIRES(kGuardLock);
  // Whether a worker's script was not surely fetched cleanly.
  [[nodiscard]] bool UnseenWorkerScript(const std::string& session, const std::string& url) const
      ZELK_REQUIRES(kGuardLock);
  // Whether the session's asset set holds `key` ("sheet:<id>" or
  // "script:<id>"); an overflowed set holds every key.
  [[nodiscard]] bool AssetHeld(const std::string& session, const std::string& key) const ZELK_REQUIRES(kGuardLock);

  // Files the script of a script-parsed event as a protected asset when it is
  // one; the event itself is judged by the caller.
  void NoteScript(const Message& m) ZELK_REQUIRES(kGuardLock);
  // CSS.styleSheetAdded: files a protected stylesheet; forwards the event
  // (the scrub then empties its header).
  BrowserVerdict StyleSheetEvent(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  // Empties every object of a message for the page that describes one of its
  // session's protected stylesheets, keeping styleSheetId and origin; true
  // when it changed the message.
  bool ScrubAssets(json::Value& message) ZELK_REQUIRES(kGuardLock);

  // Filing, bounded as above.
  void AddAsset(const std::string& session, const std::string& key) ZELK_REQUIRES(kGuardLock);
  void AddTainted(const std::string& target, const std::string& key) ZELK_REQUIRES(kGuardLock);
  void AddClean(const std::string& target, const std::string& key) ZELK_REQUIRES(kGuardLock);
  void AddKnownRedirect(const std::string& key) ZELK_REQUIRES(kGuardLock);

  // What is filed, by key.
  [[nodiscard]] bool TaintedKey(const std::string& target, const std::string& key) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool CleanKey(const std::string& target, const std::string& key) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool KnownRedirectKey(const std::string& key) const ZELK_REQUIRES(kGuardLock) {
    return knownRedirects_.count(key) != 0;
  }
  [[nodiscard]] bool HasTainted(const std::string& target) const ZELK_REQUIRES(kGuardLock) {
    return tainted_.count(target) != 0;
  }
  [[nodiscard]] bool HasClean(const std::string& target) const ZELK_REQUIRES(kGuardLock) {
    return clean_.count(target) != 0;
  }
  [[nodiscard]] bool CleanFull(const std::string& target) const ZELK_REQUIRES(kGuardLock) {
    return cleanFull_.count(target) != 0;
  }
  [[nodiscard]] bool HasChain(const RequestKey& key) const ZELK_REQUIRES(kGuardLock) { return chains_.count(key) != 0; }
  [[nodiscard]] std::size_t ChainCount() const ZELK_REQUIRES(kGuardLock) { return chains_.size(); }
  // The longest key filed as tainted or clean.
  [[nodiscard]] std::size_t LongestKey() const ZELK_REQUIRES(kGuardLock);

 private:
  // One URL of a redirect chain: whether it is loaded from a protected
  // origin, and its key (empty when it has no canonical form).
  struct Hop {
    bool loaded = false;
    std::string key;
  };
  using Sets = std::map<std::string, std::set<std::string>>;

  Reads r_;
  // (target, request) to its URLs, newest last.
  std::map<RequestKey, std::vector<Hop>> chains_ ZELK_GUARDED_BY(kGuardLock);
  // Target to keys of URLs seen in chains that touched a protected origin,
  // and target to keys seen only in chains that touched none.
  Sets tainted_ ZELK_GUARDED_BY(kGuardLock);
  std::set<std::string> taintedFull_ ZELK_GUARDED_BY(kGuardLock);
  Sets clean_ ZELK_GUARDED_BY(kGuardLock);
  std::set<std::string> cleanFull_ ZELK_GUARDED_BY(kGuardLock);
  std::set<std::string> knownRedirects_ ZELK_GUARDED_BY(kGuardLock);
  bool knownRedirectsFull_ ZELK_GUARDED_BY(kGuardLock) = false;
  // Session to "sheet:"/"script:" keys of its protected assets.
  Sets assets_ ZELK_GUARDED_BY(kGuardLock);
  std::set<std::string> assetsFull_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
