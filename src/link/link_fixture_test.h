// Test fixture: a node-role Link on one side of an in-memory pair and a
// scripted page on the other.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/testing/handlers.h"
#include "link/testing/memory_transport.h"
#include "link/testing/scripted_peer.h"
#include "testkit/wait.h"

namespace zelk::link {

using namespace std::chrono_literals;
using testing::RawFrame;

template <class T>
class Queue {
 public:
  void Push(T v) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::optional<T> Pop(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !q_.empty(); })) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    q_.clear();
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

inline std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

class NodeLinkTest : public ::testing::Test {
 public:
  // Handlers registered for "echo"-like kinds hand their streams over here.
  Queue<std::shared_ptr<Stream>> handed;

  Options DefaultOptions() {
    Options o;
    o.Hello.Name = "zelk on test";
    o.Handlers["test"] = testing::Inline([this](std::shared_ptr<Stream> s) { handed.Push(std::move(s)); });
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      logs.push_back(line);
    };
    return o;
  }

  // Starts the link; with `hello` the scripted page sends its HELLO and the
  // test waits until the link is ready.
  void Start(Options o, bool hello = true) {
    auto [a, b] = testing::NewMemoryPair();
    pcA = a;
    pcB = b;
    peer = std::make_unique<testing::ScriptedPeer>(pcB);
    auto l = Link::New(pcA, "node", std::move(o));
    ASSERT_TRUE(l.ok()) << l.error();
    link = *l;
    control = peer->OpenControl();
    ASSERT_TRUE(control);
    auto own = peer->Next(control);
    ASSERT_TRUE(own && !own->binary);
    nodeHello = str(own->data);
    if (hello) {
      peer->SendHello(control, testing::ScriptedPeer::HelloJSON());
      link->Ready().Wait();
    }
  }
  void Start() { Start(DefaultOptions()); }

  void TearDown() override {
    if (link) (void)link->Close();  // tests that care check Close themselves
    background.clear();
    handed.Clear();
    link.reset();
    peer.reset();
  }

  // Waits until the node's peer connection has been closed.
  ::testing::AssertionResult PeerConnectionClosed() {
    return testkit::WaitUntil([&] { return pcA->Closed(); }, "the node's peer connection to close");
  }

  // Waits until the link has failed and returns its error text.
  std::string FailText(std::chrono::milliseconds timeout = 5s) {
    if (base::WaitAny({link->Done().Token()}, std::chrono::steady_clock::now() + timeout) < 0) return "<still up>";
    return link->Err().Text();
  }

  // The page opens a stream of `kind` on a channel of its own (or on the
  // control channel) and the node's handler receives it.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<DataChannel>> PeerOpen(uint32_t id, bool onControl = false,
                                                                            const std::string& kind = "test") {
    auto ch = onControl ? control : peer->OpenChannel();
    peer->SendFrame(ch, FrameType::kOpen, id, "{\"kind\":\"" + kind + "\"}");
    auto s = handed.Pop();
    EXPECT_TRUE(s);
    return {s ? *s : nullptr, ch};
  }

  // A peer stream accepted by the node; the OPENED frame is consumed.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<DataChannel>> Established(uint32_t id) {
    auto [s, ch] = PeerOpen(id);
    EXPECT_FALSE(s->Accept());
    auto f = peer->NextFrame(ch);
    EXPECT_TRUE(f && f->type == FrameType::kOpened);
    return {s, ch};
  }

  // Whether `line` was logged, waiting a little for it: some lines are
  // written just after the event a test waits for.
  ::testing::AssertionResult LogHas(const std::string& line) {
    return testkit::WaitUntil(
        [&] {
          std::lock_guard lock(logMu);
          return std::find(logs.begin(), logs.end(), line) != logs.end();
        },
        line);
  }

  std::shared_ptr<testing::MemoryPeerConnection> pcA, pcB;
  std::unique_ptr<testing::ScriptedPeer> peer;
  std::shared_ptr<Link> link;
  std::shared_ptr<DataChannel> control;
  std::string nodeHello;
  std::vector<std::future<void>> background;
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace zelk::link
