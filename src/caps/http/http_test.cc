// The http handler over an in-memory link pair, against nginx and scripted
// servers on 127.0.0.1.
#include "caps/http/http.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <sstream>

#include "caps/http/head.h"
#include "caps/http/testutil_test.h"
#include "json/parse.h"
#include "json/writer.h"
#include "link/budget.h"
#include "link/reset_error.h"
#include "link/testing/link_pair.h"
#include "node/node.h"
#include "policy/hosts.h"
#include "policy/lookup.h"
#include "policy/policy.h"
#include "testkit/wait.h"
#include "zelk_paths.h"

namespace zelk::caps::http {
namespace {

using namespace std::chrono_literals;
using testutil::Conn;
using testutil::ScriptedServer;

// Wraps plain in a gzip container rather than a zlib one: windowBits 15 + 16 asks zlib for the
// gzip header and trailer. The output is sized up front so that one deflate call with Z_FINISH can
// write everything, and it is then cut to the bytes actually produced.
std::string gzipped(std::string_view plain) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the compressed size for this stream's settings, and the extra 64 bytes add
  // slack, so the single Z_FINISH call never runs out of output space.
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Builds the request head's JSON: url, method, and headers as an array of [name, value] pairs.
// Order and repeats are kept exactly as given, so tests can send duplicates and mixed-case names;
// Frame adds the length prefix.
std::string headJSON(std::string_view url, std::string_view method, const std::vector<Pair>& headers = {}) {
  json::ArrayWriter hs;
  for (const auto& [n, v] : headers) hs.Add(json::ArrayWriter().Add(n).Add(v));
  json::ObjectWriter w;
  w.Field("url", url).Field("method", method).Field("headers", hs);
  return w.Text();
}

// What the page got back on one stream.
struct Answer {
  // Empty when the stream ended cleanly. It is also filled when the open itself was refused, in
  // which case no other field is set.
  std::string reset;  // the reset reason; "" when the stream ended cleanly
  int status = 0;
  std::string statusText;
  std::vector<Pair> headers;
  std::string url;
  std::string body;
  // True only when at least four bytes came back and the head's JSON parsed; a reset that arrives
  // before any head leaves it false.
  bool hasHead = false;

  std::string Header(std::string_view name) const {
    std::string out = "<none>";
    for (const auto& [n, v] : headers) {
      if (n == name) out = out == "<none>" ? v : out + "\n" + v;
    }
    return out;
  }
};

// Each test builds a fresh in-memory link pair through Serve. The nginx instance is shared by the
// whole suite and is absent when nginx is not installed, so the tests that need it skip through
// RequireNginx.
class HttpTest : public ::testing::Test {
 protected:
  // Starts one nginx for the suite in a temporary directory named by the process id. The gz and br
  // directories hold a decoy file next to its precompressed sibling, so a body matching Text shows
  // that the compressed file was served and decoded rather than the decoy. If nginx fails to
  // start, the pointer is cleared so that the tests skip instead of crashing.
  static void SetUpTestSuite() {
    if (!testutil::Nginx::Installed()) return;
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     fmt::format("zelk-http-test-{}", ::getpid()));
    nginx_ = new testutil::Nginx(*dir_);
    const auto www = nginx_->www();
    testutil::writeFile(www / "plain.txt", Text());
    testutil::writeFile(www / "gz/text.txt", "the stored file is never sent");
    testutil::writeFile(www / "gz/text.txt.gz", gzipped(Text()));
    testutil::writeFile(www / "br/text.txt", "the stored file is never sent");
    testutil::writeFile(www / "br/text.txt.br", BrotliText());
    if (!nginx_->Start()) {
      ADD_FAILURE() << "nginx did not start: " << nginx_->Log();
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  // nginx is stopped before its directory is removed; both pointers are cleared so a second suite
  // run starts clean.
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  // 3000 lines, about 90 KiB, containing HTML-significant characters, so the body must pass
  // through unaltered and is large enough for compression to matter.
  static std::string Text() {
    std::string t;
    for (int i = 0; i < 3000; ++i) t += fmt::format("line {} of the text <&>\n", i);
    return t;
  }
  // The Brotli project's own compressed file, with its original as Text's
  // counterpart.
  static std::string BrotliText() {
    return testutil::readFile(std::filesystem::path(ZELK_TESTDATA_DIR) / "brotli/alice29.txt.compressed");
  }
  static std::string BrotliPlain() {
    return testutil::readFile(std::filesystem::path(ZELK_TESTDATA_DIR) / "brotli/alice29.txt");
  }

  // A dialer of a local node whose hosts file names this machine
  // "web.test"; other names are unknown without asking any resolver.
  static policy::Dialer LocalDialer(policy::Policy p = policy::Local({})) {
    auto d = policy::NewDialer(std::move(p));
    std::istringstream hosts("127.0.0.1 web.test\n");
    d.hosts = std::make_shared<const policy::Hosts>(*policy::ParseHosts(hosts));
    d.base.lookup = [](const base::Context&, std::string_view,
                       std::string_view host) -> base::Result<std::vector<policy::Addr>> {
      return policy::NotFound(host);
    };
    return d;
  }

  // Each call replaces the link pair and the served counter, so a test can call it once per case
  // with a different dialer or budget. The handler trusts nginx's certificate when nginx is
  // running and logs into logs under logMu.
  void Serve(policy::Dialer dialer = LocalDialer(), std::shared_ptr<link::AllocationBudget> budget = nullptr) {
    link::Options node, page;
    node.Hello.Caps = {"http"};
    node.AllocationBudget = std::move(budget);
    // The wrapper captures done, not the fixture's field. Each handler therefore counts into the
    // counter of the Serve call that created it, even after a later Serve has replaced served.
    auto done = served = std::make_shared<std::atomic<int>>(0);
    auto handler = NewHandler(Options{.dialer = std::move(dialer),
                                      .rootCAs = nginx_ ? nginx_->certPEM() : std::string(),
                                      .logf = [this](const std::string& line) {
                                        std::lock_guard lock(logMu);
                                        logs.push_back(line);
                                      }});
    // The count rises only after the handler's coroutine has returned, so WaitServed(n) means n
    // handlers have fully finished, including any connection cleanup done before returning.
    node.Handlers["http"] = [done, handler](base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      co_await handler(ctx, std::move(s));
      ++*done;
    };
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    ASSERT_TRUE(p.ok()) << p.error();
    pair = std::move(*p);
  }

  base::Result<std::shared_ptr<link::Stream>> Open(std::string_view payload = R"({"kind":"http"})") {
    return pair.page->Open(base::Context::Background(), payload);
  }

  // Sends a head frame (raw bytes), the body and END, and reads the answer.
  Answer Exchange(std::string_view frame, std::string_view body = "", std::string_view open = R"({"kind":"http"})") {
    Answer a;
    auto s = Open(open);
    if (!s.ok()) {
      const auto* r = base::As<link::ResetError>(s.error());
      a.reset = r ? r->Reason() : "<open failed: " + s.error().Text() + ">";
      return a;
    }
    std::string out = std::string(frame) + std::string(body);
    (void)(*s)->Write(out);
    (void)(*s)->CloseWrite();
    return ReadAnswer(**s);
  }
  Answer Fetch(std::string_view url, std::string_view method = "GET", const std::vector<Pair>& headers = {},
               std::string_view body = "", std::string_view open = R"({"kind":"http"})") {
    return Exchange(Frame(headJSON(url, method, headers)), body, open);
  }

  // Reads until EOF or a reset and keeps every byte that arrived before the stop. It then splits a
  // 4-byte big-endian head length, the head's JSON, and the body; for example, a prefix of 00 00
  // 01 2C means 300 bytes of head. A head sent before a reset is still parsed when its bytes were
  // read.
  static Answer ReadAnswer(link::Stream& s) {
    Answer a;
    std::string all;
    uint8_t buf[65536];
    for (;;) {
      auto r = s.Read(buf);
      all.append(reinterpret_cast<const char*>(buf), r.n);
      if (r.err) {
        if (!base::Is(r.err, base::ErrEOF)) {
          const auto* re = base::As<link::ResetError>(r.err);
          a.reset = re ? re->Reason() : "<read failed: " + r.err.Text() + ">";
        }
        break;
      }
    }
    // Fewer than four bytes means no head arrived; hasHead stays false and only reset carries
    // information.
    if (all.size() < 4) return a;
    size_t n = (size_t{uint8_t(all[0])} << 24) | (size_t{uint8_t(all[1])} << 16) | (size_t{uint8_t(all[2])} << 8) |
               size_t{uint8_t(all[3])};
    auto head = json::ParseValue(all.substr(4, n));
    EXPECT_TRUE(head.ok()) << all.substr(4, n);
    if (!head.ok()) return a;
    a.hasHead = true;
    // A missing or non-integer status reads as 0, so a malformed head fails the status checks
    // rather than crashing the test.
    a.status = static_cast<int>(head->Find("status")->Int64().value_or(0));
    a.statusText = head->Find("statusText")->GetString();
    for (const auto& p : head->Find("headers")->Items())
      a.headers.emplace_back(p.Items()[0].GetString(), p.Items()[1].GetString());
    a.url = head->Find("url")->GetString();
    a.body = all.substr(4 + n);
    return a;
  }

  // Plain HTTP to nginx is addressed by IP, while HTTPS goes through the hosts-file name web.test,
  // which LocalDialer resolves.
  std::string HTTP(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", nginx_->httpPort(), path);
  }
  std::string HTTPS(std::string_view path) const {
    return fmt::format("https://web.test:{}{}", nginx_->httpsPort(), path);
  }

  // Must run before Serve, since Serve reads nginx_ for the trusted roots.
  void RequireNginx() {
    if (!nginx_) GTEST_SKIP() << "nginx is not installed (tools/install-deps installs it)";
  }

  ::testing::AssertionResult WaitServed(int n) {
    return testkit::WaitUntil([&] { return served->load() >= n; }, "the handlers to end");
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu);
    return logs;
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline testutil::Nginx* nginx_ = nullptr;
  // Guards logs, because logf is called from the handler's side rather than from the test body.
  std::mutex logMu;
  std::vector<std::string> logs;
  // Replaced by each Serve; handlers from earlier Serve calls keep their own counter.
  std::shared_ptr<std::atomic<int>> served;
  link::testing::LinkPair pair;
};

// Each case goes through nginx over HTTP or HTTPS. The gzip and brotli bodies must arrive decoded,
// with neither content-encoding nor content-length relayed, while identity bodies keep their
// length. A 404 case's content-length is not checked.
TEST_F(HttpTest, FetchesFromNginx) {
  RequireNginx();
  Serve();
  const std::string text = Text();
  struct Case {
    std::string url;
    std::string method;
    int status;
    std::string body;
    std::string contentLength;  // as the page sees it
  };
  // Covered cases: a fragment in the URL, a lowercase method, a query on a precompressed file,
  // HEAD (no body, but the length header kept) and a 404.
  std::vector<Case> cases = {
      {HTTP("/plain.txt#part"), "GET", 200, text, std::to_string(text.size())},
      {HTTPS("/plain.txt"), "get", 200, text, std::to_string(text.size())},
      {HTTPS("/gz/text.txt?q=1"), "GET", 200, text, "<none>"},
      {HTTP("/gz/text.txt"), "GET", 200, text, "<none>"},
      {HTTP("/plain.txt"), "HEAD", 200, "", std::to_string(text.size())},
      {HTTPS("/missing"), "GET", 404, "", "<ignored>"},
  };
  // The brotli case runs only when this nginx can serve .br files; its expected body is the Brotli
  // project's uncompressed original.
  if (testutil::Nginx::HasBrotli()) cases.push_back({HTTPS("/br/text.txt"), "GET", 200, BrotliPlain(), "<none>"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Answer a = Fetch(c.url, c.method);
    ASSERT_EQ(a.reset, "");
    EXPECT_EQ(a.status, c.status);
    // The reported URL is the one the page sent, including "#part", even though the fragment never
    // goes on the wire.
    EXPECT_EQ(a.url, c.url);  // exactly as sent, fragment included
    EXPECT_EQ(a.Header("content-encoding"), "<none>");
    if (c.status == 200) {
      EXPECT_EQ(a.statusText, "OK");
      EXPECT_EQ(a.body.size(), c.body.size());
      EXPECT_TRUE(a.body == c.body);
      EXPECT_EQ(a.Header("content-length"), c.contentLength);
    } else {
      EXPECT_EQ(a.statusText, "Not Found");
      EXPECT_NE(a.body.find("404"), std::string::npos);
    }
    // The connection header is hop-by-hop and is never relayed to the page.
    EXPECT_EQ(a.Header("connection"), "<none>");
  }
  auto lines = Logs();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), fmt::format("http GET https://web.test:{}: 200", nginx_->httpsPort())),
      lines.end());
  // No log line may contain a path; text.txt appears only in request paths.
  for (const auto& line : lines) EXPECT_EQ(line.find("text.txt"), std::string::npos) << line;
}

// Builds the pair directly, because Serve would pass nginx's certificate as rootCAs. With the
// system's roots the test certificate fails verification, which the handler reports as a fetch
// failure with ECONNREFUSED and no head.
TEST_F(HttpTest, TrustsOnlyTheGivenRoots) {
  RequireNginx();
  link::Options node, page;
  // Without the test's root the server's certificate is not trusted.
  node.Handlers["http"] = NewHandler(Options{.dialer = LocalDialer()});
  auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
  ASSERT_TRUE(p.ok());
  pair = std::move(*p);
  Answer a = Fetch(HTTPS("/plain.txt"));
  EXPECT_TRUE(a.reset.starts_with("ECONNREFUSED: fetch failed: ")) << a.reset;
  EXPECT_FALSE(a.hasHead);
}

// The scripted server records every request it parses and answers each one with "ok", so every
// case checks the last recorded request against what the node should have sent.
TEST_F(HttpTest, RequestGoesOutAsTheRulesSay) {
  std::mutex mu;
  std::vector<testutil::Request> seen;
  ScriptedServer server([&](Conn& c) {
    testutil::Request r;
    while (c.Read(r)) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      testutil::WriteAll(c.fd(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  Serve();
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  struct Case {
    std::string method;
    std::vector<Pair> headers;
    std::string body;
    std::string wantMethod;
    std::vector<std::pair<std::string, std::string>> want;  // header, value ("<none>" for absent)
    std::string wantBody;
    bool chunked = false;
  };
  // 3 MiB, above kBufferedBody, so the body must be streamed: with a declared length it goes out
  // with that length, without one it goes out chunked.
  const std::string big(3 << 20, 'b');
  // Expected in turn: the Host header replaced; cookies joined with "; " and other repeats with ",
  // "; headers named in Connection dropped with it; Accept-Encoding replaced by the codings the
  // node decodes, but none added with a Range header; no user-agent or accept added; a GET body
  // dropped; a declared length of 99 corrected to 10; empty POSTs sent with length 0; get and
  // delete upper-cased while patch is sent as written; 5000 headers all delivered.
  const Case cases[] = {
      {"get",
       {{"Host", "evil.test"},
        {"Cookie", "a=1"},
        {"cookie", "b=2"},
        {"X-A", "1"},
        {"x-a", "2"},
        {"Connection", "X-Secret"},
        {"X-Secret", "s"},
        {"Accept-Encoding", "identity"},
        {"X-Empty", ""}},
       "a GET body is read and dropped",
       "GET",
       {{"host", fmt::format("127.0.0.1:{}", server.port())},
        {"cookie", "a=1; b=2"},
        {"x-a", "1, 2"},
        {"x-secret", "<none>"},
        {"connection", "<none>"},
        {"accept-encoding", "gzip, deflate, br"},
        {"user-agent", "<none>"},
        {"accept", "<none>"},
        {"content-length", "<none>"},
        {"x-empty", ""}},
       ""},
      {"GET",
       {{"Range", "bytes=0-1"}, {"User-Agent", "page/1"}, {"Accept", "text/plain"}},
       "",
       "GET",
       {{"accept-encoding", "<none>"}, {"range", "bytes=0-1"}, {"user-agent", "page/1"}, {"accept", "text/plain"}},
       ""},
      {"POST",
       {{"Content-Length", "99"}, {"Content-Type", "text/plain"}},
       "ten bytes!",
       "POST",
       {{"content-length", "10"}, {"content-type", "text/plain"}, {"expect", "<none>"}},
       "ten bytes!"},
      {"POST", {}, "", "POST", {{"content-length", "0"}, {"content-type", "<none>"}}, ""},
      {"patch", {}, "x", "patch", {{"content-length", "1"}}, "x"},
      {"delete", {}, "", "DELETE", {{"content-length", "<none>"}}, ""},
      {"PUT",
       {{"Content-Length", std::to_string(big.size())}},
       big,
       "PUT",
       {{"content-length", std::to_string(big.size())}, {"transfer-encoding", "<none>"}},
       big},
      {"POST", {}, big, "POST", {{"content-length", "<none>"}, {"transfer-encoding", "chunked"}}, big, true},
      {"GET",
       [] {
         std::vector<Pair> many;
         for (int i = 0; i < 5000; ++i) many.emplace_back(fmt::format("X-N{}", i), std::to_string(i));
         return many;
       }(),
       "",
       "GET",
       {{"x-n0", "0"}, {"x-n4999", "4999"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    // The target must come out as "/p?q=1": the fragment is never sent.
    Answer a = Fetch(base + "/p?q=1#frag", c.method, c.headers, c.body);
    ASSERT_EQ(a.reset, "");
    EXPECT_EQ(a.body, "ok");
    testutil::Request r;
    {
      std::lock_guard lock(mu);
      // Fetches run one after another, so the last recorded request belongs to this case.
      ASSERT_FALSE(seen.empty());
      r = seen.back();
    }
    EXPECT_EQ(r.method, c.wantMethod);
    EXPECT_EQ(r.target, "/p?q=1");
    for (const auto& [name, value] : c.want) EXPECT_EQ(r.Header(name), value) << name;
    EXPECT_EQ(r.body.size(), c.wantBody.size());
    EXPECT_TRUE(r.body == c.wantBody);
    EXPECT_EQ(r.chunked, c.chunked);
  }
}

// Answers every request with `response` as raw bytes, then closes.
std::function<void(Conn&)> answer(std::string response) {
  // Only the first request on each connection is answered; the connection closes when this
  // returns, so a second request on the same connection gets nothing.
  return [response](Conn& c) {
    testutil::Request r;
    if (c.Read(r)) testutil::WriteAll(c.fd(), response);
  };
}

TEST_F(HttpTest, RelaysResponses) {
  const std::string gz = gzipped("decoded text");
  struct Case {
    const char* name;
    std::string response;
    int status;
    std::string statusText;
    std::vector<Pair> headers;  // all of them, in order
    std::string body;
  };
  // Expected headers are the complete relayed list: names lowercased and sorted, set-cookie last
  // in arrival order, other repeats joined with ", ", hop-by-hop ones removed (including X-Hop,
  // which Connection names), and the Latin-1 byte \xe9 relayed as its UTF-8 form \xc3\xa9. A
  // decoded body loses content-encoding and content-length.
  const Case cases[] = {
      {"a redirect is not followed",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       302,
       "Found",
       {{"content-length", "0"}, {"location", "/elsewhere"}},
       ""},
      {"a status line of only the code",
       "HTTP/1.1 299\r\nContent-Length: 1\r\n\r\nx",
       299,
       "",
       {{"content-length", "1"}},
       "x"},
      {"gzip is decoded",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz,
       200,
       "OK",
       {},
       "decoded text"},
      {"a coding we do not decode passes",
       "HTTP/1.1 200 OK\r\nContent-Encoding: compress\r\nContent-Length: 3\r\n\r\nabc",
       200,
       "OK",
       {{"content-encoding", "compress"}, {"content-length", "3"}},
       "abc"},
      {"sorted headers, cookies last, hop-by-hop gone",
       "HTTP/1.1 200 OK\r\nSet-Cookie: b=2\r\nVary: A\r\nConnection: keep-alive, X-Hop\r\nX-Hop: h\r\n"
       "Set-Cookie: a=1\r\nvary: B\r\nTransfer-Encoding: chunked\r\nX-Latin: caf\xe9\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200,
       "OK",
       {{"vary", "A, B"}, {"x-latin", "caf\xc3\xa9"}, {"set-cookie", "b=2"}, {"set-cookie", "a=1"}},
       "abc"},
      {"a body that ends with the connection",
       "HTTP/1.0 200 OK\r\n\r\nuntil the close",
       200,
       "OK",
       {},
       "until the close"},
      {"an interim answer is skipped",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       204,
       "No Content",
       {},
       ""},
  };
  // One node serves every case; a new server per case puts each response on its own connection.
  Serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(answer(c.response));
    Answer a = Fetch(fmt::format("http://127.0.0.1:{}/", server.port()));
    ASSERT_EQ(a.reset, "");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.statusText, c.statusText);
    EXPECT_EQ(a.headers, c.headers);
    EXPECT_EQ(a.body, c.body);
  }
}

// Each response is cut, oversized or invalid in one way. The reset is matched by prefix, because
// text after the prefix comes from the HTTP client or the decoder.
TEST_F(HttpTest, BrokenResponsesEndWithAReset) {
  const std::string gz = gzipped(std::string(100000, 'z'));
  struct Case {
    const char* name;
    std::string response;
    std::string reset;  // prefix
    bool head;          // whether the head may be sent first
  };
  // The head over 1 MiB has 1100 filler lines of about 1015 bytes each, about 1.12 MB against
  // 1048576. The single 200000-byte header line is over 100 KiB, or 102400 bytes. The gzip body
  // cut short is half of 100000 compressed 'z' bytes.
  const Case cases[] = {
      {"a body longer than declared", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfive and more",
       "ECONNRESET: response body longer than its declared length", true},
      {"a body shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", "ECONNRESET: ", true},
      {"a gzip body that is not gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nnot gzip at all",
       "ECONNRESET: decode gzip: ", true},
      {"a gzip body cut short", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz.substr(0, gz.size() / 2),
       "ECONNRESET: decode gzip: ", true},
      {"an encoded partial answer",
       "HTTP/1.1 206 Partial Content\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "EPROTO: upstream answered a range request with an encoded partial body", false},
      {"a head over 1 MiB",
       [] {
         std::string r = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; i < 1100; ++i) r += fmt::format("X-Filler-{}: {}\r\n", i, std::string(1000, 'f'));
         return r + "Content-Length: 0\r\n\r\n";
       }(),
       "ECONNREFUSED: fetch failed: ", false},
      {"a header line over 100 KiB",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200000, 'f') + "\r\nContent-Length: 0\r\n\r\n",
       "ECONNREFUSED: fetch failed: the response head has a line longer than 100 KiB", false},
      {"no answer at all", "", "ECONNREFUSED: fetch failed: ", false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "ECONNREFUSED: fetch failed: ", false},
  };
  Serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(answer(c.response));
    Answer a = Fetch(fmt::format("http://127.0.0.1:{}/", server.port()));
    EXPECT_TRUE(a.reset.starts_with(c.reset)) << a.reset;
    // A reset drops what the page has not read yet, so a head that was sent
    // may be lost with it; one that must not be sent never arrives.
    if (!c.head) {
      EXPECT_FALSE(a.hasHead);
    }
  }
}

// These heads are refused before any request goes out. The message uses the lowercased header
// name, and the size limit in the message is 1048576 bytes.
TEST_F(HttpTest, RefusesBadRequests) {
  Serve();
  const std::string ok = headJSON("http://127.0.0.1:9/", "GET");
  // Encodes n as the frame's 4-byte big-endian length; prefix(20) followed by only seven bytes and
  // END leaves the head unfinished.
  auto prefix = [](uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; };
  struct Case {
    std::string frame;
    std::string reset;
  };
  const Case cases[] = {
      {prefix(0), "EPROTO: malformed request head"},
      {prefix(1048577), "EPROTO: request head of 1048577 bytes is over 1048576"},
      {prefix(20) + "{\"url\":", "EPROTO: the request ended inside its head"},
      {"\0\0", "EPROTO: the request ended inside its head"},
      {Frame(R"({"url":"http://a/","method":"GET"})"), "EPROTO: malformed request head"},
      {Frame(headJSON("http://a/", "CONNECT")), "EPROTO: method CONNECT is not allowed"},
      {Frame(headJSON("ftp://a/", "GET")), "EPROTO: url is not http or https"},
      {Frame(headJSON("http://u:p@a/", "GET")), "EPROTO: url includes credentials"},
      {Frame(headJSON("http://a/", "GET", {{"Bad Name", "v"}})), "EPROTO: header name \"Bad Name\" is not a token"},
      {Frame(headJSON("http://a/", "GET", {{"X-A", "a\nb"}})), "EPROTO: header x-a has an invalid value"},
  };
  for (const auto& c : cases) {
    Answer a = Exchange(c.frame);
    EXPECT_EQ(a.reset, c.reset) << c.frame.substr(4);
  }
  // A refused head produces no log line: only requests that were sent are logged.
  EXPECT_TRUE(Logs().empty());
}

// refusing accepts and closes at once; closed is a free port with no listener. The Remote policy
// denies this machine, so those connects fail before reaching refusing, which the accepted count
// at the end confirms.
TEST_F(HttpTest, FetchFailures) {
  testutil::ScriptedServer refusing([](Conn&) {});  // accepts, then closes at once
  uint16_t closed = testutil::freePort();
  struct Case {
    policy::Dialer dialer;
    std::string url;
    std::string reset;  // prefix
  };
  const Case cases[] = {
      {LocalDialer(policy::Remote({})), fmt::format("http://127.0.0.1:{}/", refusing.port()), "EACCES: fetch failed: "},
      // An IPv4 address written in IPv6 form is named as tcp and ws name it.
      {LocalDialer(policy::Remote({})), fmt::format("http://[::ffff:127.0.0.1]:{}/", refusing.port()),
       fmt::format("EACCES: fetch failed: dial tcp 127.0.0.1:{0}: policy denies 127.0.0.1:{0}: ", refusing.port())},
      {LocalDialer(policy::Remote({})), fmt::format("http://web.test:{}/", refusing.port()), "EACCES: fetch failed: "},
      {LocalDialer(), fmt::format("http://127.0.0.1:{}/", closed), "ECONNREFUSED: fetch failed: "},
      {LocalDialer(), "http://nowhere.test/", "ENOTFOUND: fetch failed: lookup nowhere.test: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case needs its own dialer, so it gets its own node; the logs keep accumulating across
    // cases.
    Serve(c.dialer);
    Answer a = Fetch(c.url);
    EXPECT_TRUE(a.reset.starts_with(c.reset)) << a.reset;
    auto lines = Logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("http GET http://")) << lines.back();
    // The code is the reset's text before its first colon, for example "EACCES" or "ENOTFOUND",
    // and it must also appear in the logged line.
    EXPECT_NE(lines.back().find(c.reset.substr(0, c.reset.find(':'))), std::string::npos) << lines.back();
  }
  // Zero accepted connections shows the policy denied every connect to refusing before the socket
  // connected.
  EXPECT_EQ(refusing.accepted(), 0);  // the denied connects never reached it
}

// With the debugging-port guard armed, a connect to this machine may need a
// fresh scan of running browsers; curl's socket callback cannot wait for one
// on the loop, so the request must have waited before it.
TEST_F(HttpTest, ConnectsToThisMachineWaitForTheBrowserScan) {
  ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  ScriptedServer debugging(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  policy::Policy pol = policy::Local({});
  // Arms the guard, which makes connects to this machine depend on the running-browser scan
  // supplied through the live hooks.
  pol.Guard({}, {}, {});
  auto scans = std::make_shared<std::atomic<int>>(0);
  uint16_t debugPort = debugging.port();
  // The scan always reports the debugging server's port. The cache never holds a result, so each
  // check on this machine must wait for a fresh scan.
  pol.Live(policy::LiveHooks{
      .scan = [scans, debugPort]() -> loop::Task<base::Result<std::vector<uint16_t>>> {
        ++*scans;
        co_return std::vector<uint16_t>{debugPort};
      },
      .cached = [] { return std::optional<std::vector<uint16_t>>(); },
  });
  Serve(LocalDialer(pol));
  Answer a = Fetch(fmt::format("http://127.0.0.1:{}/", server.port()));
  EXPECT_EQ(a.reset, "");
  EXPECT_EQ(a.body, "ok");
  EXPECT_GE(scans->load(), 1);
  // The port the scan reported is denied with EACCES, and the debugging server never sees a
  // connection.
  Answer d = Fetch(fmt::format("http://127.0.0.1:{}/", debugPort));
  EXPECT_TRUE(d.reset.starts_with("EACCES: fetch failed: ")) << d.reset;
  EXPECT_EQ(debugging.accepted(), 0);
}

// A credentialed stream must target https on port 443 before anything is dialed. Any value other
// than false or null asks for one, so "yes" and 1 count. The third case passes the check; its
// reset and logs must not leak the secret path or token.
TEST_F(HttpTest, CredentialedStreams) {
  Serve();
  struct Case {
    const char* open;
    std::string url;
    std::string reset;
  };
  const Case cases[] = {
      {R"({"kind":"http","credentialed":true})", "http://127.0.0.1:9/",
       "EACCES: credentialed requests go only to https on port 443"},
      {R"({"kind":"http","credentialed":"yes"})", "https://127.0.0.1:8443/",
       "EACCES: credentialed requests go only to https on port 443"},
      // Passes the check, then fails to connect: the text loses the URL.
      {R"({"kind":"http","credentialed":1})", "https://nowhere.test/secret/path?token=abc",
       "ENOTFOUND: fetch failed: lookup nowhere.test: no such host"},
  };
  for (const auto& c : cases) {
    Answer a = Fetch(c.url, "GET", {}, "", c.open);
    EXPECT_EQ(a.reset, c.reset);
  }
  for (const auto& line : Logs()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// The budget holds one head reservation plus 100 bytes. A stream that is still waiting for its
// head holds 1 MiB, so a second open would need more than is left and is refused.
TEST_F(HttpTest, HeadReservationComesFromTheLinkBudget) {
  std::atomic<bool> release{false};
  ScriptedServer slow([&](Conn& c) {
    testutil::Request r;
    if (!c.Read(r)) return;
    EXPECT_TRUE(testkit::WaitUntil([&] { return release.load(); }, "the test to let the answer go"));
    testutil::WriteAll(c.fd(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  // kHeadReservation + 100 fits exactly one pending head: two would need 2 MiB.
  auto budget = link::NewAllocationBudget(kHeadReservation + 100);
  Serve(LocalDialer(), budget);
  // A stream that has not sent its head holds the reservation: a second one
  // is refused instead of opened.
  auto first = Open();
  ASSERT_TRUE(first.ok());
  auto refused = Open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(base::As<link::ResetError>(refused.error())->Reason(), "ENOBUFS: shared HTTP/CDP allocation limit");
  // Once its head has been read it gives the reservation back, while its
  // request is still waiting for the server.
  (void)(*first)->Write(Frame(headJSON(fmt::format("http://127.0.0.1:{}/", slow.port()), "GET")));
  (void)(*first)->CloseWrite();
  // Used() falls to zero once the head has been read, even though slow has not answered yet, so
  // the reservation covers only the head's reading.
  EXPECT_TRUE(testkit::WaitUntil([&] { return budget->Used() == 0; }, "the head's reservation to be given back"));
  auto second = Open();
  EXPECT_TRUE(second.ok());
  release = true;
  Answer a = ReadAnswer(**first);
  EXPECT_EQ(a.status, 200);
  // Resets the spare stream so that its handler ends.
  if (second.ok()) (void)(*second)->Reset("ECONNRESET");
}

// A response's decoder window is memory held on the page's behalf: it comes
// from the link's budget, and a response whose window does not fit is
// ended with the budget's reason instead of growing the process.
TEST_F(HttpTest, DecoderWindowsComeFromTheLinkBudget) {
  std::string plain;
  for (int64_t i = 0; plain.size() < (4u << 20); ++i) plain += std::to_string(i * 7919 % 1000003) + "\n";
  std::string coded(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  size_t n = coded.size();
  ASSERT_TRUE(BrotliEncoderCompress(1, 24, BROTLI_MODE_TEXT, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &n,
                                    reinterpret_cast<uint8_t*>(coded.data())));
  coded.resize(n);
  ScriptedServer server(
      answer(fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: {}\r\n\r\n", n) + coded));
  const std::string url = fmt::format("http://127.0.0.1:{}/", server.port());

  // After the head's share only 1 MiB remains, less than the declared window, so the response must
  // end with ENOBUFS and all of the budget must come back.
  auto tight = link::NewAllocationBudget(kHeadReservation + (1 << 20));
  Serve(LocalDialer(), tight);
  Answer refused = Fetch(url);
  EXPECT_EQ(refused.reset, "ENOBUFS: shared HTTP/CDP allocation limit");
  EXPECT_TRUE(testkit::WaitUntil([&] { return tight->Used() == 0; }, "the budget given back")) << tight->Used();

  // A new node with 64 MiB, enough for the window, must deliver the whole decoded body.
  Serve(LocalDialer(), link::NewAllocationBudget(64 << 20));
  Answer whole = Fetch(url);
  EXPECT_EQ(whole.reset, "");
  EXPECT_EQ(whole.body.size(), plain.size());
  EXPECT_TRUE(whole.body == plain);
}

// The server sends first, then waits until the page has the complete head before sending the rest.
// If the node held the head back until more body arrived, the server's wait would time out and the
// body check would fail. The gzip case sends only 5 coded bytes before the wait.
TEST_F(HttpTest, TheHeadDoesNotWaitForASlowBody) {
  const std::string gz = gzipped("decoded text");
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string rest;   // sent once the page has the head
    std::string body;   // as the page gets it
  };
  const Case cases[] = {
      {"the head alone", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "late", "late"},
      {"the head with the first bytes", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfir", "st!", "first!"},
      {"a coded body cut short",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" +
           gz.substr(0, 5),
       gz.substr(5), "decoded text"},
  };
  Serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false};
    ScriptedServer server([&](Conn& conn) {
      testutil::Request r;
      if (!conn.Read(r) || !testutil::WriteAll(conn.fd(), c.first)) return;
      if (!testkit::WaitUntil([&] { return release.load(); }, "the page to have the head")) return;
      (void)testutil::WriteAll(conn.fd(), c.rest);
    });
    auto s = Open();
    ASSERT_TRUE(s.ok());
    (void)(*s)->Write(Frame(headJSON(fmt::format("http://127.0.0.1:{}/", server.port()), "GET")));
    (void)(*s)->CloseWrite();
    std::string all;
    uint8_t buf[4096];
    // Returns npos until the 4-byte length prefix has arrived, so the loop keeps reading.
    auto headLength = [&]() -> size_t {
      if (all.size() < 4) return std::string::npos;
      return (size_t{uint8_t(all[0])} << 24) | (size_t{uint8_t(all[1])} << 16) | (size_t{uint8_t(all[2])} << 8) |
             size_t{uint8_t(all[3])};
    };
    // Reads until the prefix and the whole head are in; any error here means the head never came
    // before the body.
    while (headLength() == std::string::npos || all.size() < 4 + headLength()) {
      auto r = (*s)->Read(buf);
      all.append(reinterpret_cast<const char*>(buf), r.n);
      ASSERT_FALSE(r.err) << r.err;
    }
    auto head = json::ParseValue(all.substr(4, headLength()));
    ASSERT_TRUE(head.ok()) << all;
    EXPECT_EQ(head->Find("status")->Int64().value_or(0), 200);
    // Only now may the server send the rest of the body.
    release = true;
    for (;;) {
      auto r = (*s)->Read(buf);
      all.append(reinterpret_cast<const char*>(buf), r.n);
      if (r.err) {
        ASSERT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err;
        break;
      }
    }
    EXPECT_EQ(all.substr(4 + headLength()), c.body);
  }
}

// The server reads the request and then blocks for one more byte, which only comes back as false
// when the node closes the connection. A page reset must end the handler, close the connection and
// leave no log line.
TEST_F(HttpTest, PageResetCancelsTheRequest) {
  std::atomic<bool> closedByClient{false};
  std::atomic<bool> asked{false};
  ScriptedServer holding([&](Conn& c) {
    testutil::Request r;
    if (!c.Read(r)) return;
    asked = true;
    std::string rest;
    closedByClient = !c.Bytes(1, rest);  // waits until the client goes away
  });
  Serve();
  auto s = Open();
  ASSERT_TRUE(s.ok());
  (void)(*s)->Write(Frame(headJSON(fmt::format("http://127.0.0.1:{}/", holding.port()), "GET")));
  (void)(*s)->CloseWrite();
  ASSERT_TRUE(testkit::WaitUntil([&] { return asked.load(); }, "the server to read the request"));
  (void)(*s)->Reset("ECONNRESET: page went away");
  EXPECT_TRUE(WaitServed(1));
  EXPECT_TRUE(testkit::WaitUntil([&] { return closedByClient.load(); }, "the node to close its connection"));
  EXPECT_TRUE(Logs().empty());  // nothing is reported for a request nobody waits for
}

// The answer completes while the page still has its side open. The handler must keep running until
// the page's END, and only then return.
TEST_F(HttpTest, WaitsForThePagesEndAfterTheResponse) {
  ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Serve();
  auto s = Open();
  ASSERT_TRUE(s.ok());
  // The page keeps its side open after its head; the answer is complete.
  (void)(*s)->Write(Frame(headJSON(fmt::format("http://127.0.0.1:{}/", server.port()), "GET")));
  uint8_t buf[64];
  std::string got;
  // Four bytes mean the head's prefix arrived, so the answer has started.
  while (got.size() < 4) {
    auto r = (*s)->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    ASSERT_FALSE(r.err);
  }
  // For 100 ms, no handler may have returned while the page's side is still open.
  EXPECT_TRUE(testkit::HoldsFor([&] { return served->load() == 0; }, 100ms, "the handler running"));
  (void)(*s)->CloseWrite();
  EXPECT_TRUE(WaitServed(1));
}

// 24 MiB, with one byte in each 4096-byte block set to its block index truncated to a char, so
// that dropped or reordered blocks change the body.
TEST_F(HttpTest, LargeBodyUnderTheStreamsCredit) {
  const std::string big = [] {
    std::string b(24 << 20, '\0');
    for (size_t i = 0; i < b.size(); i += 4096) b[i] = static_cast<char>(i / 4096);
    return b;
  }();
  ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big));
  Serve();
  auto s = Open();
  ASSERT_TRUE(s.ok());
  (void)(*s)->Write(Frame(headJSON(fmt::format("http://127.0.0.1:{}/", server.port()), "GET")));
  (void)(*s)->CloseWrite();
  // A slow page: the node holds at most the link's window of it.
  EXPECT_TRUE(
      testkit::HoldsFor([&] { return (*s)->BufferedMemory() <= size_t{1} << 20; }, 300ms, "at most a window held"));
  Answer a = ReadAnswer(**s);
  ASSERT_EQ(a.reset, "");
  EXPECT_EQ(a.body.size(), big.size());
  EXPECT_TRUE(a.body == big);
}

// Each case sends three requests to one server and counts accepted connections. A clean answer
// leaves one connection reused; stray bytes after every answer force a new connection each time,
// and every request still succeeds.
TEST_F(HttpTest, ConnectionsAreReusedUnlessAnAnswerRanOn) {
  struct Case {
    const char* name;
    std::string tail;  // sent a moment after each answer
    int connections;   // for three requests
    const char* ip = "127.0.0.1";
  };
  const Case cases[] = {
      {"a clean answer leaves the connection for the next request", "", 1},
      {"bytes after an answer's end spoil the connection, not the next request", "more", 3},
      {"over IPv6, a clean answer leaves the connection", "", 1, "::1"},
      {"over IPv6, bytes after an answer's end spoil the connection", "more", 3, "::1"},
  };
  Serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> tails{0};
    ScriptedServer server(c.ip, [&](Conn& conn) {
      testutil::Request r;
      while (conn.Read(r)) {
        testutil::WriteAll(conn.fd(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour");
        if (c.tail.empty()) continue;
        // The tail comes apart from the answer, after the client has taken it.
        std::this_thread::sleep_for(20ms);
        testutil::WriteAll(conn.fd(), c.tail);
        ++tails;
      }
    });
    // An IPv6 literal needs brackets in the URL.
    const std::string host =
        std::string_view(c.ip).find(':') == std::string_view::npos ? c.ip : fmt::format("[{}]", c.ip);
    for (int i = 0; i < 3; ++i) {
      Answer a = Fetch(fmt::format("http://{}:{}/", host, server.port()));
      EXPECT_EQ(a.reset, "");
      EXPECT_EQ(a.body, "four");
      // The tail is on the wire before the next request.
      if (!c.tail.empty()) {
        // The tail must be on the wire before the next request, so the node sees it on the idle
        // connection.
        EXPECT_TRUE(testkit::WaitUntil([&] { return tails.load() >= i + 1; }, "the tail to be written"));
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

// The control hook binds the first two client sockets to the same loopback local port, which the
// kernel allows because their peers differ. The tail on one connection must condemn only that
// connection, not the other one sharing the local port.
TEST_F(HttpTest, BytesWaitingSpoilOnlyTheirOwnConnectionOfASharedLocalPort) {
  // The kernel lets connections to different peers share a local port: the
  // client's first two connections are made to, each to its own server.
  // Later ones take any port.
  struct Shared {
    std::atomic<int> sockets{0};
    std::atomic<std::uint16_t> port{0};
  };
  auto shared = std::make_shared<Shared>();
  auto dialer = LocalDialer();
  dialer.base.control = [shared](std::string_view, std::string_view, int fd) -> base::Error {
    // fetch_add returns the previous count, so only sockets 0 and 1 are bound; the third and later
    // sockets connect unbound.
    if (shared->sockets.fetch_add(1) >= 2) return {};
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return base::FromErrno(errno, "SO_REUSEADDR");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // For the first socket the stored port is 0, so the kernel picks one; the second socket binds
    // to the port the first one got.
    a.sin_port = htons(shared->port.load());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::FromErrno(errno, "bind");
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return base::FromErrno(errno, "getsockname");
    // Records the local port the kernel chose, for the second socket to reuse.
    shared->port = ntohs(a.sin_port);
    return {};
  };
  Serve(std::move(dialer));

  constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour";
  ScriptedServer clean([&](Conn& conn) {
    testutil::Request r;
    while (conn.Read(r)) testutil::WriteAll(conn.fd(), kAnswer);
  });
  // The first answer runs on once the client has taken it, so that the tail
  // waits on the connection instead of arriving with the answer.
  std::atomic<bool> taken{false}, tailed{false};
  // The first answer is followed, once taken is set, by "more"; later answers are clean. tailed
  // makes that happen only once.
  ScriptedServer runsOn([&](Conn& conn) {
    testutil::Request r;
    while (conn.Read(r)) {
      testutil::WriteAll(conn.fd(), kAnswer);
      if (tailed.load()) continue;
      if (testkit::WaitUntil([&] { return taken.load(); }, "the answer to be taken")) {
        testutil::WriteAll(conn.fd(), "more");
      }
      tailed = true;
    }
  });

  const std::string cleanURL = fmt::format("http://127.0.0.1:{}/", clean.port());
  const std::string runsOnURL = fmt::format("http://127.0.0.1:{}/", runsOn.port());
  // Each request's transfer is over, and its connection kept, before the
  // next one starts.
  int sent = 0;
  // Waiting for the handler makes sure the transfer has ended and its connection is idle before
  // the next fetch starts.
  auto fetch = [&](const std::string& url) {
    Answer a = Fetch(url);
    EXPECT_EQ(a.reset, "") << url;
    EXPECT_EQ(a.body, "four") << url;
    EXPECT_TRUE(WaitServed(++sent));
  };
  fetch(cleanURL);
  fetch(runsOnURL);
  // Set only after the second fetch's handler has returned, so the tail lands on a connection that
  // is already idle.
  taken = true;
  ASSERT_TRUE(testkit::WaitUntil([&] { return tailed.load(); }, "the tail to be written"));
  // Exactly two sockets, one per server, so the two idle connections share a local port.
  ASSERT_EQ(shared->sockets.load(), 2);

  // The clean connection is kept for the next request; the other is given
  // up for a new one.
  fetch(cleanURL);
  fetch(runsOnURL);
  // clean reuses its one connection; runsOn gets a second one because its first held the tail.
  EXPECT_EQ(clean.accepted(), 1);
  EXPECT_EQ(runsOn.accepted(), 2);
}

// Cases: only false and null opt out; the last duplicate key wins; the key is case-sensitive; and
// any payload that is not a JSON object, including an empty one, counts as credentialed.
TEST(HttpRulesTest, Credentialed) {
  struct Case {
    const char* payload;
    bool want;
  };
  const Case cases[] = {
      {R"({"kind":"http"})", false},
      {R"({"kind":"http","credentialed":false})", false},
      {R"({"kind":"http","credentialed": null })", false},
      {R"({"kind":"http","credentialed":true})", true},
      {R"({"kind":"http","credentialed":"false"})", true},
      {R"({"kind":"http","credentialed":0})", true},
      {R"({"kind":"http","credentialed":{}})", true},
      {R"({"kind":"http","credentialed":true,"credentialed":false})", false},
      {R"({"kind":"http","Credentialed":true})", false},
      {R"(["http"])", true},
      {"not json", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Credentialed(c.payload), c.want) << c.payload;
}

TEST(HttpRulesTest, HTTPS443AndScrub) {
  for (auto [u, want] : std::vector<std::pair<const char*, bool>>{{"https://a.test/", true},
                                                                  {"https://a.test:443/", true},
                                                                  {"https://a.test:8443/", false},
                                                                  {"http://a.test/", false},
                                                                  {"http://a.test:443/", false}}) {
    // The check needs the https scheme with no port or an explicit 443; http on 443 fails, and so
    // does https on 8443.
    EXPECT_EQ(HTTPS443(*url::Parse(u)), want) << u;
  }
  auto u = *url::Parse("https://a.test/secret/path?token=abc");
  EXPECT_EQ(Scrub(base::Error::New("Get https://a.test/secret/path?token=abc: refused"), u), "Get : refused");
  // The path and the query, without its "?", are removed on their own as well, leaving double
  // spaces behind.
  EXPECT_EQ(Scrub(base::Error::New("bad /secret/path and token=abc"), u), "bad  and ");
  EXPECT_EQ(Scrub(base::Error::New("https://a.test/secret/path?token=abc"), u), "request failed");
  auto root = *url::Parse("https://a.test/");
  // A path of only "/" is not removed, since stripping it would mangle any slash in the text.
  EXPECT_EQ(Scrub(base::Error::New("a/b"), root), "a/b");  // a path of "/" is left alone
}

// Both capabilities are advertised, and http comes before credentialed in the node's list.
TEST(HttpNodeTest, RegisterAdvertisesHttpThenCredentialed) {
  node::Node n(node::Config{});
  Register(n);
  auto caps = n.Caps();
  auto http = std::find(caps.begin(), caps.end(), "http");
  auto cred = std::find(caps.begin(), caps.end(), "credentialed");
  ASSERT_NE(http, caps.end());
  ASSERT_NE(cred, caps.end());
  EXPECT_LT(http, cred);
}

}  // namespace
}  // namespace zelk::caps::http
