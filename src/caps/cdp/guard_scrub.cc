// The guard's side of scrubbing: what a message's session failed to load,
// then the evidence steps, then the scrubber. Kept apart from scrub.cc so the
// scrubber builds on its own (the fuzz target compiles it alone).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/scrub.h"

namespace zelk::caps::cdp {

std::vector<FailedForm> NavGuards::FailedForms(const std::string& session) const {
  std::shared_ptr<NavGuard> nav = OfPageSession(session);
  return nav ? cdp::FailedForms(nav->failedURLs) : std::vector<FailedForm>{};
}

std::string Guard::Scrub(std::string_view bytes) {
  std::string out(bytes);
  ScrubInPlace(out);
  return out;
}

void Guard::ScrubInPlace(std::string& bytes, std::optional<json::Value> given) {
  // Read once: the session's failed forms come from the same reading the
  // steps below rewrite.
  Scrubber::Read read = given ? Scrubber::Read{std::move(*given), false} : Scrubber::ReadMessage(bytes);
  std::vector<FailedForm> failed;
  if (const json::Value* session = read.root.Find("sessionId"); session != nullptr && session->IsString()) {
    GuardLock lock(mu_);
    failed = navs_.FailedForms(session->GetString());
  }
  // Hidden worlds (their stack frames, and what names their requests),
  // then protected stylesheets.
  std::optional<std::string> scrubbed = core_.scrubber().ScrubRead(std::move(read), failed, [this](json::Value& root) {
    GuardLock lock(mu_);
    bool changed = gate_.Scrub(root);
    return taint_.ScrubAssets(root) || changed;
  });
  if (scrubbed) bytes = std::move(*scrubbed);
}

}  // namespace zelk::caps::cdp
