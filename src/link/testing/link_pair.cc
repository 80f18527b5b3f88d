/*
 * Builds a node link and a page link over a pair of in-memory peer connections and returns them
 * once both have finished their HELLO exchange. NewMemoryLinkPair fills in HelloTimeout, creates
 * both links and passes the pair to WaitReady, which waits on each link with one shared deadline.
 * The destructor closes both links before dropping the links and then the transport.
 */
#include "link/testing/link_pair.h"

#include "link/testing/memory_transport.h"

namespace zelk::link::testing {

LinkPair::~LinkPair() {
  // Teardown: a failed close has nobody to report to.
  if (node) (void)node->Close();
  if (page) (void)page->Close();
  node.reset();
  page.reset();
  // The transport goes last, after both links that use it have been dropped.
  transport.reset();
}

base::Result<LinkPair> WaitReady(LinkPair pair, std::chrono::milliseconds timeout) {
  // One deadline covers both links, so the total wait is bounded by timeout rather than twice it.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (const auto& l : {pair.node, pair.page}) {
    // Index 0 means the link became ready, 1 that it ended with an error, and any other result
    // that the deadline passed first.
    int idx = base::WaitAny({l->Ready().Token(), l->Done().Token()}, until);
    if (idx == 0) continue;
    if (idx == 1) return base::Wrap(l->Err(), "link pair: " + l->Role());
    return base::Error::New("link pair: " + l->Role() + ": no HELLO in time");
  }
  return pair;
}

base::Result<LinkPair> NewMemoryLinkPair(Options node, Options page, std::chrono::milliseconds timeout) {
  for (Options* o : {&node, &page}) {
    // A zero or negative HelloTimeout is replaced by the pair's timeout.
    if (o->HelloTimeout <= std::chrono::milliseconds::zero()) o->HelloTimeout = timeout;
  }
  auto [a, b] = NewMemoryPair();
  LinkPair pair;
  // Holding both memory connections in the pair keeps the transport alive as long as the pair.
  pair.transport =
      std::make_shared<std::pair<std::shared_ptr<MemoryPeerConnection>, std::shared_ptr<MemoryPeerConnection>>>(a, b);
  auto n = Link::New(a, "node", std::move(node));
  // On failure the partly built pair is dropped, and its destructor closes the node link if it was
  // created.
  if (!n.ok()) return n.error();
  pair.node = *n;
  auto p = Link::New(b, "page", std::move(page));
  if (!p.ok()) return p.error();
  pair.page = *p;
  return WaitReady(std::move(pair), timeout);
}

}  // namespace zelk::link::testing
