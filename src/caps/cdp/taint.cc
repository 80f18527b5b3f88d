/*
 * Tracks which canonical URLs each target reached through a request chain touching a protected
 * origin (tainted) or without one (clean), along with a browser-wide set of such chained URLs. It
 * also tracks, per session, the script and stylesheet ids loaded from tainted or protected URLs.
 * Chain feeds the URL sets from request events, NoteScript and StyleSheetEvent turn them into
 * asset keys, and ScrubAssets cuts held stylesheets out of messages. Each set is capped, and a URL
 * longer than kMaxKeptURL is stored as its digest.
 */
#include "caps/cdp/taint.h"

#include <openssl/evp.h>

#include <algorithm>

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "caps/cdp/limits.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::DecodeObject;
using internal::Text;

using Sets = std::map<std::string, std::set<std::string>>;

// Adds `key` to the owner's set, creating it; once the set holds
// kMaxAssetKeys a new key overflows it instead.
void AddTo(Sets& sets, std::set<std::string>& full, const std::string& owner, const std::string& key) {
  // sets[owner] creates the owner's set even when the key overflows, so Has will still find the
  // owner.
  std::set<std::string>& set = sets[owner];
  if (set.count(key) != 0) return;
  if (set.size() < kMaxAssetKeys) {
    set.insert(key);
  } else {
    full.insert(owner);
  }
}

// The set exists and holds the key; an overflowed set holds every key.
bool Has(const Sets& sets, const std::set<std::string>& full, const std::string& owner, const std::string& key) {
  // Has answers true for an overflowed owner, so a full tainted or asset set errs toward hiding.
  // Surely answers false for one, so a full clean set never vouches for a URL.
  auto it = sets.find(owner);
  if (it == sets.end()) return false;
  return full.count(owner) != 0 || it->second.count(key) != 0;
}

// The set exists, has not overflowed and holds the key.
bool Surely(const Sets& sets, const std::set<std::string>& full, const std::string& owner, const std::string& key) {
  auto it = sets.find(owner);
  return it != sets.end() && full.count(owner) == 0 && it->second.count(key) != 0;
}

}  // namespace

std::string TaintKey(std::string canonical) {
  // Short canonical URLs are their own key. Longer ones become "#sha256:" plus 64 hex digits, 72
  // characters in all.
  if (canonical.size() <= kMaxKeptURL) return canonical;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(canonical.data(), canonical.size(), md, &n, EVP_sha256(), nullptr);
  // No canonical URL starts with "#", so a digest never meets a URL.
  std::string key = "#sha256:";
  constexpr char kHex[] = "0123456789abcdef";
  // Each byte gives two digits, high nibble first: 0xa3 becomes "a3".
  for (unsigned int i = 0; i < n; ++i) {
    key += kHex[md[i] >> 4];
    key += kHex[md[i] & 15];
  }
  return key;
}

void Taint::Chain(const std::string& target, const std::string& request, const json::Value& params) {
  const json::Value* req = params.Find("request");
  // A missing or non-object request leaves the URL empty.
  std::string url = req != nullptr && req->IsObject() ? Text(req->Find("url")) : std::string();
  RequestKey key{target, request};
  auto it = chains_.find(key);
  std::vector<Hop> chain;
  // A request without a redirect response starts over, whatever came
  // before under its id.
  if (params.Find("redirectResponse") != nullptr && it != chains_.end()) chain = std::move(it->second);
  std::optional<std::string> canonical = protect::Canonical(url);
  // Each hop records whether its URL is on a protected origin, plus its taint key, which is empty
  // when the URL has no canonical form.
  chain.push_back(Hop{r_.core.o().Loaded(url), canonical ? TaintKey(std::move(*canonical)) : std::string()});
  // Keeps only the last kMaxChainURLs hops, dropping the oldest.
  if (chain.size() > kMaxChainURLs) chain.erase(chain.begin(), chain.end() - kMaxChainURLs);
  // Bounded with the navigation guards' record of reported requests, which
  // drops a chain with its key.
  chains_[key] = chain;
  // One protected hop taints the whole chain: a → protected → b makes all three tainted and known
  // redirects for the target. Earlier calls already added a as clean, so a URL can sit in both
  // sets.
  bool touched = std::any_of(chain.begin(), chain.end(), [](const Hop& h) { return h.loaded; });
  for (const Hop& h : chain) {
    if (h.key.empty()) continue;
    if (touched) {
      AddTainted(target, h.key);
      AddKnownRedirect(h.key);
    } else {
      AddClean(target, h.key);
    }
  }
}

void Taint::ForgetChains(const std::string& target) {
  // Drops every chain recorded under the given target, whatever its request id.
  std::erase_if(chains_, [&](const auto& e) { return e.first.session == target; });
}

void Taint::ForgetTarget(const std::string& target) {
  tainted_.erase(target);
  taintedFull_.erase(target);
  clean_.erase(target);
  cleanFull_.erase(target);
}

// Asset keys are kept per session, unlike the URL sets, which are kept per target.
void Taint::ForgetSession(const std::string& session) {
  assets_.erase(session);
  assetsFull_.erase(session);
}

bool Taint::Tainted(const std::string& session, const std::string& url) const {
  std::optional<std::string> canonical = protect::Canonical(url);
  // A URL with no canonical form is treated as tainted.
  if (!canonical) return true;
  // The URL sets are kept per target, so the session is first mapped to its target.
  std::string target = r_.sessions.TargetIdOf(session);
  if (taintedFull_.count(target) != 0) return true;
  auto it = tainted_.find(target);
  return it != tainted_.end() && it->second.count(TaintKey(*canonical)) != 0;
}

bool Taint::KnownRedirect(const std::string& url) const {
  std::optional<std::string> canonical = protect::Canonical(url);
  // This set is browser-wide, not per target. An uncanonical URL or an overflowed set answers
  // true.
  return !canonical || knownRedirectsFull_ || knownRedirects_.count(TaintKey(*canonical)) != 0;
}

bool Taint::AssetURL(const std::string& session, const std::string& url) const {
  if (url.empty()) return false;
  // An empty URL is never an asset. Otherwise a URL counts when it is on a protected origin or
  // tainted for the session's target.
  return r_.core.o().Loaded(url) || Tainted(session, url);
}

bool Taint::UnseenWorkerScript(const std::string& session, const std::string& url) const {
  std::shared_ptr<Target> t = r_.sessions.TargetOf(session);
  // Only worker targets are judged. Other targets, unknown sessions and empty URLs answer false.
  if (!t || !WorkerTargetType(t->typ) || url.empty()) return false;
  std::optional<std::string> canonical = protect::Canonical(url);
  if (!canonical) return true;
  // The worker's main script is what its target was made for; the target
  // itself is judged elsewhere.
  if (*canonical == protect::Canonical(t->url)) return false;
  std::string key = TaintKey(std::move(*canonical));
  if (Has(tainted_, taintedFull_, t->id, key)) return true;
  // A script URL that the target's requests never showed as clean counts as unseen, and through
  // NoteScript it becomes an asset.
  return !Surely(clean_, cleanFull_, t->id, key);
}

void Taint::NoteScript(const Message& m) {
  std::optional<json::Value> params = DecodeObject(m.params);
  if (!params) return;
  std::string url = Text(params->Find("url"));
  if (AssetURL(m.sessionId, url) || UnseenWorkerScript(m.sessionId, url)) {
    // Stored as "script:" plus the id, so script keys never collide with the "sheet:" keys of
    // stylesheets.
    AddAsset(m.sessionId, "script:" + Text(params->Find("scriptId")));
  }
}

BrowserVerdict Taint::StyleSheetEvent(const Message& m, std::string_view raw) {
  BrowserVerdict v;
  // The event always goes on as received; only the asset record changes.
  v.forward = std::string(raw);
  std::optional<json::Value> params = DecodeObject(m.params);
  const json::Value* header = params ? params->Find("header") : nullptr;
  if (header == nullptr || !header->IsObject()) return v;
  if (AssetURL(m.sessionId, Text(header->Find("sourceURL")))) {
    AddAsset(m.sessionId, "sheet:" + Text(header->Find("styleSheetId")));
  }
  return v;
}

bool Taint::AssetHeld(const std::string& session, const std::string& key) const {
  return Has(assets_, assetsFull_, session, key);
}

bool Taint::ScrubAssets(json::Value& message) {
  if (!message.IsObject()) return false;
  std::string session = Text(message.Find("sessionId"));
  // Most sessions never load a protected asset: one look-up, no walk.
  if (assets_.find(session) == assets_.end()) return false;
  bool changed = false;
  std::vector<json::Value*> stack;
  for (std::string_view k : {"params", "result"}) {
    if (json::Value* v = message.Find(k)) stack.push_back(v);
  }
  while (!stack.empty()) {
    json::Value* v = stack.back();
    stack.pop_back();
    if (v->IsObject()) {
      const json::Value* id = v->Find("styleSheetId");
      // A held stylesheet keeps only its id and origin, and its contents are not walked:
      // {"styleSheetId":"s1","origin":"o","text":"t"} becomes {"styleSheetId":"s1","origin":"o"}.
      if (id != nullptr && id->IsString() && AssetHeld(session, "sheet:" + id->GetString())) {
        std::erase_if(v->MutableMembers(),
                      [](const json::Member& m) { return m.key != "styleSheetId" && m.key != "origin"; });
        changed = true;
        continue;
      }
      // Unlike the stack scrub, every member is walked here, page data included.
      for (json::Member& m : v->MutableMembers()) stack.push_back(&m.value);
    } else if (v->IsArray()) {
      for (json::Value& e : v->MutableItems()) stack.push_back(&e);
    }
  }
  return changed;
}

void Taint::AddAsset(const std::string& session, const std::string& key) { AddTo(assets_, assetsFull_, session, key); }

void Taint::AddTainted(const std::string& target, const std::string& key) {
  AddTo(tainted_, taintedFull_, target, key);
}

void Taint::AddClean(const std::string& target, const std::string& key) { AddTo(clean_, cleanFull_, target, key); }

void Taint::AddKnownRedirect(const std::string& key) {
  if (knownRedirects_.count(key) != 0) return;
  // One flag covers the whole set: once it is full, every URL reads as a known redirect.
  if (knownRedirects_.size() < kMaxAssetKeys) {
    knownRedirects_.insert(key);
  } else {
    knownRedirectsFull_ = true;
  }
}

// An exact look-up that ignores overflow, unlike Has and Surely.
bool Taint::TaintedKey(const std::string& target, const std::string& key) const {
  auto it = tainted_.find(target);
  return it != tainted_.end() && it->second.count(key) != 0;
}

bool Taint::CleanKey(const std::string& target, const std::string& key) const {
  auto it = clean_.find(target);
  return it != clean_.end() && it->second.count(key) != 0;
}

// Returns the longest stored key in the tainted and clean sets only. Through TaintKey, no key
// exceeds the larger of kMaxKeptURL and 72.
std::size_t Taint::LongestKey() const {
  std::size_t longest = 0;
  for (const Sets* sets : {&tainted_, &clean_}) {
    for (const auto& [owner, keys] : *sets) {
      for (const std::string& k : keys) longest = std::max(longest, k.size());
    }
  }
  return longest;
}

}  // namespace zelk::caps::cdp
