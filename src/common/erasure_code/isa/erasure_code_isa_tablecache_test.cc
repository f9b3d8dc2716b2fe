#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelbo::tolm::common {
namespace {

unsigned char* CacheBuffer() { return static_cast<unsigned char*>(std::malloc(16)); }

// The first stored buffer wins and keeps its slot; a later one of the same
// triple is freed (under ASan a leak or double free shows) and the held one
// returned. Coefficients and tables of one triple are separate slots.
TEST(ErasureCodeIsaTableCacheTest, SlotsKeepTheFirstBufferStored) {
  ErasureCodeIsaTableCache cache;
  unsigned char** coeff = cache.getEncodingCoefficient(0, 4, 2);
  ASSERT_NE(coeff, nullptr);
  EXPECT_EQ(*coeff, nullptr);
  unsigned char** tables = cache.getEncodingTable(0, 4, 2);
  EXPECT_NE(tables, coeff);
  EXPECT_NE(cache.getEncodingCoefficient(1, 4, 2), coeff);
  EXPECT_NE(cache.getEncodingCoefficient(0, 4, 3), coeff);

  unsigned char* x = CacheBuffer();
  EXPECT_EQ(cache.setEncodingCoefficient(0, 4, 2, x), x);
  EXPECT_EQ(*coeff, x);
  EXPECT_EQ(cache.setEncodingCoefficient(0, 4, 2, CacheBuffer()), x);
  EXPECT_EQ(cache.getEncodingCoefficientNoLock(0, 4, 2), coeff);
  EXPECT_EQ(*coeff, x);

  unsigned char* t = CacheBuffer();
  EXPECT_EQ(cache.setEncodingTable(0, 4, 2, t), t);
  EXPECT_EQ(cache.setEncodingTable(0, 4, 2, CacheBuffer()), t);
  EXPECT_EQ(*tables, t);
  EXPECT_EQ(cache.getEncodingTableNoLock(0, 4, 2), tables);
}

// Decoding tables are keyed by matrix type, k, m and signature; a miss leaves
// the out-parameter alone and the count is per matrix type.
TEST(ErasureCodeIsaTableCacheTest, DecodingTablesAreKeyedByMatrixType) {
  ErasureCodeIsaTableCache cache;
  EXPECT_EQ(cache.getDecodingTableCacheSize(0), 0u);
  unsigned char sentinel = 0;
  unsigned char* out = &sentinel;
  EXPECT_FALSE(cache.getDecodingTableFromCache("+0+1+2+3-5", &out, 0, 4, 2));
  EXPECT_EQ(out, &sentinel);

  unsigned char* van = CacheBuffer();
  unsigned char* cauchy = CacheBuffer();
  cache.putDecodingTableToCache("+0+1+2+3-5", van, 0, 4, 2);
  cache.putDecodingTableToCache("+0+1+2+3-5", cauchy, 1, 4, 2);
  cache.putDecodingTableToCache("+0+2+3+5-1-4", CacheBuffer(), 1, 4, 2);
  EXPECT_EQ(cache.getDecodingTableCacheSize(0), 1u);
  EXPECT_EQ(cache.getDecodingTableCacheSize(1), 2u);
  EXPECT_EQ(cache.getDecodingTableCacheSize(2), 0u);

  ASSERT_TRUE(cache.getDecodingTableFromCache("+0+1+2+3-5", &out, 0, 4, 2));
  EXPECT_EQ(out, van);
  ASSERT_TRUE(cache.getDecodingTableFromCache("+0+1+2+3-5", &out, 1, 4, 2));
  EXPECT_EQ(out, cauchy);
  out = &sentinel;
  EXPECT_FALSE(cache.getDecodingTableFromCache("+0+1+2+3-5", &out, 0, 4, 3));
  EXPECT_FALSE(cache.getDecodingTableFromCache("+0+1+2+3-5", &out, 0, 5, 2));
  EXPECT_EQ(out, &sentinel);
}

}  // namespace
}  // namespace zelbo::tolm::common
