/*
 * Checks the signaling wire form through Encode and Parse: key order and omission rules, the round
 * trip, inputs that must be refused, and the shape and stability of nonces and the node id.
 */
#include "sigmsg/message.h"

#include <gtest/gtest.h>

#include <set>

namespace zelk::sigmsg {
namespace {

TEST(MessageTest, EncodeFollowsTheWireRules) {
  // An engaged sdpMid of "" and index 0 show that optional candidate members are written when set,
  // unlike empty top-level strings.
  Candidate cand{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", std::string(""), 0, std::nullopt};
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {Message{.t = "candidate", .nonce = "n"}, R"({"t":"candidate","nonce":"n","candidate":null})"},
      {Message{.t = "candidate", .nonce = "n", .candidate = cand},
       R"({"t":"candidate","nonce":"n","candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"","sdpMLineIndex":0}})"},
      // A candidate on another type is never written.
      {Message{.t = "offer", .nonce = "n", .sdp = "v=0", .candidate = cand},
       R"({"t":"offer","nonce":"n","sdp":"v=0"})"},
      {Message{.t = "hello", .v = 1, .nonce = "n", .node = "id"}, R"({"t":"hello","v":1,"nonce":"n","node":"id"})"},
      // In-process fields never travel.
      {Message{.t = "bye", .reason = "x<y", .iceServers = {ICEServer{{"stun:a"}, "u", "p"}}, .origin = "https://o"},
       R"({"t":"bye","reason":"x\u003cy"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.m), c.want);
}

TEST(MessageTest, ParseReadsWhatEncodeWrites) {
  // Every candidate member is engaged and the in-process fields are empty, so equality checks each
  // wire field.
  Message m{.t = "candidate", .nonce = "abc", .candidate = Candidate{"c", "0", 3, "uf"}};
  auto got = Parse(Encode(m));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, m);

  // An explicit null candidate reads back as absent, the end-of-candidates form.
  auto end = Parse(R"({"t":"candidate","nonce":"abc","candidate":null})");
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->candidate.has_value());
}

TEST(MessageTest, ParseEdges) {
  // In-process fields stay empty even when the JSON names them.
  auto m = Parse(R"({"t":"offer","iceServers":[{"urls":["x"]}],"origin":"https://evil","ICEServers":1,"Origin":"o"})");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->iceServers.empty());
  EXPECT_TRUE(m->origin.empty());
  // The candidate is read whatever the type.
  auto offer = Parse(R"({"t":"offer","candidate":{"candidate":"c"}})");
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(offer->candidate.has_value());
  // Extra keys mean nothing; any version is accepted.
  EXPECT_TRUE(Parse(R"({"t":"bye","v":7,"whatever":[1,2]})").ok());

  EXPECT_TRUE(base::Is(Parse(R"({"nonce":"n"})").error(), ErrNoType));
  // An empty "t" is refused with the same error as a missing one.
  EXPECT_TRUE(base::Is(Parse(R"({"t":""})").error(), ErrNoType));
  EXPECT_EQ(Parse(R"({"t":""})").error().Text(), "signal: message without t");
  // Empty text, non-object roots, a numeric "t", a non-object candidate, an index above 65535, a
  // fractional version and a truncated object must each fail.
  for (const char* bad :
       {"", "null", "[1]", "{\"t\":5}", "{\"t\":\"candidate\",\"candidate\":5}",
        "{\"t\":\"candidate\",\"candidate\":{\"sdpMLineIndex\":70000}}", "{\"t\":\"x\",\"v\":1.5}", "{\"t\":\"x\""}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
}

TEST(MessageTest, NoncesAreTwentyTwoURLSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string n = NewNonce();
    ASSERT_EQ(n.size(), 22u);
    for (char c : n) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << n;
    }
    seen.insert(n);
  }
  // 200 draws of 128 random bits must all differ.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(ProcessNodeID(), ProcessNodeID());
  Message h = Hello("n1");
  // The node id comes last, after the nonce, as the key order requires.
  EXPECT_EQ(Encode(h), R"({"t":"hello","v":1,"nonce":"n1","node":")" + ProcessNodeID() + R"("})");
}

}  // namespace
}  // namespace zelk::sigmsg
