// Change watching of shared folders.
//
// A Hub keeps one platform watcher per folder root, however many "watch"
// streams and links ask for it, coalesces its changes over a short window
// into one event per listener, says "anything may have changed" when it
// cannot tell (a lost watcher, an overflowing queue, too many paths), and
// restarts a lost watcher every second while it has listeners. An idle
// watcher lingers a few seconds in case it is asked for again.
//
// On Linux the watcher is inotify: one watch per directory, new
// directories watched as they appear, each opened beneath the folder's held
// root with no link followed and watched through that descriptor, so that
// a folder swapped for a link never puts a watch outside the root; its
// descriptor is read on the event loop, never by a thread of its own.
//
// Thread-safety: every public operation is safe from any thread. Listeners
// are called under the hub's lock and must only queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "caps/fs/root.h"
#include "link/stream.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::caps::fs {

struct Mount;

// Paths relative to the root with "/" between names; `path` is meaningful
// only with `isPath`, else anything may have changed.
using ChangeFunc = std::function<void(const std::string& path, bool isPath)>;
using LostFunc = std::function<void()>;
using StopFunc = std::function<void()>;
// Starts a platform watcher on `root`; may block (runs on the pool).
using Backend = std::function<base::Result<StopFunc>(const std::shared_ptr<const Root>& root, ChangeFunc, LostFunc)>;

// Watches per root at most; beyond it the watcher says anything may have
// changed instead of watching more directories.
inline constexpr int kMaxWatchesPerRoot = 65536;

// The inotify watcher.
base::Result<StopFunc> StartInotify(const std::shared_ptr<const Root>& root, ChangeFunc onChange, LostFunc onLost);

// Distinct paths in one window beyond which the window says "all".
inline constexpr size_t kMaxWindowPaths = 256;
// Queued lines of a watch stream beyond which they collapse.
inline constexpr size_t kMaxQueuedLines = 64;

struct Timing {
  std::chrono::milliseconds Window{50};
  std::chrono::milliseconds Retry{1000};
  std::chrono::milliseconds Linger{5000};
  std::chrono::milliseconds Ping{15000};
};

using Listener = std::function<void(const std::vector<std::string>& paths, bool all)>;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // `clock` (null: the steady clock) times the windows, retries and
  // lingers.
  static std::shared_ptr<Hub> New(Backend backend = StartInotify, Timing timing = {},
                                  std::shared_ptr<loop::Clock> clock = nullptr);
  ~Hub();

  // Listens to changes under `root`, starting its watcher when needed (one
  // per folder, by path and identity); returns once the root's first start
  // attempt has finished. The returned function unsubscribes (only its
  // first call acts).
  loop::Task<std::function<void()>> Subscribe(std::shared_ptr<const Root> root, Listener listener);
  // Closes every watcher.
  void Close();
  // Roots whose watcher runs now; for tests.
  int Running() const;
  // Backend starts so far; for tests.
  int Starts() const;
  const Timing& timing() const { return timing_; }

 private:
  struct Folder;
  struct Key {};

 public:
  Hub(Key, Backend backend, Timing timing, std::shared_ptr<loop::Clock> clock);

 private:
  struct Start;
  static loop::Task<void> runStart(std::shared_ptr<Start> s);
  std::pair<std::shared_ptr<Folder>, uint64_t> join(const std::shared_ptr<const Root>& root, Listener listener);
  std::function<void()> unsubscriber(std::shared_ptr<Folder> f, uint64_t id);
  // A folder's state is under mu_ as well.
  void startLocked(const std::shared_ptr<Folder>& f) ZELK_REQUIRES(mu_);
  void lostLocked(const std::shared_ptr<Folder>& f) ZELK_REQUIRES(mu_);
  void noteLocked(const std::shared_ptr<Folder>& f, const std::string& path, bool isPath) ZELK_REQUIRES(mu_);
  void flush(const std::shared_ptr<Folder>& f) ZELK_REQUIRES(mu_);
  void closeLocked(const std::shared_ptr<Folder>& f) ZELK_REQUIRES(mu_);
  // Runs fn under mu_ after `d` unless `src` is stopped first.
  void after(std::chrono::milliseconds d, std::shared_ptr<std::stop_source> src, std::function<void()> fn);
  static void stopAsync(StopFunc stop);

  const Backend backend_;
  const Timing timing_;
  const std::shared_ptr<loop::Clock> clock_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Folder>> folders_ ZELK_GUARDED_BY(mu_);
  int starts_ ZELK_GUARDED_BY(mu_) = 0;
};

// One "watch" stream: the lines queued for it and its end.
class WatchStream {
 public:
  // Pings every `ping` of `clock` (null: the steady clock) while idle.
  WatchStream(std::shared_ptr<link::Stream> st, std::vector<std::shared_ptr<const Mount>> mounts,
              std::chrono::milliseconds ping, std::shared_ptr<loop::Clock> clock = nullptr);

  // Queues a line; beyond kMaxQueuedLines the queue collapses to one "all"
  // line per mount that has a change in it, pings dropped.
  void Push(const std::string& mount, const std::vector<std::string>& paths, bool all, bool ping);
  // Ends the stream once; `reason` empty for a normal end.
  void Stop(const std::string& reason);
  // Stop, then reset the stream with `reason`.
  void Fail(const std::string& reason);
  // Writes queued lines and pings until the stream is stopped.
  loop::Task<void> Run();
  bool Covers(const Mount* m) const;
  std::string ResetReason() const;
  const std::vector<std::shared_ptr<const Mount>>& mounts() const { return mounts_; }

 private:
  struct Line {
    std::string mount;
    std::vector<std::string> paths;
    bool all = false;
    bool ping = false;
  };
  static std::string encode(const Line& l);

  const std::shared_ptr<link::Stream> st_;
  const std::vector<std::shared_ptr<const Mount>> mounts_;
  const std::chrono::milliseconds ping_;
  const std::shared_ptr<loop::Clock> clock_;
  mutable base::Mutex mu_;
  std::vector<Line> queue_ ZELK_GUARDED_BY(mu_);
  bool done_ ZELK_GUARDED_BY(mu_) = false;
  std::string reset_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<loop::Waker>> waiters_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::caps::fs
