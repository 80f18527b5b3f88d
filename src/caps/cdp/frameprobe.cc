// Asking the browser which document owns an out-of-process iframe.
#include "caps/cdp/frameownership.h"

#include "caps/cdp/guard.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
// Only relevant iframes bound directly under a live page are asked about, and only while either
// document is still unknown.
std::vector<std::string> Frames::ProbeIframeOwners() {
  std::vector<std::shared_ptr<Target>> iframes;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (RelevantIframe(*t)) iframes.push_back(t);
  }
  std::vector<std::string> out;
  for (const std::shared_ptr<Target>& iframe : iframes) {
    BindIframeDocument(*iframe);
    std::shared_ptr<Target> page = iframe->framePage.lock();
    if (!page || page->gone || iframe->parentFrame != page->id) continue;
    if (!iframe->frameDocument.empty() && !page->document.empty()) continue;
    std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(page->id);
    // The question goes on the page's navigation session, so a page without a live one is skipped.
    if (!nav || nav->session.empty() || nav->failed) continue;
    std::shared_ptr<NavGuard> guard = nav;
    const FrameOwnership* last = iframe->frameOwner.get();
    // A probe already out for the same page, revision and session is not repeated.
    if (last != nullptr && last->page.lock() == page && last->revision == page->documentRevision &&
        last->session == guard->session) {
      continue;
    }
    auto probe = std::make_shared<FrameOwnership>(FrameOwnership{page, page->documentRevision, guard->session, false});
    // Storing the new probe on the iframe makes any older answer stale, since OwnerAnswered
    // compares against it.
    iframe->frameOwner = probe;
    json::Value params = json::Value::Object();
    params.Set("frameId", json::Value::String(iframe->id));
    OwnCall call = r_.calls.New(guard->session, "DOM.getFrameOwner", std::move(params), false);
    std::weak_ptr<Target> weak = iframe;
    call.call->fn = [this, weak, probe, guard](const Message& answer) ZELK_REQUIRES(kGuardLock) {
      if (std::shared_ptr<Target> t = weak.lock()) OwnerAnswered(t, probe, guard, answer);
      return std::vector<std::string>{};
    };
    out.push_back(std::move(call.bytes));
  }
  return out;
}

// Answers for an iframe that moved on, a new document, or a changed or failed navigation guard are
// ignored.
void Frames::OwnerAnswered(const std::shared_ptr<Target>& iframe, const std::shared_ptr<FrameOwnership>& probe,
                           const std::shared_ptr<NavGuard>& pageGuard, const Message& answer) {
  std::shared_ptr<Target> page = probe->page.lock();
  if (iframe->gone || !page || page->gone || iframe->frameOwner != probe || page->documentRevision != probe->revision ||
      pageGuard->failed || pageGuard->session != probe->session) {
    return;
  }
  if (r_.navTable.OfTarget(page->id) != pageGuard) return;
  if (answer.error.empty()) {
    base::Result<json::Value> result = json::ParseValue(answer.result.empty() ? "null" : answer.result);
    const json::Value* node = result.ok() ? result->Find("backendNodeId") : nullptr;
    std::optional<double> n = node != nullptr ? node->Float64() : std::nullopt;
    // A positive backendNodeId shows the frame's owner node lives in the page's current document,
    // which binds the iframe to it.
    if (n && *n > 0) iframe->frameDocument = page->document;
    return;
  }
  base::Result<json::Value> error = json::ParseValue(answer.error);
  if (!error.ok()) return;
  const json::Value* code = error->Find("code");
  const json::Value* message = error->Find("message");
  if (code == nullptr || code->Int64() != -32000 || message == nullptr || !message->IsString()) return;
  // Only a -32000 error with one of these two messages marks the frame absent; other errors leave
  // ownership unknown.
  if (message->GetString() == kFrameNotFound || message->GetString() == kFrameNotInTarget) probe->absent = true;
}

}  // namespace zelk::caps::cdp
