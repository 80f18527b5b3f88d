/*
 * Implements the `zelk browsers` command: it parses the flags, runs one discovery pass, and prints
 * the entries found either as a tab-aligned table or as one indented JSON document. RunBrowsers
 * hands RunBrowsersWith a discover function that blocks on browser::Discover in a background
 * context, so a caller can pass its own instead. Discovery errors and the unread notice go to err
 * before any listing. EntryState and EntryWhere build the STATE and WHERE columns, and Cell makes
 * each value fit one table cell.
 */
#include <ostream>

#include <fmt/format.h>

#include "base/table.h"
#include "base/text.h"
#include "browser/discover.h"
#include "devtools/redact.h"
#include "cmd/zelk/flags.h"
#include "cmd/zelk/report.h"
#include "cmd/zelk/run.h"
#include "flag/flag.h"
#include "json/writer.h"
#include "loop/loop.h"

namespace zelk::cmd {

namespace {

constexpr char kBrowsersUsage[] = R"(usage: zelk browsers [--json] [--cdp <url>]... [--no-bundle-scan]

List running CDP endpoints and installed browsers, best match first.

  --json             print one JSON document
  --cdp <url>        also check this CDP endpoint (repeatable)
  --no-bundle-scan   find Electron apps by known bundle id only, without
                     reading inside app bundles (macOS)
)";

// A cell never carries a tab or line break into the table: those would
// shift or split its columns.
std::string Cell(std::string_view s) {
  // An empty value prints as "-" so the row still has a cell in that column.
  if (s.empty()) return "-";
  std::string out = base::EscapeUnprintable(s);
  for (char& c : out) {
    if (c == '\t' || c == '\v' || c == '\f' || static_cast<unsigned char>(c) == 0xFF) c = ' ';
  }
  return out;
}

}  // namespace

// State words are joined with ", "; for example, a headless endpoint whose wendle is open gives
// "running, headless, wendle open". An endpoint entry without endpoint details gives just
// "running".
std::string EntryState(const browser::Entry& e) {
  std::vector<std::string> parts;
  if (e.Kind == "endpoint") {
    parts.push_back("running");
    if (e.endpoint) {
      if (e.endpoint->Headless()) parts.push_back("headless");
      if (e.endpoint->WendleOpen) parts.push_back("wendle open");
      if (e.endpoint->WSOnly) parts.push_back("websocket only");
      if (e.endpoint->Tolvar) parts.push_back("ZELK tolvar's profile");
    }
  } else {
    parts.push_back("installed");
    if (e.installed) {
      if (e.installed->Engine == "electron") parts.push_back("electron");
      if (e.installed->DebugSupport == "disabled") parts.push_back("debugging disabled");
    }
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string EntryWhere(const browser::Entry& e) {
  if (e.Kind == "endpoint" && e.endpoint) {
    // Scheme, host and port only: a DevTools path can carry the browser's
    // session token.
    std::string r = devtools::Redact(e.endpoint->CDP);
    if (size_t scheme = r.find("://"); scheme != std::string::npos) {
      if (size_t slash = r.find('/', scheme + 3); slash != std::string::npos) r.resize(slash);
    }
    return r;
  }
  if (e.installed) {
    // An install found through a package tool shows the tool and the package name; otherwise it
    // shows its path.
    if (!e.installed->Via.empty()) return e.installed->Via + " " + e.installed->Package;
    return e.installed->Path;
  }
  return "";
}

void PrintEntries(std::ostream& out, const std::vector<browser::Entry>& entries) {
  if (entries.empty()) {
    out << "no browsers found\n";
    return;
  }
  std::string text;
  base::TableWriter tw(text);
  tw.Write("ID\tNAME\tVERSION\tSTATE\tWHERE\n");
  for (const auto& e : entries) {
    std::string name = e.Name;
    // For a running endpoint, a known app name replaces the entry's name in the NAME column.
    if (e.Kind == "endpoint" && e.endpoint && !e.endpoint->App.empty()) name = e.endpoint->App;
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", Cell(e.ID), Cell(name), Cell(e.Version), Cell(EntryState(e)),
                         Cell(EntryWhere(e))));
  }
  // Column widths depend on every row, so text is printed only after Flush.
  tw.Flush();
  out << text;
}

std::string BrowsersJSON(const std::vector<browser::Entry>& entries) {
  // Keys keep the report's own order instead of being sorted.
  return json::Indent(json::Encode(browser::ReportJSON(entries), {.sortKeys = false}));
}

int RunBrowsersWith(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    const DiscoverFunc& discover) {
  flag::FlagSet fs("browsers", flag::Settings{
                                   .output = [&err](std::string_view s) { err << s; },
                                   .usage = [&err] { err << kBrowsersUsage; },
                               });
  bool asJSON = false, noBundleScan = false;
  StringList cdp;
  fs.BoolVar(&asJSON, "json", false, "");
  fs.Var(&cdp, "cdp", "");
  fs.BoolVar(&noBundleScan, "no-bundle-scan", false, "");
  // Help prints the usage to out and exits 0. Any other parse error exits 2, and the flag set's
  // output and usage callbacks have already written to err.
  if (auto e = fs.Parse(args)) {
    if (base::Is(e, flag::ErrHelp)) {
      out << kBrowsersUsage;
      return 0;
    }
    return 2;
  }
  if (!fs.Args().empty()) {
    err << fmt::format("zelk browsers: unexpected argument {}\n\n{}", base::Quote(fs.Args()[0]), kBrowsersUsage);
    return 2;
  }
  browser::Options opts;
  opts.CDPURLs = cdp.values();
  opts.NoBundleScan = noBundleScan;
  // Discovery errors are only reported; the listing still prints and the exit code stays 0.
  browser::Result found = discover(opts);
  for (const auto& e : found.Errors) err << fmt::format("zelk browsers: {}\n", e);
  if (found.Unread > 0) err << fmt::format("zelk browsers: {}\n", browser::UnreadNotice(found.Unread));
  if (asJSON) {
    out << BrowsersJSON(found.Entries) << "\n" << std::flush;
    // Only the JSON path checks the stream after flushing; a failed write exits 1.
    if (!out) {
      err << "zelk browsers: write standard output: failed\n";
      return 1;
    }
    return 0;
  }
  PrintEntries(out, found.Entries);
  return 0;
}

int RunBrowsers(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunBrowsersWith(args, out, err, [](const browser::Options& opts) {
    return loop::BlockOn(browser::Discover(base::Context::Background(), opts));
  });
}

}  // namespace zelk::cmd
