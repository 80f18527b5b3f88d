// zelk pair, open and unpair as programs, without a browser: what the
// loopback listener answers to requests a page or another local program
// could send, made with curl (every refusal is the same empty 403, with CORS
// headers only once the request came from an accepted origin to an accepted
// host and path), the opener zelk open starts, and unpair processes changing
// the paired-pages store at once.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "ctl/client.h"
#include "loop/loop.h"
#include "testkit/home_env.h"
#include "testkit/processes.h"
#include "testkit/tcp_servers.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

// The zelk binary that every test runs, taken from the build tree.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
// The page origin that every pairing session below accepts; "/app" is appended to make the page
// URL.
const std::string kOrigin = "http://page.test:8080";

// One HTTP reply as curl -i printed it. status stays 0 when curl could not start or gave no
// complete head.
struct Reply {
  int status = 0;
  std::string head;  // lower-cased header names
  std::string body;
  std::optional<std::string> Header(const std::string& name) const {
    std::smatch m;
    // head keeps its final "\r\n", so the pattern, which needs "\r\n" on both sides, also matches
    // the last header. The status line has nothing before it and can never match. icase lets
    // "vary" find "Vary". The captured value runs to the next '\r'.
    if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return m[1];
    return std::nullopt;
  }
};

// Wraps s in single quotes for sh. Each inner quote becomes '\'' (close, escaped quote, reopen),
// so "it's" becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// curl with `args`; the body, when given, is sent from a file.
Reply Curl(const std::vector<std::string>& args, const std::string& url) {
  // -i puts the response head before the body, -s hides progress, and --max-time 30 bounds each
  // request.
  std::string cmd = "curl -s -i --max-time 30";
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  // curl's own errors are discarded, so a failure shows only as an empty or partial Reply.
  cmd += " " + ShellQuote(url) + " 2>/dev/null";
  Reply r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[8192];
  // Everything curl prints is collected until EOF before it is parsed.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  // The head ends at the first blank line, and the body is everything after it.
  auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = out.substr(0, end + 2);
  r.body = out.substr(end + 4);
  // Only an "HTTP/1.1 <code>" status line fills status; anything else leaves it 0.
  std::sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status);
  return r;
}

// A zelk under a home of the test's own, its pairing listener on a port of
// the test's.
class ProgramTest : public ::testing::Test {
 protected:
  // Each test gets one free port. Env offers it as a one-port range, so the listener must take
  // exactly that port.
  void SetUp() override {
    int port = testkit::FreePort();
    ASSERT_NE(port, 0);
    port_ = std::to_string(port);
  }
  void TearDown() override {
    // The session process is released first. Then any process still linked to this home, such as
    // an opener the session started, is killed so it cannot outlive the test.
    zelk_.reset();
    for (pid_t pid : testkit::ProcessesMentioning(home_.path())) ::kill(pid, SIGKILL);
  }
  // The home's environment; an entry of `extra` replaces one of the same
  // name.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    auto env = testkit::HomeEnv(home_.path());
    // ZELK_DEBUG=1 makes stderr carry the "zelk debug:" lines that Shows looks for.
    env.insert(env.end(), {"ZELK_DEBUG=1", "ZELK_LOOPBACK_PORTS=" + port_ + "-" + port_});
    for (const auto& e : extra) {
      // The name keeps its '=', so "PATH=" replaces PATH but not a variable such as "PATHX". An
      // entry without '=' gives an empty name, and that would erase every entry.
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    return env;
  }
  void StartZelk(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    // The extra variables are applied through Env, so they override the home's defaults.
    auto p = testpeer::ZelkProcess::Start(kZelk, args, Env(std::move(extraEnv)));
    ASSERT_TRUE(p.ok()) << p.error();
    zelk_ = std::move(*p);
  }
  // The stdout line holding `part`, once written.
  std::string WaitStdout(const std::string& part) {
    // Each poll keeps the last matching line seen so far. The result is "" if WaitUntil times out.
    std::string found;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          for (const auto& l : zelk_->StdoutLines()) {
            if (l.find(part) != std::string::npos) found = l;
          }
          return !found.empty();
        },
        part))
        << zelk_->Stderr();
    return found;
  }
  // Whether the session's standard error shows `text` (as often as `n`).
  bool Shows(const std::string& text, int n = 1) {
    return testkit::WaitUntil(
        [&] {
          std::string err = zelk_->Stderr();
          int seen = 0;
          // Counts occurrences that do not overlap, stepping past each match, and compares the
          // count with n. It returns false if the count never reaches n before WaitUntil gives up.
          for (std::size_t at = 0; (at = err.find(text, at)) != std::string::npos; at += text.size()) ++seen;
          return seen >= n;
        },
        text);
  }

  testkit::TempDir home_{"zelk-pair-program"};
  std::string port_;
  std::unique_ptr<testpeer::ZelkProcess> zelk_;
};

class PairHTTPTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // With --json the first pairing event carries the URL. Waiting for it ensures the listener is
    // up before any curl request.
    StartZelk({"pair", "--json", "--no-kernel", "--no-morrik", "--page", kOrigin + "/app"});
    WaitStdout(R"("event":"pairing")");
  }

  std::string URL(const std::string& path) { return "http://127.0.0.1:" + port_ + path; }
  std::string Token() {
    std::smatch m;
    // The first stdout line is the pairing event. The token is the segment between
    // "zelk-pair=<port>." and the next '.'.
    std::string l = zelk_->StdoutLines().front();
    EXPECT_TRUE(std::regex_search(l, m, std::regex(R"(zelk-pair=\d+\.([A-Za-z0-9_-]+)\.)"))) << l;
    return m[1];
  }
};

// Each case is one request the listener must refuse. cors says whether the refusal names the
// origin, which happens only once origin, host and path have all been accepted.
TEST_F(PairHTTPTest, RefusalsAreEmptyAndNameTheOriginOnlyOnceItIsAccepted) {
  const std::string origin = "Origin: " + kOrigin;
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    bool cors;  // the refusal carries the CORS headers
  } cases[] = {
      {"a host the page could name",
       {"-H", "Host: evil.test:" + port_, "-H", origin, "-d", "{}"},
       "/zelk/v1/pair",
       false},
      {"localhost without the port", {"-H", "Host: localhost", "-H", origin, "-d", "{}"}, "/zelk/v1/pair", false},
      {"an accepted host with another port",
       {"-H", "Host: 127.0.0.1:1", "-H", origin, "-d", "{}"},
       "/zelk/v1/pair",
       false},
      {"another path", {"-H", origin, "-d", "{}"}, "/zelk/v1/other", false},
      {"a query string", {"-H", origin, "-d", "{}"}, "/zelk/v1/pair?x=1", false},
      {"no origin", {"-d", "{}"}, "/zelk/v1/pair", false},
      {"two origins", {"-H", origin, "-H", origin, "-d", "{}"}, "/zelk/v1/pair", false},
      {"a foreign origin", {"-H", "Origin: https://evil.test", "-d", "{}"}, "/zelk/v1/pair", false},
      {"GET from an accepted origin", {"-H", "Host: LOCALHOST:" + port_, "-H", origin}, "/zelk/v1/signal", true},
      {"a preflight for post",
       {"-X", "OPTIONS", "-H", origin, "-H", "Access-Control-Request-Method: post"},
       "/zelk/v1/pair",
       false},
      {"a preflight for a second header",
       {"-X", "OPTIONS", "-H", origin, "-H", "Access-Control-Request-Method: POST", "-H",
        "Access-Control-Request-Headers: content-type, x-extra"},
       "/zelk/v1/pair",
       false},
      {"a JSON array", {"-H", origin, "-H", json, "-d", "[1]"}, "/zelk/v1/signal", true},
      {"no offer", {"-H", origin, "-H", json, "-d", R"({"token":"x"})"}, "/zelk/v1/signal", true},
      {"an offer without a fingerprint",
       {"-H", origin, "-H", json, "-d", R"({"offer":"v=0"})"},
       "/zelk/v1/signal",
       true},
      {"a page never paired",
       {"-H", origin, "-H", json, "-d", R"({"offer":"a=fingerprint:sha-256 )" + std::string(64, 'a') + R"("})"},
       "/zelk/v1/signal",
       true},
  };
  // SCOPED_TRACE labels every failure with its case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.args, URL(c.path));
    // Every refusal looks the same: 403, an empty body and no-store.
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("cache-control"), "no-store") << r.head;
    if (c.cors) {
      EXPECT_EQ(r.Header("access-control-allow-origin"), kOrigin) << r.head;
      EXPECT_EQ(r.Header("vary"), "Origin");
    } else {
      // Refusals that come before the origin is accepted carry no Access-Control-Allow-Origin at
      // all.
      EXPECT_FALSE(r.Header("access-control-allow-origin")) << r.head;
    }
  }
  // Five cases fail on host or path: the foreign host, localhost without a port, the wrong port,
  // the other path and the query string. Three fail on the origin of a POST to /zelk/v1/pair:
  // none, two, or a foreign one.
  EXPECT_TRUE(Shows("zelk debug: loopback: refused POST: host or path", 5)) << zelk_->Stderr();
  EXPECT_TRUE(Shows("zelk debug: loopback: refused POST /zelk/v1/pair: origin", 3)) << zelk_->Stderr();
  EXPECT_TRUE(
      Shows("zelk debug: loopback: refused /zelk/v1/signal: loopback: the offer has no single sha-256 "
            "fingerprint"));
  // The log shortens the fingerprint to its first four characters, an ellipsis and its last two.
  EXPECT_TRUE(
      Shows("zelk debug: loopback: refused a signal from http://page.test:8080 (aaaa\u2026aa): not paired "
            "from there"));

  // A preflight that asks for what a pairing needs.
  for (std::string headers : {"content-type", "Content-Type,", ""}) {
    // The header list may be absent, in lower case, or capitalized with a trailing comma. Each
    // time the answer allows exactly POST and Content-Type.
    SCOPED_TRACE(headers);
    std::vector<std::string> args{"-X", "OPTIONS", "-H", origin, "-H", "Access-Control-Request-Method: POST"};
    if (!headers.empty()) args.insert(args.end(), {"-H", "Access-Control-Request-Headers: " + headers});
    Reply r = Curl(args, URL("/zelk/v1/pair"));
    EXPECT_EQ(r.status, 204) << r.head;
    EXPECT_EQ(r.Header("access-control-allow-origin"), kOrigin);
    EXPECT_EQ(r.Header("access-control-allow-methods"), "POST");
    EXPECT_EQ(r.Header("access-control-allow-headers"), "Content-Type");
    EXPECT_EQ(r.Header("access-control-allow-private-network"), "true");
    EXPECT_EQ(r.Header("access-control-max-age"), "600");
    EXPECT_EQ(r.Header("cache-control"), "no-store");
  }
}

TEST_F(PairHTTPTest, HeadsAndBodiesAreBounded) {
  const std::string origin = "Origin: " + kOrigin;
  // A 17000-byte header gets 431 from the HTTP layer, so the pairing handler logs nothing.
  Reply head = Curl({"-H", origin, "-H", "X-Big: " + std::string(17000, 'x'), "-d", "{}"}, URL("/zelk/v1/pair"));
  EXPECT_EQ(head.status, 431) << head.head;
  EXPECT_EQ(zelk_->Stderr().find("refused POST"), std::string::npos) << "never reaches the handler";

  // Exactly 64 KiB is read (and its wrong token refused); one byte more is
  // refused unread.
  std::string fits = R"({"token":"wrong","offer":"a=fingerprint:sha-256 )" + std::string(64, 'b') + R"("})";
  // The JSON is padded with spaces to exactly 65536 bytes. Trailing spaces keep it valid JSON.
  fits.resize(65536, ' ');
  testkit::TempDir files{"zelk-pair-body"};
  {
    FILE* f = std::fopen((files / "fits").c_str(), "w");
    std::fwrite(fits.data(), 1, fits.size(), f);
    // "fits" gets one byte more than "exact", 65537 bytes, so it is the file that is over the
    // limit.
    std::fputc(' ', f);
    std::fclose(f);
    f = std::fopen((files / "exact").c_str(), "w");
    std::fwrite(fits.data(), 1, fits.size(), f);
    std::fclose(f);
  }
  // --data-binary sends the file byte for byte. The exact-size body is read in full and reaches
  // the token check.
  Reply exact = Curl({"-H", origin, "--data-binary", "@" + files / "exact"}, URL("/zelk/v1/pair"));
  EXPECT_EQ(exact.status, 403);
  EXPECT_EQ(exact.Header("access-control-allow-origin"), kOrigin);
  EXPECT_TRUE(Shows("zelk: refused a pairing request from http://page.test:8080: the token is wrong, used or expired"))
      << zelk_->Stderr();
  // One byte more, with its length declared or in chunks, is refused; the
  // refusal arrives whole, not as a reset.
  for (std::string chunked : {"", "Transfer-Encoding: chunked"}) {
    SCOPED_TRACE(chunked);
    std::vector<std::string> args{"-H", origin, "--data-binary", "@" + files / "fits"};
    if (!chunked.empty()) args.insert(args.end(), {"-H", chunked});
    Reply over = Curl(args, URL("/zelk/v1/pair"));
    EXPECT_EQ(over.status, 403);
    EXPECT_EQ(over.body, "");
    EXPECT_EQ(over.Header("access-control-allow-origin"), kOrigin);
  }
  // One "body" refusal for each of the two oversized requests.
  EXPECT_TRUE(Shows("zelk debug: loopback: refused /zelk/v1/pair: body", 2)) << zelk_->Stderr();
}

TEST_F(PairHTTPTest, TheEleventhPairingInAMinuteIsRefusedBeforeItsBody) {
  const std::string origin = "Origin: " + kOrigin;
  std::string body = R"({"token":"wrong","offer":"a=fingerprint:sha-256 )" + std::string(64, 'c') + R"("})";
  // Ten wrong tokens spend the whole allowance of ten pairing requests a minute.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Curl({"-H", origin, "-d", body}, URL("/zelk/v1/pair")).status, 403);
  EXPECT_TRUE(Shows("the token is wrong, used or expired", 10));
  Reply r = Curl({"-H", origin, "-d", body}, URL("/zelk/v1/pair"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Header("access-control-allow-origin"), kOrigin);
  EXPECT_TRUE(Shows("zelk debug: loopback: refused a pairing: more than 10 a minute")) << zelk_->Stderr();
  // Refused before the body: its token was never looked at, even a good one.
  std::string good =
      R"({"token":")" + Token() + R"(","offer":"a=fingerprint:sha-256 )" + std::string(64, 'c') + R"("})";
  EXPECT_EQ(Curl({"-H", origin, "-d", good}, URL("/zelk/v1/pair")).status, 403);
  EXPECT_TRUE(Shows("more than 10 a minute", 2));
  EXPECT_EQ(zelk_->Stderr().find("paired with wendle"), std::string::npos);
  // The user is told, once however many are refused.
  const std::string told =
      "zelk: refused a pairing request from http://page.test:8080: more than 10 came within a minute";
  std::string err = zelk_->Stderr();
  ASSERT_NE(err.find(told), std::string::npos) << err;
  // The user-facing line appears once only: a second find, starting past the first match, finds
  // nothing.
  EXPECT_EQ(err.find(told, err.find(told) + 1), std::string::npos) << err;
  // Signaling is not limited.
  EXPECT_TRUE(Shows("the token is wrong, used or expired", 10));
  // /zelk/v1/signal is not counted against the pairing limit. The request reaches the offer check
  // and is refused there as "not paired from there".
  Curl({"-H", origin, "-d", body}, URL("/zelk/v1/signal"));
  EXPECT_TRUE(Shows("refused a signal from http://page.test:8080"));
}

TEST_F(PairHTTPTest, TheControlSocketRevokesByFingerprint) {
  // The control socket is named after the session's pid, under the cache folder of the test home.
  std::string sock = home_ / ("cache/zelk/run/" + std::to_string(zelk_->pid()) + ".sock");
  auto call = [&](std::string fp) {
    return loop::BlockOn(ctl::Call(base::Context::Background(), sock, ctl::Request{.op = "revoke", .fingerprint = fp}));
  };
  // An empty fingerprint and one made only of spaces and colons are both answered with an EINVAL
  // reply, not a transport error.
  for (std::string blank : {"", " :: "}) {
    auto r = call(blank);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->error, "EINVAL");
    EXPECT_FALSE(r->ok);
  }
  // An unknown fingerprint is a successful revoke that closes nothing and prints no "unpaired"
  // line.
  auto none = call(std::string(64, 'a'));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->ok);
  EXPECT_FALSE(none->closed);
  EXPECT_EQ(zelk_->Stderr().find("unpaired"), std::string::npos);
  // After the revokes the session is still waiting for a pairing, with no peers.
  auto status = loop::BlockOn(ctl::Query(base::Context::Background(), sock));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->mode, "pair");
  EXPECT_EQ(status->state, "waiting");
  EXPECT_TRUE(status->peers.empty());
}

// A missing file reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ProgramTest, OpenHandsTheOpenerAPageFileAndNeverTheToken) {
  // The opener records what every local user could read of it in /proc,
  // and the page file it was given.
  std::string opener = home_ / "opener";
  {
    // The opener script records everything another local user could read of it through /proc: its
    // command line and environment. It also records the modes of the page file and its folder, a
    // copy of the page, and its arguments.
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "tr '\\000' '\\n' < /proc/$$/cmdline > " << (home_ / "cmdline") << "\n"
                          << "tr '\\000' '\\n' < /proc/$$/environ > " << (home_ / "environ") << "\n"
                          << "f=\"${1#file://}\"\n"
                          << "stat -c '%a' \"$f\" \"$(dirname \"$f\")\" > " << (home_ / "modes") << "\n"
                          << "cp \"$f\" " << (home_ / "page") << "\n"
                          << "printf '%s\\n' \"$@\" > " << (home_ / "opened") << "\n";
  }
  ::chmod(opener.c_str(), 0755);
  StartZelk({"open", "--no-kernel", "--no-morrik", "--page", kOrigin + "/app"},
            {"ZELK_OPEN_COMMAND=" + opener, "ZELK_PAIRING_QUIET=200ms"});
  // Without --json, stdout carries the plain pairing URL. Its port must be the one-port range's.
  std::string url = WaitStdout("#zelk-pair=" + port_ + ".");
  EXPECT_TRUE(url.starts_with(kOrigin + "/app#zelk-pair=")) << url;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(zelk-pair=\d+\.([A-Za-z0-9_-]+)\.)"))) << url;
  std::string token = m[1];
  EXPECT_TRUE(Shows("zelk: opened the pairing URL in the default browser")) << zelk_->Stderr();

  std::string opened = ReadFile(home_ / "opened");
  std::string folder = home_ / "cache/zelk/pair";
  ASSERT_TRUE(opened.starts_with("file://" + folder + "/open-")) << opened;
  std::string page = opened.substr(7, opened.size() - 8);
  EXPECT_TRUE(page.ends_with(".html")) << page;
  // The page file is 0600 and its folder 0700: only the user can read either.
  EXPECT_EQ(ReadFile(home_ / "modes"), "600\n700\n");
  // The page sends the browser on to the full pairing URL with location.replace.
  EXPECT_NE(ReadFile(home_ / "page").find("location.replace(\"" + url + "\")"), std::string::npos)
      << ReadFile(home_ / "page");
  // The token appears in none of the opener's arguments, command line or environment; only the
  // page file holds it.
  for (const char* seen : {"opened", "cmdline", "environ"}) {
    EXPECT_EQ(ReadFile(home_ / seen).find(token), std::string::npos) << seen << ": " << ReadFile(home_ / seen);
  }
  EXPECT_TRUE(Shows(std::string("zelk: no browser has reached zelk yet."))) << zelk_->Stderr();

  // Enter: a new URL, good once for 10 minutes, the first one still good.
  zelk_->WriteInput("\n");
  EXPECT_TRUE(Shows("zelk: a new pairing URL, good once for 10 minutes:\n"));
  EXPECT_TRUE(testkit::WaitUntil([&] { return zelk_->StdoutLines().size() == 2; }, "the second URL"));
  EXPECT_NE(zelk_->StdoutLines()[1], url);
  EXPECT_TRUE(std::filesystem::exists(page));

  // The page has served once its token is spent (here with an offer the
  // node never answers: the client need not wait for the answer's time).
  std::string body = R"({"token":")" + token + R"(","offer":"a=fingerprint:sha-256 )" + std::string(64, 'e') + R"("})";
  // -m 5 bounds the wait, because nothing answers the offer. Spending the token is enough to make
  // the session remove the page.
  Curl({"-m", "5", "-H", "Origin: " + kOrigin, "-d", body}, "http://127.0.0.1:" + port_ + "/zelk/v1/pair");
  EXPECT_TRUE(Shows("zelk: paired with wendle on http://page.test:8080")) << zelk_->Stderr();
  EXPECT_TRUE(testkit::WaitUntil([&] { return !std::filesystem::exists(page); }, "the page file to go"));
  // The session ends on SIGTERM with status 0.
  zelk_->Kill(SIGTERM);
  auto code = zelk_->Wait(60s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << zelk_->Stderr();
}

// The default browser confined as a snap: it reads no hidden folder of the
// home (a real user's cache folder is one), but reads its own folder
// ~/snap/<name>/common. The stand-in opener reads the page only where such
// a browser could.
TEST_F(ProgramTest, OpenHandsASnapBrowserAPageItCanRead) {
  const std::string home = home_.path();
  std::filesystem::create_directories(home_ / "bin");
  std::filesystem::create_directories(home_ / "data/applications");
  // The fake xdg-mime answers only the exact query zelk makes.
  std::ofstream(home_ / "bin/xdg-mime") << "#!/bin/sh\n"
                                        << "[ \"$*\" = 'query default text/html' ] && echo firefox_firefox.desktop\n";
  // The entry names its snap both through X-SnapInstanceName and through an Exec under /snap/bin.
  std::ofstream(home_ / "data/applications/firefox_firefox.desktop")
      << "[Desktop Entry]\nX-SnapInstanceName=firefox\nExec=env BAMF_DESKTOP_FILE_HINT=x /snap/bin/firefox %u\n";
  std::string opener = home_ / "bin/snap-browser";
  // The opener acts as a confined snap would. It refuses any path with a hidden component unless
  // the path lies under snap/<name>/, and only then copies the page.
  std::ofstream(opener) << "#!/bin/sh\n"
                        << "f=\"${1#file://}\"; rel=\"${f#" << home << "/}\"\n"
                        << "case \"$rel\" in snap/firefox/*) ;; .*|*/.*) echo \"$f\" > " << (home_ / "refused")
                        << "; exit 0 ;; esac\n"
                        << "stat -c '%a' \"$f\" \"$(dirname \"$f\")\" > " << (home_ / "modes") << "\n"
                        << "cp \"$f\" " << (home_ / "page") << " && printf '%s\\n' \"$1\" > " << (home_ / "opened")
                        << "\n";
  for (const char* script : {"bin/xdg-mime", "bin/snap-browser"}) ::chmod((home_ / script).c_str(), 0755);
  const char* path = std::getenv("PATH");
  // XDG_CACHE_HOME is set to a hidden folder, as a real user's is. PATH puts the test's bin first,
  // so zelk finds the fake xdg-mime there.
  const std::vector<std::string> env = {"ZELK_OPEN_COMMAND=" + opener, "XDG_CACHE_HOME=" + home + "/.cache",
                                        "PATH=" + home + "/bin:" + (path ? path : "/usr/bin:/bin")};
  const std::vector<std::string> args = {"open", "--no-kernel", "--no-morrik", "--page", kOrigin + "/app"};
  {
    // First run, with no ~/snap/<name>/common: zelk reports the missing folder, still prints the
    // URL and never runs the opener.
    SCOPED_TRACE("the snap has not run for the user: no folder fits");
    StartZelk(args, env);
    EXPECT_TRUE(
        Shows("zelk: could not open the default browser (the default browser is the snap \"firefox\", which "
              "cannot read zelk's cache folder, and " +
              home + "/snap/firefox/common, which it could, is missing); open the URL above yourself"))
        << zelk_->Stderr();
    WaitStdout("#zelk-pair=");
    EXPECT_FALSE(std::filesystem::exists(home_ / "refused"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "opened"));
    zelk_->Kill(SIGTERM);
    ASSERT_TRUE(zelk_->Wait(60s).ok());
  }
  SCOPED_TRACE("its own folder");
  // The folder is made by this process, so its owner is the effective user that PairingPageFolder
  // checks for.
  std::filesystem::create_directories(home_ / "snap/firefox/common");
  StartZelk(args, env);
  std::string url = WaitStdout("#zelk-pair=");
  EXPECT_TRUE(Shows("zelk: opened the pairing URL in the default browser")) << zelk_->Stderr();
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return std::filesystem::exists(home_ / "opened") || std::filesystem::exists(home_ / "refused"); },
      "the opener's verdict"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "refused")) << ReadFile(home_ / "refused");
  std::string opened = ReadFile(home_ / "opened");
  // The page now goes to zelk-pairing/open-… inside the snap's common folder, with the same
  // private modes.
  ASSERT_TRUE(opened.starts_with("file://" + home + "/snap/firefox/common/zelk-pairing/open-")) << opened;
  EXPECT_EQ(ReadFile(home_ / "modes"), "600\n700\n");
  EXPECT_NE(ReadFile(home_ / "page").find("location.replace(\"" + url + "\")"), std::string::npos);
  // Spent, the page goes as it does from the cache folder.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(zelk-pair=\d+\.([A-Za-z0-9_-]+)\.)"))) << url;
  std::string body =
      R"({"token":")" + std::string(m[1]) + R"(","offer":"a=fingerprint:sha-256 )" + std::string(64, 'f') + R"("})";
  // Spending the token removes the page from the snap's folder, just as it does from the cache
  // folder.
  Curl({"-m", "5", "-H", "Origin: " + kOrigin, "-d", body}, "http://127.0.0.1:" + port_ + "/zelk/v1/pair");
  std::string page = opened.substr(7, opened.size() - 8);
  EXPECT_TRUE(testkit::WaitUntil([&] { return !std::filesystem::exists(page); }, "the page file to go"));
}

TEST_F(ProgramTest, AFailingOpenerLeavesTheSessionServingAndThePageGoesWithIt) {
  // The opener "false" exits with status 1. The session reports that status and keeps serving.
  StartZelk({"open", "--no-kernel", "--no-morrik", "--page", kOrigin + "/app"}, {"ZELK_OPEN_COMMAND=false"});
  EXPECT_TRUE(Shows("zelk: could not open the default browser (exit status 1); open the URL above yourself"))
      << zelk_->Stderr();
  std::string folder = home_ / "cache/zelk/pair";
  // The folder holds exactly one entry, the page file written for the opener.
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  zelk_->Kill(SIGINT);
  auto code = zelk_->Wait(60s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << zelk_->Stderr();
  // After SIGINT the page file has been removed along with the session.
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "the token's page outlived its session";
}

TEST_F(ProgramTest, TheDefaultRunFallsBackToPairingWhenNothingHostsWendle) {
  // No browser to launch or attach to: discovery sees only this home.
  StartZelk({"--json", "--keep-browsers", "--page", kOrigin + "/app"}, {"ZELK_DISCOVERY=home"});
  std::string pairing = WaitStdout(R"("event":"pairing")");
  auto lines = zelk_->StdoutLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("event":"discovered")"), std::string::npos) << lines[0];
  // The stdout lines come in order: discovery, then the mode change with its reason, then the
  // pairing event.
  EXPECT_EQ(lines[1], R"({"event":"mode","mode":"loopback","reason":"no-browser","schema":1})");
  EXPECT_NE(pairing.find(R"(#zelk-pair=)" + port_ + "."), std::string::npos) << pairing;
  EXPECT_TRUE(
      Shows("zelk: No ZELK browser or debugging endpoint found, so wendle opens in your default browser "
            "for pairing. Use --profile or --cdp to choose.\n"));
  // Neither a terminal nor --open: nothing is opened.
  EXPECT_EQ(zelk_->Stderr().find("default browser ("), std::string::npos);
  // Its control socket reports the session as the default run's.
  auto sock = home_ / ("cache/zelk/run/" + std::to_string(zelk_->pid()) + ".sock");
  std::optional<ctl::Status> status;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto st = loop::BlockOn(ctl::Query(base::Context::Background(), sock));
        if (st.ok()) status = *st;
        return st.ok();
      },
      "the control socket"));
  EXPECT_EQ(status->mode, "default");
  EXPECT_EQ(status->device.size(), 64u);
  // The default run's control socket offers exactly these four operations.
  EXPECT_EQ(status->ops, (std::vector<std::string>{"status", "detach", "stop", "revoke"}));
  // Terminated with --keep-browsers: detached.
  zelk_->Kill(SIGTERM);
  auto code = zelk_->Wait(60s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << zelk_->Stderr();
  // With --keep-browsers, SIGTERM detaches, and the closed line lists an empty "kept".
  EXPECT_EQ(zelk_->StdoutLines().back(), R"({"browsers":[],"event":"closed","kept":[],"schema":1})");
}

TEST_F(ProgramTest, ASetUpThatFailsEndsWithOneAndTheClosedLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"an exposed port that is no debugging port",
       {"--expose-debug-port", "12345"},
       "--expose-debug-port 12345: not a debugging port (9222-9229, a DevToolsActivePort port, or a running "
       "browser's --remote-debugging-port)"},
      // Its one port held by the test.
      {"no free port", {}, ""},
  };
  // A case with no arguments is the "no free port" one, which holds the session's only port
  // itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int taken = -1;
    if (c.args.empty()) {
      // ListenLoopback reports the port it took through taken and returns its descriptor. port_ is
      // set to that port before StartZelk, so the one-port range is already in use.
      auto held = testkit::ListenLoopback(&taken);
      ASSERT_TRUE(held.ok());
      port_ = std::to_string(taken);
      taken = *held;
    }
    std::vector<std::string> args{"pair", "--json", "--no-kernel", "--no-morrik", "--page", kOrigin + "/app"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    StartZelk(args);
    auto code = zelk_->Wait(60s);
    // The held listener is closed only after zelk has exited.
    if (taken >= 0) ::close(taken);
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 1);
    // The message for the port case names the one-port range and 127.0.0.1.
    std::string error = c.args.empty() ? "no free port in " + port_ + "-" + port_ + " on 127.0.0.1" : c.error;
    // A failed set-up prints exactly two JSON lines, the error and then closed, and exits with 1.
    EXPECT_EQ(zelk_->StdoutLines(), (std::vector<std::string>{R"({"event":"error","message":")" + error +
                                                                  R"(","retryable":false,"schema":1})",
                                                              R"({"browsers":[],"event":"closed","schema":1})"}));
    EXPECT_TRUE(Shows("zelk: " + error + "\n"));
    // Nothing is left listening.
    EXPECT_EQ(zelk_->Stderr().find("zelk-pair="), std::string::npos);
  }
}

// The store starts with eight peers whose fingerprints are 'a' through 'h' repeated 64 times. Each
// unpair process names one peer by a six-character prefix.
TEST_F(ProgramTest, UnpairProcessesChangingTheStoreAtOnceLoseNothing) {
  // Eight pages, forgotten by eight processes at the same time, while a
  // ninth lists them.
  std::string dir = home_ / "config/zelk";
  std::filesystem::create_directories(dir);
  // The config folder is restricted to its owner before the store is written.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::string text = R"({"version":1,"peers":{)";
  std::vector<std::string> fps;
  for (char c = 'a'; c < 'i'; ++c) {
    fps.push_back(std::string(64, c));
    text += (c == 'a' ? "" : ",") + std::string("\"") + fps.back() +
            R"(":{"origin":"https://w.example","node":"n","firstSeen":"2026-01-01T00:00:00Z"})";
  }
  std::ofstream(dir + "/loopback-peers.json") << text << "}}\n";
  std::vector<std::unique_ptr<testpeer::ZelkProcess>> procs;
  for (const auto& fp : fps) {
    auto p = testpeer::ZelkProcess::Start(kZelk, {"unpair", fp.substr(0, 6)}, Env());
    ASSERT_TRUE(p.ok()) << p.error();
    procs.push_back(std::move(*p));
  }
  // The lister runs while the eight unpair processes are still changing the store.
  auto lister = testpeer::ZelkProcess::Start(kZelk, {"unpair", "--json"}, Env());
  ASSERT_TRUE(lister.ok());
  for (std::size_t i = 0; i < procs.size(); ++i) {
    auto code = procs[i]->Wait(60s);
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 0) << procs[i]->Stderr();
    // Each process reports its peer with the first four characters, an ellipsis and the last two
    // (substr(62)), followed by its origin.
    EXPECT_EQ(procs[i]->StdoutLines(), std::vector<std::string>{"forgot " + fps[i].substr(0, 4) + "\u2026" +
                                                                fps[i].substr(62) + " (https://w.example)"});
  }
  auto listed = (*lister)->Wait(60s);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, 0) << (*lister)->Stderr();
  std::ifstream in(dir + "/loopback-peers.json");
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The store ends with no peers: none of the eight removals was lost to another process's write.
  EXPECT_EQ(after, "{\n  \"version\": 1,\n  \"peers\": {}\n}\n");
}

}  // namespace
}  // namespace zelk::cmd
