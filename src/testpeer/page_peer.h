// A page-role peer on our own WebRTC stack: it signals the way the wendle
// page does (waits for the node's hello, offers, trickles its candidates)
// and then speaks the link protocol in the page role. Tests and benchmarks
// use it to drive a node, in process or as a separate `zelk` process,
// without a browser. Every candidate stays on 127.0.0.1.
//
// Thread-safety: Deliver may be called from any thread; messages for the
// node leave through the send function given to New, from the stack's
// callback thread or the caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "link/link.h"
#include "loop/task.h"
#include "signal/conn.h"
#include "signal/message.h"

namespace zelk::rtc {
class API;
class PeerConnection;
}  // namespace zelk::rtc

namespace zelk::testpeer {

using SendFunc = std::function<void(const signal::Message&)>;

class PagePeer {
 public:
  // `options` are the page link's settings (its HELLO, handlers for streams
  // the node opens). `send` carries the page's messages to the node.
  static base::Result<std::unique_ptr<PagePeer>> New(link::Options options, SendFunc send);
  ~PagePeer();

  // Feeds one message from the node: a hello starts a new exchange with an
  // offer; an answer and candidates of the current exchange are applied.
  base::Error Deliver(const signal::Message& m);

  // Offers under `nonce` without waiting for a hello (for transports that
  // carry no hello).
  base::Error Offer(const std::string& nonce);

  // Waits until the current link's HELLO exchange is done.
  base::Result<std::shared_ptr<link::Link>> WaitLinked(std::chrono::milliseconds timeout);

  // The current link (null before the first offer).
  std::shared_ptr<link::Link> Link() const;
  // Sends a bye for the current exchange.
  void Bye(const std::string& reason);

 private:
  PagePeer(link::Options options, SendFunc send);
  struct Exchange;

  link::Options options_;
  SendFunc send_;
  std::unique_ptr<rtc::API> api_;
  mutable base::Mutex mu_;
  std::shared_ptr<Exchange> cur_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Exchange>> old_ ZELK_GUARDED_BY(mu_);
};

// An in-process signaling pair: the node side is a signal::Conn for
// Node::Serve; what the node sends reaches `toPage`, and Push delivers the
// page's messages to the node.
class MemoryConn final : public signal::Conn {
 public:
  explicit MemoryConn(std::function<void(const signal::Message&)> toPage);
  // A page message for the node.
  void Push(signal::Message m);
  // Ends the node's input: Recv then returns base::ErrEOF.
  void EndInput();

  loop::Task<base::Result<signal::Message>> Recv(base::Context ctx) override;
  // Hands the message to `toPage` on the sending task.
  loop::Task<base::Error> Send(base::Context ctx, signal::Message m) override;
  base::Error Close() override;

 private:
  struct State;
  std::function<void(const signal::Message&)> toPage_;
  std::shared_ptr<State> st_;
};

}  // namespace zelk::testpeer
