// The notice that a session or a target is gone. A part that keeps state
// per session or per target is a GoneListener: it registers when the guard
// builds it and from then on hears of every end, so a new part cannot be
// left out of the clean-up. Listeners hear in the order they were built.
//
//   class Taint : public GoneListener {
//     explicit Taint(GoneNotice& gone) : GoneListener(gone) {}
//     void SessionGone(const std::string& session) ZELK_REQUIRES(kGuardLock) override;
//   };
//
// Thread-safety: under the guard's lock (guard_lock.h); a listener's
// overrides carry the same annotation. A listener may announce a further
// end while it hears one (a target's navigation guard goes with it).
#pragma once

#include <string>
#include <vector>

#include "caps/cdp/guard_lock.h"

namespace zelk::caps::cdp {

class GoneNotice;

class GoneListener {
 public:
  explicit GoneListener(GoneNotice& gone);
  GoneListener(const GoneListener&) = delete;
  GoneListener& operator=(const GoneListener&) = delete;

  // A session detached or was forgotten; the browser never reuses its id.
  virtual void SessionGone(const std::string& /*session*/) ZELK_REQUIRES(kGuardLock) {}
  // A target was destroyed.
  virtual void TargetGone(const std::string& /*target*/) ZELK_REQUIRES(kGuardLock) {}
  // A target's navigation guard was forgotten: its target was destroyed,
  // or the guard let go of a shared worker that ended. What was learnt
  // through that guard goes with it.
  virtual void GuardGone(const std::string& /*target*/) ZELK_REQUIRES(kGuardLock) {}

 protected:
  ~GoneListener() = default;
};

class GoneNotice {
 public:
  GoneNotice() = default;
  GoneNotice(const GoneNotice&) = delete;
  GoneNotice& operator=(const GoneNotice&) = delete;

  void AnnounceSession(const std::string& session) ZELK_REQUIRES(kGuardLock);
  void AnnounceTarget(const std::string& target) ZELK_REQUIRES(kGuardLock);
  void AnnounceGuard(const std::string& target) ZELK_REQUIRES(kGuardLock);

 private:
  friend class GoneListener;
  // Filled while the guard is built, before any lock is taken; never
  // changed after.
  std::vector<GoneListener*> listeners_;
};

}  // namespace zelk::caps::cdp
