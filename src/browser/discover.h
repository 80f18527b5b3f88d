// Finding the browsers on this machine that already offer a DevTools
// endpoint. Candidates come from DevToolsActivePort files (browser data
// folders, the older edition's profiles, the program's own profiles), the
// user's --cdp addresses, running browsers started with a debugging port
// and the usual probe ports; all are probed at once, answers reaching the
// same endpoint are merged, and the result is sorted.
//
// The probes are coroutines on the event loop, one task per candidate, each
// bounded by Options.Timeout and the caller's context: discovery takes about
// one time limit however many candidates there are. File reads and the
// process listing run on the worker pool.
//
// Thread-safety: the functions keep no state; any number of discoveries may
// run at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "browser/options.h"
#include "browser/tolvar.h"
#include "json/value.h"
#include "loop/task.h"

namespace zelk::browser {

// The most of a DevTools JSON document that is read.
inline constexpr std::size_t kMaxDocument = 4 * 1024 * 1024;

struct Discovery {
  std::vector<Endpoint> endpoints;
  // Only about the user's own --cdp addresses; other sources fail silently.
  std::vector<base::Error> errors;
  // Running processes that could not be read (their command line, or the
  // folder a browser among them names, did not answer or was not read):
  // browsers among them are not listed. UnreadNotice says so.
  std::size_t unread = 0;
};

// The one line that tells the user of `unread` processes discovery could
// not read; empty for none.
[[nodiscard]] std::string UnreadNotice(std::size_t unread);

// Discovery never fails as a whole.
[[nodiscard]] loop::Task<Discovery> DiscoverEndpoints(base::Context ctx, Options opts);

// Probes one user-given address (source "flag"); no process list is read.
[[nodiscard]] loop::Task<base::Result<Endpoint>> ProbeEndpoint(base::Context ctx, std::string address, Options opts);

// What one reading of the DevToolsActivePort files looked at, so that a
// watcher of those folders can tell when the same reading would answer
// differently.
struct ActivePortReads {
  std::vector<std::string> files;     // folders whose DevToolsActivePort was read
  std::vector<std::string> listings;  // folders whose entries were listed
};

// The ports named by DevToolsActivePort files, each once, in order of first
// occurrence; `reads` (may be null) gets the folders looked at. Reads
// files: not for a loop thread.
[[nodiscard]] std::vector<std::uint16_t> ActivePorts(const Options& opts, ActivePortReads* reads = nullptr);

// The DevToolsActivePort candidates: browser data folders, then the older
// edition's folders and the program's profile roots. Reads files; `reads`
// as for ActivePorts.
[[nodiscard]] std::vector<candidate> activePortCandidates(const catalog::platform& p, const Options& opts,
                                                          const Scopes& scopes, ActivePortReads* reads = nullptr);
// Adds the folder's candidate when its file reads and parses.
void appendActivePort(std::vector<candidate>& list, const std::string& folder, const std::string& browserID,
                      const std::string& profile);

// Candidates of running browsers with a debugging port. Runs the lister and
// reads files: not for a loop thread. A lister error gives none. `unread`
// (may be null) gets the number of processes whose command line or named
// folder could not be read.
[[nodiscard]] std::vector<candidate> processCandidates(const base::Context& ctx, const Options& opts,
                                                       const Scopes& scopes, const tolvarMatcher& matcher,
                                                       std::size_t* unread = nullptr);

// Probes one candidate: its version document, then its target list for
// wendle tabs.
[[nodiscard]] loop::Task<base::Result<Endpoint>> probeCandidate(base::Context ctx, HTTPTransport client, candidate c,
                                                                Options opts);
[[nodiscard]] Endpoint wsOnlyEndpoint(const candidate& c);
[[nodiscard]] Endpoint endpointFromVersion(const std::string& product, const std::string& userAgent,
                                           const std::string& wsURL, const candidate& c);
// GETs a JSON document of at most kMaxDocument bytes; "<url> answered
// <status>" for a status other than 200; the address always redacted.
[[nodiscard]] loop::Task<base::Result<json::Value>> getJSON(base::Context ctx, HTTPTransport client, std::string url);
[[nodiscard]] loop::Task<bool> tcpOpen(base::Context ctx, std::string base, Options opts);

// One endpoint per key (best source wins; old Chromium dropped), with the
// process facts of the key, sorted. `results[i]` belongs to `cands[i]`.
[[nodiscard]] std::vector<Endpoint> mergeEndpoints(const std::vector<candidate>& cands,
                                                   const std::vector<base::Result<Endpoint>>& results);
// By host of the key, then port number, then the whole CDP text; stable.
void sortEndpoints(std::vector<Endpoint>& endpoints);

}  // namespace zelk::browser
