/*
 * Checks escaping by table and case folding by pairs chosen at the edges of the letter ranges.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelbo::tolm::common {
namespace {

TEST(TextTest, EscapedKeepsPrintableAsciiAndHidesTheRest) {
  struct Case {
    std::string in, want;
  };
  // The explicit length 5 keeps the embedded NUL, where a plain literal would end.
  const Case cases[] = {
      {"10.0.0.5:16415", "10.0.0.5:16415"},    {"a\nb", "a\\x0ab"},        {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"}, {"\x7f\xff", "\\x7f\\xff"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, Escaped(c.in)) << c.in;
}

TEST(TextTest, EqualsIgnoringCaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoringCase("Start", "START"));
  EXPECT_TRUE(EqualsIgnoringCase("", ""));
  EXPECT_FALSE(EqualsIgnoringCase("start", "star"));
  // These differ by 0x20, as 'a' and 'A' do, so folding by that bit alone would match them.
  EXPECT_FALSE(EqualsIgnoringCase("a[", "A{"));  // '[' and '{' are not letters
  EXPECT_FALSE(EqualsIgnoringCase("\xe4", "\xc4"));
}

}  // namespace
}  // namespace zelbo::tolm::common
