// The node: this program's side of every link to the wendle page.
//
// A node owns the registry of capabilities (the names announced in its hello
// and the stream handler for each kind), builds its hello, serves signaling
// through a signal::Conn by answering each offer with a new link, and
// reports what happens to its links and streams to its event subscribers.
// One node is made per serving cycle; capabilities register on it before
// Serve starts, and it is not reused after Serve returns.
//
// Thread-safety: Advertise, Withdraw, Caps, Subscribe, Dropped, Credential,
// PeerOrigin, Hello and Options are safe from any thread. Handle,
// HandleKind, OnHello and SetSSHHostKey are set-up calls made before Serve
// starts. Serve is one loop task; the link watches and stream counts are
// loop tasks too. Subscribers are called synchronously on the task that
// produced the event and must not block.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/redact.h"
#include "base/thread_annotations.h"
#include "link/hello.h"
#include "link/link.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "policy/dialer.h"
#include "policy/hosts.h"
#include "policy/policy.h"
#include "policy/resolver.h"
#include "rtc/certificate.h"
#include "signal/conn.h"

namespace zelk::rtc {
class API;
}

namespace zelk::node {

using LogFunc = std::function<void(const std::string& line)>;

struct Config {
  std::string Name;
  std::string Host;
  std::string Version;
  std::string Mode;
  policy::Policy Policy;  // may be empty
  std::shared_ptr<const policy::Hosts> Hosts;
  bool Exit = false;
  std::vector<std::string> Prefixes;
  LogFunc Logf;
  LogFunc Status;
  // Hides the secrets of whoever serves the node (a join URL) in the
  // outside text its links' WebRTC stack quotes in errors, before that text
  // is cut short; empty: nothing is hidden.
  base::Redaction Redact;
  std::vector<rtc::Certificate> Certificates;
  // The time source of the node's deadlines (the bye's limit), of its links'
  // (link::Options::Clock) and of the capabilities that ask for it; null
  // means the steady clock.
  std::shared_ptr<loop::Clock> Clock;
};

// The credential broker's activity carried by a "credential" event.
struct Credential {
  std::string Op;
  std::string Provider;
  std::string LeaseID;
  std::string ExpiresAt;
  std::string By;
  std::optional<bool> Upstream;
};

// "connecting", "linked", "link-down", "stream-open", "stream-close",
// "dropped" or "credential".
using EventKind = std::string;

struct Event {
  EventKind Kind;
  std::shared_ptr<link::Link> Link;
  std::optional<link::Hello> Peer;
  std::string Stream;
  std::string Reason;
  int64_t Count = 0;
  base::Error Err;
  std::optional<node::Credential> Cred;
};

// An error whose text is the reason the page hears when serving ends:
// cancel the serving context with MakeBye("zelk is relinking") as its cause.
class Bye : public base::ErrorDetail {
 public:
  explicit Bye(std::string reason) : base::ErrorDetail(std::move(reason)) {}
};
base::Error MakeBye(std::string reason);

// The machine's host name up to its first ".", lower-cased; "zelk" when
// that is empty or cannot be read.
std::string DefaultHost();

// A hello hook fills in its capability's extras.
using HelloHook = std::function<void(link::Hello&)>;

class Node {
 public:
  // Applies the defaults: Mode "local", Host DefaultHost(), Name
  // "zelk on <host>". Never fails.
  explicit Node(Config cfg);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void Advertise(const std::string& name);
  void Withdraw(const std::string& name);
  std::vector<std::string> Caps() const;

  // Advertises `capability` and routes streams of `kind` to `handler`,
  // replacing any handler already set for the kind.
  void Handle(const std::string& capability, const std::string& kind, link::Handler handler);
  // Routes streams of `kind` without advertising anything.
  void HandleKind(const std::string& kind, link::Handler handler);
  void OnHello(HelloHook hook);
  void SetSSHHostKey(std::string key);

  const policy::Policy& Policy() const { return cfg_.Policy; }
  // A policy dialer with a 30 s connect time-out and the hosts table.
  policy::Dialer Dialer() const;
  // A policy resolver over the system resolver and the hosts table. The
  // dialers and resolvers of one node share one bound on their lookups
  // (policy::NewPageLookups), so that the link the node serves cannot take
  // the whole page-lookup lane.
  policy::Resolver Resolver() const;
  // The WebRTC engine of all the node's links, made on first use.
  rtc::API& API();
  void Logf(const std::string& line) const { cfg_.Logf(line); }
  const Config& config() const { return cfg_; }

  // A fresh hello: identity, caps, routes, SSH key, policy summary, then
  // every hello hook in order.
  link::Hello Hello() const;
  // Settings for one new link; the handlers are wrapped so that subscribers
  // see "stream-open" and "stream-close".
  link::Options Options();

  // Adds a subscriber; the returned function removes it (only its first call
  // has an effect).
  std::function<void()> Subscribe(std::function<void(const Event&)> fn);
  void Dropped(const link::Stream& stream, int64_t count);
  void Credential(const node::Credential& cred);

  // The signaling loop, a loop task (threads outside the loop run it with
  // loop::BlockOn). Returns no error when signaling reached the end of its
  // input or `ctx` was cancelled; otherwise the Recv error that ended it, or
  // an error naming an exception that escaped the transport. On every way
  // out the current link is ended with a bye (given at most 2 s) and its
  // "link-down" emitted, and no send through `conn` is still running:
  // `conn` must outlive the task, and may go away once it has ended.
  loop::Task<base::Error> Serve(base::Context ctx, signal::Conn& conn);

  // The page origin the link's offer came from while the link is up.
  std::string PeerOrigin(const std::shared_ptr<link::Link>& l) const;

 private:
  struct Current;
  struct Gate;
  void emit(const Event& ev);
  bool hasSubscribers() const;
  link::Handler counted(const std::string& kind, link::Handler handler);
  loop::Task<base::Error> serveLoop(base::Context ctx, signal::Conn& conn, std::shared_ptr<Gate> gate,
                                    std::shared_ptr<Current>& cur);
  loop::Task<std::shared_ptr<Current>> answer(base::Context ctx, std::shared_ptr<Gate> gate, signal::Message offer);
  loop::Task<void> endCurrent(std::shared_ptr<Current> cur, signal::Conn& conn, std::string reason, bool bye);
  loop::Task<void> watch(std::shared_ptr<Current> cur);
  void annotateLinkDown(Event& ev, const base::Error& err);
  void status(const std::string& line) const { cfg_.Status(line); }

  Config cfg_;
  const std::shared_ptr<loop::Share> lookups_ = policy::NewPageLookups();
  mutable base::SharedMutex capsMu_;
  std::vector<std::string> caps_ ZELK_GUARDED_BY(capsMu_);
  // Set up before serving, read-only after.
  std::map<std::string, link::Handler> handlers_;
  std::string sshHostKey_;
  base::Mutex apiMu_;
  std::unique_ptr<rtc::API> api_ ZELK_GUARDED_BY(apiMu_);
  std::vector<HelloHook> helloHooks_;  // set up before serving

  mutable base::SharedMutex subsMu_;
  uint64_t next_ ZELK_GUARDED_BY(subsMu_) = 0;
  std::map<uint64_t, std::function<void(const Event&)>> subs_ ZELK_GUARDED_BY(subsMu_);
  std::vector<uint64_t> ids_ ZELK_GUARDED_BY(subsMu_);

  mutable base::Mutex originsMu_;
  std::map<const link::Link*, std::string> origins_ ZELK_GUARDED_BY(originsMu_);

  // Stream handler tasks still running; the destructor waits for none.
  base::Mutex runningMu_;
  base::CondVar runningCv_;
  int running_ ZELK_GUARDED_BY(runningMu_) = 0;
};

}  // namespace zelk::node
