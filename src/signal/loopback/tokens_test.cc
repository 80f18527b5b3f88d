#include "signal/loopback/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::signal::loopback {
namespace {

using namespace std::chrono_literals;
const loop::TimePoint t0{std::chrono::hours(1000)};

TEST(TokensTest, ATokenIsGoodOnceForTenMinutes) {
  Tokens tokens;
  auto a = tokens.Mint(t0);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->size(), 22u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto b = tokens.Mint(t0);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);

  EXPECT_TRUE(tokens.Burn(*a, t0 + 599s));
  EXPECT_FALSE(tokens.Burn(*a, t0 + 599s)) << "spent twice";
  EXPECT_TRUE(tokens.Used(*a));
  EXPECT_FALSE(tokens.Burn(*b, t0 + 601s)) << "expired";
  // Expired tokens are dropped on the way: not even a later clock brings
  // them back.
  EXPECT_FALSE(tokens.Burn(*b, t0));
  EXPECT_FALSE(tokens.Expire(*a)) << "spent";
  EXPECT_TRUE(tokens.Expire(*b)) << "never spent";
  EXPECT_FALSE(tokens.Used(*a));
  EXPECT_FALSE(tokens.Used(*b));
}

TEST(TokensTest, OnlyTheWholeTokenMatches) {
  Tokens tokens;
  auto a = tokens.Mint(t0);
  ASSERT_TRUE(a.ok());
  for (const std::string& guess : {a->substr(0, 21), *a + "A", std::string(), std::string(22, 'A')}) {
    EXPECT_FALSE(tokens.Burn(guess, t0)) << guess;
  }
  EXPECT_TRUE(tokens.Burn(*a, t0));
}

TEST(TokensTest, MintingPastTheBoundIsRefusedAndEveryURLStaysGood) {
  Tokens tokens;
  std::vector<std::string> minted;
  for (std::size_t i = 0; i < Tokens::kMax; ++i) {
    auto t = tokens.Mint(t0 + std::chrono::seconds(i));
    ASSERT_TRUE(t.ok()) << i;
    minted.push_back(*t);
  }
  auto refused = tokens.Mint(t0 + 300s);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrTooManyTokens));
  EXPECT_TRUE(tokens.Burn(minted.front(), t0 + 301s)) << "the oldest is still good";
  // A spent token makes room; so does one whose life is over.
  EXPECT_TRUE(tokens.Mint(t0 + 302s).ok());
  EXPECT_FALSE(tokens.Mint(t0 + 303s).ok());
  EXPECT_TRUE(tokens.Mint(t0 + 602s).ok()) << "the token minted at 1 s has expired";
  EXPECT_TRUE(tokens.Burn(minted.back(), t0 + 602s));
}

TEST(LimiterTest, TenAMinuteSliding) {
  Limiter rate(10, 60s);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rate.Allow(t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(rate.Allow(t0 + 30s));
  EXPECT_FALSE(rate.Allow(t0 + 59s)) << "refusals are not recorded, and the window still holds ten";
  EXPECT_TRUE(rate.Allow(t0 + 60s)) << "the admission at 0 s has left the window";
  EXPECT_FALSE(rate.Allow(t0 + 60s));
  EXPECT_TRUE(rate.Allow(t0 + 61s));
}

}  // namespace
}  // namespace zelk::signal::loopback
