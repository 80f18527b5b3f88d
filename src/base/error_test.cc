/*
 * Tests the error handles: null behaviour, identity versus text, wrap chains, the Is hook on
 * custom details, As lookups, errno errors and the standard sentinels. Each test builds errors
 * with the public helpers. It then checks both the resulting text and the identity relations that
 * the chain walk reports.
 */
#include "base/error.h"

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

// A local sentinel that DenialDetail claims to match through its Is override, so a typed detail
// joins a shared category.
const Error ErrDenied = Error::New("denied");

// A typed detail that also matches a shared sentinel.
class DenialDetail : public ErrorDetail {
 public:
  // The port is kept as data so that a caller of As<DenialDetail> can read it without parsing the
  // formatted text.
  explicit DenialDetail(int port) : ErrorDetail(fmt::format("port {} denied", port)), port(port) {}
  bool Is(const Error& target) const override { return target == ErrDenied; }
  int port;
};

TEST(ErrorTest, NullErrorIsEmpty) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Text(), "");
  EXPECT_FALSE(err.Unwrap());
  EXPECT_EQ(err.detail(), nullptr);
  EXPECT_FALSE(Wrap(err, "step"));
  EXPECT_FALSE(Wrapf(err, "step {}", 1));
  EXPECT_FALSE(WrapText(err, "whole text"));
  EXPECT_EQ(fmt::format("[{}]", err), "[]");
}

TEST(ErrorTest, NewGivesDistinctIdentities) {
  Error a = Error::New("same");
  Error b = Error::New("same");
  EXPECT_TRUE(a);
  EXPECT_EQ(a.Text(), "same");
  // Equal text does not make equal errors: each New creates its own detail, and == compares the
  // detail pointers.
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(Is(a, b));
  Error copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(Is(copy, a));
}

TEST(ErrorTest, WrapChainsTextAndIdentity) {
  Error root = Error::New("link: closed");
  Error once = Wrap(root, "open stream 7");
  Error twice = Wrapf(once, "launch {}", "chromium");
  EXPECT_EQ(once.Text(), "open stream 7: link: closed");
  EXPECT_EQ(twice.Text(), "launch chromium: open stream 7: link: closed");
  EXPECT_TRUE(Is(twice, root));
  EXPECT_TRUE(Is(twice, once));
  // Is only looks inward along causes, so an inner error never matches the wrapper around it.
  EXPECT_FALSE(Is(once, twice));
  EXPECT_TRUE(twice.Unwrap() == once);
  EXPECT_TRUE(once.Unwrap() == root);
  EXPECT_FALSE(root.Unwrap());

  // WrapText keeps the cause link without prefixing anything, so Is still finds root even though
  // root's text sits mid-string.
  Error mid = WrapText(root, "read failed (link: closed) while closing");
  EXPECT_EQ(mid.Text(), "read failed (link: closed) while closing");
  EXPECT_TRUE(Is(mid, root));

  EXPECT_EQ(Errorf("bad {} at {}", "frame", 3).Text(), "bad frame at 3");
  EXPECT_EQ(fmt::format("zelk: {}", twice), "zelk: launch chromium: open stream 7: link: closed");
}

TEST(ErrorTest, IsWithNulls) {
  Error e = Error::New("x");
  EXPECT_TRUE(Is(Error(), Error()));
  // A real error does not match a null target, and a null error matches only null.
  EXPECT_FALSE(Is(e, Error()));
  EXPECT_FALSE(Is(Error(), e));
}

TEST(ErrorTest, DetailHookAndAs) {
  // The denial is the inner link under a context wrapper, yet Is reaches DenialDetail::Is and As
  // finds the detail one link down.
  Error denial = Wrap(Error(std::make_shared<DenialDetail>(22)), "dial 10.0.0.1:22");
  EXPECT_EQ(denial.Text(), "dial 10.0.0.1:22: port 22 denied");
  EXPECT_TRUE(Is(denial, ErrDenied));
  EXPECT_FALSE(Is(denial, ErrEOF));
  const DenialDetail* d = As<DenialDetail>(denial);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->port, 22);
  EXPECT_EQ(As<ErrnoError>(denial), nullptr);
  EXPECT_EQ(As<DenialDetail>(Error()), nullptr);
}

TEST(ErrorTest, Errno) {
  Error err = FromErrno(ENOENT, "open /nope");
  EXPECT_EQ(err.Text(), "open /nope: no such file or directory");
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_EQ(ErrnoOf(Wrap(err, "load hosts")), ENOENT);
  // With no context, FromErrno returns the bare errno detail, whose text is the system message
  // with its first letter lowered.
  EXPECT_EQ(FromErrno(ECONNREFUSED).Text(), "connection refused");
  EXPECT_FALSE(FromErrno(0, "x"));
  EXPECT_EQ(ErrnoOf(Error::New("plain")), 0);
  // ETIMEDOUT matches ErrTimeout through ErrnoError::Is, even under a context wrapper.
  EXPECT_TRUE(IsTimeout(FromErrno(ETIMEDOUT, "connect")));
  EXPECT_FALSE(IsTimeout(FromErrno(ECONNRESET, "read")));
}

TEST(ErrorTest, Sentinels) {
  struct Case {
    const Error& err;
    const char* text;
    bool timeout;
  };
  const Case cases[] = {
      {ErrEOF, "EOF", false},
      {ErrUnexpectedEOF, "unexpected EOF", false},
      {ErrTimeout, "i/o timeout", true},
      {ErrCanceled, "context canceled", false},
      {ErrDeadlineExceeded, "context deadline exceeded", true},
      {ErrNetClosed, "use of closed network connection", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // Each sentinel is wrapped first, so the timeout check goes through the chain walk. Only
    // ErrTimeout and ErrDeadlineExceeded report true.
    EXPECT_EQ(IsTimeout(Wrap(c.err, "read")), c.timeout) << c.text;
  }
  // The deadline-to-timeout match runs one way only, because ErrTimeout's plain detail has no Is
  // override.
  EXPECT_FALSE(Is(ErrTimeout, ErrDeadlineExceeded));
}

TEST(ErrorTest, StreamOutput) {
  std::ostringstream os;
  // Through operator<<, a null Error prints as "<nil>", whereas fmt prints it as an empty string.
  os << Error() << "|" << Wrap(ErrEOF, "read");
  EXPECT_EQ(os.str(), "<nil>|read: EOF");
}

}  // namespace
}  // namespace zelk::base
