// Starting a program with only the descriptors meant for it.
//
// A child inherits every descriptor of this process that is not
// close-on-exec at the moment it starts. The program holds listeners,
// connections and files (some born in libraries, and each only made
// close-on-exec after its birth), and a child may live on after it: a
// browser the opener started still holding the pairing listener keeps its
// port taken with nobody answering. So every start closes, in the child,
// every descriptor above the ones it hands over, whatever their flags:
//
//   proc::SpawnFiles files;
//   files.Open(0, "/dev/null", O_RDONLY);
//   files.Dup(pipe[1], 1);
//   int rc = proc::Spawn(&pid, path, files, &attr, argv, envp);
//
// A child that is forked rather than spawned calls CloseInheritedFrom after
// its own dup2s instead.
//
// Thread-safety: a SpawnFiles is one caller's; Spawn and CloseInheritedFrom
// may run on any thread (CloseInheritedFrom is async-signal-safe, for a
// forked child of a threaded program).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>

namespace zelk::proc {

// The file actions of one start: what the child's low descriptors are.
class SpawnFiles {
 public:
  SpawnFiles();
  ~SpawnFiles();
  SpawnFiles(const SpawnFiles&) = delete;
  SpawnFiles& operator=(const SpawnFiles&) = delete;

  // `fd` in the child is `path` opened with `flags`.
  void Open(int fd, const char* path, int flags);
  // `to` in the child is this process's `from` (close-on-exec or not).
  void Dup(int from, int to);

  // The highest descriptor the child is handed; 2 at least, as the
  // standard streams are always its own.
  [[nodiscard]] int Highest() const { return highest_; }

 private:
  friend int Spawn(pid_t*, const std::string&, SpawnFiles&, const posix_spawnattr_t*, char* const[], char* const[],
                   bool);
  posix_spawn_file_actions_t actions_;
  int highest_ = 2;
};

// posix_spawn (or, with `search`, posix_spawnp) with `files`, after which
// every descriptor above files.Highest() is closed in the child. Returns 0
// or the error number, as posix_spawn does.
[[nodiscard]] int Spawn(pid_t* pid, const std::string& path, SpawnFiles& files, const posix_spawnattr_t* attr,
                        char* const argv[], char* const envp[], bool search = false);

// In a forked child, before exec: marks every descriptor from `first` on
// close-on-exec, so that the exec closes them and a descriptor still used to
// report a failed exec stays usable until then.
void CloseInheritedFrom(int first);

}  // namespace zelk::proc
