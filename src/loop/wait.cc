/*
 * Hands a one-shot result from any thread to a coroutine suspended on the event loop. Wait stores
 * the task's handler and executor under mu_, and complete records the first result and posts the
 * stored handler to that executor. A result that arrives before Wait is kept and replayed once
 * Wait runs. WaitAny and Sleep each wait on one Waker.
 */
#include "loop/wait.h"

#include <list>
#include <functional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::loop {

template <class H>
struct Waker::ResumeImpl final : Waker::Resume {
  explicit ResumeImpl(H h) : handler(std::move(h)) {}
  void Run(int result) override {
    // The slot belongs to the task, which runs on this same strand: safe to
    // clear here, and nothing may cancel a wait that has ended.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(result);
  }
  H handler;
};

void Waker::complete(int result) {
  std::shared_ptr<Resume> r;
  Executor ex;
  {
    base::MutexLock lock(mu_);
    // Only the first result counts. optional tests presence, so kWoken (0) also counts as set.
    if (result_) return;
    result_ = result;
    if (!resume_) return;
    r = std::move(resume_);
    ex = ex_;
  }
  // Resumption is queued on the task's executor and never runs inside complete.
  boost::asio::post(ex, [r = std::move(r), result] { r->Run(result); });
}

Task<int> Waker::Wait(std::optional<TimePoint> deadline, std::shared_ptr<Clock> clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<boost::asio::steady_timer> timer;
  auto self = shared_from_this();
  int r = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(int)>(
      [&](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([self](boost::asio::cancellation_type) { self->complete(kCanceled); });
        }
        {
          base::UniqueLock lock(mu_);
          ex_ = ex;
          resume_ = std::make_unique<ResumeImpl<decltype(handler)>>(std::move(handler));
          // Wake came first, so drop the stored result and call complete again, now with resume_
          // set, so it posts at once. mu_ is released first because complete locks it.
          if (result_) {
            int ready = *result_;
            result_.reset();
            lock.unlock();
            complete(ready);
            return;
          }
        }
        // A clock whose WakeAt returns true takes the deadline. With no clock, or a false return,
        // an Asio timer completes with kDeadline.
        if (deadline && !(clock && clock->WakeAt(*deadline, self))) {
          timer.emplace(ex, *deadline);
          timer->async_wait([self](boost::system::error_code ec) {
            if (!ec) self->complete(kDeadline);
          });
        }
      },
      boost::asio::use_awaitable);
  // A cancelled timer's handler sees an error and skips complete.
  if (timer) timer->cancel();
  co_return r;
}

void WakeAll(std::vector<std::shared_ptr<Waker>>& wakers) {
  std::vector<std::shared_ptr<Waker>> all;
  // Swapped out first, so the caller's list is left empty whatever Wake does.
  all.swap(wakers);
  for (auto& w : all) w->Wake();
}

namespace {
int firstStopped(const std::vector<std::stop_token>& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].stop_requested()) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

Task<int> WaitAny(std::vector<std::stop_token> tokens, std::optional<TimePoint> deadline,
                  std::shared_ptr<Clock> clock) {
  // An already stopped token answers without suspending or registering callbacks.
  if (int i = firstStopped(tokens); i >= 0) co_return i;
  auto w = std::make_shared<Waker>();
  int r;
  {
    // Unregistered before returning; a callback running on another thread
    // at that moment only queues a wake-up, so the wait for it is short.
    std::list<std::stop_callback<std::function<void()>>> callbacks;
    for (const auto& t : tokens) callbacks.emplace_back(t, std::function<void()>([w] { w->Wake(); }));
    r = co_await w->Wait(deadline, std::move(clock));
  }
  if (r == kWoken) {
    // Only stop callbacks wake w, so rescan for the lowest stopped index; if none is stopped, the
    // result is kCanceled.
    int i = firstStopped(tokens);
    co_return i >= 0 ? i : kCanceled;
  }
  co_return r;
}

Task<bool> Sleep(Clock::duration d, std::stop_token stop, std::shared_ptr<Clock> clock) {
  std::vector<std::stop_token> tokens;
  tokens.push_back(std::move(stop));
  auto deadline = Now(clock) + d;
  int r = co_await WaitAny(std::move(tokens), deadline, std::move(clock));
  // Only a reached deadline counts as a finished sleep; a stop (index 0) or kCanceled gives false.
  co_return r == kDeadline;
}

}  // namespace zelk::loop
