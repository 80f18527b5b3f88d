// The browser side of the debugging-port guard: finds this machine's
// browser debugging ports, checks the user's --expose-debug-port
// exceptions, arms a serving cycle's network policy with them and keeps it
// current while the cycle runs.
//
// The debugging ports of this machine are 9222-9229, the range in
// ZELK_PROTECTED_PORTS, the ports named by DevToolsActivePort files of the
// known browsers' and the program's own profiles, and the ports of running
// browser processes. A background scan of the process table keeps a recent
// answer at hand; a feed adds newly seen ports every 5 s; and before a TCP
// connect to one of this machine's own addresses the policy asks for an
// answer no older than 1 s, waiting at most 10 s for one.
//
// Thread-safety: every function may be called from any thread. Guard runs
// on a loop task; the tasks it leaves behind (the scan schedule, the feed
// and each scan) end with its context. Process listings run in a lane of
// workers of their own (loop::ScanLane), so that no other work (the page's
// name lookups above all) can delay a connect check; a listing is waited
// for at most 5 s and a file reading no longer than the check that needs
// it. Every read that may never return (other processes' command lines,
// the port files in the folders they name, the own profiles' port files)
// goes through the options' Reads (else loop::SharedSlowReads), charged to
// the account whose doing a hang would be: a stuck one costs its own
// answer, an account whose reads are stuck costs only its own processes'
// (what they listen on stays protected), and the cycle says so once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "browser/options.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "policy/policy.h"

namespace zelk::browser {

// "couldn't list running browsers": a connect check found no process
// listing recent enough, within 10 s or before the cycle ended.
extern const base::Error ErrCantListBrowsers;

// The lists joined in order, 0 and repeats skipped (first seen kept).
[[nodiscard]] std::vector<uint16_t> PortUnion(std::initializer_list<const std::vector<uint16_t>*> lists);

// 9222-9229, then the range of ZELK_PROTECTED_PORTS ("first-last" or one
// port, blanks allowed) read through `getenv` (empty: the process
// environment). A malformed value fails with
// `ZELK_PROTECTED_PORTS="...": want <first>-<last>`.
[[nodiscard]] base::Result<std::vector<uint16_t>> DebugPortRange(
    const std::function<std::string(std::string_view)>& getenv = {});

// The debugging ports of running browser processes, from the options'
// process lister (else the /proc table): a process started with port 0 is
// looked up in its user-data folder's DevToolsActivePort file, read through
// the options' Reads (else loop::SharedSlowReads), charged to the process's
// account and waited for at most its limit. A browser whose port cannot be
// learned so (its file refused, missing, malformed, not answering or not
// read, or no folder named) and a process whose command line was not read
// count with every port they listen on (listening.h). Blocking.
[[nodiscard]] base::Result<std::vector<uint16_t>> ProcessPorts(const base::Context& ctx, const Options& opts);

// What Guard reads, replaceable by tests. Empty members take the defaults.
struct GuardSources {
  std::function<std::vector<uint16_t>(const Options&)> activePorts;  // ActivePorts
  // What activePorts would answer now when that is known without reading
  // files, else nullopt; never blocks. Defaults to a watch of the folders
  // ActivePorts reads (ActivePortWatch) when activePorts is the default too.
  std::function<std::optional<std::vector<uint16_t>>()> activeUnchanged;
  std::function<base::Result<std::vector<uint16_t>>(const base::Context&, const Options&)> processPorts;  // ProcessPorts
  std::shared_ptr<loop::Clock> clock;  // the steady clock
};

// Arms `pol` for one serving cycle, which `ctx` spans: runs a first scan,
// refuses an exposed port that a driven browser uses ("--expose-debug-port
// N: zelk drives that browser, so its port stays denied") or that is no
// debugging port ("--expose-debug-port N: not a debugging port ..."), then
// hands the policy the protected, driven and exposed ports and the live
// hooks, and starts the scan schedule and the feed. On an error nothing is
// installed. `logf` gets debug lines, and status lines too when the
// options have no Status; both may be called from several tasks at once.
loop::Task<base::Error> Guard(base::Context ctx, policy::Policy pol, std::vector<uint16_t> driven,
                              std::vector<uint16_t> expose, Options opts, std::function<void(const std::string&)> logf,
                              GuardSources sources = {});

}  // namespace zelk::browser
