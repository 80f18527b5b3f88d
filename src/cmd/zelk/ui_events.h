// The run's events on their way to the terminal UI, then the run's end: an
// ordered queue of at most kLimit waiting events between the run and the
// task that hands them to the UI program.
//
//   run's event pump:  co_await q->Room(); q->Push(e);   // waits, loses nothing
//   any other report:  q->Push(e);                       // never waits
//   the run's end:     q->End(err);                      // after its last event
//   forwarder:         while (auto next = co_await q->Next(stop)) ...
//   the UI has ended:  q->Close();
//
// A producer that can wait (a loop task outside any lock: the run's event
// pump, the pairing session's) awaits Room before each event, so a UI that
// draws slower than the run reports slows the run instead of losing
// events. Push never waits, for reports made where no wait is allowed (under
// the run's lock, on a node's task); those keep their order with the rest,
// and the queue stays bounded whatever such a producer does
// (flow::EventQueue): stream events pushed past kLimit are counted, per
// stream kind, and come out as events that carry their number, so the
// dashboard's counts stay exact; other events pushed past kLimit are held
// as the latest of each kind until the UI has caught up, the rest left out
// and counted in a status line, so the dashboard ends in the state the run
// reported. The run's end is never left out.
//
// Thread-safety: Push, End and Close from any thread; Room and Next are loop
// tasks, Next for one consumer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "flow/event.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::cmd {

class UIEvents {
 public:
  static constexpr std::size_t kLimit = 4096;

  explicit UIEvents(std::size_t limit = kLimit);
  UIEvents(const UIEvents&) = delete;
  UIEvents& operator=(const UIEvents&) = delete;

  // Queues `e`; dropped once the queue is closed or the run's end is in.
  void Push(flow::Event e);
  // Returns once fewer than kLimit events wait and none are being held, or
  // the queue is closed.
  loop::Task<void> Room();
  // The run's end, which Next gives after every event queued before it.
  void End(base::Error err);
  // The UI has ended: later events are dropped and every wait returns.
  void Close();

  struct Item {
    std::optional<flow::Event> event;  // else the run's end
    base::Error err;                   // the run's result, with the end
  };
  // The next event, then the run's end; nothing once the queue is closed or
  // `stop` is stopped.
  loop::Task<std::optional<Item>> Next(std::stop_token stop);

  std::size_t size() const { return q_.size(); }

 private:
  void WakeConsumer();
  bool HasRoom() const;
  std::function<std::optional<bool>()> RoomReady();
  std::function<std::optional<std::optional<Item>>()> NextReady(std::stop_token stop);

  const std::size_t limit_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<loop::Waker>> consumers_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<loop::Waker>> producers_ ZELK_GUARDED_BY(mu_);
  bool ended_ ZELK_GUARDED_BY(mu_) = false;
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
  base::Error err_ ZELK_GUARDED_BY(mu_);
  flow::EventQueue q_;
};

}  // namespace zelk::cmd
