/*
 * Tests for Node, the object that holds a node's configuration, its capabilities and stream
 * handlers, the hooks that shape its Hello message, and its event subscribers. The tests check the
 * defaults an empty Config gets, the exact Hello and JSON built from them, and how capabilities
 * and handlers are registered and ordered. They also check that hello hooks act only when Hello()
 * is called, that subscribers run in order and can be removed more than once, and that a Bye error
 * is still found after being wrapped.
 */
#include "node/node.h"
#include "link/testing/handlers.h"
#include "loop/loop.h"

#include <gtest/gtest.h>

#include "signal/message.h"

namespace zelk::node {
namespace {

TEST(NodeTest, DefaultsAndEmptyHello) {
  Node n(Config{});
  EXPECT_EQ(n.config().Mode, "local");
  EXPECT_EQ(n.config().Host, DefaultHost());
  EXPECT_EQ(n.config().Name, "zelk on " + DefaultHost());
  link::Hello h = n.Hello();
  EXPECT_TRUE(h.Caps.empty());
  ASSERT_TRUE(h.Routes.has_value());
  ASSERT_TRUE(h.Routes->Prefixes.has_value());  // an empty list, never absent
  EXPECT_TRUE(h.Routes->Prefixes->empty());
  EXPECT_FALSE(h.Policy.has_value());
  EXPECT_EQ(h.Node, signal::ProcessNodeID());
  auto text = link::EncodeHello(h);
  ASSERT_TRUE(text.ok());
  // The encoded text must hold literal empty arrays, so empty capabilities and prefixes are
  // written as [] and are never dropped or written as null.
  EXPECT_NE(text->find(R"("caps":[])"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("prefixes":[])"), std::string::npos) << *text;
}

TEST(NodeTest, DefaultHostIsTheFirstLabelInLowerCase) {
  std::string h = DefaultHost();
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(h.find('.'), std::string::npos);
  // The cast to unsigned char is needed because std::isupper is undefined for negative char
  // values.
  for (char c : h) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
}

TEST(NodeTest, CapabilityRegistry) {
  Node n(Config{.Name = "n", .Host = "h"});
  n.Advertise("net");
  n.Advertise("fs");
  n.Advertise("net");
  // Advertising "net" a second time is ignored and keeps its first position, so the order stays
  // net, fs.
  EXPECT_EQ(n.Caps(), (std::vector<std::string>{"net", "fs"}));
  // Withdrawing a capability that was never advertised changes nothing.
  n.Withdraw("absent");
  n.Withdraw("net");
  EXPECT_EQ(n.Caps(), (std::vector<std::string>{"fs"}));

  int which = 0;
  n.Handle("net", "tcp", link::testing::Inline([&](std::shared_ptr<link::Stream>) { which = 1; }));
  n.Handle("net", "tcp", link::testing::Inline([&](std::shared_ptr<link::Stream>) { which = 2; }));
  n.HandleKind("screen", link::testing::Inline([](std::shared_ptr<link::Stream>) {}));
  // Handle re-adds the withdrawn "net" after "fs", while HandleKind adds no capability, since
  // "screen" does not appear.
  EXPECT_EQ(n.Caps(), (std::vector<std::string>{"fs", "net"}));
  link::Options o = n.Options();
  // There are two handlers, "tcp" and "screen": the second Handle for "tcp" replaced the first
  // instead of adding one.
  ASSERT_EQ(o.Handlers.size(), 2u);
  loop::BlockOn(o.Handlers.at("tcp")({}, nullptr));  // no subscriber: straight to the handler
  EXPECT_EQ(which, 2);
}

TEST(NodeTest, HelloHooksAndPolicy) {
  Node n(Config{.Exit = true, .Prefixes = {"10.0.0.0/8"}});
  // This Options snapshot is taken before the hook is registered.
  link::Hello before = n.Options().Hello;
  n.OnHello([](link::Hello& h) { h.Kernel = link::Kernel{.Port = 80}; });
  EXPECT_FALSE(before.Kernel.has_value());  // fixed when the link's options were made
  link::Hello after = n.Hello();
  ASSERT_TRUE(after.Kernel.has_value());
  EXPECT_EQ(after.Kernel->Port, 80);
  // Config.Exit shows up as Routes->Exit, and the configured prefixes are copied into
  // Routes->Prefixes.
  EXPECT_TRUE(after.Routes->Exit);
  EXPECT_EQ(*after.Routes->Prefixes, std::vector<std::string>{"10.0.0.0/8"});

  Node withPolicy(Config{.Policy = policy::Local({})});
  link::Hello h = withPolicy.Hello();
  ASSERT_TRUE(h.Policy.has_value());
  EXPECT_EQ(h.Policy->Summary, withPolicy.Policy().Summary());
}

TEST(NodeTest, SubscribersInOrderAndRemovedOnce) {
  Node n(Config{});
  std::vector<std::string> seen;
  auto removeA = n.Subscribe([&](const Event& e) { seen.push_back("a:" + e.Kind); });
  auto removeB = n.Subscribe([&](const Event& e) { seen.push_back("b:" + e.Kind); });
  n.Credential(Credential{.Op = "lease"});
  removeA();
  // A second call to the same remover does nothing, and subscriber b still receives the next
  // event.
  removeA();
  n.Credential(Credential{.Op = "lease"});
  EXPECT_EQ(seen, (std::vector<std::string>{"a:credential", "b:credential", "b:credential"}));
  removeB();
}

TEST(NodeTest, ByeCauseIsFoundThroughWraps) {
  base::Error cause = base::Wrap(MakeBye("zelk is relinking"), "cycle");
  // base::As reaches the Bye through the "cycle" wrap layer, so the original text is kept.
  const Bye* b = base::As<Bye>(cause);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Text(), "zelk is relinking");
}

}  // namespace
}  // namespace zelk::node
