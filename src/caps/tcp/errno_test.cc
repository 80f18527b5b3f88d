/*
 * Checks that Errno picks one reset code from a whole wrap chain. The table cases build each kind
 * of failure by hand, some wrapped and some bare, and several set two causes against each other to
 * pin down which of Errno's checks runs first. The dialer cases then feed it real failures from
 * policy dialers.
 */
#include "caps/tcp/errno.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include "policy/dialer.h"
#include "policy/error.h"
#include "policy/lookup.h"

namespace zelk::caps::tcp {
namespace {

// Only the timeout flag changes the code here: a DNS error ends as ETIMEDOUT when it reports a
// time-out and as ENOTFOUND otherwise, whatever notFound says.
base::Error dnsError(bool notFound, bool timeout, base::Error cause = {}) {
  return base::Error(std::make_shared<policy::DNSError>("db", "x", notFound, timeout, cause));
}

// A network error that reports a time-out without a deadline or a number.
class slowDetail : public base::ErrorDetail {
 public:
  // It holds no system number and is not a deadline, so the only thing that can turn it into
  // ETIMEDOUT is its Is answer below; otherwise it would fall through to ECONNREFUSED.
  slowDetail() : base::ErrorDetail("operation was slow") {}
  bool Is(const base::Error& target) const override { return target == base::ErrTimeout; }
};

TEST(ErrnoTest, CodesThroughTheWrapChain) {
  auto denial = policy::Denied(policy::AddrPort(*policy::Addr::Parse("10.0.0.1"), 80), {}, "10.0.0.0/8", "");
  struct Case {
    const char* name;
    base::Error err;
    const char* code;
  };
  // The order cases: a lookup error beats the deadline in its own cause. ECONNABORTED, ENETDOWN
  // and EHOSTDOWN are in no row and fall back to ECONNREFUSED, and so does a cancelled dial.
  const Case cases[] = {
      {"policy denial", base::Wrap(denial, "dial tcp 10.0.0.1:80"), "EACCES"},
      {"denial outranks a timeout", base::Wrap(base::WrapText(denial, "i/o timeout"), "x"), "EACCES"},
      {"name not found", base::Wrap(dnsError(true, false), "dial tcp"), "ENOTFOUND"},
      {"name lookup failed", dnsError(false, false), "ENOTFOUND"},
      {"name lookup timed out", base::Wrap(dnsError(false, true), "dial tcp"), "ETIMEDOUT"},
      {"system lookup without an answer in time", base::Wrap(policy::LookupStatusError("db", EAI_AGAIN, 0), "dial tcp"),
       "ETIMEDOUT"},
      {"system lookup found no such name", policy::LookupStatusError("db", EAI_NONAME, 0), "ENOTFOUND"},
      {"system lookup failed for good", policy::LookupStatusError("db", EAI_FAIL, 0), "ENOTFOUND"},
      {"system lookup out of descriptors", policy::LookupStatusError("db", EAI_SYSTEM, EMFILE), "ENOTFOUND"},
      {"lookup outranks its deadline", dnsError(false, false, base::ErrDeadlineExceeded), "ENOTFOUND"},
      {"denial sentinel", base::Wrap(policy::ErrDenied, "dial tcp"), "EACCES"},
      {"context deadline", base::Wrap(base::ErrDeadlineExceeded, "dial tcp 1.2.3.4:80"), "ETIMEDOUT"},
      {"i/o timeout", base::Wrap(base::ErrTimeout, "read tcp"), "ETIMEDOUT"},
      {"refused", base::Wrap(base::FromErrno(ECONNREFUSED, "connect"), "dial tcp"), "ECONNREFUSED"},
      {"net unreachable", base::FromErrno(ENETUNREACH, "connect"), "ENETUNREACH"},
      {"host unreachable", base::FromErrno(EHOSTUNREACH, "connect"), "EHOSTUNREACH"},
      {"timed out", base::FromErrno(ETIMEDOUT, "connect"), "ETIMEDOUT"},
      {"reset", base::Wrap(base::FromErrno(ECONNRESET), "read tcp"), "ECONNRESET"},
      {"aborted is not in the table", base::FromErrno(ECONNABORTED), "ECONNREFUSED"},
      {"net down is not in the table", base::FromErrno(ENETDOWN), "ECONNREFUSED"},
      {"host down is not in the table", base::FromErrno(EHOSTDOWN), "ECONNREFUSED"},
      {"permission", base::Wrap(base::FromErrno(EACCES, "connect"), "dial tcp"), "EACCES"},
      {"not permitted", base::FromErrno(EPERM, "connect"), "EACCES"},
      {"reported time-out", base::Wrap(base::Error(std::make_shared<slowDetail>()), "read"), "ETIMEDOUT"},
      {"cancelled", base::Wrap(base::ErrCanceled, "dial tcp"), "ECONNREFUSED"},
      {"anything else", base::Error::New("strange"), "ECONNREFUSED"},
  };
  // The failure message prints the error too, so a wrong code shows which link of the chain was
  // matched.
  for (const auto& c : cases) EXPECT_EQ(Errno(c.err), c.code) << c.name << ": " << c.err;
}

TEST(ErrnoTest, DialerFailures) {
  // A remote-only dialer with no rules refuses loopback, and also the unsupported "sctp" network;
  // both must end as EACCES.
  auto remote = policy::NewDialer(policy::Remote({}));
  EXPECT_EQ(Errno(remote.Dial("tcp", "127.0.0.1:9").error()), "EACCES");
  EXPECT_EQ(Errno(remote.Dial("sctp", "127.0.0.1:9").error()), "EACCES");

  auto local = policy::NewDialer(policy::Local({}));
  std::istringstream in("::1 six\n");
  // The hosts table maps "six" only to ::1, so a tcp4 dial finds no usable address and must read
  // as ENOTFOUND, not as a refusal.
  local.hosts = std::make_shared<const policy::Hosts>(*policy::ParseHosts(in));
  EXPECT_EQ(Errno(local.Dial("tcp4", "six:80").error()), "ENOTFOUND");
}

}  // namespace
}  // namespace zelk::caps::tcp
