// The pairing URL cycle of a pairing session: a one-time URL minted at
// start, a new one on each request (Enter, or the dashboard), each token
// expired 10 minutes after it was minted, and a hint when no browser has
// reached the listener a while after the first URL.
//
// Only the latest URL's expiry is shown, and only when it was never used;
// earlier URLs stay good until used or expired. One timer serves every
// token: the tokens wait in the order they were minted, which is the order
// they expire in, so however often a user asks for a URL the cycle holds a
// token's name per URL and one waiting task. When the listener refuses to
// mint because too many URLs are still good, the request gets a line saying
// so and no earlier URL is withdrawn.
//
// Thread-safety: every method is safe from any thread. The timers are loop
// tasks that end with the cycle's context.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::cmd {

class PairingCycle : public std::enable_shared_from_this<PairingCycle> {
 public:
  static constexpr std::chrono::minutes kTokenLife{10};

  struct Config {
    // A new token; its URL; forgetting a token (true when never spent).
    std::function<base::Result<std::string>()> mint;
    std::function<base::Result<std::string>(const std::string& token)> url;
    std::function<bool(const std::string& token)> expire;
    // Whether a request has reached the listener yet.
    std::function<bool()> heard;
    std::function<void(const std::string&)> status;
    // Shows one pairing URL.
    std::function<void(const std::string& url)> show;
    // A dashboard shows the URL before its line; a terminal after it.
    bool sink = false;
    // What "wendle asks to link" names: this computer and its fingerprint.
    std::string host;
    std::string shortFingerprint;
    // Timers end with this context.
    base::Context ctx;
    std::shared_ptr<loop::Clock> clock;  // null: the steady clock
  };

  static std::shared_ptr<PairingCycle> New(Config cfg);

  // A new token and its URL; arms the token's expiry.
  base::Result<std::string> Mint();
  // Opens a pairing URL; `token` is the one it carries.
  using Opener = std::function<base::Error(const std::string& url, const std::string& token)>;
  // The first URL with its instructions; opens it with `open` when given;
  // arms the quiet hint after `quiet`.
  base::Error First(const Opener& open, std::chrono::nanoseconds quiet);
  // A new URL on request; false when none could be made (nothing shown).
  // Too many URLs still good is a refusal, not a failure: its line is shown
  // and the result is true, so that a later request may succeed.
  bool Renewed();
  // Renews the URL for every line read from `fd` (a line is at most 64 KiB)
  // until the end of input, a read error or a failed renewal; returns at
  // once for -1. The descriptor stays the caller's.
  static loop::Task<void> ReadLines(std::shared_ptr<PairingCycle> self, int fd);

 private:
  explicit PairingCycle(Config cfg) : cfg_(std::move(cfg)) {}
  struct Minted {
    std::string token, url;
  };
  base::Result<Minted> mint();
  // Expires the pending tokens as their times come; ends when none is left
  // (the next mint starts it again) or with the context.
  static loop::Task<void> expiries(std::shared_ptr<PairingCycle> self);
  static loop::Task<void> hintLater(std::shared_ptr<PairingCycle> self, std::chrono::nanoseconds quiet);

  Config cfg_;
  base::Mutex mu_;
  std::string token_ ZELK_GUARDED_BY(mu_);  // the latest
  struct Pending {
    loop::TimePoint at;
    std::string token;
  };
  std::deque<Pending> pending_ ZELK_GUARDED_BY(mu_);  // oldest first
  bool timing_ ZELK_GUARDED_BY(mu_) = false;          // expiries() runs
};

// What the quiet hint says.
extern const char kQuietHint[];

}  // namespace zelk::cmd
