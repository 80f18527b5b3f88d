/*
 * Tests of the testkit helpers: the PageServer's path checks over raw HTTP requests, EchoServer's
 * echo and half-close, HoldServer's count of held connections, and TimedQueue's time-outs and
 * Close. It also tests Chromium's evaluation, bindings, page separation, stop and start errors.
 * The ChromiumTest fixture skips each test when the browser is missing; otherwise it gives each
 * test its own PageServer on the testdata folder and its own browser.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <thread>

#include "testkit/chromium.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/tcp_servers.h"
#include "testkit/timed_queue.h"
#include "testkit/wait.h"
#include "zelk_paths.h"

namespace zelk::testkit {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testkit/testdata";

// A blocking connection to 127.0.0.1:`port` with a 5 s receive limit; -1 if
// refused.
int DialLoopback(int port) {
  // The socket is blocking, with a 5 s SO_RCVTIMEO, so a read from a server that never answers
  // fails after 5 s instead of hanging the test.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct RawResponse {
  int status = 0;
  std::string text;  // head and body
};

// One request on a fresh socket, written byte for byte so malformed targets
// reach the server unchanged.
RawResponse RawRequest(uint16_t port, const std::string& method, const std::string& target) {
  RawResponse out;
  int fd = DialLoopback(port);
  if (fd < 0) return out;
  // Connection: close asks the server to end the connection after its reply, so the read loop
  // below stops at EOF.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.text.append(buf, n);
  close(fd);
  // The status is the three digits after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives 404; it
  // stays 0 when the reply does not start that way.
  if (out.text.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(out.text.substr(9, 3));
  return out;
}

TEST(PageServerTest, ServesOnlyFilesInsideItsFolder) {
  auto server = PageServer::Start(kPages);
  ASSERT_TRUE(server.ok()) << server.error();
  // Each case gives a request, its expected status and a text the reply must hold; an empty text
  // matches any reply. The 404 rows try parent folders, encoded dots and slashes, a NUL, bad
  // escapes and a target without a leading slash.
  struct Case {
    std::string method, target;
    int status;
    std::string contains;
  } cases[] = {
      {"GET", "/smoke.html", 200, "text/html"},
      {"GET", "/smoke.html?x=1#frag", 200, "testkit smoke"},
      {"GET", "/sub/note.txt", 200, "nested file"},
      {"GET", "/sub/%6eote.txt", 200, "nested file"},
      {"HEAD", "/smoke.html", 200, "Content-Length"},
      {"GET", "/missing.html", 404, ""},
      {"GET", "/sub/", 404, ""},  // a folder without index.html
      {"GET", "/../testkit/testdata/smoke.html", 404, ""},
      {"GET", "/sub/../smoke.html", 404, ""},
      {"GET", "/%2e%2e/CMakeLists.txt", 404, ""},
      {"GET", "/sub%2fnote.txt", 404, ""},
      {"GET", "/smoke.html%00", 404, ""},
      {"GET", "/bad%zz", 404, ""},
      {"GET", "/truncated%2", 404, ""},
      {"GET", "relative.html", 404, ""},
      {"POST", "/smoke.html", 405, "Allow: GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawResponse r = RawRequest((*server)->Port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_THAT(r.text, HasSubstr(c.contains));
  }
  // HEAD returns the headers (Content-Length is checked above) but none of the page's text.
  RawResponse head = RawRequest((*server)->Port(), "HEAD", "/smoke.html");
  EXPECT_THAT(head.text, ::testing::Not(HasSubstr("testkit smoke")));
}

TEST(PageServerTest, RejectsAMissingFolder) {
  auto server = PageServer::Start(kPages + "/no-such-folder");
  ASSERT_FALSE(server.ok());
  // The error must name the folder that was missing.
  EXPECT_THAT(server.error().Text(), HasSubstr("no-such-folder"));
}

// More than one read's worth, sent before anything is read back, so the
// echo has to hold what it cannot write yet.
TEST(EchoServerTest, EchoesEverythingThenHalfCloses) {
  auto echo = EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error();
  int fd = DialLoopback((*echo)->port());
  ASSERT_GE(fd, 0);
  // Byte i holds i*131 mod 256, e.g. 0, 131, 6. Since 131 is odd, every 256 bytes in a row differ,
  // so lost or reordered bytes show up in the comparison.
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131);
  // The writes run on their own thread because the echo reads only while its own writes go
  // through, so writing all 1 MiB before reading could block in write.
  std::jthread writer([&] {
    for (size_t off = 0; off < sent.size();) {
      ssize_t w = write(fd, sent.data() + off, sent.size() - off);
      if (w <= 0) return;
      off += w;
    }
    // Shutting down the write side gives the server its EOF; it half-closes after echoing the
    // rest, which ends the read loop below.
    shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
  writer.join();
  close(fd);
  EXPECT_EQ(n, 0);  // the server's half-close, not the time limit
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  // One connection was dialled, so exactly one should be accepted.
  EXPECT_EQ((*echo)->accepted(), 1u);
}

TEST(HoldServerTest, HoldsConnectionsUntilThePeerCloses) {
  auto hold = HoldServer::Start();
  ASSERT_TRUE(hold.ok()) << hold.error();
  int a = DialLoopback((*hold)->port()), b = DialLoopback((*hold)->port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Accepting happens on the server's thread, so the count is waited for rather than read at once.
  EXPECT_TRUE(WaitUntil([&] { return (*hold)->held() == 2; }, "both connections held"));
  close(a);
  EXPECT_TRUE(WaitUntil([&] { return (*hold)->held() == 1; }, "one connection held"));
  close(b);
  EXPECT_TRUE(WaitUntil([&] { return (*hold)->held() == 0; }, "no connection held"));
}

TEST(TimedQueueTest, PopWaitsForPushAndGivesUpAtItsTimeOut) {
  TimedQueue<int> queue;
  auto start = std::chrono::steady_clock::now();
  // On an empty queue, Pop waits its full timeout and then returns nullopt.
  EXPECT_EQ(queue.Pop(50ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::jthread pusher([&] {
    // A late push, so Pop is waiting when it comes.
    std::this_thread::sleep_for(20ms);
    queue.Push(1);
    queue.Push(2);
  });
  EXPECT_EQ(queue.Pop(5s), 1);
  EXPECT_EQ(queue.Pop(5s), 2);
}

TEST(TimedQueueTest, CloseWakesAWaiterButKeepsQueuedItems) {
  TimedQueue<int> queue;
  queue.Push(7);
  queue.Close();
  queue.Push(8);  // ignored after Close
  EXPECT_EQ(queue.Pop(5s), 7);
  auto start = std::chrono::steady_clock::now();
  // Once the queue is closed and emptied, Pop returns at once instead of waiting out its 5 s.
  EXPECT_EQ(queue.Pop(5s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in the macro returns from SetUp, and the test body is then skipped.
    ZELK_REQUIRE_CHROMIUM();
    auto server = PageServer::Start(kPages);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    auto browser = Chromium::Start();
    ASSERT_TRUE(browser.ok()) << browser.error();
    browser_ = std::move(*browser);
  }

  std::unique_ptr<Page> OpenSmoke() {
    PageOptions options;
    // Two bindings, so the tests can show that each call reaches only its own queue.
    options.bindings = {"testSend", "otherSend"};
    options.log = [](const std::string& line) { fprintf(stderr, "page: %s\n", line.c_str()); };
    auto page = browser_->OpenPage(server_->Url("smoke.html"), options);
    EXPECT_TRUE(page.ok()) << page.error();
    // ASSERT cannot be used in a function that returns a value, so a failure is reported by EXPECT
    // plus nullptr, which each test's ASSERT_TRUE(page) then stops on.
    return page.ok() ? std::move(*page) : nullptr;
  }

  std::unique_ptr<PageServer> server_;
  std::unique_ptr<Chromium> browser_;
};

TEST_F(ChromiumTest, EvaluatesPageFunctionsAndReportsTheirFailures) {
  auto page = OpenSmoke();
  ASSERT_TRUE(page);

  auto sum = page->Evaluate("add(2, 3)");
  ASSERT_TRUE(sum.ok()) << sum.error();
  EXPECT_EQ(*sum, json::value(5));

  auto echoed = page->Call("echoLater", {json::object{{"a", json::array{1, "two"}}}, 30});
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(*echoed, json::parse(R"({"a":[1,"two"]})"));

  // An array is one argument, not the argument list.
  EXPECT_EQ(page->Call("countArgs", {json::array{1, 2, 3}}).value_or(-1), json::value(1));
  EXPECT_EQ(page->Call("countArgs", {"a", json::array{}}).value_or(-1), json::value(2));
  EXPECT_EQ(page->Call("countArgs").value_or(-1), json::value(0));

  auto undefinedValue = page->Evaluate("undefined");
  ASSERT_TRUE(undefinedValue.ok()) << undefinedValue.error();
  // undefined comes back as JSON null.
  EXPECT_TRUE(undefinedValue->is_null());

  struct Failure {
    std::string expression, contains;
  } failures[] = {
      {"rejectWith('boom')", "boom"},
      {"(() => { throw new TypeError('bad arg'); })()", "TypeError: bad arg"},
      {"Promise.reject('plain')", "plain"},
      {"noSuchFunction()", "noSuchFunction is not defined"},
      {"add(", "SyntaxError"},
  };
  // Each failing expression must give an error whose text holds the exception or the rejection
  // value.
  for (const Failure& f : failures) {
    auto r = page->Evaluate(f.expression);
    EXPECT_FALSE(r.ok()) << f.expression;
    EXPECT_THAT(r.error().Text(), HasSubstr(f.contains)) << f.expression;
  }

  auto start = std::chrono::steady_clock::now();
  // A promise that never settles, with a 300 ms limit: the call must fail with that limit in its
  // text and return well within 5 s.
  auto never = page->Evaluate("new Promise(() => {})", 300ms);
  ASSERT_FALSE(never.ok());
  EXPECT_THAT(never.error().Text(), HasSubstr("timed out after 300ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The connection still works after a caller gave up on a reply.
  auto after = page->Evaluate("add(1, 1)");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, json::value(2));
}

TEST_F(ChromiumTest, BindingCallsReachTheirOwnQueue) {
  auto page = OpenSmoke();
  ASSERT_TRUE(page);
  // Sent by the page's inline script while loading.
  auto loaded = page->NextBindingCall("testSend");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, "loaded:/smoke.html");

  // A 200000-byte payload and an empty one check both ends of what a binding carries.
  std::string big(200000, 'x');
  ASSERT_TRUE(page->Call("sendTo", {"otherSend", "to other"}).ok());
  ASSERT_TRUE(page->Call("sendTo", {"testSend", big}).ok());
  ASSERT_TRUE(page->Call("sendTo", {"testSend", ""}).ok());
  EXPECT_EQ(page->NextBindingCall("otherSend").value_or("<none>"), "to other");
  EXPECT_EQ(page->NextBindingCall("testSend").value_or("<none>"), big);
  EXPECT_EQ(page->NextBindingCall("testSend").value_or("<none>"), "");

  // All calls have been consumed, so the queue is empty and the wait ends with a time-out error.
  auto none = page->NextBindingCall("testSend", 100ms);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().Text(), HasSubstr("binding testSend: no call within 100ms"));
  auto unknown = page->NextBindingCall("neverInstalled", 100ms);
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().Text(), HasSubstr("not installed"));
}

TEST_F(ChromiumTest, PagesOfOneBrowserAreSeparate) {
  auto first = OpenSmoke();
  auto second = OpenSmoke();
  ASSERT_TRUE(first && second);
  // The load-time call of each page is taken first, so the checks below see only later calls.
  ASSERT_TRUE(first->NextBindingCall("testSend").ok());
  ASSERT_TRUE(second->NextBindingCall("testSend").ok());
  ASSERT_TRUE(first->Evaluate("window.mark = 'first'").ok());
  // A global set in the first page is absent in the second, where it reads as null.
  EXPECT_TRUE(second->Evaluate("window.mark").value_or("<error>").is_null());
  ASSERT_TRUE(second->Call("sendTo", {"testSend", "from second"}).ok());
  // The second page's call must not reach the first page's queue.
  EXPECT_FALSE(first->NextBindingCall("testSend", 200ms).ok());
  EXPECT_EQ(second->NextBindingCall("testSend").value_or("<none>"), "from second");

  // EXPECT_FALSE on the returned error expects the close to succeed; the closed page then fails
  // while the other page still answers.
  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(first->Evaluate("1").ok());
  EXPECT_TRUE(second->Evaluate("1").ok());
}

TEST_F(ChromiumTest, OpeningAnUnreachablePageFails) {
  // A port that was just free: nothing listens on it.
  auto closed = PageServer::Start(kPages);
  ASSERT_TRUE(closed.ok());
  std::string url = (*closed)->Url("smoke.html");
  // Destroying the server frees its port, so the URL points to a port where nothing listens.
  closed->reset();
  auto page = browser_->OpenPage(url);
  ASSERT_FALSE(page.ok());
  EXPECT_THAT(page.error().Text(), HasSubstr("ERR_CONNECTION_REFUSED"));
}

TEST_F(ChromiumTest, StopEndsTheProcessGroupAndRemovesTheProfile) {
  auto page = OpenSmoke();
  ASSERT_TRUE(page);
  // Pid is used as the id of the browser's process group.
  pid_t group = browser_->Pid();
  std::string profile = browser_->UserDataDir();
  ASSERT_TRUE(std::filesystem::exists(profile));

  ASSERT_GT(LiveGroupMembers(group), 1);  // the browser and its helpers

  browser_->Stop();
  EXPECT_EQ(LiveGroupMembers(group), 0);
  // Stop also removes the browser's profile folder.
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_FALSE(browser_->Running());

  // Calls on a stopped browser fail at once instead of waiting.
  auto start = std::chrono::steady_clock::now();
  // Each call on the stopped browser must fail, and together the calls must take under 1 s, even
  // though NextBindingCall was given 5 s.
  EXPECT_FALSE(page->Evaluate("1").ok());
  EXPECT_FALSE(page->NextBindingCall("otherSend", 5s).ok());
  EXPECT_FALSE(browser_->OpenPage(server_->Url("smoke.html")).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ChromiumStartTest, MissingExecutableIsAClearError) {
  ChromiumOptions options;
  options.executable = "/nonexistent/chromium";
  auto browser = Chromium::Start(options);
  ASSERT_FALSE(browser.ok());
  EXPECT_THAT(browser.error().Text(), HasSubstr("launch chromium: /nonexistent/chromium is not installed"));
}

TEST(ChromiumStartTest, BrowserThatExitsAtOnceIsReportedWithItsLog) {
  ChromiumOptions options;
  options.executable = "/bin/sh";  // not a browser: rejects the flags and exits
  auto browser = Chromium::Start(options);
  ASSERT_FALSE(browser.ok());
  EXPECT_THAT(browser.error().Text(), HasSubstr("exited before opening its DevTools port"));
  // The shell's own message must appear, showing that the error carries the process's log.
  EXPECT_THAT(browser.error().Text(), HasSubstr("Illegal option"));
}

}  // namespace
}  // namespace zelk::testkit
