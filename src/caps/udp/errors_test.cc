// How socket failures read to the page.
#include "caps/udp/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "caps/udp/listen.h"

namespace zelk::caps::udp {
namespace {

TEST(ErrorsTest, CodesTextsAndTransience) {
  struct Case {
    base::Error err;
    const char* code;
    const char* text;
    bool transient;
  };
  // SyscallText drops the context given to FromErrno ("write udp x"). SendErrno passes anything
  // but EMSGSIZE to the tcp capability, which names EINVAL and a plain error ECONNREFUSED.
  const Case cases[] = {
      {base::FromErrno(EMSGSIZE, "write udp x"), "EMSGSIZE", "message too long", true},
      {base::FromErrno(ECONNREFUSED, "read udp x"), "ECONNREFUSED", "connection refused", true},
      {base::FromErrno(ECONNRESET), "ECONNRESET", "connection reset by peer", true},
      {base::FromErrno(ENETUNREACH), "ENETUNREACH", "network is unreachable", true},
      {base::FromErrno(EHOSTUNREACH), "EHOSTUNREACH", "no route to host", true},
      {base::FromErrno(EACCES), "EACCES", "permission denied", false},
      {base::FromErrno(EINVAL, "write udp x"), "ECONNREFUSED", "invalid argument", false},
      {base::FromErrno(ETIMEDOUT), "ETIMEDOUT", "connection timed out", false},
      {base::Error::New("odd failure"), "ECONNREFUSED", "odd failure", false},
  };
  for (const auto& c : cases) {
    // Each failure names its case by the error's full text.
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(SendErrno(c.err), c.code);
    EXPECT_EQ(SyscallText(c.err), c.text);
    EXPECT_EQ(Transient(c.err), c.transient);
  }
}

TEST(HasFamilyTest, MappedAddressesCountAsIPv4) {
  auto A = [](const char* s) { return *policy::Addr::Parse(s); };
  struct Case {
    std::vector<policy::Addr> addrs;
    bool four, six;
  };
  const Case cases[] = {
      {{}, false, false},
      {{A("127.0.0.1")}, true, false},
      {{A("::ffff:10.0.0.1")}, true, false},
      {{A("::1")}, false, true},
      {{A("fe80::1%eth0"), A("192.0.2.2")}, true, true},
  };
  for (const auto& c : cases) {
    // Both families are asked of every list, so a mixed list has to answer yes twice.
    EXPECT_EQ(HasFamily(c.addrs, 4), c.four);
    EXPECT_EQ(HasFamily(c.addrs, 6), c.six);
  }
}

}  // namespace
}  // namespace zelk::caps::udp
