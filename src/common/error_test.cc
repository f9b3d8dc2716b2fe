#include "common/error.h"

#include <gtest/gtest.h>

namespace zelbo::tolm::common {
namespace {

TEST(ErrorTest, CodesAreStoredNegated) {
  for (int code : {7, -7}) {
    EXPECT_EQ(Error(code).Code(), -7);
  }
  EXPECT_EQ(Error::NewError(7).Code(), -7);
  EXPECT_EQ(Error().Code(), 0);
  EXPECT_EQ(Error(nullptr).Code(), 0);
}

}  // namespace
}  // namespace zelbo::tolm::common
