/*
 * Table-driven checks of the shared discovery helpers: port-file parsing and reading (including a
 * FIFO that must not block), address normalisation and endpoint keys, ZELK_DISCOVERY scopes,
 * option defaults, the endpoint record's version, headless test and JSON, and redaction.
 */
#include "browser/options.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "devtools/redact.h"
#include "json/writer.h"
#include "testkit/wait.h"

namespace zelk::browser {
namespace {

namespace fs = std::filesystem;

TEST(ParseActivePort, AcceptsOnlyAPortAndAPath) {
  struct Case {
    std::string content;
    std::optional<ActivePort> want;
  };
  // Blanks and CRLF are tolerated and lines after the path are ignored. Port 0, 65536, a missing
  // or empty path line, a path without "/", a sign, and a letter inside the port are all refused.
  const std::vector<Case> cases = {
      {"9222\n/devtools/browser/abc\n", ActivePort{9222, "/devtools/browser/abc"}},
      {" 9222 \r\n /devtools/browser/abc \r\nextra\n", ActivePort{9222, "/devtools/browser/abc"}},
      {"65535\n/x", ActivePort{65535, "/x"}},
      {"0\n/x\n", std::nullopt},
      {"65536\n/x\n", std::nullopt},
      {"9222\n", std::nullopt},
      {"9222", std::nullopt},
      {"9222\n\n/x\n", std::nullopt},
      {"9222\ndevtools/browser/abc\n", std::nullopt},
      {"+9222\n/x\n", std::nullopt},
      {"92a2\n/x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseActivePort(c.content), c.want) << c.content;
}

TEST(ReadActivePort, ReadsTheFolderFileAndNamesItWhenMalformed) {
  // A per-pid folder keeps concurrent runs apart; it starts without the port file, so the first
  // read must fail with ENOENT.
  fs::path dir = fs::temp_directory_path() / ("zelk-activeport-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  base::Result<ActivePort> missing = ReadActivePort(dir.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);

  std::ofstream(dir / "DevToolsActivePort") << "9333\n/devtools/browser/x\n";
  base::Result<ActivePort> ok = ReadActivePort(dir.string());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, (ActivePort{9333, "/devtools/browser/x"}));

  // Text that does not parse must give the full path followed by ": malformed".
  std::ofstream(dir / "DevToolsActivePort") << "not a port\n";
  base::Result<ActivePort> bad = ReadActivePort(dir.string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), (dir / "DevToolsActivePort").string() + ": malformed");
  fs::remove_all(dir);
}

// Any local user can start a browser whose profile folder they own: its
// port file may be a FIFO nobody writes, which must not hold up the scan.
TEST(ReadActivePort, AFileThatIsNotRegularIsRefusedWithoutWaiting) {
  fs::path dir = fs::temp_directory_path() / ("zelk-activeport-fifo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "DevToolsActivePort";
  // A FIFO with no writer would block an ordinary open; reading on a separate thread lets the test
  // notice that instead of hanging.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  base::Result<ActivePort> got = base::Errorf("not read");
  std::thread reader([&] {
    got = ReadActivePort(dir.string());
    done = true;
  });
  bool returned = testkit::WaitUntil([&] { return done.load(); }, "the read to return");
  if (!returned) {
    // Lets the stuck open go so that the test can end.
    int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  reader.join();
  EXPECT_TRUE(returned) << "the read waited for a writer";
  ASSERT_FALSE(got.ok());
  // The refusal must say the file is not regular, showing it was never opened for reading.
  EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("not a regular file"));
  fs::remove_all(dir);
}

TEST(NormalizeCDPURL, TurnsUserAddressesIntoBases) {
  struct Case {
    std::string text;
    std::string base;
    std::string wsPath;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"9222", "http://127.0.0.1:9222", "", ""},
      {"  9222 ", "http://127.0.0.1:9222", "", ""},
      {"localhost:9222", "http://localhost:9222", "", ""},
      {"http://127.0.0.1:9222/json/version", "http://127.0.0.1:9222", "", ""},
      {"http://127.0.0.1:9222/prefix/json/list/?q=1#f", "http://127.0.0.1:9222/prefix", "", ""},
      {"HTTPS://Example.test:8443/json", "https://example.test:8443", "", ""},
      {"ws://127.0.0.1:9222/devtools/browser/X", "http://127.0.0.1:9222", "/devtools/browser/X", ""},
      {"wss://[::1]:9222/", "https://[::1]:9222", "", ""},
      {"localhost:80", "http://localhost:80", "", ""},  // a default port, written, is still the port
      {"https://127.0.0.1:443/json", "https://127.0.0.1:443", "", ""},
      {"ws://[::1]:80/devtools/browser/X", "http://[::1]:80", "/devtools/browser/X", ""},
      {"", "", "", "empty CDP URL"},
      {"   ", "", "", "empty CDP URL"},
      {"http://:9222", "", "", "invalid CDP URL: the debugging address"},
      {"ftp://127.0.0.1:2121/secret/path", "", "", "invalid CDP URL: ftp://127.0.0.1:2121/\u2026: scheme ftp"},
      {"http://127.0.0.1/devtools/browser/secret", "", "", "invalid CDP URL: http://127.0.0.1/\u2026: no port"},
      {"localhost", "", "", "invalid CDP URL: http://localhost: no port"},
  };
  for (const Case& c : cases) {
    base::Result<CDPAddress> got = NormalizeCDPURL(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, (CDPAddress{c.base, c.wsPath})) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Text(), c.err) << c.text;
    }
  }
}

TEST(EndpointKey, GivesOneKeyPerEndpoint) {
  // Every spelling of the loopback endpoint on 9222, including a ws URL on [::1] and upper-case
  // LOCALHOST, must give one key.
  for (std::string text : {"9222", "localhost:9222", "http://127.0.0.1:9222/json/version",
                           "ws://[::1]:9222/devtools/browser/X", "http://LOCALHOST:9222/"}) {
    EXPECT_EQ(EndpointKey(text), "127.0.0.1:9222") << text;
  }
  // A refused scheme or empty text gives an empty key, while a non-loopback IPv6 host keeps its
  // brackets.
  EXPECT_EQ(EndpointKey("ftp://127.0.0.1:9222"), "");
  EXPECT_EQ(EndpointKey(""), "");
  EXPECT_EQ(EndpointKey("http://[fe80::2]:9"), "[fe80::2]:9");
  // The lower-case endpointKey returns unparsable text unchanged and leaves a trailing colon when
  // no port is given.
  EXPECT_EQ(endpointKey("not a url"), "not a url");
  EXPECT_EQ(endpointKey("http://Example.TEST"), "example.test:");
  EXPECT_EQ(endpointKey("http://localhost:80"), "127.0.0.1:80");
  EXPECT_EQ(EndpointKey("localhost:80"), "127.0.0.1:80");

  // Case and ::1 fold into one loopback form, a path prefix is kept, and text with no scheme
  // passes through.
  EXPECT_EQ(normalizedCDP("HTTP://LocalHost:9222"), "http://127.0.0.1:9222");
  EXPECT_EQ(normalizedCDP("http://[::1]:9222/prefix"), "http://127.0.0.1:9222/prefix");
  EXPECT_EQ(normalizedCDP("no scheme"), "no scheme");

  EXPECT_EQ(splitHostPort("http://localhost:10000"), (std::pair<std::string, int>{"127.0.0.1", 10000}));
  EXPECT_EQ(splitHostPort("http://[fe80::2]:9"), (std::pair<std::string, int>{"fe80::2", 9}));
  EXPECT_EQ(splitHostPort("http://example.test"), (std::pair<std::string, int>{"example.test", 0}));
}

// Sets ZELK_DISCOVERY for one test and restores it.
class DiscoveryEnv {
 public:
  // The old value is saved first so the destructor can restore it, or unset the variable when
  // there was none.
  explicit DiscoveryEnv(const char* value) {
    if (const char* old = ::getenv("ZELK_DISCOVERY")) old_ = old;
    if (value) {
      ::setenv("ZELK_DISCOVERY", value, 1);
    } else {
      ::unsetenv("ZELK_DISCOVERY");
    }
  }
  ~DiscoveryEnv() {
    if (old_) {
      ::setenv("ZELK_DISCOVERY", old_->c_str(), 1);
    } else {
      ::unsetenv("ZELK_DISCOVERY");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(DiscoveryFor, TheVariableConfinesToWhatTheCallerGave) {
  Options onlyCDP;
  onlyCDP.CDPURLs = {"9222"};
  Options everything;
  everything.ProbePorts = std::vector<int>{};
  everything.Home = "/h";
  everything.Processes = [](const base::Context&) -> base::Result<std::string> { return std::string("[]"); };
  Options profilesOnly;
  profilesOnly.ProfilesDir = "/p";
  const Scopes all{true, true, true, true, true};
  struct Case {
    const char* env;
    const Options* opts;
    Scopes want;
  };
  // Unset or empty gives every scope whatever the options. Otherwise only what was supplied
  // counts: onlyCDP supplies nothing, and everything supplies probe ports (even empty), Home and a
  // lister but never installed. "home" and "installed" add their scopes on top.
  const std::vector<Case> cases = {
      {nullptr, &onlyCDP, all},
      {"", &onlyCDP, all},
      {"1", &onlyCDP, Scopes{}},
      {"none", &everything, Scopes{true, true, true, false, true}},
      {"1", &profilesOnly, Scopes{false, false, true, false, false}},
      {"home", &onlyCDP, Scopes{false, true, true, true, false}},
      {"installed", &onlyCDP, Scopes{false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    DiscoveryEnv env(c.env);
    EXPECT_EQ(discoveryFor(*c.opts), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(OptionsDefaults, FillOnlyWhatIsEmpty) {
  Options given;
  given.Home = "/home/u";
  given.ProbePorts = std::vector<int>{};
  // A negative timeout becomes 1 s, while the given Home and empty ProbePorts are left alone.
  given.Timeout = std::chrono::nanoseconds(-5);
  Options o = given.withDefaults();
  EXPECT_EQ(o.Home, "/home/u");
  EXPECT_TRUE(o.ProbePorts->empty());  // present but empty stays empty
  EXPECT_EQ(o.Timeout, std::chrono::seconds(1));
  EXPECT_TRUE(o.Processes);
  ASSERT_TRUE(o.Getenv);
  EXPECT_EQ(o.ProfilesDir, o.platform().profilesDir());

  Options none = Options{}.withDefaults();
  // With nothing given, the probe ports come from the catalogue, which this test expects to be
  // 9222 through 9229.
  EXPECT_EQ(*none.ProbePorts, (std::vector<int>{9222, 9223, 9224, 9225, 9226, 9227, 9228, 9229}));
  EXPECT_FALSE(none.Home.empty());
}

TEST(EndpointRecord, MajorVersionHeadlessAndJSON) {
  struct Case {
    std::string product;
    std::string userAgent;
    bool processHeadless;
    int major;
    bool headless;
  };
  // The agent's 121 beats the product's 120, and the product is used when the agent has no
  // version. HeadlessChrome in either string, or the process flag alone, marks headless; an
  // Electron product yields major 0.
  const std::vector<Case> cases = {
      {"Chrome/120.0.1", "Mozilla/5.0 Chrome/121.0 Safari/537.36", false, 121, false},
      {"Chrome/120.0.1", "Mozilla/5.0", false, 120, false},
      {"HeadlessChrome/119.0", "", false, 119, true},
      {"Edg/118.0", "Mozilla/5.0 HeadlessChrome/118.0", false, 118, true},
      {"Electron/30", "Mozilla/5.0", true, 0, true},
      {"", "", false, 0, false},
  };
  for (const Case& c : cases) {
    Endpoint e;
    e.Product = c.product;
    e.UserAgent = c.userAgent;
    e.headless = c.processHeadless;
    EXPECT_EQ(e.ChromiumMajor(), c.major) << c.product << " / " << c.userAgent;
    EXPECT_EQ(e.Headless(), c.headless) << c.product << " / " << c.userAgent;
  }

  // App and headless are set here but must never appear in the JSON.
  Endpoint bare{.CDP = "http://127.0.0.1:9222",
                .WebSocketURL = "ws://x",
                .Name = "Chromium",
                .Source = "probe",
                .App = "never",
                .headless = true};
  // Key sorting is off, so the expected text also checks the order in which ToJSON sets keys.
  EXPECT_EQ(json::Encode(bare.ToJSON(), {.html = json::Html::kKeep, .sortKeys = false}),
            R"({"cdp":"http://127.0.0.1:9222","webSocketDebuggerUrl":"ws://x","name":"Chromium",)"
            R"("source":"probe","wendleOpen":false,"wendleTabs":[]})");
  Endpoint full = bare;
  full.Version = "1";
  full.Product = "Chrome";
  full.UserAgent = "UA";
  full.Browser = "chrome";
  full.UserDataDir = "/d";
  full.Profile = "p";
  full.WSOnly = full.Tolvar = full.WendleOpen = true;
  full.WendleTabs = {Tab{"T1", "https://a.test", "https://a.test"}};
  EXPECT_EQ(json::Encode(full.ToJSON(), {.html = json::Html::kKeep, .sortKeys = false}),
            R"({"cdp":"http://127.0.0.1:9222","webSocketDebuggerUrl":"ws://x","name":"Chromium","version":"1",)"
            R"("product":"Chrome","userAgent":"UA","source":"probe","browser":"chrome","userDataDir":"/d",)"
            R"("profile":"p","wsOnly":true,"tolvar":true,"wendleOpen":true,)"
            R"("wendleTabs":[{"id":"T1","url":"https://a.test","title":"https://a.test"}]})");
}

TEST(Redact, ShowsOnlySchemeHostAndPort) {
  // Keeps scheme, host and port, replaces other paths with an ellipsis, keeps a DevTools endpoint
  // path, and drops user info, query and fragment.
  EXPECT_EQ(devtools::Redact("ws://127.0.0.1:9222/devtools/browser/ID"), "ws://127.0.0.1:9222/\u2026");
  EXPECT_EQ(devtools::Redact("http://localhost:9222/json/version"), "http://localhost:9222/json/version");
  EXPECT_EQ(devtools::Redact("http://u:p@localhost:9222/x/json/list/?q#f"), "http://localhost:9222/json/list");
  EXPECT_EQ(devtools::Redact("http://localhost:9222/"), "http://localhost:9222");
  EXPECT_EQ(devtools::Redact("no host"), "the debugging address");
  EXPECT_EQ(devtools::EndpointPath("/json/version/"), "");
  EXPECT_EQ(devtools::EndpointPath("/prefix/json"), "/prefix");
  EXPECT_EQ(devtools::EndpointPath("/a/b/"), "/a/b");

  const base::Error cause = base::Error::New("dial ws://127.0.0.1:9222/devtools/browser/ID then /devtools/browser/ID");
  // Every occurrence of the URL and of its path is rewritten while the cause stays wrapped. A URL
  // with only "/" returns the cause itself, and an empty error stays empty.
  base::Error red = devtools::RedactError(cause, "ws://127.0.0.1:9222/devtools/browser/ID");
  EXPECT_EQ(red.Text(), "dial ws://127.0.0.1:9222/\u2026 then /\u2026");
  EXPECT_TRUE(base::Is(red, cause));
  EXPECT_EQ(devtools::RedactError(cause, "http://127.0.0.1:9222/"), cause);
  EXPECT_FALSE(devtools::RedactError(base::Error(), "http://x:1/a"));
}

}  // namespace
}  // namespace zelk::browser
