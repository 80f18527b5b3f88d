/*
 * Implements Follower and its helpers. New checks the join URL, fills the defaults, takes the URL
 * in use from the state file and builds the hub client. Dial loops over attach requests:
 * attachWait re-posts while the hub says wait, a supersede moves the URL in use (at most kMaxHops
 * times), and a signal opens a Session. Rejoin swaps in another URL of the same origin. current_
 * is shared under mu_ by Dial, advance, Rejoin and the readers.
 */
#include "signal/tray/follower.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/random.h"
#include "base/text.h"
#include "json/writer.h"
#include "loop/pool.h"
#include "signal/tray/error.h"
#include "signal/tray/joinstate.h"
#include "signal/tray/origin.h"
#include "signal/tray/wire.h"

namespace zelk::signal::tray {

namespace {

// Hops are counted from 0, so moves at hops 0 to 4 are followed, and a sixth supersede ends the
// dial with TRAY_SUPERSEDED_CHAIN_EXHAUSTED.
constexpr int kMaxHops = 5;

template <class D>
D OrDefault(D d, D fallback) {
  // Zero and negative durations both fall back: a RequestTimeout of 0 or -5 ms becomes 30000 ms.
  return d.count() > 0 ? d : fallback;
}

}  // namespace

std::string_view KindName(EventKind kind) {
  switch (kind) {
    case EventKind::kOffer:
      return "offer";
    case EventKind::kCandidate:
      return "candidate";
    case EventKind::kRestart:
      return "restart";
  }
  return "unknown";
}

std::chrono::nanoseconds ClampWait(std::optional<std::int64_t> retryAfterMs) {
  // A missing hint waits 1 s. A hint of 10 becomes 50 ms, 60000 becomes 30 s, and 2000 stays 2 s.
  if (!retryAfterMs) return std::chrono::seconds(1);
  return std::chrono::milliseconds(std::clamp<std::int64_t>(*retryAfterMs, 50, 30000));
}

base::Error AttachError(const AttachResult& result, const Redactor& red) {
  // Blank fields from the hub become BAD_RESPONSE and "attach failed". The hub's own texts go
  // through `red`.
  return NewHubError(result.code.empty() ? kBadResponse : std::string_view(result.code),
                     result.error.empty() ? "attach failed" : std::string_view(result.error), red);
}

base::Error CheckSuccessor(std::string_view successor) {
  // A missing successor gets a code that FatalMessage treats as fatal, while an ill-formed one
  // gets BAD_RESPONSE.
  if (successor.empty()) {
    return NewHubError(kSupersededMissingJoinURL, "the tray was superseded without a replacement join URL");
  }
  if (!IsJoinURL(successor)) return NewHubError(kBadResponse, "the tray was superseded by an invalid join URL");
  return {};
}

loop::Task<bool> AsyncLock::Lock(std::stop_token stop) {
  // WaitReady re-runs this each time the task is woken. The stop check comes first, so a stopped
  // wait never takes the lock, and nullopt means keep waiting.
  auto ready = [this, stop]() -> std::optional<bool> {
    mu_.AssertHeld();  // WaitReady calls this with mu_ held
    if (stop.stop_requested()) return false;
    if (held_) return std::nullopt;
    held_ = true;
    return true;
  };
  auto waited = loop::WaitReady<bool>(mu_, &waiters_, stop, ready);
  auto got = co_await std::move(waited);
  co_return got.value_or(false);
}

void AsyncLock::Unlock() {
  base::MutexLock lock(mu_);
  held_ = false;
  // Every waiter is woken and re-runs its check under mu_; only the first to find held_ false
  // takes the lock.
  loop::WakeAll(waiters_);
}

std::string NewControllerID() {
  unsigned char b[16] = {};
  // A true return is taken as failure. The first 8 bytes then come from a process-wide counter in
  // host byte order, and the rest stay zero.
  if (base::FillRandom(b, sizeof b)) {
    // No random source at all: the id still has to be unique in this
    // process; the hub refuses nothing for its form.
    static std::atomic<std::uint64_t> n{0};
    std::uint64_t v = ++n;
    std::memcpy(b, &v, sizeof v);
  }
  // These set the version nibble to 4 and the variant bits to 10, as RFC 4122 lays out.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex groups, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

Follower::Follower(Config config) : cfg_(std::move(config)) {}

base::Result<std::shared_ptr<Follower>> Follower::New(Config config) {
  if (auto u = ParseJoinURL(config.JoinURL); !u.ok()) return u.error();
  if (config.Runtime.empty()) config.Runtime = "zelk-link/1";
  config.RequestTimeout = OrDefault(config.RequestTimeout, std::chrono::milliseconds(30000));
  config.RetryBudget = OrDefault(config.RetryBudget, std::chrono::milliseconds(8000));
  config.RetryBackoff = OrDefault(config.RetryBackoff, std::chrono::milliseconds(1000));
  config.PollInterval = OrDefault(config.PollInterval, std::chrono::milliseconds(1000));
  config.OfferTimeout = OrDefault(config.OfferTimeout, std::chrono::milliseconds(30000));
  if (!config.Clock) config.Clock = loop::SteadyClock();

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Follower> f(new Follower(std::move(config)));
  f->origin_ = std::string(base::TrimSpace(f->cfg_.JoinURL));
  f->red_ = std::make_shared<Redactor>();
  (void)f->red_->Add(f->origin_);
  std::string current = f->origin_;
  if (f->cfg_.State) {
    // The state file may hold a remembered successor; it becomes the URL in use and is hidden too.
    current = f->cfg_.State->Current(f->origin_);
    (void)f->red_->Add(current);
  }
  {
    base::MutexLock lock(f->mu_);
    f->current_ = std::move(current);
  }
  // The client is owned by the follower, so its log callback holds only a weak pointer; a shared
  // one would keep both alive forever.
  std::weak_ptr<Follower> weak = f;
  f->client_ = std::make_unique<Client>(ClientSettings{
      .timeout = f->cfg_.RequestTimeout,
      .budget = f->cfg_.RetryBudget,
      .backoff = f->cfg_.RetryBackoff,
      .red = f->red_,
      .logf =
          [weak](const std::string& line) {
            // Lines logged after the follower is gone are dropped.
            if (auto self = weak.lock()) self->logf(line);
          },
      .clock = f->cfg_.Clock,
      .caPem = f->cfg_.CAPem,
      .lookup = f->cfg_.Lookup,
  });
  return f;
}

void Follower::logf(const std::string& line) const {
  // Every line is redacted here, so the config's Logf only ever sees redacted text.
  if (cfg_.Logf) cfg_.Logf(red_->Redact(line));
}

bool Follower::Redirected() const { return Current() != origin_; }

std::string Follower::Current() const {
  base::MutexLock lock(mu_);
  return current_;
}

loop::Task<bool> Follower::sleep(base::Context ctx, std::chrono::nanoseconds d) {
  auto clock = cfg_.Clock;
  auto slept = clock->SleepUntil(clock->Now() + d, ctx.StopToken());
  co_return co_await std::move(slept);
}

loop::Task<base::Error> Follower::save(std::string url) {
  auto state = cfg_.State;
  if (!state) co_return base::Error();
  // The pool's results are values; an error travels inside one.
  struct Saved {
    base::Error err;
  };
  // Save's blocking file work runs on the pool. The lambda copies the state pointer, origin and
  // url, so it never touches the follower itself.
  auto run = loop::DefaultPool().Run([state, origin = origin_, url] { return Saved{state->Save(origin, url)}; });
  auto saved = co_await std::move(run);
  // A failure of the pool run itself and an error returned by Save come back the same way.
  co_return saved.ok() ? saved->err : saved.error();
}

loop::Task<void> Follower::advance(std::string url) {
  (void)red_->Add(url);  // listed already by the client that saw it
  {
    base::MutexLock lock(mu_);
    // current_ moves before the save, so a failed save is only logged and the dial goes on with
    // the new URL; the callback fires either way.
    current_ = url;
  }
  auto saving = save(url);
  if (auto err = co_await std::move(saving)) logf(fmt::format("tray: {}", err));
  if (cfg_.OnJoinURLChanged) cfg_.OnJoinURLChanged(url);
}

loop::Task<base::Error> Follower::followSupersede(std::string successor, int hops) {
  // The successor is checked before the hop count, so a blank one on the sixth move reports the
  // missing URL rather than the exhausted chain.
  if (auto err = CheckSuccessor(successor)) co_return err;
  if (hops >= kMaxHops) {
    co_return NewHubError(kSupersededChainExhausted, fmt::format("the tray moved {} times without settling", kMaxHops));
  }
  logf(fmt::format("tray: superseded, following redirect {}/{}", hops + 1, kMaxHops));
  auto advancing = advance(std::move(successor));
  co_await std::move(advancing);
  co_return base::Error();
}

loop::Task<base::Result<HubResponse>> Follower::attachWait(base::Context ctx, std::string url,
                                                           std::string controllerID) {
  // The same controller id is re-posted on every wait. Errors, supersedes and any action other
  // than wait go back to Dial.
  for (;;) {
    auto posted = client_->Post(ctx, url, AttachBody(controllerID, cfg_.Runtime));
    auto reply = co_await std::move(posted);
    if (!reply.ok() || reply->superseded) co_return reply;
    if (!reply->result) co_return NewHubError(kBadResponse, "hub answered attach without a result");
    if (reply->result->action != "wait") co_return reply;
    auto pause = ClampWait(reply->result->retryAfterMs);
    logf(fmt::format("tray: waiting for the leader ({}), next attach in {}", red_->Redact(reply->result->code),
                     base::FormatDuration(pause)));
    auto slept = sleep(ctx, pause);
    // A false sleep means ctx was stopped.
    if (!co_await std::move(slept)) co_return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  }
}

loop::Task<base::Result<std::shared_ptr<Session>>> Follower::Dial(base::Context ctx) {
  for (int hops = 0;;) {
    // A fresh controller id and the URL in use are read on each pass, so after a supersede the
    // next attach goes to the successor.
    std::string controllerID = NewControllerID();
    std::string url = Current();
    auto attached = attachWait(ctx, url, controllerID);
    auto reply = co_await std::move(attached);
    if (!reply.ok()) co_return reply.error();
    if (reply->superseded) {
      auto followed = followSupersede(reply->successor, hops);
      if (auto err = co_await std::move(followed)) co_return err;
      ++hops;
      continue;
    }
    const AttachResult& result = *reply->result;
    if (result.action == "fail") co_return AttachError(result, *red_);
    if (result.action != "signal") {
      co_return NewHubError(kBadResponse, fmt::format("hub answered attach with action {}",
                                                      base::QuoteBounded(result.action, red_->ForCut())));
    }
    if (!result.bootstrap || result.bootstrap->bootstrapId.empty()) {
      co_return NewHubError(kBadResponse, "hub signalled without a bootstrap");
    }
    // The URL that signalled is remembered, even when it is the one the user gave; a failed save
    // is only logged.
    auto saving = save(url);
    if (auto err = co_await std::move(saving)) logf(fmt::format("tray: {}", err));
    // The session holds the follower, so the follower outlives every session it opened.
    co_return std::make_shared<Session>(shared_from_this(), controllerID, url, *result.bootstrap,
                                        std::move(reply->iceServers));
  }
}

loop::Task<base::Error> Follower::Rejoin(std::string joinURL) {
  std::string url(base::TrimSpace(joinURL));
  // The URL is hidden before it is parsed, so even an invalid one stays out of later logs.
  if (!red_->Add(url)) co_return base::Error::New("too many join URLs to keep out of sight");
  auto next = ParseJoinURL(url);
  if (!next.ok()) co_return next.error();
  auto inUse = ParseJoinURL(Current());
  if (!inUse.ok() || !SameOrigin(*inUse, *next)) co_return ErrNotOnHub;
  auto saving = save(url);
  // Unlike advance, a failed save ends the rejoin and leaves the URL in use unchanged.
  if (auto err = co_await std::move(saving)) co_return err;
  {
    base::MutexLock lock(mu_);
    current_ = url;
  }
  if (cfg_.OnJoinURLChanged) cfg_.OnJoinURLChanged(url);
  co_return base::Error();
}

std::string SummarizeSDP(std::string_view sdp) {
  std::vector<std::string> kinds;
  int candidates = 0;
  std::string fingerprint;
  size_t start = 0;
  // `<=` lets a final segment without a newline be read; the loop ends at the break once no
  // newline is left.
  while (start <= sdp.size()) {
    size_t end = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) {
      std::string_view rest = line.substr(2);
      // Keeps the first word after "m=". For "m=audio 9 ...\r\nm=video 9 ...\r\na=candidate:1 ..."
      // the summary gives 2 media (audio,video) and 1 candidates.
      kinds.emplace_back(rest.substr(0, rest.find_first_of(" \t")));
    } else if (line.starts_with("a=candidate:")) {
      ++candidates;
    } else if (fingerprint.empty() && line.starts_with("a=fingerprint:") && line.size() > 14) {
      fingerprint = std::string(line.substr(14));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out =
      fmt::format("{} bytes, {} media ({}), {} candidates", sdp.size(), kinds.size(),
                  kinds.empty() ? std::string("none") : fmt::format("{}", fmt::join(kinds, ",")), candidates);
  if (!fingerprint.empty()) out += ", fingerprint " + fingerprint;
  return out;
}

}  // namespace zelk::signal::tray
