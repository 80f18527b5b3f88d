/*
 * Validates and encodes the screen provider's wire records. Decimal counters, random URL-safe
 * Base64 ids and 32-byte peer tokens are checked in canonical form. Strict bounds size, UTF-8 and
 * nesting depth before ObjectReader pulls typed members out of an object, refusing unknown keys
 * and wrong types. DecodeFrame turns a JSON header into a Frame, and CheckFrame then holds it
 * against the current binding, the last sequence number, the limits and the JPEG payload's own
 * header. EncodeRecord frames JSON and payload with 32-bit big-endian lengths, and TokenBudget
 * rate-limits with a token bucket.
 */
#include "caps/screen/records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/base64.h"
#include "base/random.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace zelk::caps::screen {

bool KnownReason(std::string_view r) {
  static constexpr std::string_view kReasons[] = {
      "active",     "awaiting-consent", "paused",   "stopped",        "source-changed", "protection",
      "permission", "indicator",        "shortcut", "audit",          "peer-untrusted", "peer-lost",
      "link-lost",  "lease-expired",    "stalled",  "resource-limit", "incompatible"};
  // A linear search over a fixed list; matching is exact and case-sensitive.
  return std::find(std::begin(kReasons), std::end(kReasons), r) != std::end(kReasons);
}

// Every known reason but "active" can end a session.
bool ValidRevocationReason(std::string_view r) { return r != "active" && KnownReason(r); }

base::Result<uint64_t> Counter::Value() const {
  // Twenty digits is the width of the largest uint64_t, 18446744073709551615; leading zeros are
  // refused so each value has exactly one text.
  if (text.empty() || text.size() > 20) return ErrProto;
  for (char c : text) {
    if (c < '0' || c > '9') return ErrProto;
  }
  if (text.size() > 1 && text[0] == '0') return ErrProto;
  uint64_t v = 0;
  for (char c : text) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Overflow guard before the multiply: with v = 1844674407370955161 and d = 6, (max - 6) / 10
    // is 1844674407370955160, so "18446744073709551616" is refused at its last digit.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return ErrProto;
    v = v * 10 + d;
  }
  return v;
}

base::Result<Counter> Counter::Next() const {
  auto v = Value();
  // An unreadable counter and the largest value both give ErrStale, since neither has a successor.
  if (!v.ok() || *v == std::numeric_limits<uint64_t>::max()) return ErrStale;
  return Counter{std::to_string(*v + 1)};
}

std::string ID(size_t n) {
  auto bytes = base::RandomBytes(n);
  // The system's random source does not fail on Linux; an id of zero bytes
  // would fail every check it meets rather than pass one.
  if (!bytes.ok()) return "";
  return base::Base64URLEncode(*bytes);
}

namespace {

// The bytes of canonical unpadded URL-safe Base64, or nullopt.
std::optional<std::string> canonical(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Only the URL-safe alphabet gets through, so padding, '+', '/' and whitespace are refused
    // before the decoder sees them.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  auto dec = base::Base64URLDecode(text);
  if (!dec.ok()) return std::nullopt;
  // Re-encoding refuses set unused bits.
  if (base::Base64URLEncode(*dec) != text) return std::nullopt;
  return *dec;
}

}  // namespace

bool ValidID(std::string_view text, size_t n) {
  auto dec = canonical(text);
  // n is a byte count: 16 bytes encode to 22 characters.
  return dec && dec->size() == n;
}

std::string Peer::Encoded() const {
  std::string bytes;
  // Each word is written big-endian, four bytes apiece; ParsePeer reads them back with ReadLength
  // in the same order.
  for (uint32_t w : Token) {
    bytes.push_back(static_cast<char>(w >> 24));
    bytes.push_back(static_cast<char>(w >> 16));
    bytes.push_back(static_cast<char>(w >> 8));
    bytes.push_back(static_cast<char>(w));
  }
  return base::Base64URLEncode(bytes);
}

base::Result<Peer> ParsePeer(std::string_view text) {
  auto dec = canonical(text);
  // A token must decode to exactly 32 bytes, eight 32-bit words; anything else gives ErrAccess.
  if (!dec || dec->size() != 32) return ErrAccess;
  Peer p;
  for (size_t i = 0; i < 8; i++) {
    p.Token[i] = ReadLength(reinterpret_cast<const uint8_t*>(dec->data() + 4 * i));
  }
  return p;
}

bool Binding::Valid() const {
  if (!ValidID(Link, 16) || !ValidID(Session, 16) || !ValidID(Source, 16)) return false;
  // Each epoch must be canonical decimal and above zero; an epoch left empty by decoding fails
  // here.
  for (const Counter* c : {&GrantEpoch, &SourceEpoch, &ProtectionEpoch}) {
    auto v = c->Value();
    if (!v.ok() || *v == 0) return false;
  }
  return true;
}

bool Limits::Valid() const {
  // DefaultFps is bounded by MaxFps, which is at most 10, so a default above the maximum fails
  // even when both values lie in range.
  return HeaderBytes >= 1 && HeaderBytes <= 4096 && FrameBytes >= 1 && FrameBytes <= 2097152 && LongEdge >= 1 &&
         LongEdge <= 2560 && Pixels >= 1 && Pixels <= 4000000 && DefaultFps >= 1 && DefaultFps <= MaxFps &&
         MaxFps <= 10 && BytesPerSecond >= 1 && BytesPerSecond <= 8388608;
}

namespace {

json::ObjectWriter bindingWriter(const Binding& b) {
  json::ObjectWriter w;
  w.Field("link", b.Link)
      .Field("session", b.Session)
      .Field("source", b.Source)
      .Field("grantEpoch", b.GrantEpoch.text)
      .Field("sourceEpoch", b.SourceEpoch.text)
      .Field("protectionEpoch", b.ProtectionEpoch.text);
  return w;
}

json::ObjectWriter limitsWriter(const Limits& l) {
  json::ObjectWriter w;
  w.Field("headerBytes", l.HeaderBytes)
      .Field("frameBytes", l.FrameBytes)
      .Field("longEdge", l.LongEdge)
      .Field("pixels", l.Pixels)
      .Field("defaultFps", l.DefaultFps)
      .Field("maxFps", l.MaxFps)
      .Field("bytesPerSecond", l.BytesPerSecond);
  return w;
}

// Whether any value of `v` lies 9 or more levels deep.
bool tooDeep(const json::Value& v, int depth) {
  // Depth counts from 0 at the root, and scalars count too: nine nested arrays around a number put
  // the number at depth 9 and fail, while eight pass.
  if (depth >= 9) return true;
  if (v.IsArray()) {
    for (const auto& item : v.Items()) {
      if (tooDeep(item, depth + 1)) return true;
    }
  } else if (v.IsObject()) {
    for (const auto& m : v.Members()) {
      if (tooDeep(m.value, depth + 1)) return true;
    }
  }
  return false;
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    // ASCII bytes are taken one at a time; any other lead byte needs a whole valid sequence, for
    // which ValidRuneLength returns a nonzero length.
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    size_t n = json::ValidRuneLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

std::string EncodeBinding(const Binding& b) { return bindingWriter(b).Text(); }
std::string EncodeLimits(const Limits& l) { return limitsWriter(l).Text(); }

base::Result<json::Value> Strict(std::string_view data, size_t maxSize) {
  // The size check comes first, so oversized input is refused as ErrMsgSize before any UTF-8 or
  // parse work.
  if (data.size() > maxSize) return ErrMsgSize;
  if (!validUTF8(data)) return ErrProto;
  // The parser's own bound (containers nested past 10) keeps the walk below
  // short; the walk then applies the exact rule.
  auto v = json::ParseValue(data, {.maxDepth = 10, .maxBytes = maxSize + 1, .allowDuplicateKeys = false});
  if (!v.ok()) return ErrProto;
  if (tooDeep(*v, 0)) return ErrProto;
  return std::move(*v);
}

ObjectReader::ObjectReader(const json::Value& v, std::initializer_list<std::string_view> allowed) : v_(v) {
  if (!v.IsObject()) {
    ok_ = false;
    return;
  }
  for (const auto& m : v.Members()) {
    // Unknown keys mark the reader failed but do not stop it; later reads still run, and the
    // caller sees only ok().
    if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end()) ok_ = false;
  }
}

const json::Value* ObjectReader::Find(std::string_view key) const {
  if (!v_.IsObject()) return nullptr;
  return v_.Find(key);
}

bool ObjectReader::Has(std::string_view key) const { return Find(key) != nullptr; }

void ObjectReader::String(std::string_view key, std::string& out) {
  const json::Value* m = Find(key);
  // Missing and null members alike leave out untouched; only a present member of the wrong type
  // fails the reader.
  if (!m || m->IsNull()) return;
  if (!m->IsString()) {
    ok_ = false;
    return;
  }
  out = m->GetString();
}

void ObjectReader::OptString(std::string_view key, std::optional<std::string>& out) {
  const json::Value* m = Find(key);
  if (!m || m->IsNull()) return;
  if (!m->IsString()) {
    ok_ = false;
    return;
  }
  out = m->GetString();
}

void ObjectReader::Counter(std::string_view key, screen::Counter& out) { String(key, out.text); }

void ObjectReader::Int(std::string_view key, int64_t& out) {
  const json::Value* m = Find(key);
  if (!m || m->IsNull()) return;
  auto n = m->Int64();
  // A member that is not a number, or for which Int64 yields no value, fails the reader.
  if (!m->IsNumber() || !n) {
    ok_ = false;
    return;
  }
  out = *n;
}

void ObjectReader::Binding(std::string_view key, screen::Binding& out) {
  const json::Value* m = Find(key);
  if (!m || m->IsNull()) return;
  auto b = DecodeBinding(*m);
  if (!b.ok()) {
    ok_ = false;
    return;
  }
  out = *b;
}

void ObjectReader::OptBinding(std::string_view key, std::optional<screen::Binding>& out) {
  const json::Value* m = Find(key);
  if (!m || m->IsNull()) return;
  screen::Binding b;
  Binding(key, b);
  // ok_ also reflects every earlier read, so after any prior failure out is left unset.
  if (ok_) out = b;
}

void ObjectReader::Limits(std::string_view key, screen::Limits& out) {
  const json::Value* m = Find(key);
  if (!m || m->IsNull()) return;
  auto l = DecodeLimits(*m);
  if (!l.ok()) {
    ok_ = false;
    return;
  }
  out = *l;
}

void ObjectReader::OptLimits(std::string_view key, std::optional<screen::Limits>& out) {
  const json::Value* m = Find(key);
  if (!m || m->IsNull()) return;
  screen::Limits l;
  Limits(key, l);
  if (ok_) out = l;
}

base::Result<screen::Binding> DecodeBinding(const json::Value& v) {
  ObjectReader r(v, {"link", "session", "source", "grantEpoch", "sourceEpoch", "protectionEpoch"});
  screen::Binding b;
  // Epoch texts start empty, so an absent member reads as an empty counter, which Counter::Value
  // refuses; ids are only checked for shape later, in Binding::Valid.
  b.GrantEpoch.text = b.SourceEpoch.text = b.ProtectionEpoch.text = "";
  r.String("link", b.Link);
  r.String("session", b.Session);
  r.String("source", b.Source);
  r.Counter("grantEpoch", b.GrantEpoch);
  r.Counter("sourceEpoch", b.SourceEpoch);
  r.Counter("protectionEpoch", b.ProtectionEpoch);
  if (!r.ok()) return ErrProto;
  return b;
}

base::Result<screen::Limits> DecodeLimits(const json::Value& v) {
  ObjectReader r(v, {"headerBytes", "frameBytes", "longEdge", "pixels", "defaultFps", "maxFps", "bytesPerSecond"});
  // Members left out read as zero, which no rule accepts.
  screen::Limits l{0, 0, 0, 0, 0, 0, 0};
  r.Int("headerBytes", l.HeaderBytes);
  r.Int("frameBytes", l.FrameBytes);
  r.Int("longEdge", l.LongEdge);
  r.Int("pixels", l.Pixels);
  r.Int("defaultFps", l.DefaultFps);
  r.Int("maxFps", l.MaxFps);
  r.Int("bytesPerSecond", l.BytesPerSecond);
  if (!r.ok()) return ErrProto;
  return l;
}

std::string EncodeFrame(const Frame& f) {
  json::ObjectWriter w;
  w.Field("type", f.Type)
      .Field("v", f.V)
      .Field("binding", bindingWriter(f.Binding))
      .Field("frameSeq", f.FrameSeq.text)
      .Field("capturedMonoMs", f.CapturedMonoMs.text)
      .Field("width", f.Width)
      .Field("height", f.Height)
      .Field("codec", f.Codec)
      .FieldOmitEmpty("launch", f.Launch)
      .FieldOmitEmpty("connection", f.Connection);
  return w.Text();
}

base::Result<Frame> DecodeFrame(std::string_view text) {
  auto v = Strict(text, kMaxJSON);
  if (!v.ok()) return v.error();
  ObjectReader r(
      *v, {"type", "v", "binding", "frameSeq", "capturedMonoMs", "width", "height", "codec", "launch", "connection"});
  Frame f;
  f.FrameSeq.text = f.CapturedMonoMs.text = "";
  f.Binding.GrantEpoch.text = f.Binding.SourceEpoch.text = f.Binding.ProtectionEpoch.text = "";
  r.String("type", f.Type);
  r.Int("v", f.V);
  r.Binding("binding", f.Binding);
  r.Counter("frameSeq", f.FrameSeq);
  r.Counter("capturedMonoMs", f.CapturedMonoMs);
  r.Int("width", f.Width);
  r.Int("height", f.Height);
  r.String("codec", f.Codec);
  r.String("launch", f.Launch);
  r.String("connection", f.Connection);
  // Decoding checks only shapes and types; CheckFrame applies the protocol's values.
  if (!r.ok()) return ErrProto;
  return f;
}

base::Result<std::pair<int64_t, int64_t>> JPEGSize(std::span<const uint8_t> d) {
  // A JPEG must open with the SOI marker FF D8; the loop then walks marker segments until it meets
  // a baseline, extended or progressive frame header.
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return ErrProto;
  size_t i = 2;
  for (;;) {
    // A marker: one or more 0xFF, then its code.
    if (i >= d.size() || d[i] != 0xFF) return ErrProto;
    while (i < d.size() && d[i] == 0xFF) i++;
    if (i >= d.size()) return ErrProto;
    const uint8_t code = d[i++];
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;                       // no length
    if (code == 0xD8 || code == 0xD9 || code == 0xDA || code == 0x00) return ErrProto;  // no frame header first
    if (i + 2 > d.size()) return ErrProto;
    const size_t len = (size_t{d[i]} << 8) | d[i + 1];
    // The length counts its own two bytes, so a value below 2 cannot be valid, and i + len is
    // where the next marker starts.
    if (len < 2 || i + len > d.size()) return ErrProto;
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
      if (len < 8) return ErrProto;
      // Frame header layout after the length: precision, then 16-bit height, then 16-bit width.
      // For FF C0 00 11 08 01 E0 02 80 the height is 0x01E0 = 480 and the width is 0x0280 = 640,
      // returned as (640, 480).
      const int64_t h = (int64_t{d[i + 3]} << 8) | d[i + 4];
      const int64_t w = (int64_t{d[i + 5]} << 8) | d[i + 6];
      if (d[i + 2] != 8 || w == 0 || h == 0) return ErrProto;
      return std::make_pair(w, h);
    }
    // Other frame types (lossless, arithmetic, hierarchical) are not taken.
    if (code >= 0xC3 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) return ErrProto;
    i += len;
  }
}

base::Error CheckFrame(std::span<const uint8_t> payload, const Counter& last, const Frame& f,
                       const screen::Binding& current, const screen::Limits& limits) {
  // The order of checks sets the error: protocol shape first, then binding freshness as ErrStale,
  // then size limits as ErrMsgSize, then the payload's own JPEG header.
  if (f.Type != "frame" || f.V != 1 || f.Codec != "jpeg") return ErrProto;
  if (!f.Binding.Valid()) return ErrProto;
  if (!(f.Binding == current)) return ErrStale;
  auto seq = f.FrameSeq.Value();
  if (!seq.ok()) return seq.error();
  auto lastSeq = last.Value();
  if (!lastSeq.ok()) return lastSeq.error();
  // Sequence numbers must rise strictly; a repeat of the last one is stale.
  if (*seq <= *lastSeq) return ErrStale;
  if (auto c = f.CapturedMonoMs.Value(); !c.ok()) return c.error();
  if (!limits.Valid()) return ErrProto;
  if (f.Width <= 0 || f.Height <= 0 || f.Width > limits.LongEdge || f.Height > limits.LongEdge ||
      f.Width * f.Height > limits.Pixels || static_cast<int64_t>(payload.size()) > limits.FrameBytes) {
    return ErrMsgSize;
  }
  // The payload must end with the EOI marker FF D9 before its header is parsed.
  if (payload.size() < 4 || payload[payload.size() - 2] != 0xFF || payload[payload.size() - 1] != 0xD9) {
    return ErrProto;
  }
  auto size = JPEGSize(payload);
  if (!size.ok()) return size.error();
  if (size->first != f.Width || size->second != f.Height) return ErrProto;
  return {};
}

base::Result<Stop> DecodeStop(std::string_view text) {
  auto v = Strict(text, kMaxJSON);
  if (!v.ok()) return v.error();
  ObjectReader r(*v, {"kind", "v", "link", "session"});
  Stop s;
  r.String("kind", s.Kind);
  r.Int("v", s.V);
  r.String("link", s.Link);
  r.OptString("session", s.Session);
  // Has also sees a null session, so "session": null passes with Session left nullopt, while an
  // absent member fails.
  if (!r.ok() || !r.Has("session")) return ErrProto;
  return s;
}

uint32_t ReadLength(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

namespace {
void putLength(std::string& out, uint32_t n) {
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
}
}  // namespace

base::Result<std::string> EncodeRecord(std::string_view json, std::span<const uint8_t> payload) {
  // An empty JSON part is refused; an empty payload is allowed and framed with a zero length.
  if (json.empty() || json.size() > kMaxJSON || payload.size() > kMaxPayload) return ErrMsgSize;
  std::string out;
  out.reserve(8 + json.size() + payload.size());
  // Layout: a 4-byte big-endian JSON length, the JSON, a 4-byte big-endian payload length, then
  // the payload; a 10-byte header with no payload gives 8 + 10 = 18 bytes.
  putLength(out, static_cast<uint32_t>(json.size()));
  out.append(json);
  putLength(out, static_cast<uint32_t>(payload.size()));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

bool TokenBudget::Take(std::chrono::steady_clock::time_point now, double rate) {
  if (!last) {
    // The first call starts with a full bucket of rate tokens.
    tokens = rate;
  } else {
    const double secs = std::chrono::duration<double>(now - *last).count();
    // Refill is elapsed seconds times rate, capped at rate, and a clock step backwards adds
    // nothing. With rate 10, a first call leaves 9, and a call 50 ms later gives min(10, 9 + 0.5)
    // = 9.5 before taking one.
    tokens = std::min(rate, tokens + std::max(0.0, secs) * rate);
  }
  last = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

std::string EncodeFeatures(const Features& f) {
  json::ObjectWriter w;
  w.Field("v", f.V).Field("available", f.Available);
  w.FieldOmitEmpty("transport", f.Transport)
      .FieldOmitEmpty("peer", f.Peer)
      .FieldOmitEmpty("lanes", f.Lanes)
      .FieldOmitEmpty("kinds", f.Kinds)
      .FieldOmitEmpty("pageCap", f.PageCap)
      .FieldOmitEmpty("dynamicCaps", f.DynamicCaps)
      .FieldOmitEmpty("codecs", f.Codecs)
      .FieldOmitEmpty("scopes", f.Scopes);
  // Limits are written only when present, as a nested object in the same form as EncodeLimits.
  if (f.Limits) w.Field("limits", limitsWriter(*f.Limits));
  return w.Text();
}

Features Capabilities() {
  // The provider's identity check has no form on this platform, so the
  // native screen is never started.
  return Features{};
}

}  // namespace zelk::caps::screen
