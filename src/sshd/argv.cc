/*
 * Builds the argument lists the SSH server runs. A runner is a list of words ending in a command
 * switch, and the command text is appended as one extra word. ShellFor and SFTPDefault classify
 * the runner by the lower-cased base name of its program, using two fixed name sets.
 */
#include "sshd/argv.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace zelk::sshd {
namespace {

// Programs whose runner turns file transfer on by default; the Windows names are matched after
// ShellName strips ".exe".
constexpr std::array<std::string_view, 7> kSFTPShells = {"bash", "sh", "zsh", "fish", "pwsh", "powershell", "cmd"};
// Shells that get "-l" when ShellFor derives an interactive shell from a "-c" runner.
constexpr std::array<std::string_view, 8> kLoginShells = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

// The command is never split: {"/bin/sh","-c"} with "ls -l" gives {"/bin/sh","-c","ls -l"}.
std::vector<std::string> ExecArgv(const std::vector<std::string>& runner, std::string_view command) {
  std::vector<std::string> out = runner;
  out.emplace_back(command);
  return out;
}

std::string ShellName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The name is lower-cased first, so "PWSH.EXE" also loses its suffix.
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::vector<std::string> ShellFor(const std::vector<std::string>& runner) {
  if (runner.size() < 2) return {};
  // The last word is taken as the command switch. For "-c", the program checked is the word just
  // before it, so {"wsl","bash","-c"} gives {"wsl","bash","-l"}.
  const std::string& sw = runner.back();
  std::vector<std::string> base(runner.begin(), runner.end() - 1);
  if (sw == "-c") {
    if (In(kLoginShells, ShellName(base.back()))) base.push_back("-l");
    return base;
  }
  if (sw == "/C" || sw == "/c" || sw == "-Command" || sw == "-command") return base;
  return {};
}

bool SFTPDefault(const std::vector<std::string>& runner) {
  return !runner.empty() && In(kSFTPShells, ShellName(runner[0]));
}

std::vector<std::string> DefaultRunner() {
  const char* sh = std::getenv("SHELL");
  std::string shell = sh != nullptr ? sh : "";
  // $SHELL is used only when it is absolute and executable by this process; otherwise "/bin/sh".
  if (shell.empty() || shell[0] != '/' || ::access(shell.c_str(), X_OK) != 0) shell = "/bin/sh";
  return {shell, "-c"};
}

}  // namespace zelk::sshd
