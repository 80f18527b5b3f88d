// The descriptors the program holds for its pages: the sockets of tcp, udp,
// ws and http streams, the connections of the DevTools relay and the
// kernel ingress, the socket pairs of SSH sessions, and the files and
// folders a shared folder keeps open past one call. Over every link and
// capability of the process they never take more than half of the
// process's descriptor limit, so that pages opening streams of every kind
// cannot leave the rest of the program (its links, its own files, the
// browsers it drives) without descriptors. Past that share a stream is
// refused with "EMFILE: too many open files".
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/result.h"
#include "link/link.h"

namespace zelk::link {

// "too many open files": the share is used up.
extern const base::Error ErrNoDescriptors;
// The reset reason of a stream refused descriptors of the share.
inline constexpr std::string_view kNoDescriptorsReason = "EMFILE: too many open files";

// Places in the share, given back when the slots go.
class DescriptorSlots {
 public:
  // `n` places at once, or ErrNoDescriptors when fewer are free.
  [[nodiscard]] static base::Result<DescriptorSlots> Take(std::size_t n = 1);

  DescriptorSlots() = default;
  DescriptorSlots(DescriptorSlots&& other) noexcept : held_(other.held_) { other.held_ = 0; }
  DescriptorSlots& operator=(DescriptorSlots&& other) noexcept;
  DescriptorSlots(const DescriptorSlots&) = delete;
  DescriptorSlots& operator=(const DescriptorSlots&) = delete;
  ~DescriptorSlots() { reset(); }

  void reset();
  [[nodiscard]] std::size_t size() const { return held_; }

 private:
  explicit DescriptorSlots(std::size_t held) : held_(held) {}
  std::size_t held_ = 0;
};

// The share now: half the soft limit on open descriptors, read each time.
[[nodiscard]] std::size_t DescriptorShare();
// Places taken now.
[[nodiscard]] std::size_t DescriptorsTaken();

// A handler that holds `n` places of the share for its whole run (the
// descriptors its stream keeps: one socket, a socket pair), or resets the
// stream with kNoDescriptorsReason without running.
[[nodiscard]] Handler HoldingDescriptors(Handler handler, std::size_t n = 1);

}  // namespace zelk::link
