/*
 * Probes and starts the older edition's Chrome profile in a given folder. A snapshot of the folder
 * (whether it exists, whether its lock is held, the port file's content and stamp) is taken on the
 * default pool first; ProbeTolvar then looks for a reachable endpoint only when the lock is held,
 * while LaunchTolvar starts a browser only when it is not. Candidates come from the port file and
 * from running processes whose folder SameDir matches. TolvarBrowser and tolvarLastVersion choose
 * the installed Chromium that last used the folder.
 */
#include "browser/tolvar_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "browser/discover.h"
#include "browser/profile.h"
#include "browser/rank.h"
#include "browser/tables.h"
#include "dirs/dirs.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "catalog/known.h"

namespace zelk::browser {

const base::Error errTolvarMissing =
    base::Error::New("ZELK tolvar's Chrome profile doesn't exist; start ZELK tolvar once, or pick another --profile");
// Returned when the lock is held: by LaunchTolvar before any start, and by ProbeTolvar when no
// candidate answers.
const base::Error errTolvarUnreachable = base::Error::New(
    "tolvar's Chrome is using this profile, and zelk can't reach its debugging port; close it, or use "
    "--browser/--profile to pick another");

using internal::Cat;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

bool IsDir(const std::string& path) {
  // The error_code overload turns any failure into false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

// What the folder looks like before a start: read in one go on the pool.
struct Before {
  bool dir = false;
  bool held = false;
  std::optional<std::string> activePort;
  // Size and modification time in nanoseconds from stat; absent when stat fails.
  std::optional<Browser::FileStamp> stamp;
};

std::function<Before()> BeforeCall(std::string dir) {
  return [dir] {
    Before b;
    b.dir = IsDir(dir);
    // A missing folder ends the snapshot with the other fields left at their defaults.
    if (!b.dir) return b;
    b.held = lockHeld(dir);
    const std::string file = dir + "/" + Cat().discovery.activePortFile;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      b.stamp = Browser::FileStamp{static_cast<long long>(st.st_size),
                                   static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    }
    base::Result<std::string> bytes = dirs::ReadSmall(file, 64 * 1024, {.noFollow = true});
    if (bytes.ok()) b.activePort = std::move(*bytes);
    return b;
  };
}

std::function<std::vector<candidate>()> CandidatesCall(base::Context ctx, Scopes scopes, std::string dir,
                                                       Options opts) {
  // Arguments are captured by value so the closure holds its own copies when it runs on the pool.
  return [ctx, scopes, dir, opts] { return tolvarCandidates(ctx, scopes, dir, opts); };
}

std::function<pid_t()> OwnerCall(std::string dir) {
  return [dir] { return profileOwner(dir); };
}

}  // namespace

std::optional<std::string> leadingVersion(std::string_view text) {
  std::size_t i = 0;
  // Exactly four dot-separated runs of digits must open the text; anything after them is left off.
  // For example "120.0.6099.71 beta" gives "120.0.6099.71", and "120.0.6099" gives nothing.
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == digits) return std::nullopt;
  }
  return std::string(text.substr(0, i));
}

std::optional<std::string> tolvarLastVersion(const std::string& dir) {
  // "Last Version" wins when it begins with a version; otherwise Local State is read.
  if (base::Result<std::string> last = dirs::ReadSmall(dir + "/Last Version", 1024, {.noFollow = true}); last.ok()) {
    if (std::optional<std::string> v = leadingVersion(Trim(*last))) return v;
  }
  base::Result<std::string> state = dirs::ReadSmall(dir + "/Local State", 32 * 1024 * 1024, {.noFollow = true});
  if (!state.ok()) return std::nullopt;
  // The first JSON value decides; whatever follows it is not looked at.
  base::Result<json::Value> v = json::ParseValue(*state, {.allowDuplicateKeys = true});
  if (!v.ok()) {
    // Text after a whole first value: read that value alone.
    const json::SyntaxError* at = base::As<json::SyntaxError>(v.error());
    // Relies on the syntax error's wording: only trailing text after a complete value is retried,
    // by parsing the text up to the error's offset; any other error gives no version.
    if (at == nullptr || at->Text().find("after top-level value") == std::string::npos) return std::nullopt;
    v = json::ParseValue(std::string_view(*state).substr(0, at->offset()), {.allowDuplicateKeys = true});
    if (!v.ok()) return std::nullopt;
  }
  const json::Value* at = &*v;
  // The version sits at user_experience_metrics.stability.stats_version; any missing step or a
  // non-string value gives nothing.
  for (const char* key : {"user_experience_metrics", "stability", "stats_version"}) {
    at = at->Find(key);
    if (at == nullptr) return std::nullopt;
  }
  if (!at->IsString()) return std::nullopt;
  return leadingVersion(at->GetString());
}

std::optional<Installed> TolvarBrowser(const std::string& dir, const std::vector<Installed>& installed) {
  std::vector<Installed> cands;
  for (const Installed& in : installed) {
    const catalog::known* k = catalog::knownByID(in.ID);
    // Only installs that the known table marks as Chromium-based and that report the chromium
    // engine qualify.
    if (k != nullptr && k->chromium && in.Engine == "chromium") cands.push_back(in);
  }
  // Sorted first, so among several installs with the same version, sortInstalled's order decides
  // which is returned.
  sortInstalled(cands);
  if (std::optional<std::string> v = tolvarLastVersion(dir)) {
    for (const Installed& in : cands) {
      if (in.Version == *v) return in;
    }
  }
  // Without a version match, the install whose ID is the catalogue's Chrome ID is used; none
  // otherwise.
  for (const Installed& in : cands) {
    if (in.ID == Cat().rank.chromeId) return in;
  }
  return std::nullopt;
}

std::vector<candidate> tolvarCandidates(const base::Context& ctx, const Scopes& scopes, const std::string& dir,
                                        const Options& opts) {
  std::vector<candidate> out;
  std::set<std::string> seen;
  auto add = [&](candidate c) {
    // Keyed by endpoint and WebSocket path, so the port file's candidate is not probed again when
    // a process reports the same endpoint.
    if (!seen.insert(endpointKey(c.base) + c.wsPath).second) return;
    c.dir = dir;
    c.tolvar = true;
    out.push_back(std::move(c));
  };
  // The port file's candidate is added first, so it is probed before any process-derived one.
  if (base::Result<ActivePort> ap = ReadActivePort(dir); ap.ok()) {
    add(candidate{.base = "http://127.0.0.1:" + std::to_string(ap->port),
                  .wsPath = ap->path,
                  .source = std::string(kSourceActivePort)});
  }
  tolvarMatcher matcher = newTolvarMatcher(catalog::kHostOS, opts.Home, opts.Getenv, true);
  for (candidate& c : processCandidates(ctx, opts, scopes, matcher)) {
    // Only processes whose folder is this one, directly or through a link, are kept.
    if (!c.dir.empty() && SameDir(c.dir, dir)) add(std::move(c));
  }
  return out;
}

loop::Task<base::Result<std::optional<Endpoint>>> ProbeTolvar(base::Context ctx, std::string dir, Options opts) {
  auto look = BeforeCall(dir);
  // Disk work runs on the default pool so the coroutine does not block on it.
  base::Result<Before> before = co_await loop::DefaultPool().Run(std::move(look));
  if (!before.ok()) co_return before.error();
  if (!before->dir) co_return errTolvarMissing;
  // A folder whose lock is not held gives success with no endpoint, not an error.
  if (!before->held) co_return std::optional<Endpoint>();

  Scopes scopes = discoveryFor(opts);
  Options o = opts.withDefaults();
  HTTPTransport client = o.Transport;
  auto gather = CandidatesCall(ctx, scopes, dir, o);
  base::Result<std::vector<candidate>> cands = co_await loop::DefaultPool().Run(std::move(gather));
  if (!cands.ok()) co_return cands.error();
  // Candidates are probed in order; the first whose endpoint is not WebSocket-only is returned
  // with its CDP address normalized.
  for (const candidate& c : *cands) {
    base::Result<Endpoint> e = co_await probeCandidate(ctx, client, c, o);
    if (e.ok() && !e->WSOnly) {
      Endpoint found = std::move(*e);
      found.CDP = normalizedCDP(found.CDP);
      co_return std::optional<Endpoint>(std::move(found));
    }
  }
  co_return errTolvarUnreachable;
}

loop::Task<base::Result<std::shared_ptr<Browser>>> LaunchTolvar(base::Context ctx, Tolvar t, LaunchOptions opts) {
  // A zero or negative timeout becomes 120 seconds.
  if (opts.Timeout <= nanoseconds::zero()) opts.Timeout = seconds(120);
  opts.Args = withExtraSwitches(std::move(opts.Args));
  if (opts.Installed.Engine != "chromium") {
    co_return base::Errorf("{} can't open ZELK tolvar's Chrome profile", opts.Installed.Name);
  }
  // The start URL is checked before the folder is looked at or anything is started.
  if (!opts.URL.empty()) {
    if (base::Error bad = SafeStartURL(opts.URL)) co_return bad;
  }
  auto look = BeforeCall(t.Dir);
  base::Result<Before> before = co_await loop::DefaultPool().Run(std::move(look));
  if (!before.ok()) co_return before.error();
  if (!before->dir) co_return errTolvarMissing;
  // A held lock means a browser already uses the folder, so no second one is started.
  if (before->held) co_return errTolvarUnreachable;

  std::vector<std::string> args = ChromiumArgs(t.Dir, opts.URL, opts.Headless, !opts.NoWendleFlags, opts.Args);
  std::pair<std::string, std::vector<std::string>> command = spawnCommand(args, t.Dir, opts.Installed);
  base::Result<std::shared_ptr<Browser>> started = start(command.first, command.second, opts.Installed);
  if (!started.ok()) co_return started.error();
  std::shared_ptr<Browser> b = *started;
  // Release is reached only on the success path; every earlier return after start leaves the guard
  // unreleased.
  launch_internal::StartGuard guard(b);
  b->ProfileDir = t.Dir;
  b->Profile = t.Label;
  b->tolvar = true;
  b->processes = opts.Options.Processes;
  // The port file's content and stamp from before the start are set before waitActivePort runs.
  b->stale = before->activePort;
  b->staleAt = before->stamp;

  // The timeout context derives from ctx, so the caller's end also ends the wait.
  std::pair<base::Context, base::Canceler> waitCtx = base::WithTimeout(ctx, opts.Timeout);
  base::Error err = co_await b->waitActivePort(waitCtx.first, opts.Options, opts.Slow);
  if (err) co_return co_await b->abortWith(err);

  auto owner = OwnerCall(t.Dir);
  base::Result<pid_t> main = co_await loop::DefaultPool().Run(std::move(owner));
  // Only a positive owner PID is passed to setMain; PID is then copied from mainPID either way.
  if (main.ok() && *main > 0) b->setMain(*main);
  b->PID = b->mainPID;
  guard.Release();
  co_return b;
}

}  // namespace zelk::browser
