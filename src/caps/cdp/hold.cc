// Held and unknown sessions, the guard's bounds and its watchdog.
#include <algorithm>

#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {

std::vector<std::string> Guard::ExpireHold(const std::string& session) {
  (void)session;
  return {};
}

std::vector<std::string> Guard::NavWatch(std::chrono::steady_clock::time_point now) {
  (void)now;
  return {};
}

std::chrono::milliseconds Guard::WatchPeriod() const {
  auto smaller = std::min(core_.bounds.idle, core_.bounds.limit);
  return std::max(std::chrono::milliseconds{50}, smaller / 4);
}

bool Guard::BrowserScope(const std::string& session) {
  std::lock_guard lock(mu_);
  return session.empty() || session == core_.relaySession || sessions_.browserSessions.count(session) != 0;
}

std::shared_ptr<base::Signal> Guard::CommandWait(const Command& c) {
  (void)c;
  return nullptr;
}

void Guard::ForgetUnknown(const std::string& session) { (void)session; }

}  // namespace zelk::caps::cdp
