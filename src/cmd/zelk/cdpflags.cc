/*
 * Turns DevTools endpoint arguments into dialable addresses and ports, and builds the run's
 * browser registry. CDPBrowsers creates the registry, protects the accepted origins and installs
 * add and check hooks that fence each browser's endpoints through the policy, then adds the host
 * and each extra in turn. The blocking policy calls go through OnPool, which runs them on the
 * worker pool under a time limit. MapBrowsers and BrowserIDs::Live relate the run's browsers to
 * registry ids, and ServeBrowsers offers the registry on the node and starts its periodic watch.
 */
#include "cmd/zelk/cdpflags.h"

#include <fmt/format.h>

#include "browser/options.h"
#include "caps/cdp/guardcheck.h"
#include "caps/cdp/registry.h"
#include "devtools/client.h"
#include "devtools/redact.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"

namespace zelk::cmd {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

using namespace std::chrono_literals;

// Runs a blocking policy call on the worker pool within `limit`. A full pool
// is waited out rather than skipped: a fence that never went up would leave
// the browser's port open to the page.
loop::Task<base::Error> OnPool(base::Context ctx, std::chrono::seconds limit,
                               std::function<base::Error(const base::Context&)> call) {
  // The limit covers both waiting for pool room and the call itself; cancel is held until the
  // coroutine ends.
  auto [bounded, cancel] = base::WithTimeout(ctx, limit);
  // The call keeps its own copy of the bounded context after a cancelled
  // wait; it still ends within `limit`.
  struct Outcome {
    base::Error err;
  };
  auto run = [call, bounded] { return Outcome{call(bounded)}; };
  // The stop token of the bounded context ends the wait for room when the limit passes or ctx is
  // cancelled.
  auto done = co_await loop::DefaultPool().RunWhenRoom(std::move(run), bounded.StopToken());
  // A finished run yields the policy call's own error (empty on success); otherwise the pool's
  // failure to run it is returned.
  if (done.ok()) co_return done->err;
  co_return done.error();
}

// Go's %v of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& list) {
  std::string out = "[";
  // For example {"a", "b"} gives "[a b]" and an empty list gives "[]".
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}

// A failed fence is only logged; the denied endpoints are logged afterwards in every case, so the
// log shows what is actually fenced, possibly "[]".
loop::Task<void> FenceBrowser(policy::Policy pol, std::shared_ptr<const policy::Hosts> hosts, LineFunc logf,
                              base::Context ctx, std::string id, std::vector<std::string> hps) {
  // Everything is captured by value so the pooled call owns its inputs, independent of this
  // coroutine's frame.
  auto call = [pol, hosts, id, hps](const base::Context& c) { return pol.ProtectBrowser(c, id, hps, hosts.get()); };
  if (base::Error err = co_await OnPool(ctx, 10s, call)) logf(fmt::format("cdp: browser {}: {}", id, err));
  std::vector<std::string> denied;
  for (const auto& ap : pol.ProtectedEndpoints(id)) denied.push_back(ap.String());
  logf(fmt::format("cdp: browser {} endpoints denied to tcp: {}", id, ListText(denied)));
}

// Runs after each liveness check with a 2 s limit, and logs only failures.
loop::Task<void> RefreshFence(policy::Policy pol, std::shared_ptr<const policy::Hosts> hosts, LineFunc logf,
                              base::Context ctx, std::string id, std::vector<std::string> hps) {
  auto call = [pol, hosts, id, hps](const base::Context& c) { return pol.RefreshBrowser(c, id, hps, hosts.get()); };
  if (base::Error err = co_await OnPool(ctx, 2s, call)) logf(fmt::format("cdp: browser {}: {}", id, err));
}

// Holding the shared_ptr keeps the registry alive for as long as the watch runs.
loop::Task<void> RunWatch(std::shared_ptr<caps::cdp::Registry> registry, base::Context ctx) {
  co_await registry->Watch(std::move(ctx), 2s);
}

}  // namespace

// A second use fails and leaves the first value in place, e.g. "--cdp 9222 --cdp=9333" keeps
// "9222".
base::Error SingleCDP::Set(std::string_view text) {
  if (set_) return base::Error::New("--cdp names one browser; use --cdp-extra for more");
  value_ = std::string(text);
  set_ = true;
  return {};
}

base::Result<std::string> CDPTarget(std::string_view arg) {
  if (arg.find("://") != std::string_view::npos) return std::string(Trim(arg));
  auto a = browser::NormalizeCDPURL(arg);
  if (!a.ok()) return a.error();
  return a->base;
}

loop::Task<base::Result<DialedCDP>> DialCDP(base::Context ctx, std::string arg) {
  auto target = CDPTarget(arg);
  if (!target.ok()) co_return target.error();
  // A copy, because the address is moved into Dial while target is moved into the result.
  std::string address = *target;
  auto client = co_await devtools::Dial(std::move(ctx), std::move(address));
  if (!client.ok()) co_return client.error();
  co_return DialedCDP{std::move(*client), std::move(*target)};
}

std::vector<int> CDPPorts(const std::vector<std::string>& args) {
  std::vector<int> ports;
  for (const std::string& arg : args) {
    if (arg.empty()) continue;
    auto a = browser::NormalizeCDPURL(arg);
    if (!a.ok()) continue;
    int port = browser::splitHostPort(a->base).second;
    if (port > 0) ports.push_back(port);
  }
  return ports;
}

loop::Task<base::Result<std::shared_ptr<caps::cdp::Registry>>> CDPBrowsers(
    base::Context ctx, std::string host, std::vector<std::string> extras, policy::Policy pol,
    std::shared_ptr<const policy::Hosts> hosts, std::vector<std::string> origins, LineFunc logf, LineFunc notice) {
  // Absent callbacks become no-ops so the hooks and the loop below can call them without checks.
  if (!logf) logf = [](const std::string&) {};
  if (!notice) notice = [](const std::string&) {};
  auto registry = caps::cdp::Registry::New(logf);
  // A protection failure ends the build before any browser is added.
  if (base::Error err = registry->Protect(origins)) co_return err;
  registry->OnAdd([pol, hosts, logf](base::Context c, std::string id, std::vector<std::string> hps) {
    return FenceBrowser(pol, hosts, logf, std::move(c), std::move(id), std::move(hps));
  });
  registry->OnCheck([pol, hosts, logf](base::Context c, std::string id, std::vector<std::string> hps) {
    return RefreshFence(pol, hosts, logf, std::move(c), std::move(id), std::move(hps));
  });
  // The host, when given, is added first and marked as wendle's browser; the extras follow in
  // their given order, unmarked.
  std::vector<std::pair<std::string, bool>> all;
  if (!host.empty()) all.emplace_back(host, true);
  for (auto& e : extras) all.emplace_back(std::move(e), false);
  for (const auto& [address, wendle] : all) {
    // Each add gets its own 10 s from ctx, so one slow browser cannot use up the others' time.
    auto [addCtx, cancel] = base::WithTimeout(ctx, 10s);
    auto added = co_await registry->Add(addCtx, address, wendle);
    if (added.ok()) continue;
    // Matched by exact error text; only this case is skipped, and the browser is left out of the
    // registry.
    if (added.error().Text() == caps::cdp::kNoBrowserSession) {
      notice(
          fmt::format("wendle can't drive this browser through zelk: {}. The rest of the link works", added.error()));
      continue;
    }
    // A bare port redacts to nothing that names it: the address it stands
    // for is shown instead.
    auto normal = browser::NormalizeCDPURL(address);
    // The first other failure ends the build, and the partly filled registry is not returned.
    co_return base::Wrapf(added.error(), "browser {}", devtools::Redact(normal.ok() ? normal->base : address));
  }
  co_return registry;
}

std::string RegistryAddress(const flow::Browser& b) { return b.CDP.empty() ? b.WebSocketURL : b.CDP; }

// Browsers are looked up by RegistryAddress; a found one maps registry id to run id, any other
// goes to unlisted.
BrowserIDs MapBrowsers(const caps::cdp::Registry& registry, const std::vector<flow::Browser>& browsers) {
  BrowserIDs out;
  for (const auto& b : browsers) {
    if (auto id = registry.IDOf(RegistryAddress(b))) {
      out.byRegistryID[*id] = b.ID;
    } else {
      out.unlisted.insert(b.ID);
    }
  }
  return out;
}

// A mapped browser the registry no longer lists drops out, and unlisted ones never appear.
std::set<std::string> BrowserIDs::Live(const caps::cdp::Registry& registry) const {
  std::set<std::string> live;
  for (const auto& b : registry.List()) {
    if (auto it = byRegistryID.find(b.ID); it != byRegistryID.end()) live.insert(it->second);
  }
  return live;
}

void ServeBrowsers(const base::Context& ctx, node::Node& node, const std::shared_ptr<caps::cdp::Registry>& registry) {
  // A null or empty registry leaves the node untouched and starts no watch.
  if (!registry || registry->Len() == 0) return;
  caps::cdp::Register(node, registry);
  loop::Spawn(RunWatch(registry, ctx));
}

}  // namespace zelk::cmd
