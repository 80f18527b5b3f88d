// The first request head of a kernel ingress connection: finding its end,
// checking its request line and Host, and the page-side port its host names.
//
// Thread-safe (pure functions).
#ifndef ZELK_CAPS_KERNELIN_HEAD_H_
#define ZELK_CAPS_KERNELIN_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::caps::kernelin {

// The most bytes a head may have before its blank line.
inline constexpr size_t kMaxHead = 65536;

// Where the blank line "\r\n\r\n" starts in `buf`, searching from `from`
// (callers pass 3 bytes before the end of what they searched already, so a
// blank line split over two reads is found); nullopt when there is none.
std::optional<size_t> FindBlankLine(std::string_view buf, size_t from);

struct Head {
  std::string method;
  std::string host;
};

// Checks the bytes before the blank line: a request line "<token> <target>
// HTTP/1.0|HTTP/1.1" and exactly one Host line. Fails with
// "malformed request head".
base::Result<Head> ParseHead(std::string_view head);

// The page-side port named by `host` ("<port>.kernel.localhost", any case,
// optionally ":<listening port>" written exactly as the listening port in
// decimal); nullopt when the host is not served here.
std::optional<uint16_t> KernelPort(std::string_view host, uint16_t listening);

}  // namespace zelk::caps::kernelin

#endif  // ZELK_CAPS_KERNELIN_HEAD_H_
