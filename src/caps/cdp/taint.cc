// Asset taint: a page that is not itself protected can still load things
// that pass through a protected origin. The navigation guards' view of
// every request's redirect chain taints the URLs of chains that touched a
// protected origin; stylesheets and scripts loaded from protected or
// tainted URLs become protected assets of the session that saw them.
//
// Every set is bounded and fails closed: a URL without a canonical form is
// tainted, a full tainted, known-redirect or asset set holds everything,
// and a full clean set vouches for nothing.
#include <openssl/evp.h>

#include <algorithm>

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;
using internal::DecodeObject;

using Sets = std::map<std::string, std::set<std::string>>;

// Adds `key` to the owner's set, creating it; once the set holds
// kMaxAssetKeys a new key overflows it instead.
void AddAsset(Sets& sets, std::set<std::string>& full, const std::string& owner, const std::string& key) {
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
  auto it = sets.find(owner);
  if (it == sets.end()) return false;
  return full.count(owner) != 0 || it->second.count(key) != 0;
}

// The set exists, has not overflowed and holds the key.
bool Surely(const Sets& sets, const std::set<std::string>& full, const std::string& owner, const std::string& key) {
  auto it = sets.find(owner);
  return it != sets.end() && full.count(owner) == 0 && it->second.count(key) != 0;
}

// Longer canonical URLs are filed by digest.
constexpr std::size_t kMaxKeptURL = 256;

}  // namespace

std::string TaintKey(std::string canonical) {
  if (canonical.size() <= kMaxKeptURL) return canonical;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(canonical.data(), canonical.size(), md, &n, EVP_sha256(), nullptr);
  // No canonical URL starts with "#", so a digest never meets a URL.
  std::string key = "#sha256:";
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    key += kHex[md[i] >> 4];
    key += kHex[md[i] & 15];
  }
  return key;
}

void Guard::ChainLocked(const std::string& target, const std::string& request, const json::Value& params) {
  const json::Value* req = params.Find("request");
  std::string url = req != nullptr && req->IsObject() ? Text(req->Find("url")) : std::string();
  RequestKey key{target, request};
  auto it = ev_.navChains.find(key);
  std::vector<ChainHop> chain;
  // A request without a redirect response starts over, whatever came
  // before under its id.
  if (params.Find("redirectResponse") != nullptr && it != ev_.navChains.end()) chain = std::move(it->second);
  std::optional<std::string> canonical = protect::Canonical(url);
  chain.push_back(ChainHop{core_.o().Loaded(url), canonical ? TaintKey(std::move(*canonical)) : std::string()});
  if (chain.size() > kMaxChainURLs) chain.erase(chain.begin(), chain.end() - kMaxChainURLs);
  // Bounded with the navigation guards' record of reported requests, which
  // drops a chain with its key.
  ev_.navChains[key] = chain;
  bool touched = std::any_of(chain.begin(), chain.end(), [](const ChainHop& h) { return h.loaded; });
  for (const ChainHop& h : chain) {
    if (h.key.empty()) continue;
    if (touched) {
      AddAsset(ev_.tainted, ev_.taintedFull, target, h.key);
      if (ev_.knownRedirects.count(h.key) == 0) {
        if (ev_.knownRedirects.size() < kMaxAssetKeys) {
          ev_.knownRedirects.insert(h.key);
        } else {
          ev_.knownRedirectsFull = true;
        }
      }
    } else {
      AddAsset(ev_.clean, ev_.cleanFull, target, h.key);
    }
  }
}

void Guard::ForgetChainsLocked(const std::string& target) {
  std::erase_if(ev_.navChains, [&](const auto& e) { return e.first.session == target; });
}

bool Guard::AssetURLLocked(const std::string& session, const std::string& url) const {
  if (url.empty()) return false;
  return core_.o().Loaded(url) || TaintedLocked(session, url);
}

bool Guard::UnseenWorkerScriptLocked(const std::string& session, const std::string& url) const {
  std::shared_ptr<Target> t = SessionTargetLocked(session);
  if (!t || !WorkerTargetType(t->typ) || url.empty()) return false;
  std::optional<std::string> canonical = protect::Canonical(url);
  if (!canonical) return true;
  // The worker's main script is what its target was made for; the target
  // itself is judged elsewhere.
  if (*canonical == protect::Canonical(t->url)) return false;
  std::string key = TaintKey(std::move(*canonical));
  if (Has(ev_.tainted, ev_.taintedFull, t->id, key)) return true;
  return !Surely(ev_.clean, ev_.cleanFull, t->id, key);
}

void Guard::NoteScriptLocked(const Message& m) {
  std::optional<json::Value> params = DecodeObject(m.params);
  if (!params) return;
  std::string url = Text(params->Find("url"));
  if (AssetURLLocked(m.sessionId, url) || UnseenWorkerScriptLocked(m.sessionId, url)) {
    AddAsset(ev_.assets, ev_.assetsFull, m.sessionId, "script:" + Text(params->Find("scriptId")));
  }
}

BrowserVerdict Guard::StyleSheetEventLocked(const Message& m, std::string_view raw) {
  BrowserVerdict v;
  v.forward = std::string(raw);
  std::optional<json::Value> params = DecodeObject(m.params);
  const json::Value* header = params ? params->Find("header") : nullptr;
  if (header == nullptr || !header->IsObject()) return v;
  if (AssetURLLocked(m.sessionId, Text(header->Find("sourceURL")))) {
    AddAsset(ev_.assets, ev_.assetsFull, m.sessionId, "sheet:" + Text(header->Find("styleSheetId")));
  }
  return v;
}

bool Guard::AssetHeldLocked(const std::string& session, const std::string& key) const {
  return Has(ev_.assets, ev_.assetsFull, session, key);
}

bool Guard::ScrubAssets(json::Value& message) {
  std::lock_guard lock(mu_);
  if (!message.IsObject()) return false;
  std::string session = Text(message.Find("sessionId"));
  // Most sessions never load a protected asset: one look-up, no walk.
  if (ev_.assets.find(session) == ev_.assets.end()) return false;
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
      if (id != nullptr && id->IsString() && AssetHeldLocked(session, "sheet:" + id->GetString())) {
        std::erase_if(v->MutableMembers(),
                      [](const json::Member& m) { return m.key != "styleSheetId" && m.key != "origin"; });
        changed = true;
        continue;
      }
      for (json::Member& m : v->MutableMembers()) stack.push_back(&m.value);
    } else if (v->IsArray()) {
      for (json::Value& e : v->MutableItems()) stack.push_back(&e);
    }
  }
  return changed;
}

}  // namespace zelk::caps::cdp
