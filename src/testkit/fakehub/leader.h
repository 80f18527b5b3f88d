// Leader: plays wendle's tray leader for a device that follows a FakeHub
// tray, with a page in headless Chromium that runs the page-role peer
// (src/testpeer/page/index.html, whose harness sends its signaling through
// the binding "zelkSignal"). For each bootstrap the hub begins (an attach
// or a retry), the page starts a new link and offers under the bootstrap
// id; its offer and candidates go to the hub, and the device's answer and
// candidates come back to the page.
//
//   Leader leader(*hub, *page, "wendle-test");
//   ... the device links; the test drives the page's link (linkUp, openRaw) ...
//
// Thread-safety: the relay runs on a thread of its own until the Leader
// goes; Bootstraps may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fakehub/fake_hub.h"
#include "testkit/page.h"

namespace zelk::testkit {

class Leader {
 public:
  // `page` must have the binding "zelkSignal"; `name` is the page's
  // HELLO name.
  Leader(FakeHub& hub, Page& page, std::string name);
  ~Leader();
  Leader(const Leader&) = delete;
  Leader& operator=(const Leader&) = delete;

  // The bootstraps the page offered into, in order.
  std::vector<std::string> Bootstraps();
  // What went wrong while relaying, for a failing test's message.
  std::vector<std::string> Problems();

 private:
  void relay(std::stop_token stop);
  void problem(std::string text);

  FakeHub& hub_;
  Page& page_;
  const std::string name_;
  std::mutex mu_;
  std::vector<std::string> bootstraps_;
  std::vector<std::string> problems_;
  std::jthread relay_;
};

}  // namespace zelk::testkit
