// The forms of coroutine code that compilers have got wrong: temporaries
// in the full-expression of a co_await, braced lists, capturing lambdas made
// in a coroutine body and structured bindings held across a suspension. Each
// body really suspends (it posts itself back to the loop), uses its values
// afterwards and returns what it read; a Tracked value counts its
// constructions and destructions and notices a second destruction or a read
// after its end. Run under AddressSanitizer too: a Tracked holds its value on
// the heap, so a double destruction is a double free there.
//
// A task also moves between the loop's threads (a strand runs it on any of
// them); what it reads of its thread after a suspension must be the thread
// it now runs on. A compiler that keeps a thread-local's address across a
// co_await reads the first thread's copy: its errno, and Asio's cache of
// freed frames, which two threads then share.
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "loop/loop.h"
#include "loop/task.h"

namespace zelk::loop {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// What the Tracked values of one case did.
std::atomic<int> made{0};
std::atomic<int> ended{0};
std::atomic<int> misused{0};  // destroyed twice, or read after the end, or never made

class Tracked {
 public:
  explicit Tracked(int v) : value_(new int(v)) { ++made; }
  Tracked(const Tracked& o) : value_(new int(o.Value())) { ++made; }
  Tracked(Tracked&& o) noexcept : value_(new int(o.Value())) { ++made; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (state_ != kLive) {
      ++misused;
      return;
    }
    state_ = kEnded;
    delete value_;
    ++ended;
  }
  int Value() const {
    if (state_ != kLive) {
      ++misused;
      return -1000;
    }
    return *value_;
  }
  // A coroutine member: `this` must outlive the suspension.
  Task<int> Later() const;

 private:
  static constexpr std::uint64_t kLive = 0x6c6976652e2e2e2eULL;
  static constexpr std::uint64_t kEnded = 0x656e6465642e2e2eULL;
  std::uint64_t state_ = kLive;
  int* value_;
};

// Suspends the calling coroutine: it resumes from the loop's queue.
Task<void> Hop() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

Task<int> Tracked::Later() const {
  co_await Hop();
  co_return Value();
}

Task<int> Echo(Tracked t) {
  co_await Hop();
  co_return t.Value();
}
Task<int> EchoRef(const Tracked& t) {
  co_await Hop();
  co_return t.Value();
}
Task<int> Call(std::function<int()> f) {
  co_await Hop();
  co_return f();
}
Task<std::size_t> Length(const std::string& s) {
  co_await Hop();
  co_return s.size();
}
Task<std::pair<Tracked, std::string>> MakePair(int v, std::string s) {
  co_await Hop();
  co_return std::pair<Tracked, std::string>(Tracked(v), std::move(s));
}
Task<int> SumList(std::initializer_list<Tracked> ts) {
  co_await Hop();
  int sum = 0;
  for (const Tracked& t : ts) sum += t.Value();
  co_return sum;
}
Task<int> SumVector(std::vector<Tracked> ts) {
  co_await Hop();
  int sum = 0;
  for (const Tracked& t : ts) sum += t.Value();
  co_return sum;
}

const std::string kLong(200, 'x');  // past the short-string buffer: on the heap

// 1. Temporaries with destructors in the full-expression of a co_await.
Task<int> TemporaryByReference() { co_return co_await EchoRef(Tracked(7)); }
Task<int> TwoAwaitsWithTemporaries() {
  int v = co_await Echo(Tracked(7)) + co_await EchoRef(Tracked(8));
  co_return v;
}
Task<int> LambdaTemporary() {
  Tracked t(5);
  int v = co_await Call([t] { return t.Value(); });
  co_return v + co_await Call(std::function<int()>([u = Tracked(6)] { return u.Value(); }));
}
Task<int> StringTemporary() {
  std::size_t n = co_await Length(kLong + std::string(50, 'y'));
  co_return static_cast<int>(n);
}
Task<int> TemporariesInConditions() {
  int sum = 0;
  if (co_await EchoRef(Tracked(3)) == 3) sum += 3;
  for (int i = 0; co_await EchoRef(Tracked(i)) < 3; ++i) sum += i;
  sum += sum > 0 ? co_await Echo(Tracked(10)) : co_await Echo(Tracked(20));
  co_return sum;
}
Task<int> TemporaryObjectOfAMemberCoroutine() { co_return co_await Tracked(4).Later(); }
Task<int> TemporariesInParallelAwaits() {
  auto both = co_await (EchoRef(Tracked(1)) && Echo(Tracked(2)));
  co_return std::get<0>(both) * 10 + std::get<1>(both);
}

// 2. Braced lists.
Task<int> BracedVector() {
  std::vector<Tracked> ts{Tracked(1), Tracked(2), Tracked(3)};
  std::vector<std::string> names = {kLong, "b", kLong};
  co_await Hop();
  int sum = 0;
  for (const Tracked& t : ts) sum += t.Value();
  co_return sum + static_cast<int>(names[0].size() + names[1].size() + names[2].size());
}
Task<int> LoopOverABracedList() {
  int sum = 0;
  for (const Tracked& t : {Tracked(1), Tracked(2), Tracked(3)}) {
    co_await Hop();
    sum += t.Value();
  }
  for (const std::string& s : {kLong, std::string("ab")}) {
    co_await Hop();
    sum += static_cast<int>(s.size());
  }
  co_return sum;
}
Task<int> BracedArguments() {
  int a = co_await SumList({Tracked(1), Tracked(2)});
  int b = co_await SumVector({Tracked(3), Tracked(4)});
  std::map<std::string, Tracked> m;
  m.emplace(kLong, Tracked(5));
  auto byName = std::map<std::string, int>{{kLong, 6}, {"b", 7}};
  co_await Hop();
  co_return a + b + m.at(kLong).Value() + byName.at(kLong) + byName.at("b");
}

// 3. Capturing lambdas made in the coroutine's body.
Task<int> LambdaMadeInTheBody() {
  Tracked t(5);
  int n = 2;
  auto f = [t, &n, s = kLong] { return t.Value() + n + static_cast<int>(s.size()); };
  co_await Hop();
  n = 3;
  int first = f();
  co_await Hop();
  auto g = [&] { return t.Value() * n; };  // made after a suspension
  co_await Hop();
  co_return first + g();
}
Task<int> CoroutineLambdasByReference() {
  Tracked t(5);
  std::string s = kLong;
  int n = 0;
  auto one = [&]() -> Task<void> {
    co_await Hop();
    n += t.Value();
  };
  auto two = [&]() -> Task<void> {
    co_await Hop();
    n += static_cast<int>(s.size());
  };
  auto three = [&, u = Tracked(1)]() -> Task<void> {
    co_await Hop();
    n += u.Value();
  };
  co_await (one() && two() && three());
  co_await one();
  co_return n;
}

// 4. Structured bindings held across a suspension.
Task<int> BindingOfAnAwaitedPair() {
  auto [t, s] = co_await MakePair(9, kLong);
  co_await Hop();
  co_return t.Value() + static_cast<int>(s.size());
}
Task<int> BindingsOfLocals() {
  std::pair<Tracked, std::string> p(Tracked(4), kLong);
  auto& [t, s] = p;
  auto [u, v] = std::pair<Tracked, Tracked>(Tracked(1), Tracked(2));
  co_await Hop();
  co_return t.Value() + static_cast<int>(s.size()) + u.Value() + v.Value();
}
Task<int> BindingsInALoop() {
  std::map<std::string, Tracked> m;
  m.emplace("a", Tracked(1));
  m.emplace(kLong, Tracked(2));
  int sum = 0;
  for (auto& [name, t] : m) {
    co_await Hop();
    sum += t.Value() + static_cast<int>(name.size());
  }
  for (const auto& [name, t] : m) {
    sum += co_await EchoRef(t);
    sum += static_cast<int>(name.size());
  }
  co_return sum;
}

struct Case {
  const char* name;
  Task<int> (*body)();
  int want;
};

class CoroutineFormsTest : public ::testing::TestWithParam<Case> {};

TEST_P(CoroutineFormsTest, KeepValuesAndDestroyEachOnce) {
  made = 0;
  ended = 0;
  misused = 0;
  EXPECT_EQ(BlockOn(GetParam().body()), GetParam().want);
  EXPECT_EQ(misused.load(), 0) << "a value destroyed twice or read after its end";
  EXPECT_EQ(ended.load(), made.load()) << "values made and destroyed";
}

const int kL = static_cast<int>(kLong.size());

INSTANTIATE_TEST_SUITE_P(
    Forms, CoroutineFormsTest,
    ::testing::Values(Case{"TemporaryByReference", TemporaryByReference, 7},
                      Case{"TwoAwaitsWithTemporaries", TwoAwaitsWithTemporaries, 15},
                      Case{"LambdaTemporary", LambdaTemporary, 11}, Case{"StringTemporary", StringTemporary, kL + 50},
                      Case{"TemporariesInConditions", TemporariesInConditions, 3 + 0 + 1 + 2 + 10},
                      Case{"TemporaryObjectOfAMemberCoroutine", TemporaryObjectOfAMemberCoroutine, 4},
                      Case{"TemporariesInParallelAwaits", TemporariesInParallelAwaits, 12},
                      Case{"BracedVector", BracedVector, 6 + kL + 1 + kL},
                      Case{"LoopOverABracedList", LoopOverABracedList, 6 + kL + 2},
                      Case{"BracedArguments", BracedArguments, 3 + 7 + 5 + 6 + 7},
                      Case{"LambdaMadeInTheBody", LambdaMadeInTheBody, (5 + 3 + kL) + 15},
                      Case{"CoroutineLambdasByReference", CoroutineLambdasByReference, 5 + kL + 1 + 5},
                      Case{"BindingOfAnAwaitedPair", BindingOfAnAwaitedPair, 9 + kL},
                      Case{"BindingsOfLocals", BindingsOfLocals, 4 + kL + 3},
                      Case{"BindingsInALoop", BindingsInALoop, 2 * (1 + 1 + 2 + kL)}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

thread_local int threadMark = 0;
// Out of line, so that the compiler cannot carry what they return across a
// suspension: the thread's own copies, as read where the task now runs.
[[gnu::noinline]] int* markOfThisThread() { return &threadMark; }
[[gnu::noinline]] int* errnoOfThisThread() { return &errno; }

Task<int> Nothing() { co_return 1; }

// Hops between the threads of `a` and `b`; after every hop reads the
// thread-local and errno inline, as ordinary code does, and calls a
// coroutine, whose frame Asio takes from the running thread's cache.
Task<int> Wander(boost::asio::io_context& a, boost::asio::io_context& b, int hops) {
  int wrong = 0;
  for (int i = 0; i < hops; ++i) {
    auto& next = (i % 2 == 0) ? b : a;
    co_await boost::asio::post(boost::asio::bind_executor(next.get_executor(), boost::asio::use_awaitable));
    if (&threadMark != markOfThisThread()) ++wrong;
    if (&errno != errnoOfThisThread()) ++wrong;
    wrong += 1 - co_await Nothing();
  }
  co_return wrong;
}

TEST(CoroutineThreadsTest, ATaskReadsTheThreadItRunsOn) {
  boost::asio::io_context a;
  boost::asio::io_context b;
  auto workA = boost::asio::make_work_guard(a);
  auto workB = boost::asio::make_work_guard(b);
  std::thread ta([&] { a.run(); });
  std::thread tb([&] { b.run(); });
  std::vector<std::future<int>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(boost::asio::co_spawn(a, Wander(a, b, 2000), boost::asio::use_future));
  }
  int wrong = 0;
  for (auto& t : tasks) wrong += t.get();
  workA.reset();
  workB.reset();
  ta.join();
  tb.join();
  EXPECT_EQ(wrong, 0) << "reads of another thread's thread-locals after a co_await";
}

}  // namespace
}  // namespace zelk::loop
