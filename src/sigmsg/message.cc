/*
 * Builds and reads the JSON wire form of signaling messages, and draws the random nonces and the
 * process node id they carry. Encode writes keys through an ObjectWriter in a fixed order, leaving
 * out empty strings and a zero version, and nests a candidate as a raw object only for type
 * "candidate". Parse turns the text into a json::Value, then reads each known key in that same
 * order and returns the first type error it meets. The missing-type check comes last, so
 * `{"nonce":5}` reports the nonce type error, not ErrNoType. Hello stamps the id that
 * ProcessNodeID draws once per process.
 */
#include "sigmsg/message.h"

#include <limits>

#include "base/base64.h"
#include "base/random.h"
#include "json/parse.h"
#include "json/writer.h"

namespace zelk::sigmsg {

const base::Error ErrNoType = base::Error::New("signal: message without t");

namespace {

// The candidate object is built on its own writer and spliced in with FieldRaw, so it is written
// as a nested object, not as a quoted string. Optional members are written whenever engaged, so an
// sdpMid of "" and an index of 0 still appear.
void WriteCandidate(json::ObjectWriter& w, const Candidate& c) {
  json::ObjectWriter cw;
  cw.Field("candidate", c.candidate);
  if (c.sdpMid) cw.Field("sdpMid", *c.sdpMid);
  if (c.sdpMLineIndex) cw.Field("sdpMLineIndex", *c.sdpMLineIndex);
  if (c.usernameFragment) cw.Field("usernameFragment", *c.usernameFragment);
  w.FieldRaw("candidate", cw.Text());
}

// `field` is the dotted path such as "wire.t", `want` the expected type name; the kind found in
// the JSON is named from `got`.
base::Error TypeError(std::string_view field, std::string_view want, const json::Value& got) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", json::KindName(got.kind()), field, want);
}

// Reads an optional text member; null leaves it absent, as Go does.
base::Error ReadText(const json::Value& obj, std::string_view key, std::string_view field, std::string& out) {
  const json::Value* v = obj.Find(key);
  // A missing or null key leaves `out` untouched, so a missing "t" stays empty and is caught by
  // the ErrNoType check at the end of Parse.
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return TypeError(field, "string", *v);
  out = v->GetString();
  return {};
}

// Unlike ReadText, a present "" engages the optional, so an sdpMid of "" survives a round trip as
// distinct from an absent one.
base::Error ReadOptText(const json::Value& obj, std::string_view key, std::string_view field,
                        std::optional<std::string>& out) {
  const json::Value* v = obj.Find(key);
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return TypeError(field, "string", *v);
  out = v->GetString();
  return {};
}

base::Result<Candidate> ReadCandidate(const json::Value& v) {
  if (!v.IsObject()) return TypeError("wire.candidate", "signal.Candidate", v);
  Candidate c;
  if (auto err = ReadText(v, "candidate", "Candidate.candidate", c.candidate)) return err;
  if (auto err = ReadOptText(v, "sdpMid", "Candidate.sdpMid", c.sdpMid)) return err;
  if (const json::Value* idx = v.Find("sdpMLineIndex"); idx && !idx->IsNull()) {
    auto n = idx->Uint64();
    // Rejected unless the value is a number that Uint64 yields and that fits in 16 bits: 65535
    // passes, 70000 fails with a "uint16" type error.
    if (!idx->IsNumber() || !n || *n > std::numeric_limits<std::uint16_t>::max()) {
      return TypeError("Candidate.sdpMLineIndex", "uint16", *idx);
    }
    c.sdpMLineIndex = static_cast<std::uint16_t>(*n);
  }
  if (auto err = ReadOptText(v, "usernameFragment", "Candidate.usernameFragment", c.usernameFragment)) {
    return err;
  }
  return c;
}

}  // namespace

std::string Encode(const Message& m) {
  json::ObjectWriter w;
  w.Field("t", m.t);
  // A version of 0 is never written; Parse leaves v at 0 when the key is absent, so both read back
  // alike.
  if (m.v != 0) w.Field("v", m.v);
  if (!m.nonce.empty()) w.Field("nonce", m.nonce);
  if (!m.sdp.empty()) w.Field("sdp", m.sdp);
  // For type "candidate" the key is always written, and null stands for the end of candidates; any
  // other type never carries it.
  if (m.t == "candidate") {
    if (m.candidate) {
      WriteCandidate(w, *m.candidate);
    } else {
      w.FieldRaw("candidate", "null");
    }
  }
  if (!m.reason.empty()) w.Field("reason", m.reason);
  if (!m.node.empty()) w.Field("node", m.node);
  return w.Text();
}

base::Result<Message> Parse(std::string_view bytes) {
  json::ParseOptions options;
  options.allowDuplicateKeys = true;  // the last one wins, as the page's encoder would expect
  // 8 << 20 caps the input at 8 MiB (8388608 bytes).
  options.maxBytes = std::size_t{8} << 20;
  auto parsed = json::ParseValue(bytes, options);
  if (!parsed.ok()) return parsed.error();
  const json::Value& root = *parsed;
  if (!root.IsObject()) return TypeError("", "signal.wire", root);
  Message m;
  if (auto err = ReadText(root, "t", "wire.t", m.t)) return err;
  if (const json::Value* v = root.Find("v"); v && !v->IsNull()) {
    // Int64 giving no value, as for 1.5, or a non-number fails with an "int" type error.
    auto n = v->Int64();
    if (!v->IsNumber() || !n) return TypeError("wire.v", "int", *v);
    m.v = *n;
  }
  if (auto err = ReadText(root, "nonce", "wire.nonce", m.nonce)) return err;
  if (auto err = ReadText(root, "sdp", "wire.sdp", m.sdp)) return err;
  // The candidate is read whatever "t" is, so a malformed one fails even an "offer".
  if (const json::Value* c = root.Find("candidate"); c && !c->IsNull()) {
    auto cand = ReadCandidate(*c);
    if (!cand.ok()) return cand.error();
    m.candidate = std::move(*cand);
  }
  if (auto err = ReadText(root, "reason", "wire.reason", m.reason)) return err;
  if (auto err = ReadText(root, "node", "wire.node", m.node)) return err;
  // "t" set to "" counts as missing, as does a null "t".
  if (m.t.empty()) return ErrNoType;
  return m;
}

std::string NewNonce() {
  // 16 bytes are 128 bits; at 6 bits per character unpadded Base64 needs 22 characters.
  auto bytes = base::RandomBytes(16);
  // The OS random source failing leaves nothing safe to build a nonce from.
  if (!bytes.ok()) std::abort();
  return base::Base64URLEncode(*bytes);
}

const std::string& ProcessNodeID() {
  // A function-local static is initialised once even under concurrent first calls, so every caller
  // sees the same id.
  static const std::string id = NewNonce();
  return id;
}

Message Hello(std::string nonce) {
  Message m;
  m.t = "hello";
  m.v = 1;
  m.nonce = std::move(nonce);
  m.node = ProcessNodeID();
  return m;
}

}  // namespace zelk::sigmsg
