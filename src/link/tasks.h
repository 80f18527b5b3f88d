// Owner of a link's tasks: each task is a thread that the group joins.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk::link {

// Thread-safety: Spawn and JoinAll may be called from any thread, also from a
// task of the group.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  // Runs fn on a thread of its own. Finished threads are joined on the way.
  void Spawn(std::function<void()> fn);

  // Joins every task. A task that calls it (directly or by dropping the last
  // owner of the group) cannot join itself: it is let go and ends on its own.
  void JoinAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };
  void reapLocked(std::list<Task>& out);

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace zelk::link
