#include "rtc/sack_pacer.h"

namespace zelk::rtc::internal {
namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kNrSack = 16;
constexpr std::uint8_t kIData = 64;
constexpr std::uint8_t kForwardTsn = 192;
constexpr std::uint8_t kIForwardTsn = 194;
constexpr std::uint8_t kImmediateFlag = 0x08;  // on DATA: "SACK this at once"

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Read32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// RFC 1982 order of 32-bit sequence numbers.
bool SerialBefore(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

struct Shape {
  bool data = false;  // carries DATA or I-DATA
  // The lowest and highest TSN of its DATA or I-DATA chunks.
  std::uint32_t lowTsn = 0;
  std::uint32_t highTsn = 0;
  bool immediate = false;    // a SACK is wanted at once
  bool sack = false;         // carries a SACK of any kind
  bool loneSack = false;     // only one plain SACK, no gaps, no duplicates
  std::uint32_t window = 0;  // of the plain SACK, if one is there
};

// Walks the chunks; a malformed packet yields what was read before the
// fault (usrsctp itself drops it).
Shape Inspect(std::span<const std::uint8_t> packet) {
  Shape s;
  if (packet.size() < kCommonHeader) return s;
  std::size_t chunks = 0;
  std::size_t at = kCommonHeader;
  bool plain = false;
  while (at + 4 <= packet.size()) {
    const std::uint8_t* c = packet.data() + at;
    std::size_t length = Read16(c + 2);
    if (length < 4 || at + length > packet.size()) break;
    ++chunks;
    switch (c[0]) {
      case kData:
      case kIData: {
        if (length < 8) break;
        std::uint32_t tsn = Read32(c + 4);
        if (!s.data || SerialBefore(tsn, s.lowTsn)) s.lowTsn = tsn;
        if (!s.data || SerialBefore(s.highTsn, tsn)) s.highTsn = tsn;
        s.data = true;
        if (c[1] & kImmediateFlag) s.immediate = true;
        break;
      }
      case kSack:
        if (length < 16) break;
        s.sack = true;
        s.window = Read32(c + 8);
        plain = Read16(c + 12) == 0 && Read16(c + 14) == 0;
        break;
      case kNrSack:
        s.sack = true;
        break;
      case kForwardTsn:
      case kIForwardTsn:
        // The sender gave up on data: it waits for the SACK that moves on.
        s.immediate = true;
        break;
      default:
        break;
    }
    at += (length + 3) & ~std::size_t{3};
  }
  s.loneSack = chunks == 1 && plain;
  return s;
}

}  // namespace

bool CarriesData(std::span<const std::uint8_t> packet) { return Inspect(packet).data; }

void SackPacer::OnIncoming(std::span<const std::uint8_t> packet) {
  Shape s = Inspect(packet);
  if (!s.data && !s.immediate) return;
  base::MutexLock lock(mu_);
  if (s.data && dataSinceSack_ < kSackEvery) ++dataSinceSack_;
  if (s.immediate) immediate_ = true;
}

bool SackPacer::OnOutgoing(std::span<const std::uint8_t> packet, bool fromTimer) {
  Shape s = Inspect(packet);
  if (!s.sack) return true;
  base::MutexLock lock(mu_);
  bool due = fromTimer || immediate_ || !reported_ || dataSinceSack_ >= kSackEvery || !s.loneSack ||
             std::uint64_t{s.window} >= std::uint64_t{lastWindow_} + kWindowStep;
  if (!due) {
    if (!held_.empty()) ++replaced_;
    held_.assign(packet.begin(), packet.end());
    heldWindow_ = s.window;
    return false;
  }
  // This one reports everything the held one did, and more.
  if (!held_.empty()) {
    ++replaced_;
    held_.clear();
  }
  dataSinceSack_ = 0;
  immediate_ = false;
  reported_ = true;
  lastWindow_ = s.window;
  return true;
}

std::vector<std::uint8_t> SackPacer::TakeHeld() {
  base::MutexLock lock(mu_);
  std::vector<std::uint8_t> out;
  if (held_.empty()) return out;
  out.swap(held_);
  dataSinceSack_ = 0;
  lastWindow_ = heldWindow_;
  return out;
}

std::uint64_t SackPacer::replaced() const {
  base::MutexLock lock(mu_);
  return replaced_;
}

bool PacedOutput::Outgoing(std::span<const std::uint8_t> packet, bool fromTimer) {
  base::MutexLock lock(mu_);
  bool again = false;
  if (Shape s = Inspect(packet); s.data) {
    again = sentData_ && !SerialBefore(highestTsn_, s.lowTsn);
    if (!sentData_ || SerialBefore(highestTsn_, s.highTsn)) highestTsn_ = s.highTsn;
    sentData_ = true;
  }
  if (pacer_.OnOutgoing(packet, fromTimer)) SendLocked(packet);
  return again;
}

void PacedOutput::Tick() {
  base::MutexLock lock(mu_);
  std::vector<std::uint8_t> held = pacer_.TakeHeld();
  if (!held.empty()) SendLocked(held);
}

void PacedOutput::Cork() {
  base::MutexLock lock(mu_);
  ++corks_;
}

void PacedOutput::Uncork() {
  base::MutexLock lock(mu_);
  if (--corks_ == 0) FlushLocked();
}

void PacedOutput::SendLocked(std::span<const std::uint8_t> packet) {
  pending_.Add(packet);
  if (corks_ == 0 || pending_.count >= kCorkedMax) FlushLocked();
}

void PacedOutput::FlushLocked() {
  if (pending_.count == 0) return;
  send_(pending_);
  pending_.Clear();
}

}  // namespace zelk::rtc::internal
