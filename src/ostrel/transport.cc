/*
 * Posts each beacon on its own spawned task. Send resolves the beacon URL, counts the beacon in
 * the optional InFlight, and hands a post coroutine a Leave that owns that count. The coroutine
 * sets up a curl handle, runs it on the shared driver and reports each step to Debug. Leave's
 * destructor calls Done however the coroutine ends. WaitIdle sleeps on InFlight's mutex and
 * condition variable until Done brings the count to zero or the limit passes on the given clock.
 */
#include "ostrel/transport.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/context.h"
#include "base/mutex.h"
#include "curl/driver.h"
#include "curl/slist.h"
#include "curl/tls.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "url/url.h"

namespace zelk::ostrel {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// Counts a beacon out when its task ends, however it ends.
struct Leave {
  std::shared_ptr<InFlight> inFlight;
  explicit Leave(std::shared_ptr<InFlight> f) : inFlight(std::move(f)) {}
  // A move nulls the source's pointer, so only the Leave held in the coroutine frame calls Done.
  // With copies and assignment deleted, each Add gets exactly one Done.
  Leave(Leave&& o) noexcept : inFlight(std::move(o.inFlight)) {}
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  Leave& operator=(Leave&&) = delete;
  ~Leave() {
    if (inFlight) inFlight->Done();
  }
};

loop::Task<void> post(std::string url, std::string body, std::chrono::milliseconds timeout, std::string caPem,
                      std::function<void(const std::string&)> debug, Leave leave) {
  (void)leave;
  curl::Easy easy;
  if (!easy.Valid()) co_return;
  curl::Slist headers;
  if (!headers.Append("Content-Type: application/json")) co_return;
  base::Error err;
  // After the first failing option, later ones are skipped so err keeps that first failure; any
  // failure ends the post below before the network is touched.
  auto set = [&](CURLoption o, auto v) {
    if (!err) err = easy.Set(o, v);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_COPYPOSTFIELDS, body.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!err) err = curl::VerifyServers(easy, caPem);
  if (err) co_return;
  if (debug) debug(fmt::format("ostrel beacon -> {} ({} bytes)", url, body.size()));
  // The post is never cancelled; only CURLOPT_TIMEOUT_MS bounds it.
  base::Context background = base::Context::Background();
  err = co_await curl::SharedDriver().Perform(background, easy);
  if (err) {
    if (debug) debug(fmt::format("ostrel beacon error: {}", err.Text()));
    co_return;
  }
  // Stays 0 when the handle has no response code to give.
  long status = 0;
  (void)easy.Info(CURLINFO_RESPONSE_CODE, &status);
  if (debug) debug(fmt::format("ostrel beacon <- {} status={}", url, status));
}

}  // namespace

void InFlight::Add() {
  base::MutexLock lock(mu_);
  n_++;
}

void InFlight::Done() {
  {
    base::MutexLock lock(mu_);
    // A Done without a matching Add leaves the count at zero instead of wrapping below it.
    if (n_ > 0) n_--;
  }
  cv_.NotifyAll();
}

std::size_t InFlight::Count() const {
  base::MutexLock lock(mu_);
  return n_;
}

bool InFlight::WaitIdle(loop::Clock::duration limit, const std::shared_ptr<loop::Clock>& clock) const {
  const bool steady = loop::IsSteady(clock);
  base::MutexLock lock(mu_);
  // The limit is measured on the given clock, so with a manual clock it is reached only by
  // advancing that clock.
  const auto until = loop::Now(clock) + limit;
  while (n_ != 0 && loop::Now(clock) < until) {
    // A hand-stepped clock wakes nobody when it moves: it is looked at again
    // after a short real wait.
    cv_.WaitUntil(mu_, steady ? until : loop::Now(nullptr) + loop::kPollSlice);
  }
  return n_ == 0;
}

base::Result<std::string> BuildBeaconURL(const std::string& baseURL, std::int64_t weight) {
  auto base = url::Parse(baseURL);
  if (!base.ok()) return base.error();
  auto u = url::Parse(fmt::format(".rum/{}", weight), &*base);
  if (!u.ok()) return u.error();
  return u->Href();
}

void HTTPTransport::Send(const Event& event, const std::string& baseURL, const std::shared_ptr<InFlight>& inFlight) {
  auto u = BuildBeaconURL(baseURL, event.weight);
  // A bad base drops the beacon before Add, so InFlight never counts it.
  if (!u.ok()) return;
  std::chrono::milliseconds timeout = Timeout.count() > 0 ? Timeout : kDefaultTimeout;
  // Add runs before Spawn so the count is already non-zero when Send returns; Leave undoes it when
  // the task ends.
  if (inFlight) inFlight->Add();
  loop::Spawn(post(*u, EncodeEvent(event), timeout, CAPem, Debug, Leave(inFlight)), [](base::Error) {});
}

std::shared_ptr<HTTPTransport> NewHTTPTransport(bool debug) {
  auto t = std::make_shared<HTTPTransport>();
  t->Timeout = kDefaultTimeout;
  if (debug) {
    t->Debug = [](const std::string& line) {
      // Standard error may be a stalled pipe: it is written from a worker.
      (void)loop::DefaultPool().TryPost([line] { std::fprintf(stderr, "%s\n", line.c_str()); });
    };
  }
  return t;
}

}  // namespace zelk::ostrel
