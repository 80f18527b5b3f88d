/*
 * Runs EndpointClient against a FakeBrowser. The tests check that proxy variables are ignored and
 * no Accept-Encoding is sent. A 307 is returned with its Location header rather than followed.
 * Both the body limit and the time limit end a request with an error.
 */
#include "devtools/endpoint_client.h"

#include <stdlib.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "devtools/fake_browser_test.h"
#include "gtest/gtest.h"
#include "loop/loop.h"
#include "testkit/env.h"

namespace zelk::devtools {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;

using testkit::ScopedEnv;

TEST(EndpointClientTest, IgnoresProxiesAndAsksForNoEncoding) {
  FakeBrowser b;
  // A proxy that would refuse every connection.
  ScopedEnv p1("http_proxy", "http://127.0.0.1:1");
  // Both proxies point at port 1, so the request succeeds only if the client bypasses them.
  ScopedEnv p2("ALL_PROXY", "http://127.0.0.1:1");
  auto r = loop::BlockOn(EndpointClient().Get(base::Context(), b.HTTP() + "/json/version"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->StatusText, "200 OK");
  EXPECT_NE(r->Body.find("webSocketDebuggerUrl"), std::string::npos);
  auto reqs = b.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].find("Accept-Encoding"), std::string::npos) << reqs[0];
}

TEST(EndpointClientTest, RedirectIsTheAnswer) {
  FakeBrowser b;
  // Following this Location would hit port 1 and fail, so success with the 307 shows no redirect
  // was taken.
  b.SetVersion("307 Temporary Redirect", "", "Location: http://127.0.0.1:1/json/version\r\n");
  auto r = loop::BlockOn(EndpointClient().Get(base::Context(), b.HTTP() + "/json/version"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->StatusText, "307 Temporary Redirect");
  bool location = false;
  for (const auto& [k, v] : r->Headers) location |= k == "Location" && v == "http://127.0.0.1:1/json/version";
  EXPECT_TRUE(location);
}

TEST(EndpointClientTest, LimitsEndTheRequest) {
  FakeBrowser b;
  // The default version body holds a websocket URL, far beyond 10 bytes.
  auto big = loop::BlockOn(EndpointClient({.maxBodyBytes = 10}).Get(base::Context(), b.HTTP() + "/json/version"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(), "response body longer than 10 bytes");

  boost::asio::io_context io;
  // This acceptor listens but never accepts or answers, so the request waits until the 200 ms
  // limit.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/json/version";
  auto slow = loop::BlockOn(EndpointClient({.timeLimit = 200ms}).Get(base::Context(), url));
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(base::IsTimeout(slow.error())) << slow.error();
}

}  // namespace
}  // namespace zelk::devtools
