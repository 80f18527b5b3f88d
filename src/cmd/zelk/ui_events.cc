/*
 * Implements the bounded queue between the run and the UI. Push and End record under mu_ and hand
 * events to flow::EventQueue, whose callback wakes a waiting Next. Room and Next park loop wakers
 * in producers_ and consumers_ through loop::WaitReady, whose condition closures run with mu_ held
 * and either give a result or return nullopt to keep waiting. A pop that leaves room wakes
 * producers; End wakes the consumer, and Close wakes both sides.
 */
#include "cmd/zelk/ui_events.h"

#include <utility>

#include "base/mutex.h"

namespace zelk::cmd {

// The queue calls WakeConsumer back, and WakeConsumer takes mu_.
UIEvents::UIEvents(std::size_t limit) : limit_(limit), q_([this] { WakeConsumer(); }, limit, limit) {}

bool UIEvents::HasRoom() const { return q_.size() < limit_ && !q_.Outrun(); }

void UIEvents::WakeConsumer() {
  base::MutexLock lock(mu_);
  loop::WakeAll(consumers_);
}

void UIEvents::Push(flow::Event e) {
  {
    base::MutexLock lock(mu_);
    if (closed_ || ended_) return;
  }
  // Outside mu_: the queue's notification takes it.
  q_.Push(std::move(e));
}

void UIEvents::End(base::Error err) {
  base::MutexLock lock(mu_);
  // The first End or a Close wins, so a later End never replaces err_.
  if (ended_ || closed_) return;
  ended_ = true;
  err_ = std::move(err);
  loop::WakeAll(consumers_);
}

void UIEvents::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  loop::WakeAll(consumers_);
  // Producers are woken too, since RoomReady counts a closed queue as room.
  loop::WakeAll(producers_);
}

// The waits' conditions; WaitReady calls them with mu_ held.
std::function<std::optional<bool>()> UIEvents::RoomReady() {
  return [this]() -> std::optional<bool> {
    mu_.AssertHeld();
    if (closed_ || HasRoom()) return true;
    return std::nullopt;
  };
}

loop::Task<void> UIEvents::Room() {
  auto ready = RoomReady();
  auto wait = loop::WaitReady<bool>(mu_, &producers_, std::stop_token{}, std::move(ready));
  (void)co_await std::move(wait);
}

std::function<std::optional<std::optional<UIEvents::Item>>()> UIEvents::NextReady(std::stop_token stop) {
  return [this, stop]() -> std::optional<std::optional<Item>> {
    mu_.AssertHeld();
    // An empty inner value makes Next give nothing, so stop or close wins over events still
    // queued.
    if (closed_ || stop.stop_requested()) return std::optional<Item>();
    if (std::optional<flow::Event> e = q_.TryPop()) {
      // Each pop that leaves room releases the producers waiting in Room.
      if (HasRoom()) loop::WakeAll(producers_);
      return std::optional<Item>(Item{.event = std::move(*e)});
    }
    // The end is reached only once TryPop finds nothing, so it comes after every queued event, and
    // again on each later call.
    if (ended_) return std::optional<Item>(Item{.err = err_});
    return std::nullopt;
  };
}

loop::Task<std::optional<UIEvents::Item>> UIEvents::Next(std::stop_token stop) {
  auto ready = NextReady(stop);
  auto wait = loop::WaitReady<std::optional<Item>>(mu_, &consumers_, stop, std::move(ready));
  std::optional<std::optional<Item>> next = co_await std::move(wait);
  // An empty wait result also gives nothing.
  if (!next) co_return std::nullopt;
  co_return std::move(*next);
}

}  // namespace zelk::cmd
