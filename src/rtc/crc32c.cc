/*
 * Computes the CRC-32C of an SCTP packet, with the SSE4.2 crc32 instruction on x86-64 processors
 * that have it and otherwise with a table-driven loop that takes eight bytes per step. Chosen
 * picks the routine once per process. Both entry points start from all ones and pass the result
 * through Finish, which inverts it and puts it in the byte order the header field stores.
 */
#include "rtc/crc32c.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace zelk::rtc::internal {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41, bits reversed

// Eight tables, so that the portable loop takes eight bytes a step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// Row 0 is the usual bytewise table; row k gives a byte's effect once k more bytes have followed
// it, so the eight-byte loop can look up each byte on its own and XOR the eight results.
constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

std::uint32_t ExtendPortable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n >= 8) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    // The words are read little-endian so that the first byte lines up with crc's low byte; it
    // then goes through row 7, as seven bytes follow it, and the last byte through row 0.
    lo ^= crc;
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
          kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^ kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// The target attribute allows the instruction in this function alone; it is only called after
// Chosen's runtime check.
__attribute__((target("sse4.2"))) std::uint32_t ExtendWithInstruction(std::uint32_t crc, const std::uint8_t* p,
                                                                        std::size_t n) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  crc = static_cast<std::uint32_t>(c);
  while (n-- > 0) crc = _mm_crc32_u8(crc, *p++);
  return crc;
}
#endif

using Extend = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

Extend Chosen() {
#if defined(__x86_64__)
  // A function-local static, so the CPU check runs once and its initialisation is thread-safe.
  static const Extend chosen = __builtin_cpu_supports("sse4.2") ? ExtendWithInstruction : ExtendPortable;
  return chosen;
#else
  return ExtendPortable;
#endif
}

// The finished value in the byte order the header field holds it in.
std::uint32_t Finish(std::uint32_t crc) {
  crc = ~crc;
  // On big-endian hosts the swap makes the four bytes in memory match those a little-endian host
  // stores.
  if constexpr (std::endian::native == std::endian::big) crc = __builtin_bswap32(crc);
  return crc;
}

}  // namespace

std::uint32_t SctpChecksum(std::span<const std::uint8_t> packet) {
  return Finish(Chosen()(0xFFFFFFFF, packet.data(), packet.size()));
}

std::uint32_t PortableSctpChecksum(std::span<const std::uint8_t> packet) {
  return Finish(ExtendPortable(0xFFFFFFFF, packet.data(), packet.size()));
}

}  // namespace zelk::rtc::internal
