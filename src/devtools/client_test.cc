/*
 * Tests the DevTools client against a FakeBrowser that records the messages and HTTP requests it
 * gets and answers through handlers set with OnMessage, SetVersion and similar calls. Small
 * blocking helpers run each coroutine to its end with loop::BlockOn, so tests read as
 * straight-line code. The ClientTest cases cover wire form, reply matching, dropped and malformed
 * messages, failure spreading, write bounding, closing and subscription delivery. SessionTest
 * checks the session commands built on Call, DiscoverTest and DialTest cover address resolution,
 * redaction and opening limits, and EventParamsTest checks the two event decoders.
 */
#include "devtools/client.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "devtools/fake_browser_test.h"
#include "gtest/gtest.h"
#include "json/fields.h"
#include "json/parse.h"
#include "loop/loop.h"
#include "loop/wait.h"

namespace zelk::devtools {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;
using testing::IDOf;

// Builds a success reply for id, pasting result in as raw JSON text without checking it, so result
// must already be JSON; reply(3, "{}") gives {"id":3,"result":{}}.
std::string reply(std::int64_t id, const std::string& result) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":" + result + "}";
}

// On text that is not JSON this records a non-fatal test failure naming the text and returns a
// default json::Value, so the caller goes on instead of stopping the test.
json::Value parsed(const std::string& text) {
  auto v = json::ParseValue(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Gives the message's "method" string, or empty when it has none, so fake-browser handlers can
// dispatch on it; text that is not JSON also fails the test through parsed.
std::string methodOf(const std::string& text) {
  json::Value v = parsed(text);
  const json::Value* m = v.Find("method");
  return m ? m->GetString() : "";
}

// Dials with a background context and blocks; on failure it records the error and returns null,
// which is why each test follows it with ASSERT_TRUE(c).
std::shared_ptr<Client> dial(const std::string& address) {
  auto c = loop::BlockOn(Dial(base::Context(), address));
  EXPECT_TRUE(c.ok()) << c.error();
  return c.ok() ? *c : nullptr;
}

// A browser-level call (empty session id) that blocks until it returns; ctx defaults to an empty
// context, and tests pass a timed one to abandon a call.
base::Result<std::string> call(const std::shared_ptr<Client>& c, std::string method, std::string params = {},
                               base::Context ctx = {}) {
  return loop::BlockOn(c->Call(ctx, "", std::move(method), std::move(params)));
}

// Waits with a context that never ends, so it returns only on an event or the subscription's end.
base::Result<Event> next(Subscription& s) { return loop::BlockOn(s.Events(base::Context())); }

// IDs start at 1 and grow by one per call, and fields go out in the order id, method, params,
// sessionId, with params left out when empty and sessionId only on a session call.
TEST(ClientTest, CommandsGoOutInWireFormWithIncreasingIDs) {
  FakeBrowser b;
  b.OnMessage([](FakeBrowser& b, const std::string& t) { b.Send(reply(IDOf(t), "{}")); });
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  ASSERT_TRUE(call(c, "Browser.getVersion").ok());
  ASSERT_TRUE(loop::BlockOn(c->Call(base::Context(), "S1", "Page.navigate", R"({"url":"about:blank"})")).ok());
  auto got = b.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_EQ(got[1], R"({"id":2,"method":"Page.navigate","params":{"url":"about:blank"},"sessionId":"S1"})");
  // Params that are not JSON are refused before anything is sent.
  EXPECT_FALSE(call(c, "X", "{nope").ok());
  EXPECT_EQ(b.Received().size(), 2u);
}

// The fake holds the first command and, once both are in, replies to the second before the first,
// so matching replies by arrival order instead of by id would swap the two results.
TEST(ClientTest, ConcurrentCallsGetTheirOwnRepliesAnsweredInReverse) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  FakeBrowser b;
  std::vector<std::string> held;  // on the server's thread
  b.OnMessage([&held](FakeBrowser& b, const std::string& t) {
    held.push_back(t);
    if (held.size() < 2) return;
    // i runs 1 then 0: Z is answered before A, each result echoing its method.
    for (int i = 1; i >= 0; --i) b.Send(reply(IDOf(held[i]), R"({"m":")" + methodOf(held[i]) + "\"}"));
  });
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  auto both = [](std::shared_ptr<Client> c) -> loop::Task<std::pair<std::string, std::string>> {
    // Awaitable operator&& runs both calls at once and waits for both; since the fake answers only
    // after it holds two commands, both must be in flight together.
    auto [a, z] = co_await (c->Call(base::Context(), "", "A") && c->Call(base::Context(), "", "Z"));
    // Errors become their text so that a failure shows up in the string comparison below.
    co_return std::make_pair(a.ok() ? *a : a.error().Text(), z.ok() ? *z : z.error().Text());
  };
  auto [a, z] = loop::BlockOn(both(c));
  EXPECT_EQ(a, R"({"m":"A"})");
  EXPECT_EQ(z, R"({"m":"Z"})");
}

// Slow gets no reply within 100 ms and is abandoned; when Fast arrives the fake first sends Slow's
// late reply, then Fast's, so the client must drop a reply whose id no longer has a waiter and
// stay healthy.
TEST(ClientTest, LateReplyOfAnAbandonedCallIsDroppedAndTheNextCallWorks) {
  FakeBrowser b;
  std::int64_t slowID = 0;
  b.OnMessage([&slowID](FakeBrowser& b, const std::string& t) {
    if (methodOf(t) == "Slow") {
      slowID = IDOf(t);
      return;
    }
    // slowID is the abandoned call's id, set when Slow arrived.
    b.Send(reply(slowID, R"({"late":true})"));
    b.Send(reply(IDOf(t), R"({"fast":true})"));
  });
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  auto slow = call(c, "Slow", "", ctx);
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded)) << slow.error();
  auto fast = call(c, "Fast");
  ASSERT_TRUE(fast.ok()) << fast.error();
  EXPECT_EQ(*fast, R"({"fast":true})");
  EXPECT_FALSE(c->Err());
}

// The first message has both id and method and must complete the call; only the second, which has
// a method and no id, reaches the subscriber, its params as raw text.
TEST(ClientTest, MessageWithMethodAndIDIsAReplyNotAnEvent) {
  FakeBrowser b;
  b.OnMessage([](FakeBrowser& b, const std::string& t) {
    b.Send(R"({"id":)" + std::to_string(IDOf(t)) + R"(,"method":"Odd.thing","result":{"ok":1}})");
    b.Send(R"({"method":"Real.event","params":{"n":1},"sessionId":"S"})");
  });
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  auto sub = c->Subscribe();
  auto r = call(c, "Go");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"ok":1})");
  auto ev = next(sub);
  ASSERT_TRUE(ev.ok()) << ev.error();
  EXPECT_EQ(ev->Method, "Real.event");
  EXPECT_EQ(ev->SessionID, "S");
  EXPECT_EQ(ev->Params, R"({"n":1})");
}

TEST(ClientTest, ErrorRepliesBecomeProtocolErrors) {
  // Expected text is "cdp: <message> (<code>)", with ": <data>" added only when data is present,
  // as the second case shows.
  struct Case {
    const char* error;
    const char* text;
    std::int64_t code;
  } cases[] = {
      {R"({"code":-32601,"message":"'X.y' wasn't found"})", "cdp: 'X.y' wasn't found (-32601)", -32601},
      {R"({"code":-32000,"message":"No target","data":"id 7"})", "cdp: No target (-32000): id 7", -32000},
  };
  FakeBrowser b;
  // Atomic because the handler runs on the fake's thread while the loop below sets it.
  std::atomic<int> which{0};
  b.OnMessage([&](FakeBrowser& b, const std::string& t) {
    b.Send(R"({"id":)" + std::to_string(IDOf(t)) + R"(,"error":)" + cases[which.load()].error + "}");
  });
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    which = i;
    auto r = call(c, "X.y");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), cases[i].text);
    // base::As recovers the typed devtools::Error detail, so a caller can branch on Code instead
    // of parsing text.
    const Error* e = base::As<Error>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, cases[i].code);
  }
  // Error replies are answers, not connection failures, so the client stays healthy.
  EXPECT_FALSE(c->Err());
}

// Before the real reply the fake sends text that is not JSON, an array, a string id, an error that
// is not an object, a numeric sessionId and a reply to an id never issued; two of these carry the
// call's own id, so they must be dropped rather than complete the call, and none may fail the
// connection.
TEST(ClientTest, MalformedAndUnmatchedMessagesAreDropped) {
  FakeBrowser b;
  b.OnMessage([](FakeBrowser& b, const std::string& t) {
    std::string id = std::to_string(IDOf(t));
    for (std::string junk : {std::string("garbage"), std::string("[1,2]"), std::string(R"({"id":"1"})"),
                             R"({"id":)" + id + R"(,"error":"text"})", R"({"id":)" + id + R"(,"sessionId":5})",
                             std::string(R"({"id":999,"result":{}})")}) {
      b.Send(junk);
    }
    b.Send(reply(IDOf(t), R"({"good":true})"));
  });
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  auto r = call(c, "X");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"good":true})");
}

// A browser passes on text of its pages, which need not be whole UTF-8: such
// a message is read as the JSON reader reads bad bytes, never ending the
// connection. Frames of every length form, split messages with a control
// frame between their parts, and binary messages all pass.
TEST(ClientTest, MessagesThatAreNotUTF8AreReadAndTheConnectionGoesOn) {
  // Takes a frame from TextFrame and replaces its first byte with head; per the websocket standard
  // 0x01 is text without FIN, 0x89 a ping, 0x80 a final continuation and 0x82 a binary frame.
  auto frame = [](unsigned char head, const std::string& payload) {
    std::string f = FakeBrowser::TextFrame(payload);
    f[0] = static_cast<char>(head);
    return f;
  };
  // Two bytes that can never appear in UTF-8 text.
  const std::string bad = "\xff\xfe";
  // Payloads of a few bytes, about 300 and about 70000 span the websocket length forms (up to 125
  // bytes, up to 65535, and longer); the fourth frame is not JSON and the "Sp" and "lit..." parts
  // around the ping join into one message.
  const std::string raw =
      FakeBrowser::TextFrame(R"({"method":"Short","params":{"t":"a)" + bad + R"("}})") +
      FakeBrowser::TextFrame(R"({"method":"Middle","params":{"t":")" + std::string(300, 'm') + bad + R"("}})") +
      FakeBrowser::TextFrame(R"({"method":"Long","params":{"t":")" + std::string(70000, 'l') + bad + R"("}})") +
      FakeBrowser::TextFrame(bad + " not JSON at all") + frame(0x01, R"({"method":"Sp)") + frame(0x89, "ping") +
      frame(0x80, R"(lit","params":{"t":")" + bad + R"("}})") + frame(0x82, R"({"method":"Binary","params":{}})");
  FakeBrowser fb;
  fb.OnMessage([raw](FakeBrowser& b, const std::string& t) {
    // The raw frames go out before the reply on the same connection, so every event is queued by
    // the time the call returns.
    b.SendRaw(raw);
    b.Send(reply(IDOf(t), "{}"));
  });
  auto c = dial(fb.WS());
  ASSERT_TRUE(c);
  auto sub = c->Subscribe();
  auto r = call(c, "Go");
  ASSERT_TRUE(r.ok()) << r.error();
  // Five events: the frame that is not JSON yields none, and the two split parts yield the single
  // Split event.
  for (const char* want : {"Short", "Middle", "Long", "Split", "Binary"}) {
    auto ev = next(sub);
    ASSERT_TRUE(ev.ok()) << want << ": " << ev.error();
    EXPECT_EQ(ev->Method, want);
  }
  EXPECT_FALSE(c->Done().Closed());
  EXPECT_TRUE(call(c, "Again").ok());
}

// Closing handshakes end in time whatever the browser does: one that sent
// its close frame but keeps its connection open, and one that never
// answers the client's close.
TEST(ClientTest, ClosingHandshakesHaveADeadline) {
  // A first call makes sure the browser has taken the connection on.
  auto answer = [](FakeBrowser& b, const std::string& t) { b.Send(reply(IDOf(t), "{}")); };
  {
    FakeBrowser b;
    b.OnMessage(answer);
    auto c = dial(b.WS());
    ASSERT_TRUE(c);
    ASSERT_TRUE(call(c, "First").ok());
    // The client answers the browser's close but the fake keeps its connection open, so only the 2
    // s closing deadline can end it; 20 s just bounds the test.
    b.SendRaw(FakeBrowser::CloseFrame(1000), /*deaf=*/true);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
    ASSERT_TRUE(c->Done().Wait(ctx));
    // The client's error is the read that met the close, with the close status.
    EXPECT_EQ(c->Err().Text(), "cdp: read: websocket: close 1000");
  }
  {
    FakeBrowser b;
    b.OnMessage(answer);
    auto c = dial(b.WS());
    ASSERT_TRUE(c);
    ASSERT_TRUE(call(c, "First").ok());
    // The fake goes deaf without sending anything, so the client's own close is never answered.
    b.SendRaw("", /*deaf=*/true);
    auto closed = std::make_shared<base::Signal>();
    // Close runs in a spawned task whose completion closes the signal, so the wait below sees when
    // Close has ended.
    loop::Spawn([](std::shared_ptr<Client> c) -> loop::Task<void> { (void)co_await c->Close(); }(c),
                [closed](base::Error) { closed->Close(); });
    // Index 0 is the only token, the one Close's completion closes.
    EXPECT_EQ(base::WaitAny({closed->Token()}, std::chrono::steady_clock::now() + 20s), 0);
    // Close fails the client with ErrConnectionClosed first, so that stays the error even though
    // the handshake was cut off by its deadline.
    EXPECT_EQ(c->Err(), ErrConnectionClosed);
  }
}

// Both calls are in flight when the fake drops the connection; each gets the very same read error,
// which is also Err, and a later call fails at once without a write, as the two received messages
// show.
TEST(ClientTest, DroppedConnectionFailsEveryCallWithOneErrorAndLaterCallsAtOnce) {
  FakeBrowser b;
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  // Seeded with an error so that a task that never ran cannot pass as success.
  std::vector<base::Result<std::string>> got(2, base::Error::New("not run"));
  std::latch done(2);
  for (int i = 0; i < 2; ++i) {
    // The completion callback counts down whatever the outcome, so done.wait returns once both
    // calls have ended.
    loop::Spawn(
        [](std::shared_ptr<Client> c, base::Result<std::string>* out) -> loop::Task<void> {
          *out = co_await c->Call(base::Context(), "", "Wait");
        }(c, &got[i]),
        [&done](base::Error) { done.count_down(); });
  }
  // Waiting for both commands makes sure the drop finds both calls already written and waiting.
  ASSERT_TRUE(b.WaitReceived(2));
  b.Drop();
  done.wait();
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(got[0].error(), got[1].error());
  EXPECT_EQ(got[0].error().Text().rfind("cdp: read: ", 0), 0u) << got[0].error();
  EXPECT_TRUE(c->Done().Closed());
  EXPECT_EQ(c->Err(), got[0].error());
  auto later = call(c, "Later");
  EXPECT_EQ(later.error(), got[0].error());
  EXPECT_EQ(b.Received().size(), 2u);
}

// The fake stops reading, so a message of 64 MiB (67108864 bytes of 'a') fills both sockets'
// buffers; the write must give up at its 10 s bound with a timeout error prefixed "cdp: Big: ".
TEST(ClientTest, WriteThatCannotFinishIsBoundedAndFreesTheToken) {
  FakeBrowser b;
  b.StopReading();
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  // Far more than the socket buffers of both ends hold.
  std::string params = R"({"x":")" + std::string(size_t{64} << 20, 'a') + R"("})";
  auto big = call(c, "Big", std::move(params));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text().rfind("cdp: Big: ", 0), 0u) << big.error();
  EXPECT_TRUE(base::IsTimeout(big.error())) << big.error();
  // The half-written message has spoilt the connection: the reader ends the
  // client, and later calls get its error instead of waiting for the token.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  ASSERT_TRUE(c->Done().Wait(ctx));
  EXPECT_EQ(c->Err().Text().rfind("cdp: read: ", 0), 0u) << c->Err();
  EXPECT_EQ(call(c, "Later").error(), c->Err());
}

// The first Close returns no error and sets ErrConnectionClosed; the second reports an error but
// leaves Err as it was, and later calls fail with it at once.
TEST(ClientTest, CloseTwiceKeepsConnectionClosed) {
  FakeBrowser b;
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  EXPECT_FALSE(loop::BlockOn(c->Close()));
  EXPECT_EQ(c->Err(), ErrConnectionClosed);
  EXPECT_TRUE(c->Done().Closed());
  EXPECT_TRUE(loop::BlockOn(c->Close()));
  EXPECT_EQ(c->Err(), ErrConnectionClosed);
  EXPECT_EQ(call(c, "After").error(), ErrConnectionClosed);
  EXPECT_TRUE(b.WaitDisconnected());
  // Nothing reached the fake: the call after Close failed without a write.
  EXPECT_TRUE(b.Received().empty());
}

// Releasing the only reference runs ~Client, which must close the connection though Close was
// never called.
TEST(ClientTest, DroppingTheClientClosesTheConnection) {
  FakeBrowser b;
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  c.reset();
  EXPECT_TRUE(b.WaitDisconnected());
}

// Both subscriptions get the same 500 small events, far under kMaxQueuedBytes; reader drains all
// of them while idle has taken none, so a stalled subscriber neither blocks delivery to others nor
// loses its own backlog, which still starts at event 0.
TEST(ClientTest, SubscriberThatStopsReadingDelaysNobody) {
  constexpr int kEvents = 500;
  FakeBrowser b;
  b.OnMessage([](FakeBrowser& b, const std::string& t) {
    for (int i = 0; i < kEvents; ++i) b.Send(R"({"method":"E","params":{"i":)" + std::to_string(i) + "}}");
    b.Send(reply(IDOf(t), "{}"));
  });
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  auto idle = c->Subscribe();
  auto reader = c->Subscribe();
  ASSERT_TRUE(call(c, "Go").ok());
  for (int i = 0; i < kEvents; ++i) {
    auto ev = next(reader);
    ASSERT_TRUE(ev.ok()) << ev.error();
    ASSERT_EQ(ev->Params, R"({"i":)" + std::to_string(i) + "}");
  }
  auto first = next(idle);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Params, R"({"i":0})");
}

// The fake sends three events and then drops the connection: kept still receives all three and
// then ErrSubscriptionEnded, closed loses them at once, and a subscription made after the failure
// ends at once.
TEST(ClientTest, EventsQueuedBeforeFailureAreDeliveredButCloseDropsThem) {
  FakeBrowser b;
  b.OnMessage([](FakeBrowser& b, const std::string&) {
    for (int i = 0; i < 3; ++i) b.Send(R"({"method":"E","params":{"i":)" + std::to_string(i) + "}}");
    b.Drop();
  });
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  auto kept = c->Subscribe();
  auto closed = c->Subscribe();
  // The drop fails the call; the three events came before it on the same connection, so they are
  // queued by then.
  EXPECT_FALSE(call(c, "Go").ok());
  ASSERT_TRUE(c->Done().Closed());
  closed.Close();
  EXPECT_EQ(next(closed).error(), ErrSubscriptionEnded);
  for (int i = 0; i < 3; ++i) {
    auto ev = next(kept);
    ASSERT_TRUE(ev.ok()) << ev.error();
    EXPECT_EQ(ev->Params, R"({"i":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(next(kept).error(), ErrSubscriptionEnded);
  auto late = c->Subscribe();
  EXPECT_EQ(next(late).error(), ErrSubscriptionEnded);
}

// An Events call that times out takes no event and leaves the subscription usable, so the event
// sent later still arrives.
TEST(ClientTest, WaitingForAnEventEndsWithTheContext) {
  FakeBrowser b;
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  auto sub = c->Subscribe();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  EXPECT_TRUE(base::Is(loop::BlockOn(sub.Events(ctx)).error(), base::ErrDeadlineExceeded));
  b.Send(R"({"method":"After","params":{}})");
  auto ev = next(sub);
  ASSERT_TRUE(ev.ok()) << ev.error();
  EXPECT_EQ(ev->Method, "After");
}

// A browser answering the session commands the client issues itself.
void answerSessions(FakeBrowser& b, const std::string& t) {
  // Dispatches on method and, for Runtime.evaluate, on the expression: "ok" gives a number value,
  // "undefined" a result without value, "described" an exception with a description, and any other
  // expression an exception with text alone.
  json::Value v = parsed(t);
  std::string m = methodOf(t);
  std::int64_t id = IDOf(t);
  std::string expr;
  if (const json::Value* p = v.Find("params")) {
    if (const json::Value* e = p->Find("expression")) expr = e->GetString();
  }
  if (m == "Target.attachToTarget") return b.Send(reply(id, R"({"sessionId":"S1"})"));
  if (m == "Target.getTargets") {
    return b.Send(reply(id, R"({"targetInfos":[{"targetId":"T1","type":"page","title":"t","url":"about:blank",)"
                            R"("attached":true,"browserContextId":"B"}]})"));
  }
  // Any other command gets an empty result.
  if (m != "Runtime.evaluate") return b.Send(reply(id, "{}"));
  if (expr == "ok") return b.Send(reply(id, R"({"result":{"type":"number","value":3,"description":"3"}})"));
  if (expr == "undefined") return b.Send(reply(id, R"({"result":{"type":"undefined"}})"));
  if (expr == "described") {
    return b.Send(reply(id, R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught",)"
                            R"("exception":{"type":"object","description":"Error: boom\n    at x"}}})"));
  }
  b.Send(reply(id, R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught SyntaxError"}})"));
}

// After getTargets, the sent messages show attach with flatten and no session, addBinding with the
// session id, and detach sent to the browser with the session id inside params.
TEST(SessionTest, CommandsCarryTheSessionAndTheirParameters) {
  FakeBrowser b;
  b.OnMessage(answerSessions);
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  auto targets = loop::BlockOn(c->Targets(base::Context()));
  ASSERT_TRUE(targets.ok()) << targets.error();
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].TargetID, "T1");
  EXPECT_TRUE((*targets)[0].Attached);
  auto s = loop::BlockOn(c->Attach(base::Context(), "T1"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->ID, "S1");
  // AddBinding and Detach return a null error on success, hence ASSERT_FALSE.
  ASSERT_FALSE(loop::BlockOn(s->AddBinding(base::Context(), "zelkLinkSend")));
  ASSERT_FALSE(loop::BlockOn(s->Detach(base::Context())));
  auto got = b.Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], R"({"id":2,"method":"Target.attachToTarget","params":{"targetId":"T1","flatten":true}})");
  EXPECT_EQ(got[2], R"({"id":3,"method":"Runtime.addBinding","params":{"name":"zelkLinkSend"},"sessionId":"S1"})");
  EXPECT_EQ(got[3], R"({"id":4,"method":"Target.detachFromTarget","params":{"sessionId":"S1"}})");
}

// Session is built straight from a client and an id; the "described" case has both "Uncaught" text
// and a description and the error takes the description, while the last case has text alone, which
// becomes the message.
TEST(SessionTest, EvaluateGivesTheValueOrTheException) {
  FakeBrowser b;
  b.OnMessage(answerSessions);
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  Session s{c, "S1"};
  struct Case {
    const char* expr;
    std::int64_t contextID;
    const char* value;  // or the error text
    bool exception;
  } cases[] = {
      {"ok", 0, "3", false},
      {"ok", 7, "3", false},
      {"undefined", 0, "", false},
      {"described", 0, "cdp: exception: Error: boom\n    at x", true},
      {"text", 0, "cdp: exception: Uncaught SyntaxError", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expr);
    // before indexes the one message this Evaluate sends, for the checks of its params below.
    size_t before = b.Received().size();
    auto r = loop::BlockOn(s.Evaluate(base::Context(), k.expr, k.contextID, true, true));
    if (k.exception) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), k.value);
      EXPECT_NE(base::As<ExceptionError>(r.error()), nullptr);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, k.value);
    }
    json::Value sent = parsed(b.Received()[before]);
    const json::Value* params = sent.Find("params");
    ASSERT_NE(params, nullptr);
    // contextId is sent only for a nonzero contextID, while awaitPromise and returnByValue are
    // always sent.
    EXPECT_EQ(params->Find("contextId") != nullptr, k.contextID != 0);
    ASSERT_NE(params->Find("awaitPromise"), nullptr);
    ASSERT_NE(params->Find("returnByValue"), nullptr);
    EXPECT_EQ(sent.Find("sessionId")->GetString(), "S1");
  }
}

// The address has the path /json/list and a query; discovery asks for /json/version on the same
// host with no query and no Accept-Encoding, then dials the websocket, two requests in all.
TEST(DiscoverTest, HTTPAddressFetchesTheVersionAtTheSameHostWithoutQuery) {
  FakeBrowser b;
  auto c = dial(b.HTTP() + "/json/list?token=1");
  ASSERT_TRUE(c);
  auto reqs = b.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rfind("GET /json/version HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_EQ(reqs[0].find("Accept-Encoding"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[1].rfind("GET /devtools/browser/b0d1e5 HTTP/1.1\r\n", 0), 0u) << reqs[1];
}

// Spaces around a ws address are trimmed and the address is otherwise kept, query included;
// dialling one makes a single upgrade request with no User-Agent header.
TEST(DiscoverTest, WebSocketAddressIsDialledDirectly) {
  FakeBrowser b;
  auto ws = loop::BlockOn(Discover(base::Context(), "  " + b.WS("/devtools/browser/x?y=1") + " "));
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(*ws, b.WS("/devtools/browser/x?y=1"));
  auto c = dial(b.WS());
  ASSERT_TRUE(c);
  auto reqs = b.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("Upgrade: websocket"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[0].find("User-Agent"), std::string::npos) << reqs[0];
}

TEST(DiscoverTest, FailuresNameTheRedactedEndpoint) {
  FakeBrowser b;
  // Nothing listens on closedPort once the acceptor is gone at the block's end, giving the
  // unreachable case.
  int closedPort;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  // Each failure names the endpoint as its /json/version URL, so the /secret/ path given in the
  // redirect case is not in the message.
  const std::string label = b.HTTP() + "/json/version";
  struct Case {
    const char* name;
    std::string status, body, headers, address;
    std::string wantPrefix;
  } cases[] = {
      {"redirect", "302 Found", "", "Location: /elsewhere\r\n", b.HTTP() + "/secret/",
       "cdp: discover " + label + ": 302 Found"},
      {"not found", "404 Not Found", "", "", b.HTTP(), "cdp: discover " + label + ": 404 Not Found"},
      {"not json", "200 OK", "<html>", "", b.HTTP(), "cdp: discover " + label + ": invalid character '<'"},
      {"no url", "200 OK", R"({"Browser":"x"})", "", b.HTTP(), "cdp: discover " + label + ": no webSocketDebuggerUrl"},
      {"unreachable", "200 OK", "", "", "http://127.0.0.1:" + std::to_string(closedPort) + "/devtools/x",
       "cdp: discover http://127.0.0.1:" + std::to_string(closedPort) + "/json/version: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    b.SetVersion(k.status, k.body, k.headers);
    size_t before = b.Requests().size();
    auto r = loop::BlockOn(Discover(base::Context(), k.address));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(k.wantPrefix, 0), 0u) << r.error();
    if (std::string(k.name) == "redirect") {
      // The redirect is not followed: exactly one request was made.
      EXPECT_EQ(b.Requests().size(), before + 1);
    }
  }
  // Addresses without an http(s) or ws(s) scheme, bare host:port and empty included, fail with
  // ErrEndpointScheme.
  for (const char* bad : {"ftp://127.0.0.1/", "127.0.0.1:9222", "localhost:9222", "", "file:///tmp/x"}) {
    EXPECT_EQ(loop::BlockOn(Discover(base::Context(), bad)).error(), ErrEndpointScheme) << bad;
  }
}

// The version names a websocket on localhost, a different host name from the endpoint's, so Dial
// refuses it; the error leaves the path out and no upgrade request is made.
TEST(DialTest, WebSocketOnAnotherHostThanTheEndpointIsNotDialled) {
  FakeBrowser b;
  b.SetVersion("200 OK", R"({"webSocketDebuggerUrl":"ws://localhost:)" + std::to_string(b.port()) +
                             R"(/devtools/browser/s3cr3t"})");
  auto r = loop::BlockOn(Dial(base::Context(), b.HTTP()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("not on the endpoint's host"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos) << r.error();
  EXPECT_EQ(b.Requests().size(), 1u);
}

// A refused upgrade fails Dial with a "cdp: connect" error that keeps scheme, host and port but
// not the path.
TEST(DialTest, HandshakeFailureIsReportedRedacted) {
  FakeBrowser b;
  b.RefuseUpgrades();
  auto r = loop::BlockOn(Dial(base::Context(), b.WS("/devtools/browser/s3cr3t")));
  ASSERT_FALSE(r.ok());
  std::string want = "cdp: connect ws://127.0.0.1:" + std::to_string(b.port()) + "/\xE2\x80\xA6: ";
  EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << r.error();
  EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos) << r.error();
}

TEST(DialTest, ContextEndsAnOpeningThatHangs) {
  // A listener that never answers: the TCP handshake completes, the
  // websocket handshake never does.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string ws = "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/devtools/browser/x";
  // Only the context bounds this opening, so Dial must return ErrDeadlineExceeded after 200 ms.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  auto r = loop::BlockOn(Dial(ctx, ws));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error();
}

// Payload is kept as the string it is, not decoded; a name that is not a string fails the decode;
// the second decoder reads the record inside "context".
TEST(EventParamsTest, DecodersReadTheRecords) {
  auto b = ParseBindingCalled(R"({"name":"zelkLinkSend","payload":"{\"a\":1}","executionContextId":4})");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->Name, "zelkLinkSend");
  EXPECT_EQ(b->Payload, R"({"a":1})");
  EXPECT_EQ(b->ExecutionContextID, 4);
  EXPECT_FALSE(ParseBindingCalled(R"({"name":1})").ok());

  auto e = ParseExecutionContextCreated(R"({"context":{"id":3,"origin":"https://a.test","name":"","uniqueId":"u-1",)"
                                        R"("auxData":{"isDefault":true,"type":"default","frameId":"F"}}})");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->ID, 3);
  EXPECT_EQ(e->Origin, "https://a.test");
  EXPECT_EQ(e->UniqueID, "u-1");
  EXPECT_TRUE(e->AuxData.IsDefault);
  EXPECT_EQ(e->AuxData.FrameID, "F");
}

}  // namespace
}  // namespace zelk::devtools
