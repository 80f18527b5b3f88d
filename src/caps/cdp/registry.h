// The browsers the page may drive through `cdp` streams, each under a
// stable id ("chrome", "chrome-2", "edge", ...). The page learns the list
// from the node's hello and, when its hello takes "browsers", from a
// `browsers` stream opened towards it each time the list changes. A browser
// that stops answering is removed (its relays ended) and comes back under
// the same id when it answers again; ids are never handed out twice.
//
//   auto reg = Registry::New(logf);
//   if (auto err = reg->Protect(extraOrigins)) ...;
//   reg->OnAdd(fence);                       // policy hooks of the caller
//   auto host = co_await reg->Add(ctx, "127.0.0.1:9222", /*wendle=*/true);
//   if (reg->Len() > 0) Register(node, reg);
//   co_await reg->Watch(cycleCtx, 2s);       // on a task of its own
//
// Thread-safety: every method is safe from any thread. One lock guards the
// tables and is held only briefly: hooks, probes, guard checks, relay kills,
// logs and pushes all run with it released. Adds of one URL must not run
// from two tasks at once (the callers add in turn; the watch re-adds from
// its own task).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "browser/options.h"
#include "caps/cdp/guard.h"
#include "link/hello.h"
#include "link/link.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "protect/origins.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::cdp {

class Relay;

// Reads what a DevTools URL serves.
using ProbeFunc = std::function<loop::Task<base::Result<browser::Endpoint>>(base::Context ctx, std::string url)>;
// Refuses a browser the guard cannot watch.
using CheckFunc = std::function<loop::Task<base::Error>(base::Context ctx, browser::Endpoint endpoint)>;
// Called after a browser is added, and after each liveness check it passes,
// with its id and its endpoint's host:port texts. The registry awaits it but
// reads no result.
using BrowserHook =
    std::function<loop::Task<void>(base::Context ctx, std::string id, std::vector<std::string> hostPorts)>;

// host:port of a DevTools URL (normalised as --cdp values are), the host in
// lower case, "localhost" read as 127.0.0.1, an IPv6 host in brackets.
[[nodiscard]] base::Result<std::string> RegistryKey(std::string_view url);
// The id's stem for an endpoint: its catalogue browser, "electron", its
// product's first word (HeadlessChrome and Chrome give "chrome", Edg
// "edge", OPR "opera"), else "chromium".
[[nodiscard]] std::string KindOf(const browser::Endpoint& endpoint);
// Lower case, a-z and 0-9 kept, every other run one "-" (never first or
// last); "chromium" when nothing is left.
[[nodiscard]] std::string SanitizeKind(std::string_view text);
// The key, then the host:port of the endpoint's DevTools and websocket URLs
// when they differ from what is listed already.
[[nodiscard]] std::vector<std::string> EndpointHostPorts(const std::string& key, const browser::Endpoint& endpoint);

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // Empty probe and check mean the real ones: the endpoint probe (no port
  // scan, 5 s) and CheckGuard. The watch's rounds and the pushes' deadlines
  // are read on `clock`; null means the steady clock.
  static std::shared_ptr<Registry> New(LogFunc logf, ProbeFunc probe = {}, CheckFunc check = {},
                                       std::shared_ptr<loop::Clock> clock = nullptr);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Extra protected origins for the relays made from now on; on error
  // nothing changes.
  base::Error Protect(const std::vector<std::string>& origins);
  protect::Origins Origins();
  void OnAdd(BrowserHook hook);
  void OnCheck(BrowserHook hook);

  // Adds the browser at `url` (probed, then guard-checked) and returns its
  // record; a URL whose endpoint is listed already returns that record
  // without probing, marking it wendle's host when `wendle` is given. The
  // key's, the probe's or the check's error leaves the registry unchanged.
  [[nodiscard]] loop::Task<base::Result<link::Browser>> Add(base::Context ctx, std::string url, bool wendle);
  // The id ever given to the URL's endpoint, also while it is gone.
  [[nodiscard]] std::optional<std::string> IDOf(std::string_view url) const;
  // The live browsers in the order they were added.
  [[nodiscard]] std::vector<link::Browser> List() const;
  [[nodiscard]] std::size_t Len() const;

  // The handler of `cdp` streams: decodes the OPEN, finds the browser and
  // hands the stream to its relay.
  [[nodiscard]] link::Handler Handler();
  // Fills the hello's "browsers".
  void Hello(link::Hello& hello);
  // Starts pushing the list to the link's page once its hello is there,
  // when that hello takes "browsers"; one pusher per link.
  void Attach(std::shared_ptr<link::Link> link);

  // Checks every live browser's port each `interval` (2 s when not
  // positive) until `ctx` ends: two misses in a row remove a browser, and a
  // removed one whose port answers again is added back.
  [[nodiscard]] loop::Task<void> Watch(base::Context ctx, std::chrono::milliseconds interval);

 private:
  struct Entry;
  struct Pusher;
  friend loop::Task<void> ServeStream(std::weak_ptr<Registry> weak, base::Context ctx,
                                      std::shared_ptr<link::Stream> stream);
  friend loop::Task<void> AttachLink(std::shared_ptr<Registry> self, std::shared_ptr<link::Link> link);

  Registry(LogFunc logf, ProbeFunc probe, CheckFunc check, std::shared_ptr<loop::Clock> clock);
  std::shared_ptr<Entry> lookup(const std::string& id) const ZELK_EXCLUDES(mu_);
  bool track(const std::shared_ptr<Entry>& entry, const std::shared_ptr<Relay>& relay) ZELK_EXCLUDES(mu_);
  void untrack(const std::shared_ptr<Entry>& entry, const std::shared_ptr<Relay>& relay) ZELK_EXCLUDES(mu_);
  std::shared_ptr<Entry> take(const std::string& id) ZELK_EXCLUDES(mu_);
  void closeRelays(const std::shared_ptr<Entry>& entry, std::string_view reason) ZELK_EXCLUDES(mu_);
  void changed() ZELK_EXCLUDES(mu_);
  std::string newIDLocked(const std::string& kind) ZELK_REQUIRES(mu_);
  loop::Task<void> watchOnce(base::Context ctx, std::shared_ptr<std::map<std::string, int>> misses);
  // Pushes `list` to the link's page; true once the page took the stream.
  loop::Task<bool> push(std::shared_ptr<link::Link> link, std::vector<link::Browser> list);
  std::vector<link::Browser> listLocked() const ZELK_REQUIRES(mu_);

  const LogFunc logf_;
  const ProbeFunc probe_;
  const CheckFunc check_;
  const std::shared_ptr<loop::Clock> clock_;

  // Also guards every Entry's `info`, `relays` and `live` once the entry is
  // listed (the analysis cannot name this lock from inside Entry).
  mutable base::Mutex mu_;
  BrowserHook onAdd_ ZELK_GUARDED_BY(mu_);
  BrowserHook onCheck_ ZELK_GUARDED_BY(mu_);
  std::optional<protect::Origins> protected_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Entry>> entries_ ZELK_GUARDED_BY(mu_);
  std::map<std::string, std::string> known_ ZELK_GUARDED_BY(mu_);  // key -> id, never shrinks
  std::set<std::string> taken_ ZELK_GUARDED_BY(mu_);               // never shrinks
  std::map<std::string, std::shared_ptr<Entry>> gone_ ZELK_GUARDED_BY(mu_);
  std::map<const link::Link*, std::shared_ptr<Pusher>> links_ ZELK_GUARDED_BY(mu_);
};

// Advertises "cdp", serves its streams, fills the hello's "browsers" and
// joins every link that comes up. The node holds only weak references: the
// caller keeps the registry for as long as the node serves.
void Register(node::Node& node, const std::shared_ptr<Registry>& registry);

}  // namespace zelk::caps::cdp
