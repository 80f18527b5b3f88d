// One-shot multicast DNS queries (RFC 6762 section 5.1) for the ".local"
// names that browsers put in their host candidates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace zelk::rtc::internal {

// A query for the A and AAAA records of `name`.
std::vector<std::uint8_t> BuildMdnsQuery(std::string_view name);

// The first A or AAAA address given for `name` in a response, as text.
std::optional<std::string> ParseMdnsAnswer(std::span<const std::uint8_t> packet, std::string_view name);

// Sends one query from an ephemeral port to `server` ("ip:port"; empty:
// 224.0.0.251:5353) and calls `done` on `context`'s thread with the address,
// or with an empty text after `timeout` or on any failure. Must be called
// on `context`'s thread.
void ResolveMdns(GMainContext* context, const std::string& server, const std::string& name,
                 std::chrono::milliseconds timeout, std::function<void(std::string)> done);

}  // namespace zelk::rtc::internal
