/*
 * Tests the mDNS helpers: the exact bytes of a query; answer parsing against good, mismatched,
 * truncated and looping packets; and ResolveMdns end to end against a fake responder, both
 * answered and timing out.
 */
#include "rtc/mdns.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <future>

#include "rtc/fake_mdns_responder_test.h"

namespace zelk::rtc::internal {
namespace {

using namespace std::chrono_literals;

TEST(MdnsTest, QueryAsksForBothFamiliesWithUnicastReply) {
  auto q = BuildMdnsQuery("ab-cd.local");
  // Header: id 0, flags 0, two questions.
  ASSERT_GE(q.size(), 12u);
  EXPECT_EQ(q[5], 2);
  const std::vector<std::uint8_t> name = {5, 'a', 'b', '-', 'c', 'd', 5, 'l', 'o', 'c', 'a', 'l', 0};
  ASSERT_EQ(q.size(), 12 + 2 * (name.size() + 4));
  EXPECT_TRUE(std::equal(name.begin(), name.end(), q.begin() + 12));
  std::size_t second = 12 + name.size() + 4;
  // The type is big-endian, so its low byte sits one past the name: 1 for A, 28 for AAAA. The byte
  // after that opens the class, 0x80 for the unicast-response bit.
  EXPECT_EQ(q[12 + name.size() + 1], 1) << "A";
  EXPECT_EQ(q[second + name.size() + 1], 28) << "AAAA";
  EXPECT_EQ(q[12 + name.size() + 2], 0x80) << "unicast response bit";
}

TEST(MdnsTest, AnswerParsing) {
  auto good = testing::FakeMdnsResponder::Response("x.local", "192.0.2.7");
  EXPECT_EQ(ParseMdnsAnswer(good, "x.local"), "192.0.2.7");
  EXPECT_EQ(ParseMdnsAnswer(good, "X.LOCAL"), "192.0.2.7") << "names compare without case";
  EXPECT_FALSE(ParseMdnsAnswer(good, "y.local"));
  auto query = good;
  query[2] = 0;  // a query, not a response
  EXPECT_FALSE(ParseMdnsAnswer(query, "x.local"));
  // Every proper prefix of a good response must fail, which exercises each bounds check in
  // ReadName and ParseMdnsAnswer.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<std::uint8_t> part(good.begin(), good.begin() + cut);
    EXPECT_FALSE(ParseMdnsAnswer(part, "x.local")) << "truncated at " << cut;
  }
  // A compression pointer that points at itself must not loop.
  std::vector<std::uint8_t> loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 12};
  // Flags 0x84 mark a response with one answer record, whose name is the pointer 0xc0 12 back to
  // itself; ReadName gives up at its step bound.
  EXPECT_FALSE(ParseMdnsAnswer(loop, "x.local"));
}

// Runs ResolveMdns on a loop of its own and returns what it reported.
std::string Resolve(const std::string& server, const std::string& name, std::chrono::milliseconds timeout) {
  GMainContext* context = g_main_context_new();
  std::promise<std::string> result;
  std::jthread loop([&] {
    // Each call gets its own context and thread. Pushing the context as thread default before
    // ResolveMdns keeps the call on the context's thread, as mdns.h requires, and done ends the
    // loop after the single report.
    g_main_context_push_thread_default(context);
    bool done = false;
    ResolveMdns(context, server, name, timeout, [&](std::string address) {
      result.set_value(address);
      done = true;
    });
    while (!done) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
  });
  // Blocks the test thread until the loop thread reports.
  auto value = result.get_future().get();
  loop.join();
  g_main_context_unref(context);
  return value;
}

TEST(MdnsTest, ResolvesThroughAResponder) {
  testing::FakeMdnsResponder responder("peer-1.local", "127.0.0.1");
  // One query reaches the responder, asking for both address families.
  EXPECT_EQ(Resolve(responder.Address(), "peer-1.local", 2s), "127.0.0.1");
  EXPECT_EQ(responder.queries(), 1);
}

TEST(MdnsTest, UnansweredQueryEndsEmpty) {
  testing::FakeMdnsResponder responder("someone-else.local", "127.0.0.1");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Resolve(responder.Address(), "peer-1.local", 200ms), "");
  // The empty result must not come before the timer fires.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // An unparsable server fails at once, without waiting for the timeout.
  EXPECT_EQ(Resolve("not-an-address", "peer-1.local", 200ms), "");
}

}  // namespace
}  // namespace zelk::rtc::internal
