// Shared fixtures of the guard's tests: a guard with a scripted browser
// state, and the product's protected names from the built-in catalogue.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "json/parse.h"
#include "catalog/catalog.h"

namespace zelk::caps::cdp::testing {

// The product's web domain, as the catalogue names it.
inline std::string Domain() {
  const auto& c = catalog::Load();
  if (!c.ok() || c->protectedOrigins.domains.empty()) {
    ADD_FAILURE() << "catalogue without a web domain";
    return "invalid.example";
  }
  return c->protectedOrigins.domains[0];
}

// The browser flag that resolves each of `hosts` to the local server on
// `port` and no other name beyond this machine, so a test browser reaches
// nothing else.
inline std::string HostRules(const std::vector<std::string>& hosts, const std::string& port) {
  std::string rules = "--host-resolver-rules=";
  for (const std::string& h : hosts) rules += "MAP " + h + " 127.0.0.1:" + port + ", ";
  return rules + "MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1";
}

// A guard whose log lines are kept.
struct Logged {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<Guard> guard;

  explicit Logged(std::vector<std::string> extra = {}) {
    auto sink = lines;
    guard = std::make_unique<Guard>(protect::MustNew(extra), [sink](const std::string& l) { sink->push_back(l); });
  }
};

// A guard with its log kept, relaying through session "RELAY", that
// observes one plain page "T" (https://other.test/) with a visible session
// "S"; the fixture of tests that judge one page's messages.
class OnePageGuardTest : public ::testing::Test {
 protected:
  void SetUp() override;

  Logged l_;
  Guard& g_ = *l_.guard;
};

inline TargetInfo Info(std::string id, std::string type, std::string url, std::string opener = "") {
  TargetInfo i;
  i.targetId = std::move(id);
  i.type = std::move(type);
  i.url = std::move(url);
  i.openerId = std::move(opener);
  return i;
}

// A visible session on a recorded, observed target.
inline void AddSession(Guard& g, const std::string& session, const std::string& target, const std::string& type,
                       const std::string& parent = "", bool waiting = false) {
  GuardLock lock(g.Mutex());
  g.rooms().sessions.State().sessions[session] = Session{session, target, parent, type, false, waiting};
}

// A ready navigation guard on the target.
inline std::shared_ptr<NavGuard> AddNavGuard(Guard& g, const std::string& target, const std::string& ownSession) {
  GuardLock lock(g.Mutex());
  auto nav = std::make_shared<NavGuard>();
  nav->target = target;
  nav->session = ownSession;
  nav->done = true;
  g.rooms().navs.State().navTargets[target] = nav;
  g.rooms().navs.State().navSessions[ownSession] = nav;
  return nav;
}

// The navigation guard's report of a page session's request, which lets
// the request's pauses on that session through the paused-request gate at
// once; nothing without a navigation guard session or a request id.
inline void ReportRequest(Guard& g, const std::string& session, const std::string& request, const std::string& url) {
  std::string nav;
  {
    GuardLock lock(g.Mutex());
    if (std::shared_ptr<NavGuard> n = g.rooms().navs.OfPageSession(session)) nav = n->session;
  }
  if (nav.empty() || request.empty()) return;
  (void)g.FromBrowser(R"({"method":"Network.requestWillBeSent","sessionId":")" + nav + R"(","params":{"requestId":")" +
                      request + R"(","request":{"url":")" + url + R"("}}})");
}

inline void OnePageGuardTest::SetUp() {
  g_.SetRelaySession("RELAY");
  g_.ObserveAll({Info("T", "page", "https://other.test/")});
  AddSession(g_, "S", "T", "page");
}

inline json::Value Parsed(std::string_view text) {
  auto v = json::ParseValue(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Files an execution context of `target` as the browser announces it on
// `session`; the caller holds the lock.
inline void FileContext(Guard& g, const std::string& target, const std::string& session, std::int64_t id,
                        const std::string& origin, bool isDefault, const std::string& frame,
                        const std::string& unique = "") ZELK_REQUIRES(kGuardLock) {
  (void)g.rooms().worlds.File(
      target, session,
      Parsed(R"({"id":)" + std::to_string(id) + R"(,"origin":")" + origin + R"(","uniqueId":")" + unique +
             R"(","auxData":{"isDefault":)" + (isDefault ? "true" : "false") + R"(,"frameId":")" + frame + R"("}})"));
}

}  // namespace zelk::caps::cdp::testing
