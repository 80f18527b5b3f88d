// Lines a component logs, recorded from any thread, with waits for the ones
// a test expects.
//
//   testkit::LogLines logs;
//   Config{.Logf = logs.Func()};
//   EXPECT_TRUE(logs.WaitFor("linked"));
//
// Thread-safety: every operation is safe from any thread; the recorder must
// outlive whatever logs to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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

  void Add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // Add as a log function.
  std::function<void(const std::string&)> Func() {
    return [this](const std::string& line) { Add(line); };
  }

  // Waits until `n` lines contain `part`: false when they did not come
  // within `d` (the default wait when zero).
  bool WaitFor(const std::string& part, int n = 1, std::chrono::milliseconds d = std::chrono::milliseconds(0)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d.count() > 0 ? d : wait_, [&] { return CountLocked(part) >= n; });
  }
  // The lines that contain `part`.
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    return CountLocked(part);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line, each ending in a newline, for failure messages.
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  int CountLocked(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace zelk::testkit
