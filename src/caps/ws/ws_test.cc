// The ws handler over an in-memory link pair against WebSocket servers on
// 127.0.0.1 (python3-websockets, and hand-made handshakes), plain and TLS.
#include "caps/ws/ws.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "link/budget.h"
#include "link/reset_error.h"
#include "link/testing/link_pair.h"
#include "policy/policy.h"
#include "testkit/wait.h"
#include "zelk_paths.h"

namespace zelk::caps::ws {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kPython = "/usr/bin/python3";
const std::string kServer = std::string(ZELK_SOURCE_DIR) + "/src/caps/ws/testdata/ws_server.py";

// The test servers as a child process; it ends when its standard input
// closes, or with this process.
class Servers {
 public:
  Servers(const std::string& cert, const std::string& key) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(kPython.c_str(), kPython.c_str(), kServer.c_str(), cert.c_str(), key.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    if (f && std::fgets(line, sizeof line, f)) std::sscanf(line, "ws %d wss %d raw %d", &ws, &wss, &raw);
    if (f) std::fclose(f);
  }
  ~Servers() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      if (testkit::WaitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, "the servers to end")) return;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ws > 0 && wss > 0 && raw > 0; }
  int ws = 0, wss = 0, raw = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Log lines; handler tasks may log after their test has ended, so the
// lines live as long as the last function that writes them.
class Lines {
 public:
  LogFunc Func() {
    return [st = st_](const std::string& l) {
      std::lock_guard lock(st->mu);
      st->lines.push_back(l);
    };
  }
  std::vector<std::string> All() {
    std::lock_guard lock(st_->mu);
    return st_->lines;
  }
  bool Has(const std::string& line) {
    if (testkit::WaitUntil(
            [&] {
              std::lock_guard lock(st_->mu);
              return std::find(st_->lines.begin(), st_->lines.end(), line) != st_->lines.end();
            },
            line)) {
      return true;
    }
    std::lock_guard lock(st_->mu);
    for (const auto& l : st_->lines) std::fprintf(stderr, "log: %s\n", l.c_str());
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class WsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("zelk-ws-test-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}/key.pem "
        "-out {0}/cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1",
        *dir_);
    if (std::system(cmd.c_str()) != 0) return;
    servers_ = new Servers(*dir_ + "/cert.pem", *dir_ + "/key.pem");
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!servers_ || !servers_->ok()) GTEST_SKIP() << "python3-websockets or openssl is missing";
  }

  Options Defaults(policy::Policy p = policy::Local({})) {
    return Options{
        .Dialer = policy::NewDialer(std::move(p)), .RootCAs = readFile(*dir_ + "/cert.pem"), .Logf = logs.Func()};
  }
  void Serve(Options o, std::shared_ptr<link::AllocationBudget> budget = nullptr) {
    link::Options node, page;
    node.AllocationBudget = std::move(budget);
    node.Handlers["ws"] = Handler(std::move(o));
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    ASSERT_TRUE(p.ok()) << p.error();
    pair = std::move(*p);
  }
  base::Result<std::shared_ptr<link::Stream>> Open(const std::string& url, const std::string& extra = "") {
    return pair.page->Open(base::Context::Background(), fmt::format(R"({{"kind":"ws","url":"{}"{}}})", url, extra));
  }
  // The reset reason of a refused open.
  std::string Refusal(const std::string& url, const std::string& extra = "") {
    auto s = Open(url, extra);
    if (s.ok()) return "<opened>";
    auto* r = base::As<link::ResetError>(s.error());
    return r ? r->Reason() : s.error().Text();
  }
  std::string WS(const std::string& path) { return fmt::format("ws://127.0.0.1:{}{}", servers_->ws, path); }
  std::string Raw(const std::string& path) { return fmt::format("ws://127.0.0.1:{}{}", servers_->raw, path); }

  static inline std::string* dir_ = nullptr;
  static inline Servers* servers_ = nullptr;
  Lines logs;
  link::testing::LinkPair pair;
};

bool write(link::Stream& s, const std::string& bytes) { return !s.Write(bytes).err; }

struct Rec {
  int type = 0;  // 0: the node's END
  std::string payload;
};
// The next record the node sent; type -1 when the stream failed.
Rec next(link::Stream& s) {
  auto readFull = [&](std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      auto r = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
      got += r.n;
      if (r.err && got < n) return got == 0 && base::Is(r.err, base::ErrEOF) ? 0 : -1;
    }
    return 1;
  };
  std::string hdr;
  int r = readFull(hdr, kRecordHeader);
  if (r <= 0) return Rec{r, ""};
  uint32_t n = (uint32_t(uint8_t(hdr[1])) << 24) | (uint32_t(uint8_t(hdr[2])) << 16) |
               (uint32_t(uint8_t(hdr[3])) << 8) | uint8_t(hdr[4]);
  Rec rec{uint8_t(hdr[0]), ""};
  if (readFull(rec.payload, n) < 0) return Rec{-1, ""};
  return rec;
}

TEST_F(WsTest, RelaysMessagesAndTheClose) {
  Serve(Defaults());
  auto s = Open(WS("/echo?x=1#frag"), R"(,"protocols":["chat","other"])");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ((*s)->OpenedPayload(), R"({"protocol":"chat"})");
  std::string big(200000, 'b');
  ASSERT_TRUE(
      write(**s, Record(kText, "hello") + Record(kBinary, "\x00\xff"s) + Record(kText, "") + Record(kBinary, big)));
  EXPECT_EQ(next(**s).payload, "hello");
  Rec bin = next(**s);
  EXPECT_EQ(bin.type, kBinary);
  EXPECT_EQ(bin.payload, "\x00\xff"s);
  Rec empty = next(**s);
  EXPECT_EQ(empty.type, kText);
  EXPECT_EQ(empty.payload, "");
  EXPECT_EQ(next(**s).payload, big);

  ASSERT_TRUE(write(**s, CloseRecord(1000, "done here")));
  Rec close = next(**s);
  EXPECT_EQ(close.type, kClose);
  EXPECT_EQ(close.payload, ClosePayload(1000, "done here"));
  EXPECT_EQ(next(**s).type, 0);
  EXPECT_FALSE((*s)->CloseWrite());
  EXPECT_TRUE(logs.Has(fmt::format("ws ws://127.0.0.1:{}/echo: open", servers_->ws)));
  EXPECT_TRUE(logs.Has(fmt::format("ws ws://127.0.0.1:{}/echo: closed with 1000", servers_->ws)));
}

TEST_F(WsTest, HandshakeHeaders) {
  Serve(Defaults());
  auto s = Open(WS("/headers"), R"(,"headers":[["Host","evil"],["Upgrade","h2c"],["Sec-WebSocket-Key","k"],)"
                                R"(["x-trace","1"],["X-Trace","2"],["x-name","caf\u00e9"]])");
  ASSERT_TRUE(s.ok()) << s.error();
  std::string got = next(**s).payload;
  EXPECT_NE(got.find(fmt::format(R"(["Host", "127.0.0.1:{}"])", servers_->ws)), std::string::npos) << got;
  EXPECT_NE(got.find(R"(["X-Trace", "1, 2"])"), std::string::npos) << got;
  // The value went out as the single byte 0xE9.
  EXPECT_NE(got.find(R"(["X-Name", "caf\udce9"])"), std::string::npos) << got;
  EXPECT_EQ(got.find("evil"), std::string::npos) << got;
  EXPECT_EQ(got.find("h2c"), std::string::npos) << got;
  EXPECT_EQ(got.find("User-Agent"), std::string::npos) << got;
  EXPECT_EQ(got.find("\"k\""), std::string::npos) << got;
}

TEST_F(WsTest, RefusedOpens) {
  // The refusals that must be answered get the whole default handshake
  // limit: a TLS handshake on a loaded machine can take seconds.
  Serve(Defaults());
  struct Case {
    std::string url, extra, reason;
  };
  const Case cases[] = {
      {WS("/403"), "", "ECONNREFUSED: HTTP 403"},
      {Raw("/badproto"), R"(,"protocols":["chat"])",
       "ECONNREFUSED: the server chose a subprotocol that wasn't offered"},
      {Raw("/ext"), "", "ECONNREFUSED: the server chose an extension that wasn't offered"},
      {fmt::format("http://127.0.0.1:{}/", servers_->ws), "", "EPROTO: url is not ws or wss"},
      {"ws://u:p@127.0.0.1/", "", "EPROTO: url includes credentials"},
      {WS("/"), R"(,"headers":[["a"]])", "EPROTO: a header is not a [name, value] pair"},
      // No certificate for this address, and none from a trusted root for
      // the name.
      {fmt::format("wss://127.0.0.1:{}/echo", servers_->wss), "", "ECONNREFUSED: x509: IP address mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.url, c.extra), c.reason) << c.url;
  EXPECT_TRUE(logs.Has("ws: EPROTO, a malformed OPEN"));
  EXPECT_TRUE(logs.Has(fmt::format("ws ws://127.0.0.1:{}/403: ECONNREFUSED: HTTP 403", servers_->ws)));

  // Only the server that never answers meets a short limit.
  Options hasty = Defaults();
  hasty.HandshakeTimeout = 500ms;
  Serve(std::move(hasty));
  EXPECT_EQ(Refusal(Raw("/hang")), "ECONNREFUSED: the handshake timed out");
}

TEST_F(WsTest, PolicyAndRoots) {
  policy::Rules deny;
  ASSERT_FALSE(deny.Set("127.0.0.1/32"));
  Serve(Defaults(policy::Local({}).With({}, deny)));
  EXPECT_TRUE(Refusal(WS("/echo")).starts_with("EACCES: ")) << Refusal(WS("/echo"));

  Options system = Defaults();
  system.RootCAs.clear();
  Serve(std::move(system));
  std::string url = fmt::format("wss://localhost:{}/echo", servers_->wss);
  std::string why = Refusal(url);
  EXPECT_TRUE(why.starts_with("ECONNREFUSED: x509: ")) << why;

  Serve(Defaults());
  auto s = Open(url);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(write(**s, Record(kText, "over tls")));
  EXPECT_EQ(next(**s).payload, "over tls");
}

TEST_F(WsTest, ClosesAndLimits) {
  struct Case {
    std::string url;
    std::string send;     // records from the page
    std::string close;    // the close record's payload the page gets; "-" for none
    std::string outcome;  // the log line's end
  };
  const Case cases[] = {
      {WS("/echo"), Record(3, "x"), ClosePayload(1002, "an unknown record type"), "closed by the node with 1002"},
      {WS("/echo"), Record(kBinary, std::string(1025, 'x')), ClosePayload(1009, "a message over 64 MiB"),
       "closed by the node with 1009"},
      {WS("/echo"), Record(kClose, "\x03\xed"s), ClosePayload(1002, "a malformed close record"),
       "closed by the node with 1002"},
      {WS("/echo"), Record(kClose, "\x03\xf7"s), ClosePayload(1002, "a malformed close record"),
       "closed by the node with 1002"},
      {WS("/echo"), Record(kClose, ""), "", "closed with 1005"},
      {WS("/echo"), Record(kBinary, std::string(1024, 'x')) + CloseRecord(1000, ""), ClosePayload(1000, ""),
       "closed with 1000"},
      {WS("/big/1025"), "", ClosePayload(1009, "a message over 64 MiB"), "closed by the node with 1009"},
      {WS("/close/4001/gone"), "", ClosePayload(4001, "gone"), "closed with 4001"},
      {Raw("/silent"), CloseRecord(1000, "bye"), "-", "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + testing::PrintToString(c.send.substr(0, 16)));
    // A server that answers the close gets all the time a loaded machine
    // needs; only the one that never answers meets a short limit.
    Options o = Defaults();
    o.MaxMessage = 1024;
    o.CloseTimeout = c.close == "-" ? 300ms : testkit::kWait;
    Serve(std::move(o));
    auto s = Open(c.url);
    ASSERT_TRUE(s.ok()) << s.error();
    if (!c.send.empty()) {
      ASSERT_TRUE(write(**s, c.send));
    }
    Rec r = next(**s);
    if (r.type == kBinary && r.payload.size() == 1024) r = next(**s);  // the echo of the largest message
    if (c.close == "-") {
      EXPECT_EQ(r.type, 0);
    } else {
      EXPECT_EQ(r.type, kClose);
      EXPECT_EQ(r.payload, c.close);
      EXPECT_EQ(next(**s).type, 0);
    }
    EXPECT_FALSE((*s)->CloseWrite());
    EXPECT_TRUE(logs.Has("ws " + c.url + ": " + c.outcome));
  }
}

// A server's message is held whole until the page takes it: it counts
// against the link's budget, so that a page leaving messages unread on many
// streams cannot grow the process without bound; a message that no longer
// fits ends its stream with a close record naming the budget.
TEST_F(WsTest, HeldMessagesComeFromTheLinkBudget) {
  auto budget = link::NewAllocationBudget(1 << 20);
  Serve(Defaults(), budget);
  auto held = Open(WS("/big/600000"));
  ASSERT_TRUE(held.ok()) << held.error();
  // The page does not read: the message waits whole in the node.
  ASSERT_TRUE(testkit::WaitUntil([&] { return budget->Used() >= 600000; }, "the message held from the budget"))
      << budget->Used();

  auto refused = Open(WS("/big/600000"));
  ASSERT_TRUE(refused.ok()) << refused.error();
  Rec r = next(**refused);
  EXPECT_EQ(r.type, kClose);
  EXPECT_EQ(r.payload, ClosePayload(1009, "ENOBUFS: shared HTTP/CDP allocation limit"));
  EXPECT_EQ(next(**refused).type, 0);
  EXPECT_FALSE((*refused)->CloseWrite());
  EXPECT_TRUE(logs.Has("ws " + WS("/big/600000") + ": closed by the node with 1009"));

  Rec whole = next(**held);
  EXPECT_EQ(whole.type, kBinary);
  EXPECT_EQ(whole.payload.size(), 600000u);
  EXPECT_FALSE((*held)->CloseWrite());
  EXPECT_TRUE(testkit::WaitUntil([&] { return budget->Used() == 0; }, "the budget given back")) << budget->Used();
}

// The page going away: its END without a close record, or its reset while
// the node still connects.
TEST_F(WsTest, PageEndings) {
  Options o = Defaults();
  // Short enough that a connect the node failed to drop would end, and be
  // reported, while the test looks; long enough that the page's giving up
  // reaches the node first however loaded the machine is.
  constexpr auto kHandshake = 2s;
  o.HandshakeTimeout = kHandshake;
  Serve(std::move(o));
  auto s = Open(WS("/echo"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE((*s)->CloseWrite());
  EXPECT_EQ(next(**s).type, 0);
  EXPECT_TRUE(logs.Has(fmt::format("ws ws://127.0.0.1:{}/echo: dropped", servers_->ws)));

  // The page gives up on the open; the node drops the connect and says
  // nothing.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto pending = pair.page->Open(ctx, fmt::format(R"({{"kind":"ws","url":"{}"}})", Raw("/hang")));
  EXPECT_FALSE(pending.ok());
  EXPECT_TRUE(testkit::HoldsFor(
      [&] {
        auto all = logs.All();
        return std::none_of(all.begin(), all.end(),
                            [](const std::string& l) { return l.find("/hang") != std::string::npos; });
      },
      kHandshake + 500ms, "nothing said of the dropped connect"))
      << testing::PrintToString(logs.All());
}

}  // namespace
}  // namespace zelk::caps::ws
