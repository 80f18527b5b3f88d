/*
 * Tests the curl Driver against a local one-thread HTTP/1.1 server that runs on its own Boost.Asio
 * io_context. Each test builds an Easy handle and registers write, header, read, turn or done
 * callbacks. It then awaits Driver::Perform on the default loop and checks the body, the curl code
 * of the error and Driver::Running afterwards. The fixture makes a fresh Server and a Driver on
 * the default loop's executor for every test, and fetch is the shared helper that collects body
 * and head. The tests cover many transfers at once, pausing and resuming from another thread,
 * ending by context or by task, time-outs, the transfer limit, the done hook and tasks spawned
 * from callbacks.
 */
#include "curl/driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "gtest/gtest.h"
#include "loop/cloexec.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "testkit/inheritable.h"
#include "testkit/wait.h"

namespace zelk::curl {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// 4 << 20 is 4,194,304 bytes. That is large enough that one transfer spans many write callbacks
// and many driver turns.
constexpr size_t kBigSize = 4 << 20;

// Bytes cycle through 0..250. Because 251 divides no power of two, a dropped or repeated chunk
// shifts the pattern instead of reproducing it. For example, losing a 16384-byte chunk shifts
// every later byte by 16384 mod 251 = 69.
std::string bigBody() {
  std::string s(kBigSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// A plain HTTP/1.1 server on 127.0.0.1 with one thread, answering by path:
// /hello a short body, /big 4 MiB, /stall a head and the first kilobyte of a
// long body and then nothing, /silent nothing at all.
class Server {
 public:
  // Binding port 0 lets the system pick a free port, which URL reads back from the acceptor. The
  // accept coroutine is queued before the thread starts io_.run(), so it is the first work that
  // thread runs.
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    loop::CloseOnExec(acceptor_);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even while coroutines are still suspended on sockets. The join must
  // finish before the members are destroyed, because the thread uses io_ and acceptor_.
  ~Server() {
    io_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  // Accepts until the first accept error, and gives each connection its own coroutine on the same
  // single thread.
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      loop::CloseOnExec(sock);  // only the client's count
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  // Serves requests one after another on one connection. It reads up to the blank line that ends
  // the head and takes the path from between the first two spaces. For "GET /hello HTTP/1.1", sp
  // is 3, the next space is at 10, and substr(4, 6) is "/hello".
  static asio::awaitable<void> serve(tcp::socket sock) {
    boost::system::error_code ec;
    for (;;) {
      std::string req;
      // async_read_until may read past the blank line into req. The /upload branch counts those
      // extra bytes as the start of the body.
      co_await asio::async_read_until(sock, asio::dynamic_buffer(req), "\r\n\r\n",
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      size_t sp = req.find(' ');
      std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string out;
      if (path == "/upload") {
        // Answers with the body's length and byte sum.
        size_t at = req.find("\r\n\r\n") + 4;
        size_t cl = req.find("Content-Length: ");
        // The offset 16 is the length of "Content-Length: ", and stoul stops at the "\r" that ends
        // the value. Without the header, want is 0 and only the bytes already read are summed.
        size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
        std::string body = req.substr(at);
        // Reads only the part of the body that the head read did not already bring. With want
        // 1048576 and have 3000, it reads 1045576 bytes into body starting at offset 3000.
        if (body.size() < want) {
          body.resize(want);
          size_t have = req.size() - at;
          co_await asio::async_read(sock, asio::buffer(body.data() + have, want - have),
                                    asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        // The byte sum wraps modulo 2^32. The upload test sums the same way into a uint32_t, so
        // the two agree even past the wrap.
        uint32_t sum = 0;
        for (unsigned char ch : body) sum += ch;
        std::string answer = std::to_string(body.size()) + ":" + std::to_string(sum);
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
      } else if (path == "/hello") {
        out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
      } else if (path == "/big") {
        // Builds a fresh 4 MiB body for every /big request.
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigSize) + "\r\n\r\n" + bigBody();
      } else if (path == "/stall") {
        // Promises 1,000,000 bytes but sends only 1024, so the client keeps waiting for the rest.
        out = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1024, 'x');
      } else if (path != "/silent") {
        out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      if (!out.empty())
        co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      // When nothing was written, ec still holds the successful read's result, so the loop goes
      // on.
      if (ec) co_return;
      // Returns only once the client closes or sends anything, and the socket closes with the
      // coroutine.
      if (path == "/stall" || path == "/silent") {
        // Hold the connection until the client goes away.
        char b;
        co_await sock.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The outcome of one fetch: Perform's error, the bytes from the write callback and the raw header
// lines from the header callback.
struct Got {
  base::Error err;
  std::string body;
  std::string head;
};

// Fetches `url` on `d`, collecting the body and the head.
loop::Task<Got> fetch(Driver& d, base::Context ctx, std::string url) {
  Easy easy;
  Got got;
  if (auto err = easy.Set(CURLOPT_URL, url.c_str())) co_return Got{err};
  easy.OnWrite([&got](std::string_view p) {
    got.body.append(p);
    return Take::kAll;
  });
  easy.OnHeader([&got](std::string_view l) {
    got.head.append(l);
    return true;
  });
  got.err = co_await d.Perform(ctx, easy);
  co_return got;
}

// server_ is declared before driver_, so it is built first and destroyed last, outliving every
// transfer the driver holds.
class CurlTest : public ::testing::Test {
 protected:
  Server server_;
  Driver driver_{loop::Default().GetExecutor()};
};

// A child the program starts inherits none of curl's descriptors: its
// connections and its own wake-up sockets are made close-on-exec.
TEST_F(CurlTest, ItsDescriptorsAreCloseOnExec) {
  // The snapshot is taken before the local Driver exists. Any descriptor that this driver or its
  // transfer leaves inheritable therefore appears as a difference in the final comparison, which
  // runs while driver is still alive.
  const auto before = testkit::InheritableDescriptors();
  Driver driver{loop::Default().GetExecutor()};
  // The connection stays in the driver's cache after the transfer.
  Got got = loop::BlockOn(fetch(driver, base::Context(), server_.URL("/hello")));
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(testkit::InheritableDescriptors(), before);
}

TEST_F(CurlTest, ManyConcurrentTransfersEachGetTheirOwnBody) {
  // Of the 120 transfers, every tenth one (12 in all) fetches /big and the other 108 fetch /hello.
  // All are started before any is awaited.
  constexpr int kN = 120;
  std::vector<Got> got(kN);
  std::latch done(kN);
  for (int i = 0; i < kN; ++i) {
    std::string path = i % 10 == 0 ? "/big" : "/hello";
    loop::Spawn(
        [](Driver* d, std::string url, Got* out) -> loop::Task<void> {
          *out = co_await fetch(*d, base::Context(), url);
        }(&driver_, server_.URL(path), &got[i]),
        [&done](base::Error) { done.count_down(); });
  }
  done.wait();
  const std::string big = bigBody();
  for (int i = 0; i < kN; ++i) {
    ASSERT_FALSE(got[i].err) << i << ": " << got[i].err;
    if (i % 10 == 0) {
      // EXPECT_TRUE on == avoids printing two 4 MiB strings when the check fails. Only the size is
      // printed.
      EXPECT_TRUE(got[i].body == big) << i << ": body of " << got[i].body.size() << " bytes";
    } else {
      EXPECT_EQ(got[i].body, "hello") << i;
      // rfind with position 0 is a starts-with test: the head must begin with the status line.
      EXPECT_EQ(got[i].head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got[i].head;
    }
  }
  EXPECT_EQ(driver_.Running(), 0u);
}

// Credit protocol: with no credit the write callback returns kPause and appends nothing, so the
// driver must offer the same piece again after Resume. A body equal to bigBody proves no piece was
// lost or doubled, and more than 10 pauses proves pausing really happened.
TEST_F(CurlTest, PausedTransferResumesWithoutLosingOrRepeatingData) {
  Easy easy;
  ASSERT_FALSE(easy.Set(CURLOPT_URL, server_.URL("/big").c_str()));
  std::atomic<int> credit{0};
  std::atomic<int> pauses{0};
  std::string body;
  easy.OnWrite([&](std::string_view p) {
    if (credit.load() == 0) {
      pauses++;
      return Take::kPause;
    }
    credit--;
    body.append(p);
    return Take::kAll;
  });
  std::atomic<bool> finished{false};
  // The consumer grants one piece at a time from another thread.
  std::thread consumer([&] {
    // Polls every 200 µs, granting one credit and calling Resume whenever the previous credit has
    // been used. It keeps going until Perform has returned.
    while (!finished.load()) {
      if (credit.load() == 0) {
        credit.store(1);
        easy.Resume();
      }
      std::this_thread::sleep_for(200us);
    }
  });
  base::Error err = loop::BlockOn(driver_.Perform(base::Context(), easy));
  // finished is set only after Perform returns, and the join comes before the checks, so the
  // consumer no longer touches easy or credit when they are read.
  finished = true;
  consumer.join();
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(body == bigBody()) << "got " << body.size() << " bytes";
  EXPECT_GT(pauses.load(), 10);
}

TEST_F(CurlTest, PausedUploadResumesWithoutLosingOrRepeatingData) {
  // The upload is the first 1 MiB of the big body. The read callback hands out at most 7000 bytes
  // per credit, so 1048576 bytes take 149 full pieces and one of 5576.
  const std::string body = bigBody().substr(0, 1 << 20);
  uint32_t sum = 0;
  for (unsigned char ch : body) sum += ch;
  Easy easy;
  ASSERT_FALSE(easy.Set(CURLOPT_URL, server_.URL("/upload").c_str()));
  ASSERT_FALSE(easy.Set(CURLOPT_POST, 1L));
  ASSERT_FALSE(easy.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  // No "Expect: 100-continue" round trip.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  ASSERT_FALSE(easy.Set(CURLOPT_HTTPHEADER, headers));
  std::atomic<int> credit{0};
  std::atomic<int> pauses{0};
  size_t sent = 0;
  easy.OnRead([&](std::span<char> buf) {
    // The end is checked before the credit, so the end is reported even when no credit is left.
    if (sent == body.size()) return curl::Given{curl::Given::kEnd};
    if (credit.load() == 0) {
      pauses++;
      return curl::Given{curl::Given::kPause};
    }
    credit--;
    // n is the smallest of the buffer space curl offers, the bytes still unsent and 7000.
    size_t n = std::min({buf.size(), body.size() - sent, size_t{7000}});
    std::copy_n(body.data() + sent, n, buf.data());
    sent += n;
    return curl::Given{curl::Given::kBytes, n};
  });
  std::string answer;
  easy.OnWrite([&](std::string_view p) {
    answer.append(p);
    return Take::kAll;
  });
  std::atomic<bool> finished{false};
  std::thread producer([&] {
    while (!finished.load()) {
      if (credit.load() == 0) {
        credit.store(1);
        easy.Resume();
      }
      std::this_thread::sleep_for(200us);
    }
  });
  base::Error err = loop::BlockOn(driver_.Perform(base::Context(), easy));
  finished = true;
  producer.join();
  // The header list is freed only after Perform has returned and the producer has stopped, because
  // the handle refers to it for the whole transfer.
  curl_slist_free_all(headers);
  ASSERT_FALSE(err) << err;
  // The server answers "length:sum", so a lost, repeated or reordered upload byte shows up in one
  // of the two numbers.
  EXPECT_EQ(answer, std::to_string(body.size()) + ":" + std::to_string(sum));
  EXPECT_GT(pauses.load(), 10);
}

// /stall sends nothing after its first kilobyte, so only the cancel made in the first write
// callback can end the transfer. The second half reuses the same Easy with a new URL and a new
// write callback, proving the handle is still usable after being taken off.
TEST_F(CurlTest, ContextEndTakesTheTransferOffMidBodyAndTheHandleStaysUsable) {
  Easy easy;
  ASSERT_FALSE(easy.Set(CURLOPT_URL, server_.URL("/stall").c_str()));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<size_t> received{0};
  easy.OnWrite([&, c = &cancel](std::string_view p) {
    received += p.size();
    c->Cancel();
    return Take::kAll;
  });
  base::Error err = loop::BlockOn(driver_.Perform(ctx, easy));
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
  EXPECT_GT(received.load(), 0u);
  EXPECT_EQ(driver_.Running(), 0u);

  std::string body;
  easy.OnWrite([&](std::string_view p) {
    body.append(p);
    return Take::kAll;
  });
  ASSERT_FALSE(easy.Set(CURLOPT_URL, server_.URL("/hello").c_str()));
  err = loop::BlockOn(driver_.Perform(base::Context(), easy));
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(body, "hello");
}

TEST_F(CurlTest, CancelledTaskTakesTheTransferOffBeforeReturning) {
  using asio::experimental::awaitable_operators::operator||;
  Easy easy;
  ASSERT_FALSE(easy.Set(CURLOPT_URL, server_.URL("/silent").c_str()));
  auto both = [](Driver* d, Easy* e) -> loop::Task<int> {
    // /silent never answers, so the 100 ms sleep wins and the result index is 1. The || operator
    // cancels the Perform branch, and Running being 0 right after shows the transfer was removed
    // before that branch finished.
    auto r = co_await (d->Perform(base::Context(), *e) || loop::Sleep(100ms));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(loop::BlockOn(both(&driver_, &easy)), 1);
  EXPECT_EQ(driver_.Running(), 0u);
}

// A silent server reached by two routes. A context deadline must read as a time-out but carry the
// curl code CURLE_OK, because curl itself reported nothing. CURLOPT_TIMEOUT_MS must carry
// CURLE_OPERATION_TIMEDOUT.
TEST_F(CurlTest, ServerThatNeverAnswers) {
  struct Case {
    const char* name;
    bool contextDeadline;
  } cases[] = {{"context deadline", true}, {"curl time-out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Easy easy;
    ASSERT_FALSE(easy.Set(CURLOPT_URL, server_.URL("/silent").c_str()));
    base::Context ctx;
    base::Canceler cancel;
    if (c.contextDeadline) {
      std::tie(ctx, cancel) = base::WithTimeout(base::Context(), 200ms);
    } else {
      ASSERT_FALSE(easy.Set(CURLOPT_TIMEOUT_MS, 200L));
    }
    base::Error err = loop::BlockOn(driver_.Perform(ctx, easy));
    EXPECT_TRUE(base::IsTimeout(err)) << err;
    EXPECT_EQ(CodeOf(err), c.contextDeadline ? CURLE_OK : CURLE_OPERATION_TIMEDOUT);
  }
  EXPECT_EQ(driver_.Running(), 0u);
}

TEST_F(CurlTest, FailuresAreErrorsWithTheCurlCode) {
  // A port nothing listens on: bind one and close it again.
  int closedPort;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port is read while the acceptor holds it, and the acceptor closes when the block ends. A
    // connect to that port is then expected to be refused.
    closedPort = a.local_endpoint().port();
  }
  Got refused = loop::BlockOn(fetch(driver_, base::Context(), "http://127.0.0.1:" + std::to_string(closedPort) + "/"));
  EXPECT_EQ(CodeOf(refused.err), CURLE_COULDNT_CONNECT) << refused.err;
  // The error text must name the host that refused.
  EXPECT_NE(refused.err.Text().find("127.0.0.1"), std::string::npos) << refused.err;

  Easy easy;
  ASSERT_FALSE(easy.Set(CURLOPT_URL, server_.URL("/big").c_str()));
  // Aborting in the write callback and returning false from the header callback must both surface
  // as CURLE_WRITE_ERROR.
  easy.OnWrite([](std::string_view) { return Take::kAbort; });
  base::Error err = loop::BlockOn(driver_.Perform(base::Context(), easy));
  EXPECT_EQ(CodeOf(err), CURLE_WRITE_ERROR) << err;

  Easy headless;
  ASSERT_FALSE(headless.Set(CURLOPT_URL, server_.URL("/hello").c_str()));
  headless.OnHeader([](std::string_view) { return false; });
  err = loop::BlockOn(driver_.Perform(base::Context(), headless));
  EXPECT_EQ(CodeOf(err), CURLE_WRITE_ERROR) << err;
}

TEST_F(CurlTest, FullDriverRefusesFurtherTransfers) {
  // With a limit of 2, the two /silent transfers fill the driver. WaitUntil polls until both are
  // counted, so the third fetch meets a full driver. The third must fail at once with
  // ErrTooManyTransfers instead of waiting for a slot.
  Driver small(loop::Default().GetExecutor(), Driver::Limits{.maxTransfers = 2});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::latch done(2);
  std::vector<base::Error> errs(2);
  std::vector<Easy> easies(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(easies[i].Set(CURLOPT_URL, server_.URL("/silent").c_str()));
    loop::Spawn(
        [](Driver* d, base::Context ctx, Easy* e, base::Error* out) -> loop::Task<void> {
          *out = co_await d->Perform(ctx, *e);
        }(&small, ctx, &easies[i], &errs[i]),
        [&done](base::Error) { done.count_down(); });
  }
  ASSERT_TRUE(testkit::WaitUntil([&] { return small.Running() >= 2; }, "two transfers running"));
  Got third = loop::BlockOn(fetch(small, base::Context(), server_.URL("/hello")));
  EXPECT_TRUE(base::Is(third.err, ErrTooManyTransfers)) << third.err;
  cancel.Cancel();
  done.wait();
  for (auto& e : errs) EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e;
  // After the cancel both slots are free again, so the next transfer on the same driver succeeds.
  Got after = loop::BlockOn(fetch(small, base::Context(), server_.URL("/hello")));
  EXPECT_FALSE(after.err) << after.err;
}

TEST_F(CurlTest, DoneHookHearsEveryEndOnceBeforePerformReturns) {
  int closedPort;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  // A limit of 0 makes this driver refuse every transfer. The "driver full" case therefore checks
  // that the done hook also fires for a transfer that never started.
  Driver none(loop::Default().GetExecutor(), Driver::Limits{.maxTransfers = 0});
  struct Case {
    const char* name;
    std::string url;
    Driver* driver;
    bool deadline;
    CURLcode code;
  } cases[] = {
      {"answered", server_.URL("/hello"), &driver_, false, CURLE_OK},
      {"refused connect", "http://127.0.0.1:" + std::to_string(closedPort) + "/", &driver_, false,
       CURLE_COULDNT_CONNECT},
      {"context end", server_.URL("/silent"), &driver_, true, CURLE_OK},
      {"driver full", server_.URL("/hello"), &none, false, CURLE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Easy easy;
    ASSERT_FALSE(easy.Set(CURLOPT_URL, c.url.c_str()));
    std::string body;
    easy.OnWrite([&body](std::string_view p) {
      body.append(p);
      return Take::kAll;
    });
    int calls = 0;
    std::string bodyAtDone;
    base::Error heard;
    easy.OnDone([&](const base::Error& result) {
      ++calls;
      heard = result;
      bodyAtDone = body;
    });
    base::Context ctx;
    base::Canceler cancel;
    if (c.deadline) std::tie(ctx, cancel) = base::WithTimeout(base::Context(), 200ms);
    base::Error err = loop::BlockOn(c.driver->Perform(ctx, easy));
    // The hook must run exactly once, see the same error text Perform returns and see the final
    // body. That last check means no write callback runs after it.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(heard.Text(), err.Text());
    EXPECT_EQ(CodeOf(heard), c.code) << heard;
    EXPECT_EQ(bodyAtDone, body);
    // Only the answered case has a known body to compare.
    if (c.code == CURLE_OK && !c.deadline && c.driver == &driver_) {
      EXPECT_EQ(bodyAtDone, "hello");
    }
  }
  EXPECT_EQ(driver_.Running(), 0u);
}

TEST_F(CurlTest, TransferStartedByATaskThatACallbackSpawnedRuns) {
  // A task spawned from a callback may begin on the callback's own thread,
  // inside the driver's turn; its transfer must still start, once curl's
  // turn is over, and the first one finish undisturbed.
  struct Case {
    const char* name;
    void (*hook)(Easy&, std::function<void()>);
  } cases[] = {
      {"write", [](Easy& e, std::function<void()> f) {
         e.OnWrite([f](std::string_view) {
           f();
           return Take::kAll;
         });
       }},
      {"header", [](Easy& e, std::function<void()> f) {
         e.OnHeader([f](std::string_view) {
           f();
           return true;
         });
       }},
      {"turn", [](Easy& e, std::function<void()> f) { e.OnTurn(f); }},
      {"done", [](Easy& e, std::function<void()> f) { e.OnDone([f](const base::Error&) { f(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The spawned task's, kept alive by it should the test end first.
    struct Second {
      bool spawned = false;  // on the driver's strand only
      std::atomic<bool> finished{false};
      Got got;
    };
    auto second = std::make_shared<Second>();
    // A body of many turns: a transfer that ends in its first turn has no
    // turn hook called.
    Easy easy;
    ASSERT_FALSE(easy.Set(CURLOPT_URL, server_.URL("/big").c_str()));
    // The hook fires many times over a /big transfer, and the spawned flag limits the spawn to the
    // first call. second is held by shared_ptr in the hook, the task and its completion handler,
    // so it outlives whichever ends last.
    c.hook(easy, [second, d = &driver_, url = server_.URL("/hello")] {
      if (second->spawned) return;
      second->spawned = true;
      loop::Spawn(
          [](Driver* d, std::string url, std::shared_ptr<Second> out) -> loop::Task<void> {
            out->got = co_await fetch(*d, base::Context(), url);
          }(d, url, second),
          [second](base::Error) { second->finished = true; });
    });
    base::Error err = loop::BlockOn(driver_.Perform(base::Context(), easy));
    EXPECT_FALSE(err) << err;
    // The spawned transfer may still be going when the first Perform returns, so its end is
    // awaited through the flag its completion handler sets.
    ASSERT_TRUE(testkit::WaitUntil([&] { return second->finished.load(); }, "the spawned transfer's end"));
    EXPECT_FALSE(second->got.err) << second->got.err;
    EXPECT_EQ(second->got.body, "hello");
  }
  // Running is polled because the spawned transfer ends on the loop while the test thread checks.
  EXPECT_TRUE(testkit::WaitUntil([&] { return driver_.Running() == 0; }, "no transfer left"));
}

TEST_F(CurlTest, TurnHookFollowsTheCallbacksOfAGoingTransfer) {
  // /stall sends a head and a kilobyte in one write, then nothing: one turn
  // brings both, and the hook must hear of it while the transfer goes on.
  Easy easy;
  ASSERT_FALSE(easy.Set(CURLOPT_URL, server_.URL("/stall").c_str()));
  // mu guards head, body and what the turn hook copies. The callbacks run on the loop while the
  // test thread reads the copies.
  std::mutex mu;
  std::string head, body, headAtTurn;
  size_t bodyAtTurn = 0;
  easy.OnHeader([&](std::string_view l) {
    std::lock_guard lock(mu);
    head.append(l);
    return true;
  });
  easy.OnWrite([&](std::string_view p) {
    std::lock_guard lock(mu);
    body.append(p);
    return Take::kAll;
  });
  easy.OnTurn([&] {
    std::lock_guard lock(mu);
    headAtTurn = head;
    bodyAtTurn = body.size();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::latch done(1);
  base::Error err;
  loop::Spawn(
      [](Driver* d, base::Context ctx, Easy* e, base::Error* out) -> loop::Task<void> {
        *out = co_await d->Perform(ctx, *e);
      }(&driver_, ctx, &easy, &err),
      [&done](base::Error) { done.count_down(); });
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        // At least 1024 bytes seen at a turn means the turn hook ran after the callbacks that
        // delivered the whole kilobyte, while the transfer was still open.
        return bodyAtTurn >= 1024;
      },
      "a turn with the first kilobyte"));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(headAtTurn.find("200 OK"), std::string::npos) << headAtTurn;
  }
  cancel.Cancel();
  // err is read only after done.wait. The completion handler counts down after the task has stored
  // Perform's result.
  done.wait();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
}

}  // namespace
}  // namespace zelk::curl
