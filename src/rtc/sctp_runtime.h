// The process-wide usrsctp library: initialised once, its timers driven by a
// thread that runs while any association exists, and the table that maps
// the addresses usrsctp hands to its callbacks back to their owners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct socket;

namespace zelk::rtc::internal {

class SctpEndpoint {
 public:
  virtual ~SctpEndpoint() = default;
  // An SCTP packet to send (called by usrsctp on any thread, its locks held).
  virtual void SctpOutput(const void* data, std::size_t length) = 0;
  // The socket became readable or writable (any thread).
  virtual void SctpUpcall() = 0;
  // After each round of usrsctp's timers (the timer thread).
  virtual void SctpTick() {}
};

// Holds the library and its timer thread while alive.
class SctpRuntime {
 public:
  static std::shared_ptr<SctpRuntime> Acquire();
  ~SctpRuntime();

  // The address usrsctp knows `endpoint` by.
  std::uintptr_t Register(std::weak_ptr<SctpEndpoint> endpoint);
  void Unregister(std::uintptr_t id);

  static void Upcall(struct ::socket* sock, void* arg, int flags);

  // Whether the caller is the thread that runs usrsctp's timers.
  [[nodiscard]] static bool OnTimerThread();

 private:
  SctpRuntime();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelk::rtc::internal
