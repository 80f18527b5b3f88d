#include "signal/loopback/tokens.h"

#include <algorithm>

#include "base/base64.h"
#include "base/random.h"

namespace zelk::signal::loopback {

const base::Error ErrTooManyTokens =
    base::Errorf("{} pairing URLs are still good; use one of them, or ask again once one has expired", Tokens::kMax);

namespace {

// Equal lengths and equal bytes, every byte looked at whatever differs.
bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

base::Result<std::string> Tokens::Mint(loop::TimePoint now) {
  auto bytes = base::RandomBytes(16);
  if (!bytes.ok()) return bytes.error();
  std::string token = base::Base64URLEncode(*bytes);
  base::MutexLock lock(mu_);
  if (live_.size() >= kMax) {
    std::erase_if(live_, [&](const auto& entry) { return entry.second < now; });
    if (live_.size() >= kMax) return ErrTooManyTokens;
  }
  live_[token] = now + kLife;
  return token;
}

bool Tokens::Burn(const std::string& token, loop::TimePoint now) {
  base::MutexLock lock(mu_);
  std::string match;
  bool found = false;
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->second < now) {
      it = live_.erase(it);
      continue;
    }
    // No early exit: every live token is compared.
    if (SameToken(it->first, token)) {
      match = it->first;
      found = true;
    }
    ++it;
  }
  if (!found) return false;
  live_.erase(match);
  burned_.insert(match);
  return true;
}

bool Tokens::Used(const std::string& token) {
  base::MutexLock lock(mu_);
  return burned_.count(token) > 0;
}

void Tokens::Forget(const std::string& token) {
  base::MutexLock lock(mu_);
  live_.erase(token);
  burned_.erase(token);
}

bool Tokens::Expire(const std::string& token) {
  // One step under the lock: a Burn between the look and the forgetting
  // would be forgotten as never spent.
  base::MutexLock lock(mu_);
  bool used = burned_.count(token) > 0;
  live_.erase(token);
  burned_.erase(token);
  return !used;
}

bool Limiter::Allow(loop::TimePoint now) {
  base::MutexLock lock(mu_);
  std::erase_if(times_, [&](loop::TimePoint t) { return now - t >= per_; });
  if (times_.size() >= max_) return false;
  times_.push_back(now);
  return true;
}

}  // namespace zelk::signal::loopback
