// The process table of this machine and the reading of Chromium-style
// command lines: which processes are browsers started with a remote
// debugging port, on which port, with which user-data folder, whether
// headless and under which executable.
//
// On Linux the table comes from /proc: every numeric entry is a process,
// its command line is /proc/<pid>/cmdline (arguments joined with spaces,
// an argument holding blanks quoted so the parser reads it back whole; a
// process that rewrote its title into one argument is read as that line).
// The table is written in the one JSON form every lister produces: an
// array of {"ProcessId": n, "CommandLine": "..." | null}. A command line
// is read through the process's memory map, whose lock a process can hold
// for good (over a read of a file system that never answers): one that is
// not back in time, or not begun because the account that started the
// process holds all its stuck reads may, is left out and its row says
// "Unread": true. Nothing can be known of such a process; what it listens
// on stays protected.
//
// Thread-safety: nothing here keeps state; every function may be called
// from any thread at the same time. The listers and process utilities
// block on file-system reads: loop tasks call them on the worker pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "json/value.h"
#include "loop/slow_reads.h"

namespace zelk::browser {

// One running process started with a remote debugging port.
struct procHit {
  std::int64_t pid = 0;
  int port = 0;     // 0: the browser chooses (DevToolsActivePort)
  std::string dir;  // --user-data-dir, possibly empty
  std::string exe;  // displayExecutable
  bool headless = false;

  friend bool operator==(const procHit&, const procHit&) = default;
};

// A process lister: the table in JSON form, or an error. Blocking.
using ProcessLister = std::function<base::Result<std::string>(const base::Context&)>;

// The table of this machine, the default lister: walks /proc, reading the
// command lines through loop::SharedSlowReads (loop/slow_reads.h), each
// charged to its process's account (ProcessAccount) and waited for at most
// 500 ms. A process whose command line did not answer, or whose account's
// reads were not begun, is a row marked "Unread"; the table never fails for
// it. Fails with "the process table: <cause>" when /proc cannot be listed
// or `ctx` ends during the walk, and "the process table is empty" when it
// lists no process.
[[nodiscard]] base::Result<std::string> processTable(const base::Context& ctx);
// processTable without a limit.
[[nodiscard]] base::Result<std::string> nativeProcessTable();

// The account a read about process `pid` (its command line, a folder it
// names) is charged to: the one that started it (its real uid), or
// loop::Account::Unknown() when that cannot be read (it is gone). Blocking:
// a read of /proc/<pid>/status, which never waits on the process.
[[nodiscard]] loop::Account ProcessAccount(pid_t pid);

// The process's command line, read from /proc/<pid>/cmdline (at most
// 1 MiB); nullopt for pid 0, a process that is gone, or one whose command
// line is empty (kernel threads, zombies).
[[nodiscard]] std::optional<std::string> processCommandLine(std::uint32_t pid);
// The line of the bytes of /proc/<pid>/cmdline: the arguments joined with
// blanks, each one token for the parser below (quoted where it holds blanks
// or quotes), so that no argument's text reads as another flag.
[[nodiscard]] std::string joinCommandLine(std::string_view raw);

// The table's hits, in table order; the own process and ids that are not
// positive are never hits. `cim` selects the JSON form, else a `ps` listing
// ("pid command" lines). Never fails: unreadable input gives fewer hits.
[[nodiscard]] std::vector<procHit> parseProcessTable(std::string_view table, bool cim, std::int64_t ownPid);
[[nodiscard]] std::vector<procHit> parseCIM(std::string_view table, std::int64_t ownPid);
[[nodiscard]] std::vector<procHit> parsePS(std::string_view table, std::int64_t ownPid);

// The processes of a JSON table whose command line could not be read in
// time ("Unread": true), in table order; the own process left out.
[[nodiscard]] std::vector<std::int64_t> unreadProcesses(std::string_view table, std::int64_t ownPid);

// A non-negative whole JSON number, or a JSON string holding a decimal
// integer; -1 for anything else.
[[nodiscard]] std::int64_t jsonInt(const json::Value& v);

// The hit of one process, or nullopt when its command line is a wrapper,
// a browser's child process (isBrowserChild), has no executable or no
// debugging port.
[[nodiscard]] std::optional<procHit> argvHit(std::int64_t pid, std::string_view cmdline);

// The first counting occurrence of the port flag decides; nullopt when
// there is none or its value is above 65535. 0 is a valid port.
[[nodiscard]] std::optional<int> debuggingPort(std::string_view cmdline);
// The digits right after a port flag ("=" or blanks first); nullopt when
// this occurrence does not count.
[[nodiscard]] std::optional<std::string_view> portDigits(std::string_view rest);

// The value of a flag that starts a token ("--flag=v" or "--flag v");
// empty when absent.
[[nodiscard]] std::string flagValue(std::string_view cmdline, std::string_view flag);
[[nodiscard]] std::string takeValue(std::string_view v);
[[nodiscard]] bool hasFlag(std::string_view cmdline, std::string_view flag);
[[nodiscard]] std::string headExecutable(std::string_view cmdline);
[[nodiscard]] std::string displayExecutable(std::string_view cmdline);
[[nodiscard]] std::string quotedToken(std::string_view s);
[[nodiscard]] bool isWrapper(std::string_view cmdline);
// True for a process a browser started for itself: a token "--type=..."
// outside any quoted value. Such processes copy the browser's flags.
[[nodiscard]] bool isBrowserChild(std::string_view cmdline);

// True when the catalogue's older profiles folder ("zelk/profiles") appears
// as consecutive parts of the path, ignoring case.
[[nodiscard]] bool underLegacyProfiles(std::string_view dir);

// The lowest process id whose executable (/proc/<pid>/exe) has the same
// base name as `exePath`; 0 when none. Stops early when `ctx` ends.
[[nodiscard]] pid_t findProcess(const base::Context& ctx, std::string_view exePath);

// True while the process runs: it exists and is neither a zombie nor dead.
[[nodiscard]] bool pidAlive(pid_t pid);

// Ends each of the two processes (ids 0 and below are skipped) with all its
// descendants: SIGTERM, or SIGKILL when `force`. The tree is collected
// before any signal, so children that the ending parent leaves behind are
// still reached. Reports nothing.
void signalTree(pid_t first, pid_t second, bool force);

}  // namespace zelk::browser
