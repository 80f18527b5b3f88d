#include "caps/fs/errno.h"

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include "caps/fs/fstree_test.h"
#include "loop/pool.h"

namespace zelk::caps::fs {
namespace {

TEST(FolderErrno, OwnAndGenericTexts) {
  const std::pair<base::Error, std::string> cases[] = {
      {Fail("EBUSY"), "EBUSY: the folder root cannot be moved or removed"},
      {Fail("EISDIR"), "EISDIR: is a directory"},
      {Fail("ESTALE"), "ESTALE: file changed since it was opened"},
      {Fail("ENOENT"), "ENOENT: no such file or directory"},
      {Fail("EMFILE"), "EMFILE: too many open files"},
      {Fail("EWHATEVER"), "EWHATEVER: input/output error"},
      {Fail("ENOENT", "no such folder"), "ENOENT: no such folder"},
      {base::Wrap(Fail("EACCES", "absolute path"), "resolve"), "EACCES: absolute path"},
      // System errors read the generic text, never the own one.
      {base::FromErrno(EBUSY), "EBUSY: resource busy or locked"},
      {base::FromErrno(EISDIR), "EISDIR: illegal operation on a directory"},
      {base::FromErrno(EACCES, "open /x"), "EPERM: operation not permitted"},
      {base::FromErrno(EPERM), "EPERM: operation not permitted"},
      {base::FromErrno(ENOSPC, "write /x"), "ENOSPC: no space left on device"},
      {base::Wrap(base::FromErrno(ENOTEMPTY), "rename"), "ENOTEMPTY: directory not empty"},
      {base::FromErrno(EOPNOTSUPP), "ENOTSUP: operation not supported on socket"},
      {Fail("eLower", "x"), "EIO: input/output error"},
      {loop::ErrPoolFull, "EAGAIN: resource temporarily unavailable"},
      // Codes the table leaves out read the system's own text.
      {base::FromErrno(ECONNREFUSED), "ECONNREFUSED: connection refused"},
      {base::FromErrno(EWOULDBLOCK), "EAGAIN: resource temporarily unavailable"},
      {ErrFileClosed, "EBADF: bad file handle"},
      {base::Wrap(ErrFileClosed, "write"), "EBADF: bad file handle"},
      {base::Error::New("something odd"), "EIO: input/output error"},
      {base::FromErrno(100000), "EIO: input/output error"},
  };
  for (const auto& [err, reason] : cases) EXPECT_EQ(Reason(err), reason) << err;
}

// Every system error number has its system name and, where the table has
// none, the system's text in lower case: checked against python's.
TEST(FolderErrno, NamesAndTextsMatchTheSystem) {
  std::string listing = testing::Shell(
      "python3 -c 'import errno,os\n"
      "for n,name in sorted(errno.errorcode.items()):\n"
      "  print(n, name, os.strerror(n).lower(), sep=\"\\t\")'");
  if (listing.empty()) GTEST_SKIP() << "python3 is not available";
  std::istringstream in(listing);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, name, text;
    std::getline(fields, number, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, text, '\t');
    int n = std::stoi(number);
    Code c = Errno(base::FromErrno(n));
    // Python names an aliased number (EAGAIN/EWOULDBLOCK) by one of them;
    // two numbers read as another code on purpose.
    if (n == EACCES) {
      EXPECT_EQ(c.code, "EPERM");
      continue;
    }
    if (c.code != name) {
      EXPECT_TRUE(c.code == "EAGAIN" || c.code == "EDEADLK" || c.code == "ENOTSUP") << n << " " << name;
    }
    std::string_view generic = GenericText(c.code);
    EXPECT_EQ(c.message, generic.empty() ? text : std::string(generic)) << n << " " << name;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace zelk::caps::fs
