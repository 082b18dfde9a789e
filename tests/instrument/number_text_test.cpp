/*
 * Turns doubles into text with number_text and checks the result two ways: against a table of
 * exact spellings, and by reading random values back. The text is plain positional decimal,
 * however long, and still gives back the same bits.
 */
#include "instrument/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tesk {
namespace {

TEST(NumberText, Table) {
  struct Case {
    double value;
    std::string text;
  };
  // A zero keeps its sign, "-0", while a NaN loses it.
  const std::vector<Case> cases = {
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {NAN, "NaN"},
      {-NAN, "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {2.0, "2"},
      {10, "10"},
      {0.001, "0.001"},
      {1000000, "1000000"},
      {-0.5, "-0.5"},
      {123.456, "123.456"},
      {1.5e300, "15" + std::string(299, '0')},
      {DBL_MAX, "17976931348623157" + std::string(292, '0')},
      {1.0000000000000002, "1.0000000000000002"},
      {-2400, "-2400"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

TEST(NumberText, ReadsBackExactlyAndNeverUsesAnExponent) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const double x = std::bit_cast<double>(random());
    if (!std::isfinite(x)) continue;
    const std::string text = number_text(x);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    // from_chars stops without an error at the first character it cannot use, so trailing junk
    // shows only here.
    ASSERT_EQ(end, text.data() + text.size());
    // Comparing bits, not values, tells -0 from 0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
  }
}

}  // namespace
}  // namespace tesk
