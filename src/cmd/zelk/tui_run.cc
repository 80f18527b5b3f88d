#include "cmd/zelk/tui_run.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/signal.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "browser/discover.h"
#include "browser/last.h"
#include "browser/profile.h"
#include "cmd/zelk/livecaps.h"
#include "cmd/zelk/outputs.h"
#include "cmd/zelk/startup.h"
#include "cmd/zelk/stop.h"
#include "cmd/zelk/ui_events.h"
#include "flow/select.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"
#include "morrik/morrik.h"
#include "tui/model.h"
#include "tui/program.h"

namespace zelk::cmd {

namespace {

using Program = tui::Program<tui::Model>;
using namespace std::chrono_literals;

// How long the forwarder waits before offering a message again to a UI
// whose own queue is full.
constexpr auto kRetry = 10ms;

// Offers `msg` to the UI until it takes it; false once `stop` ends the
// wait.
loop::Task<bool> Offer(std::shared_ptr<Program> p, tui::Msg msg, std::stop_token stop) {
  while (!p->Send(msg)) {
    bool slept = co_await loop::Sleep(kRetry, stop);
    if (!slept) co_return false;
  }
  co_return true;
}

// Offer as a task of its own, for senders that must not wait.
loop::Task<void> Post(std::shared_ptr<Program> p, tui::Msg msg, std::stop_token stop) {
  auto offer = Offer(std::move(p), std::move(msg), stop);
  (void)co_await std::move(offer);
}

// Hands the run's events to the UI in order, then its DoneMsg. When the UI
// ends first, the queue is closed, so that a run waiting for room goes on.
loop::Task<void> ForwardEvents(std::shared_ptr<UIEvents> q, std::shared_ptr<Program> p, base::Context ui) {
  const std::stop_token stop = ui.StopToken();
  for (;;) {
    auto take = q->Next(stop);
    std::optional<UIEvents::Item> next = co_await std::move(take);
    if (!next) break;
    if (!next->event) {
      auto done = Offer(p, tui::Msg(tui::DoneMsg{.Err = next->err}), stop);
      (void)co_await std::move(done);
      break;
    }
    auto offer = Offer(p, tui::Msg(tui::EventMsg(*next->event)), stop);
    bool taken = co_await std::move(offer);
    if (!taken) break;
  }
  q->Close();
}

// The queue's room as a task that keeps the queue alive while it waits.
loop::Task<void> WaitRoom(std::shared_ptr<UIEvents> q) {
  auto room = q->Room();
  co_await std::move(room);
}

// The one-slot queue of "new pairing URL" requests.
struct Renew {
  flow::RelinkQueue q{1};
};

loop::Task<bool> NextRenew(std::shared_ptr<Renew> r, base::Context ctx) {
  const std::stop_token stop = ctx.StopToken();
  auto got = co_await r->q.Next(stop);
  co_return got.has_value();
}

loop::Task<void> RunFlowTask(base::Context ctx, std::vector<browser::Entry> rows, flow::Config cfg,
                             std::shared_ptr<UIEvents> q, std::shared_ptr<base::Signal> ran) {
  base::Error err = co_await flow::RunFlow(ctx, std::move(rows), std::move(cfg));
  q->End(err);
  ran->Close();
}

loop::Task<void> Discover(base::Context ctx, browser::Options opts, bool withPair, std::shared_ptr<Program> p,
                          base::Context ui) {
  browser::Result found = co_await browser::Discover(ctx, opts);
  std::vector<browser::Entry> rows = std::move(found.Entries);
  if (withPair) rows = flow::WithPair(std::move(rows), opts);
  rows = flow::WithTolvarRows(std::move(rows), opts);
  tui::Msg msg = tui::EntriesMsg{.Entries = std::move(rows),
                                 .Notice = browser::UnreadNotice(found.Unread)};
  const std::stop_token stop = ui.StopToken();
  (void)co_await Offer(p, std::move(msg), stop);
}

// Once the run is stopped (the UI quit, the control socket or a signal),
// gives it `wait` to end; then, or at once when no run was started, ends
// the UI, so that a hanging run never keeps the terminal.
loop::Task<void> WatchStop(base::Context run, std::shared_ptr<base::Signal> started, std::shared_ptr<base::Signal> ran,
                           std::chrono::nanoseconds wait, std::shared_ptr<base::Canceler> endUI, base::Context ui,
                           std::shared_ptr<loop::Clock> clock) {
  std::vector<std::stop_token> stopped{run.StopToken(), ui.StopToken()};
  int which = co_await loop::WaitAny(stopped);
  if (which != 0) co_return;
  if (started->Closed()) {
    std::vector<std::stop_token> ended{ran->Token(), ui.StopToken()};
    const loop::TimePoint deadline = loop::Now(clock) + wait;
    (void)co_await loop::WaitAny(ended, deadline, clock);
    if (ran->Closed()) co_return;  // its DoneMsg ends the UI
  }
  endUI->Cancel();
}

// The editor's settings on their way to the run, applied one after the
// other on the worker pool (folder loading and live mounts touch the file
// system, which the UI's loop must not wait for).
class Applier : public std::enable_shared_from_this<Applier> {
 public:
  Applier(std::shared_ptr<LiveCaps> live, std::function<void(const std::string&)> status)
      : live_(std::move(live)), status_(std::move(status)) {}

  void Post(tui::Settings s, bool relink) {
    {
      base::MutexLock lock(mu_);
      todo_.emplace_back(std::move(s), relink);
      if (running_) return;
      running_ = true;
    }
    if (!loop::DefaultPool().TryPost([self = shared_from_this()] { self->Drain(); })) {
      {
        base::MutexLock lock(mu_);
        todo_.clear();
        running_ = false;
      }
      status_("the new settings were not applied: the machine is too busy; try again");
    }
  }

 private:
  void Drain() {
    for (;;) {
      std::pair<tui::Settings, bool> next;
      {
        base::MutexLock lock(mu_);
        if (todo_.empty()) {
          running_ = false;
          return;
        }
        next = std::move(todo_.front());
        todo_.pop_front();
      }
      live_->Apply(next.first, next.second, status_);
    }
  }

  const std::shared_ptr<LiveCaps> live_;
  const std::function<void(const std::string&)> status_;
  base::Mutex mu_;
  std::deque<std::pair<tui::Settings, bool>> todo_ ZELK_GUARDED_BY(mu_);
  bool running_ ZELK_GUARDED_BY(mu_) = false;
};

std::string MorrikVersion(bool off) {
  if (off) return "";
  morrik::Found found = loop::BlockOn(morrik::Find(morrik::MorrikDirs()));
  return found.morrik ? found.morrik->Version : "";
}

}  // namespace

int RunTUI(TUIRun r) {
  RunOutputs& outputs = *r.outputs;
  // The run's own cancellation: signals and the control socket's stop end
  // the run through the stop switch; the UI's quit ends it through
  // `cancelRun`.
  SignalContext signals(base::Context::Background(), *r.stopper, false);
  if (signals.Err()) {
    outputs.err->Write(fmt::format("zelk: {}\n", signals.Err().Text()));
    return 1;
  }
  auto runPair = base::WithCancel(signals.ctx());
  const base::Context runCtx = runPair.first;
  auto cancelRun = std::make_shared<base::Canceler>(std::move(runPair.second));
  auto uiPair = base::WithCancel(base::Context::Background());
  const base::Context uiCtx = uiPair.first;
  auto endUI = std::make_shared<base::Canceler>(std::move(uiPair.second));
  auto started = std::make_shared<base::Signal>();
  auto ran = std::make_shared<base::Signal>();
  auto renew = std::make_shared<Renew>();
  std::thread pairThread;

  const browser::Options opts = r.cfg.Browser;
  r.cfg.Relink = r.live->Queue();
  auto program = std::make_shared<std::shared_ptr<Program>>();  // set before Run, read by Start
  // The started run's event queue (set by Start on the UI's loop, read here
  // once the UI has ended).
  auto events = std::make_shared<std::shared_ptr<UIEvents>>();

  tui::Config c;
  c.Clock = r.cfg.Clock;
  c.Profiles = [opts](const browser::Entry& e) -> std::vector<std::string> {
    if (!e.installed || e.tolvar) return {};
    return flow::Profiles(opts, *e.installed);
  };
  c.Profile = r.cfg.Profile;
  c.Last = browser::LoadLast(opts);
  c.Dir = [opts](const browser::Entry& e, const std::string& name) -> std::string {
    if (!e.installed) return "";
    auto dir = browser::ProfileDir(opts, *e.installed, name);
    return dir.ok() ? *dir : "";
  };
  const char* noColor = std::getenv("NO_COLOR");
  c.Color = !(noColor && *noColor);
  c.Notice = std::string(base::TrimSpace(TakeNotice()));
  std::string morrikVersion = MorrikVersion(r.noMorrik);
  c.Settings = r.live->Settings(!morrikVersion.empty());
  c.MorrikVersion = morrikVersion;
  c.Runner = tui::DefaultRunner();
  c.LiveMounts = [live = r.live] { return live->LiveMounts(); };
  // The applier's status lines reach the UI on tasks of their own, which
  // wait for room in the UI's queue; the applier never waits for the UI.
  auto applier = std::make_shared<Applier>(r.live, [program, uiCtx](const std::string& line) {
    tui::Msg msg = tui::EventMsg(flow::Event{.Kind = "status", .Message = line});
    loop::Spawn(Post(*program, std::move(msg), uiCtx.StopToken()));
  });
  c.Apply = [applier](const tui::Settings& s, bool relink) { applier->Post(s, relink); };
  c.NewPairing = [renew] { (void)renew->q.Push(flow::Relink{}); };
  c.Stop = [cancelRun] { cancelRun->Cancel(); };
  c.Start = [&, program](const tui::Choice& choice) {
    if (started->Closed()) return;
    started->Close();
    std::shared_ptr<Program> p = *program;
    flow::Config cfg = r.cfg;
    cfg.Profiles = choice.Profiles;
    auto q = std::make_shared<UIEvents>();
    *events = q;
    cfg.Emit = [q](const flow::Event& e) { q->Push(e); };
    RoomFunc room = [q] { return WaitRoom(q); };
    cfg.EmitRoom = room;
    if (r.status) *r.status = cfg.Emit;
    loop::Spawn(ForwardEvents(q, p, uiCtx));
    bool pairing = !choice.Entries.empty() && choice.Entries[0].Kind == flow::kDefaultBrowserID;
    if (pairing && r.pair) {
      // The pairing session blocks for its whole life: it gets a thread of
      // its own, one per run.
      pairThread = std::thread([pair = r.pair, ctx = runCtx, emit = cfg.Emit, room, renew, q, ran] {
        RenewFunc next = [renew](base::Context ctx) { return NextRenew(renew, std::move(ctx)); };
        int code = pair(ctx, emit, room, next);
        q->End(code == 0 ? base::Error() : base::Error::New("pairing wendle in the default browser failed"));
        ran->Close();
      });
      return;
    }
    loop::Spawn(RunFlowTask(runCtx, choice.Entries, std::move(cfg), q, ran));
  };

  *program = std::make_shared<Program>(tui::New(std::move(c)), tui::Options{.clock = r.cfg.Clock});
  std::shared_ptr<Program> p = *program;
  loop::Spawn(Discover(runCtx, opts, static_cast<bool>(r.pair), p, uiCtx));
  loop::Spawn(WatchStop(runCtx, started, ran, r.stopWait, endUI, uiCtx, r.cfg.Clock));

  base::Result<tui::Model> end = loop::BlockOn(p->Run(uiCtx));
  cancelRun->Cancel();
  endUI->Cancel();
  // Nobody takes the run's events any more: a run waiting for room goes on
  // to its end.
  if (*events) (*events)->Close();

  bool ended = !started->Closed() || loop::BlockUntil(ran->Token(), loop::Now(r.cfg.Clock) + r.stopWait, r.cfg.Clock);
  if (pairThread.joinable()) {
    if (ended) {
      pairThread.join();
    } else {
      pairThread.detach();
    }
  }
  if (!end.ok()) {
    outputs.err->Write(fmt::format("zelk: {}\n", end.error().Text()));
    return 1;
  }
  if (!ended) {
    outputs.err->Write(fmt::format("zelk: the run did not stop within {}s\n",
                                   std::chrono::duration_cast<std::chrono::seconds>(r.stopWait).count()));
    return 1;
  }
  if (base::Error err = end->Err()) {
    outputs.err->Write(fmt::format("zelk: {}\n", err.Text()));
    return 1;
  }
  return 0;
}

}  // namespace zelk::cmd
