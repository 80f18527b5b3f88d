// The argument lists of the SSH server's processes: a command runs as the
// runner's words followed by the command text as one more word; the
// interactive shell is derived from the runner; file transfer is on by
// default only for runners that are shells.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::sshd {

// The runner's words followed by `command` as one argument (a new list).
[[nodiscard]] std::vector<std::string> ExecArgv(const std::vector<std::string>& runner, std::string_view command);

// The lower-case base name of a program path without ".exe"
// (C:\Program Files\PowerShell\7\pwsh.exe gives pwsh).
[[nodiscard]] std::string ShellName(std::string_view path);

// The interactive shell derived from a runner: bash -c gives bash -l, cmd /c
// gives cmd, pwsh -Command gives pwsh; none (empty) for runners of fewer
// than two words or another command switch (node -e).
[[nodiscard]] std::vector<std::string> ShellFor(const std::vector<std::string>& runner);

// Whether file transfer is on when neither --sftp nor --no-sftp is given:
// only the runner's first word counts (cmd /c turns it on, wsl bash -c does
// not).
[[nodiscard]] bool SFTPDefault(const std::vector<std::string>& runner);

// The runner used where one is needed and none was chosen: the user's login
// shell ($SHELL when it names an absolute executable, else /bin/sh)
// followed by "-c". Because only the first word decides SFTPDefault, file
// transfer is on by default for a user whose shell is bash, sh, zsh or
// fish, and off for one whose shell is dash, ksh or another program.
[[nodiscard]] std::vector<std::string> DefaultRunner();

}  // namespace zelk::sshd
