// Request seen levels and held extra-info events, from scripted network
// events on a page session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/requests_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::RequestEvidenceTest;

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class ExtrasTest : public RequestEvidenceTest {};

// An extra arriving after its request's response is already classified as unprotected, so it goes
// on unchanged with no expiry key; nothing is held, so the budget's taken count stays 0.
TEST_F(ExtrasTest, AnExtraAfterItsResponseGoesOnAtOnceStrippedOnlyWhenMarked) {
  In(Req("S", "r1", "https://other.test/a"));
  In(Resp("S", "r1", "https://other.test/a"));
  BrowserVerdict v = In(Extra("S", "r1"));
  EXPECT_EQ(v.forward, Extra("S", "r1"));
  EXPECT_TRUE(v.extra.empty());

  // The request alone only reaches level 1, but a protected URL marks it, so its extra is already
  // ready: the "sid=" cookie is stripped at once while the "Accept" header survives.
  In(Req("S", "p1", prot_));
  v = In(Extra("S", "p1"));
  EXPECT_TRUE(Has(v.forward, "Accept")) << v.forward;
  EXPECT_FALSE(Has(v.forward, "sid=")) << v.forward;
  EXPECT_EQ(budget_.s->taken, 0);
}

// An early extra waits past the request (level 1) and follows whichever
// event classifies the request, behind that event.
TEST_F(ExtrasTest, AnEarlyExtraFollowsTheEventThatClassifiesItsRequest) {
  // Each pass uses a fresh id per classifying event, so the three passes never share a key; only
  // the S2 extra of each pass stays held afterwards.
  for (const std::string method : {"Network.responseReceived", "Network.loadingFinished", "Network.loadingFailed"}) {
    SCOPED_TRACE(method);
    // The baseline is read per pass because each earlier pass leaves one S2 extra holding a
    // reservation.
    const int before = budget_.s->outstanding;
    const std::string id = "r-" + method;
    // An unseen request's extra is held: nothing is forwarded, and the verdict names the key once
    // so the relay can schedule its expiry.
    BrowserVerdict held = In(Extra("S", id, "1"));
    EXPECT_EQ(held.forward, "");
    EXPECT_EQ(held.extra, (std::vector<RequestKey>{{"S", id}}));
    // A second extra for a key already held adds no second expiry key, but it still reserves its
    // own bytes, hence before + 2.
    BrowserVerdict second = In(Extra("S", id, "2"));
    EXPECT_TRUE(second.extra.empty()) << "one expiry per key";
    EXPECT_EQ(budget_.s->outstanding, before + 2);

    // The request only raises the level to 1, which is not classified, so both held extras stay
    // held.
    BrowserVerdict request = In(Req("S", id, "https://other.test/x"));
    EXPECT_TRUE(request.page.empty());
    const std::string end = method == "Network.responseReceived"
                                ? Resp("S", id, "https://other.test/x")
                                : Event(method, "S", R"({"requestId":")" + id + R"(","timestamp":1})");
    // The classifying event is forwarded first and the held extras go to the page behind it in
    // arrival order ("1" then "2"); both reservations are given back, returning outstanding to the
    // baseline.
    BrowserVerdict v = In(end);
    EXPECT_EQ(v.forward, end);
    EXPECT_EQ(v.page, (std::vector<std::string>{Extra("S", id, "1"), Extra("S", id, "2")}));
    EXPECT_EQ(budget_.s->outstanding, before);
    // The same id on another session is another request.
    EXPECT_EQ(In(Extra("S2", id)).forward, "");
  }
  GuardLock lock(g_.Mutex());
  // One S2 extra per pass of the three-method loop is still held.
  EXPECT_EQ(g_.rooms().extras.HeldCount(), 3u);
}

TEST_F(ExtrasTest, AProtectedRequestReleasesItsExtrasStrippedAndStripsLaterOnes) {
  // Held before the request exists; the protected request both classifies it and releases it
  // stripped into the page list.
  In(Extra("S", "p", "1"));
  BrowserVerdict v = In(Req("S", "p", prot_));
  ASSERT_EQ(v.page.size(), 1u);
  EXPECT_TRUE(Has(v.page[0], "Accept"));
  EXPECT_FALSE(Has(v.page[0], "sid=")) << v.page[0];
  // Once marked, a later extra for the same request is filtered on arrival instead of held.
  v = In(Extra("S", "p", "2"));
  EXPECT_FALSE(v.forward.empty());
  EXPECT_FALSE(Has(v.forward, "sid=")) << v.forward;
}

// A request an extension world made is kept from the page like a
// protected one, whatever its URL.
TEST_F(ExtrasTest, ExtrasOfAnExtensionWorldsRequestAreStripped) {
  // Held first, so the extension world's mark arrives while the extra still waits.
  EXPECT_EQ(In(Extra("S", "w", "1")).forward, "");
  {
    GuardLock lock(g_.Mutex());
    // Recording the request as an extension world's makes it count as marked even though its URL
    // is ordinary.
    g_.rooms().gate.WorldRequest("T", "w");
  }
  BrowserVerdict v = In(Req("S", "w", "https://other.test/"));
  ASSERT_EQ(v.page.size(), 1u);
  EXPECT_FALSE(Has(v.page[0], "sid=")) << v.page[0];
  v = In(Extra("S", "w", "2"));
  EXPECT_FALSE(Has(v.forward, "sid=")) << v.forward;
}

// Two held extras for one key: a request extra and a response extra carrying Set-Cookie and
// blockedCookies, both to be removed at expiry while "X" stays.
TEST_F(ExtrasTest, AtExpiryEveryHeldExtraGoesStrippedInOrderWithOneLine) {
  In(Extra("S", "r", "1"));
  In(Event("Network.responseReceivedExtraInfo", "S",
           R"({"requestId":"r","headers":{"Set-Cookie":"a=1","X":"y"},"blockedCookies":[]})"));
  // Cleared so the check below sees only the expiry's log, which is one line for the whole key,
  // not one per event.
  l_.lines->clear();
  Expiry e = g_.ExpireExtras("S", "r");
  ASSERT_EQ(e.page.size(), 2u);
  EXPECT_TRUE(Has(e.page[0], "requestWillBeSentExtraInfo"));
  EXPECT_FALSE(Has(e.page[0], "sid=")) << e.page[0];
  EXPECT_TRUE(Has(e.page[1], R"("X":"y")"));
  EXPECT_FALSE(Has(e.page[1], "Set-Cookie")) << e.page[1];
  EXPECT_FALSE(Has(e.page[1], "blockedCookies")) << e.page[1];
  EXPECT_EQ(*l_.lines, std::vector<std::string>{"cdp: a network extra-info event never met its request; stripped it"});
  // One release per held event, handed back by the test as the relay would.
  EXPECT_EQ(e.releases.size(), 2u);
  ReleaseReservations(e.releases);
  // A second expiry for the key finds nothing.
  EXPECT_TRUE(g_.ExpireExtras("S", "r").page.empty());
  GuardLock lock(g_.Mutex());
  EXPECT_EQ(g_.rooms().extras.HeldCount(), 0u);
}

// Marking S refused means the session is no longer the page's, so expiry drops its extra without a
// log line but still returns the reservation.
TEST_F(ExtrasTest, ExpiryOnASessionThePageLostDropsSilently) {
  In(Extra("S", "r"));
  {
    GuardLock lock(g_.Mutex());
    g_.rooms().sessions.State().sessions["S"].refused = true;
  }
  l_.lines->clear();
  Expiry e = g_.ExpireExtras("S", "r");
  EXPECT_TRUE(e.page.empty());
  EXPECT_TRUE(l_.lines->empty());
  EXPECT_EQ(e.releases.size(), 1u);
  ReleaseReservations(e.releases);
}

// Filling the hold to kMaxHeldExtras with distinct keys; each takes one reservation.
TEST_F(ExtrasTest, AFullHoldStripsTheNextExtraAtOnce) {
  for (std::size_t i = 0; i < kMaxHeldExtras; ++i) {
    ASSERT_EQ(In(Extra("S", "r" + std::to_string(i))).forward, "");
  }
  l_.lines->clear();
  // With the hold full, the next extra is stripped and forwarded at once, logged, and given no
  // expiry key; it reserves nothing, so outstanding stays at kMaxHeldExtras.
  BrowserVerdict v = In(Extra("S", "one-more"));
  EXPECT_FALSE(v.forward.empty());
  EXPECT_FALSE(Has(v.forward, "sid=")) << v.forward;
  EXPECT_TRUE(v.extra.empty());
  EXPECT_EQ(*l_.lines,
            std::vector<std::string>{"cdp: too many network extra-info events wait for their request; stripping one"});
  EXPECT_EQ(budget_.s->outstanding, static_cast<int>(kMaxHeldExtras));
}

// Three S extras (two under r), one S2 extra, and a level for S/seen; forgetting S must drop all
// of S's and keep S2's.
TEST_F(ExtrasTest, ForgettingASessionDropsItsExtrasAndGivesBackTheirBudgetOnce) {
  In(Extra("S", "r", "1"));
  In(Extra("S", "r", "2"));
  In(Extra("S", "q"));
  In(Extra("S2", "r"));
  In(Req("S", "seen", "https://other.test/"));
  {
    GuardLock lock(g_.Mutex());
    g_.rooms().sessions.Forget("S");
    EXPECT_EQ(g_.rooms().extras.HeldCount(), 1u);
    EXPECT_EQ(SeenLocked("S", "seen"), 0);
  }
  // Only S2's reservation remains, so S's three were given back at forgetting; the later expiry of
  // S/r finds nothing and gives nothing back twice.
  EXPECT_EQ(budget_.s->outstanding, 1);
  EXPECT_TRUE(g_.ExpireExtras("S", "r").page.empty());
  Expiry e = g_.ExpireExtras("S2", "r");
  EXPECT_EQ(e.page.size(), 1u);
  ReleaseReservations(e.releases);
}

// The response comes before the request, so the level is 2 first and the later level-1 request
// must not lower it.
TEST_F(ExtrasTest, LevelsOnlyRiseAndTheOldestKeyIsForgottenPastTheBound) {
  In(Resp("S", "r", "https://other.test/"));
  In(Req("S", "r", "https://other.test/"));
  {
    GuardLock lock(g_.Mutex());
    EXPECT_EQ(SeenLocked("S", "r"), 2);
    // Adds kMaxSeen - 1 further keys, bringing the count to exactly kMaxSeen, with S/r the oldest
    // in storage order.
    for (std::size_t i = 1; i < kMaxSeen; ++i) g_.rooms().extras.Settle("S", "k" + std::to_string(i), 1);
    EXPECT_EQ(SeenLocked("S", "r"), 2);
    g_.rooms().extras.Settle("S", "r", 2);  // raising nothing adds no second entry
    // One key past the bound evicts the oldest stored key, S/r, even though it was settled again
    // just above; k1 is now the oldest.
    g_.rooms().extras.Settle("S", "last", 1);
    EXPECT_EQ(SeenLocked("S", "r"), 0);
    EXPECT_EQ(SeenLocked("S", "k1"), 1);
    EXPECT_EQ(g_.rooms().extras.LevelCount(), kMaxSeen);
  }
  // An unseen request's extra is held again.
  EXPECT_EQ(In(Extra("S", "r")).forward, "");
}

// Paused requests settle under the id they pause with, which is what the
// interception and Fetch body commands name.
TEST_F(ExtrasTest, APauseSettlesUnderItsPausedID) {
  // Reported seeds the network ids n1 and n2; the pauses below must settle under their own paused
  // ids, not under these.
  In(Reported("n1", "https://other.test/"));
  In(Reported("n2", "https://other.test/"));
  In(Event(
      "Fetch.requestPaused", "S",
      R"({"requestId":"interception-job-1","networkId":"n1","resourceType":"XHR","request":{"url":"https://other.test/"}})"));
  In(Event(
      "Network.requestIntercepted", "S",
      R"({"interceptionId":"i-2","requestId":"n2","resourceType":"XHR","request":{"url":"https://other.test/"}})"));
  GuardLock lock(g_.Mutex());
  // Fetch.requestPaused settles under its requestId; Network.requestIntercepted settles under
  // interceptionId, leaving its requestId unseen.
  EXPECT_EQ(SeenLocked("S", "interception-job-1"), 2);
  EXPECT_EQ(SeenLocked("S", "n1"), 0);
  EXPECT_EQ(SeenLocked("S", "i-2"), 2);
  EXPECT_EQ(SeenLocked("S", "n2"), 0);
  EXPECT_EQ(PausedIDOf(
                Message{.method = "Network.requestIntercepted", .params = R"({"interceptionId":"i","requestId":"n"})"}),
            "i");
  // RequestIDOf gives "" for a numeric requestId and for params that are not an object.
  EXPECT_EQ(RequestIDOf(Message{.params = R"({"requestId":7})"}), "");
  EXPECT_EQ(RequestIDOf(Message{.params = "[1]"}), "");
}

TEST_F(ExtrasTest, ExtrasWithoutARequestIDOrBudgetAreNeverHeld) {
  // Without a requestId there is nothing to wait for, so the extra is filtered now: the Cookie
  // header is removed and B kept.
  BrowserVerdict v = In(Event("Network.requestWillBeSentExtraInfo", "S", R"({"headers":{"Cookie":"a","B":"c"}})"));
  EXPECT_EQ(v.forward,
            R"({"method":"Network.requestWillBeSentExtraInfo","sessionId":"S","params":{"headers":{"B":"c"}}})");
  // When the budget refuses, the extra is dropped: nothing is forwarded, held or scheduled for
  // expiry.
  budget_.s->refuse = true;
  v = In(Extra("S", "r"));
  EXPECT_EQ(v.forward, "");
  EXPECT_TRUE(v.extra.empty());
  GuardLock lock(g_.Mutex());
  EXPECT_EQ(g_.rooms().extras.HeldCount(), 0u);
}

TEST_F(ExtrasTest, TheRelaysEndGivesBackEveryHeldExtra) {
  In(Extra("S", "r"));
  In(Extra("S2", "q"));
  // The relay's end gives back every held extra's reservation over all sessions and empties the
  // hold.
  g_.ReleaseAllocations();
  EXPECT_EQ(budget_.s->outstanding, 0);
  GuardLock lock(g_.Mutex());
  EXPECT_EQ(g_.rooms().extras.HeldCount(), 0u);
  EXPECT_EQ(g_.rooms().extras.HeldCount(), 0u);
}

}  // namespace
}  // namespace zelk::caps::cdp
