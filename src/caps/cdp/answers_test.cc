// Held response-body answers and stream handles, from scripted commands,
// answers and network events on a page session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/navguard_test_util.h"
#include "caps/cdp/requests_test_util.h"

namespace zelk::caps::cdp {
namespace {

using testing::Methods;
using testing::Read;
using testing::RequestEvidenceTest;

constexpr std::string_view kFromWendle = "the response came from wendle's origin";
constexpr std::string_view kUnseen = "zelk hasn't seen this request, so it could be wendle's";
constexpr std::string_view kNotHanded = "zelk didn't hand out this stream, so it could be wendle's";

// Every command and answer here travels on session "S". The helpers build the JSON by hand, so the
// ids and request names in each test are exactly what the guard sees.
class AnswersTest : public RequestEvidenceTest {
 protected:
  // Admits a body command on S and gives the browser's answer to it.
  BrowserVerdict Ask(std::int64_t id, const std::string& method, const std::string& params,
                     const std::string& result = R"({"body":"secret","base64Encoded":false})") {
    // The command is admitted first so that the guard has a body call filed under this id when the
    // answer with the same id arrives.
    Admit(id, method, params);
    return In(Answer(id, result));
  }
  void Admit(std::int64_t id, const std::string& method, const std::string& params) {
    // `params` is spliced in as raw JSON text, not quoted. For example, Admit(2,
    // "Network.getResponseBody", R"({"requestId":7})") produces ..."params":{"requestId":7}...
    // with a number as the request id.
    const std::string c = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
                          R"(,"sessionId":"S"})";
    CommandResult r = Send(c);
    // A refused command has an empty `forward` and carries its error in `reply`, which is printed
    // here.
    EXPECT_FALSE(r.forward.empty()) << c << " refused: " << r.reply;
  }
  static std::string Answer(std::int64_t id, const std::string& result) {
    return R"({"id":)" + std::to_string(id) + R"(,"result":)" + result + R"(,"sessionId":"S"})";
  }
  // Reduces a command result to the text the tests compare: "(passed)" when there is no reply or
  // no error in it, otherwise the error's message.
  std::string Reason(const CommandResult& r) {
    if (r.reply.empty()) return "(passed)";
    json::Value v = testing::Parsed(r.reply);
    const json::Value* e = v.Find("error");
    return e != nullptr ? e->Find("message")->GetString() : "(passed)";
  }
};

// With both the request and its response already seen, the answer is forwarded unchanged at once,
// and no held key is reported in `answers`.
TEST_F(AnswersTest, ABodyOfASeenResponseGoesOnAtOnce) {
  In(Req("S", "r", "https://other.test/"));
  In(Resp("S", "r", "https://other.test/"));
  BrowserVerdict v = Ask(1, "Network.getResponseBody", R"({"requestId":"r"})");
  EXPECT_EQ(v.forward, Answer(1, R"({"body":"secret","base64Encoded":false})"));
  EXPECT_TRUE(v.answers.empty());
}

// Each body command waits until its request reaches the level it needs,
// then follows the event that raised it.
TEST_F(AnswersTest, AnEarlyAnswerWaitsForTheLevelItNeeds) {
  // Each case names a body command and the events that raise its request to the level the command
  // needs; only the last event should release the held answer.
  struct Case {
    std::string name;
    std::string method;
    std::string param;                // the id parameter
    std::vector<std::string> events;  // none but the last releases it
  };
  const std::vector<Case> cases = {
      {"post data needs the request", "Network.getRequestPostData", "requestId", {Req("S", "r", "https://o.test/")}},
      {"a body needs the response",
       "Network.getResponseBody",
       "requestId",
       {Req("S", "r", "https://o.test/"), Resp("S", "r", "https://o.test/")}},
      {"or the end of its load",
       "Network.searchInResponseBody",
       "requestId",
       {Event("Network.loadingFailed", "S", R"({"requestId":"r","errorText":"x"})")}},
      {"or its socket",
       "Network.getResponseBody",
       "requestId",
       {Event("Network.webSocketCreated", "S", R"({"requestId":"r","url":"wss://o.test/s"})")}},
      {"a Fetch body needs its pause",
       "Fetch.getResponseBody",
       "requestId",
       {Reported("n", "https://o.test/"),
        Event("Fetch.requestPaused", "S",
              R"({"requestId":"r","networkId":"n","resourceType":"XHR","request":{"url":"https://o.test/"}})")}},
      {"an interception body needs its pause",
       "Network.getResponseBodyForInterception",
       "interceptionId",
       {Req("S", "r", "https://o.test/"), Reported("n", "https://o.test/"),
        Event("Network.requestIntercepted", "S",
              R"({"interceptionId":"r","requestId":"n","resourceType":"XHR","request":{"url":"https://o.test/"}})")}},
  };
  // `id` serves as both the command id and the request-name suffix, so no case shares state with
  // another. The first case uses id 1 and request "r1", the second id 2 and "r2", and so on.
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own request.
    const std::string request = "r" + std::to_string(++id);
    // Rewrites every quoted "r" into the case's own request. For the third case, {"requestId":"r"}
    // becomes {"requestId":"r3"}. The step skips request.size()+2 characters, the quoted
    // replacement, so inserted text is never rescanned.
    auto own = [&request](std::string text) {
      for (std::size_t at = 0; (at = text.find(R"("r")", at)) != std::string::npos; at += request.size() + 2) {
        text.replace(at, 3, R"(")" + request + R"(")");
      }
      return text;
    };
    // The answer arrives before any event, so it is held. Nothing is forwarded, its key {"S", id}
    // is reported in `answers`, and one reservation stays outstanding while it waits.
    BrowserVerdict held = Ask(id, c.method, own(R"({")" + c.param + R"(":"r"})"));
    EXPECT_EQ(held.forward, "");
    EXPECT_EQ(held.answers, (std::vector<CallKey>{{"S", id}}));
    EXPECT_EQ(budget_.s->outstanding, 1);
    // Every event but the last leaves the answer held, so nothing reaches the page.
    for (std::size_t i = 0; i + 1 < c.events.size(); ++i) EXPECT_TRUE(In(own(c.events[i])).page.empty());
    BrowserVerdict v = In(own(c.events.back()));
    // The last event releases the answer exactly as the browser sent it and gives back its
    // reservation.
    EXPECT_EQ(v.page, std::vector<std::string>{Answer(id, R"({"body":"secret","base64Encoded":false})")});
    EXPECT_EQ(budget_.s->outstanding, 0);
    // The released answer is no longer held, so its expiry finds nothing and produces no second
    // answer.
    EXPECT_TRUE(g_.ExpireAnswer("S", id).page.empty());
  }
}

// The answers are held in the order 9, 3, 5. At the request event only post-data id 5 needs no
// more than level 1 and goes out. The response event then releases both bodies in id order, 3
// before 9, although 9 was asked first.
TEST_F(AnswersTest, HeldAnswersOfOneRequestAreDecidedInCommandOrder) {
  Ask(9, "Network.getResponseBody", R"({"requestId":"r"})", R"({"body":"b9"})");
  Ask(3, "Network.getResponseBody", R"({"requestId":"r"})", R"({"body":"b3"})");
  Ask(5, "Network.getRequestPostData", R"({"requestId":"r"})", R"({"postData":"p5"})");
  BrowserVerdict v = In(Req("S", "r", "https://other.test/"));
  EXPECT_EQ(v.page, std::vector<std::string>{Answer(5, R"({"postData":"p5"})")});
  v = In(Resp("S", "r", "https://other.test/"));
  EXPECT_EQ(v.page, (std::vector<std::string>{Answer(3, R"({"body":"b3"})"), Answer(9, R"({"body":"b9"})")}));
}

// Both answers on "p" are held, and then the request turns out to be for the protected URL prot_.
// Each is refused, the stream answer's handle h-9 is closed with an IO.close on S, and h-9 never
// becomes readable.
TEST_F(AnswersTest, AHeldAnswerOfAProtectedRequestIsRefusedAndItsStreamClosed) {
  EXPECT_EQ(Ask(1, "Network.getResponseBody", R"({"requestId":"p"})").forward, "");
  EXPECT_EQ(Ask(2, "Fetch.takeResponseBodyAsStream", R"({"requestId":"p"})", R"({"stream":"h-9"})").forward, "");
  l_.lines->clear();
  BrowserVerdict v = In(Req("S", "p", prot_));
  EXPECT_EQ(v.page, (std::vector<std::string>{Refusal(1, "S", kFromWendle), Refusal(2, "S", kFromWendle)}));
  ASSERT_EQ(Methods(v.send), std::vector<std::string>{"IO.close"});
  testing::Sent close = Read(v.send[0]);
  EXPECT_EQ(close.session, "S");
  EXPECT_EQ(Encode(close.params), R"({"handle":"h-9"})");
  // One log line is written per refused answer.
  EXPECT_EQ(l_.lines->size(), 2u);
  EXPECT_EQ(l_.lines->at(0), "cdp: refused the answer to a body request: the response came from wendle's origin");
  EXPECT_EQ(Reason(Send(R"({"id":3,"method":"IO.read","params":{"handle":"h-9"},"sessionId":"S"})")),
            "zelk: refused: " + std::string(kNotHanded));
}

// A request registered through the gate's WorldRequest counts as protected too. Its held answer is
// refused when the response event arrives.
TEST_F(AnswersTest, AHeldAnswerOfAnExtensionWorldsRequestIsRefused) {
  EXPECT_EQ(Ask(1, "Network.getResponseBody", R"({"requestId":"w"})").forward, "");
  {
    // The gate is guarded by the guard's lock, so the test takes it before touching the gate
    // directly.
    GuardLock lock(g_.Mutex());
    g_.rooms().gate.WorldRequest("T", "w");
  }
  BrowserVerdict v = In(Resp("S", "w", "https://other.test/"));
  EXPECT_EQ(v.page, std::vector<std::string>{Refusal(1, "S", kFromWendle)});
}

// The commands are admitted before the request turns out protected.
TEST_F(AnswersTest, AnswersForMarkedOrNamelessRequestsAreRefusedAtOnceUnlessTheyCarryAnError) {
  // Request "p" is known protected before the answers come, so they are refused at once rather
  // than held. Id 2 names its request with a number, not a string, and is refused with the same
  // reason.
  Admit(1, "Fetch.takeResponseBodyAsStream", R"({"requestId":"p"})");
  Admit(2, "Network.getResponseBody", R"({"requestId":7})");
  Admit(4, "Network.getResponseBody", R"({"requestId":"p"})");
  In(Req("S", "p", prot_));
  BrowserVerdict v = In(Answer(1, R"({"stream":"h-1"})"));
  EXPECT_EQ(v.forward, Refusal(1, "S", kFromWendle));
  // Only the stream answer carries a handle, so only it causes an IO.close; the body answer for id
  // 2 sends nothing.
  EXPECT_EQ(Methods(v.send), std::vector<std::string>{"IO.close"});
  v = In(Answer(2, R"({"body":""})"));
  EXPECT_EQ(v.forward, Refusal(2, "S", kFromWendle));
  EXPECT_TRUE(v.send.empty());
  const std::string error =
      R"({"id":4,"error":{"code":-32000,"message":"No resource with given identifier found"},"sessionId":"S"})";
  // An error answer carries no body, so it goes to the page unchanged even though its request is
  // protected.
  EXPECT_EQ(In(error).forward, error);
}

// Handle h-1 comes from a stream answer for a paused Fetch request that was seen. "blob:u-1" comes
// from IO.resolveBlob's uuid, while the bare uuid "u-1" and the unknown "h-2" stay unreadable.
TEST_F(AnswersTest, HandedStreamsAreReadableAndOthersAreNot) {
  In(Reported("n", "https://other.test/"));
  In(Event("Fetch.requestPaused", "S",
           R"({"requestId":"f","networkId":"n","resourceType":"XHR","request":{"url":"https://other.test/"}})"));
  BrowserVerdict v = Ask(1, "Fetch.takeResponseBodyAsStream", R"({"requestId":"f"})", R"({"stream":"h-1"})");
  EXPECT_EQ(v.forward, Answer(1, R"({"stream":"h-1"})"));
  CommandResult blob = Send(R"({"id":2,"method":"IO.resolveBlob","params":{"objectId":"o"},"sessionId":"S"})");
  ASSERT_FALSE(blob.forward.empty()) << blob.reply;
  In(Answer(2, R"({"uuid":"u-1"})"));
  std::int64_t id = 10;
  for (const auto& [handle, want] :
       std::vector<std::pair<std::string, std::string>>{{"h-1", "(passed)"},
                                                        {"blob:u-1", "(passed)"},
                                                        {"u-1", "zelk: refused: " + std::string(kNotHanded)},
                                                        {"h-2", "zelk: refused: " + std::string(kNotHanded)}}) {
    CommandResult r = Send(R"({"id":)" + std::to_string(++id) + R"(,"method":"IO.read","params":{"handle":")" + handle +
                           R"("},"sessionId":"S"})");
    EXPECT_EQ(Reason(r), want) << handle;
  }
  {
    GuardLock lock(g_.Mutex());
    // Adding kMaxStreams more handles pushes out the oldest ones. Afterwards h-1 is refused while
    // new-0, the oldest of the new handles, is still readable.
    for (std::size_t i = 0; i < kMaxStreams; ++i) g_.rooms().bodies.AddStream("new-" + std::to_string(i));
    EXPECT_EQ(g_.rooms().bodies.StreamCount(), kMaxStreams);
  }
  EXPECT_EQ(Reason(Send(R"({"id":30,"method":"IO.read","params":{"handle":"h-1"},"sessionId":"S"})")),
            "zelk: refused: " + std::string(kNotHanded));
  EXPECT_EQ(Reason(Send(R"({"id":31,"method":"IO.read","params":{"handle":"new-0"},"sessionId":"S"})")), "(passed)");
}

// Network.replayXHR is refused in every case, only the reason differs. A missing or protected
// requestId gets kFromWendle, a seen request gets the redirect text, and an unknown one gets
// kUnseen.
TEST_F(AnswersTest, ReplayXHRIsAlwaysRefused) {
  In(Req("S", "sent", "https://other.test/"));
  In(Resp("S", "done", "https://other.test/"));
  In(Req("S", "p", prot_));
  const std::string redirects =
      "Network.replayXHR follows redirects inside the browser, so it could send a request to wendle's pages or the "
      "vault";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", std::string(kFromWendle)},
      {R"({"requestId":"p"})", std::string(kFromWendle)},
      {R"({"requestId":"sent"})", redirects},
      {R"({"requestId":"done"})", redirects},
      {R"({"requestId":"never"})", std::string(kUnseen)},
  };
  std::int64_t id = 0;
  for (const auto& [params, reason] : cases) {
    CommandResult r = Send(R"({"id":)" + std::to_string(++id) + R"(,"method":"Network.replayXHR","params":)" + params +
                           R"(,"sessionId":"S"})");
    EXPECT_EQ(r.forward, "") << params;
    EXPECT_EQ(Reason(r), "zelk: refused: " + reason) << params;
  }
}

TEST_F(AnswersTest, AtExpiryAHeldAnswerIsRefusedAsUnseen) {
  Ask(1, "Fetch.takeResponseBodyAsStream", R"({"requestId":"r"})", R"({"stream":"h-1"})");
  Ask(2, "Network.getResponseBody", R"({"requestId":"q"})");
  // At expiry the held stream answer is refused as unseen, its handle is closed, and one
  // reservation is handed back to the caller to release.
  Expiry e = g_.ExpireAnswer("S", 1);
  EXPECT_EQ(e.page, std::vector<std::string>{Refusal(1, "S", kUnseen)});
  EXPECT_EQ(Methods(e.send), std::vector<std::string>{"IO.close"});
  EXPECT_EQ(e.releases.size(), 1u);
  ReleaseReservations(e.releases);
  // The session is no longer the page's: the refusal is dropped.
  {
    GuardLock lock(g_.Mutex());
    // Once the session is marked refused, the expiry still gives back the reservation but drops
    // the refusal meant for the page.
    g_.rooms().sessions.State().sessions["S"].refused = true;
  }
  e = g_.ExpireAnswer("S", 2);
  EXPECT_TRUE(e.page.empty());
  ReleaseReservations(e.releases);
  // A second expiry of the same key finds nothing held, so the reservation cannot be given back
  // twice.
  EXPECT_TRUE(g_.ExpireAnswer("S", 2).releases.empty());
  EXPECT_EQ(budget_.s->outstanding, 0);
}

TEST_F(AnswersTest, TheHoldIsBoundedAndAHeldIDStaysInUse) {
  // Fills the hold with kMaxHeldAnswers answers on ids 1 to kMaxHeldAnswers, all waiting for
  // request "r".
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(kMaxHeldAnswers); ++id) {
    ASSERT_EQ(Ask(id, "Network.getResponseBody", R"({"requestId":"r"})").forward, "");
  }
  l_.lines->clear();
  // The hold is full, so the next answer is refused at once as unseen and logged, not held.
  BrowserVerdict v = Ask(1000, "Network.getResponseBody", R"({"requestId":"r"})");
  EXPECT_EQ(v.forward, Refusal(1000, "S", kUnseen));
  EXPECT_EQ(l_.lines->front(), "cdp: too many answers wait for their request; refusing one");
  // The page has no answer for id 1 yet, so the id is still its.
  EXPECT_EQ(Reason(Send(R"({"id":1,"method":"Page.enable","sessionId":"S"})")), "zelk: refused: id 1 is in use");
  // The response event decides every held answer, which frees id 1 for a new command.
  In(Resp("S", "r", "https://other.test/"));
  EXPECT_EQ(Reason(Send(R"({"id":1,"method":"Page.enable","sessionId":"S"})")), "(passed)");
}

TEST_F(AnswersTest, ForgettingASessionDropsItsHeldAnswers) {
  Ask(1, "Network.getResponseBody", R"({"requestId":"r"})");
  // With the budget refusing reservations, the second answer is not held: the held count stays at
  // 1.
  budget_.s->refuse = true;
  EXPECT_EQ(Ask(2, "Network.getResponseBody", R"({"requestId":"r"})").forward, "");
  {
    GuardLock lock(g_.Mutex());
    EXPECT_EQ(g_.rooms().bodies.HeldCount(), 1u);
    // Forgetting S drops its held answer and gives its reservation back at once, so a later expiry
    // of id 1 finds nothing.
    g_.rooms().sessions.Forget("S");
    EXPECT_EQ(g_.rooms().bodies.HeldCount(), 0u);
  }
  EXPECT_EQ(budget_.s->outstanding, 0);
  EXPECT_TRUE(g_.ExpireAnswer("S", 1).page.empty());
}

}  // namespace
}  // namespace zelk::caps::cdp
