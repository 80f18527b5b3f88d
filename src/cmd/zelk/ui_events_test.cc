/*
 * Exercises UIEvents in four cases: a producer that waits for room against a consumer that starts
 * late, pushes past a small bound that never wait, pushes of several kinds that never wait, and a
 * UI that closes the queue while a producer waits. Produce and Consume stand in for the run's
 * event pump and the UI's forwarder. Each drains the queue through Next and checks what came out
 * and in what order.
 */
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

// Numbered streams let the order of the taken events be checked.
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
  // End only after the last event, so the consumer must see all n events before it.
  q->End(base::Error::New("the run's end"));
  done->Close();
}

// What the UI side took: one line per event of Kind, Stream and any Count, then the run's end.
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
    // Nothing at all means the queue was closed.
    if (!next) co_return t;
    if (!next->event) {
      t.end = next->err;
      co_return t;
    }
    std::string line = next->event->Kind + " " + next->event->Stream;
    // Count is appended only when positive, so an event with an empty Stream, such as "linked",
    // keeps a trailing space.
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
  // Four events fit; the other six stream-opens come out as one event with Count 6, after the
  // "linked" pushed later.
  EXPECT_EQ(t.events, (std::vector<std::string>{"stream-open tcp", "stream-open tcp", "stream-open tcp",
                                                "stream-open tcp", "linked ", "stream-open tcp 6"}))
      << "the reports past the bound come counted, none lost";
  ASSERT_TRUE(t.end);
  // A default Error means no error, and it is handed back as the end's result.
  EXPECT_FALSE(*t.end);
}

// Reports of any kind pushed without waiting stay bounded: past the bound
// the UI is told how many were left out and gets the latest of each kind,
// so that it ends in the state the run reported, then the run's end.
TEST(UIEventsTest, ReportsOfEveryKindThatCannotWaitStayBounded) {
  auto q = std::make_shared<UIEvents>(4);
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    q->Push(flow::Event{.Kind = "status", .Message = "line " + n});
    q->Push(flow::Event{.Kind = "credential", .LeaseID = "lease " + n});
    q->Push(flow::Event{.Kind = "link-lost", .Message = "lost " + n});
    q->Push(flow::Event{.Kind = "error", .Message = "error " + n});
  }
  q->Push(flow::Event{.Kind = "closed"});
  q->End(base::Error::New("the run's end"));
  // The queue stays bounded however many events were pushed without waiting.
  EXPECT_LE(q->size(), 16u) << "the limit, the latest of each kind and the line about the rest";
  std::vector<std::string> got;
  std::optional<base::Error> end;
  for (;;) {
    std::optional<UIEvents::Item> next = loop::BlockOn(q->Next(std::stop_token{}));
    ASSERT_TRUE(next);
    if (!next->event) {
      end = next->err;
      break;
    }
    got.push_back(next->event->Kind + " " + next->event->Message + next->event->LeaseID);
  }
  // The first four pushes fill the bound. Of the other 3997, the latest status, credential,
  // link-lost and error and the final closed are held, which leaves 3997 − 5 = 3992 counted in one
  // status line.
  EXPECT_EQ(got, (std::vector<std::string>{"status line 0", "credential lease 0", "link-lost lost 0", "error error 0",
                                           "status 3992 events were left out: they came faster than they were taken",
                                           "status line 999", "credential lease 999", "link-lost lost 999",
                                           "error error 999", "closed "}));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Text(), "the run's end");
}

TEST(UIEventsTest, TheUIsEndReleasesTheRunAndDropsTheRest) {
  // With a limit of 1, the producer waits in Room for its second event after the first one.
  auto q = std::make_shared<UIEvents>(1);
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<base::Signal>();
  loop::Spawn(Produce(q, 3, sent, done));
  ASSERT_TRUE(testkit::WaitUntil([&] { return sent->load() >= 1; }, 10s, "the first event"));
  // Close wakes that Room, which sees closed as room. The remaining pushes and the End are
  // dropped, so Produce runs to its end.
  q->Close();
  EXPECT_EQ(base::WaitAny({done->Token()}, std::chrono::steady_clock::now() + 10s), 0) << "the run goes on";
  // A closed queue hands out nothing, not even the event still queued.
  Taken t = loop::BlockOn(Consume(q));
  EXPECT_TRUE(t.events.empty());
  EXPECT_FALSE(t.end) << "a closed queue gives nothing more";
}

}  // namespace
}  // namespace zelk::cmd
