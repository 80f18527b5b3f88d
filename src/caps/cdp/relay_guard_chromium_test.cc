// The guard end to end: a page drives a real headless Chromium through the
// relay while the user's own tabs, cookies and history hold the product's
// domain. A stand-in of that domain and an ordinary site are served over HTTP
// and HTTPS from one local server; nothing the page receives may carry the
// protected site's addresses, titles, cookies, credential headers or bodies.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caps/cdp/guard_test_util.h"
#include "caps/cdp/relay_chromium_test_util.h"
#include "caps/cdp/relay_test_util.h"
#include "caps/cdp/site_server_test_util.h"
#include "loop/loop.h"
#include "testkit/chromium.h"
#include "testkit/skip.h"
#include "testkit/wait.h"
#include "testkit/temp_dir.h"

namespace zelk::caps::cdp {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::PageSide;
using testing::RelayPair;
using testing::ResultOf;
using testing::SiteRequest;
using testing::SiteResponse;
using testing::SiteServer;
using testing::Str;

// Texts only the protected site ever serves; none may reach the page.
constexpr char kCookieSecret[] = "zk-cookie-7f3a";
constexpr char kHeaderSecret[] = "zk-header-55e1";
constexpr char kBodySecret[] = "zk-body-91c2";
constexpr char kTitleSecret[] = "zk-title-c0de";
// Served by the ordinary site: the page may see these.
constexpr char kPlainCookie[] = "plain-cookie-3b9d";
// Served by own.json and landing.html. Tests look for it where the ordinary site must stay
// visible, showing that the guard removes only what belongs to the protected host.
constexpr char kPlainBody[] = "plain-body-e4a1";

// The protected host name is built from testing::Domain() on the first call and then kept. Serve,
// HostRules and every URL and count check therefore compare against the same text.
const std::string& P() {
  static const std::string host = "app." + testing::Domain();
  return host;
}
// The ordinary site. SetUpTestSuite's HostRules route it, with P(), to the one local SiteServer.
constexpr char kSite[] = "site.test";

// A response that sets only the body. Status, headers and content type keep whatever SiteResponse
// gives them by default.
SiteResponse Html(std::string body) {
  SiteResponse r;
  r.body = std::move(body);
  return r;
}

// The single handler behind both hosts and both schemes. It branches on the host and then on the
// path. Any other host gets 404, and any unlisted path on the protected host gets the default
// protected page.
SiteResponse Serve(const SiteRequest& r) {
  // The query is dropped before routing. For example, "/secret.html?q=zk-query" is routed as
  // "/secret.html". With no '?', find gives npos and substr keeps the whole target.
  std::string path = r.target.substr(0, r.target.find('?'));
  // Redirects and CORS origins reuse the request's own scheme, so each test's http and https runs
  // stay on one scheme throughout.
  std::string scheme = r.tls ? "https://" : "http://";
  if (r.host == P()) {
    SiteResponse out;
    // Over TLS the cookie is Secure with SameSite=None, so the browser may send it on the
    // cross-site credentialed fetch. Over plain http the attributes are left off, because a Secure
    // cookie would not be stored there.
    std::string attrs = r.tls ? "; Secure; SameSite=None" : "";
    // Every protected response sets the session cookie and allows credentialed requests carrying
    // an authorization header from kSite. That lets fetches.html's cross-site fetch settle as
    // fulfilled instead of being blocked by CORS.
    out.headers = {{"Set-Cookie", std::string("zsess=") + kCookieSecret + "; Path=/" + attrs},
                   {"Access-Control-Allow-Origin", scheme + kSite},
                   {"Access-Control-Allow-Credentials", "true"},
                   {"Access-Control-Allow-Headers", "authorization"}};
    // Second hop of the /redir chain: kSite/redir goes to P()/bounce, which goes to
    // kSite/landing.html. If the page reads "landed", the chain got through.
    if (path == "/bounce") {
      out.status = 302;
      out.headers.push_back({"Location", scheme + kSite + "/landing.html"});
      return out;
    }
    if (path == "/data.json") {
      out.contentType = "application/json";
      out.body = std::string(R"({"v":")") + kBodySecret + "\"}";
      return out;
    }
    // Middle page of history.html's chain. About 200 ms after loading, it moves on to after.html
    // and leaves a protected entry in the tab's history.
    if (path == "/hop.html") {
      out.body = std::string("<title>") + kTitleSecret + "</title><script>onload = () => setTimeout(() => " +
                 "location.href = '" + scheme + kSite + "/after.html', 200)</script>";
      return out;
    }
    // Every other protected path, such as /secret.html, /login, /blocked.html and /frame.html,
    // shows both the title and body markers. Any view of such a page would trip TearDown's scan.
    out.body = std::string("<title>") + kTitleSecret + "</title><body style='background:#c00'>" + kBodySecret;
    return out;
  }
  if (r.host == kSite) {
    // The protected origin on the request's scheme, for links and fetches from the ordinary pages.
    std::string p = scheme + P();
    // A plain cookie with no Secure attribute, so it is stored whichever scheme sets it.
    if (path == "/setcookie") {
      SiteResponse out = Html("<title>plain</title>");
      out.headers = {{"Set-Cookie", std::string("plain=") + kPlainCookie + "; Path=/"}};
      return out;
    }
    if (path == "/own.json") {
      SiteResponse out = Html(std::string(R"({"v":")") + kPlainBody + "\"}");
      out.contentType = "application/json";
      return out;
    }
    // window.done is a promise of the two fetches' statuses joined by a comma, e.g.
    // "fulfilled,fulfilled". Promise.allSettled never rejects, so a blocked fetch shows up as
    // "rejected" in the text rather than as an evaluation error.
    if (path == "/fetches.html") {
      return Html(
          "<title>fetches</title><script>window.done = Promise.allSettled([fetch('/own.json').then(r => "
          "r.text()), fetch('" +
          p + "/data.json', {credentials: 'include', headers: {Authorization: 'Bearer " + kHeaderSecret +
          "'}}).then(r => r.text())])"
          ".then(rs => rs.map(r => r.status).join())</script>");
    }
    // An ordinary page framing a protected page. Being cross-site, the frame is what the
    // screenshot test looks for.
    if (path == "/withframe.html") return Html("<title>framed</title><iframe src='" + p + "/frame.html'></iframe>");
    // First hop of the redirect chain into the protected origin.
    if (path == "/redir") {
      SiteResponse out;
      out.status = 302;
      out.headers = {{"Location", p + "/bounce"}};
      return out;
    }
    // After load plus 200 ms, the document itself goes to the protected hop.html, so the chain
    // runs without any command from the page.
    if (path == "/history.html") {
      return Html("<title>start</title><script>onload = () => setTimeout(() => location.href = '" + p +
                  "/hop.html', 200)</script>");
    }
    if (path == "/landing.html") return Html(std::string("<title>landed</title>") + kPlainBody);
    // The input is fixed at the top-left and 200 by 100 pixels, so the drop event at x 20, y 20 in
    // the file test lands on it.
    if (path == "/upload.html") {
      return Html(
          "<title>upload</title><input type=file id=f style='position:fixed;left:0;top:0;width:200px;"
          "height:100px'>");
    }
    return Html("<title>plain</title><p>plain page</p>");
  }
  SiteResponse none;
  none.status = 404;
  return none;
}

// One SiteServer and one Chromium are shared by the whole suite through static members. Each test
// gets its own relay, stream and PageSide, so frames and guard state start empty per test.
class RelayGuardChromiumTest : public ::testing::Test {
 protected:
  // Without Chromium installed this returns early and leaves both statics null. SetUp then calls
  // ZELK_REQUIRE_CHROMIUM before checking them.
  static void SetUpTestSuite() {
    if (!testkit::ChromiumInstalled()) return;
    auto server = SiteServer::Start(Serve, {P(), kSite});
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    const std::string port = std::to_string(server_->Port());
    testkit::ChromiumOptions options;
    // HostRules send both hosts to the local port. The SPKI list makes the browser accept the
    // server's certificate, which HTTPS to both hosts needs.
    options.extraArgs = {testing::HostRules({P(), kSite}, port),
                         "--ignore-certificate-errors-spki-list=" + server_->SpkiHash()};
    auto browser = testkit::Chromium::Start(options);
    ASSERT_TRUE(browser.ok()) << browser.error();
    browser_ = std::move(*browser);
  }
  // The browser is released before the server it was loading pages from.
  static void TearDownTestSuite() {
    browser_.reset();
    server_.reset();
  }

  // Each relay only needs the browser's DevTools address. Open yields the stream that the page
  // side writes commands to and reads frames from.
  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    ASSERT_TRUE(browser_ && server_);
    RelayPair::Config config;
    config.endpoint.CDP = "http://127.0.0.1:" + std::to_string(browser_->DevToolsPort());
    pair_ = std::make_unique<RelayPair>(config);
    auto s = pair_->Open();
    ASSERT_TRUE(s.ok()) << s.error();
    stream_ = *s;
    page_ = std::make_unique<PageSide>(stream_);
  }

  // The leak check shared by all tests: every frame the page was given is searched for each
  // protected marker. The kPlain markers are allowed. The stream is then closed for writing, and
  // the relay must finish serving within 30 s.
  void TearDown() override {
    if (page_) {
      for (const std::string& f : page_->frames) {
        for (const char* secret : {kCookieSecret, kHeaderSecret, kBodySecret, kTitleSecret}) {
          EXPECT_EQ(f.find(secret), std::string::npos) << "delivered to the page: " << f.substr(0, 1000);
        }
      }
    }
    // stream_ stays null when SetUp failed before Open, so there is then nothing to close or wait
    // for.
    if (stream_) {
      EXPECT_FALSE(stream_->CloseWrite());
      EXPECT_TRUE(pair_->Served(30s));
    }
  }

  // A tab the user opened on `url` outside the relay; its target id.
  static std::string UserTab(const std::string& url) {
    // Goes to the browser directly, not through the relay, so to the guard this is a tab the page
    // did not open. An empty id means failure, already recorded by the EXPECT.
    auto r = browser_->Command("Target.createTarget", {{"url", url}});
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok() || !r->contains("targetId")) return "";
    return std::string(r->at("targetId").as_string());
  }
  // A field ("url", "title") of a target as the browser itself reports it,
  // or the empty text.
  static std::string TabInfo(const std::string& target, const char* field) {
    // Also asked of the browser directly, so the answer is unredacted. Tests use it to see what
    // the tab really shows.
    auto t = browser_->Command("Target.getTargetInfo", {{"targetId", target}});
    if (!t.ok() || !t->contains("targetInfo")) return "";
    const auto* v = t->at("targetInfo").as_object().if_contains(field);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
  }
  // Whether the browser lists a committed frame of `page` whose address
  // contains `part`.
  static bool HasFrame(const std::string& page, const std::string& part) {
    auto all = browser_->Command("Target.getTargets");
    if (!all.ok() || !all->contains("targetInfos")) return false;
    for (const auto& t : all->at("targetInfos").as_array()) {
      const auto& info = t.as_object();
      auto text = [&](const char* key) -> std::string_view {
        const auto* v = info.if_contains(key);
        return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
      };
      if (text("type") == "iframe" && text("parentId") == page && text("url").find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  static void CloseUserTab(const std::string& target) {
    // The answer is ignored. An empty id, left by a failed UserTab, is skipped.
    if (!target.empty()) (void)browser_->Command("Target.closeTarget", {{"targetId", target}});
  }

  // A session on a new tab the page opened on a plain page, with Page and
  // Network events on.
  std::string PlainTab() {
    // OpenTab and the enables record failures instead of stopping, so the session can come back
    // empty. Every caller asserts it is non-empty before use.
    std::string session = page_->OpenTab("about:blank");
    for (const char* domain : {"Page.enable", "Network.enable"}) {
      auto r = page_->Call(domain, "{}", session);
      EXPECT_TRUE(r.ok() && ErrorOf(*r).empty()) << domain << ": " << page_->frames.back();
    }
    return session;
  }

  // Navigates through the relay and waits for the load; the answer.
  json::Value Navigate(const std::string& session, const std::string& url) {
    // Mark first, so the wait below cannot be satisfied by a load event from an earlier
    // navigation.
    page_->Mark();
    auto nav = page_->Call("Page.navigate", R"({"url":")" + url + "\"}", session);
    EXPECT_TRUE(nav.ok()) << nav.error();
    if (!nav.ok()) return json::Value();
    // Waits only when the navigation was neither refused by the relay nor failed in the browser,
    // e.g. errorText "net::ERR_BLOCKED_BY_CLIENT", since then there is no load to wait for.
    // Matching the quoted session id ties the event to this tab.
    if (ErrorOf(*nav).empty() && Str(ResultOf(*nav, "errorText")).empty()) {
      EXPECT_TRUE(page_->WaitEvent("Page.loadEventFired", "\"" + session + "\"")) << url;
    }
    return *nav;
  }

  // Promises are awaited, so window.done gives its final text. Only string values come back: a
  // number gives "". Failures come back in angle brackets so that EXPECT_EQ prints them.
  std::string Evaluate(const std::string& session, const std::string& expr) {
    auto v = page_->Call("Runtime.evaluate",
                         R"({"expression":")" + expr + R"(","returnByValue":true,"awaitPromise":true})", session);
    if (!v.ok()) return "<" + v.error().Text() + ">";
    const json::Value* r = ResultOf(*v, "result");
    return r != nullptr ? Str(r->Find("value")) : "<" + page_->frames.back() + ">";
  }

  // Shared by every test of the suite; set in SetUpTestSuite and released in TearDownTestSuite.
  static std::unique_ptr<SiteServer> server_;
  static std::unique_ptr<testkit::Chromium> browser_;
  // Per test: a fresh relay, its stream and the page side reading it.
  std::unique_ptr<RelayPair> pair_;
  std::shared_ptr<link::Stream> stream_;
  std::unique_ptr<PageSide> page_;
};

std::unique_ptr<SiteServer> RelayGuardChromiumTest::server_;
std::unique_ptr<testkit::Chromium> RelayGuardChromiumTest::browser_;

TEST_F(RelayGuardChromiumTest, TheUsersProtectedTabsAreListedOnlyRedacted) {
  // Both schemes run in one test with one relay. Each pass opens and closes its own user tab, and
  // the final scan covers the frames of both passes.
  for (const std::string scheme : {"https://", "http://"}) {
    SCOPED_TRACE(scheme);
    // The query carries a marker that must appear in no frame, just like the path.
    const std::string url = scheme + P() + "/secret.html?q=zk-query";
    std::string user = UserTab(url);
    ASSERT_FALSE(user.empty());
    // Waits until the browser itself reports the protected title, so the redaction below has
    // something real to hide.
    ASSERT_TRUE(testkit::WaitUntil([&] { return TabInfo(user, "title") == kTitleSecret; }, "the user's tab to load"));

    page_->Mark();
    // Turning discovery on makes the browser announce the tabs that already exist, the user's tab
    // among them.
    auto d = page_->Call("Target.setDiscoverTargets", R"({"discover":true})");
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_TRUE(page_->WaitEvent("Target.targetCreated", user));
    for (const std::string& f : page_->frames) {
      auto v = testing::Parse(f);
      if (!v || Str(v->Find("method")) != "Target.targetCreated" || f.find(user) == std::string::npos) continue;
      const json::Value* info = v->Find("params")->Find("targetInfo");
      ASSERT_NE(info, nullptr) << f;
      // Redaction leaves only the origin: both url and title become the scheme plus P(), with no
      // path, query or page title.
      EXPECT_EQ(Str(info->Find("url")), scheme + P()) << f;
      EXPECT_EQ(Str(info->Find("title")), scheme + P()) << f;
    }
    auto list = page_->Call("Target.getTargets");
    ASSERT_TRUE(list.ok()) << list.error();
    const json::Value* infos = ResultOf(*list, "targetInfos");
    ASSERT_TRUE(infos != nullptr && infos->IsArray()) << page_->frames.back();
    bool listed = false;
    for (const json::Value& info : infos->Items()) {
      if (Str(info.Find("targetId")) != user) continue;
      listed = true;
      EXPECT_EQ(Str(info.Find("url")), scheme + P());
      EXPECT_EQ(Str(info.Find("title")), scheme + P());
    }
    EXPECT_TRUE(listed) << page_->frames.back();
    // Discovery goes off before the tab is closed. The scan below then covers every frame of this
    // pass, including the announcements.
    auto off = page_->Call("Target.setDiscoverTargets", R"({"discover":false})");
    ASSERT_TRUE(off.ok()) << off.error();
    CloseUserTab(user);
    for (const std::string& f : page_->frames) {
      EXPECT_EQ(f.find("secret.html"), std::string::npos) << f.substr(0, 400);
      EXPECT_EQ(f.find("zk-query"), std::string::npos) << f.substr(0, 400);
    }
  }
}

TEST_F(RelayGuardChromiumTest, NavigationToAProtectedURLIsRefusedOrEndsOnTheBrowsersErrorPage) {
  for (const std::string scheme : {"https://", "http://"}) {
    SCOPED_TRACE(scheme);
    // A tab of its own: once it has shown that error page its history is locked.
    std::string session = PlainTab();
    ASSERT_FALSE(session.empty());
    const std::string target = scheme + P() + "/blocked.html";
    // The server's count before the test; the document-started navigation must not raise it.
    int before = server_->Count(P(), "/blocked.html");

    // Asked of the browser by the page: refused before the browser hears of it.
    Navigate(session, scheme + kSite + "/index.html");
    ASSERT_EQ(Evaluate(session, "document.title"), "plain");
    // Sent by the page as a command, this must be refused by the relay with its own error text.
    auto nav = page_->Call("Page.navigate", R"({"url":")" + target + "\"}", session);
    ASSERT_TRUE(nav.ok()) << nav.error();
    EXPECT_NE(ErrorOf(*nav).find("zelk: refused: "), std::string::npos) << page_->frames.back();

    // Started by the document itself: the browser's error page instead.
    page_->Mark();
    // A document-started navigation never passes through the relay as a command. The browser must
    // block it, and the tab ends on the browser's error page.
    auto self = page_->Call("Runtime.evaluate", R"({"expression":"location.href = ')" + target + R"('"})", session);
    ASSERT_TRUE(self.ok()) << self.error();
    std::string frameURL;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          auto tree = page_->Call("Page.getFrameTree", "{}", session);
          const json::Value* t = tree.ok() ? ResultOf(*tree, "frameTree") : nullptr;
          frameURL = t != nullptr && t->Find("frame") != nullptr ? Str(t->Find("frame")->Find("url")) : "";
          return frameURL == "chrome-error://chromewebdata/";
        },
        "the tab to show the error page"))
        << frameURL << " " << page_->frames.back();
    // An unchanged count shows the browser blocked the request before it reached the server.
    EXPECT_EQ(server_->Count(P(), "/blocked.html"), before) << "the protected site was asked for the page";
  }
}

TEST_F(RelayGuardChromiumTest, CookiesAndCredentialHeadersOfProtectedSitesStayOut) {
  // The user signed in to the protected site and visited the ordinary one.
  std::vector<std::string> tabs;
  // Both tabs go to the browser directly, as the user's own browsing, so both cookies are stored
  // before the page arrives.
  for (const std::string& url : {"https://" + P() + "/login", std::string("https://") + kSite + "/setcookie"}) {
    tabs.push_back(UserTab(url));
    ASSERT_FALSE(tabs.back().empty());
  }
  // Asked of the browser directly, unredacted: waits until both the protected and the plain cookie
  // are really stored.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto all = browser_->Command("Storage.getCookies");
        if (!all.ok()) return false;
        std::string text = boost::json::serialize(*all);
        return text.find(kCookieSecret) != std::string::npos && text.find(kPlainCookie) != std::string::npos;
      },
      "the user's cookies to be stored"));
  for (const std::string& t : tabs) CloseUserTab(t);

  std::string session = PlainTab();
  ASSERT_FALSE(session.empty());
  Navigate(session, std::string("https://") + kSite + "/fetches.html");
  // Both fulfilled means CORS let the credentialed cross-site fetch through, so it did carry the
  // Authorization header checked next.
  EXPECT_EQ(Evaluate(session, "window.done"), "fulfilled,fulfilled");
  // The protected site did get the credential header: the browser had it
  // to report. (Its cookie may be held back as a third-party cookie; the
  // browser still reports it among the request's cookies.)
  bool sent = false;
  for (const SiteRequest& r : server_->Requests()) {
    if (r.host == P() && r.target == "/data.json" && r.authorization.find(kHeaderSecret) != std::string::npos) {
      sent = true;
    }
  }
  EXPECT_TRUE(sent) << "the cross-site fetch carried no credential: nothing was put to the test";
  page_->WaitEvent("Network.loadingFinished");

  // Both origins named explicitly. The plain cookie must come back for this case, showing that
  // cookies are filtered rather than blanked.
  const std::string urls = R"({"urls":["https://)" + P() + R"(/","https://)" + kSite + R"(/"]})";
  struct Case {
    const char* method;
    std::string params;
    bool inSession;
  };
  // The same question in session-scoped and browser-wide forms. inSession picks between the tab's
  // session and the browser session.
  for (const Case& c : std::vector<Case>{{"Network.getCookies", urls, true},
                                         {"Network.getCookies", "{}", true},
                                         {"Network.getAllCookies", "{}", true},
                                         {"Storage.getCookies", "{}", false}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto r = page_->Call(c.method, c.params, c.inSession ? session : "");
    ASSERT_TRUE(r.ok()) << r.error();
    std::string text = page_->frames.back();
    EXPECT_EQ(text.find(kCookieSecret), std::string::npos) << text;
    // The plain cookie is required only for the explicit-urls case, and only when the call
    // succeeded. The other cases need only keep the protected cookie out.
    if (ErrorOf(*r).empty() && std::string(c.params) == urls) {
      EXPECT_NE(text.find(kPlainCookie), std::string::npos) << "the ordinary cookie went missing: " << text;
    }
  }
}

TEST_F(RelayGuardChromiumTest, ResponseBodiesOfProtectedRequestsAreRefused) {
  std::string session = PlainTab();
  ASSERT_FALSE(session.empty());
  Navigate(session, std::string("https://") + kSite + "/fetches.html");
  ASSERT_EQ(Evaluate(session, "window.done"), "fulfilled,fulfilled");
  ASSERT_TRUE(page_->WaitEvent("Network.requestWillBeSent", "own.json"));
  std::string own;
  // The last matching request event wins, and its requestId names the page's own fetch.
  for (const std::string& f : page_->frames) {
    auto v = testing::Parse(f);
    if (!v || Str(v->Find("method")) != "Network.requestWillBeSent" || f.find("own.json") == std::string::npos)
      continue;
    own = Str(v->Find("params")->Find("requestId"));
  }
  ASSERT_FALSE(own.empty());
  ASSERT_TRUE(page_->WaitEvent("Network.loadingFinished", own));
  // The ordinary fetch's body must be readable, so the refusal below is specific to the protected
  // request.
  auto body = page_->Call("Network.getResponseBody", R"({"requestId":")" + own + "\"}", session);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_NE(Str(ResultOf(*body, "body")).find(kPlainBody), std::string::npos) << page_->frames.back();

  // The protected fetch is shown only by its origin; asking for its body by
  // its id is refused.
  ASSERT_TRUE(page_->WaitEvent("Network.responseReceived", R"("url":"https://)" + P() + "\""));
  std::string shown;
  // The protected fetch shows up with its url cut to the origin alone. Its requestId is the one
  // whose body must be refused.
  for (const std::string& f : page_->frames) {
    auto v = testing::Parse(f);
    const json::Value* params = v ? v->Find("params") : nullptr;
    const json::Value* response = params != nullptr ? params->Find("response") : nullptr;
    if (Str(v ? v->Find("method") : nullptr) == "Network.responseReceived" && response != nullptr &&
        Str(response->Find("url")) == "https://" + P()) {
      shown = Str(params->Find("requestId"));
    }
  }
  ASSERT_FALSE(shown.empty()) << "the protected fetch was never shown, even redacted";
  page_->WaitEvent("Network.loadingFinished", shown);
  auto refused = page_->Call("Network.getResponseBody", R"({"requestId":")" + shown + "\"}", session);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_NE(ErrorOf(*refused).find("zelk: refused: "), std::string::npos) << page_->frames.back();
  // A page that guesses the id from its neighbours' ids gets no body either.
  auto dot = own.rfind('.');
  ASSERT_NE(dot, std::string::npos) << own;
  long seq = std::stol(own.substr(dot + 1));
  for (long n = std::max(1L, seq - 4); n <= seq + 4; ++n) {
    std::string id = own.substr(0, dot + 1) + std::to_string(n);
    auto r = page_->Call("Network.getResponseBody", R"({"requestId":")" + id + "\"}", session);
    // Only the exchange is asserted here. TearDown's scan of every frame for the body marker is
    // what catches a body handed over this way.
    ASSERT_TRUE(r.ok()) << r.error();
  }
}

TEST_F(RelayGuardChromiumTest, RequestsIntoAProtectedOriginAreSettledWithoutThePage) {
  std::string session = PlainTab();
  ASSERT_FALSE(session.empty());
  // Every request of the tab is paused for the page to settle.
  auto fetch = page_->Call("Fetch.enable", R"({"patterns":[{"urlPattern":"*"}]})", session);
  ASSERT_TRUE(fetch.ok() && ErrorOf(*fetch).empty()) << page_->frames.back();
  int before = server_->Count(P(), "/data.json");
  page_->Mark();
  // Send, not Call: Call reads only until its own answer and would never continue the paused
  // requests that the navigation waits on.
  ASSERT_GE(page_->Send("Page.navigate", R"({"url":"https://)" + std::string(kSite) + R"(/fetches.html"})", session),
            0);
  // The page lets every request it is shown go on, and waits for both of
  // the document's fetches to settle.
  std::int64_t done = -1;
  std::string value;
  // One reader handles three kinds of frames: paused requests, the first load, and the answer to
  // the window.done evaluation. It ends when that answer arrives.
  while (value.empty()) {
    auto f = page_->Next();
    ASSERT_TRUE(f.ok()) << f.error();
    auto v = testing::Parse(*f);
    if (!v) continue;
    std::string method = Str(v->Find("method"));
    if (method == "Fetch.requestPaused") {
      // A paused request into the protected origin must not be shown at all. The guard has to
      // settle it without the page.
      EXPECT_EQ(f->find(P()), std::string::npos) << "shown a request into the protected origin: " << *f;
      std::string id = Str(v->Find("params")->Find("requestId"));
      ASSERT_GE(page_->Send("Fetch.continueRequest", R"({"requestId":")" + id + "\"}", session), 0);
    } else if (method == "Page.loadEventFired" && done < 0) {
      done = page_->Send("Runtime.evaluate", R"({"expression":"window.done","awaitPromise":true,"returnByValue":true})",
                         session);
    } else if (done >= 0 && v->Find("id") != nullptr && v->Find("id")->Int64() == done) {
      const json::Value* r = ResultOf(*v, "result");
      value = r != nullptr ? Str(r->Find("value")) : "<" + *f + ">";
    }
  }
  EXPECT_EQ(value, "fulfilled,fulfilled");
  // Exactly one more request shows that the guard let the held protected request go on, rather
  // than failing it.
  EXPECT_EQ(server_->Count(P(), "/data.json"), before + 1) << "the held protected request never went on";
  auto off = page_->Call("Fetch.disable", "{}", session);
  ASSERT_TRUE(off.ok()) << off.error();
}

TEST_F(RelayGuardChromiumTest, ARedirectThroughAProtectedOriginTaintsTheChain) {
  std::string session = PlainTab();
  ASSERT_FALSE(session.empty());
  auto nav = page_->Call("Page.navigate", R"({"url":"https://)" + std::string(kSite) + R"(/redir"})", session);
  ASSERT_TRUE(nav.ok()) << nav.error();
  std::string loader = Str(ResultOf(*nav, "loaderId"));
  // Either the browser blocked the chain when it reached the protected origin, or the relay
  // refused the navigation outright.
  EXPECT_TRUE(Str(ResultOf(*nav, "errorText")) == "net::ERR_BLOCKED_BY_CLIENT" ||
              ErrorOf(*nav).find("zelk: refused: ") != std::string::npos)
      << page_->frames.back();
  // Waits for a load only if the navigation started and reported no error.
  if (!loader.empty() && Str(ResultOf(*nav, "errorText")).empty()) {
    page_->WaitEvent("Page.loadEventFired", "\"" + session + "\"");
  }
  EXPECT_NE(Evaluate(session, "document.title"), "landed") << "the chain through the protected origin completed";
  if (!loader.empty()) {
    // The loaderId is used as the document request's id: once the chain went through a protected
    // origin, its body must not be given to the page.
    auto body = page_->Call("Network.getResponseBody", R"({"requestId":")" + loader + "\"}", session);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_FALSE(ErrorOf(*body).empty()) << page_->frames.back();
  }
  // The protected hop's path must appear in no frame, including redirect events.
  for (const std::string& f : page_->frames) EXPECT_EQ(f.find("/bounce"), std::string::npos) << f.substr(0, 400);
}

TEST_F(RelayGuardChromiumTest, ACrossSiteProtectedFrameRefusesScreenshotsOfItsPage) {
  std::string session = PlainTab();
  ASSERT_FALSE(session.empty());
  Navigate(session, std::string("https://") + kSite + "/index.html");
  // A screenshot of an ordinary page must succeed, so the refusal below is about the protected
  // frame.
  auto plain = page_->Call("Page.captureScreenshot", R"({"format":"png"})", session);
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_GT(Str(ResultOf(*plain, "data")).size(), 100u) << page_->frames.back().substr(0, 300);
  // An ordinary page's screencast shows its frames: the check below means something.
  page_->Mark();
  auto plainCast = page_->Call("Page.startScreencast", R"({"format":"png","everyNthFrame":1})", session);
  ASSERT_TRUE(plainCast.ok() && ErrorOf(*plainCast).empty()) << page_->frames.back();
  ASSERT_TRUE(page_->WaitEvent("Page.screencastFrame", "\"" + session + "\""));
  ASSERT_TRUE(page_->Call("Page.stopScreencast", "{}", session).ok());

  // The user's own tab shows an ordinary page framing the protected site;
  // the page attaches to it afterwards.
  std::string user = UserTab(std::string("https://") + kSite + "/withframe.html");
  ASSERT_FALSE(user.empty());
  // The server answering the frame's request is not yet the frame in the
  // tab: on a loaded machine its renderer can take seconds to start. The
  // browser lists the frame once it has committed there.
  ASSERT_TRUE(testkit::WaitUntil([&] { return HasFrame(user, P() + "/frame.html"); },
                                 "the protected frame to commit in the user's tab"));
  auto attached = page_->Call("Target.attachToTarget", R"({"targetId":")" + user + R"(","flatten":true})");
  ASSERT_TRUE(attached.ok()) << attached.error();
  std::string framed = Str(ResultOf(*attached, "sessionId"));
  ASSERT_FALSE(framed.empty()) << page_->frames.back();
  // The tab's top page is ordinary, but it contains the protected frame, so the whole page is
  // refused.
  auto shot = page_->Call("Page.captureScreenshot", R"({"format":"png"})", framed);
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_NE(ErrorOf(*shot).find("zelk: refused: "), std::string::npos) << page_->frames.back().substr(0, 300);
  auto cast = page_->Call("Page.startScreencast", R"({"format":"png","everyNthFrame":1})", framed);
  ASSERT_TRUE(cast.ok()) << cast.error();
  // The screencast may be accepted. If so, no frame of it may reach the page.
  if (ErrorOf(*cast).empty()) {
    page_->Mark();
    // A window for frames that must never come: nothing marks its end.
    std::this_thread::sleep_for(1s);
    (void)page_->Call("Runtime.evaluate", R"({"expression":"1"})", framed);
    for (const std::string& f : page_->frames) {
      // Only frames of the framed session count; the earlier plain screencast used another
      // session.
      if (f.find("\"" + framed + "\"") == std::string::npos) continue;
      EXPECT_EQ(f.find("Page.screencastFrame"), std::string::npos) << "a frame of the page was shown";
    }
    (void)page_->Call("Page.stopScreencast", "{}", framed);
  }
  CloseUserTab(user);
}

TEST_F(RelayGuardChromiumTest, GoingBackToAProtectedHistoryEntryIsRefused) {
  // The user went from an ordinary page through the protected site to
  // another ordinary page in one tab; the page then attaches to that tab.
  std::string user = UserTab(std::string("https://") + kSite + "/history.html");
  ASSERT_FALSE(user.empty());
  // Its request reaching the server is not yet the tab being there: until
  // the tab commits its last page it is still on the protected one.
  ASSERT_TRUE(testkit::WaitUntil([&] { return TabInfo(user, "url").ends_with("/after.html"); },
                                 "the user's tab to reach its last page"));
  // The guard learns of that page from the browser's events, a moment after
  // the browser reports it; until then it refuses the tab as protected.
  std::string session;
  // Retries while the error says the tab is on the protected origin. Any other result, success or
  // another error, ends the wait, and the assert below decides.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto attached = page_->Call("Target.attachToTarget", R"({"targetId":")" + user + R"(","flatten":true})");
        if (!attached.ok()) return true;
        session = Str(ResultOf(*attached, "sessionId"));
        return !session.empty() || ErrorOf(*attached).find("is on wendle's origin") == std::string::npos;
      },
      "the guard to let the page attach to the tab"));
  ASSERT_FALSE(session.empty()) << page_->frames.back();

  auto history = page_->Call("Page.getNavigationHistory", "{}", session);
  ASSERT_TRUE(history.ok()) << history.error();
  const json::Value* entries = ResultOf(*history, "entries");
  ASSERT_TRUE(entries != nullptr && entries->IsArray()) << page_->frames.back();
  // The history's protected entry and the plain entry the chain started from are both read by
  // their ids.
  std::string protectedEntry, plainEntry;
  for (const json::Value& e : entries->Items()) {
    std::string url = Str(e.Find("url"));
    if (url.find(P()) != std::string::npos) protectedEntry = e.Find("id")->NumberText();
    if (url.find("history.html") != std::string::npos) plainEntry = e.Find("id")->NumberText();
    // The protected entry's path must be redacted away, so hop.html never shows up in a history
    // url.
    EXPECT_EQ(url.find("hop.html"), std::string::npos) << url;
  }
  ASSERT_FALSE(protectedEntry.empty()) << page_->frames.back();
  int before = server_->Count(P(), "/hop.html");
  auto back = page_->Call("Page.navigateToHistoryEntry", R"({"entryId":)" + protectedEntry + "}", session);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_NE(ErrorOf(*back).find("zelk: refused: "), std::string::npos) << page_->frames.back();
  // The count must stay unchanged for 500 ms: a refused history step must not reload the protected
  // page.
  EXPECT_TRUE(testkit::HoldsFor([&] { return server_->Count(P(), "/hop.html") == before; }, 500ms,
                                "the protected page left alone"));
  // Going back to the plain entry must still work, so the guard refuses only the protected entry.
  if (!plainEntry.empty()) {
    auto ok = page_->Call("Page.navigateToHistoryEntry", R"({"entryId":)" + plainEntry + "}", session);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ErrorOf(*ok), "") << page_->frames.back();
  }
  CloseUserTab(user);
}

// A page may not make the browser hand it a file of this computer, nor
// write downloads where it chooses: each such command is refused before the
// browser hears of it, and the file input of an ordinary page stays empty.
TEST_F(RelayGuardChromiumTest, NoLocalFileReachesThePageThroughTheBrowser) {
  // A marker in a local file. Finding it in any frame would mean the file's content reached the
  // page.
  constexpr char kFileSecret[] = "zk-file-4d2b";
  testkit::TempDir dir("zelk-files");
  const std::string secret = dir / "secret.txt";
  std::ofstream(secret) << kFileSecret;
  std::string session = PlainTab();
  ASSERT_FALSE(session.empty());
  Navigate(session, std::string("https://") + kSite + "/upload.html");
  ASSERT_EQ(Evaluate(session, "document.title"), "upload");
  // Without returnByValue the answer is a remote object, and its objectId is what
  // DOM.setFileInputFiles addresses.
  auto input = page_->Call("Runtime.evaluate", R"js({"expression":"document.getElementById('f')"})js", session);
  ASSERT_TRUE(input.ok()) << input.error();
  const json::Value* described = ResultOf(*input, "result");
  const std::string objectId = described != nullptr ? Str(described->Find("objectId")) : "";
  ASSERT_FALSE(objectId.empty()) << page_->frames.back();

  // A JSON array holding the one local path, shared by every command that takes files.
  const std::string list = R"([")" + secret + R"("])";
  const std::string url = "file://" + secret;
  struct Case {
    std::string method, params;
    bool onPage;
  };
  // onPage picks the tab's session. The others are sent at browser level with no session.
  const Case cases[] = {
      {"DOM.setFileInputFiles", R"({"files":)" + list + R"(,"objectId":")" + objectId + R"("})", true},
      {"Input.dispatchDragEvent",
       R"({"type":"drop","x":20,"y":20,"data":{"items":[],"files":)" + list + R"(,"dragOperationsMask":1}})", true},
      {"Page.setInterceptFileChooserDialog", R"({"enabled":true})", true},
      {"Page.handleFileChooser", R"({"action":"accept","files":)" + list + "}", true},
      {"Browser.setDownloadBehavior", R"({"behavior":"allow","downloadPath":")" + dir.path() + R"("})", false},
      {"Page.setDownloadBehavior", R"({"behavior":"allow","downloadPath":")" + dir.path() + R"("})", true},
      {"Network.loadNetworkResource",
       R"({"url":")" + url + R"(","options":{"disableCache":true,"includeCredentials":false}})", true},
      {"Page.navigate", R"({"url":")" + url + R"("})", true},
      {"Target.createTarget", R"({"url":")" + url + R"("})", false},
      {"PWA.install", R"({"manifestId":"https://site.test/app","installUrlOrBundleUrl":")" + url + R"("})", false},
      {"PWA.launchFilesInApp", R"({"manifestId":"https://site.test/app","files":)" + list + "}", false},
  };
  for (const Case& c : cases) {
    auto answer = page_->Call(c.method, c.params, c.onPage ? session : "");
    ASSERT_TRUE(answer.ok()) << c.method << ": " << answer.error();
    // Every case must fail with the same exact refusal text, so a browser-side error cannot pass
    // for the relay's refusal.
    EXPECT_EQ(ErrorOf(*answer),
              "zelk: refused: the browser would read or write a file on this computer that the page names, so zelk "
              "doesn't allow it")
        << c.method;
  }
  EXPECT_EQ(Evaluate(session, "String(document.getElementById('f').files.length) + ' ' + location.href"),
            std::string("0 https://") + kSite + "/upload.html");
  for (const std::string& f : page_->frames) {
    EXPECT_EQ(f.find(kFileSecret), std::string::npos) << f.substr(0, 400);
  }
}

}  // namespace
}  // namespace zelk::caps::cdp
