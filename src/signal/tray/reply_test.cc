#include "signal/tray/reply.h"

#include <gtest/gtest.h>

namespace zelk::signal::tray {
namespace {

TEST(ReplyTest, ReadsTheRecordIgnoringCaseUnknownKeysAndNulls) {
  auto r = DecodeReply(R"({
    "ROLE": "follower", "extra": [1, 2], "code": null,
    "bootstrap": {"bootstrapId": "b1", "attempt": 2, "cursor": 5, "retryAfterMs": null,
                  "failure": {"code": "X", "message": "m", "retryable": true, "retryAfterMs": 70}},
    "events": [null, {"sequence": 3, "type": "bootstrap.ice_candidate",
                      "candidate": {"candidate": "c", "sdpMLineIndex": 0}}],
    "iceServers": [{"urls": ["stun:a"], "username": "u"}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->role, "follower");
  ASSERT_TRUE(r->bootstrap);
  EXPECT_EQ(r->bootstrap->bootstrapId, "b1");
  EXPECT_EQ(r->bootstrap->cursor, 5);
  EXPECT_FALSE(r->bootstrap->retryAfterMs);
  ASSERT_TRUE(r->bootstrap->failure);
  EXPECT_EQ(r->bootstrap->failure->retryAfterMs, 70);
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0].type, "");
  ASSERT_TRUE(r->events[1].candidate);
  // Present and zero is not absent.
  EXPECT_EQ(r->events[1].candidate->sdpMLineIndex, std::optional<std::uint16_t>(0));
  EXPECT_FALSE(r->events[1].candidate->sdpMid);
  ASSERT_EQ(r->iceServers.size(), 1u);
  EXPECT_EQ(r->iceServers[0].username, "u");
  EXPECT_TRUE(DecodeReply("null").ok());
}

TEST(ReplyTest, AValueOfTheWrongKindRefusesTheWholeReply) {
  for (const char* body : {
           "",
           "not json",
           "[]",
           R"({"role": 1})",
           R"({"role": "follower", "bootstrap": {"attempt": 1.5}})",
           R"({"role": "follower", "bootstrap": {"cursor": 1e3}})",
           R"({"role": "follower", "events": [{"candidate": {"candidate": "c", "sdpMLineIndex": 65536}}]})",
           R"({"role": "follower", "events": [7]})",
           R"({"role": "follower", "iceServers": [{"urls": "stun:a"}]})",
           R"({"role": "follower", "result": {"retryAfterMs": "10"}})",
       }) {
    EXPECT_FALSE(DecodeReply(body).ok()) << body;
  }
}

}  // namespace
}  // namespace zelk::signal::tray
