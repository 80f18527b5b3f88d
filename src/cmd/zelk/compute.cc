/*
 * Handles the flags that serve a command over SSH on the node. --runner, --shell and --eval each
 * take the rest of an argv, so ExtractCompute pulls them out of the arguments before the ordinary
 * parser sees them; --eval-quiet, --sftp and --no-sftp are ordinary flags bound by Register.
 * Validate checks how the flags combine, CheckRunner resolves the runner program through
 * LookPath's PATH search, and Serve builds an ssh server from the result and registers it on the
 * node. Serve returns a closer that keeps the server alive until it is called.
 */
#include "cmd/zelk/compute.h"

#include "caps/ssh/ssh.h"
#include "sshd/hostkey.h"
#include "sshd/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "node/node.h"
#include "policy/dialer.h"
#include "sshd/argv.h"

namespace zelk::cmd {
namespace {

// The flags whose value is an argv rather than one word.
constexpr std::array<std::string_view, 3> kArgvFlags = {"runner", "shell", "eval"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on runs of whitespace with no empty fields, e.g. "  a  b " gives ["a", "b"].
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Any name other than runner or shell gives eval; callers pass only names from kArgvFlags.
std::vector<std::string>* Field(ComputeFlags& f, std::string_view name) {
  if (name == "runner") return &f.runner;
  if (name == "shell") return &f.shell;
  return &f.eval;
}

// Requires a regular file with execute permission, so directories fail even when searchable.
bool Executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Accepts one or two dashes: "-shell" gives "shell", "--eval=py" gives "eval=" (the '=' kept so
// the caller can refuse it), and "---runner" or "--runnerx" give nothing.
std::optional<std::string> ArgvFlagName(std::string_view arg) {
  if (!arg.starts_with('-')) return std::nullopt;
  arg.remove_prefix(1);
  if (arg.starts_with('-')) arg.remove_prefix(1);
  auto eq = arg.find('=');
  std::string_view name = arg.substr(0, eq);
  if (!In(kArgvFlags, name)) return std::nullopt;
  std::string out(name);
  if (eq != std::string_view::npos) out += '=';
  return out;
}

base::Result<std::pair<std::vector<std::string>, ComputeFlags>> ExtractCompute(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  ComputeFlags f;
  std::vector<std::string_view> given;
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> name = ArgvFlagName(args[i]);
    if (!name) {
      rest.push_back(args[i]);
      continue;
    }
    // A joined value like --runner=bash is refused; the argv must follow as separate words.
    if (name->ends_with('=')) {
      name->pop_back();
      return base::Errorf("--{} takes the argv as separate words: --{} bash -c", *name, *name);
    }
    if (std::find(given.begin(), given.end(), *name) != given.end()) {
      return base::Errorf("--{} given twice", *name);
    }
    // The stored view points into kArgvFlags because name is destroyed each iteration and a view
    // into it would dangle.
    given.push_back(*std::find(kArgvFlags.begin(), kArgvFlags.end(), *name));
    std::vector<std::string> words;
    size_t j = i + 1;
    // Words run to the next "--" or the end, so a later --shell is swallowed: "--runner bash
    // --shell sh" makes runner [bash, --shell, sh].
    for (; j < args.size() && args[j] != "--"; ++j) words.push_back(args[j]);
    if (words.empty()) return base::Errorf("--{} needs a command, for example --{} bash -c", *name, *name);
    *Field(f, *name) = std::move(words);
    // The loop's ++i then steps past the "--", e.g. "--runner bash -c -- --json" leaves [--json]
    // for the rest.
    i = j;  // the closing "--", if any, belongs to neither side
  }
  return std::make_pair(std::move(rest), std::move(f));
}

void ComputeFlags::Register(flag::FlagSet& fs) {
  fs.DurationVar(&evalQuiet, "eval-quiet", std::chrono::nanoseconds::zero(),
                 "with --eval, how long the REPL must stay quiet before its answer is complete (default of the "
                 "server: 500ms)");
  fs.BoolVar(&sftp, "sftp", false, "serve file transfer (sftp) over ssh");
  fs.BoolVar(&noSFTP, "no-sftp", false, "never serve file transfer (sftp) over ssh");
}

base::Error ComputeFlags::Validate() const {
  if (runner.empty()) {
    // Without --runner, the error names the first dependent flag set, checked in this order.
    const char* first = !shell.empty()                                  ? "--shell"
                        : !eval.empty()                                 ? "--eval"
                        : evalQuiet != std::chrono::nanoseconds::zero() ? "--eval-quiet"
                        : sftp                                          ? "--sftp"
                        : noSFTP                                        ? "--no-sftp"
                                                                        : nullptr;
    if (first) return base::Errorf("{} needs --runner", first);
  }
  if (sftp && noSFTP) return base::Error::New("--sftp and --no-sftp exclude each other");
  // Zero means "not given" and lets the server use its own default.
  if (evalQuiet < std::chrono::nanoseconds::zero()) return base::Error::New("--eval-quiet must be positive");
  if (evalQuiet != std::chrono::nanoseconds::zero() && eval.empty()) {
    return base::Error::New("--eval-quiet needs --eval");
  }
  return {};
}

// Returns -1 to go on, or 2 as the exit code after printing why the runner was not found.
int ComputeFlags::CheckRunner(std::ostream& err) {
  if (runner.empty()) return -1;
  const std::string word = runner[0];
  auto found = LookPath(word);
  if (!found.ok()) {
    // Whitespace in the word points to a quoted whole command, e.g. --runner "bash -c" suggests
    // "--runner bash -c".
    if (std::any_of(word.begin(), word.end(), IsSpace)) {
      std::vector<std::string> suggestion = Fields(word);
      suggestion.insert(suggestion.end(), runner.begin() + 1, runner.end());
      err << fmt::format("zelk: --runner {}: no program {}; did you mean --runner {}?\n", base::Quote(word),
                         base::Quote(word), Join(suggestion));
    } else {
      err << fmt::format("zelk: --runner {}: program not found\n", word);
    }
    return 2;
  }
  // A relative result, possible only when the name held a '/', is made absolute and normalised; if
  // that fails the original stays.
  if (!found->starts_with('/')) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(*found, ec);
    if (!ec) runner[0] = abs.lexically_normal().string();
  }
  return -1;
}

// --no-sftp wins over --sftp, and with neither the server's default for this runner decides.
bool ComputeFlags::SFTPOn() const {
  if (noSFTP) return false;
  if (sftp) return true;
  return sshd::SFTPDefault(runner);
}

std::string ComputeFlags::Summary() const {
  // For example "ssh: runner bash, shell bash, sftp on"; when no shell is given or derived it says
  // "no shell".
  std::vector<std::string> sh = shell.empty() ? ShellFor(runner) : shell;
  std::string out = "ssh: runner " + Join(runner) + ", " + (sh.empty() ? "no shell" : "shell " + Join(sh)) + ", " +
                    (SFTPOn() ? "sftp on" : "sftp off");
  if (!eval.empty()) out += ", eval " + Join(eval);
  return out;
}

// Looks a name up as a shell would: a name holding '/' is checked directly, any other is searched
// through PATH.
base::Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.empty()) return base::Error::New("executable file not found in $PATH");
  if (n.find('/') != std::string::npos) {
    if (Executable(n)) return n;
    return base::Errorf("{}: not an executable file", n);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  // The <= lets the last PATH entry, including a trailing empty one, be examined; an unset PATH is
  // searched as empty.
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string_view dir = dirs.substr(start, colon - start);
    // Only absolute entries are searched; empty and relative ones are skipped.
    if (!dir.empty() && dir[0] == '/') {
      // Adds a slash only when the entry lacks one, so "/bin/" and "/bin" both give "/bin/name".
      std::string candidate = std::string(dir) + (dir.ends_with('/') ? "" : "/") + n;
      if (Executable(candidate)) return candidate;
    }
    start = colon + 1;
  }
  return base::Errorf("{}: executable file not found in $PATH", n);
}

base::Result<std::function<void()>> ComputeFlags::Serve(node::Node& node,
                                                        const std::function<void(const std::string&)>& status) const {
  // Without --runner nothing is served and the closer does nothing.
  if (runner.empty()) return std::function<void()>([] {});
  auto key = sshd::DefaultHostKey();
  if (!key.ok()) return base::Wrap(key.error(), "ssh host key");
  sshd::Config cfg;
  cfg.hostKey = std::move(*key);
  cfg.runner = runner;
  cfg.shell = shell;
  cfg.noSFTP = !SFTPOn();
  cfg.eval = eval;
  cfg.evalQuiet = evalQuiet;
  // Forwarded connections obey the page's network policy like its tcp
  // streams; the server bounds each dial itself.
  cfg.dialer = sshd::PolicyDialer(node.Dialer());
  auto server = sshd::Server::New(std::move(cfg));
  if (!server.ok()) return server.error();
  caps::ssh::Register(node, *server);
  // The summary is reported only once the server is registered.
  if (status) status(Summary());
  std::shared_ptr<sshd::Server> s = *server;
  // The closer holds the server, keeping it alive until the caller closes it.
  return std::function<void()>([s] { s->Close(); });
}

}  // namespace zelk::cmd
