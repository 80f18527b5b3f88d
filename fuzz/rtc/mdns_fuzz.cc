// Reads arbitrary bytes as a multicast DNS response: never a crash or a
// hang, whatever the names and compression pointers hold.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zelk::rtc::internal::ParseMdnsAnswer(std::span<const std::uint8_t>(data, size), "peer.local");
  return 0;
}
