#include "browser/active_port_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "browser/tables.h"

namespace zelk::browser {
namespace {

// Enough for every known browser's folders, the profiles and the folders
// above them; a reading that needs more is read afresh each time.
constexpr size_t kMaxWatches = 512;

// Entries appearing, going or changing permissions, and the folder itself
// going away.
constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// As above, and the contents of an entry changing.
constexpr uint32_t kFileEvents = kFolderEvents | IN_MODIFY | IN_CLOSE_WRITE;
// Events that say the watch no longer covers what it did.
constexpr uint32_t kLost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_Q_OVERFLOW;

// The components of a plain absolute path ("/a/b" gives "a", "b"); false
// for a relative path or one with empty, "." or ".." components, which the
// watch would not follow the way the reading did.
bool components(std::string_view path, std::vector<std::string>& out) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) return false;  // a trailing slash
  }
  return true;
}

}  // namespace

ActivePortWatch::ActivePortWatch(Reader read) : read_(std::move(read)) {}

ActivePortWatch::~ActivePortWatch() { disarm(armed_); }

void ActivePortWatch::disarm(Armed& a) {
  if (a.fd >= 0) ::close(a.fd);
  if (a.mounts >= 0) ::close(a.mounts);
  a.fd = -1;
  a.mounts = -1;
  a.watches.clear();
}

bool ActivePortWatch::arm(const ActivePortReads& reads, Armed& out) {
  out.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (out.fd < 0) return false;
  // Read once, the table's later changes raise POLLPRI until it is read
  // again; opened before the folders are watched, so none is missed.
  out.mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (out.mounts < 0) return false;
  {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out.mounts, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    }
    if (n < 0) return false;
  }
  const std::string& portFile = internal::Cat().discovery.activePortFile;

  auto watch = [&](const std::string& path, uint32_t mask, const std::string* name, bool anyName) {
    if (out.watches.size() >= kMaxWatches) return false;
    int wd = ::inotify_add_watch(out.fd, path.c_str(), mask | IN_MASK_ADD | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    Interest& in = out.watches[wd];
    in.anyName = in.anyName || anyName;
    if (name != nullptr) in.names.insert(*name);
    return true;
  };

  // Watches the folders from the root down to `path`, each for the entry
  // of the next component, and `path` itself for `mask` about `name` (any
  // entry when null). Each folder is watched before the next is looked
  // at, so a change made while arming is seen too.
  auto cover = [&](const std::string& path, uint32_t mask, const std::string* name) {
    std::vector<std::string> parts;
    if (!components(path, parts)) return false;
    std::string cur = "/";
    for (const std::string& part : parts) {
      if (!watch(cur, kFolderEvents, &part, false)) return false;
      std::string next = cur == "/" ? cur + part : cur + "/" + part;
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        // Missing (or unreadable): its appearing is an event of the watched
        // folder above.
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
      }
      if (S_ISLNK(st.st_mode)) return false;
      if (!S_ISDIR(st.st_mode)) return true;  // read as a folder it fails; replacing it is an event above
      cur = std::move(next);
    }
    if (!watch(cur, mask, name, name == nullptr)) return false;
    if (name == nullptr) return true;
    struct stat st {};
    std::string file = cur + "/" + *name;
    if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT || errno == EACCES;
    // A link, or a second name for the same file elsewhere, could change
    // without an event here.
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
  };

  for (const std::string& folder : reads.files) {
    if (!cover(folder, kFileEvents, &portFile)) return false;
  }
  for (const std::string& folder : reads.listings) {
    if (!cover(folder, kFolderEvents, nullptr)) return false;
  }
  return true;
}

bool ActivePortWatch::changed(const Armed& a) {
  pollfd mounts{a.mounts, POLLPRI, 0};
  if (::poll(&mounts, 1, 0) != 0) return true;  // the table changed, or polling failed
  alignas(inotify_event) char buf[16 * 1024];
  bool any = false;
  for (;;) {
    ssize_t n = ::read(a.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return any || errno != EAGAIN;
    if (n == 0) return true;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (any) continue;  // drained all the same
      if (ev->mask & kLost) {
        any = true;
        continue;
      }
      auto it = a.watches.find(ev->wd);
      if (it == a.watches.end()) continue;
      // About the folder itself (its permissions) when it names no entry.
      std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      if (name.empty() || it->second.anyName || it->second.names.count(std::string(name)) > 0) any = true;
    }
  }
}

std::optional<std::vector<uint16_t>> ActivePortWatch::Unchanged() {
  base::MutexLock lock(mu_);
  if (!ports_) return std::nullopt;
  if (changed(armed_)) {
    ports_.reset();
    disarm(armed_);
    return std::nullopt;
  }
  return ports_;
}

std::vector<uint16_t> ActivePortWatch::Read() {
  if (!armMu_.try_lock()) return read_(nullptr);  // another worker is arming
  base::MutexLock arming(armMu_, base::kAdoptLock);
  {
    base::MutexLock lock(mu_);
    ports_.reset();
    disarm(armed_);
  }
  // The watch is armed for what a first reading looked at and a second
  // reading taken under it is kept, when it looked at the same folders and
  // nothing changed meanwhile.
  ActivePortReads first;
  auto ports = read_(&first);
  Armed armed;
  if (!arm(first, armed)) {
    disarm(armed);
    return ports;
  }
  ActivePortReads second;
  ports = read_(&second);
  if (second.files != first.files || second.listings != first.listings || changed(armed)) {
    disarm(armed);
    return ports;
  }
  base::MutexLock lock(mu_);
  armed_ = std::move(armed);
  ports_ = ports;
  return ports;
}

}  // namespace zelk::browser
