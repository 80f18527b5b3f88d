// The paired pages: "loopback-peers.json" in the configuration folder, one
// member per page that paired with this computer, named by the page's DTLS
// fingerprint:
//
//   {
//     "version": 1,
//     "peers": {
//       "3fa2…": {"origin": "https://wendle.example", "node": "<identity fingerprint>",
//                 "firstSeen": "2026-01-31T09:15:00Z"}
//     }
//   }
//
// A pairing is bound to the identity it was made under: lookups and
// forgetting by a session only see pages of its own identity, and a session
// whose identity another process replaced can no longer pin or forget
// (ErrIdentityReplaced). Listing and removing by prefix (the unpair
// command) see every page.
//
// Thread-safety: every operation is safe from any thread; within a process
// they run one at a time, across processes the lock files order them
// (the identity file's lock before the peers file's). They block on the
// file system and on other processes' locks: call them off the loop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "signal/loopback/statefile.h"

namespace zelk::signal::loopback {

// "this zelk's loopback identity was replaced by another zelk; restart it"
extern const base::Error ErrIdentityReplaced;
// No page matches; also what a prefix that names none gives.
extern const base::Error ErrNoPeer;  // "no such paired wendle"
// "more than one paired wendle matches"
extern const base::Error ErrAmbiguous;

struct Peer {
  std::string Fingerprint;  // the member's name, never written inside it
  std::string Origin;
  std::string Node;
  std::string FirstSeen;

  friend bool operator==(const Peer&, const Peer&) = default;
};

class Peers {
 public:
  // The store of the peers file at `path`; nothing is read yet. `lockWait`
  // bounds each wait for another process's lock, on `clock` (null: the real
  // clocks), whose time of day also stamps each new pairing.
  explicit Peers(std::string path, std::chrono::milliseconds lockWait = kLockWait,
                 std::shared_ptr<loop::Clock> clock = nullptr)
      : path_(std::move(path)), lockWait_(lockWait), clock_(std::move(clock)) {}

  const std::string& Path() const { return path_; }

  // Records that page `fingerprint` paired from `origin` under identity
  // `node`; a page already recorded so is not written again.
  base::Error Pin(const std::string& fingerprint, const std::string& origin, const std::string& node);
  // The page's origin when it is paired under `node`; every failure reads
  // as not paired.
  std::optional<std::string> Origin(const std::string& fingerprint, const std::string& node);
  // Every page, oldest pairing first.
  base::Result<std::vector<Peer>> List();
  // Forgets the one page whose fingerprint begins with `prefix` ("…" and
  // colons dropped, case ignored): ErrNoPeer when none does, ErrAmbiguous
  // when several do.
  base::Result<Peer> Remove(const std::string& prefix);
  // Forgets every page and returns them, oldest first.
  base::Result<std::vector<Peer>> RemoveAll();
  // Forgets the page when it is paired under `node`; whether it was.
  base::Result<std::optional<Peer>> Forget(const std::string& fingerprint, const std::string& node);

  struct File;

 private:
  // The file's steps run one at a time in this process, under mu_.
  template <class Step>
  base::Error update(Step step) ZELK_REQUIRES(mu_);
  template <class Step>
  base::Error updateAs(const std::string& node, Step step) ZELK_REQUIRES(mu_);
  base::Result<File> read() ZELK_REQUIRES(mu_);
  std::string identityPath() const;

  const std::string path_;
  const std::chrono::milliseconds lockWait_;
  const std::shared_ptr<loop::Clock> clock_;
  base::Mutex mu_;
};

}  // namespace zelk::signal::loopback
