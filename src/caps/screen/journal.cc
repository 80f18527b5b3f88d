#include "caps/screen/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "beneath/fd.h"
#include "caps/screen/records.h"
#include "dirs/dirs.h"
#include "flock/flock.h"
#include "json/writer.h"
#include "loop/pool.h"
#include "loop/wait.h"

namespace zelk::caps::screen {

namespace {

using SysClock = std::chrono::system_clock;

std::string utcDay(SysClock::time_point t) {
  const std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string fileName(const std::string& day) { return fmt::format("broker-{}-{}.jsonl", day, ID(16)); }

// Makes each missing folder of `path`, the last one included, with
// permissions 0700: folders this program makes on the way to its journal
// are as private as the journal. Folders that exist are left as they are.
void makePrivateFolders(const std::string& path) {
  std::filesystem::path sofar;
  for (const auto& part : std::filesystem::path(path)) {
    sofar /= part;
    if (part == "/" || part.empty()) continue;
    (void)::mkdir(sofar.c_str(), 0700);
  }
}

// A private folder: made (with its parents) when missing, then exactly 0700,
// a folder and not a link.
base::Error privateDir(const std::string& path) {
  if (path.empty()) return ErrAccess;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return ErrAccess;
    makePrivateFolders(path);
    if (::lstat(path.c_str(), &st) != 0) return ErrAccess;
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700) return ErrAccess;
  return {};
}

// Opens `path` for reading and writing, made 0600 when missing; an existing
// path must be a regular 0600 file, and the path must still name the file
// that was opened. The descriptor, or ErrAccess.
base::Result<int> privateFile(const std::string& path) {
  struct stat before {};
  bool existed = true;
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno != ENOENT) return ErrAccess;
    existed = false;
  } else if (!S_ISREG(before.st_mode) || (before.st_mode & 07777) != 0600) {
    return ErrAccess;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrAccess;
  struct stat opened {};
  struct stat after {};
  const bool same = ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &after) == 0 && S_ISREG(opened.st_mode) &&
                    opened.st_dev == after.st_dev && opened.st_ino == after.st_ino &&
                    (!existed || (before.st_dev == opened.st_dev && before.st_ino == opened.st_ino));
  if (!same) {
    ::close(fd);
    return ErrAccess;
  }
  return fd;
}

// A folder of the journal, held open for one step: every entry is looked
// at and removed through this descriptor, so a folder path swapped for a
// link in the meantime is never followed.
base::Result<beneath::Fd> openFolder(const std::string& path) {
  beneath::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return ErrAccess;
  return fd;
}

struct JournalFile {
  int folder = -1;  // the listed folder's descriptor
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  SysClock::time_point age;
};

struct Listing {
  std::vector<JournalFile> keep;     // journal files of this account, oldest removed first when over the bound
  std::vector<JournalFile> removed;  // past retention, or not of the journal's form
  int64_t others = 0;                // bytes of files kept that are never removed: another account's
};

// Removes the entry `f.name` of its folder when it is still the file that
// was listed; one that is already gone is fine. ErrAccess when it cannot be
// removed or another file has taken its name.
base::Error removeListed(const JournalFile& f) {
  struct stat st {};
  if (::fstatat(f.folder, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? base::Error() : ErrAccess;
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != f.dev || st.st_ino != f.ino) return ErrAccess;
  if (::unlinkat(f.folder, f.name.c_str(), 0) != 0 && errno != ENOENT) return ErrAccess;
  return {};
}

// Lists one folder: every entry but "quota.lock" must be a regular file (a
// link, a folder or anything else refuses the whole listing). A file whose
// name is not of the journal's form, or whose age is past retention, is
// set apart for removal, in either folder. A file of another account is
// never removed: it only counts against the bound.
base::Error listFolder(const beneath::Fd& folder, SysClock::time_point now, Listing& out) {
  const int fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ErrAccess;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return ErrAccess;
  }
  const uid_t me = ::geteuid();
  size_t entries = 0;
  base::Error err;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++entries > kJournalMaxEntries) {
      err = ErrAccess;
      break;
    }
    if (name == "quota.lock") continue;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      err = ErrAccess;
      break;
    }
    JournalFile f{folder.get(), name, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), {}};
    if (st.st_uid != me) {
      out.others += f.size;
      continue;
    }
    auto age = AuditAge(name, SysClock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)));
    if (!age || now - *age >= kJournalRetention) {
      out.removed.push_back(std::move(f));
      continue;
    }
    f.age = *age;
    out.keep.push_back(std::move(f));
  }
  ::closedir(d);
  return err;
}

const char* const kEvents[] = {"grant-intent", "grant", "stop", "refusal"};

}  // namespace

std::optional<SysClock::time_point> AuditAge(std::string_view name, SysClock::time_point modified) {
  std::string_view rest;
  if (name.starts_with("app-")) {
    rest = name.substr(4);
  } else if (name.starts_with("broker-")) {
    rest = name.substr(7);
  } else {
    return std::nullopt;
  }
  if (!rest.ends_with(".jsonl") || rest.size() <= 9 || rest[8] != '-') return std::nullopt;
  int y = 0, m = 0, dd = 0;
  for (size_t i = 0; i < 8; i++) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
  }
  y = std::stoi(std::string(rest.substr(0, 4)));
  m = std::stoi(std::string(rest.substr(4, 2)));
  dd = std::stoi(std::string(rest.substr(6, 2)));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(dd))};
  if (!ymd.ok()) return std::nullopt;
  const SysClock::time_point midnight = std::chrono::sys_days(ymd);
  return std::min(midnight, modified);
}

std::string JournalLine(SysClock::time_point now, std::string_view event, std::string_view reason,
                        std::string_view scope, std::string_view session) {
  const std::time_t tt = SysClock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  const std::string minute = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:00Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                         tm.tm_mday, tm.tm_hour, tm.tm_min);
  json::ObjectWriter w;
  w.Field("minute", minute).Field("event", event).Field("reason", reason);
  w.FieldOmitEmpty("scope", scope).FieldOmitEmpty("session", session);
  return w.Text() + "\n";
}

Journal::Journal(JournalOptions options, std::string day, std::string file)
    : opts_(std::move(options)), day_(std::move(day)), file_(std::move(file)) {}

SysClock::time_point Journal::now() const { return loop::Wall(opts_.Clock); }

base::Result<std::shared_ptr<Journal>> Journal::Open(JournalOptions options) {
  if (auto err = privateDir(options.Dir)) return err;
  if (auto err = privateDir(options.Companion)) return err;
  const auto t = loop::Wall(options.Clock);
  const std::string day = utcDay(t);
  auto j = std::make_shared<Journal>(std::move(options), day, fileName(day));
  if (auto err = j->Cleanup(); err && !base::Is(err, ErrAgain)) return err;
  return j;
}

std::string Journal::CurrentFile() const {
  base::MutexLock lock(mu_);
  return file_;
}

base::Error Journal::withQuota(const std::function<base::Error()>& step) {
  auto fd = privateFile(opts_.Companion + "/quota.lock");
  if (!fd.ok()) return fd.error();
  auto locked = flock::TryLock(*fd);
  if (!locked.ok()) {
    ::close(*fd);
    return ErrAccess;
  }
  if (!*locked) {
    ::close(*fd);
    return ErrAgain;
  }
  base::Error err = step();
  flock::Unlock(*fd);
  ::close(*fd);
  return err;
}

base::Error Journal::rotateLocked(int64_t incoming) {
  const auto t = now();
  auto own = openFolder(opts_.Dir);
  if (!own.ok()) return own.error();
  auto companion = openFolder(opts_.Companion);
  if (!companion.ok()) return companion.error();
  Listing all;
  // Both folders are checked whole before anything is removed.
  if (auto err = listFolder(*own, t, all)) return err;
  if (auto err = listFolder(*companion, t, all)) return err;
  for (const auto& f : all.removed) {
    if (auto err = removeListed(f)) return err;
  }
  int64_t total = all.others;
  for (const auto& f : all.keep) total += f.size;
  std::sort(all.keep.begin(), all.keep.end(), [](const JournalFile& a, const JournalFile& b) { return a.age < b.age; });
  for (const auto& f : all.keep) {
    if (incoming + total <= kJournalTotalBytes) break;
    if (auto err = removeListed(f)) return err;
    total -= f.size;
  }
  if (incoming + total > kJournalTotalBytes) return ErrAccess;
  struct stat st {};
  const std::string current = opts_.Dir + "/" + file_;
  if (::stat(current.c_str(), &st) == 0) {
    if (static_cast<int64_t>(st.st_size) + incoming > kJournalFileBytes) file_ = fileName(day_);
  } else if (errno != ENOENT) {
    return ErrAccess;
  }
  return {};
}

base::Error Journal::Record(std::string_view event, std::string_view reason, std::string_view scope,
                            std::string_view session) {
  if (std::find(std::begin(kEvents), std::end(kEvents), event) == std::end(kEvents) || !KnownReason(reason) ||
      !(scope.empty() || scope == "window" || scope == "display") || !(session.empty() || ValidID(session, 16))) {
    return ErrProto;
  }
  base::MutexLock lock(mu_);
  return withQuota([&]() -> base::Error {
    mu_.AssertHeld();  // withQuota runs it under mu_
    const auto t = now();
    const std::string today = utcDay(t);
    if (today != day_) {
      day_ = today;
      file_ = fileName(day_);
    }
    const std::string line = JournalLine(t, event, reason, scope, session);
    if (auto err = rotateLocked(static_cast<int64_t>(line.size()))) return err;
    auto fd = privateFile(opts_.Dir + "/" + file_);
    if (!fd.ok()) return fd.error();
    base::Error err;
    if (::lseek(*fd, 0, SEEK_END) < 0) err = ErrAccess;
    size_t off = 0;
    while (!err && off < line.size()) {
      const ssize_t n = ::write(*fd, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = ErrAccess;
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (!err && ::fsync(*fd) != 0) err = ErrAccess;
    ::close(*fd);
    return err;
  });
}

base::Error Journal::Cleanup() {
  base::MutexLock lock(mu_);
  return withQuota([&] {
    mu_.AssertHeld();  // withQuota runs it under mu_
    return rotateLocked(0);
  });
}

loop::Task<void> Journal::Maintain(base::Context ctx, std::chrono::steady_clock::duration period,
                                   std::function<void()> onFailure) {
  if (period <= std::chrono::steady_clock::duration::zero()) period = std::chrono::seconds(300);
  // The task keeps the journal for as long as it runs.
  auto self = shared_from_this();
  for (;;) {
    if (!co_await loop::Sleep(period, ctx.StopToken(), self->opts_.Clock)) co_return;
    auto cleanup = [self] { return Outcome{self->Cleanup()}; };
    auto done = co_await loop::DefaultPool().Run(std::move(cleanup));
    base::Error err = done.ok() ? done->err : done.error();
    if (ctx.Done()) co_return;
    if (!err || base::Is(err, ErrAgain) || base::Is(err, loop::ErrPoolFull)) continue;
    if (onFailure) onFailure();
    co_return;
  }
}

base::Result<std::shared_ptr<Journal>> DefaultJournal(std::string_view providerFolder) {
  auto cfg = dirs::UserConfigDir();
  if (!cfg.ok() || cfg->empty() || providerFolder.empty()) return ErrAccess;
  return Journal::Open(
      JournalOptions{.Dir = *cfg + "/zelk/audit", .Companion = *cfg + "/" + std::string(providerFolder) + "/Audit"});
}

}  // namespace zelk::caps::screen
