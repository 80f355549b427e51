// The figures of messages: the developer rate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkor/utils/rates.hpp"

TEST(RateDisplay, WholeValuesInPlainDigitsOthersWithTwoDecimals) {
  // 99.999 is not whole, so it is rounded to two decimals and keeps them as "100.00". 1e20 is past
  // 64-bit integers, and negative zero loses its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {100, "100"},  {100.0, "100"},     {62.5, "62.50"},
      {0.5, "0.50"}, {99.999, "100.00"}, {1e20, "100000000000000000000"},
      {-0.0, "0"},   {0.0, "0"},         {75, "75"},
  };
  for (const auto& [rate, want] : cases) EXPECT_EQ(velkor::utils::rate_display(rate), want) << rate;
}
