/*
 * Keeps pairings in a versioned JSON file, with lock files ordering access across processes. Each
 * public operation takes mu_, then the peers file's lock through read or update. update loads the
 * whole file, lets a step change the map in memory, and writes it back atomically only when the
 * step reports a change. Identity-bound operations go through updateAs, which first takes the
 * identity file's lock and refuses when that identity's current fingerprint is no longer the given
 * node. Pages are stored in a fingerprint-keyed map, so the file is written in fingerprint order,
 * while List and RemoveAll sort by first pairing.
 */
#include "signal/loopback/peers.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"
#include "signal/loopback/fingerprint.h"
#include "signal/loopback/identity.h"

namespace zelk::signal::loopback {

const base::Error ErrIdentityReplaced =
    base::Error::New("this zelk's loopback identity was replaced by another zelk; restart it");
const base::Error ErrNoPeer = base::Error::New("no such paired wendle");
const base::Error ErrAmbiguous = base::Error::New("more than one paired wendle matches");

namespace {

// Room for tens of thousands of pairings.
constexpr std::size_t kPeersLimit = 8 << 20;

std::string Unreadable(const std::string& path) {
  return fmt::format(
      "{} is not a list of paired wendles zelk can read; zelk leaves it alone, move it away to start over", path);
}

// Sorted by FirstSeen compared as strings, then by fingerprint. Fingerprints are unique map keys,
// so every tie is broken and the order is fully determined.
std::vector<Peer> Sorted(const std::map<std::string, Peer>& pages) {
  std::vector<Peer> out;
  out.reserve(pages.size());
  for (const auto& [fp, p] : pages) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) {
    if (a.FirstSeen != b.FirstSeen) return a.FirstSeen < b.FirstSeen;
    return a.Fingerprint < b.Fingerprint;
  });
  return out;
}

}  // namespace

struct Peers::File {
  std::map<std::string, Peer> pages;  // by fingerprint, the order they are written in
};

namespace {

base::Result<Peers::File> Load(const std::string& path) {
  auto text = ReadStateFile(path, kPeersLimit);
  if (!text.ok()) return text.error();
  Peers::File f;
  // A missing file reads as an empty store, so the first Pin creates it.
  if (!*text) return f;
  // A file with repeated names still parses. Repeated peer names collapse into one map entry, the
  // last one Members() yields.
  auto root = json::ParseValue(**text, {.allowDuplicateKeys = true});
  if (!root.ok() || !root->IsObject()) return base::Error::New(Unreadable(path));
  // The names exactly as this program writes them.
  json::Fields fields;
  std::int64_t version = 0;
  // Fields records a bad type instead of returning; its state is checked once after every member
  // is read.
  fields.Int64(*root, "version", version);
  const json::Value* members = fields.Object(*root, "peers");
  if (members != nullptr && !members->IsObject()) return base::Error::New(Unreadable(path));
  if (members != nullptr) {
    for (const json::Member& m : members->Members()) {
      // A null member is skipped and so disappears on the next write.
      if (m.value.IsNull()) continue;
      if (!m.value.IsObject()) return base::Error::New(Unreadable(path));
      Peer p{.Fingerprint = m.key};
      fields.String(m.value, "origin", p.Origin);
      fields.String(m.value, "node", p.Node);
      fields.String(m.value, "firstSeen", p.FirstSeen);
      f.pages[m.key] = std::move(p);
    }
  }
  // Only version exactly 1 is accepted; a missing version stays 0 and fails. Because update stops
  // on a load error, an unreadable file is never overwritten.
  if (!fields.ok() || version != 1) return base::Error::New(Unreadable(path));
  return f;
}

std::string Encode(const Peers::File& f) {
  json::ObjectWriter pages;
  for (const auto& [fp, p] : f.pages) {
    json::ObjectWriter w;
    w.Field("origin", p.Origin);
    w.Field("node", p.Node);
    w.Field("firstSeen", p.FirstSeen);
    pages.Field(fp, w);
  }
  json::ObjectWriter w;
  w.Field("version", 1);
  w.Field("peers", pages);
  // The indented text ends with a newline.
  return json::Indent(w.Text()) + "\n";
}

}  // namespace

std::string Peers::identityPath() const {
  // The identity file sits in the same folder as the peers file.
  return (std::filesystem::path(path_).parent_path() / kIdentityFile).string();
}

base::Result<Peers::File> Peers::read() {
  auto lock = LockStateFile(path_, lockWait_, clock_);
  if (!lock.ok()) return lock.error();
  return Load(path_);
}

// `step(file)` returns whether it changed the file, or an error.
template <class Step>
base::Error Peers::update(Step step) {
  // The lock is held across load, step and write, so no other process can change the file in
  // between.
  auto lock = LockStateFile(path_, lockWait_, clock_);
  if (!lock.ok()) return lock.error();
  auto f = Load(path_);
  if (!f.ok()) return f.error();
  base::Result<bool> changed = step(*f);
  if (!changed.ok()) return changed.error();
  // A step that changed nothing leaves the file untouched.
  if (!*changed) return {};
  return WriteStateFile(*lock, path_, Encode(*f));
}

template <class Step>
base::Error Peers::updateAs(const std::string& node, Step step) {
  // The identity lock is taken before update takes the peers lock. Holding it keeps the identity
  // from being replaced while the update runs.
  auto lock = LockStateFile(identityPath(), lockWait_, clock_);
  if (!lock.ok()) return lock.error();
  auto current = internal::CurrentFingerprint(identityPath(), clock_);
  if (!current.ok()) return current.error();
  // An absent identity and one with another fingerprint both give ErrIdentityReplaced.
  if (!*current || **current != node) return ErrIdentityReplaced;
  return update(std::move(step));
}

base::Error Peers::Pin(const std::string& fingerprint, const std::string& origin, const std::string& node) {
  base::MutexLock lock(mu_);
  return updateAs(node, [&](File& f) -> base::Result<bool> {
    auto it = f.pages.find(fingerprint);
    // A repeat pin with the same origin and node writes nothing and keeps FirstSeen. A different
    // origin or node replaces the record and restamps FirstSeen with the current wall time.
    if (it != f.pages.end() && it->second.Origin == origin && it->second.Node == node) return false;
    f.pages[fingerprint] = Peer{.Fingerprint = fingerprint,
                                .Origin = origin,
                                .Node = node,
                                .FirstSeen = base::FormatRFC3339(loop::Wall(clock_))};
    return true;
  });
}

std::optional<std::string> Peers::Origin(const std::string& fingerprint, const std::string& node) {
  base::MutexLock lock(mu_);
  auto f = read();
  if (!f.ok()) return std::nullopt;
  auto it = f->pages.find(fingerprint);
  // A page paired under another identity reads as not paired.
  if (it == f->pages.end() || it->second.Node != node) return std::nullopt;
  return it->second.Origin;
}

base::Result<std::vector<Peer>> Peers::List() {
  base::MutexLock lock(mu_);
  auto f = read();
  if (!f.ok()) return f.error();
  return Sorted(f->pages);
}

base::Result<Peer> Peers::Remove(const std::string& prefix) {
  base::MutexLock lock(mu_);
  std::string p = prefix;
  // Every U+2026 ellipsis (three bytes in UTF-8) is dropped before normalising, so a prefix copied
  // with one still matches.
  for (std::size_t at; (at = p.find("\u2026")) != std::string::npos;) p.erase(at, 3);
  p = NormalizeFingerprint(p);
  Peer removed;
  auto err = update([&](File& f) -> base::Result<bool> {
    std::vector<std::string> hits;
    // A prefix that is empty after normalising matches no page, giving ErrNoPeer instead of
    // matching every page.
    if (!p.empty()) {
      for (const auto& [fp, page] : f.pages) {
        if (fp.starts_with(p)) hits.push_back(fp);
      }
    }
    if (hits.empty()) return ErrNoPeer;
    if (hits.size() > 1) return ErrAmbiguous;
    removed = f.pages.at(hits[0]);
    f.pages.erase(hits[0]);
    return true;
  });
  if (err) return err;
  return removed;
}

base::Result<std::vector<Peer>> Peers::RemoveAll() {
  base::MutexLock lock(mu_);
  std::vector<Peer> taken;
  auto err = update([&](File& f) -> base::Result<bool> {
    taken = Sorted(f.pages);
    f.pages.clear();
    // An empty store writes nothing and returns an empty list.
    return !taken.empty();
  });
  if (err) return err;
  return taken;
}

base::Result<std::optional<Peer>> Peers::Forget(const std::string& fingerprint, const std::string& node) {
  base::MutexLock lock(mu_);
  std::optional<Peer> removed;
  auto err = updateAs(node, [&](File& f) -> base::Result<bool> {
    auto it = f.pages.find(fingerprint);
    // An absent page, or one under another node, writes nothing and gives nullopt. A replaced
    // identity has already failed in updateAs.
    if (it == f.pages.end() || it->second.Node != node) return false;
    removed = it->second;
    f.pages.erase(it);
    return true;
  });
  if (err) return err;
  return removed;
}

}  // namespace zelk::signal::loopback
