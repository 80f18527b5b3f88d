/*
 * Gathers DevTools endpoint candidates from DevToolsActivePort files, the user's CDP addresses,
 * the process table and probe ports, probes them all at once, and merges the answers into one
 * sorted list. DiscoverEndpoints builds a Plan and runs the file and process sources on the worker
 * pool under kGatherLimit. It then lines the candidates up in a fixed order and spawns one
 * ProbeInto task per candidate, each writing its own slot of a shared ProbeSet. probeCandidate
 * reads /json/version and /json/list through getJSON, and falls back to a websocket-only endpoint
 * when the version fails but the port still accepts TCP. mergeEndpoints keeps one endpoint per
 * endpointKey, chosen by source rank, pools the process facts of that key, and sortEndpoints
 * orders the result.
 */
#include "browser/discover.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <variant>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "devtools/redact.h"
#include "browser/endpoint_http.h"
#include "browser/tables.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/slow_reads.h"
#include "loop/wait.h"
#include "protect/urls.h"
#include "url/url.h"
#include "catalog/known.h"
#include "catalog/origin.h"

namespace zelk::browser {
namespace {

using internal::Cat;

// How long the file and process sources may take.
constexpr std::chrono::seconds kGatherLimit{5};

std::string Local(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// lstat does not follow symbolic links, so a symlink to a folder is not a real directory here and
// a linked profile entry is passed over.
bool IsRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing or unreadable root gives an empty list, not an error. Sorting makes candidate order,
// and so the first-occurrence order of ActivePorts, independent of readdir's order.
std::vector<std::string> SortedEntries(const std::string& root) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Null both for a missing key and for a value that is not a string, so a number where a string
// belongs reads as absent. The pointer lives only as long as v.
const std::string* StringField(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f == nullptr || !f->IsString() ? nullptr : &f->GetString();
}

// Absent and non-string fields both give an empty string; probeCandidate relies on that to notice
// a missing webSocketDebuggerUrl.
std::string StringOr(const json::Value& v, std::string_view key) {
  const std::string* s = StringField(v, key);
  return s == nullptr ? std::string() : *s;
}

// Lower is better in mergeEndpoints. A source missing from Cat().discovery.sourceRank gets
// ranks.size(), and a negative configured rank is clamped to 0.
std::size_t Rank(const std::string& source) {
  const auto& ranks = Cat().discovery.sourceRank;
  auto it = ranks.find(source);
  return it == ranks.end() ? ranks.size() : static_cast<std::size_t>(std::max<std::int64_t>(0, it->second));
}

// What every probe shares: its slot in the results, and the wake-up of the
// waiting discovery once the last probe is in.
struct ProbeSet {
  // Every slot starts as ErrCanceled, so a slot whose probe never finishes still reads as a
  // failure. left counts the probes still running.
  explicit ProbeSet(std::size_t n) : results(n, base::ErrCanceled), left(n) {}
  std::vector<base::Result<Endpoint>> results;
  std::atomic<std::size_t> left;
  std::shared_ptr<loop::Waker> done = std::make_shared<loop::Waker>();
};

// The set is taken by shared_ptr because DiscoverEndpoints may return before all the spawned
// probes end, and each probe still writes its slot. fetch_sub returns the previous value, so
// exactly one probe sees 1 and wakes the waiter. With three probes the count goes 3, 2, 1, 0, and
// only the third wakes it.
loop::Task<void> ProbeInto(std::shared_ptr<ProbeSet> set, std::size_t i, base::Context ctx, HTTPTransport client,
                           candidate c, Options opts) {
  set->results[i] = co_await probeCandidate(std::move(ctx), std::move(client), std::move(c), std::move(opts));
  if (set->left.fetch_sub(1) == 1) set->done->Wake();
}

// The pool job's output. It stays default (no candidates, unread 0) when gathering fails or
// outlasts its limit.
struct Gathered {
  std::vector<candidate> activePort;
  std::vector<candidate> processes;
  std::size_t unread = 0;  // processes whose command line or folder could not be read
};

// What a folder that a running process names tells: its forms (as named,
// and resolved) and its port file. Both may hang: the folder is read
// through the reads that may never return, 1 s each, four calls at once.
struct FolderFacts {
  std::vector<std::string> forms;
  // An error when the folder has no readable port file; processCandidates then drops a port-0
  // process that names this folder.
  base::Result<ActivePort> file;
};
// A single ReadKind built on first use and never destroyed, shared by every SlowReads run. Its
// reader resolves the folder's forms and reads its port file; the limit is 1 s and there are 4
// calls at once.
const loop::ReadKind<FolderFacts>& ProcessFolders() {
  static const auto* kind = new loop::ReadKind<FolderFacts>(
      [](const std::string& dir) {
        return FolderFacts{withReal(dir), ReadActivePort(dir)};
      },
      std::chrono::seconds(1), 4);
  return *kind;
}

}  // namespace

// A folder with no file, or a file that does not parse, adds nothing and reports nothing. On
// success the file's path line becomes wsPath, which probeCandidate later checks against the live
// /json/version answer.
void appendActivePort(std::vector<candidate>& list, const std::string& folder, const std::string& browserID,
                      const std::string& profile) {
  base::Result<ActivePort> ap = ReadActivePort(folder);
  if (!ap.ok()) return;
  list.push_back(candidate{.base = Local(ap->port),
                           .wsPath = ap->path,
                           .source = std::string(kSourceActivePort),
                           .browser = browserID,
                           .dir = folder,
                           .profile = profile});
}

// The order is fixed: known browsers' data folders (when scopes.dataDirs), then the older
// edition's folders and the own profile roots (when scopes.ownProfiles). ActivePorts keeps first
// occurrences, and mergeEndpoints keeps the earlier of two equal ranks, so reordering changes
// results.
std::vector<candidate> activePortCandidates(const catalog::platform& p, const Options& opts, const Scopes& scopes,
                                            ActivePortReads* reads) {
  std::vector<candidate> out;
  // Each folder tried is recorded whether or not its file exists, so a watcher also sees a file
  // that appears later.
  auto read = [&](const std::string& dir, const std::string& browserID, const std::string& profile) {
    if (reads != nullptr) reads->files.push_back(dir);
    appendActivePort(out, dir, browserID, profile);
  };
  // Tabs() may be null. Then browser data folders and snap roots are skipped, but the older
  // edition's folders and profilesDir are still read.
  const catalog::Tables* t = internal::Tabs();
  if (scopes.dataDirs && t != nullptr) {
    for (const catalog::known& k : t->knownBrowsers) {
      for (const std::string& dir : p.userDataDirs(k)) read(dir, k.id, "");
    }
  }
  // Without ownProfiles, only browser data folders are returned.
  if (!scopes.ownProfiles) return out;
  // The older edition's folders come and go under their root (and its
  // override folder may appear): the watch must see both, not only the
  // folders there now.
  if (reads != nullptr) {
    reads->listings.push_back(tolvarRoot(p));
    if (std::string ov = tolvarEnvDir(p); !ov.empty()) reads->files.push_back(ov);
  }
  for (const std::string& dir : tolvarDirs(p)) read(dir, "", "");
  // opts.profilesDir() comes first, then one snap profile root for each known browser with a snap
  // name, on systems other than windows and darwin.
  std::vector<std::string> roots{opts.profilesDir()};
  if (p.os != "windows" && p.os != "darwin" && t != nullptr) {
    for (const catalog::known& k : t->knownBrowsers) {
      if (!k.linux_.snap.empty()) roots.push_back(p.snapProfilesDir(k.linux_.snap));
    }
  }
  std::vector<std::string> seen;
  for (const std::string& root : roots) {
    // Empty roots and repeats are skipped, so a snap root equal to profilesDir, or shared by two
    // browsers, is listed and read only once.
    if (root.empty() || std::find(seen.begin(), seen.end(), root) != seen.end()) continue;
    seen.push_back(root);
    if (reads != nullptr) reads->listings.push_back(root);
    for (const std::string& name : SortedEntries(root)) {
      std::string dir = p.join({root, name});
      // The entry's name becomes the candidate's profile. Plain files and symlinks are passed
      // over.
      if (IsRealDir(dir)) read(dir, "", name);
    }
  }
  return out;
}

// Scopes come from opts as given, while the platform and folders come from withDefaults. Each port
// is recovered from its candidate's base address. Files naming 9500, 9500 and 9700 give {9500,
// 9700}.
std::vector<std::uint16_t> ActivePorts(const Options& opts, ActivePortReads* reads) {
  const Scopes scopes = discoveryFor(opts);
  const Options o = opts.withDefaults();
  std::vector<std::uint16_t> ports;
  for (const candidate& c : activePortCandidates(o.platform(), o, scopes, reads)) {
    int port = splitHostPort(c.base).second;
    // Ports outside 1..65535 are dropped, so a file that reads 0 contributes nothing.
    if (port <= 0 || port > 65535) continue;
    auto p16 = static_cast<std::uint16_t>(port);
    if (std::find(ports.begin(), ports.end(), p16) == ports.end()) ports.push_back(p16);
  }
  return ports;
}

std::vector<candidate> processCandidates(const base::Context& ctx, const Options& opts, const Scopes& scopes,
                                         const tolvarMatcher& matcher, std::size_t* unread) {
  std::vector<candidate> out;
  if (!scopes.processes) return out;
  // The lister is processTable unless opts.Processes is set. A lister error returns no candidates
  // and leaves *unread untouched.
  ProcessLister lister = opts.Processes ? opts.Processes : ProcessLister(processTable);
  base::Result<std::string> table = lister(ctx);
  if (!table.ok()) return out;
  std::vector<procHit> hits = parseProcessTable(*table, true, ::getpid());
  // blind starts with the processes whose command line could not be read, and grows below with
  // each folder that did not answer.
  std::size_t blind = unreadProcesses(*table, ::getpid()).size();
  // Any local account can name the folder, on a file system that never
  // answers: looking at it (its real path, its port file) happens away from
  // the shared workers, charged to the account of the process that names
  // it, and is given up on at a limit (loop/slow_reads.h).
  std::vector<loop::ReadRequest<>> folders;
  for (const procHit& h : hits) {
    if (!h.dir.empty()) folders.push_back({h.dir, ProcessAccount(static_cast<pid_t>(h.pid))});
  }
  // opts.Reads lets a caller supply its own SlowReads; otherwise the shared one is used.
  loop::SlowReads& reads = opts.Reads ? *opts.Reads : loop::SharedSlowReads();
  std::vector<loop::ReadAnswer<FolderFacts>> facts = reads.Run(ctx, ProcessFolders(), folders);
  std::size_t next = 0;
  for (procHit& h : hits) {
    // Only hits with a folder got a read request, in hit order, so facts[k] answers the k-th such
    // hit. That is why next advances only for hits with a folder.
    const std::optional<FolderFacts>* f = h.dir.empty() ? nullptr : &facts[next++].value;
    // An empty optional means the folder's read did not answer in time. The process counts as
    // unread, but it is still listed if its command line names a port.
    if (f != nullptr && !*f) ++blind;
    candidate c{.source = std::string(kSourceProcess), .dir = h.dir, .headless = h.headless};
    // tolvar is set only when the folder answered and one of its forms matches. A folder that did
    // not answer is never tolvar.
    c.tolvar = f != nullptr && *f && matcher.isAny((*f)->forms);
    if (!h.exe.empty()) c.app = catalog::processApp(h.exe);
    // A named port wins over the folder's port file. Such a candidate has no wsPath, so
    // probeCandidate neither checks it for staleness nor falls back to websocket-only.
    if (h.port > 0) {
      c.base = Local(h.port);
      out.push_back(std::move(c));
      continue;
    }
    // The older profiles' folders count only as the older edition's.
    if (f == nullptr || !*f || (underLegacyProfiles(h.dir) && !c.tolvar) || !(*f)->file.ok()) continue;
    const ActivePort& ap = *(*f)->file;
    c.base = Local(ap.port);
    c.wsPath = ap.path;
    out.push_back(std::move(c));
  }
  // Written only after a successful listing.
  if (unread != nullptr) *unread = blind;
  return out;
}

// 1 gives "could not read 1 running process (...)" and 3 gives "could not read 3 running processes
// (...)".
std::string UnreadNotice(std::size_t unread) {
  if (unread == 0) return "";
  return fmt::format(
      "could not read {} running process{} (a file system that does not answer): browsers among them are not listed",
      unread, unread == 1 ? "" : "es");
}

// The transport is given kMaxDocument as the most it reads; the tests expect a document one byte
// longer to fail with "longer than". Duplicate keys are accepted, and every error carries the url
// only in redacted form.
loop::Task<base::Result<json::Value>> getJSON(base::Context ctx, HTTPTransport client, std::string url) {
  base::Result<HTTPResponse> r = co_await client(ctx, url, kMaxDocument);
  if (!r.ok()) co_return devtools::RedactError(r.error(), url);
  if (r->status != 200) co_return base::Errorf("{} answered {}", devtools::Redact(url), r->statusText);
  base::Result<json::Value> v = json::ParseValue(r->body, {.allowDuplicateKeys = true});
  if (!v.ok()) co_return base::Errorf("{}: {}", devtools::Redact(url), v.error().Text());
  co_return std::move(*v);
}

loop::Task<bool> tcpOpen(base::Context ctx, std::string baseURL, Options opts) {
  base::Result<url::Url> u = url::Parse(baseURL);
  if (!u.ok() || u->Hostname().empty()) co_return false;
  std::optional<std::uint16_t> port = u->PortNumber();
  if (!port) port = url::DefaultPort(u->Scheme());
  if (!port) co_return false;
  const std::string address = std::string(u->Hostname()) + ":" + std::to_string(*port);
  TCPDialer dial = opts.Dial ? opts.Dial : PlainDialer(opts.timeout());
  base::Error err = co_await dial(ctx, "tcp", address);
  co_return !err;
}

Endpoint wsOnlyEndpoint(const candidate& c) {
  Endpoint e;
  e.CDP = c.base;
  e.WebSocketURL = "ws" + (c.base.starts_with("http") ? c.base.substr(4) : "://" + c.base) + c.wsPath;
  const catalog::known* k = c.browser.empty() ? nullptr : catalog::knownByID(c.browser);
  // Named from the catalog by browser id. With no id, or an id the catalog lacks, it takes the
  // fallback name.
  e.Name = k != nullptr ? k->name : Cat().discovery.names.fallback;
  e.WSOnly = true;
  e.Source = c.source;
  e.Browser = c.browser;
  e.UserDataDir = c.dir;
  e.Profile = c.profile;
  e.Tolvar = c.tolvar;
  return e;
}

Endpoint endpointFromVersion(const std::string& product, const std::string& userAgent, const std::string& wsURL,
                             const candidate& c) {
  // Splits "Chrome/120.0.6099.71" into name "Chrome" and version "120.0.6099.71". A product with
  // no slash keeps its whole text as the name and gets no version.
  static const RE2 kProduct(R"(^([^/]+)/(\S+))");
  Endpoint e;
  e.CDP = c.base;
  e.WebSocketURL = wsURL;
  e.Product = product;
  e.UserAgent = userAgent;
  e.Source = c.source;
  e.Browser = c.browser;
  e.UserDataDir = c.dir;
  e.Profile = c.profile;
  e.Tolvar = c.tolvar;
  std::string productName = product;
  std::string name;
  std::string version;
  if (RE2::PartialMatch(product, kProduct, &name, &version)) {
    productName = name;
    e.Version = version;
  }
  const catalog::Names& names = Cat().discovery.names;
  // The name is chosen in this order: a browser id (an empty name if the id is unknown), an
  // Electron user agent, the catalog's product table, the raw product name, then "Chromium" when
  // the product is empty. In the tests, "HeadlessChrome/121.0.1" from a flag address is named
  // "Chrome (headless)".
  if (!c.browser.empty()) {
    const catalog::known* k = catalog::knownByID(c.browser);
    e.Name = k != nullptr ? k->name : std::string();
  } else if (!names.electronUserAgent.empty() && userAgent.find(names.electronUserAgent) != std::string::npos) {
    e.Name = names.electron;
  } else if (auto it = names.products.find(productName); it != names.products.end()) {
    e.Name = it->second;
  } else if (!productName.empty()) {
    e.Name = productName;
  } else {
    e.Name = "Chromium";
  }
  return e;
}

loop::Task<base::Result<Endpoint>> probeCandidate(base::Context ctx, HTTPTransport client, candidate c, Options opts) {
  base::Result<json::Value> version = co_await getJSON(ctx, client, c.base + "/json/version");
  std::string wsURL;
  // err ends up set whenever the version document failed or had no webSocketDebuggerUrl.
  base::Error err = version.error();
  if (version.ok()) {
    wsURL = StringOr(*version, "webSocketDebuggerUrl");
    if (wsURL.empty()) err = base::Error::New("no webSocketDebuggerUrl in /json/version");
  }
  if (err) {
    // When /json/version fails but a port still accepts TCP, the candidate is kept as
    // websocket-only rather than dropped, but only if it carries a wsPath. In the tests, a 404
    // endpoint named by an active port file becomes WSOnly.
    if (!c.wsPath.empty() && co_await tcpOpen(ctx, c.base, opts)) co_return wsOnlyEndpoint(c);
    co_return err;
  }
  if (!c.wsPath.empty()) {
    base::Result<url::Url> ws = url::Parse(wsURL);
    // A path different from the live answer means the port now serves another browser. A file says
    // /devtools/browser/GONE while the browser answers /devtools/browser/AAA, so this candidate
    // fails and another candidate with the same key can be kept.
    if (!ws.ok() || ws->Pathname() != c.wsPath) {
      co_return base::Errorf("stale {}: {} answers for another browser", Cat().discovery.activePortFile,
                             devtools::Redact(c.base));
    }
  }
  Endpoint e = endpointFromVersion(StringOr(*version, "Browser"), StringOr(*version, "User-Agent"), wsURL, c);
  // A failed /json/list, or one that is not an array, still leaves a valid endpoint with no wendle
  // tabs.
  base::Result<json::Value> list = co_await getJSON(ctx, client, c.base + "/json/list");
  if (list.ok() && list->IsArray()) {
    for (const json::Value& target : list->Items()) {
      const std::string* type = StringField(target, "type");
      const std::string* targetURL = StringField(target, "url");
      // Only page targets with a string url on a wendle origin count. Service workers and other
      // origins are skipped.
      if (type == nullptr || *type != "page" || targetURL == nullptr) continue;
      if (!catalog::IsWendleOrigin(catalog::OriginOf(*targetURL), opts.Origins)) continue;
      // The redacted url serves as both shown fields. In the tests, ".../room/secret?k=1" comes
      // out as the bare origin.
      std::string shown = protect::Redact(*targetURL);
      e.WendleTabs.push_back(Tab{StringOr(target, "id"), shown, shown});
    }
  }
  e.WendleOpen = !e.WendleTabs.empty();
  co_return e;
}

// Works in two passes. The first collects per-key facts from every successful result, including
// ones later dropped as too old, and keeps the best-ranked endpoint per key in its first-seen
// slot. The second copies the facts onto the kept endpoints and normalizes their CDP.
std::vector<Endpoint> mergeEndpoints(const std::vector<candidate>& cands,
                                     const std::vector<base::Result<Endpoint>>& results) {
  struct Facts {
    std::string app;
    bool headless = false;
    bool tolvar = false;
    std::string tolvarDir;
  };
  const std::int64_t minMajor = Cat().minChromiumMajor;
  std::map<std::string, Facts> facts;
  std::map<std::string, std::size_t> keptAt;
  std::vector<Endpoint> kept;
  for (std::size_t i = 0; i < cands.size() && i < results.size(); ++i) {
    if (!results[i].ok()) continue;
    const Endpoint& e = *results[i];
    const std::string key = endpointKey(cands[i].base);
    Facts& f = facts[key];
    // The first non-empty app wins. headless is true if any candidate for the key said so.
    if (f.app.empty()) f.app = cands[i].app;
    f.headless = f.headless || cands[i].headless;
    if (e.Tolvar) {
      f.tolvar = true;
      if (f.tolvarDir.empty()) f.tolvarDir = e.UserDataDir;
    }
    const int major = e.ChromiumMajor();
    // A major of 0 or less (unknown) is kept. In the tests, Chrome/100 is dropped, but its facts
    // were already recorded above.
    if (major >= 1 && major < minMajor) continue;
    auto it = keptAt.find(key);
    if (it == keptAt.end()) {
      keptAt.emplace(key, kept.size());
      kept.push_back(e);
    } else if (Rank(e.Source) < Rank(kept[it->second].Source)) {
      kept[it->second] = e;
    }
  }
  for (Endpoint& e : kept) {
    // The key is that of the candidate, which the endpoint's CDP still is.
    const Facts& f = facts[endpointKey(e.CDP)];
    e.App = f.app;
    e.headless = f.headless;
    if (f.tolvar) {
      e.Tolvar = true;
      // Only an empty UserDataDir takes the tolvar folder. In the merge test, the too-old process
      // result's "/tolvar/dir" reaches the flag endpoint at 9222.
      if (e.UserDataDir.empty()) e.UserDataDir = f.tolvarDir;
    }
    // Normalized only after the facts lookup, because the facts were keyed by the CDP as probed.
    e.CDP = normalizedCDP(e.CDP);
  }
  sortEndpoints(kept);
  return kept;
}

// Hosts compare as text and ports as numbers: 9333 sorts before 10000, though "10000" < "9333" as
// text. Equal entries keep their merge order.
void sortEndpoints(std::vector<Endpoint>& endpoints) {
  std::stable_sort(endpoints.begin(), endpoints.end(), [](const Endpoint& a, const Endpoint& b) {
    auto [ha, pa] = splitHostPort(a.CDP);
    auto [hb, pb] = splitHostPort(b.CDP);
    if (ha != hb) return ha < hb;
    if (pa != pb) return pa < pb;
    return a.CDP < b.CDP;
  });
}

namespace {

// What a discovery works from, built before its first suspension and held
// by pointer.
struct Plan {
  Scopes scopes;
  Options o;
  tolvarMatcher matcher;
  Gathered gathered;
};

// Scopes come from opts as given. The matcher uses the defaulted Home and Getenv, and matches own
// profiles only when scopes.ownProfiles is set.
std::shared_ptr<Plan> MakePlan(const Options& opts) {
  auto plan = std::make_shared<Plan>();
  plan->scopes = discoveryFor(opts);
  plan->o = opts.withDefaults();
  plan->matcher = newTolvarMatcher(catalog::kHostOS, plan->o.Home, plan->o.Getenv, plan->scopes.ownProfiles);
  return plan;
}

// The sources that read files and list processes, for the worker pool; the
// plan is only read there, so that a gathering given up at its limit can
// go on alone.
std::function<Gathered()> Gather(std::shared_ptr<const Plan> plan, base::Context ctx) {
  // plan and ctx are captured by value, so the job can keep running on the pool after
  // DiscoverEndpoints has stopped waiting for it. It only reads the plan and writes only its own
  // Gathered.
  return [plan = std::move(plan), ctx = std::move(ctx)] {
    Gathered g;
    g.activePort = activePortCandidates(plan->o.platform(), plan->o, plan->scopes);
    // Active port candidates get tolvar from the matcher on their folder; process candidates got
    // it from their folder's forms.
    for (candidate& c : g.activePort) c.tolvar = c.tolvar || plan->matcher.is(c.dir);
    g.processes = processCandidates(ctx, plan->o, plan->scopes, plan->matcher, &g.unread);
    return g;
  };
}

// The candidates in their order: DevToolsActivePort files, the user's
// addresses (refused ones become errors), running browsers, probe ports.
std::vector<candidate> Candidates(Plan& plan, std::vector<base::Error>& errors) {
  // Moves the gathered lists out of the plan, so Candidates can run only once per plan.
  std::vector<candidate> cands = std::move(plan.gathered.activePort);
  for (const std::string& text : plan.o.CDPURLs) {
    base::Result<CDPAddress> a = NormalizeCDPURL(text);
    if (!a.ok()) {
      errors.push_back(a.error());
      continue;
    }
    cands.push_back(candidate{.base = a->base, .wsPath = a->wsPath, .source = std::string(kSourceFlag)});
  }
  for (candidate& c : plan.gathered.processes) cands.push_back(std::move(c));
  // ProbePorts is dereferenced here, so withDefaults must have filled it.
  if (plan.scopes.probe && !plan.o.NoProbe) {
    for (int port : *plan.o.ProbePorts) {
      cands.push_back(candidate{.base = Local(port), .source = std::string(kSourceProbe)});
    }
  }
  return cands;
}

}  // namespace

loop::Task<Discovery> DiscoverEndpoints(base::Context ctx, Options opts) {
  using boost::asio::experimental::awaitable_operators::operator||;
  std::shared_ptr<Plan> plan = MakePlan(opts);
  Discovery out;
  // A full worker pool, or files and a process table that take longer than
  // kGatherLimit to read (a read of another process's /proc file can hang
  // in the kernel), leave the file and process sources out; the others
  // still run.
  {
    auto [gatherCtx, endGather] = base::WithTimeout(ctx, kGatherLimit);
    auto gather = Gather(plan, gatherCtx);
    std::vector<std::stop_token> ends;
    ends.push_back(gatherCtx.StopToken());
    // Races the pool job against the gather context's stop token. Only a job that ends first and
    // succeeds fills plan->gathered. A limit that fires first, or a pool that refuses the job,
    // leaves it empty, so only addresses and probe ports remain.
    auto gathered = co_await (loop::DefaultPool().Run(std::move(gather)) || loop::WaitAny(std::move(ends)));
    if (gathered.index() == 0 && std::get<0>(gathered).ok()) plan->gathered = std::move(*std::get<0>(gathered));
  }
  out.unread = plan->gathered.unread;
  auto cands = std::make_shared<std::vector<candidate>>(Candidates(*plan, out.errors));

  // One slot per candidate, so results[i] belongs to (*cands)[i], the pairing mergeEndpoints
  // relies on.
  auto set = std::make_shared<ProbeSet>(cands->size());
  if (!cands->empty()) {
    for (std::size_t i = 0; i < cands->size(); ++i) {
      loop::Spawn(ProbeInto(set, i, ctx, plan->o.Transport, (*cands)[i], plan->o));
    }
    // With no candidates nothing would ever wake done, so the wait is skipped. A wait that ends
    // without kWoken returns only the unread count and the address errors found so far.
    if (co_await set->done->Wait() != loop::kWoken) co_return out;
  }
  for (std::size_t i = 0; i < cands->size(); ++i) {
    if ((*cands)[i].source == kSourceFlag && !set->results[i].ok()) {
      out.errors.push_back(base::Wrap(set->results[i].error(), devtools::Redact((*cands)[i].base)));
    }
  }
  out.endpoints = mergeEndpoints(*cands, set->results);
  co_return out;
}

// The same probe as discovery, but without the file, process or probe sources and without merging,
// so App and headless are never filled in.
loop::Task<base::Result<Endpoint>> ProbeEndpoint(base::Context ctx, std::string address, Options opts) {
  opts = opts.withDefaults();
  base::Result<CDPAddress> a = NormalizeCDPURL(address);
  if (!a.ok()) co_return a.error();
  candidate c{.base = a->base, .wsPath = a->wsPath, .source = std::string(kSourceFlag)};
  HTTPTransport client = opts.Transport;
  co_return co_await probeCandidate(std::move(ctx), std::move(client), std::move(c), std::move(opts));
}

}  // namespace zelk::browser
