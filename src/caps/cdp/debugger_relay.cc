#include "caps/cdp/debugger_relay.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "loop/loop.h"
#include "loop/wait.h"

namespace zelk::caps::cdp {
namespace {

// Keeps the unit alive for as long as one of its tasks runs.
loop::Task<void> Keep(std::shared_ptr<DebuggerRelay> self, loop::Task<void> task) {
  co_await std::move(task);
  (void)self;
}

// Gives reservations back when the holder goes, on every path out of a task
// (also when the loop drops the task unfinished).
struct GiveBackOnExit {
  std::vector<Reservation> list;
  ~GiveBackOnExit() { ReleaseReservations(list); }
};

// One guard-own command's answer, handed from the guard's browser reader to
// the waiting task.
struct ReadReply {
  base::Mutex mu;
  std::optional<Message> answer ZELK_GUARDED_BY(mu);
  std::shared_ptr<loop::Waker> waker = std::make_shared<loop::Waker>();
};

}  // namespace

std::vector<std::uint8_t> FrameDebuggerMessages(const std::vector<std::string>& messages) {
  std::size_t total = 0;
  for (const std::string& m : messages) total += 4 + m.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const std::string& m : messages) {
    auto n = static_cast<std::uint32_t>(m.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

std::shared_ptr<DebuggerRelay> DebuggerRelay::New(DebuggerRelaySettings settings) {
  return std::shared_ptr<DebuggerRelay>(new DebuggerRelay(std::move(settings)));
}

DebuggerRelay::DebuggerRelay(DebuggerRelaySettings settings) : s_(std::move(settings)) {}

loop::TimePoint DebuggerRelay::Now() const { return s_.guard->clock()->Now(); }

loop::TimePoint DebuggerRelay::DeadlineOf(const std::shared_ptr<DebuggerPause>& pause) {
  GuardLock lock(s_.guard->Mutex());
  return pause->deadline;
}

void DebuggerRelay::Spawn(loop::Task<void> task) {
  loop::Task<void> kept = Keep(shared_from_this(), std::move(task));
  if (s_.executor) {
    loop::Spawn(*s_.executor, std::move(kept));
  } else {
    loop::Spawn(std::move(kept));
  }
}

void DebuggerRelay::Start(const BrowserVerdict& v) {
  for (const std::shared_ptr<DebuggerPause>& p : v.debuggerDeadlines) ExpireLater(p);
  for (const std::shared_ptr<DebuggerPause>& p : v.debuggerReads) Spawn(Verify(p));
}

void DebuggerRelay::ExpireLater(std::shared_ptr<DebuggerPause> pause) { Spawn(Expire(std::move(pause))); }

loop::Task<void> DebuggerRelay::Expire(std::shared_ptr<DebuggerPause> pause) {
  loop::TimePoint deadline = DeadlineOf(pause);
  bool due = co_await s_.guard->clock()->SleepUntil(deadline, s_.pageDone);
  if (!due) co_return;
  // A pause may have more than one timer (an instrumentation pause and the
  // pause that follows it); only the first that finds it current acts.
  std::optional<std::string> resume = s_.guard->ExpireDebugger(pause);
  if (resume) (void)co_await WriteDebugger(std::move(*resume));
}

loop::Task<bool> DebuggerRelay::WriteDebugger(std::string bytes) {
  if (s_.browserDone()) co_return false;
  bool written = co_await s_.writeBrowser(std::move(bytes), Now() + kDebuggerWriteWait);
  if (written) co_return true;
  s_.setBrowserDone();
  s_.kill(kBrowserClosedReset);
  co_return false;
}

loop::Task<Message> DebuggerRelay::Read(std::shared_ptr<DebuggerPause> pause) {
  loop::TimePoint deadline = std::min(Now() + kDebuggerReadWait, DeadlineOf(pause));
  if (s_.pageDone.stop_requested()) co_return FailedDebuggerRead();
  auto reply = std::make_shared<ReadReply>();
  std::string bytes;
  std::shared_ptr<RelayCall> call;
  bool owned = false;
  {
    GuardLock lock(s_.guard->Mutex());
    if (std::shared_ptr<DebuggerState> st = pause->state.lock()) {
      owned = true;
      Guard::OwnCall own = s_.guard->rooms().calls.New(st->owner, "Page.getFrameTree", std::nullopt, false);
      // Runs under the guard's lock on the browser reader: it only hands the
      // answer over.
      own.call->fn = [reply](const Message& answer) {
        {
          base::MutexLock l(reply->mu);
          reply->answer = answer;
        }
        reply->waker->Wake();
        return std::vector<std::string>{};
      };
      bytes = std::move(own.bytes);
      call = std::move(own.call);
    }
  }
  if (!owned) co_return FailedDebuggerRead();
  Message out = FailedDebuggerRead();
  bool sent = co_await s_.writeBrowser(std::move(bytes), deadline);
  if (sent) {
    {
      std::shared_ptr<loop::Waker> waker = reply->waker;
      std::stop_callback onEnd(s_.pageDone, [waker] { waker->Wake(); });
      (void)co_await waker->Wait(deadline, s_.guard->clock());
    }
    if (!s_.pageDone.stop_requested()) {
      base::MutexLock l(reply->mu);
      if (reply->answer) out = std::move(*reply->answer);
    }
  }
  // A late answer is dropped rather than shown to the page.
  s_.guard->Cancel(call);
  co_return out;
}

loop::Task<Message> DebuggerRelay::WaitPlacement(std::shared_ptr<DebuggerPause> pause) {
  Message m = co_await Read(pause);
  for (;;) {
    if (!s_.guard->DebuggerPlacementPending(pause, m)) co_return m;
    loop::TimePoint deadline = DeadlineOf(pause);
    loop::TimePoint now = Now();
    if (now >= deadline) co_return FailedDebuggerRead();
    auto wait = std::min<loop::Clock::duration>(kDebuggerPlacementWait, deadline - now);
    bool slept = co_await s_.guard->clock()->SleepUntil(now + wait, s_.pageDone);
    if (!slept) co_return FailedDebuggerRead();
    if (Now() >= deadline) co_return FailedDebuggerRead();
    m = co_await Read(pause);
  }
}

loop::Task<void> DebuggerRelay::Verify(std::shared_ptr<DebuggerPause> pause) {
  Message tree = co_await WaitPlacement(pause);
  // Once the page stream has ended the relay closes the browser socket,
  // which resumes the browser; nothing here is shown to anyone any more.
  if (s_.pageDone.stop_requested()) co_return;
  BrowserVerdict v = s_.guard->PublishDebugger(pause, tree);
  GiveBackOnExit held{std::move(v.releases)};
  for (std::string& command : v.send) {
    bool written = co_await WriteDebugger(std::move(command));
    if (!written) co_return;
  }
  if (v.page.empty()) co_return;
  std::optional<std::string> resume = co_await PublishFrames(pause, std::move(v.page));
  if (resume) (void)co_await WriteDebugger(std::move(*resume));
}

loop::Task<std::optional<std::string>> DebuggerRelay::PublishFrames(std::shared_ptr<DebuggerPause> pause,
                                                                    std::vector<std::string> messages) {
  std::vector<std::string> scrubbed;
  scrubbed.reserve(messages.size());
  std::size_t total = 0;
  for (std::string& m : messages) {
    std::string s = s_.guard->Scrub(m);
    std::string().swap(m);
    if (total + 4 + s.size() > kDebuggerPublicationKill) {
      s_.kill(kSharedBudgetReset);
      co_return std::nullopt;
    }
    total += 4 + s.size();
    scrubbed.push_back(std::move(s));
  }
  if (total > kMaxDebuggerPublication) co_return s_.guard->CancelDebuggerPublication(pause);
  std::optional<Reservation> reservation = s_.reserve(total);
  if (!reservation) {
    s_.kill(kSharedBudgetReset);
    co_return std::nullopt;
  }
  GiveBackOnExit held;
  held.list.push_back(std::move(*reservation));
  std::vector<std::uint8_t> bytes = FrameDebuggerMessages(scrubbed);
  scrubbed.clear();

  // The publication's own end: the pause's deadline, its release by the
  // guard (cancel) or the page stream's end.
  auto publication = std::make_shared<std::stop_source>();
  loop::TimePoint deadline;
  {
    GuardLock lock(s_.guard->Mutex());
    deadline = pause->deadline;
    pause->cancel = [publication] { publication->request_stop(); };
  }
  std::stop_callback onEnd(s_.pageDone, [publication] { publication->request_stop(); });
  struct ClearCancel {
    std::shared_ptr<Guard> guard;
    std::shared_ptr<DebuggerPause> pause;
    ~ClearCancel() {
      GuardLock lock(guard->Mutex());
      if (!pause->published) pause->cancel = nullptr;
    }
  } clear{s_.guard, pause};

  Attempt a = TryFrames(pause, bytes, nullptr);
  if (a.written) co_return std::nullopt;
  if (a.giveUp) co_return s_.guard->CancelDebuggerPublication(pause);
  for (;;) {
    bool room = co_await s_.waitWritable(total, deadline, publication->get_token());
    if (!room || publication->stop_requested()) co_return s_.guard->CancelDebuggerPublication(pause);
    // The page may have changed while the credit was short.
    Message tree = co_await WaitPlacement(pause);
    a = TryFrames(pause, bytes, &tree);
    if (a.written) co_return std::nullopt;
    if (a.giveUp) co_return s_.guard->CancelDebuggerPublication(pause);
  }
}

DebuggerRelay::Attempt DebuggerRelay::TryFrames(const std::shared_ptr<DebuggerPause>& pause,
                                                std::span<const std::uint8_t> bytes, const Message* tree) {
  PageWriteLock page = s_.tryLockPage();
  if (!page.owns_lock()) return {};
  // The check and the write happen under both locks, so no browser message
  // changes the evidence in between.
  GuardLock lock(s_.guard->Mutex());
  if (!s_.guard->rooms().debugger.Publishable(*pause, tree)) return {.written = false, .giveUp = true};
  base::Result<bool> written = s_.tryWrite(bytes);
  if (!written.ok()) return {.written = false, .giveUp = true};
  if (!*written) return {};
  s_.guard->rooms().debugger.Published(*pause);
  return {.written = true, .giveUp = false};
}

}  // namespace zelk::caps::cdp
