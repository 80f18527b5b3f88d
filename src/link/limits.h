// The link's limits in one place: what the wire allows, what this side
// holds for a peer and the bounds of screen mode. A full limit is a clean
// refusal or a protocol violation, never unbounded memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelk::link {

// The wire.

// Largest DATA payload; also the largest payload of any frame.
inline constexpr size_t kMaxPayload = 65536;
// Bytes of DATA one direction of a stream may have unreturned by CREDIT.
inline constexpr size_t kWindow = 262144;

// Links.

// How long the peer's HELLO may take after the own was sent.
inline constexpr std::chrono::milliseconds kHelloTimeout = std::chrono::seconds(10);
// Stream channels this side creates before new streams ride the control
// channel.
inline constexpr int kMaxChannels = 256;
// The process-wide budget streams reserve from unless a link names its own.
inline constexpr int64_t kDefaultAllocationBudget = int64_t{512} << 20;

// What a page can make this side hold.

// Received DATA payloads below this size are gathered into the tail chunk
// of a stream's receive buffer until it holds this many bytes.
inline constexpr size_t kCoalesceBelow = 16384;
// Frames a page may have this side hold, over all its channels, before its
// HELLO arrives, and what they may cost (payload plus kHeldFrameOverhead
// each). An honest page sends at most an OPEN and a RESET per channel then.
inline constexpr size_t kMaxHeldFrames = 1024;
inline constexpr size_t kMaxHeldBytes = size_t{16} << 20;
inline constexpr size_t kHeldFrameOverhead = 64;
// Runs of peer stream ids remembered above the lowest unused one: each gap
// a page leaves in its ids costs one.
inline constexpr size_t kMaxIDRuns = 16384;
// Streams open at once on one link, both sides together; a peer OPEN past it
// is refused with "EBUSY".
inline constexpr size_t kMaxStreams = 16384;
// After this many streams were open at once, memory goes back to the system
// once three quarters of them have ended.
inline constexpr size_t kTrimAfterStreams = 1024;

// Screen mode (the own HELLO carries a screen record).

inline constexpr std::chrono::milliseconds kScreenHelloTimeout = std::chrono::seconds(3);
inline constexpr int kScreenMaxChannels = 16;
// Largest HELLO taken from the peer.
inline constexpr size_t kScreenMaxHello = 65536;
// Frames held per channel before the HELLO, and peer ids remembered above
// the floor before new ones are refused.
inline constexpr size_t kScreenHeldPerChannel = 2;
inline constexpr size_t kScreenMaxRememberedIDs = 65536;

// The page's side is the one screen mode guards against; a page-role link
// holds the node to the same bounds with the numbers swapped.
struct ScreenBounds {
  int peerChannels, peerStreams, peerUnanswered;
  double peerOpenRate;  // per second
  int ownStreams, ownPending;
  double ownOpenRate;  // per second
};
inline constexpr ScreenBounds kNodeBounds{260, 256, 32, 512, 16, 8, 32};
inline constexpr ScreenBounds kPageBounds{16, 16, 8, 32, 256, 32, 512};

// Rates per second: incoming data channels, control frames (OPEN, OPENED,
// END, RESET) and CREDIT frames.
inline constexpr double kChannelRate = 512;
inline constexpr double kControlFrameRate = 1024;
inline constexpr double kCreditFrameRate = 8192;
// A peer stream channel no OPEN claims in this time is closed.
inline constexpr auto kIdleChannel = std::chrono::seconds(3);
// How long a peer stream may stay unanswered (screen kinds, others).
inline constexpr auto kScreenAnswerTime = std::chrono::seconds(3);
inline constexpr auto kAnswerTime = std::chrono::seconds(30);
// Refusals per second, in two seconds running and over kStormAge, that
// fail the link.
inline constexpr int kStormRefusals = 32;
inline constexpr auto kStormAge = std::chrono::seconds(2);
// Screen output waiting to be sent over every channel that carries it.
inline constexpr size_t kScreenBuffered = size_t{1} << 20;

}  // namespace zelk::link
