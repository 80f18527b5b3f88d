// The DevTools guard's limits in one place: how much of what a page (or a
// browser it drives) makes the guard keep, how deep the guard reads, and how
// long it waits. A full limit fails closed: the guard refuses, forgets the
// oldest, or counts everything as protected, never grows without bound.
// The relay's own limits (message sizes, parked commands) are in relay.h,
// browser_conn.h and debugger_relay.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelk::caps::cdp {

// Targets, sessions and own commands.

// Destroyed targets kept as tombstones, so a late event still finds its verdict.
inline constexpr std::size_t kMaxTombstones = 4096;
// Sessions remembered as refused after their target became protected.
inline constexpr std::size_t kMaxRefused = 4096;
// Sessions remembered as forgotten, so a late command on one is refused, not held.
inline constexpr std::size_t kMaxGone = 4096;
// Own commands given up on, whose late answers are dropped, and for how long.
inline constexpr std::size_t kMaxRetired = 4096;
inline constexpr std::chrono::seconds kRetiredFor{60};
// Child frames whose protected document load was failed; past it one goes unrecorded.
inline constexpr std::size_t kMaxBlockedChildren = 65536;
// Service-worker ids of protected origins; past it every id counts as protected.
inline constexpr std::size_t kMaxSwProtected = 65536;
// Sessions on which commands may wait unannounced at once; as many as the relay parks.
inline constexpr std::size_t kMaxUnknownSessions = 4096;

// Navigation guards.

// Main-frame navigations tracked per target; past it the guard is unsure.
inline constexpr std::size_t kMaxLoaders = 64;
// Failed protected URLs a target's error page may repeat, newest kept.
inline constexpr std::size_t kMaxFailedURLs = 16;
// How long commands wait behind a documents-only target's frame re-read.
inline constexpr std::chrono::seconds kFramesGateFor{10};
// When an unfinished navigation guard or unresolved session fails: no
// progress for kGuardIdle, or not ready after kGuardLimit (the environment
// may only lower them).
inline constexpr std::chrono::milliseconds kGuardIdle{30000};
inline constexpr std::chrono::milliseconds kGuardLimit{300000};
// A guard set-up step slower than this is logged.
inline constexpr std::chrono::seconds kSlowGuardStep{2};

// Frames and execution worlds.

// Execution contexts tracked per target, and frames per page; past it newer
// ones count as hidden.
inline constexpr std::size_t kMaxWorlds = 4096;
// Frame-tree reads of one page when an iframe's owner stays unknown.
inline constexpr int kMaxFrameProbes = 2;

// Network evidence.

// Requests marked protected over all sessions; past it a session counts every request as marked.
inline constexpr std::size_t kMaxMarked = 65536;
// Paused requests remembered as handed to the page.
inline constexpr std::size_t kMaxHanded = 16384;
// Extra-info events held until their request is classified.
inline constexpr std::size_t kMaxHeldExtras = 4096;
// Requests whose seen level is remembered.
inline constexpr std::size_t kMaxSeen = 16384;
// Response-body answers held until their request is seen far enough.
inline constexpr std::size_t kMaxHeldAnswers = 256;
// Stream handles handed to the page, oldest forgotten first.
inline constexpr std::size_t kMaxStreams = 4096;
// Client-issued requests followed, and pause-to-request links kept.
inline constexpr std::size_t kMaxClientRequests = 65536;
inline constexpr std::size_t kMaxPauseLinks = 65536;
// Requests from extension worlds per target; past it every request there is one.
inline constexpr std::size_t kMaxWorldRequests = 65536;
// Requests the navigation guards reported, oldest forgotten first.
inline constexpr std::size_t kMaxNavSeen = 65536;
// Paused requests held until the navigation guard reports them.
inline constexpr std::size_t kMaxHeldPauses = 4096;

// Asset taint.

// Keys per asset, tainted or clean set; past it the set holds (or vouches for) nothing surely.
inline constexpr std::size_t kMaxAssetKeys = 65536;
// Newest URLs kept of one redirect chain.
inline constexpr std::size_t kMaxChainURLs = 32;
// Canonical URLs longer than this are filed by digest, so a page cannot make the guard keep long ones.
inline constexpr std::size_t kMaxKeptURL = 256;

// The debugger gate.

// The largest and default budget of held debugger data per guard.
inline constexpr std::int64_t kDebuggerBudget = std::int64_t{64} << 20;
// The largest script-parsed or paused event that is held.
inline constexpr std::size_t kMaxDebuggerEvent = 1 << 20;
// Script infos per debugger state; the next script makes the state full.
inline constexpr std::size_t kMaxDebuggerScripts = 4096;
// Breakpoint ids kept per state; past it a breakpoint cannot be removed.
inline constexpr std::size_t kMaxDebuggerBreakpoints = 4096;
// A pause never outlives this, counted from the moment it is made.
inline constexpr std::chrono::seconds kDebuggerPauseLife{5};

// How deep the guard reads.

// Nesting of an event the guard inspects; anything deeper counts as protected.
inline constexpr int kEventDepthLimit = 24;
// Nesting of a command's parameters the scan checks; anything deeper is refused.
inline constexpr int kMaxScanDepth = 24;
// Nesting at which execution-context ids are checked for their spelling, as deep as the world scan.
inline constexpr int kMaxIdDepth = 24;
// The browser stops reading at about 300 levels; a command nested deeper would never be answered.
inline constexpr std::size_t kBrowserMaxDepth = 300;

// The scrubber: a string whose URLs cannot all be checked within these is blanked.

// URL checks per string.
inline constexpr std::size_t kScrubMaxChecks = 64;
// Bytes of checked text per string.
inline constexpr std::size_t kScrubMaxCheckedBytes = 65536;
// Length of one authority.
inline constexpr std::size_t kScrubMaxAuthority = 4096;
// Forms of one text: the text and five percent-decoded layers.
inline constexpr int kScrubMaxForms = 6;
// Authorities remembered per string, checked once each.
inline constexpr std::size_t kScrubCacheSize = 64;

}  // namespace zelk::caps::cdp
