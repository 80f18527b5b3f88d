/*
 * Reads a state file whole and changes it with a read-modify-write. Update holds the object's
 * mutex, creates the file's folder, then takes a non-blocking flock on "<path>.lock", retrying
 * with growing pauses until kLockWait has passed on the object's clock. It then reads the current
 * text with readLocked, passes it to the caller's change, and writes any new text atomically. Read
 * takes only the mutex. StateError turns lower-level failures into STATE hub errors, and
 * ReadEntries and WriteEntries define the version-1 JSON layout with one list.
 */
#include "signal/tray/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "dirs/dirs.h"
#include "flock/flock.h"
#include "json/parse.h"
#include "signal/tray/error.h"

namespace zelk::signal::tray {

namespace {

// The folder to create before the lock file can exist: "a/b.json" gives "a", "/b.json" gives "/",
// and "b.json" gives ".".
std::string Folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file lock beside the state file, released (closed) when it goes.
class FileLock {
 public:
  // Closing the descriptor drops the flock, so the lock lasts exactly as long as this object.
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Error Take(const std::string& path, const std::shared_ptr<loop::Clock>& clock) {
    std::string lockPath = path + ".lock";
    // With O_NOFOLLOW the open fails when the lock path is a symbolic link, and 0600 keeps a newly
    // created lock file owner-only.
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd_ < 0) return base::FromErrno(errno, "open " + lockPath);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return base::FromErrno(errno, "stat " + lockPath);
    // Only a regular file is locked; a directory or FIFO at the lock path fails as EINVAL.
    if (!S_ISREG(st.st_mode)) return base::FromErrno(EINVAL, "lock " + lockPath);
    // The deadline uses the injected clock, but the pauses are real sleeps. The pauses run 1, 2,
    // 4, 8, 16, 32, 50, 50… ms.
    auto until = loop::Now(clock) + kLockWait;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
      auto taken = flock::TryLock(fd_);
      // A TryLock failure ends the wait at once; false only means another process holds the lock.
      if (!taken.ok()) return base::Wrap(taken.error(), "lock " + lockPath);
      if (*taken) return {};
      // The deadline is checked only after an attempt, so at least one try is made even with no
      // time left.
      if (loop::Now(clock) >= until) return base::FromErrno(EWOULDBLOCK, "lock " + lockPath);
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Expects text shaped "<op> <path>: <reason>". "open /s/f.lock: Permission denied" becomes "cannot
// write the zelk config: open: Permission denied", which drops the path. The reason is taken after
// the last ": ". When no space comes before the first ": ", only the bare message is given.
base::Error StateError(const base::Error& err) {
  const std::string& text = err.Text();
  auto space = text.find(' ');
  auto colon = text.find(": ");
  if (space == std::string::npos || colon == std::string::npos || space > colon) {
    return NewHubError(kState, "cannot write the zelk config");
  }
  std::string op = text.substr(0, space);
  std::string cause = text.substr(text.rfind(": ") + 2);
  // For an ErrnoError, its own Text() replaces the cause cut from the string.
  if (const auto* e = base::As<base::ErrnoError>(err)) cause = e->Text();
  return NewHubError(kState, "cannot write the zelk config: " + op + ": " + cause);
}

std::string StateFile::readLocked() const {
  // O_NONBLOCK keeps opening a FIFO from hanging, and any open failure reads as "".
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string out;
  struct stat st;
  // The fstat size is checked first, and the loop checks again because the file can grow after
  // fstat.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxStateBytes) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A read error discards a partial text, so the caller never parses half a file.
        out.clear();
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > kMaxStateBytes) {
        out.clear();
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

std::string StateFile::Read() {
  base::MutexLock lock(mu_);
  return readLocked();
}

// The folder is made before the lock because the lock file lives in it. The lock is held across
// the read and the write so that no other process's rename can land in between.
base::Error StateFile::Update(const Change& change) {
  base::MutexLock lock(mu_);
  if (auto err = dirs::MkdirAll(Folder(path_))) return StateError(err);
  FileLock fileLock;
  if (auto err = fileLock.Take(path_, clock_)) return StateError(err);
  auto next = change(readLocked());
  if (!next.ok()) return next.error();
  // An empty optional from change leaves the file untouched and is a success.
  if (!*next) return {};
  if (auto err = dirs::WriteFileAtomic(path_, **next)) return StateError(err);
  return {};
}

// Parses with a depth limit of 16 and duplicate keys allowed. One case-folding Fields reader is
// shared with fill, so a field error recorded inside fill makes the final f.ok() false.
bool ReadEntries(const std::string& text, std::string_view listKey,
                 const std::function<void(json::Fields& fields, const json::Value& entry)>& fill) {
  if (text.empty()) return false;
  auto doc = json::Parse(text, {.maxDepth = 16, .allowDuplicateKeys = true});
  if (!doc.ok() || !doc->root().IsObject()) return false;
  json::Fields f(json::Fields::Options{.foldCase = true});
  std::int64_t version = 0;
  f.Int64(doc->root(), "version", version);
  const json::Value* list = f.Array(doc->root(), listKey);
  // An absent "version" stays 0 and so fails, while an absent list is an empty, valid file.
  if (!f.ok() || version != 1) return false;
  if (!list) return true;
  for (const json::Value& entry : list->Items()) {
    // Each element must be an object or null; any other kind rejects the whole text.
    if (!entry.IsObject() && !entry.IsNull()) return false;
    fill(f, entry);
  }
  return f.ok();
}

std::string WriteEntries(std::string_view listKey, const json::ArrayWriter& entries) {
  json::ObjectWriter file;
  file.Field("version", 1).Field(listKey, entries);
  return json::Indent(file.Text()) + "\n";
}

}  // namespace zelk::signal::tray
