/*
 * Table-tests NodeOffers over hellos with and without folders, exit routes and kernel records. It
 * also feeds LinkState a scripted event sequence, using fake link pointers, and checks which state
 * changes it applies.
 */
#include "cmd/zelk/ctl_wiring.h"

#include <gtest/gtest.h>

#include "node/node.h"

namespace zelk::cmd {
namespace {

TEST(CtlWiringTest, Offers) {
  link::Hello full;
  full.Caps = {"net", "tcp", "ssh", "cdp", "fs"};
  full.Routes = link::Routes{.Exit = true};
  // Only the mount names reach the offers, as "fs:docs" and "fs:src".
  full.Mounts = {{"docs", false, {}}, {"src", true, {}}};
  // With kernelPort 0 in the first case, "kernel:80" comes from this record alone.
  full.Kernel = link::Kernel{.Port = 80};

  link::Hello bareFS;
  bareFS.Caps = {"fs", "morrik"};

  link::Hello noNet;
  noNet.Routes = link::Routes{.Exit = true};

  struct Case {
    const char* name;
    std::int64_t kernelPort;
    const link::Hello* hello;
    std::vector<std::string> want;
  } cases[] = {
      {"folders, runner, kernel 80", 0, &full, {"exit", "ssh", "cdp", "fs:docs", "fs:src", "kernel:80"}},
      {"fs with no folder", 0, &bareFS, {"morrik", "fs"}},
      {"kernel port from the run", 17180, &bareFS, {"morrik", "fs", "kernel:17180"}},
      {"exit needs net; no kernel", 0, &noNet, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeOffers(c.kernelPort, *c.hello), c.want) << c.name;
}

TEST(CtlWiringTest, StateFollowsLinks) {
  std::vector<std::string> states;
  int linked = 0;
  LinkState st([&](const LinkChange& c) {
    states.push_back(c.State);
    if (c.Linked) {
      ++linked;
      EXPECT_EQ(c.Wendle, "team");
      EXPECT_NE(c.LastLinked, std::chrono::system_clock::time_point{});
    }
  });
  auto owner = std::make_shared<int>(0);
  int a = 0, b = 0;
  // The aliasing constructor shares owner's count while pointing at plain ints. OnEvent only takes
  // the address, so each link has a distinct identity and is never dereferenced.
  auto linkA = std::shared_ptr<link::Link>(owner, reinterpret_cast<link::Link*>(&a));
  auto linkB = std::shared_ptr<link::Link>(owner, reinterpret_cast<link::Link*>(&b));
  auto ev = [](std::string kind, std::shared_ptr<link::Link> l) {
    node::Event e;
    e.Kind = std::move(kind);
    e.Link = std::move(l);
    return e;
  };
  // The describer leaves LastLinked unset, so the non-zero time checked in the apply callback must
  // come from OnEvent.
  auto describe = [] { return LinkChange{.Wendle = "team"}; };

  st.OnEvent(ev("connecting", nullptr), describe);
  st.OnEvent(ev("linked", linkA), describe);
  st.OnEvent(ev("linked", linkB), describe);
  st.OnEvent(ev("connecting", nullptr), describe);  // a link is up: nothing
  st.OnEvent(ev("link-down", linkA), describe);     // one is still up: nothing
  // An unknown event kind is ignored.
  st.OnEvent(ev("stream-open", linkB), describe);
  st.OnEvent(ev("link-down", linkB), describe);
  // Trace: connecting (none up), linked A, linked B, then link-down of B (the last one up) gives
  // waiting. The ignored connecting, the down of A and stream-open add nothing.
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected", "connected", "waiting"}));
  EXPECT_EQ(linked, 2);
}

}  // namespace
}  // namespace zelk::cmd
