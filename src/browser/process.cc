#include "browser/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "browser/tables.h"
#include "dirs/dirs.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "loop/slow_reads.h"
#include "proc/owner.h"

namespace zelk::browser {
namespace {

using internal::Cat;

constexpr std::size_t kMaxCommandLine = 1 << 20;
// How long one process's command line is waited for.
constexpr std::chrono::milliseconds kCommandLineLimit{500};
// The flag with which a Chromium-family browser marks each process it
// starts for itself (renderer, GPU, utility, zygote): they copy the
// browser's debugging-port and user-data flags, but are not the browser.
constexpr std::string_view kChildTypeFlag = "--type";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return LowerText(a) == LowerText(b); }

bool StartsWithQuote(std::string_view s) {
  if (s.empty()) return false;
  for (const std::string& q : Cat().discovery.process.valueQuotes) {
    if (!q.empty() && s.substr(0, q.size()) == q) return true;
  }
  return false;
}

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Invalid UTF-8 becomes U+FFFD: one process with a stray byte in its
// arguments must not make the whole table undecodable.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = json::ValidRuneLength(s);
    if (n == 0) {
      json::AppendRune(out, json::kReplacementRune);
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Whether the parser would take a quote of `arg` as the start of a quoted
// value: one that starts it or follows a "=".
bool OpensQuote(std::string_view arg) {
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (IsQuote(arg[i]) && (i == 0 || arg[i - 1] == '=')) return true;
  }
  return false;
}

}  // namespace

// Each argument must read back as one token, and a token only from an
// argument: the parser takes a quote at the start of a token or right after
// "=" to run to the next of the same quote, and otherwise splits at blanks.
// So an argument is written as it is only when it holds no blank and no
// quote the parser would open; else its value (after "-flag=") is quoted
// with a quote it does not hold. A value that holds both has its double
// quotes written as single ones and is put in double quotes: its text is not
// read back exactly (a folder named so is looked at in vain, as one whose
// port file cannot be read), but it stays one token, and no " --type="
// inside it makes a browser one of its own child processes. An unquoted
// value runs to a blank that "--" follows, so a value is quoted too when the
// next argument does not start with "--" (a URL after the user-data folder):
// "--user-data-dir=/p about:blank" would read as the folder "/p
// about:blank". Bare flags and digits (a port) read back alone anyway. A
// process that rewrote its title (Chromium's child processes do) leaves its
// whole command line, blanks and all, in one argument: that one is a line of
// words already and is taken as it is.
std::string joinCommandLine(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  if (raw.find('\0') == std::string_view::npos) return std::string(Trim(raw));
  std::vector<std::string_view> args;
  for (std::size_t i = 0; i <= raw.size();) {
    std::size_t end = raw.find('\0', i);
    if (end == std::string_view::npos) end = raw.size();
    if (end > i) args.push_back(raw.substr(i, end - i));
    i = end + 1;
  }
  std::string out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view arg = args[k];
    if (!out.empty()) out += ' ';
    const bool blanks = std::any_of(arg.begin(), arg.end(), IsSpace);
    const bool opens = OpensQuote(arg);
    std::string_view head;
    const std::size_t eq = arg.find('=');
    if (arg.starts_with("-") && eq != std::string_view::npos && (arg.starts_with("--") || blanks || opens)) {
      head = arg.substr(0, eq + 1);
    } else if (arg.starts_with("-") && !blanks && !opens) {
      out.append(arg);  // a bare flag
      continue;
    }
    std::string_view value = arg.substr(head.size());
    const bool digits =
        !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool runsOn = k + 1 < args.size() && !args[k + 1].starts_with("--");
    if (!blanks && !opens && (digits || !runsOn || value.empty())) {
      out.append(arg);
      continue;
    }
    const bool doubles = value.find('"') != std::string_view::npos;
    const bool singles = value.find('\'') != std::string_view::npos;
    const char q = doubles && !singles ? '\'' : '"';
    out.append(head);
    out += q;
    for (char c : value) out += c == q ? '\'' : c;
    out += q;
  }
  return out;
}

namespace {

std::vector<pid_t> ProcPids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    std::optional<std::int64_t> v = ParseDecimal(e->d_name);
    if (v && *v > 0 && e->d_name[0] != '+' && *v <= INT32_MAX) pids.push_back(static_cast<pid_t>(*v));
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The state letter and parent id from /proc/<pid>/stat; the command name
// in parentheses may itself hold ")" and blanks, so the fields are read
// after the last ")".
struct Stat {
  char state = 0;
  pid_t ppid = 0;
  std::string start;  // in clock ticks since boot, as written
};

std::optional<Stat> ReadStat(pid_t pid) {
  base::Result<std::string> text = dirs::ReadSmall("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> f = Fields(std::string_view(*text).substr(close + 1));
  if (f.size() < 2 || f[0].size() != 1) return std::nullopt;
  Stat st;
  st.state = f[0][0];
  st.ppid = static_cast<pid_t>(ParseDecimal(f[1]).value_or(0));
  if (f.size() > 19) st.start = std::string(f[19]);
  return st;
}

std::string BaseName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The command line of the process named by a key "<pid>:<start time>",
// read in turn: a table reads hundreds of them, of which a few may hang.
const loop::ReadKind<std::optional<std::string>>& CommandLines() {
  static const auto* kind = new loop::ReadKind<std::optional<std::string>>(
      [](const std::string& key) {
        return processCommandLine(static_cast<std::uint32_t>(ParseDecimal(key.substr(0, key.find(':'))).value_or(0)));
      },
      kCommandLineLimit);
  return *kind;
}

}  // namespace

loop::Account ProcessAccount(pid_t pid) {
  if (std::optional<uid_t> uid = proc::RealUid(pid)) return loop::Account::Uid(*uid);
  return loop::Account::Unknown();
}

base::Result<std::string> processTable(const base::Context& ctx) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::Wrap(base::FromErrno(errno), "the process table");
  ::closedir(d);
  // A process's command line is read through its memory map, whose lock
  // the process itself may hold for good: each is read away from the
  // caller's worker, at most kCommandLineLimit, charged to the account that
  // started the process, and one still out is not asked again. The key
  // holds the start time: a reused id is another process.
  std::vector<pid_t> pids;
  std::vector<loop::ReadRequest<>> keys;
  for (pid_t pid : ProcPids()) {
    std::optional<Stat> st = ReadStat(pid);
    if (!st) continue;  // gone
    pids.push_back(pid);
    keys.push_back({std::to_string(pid) + ":" + st->start, ProcessAccount(pid)});
  }
  std::vector<loop::ReadAnswer<std::optional<std::string>>> lines =
      loop::SharedSlowReads().Run(ctx, CommandLines(), keys);
  if (ctx.Done()) return base::Wrap(ctx.Err(), "the process table");
  json::ArrayWriter rows(json::Html::kKeep);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const auto& line = lines[i];
    json::ObjectWriter row(json::Html::kKeep);
    row.Field("ProcessId", static_cast<std::uint32_t>(pids[i]));
    if (line.value && *line.value) {
      row.Field("CommandLine", **line.value);
    } else {
      row.FieldNull("CommandLine");
    }
    // Not read, for whatever reason (stuck, or its account's reads are):
    // nothing can be known of it, and only this row says so.
    if (line.outcome != loop::ReadOutcome::kAnswered) row.Field("Unread", true);
    rows.Add(row);
  }
  if (rows.empty()) return base::Error::New("the process table is empty");
  return rows.Text();
}

base::Result<std::string> nativeProcessTable() { return processTable(base::Context::Background()); }

std::optional<std::string> processCommandLine(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  base::Result<std::string> raw = dirs::ReadSmall("/proc/" + std::to_string(pid) + "/cmdline", kMaxCommandLine);
  if (!raw) return std::nullopt;
  std::string joined = ValidUTF8(joinCommandLine(*raw));
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::vector<procHit> parseProcessTable(std::string_view table, bool cim, std::int64_t ownPid) {
  return cim ? parseCIM(table, ownPid) : parsePS(table, ownPid);
}

std::int64_t jsonInt(const json::Value& v) {
  if (v.IsString()) return ParseDecimal(v.GetString()).value_or(-1);
  if (!v.IsNumber()) return -1;
  if (std::optional<std::int64_t> n = v.Int64()) return *n >= 0 ? *n : -1;
  if (v.Uint64()) return -1;  // whole, but above the int64 range
  // A fraction or an exponent ("1e3", "12.0"): whole values still count.
  std::optional<double> d = v.Float64();
  if (!d || *d < 0 || *d >= 9.2e18 || *d != static_cast<double>(static_cast<std::int64_t>(*d))) return -1;
  return static_cast<std::int64_t>(*d);
}

std::vector<procHit> parseCIM(std::string_view table, std::int64_t ownPid) {
  std::vector<procHit> hits;
  table = Trim(table);
  if (table.empty()) return hits;
  base::Result<json::Value> doc = json::ParseValue(table, {.allowDuplicateKeys = true});
  if (!doc.ok()) return hits;
  std::vector<const json::Value*> rows;
  if (table.front() == '{') {
    rows.push_back(&*doc);
  } else if (doc->IsArray()) {
    for (const json::Value& v : doc->Items()) rows.push_back(&v);
  }
  for (const json::Value* row : rows) {
    if (!row->IsObject()) continue;
    const json::Value* id = row->Find("ProcessId");
    const json::Value* cmd = row->Find("CommandLine");
    if (id == nullptr || cmd == nullptr || !cmd->IsString()) continue;
    std::int64_t pid = jsonInt(*id);
    if (pid <= 0 || pid == ownPid) continue;
    if (std::optional<procHit> h = argvHit(pid, cmd->GetString())) hits.push_back(std::move(*h));
  }
  return hits;
}

std::vector<std::int64_t> unreadProcesses(std::string_view table, std::int64_t ownPid) {
  std::vector<std::int64_t> out;
  table = Trim(table);
  // Most tables have none: they are not decoded twice.
  if (table.find("\"Unread\"") == std::string_view::npos) return out;
  base::Result<json::Value> doc = json::ParseValue(table, {.allowDuplicateKeys = true});
  if (!doc.ok() || !doc->IsArray()) return out;
  for (const json::Value& row : doc->Items()) {
    if (!row.IsObject()) continue;
    const json::Value* id = row.Find("ProcessId");
    const json::Value* unread = row.Find("Unread");
    if (id == nullptr || unread == nullptr || !unread->IsBool() || !unread->GetBool()) continue;
    std::int64_t pid = jsonInt(*id);
    if (pid > 0 && pid != ownPid) out.push_back(pid);
  }
  return out;
}

std::vector<procHit> parsePS(std::string_view table, std::int64_t ownPid) {
  std::vector<procHit> hits;
  std::size_t i = 0;
  while (i < table.size()) {
    std::size_t end = table.find('\n', i);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = Trim(table.substr(i, end - i));
    i = end + 1;
    std::size_t sp = 0;
    while (sp < line.size() && !IsSpace(line[sp])) ++sp;
    if (sp == line.size()) continue;
    std::optional<std::int64_t> pid = ParseDecimal(line.substr(0, sp));
    if (!pid || *pid <= 0 || *pid == ownPid) continue;
    if (std::optional<procHit> h = argvHit(*pid, Trim(line.substr(sp)))) hits.push_back(std::move(*h));
  }
  return hits;
}

std::optional<procHit> argvHit(std::int64_t pid, std::string_view cmdline) {
  if (isWrapper(cmdline) || isBrowserChild(cmdline)) return std::nullopt;
  std::string exe = displayExecutable(cmdline);
  if (exe.empty()) return std::nullopt;
  std::optional<int> port = debuggingPort(cmdline);
  if (!port) return std::nullopt;
  procHit h;
  h.pid = pid;
  h.port = *port;
  h.dir = flagValue(cmdline, Cat().discovery.process.userDataDirFlag);
  h.exe = std::move(exe);
  h.headless = hasFlag(cmdline, "--headless");
  return h;
}

std::optional<std::string_view> portDigits(std::string_view rest) {
  if (!rest.empty() && rest.front() == '=') {
    rest.remove_prefix(1);
  } else if (!rest.empty() && IsSpace(rest.front())) {
    rest = TrimLeft(rest);
  } else {
    return std::nullopt;
  }
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  return rest.substr(0, n);
}

std::optional<int> debuggingPort(std::string_view cmdline) {
  const std::string& flag = Cat().discovery.process.portFlag;
  if (flag.empty()) return std::nullopt;
  std::size_t from = 0;
  for (;;) {
    std::size_t i = cmdline.find(flag, from);
    if (i == std::string_view::npos) return std::nullopt;
    std::optional<std::string_view> digits = portDigits(cmdline.substr(i + flag.size()));
    if (!digits) {
      from = i + 1;
      continue;
    }
    std::optional<std::int64_t> v = ParseDecimal(*digits);
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<int>(*v);
  }
}

std::string flagValue(std::string_view cmdline, std::string_view flag) {
  if (flag.empty()) return {};
  std::size_t from = 0;
  for (;;) {
    std::size_t i = cmdline.find(flag, from);
    if (i == std::string_view::npos) return {};
    from = i + 1;
    if (i > 0 && !IsSpace(cmdline[i - 1])) continue;
    std::string_view rest = cmdline.substr(i + flag.size());
    if (rest.empty()) continue;
    if (rest.front() == '=') return takeValue(rest.substr(1));
    if (IsSpace(rest.front())) {
      rest = TrimLeft(rest);
      return rest.empty() ? std::string() : takeValue(rest);
    }
  }
}

std::string takeValue(std::string_view v) {
  if (StartsWithQuote(v)) return quotedToken(v);
  const std::string& stop = Cat().discovery.process.valueStop;
  if (!stop.empty() && v.starts_with(stop)) return {};
  std::size_t end = v.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!IsSpace(v[i])) continue;
    std::size_t j = i;
    while (j < v.size() && IsSpace(v[j])) ++j;
    if (v.substr(j).starts_with("--")) {
      end = i;
      break;
    }
    i = j - 1;
  }
  v = v.substr(0, end);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  return std::string(v);
}

bool hasFlag(std::string_view cmdline, std::string_view flag) {
  for (std::string_view f : Fields(cmdline)) {
    if (f == flag || (f.starts_with(flag) && f.size() > flag.size() && f[flag.size()] == '=')) return true;
  }
  return false;
}

std::string quotedToken(std::string_view s) {
  if (s.empty()) return {};
  const char q = s.front();
  std::size_t end = s.find(q, 1);
  return std::string(s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
}

std::string headExecutable(std::string_view cmdline) {
  cmdline = Trim(cmdline);
  if (cmdline.empty()) return {};
  if (cmdline.front() == '"' || cmdline.front() == '\'') return quotedToken(cmdline);
  return std::string(Fields(cmdline).front());
}

std::string displayExecutable(std::string_view cmdline) {
  cmdline = Trim(cmdline);
  if (cmdline.empty()) return {};
  if (cmdline.front() == '"' || cmdline.front() == '\'') {
    if (std::string t = quotedToken(cmdline); !t.empty()) return t;
  }
  std::string out;
  for (std::string_view f : Fields(cmdline)) {
    if (f.front() == '-') break;
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  return out;
}

bool isWrapper(std::string_view cmdline) {
  std::string head = headExecutable(cmdline);
  if (head.empty()) return false;
  std::string name = LowerText(BaseName(head));
  for (const std::string& suffix : Cat().discovery.process.wrapperSuffixes) {
    if (!suffix.empty() && name.size() >= suffix.size() && name.ends_with(LowerText(suffix))) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  for (const std::string& w : Cat().discovery.process.wrappers) {
    if (EqualFold(name, w)) return true;
  }
  return false;
}

bool isBrowserChild(std::string_view cmdline) {
  // Token by token as joinCommandLine writes them, so that a quoted value holding
  // " --type=" (a folder name) does not hide the browser itself.
  std::size_t i = 0;
  while (i < cmdline.size()) {
    while (i < cmdline.size() && IsSpace(cmdline[i])) ++i;
    const std::size_t start = i;
    while (i < cmdline.size() && !IsSpace(cmdline[i])) {
      const char c = cmdline[i];
      if ((c == '"' || c == '\'') && (i == start || cmdline[i - 1] == '=')) {
        std::size_t close = cmdline.find(c, i + 1);
        i = close == std::string_view::npos ? cmdline.size() : close + 1;
        continue;
      }
      ++i;
    }
    std::string_view token = cmdline.substr(start, i - start);
    if (token.starts_with(kChildTypeFlag) && token.size() > kChildTypeFlag.size() &&
        token[kChildTypeFlag.size()] == '=') {
      return true;
    }
  }
  return false;
}

bool underLegacyProfiles(std::string_view dir) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= dir.size()) {
    std::size_t end = dir.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = dir.size();
    if (end > i) parts.push_back(LowerText(dir.substr(i, end - i)));
    i = end + 1;
  }
  const catalog::Strings& root = Cat().profiles.legacyRoot;
  if (root.empty() || root.size() > parts.size()) return false;
  for (std::size_t start = 0; start + root.size() <= parts.size(); ++start) {
    bool all = true;
    for (std::size_t k = 0; k < root.size() && all; ++k) all = parts[start + k] == LowerText(root[k]);
    if (all) return true;
  }
  return false;
}

pid_t findProcess(const base::Context& ctx, std::string_view exePath) {
  const std::string image = BaseName(exePath);
  if (image.empty()) return 0;
  for (pid_t pid : ProcPids()) {
    if (ctx.Done()) return 0;
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view path(target, static_cast<std::size_t>(n));
    // A replaced executable reads "<path> (deleted)"; it is still the one running.
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    if (BaseName(path) == image && pidAlive(pid)) return pid;
  }
  return 0;
}

bool pidAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::optional<Stat> st = ReadStat(pid);
  return st && st->state != 'Z' && st->state != 'X' && st->state != 'x';
}

void signalTree(pid_t first, pid_t second, bool force) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : ProcPids()) {
    if (std::optional<Stat> st = ReadStat(pid)) children.emplace(st->ppid, pid);
  }
  const int sig = force ? SIGKILL : SIGTERM;
  for (pid_t root : {first, second}) {
    if (root <= 0) continue;
    std::vector<pid_t> tree{root};
    std::set<pid_t> seen{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
      auto [lo, hi] = children.equal_range(tree[i]);
      for (auto it = lo; it != hi; ++it) {
        if (seen.insert(it->second).second) tree.push_back(it->second);
      }
    }
    for (pid_t p : tree) ::kill(p, sig);
  }
}

}  // namespace zelk::browser
