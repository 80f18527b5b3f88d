/*
 * Table-driven checks of the three redaction functions. Each case prints its input on failure, so
 * the failing row can be identified.
 */
#include "devtools/redact.h"

#include "gtest/gtest.h"

namespace zelk::devtools {
namespace {

// Rows cover one ending dropped after trailing slashes are trimmed, and only one ending removed.
// They also cover endings that match only as whole segments, such as "/x/json/versions", which
// stays unchanged.
TEST(EndpointPathTest, DropsOneDevToolsEnding) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/json/version/", ""},
      {"/json/version", ""},
      {"/json/list", ""},
      {"/json", ""},
      {"/prefix/json", "/prefix"},
      {"/a/b/", "/a/b"},
      {"/p/json/list//", "/p"},
      {"/json/json", "/json"},
      {"", ""},
      {"/version", "/version"},
      {"/x/json/versions", "/x/json/versions"},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointPath(c.in), c.want) << c.in;
}

// Rows show that userinfo, query and fragment never survive, and that a path of "/" gives the bare
// host. Texts without a scheme parse without a host, so they get the fallback wording.
TEST(RedactTest, ShowsSchemeHostPortAndOnlyTheDevToolsEndings) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/ID", "ws://127.0.0.1:9222/\xE2\x80\xA6"},
      {"http://localhost:9222/json/version", "http://localhost:9222/json/version"},
      {"http://localhost:9222/", "http://localhost:9222"},
      {"http://localhost:9222", "http://localhost:9222"},
      {"http://127.0.0.1:9222/secret/json/list/", "http://127.0.0.1:9222/json/list"},
      {"http://user:pw@127.0.0.1:9222/x?token=1#frag", "http://127.0.0.1:9222/\xE2\x80\xA6"},
      {"http://127.0.0.1:9222/?token=1", "http://127.0.0.1:9222"},
      {"wss://[::1]:9/devtools/page/P", "wss://[::1]:9/\xE2\x80\xA6"},
      {"127.0.0.1:9222", "the debugging address"},
      {"localhost:9222", "the debugging address"},
      {"not a url", "the debugging address"},
      {"", "the debugging address"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// The path appears alone after "GET", so it becomes the path part "/…" while the full URL becomes
// the host form. Is and Unwrap show the wrapper still reaches `cause`.
TEST(RedactErrorTest, ReplacesTheAddressAndItsPathAndStillUnwraps) {
  const std::string ws = "ws://127.0.0.1:9222/devtools/browser/ID";
  base::Error cause = base::Error::New("dial " + ws + " failed; GET /devtools/browser/ID answered 403");
  base::Error got = RedactError(cause, ws);
  EXPECT_EQ(got.Text(), "dial ws://127.0.0.1:9222/\xE2\x80\xA6 failed; GET /\xE2\x80\xA6 answered 403");
  EXPECT_TRUE(base::Is(got, cause));
  EXPECT_EQ(got.Unwrap(), cause);
}

TEST(RedactErrorTest, LeavesTheErrorAloneWhenThereIsNothingToHide) {
  base::Error cause = base::Error::New("connection refused by ws://127.0.0.1:9222/");
  struct {
    const char* url;
  } cases[] = {{"ws://127.0.0.1:9222/"}, {"ws://127.0.0.1:9222//"}, {"not a url"}, {"ws://127.0.0.1:1/other"}};
  for (const auto& c : cases) EXPECT_EQ(RedactError(cause, c.url), cause) << c.url;
  // A null error passes through as null.
  EXPECT_FALSE(RedactError(base::Error(), "ws://127.0.0.1:9222/devtools/browser/ID"));
}

}  // namespace
}  // namespace zelk::devtools
