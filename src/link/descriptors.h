// The descriptors the program holds for its pages: the sockets of tcp, udp,
// ws and http streams, the connections of the DevTools relay and the
// kernel ingress, the socket pairs of SSH sessions, and the files and
// folders a shared folder keeps open past one call.
//
// Each link takes them from a share of its own, so that a page that uses
// its share up (with udp sockets, say) is refused with "EMFILE: too many
// open files" while every other link keeps its streams, folders and
// sessions. All shares together take at most the pages' pool, which leaves
// the program a reserve no page can reach: its control socket and
// listeners, its DevTools connections, the sockets of new links, its own
// files. Read from the soft limit on open descriptors each time:
//
//   the reserve      half the limit, and never less than kDescriptorReserve
//   the pages' pool  the limit less the reserve
//   a link's share   half the pool: a page that uses its share up leaves
//                    the other links the other half
//
// Thread-safety: safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "link/link.h"

namespace zelk::link {

// "too many open files": a share or the pool is used up.
extern const base::Error ErrNoDescriptors;
// The reset reason of a stream refused descriptors.
inline constexpr std::string_view kNoDescriptorsReason = "EMFILE: too many open files";

// The least the program keeps for itself, however low the limit.
inline constexpr std::size_t kDescriptorReserve = 256;
// A link's share is the pool divided by this.
inline constexpr std::size_t kLinkShares = 2;

class DescriptorSlots;

// One link's share (or that of another holder of descriptors for pages,
// such as the kernel ingress's local clients). Slots taken from it keep it
// alive, so they may outlive the link.
class DescriptorShare : public std::enable_shared_from_this<DescriptorShare> {
 public:
  [[nodiscard]] static std::shared_ptr<DescriptorShare> New();

  // `n` places at once, from this share and the pool together, or
  // ErrNoDescriptors when either has fewer free.
  [[nodiscard]] base::Result<DescriptorSlots> Take(std::size_t n = 1);
  // Places taken from this share now.
  [[nodiscard]] std::size_t Taken() const { return taken_.load(); }

 private:
  friend class DescriptorSlots;
  struct Key {};

 public:
  explicit DescriptorShare(Key) {}

 private:
  void giveBack(std::size_t n);
  std::atomic<std::size_t> taken_{0};
};

// Places in a share, given back when the slots go.
class DescriptorSlots {
 public:
  DescriptorSlots() = default;
  DescriptorSlots(DescriptorSlots&& other) noexcept;
  DescriptorSlots& operator=(DescriptorSlots&& other) noexcept;
  DescriptorSlots(const DescriptorSlots&) = delete;
  DescriptorSlots& operator=(const DescriptorSlots&) = delete;
  ~DescriptorSlots() { reset(); }

  void reset();
  [[nodiscard]] std::size_t size() const { return held_; }

 private:
  friend class DescriptorShare;
  DescriptorSlots(std::shared_ptr<DescriptorShare> share, std::size_t held) : share_(std::move(share)), held_(held) {}
  std::shared_ptr<DescriptorShare> share_;
  std::size_t held_ = 0;
};

// What the program keeps now, what all pages together may take, and what
// one share may take (see above).
[[nodiscard]] std::size_t DescriptorReserve();
[[nodiscard]] std::size_t DescriptorPool();
[[nodiscard]] std::size_t LinkDescriptorShare();
// Places taken from the pool now, over all shares.
[[nodiscard]] std::size_t DescriptorsTaken();

// The share of `link` (Link::Descriptors); for a link already gone (null),
// a share of its own, which the pool still bounds.
[[nodiscard]] std::shared_ptr<DescriptorShare> DescriptorsOf(const std::shared_ptr<Link>& link);
// The share of the link carrying `stream`.
[[nodiscard]] std::shared_ptr<DescriptorShare> DescriptorsOf(const Stream& stream);

// A handler that holds `n` places of its link's share for its whole run
// (the descriptors its stream keeps: one socket, a socket pair), or resets
// the stream with kNoDescriptorsReason without running.
[[nodiscard]] Handler HoldingDescriptors(Handler handler, std::size_t n = 1);

}  // namespace zelk::link
