#include "tui/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <unicode/unistr.h>

#include "loop/wait.h"

namespace zelk::tui {

namespace {

using Names = std::vector<std::string>;

bool Ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

bool Offered(std::string_view name, std::string_view prefix) {
  if (name.starts_with('.') && !prefix.starts_with('.')) return false;
  // Most names are ASCII; they are lowered without a conversion.
  if (Ascii(name)) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  }
  return Lower(name).starts_with(prefix);
}

base::Result<Names> ReadSubFolders(const std::string& dir, const std::string& prefix) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "open " + dir);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::FromErrno(e, "open " + dir);
  }
  // The first names by order, kept as a heap whose top is the last of them:
  // a folder of any size is read whole, and no more than the offered names
  // are held.
  Names kept;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!Offered(name, prefix)) continue;
    if (kept.size() >= kMaxSuggestions && name >= kept.front()) continue;
    // The type readdir gives spares a stat per entry; only an entry of
    // unknown type is looked at, itself: a link is no sub-folder, and
    // following one could hang the listing on a mount someone else chose.
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0 && S_ISDIR(st.st_mode);
    }
    if (!folder) continue;
    kept.emplace_back(name);
    std::push_heap(kept.begin(), kept.end());
    if (kept.size() > kMaxSuggestions) {
      std::pop_heap(kept.begin(), kept.end());
      kept.pop_back();
    }
  }
  ::closedir(d);
  std::sort_heap(kept.begin(), kept.end());
  return kept;
}

FolderLook LookFolder(const std::string& path) {
  FolderLook out;
  struct stat st {};
  out.dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  out.real = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    out.real = real;
    std::free(real);
  }
  return out;
}

std::shared_ptr<FolderLister> FolderLister::Default() {
  static const auto* lister = new std::shared_ptr<FolderLister>(
      std::make_shared<FolderLister>(ReadSubFolders, LookFolder, loop::SlowFileLane(), std::chrono::seconds(3), 2));
  return *lister;
}

bool FolderLister::Busy(const std::string& dir) const {
  base::MutexLock lock(mu_);
  return out_.count("list " + dir) > 0;
}

std::size_t FolderLister::Out() const {
  base::MutexLock lock(mu_);
  return out_.size();
}

std::size_t FolderLister::Stuck() const {
  base::MutexLock lock(mu_);
  return stuck_;
}

FolderLister::Took FolderLister::take(const std::string& key, const std::shared_ptr<Flight>& flight, bool wait,
                                      const std::shared_ptr<loop::Waker>& waker) {
  // A lane whose spare workers are all taken by calls it wrote off would
  // queue this one behind stuck calls: it counts as too many stuck too.
  const bool laneStuck = lane_.SparesUsedUp();
  base::MutexLock lock(mu_);
  if (out_.count(key) > 0) return Took::busy;
  if (stuck_ >= stuckMost_ || laneStuck) return Took::stuck;
  if (placed_ >= most_ || (!wait && !waiting_.empty())) {
    if (wait) waiting_.push_back(waker);
    return Took::full;
  }
  out_[key] = flight;
  ++placed_;
  return Took::yes;
}

void FolderLister::returned(const std::string& key, const std::shared_ptr<Flight>& flight) {
  base::MutexLock lock(mu_);
  auto it = out_.find(key);
  if (it == out_.end() || it->second != flight) return;
  if (flight->stuck) {
    --stuck_;
  } else {
    --placed_;
    loop::WakeAll(waiting_);
  }
  out_.erase(it);
}

void FolderLister::overdue(const std::string& key, const std::shared_ptr<Flight>& flight) {
  base::MutexLock lock(mu_);
  auto it = out_.find(key);
  if (it == out_.end() || it->second != flight || flight->stuck) return;
  // The call stays out, remembered; its place goes to the next folder.
  flight->stuck = true;
  --placed_;
  ++stuck_;
  loop::WakeAll(waiting_);
}

void FolderLister::unwait(const std::shared_ptr<loop::Waker>& waker) {
  base::MutexLock lock(mu_);
  std::erase(waiting_, waker);
}

loop::Task<FolderLister::Ran> FolderLister::run(std::shared_ptr<FolderLister> self, std::string key, Call call,
                                                bool wait) {
  Ran out;
  auto flight = std::make_shared<Flight>();
  // A call under this key that has not returned (stuck, perhaps) keeps it:
  // another would only queue behind it.
  Took took;
  // Places free up when calls return or pass their deadline, so a look
  // waits at most about one deadline for one.
  const loop::TimePoint placeBy = loop::Now(self->clock_) + self->deadline_;
  for (;;) {
    auto waker = std::make_shared<loop::Waker>();
    took = self->take(key, flight, wait, waker);
    if (took != Took::full || !wait) break;
    int r = co_await waker->Wait(placeBy, self->clock_);
    self->unwait(waker);
    if (r != loop::kWoken) break;
  }
  if (took != Took::yes) {
    out.busy = took == Took::busy;
    out.full = took == Took::full;
    out.stuck = took == Took::stuck;
    co_return out;
  }
  struct Got {
    base::Mutex mu;
    std::shared_ptr<const void> value ZELK_GUARDED_BY(mu);
  };
  auto w = std::make_shared<loop::Waker>();
  auto got = std::make_shared<Got>();
  bool posted = self->lane_.TryPost([self, key, flight, call = std::move(call), w, got] {
    std::shared_ptr<const void> value = call();
    {
      base::MutexLock lock(got->mu);
      got->value = std::move(value);
    }
    self->returned(key, flight);
    w->Wake();
  });
  if (!posted) {
    self->returned(key, flight);
    out.full = true;
    co_return out;
  }
  int r = co_await w->Wait(loop::Now(self->clock_) + self->deadline_, self->clock_);
  // Past the deadline the worker may still end the call: its result then
  // goes unread.
  if (r == loop::kWoken) {
    base::MutexLock lock(got->mu);
    out.value = got->value;
  } else {
    self->overdue(key, flight);
  }
  co_return out;
}

loop::Task<Msg> FolderLister::List(std::string dir, std::string prefix, std::uint64_t gen) {
  return list(shared_from_this(), std::move(dir), std::move(prefix), gen);
}

loop::Task<Msg> FolderLister::Look(std::string path, std::uint64_t gen) {
  return look(shared_from_this(), std::move(path), gen);
}

loop::Task<Msg> FolderLister::list(std::shared_ptr<FolderLister> self, std::string dir, std::string prefix,
                                   std::uint64_t gen) {
  FolderListMsg out;
  out.gen = gen;
  out.dir = dir;
  out.prefix = prefix;
  // One read of a folder at a time, whatever prefix it is for.
  Ran ran = co_await run(
      self, "list " + dir,
      [self, dir, prefix]() -> std::shared_ptr<const void> {
        base::Result<Names> names = self->read_(dir, prefix);
        if (!names.ok()) return nullptr;
        return std::make_shared<const Names>(std::move(*names));
      },
      false);
  out.busy = ran.busy;
  out.full = ran.full;
  out.stuck = ran.stuck;
  out.names = std::static_pointer_cast<const Names>(ran.value);
  co_return Msg(out);
}

loop::Task<Msg> FolderLister::look(std::shared_ptr<FolderLister> self, std::string path, std::uint64_t gen) {
  FolderLookMsg out;
  out.gen = gen;
  out.path = path;
  Ran ran = co_await run(
      self, "look " + path,
      [self, path] { return std::shared_ptr<const void>(std::make_shared<const FolderLook>(self->look_(path))); },
      true);
  if (ran.value) out.look = *std::static_pointer_cast<const FolderLook>(ran.value);
  out.full = ran.full;
  out.stuck = ran.stuck;
  co_return Msg(out);
}

}  // namespace zelk::tui
