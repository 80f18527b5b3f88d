// How beacons leave the process: a Transport posts each one on a task of its
// own, so no caller waits for the network, and counts the beacons in flight
// so that the end of the program can wait for them a little.
//
// Thread-safety: InFlight and HTTPTransport::Send are safe from any thread;
// an HTTPTransport's fields are set before it is shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "ostrel/event.h"

namespace zelk::ostrel {

// The number of beacons still being posted.
class InFlight {
 public:
  void Add();
  void Done();
  std::size_t Count() const;
  // Blocks the calling thread (never a loop thread) until the count is zero
  // or `limit` has passed on `clock` (null: the steady clock); true when it
  // reached zero.
  bool WaitIdle(loop::Clock::duration limit, const std::shared_ptr<loop::Clock>& clock = nullptr) const;

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::size_t n_ ZELK_GUARDED_BY(mu_) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Hands one beacon over; never blocks and never fails (a beacon that
  // cannot go is dropped). When `inFlight` is given it counts the beacon
  // from before this returns until its post has ended, whatever happened.
  virtual void Send(const Event& event, const std::string& baseURL, const std::shared_ptr<InFlight>& inFlight) = 0;
};

// Posts beacons over HTTP(S) with libcurl on the event loop, server
// certificates verified. Answers are not read and nothing is retried.
class HTTPTransport : public Transport {
 public:
  // Time limit of one post; 10 s when zero or less.
  std::chrono::milliseconds Timeout{0};
  // Told what each post does ("ostrel beacon -> ...", "... error: ...",
  // "... <- ... status=..."); none when empty.
  std::function<void(const std::string&)> Debug;
  // PEM roots to trust instead of the system's; empty for the system's.
  std::string CAPem;

  void Send(const Event& event, const std::string& baseURL, const std::shared_ptr<InFlight>& inFlight) override;
};

// The default transport: 10 s posts, and with `debug` the lines written to
// standard error (from the worker pool, never from the loop).
[[nodiscard]] std::shared_ptr<HTTPTransport> NewHTTPTransport(bool debug);

// Where a beacon of `weight` goes: ".rum/<weight>" resolved against
// `baseURL` as a relative reference ("https://c.example/" gives
// "https://c.example/.rum/100"; a base without a final "/" loses its last
// path segment). Fails when the base is not a URL.
[[nodiscard]] base::Result<std::string> BuildBeaconURL(const std::string& baseURL, std::int64_t weight);

}  // namespace zelk::ostrel
