// Shared fixture of the request-evidence tests: a guard over one plain page
// T (page session S, second page session S2 on T2) with a ready navigation
// guard, whose held messages are charged to a counting budget.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"

namespace zelk::caps::cdp::testing {

// A budget that counts what is taken and catches a reservation given back
// twice. `refuse` makes the next reservations fail.
struct Budget {
  struct State {
    std::size_t bytes = 0;
    int outstanding = 0;
    int taken = 0;
    int doubleReleases = 0;
    bool refuse = false;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  Guard::ReserveFn Fn() {
    auto state = s;
    return [state](std::size_t bytes) -> std::optional<Reservation> {
      if (state->refuse) return std::nullopt;
      state->bytes += bytes;
      ++state->outstanding;
      ++state->taken;
      auto once = std::make_shared<bool>(false);
      return Reservation{[state, bytes, once] {
        if (*once) {
          ++state->doubleReleases;
          return;
        }
        *once = true;
        state->bytes -= bytes;
        --state->outstanding;
      }};
    };
  }
};

class RequestEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.SetRelaySession("RELAY");
    g_.ObserveAll({Info("T", "page", "https://other.test/"), Info("T2", "page", "https://other.test/2")});
    AddSession(g_, "S", "T", "page");
    AddSession(g_, "S2", "T2", "page");
    AddNavGuard(g_, "T", "G");
    AddNavGuard(g_, "T2", "G2");
    g_.SetRelay(budget_.Fn(), nullptr);
  }
  void TearDown() override {
    g_.ReleaseAllocations();
    EXPECT_EQ(budget_.s->outstanding, 0);
    EXPECT_EQ(budget_.s->bytes, 0u);
    EXPECT_EQ(budget_.s->doubleReleases, 0);
  }

  // A browser message through the guard; the verdict's reservations are
  // given back as the relay would after writing.
  BrowserVerdict In(const std::string& raw) {
    BrowserVerdict v = g_.FromBrowser(raw);
    ReleaseReservations(v.releases);
    return v;
  }
  CommandResult Send(const std::string& command) { return g_.FromCommand(ParseCommand(command)); }

  static std::string Event(const std::string& method, const std::string& session, const std::string& params) {
    std::string s = R"({"method":")" + method + R"(","params":)" + params;
    if (!session.empty()) s += R"(,"sessionId":")" + session + R"(")";
    return s + "}";
  }
  static std::string Req(const std::string& session, const std::string& id, const std::string& url) {
    return Event("Network.requestWillBeSent", session,
                 R"({"requestId":")" + id + R"(","request":{"url":")" + url + R"(","headers":{}}})");
  }
  // The navigation guard's report of a request of T: it lets the request's
  // pauses on S through at once.
  static std::string Reported(const std::string& id, const std::string& url) { return Req("G", id, url); }
  static std::string Resp(const std::string& session, const std::string& id, const std::string& url) {
    return Event("Network.responseReceived", session,
                 R"({"requestId":")" + id + R"(","response":{"url":")" + url + R"(","headers":{}}})");
  }
  // An extra-info event carrying a credential header.
  static std::string Extra(const std::string& session, const std::string& id, const std::string& tag = "x") {
    return Event("Network.requestWillBeSentExtraInfo", session,
                 R"({"requestId":")" + id + R"(","headers":{"Cookie":"sid=)" + tag + R"(","Accept":"*/*"}})");
  }
  int SeenLocked(const std::string& session, const std::string& id) ZELK_REQUIRES(kGuardLock) {
    return g_.rooms().extras.Level(RequestKey{session, id});
  }

  Logged l_;
  Guard& g_ = *l_.guard;
  Budget budget_;
  const std::string d_ = Domain();
  const std::string prot_ = "https://app." + Domain() + "/login";
};

}  // namespace zelk::caps::cdp::testing
