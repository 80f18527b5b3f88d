/*
 * Parses command-line flags in the style of Go's flag package. Each flag is a Value adapter that
 * writes into a caller's variable or calls a caller's function; FlagSet owns the adapters it
 * creates, keeps them by name in formal_, and records in actual_ which ones a parse set. Parse
 * walks the arguments with ParseOne until the first non-flag, a lone "--" or an error, leaving the
 * rest in args_. Errors are printed together with the usage text through the configured output
 * callback. The integer parsing follows Go's base prefixes and underscore rules.
 */
#include "flag/flag.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/text.h"

namespace zelk::flag {

// Errors returned by the parsing helpers and value setters; callers compare against them with
// base::Is.
const base::Error ErrHelp = base::Error::New("flag: help requested");
const base::Error ErrParse = base::Error::New("parse error");
const base::Error ErrRange = base::Error::New("value out of range");

namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Setting bit 0x20 lower-cases ASCII letters and leaves digits unchanged; it is only used on
// letters and digits here.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's underscoreOK: underscores only between digits (or after a base
// prefix), never at either end.
bool UnderscoreOk(std::string_view s) {
  // `saw` records the class of the last character: '^' at the start, '0' after a digit or base
  // prefix, '_' after an underscore and '!' after anything else. Examples: "1_000" and "0x_1f"
  // pass; "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore followed by anything that is not a digit is rejected, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's ParseUint(s, 0, 64).
base::Error ParseUint(std::string_view s, std::uint64_t& out) {
  // Accepts "0b", "0o" and "0x" prefixes in either case and a plain leading "0" as octal, so "017"
  // is 15 and "09" fails because 9 is not an octal digit. A sign is not accepted here; ParseInt
  // strips it first.
  out = 0;
  if (s.empty()) return ErrParse;
  const std::string_view s0 = s;
  bool base0 = true;
  unsigned base = 10;
  // A prefix needs at least one digit after it: "0x" alone is read as octal "x", which fails as a
  // digit too large for base 8.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t maxVal = std::numeric_limits<std::uint64_t>::max();
  // n >= cutoff means n * base no longer fits, checked before the multiply; the addition is
  // checked afterwards by the wrap-around test below.
  const std::uint64_t cutoff = maxVal / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d = 0;
    // Underscores are skipped while reading and only checked, on the whole original text, once all
    // digits are read.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return ErrParse;
    }
    if (d >= base) return ErrParse;
    if (n >= cutoff) {
      // Out of range leaves the largest value in `out`, which ParseInt relies on to tell the
      // sign's limit.
      out = maxVal;
      return ErrRange;
    }
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) {
      out = maxVal;
      return ErrRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return ErrParse;
  out = n;
  return {};
}

// The only adapter reporting itself as a boolean flag, which lets "-v" stand alone without a
// value.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    bool b = false;
    if (!ParseBool(text, b)) return ErrParse;
    *p_ = b;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(std::int64_t* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    std::int64_t n = 0;
    if (auto err = ParseInt(text, n)) return err;
    *p_ = n;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  std::int64_t* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    auto d = base::ParseDuration(text);
    if (!d.ok()) return ErrParse;
    *p_ = *d;
    return {};
  }
  std::string String() const override { return base::FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

class ListValue : public Value {
 public:
  ListValue(std::vector<std::string>* p, bool splitCommas) : p_(p), split_(splitCommas) {}
  base::Error Set(std::string_view text) override {
    if (!split_) {
      p_->emplace_back(text);
      return {};
    }
    // Each item is cut at commas and stripped of spaces and tabs, and empty items are skipped: "a,
    // ,b" appends "a" and "b". Items are appended to what the vector already holds, so repeated
    // flags accumulate.
    while (true) {
      auto comma = text.find(',');
      auto item = Trim(text.substr(0, comma));
      if (!item.empty()) p_->emplace_back(item);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    return {};
  }
  std::string String() const override { return Join(*p_); }

 private:
  std::vector<std::string>* p_;
  bool split_;
};

// Its String and ZeroString are both "", so a function flag never shows a default in the usage
// text.
class FuncValue : public Value {
 public:
  FuncValue(std::function<base::Error(std::string_view)> set, bool isBool) : set_(std::move(set)), bool_(isBool) {}
  base::Error Set(std::string_view text) override { return set_ ? set_(text) : base::Error(); }
  std::string String() const override { return ""; }
  bool IsBoolFlag() const override { return bool_; }
  std::string ZeroString() const override { return ""; }

 private:
  std::function<base::Error(std::string_view)> set_;
  bool bool_;
};

}  // namespace

bool ParseBool(std::string_view text, bool& out) {
  // Only these exact spellings are accepted; "yes" or "TRUE " fail.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

base::Error ParseInt(std::string_view text, std::int64_t& out) {
  out = 0;
  if (text.empty()) return ErrParse;
  bool neg = false;
  std::string_view s = text;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  base::Error err = ParseUint(s, un);
  // A range error is not returned at once, because ParseUint then leaves the largest value, which
  // the sign checks below turn into the matching limit.
  if (err && !base::Is(err, ErrRange)) return err;
  const std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && un >= cutoff) {
    out = std::numeric_limits<std::int64_t>::max();
    return ErrRange;
  }
  // The negative side allows one more than the positive: "-9223372036854775808" gives 2^63, which
  // is not above cutoff, and becomes the minimum.
  if (neg && un > cutoff) {
    out = std::numeric_limits<std::int64_t>::min();
    return ErrRange;
  }
  // Subtracting in unsigned arithmetic gives the two's-complement bit pattern, so 2^63 negated
  // converts to the minimum without a signed overflow.
  out = neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
  return {};
}

FlagSet::FlagSet(std::string name, Settings settings) : name_(std::move(name)), settings_(std::move(settings)) {}

// Defining a name twice prints a message and aborts the process instead of returning an error.
void FlagSet::Define(std::unique_ptr<Value> owned, Value* value, std::string_view name, std::string_view usage) {
  if (formal_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()), name.data());
    std::abort();
  }
  // When an adapter is created here the set keeps it alive in owned_; with Var the value is stored
  // only as a pointer and must outlive the set's use of it.
  if (owned) {
    value = owned.get();
    owned_.push_back(std::move(owned));
  }
  // The default shown in the usage text is the value's String() at this moment, which is why the
  // typed Var helpers store the default before defining.
  Flag f{std::string(name), std::string(usage), value, value->String()};
  formal_.emplace(std::string(name), std::move(f));
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  Define(std::make_unique<BoolValue>(p), nullptr, name, usage);
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string value, std::string_view usage) {
  *p = std::move(value);
  Define(std::make_unique<StringValue>(p), nullptr, name, usage);
}

void FlagSet::IntVar(std::int64_t* p, std::string_view name, std::int64_t value, std::string_view usage) {
  *p = value;
  Define(std::make_unique<IntValue>(p), nullptr, name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds value,
                          std::string_view usage) {
  *p = value;
  Define(std::make_unique<DurationValue>(p), nullptr, name, usage);
}

// The vector is not cleared, so whatever it holds now becomes the default shown and later values
// are added after it.
void FlagSet::StringListVar(std::vector<std::string>* p, std::string_view name, std::string_view usage) {
  Define(std::make_unique<ListValue>(p, false), nullptr, name, usage);
}

void FlagSet::CommaListVar(std::vector<std::string>* p, std::string_view name, std::string_view usage) {
  Define(std::make_unique<ListValue>(p, true), nullptr, name, usage);
}

void FlagSet::Func(std::string_view name, std::string_view usage, std::function<base::Error(std::string_view)> set) {
  Define(std::make_unique<FuncValue>(std::move(set), false), nullptr, name, usage);
}

void FlagSet::BoolFunc(std::string_view name, std::string_view usage,
                       std::function<base::Error(std::string_view)> set) {
  Define(std::make_unique<FuncValue>(std::move(set), true), nullptr, name, usage);
}

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) { Define(nullptr, value, name, usage); }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::WasSet(std::string_view name) const { return actual_.contains(name); }

void FlagSet::Output(std::string_view text) const {
  // With no output callback the text is dropped, including error messages and usage.
  if (settings_.output) settings_.output(text);
}

void FlagSet::Usage() const {
  // A custom usage callback replaces the default header and flag list entirely.
  if (settings_.usage) {
    settings_.usage();
    return;
  }
  Output(name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

base::Error FlagSet::Fail(base::Error err) {
  Output(err.Text() + "\n");
  Usage();
  return err;
}

// The arguments are copied into args_, and ParseOne removes each one it consumes, so after the
// loop args_ holds what follows the flags.
base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  base::Error err;
  while (ParseOne(err)) {
  }
  return err;
}

bool FlagSet::ParseOne(base::Error& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or any argument not starting with "-" ends the flags and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---x", "-=x" and "--=x" are syntax errors; the empty case cannot occur here because "-" and
  // "--" are handled above.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail(base::Errorf("bad flag syntax: {}", s));
    return false;
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // The search for "=" starts at 1 because a leading "=" was already refused; "-n=5" gives name
  // "n" and value "5", and "-n=" gives an empty value that still counts as given.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // "help" and "h" only ask for usage when no flag of that name is defined; usage is printed but
    // without an error line, and ErrHelp is returned.
    if (name == "help" || name == "h") {
      Usage();
      err = ErrHelp;
      return false;
    }
    err = Fail(base::Errorf("flag provided but not defined: -{}", name));
    return false;
  }
  Value* v = it->second.value;
  // A boolean flag never takes the next argument: "-v false" sets v to true and leaves "false" as
  // the first remaining argument; only "-v=false" sets it to false.
  if (v->IsBoolFlag()) {
    if (hasValue) {
      if (auto setErr = v->Set(value)) {
        err = Fail(base::WrapText(
            setErr, fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, setErr)));
        return false;
      }
    } else if (auto setErr = v->Set("true")) {
      err = Fail(base::WrapText(setErr, fmt::format("invalid boolean flag {}: {}", name, setErr)));
      return false;
    }
  } else {
    // Any next argument is taken as the value, even one starting with "-": "-o -x" sets o to "-x".
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) {
      err = Fail(base::Errorf("flag needs an argument: -{}", name));
      return false;
    }
    if (auto setErr = v->Set(value)) {
      err = Fail(
          base::WrapText(setErr, fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, setErr)));
      return false;
    }
  }
  // Only a value that was set without error is recorded for WasSet.
  actual_[name] = true;
  return true;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the usage is the word shown after the
    // flag, and loses its quotes.
    std::string usage = f.usage;
    std::string word = f.value->TypeName();
    // Only the first pair of back quotes counts: "write to `dir`" shows "dir" after the flag and
    // becomes "write to dir". Without a pair, the value's type name is shown.
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + word + usage.substr(close + 1);
      }
    }
    if (!word.empty()) line += " " + word;
    // "  -x" is exactly four characters, so a one-letter flag with no word keeps its usage on the
    // same line after a tab; anything longer moves the usage to the next line, indented by four
    // spaces and a tab, as are later lines of a multi-line usage.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // A default equal to the value's zero text is not shown; string flags quote theirs.
    if (f.defValue != f.value->ZeroString()) {
      line += f.value->QuoteDefault() ? fmt::format(" (default {})", base::Quote(f.defValue))
                                      : fmt::format(" (default {})", f.defValue);
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { Output(Defaults()); }

}  // namespace zelk::flag
