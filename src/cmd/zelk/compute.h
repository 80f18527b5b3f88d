// The compute flags every linking command accepts: --runner, --shell and
// --eval take the words that follow them as an argument vector, so they are
// taken out of the argument list before the flag parser sees it:
//
//   auto split = ExtractCompute(args);          // errors go to the parser's
//   if (!split.ok()) ...                         // "zelk: %v" and usage, exit 2
//   auto& [rest, compute] = *split;
//   compute.Register(fs);                        // --eval-quiet, --sftp, --no-sftp
//   if (auto err = fs.Parse(rest)) ...
//   if (auto err = compute.Validate()) ...
//   if (int code = compute.CheckRunner(err); code >= 0) return code;
//
// A runner argv runs one command per request (bash -c); the shell is the
// interactive one, derived from the runner when not given.
//
// Thread-safety: plain values; the functions are reentrant.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>

#include "base/result.h"
#include "flag/flag.h"
#include "sshd/argv.h"

namespace zelk::node {
class Node;
}

namespace zelk::cmd {

struct ComputeFlags {
  std::vector<std::string> runner;
  std::vector<std::string> shell;
  std::vector<std::string> eval;
  std::chrono::nanoseconds evalQuiet{0};
  bool sftp = false;
  bool noSFTP = false;

  // Registers --eval-quiet, --sftp and --no-sftp on `fs`; the fields must
  // outlive its parsing.
  void Register(flag::FlagSet& fs);

  // The first inconsistency: "%s needs --runner", "--sftp and --no-sftp
  // exclude each other", "--eval-quiet must be positive", "--eval-quiet
  // needs --eval".
  base::Error Validate() const;

  // -1 when the runner is usable (or absent); else prints why to `err` and
  // returns 2. A runner program named by a relative path is made absolute.
  int CheckRunner(std::ostream& err);

  // Whether files are transferred: --no-sftp, --sftp, else whether the
  // runner's program is a shell that usually serves them.
  bool SFTPOn() const;

  // "ssh: runner bash -c, shell bash -l, sftp on[, eval ...]".
  std::string Summary() const;

  // With a runner: the SSH server (the configuration folder's host key, the
  // runner, the shell, sftp as SFTPOn says) offered as `ssh` on the node,
  // the summary shown through `status`, and the server's close returned.
  // Without one, a close that does nothing. Errors: "ssh host key: <cause>"
  // or the server's own.
  base::Result<std::function<void()>> Serve(node::Node& node,
                                            const std::function<void(const std::string&)>& status) const;
};

// The compute argv flag an argument names: "runner", "shell" or "eval", with
// "=" appended when the argument holds one (--runner=bash); one or two
// leading dashes, never more.
std::optional<std::string> ArgvFlagName(std::string_view arg);

// Takes --runner, --shell and --eval with their words out of `args`: each
// takes every following word up to a lone "--" (consumed) or the end.
// Returns the other words in order, and the flags.
base::Result<std::pair<std::vector<std::string>, ComputeFlags>> ExtractCompute(const std::vector<std::string>& args);

// The shell derivation belongs to the SSH server; the flags use it.
using sshd::ShellFor;
using sshd::ShellName;

// Where `name` runs from: a name with a "/" as it is, when it is an
// executable file; else the first executable file of that name in an
// absolute folder of $PATH. Relative $PATH entries are never searched, so
// a bare name cannot pick up a program from the working folder.
base::Result<std::string> LookPath(std::string_view name);

}  // namespace zelk::cmd
