// The client of the companion credential broker `morrik`: finding a runnable
// companion, running it with a fixed argument list and environment under a
// time limit, and reading its JSON output into an outcome.
//
//   auto found = co_await morrik::Find(morrik::MorrikDirs());
//   if (!found.morrik) co_return;                 // found.version: an older one
//   morrik::Call call{.Args = {"github", "get", "--json"}};
//   morrik::Outcome out = co_await found.morrik->Run(ctx, "github", call);
//
// The companion is started with its arguments only (never through a shell),
// its standard input empty and its standard error discarded; its exit is
// awaited on the event loop through a pidfd, so a run costs no thread.
//
// Thread-safety: every function may be called from any thread; Run, LeaseCall
// and Find are loop tasks. Nothing is shared between runs but this process's
// environment, which CompanionsOnPath changes only at start-up.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "json/value.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "proc/child.h"

namespace zelk::morrik {

// The oldest companion this program works with.
inline constexpr std::string_view kSince = "0.6.0";

// Credentials the companion minted.
struct Lease {
  std::map<std::string, std::string> Credentials;
  std::string ExpiresAt;  // RFC 3339
  std::string LeaseID;    // may be empty
};

// The companion's answer.
struct Result {
  int Exit = 0;
  std::string Provider;
  std::string User;
  std::vector<std::string> Scopes;
  std::string ExpiresAt;
  std::vector<std::string> Env;
  std::string Message;
  // Rows kept to the allowed keys; values are booleans, texts or text lists.
  std::vector<json::Value> Items;
  // What the companion said about revoking upstream; never written out.
  std::optional<bool> Revoked;
};

struct Outcome {
  std::optional<morrik::Lease> Lease;
  morrik::Result Result;
  bool Died = false;      // could not start, crashed, or exited outside 0 to 5
  bool TimedOut = false;  // its time limit passed
};

struct Call {
  std::vector<std::string> Args;                  // after the program path
  std::vector<std::string> Env;                   // name=value entries added to the child's environment
  std::chrono::steady_clock::duration Timeout{};  // 60 s when zero or negative
  std::function<void()> Started;                  // once the process has started
  std::function<void(const std::string&)> Progress;
};

struct Morrik {
  std::string Path;
  std::string Version;
  // The runs' time limits are read on it; null: the steady clock.
  std::shared_ptr<loop::Clock> Clock;

  // One run; see the header comment. When `ctx` ends during the run the
  // process is killed, and the outcome must not be used.
  loop::Task<Outcome> Run(base::Context ctx, std::string provider, Call call) const;
  // A run whose lease, when present, is usable: an RFC 3339 expiry and at
  // least one credential with non-empty names and values. Anything less is
  // exit 1 and "morrik gave no lease with an expiry".
  loop::Task<Outcome> LeaseCall(base::Context ctx, std::string provider, Call call) const;
};

// Reads the companion's output: a sequence of JSON values up to the first
// text that is not JSON. Progress messages go to `progress` as they are
// read. Reading stops at the 1 MiB cut; the caller discards the rest.
class OutputReader {
 public:
  static constexpr size_t kLimit = 1 << 20;
  explicit OutputReader(std::function<void(const std::string&)> progress = nullptr);
  ~OutputReader();
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Feeds bytes; false once reading has stopped (not JSON, or the cut).
  bool Write(std::string_view bytes);
  Outcome Take();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// An RFC 3339 time ("2030-01-02T03:04:05.5+01:00"); nullopt when it is not one.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view s);

// ^[a-z0-9][a-z0-9-]{0,63}$
[[nodiscard]] bool ValidProvider(std::string_view s);
// 1 to 256 bytes, each from 0x21 to 0x7E.
[[nodiscard]] bool ValidLeaseID(std::string_view s);
// The first \b(\d+)\.(\d+)\.(\d+)\b in `text`, or "".
[[nodiscard]] std::string MatchVersion(std::string_view text);
// Whether version `v` is at least `min`, number by number.
[[nodiscard]] bool AtLeast(std::string_view v, std::string_view min);

// This process's environment without the entries beginning "DOVRIN_LEASE_",
// then `extra`.
[[nodiscard]] std::vector<std::string> ChildEnv(const std::vector<std::string>& extra);

// The candidates: "morrik" found on PATH (absolute entries only), then each
// folder of `dirs` joined with "morrik" and "morrik.exe".
[[nodiscard]] std::vector<std::string> Candidates(const std::vector<std::string>& dirs);
// The existing regular executables behind the candidates, each file once.
[[nodiscard]] std::vector<std::string> Runnable(const std::vector<std::string>& candidates);

struct Found {
  std::optional<Morrik> morrik;
  std::string version;  // of the first candidate that reported one, when none qualifies
};
// The first runnable companion of kSince or later.
loop::Task<Found> Find(std::vector<std::string> dirs);

// The data folder's "bin"; empty when the data folder is unknown.
[[nodiscard]] std::vector<std::string> MorrikDirs();

// Appends the data folder's "bin" to PATH when it exists and is missing.
// For the start of the program, before any thread reads the environment.
void CompanionsOnPath();

// Runs `path --version` within `timeout` and returns the version it printed,
// "" when it cannot be run, fails or prints none. `options` can run the file
// at a descriptor instead, or in a group of its own.
// `timeout` is read on `clock` (null: the steady clock).
loop::Task<std::string> ProbeVersion(base::Context ctx, std::string path, std::chrono::steady_clock::duration timeout,
                                     proc::Options options = {}, std::shared_ptr<loop::Clock> clock = nullptr);

}  // namespace zelk::morrik
