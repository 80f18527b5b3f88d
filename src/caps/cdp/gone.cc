/*
 * Registers each listener as it is built and passes every announced end to all listeners in that
 * order; an end announced from inside a listener reaches every listener before the outer loop
 * moves on.
 */
#include "caps/cdp/gone.h"

namespace zelk::caps::cdp {

GoneListener::GoneListener(GoneNotice& gone) { gone.listeners_.push_back(this); }

void GoneNotice::AnnounceSession(const std::string& session) {
  for (GoneListener* l : listeners_) l->SessionGone(session);
}

void GoneNotice::AnnounceTarget(const std::string& target) {
  for (GoneListener* l : listeners_) l->TargetGone(target);
}

void GoneNotice::AnnounceGuard(const std::string& target) {
  for (GoneListener* l : listeners_) l->GuardGone(target);
}

}  // namespace zelk::caps::cdp
