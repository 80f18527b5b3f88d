/*
 * Builds and checks link frames. Each frame is a type byte, then a four-byte big-endian stream id,
 * then the payload.
 */
#include "link/frame.h"

#include <cstring>
#include <string_view>

#include "link/errors.h"

namespace zelk::link {

std::vector<uint8_t> EncodeFrame(FrameType type, uint32_t id, std::span<const uint8_t> payload) {
  return EncodeFrame(type, id, payload, {});
}

// Two payload parts are copied straight into one buffer, so callers need not join them first. For
// example, id 0x01020304 is stored as bytes 1, 2, 3, 4 at offsets 1 to 4.
std::vector<uint8_t> EncodeFrame(FrameType type, uint32_t id, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out(kFrameHeaderSize + a.size() + b.size());
  out[0] = static_cast<uint8_t>(type);
  out[1] = static_cast<uint8_t>(id >> 24);
  out[2] = static_cast<uint8_t>(id >> 16);
  out[3] = static_cast<uint8_t>(id >> 8);
  out[4] = static_cast<uint8_t>(id);
  // The copy is skipped for an empty span, whose data pointer may be null.
  if (!a.empty()) std::memcpy(out.data() + kFrameHeaderSize, a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + kFrameHeaderSize + a.size(), b.data(), b.size());
  return out;
}

std::vector<uint8_t> EncodeFrame(FrameType type, uint32_t id, std::string_view payload) {
  return EncodeFrame(type, id,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

namespace {
base::Error malformed(std::string detail) {
  // Wrapping keeps base::Is matching ErrMalformedFrame while the text adds the detail.
  return base::WrapText(ErrMalformedFrame, ErrMalformedFrame.Text() + ": " + detail);
}
}  // namespace

base::Result<Frame> DecodeFrame(std::span<const uint8_t> bytes) {
  // Checks run in order: length, type from 1 to 6, nonzero id, then the payload rules for END and
  // CREDIT.
  if (bytes.size() < kFrameHeaderSize) return malformed(fmt::format("{} bytes", bytes.size()));
  if (bytes.size() > kMaxFrameSize) {
    return malformed(fmt::format("{} bytes is over the message size", bytes.size()));
  }
  uint8_t type = bytes[0];
  if (type == 0 || type > 6) return malformed(fmt::format("unknown type {}", type));
  uint32_t id =
      (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 8) | uint32_t{bytes[4]};
  if (id == 0) return malformed("stream id 0");
  auto payload = bytes.subspan(kFrameHeaderSize);
  auto ft = static_cast<FrameType>(type);
  if (ft == FrameType::kEnd && !payload.empty()) return malformed("END with a payload");
  // CREDIT must be exactly four bytes, the amount that CreditAmount reads.
  if (ft == FrameType::kCredit && payload.size() != 4) {
    return malformed(fmt::format("CREDIT of {} bytes", payload.size()));
  }
  // The payload is a view into the caller's bytes, so those bytes must outlive the Frame.
  return Frame{ft, id, payload};
}

// Expects the four-byte CREDIT payload that DecodeFrame enforces, read big-endian like the id.
uint32_t CreditAmount(std::span<const uint8_t> p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace zelk::link
