// A node served to a page-role peer over in-process signalling and the real
// WebRTC stack on loopback: what node-level capability tests drive.
//
//   node::Node n(...);
//   testkit::LinkedPage page(n, link::Options{}, "tcp-nonce");
//   ASSERT_TRUE(page.ok()) << page.error();
//   auto s = page.link()->Open(ctx, payload);
//   ...
//   page.Stop();  // or let the destructor do it
//
// Thread-safety: construct, Stop and destroy from one test thread; link()
// may be used from any thread while the page is linked.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "link/link.h"
#include "testpeer/page_peer.h"

namespace zelk::node {
class Node;
}

namespace zelk::testkit {

class LinkedPage {
 public:
  // Serves `node` on a thread of its own and offers under `nonce` from a
  // page with `pageOptions`, waiting up to 20 s for the link.
  LinkedPage(node::Node& node, link::Options pageOptions, const std::string& nonce);
  // Stop().
  ~LinkedPage();
  LinkedPage(const LinkedPage&) = delete;
  LinkedPage& operator=(const LinkedPage&) = delete;

  [[nodiscard]] bool ok() const { return !err_; }
  // Why the page did not link; null when it did.
  [[nodiscard]] const base::Error& error() const { return err_; }
  // The page's link; null unless ok().
  [[nodiscard]] const std::shared_ptr<link::Link>& link() const { return link_; }

  // Cancels the serving, waits for it to end and drops the page. Later
  // calls do nothing.
  void Stop();

 private:
  std::mutex pageMu_;
  std::unique_ptr<testpeer::PagePeer> page_;
  testpeer::MemoryConn conn_;
  base::Canceler cancel_;
  std::jthread serving_;
  std::shared_ptr<link::Link> link_;
  base::Error err_;
};

}  // namespace zelk::testkit
