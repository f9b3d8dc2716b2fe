/*
 * Checks the lookups that work on a single write-cache layer, without an index, worker or backend.
 * One table drives the four location functions through a shared function pointer type, over a
 * small sample layer. A second test feeds several layers into one map to check that counting
 * accumulates.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/testing/region_blocks.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using LayerLookup = bool (*)(const std::shared_ptr<BlockIndexPoint>&, int64_t, object::DataLocation*);

using test::ChunkBlock;

// One layer holding (5, v3), (5, v7) and (9, v2); the chunk id names the entry.
std::shared_ptr<BlockIndexPoint> SampleLayer() {
  // Chunk ids are LBA * 10 + version, so (5, v7) is 57 and a wrong pick can be read off the id.
  auto layer = std::make_shared<BlockIndexPoint>();
  layer->blocks[{5, 3}] = LayerBlock(ChunkBlock(53));
  layer->blocks[{5, 7}] = LayerBlock(ChunkBlock(57));
  layer->blocks[{9, 2}] = LayerBlock(ChunkBlock(92));
  return layer;
}

// The "visible" cases take versions up to the one asked for, the "single" cases only that exact
// version. That is why version 4 finds nothing in the latter, although (5, v3) is older.
TEST(RegionIndexLayerTest, LocationFunctionsPickTheViewsExtremes) {
  struct Case {
    std::string name;
    LayerLookup lookup;
    int64_t version;
    std::optional<std::pair<uint32_t, int64_t>> want;  // nullopt: not found
    uint64_t want_chunk;
  };
  const std::vector<Case> cases = {
      {"visible min at v5", &QueryBufferPointMinLocation, 5, {{5, 3}}, 53},
      {"visible max at v5", &QueryBufferPointMaxLocation, 5, {{9, 2}}, 92},
      {"visible min at v7 takes the newest", &QueryBufferPointMinLocation, 7, {{5, 7}}, 57},
      {"visible max at v9", &QueryBufferPointMaxLocation, 9, {{9, 2}}, 92},
      // Only LBA 9 is visible at v2: the min skips LBA 5 entirely.
      {"visible min at v2", &QueryBufferPointMinLocation, 2, {{9, 2}}, 92},
      {"visible min at v1", &QueryBufferPointMinLocation, 1, std::nullopt, 0},
      {"visible max at v1", &QueryBufferPointMaxLocation, 1, std::nullopt, 0},
      {"single min at v7", &QueryBufferPointVersionMinLocation, 7, {{5, 7}}, 57},
      {"single max at v7", &QueryBufferPointVersionMaxLocation, 7, {{5, 7}}, 57},
      {"single min at v2", &QueryBufferPointVersionMinLocation, 2, {{9, 2}}, 92},
      {"single min at v4", &QueryBufferPointVersionMinLocation, 4, std::nullopt, 0},
      {"single max at v4", &QueryBufferPointVersionMaxLocation, 4, std::nullopt, 0},
  };
  const std::shared_ptr<BlockIndexPoint> layer = SampleLayer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    object::DataLocation got;
    // LBA 77 and version 66 are not in the layer, so a lookup that misses but still writes its
    // output is caught below.
    got.lba = 77;
    got.length = 4096;  // never written by the lookups
    got.version = 66;
    const bool found = c.lookup(layer, c.version, &got);
    ASSERT_EQ(found, c.want.has_value());
    if (found) {
      EXPECT_EQ(std::make_pair(got.lba, got.version), *c.want);
      EXPECT_EQ(got.block.chunk().chunk_id(), c.want_chunk);
    } else {
      EXPECT_EQ(std::make_pair(got.lba, got.version), std::make_pair(77u, int64_t{66}));
    }
    EXPECT_EQ(got.length, 4096u);
    // A layer that does not exist finds nothing.
    EXPECT_FALSE(c.lookup(nullptr, c.version, &got));
  }
}

// At version 5 the older layer gives (1, v2) and (4, v3), the newer one (5, v3) and (9, v2), while
// (5, v7) is too new. LBA 100 is there from the start and must survive, and the null layer adds
// nothing.
TEST(RegionIndexLayerTest, CountMergesLayersAndIgnoresNewerEntries) {
  auto older = std::make_shared<BlockIndexPoint>();
  older->blocks[{1, 2}] = LayerBlock(ChunkBlock(1));
  older->blocks[{4, 3}] = LayerBlock(ChunkBlock(1));
  auto newer = SampleLayer();
  VersionLbas got = {{2, {100}}};  // extended, never cleared
  CountBufferPointLBAs(older, 5, &got);
  CountBufferPointLBAs(newer, 5, &got);
  CountBufferPointLBAs(nullptr, 5, &got);
  const VersionLbas want = {{2, {1, 9, 100}}, {3, {4, 5}}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
