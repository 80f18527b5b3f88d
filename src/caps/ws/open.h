// The "ws" stream's records: the OPEN payload, the message and close
// records both directions carry after OPENED, and the names shown in logs.
//
// Thread-safe (pure functions).
#ifndef ZELK_CAPS_WS_OPEN_H_
#define ZELK_CAPS_WS_OPEN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "url/url.h"

namespace zelk::caps::ws {

// Record types.
inline constexpr uint8_t kText = 1;
inline constexpr uint8_t kBinary = 2;
inline constexpr uint8_t kClose = 8;
// A record's header: its type and a 4-byte big-endian length.
inline constexpr size_t kRecordHeader = 5;
// The largest message either direction carries.
inline constexpr uint32_t kMaxMessage = 64u << 20;
// The largest close payload (a control frame's).
inline constexpr size_t kMaxClosePayload = 125;
// The longest close reason that fits beside its code.
inline constexpr size_t kMaxCloseReason = 123;
// The "no status" code: sent as an empty close payload.
inline constexpr uint16_t kNoStatus = 1005;

// A header for the handshake request: canonical name, ISO-8859-1 value.
using Header = std::pair<std::string, std::string>;

struct Open {
  url::Url url;  // ws or wss, without its fragment
  std::vector<std::string> protocols;
  std::vector<Header> headers;
};

// The OPEN payload checked and turned into what the handshake sends; the
// error's text is what follows "EPROTO: " in the reset.
base::Result<Open> ParseOpen(std::string_view payload);

// One record.
std::string Record(uint8_t type, std::string_view payload);
// Empty for kNoStatus; else the code and the reason cut to 123 bytes.
std::string ClosePayload(uint16_t code, std::string_view reason);
std::string CloseRecord(uint16_t code, std::string_view reason);

struct Close {
  uint16_t code = kNoStatus;
  std::string reason;
};
// A close payload from the page; nullopt when it may not be sent.
std::optional<Close> ParseClose(std::string_view payload);
// 1000-1003, 1007-1014 and 3000-4999.
bool SendableCode(int code);
// `text` cut to its longest prefix of at most n bytes that is valid UTF-8.
std::string Truncate(std::string_view text, size_t n);
bool ValidUTF8(std::string_view text);
// scheme://host[:port]/path, as log lines show a URL.
std::string Name(const url::Url& u);

}  // namespace zelk::caps::ws

#endif  // ZELK_CAPS_WS_OPEN_H_
