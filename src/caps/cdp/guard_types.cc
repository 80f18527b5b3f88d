#include "caps/cdp/guard_types.h"

#include <fmt/format.h>

#include "caps/cdp/json_util.h"
#include "json/parse.h"
#include "json/writer.h"

namespace zelk::caps::cdp {
namespace {

constexpr std::string_view kRefusedPrefix = "zelk: refused: ";

std::string TextOf(const json::Value* v) { return v != nullptr && v->IsString() ? v->GetString() : std::string(); }

}  // namespace

CallKind KindOf(std::string_view m) {
  if (m == "Target.getTargets") return CallKind::kGetTargets;
  if (m == "Target.getTargetInfo") return CallKind::kGetTargetInfo;
  if (m == "Page.getCookies" || m == "Network.getCookies" || m == "Storage.getCookies" ||
      m == "Network.getAllCookies") {
    return CallKind::kCookieRead;
  }
  if (m == "Target.attachToBrowserTarget") return CallKind::kAttachToBrowserTarget;
  if (m == "Target.createBrowserContext") return CallKind::kCreateBrowserContext;
  if (m == "Target.createTarget") return CallKind::kCreateTarget;
  if (m == "Target.attachToTarget") return CallKind::kAttachToTarget;
  if (m == "IO.resolveBlob" || m == "Page.printToPDF") return CallKind::kStreamProducer;
  if (m == "Page.captureScreenshot" || m == "LayerTree.replaySnapshot" || m == "LayerTree.profileSnapshot" ||
      m == "LayerTree.snapshotCommandLog" || m == "HeadlessExperimental.beginFrame") {
    return CallKind::kRendering;
  }
  if (m == "Page.getNavigationHistory") return CallKind::kHistory;
  return CallKind::kOther;
}

bool PageTargetType(std::string_view t) {
  return t == "page" || t == "iframe" || t == "background_page" || t == "webview";
}
bool WorkerTargetType(std::string_view t) { return t == "worker" || t == "shared_worker" || t == "service_worker"; }
bool SharedWorkerType(std::string_view t) { return t == "shared_worker" || t == "service_worker"; }

std::string Encode(const json::Value& v) { return json::Encode(v, {.html = json::Html::kKeep, .sortKeys = true}); }

std::string Refusal(std::int64_t id, std::string_view session, std::string_view reason) {
  json::Value err = json::Value::Object();
  err.Set("code", json::Value::Int(-32000));
  err.Set("message", json::Value::String(std::string(kRefusedPrefix) + std::string(reason)));
  json::Value v = json::Value::Object();
  v.Set("error", std::move(err));
  v.Set("id", json::Value::Int(id));
  if (!session.empty()) v.Set("sessionId", json::Value::String(std::string(session)));
  return cdp::Encode(v);
}

void ReleaseReservations(std::vector<Reservation>& list) {
  for (Reservation& r : list) {
    if (r.release) r.release();
  }
  list.clear();
}

void BoundedSet::Add(const std::string& v) {
  if (!set_.insert(v).second) return;
  order_.push_back(v);
  while (order_.size() > bound_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t HeldMessageBytes(const Message& m, const std::string& data) {
  return data.capacity() + m.params.capacity() + m.result.capacity() + m.error.capacity() + m.method.capacity() +
         m.sessionId.capacity();
}

void GiveBackHeld(std::optional<Reservation>& r) {
  if (r && r->release) std::exchange(r->release, nullptr)();
  r.reset();
}

BrowserVerdict Forward(std::string_view raw) {
  BrowserVerdict v;
  v.forward = std::string(raw);
  return v;
}

BrowserVerdict Drop(std::vector<std::string> send) {
  BrowserVerdict v;
  v.send = std::move(send);
  return v;
}

std::optional<Message> DecodeMessage(std::string_view raw, json::Value* read) {
  // The tree alone: the raw members below are cut from `raw` itself, so the
  // message is not copied first.
  base::Result<json::Value> doc = json::ParseValue(raw);
  if (!doc.ok() || !doc->IsObject()) return std::nullopt;
  const json::Value& root = *doc;
  Message m;
  if (const json::Value* id = root.Find("id"); id != nullptr && !id->IsNull()) {
    if (!id->IsNumber()) return std::nullopt;
    m.id = id->Int64();
    if (!m.id) return std::nullopt;
  }
  const json::Value* method = root.Find("method");
  if (method != nullptr && !method->IsNull() && !method->IsString()) return std::nullopt;
  m.method = TextOf(method);
  const json::Value* session = root.Find("sessionId");
  if (session != nullptr && !session->IsNull() && !session->IsString()) return std::nullopt;
  m.sessionId = TextOf(session);
  auto raw_of = [&](std::string_view key) {
    const json::Value* v = root.Find(key);
    if (v == nullptr || v->IsNull() || v->SourceEnd() > raw.size() || v->SourceBegin() > v->SourceEnd()) {
      return std::string();
    }
    return std::string(raw.substr(v->SourceBegin(), v->SourceEnd() - v->SourceBegin()));
  };
  m.params = raw_of("params");
  m.result = raw_of("result");
  m.error = raw_of("error");
  if (read != nullptr) *read = std::move(*doc);
  return m;
}

std::string EncodeMessage(const Message& m) {
  std::string out = "{";
  auto add = [&](std::string_view key, std::string_view value) {
    if (out.size() > 1) out.push_back(',');
    out += fmt::format("\"{}\":{}", key, value);
  };
  if (m.id) add("id", std::to_string(*m.id));
  if (!m.method.empty()) add("method", cdp::Encode(json::Value::String(m.method)));
  if (!m.sessionId.empty()) add("sessionId", cdp::Encode(json::Value::String(m.sessionId)));
  if (!m.params.empty()) add("params", m.params);
  if (!m.result.empty()) add("result", m.result);
  if (!m.error.empty()) add("error", m.error);
  out.push_back('}');
  return out;
}

BrowserVerdict WithParams(const Message& m, std::string_view raw, const ParamsFilter& filter) {
  std::optional<json::Value> params = internal::DecodeObject(m.params);
  if (!params) return Forward(raw);
  ParamsVerdict f = filter(*params);
  BrowserVerdict v;
  v.send = std::move(f.send);
  if (!f.keep) return v;
  if (f.changed) {
    Message out = m;
    out.params = cdp::Encode(*params);
    v.forward = EncodeMessage(out);
  } else {
    v.forward = std::string(raw);
  }
  return v;
}

}  // namespace zelk::caps::cdp
