// The link's limits in one place: what the wire allows, what this side
// holds for a peer and the bounds of screen mode. A full limit is a clean
// refusal or a protocol violation, never unbounded memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::link {

// Received DATA payloads below this size are gathered into the tail chunk
// of a stream's receive buffer until it holds this many bytes.
inline constexpr size_t kCoalesceBelow = 16384;

// Frames a page may have this side hold, over all its channels, before its
// HELLO arrives, and what they may cost (payload plus kHeldFrameOverhead
// each). An honest page sends at most an OPEN and a RESET per channel then.
inline constexpr size_t kMaxHeldFrames = 1024;
inline constexpr size_t kMaxHeldBytes = size_t{16} << 20;
inline constexpr size_t kHeldFrameOverhead = 64;

// Screen mode: frames held per channel before the HELLO, and peer ids
// remembered above the floor before new ones are refused.
inline constexpr size_t kScreenHeldPerChannel = 2;
inline constexpr size_t kScreenMaxRememberedIDs = 65536;

// Runs of peer stream ids remembered above the lowest unused one: each gap
// a page leaves in its ids costs one.
inline constexpr size_t kMaxIDRuns = 16384;

}  // namespace zelk::link
