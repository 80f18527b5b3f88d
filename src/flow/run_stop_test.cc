// A stop ends the flow run in bounded time, whatever the host's DevTools
// endpoint does: here a stand-in that, once the run serves, floods events
// and never reads again (not even the run's close).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "devtools/fake_browser_test.h"
#include "flow/run.h"
#include "loop/loop.h"

namespace zelk::flow {
namespace {

using namespace std::chrono_literals;
using devtools::testing::FakeBrowser;
using devtools::testing::IDOf;

class Kinds {
 public:
  void Add(const Event& e) {
    std::lock_guard lock(mu_);
    kinds_.push_back(e.Kind);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& kind) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end(); });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return kinds_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> kinds_;
};

// Answers what the run asks of a browser that shows `page` in one tab.
void ShowPage(FakeBrowser& b, const std::string& page) {
  b.OnMessage([page](FakeBrowser& fb, const std::string& text) {
    std::string id = std::to_string(IDOf(text));
    if (text.find(R"("method":"Target.getTargets")") != std::string::npos) {
      fb.Send(R"({"id":)" + id +
              R"(,"result":{"targetInfos":[{"targetId":"T1","type":"page","title":"wendle","url":")" + page +
              R"(","attached":false}]}})");
    } else if (text.find(R"("method":"Target.attachToTarget")") != std::string::npos) {
      fb.Send(R"({"id":)" + id + R"(,"result":{"sessionId":"S1"}})");
    } else {
      fb.Send(R"({"id":)" + id + R"(,"result":{}})");
    }
  });
}

TEST(RunStopTest, AStopEndsTheRunWhileTheEndpointFloodsAndNeverListens) {
  FakeBrowser b;
  const std::string page = "http://127.0.0.1:" + std::to_string(b.port()) + "/wendle.html";
  ShowPage(b, page);

  Kinds kinds;
  Config cfg;
  cfg.Page = page;
  cfg.Name = "stop test";
  cfg.Emit = [&kinds](const Event& e) { kinds.Add(e); };
  browser::Entry row{.ID = "cdp:fake",
                     .Kind = "endpoint",
                     .Name = "Fake",
                     .endpoint = browser::Endpoint{.CDP = b.HTTP(), .WebSocketURL = b.WS()}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ended = std::make_shared<base::Signal>();
  std::jthread run([ctx = ctx, cfg, row, ended] {
    (void)loop::BlockOn(RunFlow(ctx, {row}, cfg));
    ended->Close();
  });
  ASSERT_TRUE(kinds.WaitFor("serving")) << ::testing::PrintToString(kinds.All());

  // Events of the wendle tab's session, far more than the sockets hold.
  b.Flood(R"({"method":"Runtime.consoleAPICalled","sessionId":"S1","params":{"type":"log","args":[{"type":"string",)"
          R"("value":")" +
          std::string(2000, 'x') + R"("}],"executionContextId":1,"timestamp":1}})");
  ASSERT_TRUE(b.WaitFlooded(std::size_t{32} << 20));

  cancel.Cancel();
  // Generous for a busy machine; a close that waits on the endpoint takes
  // longer.
  EXPECT_EQ(base::WaitAny({ended->Token()}, std::chrono::steady_clock::now() + 20s), 0);
  run.join();
  EXPECT_EQ(kinds.All().back(), "closed");
}

}  // namespace
}  // namespace zelk::flow
