/*
 * Links a page-role test peer to a node. The page's outgoing signaling is pushed into conn_, which
 * the node serves on its own thread, and conn_'s messages return to the page through Deliver. The
 * constructor records the first failure in err_ and stops there; Stop cancels serving and joins
 * before dropping the page and link.
 */
#include "testkit/linked_page.h"

#include <chrono>

#include "loop/loop.h"
#include "node/node.h"

namespace zelk::testkit {

LinkedPage::LinkedPage(node::Node& node, link::Options pageOptions, const std::string& nonce)
    : conn_([this](const signal::Message& m) {
        // The node may answer before the page is stored, and after Stop.
        std::lock_guard lock(pageMu_);
        if (page_) (void)page_->Deliver(m);
      }) {
  auto p = testpeer::PagePeer::New(std::move(pageOptions), [this](const signal::Message& m) { conn_.Push(m); });
  if (!p.ok()) {
    err_ = p.error();
    return;
  }
  {
    std::lock_guard lock(pageMu_);
    page_ = std::move(*p);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = std::move(cancel);
  // ctx is copied into the thread; cancel_ ends node.Serve, which Stop waits for.
  serving_ = std::jthread([this, &node, ctx = ctx] { (void)loop::BlockOn(node.Serve(ctx, conn_)); });
  if (auto e = page_->Offer(nonce)) {
    err_ = e;
    return;
  }
  auto l = page_->WaitLinked(std::chrono::seconds(20));
  if (!l.ok()) {
    err_ = l.error();
    return;
  }
  link_ = std::move(*l);
}

LinkedPage::~LinkedPage() { Stop(); }

void LinkedPage::Stop() {
  cancel_.Cancel();
  if (serving_.joinable()) serving_.join();
  std::unique_ptr<testpeer::PagePeer> page;
  {
    std::lock_guard lock(pageMu_);
    // Moved out under the lock and destroyed after it, so conn_'s callback finds null instead of a
    // page being torn down.
    page = std::move(page_);
  }
  link_.reset();
}

}  // namespace zelk::testkit
