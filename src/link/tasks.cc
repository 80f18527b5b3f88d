/*
 * TaskGroup runs each function on a jthread of its own and keeps the threads in a list guarded by
 * mu_. After fn returns, the thread drops what fn captured and then sets its shared finished flag.
 * Spawn splices finished tasks out under the lock and joins them after releasing it, so joining
 * never holds mu_. JoinAll repeatedly swaps the whole list out and joins it, detaching the calling
 * thread's own task instead of joining it.
 */
#include "link/tasks.h"

#include <atomic>

namespace zelk::link {

void TaskGroup::reapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set only after fn has returned, so joining a task seen as finished does not wait
    // for its work.
    if (it->finished->load()) {
      auto next = std::next(it);
      // splice moves the list node, thread included, into out; next is saved first because it
      // would otherwise advance through out.
      out.splice(out.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

void TaskGroup::Spawn(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    reapLocked(finished);
    Task& t = tasks_.emplace_back();
    // The thread keeps its own reference to the flag, so it never touches its list entry, which
    // Spawn or JoinAll may splice away.
    t.thread = std::jthread([fn = std::move(fn), flag = t.finished]() mutable {
      fn();
      fn = nullptr;  // drop what the task captured before reporting the end
      flag->store(true);
    });
  }
  // These threads have already finished, so joining them outside the lock returns promptly.
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::JoinAll() {
  // Tasks being joined may spawn more, so the list is taken again until it is empty.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) {
      // Joining the current thread would throw std::system_error, so a task calling JoinAll
      // detaches itself.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
}

}  // namespace zelk::link
