// The process-wide usrsctp library: initialised once, its timers driven by a
// thread that runs while any association exists, and the table that maps
// the addresses usrsctp hands to its callbacks back to their owners.
//
// The timers tick every 10 ms while data comes and goes or waits for its
// acknowledgement, and twice a second once every association is quiet
// (more often only where a quarter of a heartbeat interval is shorter):
// only heartbeats are due then, and a linked but idle process should not
// wake a hundred times a second. Data either way brings the fine tick back
// at once.
#pragma once

#include <chrono>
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
  // Whether nothing waits to be sent or acknowledged, and no timer but
  // the heartbeat's needs to fire on time (the timer thread).
  virtual bool SctpQuiet() { return true; }
  // How often the association's heartbeats go out: a quiet runtime's timers
  // still tick often enough that none goes out much late.
  virtual std::chrono::milliseconds SctpHeartbeatInterval() { return std::chrono::milliseconds::max(); }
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

  // Data came in or goes out (any thread): the timers tick finely again.
  static void Stir();

  // Whether the caller is the thread that runs usrsctp's timers.
  [[nodiscard]] static bool OnTimerThread();

 private:
  SctpRuntime();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelk::rtc::internal
