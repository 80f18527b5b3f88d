// The live mount set of a folder server and the pushes of it to the page.
#include <fmt/format.h>

#include "caps/fs/errno.h"
#include "fence/fence_set.h"
#include "caps/fs/server.h"
#include "caps/fs/watch.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "node/node.h"

namespace zelk::caps::fs {

// A wake signal that holds at most one pending wake.
struct Server::Pusher {
  base::Mutex mu;
  // Set by poke and cleared by the ready check, so several pokes before one wake make a single
  // push.
  bool pending ZELK_GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);

  void poke() ZELK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    pending = true;
    // Waking happens under mu; the waiter then checks pending under the same mutex.
    loop::WakeAll(waiters);
  }
};

std::vector<link::Mount> Server::Hello() const {
  base::MutexLock lock(mu_);
  std::vector<link::Mount> out;
  for (const auto& m : mounts_) out.push_back(HelloEntry(*m));
  return out;
}

// The version is recorded before the list is built. A change that lands between the two locks
// causes one more push, never a missed one.
void Server::FillHello(link::Hello& hello) {
  {
    base::MutexLock lock(mu_);
    helloVersion_ = version_;
  }
  hello.Mounts = Hello();
}

// The fence check and Hold run outside mu_. The name check runs under it, so a taken name leaves
// mounts_ and byName_ unchanged.
base::Error Server::Add(Mount m) {
  if (fence::Fenced(m.Root)) return base::Error::New("fs: zelk never shares this folder");
  if (auto err = Hold(m)) return err;
  {
    base::MutexLock lock(mu_);
    if (byName_.contains(m.Name)) return base::Error::New("fs: the mount name is taken");
    auto p = std::make_shared<const Mount>(std::move(m));
    mounts_.push_back(p);
    byName_[p->Name] = p;
  }
  changed();
  return {};
}

bool Server::Remove(const std::string& name) {
  std::shared_ptr<const Mount> m;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<WatchStream>> watches;
  {
    base::MutexLock lock(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return false;
    m = it->second;
    byName_.erase(it);
    std::erase(mounts_, m);
    // Every session is collected and gets drop, but only the watches covering m fail. Both happen
    // after mu_ is released, so their calls never run with it held.
    for (auto& [l, s] : sessions_) sessions.push_back(s);
    for (const auto& w : watches_) {
      if (w->Covers(m.get())) watches.push_back(w);
    }
  }
  for (auto& s : sessions) (void)s->drop(m.get());
  for (auto& w : watches) w->Fail("ENOENT: no such folder");
  changed();
  return true;
}

bool Server::Live() const {
  base::MutexLock lock(mu_);
  return !pushers_.empty();
}

// version_ lets follow tell whether the set changed since the last hello; pushers are poked
// outside mu_.
void Server::changed() {
  std::vector<std::shared_ptr<Pusher>> pushers;
  {
    base::MutexLock lock(mu_);
    ++version_;
    for (auto& [l, p] : pushers_) pushers.push_back(p);
  }
  for (auto& p : pushers) p->poke();
}

void Server::Attach(std::shared_ptr<link::Link> l) {
  if (!l) return;
  // follow holds a shared_ptr, so the server lives at least as long as the task.
  loop::Spawn(follow(shared_from_this(), std::move(l)));
}

namespace {

std::function<std::optional<bool>()> pokedOrEnded(std::shared_ptr<Server::Pusher> p, std::shared_ptr<link::Link> l) {
  return [p = std::move(p), l = std::move(l)]() -> std::optional<bool> {
    p->mu.AssertHeld();  // WaitReady calls this with p->mu held
    // pending is checked before Done, so a poke that arrives as the link ends still pushes once
    // before the loop stops.
    if (p->pending) {
      p->pending = false;
      return true;
    }
    if (l->Done().Closed()) return false;
    return std::nullopt;
  };
}

std::vector<std::stop_token> tokens(std::stop_token a, std::stop_token b = {}) {
  std::vector<std::stop_token> out{std::move(a)};
  // A default stop_token can never stop, so it is left out of the wait.
  if (b.stop_possible()) out.push_back(std::move(b));
  return out;
}

std::function<base::Result<std::shared_ptr<link::Stream>>()> openJob(std::shared_ptr<link::Link> l, base::Context ctx,
                                                                     std::string payload) {
  return [l = std::move(l), ctx = std::move(ctx), payload = std::move(payload)] { return l->Open(ctx, payload, true); };
}

// Builds {"kind":"mounts","mounts":[{"name","readonly","capabilities":{...}}]} in Hello order.
std::string payloadOf(const std::vector<link::Mount>& entries) {
  json::ArrayWriter list;
  for (const auto& m : entries) {
    json::ObjectWriter caps;
    caps.Field("maxIo", m.Capabilities.MaxIO)
        .Field("symlinks", m.Capabilities.Symlinks)
        .Field("chmod", m.Capabilities.Chmod)
        .Field("caseInsensitive", m.Capabilities.CaseInsensitive)
        .Field("normalization", m.Capabilities.Normalization)
        .Field("ranges", m.Capabilities.Ranges);
    json::ObjectWriter e;
    e.Field("name", m.Name).Field("readonly", m.Readonly).Field("capabilities", caps);
    list.Add(e);
  }
  json::ObjectWriter payload;
  payload.Field("kind", "mounts").Field("mounts", list);
  return payload.Text();
}

}  // namespace

loop::Task<void> Server::follow(std::shared_ptr<Server> s, std::shared_ptr<link::Link> l) {
  auto first = tokens(l->Ready().Token(), l->Done().Token());
  auto hello = loop::WaitAny(std::move(first));
  // WaitAny returns the index of the token that fired. Only 0 (Ready) goes on; Done firing first
  // ends the task.
  if (co_await std::move(hello) != 0) co_return;
  auto peer = l->PeerHello();
  // Only a peer whose hello offers the "mounts" capability gets pushes.
  if (!peer || !peer->HasCap("mounts")) co_return;
  auto p = std::make_shared<Pusher>();
  {
    base::MutexLock lock(s->mu_);
    // There is one pusher per link, and none once the server is closed.
    if (s->closed_ || s->pushers_.contains(l.get())) co_return;
    s->pushers_[l.get()] = p;
    // The set changed after the hello was built, so a push is queued at once.
    if (s->version_ != s->helloVersion_) p->poke();
  }
  auto ready = pokedOrEnded(p, l);
  for (;;) {
    auto wait = loop::WaitReady<bool>(p->mu, &p->waiters, l->Done().Token(), ready);
    auto woke = co_await std::move(wait);
    // No value (the wait was stopped) or false (the link is done) ends the loop.
    if (!woke || !*woke) break;
    auto pushed = s->push(l);
    // Pushes run one at a time; a poke during a push leaves pending set, so the next wait returns
    // at once.
    co_await std::move(pushed);
  }
  base::MutexLock lock(s->mu_);
  // The entry is erased only if it is still this task's pusher.
  if (auto it = s->pushers_.find(l.get()); it != s->pushers_.end() && it->second == p) s->pushers_.erase(it);
}

loop::Task<void> Server::push(std::shared_ptr<link::Link> l) {
  std::string payload = payloadOf(Hello());
  // One deadline covers both opening the stream and waiting for it to end.
  auto until = loop::Now(clock_) + kPushLimit;
  auto [ctx, cancel] = loop::WithDeadline(base::Context::Background(), until, clock_);
  // Opening waits for the page's answer, which only a blocking call gives.
  auto job = openJob(l, ctx, std::move(payload));
  auto openTask = run(std::move(job));
  auto opened = co_await std::move(openTask);
  cancel.Cancel();
  // The outer result is from run and the inner one from Open; the inner error counts only when the
  // outer succeeded.
  base::Error err = opened.ok() ? opened->error() : opened.error();
  if (err) {
    log(fmt::format("fs: mounts update: {}", err));
    co_return;
  }
  std::shared_ptr<link::Stream> st = **opened;
  (void)st->CloseWrite();
  auto ended = tokens(st->Done().Token());
  auto wait = loop::WaitAny(std::move(ended), until, clock_);
  // A non-zero index means the deadline passed before the stream ended.
  if (co_await std::move(wait) != 0) (void)st->Reset("ETIMEDOUT");
}

std::shared_ptr<Server> Register(node::Node& node, const std::vector<Mount>& mounts) {
  // Without mounts, no server or "fs" handler is registered.
  if (mounts.empty()) return nullptr;
  // The node's log function itself, not the node: a following task may
  // outlive the node by a little.
  auto s = Server::New(mounts, Server::Options{.Logf = node.config().Logf, .Clock = node.config().Clock});
  node.Handle("fs", "fs", s->Handler());
  std::weak_ptr<Server> weak = s;
  // The callbacks hold weak pointers, so the node never keeps the server alive.
  node.OnHello([weak](link::Hello& h) {
    if (auto live = weak.lock()) live->FillHello(h);
  });
  node.Subscribe([weak](const node::Event& ev) {
    if (ev.Kind != "linked" || !ev.Link) return;
    if (auto live = weak.lock()) live->Attach(ev.Link);
  });
  return s;
}

}  // namespace zelk::caps::fs
