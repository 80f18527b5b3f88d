#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace zelk::base {

Error FillRandom(void* data, size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    // Without GRND_NONBLOCK this waits until the kernel's pool is seeded,
    // which is what makes the bytes safe for keys and tokens.
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno, "read random bytes");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Error();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (Error err = FillRandom(out.data(), out.size())) return err;
  return out;
}

}  // namespace zelk::base
