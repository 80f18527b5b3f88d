// The command-line flag parser every command uses, with the semantics of
// Go's flag package:
//
//   - one or two dashes ("-json", "--json"); the value after "=" or as the
//     next word ("--name=x", "--name x");
//   - boolean flags never take the next word; "=value" takes the forms of Go's
//     ParseBool (1 t T TRUE true True, 0 f F FALSE false False);
//   - parsing stops at the first word that is not a flag (a lone "-" is such a
//     word) or after "--", which is consumed;
//   - "-h", "-help" and "--help" (and "-h=..." forms), when no such flag is
//     defined, are a help request: the usage function runs and Parse returns
//     ErrHelp.
//
// Errors read exactly as Go's: "flag provided but not defined: -%s", "flag
// needs an argument: -%s", "invalid value %q for flag -%s: %v", "invalid
// boolean value %q for -%s: %v", "invalid boolean flag %s: %v", "bad flag
// syntax: %s"; the flag's name always shows with one dash. On an error the
// set writes the text and a newline to its output, then runs its usage
// function; both default to doing nothing beyond writing to the output,
// which itself defaults to nowhere.
//
//   flag::FlagSet fs("attach");
//   bool json = false;
//   std::vector<std::string> mounts;
//   fs.BoolVar(&json, "json", false, "print JSON lines");
//   fs.StringListVar(&mounts, "mount", "share a folder (repeatable)");
//   if (auto err = fs.Parse(args)) { ... base::Is(err, flag::ErrHelp) ... }
//   for (const auto& word : fs.Args()) { ... }
//
// Defining one name twice is a programming error and aborts. Thread-safety:
// a FlagSet is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelk::flag {

// Parse's result for a help request: "flag: help requested".
extern const base::Error ErrHelp;
// Causes behind "invalid value" errors of the built-in kinds.
extern const base::Error ErrParse;  // "parse error"
extern const base::Error ErrRange;  // "value out of range"

// A flag's value. Custom kinds implement it; Set is called once per use.
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Error Set(std::string_view text) = 0;
  // The current value as shown in usage texts ("(default %v)").
  virtual std::string String() const = 0;
  // Boolean flags never take the next word as their value.
  virtual bool IsBoolFlag() const { return false; }
  // The word shown after the name in usage lines when the usage text names
  // none in back quotes: "string", "int", "duration", "value"; "" for
  // boolean flags.
  virtual std::string TypeName() const { return IsBoolFlag() ? "" : "value"; }
  // String() of the kind's zero value; a default equal to it is not shown.
  virtual std::string ZeroString() const { return IsBoolFlag() ? "false" : ""; }
  // Whether the default is shown quoted (text flags).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  Value* value = nullptr;
  // The value's String() when it was defined.
  std::string defValue;
};

struct Settings {
  // Receives the set's messages and, by default, its usage text.
  std::function<void(std::string_view)> output = nullptr;
  // Runs after an error message and on a help request. Without one, the set
  // writes "Usage of <name>:\n" (or "Usage:\n") and Defaults() to output.
  std::function<void()> usage = nullptr;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name, Settings settings = {});
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each stores `value` in *p now and the parsed value on each use.
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string value, std::string_view usage);
  // Go's ParseInt with base 0: "0x1f", "0o17", "017", "0b101", "1_000", a sign.
  void IntVar(std::int64_t* p, std::string_view name, std::int64_t value, std::string_view usage);
  // A duration text as base::ParseDuration reads it ("1m30s").
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds value,
                   std::string_view usage);
  // Repeatable: each use appends its value as it is; shown joined by ",".
  void StringListVar(std::vector<std::string>* p, std::string_view name, std::string_view usage);
  // Repeatable: each use appends the non-empty comma-separated items of its
  // value, each with surrounding spaces trimmed; shown joined by ",".
  void CommaListVar(std::vector<std::string>* p, std::string_view name, std::string_view usage);
  // A callback per use; its error becomes "invalid value %q for flag -%s: %v".
  void Func(std::string_view name, std::string_view usage, std::function<base::Error(std::string_view)> set);
  // A boolean-style callback: called with "true" when the flag stands alone,
  // or with the text after "=".
  void BoolFunc(std::string_view name, std::string_view usage, std::function<base::Error(std::string_view)> set);
  // A value of the caller's own kind; it must outlive the set.
  void Var(Value* value, std::string_view name, std::string_view usage);

  // Parses `args` (the words after the command). Returns ErrHelp on a help
  // request, another error on a bad flag; Args() then holds the words not
  // yet read.
  base::Error Parse(const std::vector<std::string>& args);

  bool Parsed() const { return parsed_; }
  // The words after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given during Parse.
  bool WasSet(std::string_view name) const;
  const Flag* Lookup(std::string_view name) const;
  const std::string& name() const { return name_; }

  // The flags sorted by name in Go's PrintDefaults layout:
  //   "  -name type\n    \tusage (default x)\n", or for one-letter names
  //   without a type word "  -x\tusage\n".
  std::string Defaults() const;
  // Writes Defaults() to the output.
  void PrintDefaults() const;

 private:
  void Define(std::unique_ptr<Value> owned, Value* value, std::string_view name, std::string_view usage);
  // Parses one flag; false when parsing is over (err says why, if it failed).
  bool ParseOne(base::Error& err);
  base::Error Fail(base::Error err);
  void Output(std::string_view text) const;
  void Usage() const;

  std::string name_;
  Settings settings_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// Go's strconv.ParseBool forms.
bool ParseBool(std::string_view text, bool& out);
// Go's strconv.ParseInt(text, 0, 64); the error is ErrParse or ErrRange.
base::Error ParseInt(std::string_view text, std::int64_t& out);

}  // namespace zelk::flag
