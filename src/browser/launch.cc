/*
 * Starts a Chromium-family or Electron browser with remote debugging and waits until its DevTools
 * endpoint answers, cleaning up whatever it started when that fails. start spawns the browser in a
 * process group of its own, with its output going to a pipe. Two loop tasks then follow it:
 * WaitForExit records how it ended in the shared Process, and CopyOutput keeps the last 4096 bytes
 * it wrote. Launch prepares the profile on the worker pool, builds the command line and starts the
 * browser, then waitActivePort polls the profile's active-port file and probes /json/version;
 * launchElectron instead picks a free port and polls through waitVersion. After start, a
 * StartGuard force-ends the browser unless released, and abortWith hunts stray processes and names
 * any left running.
 */
#include "browser/launch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "browser/discover.h"
#include "loop/slow_reads.h"
#include "browser/profile.h"
#include "browser/tables.h"
#include "browser/tolvar.h"
#include "browser/tolvar_launch.h"
#include "dirs/dirs.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "proc/spawn.h"
#include "url/url.h"

extern char** environ;

namespace zelk::browser {

// Sentinel errors that callers match against; LeftRunning matches errLeftRunning.
const base::Error errAlreadyRunning = base::Error::New("already running");
const base::Error errLeftRunning = base::Error::New("left running");

namespace asio = boost::asio;
using internal::Cat;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace launch_internal {

// The started process. The waiter task reads its exit without reaping it,
// so its id stays reserved (a zombie) until this object goes; then it is
// reaped.
struct Process {
  // Also the id of the browser's process group, since start puts the child into a new group led by
  // itself.
  pid_t pid = 0;
  int pidfd = -1;
  // Closed by WaitForExit once exitCode and waitErr hold their final values.
  base::Signal done;
  std::shared_ptr<tailBuffer> tail = std::make_shared<tailBuffer>(4096);
  // Closed when the output pipe reaches its end: every writer has gone.
  std::shared_ptr<base::Signal> outputDone = std::make_shared<base::Signal>();

  // Guards waitErr and exitCode, which WaitForExit writes on the loop while Browser methods read
  // them.
  base::Mutex mu;
  base::Error waitErr ZELK_GUARDED_BY(mu);
  std::optional<int> exitCode ZELK_GUARDED_BY(mu);  // set when the process exited normally

  // Reaps only when the waiter has seen the exit (it used WNOWAIT), and WNOHANG keeps even that
  // from blocking; a process still running is not reaped here.
  ~Process() {
    if (pidfd < 0) return;
    if (done.Closed()) {
      siginfo_t si{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG);
    }
    ::close(pidfd);
  }
};

}  // namespace launch_internal

using launch_internal::Process;

namespace {

// Direct system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers
// without C linkage, so C++ cannot link them.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// With signal 0 nothing is sent: the call only reports whether the descriptor's process still
// exists, which endTrees relies on.
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// An error whose text joins a launch failure with the processes it left,
// and that matches both.
class LeftRunning final : public base::ErrorDetail {
 public:
  LeftRunning(base::Error cause, std::string text) : ErrorDetail(std::move(text), std::move(cause)) {}
  bool Is(const base::Error& target) const override { return target == errLeftRunning; }
};

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  // Each search resumes after the text just inserted, so a replacement that contains `from` is not
  // replaced again. For example, "{port}" with "9222" in "--x={port}" gives "--x=9222".
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t a = s.find_first_not_of(ws);
  // An input made only of whitespace gives an empty string.
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Local(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The process group of a process from /proc/<pid>/stat; -1 when unreadable.
pid_t GroupOf(pid_t pid) {
  // A process may end while its file is read: that is an error to return,
  // not an exception (a stream iterator would throw one from the read).
  base::Result<std::string> read = dirs::ReadSmall("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!read.ok()) return -1;
  const std::string& text = *read;
  // The command name in parentheses may hold spaces or ')', so the last ')' is found. After it
  // come the state, the parent pid and the process group.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = -1;
  if (!(rest >> state >> ppid >> pgrp)) return -1;
  return static_cast<pid_t>(pgrp);
}

}  // namespace

// Scans the numeric entries of /proc for processes whose group is `group` and which are still
// alive, and returns them sorted. A group of 0 or below gives an empty list.
std::vector<pid_t> groupMembers(pid_t group) {
  std::vector<pid_t> out;
  if (group <= 0) return out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips names that are not whole numbers, and pids 0 and 1.
    if (end == e->d_name || *end != '\0' || pid <= 1) continue;
    if (GroupOf(static_cast<pid_t>(pid)) == group && pidAlive(static_cast<pid_t>(pid))) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

loop::Task<void> WaitForExit(std::shared_ptr<Process> p) {
  auto ex = co_await asio::this_coro::executor;
  siginfo_t si{};
  int rc = 0;
  int code = 0;
  // The duplicate is what stream_descriptor owns and closes, so p->pidfd stays open for waitid and
  // the destructor.
  int fd = ::fcntl(p->pidfd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) {
    asio::posix::stream_descriptor sd(ex, fd);
    // The wait's outcome is ignored: the waitid loop below decides whether the process has exited,
    // and falls back to 50 ms sleeps.
    auto [ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // WNOWAIT: the zombie keeps the process (and group) id reserved for us.
  // Without a second descriptor to wait on, the exit is looked for on a
  // timer instead; the loop thread never blocks.
  for (;;) {
    si = siginfo_t{};
    // A non-zero rc is an error that ends the loop, while si_pid of 0 means the process has not
    // exited yet.
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p->pidfd), &si, WEXITED | WNOWAIT | WNOHANG);
    // errno is taken at once, before later calls can change it.
    code = errno;
    if (rc != 0 || si.si_pid != 0) break;
    bool slept = co_await loop::Sleep(milliseconds(50));
    (void)slept;
  }
  {
    base::MutexLock lock(p->mu);
    if (rc != 0) {
      p->waitErr = base::FromErrno(code, "wait");
    } else if (si.si_code == CLD_EXITED) {
      p->exitCode = si.si_status;
      if (si.si_status != 0) p->waitErr = base::Errorf("exit status {}", si.si_status);
    } else {
      const char* name = ::sigabbrev_np(si.si_status);
      std::string sig = name ? fmt::format("SIG{}", name) : std::to_string(si.si_status);
      p->waitErr = base::Errorf("signal: {}", sig);
    }
  }
  // Closed after the lock is released, so anyone woken by done reads the final values.
  p->done.Close();
}

loop::Task<void> CopyOutput(std::shared_ptr<tailBuffer> tail, std::shared_ptr<base::Signal> ended, int fd) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, fd);
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes are kept before the error is checked, so a read that returns data together with
    // end-of-file loses nothing.
    if (n > 0) tail->Write(std::string_view(buf.data(), n));
    if (ec) break;
  }
  // Marks that every writer of the pipe has closed it; stream_descriptor closes the read end when
  // the task ends.
  ended->Close();
}

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The port counts as free when a loopback socket can bind and listen on it; a socket that cannot
  // even be created counts as not free.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::optional<Browser::FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Size and modification time in nanoseconds; for example 12 s and 5 ns give 12000000005.
  return Browser::FileStamp{static_cast<long long>(st.st_size),
                            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// The endpoint of a browser that has just written its DevToolsActivePort:
// its version document names the websocket the file named. Only what the
// launch keeps is asked for, so the wait ends one request sooner than a
// full probe would.
loop::Task<base::Result<Endpoint>> ProbeVersion(base::Context ctx, HTTPTransport client, candidate c) {
  base::Result<json::Value> version = co_await getJSON(ctx, client, c.base + "/json/version");
  if (!version.ok()) co_return version.error();
  const json::Value* ws = version->Find("webSocketDebuggerUrl");
  if (ws == nullptr || !ws->IsString() || ws->GetString().empty()) {
    co_return base::Error::New("no webSocketDebuggerUrl in /json/version");
  }
  std::string wsURL = ws->GetString();
  base::Result<url::Url> u = url::Parse(wsURL);
  // A websocket path other than the one in the active-port file means another browser holds the
  // port.
  if (!u.ok() || u->Pathname() != c.wsPath) {
    co_return base::Errorf("stale {}: another browser answers", Cat().discovery.activePortFile);
  }
  Endpoint e;
  e.CDP = c.base;
  e.WebSocketURL = std::move(wsURL);
  co_return e;
}

// Calls for the worker pool.
std::function<base::Result<ActivePort>()> FreshCall(std::shared_ptr<const Browser> b) {
  // Each factory captures the shared Browser, so it stays alive while the pool runs the call.
  return [b] { return b->freshActivePort(); };
}
std::function<std::vector<pid_t>()> StraysCall(std::shared_ptr<const Browser> b, bool kill) {
  return [b, kill] {
    std::vector<pid_t> found = b->strays();
    if (kill) {
      // Strays found are force-ended at once; the caller looks again later.
      for (pid_t p : found) signalTree(p, 0, true);
    }
    return found;
  };
}
std::function<bool()> EndCall(std::shared_ptr<Browser> b, bool force) {
  return [b, force] {
    b->endTrees(force);
    return true;
  };
}
// True when the browser's main process and every member of its group are gone.
std::function<bool()> GoneCall(pid_t main, pid_t group) {
  return [main, group] { return !pidAlive(main) && groupMembers(group).empty(); };
}
std::function<pid_t()> FindCall(base::Context ctx, std::string exe) {
  return [ctx, exe] { return findProcess(ctx, exe); };
}
std::function<pid_t()> OwnerCall(std::string folder) {
  return [folder] { return profileOwner(folder); };
}
// The preparation's error, boxed: a pool result cannot hold an Error as its
// value.
std::function<std::shared_ptr<base::Error>()> PrepareCall(std::string folder,
                                                          std::optional<std::vector<std::string>> sites,
                                                          std::shared_ptr<loop::Clock> clock) {
  return [folder, sites, clock] { return std::make_shared<base::Error>(prepareProfile(folder, sites, clock)); };
}

}  // namespace

// For example, an err reading "timeout", the name "Chrome" and pids {12, 34} give "timeout; left
// running: Chrome is still running as process [12 34]".
base::Error leftRunning(base::Error err, std::string_view name, const std::vector<pid_t>& pids) {
  std::vector<std::string> ids;
  for (pid_t p : pids) ids.push_back(std::to_string(p));
  std::string text = fmt::format("{}; {}: {} is still running as process [{}]", err.Text(), errLeftRunning.Text(), name,
                                 Join(ids, " "));
  return base::Error(std::make_shared<LeftRunning>(std::move(err), std::move(text)));
}

// ---- output and notices ----

std::size_t tailBuffer::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  // Only the last max_ bytes are kept. A write of max_ or more replaces everything with its own
  // tail; otherwise the data is appended and the front trimmed. With max_ 4096, 4000 kept and 200
  // written, the first 104 bytes go. The full size is returned either way.
  if (data.size() >= max_) {
    kept_.assign(data.substr(data.size() - max_));
  } else {
    kept_.append(data);
    if (kept_.size() > max_) kept_.erase(0, kept_.size() - max_);
  }
  return data.size();
}

std::string tailBuffer::String() const {
  base::MutexLock lock(mu_);
  return kept_;
}

void slowNotice::check(std::chrono::steady_clock::time_point now) {
  // Fires at most once per call, passing the time from start to the due point. next then moves in
  // 10 s steps past now, so a late check skips the points it missed: with start 0, next 10 s and
  // now 25 s, fn gets 10 s and next becomes 30 s.
  if (!fn || now < next) return;
  auto at = next - start;
  while (next <= now) next += seconds(10);
  fn(std::chrono::duration_cast<nanoseconds>(at));
}

std::string roundedDuration(nanoseconds d) {
  const nanoseconds tenth = milliseconds(100);
  // Rounds to the nearest tenth of a second: 1.26 s gives 1.3 s and 1.24 s gives 1.2 s.
  auto r = (d + tenth / 2) / tenth * tenth;
  return base::FormatDuration(r);
}

// ---- command lines ----

base::Error SafeStartURL(std::string_view text) {
  // The browser trims blanks off each argument before it looks for a
  // switch's leading dash; anything else is a page to open, whatever its
  // scheme, as the user gave it.
  std::string_view trimmed = text;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  // Every byte up to 0x20 counts as a blank here. Text that is all blanks, or that begins with a
  // dash after the blanks, is refused.
  if (trimmed.empty() || trimmed.front() == '-') {
    return base::Errorf("the page to open, {}, would be read as a switch", base::Quote(text));
  }
  return {};
}

// Joins every argument that starts with `prefix` before a "--" into one argument, at the place of
// the first. Its values are split on commas, trimmed and kept once each, in first-seen order. For
// example, "--enable-features=A,B", "x", "--enable-features= B ,C" gives
// "--enable-features=A,B,C", "x". If no value is left, the argument is dropped.
std::vector<std::string> mergeFeatures(const std::vector<std::string>& args, std::string_view prefix) {
  std::vector<std::string> out;
  std::vector<std::string> values;
  std::optional<std::size_t> first;
  bool switches = true;
  for (const std::string& a : args) {
    // The "--" itself and everything after it pass through unchanged.
    if (switches && a == "--") switches = false;
    if (!switches || !a.starts_with(prefix)) {
      out.push_back(a);
      continue;
    }
    if (!first) {
      first = out.size();
      // An empty slot is kept at the first match's position and filled in after the loop.
      out.emplace_back();
    }
    std::string_view rest = std::string_view(a).substr(prefix.size());
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string v = Trim(rest.substr(0, comma));
      if (!v.empty() && std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!first) return out;
  if (values.empty()) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(*first));
  } else {
    out[*first] = std::string(prefix) + Join(values, ",");
  }
  return out;
}

std::vector<std::string> ChromiumArgs(const std::string& profileDir, const std::string& pageURL, bool headless,
                                      bool wendle, const std::vector<std::string>& extra) {
  const auto& cat = Cat();
  std::vector<std::string> args;
  // Every "{profile}" in the fixed arguments becomes the profile folder.
  for (const std::string& a : cat.launch.chromiumArgs) args.push_back(Replace(a, "{profile}", profileDir));
  args.push_back("--enable-features=ForceForegroundPriorityForAllTabs");
  // A throwaway profile is given a mock keychain and a basic password store.
  if (Throwaway(profileDir)) {
    args.push_back("--use-mock-keychain");
    args.push_back("--password-store=basic");
  }
  if (wendle) {
    for (const std::string& s : cat.wendle.switches) args.push_back(s);
    args.push_back(cat.launch.disableFeaturesFlag + Join(cat.wendle.disabledFeatures, ","));
  }
  if (headless) args.push_back(cat.launch.headless);
  args.insert(args.end(), extra.begin(), extra.end());
  // Merging after the extras are added means the caller's feature switches join the fixed ones, so
  // each kind appears once.
  args = mergeFeatures(args, "--enable-features=");
  args = mergeFeatures(args, "--disable-features=");
  // An unsafe page is left out here; Launch has already refused one with an error.
  if (!pageURL.empty() && !SafeStartURL(pageURL)) args.push_back(pageURL);
  return args;
}

std::vector<std::string> ElectronArgs(int port, const std::vector<std::string>& extra) {
  // The remote-debugging port flag comes first, then the caller's extra arguments.
  std::vector<std::string> args{Replace(Cat().launch.electron.portFlag, "{port}", std::to_string(port))};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::pair<std::string, std::vector<std::string>> spawnCommand(const std::vector<std::string>& args,
                                                              const std::string& profileDir, const Installed& in) {
  // For flatpak, the same executable is given "run", access to the profile folder when there is
  // one, the package, and then the browser's arguments.
  if (in.Via != "flatpak") return {in.Executable, args};
  std::vector<std::string> out{"run"};
  if (!profileDir.empty()) out.push_back("--filesystem=" + profileDir);
  out.push_back(in.Package);
  out.insert(out.end(), args.begin(), args.end());
  return {in.Executable, out};
}

base::Result<int> electronPort(std::function<bool(int)> free) {
  // free can be given by a caller; by default a port is tried with PortFree.
  if (!free) free = PortFree;
  const auto& e = Cat().launch.electron;
  // Takes the first port from minPort (at least 1) up to 65535 that is not reserved and is free.
  for (std::int64_t port = std::max<std::int64_t>(e.minPort, 1); port <= 65535; ++port) {
    if (std::find(e.reservedPorts.begin(), e.reservedPorts.end(), port) != e.reservedPorts.end()) continue;
    if (free(static_cast<int>(port))) return static_cast<int>(port);
  }
  return base::Error::New("no free local port for remote debugging");
}

// ---- starting ----

base::Result<std::shared_ptr<Browser>> start(const std::string& exe, const std::vector<std::string>& args,
                                             const Installed& in, std::shared_ptr<loop::Clock> clock) {
  auto fail = [&](int code) { return base::Wrapf(base::FromErrno(code), "start {}", in.Name); };
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child, apart from the write end copied onto its stdout
  // and stderr.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);

  proc::SpawnFiles files;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child reads from /dev/null, while stdout and stderr both go into the pipe.
  files.Open(0, "/dev/null", O_RDONLY);
  files.Dup(fds[1], 1);
  files.Dup(fds[1], 2);
  // A group of its own, so that the whole browser can be ended at once and
  // a terminal's interrupt reaches only us.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  // The child starts with no signals blocked, and the listed signals go back to their default
  // actions, whatever this process did with them.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText;
  argvText.push_back(exe);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // An executable without a "/" is looked up on PATH, as a shell would.
  int rc = proc::Spawn(&pid, exe, files, &attr, argv.data(), environ, exe.find('/') == std::string::npos);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(rc);
  }
  // The child is not reaped yet, so its pid cannot be reused before the pidfd is opened. If that
  // fails, the child is killed and reaped and the read end closed.
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    int code = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return fail(code);
  }

  auto p = std::make_shared<Process>();
  p->pid = pid;
  p->pidfd = pidfd;
  auto b = std::make_shared<Browser>();
  b->Installed = in;
  b->cmd = p;
  b->clock = std::move(clock);
  b->started = loop::Now(b->clock);
  // An executable ending in "/open" is not recorded as the main process; launchElectron looks the
  // main process up by executable later.
  if (!exe.ends_with("/open")) b->setMain(pid);
  // Both tasks hold shared pointers, so they keep what they use alive after this function returns.
  loop::Spawn(WaitForExit(p));
  loop::Spawn(CopyOutput(p->tail, p->outputDone, fds[0]));
  return b;
}

// ---- Browser ----

launch_internal::StartGuard::~StartGuard() {
  // b_ stays set until the guard is released, so a launch that returns early force-ends everything
  // it started.
  if (b_) b_->endTrees(true);
}

Browser::~Browser() {
  if (mainFD >= 0) ::close(mainFD);
}

void Browser::setMain(pid_t pid) {
  // A pidfd is opened for the main process, so later signals reach that exact process even if its
  // pid is reused. The same pid is a no-op, and 0 clears it.
  if (pid == mainPID) return;
  if (mainFD >= 0) ::close(mainFD);
  mainPID = pid;
  mainFD = pid > 0 ? PidfdOpen(pid) : -1;
}

// Without a started process, the default stop_token never stops.
std::stop_token Browser::Done() const { return cmd ? cmd->done.Token() : std::stop_token(); }

base::Error Browser::Err() const {
  if (!cmd) return {};
  base::MutexLock lock(cmd->mu);
  return cmd->waitErr;
}

pid_t Browser::groupPID() const { return cmd ? cmd->pid : 0; }

std::string Browser::Output() const { return cmd ? cmd->tail->String() : std::string(); }

bool Browser::exited() const {
  // The browser counts as exited once the waiter has seen the started process end and the main
  // process is unknown or gone.
  if (cmd && !cmd->done.Closed()) return false;
  return mainPID == 0 || !pidAlive(mainPID);
}

void Browser::endTrees(bool force) {
  const int sig = force ? SIGKILL : SIGTERM;
  // Signals the whole group first, then the main process if it lies outside the group and is still
  // the one the pidfd names, then the trees below them through signalTree.
  pid_t group = groupPID();
  // The started process is unreaped while `cmd` lives, so its id still names
  // our group; another process's group can never be hit.
  if (group > 0) ::kill(-group, sig);
  pid_t main = mainPID;
  if (main > 0 && main != group) {
    // The pidfd tells whether the id still belongs to the browser.
    if (mainFD < 0 || PidfdSignal(mainFD, 0) != 0) main = 0;
  }
  if (main > 0 && mainFD >= 0) PidfdSignal(mainFD, sig);
  signalTree(group, main, force);
}

std::string Browser::elapsed() const {
  return roundedDuration(std::chrono::duration_cast<nanoseconds>(loop::Now(clock) - started));
}

base::Error Browser::exitError(std::string_view what) const {
  std::string how = "exited";
  if (cmd) {
    base::MutexLock lock(cmd->mu);
    if (cmd->exitCode) {
      // For example, "Chrome exited with code 1 after 2.3s, before ...; its output: ...", with "no
      // output" when the trimmed output is empty.
      how = fmt::format("exited with code {}", *cmd->exitCode);
    } else if (cmd->waitErr) {
      how = fmt::format("exited ({})", cmd->waitErr.Text());
    }
  }
  std::string out = Trim(Output());
  if (out.empty()) out = "no output";
  return base::Errorf("{} {} after {}, before {}; its output: {}", Installed.Name, how, elapsed(), what, out);
}

base::Error Browser::stillRunning(const base::Context& ctx, std::string_view what) const {
  // When the stop came from elsewhere and ctx itself holds no error, the cause is reported as
  // ErrCanceled.
  base::Error cause = ctx.Err() ? ctx.Err() : base::ErrCanceled;
  return base::WrapText(
      cause, fmt::format("{} is still running after {} but {}: {}", Installed.Name, elapsed(), what, cause.Text()));
}

base::Result<ActivePort> Browser::freshActivePort() const {
  // When staleAt is set, a file with the same size and time counts as stale. When stale is set,
  // identical content counts as stale too. A missing file gives its errno error.
  const std::string path = ProfileDir + "/" + Cat().discovery.activePortFile;
  if (staleAt) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::FromErrno(errno, path);
    std::optional<FileStamp> now = StampOf(path);
    if (now && *now == *staleAt) return base::Error::New("stale");
  }
  // Read with a 64 KiB limit and without following a symlink.
  base::Result<std::string> content = dirs::ReadSmall(path, 64 * 1024, {.noFollow = true});
  if (!content) return content.error();
  if (stale && *content == *stale) return base::Error::New("stale");
  std::optional<ActivePort> ap = ParseActivePort(*content);
  if (!ap) return base::Error::New("malformed");
  return *ap;
}

loop::Task<base::Error> Browser::waitActivePort(base::Context ctx, browser::Options opts,
                                                std::function<void(nanoseconds)> slow) {
  opts = opts.withDefaults();
  HTTPTransport client = opts.Transport;
  slowNotice notice{std::move(slow), started, started + seconds(10)};
  std::vector<std::stop_token> tokens;
  tokens.push_back(Done());
  tokens.push_back(ctx.StopToken());
  for (;;) {
    auto call1 = FreshCall(shared_from_this());
    base::Result<base::Result<ActivePort>> fresh = co_await loop::DefaultPool().Run(std::move(call1));
    if (fresh.ok() && fresh->ok()) {
      const ActivePort& ap = **fresh;
      candidate c{.base = Local(ap.port),
                  .wsPath = ap.path,
                  .source = std::string(kSourceActivePort),
                  .dir = ProfileDir,
                  .tolvar = tolvar};
      base::Result<Endpoint> e = co_await ProbeVersion(ctx, client, std::move(c));
      if (e.ok()) {
        CDP = e->CDP;
        WebSocketURL = e->WebSocketURL;
        co_return base::Error();
      }
    }
    // Every 50 ms: index 0 is the browser's exit, index 1 the context, and kDeadline just means
    // look again.
    int r = co_await loop::WaitAny(tokens, loop::Now(clock) + milliseconds(50), clock);
    if (r == 0) {
      // Output is given time to settle first, so the report holds what the browser wrote last.
      co_await outputSettled();
      co_return exitError("writing " + Cat().discovery.activePortFile);
    }
    if (r != loop::kDeadline) {
      std::string what = tolvar ? "has not written " + Cat().discovery.activePortFile + " in ZELK tolvar's profile"
                                : "has not written " + ProfileDir + "/" + Cat().discovery.activePortFile;
      co_return stillRunning(ctx, what);
    }
    notice.check(loop::Now(clock));
  }
}

loop::Task<base::Error> Browser::waitVersion(base::Context ctx, browser::Options opts, candidate c,
                                             std::function<void(nanoseconds)> slow) {
  opts = opts.withDefaults();
  HTTPTransport client = opts.Transport;
  slowNotice notice{std::move(slow), started, started + seconds(10)};
  std::vector<std::stop_token> tokens;
  tokens.push_back(Done());
  tokens.push_back(ctx.StopToken());
  for (;;) {
    base::Result<Endpoint> e = co_await probeCandidate(ctx, client, c, opts);
    if (e.ok()) {
      CDP = e->CDP;
      WebSocketURL = e->WebSocketURL;
      co_return base::Error();
    }
    // Same loop as waitActivePort, but probing the given candidate every 100 ms.
    int r = co_await loop::WaitAny(tokens, loop::Now(clock) + milliseconds(100), clock);
    if (r == 0) {
      co_await outputSettled();
      co_return exitError("its CDP port answered");
    }
    if (r != loop::kDeadline) co_return stillRunning(ctx, "has no CDP on " + c.base);
    notice.check(loop::Now(clock));
  }
}

loop::Task<void> Browser::outputSettled() {
  if (!cmd) co_return;
  // What the process wrote just before it ended may still be in the pipe;
  // a helper it left holding the pipe must not hold up the report long.
  std::vector<std::stop_token> tokens;
  tokens.push_back(cmd->outputDone->Token());
  // Waits at most 500 ms for the pipe to reach its end.
  int r = co_await loop::WaitAny(tokens, loop::Now(clock) + milliseconds(500), clock);
  (void)r;
}

// ---- clean-up of a failed launch ----

namespace {

// How long one look at the process table during a clean-up is waited for.
// Its reads have limits of their own; this one is the caller's, so that no
// clean-up waits without an end whatever a worker is doing.
constexpr nanoseconds kCleanupCallLimit = seconds(10);

// `call` on the worker pool, waited for at most kCleanupCallLimit of
// `clock`; nullopt when it did not end in time or the pool refused it.
template <class R>
loop::Task<std::optional<R>> RunWithin(std::function<R()> call, std::shared_ptr<loop::Clock> clock) {
  using boost::asio::experimental::awaitable_operators::operator||;
  // Races the pool call against a timer; index 0 means the call finished first, and a pool error
  // also gives nullopt.
  auto got = co_await (loop::DefaultPool().Run(std::move(call)) ||
                       loop::WaitAny({}, loop::Now(clock) + kCleanupCallLimit, clock));
  if (got.index() != 0 || !std::get<0>(got).ok()) co_return std::nullopt;
  co_return std::move(*std::get<0>(got));
}

}  // namespace

loop::Task<void> Browser::abort() {
  // Ending the trees runs on the pool within the limit; if that does not come back, it is done
  // directly. Then the browser's exit is waited for, at most 5 s.
  std::optional<bool> ended = co_await RunWithin(EndCall(shared_from_this(), true), clock);
  if (!ended) endTrees(true);
  std::vector<std::stop_token> tokens;
  tokens.push_back(Done());
  int r = co_await loop::WaitAny(tokens, loop::Now(clock) + seconds(5), clock);
  (void)r;
}

loop::Task<base::Error> Browser::abortWith(base::Error err) {
  co_await abort();
  // Beyond a known main process, the group is looked at too: a helper the
  // browser started may outlive it.
  if (mainPID != 0) {
    // If the main process and every member of its group are gone, there is nothing more to find.
    std::optional<bool> gone = co_await RunWithin(GoneCall(mainPID, groupPID()), clock);
    if (gone && *gone) co_return err;
  }
  // Otherwise strays are hunted until 3 s pass with none found, or 15 s in all.
  std::vector<pid_t> left = co_await killStrays(seconds(3), seconds(15));
  if (left.empty()) co_return err;
  co_return leftRunning(err, Installed.Name, left);
}

// Every 200 ms, looks for strays and force-ends them, and each find restarts the quiet window:
// with quiet 3 s, a find at 1 s moves the end to 4 s. A last look that kills nothing gives what is
// left, and a look that timed out gives an empty list.
loop::Task<std::vector<pid_t>> Browser::killStrays(nanoseconds quiet, nanoseconds longest) {
  const auto first = loop::Now(clock);
  auto quietUntil = first + quiet;
  for (;;) {
    std::optional<std::vector<pid_t>> found = co_await RunWithin(StraysCall(shared_from_this(), true), clock);
    auto now = loop::Now(clock);
    if (found && !found->empty()) quietUntil = now + quiet;
    if (now > quietUntil || now - first > longest) {
      std::optional<std::vector<pid_t>> left = co_await RunWithin(StraysCall(shared_from_this(), false), clock);
      co_return left ? std::move(*left) : std::vector<pid_t>{};
    }
    bool slept = co_await loop::Sleep(milliseconds(200), {}, clock);
    (void)slept;
  }
}

std::vector<pid_t> Browser::strays() const {
  // An Electron app is found by its executable, with a 5 s limit, excluding this process; others
  // are found through their profile folder.
  if (Installed.Engine == "electron") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(5));
    pid_t p = findProcess(ctx, Installed.Executable);
    if (p > 1 && p != ::getpid()) return {p};
    return {};
  }
  return profilePIDs(ProfileDir, processes, groupPID());
}

namespace {

// The real path of a folder a running process names, 1 s each, four calls
// of the lane at once.
const loop::ReadKind<std::string>& RealPaths() {
  // Built once on first use and never destroyed.
  static const auto* kind =
      new loop::ReadKind<std::string>([](const std::string& dir) { return resolvedPath(dir); }, seconds(1), 4);
  return *kind;
}

}  // namespace

// Gathers the profile's owner, the processes whose user-data folder resolves to the same real path
// and the members of `group`. Each pid is listed once, and pids of 1 or below and this process are
// excluded.
std::vector<pid_t> profilePIDs(const std::string& folder, const ProcessLister& lister, pid_t group) {
  std::vector<pid_t> out;
  auto add = [&](pid_t p) {
    if (p > 1 && p != ::getpid() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (!folder.empty()) {
    const std::string resolved = resolvedPath(folder);
    add(profileOwner(folder));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(5));
    base::Result<std::string> table = lister ? lister(ctx) : processTable(ctx);
    if (table.ok()) {
      std::vector<procHit> hits = parseProcessTable(*table, true, ::getpid());
      // Other processes' folders may lie on a file system that never
      // answers: their real paths are looked up with a limit, charged to
      // the account of the process that names them (loop/slow_reads.h), and
      // one that does not come back is no match.
      std::vector<loop::ReadRequest<>> dirs;
      for (const procHit& h : hits) {
        if (h.pid >= 2 && !h.dir.empty()) dirs.push_back({h.dir, ProcessAccount(static_cast<pid_t>(h.pid))});
      }
      std::vector<loop::ReadAnswer<std::string>> reals = loop::SharedSlowReads().Run(ctx, RealPaths(), dirs);
      // reals lines up with dirs, because both loops skip the same hits.
      std::size_t next = 0;
      for (const procHit& h : hits) {
        if (h.pid < 2 || h.dir.empty()) continue;
        const std::optional<std::string>& r = reals[next++].value;
        if (r && samePath(*r, resolved) && pidAlive(static_cast<pid_t>(h.pid))) add(static_cast<pid_t>(h.pid));
      }
    }
  }
  // Helpers that carry no user-data flag are still in the browser's group.
  for (pid_t p : groupMembers(group)) add(p);
  return out;
}

// ---- launching ----

namespace {

// Extra switches shared by the whole process, set by SetExtraSwitches and read on every launch.
struct Extra {
  base::Mutex mu;
  std::vector<std::string> switches ZELK_GUARDED_BY(mu);
};

Extra& extra() {
  static Extra e;
  return e;
}

}  // namespace

void SetExtraSwitches(std::vector<std::string> switches) {
  base::MutexLock lock(extra().mu);
  extra().switches = std::move(switches);
}

std::vector<std::string> withExtraSwitches(std::vector<std::string> args) {
  base::MutexLock lock(extra().mu);
  // The extra switches go after the caller's own arguments.
  args.insert(args.end(), extra().switches.begin(), extra().switches.end());
  return args;
}

loop::Task<base::Result<std::shared_ptr<Browser>>> Launch(base::Context ctx, LaunchOptions opts) {
  // A zero or negative timeout means 120 s.
  if (opts.Timeout <= nanoseconds::zero()) opts.Timeout = seconds(120);
  opts.Args = withExtraSwitches(std::move(opts.Args));
  // Electron apps go their own way before the start page and the profile folder are looked at.
  if (opts.Installed.Engine == "electron") co_return co_await launchElectron(std::move(ctx), std::move(opts));

  if (!opts.URL.empty()) {
    if (base::Error bad = SafeStartURL(opts.URL)) co_return bad;
  }
  base::Result<std::string> dir = ProfileDir(opts.Options, opts.Installed, opts.Profile);
  if (!dir.ok()) co_return dir.error();
  const std::string folder = *dir;

  browser::Options withDefaults = opts.Options.withDefaults();
  tolvarMatcher matcher = newTolvarMatcher(catalog::kHostOS, withDefaults.Home, withDefaults.Getenv, true);
  // A folder inside tolvar's profile is refused before anything in it is prepared.
  if (matcher.within(folder)) {
    co_return base::Error::New(
        "that profile is ZELK tolvar's Chrome profile, which zelk never prepares; use --profile tolvar to use it in "
        "place");
  }
  std::optional<std::vector<std::string>> sites;
  // With NoWendleFlags, sites stays empty and no wendle switches are added.
  if (!opts.NoWendleFlags) sites = WendleSites(opts.Options.Origins);
  const std::shared_ptr<loop::Clock>& clock = opts.Options.Clock;
  auto call6 = PrepareCall(folder, sites, clock);
  base::Result<std::shared_ptr<base::Error>> prepared = co_await loop::DefaultPool().Run(std::move(call6));
  if (!prepared.ok()) co_return prepared.error();
  // The pool gives a boxed error, and a non-empty one stops the launch before anything starts.
  if (**prepared) co_return **prepared;

  std::vector<std::string> args = ChromiumArgs(folder, opts.URL, opts.Headless, !opts.NoWendleFlags, opts.Args);
  std::pair<std::string, std::vector<std::string>> command = spawnCommand(args, folder, opts.Installed);
  base::Result<std::shared_ptr<Browser>> started = start(command.first, command.second, opts.Installed, clock);
  if (!started.ok()) co_return started.error();
  std::shared_ptr<Browser> b = *started;
  // From here on, any return before Release ends the browser.
  launch_internal::StartGuard guard(b);
  b->ProfileDir = folder;
  b->Profile = std::filesystem::path(folder).filename().string();
  b->processes = opts.Options.Processes;

  std::pair<base::Context, base::Canceler> waitCtx = loop::WithDeadline(ctx, loop::Now(clock) + opts.Timeout, clock);
  base::Error err = co_await b->waitActivePort(waitCtx.first, opts.Options, opts.Slow);
  // abortWith ends the browser and adds any processes left running to the error.
  if (err) co_return co_await b->abortWith(err);

  // The profile's owner is the real main process, which may differ from the started one.
  auto call7 = OwnerCall(folder);
  base::Result<pid_t> main = co_await loop::DefaultPool().Run(std::move(call7));
  if (main.ok() && *main > 0) b->setMain(*main);
  // PID is the owner when one was found, and otherwise whatever start recorded.
  b->PID = b->mainPID;
  guard.Release();
  co_return b;
}

loop::Task<base::Result<std::shared_ptr<Browser>>> launchElectron(base::Context ctx, LaunchOptions opts) {
  if (opts.Timeout <= nanoseconds::zero()) opts.Timeout = seconds(120);
  const Installed& in = opts.Installed;
  if (in.DebugSupport == "disabled") co_return base::Errorf("{} blocks remote debugging", in.Name);
  auto call8 = FindCall(ctx, in.Executable);
  base::Result<pid_t> running = co_await loop::DefaultPool().Run(std::move(call8));
  if (running.ok() && *running > 0) {
    // Without Kill, a running instance is an errAlreadyRunning error; with it, that instance is
    // stopped first.
    if (!opts.Kill) {
      co_return base::WrapText(errAlreadyRunning,
                               fmt::format("{} is {}; quit it first, or use --kill to restart it with remote debugging",
                                           in.Name, errAlreadyRunning.Text()));
    }
    if (base::Error err = co_await stopRunning(ctx, in, opts.Options.Clock)) co_return err;
  }
  base::Result<int> port = electronPort();
  if (!port.ok()) co_return port.error();
  std::vector<std::string> args = ElectronArgs(*port, opts.Args);
  std::pair<std::string, std::vector<std::string>> command = spawnCommand(args, "", in);
  const std::shared_ptr<loop::Clock>& clock = opts.Options.Clock;
  base::Result<std::shared_ptr<Browser>> started = start(command.first, command.second, in, clock);
  if (!started.ok()) co_return started.error();
  std::shared_ptr<Browser> b = *started;
  launch_internal::StartGuard guard(b);
  b->processes = opts.Options.Processes;

  std::pair<base::Context, base::Canceler> waitCtx = loop::WithDeadline(ctx, loop::Now(clock) + opts.Timeout, clock);
  candidate c{.base = Local(*port), .source = std::string(kSourceFlag)};
  base::Error err = co_await b->waitVersion(waitCtx.first, opts.Options, std::move(c), opts.Slow);
  if (err) co_return co_await b->abortWith(err);
  // Still unknown when start did not record the started process, so the main process is looked up
  // by executable.
  if (b->mainPID == 0) {
    auto call9 = FindCall(waitCtx.first, in.Executable);
    base::Result<pid_t> main = co_await loop::DefaultPool().Run(std::move(call9));
    if (main.ok() && *main > 0) b->setMain(*main);
  }
  b->PID = b->mainPID;
  guard.Release();
  co_return b;
}

loop::Task<bool> waitPID(base::Context ctx, pid_t pid, nanoseconds limit, std::shared_ptr<loop::Clock> clock) {
  const auto until = loop::Now(clock) + limit;
  std::stop_token stop = ctx.StopToken();
  // Polls every 50 ms. It gives true once the process is gone, and when the limit or the context
  // ends first, the answer of one last check.
  while (pidAlive(pid)) {
    if (loop::Now(clock) >= until || ctx.Done()) co_return !pidAlive(pid);
    bool slept = co_await loop::Sleep(milliseconds(50), stop, clock);
    (void)slept;
  }
  co_return true;
}

loop::Task<base::Error> stopRunning(base::Context ctx, Installed in, std::shared_ptr<loop::Clock> clock) {
  // Up to five rounds: each finds an instance, asks it to end, waits 5 s, then forces it and waits
  // 3 s. An instance that outlives both waits is an error, and one that ends leads to the next
  // round, since another may be running.
  for (int round = 0; round < 5; ++round) {
    auto call10 = FindCall(ctx, in.Executable);
    base::Result<pid_t> found = co_await loop::DefaultPool().Run(std::move(call10));
    pid_t pid = found.ok() ? *found : 0;
    if (pid <= 0) co_return base::Error();
    signalTree(pid, 0, false);
    if (co_await waitPID(ctx, pid, seconds(5), clock)) continue;
    signalTree(pid, 0, true);
    if (co_await waitPID(ctx, pid, seconds(3), clock)) continue;
    co_return base::Errorf("{} (pid {}) did not exit", in.Name, pid);
  }
  // After five rounds, one final look: an instance still found means it keeps coming back.
  auto call11 = FindCall(ctx, in.Executable);
  base::Result<pid_t> last = co_await loop::DefaultPool().Run(std::move(call11));
  if (last.ok() && *last > 0) co_return base::Errorf("{} keeps running", in.Name);
  co_return base::Error();
}

}  // namespace zelk::browser
