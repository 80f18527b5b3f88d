// The relay's transport: set-up, the two pumps, page writes, ends and
// timers.
#include "caps/cdp/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "caps/cdp/browser_conn.h"
#include "caps/cdp/debugger_relay.h"
#include "json/parse.h"
#include "json/value.h"
#include "link/budget.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "loop/pool.h"

namespace zelk::caps::cdp {

using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto kSetupDeadline = 10s;
constexpr auto kLostDelay = 2s;
constexpr auto kHeldSessionLife = 10s;
constexpr auto kHeldLife = 2s;
constexpr auto kInitialRetry = 50ms;
constexpr auto kInitialWriteDeadline = 10s;
constexpr auto kAwayLogged = 2s;

constexpr std::string_view kBudgetReason = link::kSharedBudgetReason;
constexpr std::string_view kSocketClosed = "ECONNRESET: browser socket closed";
constexpr std::string_view kEndInside = "EPROTO: END inside a message";

// Events the page may never see, dropped before any parsing: a byte-prefix
// test, so only a message whose first key is "method" matches.
constexpr std::string_view kFrameDropPrefixes[] = {
    R"({"method":"Network.webSocketFrameReceived")",
    R"({"method":"Network.webSocketFrameSent")",
};

bool filtered(const MessageReader::Message& m) {
  if (!m.text) return true;
  for (std::string_view p : kFrameDropPrefixes) {
    if (std::string_view(m.data).starts_with(p)) return true;
  }
  return false;
}

bool debuggerDomain(std::string_view cmd) {
  // Cheap test first: most commands name none of the domains.
  if (cmd.find("Debugger.") == std::string_view::npos && cmd.find("EventBreakpoints.") == std::string_view::npos) {
    return false;
  }
  auto v = json::ParseValue(cmd);
  if (!v.ok() || !v->IsObject()) return false;
  const json::Value* m = v->Find("method");
  if (m == nullptr || !m->IsString()) return false;
  const std::string& method = m->GetString();
  return method.starts_with("Debugger.") || method.starts_with("DOMDebugger.") ||
         method.starts_with("EventBreakpoints.");
}

// The page's bytes read ahead of the frame being cut: one read takes up to
// kReadAhead bytes, so a small command costs one read of the stream (and one
// CREDIT back to the page) instead of one for its length and one for its
// bytes. What sits here beyond the current frame is at most kReadAhead.
constexpr std::size_t kReadAhead = 4096;

struct ReadAhead {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kReadAhead);
  std::size_t off = 0;  // the first byte not yet taken
  std::size_t len = 0;  // the end of what was read
  std::size_t Held() const { return len - off; }
};

// Reads until `n` (at most kReadAhead) bytes are held; the bytes held and
// the error that stopped it early.
loop::Task<link::IOResult> fillAhead(link::Stream& s, ReadAhead& a, std::size_t n) {
  if (a.Held() >= n) co_return link::IOResult{a.Held(), Error()};
  if (a.off > 0) {
    std::memmove(a.buf.data(), a.buf.data() + a.off, a.Held());
    a.len -= a.off;
    a.off = 0;
  }
  while (a.len < n) {
    link::IOResult r = co_await s.AsyncRead(std::span<uint8_t>(a.buf).subspan(a.len));
    a.len += r.n;
    if (r.err && a.len < n) co_return link::IOResult{a.len, r.err};
  }
  co_return link::IOResult{a.len, Error()};
}

// Reads exactly buf.size() bytes; the count read and the error that stopped
// it early.
loop::Task<link::IOResult> readFull(link::Stream& s, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    link::IOResult r = co_await s.AsyncRead(buf.subspan(got));
    got += r.n;
    if (r.err && got < buf.size()) co_return link::IOResult{got, r.err};
  }
  co_return link::IOResult{got, Error()};
}

// Runs `fn` on the worker pool when `big`, else here; here as well when the
// pool is full. Nullopt when the waiting task was cancelled: `fn` still ran
// (or runs) on its worker, and must not run a second time.
template <class R>
loop::Task<std::optional<R>> offLoop(bool big, const std::function<R()>& fn) {
  if (big) {
    std::function<R()> copy = fn;
    auto r = co_await loop::DefaultPool().Run(std::move(copy));
    if (r.ok()) co_return std::move(*r);
    if (!base::Is(r.error(), loop::ErrPoolFull)) co_return std::nullopt;
  }
  co_return fn();
}

}  // namespace

// ---- AsyncMutex -------------------------------------------------------------

loop::Task<bool> AsyncMutex::Lock() {
  std::shared_ptr<loop::Waker> w;
  {
    base::MutexLock lock(mu_);
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    w = std::make_shared<loop::Waker>();
    waiters_.push_back(w);
  }
  // Unlock hands the lock over by waking the first waiter.
  auto woken = co_await w->Wait();
  if (woken == loop::kWoken) co_return true;
  {
    base::MutexLock lock(mu_);
    if (auto it = std::find(waiters_.begin(), waiters_.end(), w); it != waiters_.end()) {
      waiters_.erase(it);
      co_return false;
    }
  }
  // Cancelled just as the lock was handed over: pass it on.
  Unlock();
  co_return false;
}

bool AsyncMutex::TryLock() {
  base::MutexLock lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  std::shared_ptr<loop::Waker> next;
  {
    base::MutexLock lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->Wake();
}

// ---- Relay ------------------------------------------------------------------

Relay::Relay(std::shared_ptr<link::Stream> s, std::shared_ptr<BrowserConn> conn, LogFunc logf, std::string id,
             std::shared_ptr<Guard> g, std::shared_ptr<MessageReader> reader)
    : s_(std::move(s)),
      conn_(std::move(conn)),
      logf_(std::move(logf)),
      id_(std::move(id)),
      g_(std::move(g)),
      reader_(std::move(reader)) {
  // Until the debugger unit is plugged in (plugDebugger), debugger commands
  // are written like any other.
  writeDebugger_ = [](std::shared_ptr<Relay> self, std::string cmd) -> loop::Task<bool> {
    (void)co_await self->WriteBrowser(std::move(cmd));
    co_return true;
  };
}

Relay::~Relay() { over_.request_stop(); }

void Relay::Kill(std::string_view reason) {
  if (killed_.exchange(true)) return;
  (void)s_->Reset(reason);
  conn_->Abort();
}

loop::Task<Error> Relay::WriteBrowser(std::string bytes) { co_return co_await conn_->Write(std::move(bytes)); }

loop::Task<Error> Relay::WritePage(std::string bytes, std::optional<json::Value> read) {
  bool locked = pageMu_.TryLock();
  if (!locked) locked = co_await pageMu_.Lock();
  if (!locked) co_return base::ErrCanceled;
  std::string out;
  if (bytes.size() < kOffLoopBytes) {
    g_->ScrubInPlace(bytes, std::move(read));
    out = std::move(bytes);
  } else {
    auto g = g_;
    auto msg = std::make_shared<std::string>(std::move(bytes));
    auto parsed = std::make_shared<std::optional<json::Value>>(std::move(read));
    std::function<bool()> scrub = [g, msg, parsed] {
      g->ScrubInPlace(*msg, std::move(*parsed));
      return true;
    };
    std::optional<bool> scrubbed = co_await offLoop(true, scrub);
    scrub = nullptr;
    if (!scrubbed) {
      // The worker may still be scrubbing: the message is left to it.
      pageMu_.Unlock();
      co_return base::ErrCanceled;
    }
    out = std::move(*msg);
  }
  auto r = s_->ReserveAllocation(static_cast<int64_t>(out.size() + 4), false);
  if (!r) {
    pageMu_.Unlock();
    Kill(kBudgetReason);
    co_return Error::New("short buffer");
  }
  // The length and the message go out as one write, without joining them
  // first: under the page-write lock, frames never interleave.
  auto n = static_cast<uint32_t>(out.size());
  const uint8_t head[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)};
  link::IOResult w =
      co_await s_->AsyncWrite(std::span<const uint8_t>(head),
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  r->Release();
  pageMu_.Unlock();
  co_return w.err;
}

void Relay::giveGuard() {
  std::weak_ptr<Relay> weak = weak_from_this();
  auto stream = s_;
  g_->SetRelay(
      [weak, stream](std::size_t n) -> std::optional<Reservation> {
        auto r = stream->ReserveAllocation(static_cast<int64_t>(n), false);
        if (!r) {
          if (auto self = weak.lock()) self->Kill(kBudgetReason);
          return std::nullopt;
        }
        return Reservation{[r] { r->Release(); }};
      },
      [weak](const std::shared_ptr<NavGuard>& nt) {
        if (auto self = weak.lock()) self->scheduleInitial(nt);
      });
}

loop::Task<bool> Relay::debuggerWrite(std::weak_ptr<Relay> weak, std::string bytes, loop::TimePoint deadline) {
  std::shared_ptr<BrowserConn> conn;
  std::shared_ptr<loop::Clock> clock;
  if (std::shared_ptr<Relay> self = weak.lock()) {
    conn = self->conn_;
    clock = self->g_->clock();
  }
  if (!conn) co_return false;
  auto [ctx, cancel] = loop::WithDeadline(base::Context::Background(), deadline, clock);
  Error err = co_await conn->Write(ctx, std::move(bytes));
  co_return !err;
}

loop::Task<bool> Relay::debuggerWaitWritable(std::weak_ptr<Relay> weak, std::size_t n, loop::TimePoint deadline,
                                             std::stop_token stop) {
  std::shared_ptr<link::Stream> stream;
  if (std::shared_ptr<Relay> self = weak.lock()) stream = self->s_;
  if (!stream) co_return false;
  Error err = co_await stream->AsyncWaitWritable(n, deadline, std::move(stop));
  co_return !err;
}

void Relay::plugDebugger() {
  std::weak_ptr<Relay> weak = weak_from_this();
  DebuggerRelaySettings d;
  d.guard = g_;
  d.writeBrowser = [weak](std::string message, loop::TimePoint deadline) {
    return debuggerWrite(weak, std::move(message), deadline);
  };
  d.tryLockPage = [weak]() -> PageWriteLock {
    std::shared_ptr<Relay> self = weak.lock();
    if (!self || !self->pageMu_.TryLock()) return {};
    return PageWriteLock([self] { self->pageMu_.Unlock(); });
  };
  d.tryWrite = [weak](std::span<const std::uint8_t> bytes) -> base::Result<bool> {
    std::shared_ptr<Relay> self = weak.lock();
    if (!self) return base::ErrNetClosed;
    return self->s_->TryWrite(bytes);
  };
  d.waitWritable = [weak](std::size_t n, loop::TimePoint deadline, std::stop_token stop) {
    return debuggerWaitWritable(weak, n, deadline, std::move(stop));
  };
  d.reserve = [weak](std::size_t n) -> std::optional<Reservation> {
    std::shared_ptr<Relay> self = weak.lock();
    if (!self) return std::nullopt;
    auto r = self->s_->ReserveAllocation(static_cast<int64_t>(n), false);
    if (!r) return std::nullopt;
    return Reservation{[r] { r->Release(); }};
  };
  d.kill = [weak](std::string_view reason) {
    if (std::shared_ptr<Relay> self = weak.lock()) self->Kill(reason);
  };
  // An ended relay writes nothing more to the browser.
  d.browserDone = [weak] {
    std::shared_ptr<Relay> self = weak.lock();
    return !self || self->browserDone_.load();
  };
  d.setBrowserDone = [weak] {
    if (std::shared_ptr<Relay> self = weak.lock()) self->browserDone_ = true;
  };
  d.pageDone = s_->Done().Token();
  debugger_ = DebuggerRelay::New(std::move(d));
  writeDebugger_ = [](std::shared_ptr<Relay> self, std::string cmd) -> loop::Task<bool> {
    return self->debugger_->WriteDebugger(std::move(cmd));
  };
}

void Relay::after(std::chrono::milliseconds delay, std::function<loop::Task<void>(std::shared_ptr<Relay>)> work) {
  std::weak_ptr<Relay> weak = weak_from_this();
  // Spawning only queues the task, so this may run under the guard's lock.
  loop::Spawn([](std::weak_ptr<Relay> weak, std::stop_token over, std::chrono::milliseconds delay,
                 std::function<loop::Task<void>(std::shared_ptr<Relay>)> work,
                 std::shared_ptr<loop::Clock> clock) -> loop::Task<void> {
    if (!co_await loop::Sleep(delay, over, std::move(clock))) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    co_await work(std::move(self));
  }(weak, over_.get_token(), delay, std::move(work), g_->clock()));
}

void Relay::scheduleInitial(const std::shared_ptr<NavGuard>& nt) {
  after(kInitialRetry, [nt](std::shared_ptr<Relay> self) -> loop::Task<void> {
    if (self->browserDone_ || self->pageEnded_) co_return;
    std::optional<std::string> cmd = self->g_->RetryInitial(nt);
    if (!cmd) co_return;
    const std::shared_ptr<loop::Clock>& clock = self->g_->clock();
    auto [ctx, cancel] = loop::WithDeadline(base::Context::Background(), clock->Now() + kInitialWriteDeadline, clock);
    if (co_await self->conn_->Write(ctx, std::move(*cmd))) {
      GuardLock lock(self->g_->Mutex());
      nt->Settle(true);
    }
  });
}

loop::Task<void> Relay::carryExpiry(Expiry e) {
  for (std::string& cmd : e.send) (void)co_await conn_->Write(std::move(cmd));
  for (std::string& m : e.page) {
    if (co_await WritePage(std::move(m))) break;
  }
  ReleaseReservations(e.releases);
}

void Relay::armTimers(const BrowserVerdict& v) {
  for (const std::string& session : v.hold) {
    after(kHeldSessionLife, [session](std::shared_ptr<Relay> self) -> loop::Task<void> {
      for (std::string& cmd : self->g_->ExpireHold(session)) (void)co_await self->conn_->Write(std::move(cmd));
    });
  }
  for (const RequestKey& k : v.extra) {
    after(kHeldLife, [k](std::shared_ptr<Relay> self) -> loop::Task<void> {
      co_await self->carryExpiry(self->g_->ExpireExtras(k.session, k.request));
    });
  }
  for (const CallKey& k : v.answers) {
    after(kHeldLife, [k](std::shared_ptr<Relay> self) -> loop::Task<void> {
      co_await self->carryExpiry(self->g_->ExpireAnswer(k.session, k.id));
    });
  }
  for (const RequestKey& k : v.pauses) {
    after(kHeldLife, [k](std::shared_ptr<Relay> self) -> loop::Task<void> {
      co_await self->carryExpiry(self->g_->ExpirePause(k.session, k.request));
    });
  }
}

loop::Task<bool> Relay::sendGuardVerdict(const BrowserVerdict& v) {
  for (const std::string& cmd : v.send) {
    if (debuggerDomain(cmd)) {
      std::shared_ptr<Relay> self = shared_from_this();
      bool on = co_await writeDebugger_(self, cmd);
      if (!on) co_return false;
      continue;
    }
    (void)co_await conn_->Write(cmd);
  }
  if (debugger_) debugger_->Start(v);
  co_return true;
}

void Relay::browserClosed(const Error& err) {
  browserDone_ = true;
  if (s_->Done().Closed()) return;
  if (base::Is(err, ErrSharedBudget)) {
    Kill(kBudgetReason);
  } else if (pageEnded_) {
    (void)s_->CloseWrite();
  } else if (base::Is(err, ErrMessageTooBig())) {
    Kill("EMSGSIZE: a browser message over 64 MiB");
  } else if (CloseStatusOf(err) == 1000) {
    (void)s_->CloseWrite();
  } else {
    logf_(fmt::format("cdp {}: browser socket: {}", id_, err.Text()));
    Kill(kSocketClosed);
  }
}

void Relay::pageClosed(const Error& err, bool midFrame) {
  if (base::Is(err, base::ErrEOF)) {
    if (midFrame) {
      Kill(kEndInside);
      return;
    }
    pageEnded_ = true;
    if (!browserDone_) conn_->Close();
    return;
  }
  conn_->Abort();
}

loop::Task<void> Relay::toPage() {
  for (;;) {
    auto away = g_->Reads().Back(g_->clock()->Now());
    if (away > kAwayLogged) {
      logf_(fmt::format(
          "cdp: zelk didn't read the browser for {} while it passed messages on; the guards' idle bound leaves "
          "that time out",
          base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(away))));
    }
    auto m = co_await reader_->ReadMessage(*conn_);
    g_->Reads().Left(g_->clock()->Now());
    if (!m.ok()) {
      browserClosed(m.error());
      co_return;
    }
    if (filtered(*m)) continue;
    BrowserVerdict v;
    if (m->data.size() < kOffLoopBytes) {
      v = g_->FromBrowser(m->data);
    } else {
      auto g = g_;
      auto msg = std::make_shared<std::string>(std::move(m->data));
      std::function<BrowserVerdict()> judge = [g, msg] { return g->FromBrowser(*msg); };
      std::optional<BrowserVerdict> judged = co_await offLoop(true, judge);
      judge = nullptr;
      if (!judged) co_return;  // the relay is ending
      v = std::move(*judged);
    }
    if (v.lost) {
      after(kLostDelay, [](std::shared_ptr<Relay> self) -> loop::Task<void> {
        if (!self->browserDone_) self->Kill("ECONNRESET: zelk lost track of the browser's targets");
        co_return;
      });
    }
    if (!co_await sendGuardVerdict(v)) {
      ReleaseReservations(v.releases);
      co_return;
    }
    armTimers(v);
    bool failed = false;
    if (!v.forward.empty()) {
      failed = static_cast<bool>(co_await WritePage(std::move(v.forward), std::move(v.forwardRead)));
    }
    for (std::size_t i = 0; !failed && i < v.page.size(); ++i) {
      failed = static_cast<bool>(co_await WritePage(std::move(v.page[i])));
    }
    ReleaseReservations(v.releases);
    if (failed) {
      conn_->Abort();
      co_return;
    }
  }
}

loop::Task<void> Relay::toBrowser(std::shared_ptr<Relay> self) {
  std::shared_ptr<link::Reservation> previous;
  ReadAhead ahead;
  for (;;) {
    if (previous) previous->Release();
    previous.reset();
    link::IOResult r = co_await fillAhead(*self->s_, ahead, 4);
    if (r.err) {
      self->pageClosed(r.err, r.n > 0);
      co_return;
    }
    const uint8_t* head = ahead.buf.data() + ahead.off;
    uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    ahead.off += 4;
    if (n > kMaxPageMessage) {
      self->Kill(fmt::format("EMSGSIZE: a message of {} bytes, over 64 MiB", n));
      co_return;
    }
    previous = co_await self->s_->AsyncReserveAllocation(n);
    if (!previous) {
      self->Kill(kBudgetReason);
      co_return;
    }
    std::string body;
    body.resize(n);
    std::size_t early = std::min<std::size_t>(n, ahead.Held());
    std::memcpy(body.data(), ahead.buf.data() + ahead.off, early);
    ahead.off += early;
    r = co_await readFull(*self->s_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), n).subspan(early));
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) {
        self->Kill(kEndInside);
      } else {
        self->pageClosed(r.err, true);
      }
      previous->Release();
      co_return;
    }
    if (self->browserDone_) continue;
    // Read once; parking and admission both judge this reading.
    ParsedCommand parsed = ParseCommand(body);
    if (co_await self->park(body, parsed)) continue;
    Admitted a = co_await self->admit(parsed);
    if (!a.on) {
      previous->Release();
      co_return;
    }
    if (a.forward.empty()) continue;
    // The command is queued, not awaited: the next one is read while the
    // browser takes this one. Its bytes stay reserved until written, and a
    // full backlog stops the reading, which holds the page back.
    Error err = co_await self->conn_->WaitSendRoom(a.forward.size(), self->s_->Done().Token());
    if (err && self->s_->Done().Closed()) {
      previous->Release();
      co_return;
    }
    if (!err) {
      auto written = sentHook(self, previous);
      // This task runs on the connection's strand (run), so the command is
      // written from here when the socket is idle.
      err = co_await self->conn_->SendHere(std::move(a.forward), std::move(written));
      if (!err) previous.reset();
    }
    if (err && !self->browserWriteFailed(err)) {
      previous->Release();
      co_return;
    }
  }
}

std::function<void(const Error&)> Relay::sentHook(const std::shared_ptr<Relay>& self,
                                                  std::shared_ptr<link::Reservation> r) {
  std::weak_ptr<Relay> weak = self;
  return [weak, r = std::move(r)](const Error& err) {
    r->Release();
    if (!err) return;
    if (std::shared_ptr<Relay> relay = weak.lock()) (void)relay->browserWriteFailed(err);
  };
}

bool Relay::browserWriteFailed(const Error& err) {
  if (browserDone_) return true;
  if (!killed_) logf_(fmt::format("cdp {}: write: {}", id_, err.Text()));
  Kill(kSocketClosed);
  return false;
}

loop::Task<void> Relay::watchdog(std::shared_ptr<Relay> self) {
  std::stop_token over = self->over_.get_token();
  auto period = self->g_->WatchPeriod();
  while (co_await loop::Sleep(period, over, self->g_->clock())) self->g_->NavWatch(self->g_->clock()->Now());
}

loop::Task<void> Relay::run() {
  auto self = shared_from_this();
  auto pageDone = std::make_shared<loop::Waker>();
  // Both pumps run on the browser connection's strand: a command is written
  // to the browser and an answer written to the page without a hand-off
  // between threads, and neither waits for the other but on the guard's
  // lock, which they would take in turn anyway.
  loop::Spawn(conn_->Strand(), toBrowser(self), [pageDone](Error) { pageDone->Wake(); });
  // The watchdog holds the relay only while it ticks; it ends with over_.
  loop::Spawn(watchdog(self));
  co_await toPage();
  (void)co_await pageDone->Wait();
  over_.request_stop();
}

// ---- Serving ----------------------------------------------------------------

loop::Task<void> ServeRelay(RelaySetup setup, base::Context ctx, std::shared_ptr<link::Stream> stream) {
  auto logf = setup.logf ? setup.logf : LogFunc([](const std::string&) {});
  auto reader = std::make_shared<MessageReader>([stream](std::size_t n) -> std::optional<Reservation> {
    auto r = stream->ReserveAllocation(static_cast<int64_t>(n), false);
    if (!r) return std::nullopt;
    return Reservation{[r] { r->Release(); }};
  });
  if (!reader->Grow(kReaderStart)) {
    (void)stream->Reset(kBudgetReason);
    co_return;
  }

  // The relay's times are read on its stream's clock, which the stream's own
  // deadlines are read on too.
  const std::shared_ptr<loop::Clock>& clock = stream->Clock();
  auto [setupCtx, cancelSetup] = loop::WithDeadline(ctx, loop::Now(clock) + kSetupDeadline, clock);
  std::optional<std::stop_callback<std::function<void()>>> watcher;
  watcher.emplace(stream->Done().Token(), std::function<void()>([&c = cancelSetup] { c.Cancel(); }));

  auto dialed = co_await Dial(setupCtx, reader.get(), setup.endpoint);
  if (!dialed.ok()) {
    watcher.reset();
    cancelSetup.Cancel();
    logf(fmt::format("cdp {}: {}", setup.id, dialed.error().Text()));
    (void)stream->Reset(base::Is(dialed.error(), ErrSharedBudget) ? std::string(kBudgetReason)
                                                                  : "ECONNREFUSED: " + dialed.error().Text());
    reader->Release();
    co_return;
  }

  auto g = std::make_shared<Guard>(setup.origins, logf, clock);
  auto relay = std::make_shared<Relay>(stream, dialed->conn, logf, setup.id, g, reader);
  relay->giveGuard();
  relay->plugDebugger();

  Error boot = co_await relay->bootstrap(setupCtx);
  watcher.reset();
  cancelSetup.Cancel();
  auto cleanUp = [&] {
    relay->over_.request_stop();
    g->ReleaseAllocations();
    reader->Release();
  };
  if (boot) {
    dialed->conn->Abort();
    logf(fmt::format("cdp {}: {}", setup.id, boot.Text()));
    (void)stream->Reset(base::Is(boot, ErrSharedBudget)
                            ? std::string(kBudgetReason)
                            : "ECONNREFUSED: zelk can't watch the browser's targets: " + boot.Text());
    cleanUp();
    co_return;
  }

  if (setup.track && !setup.track(relay)) {
    dialed->conn->Abort();
    (void)stream->Reset("ENOENT: browser removed");
    cleanUp();
    co_return;
  }

  json::Value opened = json::Value::Object();
  opened.Set("product", json::Value::String(dialed->product));
  opened.Set("protocolVersion", json::Value::String(dialed->protocolVersion));
  if (stream->Accept(Encode(opened))) {
    dialed->conn->Abort();
  } else {
    co_await relay->run();
  }

  if (setup.track && setup.untrack) setup.untrack(relay);
  cleanUp();
}

}  // namespace zelk::caps::cdp
