/*
 * Turns any error into a code and a message for the page. Program-made errors are built by Fail,
 * which looks up a code's own text, then its generic text, then a fixed fallback. Errno reads an
 * error chain in a fixed order: a folder error whose code has the right shape, the closed-file
 * sentinel, a full worker pool, then a system error number. A system number is named through
 * ErrnoName and gets generic text from the table or the system's description in lower case. Reason
 * joins the two parts as "CODE: message".
 */
#include "caps/fs/errno.h"

#include <string.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include "loop/pool.h"

namespace zelk::caps::fs {

// A sentinel that Errno matches through base::Is, so wrapped uses still read EBADF.
const base::Error ErrFileClosed = base::Error::New("file already closed");

namespace {

// One row of a message table: a code and its text.
struct Text {
  std::string_view code;
  std::string_view message;
};

// The program's own refusals under these codes read this way.
constexpr Text kOwn[] = {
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

// What the page reads for a system error of these codes.
constexpr Text kGeneric[] = {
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

// A linear scan of a small table; an empty view means no entry, which the callers test with
// empty().
std::string_view Lookup(const Text* table, size_t n, std::string_view code) {
  for (size_t i = 0; i < n; ++i) {
    if (table[i].code == code) return table[i].message;
  }
  return {};
}

std::string_view OwnText(std::string_view code) { return Lookup(kOwn, std::size(kOwn), code); }

}  // namespace

// Requires "E" followed by at least one character from A-Z or 0-9. "eLower" and "bad code" fail,
// so Errno sends such folder errors on to the later checks.
bool IsCode(std::string_view code) {
  if (code.size() < 2 || code[0] != 'E') return false;
  for (char c : code.substr(1)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// For example, "EBUSY" finds its own text, "ENOENT" has no own text and gets the generic one, and
// "EWHAT" gets the fallback.
base::Error Fail(std::string_view code) {
  std::string_view message = OwnText(code);
  if (message.empty()) message = GenericText(code);
  if (message.empty()) message = "input/output error";
  return Fail(code, message);
}

std::string_view GenericText(std::string_view code) { return Lookup(kGeneric, std::size(kGeneric), code); }

std::string_view ErrnoName(int number) {
  if (number <= 0) return {};
  // Access refused by the system: EACCES is the program's own refusal.
  if (number == EACCES) return "EPERM";
  // One number on Linux; a file operation that is not supported.
  if (number == EOPNOTSUPP) return "ENOTSUP";
  // strerrorname_np is a GNU extension that returns null for numbers it does not know. That gives
  // an empty name, which fails IsCode, so 100000 ends as EIO.
  const char* name = strerrorname_np(number);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

Code Errno(const base::Error& err) {
  // Checked first, so Wrap(Fail("ESTALE"), "read") keeps its own text even if a system number is
  // also in the chain.
  if (const auto* f = base::As<Error>(err); f != nullptr && IsCode(f->Code())) return {f->Code(), f->Message()};
  if (base::Is(err, ErrFileClosed)) return {"EBADF", "bad file handle"};
  if (base::Is(err, loop::ErrPoolFull)) return {"EAGAIN", std::string(GenericText("EAGAIN"))};
  // Aliased numbers take the name the system returns, so EWOULDBLOCK reads EAGAIN.
  if (int number = base::ErrnoOf(err); number != 0) {
    std::string_view code = ErrnoName(number);
    if (IsCode(code)) {
      std::string_view generic = GenericText(code);
      if (!generic.empty()) return {std::string(code), std::string(generic)};
      // For codes the table leaves out, such as ECONNREFUSED, the message comes from the system's
      // description in lower case.
      const char* text = strerrordesc_np(number);
      return {std::string(code), Lower(text != nullptr ? text : "unknown error")};
    }
  }
  // Reached by plain errors, by folder errors with a malformed code and by numbers with no name.
  return {"EIO", "input/output error"};
}

// The same "CODE: message" form is used for every outcome, including the EIO fallback.
std::string Reason(const base::Error& err) {
  Code c = Errno(err);
  return c.code + ": " + c.message;
}

}  // namespace zelk::caps::fs
