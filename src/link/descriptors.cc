#include "link/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "link/stream.h"

namespace zelk::link {
namespace {

// Places taken over all shares.
std::atomic<std::size_t> pooled{0};

// Takes `n` of `counter`'s places below `limit`, whole or not at all.
bool takeBelow(std::atomic<std::size_t>& counter, std::size_t n, std::size_t limit) {
  std::size_t now = counter.load();
  do {
    if (n > limit || now > limit - n) return false;
  } while (!counter.compare_exchange_weak(now, now + n));
  return true;
}

std::size_t limitNow() {
  struct rlimit lim {};
  // The program raises the limit at start, and it may be changed later.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 21;
  return static_cast<std::size_t>(lim.rlim_cur);
}

// What the program keeps of `limit`.
std::size_t reserveOf(std::size_t limit) { return std::max(limit / 2, kDescriptorReserve); }

// Holds the slots for the handler's run; made in a plain function so the
// coroutine keeps only its parameters (see loop/task.h).
loop::Task<void> Holding(Handler handler, DescriptorSlots slots, base::Context ctx, std::shared_ptr<Stream> stream) {
  auto run = handler(std::move(ctx), std::move(stream));  // named first: see loop/task.h
  co_await std::move(run);
  slots.reset();
}

loop::Task<void> Refused() { co_return; }

}  // namespace

const base::Error ErrNoDescriptors = base::Error::New("too many open files");

std::size_t DescriptorReserve() { return reserveOf(limitNow()); }

std::size_t DescriptorPool() {
  const std::size_t limit = limitNow();
  return limit - std::min(limit, reserveOf(limit));
}

std::size_t LinkDescriptorShare() { return DescriptorPool() / kLinkShares; }

std::size_t DescriptorsTaken() { return pooled.load(); }

std::shared_ptr<DescriptorShare> DescriptorShare::New() { return std::make_shared<DescriptorShare>(Key{}); }

base::Result<DescriptorSlots> DescriptorShare::Take(std::size_t n) {
  const std::size_t pool = DescriptorPool();
  if (!takeBelow(taken_, n, pool / kLinkShares)) return ErrNoDescriptors;
  if (!takeBelow(pooled, n, pool)) {
    taken_.fetch_sub(n);
    return ErrNoDescriptors;
  }
  return DescriptorSlots(shared_from_this(), n);
}

void DescriptorShare::giveBack(std::size_t n) {
  pooled.fetch_sub(n);
  taken_.fetch_sub(n);
}

DescriptorSlots::DescriptorSlots(DescriptorSlots&& other) noexcept
    : share_(std::move(other.share_)), held_(std::exchange(other.held_, 0)) {}

DescriptorSlots& DescriptorSlots::operator=(DescriptorSlots&& other) noexcept {
  if (this != &other) {
    reset();
    share_ = std::move(other.share_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

void DescriptorSlots::reset() {
  if (held_ != 0 && share_) share_->giveBack(held_);
  held_ = 0;
  share_.reset();
}

std::shared_ptr<DescriptorShare> DescriptorsOf(const std::shared_ptr<Link>& link) {
  return link ? link->Descriptors() : DescriptorShare::New();
}

std::shared_ptr<DescriptorShare> DescriptorsOf(const Stream& stream) { return DescriptorsOf(stream.Link()); }

Handler HoldingDescriptors(Handler handler, std::size_t n) {
  return [handler = std::move(handler), n](base::Context ctx, std::shared_ptr<Stream> stream) -> loop::Task<void> {
    auto slots = DescriptorsOf(*stream)->Take(n);
    if (!slots.ok()) {
      (void)stream->Reset(std::string(kNoDescriptorsReason));
      return Refused();
    }
    return Holding(handler, std::move(*slots), std::move(ctx), std::move(stream));
  };
}

}  // namespace zelk::link
