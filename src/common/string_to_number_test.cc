/*
 * Tables of texts check both the success flag and the number left in the output, since a failed
 * conversion still writes one. The bounds of each type are tried together with the first value
 * beyond them.
 */
#include "common/string_to_number.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zelbo::tolm::common {
namespace {

TEST(StringToNumber, IntAcceptsTheWholeTextOnlyAndKeepsThePartialValue) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  // In the 99999999999x row the range check returns before the x is reached, so the maximum comes
  // back and not a partial value.
  const Case cases[] = {
      {"0", true, 0},
      {"12", true, 12},
      {"-7", true, -7},
      {"+7", true, 7},
      {"2147483647", true, std::numeric_limits<int>::max()},
      {"-2147483648", true, std::numeric_limits<int>::min()},
      {"", false, 0},
      {"-", false, 0},
      {"abc", false, 0},
      {"12x", false, 12},
      {"-12x", false, -12},
      {"1 2", false, 1},
      {" 12", false, 12},  // leading blanks are read past but fail
      {"12 ", false, 12},
      {"2147483648", false, std::numeric_limits<int>::max()},
      {"99999999999x", false, std::numeric_limits<int>::max()},
      {"-2147483649", false, std::numeric_limits<int>::min()},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a conversion that left the output untouched would show up.
    int v = -1;
    EXPECT_EQ(StringToInt(c.text, &v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.value) << '"' << c.text << '"';
  }
}

TEST(StringToNumber, SixtyFourBitBoundsAndUnsignedTakesNoSign) {
  int64_t s = 0;
  EXPECT_TRUE(StringToInt64("-9223372036854775808", &s));
  EXPECT_EQ(s, std::numeric_limits<int64_t>::min());
  // With 922337203685477580 read, the last digit 8 gives the limit (max - 8) / 10 =
  // 922337203685477579, which is exceeded, so the result is pinned to the maximum.
  EXPECT_FALSE(StringToInt64("9223372036854775808", &s));
  EXPECT_EQ(s, std::numeric_limits<int64_t>::max());

  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, std::numeric_limits<uint64_t>::max()},
      {"42", true, 42},
      {"-1", false, 0},
      {"+1", false, 0},
      {"7z", false, 7},
  };
  for (const Case& c : cases) {
    uint64_t v = 99;
    EXPECT_EQ(StringToUint64(c.text, &v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace zelbo::tolm::common
