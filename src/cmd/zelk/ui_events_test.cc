#include "cmd/zelk/ui_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "loop/loop.h"
#include "testkit/wait.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

flow::Event Open(int i) { return flow::Event{.Kind = "stream-open", .Stream = "s" + std::to_string(i)}; }

// A run's event pump: room first, then the event.
loop::Task<void> Produce(std::shared_ptr<UIEvents> q, int n, std::shared_ptr<std::atomic<int>> sent,
                         std::shared_ptr<base::Signal> done) {
  for (int i = 0; i < n; ++i) {
    auto room = q->Room();
    co_await std::move(room);
    q->Push(Open(i));
    ++*sent;
  }
  q->End(base::Error::New("the run's end"));
  done->Close();
}

struct Taken {
  std::vector<std::string> events;
  std::optional<base::Error> end;  // none: the queue was closed
};

// The UI's side: every event, then the end.
loop::Task<Taken> Consume(std::shared_ptr<UIEvents> q) {
  Taken t;
  for (;;) {
    auto take = q->Next(std::stop_token{});
    std::optional<UIEvents::Item> next = co_await std::move(take);
    if (!next) co_return t;
    if (!next->event) {
      t.end = next->err;
      co_return t;
    }
    std::string line = next->event->Kind + " " + next->event->Stream;
    if (next->event->Count > 0) line += " " + std::to_string(next->event->Count);
    t.events.push_back(line);
  }
}

TEST(UIEventsTest, ARunThatWaitsForRoomLosesNothingToASlowUI) {
  constexpr int kLimit = 16;
  constexpr int kEvents = 100;
  auto q = std::make_shared<UIEvents>(kLimit);
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<base::Signal>();
  loop::Spawn(Produce(q, kEvents, sent, done));
  // Nobody takes anything yet: the run stops at the bound.
  ASSERT_TRUE(testkit::WaitUntil([&] { return sent->load() >= kLimit; }, 10s, "the run to fill the queue"));
  EXPECT_EQ(sent->load(), kLimit);
  EXPECT_EQ(q->size(), static_cast<std::size_t>(kLimit));
  EXPECT_FALSE(done->Closed());
  // The UI takes every event in order, then the run's end.
  Taken t = loop::BlockOn(Consume(q));
  ASSERT_EQ(t.events.size(), static_cast<std::size_t>(kEvents)) << "nothing dropped";
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(t.events[i], "stream-open s" + std::to_string(i));
  ASSERT_TRUE(t.end);
  EXPECT_EQ(t.end->Text(), "the run's end");
  EXPECT_TRUE(done->Closed());
}

TEST(UIEventsTest, ReportsThatCannotWaitStayBounded) {
  auto q = std::make_shared<UIEvents>(4);
  for (int i = 0; i < 10; ++i) q->Push(flow::Event{.Kind = "stream-open", .Stream = "tcp"});
  q->Push(flow::Event{.Kind = "linked"});
  q->End(base::Error());
  q->Push(flow::Event{.Kind = "status"});  // after the end: dropped
  Taken t = loop::BlockOn(Consume(q));
  EXPECT_EQ(t.events, (std::vector<std::string>{"stream-open tcp", "stream-open tcp", "stream-open tcp",
                                                "stream-open tcp", "linked ", "dropped tcp 6"}));
  ASSERT_TRUE(t.end);
  EXPECT_FALSE(*t.end);
}

TEST(UIEventsTest, TheUIsEndReleasesTheRunAndDropsTheRest) {
  auto q = std::make_shared<UIEvents>(1);
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<base::Signal>();
  loop::Spawn(Produce(q, 3, sent, done));
  ASSERT_TRUE(testkit::WaitUntil([&] { return sent->load() >= 1; }, 10s, "the first event"));
  q->Close();
  EXPECT_EQ(base::WaitAny({done->Token()}, std::chrono::steady_clock::now() + 10s), 0) << "the run goes on";
  Taken t = loop::BlockOn(Consume(q));
  EXPECT_TRUE(t.events.empty());
  EXPECT_FALSE(t.end) << "a closed queue gives nothing more";
}

}  // namespace
}  // namespace zelk::cmd
