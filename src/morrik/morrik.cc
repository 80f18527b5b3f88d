/*
 * Runs the morrik companion and turns its output into an Outcome. The child's output bytes go to
 * OutputReader, whose ValueSplitter cuts the stream into whole JSON values. Each value is parsed
 * with kValueOptions and folded in by applyValue: arrays become item rows, progress events go to
 * the callback, objects with credentials become a Lease, and other objects fill Result fields,
 * with later values overwriting earlier ones. Run adds a deadline and maps the child's exit to
 * Died or TimedOut, and LeaseCall then rejects any lease without a parseable expiry or with empty
 * credentials. Find chains Candidates, Runnable and ProbeVersion to pick the first companion at
 * kSince or later.
 */
#include "morrik/morrik.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/text.h"
#include "dirs/dirs.h"
#include "json/parse.h"
#include "loop/wait.h"
#include "proc/child.h"

// The process environment, which ChildEnv walks up to its null entry.
extern char** environ;

namespace zelk::morrik {
namespace {

using namespace std::chrono_literals;

// The longest text that str and scalar keep; a text of 1025 bytes already counts as missing.
constexpr size_t kMaxText = 1024;
// The most entries a text list may have; a 65th entry makes strs fail outright rather than
// truncate the list.
constexpr size_t kMaxList = 64;
// Unlike kMaxList, this cap truncates: rows keeps the first 1024 rows and silently drops the rest.
constexpr size_t kMaxRows = 1024;
// Used when Call.Timeout is zero or negative, as in a default-built Call.
constexpr auto kDefaultTimeout = 60s;
// The limit on each candidate's --version run during Find.
constexpr auto kFindProbe = 5s;

// The names allowed in an item row; rows drops every other key. std::less<> lets contains take a
// string_view without building a string.
const std::set<std::string, std::less<>>& itemKeys() {
  static const auto* keys = new std::set<std::string, std::less<>>{
      "provider", "name", "source", "requires", "cli", "user", "scopes", "expires_at", "env", "id"};
  return *keys;
}

// A text of at most 1024 bytes; longer ones count as missing.
std::optional<std::string> str(const json::Value* v) {
  if (!v || !v->IsString() || v->GetString().size() > kMaxText) return std::nullopt;
  return v->GetString();
}

// A list of up to 64 texts. A single non-text or over-long element fails the whole list, so
// ["a",5] yields nullopt rather than ["a"].
std::optional<std::vector<std::string>> strs(const json::Value* v) {
  if (!v || !v->IsArray() || v->Items().size() > kMaxList) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->Items()) {
    auto s = str(&e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// Normalizes one row value. Booleans pass, strings must be 1 to 1024 bytes, and text lists are
// rebuilt. Numbers, objects and nulls yield nullopt, so the key is left out of the row.
std::optional<json::Value> scalar(const json::Value& v) {
  if (v.IsBool()) return json::Value::Bool(v.GetBool());
  if (v.IsString()) {
    const std::string& s = v.GetString();
    // Unlike str, this also rejects the empty text, so "source":"" vanishes from a row.
    if (s.empty() || s.size() > kMaxText) return std::nullopt;
    return json::Value::String(s);
  }
  if (auto list = strs(&v)) {
    auto a = json::Value::Array();
    for (auto& s : *list) a.Push(json::Value::String(std::move(s)));
    return a;
  }
  return std::nullopt;
}

// Turns an array of objects into at most kMaxRows filtered rows. A single non-object element
// empties the whole result, so [{"id":"a"},3] gives []; a non-array also gives [].
std::vector<json::Value> rows(const json::Value& v) {
  std::vector<json::Value> out;
  if (!v.IsArray()) return out;
  // This first pass checks every element before any row is built, so the all-or-nothing rule also
  // covers elements past the 1024th.
  for (const auto& e : v.Items()) {
    if (!e.IsObject()) return {};
  }
  for (const auto& e : v.Items()) {
    if (out.size() == kMaxRows) break;
    auto row = json::Value::Object();
    // The known names in source order, each with its last value.
    std::vector<std::pair<std::string_view, const json::Value*>> known;
    for (const json::Member& m : e.Members()) {
      if (!itemKeys().contains(std::string_view(m.key))) continue;
      // A linear search suffices, because known holds at most the ten names of itemKeys.
      auto at = std::find_if(known.begin(), known.end(), [&m](const auto& k) { return k.first == m.key; });
      if (at == known.end()) {
        known.emplace_back(m.key, &m.value);
      } else {
        at->second = &m.value;
      }
    }
    // Keys whose value scalar rejects are left out, so {"id":7,"name":"n"} becomes {"name":"n"}.
    for (const auto& [key, value] : known) {
      if (auto s = scalar(*value)) row.Set(key, std::move(*s));
    }
    // An object with no kept key still adds an empty row.
    out.push_back(std::move(row));
  }
  return out;
}

// The object as a Lease, the way a typed decoder reads it: wrong types fail,
// unknown keys and nulls are ignored.
std::optional<Lease> leaseOf(const json::Value& o) {
  Lease l;
  // A missing or null credentials leaves the map empty; LeaseCall later refuses such a lease.
  if (const auto* c = o.Find("credentials"); c && !c->IsNull()) {
    if (!c->IsObject()) return std::nullopt;
    // A name given twice counts once, with its last value.
    std::map<std::string_view, const json::Value*> last;
    for (const json::Member& m : c->Members()) last[m.key] = &m.value;
    // A single non-string credential value fails the whole lease, not just that entry.
    for (const auto& [name, value] : last) {
      if (!value->IsString()) return std::nullopt;
      l.Credentials[std::string(name)] = value->GetString();
    }
  }
  // Both fields share one loop. A missing or null value leaves the field empty, and a non-string
  // fails the lease, so "lease_id":5 gives nullopt.
  for (auto [key, field] : {std::pair{"expires_at", &l.ExpiresAt}, std::pair{"lease_id", &l.LeaseID}}) {
    const auto* v = o.Find(key);
    if (!v || v->IsNull()) continue;
    if (!v->IsString()) return std::nullopt;
    *field = v->GetString();
  }
  return l;
}

// Overwrites only with a valid non-empty text, so {"user":"a"} followed by {"user":""} or
// {"user":5} leaves "a".
void pick(std::string& into, const json::Value* v) {
  if (auto s = str(v); s && !s->empty()) into = std::move(*s);
}

// Folds one parsed value into out, with each branch returning once it has handled its kind. Later
// values overwrite fields set by earlier ones, one field at a time.
void applyValue(const json::Value& v, Outcome& out, const std::function<void(const std::string&)>& progress) {
  if (v.IsArray()) {
    // A bare array replaces Items entirely, and it clears them when any element is not an object.
    out.Result.Items = rows(v);
    return;
  }
  // Top-level strings, numbers, booleans and null parse without error but change nothing.
  if (!v.IsObject()) return;
  const json::Value& o = v;
  // A progress event only reports: none of its other keys reach the Result, and an empty or
  // missing message is not passed on.
  if (const auto* e = o.Find("event"); e && e->IsString() && e->GetString() == "progress") {
    auto m = str(o.Find("message"));
    if (m && !m->empty() && progress) progress(*m);
    return;
  }
  // The mere presence of credentials, even as null, routes the object to leaseOf. A malformed
  // lease is dropped and any earlier lease kept, and the object's other fields, expires_at
  // included, never reach Result.
  if (o.Find("credentials") != nullptr) {
    if (auto l = leaseOf(o)) out.Lease = std::move(*l);
    return;
  }
  Result& r = out.Result;
  // An items that is present but not an array clears the rows, as {"items":{}} does after an
  // earlier list.
  if (const auto* items = o.Find("items")) r.Items = rows(*items);
  pick(r.User, o.Find("user"));
  pick(r.ExpiresAt, o.Find("expires_at"));
  pick(r.Message, o.Find("message"));
  // An invalid list, such as 65 scopes, leaves the previous value in place rather than clearing
  // it.
  if (auto s = strs(o.Find("scopes"))) r.Scopes = std::move(*s);
  if (auto s = strs(o.Find("env"))) r.Env = std::move(*s);
  if (const auto* rv = o.Find("revoked"); rv && rv->IsBool()) r.Revoked = rv->GetBool();
}

// The companion's values are small records; deeper nesting is not its.
constexpr json::ParseOptions kValueOptions{.maxDepth = 32, .allowDuplicateKeys = true};

// Finds where each value of a stream of JSON values ends, byte by byte, so
// that each is parsed whole once its last byte is in. Only the structure is
// followed (strings, escapes, nesting); the parse finds any other fault.
class ValueSplitter {
 public:
  // Tells Write whether value() now holds a whole value and whether the current byte was consumed.
  enum class Step { kMore, kValue, kValueBefore };

  // Takes one byte. kValue: the byte ended a value, now in value();
  // kValueBefore: the value ended just before the byte, which is not taken
  // (feed it again after clearing).
  Step Feed(char c) {
    // Whitespace between values is skipped, and the first other byte picks the mode, so text_
    // never starts with whitespace.
    if (mode_ == Mode::kIdle) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return Step::kMore;
      text_.push_back(c);
      if (c == '{' || c == '[') {
        mode_ = Mode::kNested;
        depth_ = 1;
      } else if (c == '"') {
        mode_ = Mode::kString;
      } else {
        // Any other byte, whether a digit, a letter or stray punctuation, starts a bare scalar.
        // Its end is seen only at a delimiter or in Take.
        mode_ = Mode::kScalar;
      }
      return Step::kMore;
    }
    if (mode_ == Mode::kScalar) {
      // A scalar ends at whitespace or at any structural byte, and that byte belongs to what
      // follows. For example, in 12{ the brace ends the value 12 and is then fed again.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '[' || c == '}' || c == ']' || c == ',' ||
          c == ':' || c == '"') {
        return Step::kValueBefore;
      }
      text_.push_back(c);
      return Step::kMore;
    }
    // From here on, the byte is part of a string or a nested value, including the closing quote or
    // bracket.
    text_.push_back(c);
    // Two cases share this branch: inString_ marks a string inside a nested value, while kString
    // marks a top-level string that is itself the value.
    if (inString_ || mode_ == Mode::kString) {
      // After a backslash the next byte has no special meaning, so an escaped quote does not close
      // the string.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (mode_ == Mode::kString) return Step::kValue;
      }
      return Step::kMore;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      return Step::kValue;
    }
    return Step::kMore;
  }

  // A number or literal still open at the end of the stream.
  bool ScalarPending() const { return mode_ == Mode::kScalar; }
  const std::string& value() const { return text_; }
  // Resets every field. Write calls it after each value, whether or not the parse succeeded.
  void Clear() {
    text_.clear();
    mode_ = Mode::kIdle;
    depth_ = 0;
    inString_ = escaped_ = false;
  }

 private:
  enum class Mode { kIdle, kNested, kString, kScalar };
  Mode mode_ = Mode::kIdle;
  std::string text_;
  // The number of open brackets and braces in kNested mode; it stays zero in the other modes.
  std::size_t depth_ = 0;
  // True only inside a string nested within a kNested value.
  bool inString_ = false;
  bool escaped_ = false;
};

// Builds the outcome of a run whose output is not read: Exit 1 and either Died or TimedOut, never
// both. It is a fresh Outcome, so any lease already printed is left out.
Outcome diedAs(std::string provider, std::string message, bool timedOut = false) {
  Outcome o;
  o.Died = !timedOut;
  o.TimedOut = timedOut;
  o.Result.Exit = 1;
  o.Result.Provider = std::move(provider);
  o.Result.Message = std::move(message);
  return o;
}

}  // namespace

// ---- output ----

struct OutputReader::State {
  std::function<void(const std::string&)> progress;
  ValueSplitter splitter;
  Outcome out;
  // The bytes accepted so far, which never exceeds kLimit.
  size_t fed = 0;
  // Set by a parse failure, by the cut or by Take; once it is set, Write returns false at once.
  bool stopped = false;
};

OutputReader::OutputReader(std::function<void(const std::string&)> progress) : st_(std::make_unique<State>()) {
  st_->progress = std::move(progress);
}
OutputReader::~OutputReader() = default;

bool OutputReader::Write(std::string_view bytes) {
  State& s = *st_;
  if (s.stopped) return false;
  // Written as kLimit - fed so that no sum is formed. The last chunk is trimmed to fill exactly
  // kLimit: with fed at kLimit - 20 and 40 bytes arriving, only 20 are read.
  if (bytes.size() > kLimit - s.fed) {
    bytes = bytes.substr(0, kLimit - s.fed);
    s.stopped = true;  // after this chunk: the cut
  }
  s.fed += bytes.size();
  // The cut takes effect only after this chunk's bytes have been read.
  bool cut = s.stopped;
  s.stopped = false;
  for (std::size_t i = 0; i < bytes.size();) {
    ValueSplitter::Step step = s.splitter.Feed(bytes[i]);
    // On kValueBefore the byte is not consumed: i stays put, and the same byte starts the next
    // value after Clear.
    if (step != ValueSplitter::Step::kValueBefore) ++i;
    if (step == ValueSplitter::Step::kMore) continue;
    // Both kValue and kValueBefore mean that value() holds one whole value.
    base::Result<json::Value> v = json::ParseValue(s.splitter.value(), kValueOptions);
    s.splitter.Clear();
    // The first text that does not parse stops reading for good and drops the rest of the chunk;
    // values already applied stay.
    if (!v.ok()) {
      s.stopped = true;
      return false;
    }
    applyValue(*v, s.out, s.progress);
  }
  // Once the cut is reached, even a scalar still pending in the splitter is dropped, because Take
  // checks stopped.
  if (cut) s.stopped = true;
  return !s.stopped;
}

// Ends reading and moves the outcome out; any later Write returns false.
Outcome OutputReader::Take() {
  State& s = *st_;
  // A number at the very end is complete only now.
  if (!s.stopped && s.splitter.ScalarPending()) {
    base::Result<json::Value> v = json::ParseValue(s.splitter.value(), kValueOptions);
    if (v.ok()) applyValue(*v, s.out, s.progress);
  }
  s.stopped = true;
  return std::move(s.out);
}

// ---- runs ----

loop::Task<Outcome> Morrik::Run(base::Context ctx, std::string provider, Call call) const {
  // A zero or negative Timeout falls back to 60 seconds.
  auto timeout = call.Timeout > std::chrono::steady_clock::duration::zero()
                     ? call.Timeout
                     : std::chrono::steady_clock::duration(kDefaultTimeout);
  // The deadline is measured on Clock from now, so a test clock can pass it without real waiting.
  std::pair<base::Context, base::Canceler> limit = loop::WithDeadline(ctx, loop::Now(Clock) + timeout, Clock);
  // Shared with the sink, which captures it by value, and read again after the child exits.
  auto reader = std::make_shared<OutputReader>(call.Progress);
  std::function<void(std::string_view)> sink = [reader](std::string_view b) { reader->Write(b); };
  // The child sees this process's environment without its DOVRIN_LEASE_ entries, followed by
  // call.Env.
  std::vector<std::string> env = ChildEnv(call.Env);
  proc::Exit ex =
      co_await proc::RunChild(ctx, limit.first, Path, call.Args, std::move(env), call.Started, std::move(sink));
  // These checks run in order: failed start, deadline, then cancellation or an exit outside 0 to
  // 5, and each discards the output. Exit 3 is kept with the message read from the output, while
  // exit 6 becomes "morrik died".
  if (!ex.started) co_return diedAs(provider, "morrik couldn't start");
  if (ex.timedOut) co_return diedAs(provider, "morrik timed out", true);
  if (ex.canceled || ex.code < 0 || ex.code > 5) co_return diedAs(provider, "morrik died");
  // Exit and Provider never come from the output; they are set from the run here.
  Outcome o = reader->Take();
  o.Result.Exit = ex.code;
  o.Result.Provider = provider;
  co_return std::move(o);
}

loop::Task<Outcome> Morrik::LeaseCall(base::Context ctx, std::string provider, Call call) const {
  Outcome o = co_await Run(ctx, provider, std::move(call));
  // A failed run never carries a lease, even when one was printed before the failure.
  if (o.Died || o.TimedOut || o.Result.Exit != 0) {
    o.Lease.reset();
    co_return std::move(o);
  }
  // For example, "expires_at":"tomorrow", an empty credentials object or {"A":""} each make the
  // lease unusable.
  bool usable = o.Lease && !o.Lease->ExpiresAt.empty() && ParseTime(o.Lease->ExpiresAt) &&
                !o.Lease->Credentials.empty() &&
                std::all_of(o.Lease->Credentials.begin(), o.Lease->Credentials.end(),
                            [](const auto& kv) { return !kv.first.empty() && !kv.second.empty(); });
  if (!usable) {
    o.Lease.reset();
    // Exit becomes 1 even though the child itself exited 0.
    o.Result.Exit = 1;
    o.Result.Message = "morrik gave no lease with an expiry";
    co_return std::move(o);
  }
  Result& r = o.Result;
  // Result fields the output already set are kept; only empty ones are filled from the lease.
  if (r.ExpiresAt.empty()) r.ExpiresAt = o.Lease->ExpiresAt;
  if (r.Env.empty()) {
    for (const auto& kv : o.Lease->Credentials) r.Env.push_back(kv.first);  // a sorted map: names ascending
  }
  if (r.Message.empty()) r.Message = "leased " + provider;
  co_return std::move(o);
}

// Runs the file with the full environment, not ChildEnv, and keeps at most 65536 bytes of its
// output.
loop::Task<std::string> ProbeVersion(base::Context ctx, std::string path, std::chrono::steady_clock::duration timeout,
                                     proc::Options options, std::shared_ptr<loop::Clock> clock) {
  std::pair<base::Context, base::Canceler> limit = loop::WithDeadline(ctx, loop::Now(clock) + timeout, clock);
  auto text = std::make_shared<std::string>();
  std::vector<std::string> env = proc::Environ();
  std::vector<std::string> args(1, "--version");
  std::function<void(std::string_view)> sink = [text](std::string_view b) {
    // Appends only up to the cap; later bytes are dropped.
    if (text->size() < 65536) text->append(b.substr(0, 65536 - text->size()));
  };
  // An empty function, because no start callback is wanted.
  std::function<void()> started;
  proc::Exit ex = co_await proc::RunChild(ctx, limit.first, path, std::move(args), std::move(env), std::move(started),
                                          std::move(sink), options);
  // Any failure yields "", which Find treats as no version.
  if (!ex.started || ex.timedOut || ex.canceled || ex.code != 0) co_return "";
  co_return MatchVersion(*text);
}

// ---- checks ----

std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view s) {
  // date "T" time, fractional seconds optional, "Z" or a numeric offset.
  static const auto digits = [](std::string_view s, size_t at, size_t n) {
    // The bounds check makes a short string fail here instead of reading past its end.
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  // The size check guards every fixed index up to 19; the shortest accepted form,
  // 1970-01-01T00:00:00Z, is exactly 20 bytes.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' ||
      !digits(s, 17, 2)) {
    return std::nullopt;
  }
  auto num = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  int month = num(5), day = num(8), hour = num(11), minute = num(14), second = num(17);
  // Only field ranges are checked; a second of 60 is rejected.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::atoi(std::string(s.substr(0, 4)).c_str()) - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads tm as UTC, so the local time zone plays no part.
  auto t = std::chrono::system_clock::from_time_t(::timegm(&tm));
  std::chrono::nanoseconds frac{0};
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    if (j == i + 1) return std::nullopt;
    // Up to nine digits are kept and padded on the right to nanoseconds, so .5 becomes 500000000
    // ns; digits past the ninth are skipped.
    std::string digits9 = std::string(s.substr(i + 1, std::min<size_t>(j - i - 1, 9)));
    digits9.resize(9, '0');
    frac = std::chrono::nanoseconds(std::atoll(digits9.c_str()));
    i = j;
  }
  t += std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
  // The Z must be the last byte.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return t;
  if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' &&
      digits(s, i + 4, 2) && num(i + 1) <= 23 && num(i + 4) <= 59) {
    auto offset = std::chrono::hours(num(i + 1)) + std::chrono::minutes(num(i + 4));
    // A positive offset means local time is ahead of UTC, so it is subtracted: 01:00:01.5+01:00
    // gives 1.5 s after the epoch.
    return s[i] == '+' ? t - offset : t + offset;
  }
  return std::nullopt;
}

bool ValidProvider(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // Lowercase letters and digits, with a hyphen allowed anywhere but first, so "0-x" passes and
  // "-a" fails.
  auto ok = [](char c, bool first) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && c == '-'); };
  for (size_t i = 0; i < s.size(); i++) {
    if (!ok(s[i], i == 0)) return false;
  }
  return true;
}

bool ValidLeaseID(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::string MatchVersion(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto word = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  for (size_t i = 0; i < t.size(); i++) {
    // A start needs a digit not preceded by a word character, so in v0.6.0 the 0 after the v
    // cannot start a match.
    if (!digit(t[i]) || (i > 0 && word(t[i - 1]))) continue;
    // Three runs of digits joined by dots; a shorter tail is tried too, as a
    // backtracking match would.
    size_t j = i;
    int parts = 0;
    std::vector<size_t> ends;
    while (j < t.size()) {
      size_t k = j;
      while (k < t.size() && digit(t[k])) k++;
      if (k == j) break;
      parts++;
      if (parts == 3) {
        // \b after the third number: the next character is not a word character.
        for (size_t end = k; end > j; end--) {
          if (end == t.size() || !word(t[end])) return std::string(t.substr(i, end - i));
        }
        break;
      }
      // Fewer than three runs, or a run not followed by a dot, abandons this start.
      if (k >= t.size() || t[k] != '.') break;
      j = k + 1;
    }
  }
  return "";
}

// Compares the first three dot-separated numbers as a tuple, with missing parts counting as 0. For
// 0.10.1 against 0.6.0, {0,10,1} beats {0,6,0}, where a text comparison would not.
bool AtLeast(std::string_view v, std::string_view min) {
  auto nums = [](std::string_view s) {
    std::array<long, 3> n{};
    for (size_t i = 0; i < 3; i++) {
      size_t dot = s.find('.');
      n[i] = std::strtol(std::string(s.substr(0, dot)).c_str(), nullptr, 10);
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return n;
  };
  return nums(v) >= nums(min);
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry(*e);
    // Every inherited DOVRIN_LEASE_ entry is dropped so that only extra can set such names.
    if (!entry.starts_with("DOVRIN_LEASE_")) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// ---- discovery ----

std::vector<std::string> Candidates(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // The last entry has no colon after it, and an empty or unset PATH yields no PATH candidate.
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    // Relative entries would find whatever the working folder holds.
    if (!dir.starts_with('/')) continue;
    std::string file = std::string(dir) + "/morrik";
    struct stat st {};
    // Only the first hit on PATH is kept; folders and non-executables there are passed over.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) {
      out.push_back(file);
      break;
    }
  }
  // These entries are added unchecked; Runnable filters them afterwards.
  for (const auto& d : dirs) {
    out.push_back(d + "/morrik");
    out.push_back(d + "/morrik.exe");
  }
  return out;
}

std::vector<std::string> Runnable(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& c : candidates) {
    struct stat st {};
    // Any existing executable that is not a folder passes; stat follows symlinks.
    if (::stat(c.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || ::access(c.c_str(), X_OK) != 0) continue;
    // Files are identified by device and inode, so a symlink and its target count once, and the
    // first one listed wins.
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    out.push_back(c);
  }
  return out;
}

loop::Task<Found> Find(std::vector<std::string> dirs) {
  Found f;
  for (const auto& exe : Runnable(Candidates(dirs))) {
    // Each probe runs under a fresh context, so only kFindProbe bounds it.
    base::Context background;
    std::string v = co_await ProbeVersion(background, exe, kFindProbe);
    if (v.empty()) continue;
    // The first qualifying companion returns at once, and later candidates are never probed.
    if (AtLeast(v, kSince)) {
      f.morrik = Morrik{exe, v};
      f.version.clear();
      co_return std::move(f);
    }
    if (f.version.empty()) f.version = v;
  }
  co_return std::move(f);
}

std::vector<std::string> MorrikDirs() {
  auto d = dirs::DataDir();
  if (!d.ok()) return {};
  return {*d + "/bin"};
}

void CompanionsOnPath() {
  auto dirs = MorrikDirs();
  if (dirs.empty()) return;
  const std::string& bin = dirs.front();
  struct stat st {};
  // Nothing changes until the folder exists, so a later call can still add it.
  if (::stat(bin.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const char* path = std::getenv("PATH");
  std::string old = path ? path : "";
  std::string_view rest = old;
  for (;;) {
    size_t colon = rest.find(':');
    // Whole entries are compared, so the folder is added only when no entry equals it exactly.
    if (rest.substr(0, colon) == bin) return;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // An empty PATH becomes just bin, avoiding a leading empty entry, which would stand for the
  // working folder.
  std::string next = old.empty() ? bin : old + ":" + bin;
  ::setenv("PATH", next.c_str(), 1);
}

}  // namespace zelk::morrik
