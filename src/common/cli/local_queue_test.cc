/*
 * Tests which reply endpoint names IsValidReplyEndpoint accepts, with a table of forms and a
 * separate check for the receiver's own name.
 */
#include "common/cli/local_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace zelbo::tolm::common::cli {
namespace {

// GCC 12 misreads the copies of the long strings of this table (the
// -Warray-bounds and -Wstringop-overflow false positives on std::string).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
TEST(LocalCliNamesTest, ReplyEndpointForm) {
  const std::string own = "node7";
  struct Case {
    std::string name;
    bool ok;
  };
  // The last two rows sit on either side of the 128-byte limit: 122 + 6 bytes pass, 123 + 6 do
  // not. The row with a NUL passes its length, as the string would otherwise end there.
  const Case cases[] = {
      {"tolm(4711)", true},
      {"a(1)", true},
      {"tool-3 x(0123)", true},
      {"", false},
      {"tolm", false},
      {"tolm()", false},
      {"(4711)", false},
      {"tolm(47a1)", false},
      {"tolm(4711", false},
      {"tolm(4711) ", false},
      {"a/b(1)", false},
      {"tolm(12345678901)", false},
      {"node7", false},
      {std::string("a\0b(1)", 6), false},
      {std::string(122, 'n') + "(1234)", true},
      {std::string(123, 'n') + "(1234)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidReplyEndpoint(c.name, own), c.ok) << c.name;
  // Well formed, so only the match with the own endpoint can reject it; node7 above also lacks the
  // parentheses.
  EXPECT_FALSE(IsValidReplyEndpoint("node(1)", "node(1)"));
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace zelbo::tolm::common::cli
