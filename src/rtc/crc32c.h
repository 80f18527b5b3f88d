// CRC-32C (Castagnoli), the checksum in every SCTP packet's common header.
//
// usrsctp leaves the checksum to its caller (its own is a table walk that
// costs a sender several percent of a core at link speed); this one uses the
// processor's CRC instruction where there is one.
//
// Thread-safety: the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace zelk::rtc::internal {

// The checksum of `packet` as an SCTP packet carries it (RFC 9260): stored
// as is, in host order, in the common header's checksum field, whose four
// bytes must be zero while it is computed.
[[nodiscard]] std::uint32_t SctpChecksum(std::span<const std::uint8_t> packet);

// The same computed without the processor's CRC instruction: what
// SctpChecksum does on processors that lack it.
[[nodiscard]] std::uint32_t PortableSctpChecksum(std::span<const std::uint8_t> packet);

}  // namespace zelk::rtc::internal
