#include "dirs/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/random.h"

namespace zelk::dirs {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An absolute XDG value, else $HOME joined with the fallback.
base::Result<std::string> Xdg(const char* variable, std::string_view fallback) {
  std::string value = Env(variable);
  if (!value.empty() && value[0] == '/') return value;
  std::string home = Env("HOME");
  if (home.empty()) return base::Errorf("neither ${} nor $HOME are defined", variable);
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/" + std::string(fallback);
}

base::Result<std::string> Zelk(base::Result<std::string> base) {
  if (!base.ok()) return base.error();
  std::string path = std::move(*base);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + "/zelk";
}

// The temporaries of WriteFileAtomic's random form: "<name>." and this,
// then kTempDigits lower-case hexadecimal digits. A name no one gives a
// file of their own (a backup such as "<name>.1734300000" keeps its
// place).
constexpr std::string_view kTempMark = "zelk-tmp-";
constexpr std::size_t kTempDigits = 16;

base::Result<std::string> RandomSuffix() {
  auto random = base::RandomBytes(kTempDigits / 2);
  if (!random.ok()) return random.error();
  std::string out(kTempMark);
  for (unsigned char c : *random) out += fmt::format("{:02x}", c);
  return out;
}

bool IsTempSuffix(std::string_view rest) {
  if (!rest.starts_with(kTempMark)) return false;
  rest.remove_prefix(kTempMark.size());
  return rest.size() == kTempDigits && rest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

base::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Removes the temporaries of WriteFileAtomic's random form of `name` in
// `dir` that are this user's. Best effort: a name that cannot be removed is
// left. The earlier form, "<name>." and decimal digits, is left alone: it
// cannot be told from a backup the user made.
void RemoveStaleTemps(const std::string& dir, const std::string& name) {
  auto names = ListNames(dir);
  if (!names.ok()) return;
  const std::string prefix = name + ".";
  for (const auto& n : *names) {
    if (!n.starts_with(prefix) || !IsTempSuffix(std::string_view(n).substr(prefix.size()))) continue;
    std::string stale = (dir == "/" ? "" : dir) + "/" + n;
    struct stat st;
    if (lstat(stale.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
    (void)unlink(stale.c_str());
  }
}

}  // namespace

base::Error MkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir {}: not a directory", path);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (auto err = MkdirAll(parent)) return err;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::FromErrno(errno, "mkdir " + path);
  }
  return {};
}

base::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::FromErrno(errno, "open " + dir);
  std::vector<std::string> out;
  while (const dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) return base::Error::New("$HOME is not defined");
  return home;
}

base::Result<std::string> UserConfigDir() { return Xdg("XDG_CONFIG_HOME", ".config"); }
base::Result<std::string> UserCacheDir() { return Xdg("XDG_CACHE_HOME", ".cache"); }
base::Result<std::string> UserDataDir() { return Xdg("XDG_DATA_HOME", ".local/share"); }
base::Result<std::string> UserStateDir() { return Xdg("XDG_STATE_HOME", ".local/state"); }

base::Result<std::string> ConfigDir() { return Zelk(UserConfigDir()); }
base::Result<std::string> CacheDir() { return Zelk(UserCacheDir()); }
base::Result<std::string> DataDir() { return Zelk(UserDataDir()); }
base::Result<std::string> StateDir() { return Zelk(UserStateDir()); }

base::Error MakePrivateDir(const std::string& path) {
  if (path.empty()) return base::Error::New("mkdir: empty path");
  if (auto err = MkdirAll(path)) return err;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::FromErrno(errno, "stat " + path);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{} is not a folder", path);
  if (st.st_uid != geteuid()) return base::Errorf("{} belongs to user {}, not to you", path, st.st_uid);
  if ((st.st_mode & 077) != 0) {
    return base::Errorf("{} is open to other users (permissions {:04o}); it must be private", path, st.st_mode & 07777);
  }
  return {};
}

base::Error WriteFileAtomic(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return base::Errorf("write {}: no file name", path);

  if (options.removeStale && options.tempSuffix.empty()) RemoveStaleTemps(dir, name);

  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string tmp;
  int fd = -1;
  if (!options.tempSuffix.empty()) {
    tmp = path + options.tempSuffix;
    // A leftover from an interrupted write, or a link someone put there,
    // is replaced rather than written through.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::FromErrno(errno, "remove " + tmp);
    fd = open(tmp.c_str(), flags, 0600);
    if (fd < 0) return base::FromErrno(errno, "open " + tmp);
  } else {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      auto suffix = RandomSuffix();
      if (!suffix.ok()) return base::Wrap(suffix.error(), "write " + path);
      tmp = (dir == "/" ? "" : dir) + "/" + name + "." + *suffix;
      fd = open(tmp.c_str(), flags, 0600);
      if (fd < 0 && errno != EEXIST) return base::FromErrno(errno, "open " + tmp);
    }
    if (fd < 0) return base::FromErrno(EEXIST, "open " + tmp);
  }

  auto fail = [&](base::Error err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return err;
  };
  // The umask may have taken the owner's write bit; the file is 0600 exactly.
  if (fchmod(fd, 0600) != 0) return fail(base::FromErrno(errno, "chmod " + tmp));
  if (auto err = WriteAll(fd, bytes)) return fail(base::Wrap(err, "write " + tmp));
  if (fsync(fd) != 0) return fail(base::FromErrno(errno, "sync " + tmp));
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(base::FromErrno(errno, "close " + tmp));
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::FromErrno(errno, fmt::format("rename {} {}", tmp, path)));
  }
  // Make the rename itself durable. Some file systems cannot sync folders.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::FromErrno(errno, "open " + dir);
  int synced = fsync(dfd);
  int syncErr = errno;
  close(dfd);
  if (synced != 0 && syncErr != EINVAL && syncErr != ENOTSUP) return base::FromErrno(syncErr, "sync " + dir);
  return {};
}

base::Result<std::string> ReadSmall(const std::string& path, std::size_t limit, ReadOptions options) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer, and a
  // device may wait for its hardware. O_NOCTTY: a terminal named here must
  // not become the program's controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (options.noFollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  auto fail = [&](base::Error err) {
    ::close(fd);
    return err;
  };
  auto tooLarge = [&] { return base::Errorf("read {}: larger than {} bytes", path, limit); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(base::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return fail(base::Errorf("read {}: not a regular file", path));
  if (options.whole && static_cast<std::uint64_t>(st.st_size) > limit) return fail(tooLarge());
  // Reads of a regular file never wait for a writer; the flag goes so that
  // no file system answers them with EAGAIN.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return fail(base::FromErrno(errno, "open " + path));
  }
  std::string out;
  char buf[65536];
  // One byte past the limit tells a file that is longer from one that ends
  // there.
  const std::size_t want = options.whole ? limit + 1 : limit;
  while (out.size() < want) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::FromErrno(errno, "read " + path));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) return tooLarge();
  return out;
}

base::Result<std::string> ReadRegular(const std::string& path, std::size_t limit) {
  return ReadSmall(path, limit, {.whole = true});
}

}  // namespace zelk::dirs
