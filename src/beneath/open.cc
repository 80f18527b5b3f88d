#include "beneath/open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "beneath/error.h"

namespace zelk::beneath {
namespace {

base::Error Sys(int number) { return base::FromErrno(number); }

base::Error invalid() { return Fail("EINVAL", "invalid argument"); }

// Unknown: the first call finds out whether the kernel (or a sandbox in
// front of it) offers openat2.
std::atomic<int> kernelBeneath{-1};

// One name at a time: every folder on the way opened as a path descriptor
// without following a link, the last name with the caller's flags.
base::Result<Fd> stepwiseBeneath(int dir, std::string_view rel, int flags) {
  Fd cur;
  size_t i = 0;
  for (;;) {
    size_t slash = rel.find('/', i);
    std::string name(rel.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    const int at = cur ? cur.get() : dir;
    if (slash == std::string_view::npos) {
      Fd out(openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      if (!out) return Sys(errno);
      return out;
    }
    Fd next(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Sys(errno);
    struct stat st;
    if (fstat(next.get(), &st) != 0) return Sys(errno);
    if (S_ISLNK(st.st_mode)) return Sys(ELOOP);
    if (!S_ISDIR(st.st_mode)) return Sys(ENOTDIR);
    cur = std::move(next);
    i = slash + 1;
  }
}

}  // namespace

bool KernelBeneath() {
  int known = kernelBeneath.load();
  if (known >= 0) return known == 1;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  // A sandbox that does not know the call answers ENOSYS or EPERM.
  bool ok = fd >= 0 || (errno != ENOSYS && errno != EPERM);
  if (fd >= 0) ::close(static_cast<int>(fd));
  kernelBeneath.store(ok ? 1 : 0);
  return ok;
}

void SetKernelBeneath(bool on) { kernelBeneath.store(on ? 1 : 0); }

base::Result<Fd> OpenBeneath(int dir, std::string_view rel, int flags) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/' || rel.find('\0') != std::string_view::npos) {
    return invalid();
  }
  for (size_t i = 0; i <= rel.size();) {
    size_t slash = rel.find('/', i);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view name = rel.substr(i, slash - i);
    if (name.empty() || name == "." || name == "..") return invalid();
    i = slash + 1;
  }
  if (!KernelBeneath()) return stepwiseBeneath(dir, rel, flags);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  std::string path(rel);
  for (;;) {
    long fd = syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == EINTR) continue;
    // The kernel's last check found the file outside the folder: a folder
    // on the way was moved out while the path was walked.
    if (errno == EXDEV) return Fail("EACCES", "path escapes the folder");
    return Sys(errno);
  }
}

}  // namespace zelk::beneath
