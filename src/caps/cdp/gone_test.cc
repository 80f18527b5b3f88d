#include "caps/cdp/gone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::caps::cdp {
namespace {

// Writes down what it hears; the one built to pass it on announces the
// guard's end when it hears of its target's, as the navigation guards do.
class Recorder : public GoneListener {
 public:
  Recorder(GoneNotice& gone, std::string name, std::vector<std::string>& heard, bool passOn = false)
      : GoneListener(gone), gone_(gone), name_(std::move(name)), heard_(heard), passOn_(passOn) {}

  void SessionGone(const std::string& s) ZELK_REQUIRES(kGuardLock) override { heard_.push_back(name_ + " session " + s); }
  void TargetGone(const std::string& t) ZELK_REQUIRES(kGuardLock) override {
    heard_.push_back(name_ + " target " + t);
    if (passOn_) gone_.AnnounceGuard(t);
  }
  void GuardGone(const std::string& t) ZELK_REQUIRES(kGuardLock) override { heard_.push_back(name_ + " guard " + t); }

 private:
  GoneNotice& gone_;
  std::string name_;
  std::vector<std::string>& heard_;
  bool passOn_;
};

// Only session ends matter to this one; the rest it leaves to the defaults.
class SessionsOnly : public GoneListener {
 public:
  SessionsOnly(GoneNotice& gone, std::vector<std::string>& heard) : GoneListener(gone), heard_(heard) {}
  void SessionGone(const std::string& s) ZELK_REQUIRES(kGuardLock) override { heard_.push_back("c session " + s); }

 private:
  std::vector<std::string>& heard_;
};

TEST(GoneNoticeTest, EveryListenerHearsEveryEndInTheOrderItWasBuilt) {
  base::Mutex mu;
  GuardLock lock(mu);
  GoneNotice gone;
  std::vector<std::string> heard;
  Recorder a(gone, "a", heard, true);
  Recorder b(gone, "b", heard);
  SessionsOnly c(gone, heard);

  gone.AnnounceSession("S1");
  gone.AnnounceTarget("T1");
  EXPECT_EQ(heard, (std::vector<std::string>{"a session S1", "b session S1", "c session S1", "a target T1", "a guard T1",
                                             "b guard T1", "b target T1"}));
}

}  // namespace
}  // namespace zelk::caps::cdp
