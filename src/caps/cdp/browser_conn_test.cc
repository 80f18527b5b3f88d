// The relay's browser connection and message reader against a stand-in
// browser endpoint on loopback.
#include "caps/cdp/browser_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "devtools/fake_browser_test.h"
#include "loop/loop.h"
#include "testkit/wait.h"

namespace zelk::caps::cdp {
namespace {

using zelk::devtools::testing::FakeBrowser;

// A budget for the reader: refuses once `limit` bytes would be held, and
// counts reservations.
struct TestBudget {
  // Shared through a pointer so that the copies captured by Fn's lambda and the test's own view
  // count the same bytes. It rises by each granted reservation and falls when that reservation is
  // given back.
  std::shared_ptr<std::atomic<std::int64_t>> used = std::make_shared<std::atomic<std::int64_t>>(0);
  // Counts every reservation granted and is never decremented, so a test can tell how many buffers
  // the reader asked for over its life.
  std::shared_ptr<std::atomic<int>> taken = std::make_shared<std::atomic<int>>(0);
  // 2^40 bytes is far beyond any message sent here, so only a test that lowers the limit before
  // calling Fn sees a refusal.
  std::int64_t limit = std::int64_t{1} << 40;

  MessageReader::ReserveFn Fn() {
    // The lambda copies the limit when Fn is called, so a later change to `limit` does not reach a
    // reader already built with it.
    return [used = used, taken = taken, limit = limit](std::size_t n) -> std::optional<Reservation> {
      // A request that would bring the total exactly to the limit is still granted; only going
      // past it refuses.
      if (*used + static_cast<std::int64_t>(n) > limit) return std::nullopt;
      *used += static_cast<std::int64_t>(n);
      ++*taken;
      // The flag makes the release count once: a second run of the callback leaves `used` alone
      // instead of subtracting n again.
      auto once = std::make_shared<std::atomic<bool>>(false);
      return Reservation{[used, n, once] {
        if (!once->exchange(true)) *used -= static_cast<std::int64_t>(n);
      }};
    };
  }
};

browser::Endpoint EndpointOf(const FakeBrowser& b) {
  browser::Endpoint e;
  e.CDP = b.HTTP();
  e.WebSocketURL = b.WS();
  return e;
}

// Dials `e` and reads `n` messages on the connection's strand.
struct Reads {
  // Set when Dial failed; `got`, product and protocol then stay empty.
  base::Error dial;
  std::string product, protocol;
  // One entry per ReadMessage. A failed read ends the loop, so the list can be shorter than n, and
  // its last entry is then the error.
  std::vector<base::Result<MessageReader::Message>> got;
};

// The stand-in drops what is sent before it has filed the connection.
void WhenConnected(FakeBrowser& b) {
  EXPECT_TRUE(testkit::WaitUntil([&] { return b.Connected(); }, "the stand-in to file the connection"));
}

Reads DialAndRead(browser::Endpoint e, MessageReader& reader, int n, const std::function<void()>& afterDial = nullptr) {
  return loop::BlockOn([](browser::Endpoint e, MessageReader* reader, int n,
                          const std::function<void()>* afterDial) -> loop::Task<Reads> {
    Reads out;
    auto d = co_await Dial(base::Context::Background(), reader, e);
    if (!d.ok()) {
      out.dial = d.error();
      co_return out;
    }
    out.product = d->product;
    out.protocol = d->protocolVersion;
    if (*afterDial) (*afterDial)();
    for (int i = 0; i < n; ++i) {
      out.got.push_back(co_await reader->ReadMessage(*d->conn));
      if (!out.got.back().ok()) break;
    }
    // Closes the socket before the task ends. The reader keeps its reservation until the caller
    // releases it.
    d->conn->Abort();
    co_return out;
  }(std::move(e), &reader, n, &afterDial));
}

// The cases straddle both bounds. 4096 fills the starting buffer and 4097 forces one doubling.
// kMaxBrowserMessage is accepted, but one byte more is refused as too big. 0 checks an empty text
// message.
TEST(BrowserConnTest, SizesAroundTheLimit) {
  struct Case {
    std::size_t size;
    bool ok;
  } cases[] = {{0, true}, {4096, true}, {4097, true}, {kMaxBrowserMessage, true}, {kMaxBrowserMessage + 1, false}};
  for (const Case& c : cases) {
    FakeBrowser b;
    TestBudget budget;
    MessageReader reader(budget.Fn());
    auto r = DialAndRead(EndpointOf(b), reader, 1, [&] {
      WhenConnected(b);
      b.Send(std::string(c.size, 'x'));
    });
    ASSERT_FALSE(r.dial) << r.dial;
    ASSERT_EQ(r.got.size(), 1u);
    if (c.ok) {
      ASSERT_TRUE(r.got[0].ok()) << c.size << ": " << r.got[0].error();
      EXPECT_EQ(r.got[0]->data.size(), c.size);
      EXPECT_TRUE(r.got[0]->text);
    } else {
      ASSERT_FALSE(r.got[0].ok());
      EXPECT_TRUE(base::Is(r.got[0].error(), ErrMessageTooBig())) << r.got[0].error();
      EXPECT_EQ(r.got[0].error().Text(), "websocket: message too big");
    }
    // `used` back at zero after Release shows that no growth, not even the one that ended in the
    // too-big error, kept a reservation.
    reader.Release();
    EXPECT_EQ(*budget.used, 0) << c.size;
  }
}

TEST(BrowserConnTest, RefusedGrowthIsTheSharedBudgetError) {
  FakeBrowser b;
  TestBudget budget;
  // Reading 20000 bytes needs the buffer to double 4096, 8192, 16384, 32768. The 16384 step alone
  // already exceeds the limit of 12388, so growth is refused there.
  budget.limit = 4096 + 8192 + 100;  // room for 4 KiB and 8 KiB at once, not 16 KiB
  MessageReader reader(budget.Fn());
  auto r = DialAndRead(EndpointOf(b), reader, 1, [&] {
    WhenConnected(b);
    b.Send(std::string(20000, 'y'));
  });
  ASSERT_FALSE(r.dial) << r.dial;
  ASSERT_EQ(r.got.size(), 1u);
  ASSERT_FALSE(r.got[0].ok());
  EXPECT_TRUE(base::Is(r.got[0].error(), ErrSharedBudget));
  EXPECT_EQ(r.got[0].error().Text(), "ENOBUFS: shared HTTP/CDP allocation limit");
  reader.Release();
  // Zero after Release shows the refused growth left no reservation behind.
  EXPECT_EQ(*budget.used, 0);
}

TEST(BrowserConnTest, MessagesKeepTheirBytesAndSmallBuffersTheirReservation) {
  FakeBrowser b;
  TestBudget budget;
  MessageReader reader(budget.Fn());
  std::string big(10000, 'b');
  auto r = DialAndRead(EndpointOf(b), reader, 4, [&] {
    WhenConnected(b);
    b.Send("one");
    b.Send("two");
    b.Send(big);
    b.Send("four");
  });
  ASSERT_FALSE(r.dial) << r.dial;
  ASSERT_EQ(r.got.size(), 4u);
  for (auto& g : r.got) ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(r.got[0]->data, "one");
  EXPECT_EQ(r.got[1]->data, "two");
  EXPECT_EQ(r.got[2]->data, big);
  EXPECT_EQ(r.got[3]->data, "four");
  // 4 KiB for "one" and "two"; 8 and 16 KiB while reading the big one; a
  // fresh 4 KiB after it.
  EXPECT_EQ(*budget.taken, 4);
  // The big message took its buffer away whole, so the reader now holds only a fresh buffer of the
  // starting size.
  EXPECT_EQ(reader.Capacity(), kReaderStart);
  // `used` counts only that fresh buffer although r.got still holds the big message's bytes: the
  // reservation does not travel with a message handed out.
  EXPECT_EQ(*budget.used, static_cast<std::int64_t>(kReaderStart));
  reader.Release();
  EXPECT_EQ(*budget.used, 0);
}

TEST(BrowserConnTest, WebSocketOnlyAsksTheBrowserAndSkipsEarlierMessages) {
  FakeBrowser b;
  // The handler answers only the command carrying kGetVersionID. It first sends an event and a
  // text that is not JSON, so GetVersion has to skip both before it reaches the answer.
  b.OnMessage([](FakeBrowser& fb, const std::string& text) {
    if (zelk::devtools::testing::IDOf(text) != kGetVersionID) return;
    fb.Send(R"({"method":"Target.targetCreated","params":{}})");
    fb.Send("not json");
    fb.Send(R"({"id":1073741824,"result":{"product":"Fake/2","protocolVersion":"1.3"}})");
  });
  browser::Endpoint e;
  e.WebSocketURL = b.WS();
  e.WSOnly = true;
  TestBudget budget;
  MessageReader reader(budget.Fn());
  auto r = DialAndRead(e, reader, 0);
  ASSERT_FALSE(r.dial) << r.dial;
  EXPECT_EQ(r.product, "Fake/2");
  EXPECT_EQ(r.protocol, "1.3");
  // The single request recorded is not the version address, so a websocket-only endpoint was never
  // probed over HTTP.
  EXPECT_TRUE(b.Requests().size() == 1 && b.Requests()[0].find("/json/version") == std::string::npos);
  ASSERT_EQ(b.Received().size(), 1u);
  // The relay wrote exactly one message, the version command with its fixed id.
  EXPECT_EQ(b.Received()[0], R"({"id":1073741824,"method":"Browser.getVersion"})");
}

// Cases: an HTTP error, a redirect that is not followed, a JSON array, truncated JSON, an object
// without the websocket address, and a body past kMaxVersionBody. An empty `want` matches any
// text, so those cases check only the prefix and the redaction.
TEST(BrowserConnTest, VersionProbeFailuresNameTheRedactedAddress) {
  struct Case {
    std::string status, body, headers, want;
  } cases[] = {
      {"404 Not Found", "{}", "", "404 Not Found"},
      {"302 Found", "{}", "Location: http://elsewhere/\r\n", "302 Found"},
      {"200 OK", "[1,2]", "", "not a JSON object"},
      {"200 OK", "{\"Browser\":", "", ""},
      {"200 OK", R"({"Browser":"B"})", "", "no webSocketDebuggerUrl"},
      {"200 OK", std::string(kMaxVersionBody + 10, ' ') + "{}", "", ""},
  };
  for (const Case& c : cases) {
    FakeBrowser b;
    b.SetVersion(c.status, c.body, c.headers);
    browser::Endpoint e;
    // The path added to the base must not show up in any error, which names only host, port and
    // /json/version.
    e.CDP = b.HTTP() + "/secret-path";
    TestBudget budget;
    MessageReader reader(budget.Fn());
    auto r = DialAndRead(e, reader, 0);
    ASSERT_TRUE(r.dial) << c.status << " " << c.body.substr(0, 20);
    std::string text = r.dial.Text();
    EXPECT_TRUE(text.starts_with("http://127.0.0.1:" + std::to_string(b.port()) + "/json/version: ")) << text;
    EXPECT_EQ(text.find("secret-path"), std::string::npos) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // A failed probe never goes on to dial the websocket.
    EXPECT_FALSE(b.Connected());
  }
}

TEST(BrowserConnTest, AWebSocketOnAnotherHostIsNotDialled) {
  FakeBrowser b;
  b.SetVersion("200 OK", R"({"webSocketDebuggerUrl":"ws://127.0.0.2:)" + std::to_string(b.port()) + R"(/x"})");
  TestBudget budget;
  MessageReader reader(budget.Fn());
  auto r = DialAndRead(EndpointOf(b), reader, 0);
  ASSERT_TRUE(r.dial);
  EXPECT_NE(r.dial.Text().find("not on the endpoint's host"), std::string::npos) << r.dial;
  EXPECT_EQ(b.Requests().size(), 1u);
}

TEST(BrowserConnTest, CloseStatusAndOrderedWritesFromManyTasks) {
  FakeBrowser b;
  TestBudget budget;
  MessageReader reader(budget.Fn());
  auto r = loop::BlockOn([](browser::Endpoint e, MessageReader* reader, FakeBrowser* b) -> loop::Task<base::Error> {
    auto d = co_await Dial(base::Context::Background(), reader, e);
    if (!d.ok()) co_return d.error();
    // Writers on other strands; each message arrives whole.
    auto left = std::make_shared<std::atomic<int>>(20);
    auto all = std::make_shared<loop::Waker>();
    for (int i = 0; i < 20; ++i) {
      loop::Spawn(
          [](std::shared_ptr<BrowserConn> c, int i) -> loop::Task<void> {
            (void)co_await c->Write(std::to_string(i) + std::string(100000, 'w'));
          }(d->conn, i),
          [left, all](base::Error) {
            if (--*left == 0) all->Wake();
          });
    }
    (void)co_await all->Wait();
    WhenConnected(*b);
    // All 20 must arrive before the close, so that the close frame follows every write.
    if (!b->WaitReceived(20)) co_return base::Error::New("the writes did not all arrive");
    b->CloseWith(1000);
    // The read must fail with the peer's close, and CloseStatusOf must give back the 1000 sent.
    auto m = co_await reader->ReadMessage(*d->conn);
    if (m.ok()) co_return base::Error::New("read a message after the close");
    if (CloseStatusOf(m.error()) != 1000) co_return base::Wrap(m.error(), "not a close 1000");
    co_return base::Error();
  }(EndpointOf(b), &reader, &b));
  EXPECT_FALSE(r) << r;
  auto got = b.Received();
  ASSERT_EQ(got.size(), 20u);
  // Each message is its index in decimal followed by 100000 'w's. Indices 0 to 9 give 100001 bytes
  // with 'w' as the second character; 10 to 19 give 100002 bytes with a digit there. An
  // interleaved or torn message would break the length.
  for (const auto& m : got) EXPECT_EQ(m.size(), 100000 + (m[1] == 'w' ? 1u : 2u));
}

TEST(BrowserConnTest, AQueuedWriteFailsAtItsDeadlineBehindAStuckOne) {
  FakeBrowser b;
  // The stand-in reads nothing more once it got "block", until released.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto reading = std::make_shared<std::atomic<bool>>(false);
  b.OnMessage([released, reading](FakeBrowser&, const std::string& text) {
    if (text == "block") EXPECT_TRUE(testkit::WaitUntil([&] { return released->load(); }, "the release"));
    *reading = true;
  });
  TestBudget budget;
  MessageReader reader(budget.Fn());
  auto r = loop::BlockOn([](browser::Endpoint e, MessageReader* reader, FakeBrowser* b,
                            std::shared_ptr<std::atomic<bool>> reading) -> loop::Task<base::Error> {
    auto d = co_await Dial(base::Context::Background(), reader, e);
    if (!d.ok()) co_return d.error();
    WhenConnected(*b);
    if (base::Error err = co_await d->conn->Write("block")) co_return err;
    // More than the sockets between us hold: this write does not end while
    // the stand-in reads nothing.
    auto stuck = std::make_shared<loop::Waker>();
    loop::Spawn(
        [](std::shared_ptr<BrowserConn> c) -> loop::Task<void> {
          (void)co_await c->Write(std::string(std::size_t{64} << 20, 'w'));
        }(d->conn),
        [stuck](base::Error) { stuck->Wake(); });
    // "behind" sits queued behind the stuck 64 MiB write. Within 300 ms it must be taken out and
    // fail with the deadline error, not wait for the write in front of it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    base::Error err = co_await d->conn->Write(ctx, "behind");
    bool waitedForTheStuckOne = *reading;
    // Abort fails the stuck write so that its task ends. The test waits for that task before
    // returning, so no writer outlives the test's frame.
    d->conn->Abort();
    (void)co_await stuck->Wait();
    if (!base::Is(err, base::ErrDeadlineExceeded)) co_return base::Error::New("not the deadline: " + err.Text());
    if (waitedForTheStuckOne) co_return base::Error::New("the write waited past its deadline");
    co_return base::Error();
  }(EndpointOf(b), &reader, &b, reading));
  *released = true;
  EXPECT_FALSE(r) << r;
  for (const auto& m : b.Received()) EXPECT_NE(m, "behind") << "a write past its deadline was sent";
}

// A connection to a stand-in that reads nothing more once it got "block",
// until `released`, and the outcomes of the writes queued on it in the order
// they ran ("<name>:<error text>").
struct BlockedBrowser {
  FakeBrowser b;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  TestBudget budget;
  MessageReader reader{budget.Fn()};
  std::shared_ptr<BrowserConn> conn;

  BlockedBrowser() {
    b.OnMessage([r = released](FakeBrowser&, const std::string& text) {
      if (text == "block") EXPECT_TRUE(testkit::WaitUntil([&] { return r->load(); }, "the release"));
    });
  }
  // Dials the stand-in; false when it did not connect.
  bool Dial() {
    // Qualified because this member function hides the free Dial.
    conn = loop::BlockOn([](browser::Endpoint e, MessageReader* reader) -> loop::Task<std::shared_ptr<BrowserConn>> {
      auto d = co_await cdp::Dial(base::Context::Background(), reader, e);
      co_return d.ok() ? d->conn : nullptr;
    }(EndpointOf(b), &reader));
    if (conn) WhenConnected(b);
    return conn != nullptr;
  }
  // A null error has empty text, so a successful write is recorded as "name:" with nothing after
  // the colon.
  std::function<void(const base::Error&)> Hook(std::string name) {
    return [o = outcomes, name = std::move(name)](const base::Error& err) {
      std::lock_guard lock(o->mu);
      o->done.push_back(name + ":" + err.Text());
    };
  }
  std::size_t Count() const {
    std::lock_guard lock(outcomes->mu);
    return outcomes->done.size();
  }
  // Once released: checks that "block", a big message of `bigSize` bytes
  // and "after" were written, in that order, and reported.
  void ExpectAllWrittenInOrder(std::size_t bigSize) {
    // All three outcomes must be in before their order is compared.
    ASSERT_TRUE(testkit::WaitUntil([&] { return Count() == 3; }, "every write's outcome"));
    {
      std::lock_guard lock(outcomes->mu);
      EXPECT_EQ(outcomes->done, (std::vector<std::string>{"block:", "big:", "after:"}));
    }
    ASSERT_TRUE(b.WaitReceived(3));
    auto got = b.Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "block");
    EXPECT_EQ(got[1].size(), bigSize);
    EXPECT_EQ(got[2], "after");
  }

 private:
  // Shared with the hooks, which may outlive the test's frame on the loop.
  struct Outcomes {
    std::mutex mu;
    std::vector<std::string> done;
  };
  std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();
};

TEST(BrowserConnTest, SentMessagesKeepTheirOrderAndAFullBacklogHoldsTheSenderBack) {
  BlockedBrowser s;
  std::string big(std::size_t{16} << 20, 'w');  // more than the sockets between us hold
  ASSERT_TRUE(s.Dial());
  // Send returns before the browser took anything.
  ASSERT_FALSE(s.conn->Send("block", s.Hook("block")));
  ASSERT_FALSE(s.conn->Send(big, s.Hook("big")));
  ASSERT_FALSE(s.conn->Send("after", s.Hook("after")));

  // No room while the big one is stuck: only the stop ends the wait.
  std::stop_source stop;
  // No room for 10 bytes: the big message alone holds 16777216 queued bytes against the
  // 1048576-byte bound, so the wait can end only through the stop.
  auto waiting =
      std::async(std::launch::async, [&] { return loop::BlockOn(s.conn->WaitSendRoom(10, stop.get_token())); });
  // The stop may come before the wait has begun; an already stopped token still ends it with
  // ErrCanceled.
  stop.request_stop();
  base::Error full = waiting.get();
  EXPECT_TRUE(base::Is(full, base::ErrCanceled)) << full;
  EXPECT_LE(s.Count(), 1u) << "a write ended while the browser read nothing";

  *s.released = true;
  // Asking for room for a whole kMaxSendBacklogBytes message fits only when no Send bytes are left
  // (any leftover plus 1048576 exceeds the bound), so this waits for all three writes.
  base::Error room = loop::BlockOn(s.conn->WaitSendRoom(kMaxSendBacklogBytes, {}));
  EXPECT_FALSE(room) << room;
  s.ExpectAllWrittenInOrder(big.size());

  // Once the connection failed, nothing more is queued and a waiting sender
  // learns it.
  s.conn->Abort();
  // Once the connection failed, Send refuses the message and its hook never runs, so the count
  // stays at 3.
  EXPECT_TRUE(s.conn->Send("late", s.Hook("late")));
  // Fails with the connection's error even though the backlog is empty.
  EXPECT_TRUE(loop::BlockOn(s.conn->WaitSendRoom(10, {})));
  EXPECT_EQ(s.Count(), 3u);
}

// What a pump on the connection's strand saw of SendHere.
struct HereSeen {
  base::Error first, queued;
  std::size_t doneAfterFirst = 0;   // outcomes known when the first returned
  std::size_t doneAfterQueued = 0;  // and when the one queued behind the writer returned
};

loop::Task<void> sendHereTwice(std::shared_ptr<BrowserConn> conn, std::function<void(const base::Error&)> first,
                               std::function<void(const base::Error&)> big,
                               std::function<void(const base::Error&)> after, std::function<std::size_t()> doneCount,
                               std::promise<HereSeen>* out) {
  HereSeen seen;
  // The connection is idle, so SendHere writes "block" right here, and its hook has run by the
  // time it returns.
  seen.first = co_await conn->SendHere("block", std::move(first));
  seen.doneAfterFirst = doneCount();
  std::string bigText(std::size_t{16} << 20, 'w');  // more than the sockets between us hold
  EXPECT_FALSE(conn->Send(std::move(bigText), std::move(big)));
  // The writer is busy, so "after" is only queued, and its outcome is not yet in when SendHere
  // returns.
  seen.queued = co_await conn->SendHere("after", std::move(after));
  seen.doneAfterQueued = doneCount();
  // Hands the results to the test thread waiting on the future; that thread keeps the promise
  // alive until then.
  out->set_value(std::move(seen));
}

TEST(BrowserConnTest, SendHereWritesAtOnceWhenIdleAndQueuesBehindABusyWriterInOrder) {
  BlockedBrowser s;
  ASSERT_TRUE(s.Dial());

  std::promise<HereSeen> seenP;
  auto seenF = seenP.get_future();
  std::function<std::size_t()> doneCount = [&s] { return s.Count(); };
  // SendHere must run on the connection's strand, so the pump is spawned there.
  loop::Spawn(s.conn->Strand(),
              sendHereTwice(s.conn, s.Hook("block"), s.Hook("big"), s.Hook("after"), doneCount, &seenP));
  HereSeen seen = seenF.get();
  EXPECT_FALSE(seen.first) << seen.first;
  EXPECT_FALSE(seen.queued) << seen.queued;
  // Written right there: its outcome was in before SendHere returned.
  EXPECT_EQ(seen.doneAfterFirst, 1u);
  // Behind the big one, which the stalled browser holds up: only queued.
  EXPECT_EQ(seen.doneAfterQueued, 1u);

  *s.released = true;
  s.ExpectAllWrittenInOrder(std::size_t{16} << 20);
  // With nothing queued any more the backlog is empty.
  EXPECT_FALSE(loop::BlockOn(s.conn->WaitSendRoom(kMaxSendBacklogBytes, {})));
  s.conn->Abort();
}

TEST(BrowserConnTest, AnAbortWakesAFullBacklogsSenderAndFailsWhatWasQueued) {
  FakeBrowser b;
  b.StopReading();
  TestBudget budget;
  MessageReader reader(budget.Fn());
  std::shared_ptr<BrowserConn> conn =
      loop::BlockOn([](browser::Endpoint e, MessageReader* reader) -> loop::Task<std::shared_ptr<BrowserConn>> {
        auto d = co_await Dial(base::Context::Background(), reader, e);
        co_return d.ok() ? d->conn : nullptr;
      }(EndpointOf(b), &reader));
  ASSERT_TRUE(conn);
  WhenConnected(b);
  auto failed = std::make_shared<std::atomic<int>>(0);
  // Counts only failed outcomes.
  auto hook = [failed](const base::Error& err) {
    if (err) ++*failed;
  };
  ASSERT_FALSE(conn->Send(std::string(std::size_t{16} << 20, 'w'), hook));
  ASSERT_FALSE(conn->Send("queued", hook));
  // Blocks: the 16 MiB queued plus 10 bytes exceed the byte bound.
  auto waiting = std::async(std::launch::async, [&] { return loop::BlockOn(conn->WaitSendRoom(10, {})); });
  // Abort must wake the waiting sender with the connection's error and fail both messages, the one
  // being written and the one queued behind it.
  conn->Abort();
  base::Error err = waiting.get();
  EXPECT_TRUE(err) << "the wait ended without the connection's error";
  // The hooks run on the connection's strand after Abort returns, so the test waits for them.
  EXPECT_TRUE(testkit::WaitUntil([&] { return failed->load() == 2; }, "both queued writes to fail"));
}

}  // namespace
}  // namespace zelk::caps::cdp
