/*
 * Merges live DevTools endpoints and installed browsers into one list of rows ordered by tier.
 * `Discover` awaits endpoint discovery and the installed scan together, then `Ranked` moves both
 * into a `Result` and ranks them. `Rank` orders each source on its own (`sortEndpoints`,
 * `sortInstalled`), drops versions below the catalogue's lowest Chromium major, and stable-sorts
 * everything by tier, so each source's own order survives within a tier. Tier numbers and that
 * minimum come from the catalogue tables; when those are absent, a default `Tiers` and a minimum
 * of 0 apply. The file also builds the JSON report and the rows for older-edition ("tolvar")
 * profiles.
 */
#include "browser/rank.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "browser/discover.h"
#include "browser/tables.h"
#include "loop/pool.h"
#include "catalog/known.h"

namespace zelk::browser {
namespace {

// Without catalogue tables this returns a static default-constructed `Tiers`, so the reference
// stays valid for every caller.
const catalog::Tiers& Tiers() {
  static const catalog::Tiers none;
  const catalog::Tables* t = internal::Tabs();
  return t == nullptr ? none : t->tiers;
}

// With no tables the minimum is 0, so `TooOld` can never hold and nothing is dropped.
int MinMajor() {
  const catalog::Tables* t = internal::Tabs();
  return t == nullptr ? 0 : t->minChromiumMajor;
}

// A known major version below the lowest driven one.
bool TooOld(std::int64_t major) { return major > 0 && major < MinMajor(); }

// The number the text's leading decimal digits form, capped well above any
// version; 0 when it starts with none.
std::int64_t LeadingNumber(std::string_view v) {
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    // The cap is applied after every digit, so `n * 10 + 9` stays near 1e10 and cannot overflow.
    // For example, "124.0.6367" gives 124, "x115" gives 0, and "99999999999999999999" gives
    // 1'000'000'000.
    n = std::min<std::int64_t>(n * 10 + (c - '0'), 1'000'000'000);
  }
  return n;
}

// Every endpoint row has Kind "endpoint" and keeps a copy of the endpoint for serialisation.
Entry EndpointEntry(const Endpoint& e, std::int64_t tier) {
  return Entry{.ID = "cdp:" + EndpointKey(e.CDP),
               .Kind = "endpoint",
               .Tier = tier,
               .Name = e.Name,
               .Version = e.Version,
               .endpoint = e};
}

// Kept out of the coroutine: its frame holds only the awaited pair.
Result Ranked(std::tuple<Discovery, std::vector<Installed>> both) {
  // `Rank` takes its vectors by value and is passed lvalues, so `Result` keeps the unranked
  // `Endpoints` and `installed` alongside the ranked `Entries`.
  Result r;
  r.Endpoints = std::move(std::get<0>(both).endpoints);
  r.Errors = std::move(std::get<0>(both).errors);
  r.Unread = std::get<0>(both).unread;
  r.installed = std::move(std::get<1>(both));
  r.Entries = Rank(r.Endpoints, r.installed);
  return r;
}

}  // namespace

json::Value ToJSON(const Entry& e) {
  json::Value o = json::Value::Object();
  o.Set("id", json::Value::String(e.ID));
  o.Set("kind", json::Value::String(e.Kind));
  o.Set("tier", json::Value::Int(e.Tier));
  o.Set("name", json::Value::String(e.Name));
  if (!e.Version.empty()) o.Set("version", json::Value::String(e.Version));
  if (e.endpoint) o.Set("endpoint", e.endpoint->ToJSON());
  if (e.installed) o.Set("installed", ToJSON(*e.installed));
  return o;
}

json::Value ReportJSON(const std::vector<Entry>& entries) {
  json::Value list = json::Value::Array();
  for (const Entry& e : entries) list.Push(ToJSON(e));
  json::Value o = json::Value::Object();
  o.Set("schema", json::Value::Int(1));
  o.Set("minChromium", json::Value::Int(MinMajor()));
  o.Set("entries", std::move(list));
  return o;
}

loop::Task<std::vector<Installed>> DiscoverInstalled(Options opts) {
  // The scope is checked on `opts` as the caller passed them, before `withDefaults` fills them in.
  if (!discoveryFor(opts).installed) co_return std::vector<Installed>{};
  Options o = opts.withDefaults();
  LinuxScan scan{o.platform(), "", std::chrono::milliseconds(3000), o.Clock};
  // The scan value moves into the lambda, so the task handed to the pool owns everything it reads.
  auto call = [scan = std::move(scan)] { return ScanInstalled(scan); };
  base::Result<std::vector<Installed>> found = co_await loop::DefaultPool().Run(std::move(call));
  // A failed pool run, such as a full pool, yields an empty list rather than an error.
  if (!found.ok()) co_return std::vector<Installed>{};
  co_return std::move(*found);
}

loop::Task<Result> Discover(base::Context ctx, Options opts) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  auto endpoints = DiscoverEndpoints(std::move(ctx), opts);
  auto installed = DiscoverInstalled(opts);
  // Both tasks run at once, and the result is a tuple of (Discovery, installed list) in that
  // order.
  auto both = co_await (std::move(endpoints) && std::move(installed));
  co_return Ranked(std::move(both));
}

void sortInstalled(std::vector<Installed>& installed) {
  // The order is tier, then catalogue priority, then lower-cased name, then path for equal IDs or
  // ID otherwise. For example, "Alpha" and "alpha" tie on name, so the ID decides between them.
  std::stable_sort(installed.begin(), installed.end(), [](const Installed& a, const Installed& b) {
    std::int64_t ta = installedTier(a), tb = installedTier(b);
    if (ta != tb) return ta < tb;
    std::size_t pa = catalog::priority(a.ID), pb = catalog::priority(b.ID);
    if (pa != pb) return pa < pb;
    std::string na = base::AsciiLower(a.Name), nb = base::AsciiLower(b.Name);
    if (na != nb) return na < nb;
    if (a.ID == b.ID) return a.Path < b.Path;
    return a.ID < b.ID;
  });
}

std::int64_t installedTier(const Installed& in) {
  const catalog::Tiers& t = Tiers();
  // The engine is checked first, so an Electron app gets the electron tier even if its ID matched
  // `chromeId`.
  if (in.Engine == "electron") return t.electron;
  const catalog::Tables* tabs = internal::Tabs();
  if (tabs != nullptr && in.ID == tabs->chromeId) return t.chrome;
  return t.chromium;
}

bool versionAllowed(const Installed& in) {
  const catalog::known* k = catalog::knownByID(in.ID);
  // Unknown IDs, known browsers not versioned like Chromium, and empty versions all pass.
  if (k == nullptr || !k->chromium || in.Version.empty()) return true;
  return !TooOld(LeadingNumber(in.Version));
}

std::vector<Entry> Rank(std::vector<Endpoint> endpoints, std::vector<Installed> installed) {
  const catalog::Tiers& t = Tiers();
  std::vector<Entry> out;
  sortEndpoints(endpoints);
  for (const Endpoint& e : endpoints) {
    if (TooOld(e.ChromiumMajor())) continue;
    // `Tolvar` is tested before `WendleOpen`, so a tolvar endpoint with a wendle tab open still
    // gets the tolvar tier.
    out.push_back(EndpointEntry(e, e.Tolvar ? t.tolvar : e.WendleOpen ? t.wendleOpen : t.endpoint));
  }
  sortInstalled(installed);
  // The loop takes a non-const reference so each record can move into its entry; `installed` is
  // this function's own copy.
  for (Installed& in : installed) {
    if (!versionAllowed(in)) continue;
    std::int64_t tier = installedTier(in);
    out.push_back(Entry{.ID = in.ID,
                        .Kind = "installed",
                        .Tier = tier,
                        .Name = in.Name,
                        .Version = in.Version,
                        .installed = std::move(in)});
  }
  // Only the tier is compared. At equal tiers, endpoints stay before installed browsers, and each
  // keeps its earlier sort order.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Tier < b.Tier; });
  return out;
}

std::optional<Installed> FindInstalled(const std::vector<Installed>& list, std::string_view query) {
  // Exact IDs are searched in a first pass, so an exact match beats an earlier case-insensitive
  // one. An empty query matches only an empty ID or name.
  for (const Installed& in : list) {
    if (in.ID == query) return in;
  }
  const std::string q = base::AsciiLower(query);
  for (const Installed& in : list) {
    if (base::AsciiLower(in.ID) == q || base::AsciiLower(in.Name) == q) return in;
  }
  return std::nullopt;
}

std::string TolvarName(const Tolvar& t) {
  std::string name = "Chrome · ZELK tolvar profile";
  const catalog::Tables* tabs = internal::Tabs();
  const std::int64_t defaultPort = tabs == nullptr ? 0 : tabs->tolvar.defaultPort;
  // Both port 0 and the catalogue's default port give the bare name; port 9333 appends " 9333".
  if (t.Port != 0 && t.Port != defaultPort) name += " " + std::to_string(t.Port);
  return name;
}

Entry TolvarProfileEntry(const Tolvar& t, const std::optional<Installed>& in) {
  // Version is set only from the installed browser that opens the profile; without one it stays
  // empty.
  Entry e{.ID = t.Label, .Kind = "tolvar", .Tier = Tiers().tolvar, .Name = TolvarName(t), .installed = in, .tolvar = t};
  if (in) e.Version = in->Version;
  return e;
}

Entry TolvarEntry(const Endpoint& e) {
  // Flagging a copy leaves the caller's endpoint unchanged, while the stored endpoint carries
  // `Tolvar`. Kind stays "endpoint" even though the tier is the tolvar one.
  Endpoint copy = e;
  copy.Tolvar = true;
  Entry out = EndpointEntry(copy, Tiers().tolvar);
  out.ID = "cdp:" + endpointKey(e.CDP);
  return out;
}

}  // namespace zelk::browser
