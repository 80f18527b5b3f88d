// The records every screen message is built from, between this program and
// the native screen provider and between this program and the page: the
// errno-style errors, decimal counters, random ids, the provider's process
// token, grant bindings and limits, the strict JSON decoder, the
// length-prefixed record with its payload, the frame record and its check,
// the page's stop request, a token bucket and the capability report.
//
// Nothing here keeps state. Failures are the errors below, compared with
// base::Is; their texts are what stream resets and logs show.
//
// Thread-safety: plain values and reentrant functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "json/value.h"

namespace zelk::caps::screen {

// Malformed input: bad JSON, wrong kind, version, codec or field form.
inline const base::Error ErrProto = base::Error::New("EPROTO");
// A length or a size over its limit.
inline const base::Error ErrMsgSize = base::Error::New("EMSGSIZE");
// An old grant, a repeated or old sequence number, a counter at its top.
inline const base::Error ErrStale = base::Error::New("ESTALE");
// Refused: not granted, not authorised, bad token.
inline const base::Error ErrAccess = base::Error::New("EACCES");
// A page request with a value out of range.
inline const base::Error ErrInval = base::Error::New("EINVAL");
inline const base::Error ErrBusy = base::Error::New("EBUSY");
inline const base::Error ErrAgain = base::Error::New("EAGAIN");
inline const base::Error ErrTimedOut = base::Error::New("ETIMEDOUT");
// The audit journal could not record a grant.
inline const base::Error ErrAuditUnavailable = base::Error::New("EIO: screen audit unavailable");

// Whether `r` is one of the 17 reason words of a published state.
bool KnownReason(std::string_view r);
// Whether `r` may end a grant: a known reason other than "active".
bool ValidRevocationReason(std::string_view r);

// An error carried through the worker pool, whose results cannot be bare
// errors.
struct Outcome {
  base::Error err;
};

// Largest JSON part of a record, and largest payload (one image).
inline constexpr size_t kMaxJSON = 4096;
inline constexpr size_t kMaxPayload = 2097152;

// A non-negative whole number carried as decimal text.
struct Counter {
  std::string text = "0";

  // The number, or ErrProto for a text that is not 1 to 20 digits without a
  // leading zero, or above 2^64-1.
  base::Result<uint64_t> Value() const;
  // The next counter, or ErrStale when this one is invalid or at 2^64-1.
  base::Result<Counter> Next() const;
  friend bool operator==(const Counter&, const Counter&) = default;
};

// A fresh id of n random bytes in unpadded URL-safe Base64.
std::string ID(size_t n);
// Whether `text` is exactly an id of n bytes in canonical form.
bool ValidID(std::string_view text, size_t n);

// The provider's process identity token: eight 32-bit words.
struct Peer {
  std::array<uint32_t, 8> Token{};
  // The 32 big-endian bytes in unpadded URL-safe Base64.
  std::string Encoded() const;
  friend bool operator==(const Peer&, const Peer&) = default;
};
// The token of `text`, or ErrAccess.
base::Result<Peer> ParsePeer(std::string_view text);

struct Binding {
  std::string Link;
  std::string Session;
  std::string Source;
  Counter GrantEpoch;
  Counter SourceEpoch;
  Counter ProtectionEpoch;

  bool Valid() const;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Limits {
  int64_t HeaderBytes = 4096;
  int64_t FrameBytes = 2097152;
  int64_t LongEdge = 2560;
  int64_t Pixels = 4000000;
  int64_t DefaultFps = 5;
  int64_t MaxFps = 10;
  int64_t BytesPerSecond = 8388608;

  bool Valid() const;
  friend bool operator==(const Limits&, const Limits&) = default;
};
inline Limits DefaultLimits() { return Limits{}; }

// JSON forms, keys in their fixed order.
std::string EncodeBinding(const Binding& b);
std::string EncodeLimits(const Limits& l);

// Strict JSON: at most `maxSize` bytes (ErrMsgSize), valid UTF-8, no value
// nested 9 deep, no repeated member name, nothing but white space after the
// value (each ErrProto). Gives the tree.
base::Result<json::Value> Strict(std::string_view data, size_t maxSize);

// Reads the members of one JSON object into a record, refusing any member
// the record does not have and any member of the wrong form. A null member
// leaves the output as it was.
class ObjectReader {
 public:
  // Fails unless `v` is an object whose member names are all in `allowed`.
  ObjectReader(const json::Value& v, std::initializer_list<std::string_view> allowed);
  void String(std::string_view key, std::string& out);
  void OptString(std::string_view key, std::optional<std::string>& out);
  void Counter(std::string_view key, screen::Counter& out);
  void Int(std::string_view key, int64_t& out);
  void Binding(std::string_view key, screen::Binding& out);
  void OptBinding(std::string_view key, std::optional<screen::Binding>& out);
  void Limits(std::string_view key, screen::Limits& out);
  void OptLimits(std::string_view key, std::optional<screen::Limits>& out);
  bool Has(std::string_view key) const;
  const json::Value* Find(std::string_view key) const;
  void Fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  const json::Value& v_;
  bool ok_ = true;
};

// Decoded from JSON strictly (unknown members refused).
base::Result<screen::Binding> DecodeBinding(const json::Value& v);
base::Result<screen::Limits> DecodeLimits(const json::Value& v);

// The frame record: the JSON part of a frame; its payload is one JPEG.
struct Frame {
  std::string Type;
  int64_t V = 0;
  screen::Binding Binding;
  Counter FrameSeq;
  Counter CapturedMonoMs;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Codec;
  std::string Launch;      // left out when empty
  std::string Connection;  // left out when empty
};
std::string EncodeFrame(const Frame& f);
// Strict decode of a frame's JSON (at most kMaxJSON bytes).
base::Result<Frame> DecodeFrame(std::string_view json);

// The frame check, in order: type, version and codec; binding shape;
// binding equals `current`; frameSeq above `last`; capturedMonoMs; limits;
// sizes; the payload is a baseline or progressive JPEG of the record's size.
base::Error CheckFrame(std::span<const uint8_t> payload, const Counter& last, const Frame& frame,
                       const screen::Binding& current, const screen::Limits& limits);

// The width and height a JPEG's frame header gives, for baseline (SOF0, and
// extended SOF1) and progressive (SOF2) images; ErrProto otherwise.
base::Result<std::pair<int64_t, int64_t>> JPEGSize(std::span<const uint8_t> data);

// The page's stop request: the OPEN payload of a "screen-stop" stream.
struct Stop {
  std::string Kind;
  int64_t V = 0;
  std::string Link;
  std::optional<std::string> Session;  // null allowed; the key must be present
};
base::Result<Stop> DecodeStop(std::string_view json);

// The length-prefixed record: 4-byte JSON length (1 to 4096), the JSON, a
// 4-byte payload length, the payload (at most kMaxPayload). ErrMsgSize
// before anything is written for a bad length.
base::Result<std::string> EncodeRecord(std::string_view json, std::span<const uint8_t> payload);
// Reads a big-endian 32-bit length.
uint32_t ReadLength(const uint8_t* p);

// A token bucket: `rate` takes a second after a burst of `rate`.
struct TokenBudget {
  std::optional<std::chrono::steady_clock::time_point> last;
  double tokens = 0;
  bool Take(std::chrono::steady_clock::time_point now, double rate);
};

// The screen entry of the capabilities command.
struct Features {
  int64_t V = 1;
  bool Available = false;
  std::string Transport;
  std::string Peer;
  std::vector<std::string> Lanes;
  std::vector<std::string> Kinds;
  std::string PageCap;
  std::vector<std::string> DynamicCaps;
  std::vector<std::string> Codecs;
  std::vector<std::string> Scopes;
  std::optional<screen::Limits> Limits;
};
std::string EncodeFeatures(const Features& f);
// What this build offers: no provider can be reached, so {"v":1,"available":false}.
Features Capabilities();

}  // namespace zelk::caps::screen
