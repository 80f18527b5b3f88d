// The guard's side of scrubbing: what a message's session failed to load,
// then the evidence steps, then the scrubber. Kept apart from scrub.cc so the
// scrubber builds on its own (the fuzz target compiles it alone).
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/scrub.h"
#include "json/parse.h"

namespace zelk::caps::cdp {

std::vector<FailedForm> Guard::FailedFormsLocked(const std::string& session) const {
  std::shared_ptr<NavGuard> nav = NavOfSessionLocked(session);
  return nav ? FailedForms(nav->failedURLs) : std::vector<FailedForm>{};
}

std::string Guard::Scrub(std::string_view bytes) {
  std::vector<FailedForm> failed;
  if (bytes.find("\"sessionId\"") != std::string_view::npos) {
    base::Result<json::Value> v = json::ParseValue(bytes, {.allowDuplicateKeys = true});
    const json::Value* session = v.ok() ? v->Find("sessionId") : nullptr;
    if (session != nullptr && session->IsString()) {
      GuardLock lock(mu_);
      failed = FailedFormsLocked(session->GetString());
    }
  }
  // Hidden worlds (their stack frames, and what names their requests),
  // then protected stylesheets.
  return core_.scrubber().Scrub(bytes, failed, [this](json::Value& root) {
    GuardLock lock(mu_);
    bool changed = gate_.Scrub(root);
    return taint_.ScrubAssets(root) || changed;
  });
}

}  // namespace zelk::caps::cdp
