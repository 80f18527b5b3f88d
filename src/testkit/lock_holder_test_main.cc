// The holder program of testkit::ForeignLock: takes the whole-file lock of
// a file or folder, reports on its standard output (a LockHolderReport,
// with the accounts it runs as) and holds the lock until its standard input
// ends. A set-user-id copy of it (testkit::SetUidCopy) is a lock held by a
// process that one account started and that acts as another.
//
// Usage: testkit_lock_holder <path>
#include <cstdio>

#include "testkit/foreign_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path>\n", argv[0]);
    return 2;
  }
  zelk::testkit::HoldLockUntilReleased(argv[1], 1, 0);
  return 0;
}
