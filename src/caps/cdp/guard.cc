#include "caps/cdp/guard.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "caps/cdp/limits.h"
#include "caps/cdp/scrub.h"
#include "json/number.h"
#include "json/writer.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {

std::int64_t DebuggerBudgetFromEnv() {
  constexpr std::int64_t kMax = kDebuggerBudget;
  const char* text = std::getenv("ZELK_CDP_DEBUGGER_BYTES");
  if (text == nullptr) return kMax;
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::optional<std::int64_t> n = json::ParseInt64(trimmed);
  if (!n || *n < 1 || *n > kMax) return kMax;
  return *n;
}

Guard::Guard(protect::Origins origins, LogFunc logf) : core_(origins, logf) {
  {
    GuardLock lock(mu_);
    debugger_.SetLimit(DebuggerBudgetFromEnv());
  }
}

// --- Own calls ---------------------------------------------------------------

Guard::OwnCall Guard::Call(const std::string& session, std::string_view method, std::optional<json::Value> params) {
  GuardLock lock(mu_);
  return calls_.New(session, method, std::move(params), true);
}

void Guard::Cancel(const std::shared_ptr<RelayCall>& call) {
  GuardLock lock(mu_);
  calls_.Cancel(call, std::chrono::steady_clock::now());
}

void Guard::SetRelaySession(std::string session) {
  GuardLock lock(mu_);
  core_.SetRelaySession(std::move(session));
}

// --- Targets and sessions ------------------------------------------------------

void Guard::ObserveAll(const std::vector<TargetInfo>& infos) {
  GuardLock lock(mu_);
  targets_.ObserveAll(infos);
}

void Guard::SetRelay(ReserveFn reserveBytes, std::function<void(const std::shared_ptr<NavGuard>&)> scheduleInitial) {
  GuardLock lock(mu_);
  core_.SetReserve(std::move(reserveBytes));
  history_.SetRetry(std::move(scheduleInitial));
}

Expiry Guard::ExpireExtras(const std::string& session, const std::string& request) {
  GuardLock lock(mu_);
  Expiry e;
  e.page = extras_.Release(session, request, true);
  e.releases = core_.TakeReleases();
  return e;
}

Expiry Guard::ExpireAnswer(const std::string& session, std::int64_t id) {
  GuardLock lock(mu_);
  return bodies_.Expire(CallKey{session, id});
}

Expiry Guard::ExpirePause(const std::string& target, const std::string& request) {
  GuardLock lock(mu_);
  if (gate_.Holds(RequestKey{target, request})) {
    core_.Log("cdp: handed out a paused request the navigation guard never reported");
  }
  BrowserVerdict v = gate_.Release(target, request);
  Expiry out;
  out.send = std::move(v.send);
  out.page = std::move(v.page);
  out.releases = std::move(v.releases);
  for (Reservation& r : core_.TakeReleases()) out.releases.push_back(std::move(r));
  return out;
}

std::optional<std::string> Guard::RetryInitial(const std::shared_ptr<NavGuard>& nt) {
  GuardLock lock(mu_);
  return history_.Retry(nt);
}

bool Guard::DebuggerPlacementPending(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  GuardLock lock(mu_);
  return debugger_.PlacementPending(pause, m);
}

BrowserVerdict Guard::PublishDebugger(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  GuardLock lock(mu_);
  return debugger_.Publish(pause, m);
}

std::optional<std::string> Guard::CancelDebuggerPublication(const std::shared_ptr<DebuggerPause>& pause) {
  GuardLock lock(mu_);
  return debugger_.End(pause);
}

std::optional<std::string> Guard::ExpireDebugger(const std::shared_ptr<DebuggerPause>& pause) {
  GuardLock lock(mu_);
  return debugger_.End(pause);
}

void Guard::ReleaseAllocations() {
  GuardLock lock(mu_);
  debugger_.DropAll();
  std::vector<Reservation> releases = core_.TakeReleases();
  ReleaseReservations(releases);
  extras_.DropAll();
  bodies_.DropAll();
  gate_.DropAll();
}

}  // namespace zelk::caps::cdp
