// What a peer connection sends, seen through Settings::dropOutgoing: the
// largest datagram and the largest DTLS record in one since the last reset,
// and a datagram dropped on demand, as a lossy path would. For tests of the
// packet and datagram sizes a path gets.
//
// Thread-safe; the hook shares the record and may outlive this object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace zelk::rtc::testing {

class OutgoingSizes {
 public:
  // For Settings::dropOutgoing.
  std::function<bool(std::span<const std::uint8_t>)> Hook() const {
    return [s = state_](std::span<const std::uint8_t> datagram) { return s->See(datagram); };
  }

  // Of the datagrams carrying DTLS records: the largest, and the largest
  // record in one (header included).
  std::size_t largestDatagram() const { return state_->datagram.load(); }
  std::size_t largestRecord() const { return state_->record.load(); }
  void Reset() {
    state_->datagram = 0;
    state_->record = 0;
  }

  // The next DTLS datagram of more than `size` bytes is dropped.
  void DropNextAbove(std::size_t size) { state_->dropAbove = size; }
  int dropped() const { return state_->dropped.load(); }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;

  struct State {
    std::atomic<std::size_t> datagram{0};
    std::atomic<std::size_t> record{0};
    std::atomic<std::size_t> dropAbove{kNone};
    std::atomic<int> dropped{0};

    static void Raise(std::atomic<std::size_t>& to, std::size_t v) {
      std::size_t cur = to.load();
      while (v > cur && !to.compare_exchange_weak(cur, v)) {
      }
    }

    bool See(std::span<const std::uint8_t> d) {
      // DTLS records start with 20..63; STUN and the rest are not counted.
      if (d.empty() || d[0] < 20 || d[0] > 63) return false;
      std::size_t limit = dropAbove.load();
      if (limit != kNone && d.size() > limit && dropAbove.compare_exchange_strong(limit, kNone)) {
        ++dropped;
        return true;
      }
      Raise(datagram, d.size());
      // Records follow each other: a 13-byte header whose last two bytes
      // give the length of the body.
      for (std::size_t at = 0; at + 13 <= d.size();) {
        std::size_t size = 13 + (static_cast<std::size_t>(d[at + 11]) << 8 | d[at + 12]);
        Raise(record, size);
        at += size;
      }
      return false;
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelk::rtc::testing
