#include "link/descriptors.h"

#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <utility>

#include "link/stream.h"

namespace zelk::link {
namespace {

std::atomic<std::size_t> taken{0};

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

std::size_t DescriptorShare() {
  struct rlimit lim {};
  // The program raises the limit at start, and it may be changed later.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(lim.rlim_cur / 2);
}

std::size_t DescriptorsTaken() { return taken.load(); }

base::Result<DescriptorSlots> DescriptorSlots::Take(std::size_t n) {
  const std::size_t share = DescriptorShare();
  std::size_t now = taken.load();
  do {
    if (n > share || now > share - n) return ErrNoDescriptors;
  } while (!taken.compare_exchange_weak(now, now + n));
  return DescriptorSlots(n);
}

DescriptorSlots& DescriptorSlots::operator=(DescriptorSlots&& other) noexcept {
  if (this != &other) {
    reset();
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

void DescriptorSlots::reset() {
  if (held_ != 0) taken.fetch_sub(held_);
  held_ = 0;
}

Handler HoldingDescriptors(Handler handler, std::size_t n) {
  return [handler = std::move(handler), n](base::Context ctx, std::shared_ptr<Stream> stream) -> loop::Task<void> {
    auto slots = DescriptorSlots::Take(n);
    if (!slots.ok()) {
      (void)stream->Reset(std::string(kNoDescriptorsReason));
      return Refused();
    }
    return Holding(handler, std::move(*slots), std::move(ctx), std::move(stream));
  };
}

}  // namespace zelk::link
