#include "browser/guard.h"

#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "browser/active_port_watch.h"
#include "browser/discover.h"
#include "browser/listening.h"
#include "browser/process.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/slow_reads.h"
#include "loop/wait.h"

namespace zelk::browser {

const base::Error ErrCantListBrowsers = base::Error::New("couldn't list running browsers");

namespace {

// A listing still running at its limit.
const base::Error ErrListingSlow = base::Error::New("the process listing took longer than 5s");

using namespace std::chrono_literals;
using Ports = std::vector<uint16_t>;
using Duration = loop::Clock::duration;

constexpr char kRangeVar[] = "ZELK_PROTECTED_PORTS";
// How old a scan may be for a connect check to use it.
constexpr Duration kEvery = 1s;
// The scan period while no connect check asks.
constexpr Duration kIdle = 30s;
// How long after a connect check the scan counts as busy.
constexpr Duration kActive = 30s;
// The limit of one process listing; a connect check waits at most twice it.
constexpr Duration kWait = 5s;
// The period of the feed of newly seen ports.
constexpr Duration kFeed = 5s;

bool has(const Ports& ports, uint16_t port) { return std::find(ports.begin(), ports.end(), port) != ports.end(); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<uint16_t> port16(std::string_view s) {
  s = trim(s);
  uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// The DevToolsActivePort file in a folder a running process names, 1 s
// each, four calls of the lane at once.
const loop::ReadKind<base::Result<ActivePort>>& PortFiles() {
  static const auto* kind = new loop::ReadKind<base::Result<ActivePort>>(ReadActivePort, 1s, 4);
  return *kind;
}

// The key of the own folders' DevToolsActivePort files.
constexpr char kActiveFiles[] = "the DevToolsActivePort files of the own folders";

// What the reads that may never return refuse now, for the user; empty
// when they refuse nothing.
std::string StuckLine(const loop::SlowReads::Refusals& refusing) {
  if (refusing.others) {
    return "reads of other accounts' processes are stuck (a file system that does not answer), as many as are kept; "
           "what any other account's processes listen on is refused until they return";
  }
  std::vector<std::string> uids;
  for (const loop::Account& a : refusing.full) {
    if (std::optional<uid_t> uid = a.uid()) uids.push_back(std::to_string(*uid));
  }
  if (uids.empty()) return "";
  if (uids.size() == 1) {
    return fmt::format(
        "reads of uid {}'s processes are stuck (a file system that does not answer); what its processes listen on "
        "is refused until they return",
        uids[0]);
  }
  return fmt::format(
      "reads of the processes of uids {} are stuck (a file system that does not answer); what those processes "
      "listen on is refused until they return",
      fmt::join(uids, ", "));
}

// One process listing; everyone who waits for it shares it.
struct ScanRun {
  loop::TimePoint start;
  bool finished = false;  // guarded by the LiveScan's lock
  base::Error err;
  std::vector<std::shared_ptr<loop::Waker>> waiters;
};

// One reading of the DevToolsActivePort files and the calls that wait for
// it.
struct ActiveRead {
  // Guarded by the LiveScan's lock.
  bool done = false;
  std::optional<Ports> ports;  // set when the files could be read
  std::vector<std::shared_ptr<loop::Waker>> waiters;
};

// The bookkeeping of the live scan of one serving cycle.
class LiveScan {
 public:
  LiveScan(base::Context ctx, Options opts, std::function<void(const std::string&)> status, GuardSources src)
      : ctx_(std::move(ctx)),
        opts_(std::move(opts)),
        status_(std::move(status)),
        src_(std::move(src)),
        reads_(opts_.Reads ? opts_.Reads.get() : &loop::SharedSlowReads()),
        activeFiles_([active = src_.activePorts, opts = opts_](const std::string&) { return active(opts); }, kWait) {}

  // The first scan, on the caller's task; it reports a failure in its own
  // words.
  static loop::Task<void> First(std::shared_ptr<LiveScan> self) {
    std::shared_ptr<ScanRun> run;
    {
      base::MutexLock lock(self->mu_);
      run = self->newRunLocked();
      self->first_ = true;
    }
    co_await Scan(self, run);
    base::MutexLock lock(self->mu_);
    self->first_ = false;
  }

  // The DevToolsActivePort ports read afresh joined with the last good
  // scan's; never waits for a scan. Nullopt when the files could not be
  // read (the scan lane is full, or the reading took longer than kWait).
  static loop::Task<std::optional<Ports>> Snapshot(std::shared_ptr<LiveScan> self) {
    Ports proc;
    {
      base::MutexLock lock(self->mu_);
      proc = self->proc_;
    }
    std::stop_token end = self->ctx_.StopToken();
    auto active = co_await ActiveNow(self, end, self->now() + kWait);
    if (!active) co_return std::nullopt;
    co_return PortUnion({&*active, &proc});
  }

  // The policy's lookup: the debugging ports now, resting on a listing that
  // started at most kEvery before the call, or ErrCantListBrowsers (also
  // once `stop` is stopped).
  static loop::Task<base::Result<Ports>> Lookup(std::shared_ptr<LiveScan> self, std::stop_token stop) {
    const auto now = self->now();
    const auto bound = now - kEvery;
    {
      base::MutexLock lock(self->mu_);
      self->touched_ = now;
      if (!self->busy_) self->wakeLocked();
    }
    const auto deadline = now + 2 * kWait;
    for (;;) {
      std::optional<Ports> fresh;
      std::shared_ptr<ScanRun> run;
      bool started = false;
      {
        base::MutexLock lock(self->mu_);
        if (self->okAt_ && *self->okAt_ >= bound) {
          fresh = self->proc_;
        } else {
          std::tie(run, started) = self->startLocked();
        }
      }
      if (fresh) {
        auto active = co_await ActiveNow(self, stop, deadline);
        if (!active) co_return ErrCantListBrowsers;
        co_return PortUnion({&*active, &*fresh});
      }
      if (started) Launch(self, run);
      if (!co_await WaitRun(self, run, deadline, stop)) co_return ErrCantListBrowsers;
      bool staleFailure;
      {
        base::MutexLock lock(self->mu_);
        staleFailure = run->err && run->start >= bound;
      }
      if (staleFailure) co_return ErrCantListBrowsers;
    }
  }

  // Lookup's answer when it needs no waiting and no file reads: a scan and a
  // DevToolsActivePort reading, each started at most kEvery ago. Never
  // blocks.
  std::optional<Ports> Cached() {
    const auto now = this->now();
    base::MutexLock lock(mu_);
    touched_ = now;
    if (!busy_) wakeLocked();
    if (!okAt_ || *okAt_ < now - kEvery || !activeAt_ || *activeAt_ < now - kEvery) return std::nullopt;
    return PortUnion({&lastActive_, &proc_});
  }

  // Lookup's answer when it is at hand without waiting or reading files: a
  // listing started at most kEvery ago and a DevToolsActivePort reading
  // that the sources say is still what a new one would find.
  std::optional<Ports> Now() {
    const auto now = this->now();
    Ports proc;
    {
      base::MutexLock lock(mu_);
      touched_ = now;
      if (!busy_) wakeLocked();
      if (!okAt_ || *okAt_ < now - kEvery) return std::nullopt;
      proc = proc_;
    }
    if (!src_.activeUnchanged) return std::nullopt;
    auto active = src_.activeUnchanged();
    if (!active) return std::nullopt;
    {
      base::MutexLock lock(mu_);
      noteActiveLocked(now, *active);
    }
    return PortUnion({&*active, &proc});
  }

  // The schedule: a scan every kIdle, or back to back (a result kept no
  // older than kEvery, the listing taking at most about half the time) while
  // connect checks keep asking.
  static loop::Task<void> Schedule(std::shared_ptr<LiveScan> self) {
    Duration delay = kIdle;
    for (;;) {
      auto w = std::make_shared<loop::Waker>();
      {
        base::MutexLock lock(self->mu_);
        if (self->wakeQueued_) {
          self->wakeQueued_ = false;
          w->Wake();
        } else {
          self->loopWaiter_ = w;
        }
      }
      {
        std::stop_callback onEnd(self->ctx_.StopToken(), [w] { w->Wake(); });
        std::optional<loop::TimePoint> due = self->now() + delay;
        auto clock = self->src_.clock;
        co_await w->Wait(due, clock);
      }
      std::shared_ptr<ScanRun> run;
      bool started = false;
      {
        base::MutexLock lock(self->mu_);
        self->loopWaiter_.reset();
        if (self->ctx_.Done()) co_return;
        self->busy_ = self->busyLocked();
        std::tie(run, started) = self->startLocked();
      }
      if (started) Launch(self, run);
      if (!co_await WaitRun(self, run, std::nullopt, {})) co_return;
      base::MutexLock lock(self->mu_);
      self->busy_ = self->busyLocked();
      if (self->busy_) {
        auto next = run->start + kEvery - kEvery / 4 - self->took_;
        delay = std::max<Duration>(next - self->now(), self->took_);
      } else {
        delay = kIdle;
      }
    }
  }

  const base::Context& ctx() const { return ctx_; }
  const std::shared_ptr<loop::Clock>& clock() const { return src_.clock; }

 private:
  loop::TimePoint now() const { return loop::Now(src_.clock); }

  bool busyLocked() const ZELK_REQUIRES(mu_) { return touched_ && now() - *touched_ < kActive; }

  // The schedule's queue of one wake-up.
  void wakeLocked() ZELK_REQUIRES(mu_) {
    if (loopWaiter_) {
      loopWaiter_->Wake();
      loopWaiter_.reset();
    } else {
      wakeQueued_ = true;
    }
  }

  std::shared_ptr<ScanRun> newRunLocked() ZELK_REQUIRES(mu_) {
    run_ = std::make_shared<ScanRun>();
    run_->start = now();
    return run_;
  }

  // The scan in progress, or a new one (true) that the caller launches once
  // the lock is released.
  std::pair<std::shared_ptr<ScanRun>, bool> startLocked() ZELK_REQUIRES(mu_) {
    if (run_) return {run_, false};
    return {newRunLocked(), true};
  }

  static void Launch(std::shared_ptr<LiveScan> self, std::shared_ptr<ScanRun> run) {
    loop::Spawn(Scan(self, run), [self](base::Error err) {
      if (err && self->status_) self->status_("debugging-port scan: " + err.Text());
    });
  }

  // Waits for the run's end (true), or the cycle's end, the deadline, `stop`
  // or a cancellation (false).
  static loop::Task<bool> WaitRun(std::shared_ptr<LiveScan> self, std::shared_ptr<ScanRun> run,
                                  std::optional<loop::TimePoint> deadline, std::stop_token stop) {
    auto w = std::make_shared<loop::Waker>();
    {
      base::MutexLock lock(self->mu_);
      if (run->finished) {
        w->Wake();
      } else {
        run->waiters.push_back(w);
      }
    }
    int r;
    {
      std::stop_callback onEnd(self->ctx_.StopToken(), [w] { w->Wake(); });
      std::stop_callback onStop(stop, [w] { w->Wake(); });
      auto clock = self->src_.clock;
      r = co_await w->Wait(deadline, clock);
    }
    base::MutexLock lock(self->mu_);
    std::erase(run->waiters, w);
    co_return r == loop::kWoken && run->finished && !self->ctx_.Done();
  }

  // Keeps a reading begun at `start` unless a newer one is kept already:
  // readings may end out of the order they began in.
  void noteActiveLocked(loop::TimePoint start, const Ports& ports) ZELK_REQUIRES(mu_) {
    if (activeAt_ && *activeAt_ > start) return;
    activeAt_ = start;
    lastActive_ = ports;
  }

  // The DevToolsActivePort ports from a reading that started after the
  // call, or from the last one while nothing it read has changed since;
  // nullopt when the files could not be read (the reading stuck or not
  // begun), the reading did not end by `deadline` or the wait was
  // cancelled. Readings run one at a time: every call that comes while one
  // is under way shares the one after it, so a burst of connect checks
  // costs two readings, not one worker call each.
  static loop::Task<std::optional<Ports>> ActiveNow(std::shared_ptr<LiveScan> self, std::stop_token stop,
                                                    loop::TimePoint deadline) {
    if (self->src_.activeUnchanged) {
      const auto start = self->now();
      std::optional<Ports> unchanged = self->src_.activeUnchanged();
      if (unchanged) {
        base::MutexLock lock(self->mu_);
        self->noteActiveLocked(start, *unchanged);
        co_return std::move(*unchanged);
      }
    }
    auto w = std::make_shared<loop::Waker>();
    std::shared_ptr<ActiveRead> read;
    bool launch = false;
    {
      base::MutexLock lock(self->mu_);
      if (!self->reading_) {
        self->reading_ = read = std::make_shared<ActiveRead>();
        launch = true;
      } else {
        if (!self->nextRead_) self->nextRead_ = std::make_shared<ActiveRead>();
        read = self->nextRead_;
      }
      read->waiters.push_back(w);
    }
    if (launch) loop::Spawn(ReadActive(self, read));
    {
      std::stop_callback onStop(stop, [w] { w->Wake(); });
      auto clock = self->src_.clock;
      co_await w->Wait(deadline, clock);
    }
    base::MutexLock lock(self->mu_);
    if (!read->done) {
      std::erase(read->waiters, w);
      co_return std::nullopt;
    }
    co_return read->ports;
  }

  // Runs `read`, then the one queued behind it while it ran, until none is.
  // The files are in this program's own folders, which may lie on a file
  // system that never answers too: each reading goes through the reads
  // that may never return, charged to the own account, and one that is
  // not back by kWait leaves its waiters without ports (their checks fail
  // closed) while the next reading of the files is not begun until it
  // returns.
  static loop::Task<void> ReadActive(std::shared_ptr<LiveScan> self, std::shared_ptr<ActiveRead> read) {
    while (read) {
      const auto start = self->now();
      loop::ReadAnswer<Ports> got = co_await self->reads_->Read(self->activeFiles_, kActiveFiles, loop::Account::Own());
      base::MutexLock lock(self->mu_);
      if (got.value) {
        self->noteActiveLocked(start, *got.value);
        read->ports = std::move(*got.value);
      }
      read = self->finishReadLocked(*read);
    }
  }

  // Ends `read`, waking its waiters, and makes the reading queued behind it
  // current; returns that one to be started, or null when nobody waits.
  std::shared_ptr<ActiveRead> finishReadLocked(ActiveRead& read) ZELK_REQUIRES(mu_) {
    read.done = true;
    loop::WakeAll(read.waiters);
    // Callers that gave up leave a queued reading nobody waits for.
    auto next = std::move(nextRead_);
    if (next && next->waiters.empty()) next.reset();
    reading_ = next;
    return next;
  }

  // One listing of the running browsers, in the scan lane, bounded by
  // kWait: the lister is told to stop then and is waited for no longer, so
  // the run ends and later checks start a new one. The listing waits for
  // the reads that may hang (loop/slow_reads.h) only within their limits,
  // so the lane's worker is soon free again.
  static loop::Task<void> Scan(std::shared_ptr<LiveScan> self, std::shared_ptr<ScanRun> run) {
    using boost::asio::experimental::awaitable_operators::operator||;
    auto [ctx, cancel] = base::WithTimeout(self->ctx_, kWait);
    auto call = [list = self->src_.processPorts, ctx = ctx, opts = self->opts_] { return list(ctx, opts); };
    std::vector<std::stop_token> ends;
    ends.push_back(self->ctx_.StopToken());
    auto clock = self->src_.clock;
    auto got =
        co_await (loop::ScanLane().Run(std::move(call)) || loop::WaitAny(std::move(ends), run->start + kWait, clock));
    base::Result<Ports> ports = ErrListingSlow;
    if (got.index() == 0) {
      auto& listed = std::get<0>(got);
      ports = listed.ok() ? std::move(*listed) : base::Result<Ports>(listed.error());
    } else if (self->ctx_.Done()) {
      ports = self->ctx_.Err();
    }
    std::string line;
    // Accounts whose reads are stuck have their processes left unread from
    // now on: the user hears of it once, until none is.
    std::string stuckLine = StuckLine(self->reads_->Refusing());
    std::vector<std::shared_ptr<loop::Waker>> waiters;
    {
      base::MutexLock lock(self->mu_);
      const bool stuck = !stuckLine.empty();
      if (self->stuckSaid_) stuckLine.clear();
      self->stuckSaid_ = stuck;
      self->took_ = self->now() - run->start;
      if (self->run_ == run) self->run_.reset();
      if (!ports.ok()) {
        run->err = ports.error();
        if (!self->ctx_.Done() && !self->failed_) {
          self->failed_ = true;
          line = self->first_
                     ? fmt::format(
                           "can't list running browsers here ({}); connects to this machine's "
                           "own addresses are refused",
                           run->err.Text())
                     : fmt::format("couldn't list running browsers for their debugging ports: {}", run->err.Text());
        }
      } else {
        self->proc_ = std::move(*ports);
        self->okAt_ = run->start;
        if (self->failed_) {
          self->failed_ = false;
          line = "listing running browsers for their debugging ports again";
        }
      }
      run->finished = true;
      waiters.swap(run->waiters);
    }
    loop::WakeAll(waiters);
    if (!line.empty() && self->status_) self->status_(line);
    if (!stuckLine.empty() && self->status_) self->status_(stuckLine);
  }

  const base::Context ctx_;
  const Options opts_;
  const std::function<void(const std::string&)> status_;
  const GuardSources src_;
  loop::SlowReads* const reads_;
  const loop::ReadKind<Ports> activeFiles_;  // the DevToolsActivePort files of the own folders

  base::Mutex mu_;
  Ports proc_ ZELK_GUARDED_BY(mu_);
  std::optional<loop::TimePoint> okAt_ ZELK_GUARDED_BY(mu_);
  std::shared_ptr<ScanRun> run_ ZELK_GUARDED_BY(mu_);
  Duration took_ ZELK_GUARDED_BY(mu_){};
  std::optional<loop::TimePoint> touched_ ZELK_GUARDED_BY(mu_);
  Ports lastActive_ ZELK_GUARDED_BY(mu_);                         // the last DevToolsActivePort reading
  std::optional<loop::TimePoint> activeAt_ ZELK_GUARDED_BY(mu_);  // when it started
  std::shared_ptr<ActiveRead> reading_ ZELK_GUARDED_BY(mu_);      // under way
  std::shared_ptr<ActiveRead> nextRead_ ZELK_GUARDED_BY(mu_);     // to start once reading_ ends
  bool busy_ ZELK_GUARDED_BY(mu_) = false;
  bool failed_ ZELK_GUARDED_BY(mu_) = false;
  bool first_ ZELK_GUARDED_BY(mu_) = false;
  bool stuckSaid_ ZELK_GUARDED_BY(mu_) = false;  // accounts' stuck reads were said to be refused
  bool wakeQueued_ ZELK_GUARDED_BY(mu_) = false;
  std::shared_ptr<loop::Waker> loopWaiter_ ZELK_GUARDED_BY(mu_);
};

// Every kFeed, the ports seen now become protected; each newly protected
// one is reported.
loop::Task<void> Feed(std::shared_ptr<LiveScan> scan, policy::Policy pol, std::function<void(uint16_t)> found) {
  for (;;) {
    auto stop = scan->ctx().StopToken();
    auto clock = scan->clock();
    if (!co_await loop::Sleep(kFeed, stop, clock)) co_return;
    auto ports = co_await LiveScan::Snapshot(scan);
    if (!ports) continue;
    for (auto port : *ports) {
      if (pol.GuardPort(port)) found(port);
    }
  }
}

}  // namespace

Ports PortUnion(std::initializer_list<const Ports*> lists) {
  Ports out;
  std::bitset<65536> seen;
  seen.set(0);
  for (const Ports* list : lists) {
    for (auto port : *list) {
      if (!seen.test(port)) {
        seen.set(port);
        out.push_back(port);
      }
    }
  }
  return out;
}

base::Result<Ports> DebugPortRange(const std::function<std::string(std::string_view)>& getenv) {
  Ports fixed;
  for (uint16_t p = 9222; p <= 9229; ++p) fixed.push_back(p);
  std::string value(trim(getenv ? getenv(kRangeVar) : processEnv(kRangeVar)));
  if (value.empty()) return fixed;
  std::string_view first = value, last = value;
  if (auto dash = value.find('-'); dash != std::string::npos) {
    first = std::string_view(value).substr(0, dash);
    last = std::string_view(value).substr(dash + 1);
  }
  auto lo = port16(first);
  auto hi = port16(last);
  if (!lo || !hi || *lo == 0 || *hi < *lo) {
    return base::Errorf("{}={}: want <first>-<last>", kRangeVar, base::Quote(value));
  }
  Ports extra;
  for (unsigned p = *lo; p <= *hi; ++p) extra.push_back(static_cast<uint16_t>(p));
  return PortUnion({&fixed, &extra});
}

base::Result<Ports> ProcessPorts(const base::Context& ctx, const Options& opts) {
  auto table = opts.Processes ? opts.Processes(ctx) : processTable(ctx);
  if (!table.ok()) return table.error();
  std::vector<procHit> hits = parseProcessTable(*table, /*cim=*/true, ::getpid());
  // The port files are read all at once, away from the scan's workers and
  // no longer than a limit, each charged to the account of the process
  // that names its folder: a folder on a file system that never answers
  // costs one read once, not a worker per scan, and only that account's.
  std::vector<loop::ReadRequest<>> folders;
  for (const auto& hit : hits) {
    if (hit.port == 0 && !hit.dir.empty()) folders.push_back({hit.dir, ProcessAccount(static_cast<pid_t>(hit.pid))});
  }
  loop::SlowReads& reads = opts.Reads ? *opts.Reads : loop::SharedSlowReads();
  std::vector<loop::ReadAnswer<base::Result<ActivePort>>> files = reads.Run(ctx, PortFiles(), folders);
  if (ctx.Done()) return ctx.Err();
  Ports out;
  auto add = [&out](int port) {
    if (port >= 1 && port <= 65535 && !has(out, static_cast<uint16_t>(port)))
      out.push_back(static_cast<uint16_t>(port));
  };
  // Processes whose debugging port cannot be learned: a browser whose port
  // file is refused (another user's private folder), missing, malformed or
  // does not answer, or that names no folder; a process whose command line
  // did not answer. Each listens on its port all the same: its own sockets
  // name it, or, where they cannot be read (another user's process), every
  // port its user listens on counts.
  std::vector<pid_t> blind;
  for (std::int64_t pid : unreadProcesses(*table, ::getpid())) blind.push_back(static_cast<pid_t>(pid));
  std::size_t file = 0;
  for (const auto& hit : hits) {
    if (hit.port != 0) {
      add(hit.port);
      continue;
    }
    if (hit.dir.empty()) {
      blind.push_back(static_cast<pid_t>(hit.pid));
      continue;
    }
    const auto& ap = files[file++].value;
    if (ap && ap->ok()) {
      add((*ap)->port);
    } else {
      blind.push_back(static_cast<pid_t>(hit.pid));
    }
  }
  if (!blind.empty()) {
    for (uint16_t port : ListeningPorts(blind)) add(port);
  }
  return out;
}

loop::Task<base::Error> Guard(base::Context ctx, policy::Policy pol, std::vector<uint16_t> driven,
                              std::vector<uint16_t> expose, Options opts, std::function<void(const std::string&)> logf,
                              GuardSources sources) {
  if (!logf) logf = [](const std::string&) {};
  if (!sources.activePorts && !sources.activeUnchanged) {
    // A connect check to this machine would otherwise read every profile's
    // port file on a worker; while the kernel reports no change to those
    // folders, the last reading is what a new one would find.
    auto watch = std::make_shared<ActivePortWatch>([opts](ActivePortReads* reads) { return ActivePorts(opts, reads); });
    sources.activePorts = [watch](const Options&) { return watch->Read(); };
    sources.activeUnchanged = [watch] { return watch->Unchanged(); };
  }
  if (!sources.activePorts) sources.activePorts = [](const Options& o) { return ActivePorts(o); };
  if (!sources.processPorts) sources.processPorts = ProcessPorts;
  auto range = DebugPortRange(opts.Getenv);
  if (!range.ok()) co_return range.error();

  std::function<void(const std::string&)> status = logf;
  if (opts.Status) status = [s = opts.Status](const std::string& line) { s(line); };
  auto scan = std::make_shared<LiveScan>(ctx, opts, std::move(status), std::move(sources));
  co_await LiveScan::First(scan);
  auto seen = co_await LiveScan::Snapshot(scan);
  Ports found = seen ? std::move(*seen) : Ports{};
  Ports protectedPorts = PortUnion({&*range, &found});

  for (auto port : expose) {
    if (has(driven, port)) {
      co_return base::Errorf("--expose-debug-port {}: zelk drives that browser, so its port stays denied", port);
    }
    if (!has(protectedPorts, port)) {
      co_return base::Errorf(
          "--expose-debug-port {}: not a debugging port (9222-9229, a DevToolsActivePort port, or a running "
          "browser's --remote-debugging-port)",
          port);
    }
  }
  pol.Guard(protectedPorts, driven, expose);
  auto report = [logf](uint16_t port) {
    logf(fmt::format("denied new debugging port {} on every address of this machine", port));
  };
  pol.Live(policy::LiveHooks{
      .scan = [scan] { return LiveScan::Lookup(scan, {}); },
      .scanUntil = [scan](std::stop_token stop) { return LiveScan::Lookup(scan, std::move(stop)); },
      .cached = [scan] { return scan->Cached(); },
      .now = [scan] { return scan->Now(); },
      .found = report,
  });
  auto logEnd = [logf](base::Error err) {
    if (err) logf("debugging-port guard: " + err.Text());
  };
  loop::Spawn(LiveScan::Schedule(scan), logEnd);
  loop::Spawn(Feed(scan, pol, report), logEnd);
  co_return base::Error();
}

}  // namespace zelk::browser
