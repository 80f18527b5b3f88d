#include "caps/fs/errno.h"

#include <cerrno>
#include <map>

#include "loop/pool.h"

namespace zelk::caps::fs {
namespace {

// The program's own texts; they win over the generic ones.
const std::map<std::string_view, std::string_view> kOwn = {
    {"EACCES", "path escapes the folder"},
    {"EBADF", "bad file handle"},
    {"EBUSY", "the folder root cannot be moved or removed"},
    {"EINVAL", "invalid argument"},
    {"EISDIR", "is a directory"},
    {"ENOTDIR", "not a directory"},
    {"ENOTEMPTY", "directory not empty"},
    {"EROFS", "read-only folder"},
    {"ESTALE", "file changed since it was opened"},
};

const std::map<std::string_view, std::string_view> kGeneric = {
    {"E2BIG", "argument list too long"},
    {"EACCES", "permission denied"},
    {"EAGAIN", "resource temporarily unavailable"},
    {"EBADF", "bad file descriptor"},
    {"EBUSY", "resource busy or locked"},
    {"EDQUOT", "disk quota exceeded"},
    {"EEXIST", "file already exists"},
    {"EFAULT", "bad address in system call argument"},
    {"EFBIG", "file too large"},
    {"EINTR", "interrupted system call"},
    {"EINVAL", "invalid argument"},
    {"EIO", "i/o error"},
    {"EISDIR", "illegal operation on a directory"},
    {"ELOOP", "too many symbolic links encountered"},
    {"EMFILE", "too many open files"},
    {"EMLINK", "too many links"},
    {"ENAMETOOLONG", "name too long"},
    {"ENFILE", "file table overflow"},
    {"ENODEV", "no such device"},
    {"ENOENT", "no such file or directory"},
    {"ENOMEM", "not enough memory"},
    {"ENOSPC", "no space left on device"},
    {"ENOSYS", "function not implemented"},
    {"ENOTDIR", "not a directory"},
    {"ENOTEMPTY", "directory not empty"},
    {"ENOTSUP", "operation not supported on socket"},
    {"ENXIO", "no such device or address"},
    {"EOPNOTSUPP", "operation not supported on socket"},
    {"EOVERFLOW", "value too large for defined data type"},
    {"EPERM", "operation not permitted"},
    {"EROFS", "read-only file system"},
    {"ESPIPE", "invalid seek"},
    {"ESTALE", "stale file handle"},
    {"ETXTBSY", "text file is busy"},
    {"EXDEV", "cross-device link not permitted"},
};

// The system's error numbers by the codes the page knows. Access refused by
// the system reads as EPERM: EACCES is kept for the program's own refusals
// of paths outside a folder.
const std::map<int, std::string_view> kNumbers = {
    {E2BIG, "E2BIG"},     {EACCES, "EPERM"},         {EAGAIN, "EAGAIN"},   {EBADF, "EBADF"},
    {EBUSY, "EBUSY"},     {EDQUOT, "EDQUOT"},        {EEXIST, "EEXIST"},   {EFAULT, "EFAULT"},
    {EFBIG, "EFBIG"},     {EINTR, "EINTR"},          {EINVAL, "EINVAL"},   {EIO, "EIO"},
    {EISDIR, "EISDIR"},   {ELOOP, "ELOOP"},          {EMFILE, "EMFILE"},   {EMLINK, "EMLINK"},
    {ENAMETOOLONG, "ENAMETOOLONG"}, {ENFILE, "ENFILE"}, {ENODEV, "ENODEV"}, {ENOENT, "ENOENT"},
    {ENOMEM, "ENOMEM"},   {ENOSPC, "ENOSPC"},        {ENOSYS, "ENOSYS"},   {ENOTDIR, "ENOTDIR"},
    {ENOTEMPTY, "ENOTEMPTY"}, {EOPNOTSUPP, "ENOTSUP"}, {ENXIO, "ENXIO"},   {EOVERFLOW, "EOVERFLOW"},
    {EPERM, "EPERM"},     {EROFS, "EROFS"},          {ESPIPE, "ESPIPE"},   {ESTALE, "ESTALE"},
    {ETXTBSY, "ETXTBSY"}, {EXDEV, "EXDEV"},          {ETIMEDOUT, "EIO"},
};

std::string_view standard(std::string_view code) {
  if (auto it = kOwn.find(code); it != kOwn.end()) return it->second;
  if (auto it = kGeneric.find(code); it != kGeneric.end()) return it->second;
  return "input/output error";
}

}  // namespace

base::Error Fail(std::string_view code, std::string_view message) {
  return base::Error(std::make_shared<Error>(std::string(code), std::string(message)));
}

base::Error Fail(std::string_view code) { return Fail(code, standard(code)); }

bool IsCode(std::string_view code) {
  if (code.size() < 2 || code[0] != 'E') return false;
  for (char c : code.substr(1)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Code Errno(const base::Error& err) {
  if (const auto* f = base::As<Error>(err); f != nullptr && IsCode(f->Code())) {
    return {f->Code(), f->Message()};
  }
  // A worker pool with no room left is a passing shortage, not a fault.
  if (base::Is(err, loop::ErrPoolFull)) return {"EAGAIN", std::string(kGeneric.at("EAGAIN"))};
  if (int n = base::ErrnoOf(err); n != 0) {
    if (auto it = kNumbers.find(n); it != kNumbers.end()) {
      if (auto g = kGeneric.find(it->second); g != kGeneric.end()) return {std::string(it->second), std::string(g->second)};
    }
  }
  return {"EIO", "input/output error"};
}

std::string Reason(const base::Error& err) {
  Code c = Errno(err);
  return c.code + ": " + c.message;
}

}  // namespace zelk::caps::fs
