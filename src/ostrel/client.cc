/*
 * Builds and runs the telemetry client. Configure resolves the rate word and the debug flag from
 * settings or environment, chooses a transport and a random source, and draws the session's
 * sampling once. Sample holds the client's lock while it decides on and sends an automatic "top"
 * before a session's first other checkpoint, and it stamps each event with milliseconds since
 * configuration. ReportError sends sanitized error text through Sample. Every Send receives the
 * same InFlight object that Flush waits on.
 */
#include "ostrel/client.h"

#include <cctype>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/random.h"
#include "base/thread_annotations.h"
#include "ostrel/sanitize.h"

namespace zelk::ostrel {

namespace {

// One instance is shared for the whole process, so the mutex serialises access to the generator,
// which has no locking of its own.
class SystemRandom : public RandomSource {
 public:
  double Float64() override {
    base::MutexLock lock(mu_);
    // The top 53 bits of a 64-bit draw are scaled by 2^-53, so the largest draw gives 1 - 2^-53
    // and the result never reaches 1.
    return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
  }

 private:
  base::Mutex mu_;
  std::mt19937_64 rng_ ZELK_GUARDED_BY(mu_){std::random_device{}()};
};

}  // namespace

std::shared_ptr<RandomSource> SystemRandomSource() {
  // A function-local static is created once and thread-safely, so every caller shares one seeded
  // generator.
  static const auto r = std::make_shared<SystemRandom>();
  return r;
}

Session NewSession(std::string id, std::int64_t weight, RandomSource& random) {
  Session s{std::move(id), weight, false};
  // When weight is 0 the short-circuit skips the draw. With weight 10, a draw of 0.09 gives 0.9 <
  // 1 and is selected, while 0.1 gives 1.0 and is not.
  s.Selected = weight > 0 && random.Float64() * static_cast<double>(weight) < 1;
  return s;
}

std::string GenerateSessionID() {
  unsigned char b[16] = {};
  (void)base::FillRandom(b, sizeof b);
  // These two lines set the version nibble to 4 and the variant bits to binary 10, as the
  // version-4 UUID layout requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                     "-" + hex.substr(20, 12);
  // The UUID is 36 characters long, and its last 9 lie inside the final 12-digit group, so the
  // result has no dash and none of the fixed version or variant bits.
  return uuid.substr(uuid.size() - 9);
}

// Words are matched exactly, so "ON" or " on" falls through to 100.
std::int64_t ParseWeight(std::string_view rate) {
  if (rate == "on") return 1;
  if (rate == "high") return 10;
  if (rate == "low") return 1000;
  if (rate == "off") return 0;
  return 100;
}

// When an env map is given it is the only source consulted, and the process environment is ignored
// even if the name is missing from the map.
std::optional<std::string> LookupEnv(const Env* env, std::string_view name) {
  if (env) {
    auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string ResolveRate(std::string_view rate, const Env* env) {
  auto v = LookupEnv(env, "OSTREL_RATE");
  // A set but empty OSTREL_RATE is treated like an unset one.
  if (v && !v->empty()) return *v;
  return std::string(rate);
}

bool ResolveDebug(const Env* env) {
  auto v = LookupEnv(env, "OSTREL_DEBUG");
  if (!v) return false;
  std::string_view s = *v;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // For example, " Yes " trims and lowers to "yes", which is true, while "0" and "" are false.
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

std::shared_ptr<Client> Configure(const Settings& settings) {
  std::string rate = ResolveRate(settings.rate, settings.env);
  // An explicit settings.debug wins over OSTREL_DEBUG.
  bool debug = settings.debug ? *settings.debug : ResolveDebug(settings.env);
  // The constructor is private and reachable only through the friend declaration, so
  // std::make_shared cannot be used here.
  std::shared_ptr<Client> c(new Client());
  c->appID_ = settings.appID;
  c->collectBaseURL_ = settings.collectBaseURL.empty() ? std::string(kDefaultCollectBaseURL) : settings.collectBaseURL;
  c->transport_ = settings.transport ? settings.transport : NewHTTPTransport(debug);
  std::shared_ptr<RandomSource> random = settings.random ? settings.random : SystemRandomSource();
  // The session id and its one selection draw are fixed here for the client's lifetime.
  c->session_ = NewSession(GenerateSessionID(), ParseWeight(rate), *random);
  c->clock_ = settings.clock;
  // The start time comes from the same clock Sample reads, so event times are differences on one
  // clock.
  c->sessionStart_ = loop::Now(c->clock_);
  return c;
}

void Client::Sample(std::string_view checkpoint, std::string_view source, std::string_view target) {
  // session_ is set only in Configure, so it can be read before the lock is taken, and an
  // unselected client sends nothing.
  if (!session_.Selected) return;
  base::MutexLock lock(mu_);
  // Reading and setting the flag under the lock means only one caller ever sees false. Because the
  // Sends also happen under the lock, that caller's "top" goes out before any other event.
  bool hadTop = hasEmittedTop_;
  hasEmittedTop_ = true;
  auto event = [&](std::string_view cp, std::int64_t t, std::string_view src, std::string_view tgt) {
    return Event{session_.Weight,  session_.ID,     BuildReferer(appID_), std::string(cp), t,
                 std::string(src), std::string(tgt)};
  };
  // The automatic "top" is added only before a first checkpoint that is not "top", so an explicit
  // first "top" is not sent twice.
  if (!hadTop && checkpoint != "top") transport_->Send(event("top", 0, "", ""), collectBaseURL_, inFlight_);
  std::int64_t t = 0;
  // Only a session's first event, when that event is "top", keeps t 0. A later "top" gets its real
  // elapsed time.
  if (hadTop || checkpoint != "top") {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(loop::Now(clock_) - sessionStart_);
    // duration_cast truncates, so 1500.9 ms becomes 1500, and a clock that reads earlier than the
    // start is clamped to 0.
    t = ms.count() < 0 ? 0 : ms.count();
  }
  transport_->Send(event(checkpoint, t, source, target), collectBaseURL_, inFlight_);
}

void Client::ReportError(std::string_view area, const base::Error& err) {
  // An empty error sends nothing at all, not even the automatic "top".
  if (!err) return;
  Sample("error", area, Sanitize(err.Text()));
}

// WaitIdle's result is discarded, so a timeout and an idle state look the same to the caller.
void Client::Flush(loop::Clock::duration limit) { (void)inFlight_->WaitIdle(limit, clock_); }

}  // namespace zelk::ostrel
