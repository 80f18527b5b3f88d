// Starting a Chromium-family browser or an Electron app with remote
// debugging, waiting until its DevTools endpoint answers, cleaning up when
// the start fails, and closing it again.
//
// Chromium browsers always run on a profile folder of the program's own
// (profile.h), never on the user's everyday profile; Electron apps run as
// they are, on a free local port. The older edition's profiles are opened in
// place by LaunchTolvar (tolvar_launch.h) with the same machinery.
//
// On Linux the browser is started with posix_spawn in a process group of its
// own, both output streams going into one pipe whose last 4,096 bytes are
// kept. A pidfd stands for the started process: its exit is awaited on the
// event loop (the pidfd becomes readable), the exit status is read without
// reaping, and the exited process is reaped only when the Browser goes away.
// So the process id, and with it the process group id, cannot be handed to
// another process while a Browser can still signal it.
//
// Thread-safety: Launch and Close are loop tasks; a Browser may be used from
// several tasks at once (Close serialises itself). The pure helpers may run
// anywhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "browser/installed.h"
#include "browser/options.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::browser {

// "already running": an Electron app runs already.
extern const base::Error errAlreadyRunning;
// "left running": processes of a failed launch could not be ended.
extern const base::Error errLeftRunning;

struct LaunchOptions {
  browser::Installed Installed;  // required
  browser::Options Options;      // uses Origins, Processes, Timeout, Transport, Home, Getenv
  std::string Profile;           // empty: the browser's default profile name
  // Page opened at start, as given; empty for none. A text the browser
  // would read as a switch is refused (SafeStartURL).
  std::string URL;
  bool Headless = false;
  std::vector<std::string> Args;  // placed after the program's own
  bool NoWendleFlags = false;
  bool Kill = false;  // Electron apps only: stop a running instance first
  // Bound on the wait for the DevTools endpoint; 120 s when not positive.
  std::chrono::nanoseconds Timeout{0};
  // Called (on the launching task) every 10 s while the browser is slow.
  std::function<void(std::chrono::nanoseconds)> Slow;
};

// The last `max` bytes of what was written. Thread-safe.
class tailBuffer {
 public:
  explicit tailBuffer(std::size_t max = 4096) : max_(max) {}
  // Keeps the newest bytes; always takes the whole input.
  std::size_t Write(std::string_view data);
  [[nodiscard]] std::string String() const;

 private:
  mutable base::Mutex mu_;
  std::size_t max_;
  std::string kept_ ZELK_GUARDED_BY(mu_);
};

// Slow-start notices every 10 s of the wait.
struct slowNotice {
  std::function<void(std::chrono::nanoseconds)> fn;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point next;
  // Calls fn once when `now` has reached the next notice time and moves that
  // time past `now` in 10 s steps.
  void check(std::chrono::steady_clock::time_point now);
};

class Browser;

namespace launch_internal {
struct Process;

// Ends a started browser's processes by force unless released: a launch
// task that is abandoned half way (its frame destroyed) leaves nothing
// running.
class StartGuard {
 public:
  explicit StartGuard(std::shared_ptr<Browser> b) : b_(std::move(b)) {}
  ~StartGuard();
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  void Release() { b_.reset(); }

 private:
  std::shared_ptr<Browser> b_;
};
}  // namespace launch_internal

// One browser process that this program started. Made by Launch or
// LaunchTolvar; the caller owns it and ends it with Close. Always held by a
// shared_ptr: work handed to the worker pool keeps it alive.
class Browser : public std::enable_shared_from_this<Browser> {
 public:
  browser::Installed Installed;
  std::string Profile;     // the profile folder's base name; a tolvar profile's label
  std::string ProfileDir;  // empty for Electron apps
  std::string CDP;         // "http://127.0.0.1:<port>"
  std::string WebSocketURL;
  pid_t PID = 0;  // the browser's main process; 0 when unknown

  ~Browser();

  // Stopped once the started process has exited.
  [[nodiscard]] std::stop_token Done() const;
  // The process wait error; meaningful once Done is stopped.
  [[nodiscard]] base::Error Err() const;
  // The started process's id, which is also its process group; 0 when none.
  [[nodiscard]] pid_t groupPID() const;
  // The kept output of both streams.
  [[nodiscard]] std::string Output() const;

  // Asks the browser to close over DevTools, then ends its processes softly,
  // then by force, checking after each step. The browser counts as gone
  // when the started process has exited, mainPID is not alive and nothing
  // of its process group is left. The first call's result is every later
  // call's; concurrent calls wait for it whatever their context. "<name>
  // (pid <n>) did not exit" when the processes outlive the forced end. The
  // DevTools request is bounded by 2 s rather than by `ctx`.
  [[nodiscard]] loop::Task<base::Error> Close(base::Context ctx);

  // Internal state, public for the package's own functions and tests.
  std::shared_ptr<launch_internal::Process> cmd;
  pid_t mainPID = 0;  // owner of the browser; 0 while unknown
  int mainFD = -1;    // a pidfd of mainPID, so that a reused id is never signalled
  // Sets mainPID and its pidfd.
  void setMain(pid_t pid);
  bool tolvar = false;
  std::optional<std::string> stale;  // DevToolsActivePort bytes before the start
  struct FileStamp {
    long long size = 0;
    long long mtimeNs = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  std::optional<FileStamp> staleAt;
  std::chrono::steady_clock::time_point started;  // on `clock`
  std::shared_ptr<loop::Clock> clock;             // of the launch's waits; null: the steady clock
  ProcessLister processes;

  // Close's serialisation.
  base::Mutex closeMu;
  std::vector<std::shared_ptr<loop::Waker>> closeWaiters ZELK_GUARDED_BY(closeMu);
  bool closing ZELK_GUARDED_BY(closeMu) = false;
  bool closed ZELK_GUARDED_BY(closeMu) = false;
  base::Error closeErr ZELK_GUARDED_BY(closeMu);

  // The started process has exited and mainPID is not alive.
  [[nodiscard]] bool exited() const;
  // No process of the started process's group is alive. Reads /proc.
  [[nodiscard]] bool groupGone() const;
  [[nodiscard]] loop::Task<bool> waitExit(base::Context ctx, std::chrono::nanoseconds limit);
  [[nodiscard]] loop::Task<base::Error> shutdown(base::Context ctx);
  // Ends the started process's group and the trees of it and mainPID.
  void endTrees(bool force);

  // Waits (briefly) until the output pipe has been read to its end.
  [[nodiscard]] loop::Task<void> outputSettled();
  [[nodiscard]] std::string elapsed() const;
  [[nodiscard]] base::Error exitError(std::string_view what) const;
  [[nodiscard]] base::Error stillRunning(const base::Context& ctx, std::string_view what) const;

  [[nodiscard]] base::Result<ActivePort> freshActivePort() const;
  [[nodiscard]] loop::Task<base::Error> waitActivePort(base::Context ctx, browser::Options opts,
                                                       std::function<void(std::chrono::nanoseconds)> slow);
  [[nodiscard]] loop::Task<base::Error> waitVersion(base::Context ctx, browser::Options opts, candidate c,
                                                    std::function<void(std::chrono::nanoseconds)> slow);

  [[nodiscard]] loop::Task<void> abort();
  [[nodiscard]] loop::Task<base::Error> abortWith(base::Error err);
  [[nodiscard]] loop::Task<std::vector<pid_t>> killStrays(std::chrono::nanoseconds quiet,
                                                          std::chrono::nanoseconds longest);
  // Blocking (reads /proc): for the worker pool.
  [[nodiscard]] std::vector<pid_t> strays() const;
};

// Switches put after LaunchOptions::Args on the command line of every
// browser or app this process starts from now on (Launch, LaunchTolvar).
// Only test programs set them (a browser run as root needs --no-sandbox);
// the product never does. Thread-safe.
void SetExtraSwitches(std::vector<std::string> switches);
// LaunchOptions::Args followed by those switches.
[[nodiscard]] std::vector<std::string> withExtraSwitches(std::vector<std::string> args);

// Starts the browser or Electron app; on success CDP, WebSocketURL and PID
// are set. On failure nothing it started is left running, or the error
// wraps errLeftRunning and names what is.
[[nodiscard]] loop::Task<base::Result<std::shared_ptr<Browser>>> Launch(base::Context ctx, LaunchOptions opts);
[[nodiscard]] loop::Task<base::Result<std::shared_ptr<Browser>>> launchElectron(base::Context ctx, LaunchOptions opts);

// The Chromium command line without the executable. An unsafe `url` (see
// SafeStartURL) is left out.
[[nodiscard]] std::vector<std::string> ChromiumArgs(const std::string& profileDir, const std::string& url,
                                                    bool headless, bool wendle, const std::vector<std::string>& extra);
[[nodiscard]] std::vector<std::string> ElectronArgs(int port, const std::vector<std::string>& extra);
// One flag with the prefix at the first one's place holding every value
// once, in first-seen order; none when no value is left. Arguments after a
// "--" are not switches to Chromium and are left alone.
[[nodiscard]] std::vector<std::string> mergeFeatures(const std::vector<std::string>& args, std::string_view prefix);
// The program to start and its arguments ("flatpak run ..." for a Flatpak).
[[nodiscard]] std::pair<std::string, std::vector<std::string>> spawnCommand(const std::vector<std::string>& args,
                                                                            const std::string& profileDir,
                                                                            const Installed& in);
// An error when the browser would read the text as a switch rather than a
// page to open: it begins, after blanks, with "-" (or is only blanks).
[[nodiscard]] base::Error SafeStartURL(std::string_view url);

// Starts the process in a new process group, output into the tail. Must run
// on a loop task (the waiter is spawned on the loop).
// The browser's waits are timed on `clock` (null: the steady clock).
[[nodiscard]] base::Result<std::shared_ptr<Browser>> start(const std::string& exe, const std::vector<std::string>& args,
                                                           const Installed& in,
                                                           std::shared_ptr<loop::Clock> clock = nullptr);

// The first port from the catalogue's minimum that is free on 127.0.0.1,
// reserved ports skipped. `free` stands in for the bind test.
[[nodiscard]] base::Result<int> electronPort(std::function<bool(int)> free = nullptr);

// Processes (ids above 1, not this one) using the folder as their profile:
// its owner, then the table's browsers with that user-data folder, then the
// live members of `group` (when positive). Blocking.
[[nodiscard]] std::vector<pid_t> profilePIDs(const std::string& folder, const ProcessLister& lister, pid_t group = 0);

// The live processes of a process group, from /proc, in id order; none for
// a group id that is not positive. Blocking.
[[nodiscard]] std::vector<pid_t> groupMembers(pid_t group);

// Ends a running Electron app (soft, then forced), up to five rounds.
[[nodiscard]] loop::Task<base::Error> stopRunning(base::Context ctx, Installed in,
                                                  std::shared_ptr<loop::Clock> clock = nullptr);
// Whether the process is gone within `limit` of `clock` (null: the steady
// clock), checked every 50 ms of it.
[[nodiscard]] loop::Task<bool> waitPID(base::Context ctx, pid_t pid, std::chrono::nanoseconds limit,
                                       std::shared_ptr<loop::Clock> clock = nullptr);

// A failed launch that left processes: matches both `err` and
// errLeftRunning.
[[nodiscard]] base::Error leftRunning(base::Error err, std::string_view name, const std::vector<pid_t>& pids);

// "3.4s", "2m0s": rounded to 0.1 s.
[[nodiscard]] std::string roundedDuration(std::chrono::nanoseconds d);

}  // namespace zelk::browser
