// A zelk process for a benchmark to drive: `zelk attach --signal stdio
// --no-kernel` started from the build tree, linked with our C++ page peer,
// and ended with a check that nothing of its process group remains.
//
// Thread-safety: none; an Attached belongs to the thread that made it, while
// its link may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "link/link.h"
#include "testkit/page.h"
#include "testpeer/page_peer.h"
#include "testpeer/process.h"

namespace zelk::bench {

// The zelk binary of this build tree.
const std::string& ZelkBinary();

// The OPEN payload of a tcp stream to 127.0.0.1:`port`.
std::string TcpPayload(int port);

// Starts `zelk attach --signal stdio --no-kernel` with `env` ("NAME=value")
// added to its environment and `args` after those flags.
[[nodiscard]] base::Result<std::unique_ptr<testpeer::ZelkProcess>> StartAttach(
    const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {});

// Closes the process's input, gives it 20 s to exit and drops it; false when
// any process of its group is left behind. A null `proc` is true.
[[nodiscard]] bool EndZelk(std::unique_ptr<testpeer::ZelkProcess>& proc);

// A zelk process linked with our C++ page peer.
struct Attached {
  std::unique_ptr<testpeer::ZelkProcess> proc;
  std::unique_ptr<testpeer::PagePeer> page;
  std::shared_ptr<link::Link> link;

  // Stops relaying to the page, drops the link and the page, then ends the
  // process (EndZelk). Idempotent.
  [[nodiscard]] bool End();
  // Ends what End has not; prints "FAILED: ..." on stdout when the process
  // left any of its group behind.
  ~Attached();
};

// Starts zelk (as StartAttach) and links our page peer (HELLO name
// "wendle-bench") with it within 30 s.
[[nodiscard]] base::Result<std::unique_ptr<Attached>> AttachCpp(const std::vector<std::string>& env = {},
                                                                const std::vector<std::string>& args = {});

// A zelk process linked with the browser page's JavaScript page peer (a
// page that loads src/testpeer/page/harness.js); a thread relays signaling
// between them until End.
struct PageAttached {
  std::unique_ptr<testpeer::ZelkProcess> proc;
  std::jthread relay;

  // Stops the relay, then ends the process (EndZelk). Idempotent.
  [[nodiscard]] bool End();
  ~PageAttached();
};

// Makes the page's link (HELLO name "wendle-bench"), starts zelk (as
// StartAttach) and waits up to 30 s for the node's HELLO in the page.
// `page` must outlive the result.
[[nodiscard]] base::Result<std::unique_ptr<PageAttached>> AttachPage(testkit::Page& page,
                                                                     const std::vector<std::string>& env = {});

}  // namespace zelk::bench
