// One-time pairing tokens and the limit on pairing attempts.
//
// A token is what a pairing URL carries: 16 random bytes in unpadded
// URL-safe Base64 (22 characters), good for one pairing within 10 minutes
// of being minted. Times are loop::Clock Now() readings the caller takes.
// Spending compares every live token in constant time, so
// the time a wrong guess takes tells nothing about the right ones.
//
// Thread-safety: every operation of both classes is safe from any thread;
// each has its own lock and neither calls the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "loop/clock.h"
#include "base/thread_annotations.h"

namespace zelk::signal::loopback {

// "<kMax> pairing URLs are still good; use one of them, or ask again once
// one has expired"
extern const base::Error ErrTooManyTokens;

class Tokens {
 public:
  static constexpr std::chrono::seconds kLife{600};
  // Live tokens (minted, neither spent nor past their life) kept at most.
  // Minting past it is refused (ErrTooManyTokens): every URL handed out
  // stays good for its whole life, and a user who keeps asking for new ones
  // cannot grow the store.
  static constexpr std::size_t kMax = 256;

  // A new token, live until `now` + kLife; ErrTooManyTokens when kMax are
  // live.
  base::Result<std::string> Mint(loop::TimePoint now);
  // Spends `token`: true when it was live; expired tokens met on the way are
  // dropped.
  bool Burn(const std::string& token, loop::TimePoint now);
  // Whether `token` was spent.
  bool Used(const std::string& token);
  // Forgets `token`, spent or not.
  void Forget(const std::string& token);
  // Used, then Forget: true when the token was never spent.
  bool Expire(const std::string& token);

 private:
  base::Mutex mu_;
  std::map<std::string, loop::TimePoint> live_ ZELK_GUARDED_BY(mu_);
  std::set<std::string> burned_ ZELK_GUARDED_BY(mu_);
};

// A sliding window: at most `max` admissions within any `per`.
class Limiter {
 public:
  Limiter(std::size_t max, std::chrono::nanoseconds per) : max_(max), per_(per) {}
  // Takes one admission for `now`; a refused attempt is not recorded.
  bool Allow(loop::TimePoint now);

 private:
  base::Mutex mu_;
  std::deque<loop::TimePoint> times_ ZELK_GUARDED_BY(mu_);
  const std::size_t max_;
  const std::chrono::nanoseconds per_;
};

}  // namespace zelk::signal::loopback
