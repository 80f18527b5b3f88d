// The binary frame every stream message travels in: a type byte, a
// big-endian 32-bit stream id and up to 65,536 bytes of payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "link/limits.h"

namespace zelk::link {

enum class FrameType : uint8_t {
  kOpen = 1,
  kOpened = 2,
  kData = 3,
  kEnd = 4,
  kReset = 5,
  kCredit = 6,
};

inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxPayload;

// A decoded frame. `payload` views the decoded bytes: it is valid only as long
// as they are.
struct Frame {
  FrameType type;
  uint32_t id;
  std::span<const uint8_t> payload;
};

// The wire form of one frame. Never fails: callers keep payloads within
// kMaxPayload.
std::vector<uint8_t> EncodeFrame(FrameType type, uint32_t id, std::span<const uint8_t> payload);
std::vector<uint8_t> EncodeFrame(FrameType type, uint32_t id, std::string_view payload);
// One frame whose payload is `a` followed by `b`, gathered without a copy of
// either first.
std::vector<uint8_t> EncodeFrame(FrameType type, uint32_t id, std::span<const uint8_t> a, std::span<const uint8_t> b);

// Checks, in order, the length, the size limit, the type, the id and the
// payload rules of END and CREDIT. Every error wraps ErrMalformedFrame.
base::Result<Frame> DecodeFrame(std::span<const uint8_t> bytes);

// The big-endian count carried by a CREDIT payload of 4 bytes.
uint32_t CreditAmount(std::span<const uint8_t> payload);

}  // namespace zelk::link
