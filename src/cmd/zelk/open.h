// zelk open and zelk pair: link wendle in the everyday browser, one that zelk
// does not drive through DevTools, by pairing it through the loopback
// listener. `open` opens the pairing URL in the default browser, `pair`
// only prints it; `zelk --default-browser [flags]` is `zelk open [flags]`.
//
// Thread-safety: the functions are called from the command's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "caps/fs/mount.h"
#include "cmd/zelk/compute.h"
#include "cmd/zelk/flags.h"
#include "loop/task.h"
#include "policy/rule.h"

namespace zelk::flow {
struct Event;
class Output;
}  // namespace zelk::flow
namespace zelk::loop {
class Clock;
}

namespace zelk::cmd {

class Stopper;

// The settings of one pairing session.
struct OpenFlags {
  std::string page;  // empty: wendle's own page
  std::vector<std::string> origins;
  std::string name;
  policy::Rules allow, deny;
  policy::Ports expose;
  std::int64_t kernelPort = 80;
  bool noKernel = false;
  std::vector<std::string> mounts;
  bool noMorrik = false;
  ComputeFlags compute;
  HostsFlag hosts;
  // Folders the default run loaded already; absent: the session loads
  // `mounts` itself.
  std::optional<std::vector<caps::fs::Mount>> loaded;
  bool json = false;
};

// How a session runs.
struct OpenOptions {
  std::string mode = "open";  // "open", "pair" or "default"
  bool open = false;          // open the pairing URL in the default browser
  bool json = false;          // JSON lines on standard output
  bool lifecycle = false;     // with "connecting" lines and answer errors
  bool keep = false;          // terminate detaches
  Stopper* st = nullptr;      // the caller's stop switch; none: the session's own
  std::string notice;         // a line shown first
  base::Context ctx;          // the caller's context, with `emit` only
  // The caller's event sink (a dashboard): status lines, URLs and link
  // events go there as run events instead of standard output and error.
  std::function<void(const flow::Event&)> emit;
  // Waits for the next request for a new pairing URL; false once there
  // will be none. With `emit` only.
  std::function<loop::Task<bool>(base::Context)> renew;
  // Waits until `emit` takes another event without the caller's queue
  // growing past its bound. With it, the session's events reach `emit` from
  // a task of its own, in order, each after this wait, so a slow reader
  // slows the session instead of losing its events; the node's reports,
  // which never wait, queue before that task as a run's do
  // (flow::EventQueue). With `emit` only; may be unset.
  std::function<loop::Task<void>()> room;
  // The clock of the URL cycle's timers and of the pairing pages' ages;
  // null for the real clocks.
  std::shared_ptr<loop::Clock> clock;
};

// The shared usage text of open, pair and --default-browser.
const char* OpenUsage();

// `word` is "open" or "pair"; `args` the words after it.
int RunOpen(const std::string& word, const std::vector<std::string>& args, int inFd, std::ostream& out,
            std::ostream& err);

// -1: go on; 0 (help shown) or 2 (a usage error, written) end the command.
int ParseOpen(const std::string& word, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              OpenFlags& f);

// One pairing session: 0 when it ends after serving, 1 when its set-up
// fails. `inFd` (-1 for none) is read for renewal requests, one per line.
// Everything it writes goes through `out` and `err`, which the caller
// owns: a command finishes its own at its end (FinishOutputs). With
// `opts.emit` and without `opts.json` nothing is written to them; a caller
// that runs the session inside its own run never finishes them.
int ServeOpen(int inFd, std::shared_ptr<flow::Output> out, std::shared_ptr<flow::Output> err, OpenFlags f,
              OpenOptions opts);

// The pairing port range: ZELK_LOOPBACK_PORTS as "<first>-<last>", else
// 17117-17126.
std::pair<int, int> LoopbackPorts();
// ZELK_LOOPBACK_ANSWER_DELAY as a duration; 0 when unset or unreadable.
std::chrono::nanoseconds AnswerDelay();
// ZELK_PAIRING_QUIET as a duration; 30 s when unset, unreadable or not
// positive.
std::chrono::nanoseconds PairingQuietFor();

}  // namespace zelk::cmd
