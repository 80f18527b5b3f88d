/*
 * Maps a socket error to the code and text the page sees, and judges whether the socket stays
 * usable, going by the error number the error wraps.
 */
#include "caps/udp/errors.h"

#include <cerrno>

#include "caps/tcp/errno.h"

namespace zelk::caps::udp {

std::string SendErrno(const base::Error& err) {
  if (base::ErrnoOf(err) == EMSGSIZE) return "EMSGSIZE";
  return std::string(tcp::Errno(err));
}

std::string SyscallText(const base::Error& err) {
  int n = base::ErrnoOf(err);
  return n != 0 ? base::FromErrno(n).Text() : err.Text();
}

bool Transient(const base::Error& err) {
  int n = base::ErrnoOf(err);
  if (n == 0) return false;
  if (n == EMSGSIZE || n == ECONNREFUSED) return true;
  // Other numbers are named by the tcp table, so only the number decides.
  std::string_view code = tcp::Errno(base::FromErrno(n));
  return code == "ECONNRESET" || code == "ENETUNREACH" || code == "EHOSTUNREACH";
}

}  // namespace zelk::caps::udp
