/*
 * Implements zelk tray. RunTrayWith parses its flags, takes the control-socket entries from
 * deps.list and turns them into rows: it keeps each answered status, removes stale sockets through
 * deps.wipe and lists any other failure as "not answering". With -q it prints only the PIDs that
 * answered as themselves. Otherwise -a adds rows from deps.knownTrays, every row is scrubbed of
 * terminal controls and join URLs, and the rows are printed as a JSON array or an aligned table.
 * TrayDeps supplies the listing, wiping, known trays and clock; RunTray passes a
 * default-constructed one.
 */
#include "cmd/zelk/tray.h"

#include <ostream>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/table.h"
#include "base/text.h"
#include "cmd/zelk/run.h"
#include "flag/flag.h"
#include "loop/loop.h"
#include "signal/tray/certs.h"
#include "signal/tray/joinstate.h"

namespace zelk::cmd {

namespace {

constexpr char kTrayUsage[] = R"(usage: zelk tray [--json] [-q] [-a]

Lists the zelk processes of this user on this machine that hold a link to
wendle: follow (remote, through the tray hub) and attach, open, pair and the
default run (local). Sockets of processes that are gone are removed. The join
URL is never printed.

  --json   print them as a JSON array
  -q       print only their PIDs, for zelk tray -q | xargs kill
  -a       also list the trays this machine follows but isn't running now

Inside wendle, zelk tray shows that wendle's own tray instead.
)";

// The UTF-8 length of a character at the start of `s` that could reorder
// or break the line it is shown in: the bidirectional controls (U+061C,
// U+200E-F, U+202A-E, U+2066-9) and the line and paragraph separators
// (U+2028-9); 0 for anything else.
size_t LayoutControl(std::string_view s) {
  // at() reads 0 past the end, a byte no check accepts, so a cut-off sequence yields 0.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (at(0) == 0xd8 && at(1) == 0x9c) return 2;
  if (at(0) != 0xe2) return 0;
  // U+200E encodes as e2 80 8e and U+202E as e2 80 ae, so both ranges share the prefix e2 80;
  // U+2066-9 sit under e2 81.
  if (at(1) == 0x80 && ((at(2) >= 0x8e && at(2) <= 0x8f) || (at(2) >= 0xa8 && at(2) <= 0xae))) return 3;
  if (at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9) return 3;
  return 0;
}

// Drops escape sequences (CSI, OSC and the two-byte ones), control
// characters (C1 included), bidirectional controls and line separators.
std::string Clean(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      if (i + 1 >= s.size()) break;
      char k = s[i + 1];
      i += 1;
      // CSI: bytes are skipped up to the final byte in 0x40-0x7e, which ++i then skips too. A
      // cut-off sequence runs to the end of the text.
      if (k == '[') {
        while (i + 1 < s.size() && !(s[i + 1] >= 0x40 && s[i + 1] <= 0x7e)) ++i;
        ++i;
      } else if (k == ']' || k == 'P' || k == '_' || k == '^') {
        while (i + 1 < s.size() && s[i + 1] != '\a' && !(s[i + 1] == 0x1b && i + 2 < s.size() && s[i + 2] == '\\')) ++i;
        if (i + 1 < s.size()) i += s[i + 1] == '\a' ? 1 : 2;
      }
      continue;
    }
    // Tab and line breaks become a space, so a value stays on one table row.
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    if (size_t n = LayoutControl(s.substr(i)); n > 0) {
      // n - 1 because the loop's ++i steps over the last byte.
      i += n - 1;
      continue;
    }
    // UTF-8 C1 controls: U+0080..U+009F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string PidCell(std::int64_t pid) { return pid > 0 ? std::to_string(pid) : "-"; }
std::string Or(std::string_view s) { return s.empty() ? "-" : std::string(s); }

std::string DeviceCell(const std::string& d) {
  if (d.empty()) return "-";
  if (d.size() > 12) return d.substr(0, 4) + "…" + d.substr(d.size() - 4);
  return d;
}

// A time the process never wrote (or a row made up here) is the zero time:
// not a moment to count from.
std::optional<ctl::Time> TimeOf(const std::optional<ctl::Time>& t) {
  if (!t || *t == ctl::Time{}) return std::nullopt;
  return *t;
}

// The row's document; a time never set reads as the zero time, not as the
// clock's epoch, so that nobody takes it for a moment in 1970.
std::string RowJSON(const ctl::Status& row) {
  std::string text = ctl::EncodeStatus(row);
  static const std::string kEpoch = base::FormatRFC3339Nano(ctl::Time{});
  // Only started and since are patched, each at its first match in the encoded text.
  for (auto [key, t] : {std::pair{"started", row.started}, std::pair{"since", row.since}}) {
    if (t != ctl::Time{}) continue;
    std::string member = fmt::format("\"{}\":\"{}\"", key, kEpoch);
    // Member names are written by the encoder, never inside a string
    // value, where every quote is escaped.
    if (size_t at = text.find(member); at != std::string::npos) {
      text.replace(at, member.size(), fmt::format("\"{}\":\"0001-01-01T00:00:00Z\"", key));
    }
  }
  return text;
}

}  // namespace

base::Result<std::vector<ctl::Entry>> DefaultList() { return loop::BlockOn(ctl::List(base::Context::Background())); }

// The bool says whether a socket was removed; RunTrayWith reports a removal only when it is true.
base::Result<bool> DefaultWipe(const std::string& path) { return loop::BlockOn(ctl::Wipe(path)); }

std::string Scrub(std::string_view text) {
  std::string cleaned = Clean(text);
  std::string collapsed;
  bool space = false;
  for (char c : cleaned) {
    // Runs of spaces become one space. Leading and trailing runs vanish, since a space is written
    // only before a later character: "  a \t b  " gives "a b".
    if (c == ' ' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  static const re2::RE2 joinURL(R"((?i)\bhttps?://[^\s"'<>]*/join/[A-Za-z0-9._~%+-]+)");
  re2::RE2::GlobalReplace(&collapsed, joinURL, "<join-url>");
  return collapsed;
}

void ScrubRow(ctl::Status& row) {
  // Every text field and each offer is scrubbed; pid and times are left as they are.
  for (std::string* s :
       {&row.mode, &row.version, &row.wendle, &row.origin, &row.hub, &row.device, &row.state, &row.code, &row.error}) {
    *s = Scrub(*s);
  }
  for (auto& o : row.offers) o = Scrub(o);
}

std::string HostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::string(url);
  std::string_view s = url.substr(0, scheme);
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Everything up to the last "@" (user info) is dropped, so it is not shown.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return std::string(url);
  std::string scheme_lower;
  for (char c : s) scheme_lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    if ((port == "443" && scheme_lower == "https") || (port == "80" && scheme_lower == "http")) {
      rest = rest.substr(0, colon);
    }
  }
  return std::string(rest);
}

std::string WendleName(const ctl::Status& row) {
  if (!row.wendle.empty()) return row.wendle;
  if (!row.origin.empty()) return HostOf(row.origin);
  if (!row.hub.empty()) return "(" + HostOf(row.hub) + ")";
  return "-";
}

std::string Compact(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Under a minute is rounded to the nearest second (500 ms is added first), so 59.6 s shows as
  // 60s. Longer spans are truncated: 90 minutes shows as 1h and 50 hours as 2d.
  if (d < minutes(1)) return fmt::format("{}s", duration_cast<seconds>(d + milliseconds(500)).count());
  if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d >= hours(24)) return fmt::format("{}d", duration_cast<hours>(d).count() / 24);
  return fmt::format("{}h", duration_cast<hours>(d).count());
}

std::string StateText(std::chrono::system_clock::time_point now, const ctl::Status& row) {
  if (row.state == "connected") {
    auto since = TimeOf(row.since);
    // An unset since reads as 0s, not as the time since the zero time.
    return "connected " + Compact(since ? now - *since : std::chrono::nanoseconds(0));
  }
  if (row.state == "reconnecting") {
    auto at = TimeOf(row.retryAt);
    std::chrono::nanoseconds left(0);
    if (at && *at > now) left = *at - now;
    return fmt::format("reconnecting (#{}, {})", row.attempt, Compact(left));
  }
  if (row.state == "stopped" && !row.code.empty()) return "stopped (" + row.code + ")";
  return Or(row.state);
}

int RunTrayWith(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const TrayDeps& deps) {
  flag::FlagSet fs("tray");  // its own messages are discarded
  bool asJSON = false, quiet = false, all = false;
  fs.BoolVar(&asJSON, "json", false, "");
  fs.BoolVar(&quiet, "q", false, "");
  fs.BoolVar(&all, "a", false, "");
  // Help goes to out with status 0; any other parse error goes to err with the usage and status 2.
  if (auto e = fs.Parse(args)) {
    if (base::Is(e, flag::ErrHelp)) {
      out << kTrayUsage;
      return 0;
    }
    err << fmt::format("zelk tray: {}\n\n{}", e, kTrayUsage);
    return 2;
  }
  if (!fs.Args().empty()) {
    err << fmt::format("zelk tray: unexpected argument {}\n\n{}", base::Quote(fs.Args()[0]), kTrayUsage);
    return 2;
  }
  if (quiet && asJSON) {
    err << fmt::format("zelk tray: -q and --json don't go together\n\n{}", kTrayUsage);
    return 2;
  }

  auto entries = deps.list();
  if (!entries.ok()) {
    err << fmt::format("zelk tray: {}\n", entries.error());
    return 1;
  }
  std::vector<ctl::Status> rows;
  // Process ids that answered on their own socket as themselves: only those
  // are safe to hand to kill. A socket left by a dead process may carry an
  // id the system has since given to another program.
  std::vector<std::int64_t> answered;
  for (const auto& e : *entries) {
    if (e.status) {
      rows.push_back(*e.status);
      if (e.pid > 0 && e.status->pid == e.pid) answered.push_back(e.pid);
      continue;
    }
    if (base::Is(e.err, ctl::ErrStale)) {
      auto removed = deps.wipe(e.path);
      // A failed or empty wipe prints nothing, and either way the stale entry gets no row.
      if (removed.ok() && *removed) err << fmt::format("zelk tray: removed the stale socket of PID {}\n", e.pid);
      continue;
    }
    // Any other failure still gets a row, so the socket's PID and error are shown.
    ctl::Status row;
    row.pid = e.pid;
    row.state = "not answering";
    row.error = e.err.Text();
    rows.push_back(std::move(row));
  }

  if (quiet) {
    // -q returns before -a and before scrubbing: it prints only answered PIDs, never not-answering
    // or known-tray rows.
    for (auto pid : answered) out << pid << "\n";
    return 0;
  }
  if (all) {
    for (auto& k : deps.knownTrays(rows)) rows.push_back(std::move(k));
  }
  // Scrubbing after the known trays are added covers their fields too.
  for (auto& r : rows) ScrubRow(r);

  if (asJSON) {
    // An empty list prints "[]" with status 0, while the table form below reports an empty list on
    // err.
    std::string text = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) text += ",";
      text += RowJSON(rows[i]);
    }
    out << text << "]\n";
    return 0;
  }
  if (rows.empty()) {
    err << "zelk tray: no zelk on this machine holds a link\n";
    return 0;
  }
  // Taken once from deps.clock, so every row's durations count from the same moment.
  auto now = loop::Wall(deps.clock);
  std::string table;
  base::TableWriter tw(table);
  tw.Write("PID\tMODE\tWENDLE\tDEVICE\tSTATE\tOFFERS\n");
  for (const auto& r : rows) {
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", PidCell(r.pid), Or(r.mode), WendleName(r), DeviceCell(r.device),
                         StateText(now, r), r.offers.empty() ? "-" : fmt::format("{}", fmt::join(r.offers, ","))));
  }
  tw.Flush();
  out << table;
  return 0;
}

std::vector<ctl::Status> DefaultKnownTrays(const std::vector<ctl::Status>& rows) {
  // Hubs of running follow rows start as seen, so a tray already listed is not added again as not
  // running.
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (r.mode == "follow") seen.insert(r.hub);
  }
  std::vector<ctl::Status> out;
  auto add = [&](const std::string& hub, std::string wendle, std::string device) {
    // insert fails for a hub already present, which also drops duplicates between the two stores.
    // Certs are read first, so their leader and fingerprint win over a bare hub from the join
    // state.
    if (!seen.insert(hub).second) return;
    ctl::Status row;
    row.mode = "follow";
    row.state = "not running";
    row.hub = hub;
    row.wendle = std::move(wendle);
    row.device = std::move(device);
    out.push_back(std::move(row));
  };
  // A store that cannot be opened is skipped without a message.
  if (auto certs = signal::tray::Certs::OpenDefault(); certs.ok()) {
    for (auto& k : (*certs)->Known()) add(k.Origin, k.Leader, k.Fingerprint);
  }
  if (auto state = signal::tray::JoinState::OpenDefault(); state.ok()) {
    for (auto& hub : (*state)->Hubs()) add(hub, "", "");
  }
  return out;
}

int RunTray(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunTrayWith(args, out, err, TrayDeps{});
}

}  // namespace zelk::cmd
