/*
 * Tests for the telemetry client. A Recorder transport captures each event it is handed,
 * FixedRandom makes the sampling draw deterministic, and an Env map replaces the process
 * environment. The tests cover the automatic "top" and its order, milliseconds measured on a
 * manual clock, rate words mapped to weights and selection thresholds, environment overrides,
 * debug words, the shape of session ids, and one "top" under concurrent reports.
 */
#include "ostrel/client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "loop/clock.h"

namespace zelk::ostrel {
namespace {

// The same value is returned for every draw, so whether a session is selected depends only on the
// weight.
class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(double v) : v_(v) {}
  double Float64() override { return v_; }

 private:
  double v_;
};

// Records what the client hands over.
class Recorder : public Transport {
 public:
  // The lock keeps the recorded vectors consistent if several threads call Send.
  void Send(const Event& e, const std::string& base, const std::shared_ptr<InFlight>&) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    bases.push_back(base);
  }
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> bases;
};

// The default draw of 0 selects any session whose weight is positive.
std::shared_ptr<Client> client(std::shared_ptr<Recorder> rec, const Env& env, double draw = 0) {
  return Configure({.appID = "zelk-cli", .transport = rec, .random = std::make_shared<FixedRandom>(draw), .env = &env});
}

TEST(ClientTest, FirstEventIsTopThenTheCheckpoint) {
  auto rec = std::make_shared<Recorder>();
  Env env{{"OSTREL_RATE", "on"}};
  auto c = client(rec, env);
  c->Sample("enter", "browsers", "");
  c->ReportError("update", base::Error::New("get https://h.example/x/y: HTTP 500"));
  // An empty error sends nothing, which is why three events are expected rather than four.
  c->ReportError("update", base::Error());
  ASSERT_EQ(rec->events.size(), 3u);
  EXPECT_EQ(EncodeEvent(rec->events[0]),
            R"({"weight":1,"id":")" + c->session().ID + R"(","referer":"https://zelk-cli/","checkpoint":"top","t":0})");
  EXPECT_EQ(rec->events[1].checkpoint, "enter");
  EXPECT_EQ(rec->events[1].source, "browsers");
  EXPECT_GE(rec->events[1].t, 0);
  EXPECT_EQ(rec->events[2].checkpoint, "error");
  EXPECT_EQ(rec->events[2].source, "update");
  EXPECT_EQ(rec->events[2].target, "get https://h.example/... HTTP 500");
  // Settings set no collectBaseURL, so the default is passed to every Send.
  EXPECT_EQ(rec->bases[0], std::string(kDefaultCollectBaseURL));
}

TEST(ClientTest, AnExplicitTopIsSentOnceWithTimeZero) {
  auto rec = std::make_shared<Recorder>();
  Env env{{"OSTREL_RATE", "on"}};
  auto c = client(rec, env);
  // An explicit first "top" replaces the automatic one, so only two events are sent.
  c->Sample("top", "", "");
  c->Sample("enter", "", "");
  ASSERT_EQ(rec->events.size(), 2u);
  EXPECT_EQ(rec->events[0].checkpoint, "top");
  EXPECT_EQ(rec->events[0].t, 0);
  EXPECT_EQ(rec->events[1].checkpoint, "enter");
}

TEST(ClientTest, TimesAreMillisecondsOfTheClockSinceTheSessionBegan) {
  auto rec = std::make_shared<Recorder>();
  Env env{{"OSTREL_RATE", "on"}};
  auto clock = std::make_shared<loop::ManualClock>();
  auto c = Configure({.appID = "zelk-cli", .transport = rec, .random = std::make_shared<FixedRandom>(0), .env = &env,
                      .clock = clock});
  // 1500.9 ms have passed, which is truncated to 1500.
  clock->Advance(std::chrono::milliseconds(1500) + std::chrono::microseconds(900));
  c->Sample("enter", "", "");
  clock->Advance(std::chrono::milliseconds(250));
  c->Sample("leave", "", "");
  ASSERT_EQ(rec->events.size(), 3u);
  EXPECT_EQ(rec->events[0].t, 0) << "the automatic top";
  EXPECT_EQ(rec->events[1].t, 1500);
  // 1500.9 + 250 = 1750.9 ms, which truncates to 1750.
  EXPECT_EQ(rec->events[2].t, 1750);
}

TEST(ClientTest, RateWordsAndSampling) {
  struct Case {
    const char* rate;  // OSTREL_RATE; nullptr: unset
    double draw;
    std::int64_t weight;
    bool selected;
  } cases[] = {
      {"on", 0.99, 1, true},       {"high", 0.09, 10, true},    {"high", 0.1, 10, false}, {nullptr, 0.0099, 100, true},
      {nullptr, 0.01, 100, false}, {"low", 0.0009, 1000, true}, {"off", 0, 0, false},     {"ON", 0.0, 100, true},
      {" on", 0.5, 100, false},    {"", 0.5, 100, false},
  };
  // Each case works out by weight times draw compared with 1. For "high", 0.1 × 10 = 1.0, which is
  // not below 1. For unset, 0.0099 × 100 = 0.99, which is selected. "ON", " on" and "" are not
  // exact rate words, so they get weight 100, and with draw 0.5 that gives 50, which is not
  // selected.
  for (const auto& c : cases) {
    Env env;
    if (c.rate) env["OSTREL_RATE"] = c.rate;
    auto rec = std::make_shared<Recorder>();
    auto cl = client(rec, env, c.draw);
    EXPECT_EQ(cl->session().Weight, c.weight) << (c.rate ? c.rate : "unset");
    EXPECT_EQ(cl->session().Selected, c.selected) << (c.rate ? c.rate : "unset") << " " << c.draw;
    cl->Sample("enter", "x", "");
    // A selected session sends the automatic "top" plus "enter".
    EXPECT_EQ(rec->events.size(), c.selected ? 2u : 0u);
  }
}

TEST(ClientTest, EnvironmentRateOverridesTheGivenOne) {
  Env none, set{{"OSTREL_RATE", "low"}}, empty{{"OSTREL_RATE", ""}};
  EXPECT_EQ(ResolveRate("high", &none), "high");
  EXPECT_EQ(ResolveRate("high", &set), "low");
  // An empty OSTREL_RATE leaves the given rate in force.
  EXPECT_EQ(ResolveRate("high", &empty), "high");
}

TEST(ClientTest, DebugWords) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"1", true}, {" Yes ", true}, {"TRUE", true}, {"on", true}, {"0", false}, {"", false}};
  // " Yes " passes after trimming and lower-casing, while an empty or unset value is false.
  for (const auto& c : cases) {
    Env env;
    if (c.value) env["OSTREL_DEBUG"] = c.value;
    EXPECT_EQ(ResolveDebug(&env), c.on) << (c.value ? c.value : "unset");
  }
}

TEST(ClientTest, SessionIDs) {
  std::string a = GenerateSessionID(), b = GenerateSessionID();
  EXPECT_EQ(a.size(), 9u);
  // Only lowercase hex digits appear, because the last 9 characters never reach a dash.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Two random ids are expected to differ. This holds with overwhelming probability, not with
  // certainty.
  EXPECT_NE(a, b);
}

TEST(ClientTest, ConcurrentReportsSendOneTopFirst) {
  auto rec = std::make_shared<Recorder>();
  Env env{{"OSTREL_RATE", "on"}};
  auto c = client(rec, env);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&] { c->ReportError("link", base::Error::New("x")); });
  for (auto& t : threads) t.join();
  // Eight errors plus one "top" make nine events, and the client's lock puts that "top" first.
  ASSERT_EQ(rec->events.size(), 9u);
  EXPECT_EQ(rec->events[0].checkpoint, "top");
  for (size_t i = 1; i < rec->events.size(); i++) EXPECT_EQ(rec->events[i].checkpoint, "error");
}

}  // namespace
}  // namespace zelk::ostrel
