#include "signal/tray/reply.h"

#include "base/text.h"
#include "json/fields.h"
#include "json/parse.h"

namespace zelk::signal::tray {

namespace {

// Reads the record's members, remembering the first one of a wrong kind.
class Reader {
 public:
  bool ok() const { return ok_ && f_.ok(); }

  void String(const json::Value& o, std::string_view key, std::string& out) { f_.String(o, key, out); }
  void Bool(const json::Value& o, std::string_view key, bool& out) { f_.Bool(o, key, out); }
  void Int(const json::Value& o, std::string_view key, std::int64_t& out) { f_.Int64(o, key, out); }

  // A whole number or null; absent stays absent.
  void OptInt(const json::Value& o, std::string_view key, std::optional<std::int64_t>& out) {
    if (!present(o, key)) return;
    std::int64_t v = 0;
    f_.Int64(o, key, v);
    out = v;
  }

  void OptString(const json::Value& o, std::string_view key, std::optional<std::string>& out) {
    if (!present(o, key)) return;
    std::string v;
    f_.String(o, key, v);
    out = std::move(v);
  }

  template <class T, class Fill>
  void Object(const json::Value& o, std::string_view key, std::optional<T>& out, Fill fill) {
    if (const json::Value* v = f_.Object(o, key)) {
      T t;
      fill(*v, t);
      out = std::move(t);
    }
  }

  template <class T, class Fill>
  void List(const json::Value& o, std::string_view key, std::vector<T>& out, Fill fill) {
    const json::Value* v = f_.Array(o, key);
    if (!v) return;
    out.clear();
    for (const json::Value& e : v->Items()) {
      T t;
      if (e.IsObject()) {
        fill(e, t);
      } else if (!e.IsNull()) {
        ok_ = false;
      }
      out.push_back(std::move(t));
    }
  }

  void Failure(const json::Value& o, BootstrapFailure& out) {
    String(o, "code", out.code);
    String(o, "message", out.message);
    Bool(o, "retryable", out.retryable);
    OptInt(o, "retryAfterMs", out.retryAfterMs);
  }

  void Bootstrap(const json::Value& o, BootstrapStatus& out) {
    String(o, "bootstrapId", out.bootstrapId);
    Int(o, "attempt", out.attempt);
    String(o, "state", out.state);
    Int(o, "cursor", out.cursor);
    Int(o, "retriesRemaining", out.retriesRemaining);
    OptInt(o, "retryAfterMs", out.retryAfterMs);
    Object(o, "failure", out.failure, [this](const json::Value& v, BootstrapFailure& t) { Failure(v, t); });
  }

  void Candidate(const json::Value& o, signal::Candidate& out) {
    String(o, "candidate", out.candidate);
    OptString(o, "sdpMid", out.sdpMid);
    std::optional<std::int64_t> index;
    OptInt(o, "sdpMLineIndex", index);
    if (index) {
      if (*index < 0 || *index > 65535) ok_ = false;
      out.sdpMLineIndex = static_cast<std::uint16_t>(*index);
    }
    OptString(o, "usernameFragment", out.usernameFragment);
  }

  void Event(const json::Value& o, BootstrapEvent& out) {
    Int(o, "sequence", out.sequence);
    String(o, "type", out.type);
    Object(o, "offer", out.offer, [this](const json::Value& v, SessionDescription& t) {
      String(v, "type", t.type);
      String(v, "sdp", t.sdp);
    });
    Object(o, "candidate", out.candidate, [this](const json::Value& v, signal::Candidate& t) { Candidate(v, t); });
    Object(o, "failure", out.failure, [this](const json::Value& v, BootstrapFailure& t) { Failure(v, t); });
  }

  void ICEServer(const json::Value& o, signal::ICEServer& out) {
    std::optional<std::vector<std::string>> urls;
    f_.StringList(o, "urls", urls);
    if (urls) out.urls = std::move(*urls);
    String(o, "username", out.username);
    String(o, "credential", out.credential);
  }

  void Result(const json::Value& o, AttachResult& out) {
    String(o, "action", out.action);
    String(o, "code", out.code);
    OptInt(o, "retryAfterMs", out.retryAfterMs);
    String(o, "error", out.error);
    Object(o, "bootstrap", out.bootstrap, [this](const json::Value& v, BootstrapStatus& t) { Bootstrap(v, t); });
    String(o, "joinUrl", out.joinUrl);
  }

  void Response(const json::Value& o, HubResponse& out) {
    String(o, "role", out.role);
    String(o, "code", out.code);
    String(o, "error", out.error);
    Object(o, "result", out.result, [this](const json::Value& v, AttachResult& t) { Result(v, t); });
    Object(o, "bootstrap", out.bootstrap, [this](const json::Value& v, BootstrapStatus& t) { Bootstrap(v, t); });
    List(o, "events", out.events, [this](const json::Value& v, BootstrapEvent& t) { Event(v, t); });
    List(o, "iceServers", out.iceServers, [this](const json::Value& v, signal::ICEServer& t) { ICEServer(v, t); });
  }

 private:
  // Whether the object has a member of that name (exact or folded) that
  // is not null.
  static bool present(const json::Value& o, std::string_view key) {
    std::string want = base::AsciiLower(key);
    for (const auto& m : o.Members()) {
      if (!m.value.IsNull() && m.key.size() == want.size() && base::AsciiLower(m.key) == want) return true;
    }
    return false;
  }

  json::Fields f_{json::Fields::Options{.foldCase = true}};
  bool ok_ = true;
};

}  // namespace

base::Result<HubResponse> DecodeReply(std::string_view body) {
  auto doc = json::Parse(std::string(body), {.maxDepth = 64, .allowDuplicateKeys = true});
  if (!doc.ok()) return doc.error();
  const json::Value& root = doc->root();
  HubResponse out;
  if (root.IsNull()) return out;
  if (!root.IsObject()) return base::Error::New("the reply is not a JSON object");
  Reader r;
  r.Response(root, out);
  if (!r.ok()) return base::Error::New("the reply holds a value of the wrong kind");
  return out;
}

}  // namespace zelk::signal::tray
