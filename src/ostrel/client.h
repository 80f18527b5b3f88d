// ostrel: the telemetry client. A client draws once per process whether its
// session is sampled, numbers and times its events, and hands each one to
// its transport; the first event of a sampled session is always "top".
//
//   auto client = ostrel::Configure({.appID = "zelk-cli", .collectBaseURL = url});
//   client->Sample("enter", "browsers", "");
//   client->ReportError("update", err);   // text stripped of URLs and paths
//   client->Flush(std::chrono::seconds(2));
//
// Nothing is stored or retried, and no failure reaches the caller.
//
// Thread-safety: every operation of Client is safe from any thread; Sample
// decides and hands over under the client's lock, so "top" is always sent
// first. Flush blocks the calling thread (never a loop thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "ostrel/transport.h"

namespace zelk::ostrel {

// The collector used when none is given.
inline constexpr std::string_view kDefaultCollectBaseURL = "https://telemetry.ondrax.dev/";

// Variables read instead of the process environment.
using Env = std::map<std::string, std::string, std::less<>>;

// A uniform number in [0, 1).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double Float64() = 0;
};

// 53 bits of the process's general-purpose generator scaled by 2^-53.
std::shared_ptr<RandomSource> SystemRandomSource();

struct Session {
  std::string ID;
  std::int64_t Weight = 0;
  bool Selected = false;  // this process's events are sent
};

// Selected when weight > 0 and random.Float64() * weight < 1: one draw.
[[nodiscard]] Session NewSession(std::string id, std::int64_t weight, RandomSource& random);

// The last 9 hexadecimal digits of a random version-4 UUID.
[[nodiscard]] std::string GenerateSessionID();

// "on" 1, "high" 10, "low" 1000, "off" 0, any other word (or none) 100;
// compared exactly.
[[nodiscard]] std::int64_t ParseWeight(std::string_view rate);
// OSTREL_RATE when it is set and not empty, else `rate`.
[[nodiscard]] std::string ResolveRate(std::string_view rate, const Env* env);
// OSTREL_DEBUG, trimmed and lower-cased, is "1", "on", "yes" or "true".
[[nodiscard]] bool ResolveDebug(const Env* env);
// A variable from `env` when given, else from the process environment.
[[nodiscard]] std::optional<std::string> LookupEnv(const Env* env, std::string_view name);

struct Settings;

class Client {
 public:
  // Sends one event when the session is selected, preceded by an automatic
  // "top" (t 0) when this is the session's first event.
  void Sample(std::string_view checkpoint, std::string_view source, std::string_view target);
  // Sample("error", area, Sanitize(text of err)); nothing without an error.
  void ReportError(std::string_view area, const base::Error& err);
  // Waits until no beacon is in flight or `limit` has passed.
  void Flush(loop::Clock::duration limit);

  const Session& session() const { return session_; }
  const std::string& collectBaseURL() const { return collectBaseURL_; }

 private:
  friend std::shared_ptr<Client> Configure(const Settings& settings);
  Client() = default;

  base::Mutex mu_;
  std::string appID_;
  std::string collectBaseURL_;
  std::shared_ptr<Transport> transport_;
  Session session_;
  std::shared_ptr<loop::Clock> clock_;  // of the events' times and Flush
  loop::TimePoint sessionStart_;
  bool hasEmittedTop_ ZELK_GUARDED_BY(mu_) = false;
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
};

struct Settings {
  std::string appID;
  std::string rate;                      // a rate word; may be empty
  std::string collectBaseURL;            // empty: kDefaultCollectBaseURL
  std::shared_ptr<Transport> transport;  // none: NewHTTPTransport
  std::shared_ptr<RandomSource> random;  // none: SystemRandomSource
  std::optional<bool> debug;             // overrides OSTREL_DEBUG when set
  const Env* env = nullptr;              // none: the process environment
  std::shared_ptr<loop::Clock> clock;    // none: the steady clock
};

// A client whose session is drawn now.
[[nodiscard]] std::shared_ptr<Client> Configure(const Settings& settings);

}  // namespace zelk::ostrel
