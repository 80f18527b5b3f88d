#include "ctl/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::ctl {
namespace {

using SlotPtr = std::shared_ptr<Admission::Slot>;

SlotPtr Admit(Admission& adm, SlotPtr* evicted = nullptr) {
  SlotPtr evict;
  SlotPtr slot = adm.Admit(evict);
  if (evicted) *evicted = evict;
  return slot;
}

TEST(AdmissionTest, TheOldestIdleConnectionGivesWayAtTheLimit) {
  Admission adm(3);
  SlotPtr a = Admit(adm), b = Admit(adm), c = Admit(adm);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(adm.Busy(b));  // b has asked: it stays whatever comes

  SlotPtr evicted;
  SlotPtr d = Admit(adm, &evicted);
  ASSERT_TRUE(d);
  EXPECT_EQ(evicted, a);
  EXPECT_FALSE(adm.Busy(a)) << "told to give way, it is dropped unanswered";
  SlotPtr e = Admit(adm, &evicted);
  ASSERT_TRUE(e);
  EXPECT_EQ(evicted, c);
  // Until they end, those told to go still count, but against nobody.
  EXPECT_EQ(adm.Count(), 5);
  adm.Done(a);
  adm.Done(c);
  EXPECT_EQ(adm.Count(), 3);

  // Every connection busy: the newcomer is turned away, nobody is evicted.
  ASSERT_TRUE(adm.Busy(d));
  ASSERT_TRUE(adm.Busy(e));
  EXPECT_FALSE(Admit(adm, &evicted));
  EXPECT_FALSE(evicted);
  // One ends: room again, without evicting anyone.
  adm.Done(d);
  SlotPtr f = Admit(adm, &evicted);
  EXPECT_TRUE(f);
  EXPECT_FALSE(evicted);
}

TEST(AdmissionTest, ANewcomerThatHasAskedIsNeverTakenForIdle) {
  Admission adm(2);
  SlotPtr evict;
  SlotPtr asked = adm.Admit(evict, /*asked=*/true);
  SlotPtr idle = Admit(adm);
  SlotPtr evicted;
  ASSERT_TRUE(Admit(adm, &evicted));
  EXPECT_EQ(evicted, idle);
  EXPECT_TRUE(adm.Busy(asked));
}

TEST(AdmissionTest, AConnectionThatEndsIdleLeavesNoTrace) {
  Admission adm(2);
  SlotPtr a = Admit(adm), b = Admit(adm);
  adm.Done(a);  // timed out before asking
  SlotPtr evicted;
  SlotPtr c = Admit(adm, &evicted);
  ASSERT_TRUE(c);
  EXPECT_FALSE(evicted);
  // b is now the oldest idle one, not the ended a.
  SlotPtr d = Admit(adm, &evicted);
  ASSERT_TRUE(d);
  EXPECT_EQ(evicted, b);
}

}  // namespace
}  // namespace zelk::ctl
