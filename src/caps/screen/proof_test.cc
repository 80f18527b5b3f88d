/*
 * Tests the proof observer through its encoded reports: close on its own, deduplication and
 * ordering of acceptances and held refusals, and the lost flag.
 */
#include "caps/screen/proof.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::caps::screen {
namespace {

// TryNext is polled until empty, and the queue must then read as finished, so drain is only
// meaningful after Close.
std::vector<std::string> drain(ProofObserver& o) {
  std::vector<std::string> out;
  bool finished = false;
  while (auto r = o.TryNext(finished)) out.push_back(EncodeProofReport(*r));
  EXPECT_TRUE(finished);
  return out;
}

const ProofChecks kAllYes{true, true, true};

TEST(ProofObserverTest, CloseAloneGivesTheCompletionReport) {
  auto o = std::make_shared<ProofObserver>();
  o->Close();
  o->Close();
  EXPECT_EQ(drain(*o), std::vector<std::string>{
                           R"({"tokenMatched":null,"pidAgreed":null,"uidAgreed":null,"schema":1,)"
                           R"("event":"native-screen-verification","seq":1,"stage":"complete","lost":false})"});
}

TEST(ProofObserverTest, FirstAcceptanceAtOnceRefusalsHeldUntilClose) {
  auto o = std::make_shared<ProofObserver>();
  // Only the first of the hundred safety acceptances becomes a report; the rest find seen_ slot 1
  // already set.
  for (int i = 0; i < 100; i++) o->Begin()("safety", kAllYes, true);
  o->Begin()("frames", kAllYes, true);
  o->Begin()("frames", ProofChecks{true, false, std::nullopt}, false);
  o->Begin()("safety", std::nullopt, false);
  // Numbering: safety accepted 1, frames accepted 2, then Close emits the held safety refusal 3,
  // the frames refusal 4 and completion 5.
  o->Close();
  auto got = drain(*o);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_NE(got[0].find(R"("seq":1,"stage":"check","lane":"safety","outcome":"accepted")"), std::string::npos);
  EXPECT_NE(got[1].find(R"("lane":"frames","outcome":"accepted")"), std::string::npos);
  EXPECT_NE(got[2].find(R"("seq":3,"stage":"check","lane":"safety","outcome":"refused")"), std::string::npos);
  EXPECT_NE(got[2].find(R"("tokenMatched":null)"), std::string::npos);
  EXPECT_NE(got[3].find(R"({"tokenMatched":true,"pidAgreed":false,"uidAgreed":null,)"), std::string::npos);
  EXPECT_NE(got[3].find(R"("lane":"frames","outcome":"refused")"), std::string::npos);
  EXPECT_NE(got[4].find(R"("seq":5,"stage":"complete","lost":false)"), std::string::npos);
}

TEST(ProofObserverTest, LostAnswersAndOpenVerificationsAreFlagged) {
  auto o = std::make_shared<ProofObserver>();
  o->Begin()("safety", kAllYes, true);
  o->Lose();
  o->Begin()("frames", std::nullopt, false);
  // Begun but not finished at Close, so active_ is above zero and the completion report is flagged
  // lost; its later call is dropped because the observer is closed.
  auto stillRunning = o->Begin();
  o->Close();
  stillRunning("frames", kAllYes, true);  // after close: nothing
  auto got = drain(*o);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(R"("lost":false)"), std::string::npos);
  EXPECT_NE(got[1].find(R"("lost":true)"), std::string::npos);
  EXPECT_NE(got[2].find(R"("stage":"complete","lost":true)"), std::string::npos);
}

}  // namespace
}  // namespace zelk::caps::screen
