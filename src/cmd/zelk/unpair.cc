/*
 * Runs zelk unpair. It parses flags and at most one fingerprint prefix, then opens the peers file
 * in the default config directory. From there it takes one of three paths: forget every page with
 * --all, forget one page by prefix, or list the pages. After a removal, RevokeLinks asks each
 * running session over ctl to close the removed pages' links. The result goes out as text or JSON:
 * forgot lines go to out and closed-link notices to err. Exit codes are 2 for usage errors, 1 for
 * failures and 0 otherwise.
 */
#include "cmd/zelk/unpair.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "ctl/client.h"
#include "flag/flag.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "signal/loopback/fingerprint.h"
#include "signal/loopback/identity.h"
#include "signal/loopback/peers.h"

namespace zelk::cmd {

namespace {

namespace lb = signal::loopback;

constexpr char kUsage[] = R"(usage: zelk unpair [<fingerprint> | --all] [--json]

Forgets wendles paired with zelk open or zelk pair. Without arguments it lists
them: each page's fingerprint, the origin it paired from and when it paired.
With a fingerprint, or a unique prefix of it (colons and case ignored), it
forgets that one; with --all, every one. A forgotten wendle can't link again
until it pairs with a new pairing URL. A link that is up closes at once when
the zelk open or pair that holds it knows how (zelk from this version on); an
older one keeps its link until it drops.

  --json   print one JSON document (see README.md)
)";

// Fingerprints that some running session reports linked.
std::set<std::string> LivePeers() {
  std::set<std::string> live;
  auto entries = loop::BlockOn(ctl::List(base::Context::Background()));
  // If listing the sessions fails, the set is empty, so every row reads as not live.
  if (!entries.ok()) return live;
  for (const auto& e : *entries) {
    // Sessions that gave no status are skipped.
    if (!e.status) continue;
    live.insert(e.status->peers.begin(), e.status->peers.end());
  }
  return live;
}

// Asks every running session that offers "revoke" to close the live links
// of the removed pages; the fingerprints some session closed, in the order
// of their first closing.
std::vector<std::string> RevokeLinks(const std::vector<lb::Peer>& removed) {
  std::vector<std::string> closed;
  // With nothing removed, no session is asked.
  if (removed.empty()) return closed;
  auto entries = loop::BlockOn(ctl::List(base::Context::Background()));
  if (!entries.ok()) return closed;
  for (const auto& e : *entries) {
    if (!e.status) continue;
    const auto& ops = e.status->ops;
    // Sessions without the revoke op are skipped, and their links stay up.
    if (std::find(ops.begin(), ops.end(), "revoke") == ops.end()) continue;
    for (const auto& p : removed) {
      // Makes one blocking call per session and removed page, in turn.
      auto reply = loop::BlockOn(
          ctl::Call(base::Context::Background(), e.path, ctl::Request{.op = "revoke", .fingerprint = p.Fingerprint}));
      // A failed call, or a reply that closed nothing, is skipped silently; the pages are already
      // gone from the store.
      if (!reply.ok() || !reply->ok || !reply->closed) continue;
      // A fingerprint closed in several sessions is listed once, at the place of its first
      // closing.
      if (std::find(closed.begin(), closed.end(), p.Fingerprint) == closed.end()) closed.push_back(p.Fingerprint);
    }
  }
  return closed;
}

// Prints the JSON result of a removal: schema 1, the removed fingerprints and those among them
// whose links were closed. It always gives 0.
int PrintUnpair(std::ostream& out, const std::vector<lb::Peer>& removed, const std::vector<std::string>& closed) {
  std::vector<std::string> fps;
  for (const auto& p : removed) fps.push_back(p.Fingerprint);
  json::ObjectWriter w;
  w.Field("schema", 1);
  w.Field("removed", fps);
  w.Field("closed", closed);
  out << w.Text() << "\n";
  return 0;
}

// These notices go to err, which leaves out with the result line alone.
void PrintClosed(std::ostream& err, const std::vector<std::string>& closed) {
  for (const auto& fp : closed)
    err << fmt::format("zelk unpair: closed the live link of {}\n", lb::ShortFingerprint(fp));
}

int UnpairOne(lb::Peers& store, const std::string& prefix, bool json, std::ostream& out, std::ostream& err) {
  // Remove matches a prefix; errors for no match and for more than one match get their own
  // messages.
  auto removed = store.Remove(prefix);
  if (!removed.ok()) {
    if (base::Is(removed.error(), lb::ErrNoPeer)) {
      // The prefix is user input, so it is escaped before it is printed.
      err << fmt::format("zelk unpair: no paired wendle matches {}\n", base::EscapeUnprintable(prefix));
    } else if (base::Is(removed.error(), lb::ErrAmbiguous)) {
      err << fmt::format("zelk unpair: more than one paired wendle matches {}; give more of the fingerprint\n",
                         base::EscapeUnprintable(prefix));
    } else {
      err << fmt::format("zelk unpair: {}\n", removed.error());
    }
    return 1;
  }
  // RevokeLinks and PrintUnpair take a list, so the one page becomes a list of one.
  std::vector<lb::Peer> gone{*removed};
  auto closed = RevokeLinks(gone);
  if (json) return PrintUnpair(out, gone, closed);
  out << fmt::format("forgot {} ({})\n", lb::ShortFingerprint(removed->Fingerprint),
                     base::EscapeUnprintable(removed->Origin));
  PrintClosed(err, closed);
  return 0;
}

}  // namespace

const char* UnpairUsage() { return kUsage; }

int RunUnpair(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool all = false, json = false;
  flag::FlagSet fs("unpair");  // its own messages are discarded
  fs.BoolVar(&all, "all", false, "");
  fs.BoolVar(&json, "json", false, "");
  std::vector<std::string> positional;
  // Flags may stand before or after the fingerprint.
  base::Error perr = fs.Parse(args);
  while (!perr && !fs.Args().empty()) {
    std::vector<std::string> rest = fs.Args();
    positional.push_back(rest.front());
    rest.erase(rest.begin());
    perr = fs.Parse(rest);
  }
  if (perr) {
    // A help request prints the usage on out and exits 0; any other parse error prints it on err
    // and exits 2.
    if (base::Is(perr, flag::ErrHelp)) {
      out << kUsage;
      return 0;
    }
    err << fmt::format("zelk unpair: {}\n\n{}", perr, kUsage);
    return 2;
  }
  // Two fingerprints, or one together with --all, is a usage error (2); the failures below give 1.
  if (positional.size() > 1 || (all && !positional.empty())) {
    err << fmt::format("zelk unpair: name one fingerprint, or --all\n\n{}", kUsage);
    return 2;
  }
  auto dir = lb::DefaultDir();
  if (!dir.ok()) {
    err << "zelk unpair: no user config directory\n";
    return 1;
  }
  lb::Peers store((std::filesystem::path(*dir) / lb::kPeersFile).string());

  if (all) {
    // An empty store still succeeds here, giving zero removed pages.
    auto removed = store.RemoveAll();
    if (!removed.ok()) {
      err << fmt::format("zelk unpair: {}\n", removed.error());
      return 1;
    }
    auto closed = RevokeLinks(*removed);
    if (json) return PrintUnpair(out, *removed, closed);
    // The count is printed even when zero, as "forgot 0 paired wendles".
    out << fmt::format("forgot {} paired wendles\n", removed->size());
    PrintClosed(err, closed);
    return 0;
  }
  if (!positional.empty()) return UnpairOne(store, positional[0], json, out, err);

  auto pages = store.List();
  if (!pages.ok()) {
    err << fmt::format("zelk unpair: {}\n", pages.error());
    return 1;
  }
  // JSON lists every page, even when there are none, and marks as live each fingerprint that some
  // running session reports linked.
  if (json) {
    std::set<std::string> live = LivePeers();
    json::ArrayWriter rows;
    for (const auto& p : *pages) {
      json::ObjectWriter row;
      row.Field("fingerprint", p.Fingerprint);
      row.Field("origin", p.Origin);
      row.Field("node", p.Node);
      row.Field("firstSeen", p.FirstSeen);
      row.Field("live", live.count(p.Fingerprint) > 0);
      rows.Add(row);
    }
    json::ObjectWriter w;
    w.Field("schema", 1);
    w.Field("peers", rows);
    out << w.Text() << "\n";
    return 0;
  }
  // Text says so when the store is empty, while JSON above gives an empty peers array instead.
  if (pages->empty()) {
    out << "no paired wendles\n";
    return 0;
  }
  for (const auto& p : *pages) {
    // Stored fields are escaped before printing, as the prefix is above.
    out << fmt::format("{}  {}  paired {}\n", base::EscapeUnprintable(p.Fingerprint), base::EscapeUnprintable(p.Origin),
                       base::EscapeUnprintable(p.FirstSeen));
  }
  return 0;
}

}  // namespace zelk::cmd
