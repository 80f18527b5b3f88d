/*
 * Assembles the program's help texts from four fixed pieces: the command list, the default run's
 * paragraph and flags, the debugging-port section, and a closing line about the older edition's
 * flags. MainUsage joins all four in that order. DefaultUsage puts a one-line usage header where
 * the command list would be. DebugPortsUsage hands out the port section alone, so every text that
 * carries it uses the same words. The joined texts are built on the first call into function-local
 * statics, which C++ initialises once even under concurrent calls, and the returned pointers stay
 * valid until the program exits. Spacing between sections comes from each piece's own trailing
 * newlines.
 */
#include "cmd/zelk/usage.h"

#include <string>

namespace zelk::cmd {

namespace {

// The command list, used only by MainUsage. It ends with an empty line, so the default-run
// paragraph that follows it in the joined text starts after a gap; dropping that empty line would
// run the two sections together. Descriptions wrap at a fixed column, and a command too long for
// its line puts its description on the next one.
constexpr char kCommands[] = R"(zelk: ZELK's command line for wendle

usage:
  zelk [flags]              find browsers, open wendle in the best one and link
                            it; flags below
  zelk attach --cdp <url>   link a wendle open in a running CDP browser
  zelk open                 link wendle in your everyday browser, without CDP:
                            open a pairing URL in the default browser (also
                            zelk --default-browser)
  zelk pair                 the same, but only print the pairing URL
  zelk unpair [--all]       list or forget wendles paired with open or pair
  zelk <join-url> follow    follow a wendle's tray from this machine (- or
                            @<file> in place of <join-url> reads it from stdin
                            or a file, out of sight of ps)
  zelk tray [-a] [-q]       list the zelk processes here that hold a link
  zelk <join-url> prompt [--allsettled <quiet>] <text>
                            send a prompt to wendle's agent and stream the
                            answer (--allsettled: until wendle has settled)
  zelk <join-url> watch     follow wendle's agent as it works
  zelk <join-url> wait [--allsettled <quiet>] [--timeout <limit>]
                            wait until wendle's agent has nothing left to do
  zelk <join-url> abort     abort the agent's run
  zelk <join-url> agents [--watch]
                            list wendle's agents, their status and model
                            (prompt, watch, wait, abort and agents also take
                            --cdp <url> instead of a join URL)
  zelk browsers             list CDP endpoints and installed browsers, ranked
  zelk launch               launch a browser with CDP in a separate ZELK
                            profile
  zelk update [--check]     replace this binary with the latest release
  zelk install morrik       install zelk-morrik into zelk's data folder
  zelk capabilities --json  what this zelk offers a program that drives it
  zelk --version            print the version
  zelk --help               print this help

)";

// Shared by MainUsage and DefaultUsage, so it has to read well both after the command list and
// straight after the one-line header. Like kCommands it ends with an empty line, which separates
// the flag list from the debugging-port section that follows in both joined texts. Long flag names
// take a line of their own, with the description indented on the next.
constexpr char kDefaultRun[] = R"(With no command, zelk finds browsers, launches or attaches to the best one,
opens wendle in it and links it. In a terminal it shows a picker and then a
dashboard. Without a terminal, or with --yes, --browser, --plain or --json, it
takes the best match and prints status lines on stderr. q, Ctrl-C or SIGTERM
says bye to wendle, closes the browsers this run launched and exits. With no
ZELK profile and no CDP endpoint (and no --browser, --cdp or --profile), zelk
links wendle in your default browser instead, as zelk pair does; in a
terminal (or with --open) it opens the pairing URL there.

flags for zelk with no command:
  --default-browser         link wendle in your everyday browser instead,
                            without CDP: the same as zelk open (see zelk open
                            --help)
  --browser <id>            use this browser from zelk browsers (id or name;
                            repeatable; the first one hosts wendle)
  --cdp <url>               also consider this CDP endpoint (repeatable)
  --page <url>              the wendle page to open; its origin is accepted too
                            (default: wendle's own page; in ZELK tolvar's
                            profile, tolvar's upgrade page)
  --origin <origin>         also accept wendle on this origin (repeatable)
  --profile <name>          ZELK profile for a launched browser (default: its
                            id)
  --profile tolvar[:<port>] use ZELK tolvar's own Chrome profile in place:
                            attach to tolvar's Chrome when it runs with CDP,
                            else launch Chrome in it (no picker; --browser
                            picks the browser)
  --headless                launch browsers without a window
  --name <name>             the name and host this link shows in wendle
  --kernel-port <n>         local port of the kernel ingress (default 80)
  --no-kernel               no kernel ingress
  --keep-browsers           on SIGTERM, leave the browsers this run launched
                            running (as the control socket's detach does); not
                            in the dashboard: needs --plain, --yes or --json
  --no-fallback             never fall back to the default browser: launch an
                            installed browser in a new ZELK profile as before,
                            or exit when nothing can host wendle
  --open                    when falling back without a terminal, also open
                            the pairing URL in the default browser
  --no-morrik               don't offer this machine's zelk-morrik broker
  --mount <path>[:<name>][:ro]
                            share a folder with wendle, under its own name or
                            <name>, read-only with :ro (repeatable)
  --allow <rule>            allow CIDR or CIDR:port (repeatable,
                            comma-separated)
  --deny <rule>             deny CIDR or CIDR:port (repeatable,
                            comma-separated)
  --expose-debug-port <port>
                            let wendle reach this protected debugging port
                            after all (repeatable, comma-separated)
  --yes                     no picker: take the best match
  --plain                   no picker and no dashboard: plain status lines
  --json                    NDJSON events on stdout (see README.md)
  --runner <argv…> [--]     offer compute over SSH, running this program for
                            each session (the words up to -- or the end)
  --shell <argv…> [--]      the interactive shell of a compute session (needs
                            --runner)
  --eval <argv…> [--]       the program that evaluates code sent by wendle
                            (needs --runner)
  --eval-quiet <dur>        how long --eval's output must be quiet before its
                            answer is complete (needs --eval)
  --sftp, --no-sftp         serve or don't serve sftp with compute (default:
                            on for shell runners)

)";

// Returned as is by DebugPortsUsage and also embedded in both joined texts. Unlike the other
// pieces it ends with a single newline, not an empty line, so whoever appends text after it
// chooses the spacing. MainUsage and DefaultUsage each add one newline, leaving an empty line
// before the closing line.
constexpr char kDebugPorts[] = R"(Debugging ports:
  wendle never reaches this machine's browser debugging ports on 127.0.0.0/8,
  [::1] or any other address of this machine, over net, http, ws or ssh
  forwarding. They are ports 9222-9229, the port in each DevToolsActivePort
  file that browser discovery reads, the port of each running process started
  with --remote-debugging-port (with port 0, the one in the DevToolsActivePort
  of its --user-data-dir) and the port of each browser zelk was given or
  launched. Those files are read again on each connection to this machine and
  every 5 s, the process list (from /proc) about every second while such
  connections keep coming and every 30 s while idle; a connection that finds
  the list more than about a second old waits for a fresh scan (up to its 5 s
  time-out) and is refused if that scan fails. With no process list at all,
  zelk says so at start-up and refuses every connection to this machine's own
  addresses. No --allow changes this, not even "--allow 127.0.0.1:9222", and
  connections to other hosts never wait. Only --expose-debug-port <port> opens
  one: a port that is a debugging port when zelk starts, while the browsers
  zelk was given or launched stay closed.
)";

// The closing line of both joined texts; it carries its own final newline, so each joined text
// ends in exactly one.
constexpr char kTolvarLine[] =
    R"(ZELK tolvar's flags (such as --electron, --lead, --serve-only or -v) print how to run tolvar with npx zelky@tolvar, and exit 2.
)";

}  // namespace

// No joining is needed, so the array itself is returned; it has static storage and never changes.
const char* DebugPortsUsage() { return kDebugPorts; }

const char* MainUsage() {
  // Starting from std::string makes each + an append, since two char arrays cannot be added
  // directly. The string is built on the first call only, and later calls reuse it.
  static const std::string text = std::string(kCommands) + kDefaultRun + kDebugPorts + "\n" + kTolvarLine;
  // The pointer stays valid because the static string is never modified and lives until the
  // program exits.
  return text.c_str();
}

const char* DefaultUsage() {
  // The header and its empty line stand where the command list stands in MainUsage; the rest is
  // joined the same way, so both texts end identically.
  static const std::string text =
      std::string("usage: zelk [flags]\n\n") + kDefaultRun + kDebugPorts + "\n" + kTolvarLine;
  // Same lifetime as MainUsage's text: built once, never changed.
  return text.c_str();
}

}  // namespace zelk::cmd
