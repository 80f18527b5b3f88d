// Lines a component logs, recorded from any thread, with waits for the ones
// a test expects.
//
//   testkit::LogLines logs;
//   Config{.Logf = logs.Func()};
//   EXPECT_TRUE(logs.WaitFor("linked"));
//
// Thread-safety: every operation is safe from any thread; functions from
// Func may outlive the recorder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::testkit {

class LogLines {
 public:
  // `wait` is how long WaitFor waits when not told.
  explicit LogLines(std::chrono::milliseconds wait = std::chrono::seconds(10)) : wait_(wait) {}
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  void Add(const std::string& line) { st_->Add(line); }
  // Add as a log function. It keeps the lines alive: tasks of the code
  // under test may still log after the test and its recorder are gone.
  std::function<void(const std::string&)> Func() {
    return [st = st_](const std::string& line) { st->Add(line); };
  }

  // Waits until `n` lines contain `part`: false when they did not come
  // within `d` (the default wait when zero).
  bool WaitFor(const std::string& part, int n = 1, std::chrono::milliseconds d = std::chrono::milliseconds(0)) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, d.count() > 0 ? d : wait_, [&] { return st_->CountLocked(part) >= n; });
  }
  // The lines that contain `part`.
  int Count(const std::string& part) {
    std::lock_guard lock(st_->mu);
    return st_->CountLocked(part);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(st_->mu);
    return st_->lines;
  }
  // Every line, each ending in a newline, for failure messages.
  std::string Dump() {
    std::lock_guard lock(st_->mu);
    std::string out;
    for (const auto& l : st_->lines) out += l + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard lock(st_->mu);
    st_->lines.clear();
  }

 private:
  struct State {
    void Add(const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
      cv.notify_all();
    }
    int CountLocked(const std::string& part) const {
      int n = 0;
      for (const auto& l : lines) n += l.find(part) != std::string::npos;
      return n;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };

  const std::chrono::milliseconds wait_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace zelk::testkit
