#include "cmd/zelk/pairing_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "dirs/dirs.h"
#include "json/writer.h"
#include "loop/clock.h"

namespace zelk::cmd {

namespace {

constexpr std::string_view kPrefix = "open-";
constexpr std::string_view kSuffix = ".html";

bool IsPageName(std::string_view name) {
  // Strictly longer, so a name with nothing between prefix and suffix does not match.
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

// Escapes both quote kinds and angle brackets, so the URL cannot end a quoted attribute or start a
// tag.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Removes the page files of earlier runs whose tokens' life is over: a run
// that was killed could not remove its own. Younger files may belong to a
// run that is still serving and are left alone.
void RemoveStale(int dirFd, const std::shared_ptr<loop::Clock>& clock) {
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  // Modification times are times of day, so the age is judged on one too.
  const std::time_t before = std::chrono::system_clock::to_time_t(loop::Wall(clock) - PairingPage::kLife);
  while (const dirent* e = ::readdir(d)) {
    if (!IsPageName(e->d_name)) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW judges a symlink by its own time, not its target's.
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_mtime < before) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Unlinked after `closedir`, not while the directory is read; failures are ignored.
  for (const auto& name : stale) (void)::unlinkat(dirFd, name.c_str(), 0);
}

base::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Short writes loop until every byte is written; EINTR retries.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string PairingPageHTML(const std::string& url) {
  std::string attr = HTMLEscape(url);
  // The script's string escapes "<", ">" and "&": nothing in it ends the
  // script element.
  return fmt::format(
      "<!doctype html>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>zelk: pairing wendle</title>\n"
      "<script>location.replace({1});</script>\n"
      "<p>Opening wendle to link this computer&hellip; <a href=\"{0}\">Continue</a></p>\n",
      attr, json::Quote(url));
}

base::Result<std::shared_ptr<PairingPage>> PairingPage::Write(const std::string& folder, const std::string& url,
                                                              const std::shared_ptr<loop::Clock>& clock) {
  // The fstat below checks the opened folder itself: owned by the effective user, no group or
  // other bits. O_NOFOLLOW refuses a symlink in the folder's place.
  if (auto err = dirs::MakePrivateDir(folder)) return err;
  // What is written into is the folder that was checked, whatever takes its
  // name meanwhile.
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return base::FromErrno(errno, "open " + folder);
  struct stat st {};
  if (::fstat(dirFd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(dirFd);
    return base::Errorf("{} is not a private folder of yours", folder);
  }
  RemoveStale(dirFd, clock);

  // 12 bytes give 24 hex digits, as in `open-<24 hex>.html`.
  auto random = base::RandomBytes(12);
  if (!random.ok()) {
    ::close(dirFd);
    return random.error();
  }
  std::string name(kPrefix);
  for (unsigned char c : *random) name += fmt::format("{:02x}", c);
  name += kSuffix;
  std::string path = folder + "/" + name;
  // O_EXCL fails on an existing name rather than writing into another file.
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::close(dirFd);
    return base::FromErrno(e, "create " + path);
  }
  base::Error err;
  // The umask may have narrowed the 0600 given to `openat`.
  if (::fchmod(fd, 0600) != 0) err = base::FromErrno(errno, "chmod " + path);
  if (!err) {
    if (auto w = WriteAll(fd, PairingPageHTML(url))) err = base::Wrap(w, "write " + path);
  }
  // A close error counts only when nothing failed before it.
  if (::close(fd) != 0 && !err) err = base::FromErrno(errno, "close " + path);
  // A failed write leaves no partial page behind.
  if (err) {
    (void)::unlinkat(dirFd, name.c_str(), 0);
    ::close(dirFd);
    return err;
  }
  // The page now owns `dirFd`.
  return std::shared_ptr<PairingPage>(new PairingPage(dirFd, std::move(name), std::move(path)));
}

PairingPage::~PairingPage() { Remove(); }

std::string PairingPage::FileURL() const {
  std::string out = "file://";
  for (unsigned char c : path_) {
    // Unreserved characters and `/` pass through; any other byte becomes `%XX`, e.g. a space
    // becomes `%20`.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

void PairingPage::Remove() {
  base::MutexLock lock(mu_);
  if (dirFd_ < 0) return;
  (void)::unlinkat(dirFd_, name_.c_str(), 0);
  ::close(dirFd_);
  // -1 marks the page removed, so the destructor after an explicit `Remove` does nothing.
  dirFd_ = -1;
}

}  // namespace zelk::cmd
