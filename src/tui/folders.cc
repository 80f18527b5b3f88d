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

FolderLister::FolderLister(Reader read, Looker look, loop::SlowReads& reads, std::chrono::nanoseconds deadline,
                           std::size_t most)
    : reads_(reads),
      deadline_(deadline),
      most_(most),
      lists_(
          [read = std::move(read)](const ListIn& in) -> std::shared_ptr<const Names> {
            base::Result<Names> names = read(in.dir, in.prefix);
            if (!names.ok()) return nullptr;
            return std::make_shared<const Names>(std::move(*names));
          },
          [](const ListIn& in) { return in.dir; }, std::chrono::duration_cast<loop::SlowReads::Duration>(deadline)),
      looks_(look ? std::move(look) : Looker(LookFolder),
             std::chrono::duration_cast<loop::SlowReads::Duration>(deadline)) {}

std::shared_ptr<FolderLister> FolderLister::Default() {
  static const auto* lister = new std::shared_ptr<FolderLister>(
      std::make_shared<FolderLister>(ReadSubFolders, LookFolder, loop::SharedSlowReads(), std::chrono::seconds(3), 2));
  return *lister;
}

bool FolderLister::Busy(const std::string& dir) const { return reads_.InFlight(lists_, dir); }

bool FolderLister::take(bool wait, const std::shared_ptr<loop::Waker>& waker) {
  base::MutexLock lock(mu_);
  if (placed_ >= most_ || (!wait && !waiting_.empty())) {
    if (wait) waiting_.push_back(waker);
    return false;
  }
  ++placed_;
  return true;
}

void FolderLister::give() {
  base::MutexLock lock(mu_);
  --placed_;
  loop::WakeAll(waiting_);
}

void FolderLister::unwait(const std::shared_ptr<loop::Waker>& waker) {
  base::MutexLock lock(mu_);
  std::erase(waiting_, waker);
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
  // A listing of the folder that has not returned (stuck, perhaps) keeps
  // it: another would only queue behind it.
  if (self->Busy(dir)) {
    out.busy = true;
    co_return Msg(out);
  }
  if (!self->take(false, nullptr)) {
    out.full = true;
    co_return Msg(out);
  }
  loop::ReadAnswer<std::shared_ptr<const Names>> got =
      co_await self->reads_.Read(self->lists_, ListIn{dir, prefix}, loop::Account::Typed());
  // Returned or past its deadline: the place goes to the next folder.
  self->give();
  out.busy = got.outcome == loop::ReadOutcome::kStillOut;
  out.full = got.outcome == loop::ReadOutcome::kNoRoom;
  out.stuck = got.outcome == loop::ReadOutcome::kNotBegun;
  if (got.value) out.names = std::move(*got.value);
  co_return Msg(out);
}

loop::Task<Msg> FolderLister::look(std::shared_ptr<FolderLister> self, std::string path, std::uint64_t gen) {
  FolderLookMsg out;
  out.gen = gen;
  out.path = path;
  // Places free up when reads return or pass their deadline, so a look
  // waits at most about one deadline for one.
  const loop::TimePoint placeBy = loop::Now(self->reads_.clock()) + self->deadline_;
  for (;;) {
    auto waker = std::make_shared<loop::Waker>();
    if (self->take(true, waker)) break;
    int r = co_await waker->Wait(placeBy, self->reads_.clock());
    self->unwait(waker);
    if (r != loop::kWoken) {
      out.full = true;
      co_return Msg(out);
    }
  }
  loop::ReadAnswer<FolderLook> got = co_await self->reads_.Read(self->looks_, path, loop::Account::Typed());
  self->give();
  out.look = std::move(got.value);
  out.full = got.outcome == loop::ReadOutcome::kNoRoom;
  out.stuck = got.outcome == loop::ReadOutcome::kNotBegun;
  co_return Msg(out);
}

}  // namespace zelk::tui
