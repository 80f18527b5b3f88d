// A generated certificate's validity is stamped from the clock it is given.
#include "rtc/certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <ctime>

#include "loop/clock.h"
#include "rtc/certificate_impl.h"

namespace zelk::rtc {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point At(const ASN1_TIME* t) {
  tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

TEST(CertificateTest, ValidityFollowsTheClocksDay) {
  auto clock = std::make_shared<loop::ManualClock>();
  clock->SetWall(loop::ManualClock::kWallStart - 24h * 400);  // a system clock set back
  auto cert = Certificate::Generate(clock);
  ASSERT_TRUE(cert.ok()) << cert.error();
  const auto day = clock->Wall();
  EXPECT_EQ(At(X509_get0_notBefore(cert->impl()->cert)), day - 24h);
  EXPECT_EQ(At(X509_get0_notAfter(cert->impl()->cert)), day + 24h * 30);
  EXPECT_EQ(cert->expires(), day + 24h * 30);
}

}  // namespace
}  // namespace zelk::rtc
