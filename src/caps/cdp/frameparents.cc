// Reading candidate pages' frame trees when an iframe's owner cannot be
// found any other way.
#include <fmt/format.h>

#include <deque>

#include "caps/cdp/frameownership.h"

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "caps/cdp/limits.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;

}  // namespace

// Nothing is probed without a relay session; only contexts with a relevant iframe whose owner
// chain is broken are searched, and only pages not already probed.
std::vector<std::string> Frames::ProbeParents() {
  std::vector<std::string> out;
  if (r_.core.RelaySession().empty()) return out;
  std::set<std::string> contexts;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (RelevantIframe(*t) && !IframePage(*t)) contexts.insert(t->ctx);
  }
  if (contexts.empty()) return out;
  std::vector<std::shared_ptr<Target>> pages;
  for (const auto& [id, t] : r_.targets.State().targets) {
    if (t->typ == "page" && !t->gone && contexts.count(t->ctx) != 0 && r_.targets.State().frameProbed.count(id) == 0) {
      pages.push_back(t);
    }
  }
  for (const std::shared_ptr<Target>& page : pages) {
    // Marked probed and counted before the answer, so a second pass does not attach to the same
    // page twice.
    r_.targets.State().frameProbed.insert(page->id);
    ++r_.targets.State().frameProbeAttempts[page->id];
    json::Value params = json::Value::Object();
    params.Set("targetId", json::Value::String(page->id));
    params.Set("flatten", json::Value::Bool(true));
    OwnCall attach = r_.calls.New(r_.core.RelaySession(), "Target.attachToTarget", std::move(params), false);
    std::weak_ptr<Target> weak = page;
    std::string pageId = page->id;
    std::string url = page->url;
    // The attach answer must carry a sessionId; without one the probe fails and the page may be
    // tried again.
    attach.call->fn = [this, weak, pageId, url](const Message& answer) ZELK_REQUIRES(kGuardLock) -> std::vector<std::string> {
      std::string session;
      if (answer.error.empty() && !answer.result.empty()) {
        base::Result<json::Value> result = json::ParseValue(answer.result);
        if (result.ok()) session = Text(result->Find("sessionId"));
      }
      if (session.empty()) {
        ProbeFailed(pageId, "Target.attachToTarget");
        return {};
      }
      OwnCall tree = r_.calls.New(session, "Page.getFrameTree", std::nullopt, false);
      // The captured url lets ProbedTree reject a tree from a page that navigated meanwhile; a
      // gone page counts as failure.
      tree.call->fn = [this, weak, pageId, url, session](const Message& treeAnswer) ZELK_REQUIRES(kGuardLock) -> std::vector<std::string> {
        if (std::shared_ptr<Target> p = weak.lock()) {
          ProbedTree(p, url, treeAnswer);
        } else {
          ProbeFailed(pageId, "Page.getFrameTree");
        }
        json::Value detach = json::Value::Object();
        detach.Set("sessionId", json::Value::String(session));
        // The temporary session is always detached, whatever the tree answer was.
        return {r_.calls.New(r_.core.RelaySession(), "Target.detachFromTarget", std::move(detach), false).bytes};
      };
      return {std::move(tree.bytes)};
    };
    out.push_back(std::move(attach.bytes));
  }
  return out;
}

// The tree is used only if its root frame is the page itself and the page is unchanged; otherwise
// the probe fails.
void Frames::ProbedTree(const std::shared_ptr<Target>& page, const std::string& url, const Message& answer) {
  std::optional<json::Value> tree;
  if (answer.error.empty() && !answer.result.empty()) {
    base::Result<json::Value> result = json::ParseValue(answer.result);
    if (result.ok() && result->IsObject()) {
      if (const json::Value* t = result->Find("frameTree"); t != nullptr && t->IsObject()) tree = *t;
    }
  }
  const json::Value* root = tree ? tree->Find("frame") : nullptr;
  if (page->gone || page->url != url || !tree || root == nullptr || Text(root->Find("id")) != page->id) {
    ProbeFailed(page->id, "Page.getFrameTree");
    return;
  }
  std::set<std::string> frames;
  // Walks the tree breadth-first, visiting at most kMaxWorlds nodes, so frames beyond that bound
  // are left out.
  std::deque<const json::Value*> queue{&*tree};
  std::size_t visited = 0;
  while (!queue.empty() && visited < kMaxWorlds) {
    const json::Value* node = queue.front();
    queue.pop_front();
    ++visited;
    if (const json::Value* f = node->Find("frame")) {
      if (std::string id = Text(f->Find("id")); !id.empty()) frames.insert(id);
    }
    if (const json::Value* children = node->Find("childFrames")) {
      for (const json::Value& c : children->Items()) queue.push_back(&c);
    }
  }
  // Replaces the page's frame set wholesale with what the tree showed.
  r_.targets.State().frames[page->id] = std::move(frames);
}

// The probed mark is lifted, allowing another try, only while attempts stay below kMaxFrameProbes;
// past that the page stays marked and is not probed again.
void Frames::ProbeFailed(const std::string& page, std::string_view method) {
  r_.core.Log(fmt::format("cdp: {} did not resolve a frame parent; keeping frame reads locked", method));
  auto attempts = r_.targets.State().frameProbeAttempts.find(page);
  if (attempts == r_.targets.State().frameProbeAttempts.end() || attempts->second < kMaxFrameProbes) {
    r_.targets.State().frameProbed.erase(page);
  }
}

}  // namespace zelk::caps::cdp
