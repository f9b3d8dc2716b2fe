#include "store/client/chunkclient/cc_error.h"

#include <gtest/gtest.h>

#include <string>

namespace zelbo::tolm::store::cc {
namespace {

// What a caller reads from the error must be what the store said: the code
// (stored negated, as every error is), its text, and 0 staying success.
TEST(ChunkStoreErrorTest, CodeAndTextCrossTheConversion) {
  struct Case {
    int32_t rc;
    bool ok;
    int32_t code;
    std::string text;
  };
  const Case cases[] = {
      {0, true, 0, ""},
      {-error::kErrorChunkClientPoolNotOpened, false, -12310, "pool is not opened"},
      {-error::kErrorChunkClientConnectFail, false, -12308, "connect fail"},
      {-error::kErrorCmAllocChunksTooFew, false, -12208, "alloc chunks less than wanted"},
      // The core's map failure is a bare -1; a positive code is still a failure.
      {-1, false, -1, error::GetErrorMessage(-1)},
      {error::kErrorChunkClientWrongParameters, false, -12305, "wrong parameters"},
  };
  for (const Case& c : cases) {
    const common::Error e = ToError(c.rc);
    EXPECT_EQ(e.ok(), c.ok) << c.rc;
    EXPECT_EQ(e.Code(), c.code) << c.rc;
    EXPECT_EQ(e.Message(), c.text) << c.rc;
  }
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
