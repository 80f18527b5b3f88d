// The live mount set of a folder server and the pushes of it to the page.
#include <fmt/format.h>

#include "caps/fs/errno.h"
#include "caps/fs/interim.h"
#include "caps/fs/server.h"
#include "caps/fs/watch.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "node/node.h"

namespace zelk::caps::fs {

// A wake signal that holds at most one pending wake.
struct Server::Pusher {
  std::mutex mu;
  bool pending = false;
  std::vector<std::shared_ptr<loop::Waker>> waiters;

  void poke() {
    std::lock_guard lock(mu);
    pending = true;
    loop::WakeAll(waiters);
  }
};

std::vector<link::Mount> Server::Hello() const {
  std::lock_guard lock(mu_);
  std::vector<link::Mount> out;
  for (const auto& m : mounts_) out.push_back(HelloEntry(*m));
  return out;
}

void Server::FillHello(link::Hello& hello) {
  {
    std::lock_guard lock(mu_);
    helloVersion_ = version_;
  }
  hello.Mounts = Hello();
}

base::Error Server::Add(Mount m) {
  if (interim::Fenced(m.Root)) return base::Error::New("fs: zelk never shares this folder");
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return false;
    m = it->second;
    byName_.erase(it);
    std::erase(mounts_, m);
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
  std::lock_guard lock(mu_);
  return !pushers_.empty();
}

void Server::changed() {
  std::vector<std::shared_ptr<Pusher>> pushers;
  {
    std::lock_guard lock(mu_);
    ++version_;
    for (auto& [l, p] : pushers_) pushers.push_back(p);
  }
  for (auto& p : pushers) p->poke();
}

void Server::Attach(std::shared_ptr<link::Link> l) {
  if (!l) return;
  loop::Spawn(follow(shared_from_this(), std::move(l)));
}

loop::Task<void> Server::follow(std::shared_ptr<Server> s, std::shared_ptr<link::Link> l) {
  std::vector<std::stop_token> first{l->Ready().Token(), l->Done().Token()};
  if (co_await loop::WaitAny(std::move(first)) != 0) co_return;
  auto peer = l->PeerHello();
  if (!peer || !peer->HasCap("mounts")) co_return;
  auto p = std::make_shared<Pusher>();
  {
    std::lock_guard lock(s->mu_);
    if (s->closed_ || s->pushers_.contains(l.get())) co_return;
    s->pushers_[l.get()] = p;
    if (s->version_ != s->helloVersion_) p->poke();
  }
  for (;;) {
    auto woke = co_await loop::WaitReady<bool>(p->mu, p->waiters, l->Done().Token(), [&]() -> std::optional<bool> {
      if (p->pending) {
        p->pending = false;
        return true;
      }
      if (l->Done().Closed()) return false;
      return std::nullopt;
    });
    if (!woke || !*woke) break;
    co_await s->push(l);
  }
  std::lock_guard lock(s->mu_);
  if (auto it = s->pushers_.find(l.get()); it != s->pushers_.end() && it->second == p) s->pushers_.erase(it);
}

loop::Task<void> Server::push(std::shared_ptr<link::Link> l) {
  auto entries = Hello();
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
  auto until = std::chrono::steady_clock::now() + kPushLimit;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPushLimit);
  // Opening waits for the page's answer, which only a blocking call gives.
  auto opened = co_await run([l, ctx = ctx, text = payload.Text()]() { return l->Open(ctx, text, true); });
  cancel.Cancel();
  base::Error err = opened.ok() ? opened->error() : opened.error();
  if (err) {
    log(fmt::format("fs: mounts update: {}", err));
    co_return;
  }
  auto st = **opened;
  (void)st->CloseWrite();
  std::vector<std::stop_token> ended{st->Done().Token()};
  if (co_await loop::WaitAny(std::move(ended), until) != 0) (void)st->Reset("ETIMEDOUT");
}

std::shared_ptr<Server> Register(node::Node& node, const std::vector<Mount>& mounts) {
  if (mounts.empty()) return nullptr;
  auto s = Server::New(mounts, Server::Options{.Logf = [&node](const std::string& line) { node.Logf(line); }});
  node.Handle("fs", "fs", s->Handler());
  std::weak_ptr<Server> weak = s;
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
