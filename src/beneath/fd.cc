/*
 * Move assignment and reset close any descriptor already held before taking the new one.
 */
#include "beneath/fd.h"

#include <unistd.h>

namespace zelk::beneath {

Fd& Fd::operator=(Fd&& other) noexcept {
  // A self-move leaves the descriptor open.
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace zelk::beneath
