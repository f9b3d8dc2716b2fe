/*
 * Pins down how GcBitmap counts garbage and IO blocks, how it paces its reports and how it merges
 * the GC server's text. Table tests drive small bitmaps through fixed steps and compare counters,
 * size and live bits, while a randomised test checks Set against a model that works one block at a
 * time. The pacing tests depend on the published configuration, so their fixture publishes a
 * threshold before each test and withdraws it afterwards.
 */
#include "kv/quarnode/region/gc_bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/log_limit.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"

namespace zelbo::tolm::kv::qn::gc {
namespace {

// Reads below size() only, so bits that a merge left above the size do not appear here;
// CountAllWords is what sees those.
std::set<uint64_t> LiveBits(const GcBitmap& bm) {
  std::set<uint64_t> out;
  for (uint64_t i = 0; i < bm.size(); ++i) {
    if (bm.Test(i)) out.insert(i);
  }
  return out;
}

struct Step {
  uint32_t lba;
  uint32_t count;
  bool discard;
  int64_t garbage;  // counted by this step
  int64_t io;       // IO count after it
};

TEST(GcBitmap, SetCountsGarbageBlockByBlock) {
  struct Case {
    const char* name;
    uint32_t cap;
    uint32_t cluster;
    std::vector<Step> steps;
    uint32_t want_cluster;
    uint64_t want_size;
    std::set<uint64_t> want_live;
  };
  // Without a discard, a step's garbage is its blocks minus the clusters it turns live: blocks 2
  // to 9 with clusters of 4 touch clusters 0, 1 and 2, so 8 - 3 = 5. When a discard covers a live
  // cluster of two blocks, the first block clears the bit and counts 1; the second finds it clear
  // and counts nothing.
  const Case cases[] = {
      {"cluster 1: rewrite counts every block, discard the live ones",
       64,
       1,
       {{10, 4, false, 0, 4}, {10, 4, false, 4, 8}, {10, 2, true, 2, 10}},
       1,
       14,
       {12, 13}},
      {"cluster 2: the second block of a clear cluster is garbage",
       64,
       2,
       {{0, 2, false, 1, 2}, {0, 2, true, 1, 4}},
       2,
       1,
       {}},
      {"cluster 4: first write grows the empty set", 64, 4, {{4, 2, false, 1, 2}}, 4, 2, {1}},
      {"cluster 4: partial clusters at both ends", 64, 4, {{2, 8, false, 5, 8}}, 4, 3, {0, 1, 2}},
      {"discard over clear clusters grows the set and counts IO only", 64, 1, {{0, 4, true, 0, 4}}, 1, 4, {}},
      {"cluster 0 is one block", 8, 0, {{0, 2, false, 0, 2}, {1, 1, false, 1, 3}}, 1, 2, {0, 1}},
      {"a region no multiple of the cluster falls back to one block", 10, 4, {{0, 2, false, 0, 2}}, 1, 2, {0, 1}},
      {"a range across a word boundary",
       256,
       1,
       {{60, 8, false, 0, 8}, {62, 4, false, 4, 12}},
       1,
       68,
       {60, 61, 62, 63, 64, 65, 66, 67}},
      {"a range past the region is ignored", 16, 1, {{8, 2, false, 0, 2}, {15, 2, false, 0, 2}}, 1, 10, {8, 9}},
      {"a range wrapping 32 bits is ignored", 16, 1, {{0xFFFFFFFFu, 2, false, 0, 0}}, 1, 0, {}},
      {"a region of no blocks ignores every range", 0, 1, {{0, 1, false, 0, 0}}, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcBitmap bm(c.cap, c.cluster);
    int64_t garbage = 0;
    for (const Step& s : c.steps) {
      bm.Set(s.lba, s.count, s.discard);
      garbage += s.garbage;
      EXPECT_EQ(bm.garbage_count(), garbage) << "lba " << s.lba;
      EXPECT_EQ(bm.io_count(), s.io) << "lba " << s.lba;
    }
    EXPECT_EQ(bm.cluster_size(), c.want_cluster);
    EXPECT_EQ(bm.size(), c.want_size);
    EXPECT_EQ(LiveBits(bm), c.want_live);
  }
}

// The word-at-a-time Set against the rule taken one block at a time.
TEST(GcBitmap, SetMatchesTheBlockByBlockRule) {
  for (uint32_t cluster : {1u, 2u, 4u, 16u}) {
    SCOPED_TRACE(cluster);
    // A multiple of each cluster size tried; otherwise the bitmap would fall back to clusters of
    // one block and no longer match the model.
    const uint32_t cap = 1024;
    GcBitmap bm(cap, cluster);
    std::vector<bool> model;
    int64_t model_garbage = 0;
    // A fixed seed per cluster size makes a failing step number reproducible.
    std::mt19937 rng(cluster);
    for (int i = 0; i < 2000; ++i) {
      const uint32_t lba = rng() % cap;
      // The range ends at or before the region's end, so Set does not ignore it: lba 1023 allows a
      // count of 0 or 1. A count of 0 is tried too, and the model then still grows to cover the
      // blocks below lba.
      const uint32_t count = rng() % (cap - lba + 1) % 300;
      const bool discard = rng() % 3 == 0;
      // Rounded up: 4 blocks from lba 5 end before block 9, so clusters of 4 need (9 + 3) / 4 = 3
      // bits.
      const uint64_t reach = (static_cast<uint64_t>(lba) + count + cluster - 1) / cluster;
      if (model.size() < reach) model.resize(reach, false);
      for (uint64_t l = lba; l < static_cast<uint64_t>(lba) + count; ++l) {
        const uint64_t c = l / cluster;
        if (discard) {
          if (model[c]) ++model_garbage;
          model[c] = false;
        } else if (model[c]) {
          ++model_garbage;
        } else {
          model[c] = true;
        }
      }
      bm.Set(lba, count, discard);
      ASSERT_EQ(bm.garbage_count(), model_garbage) << "step " << i;
      ASSERT_EQ(bm.size(), model.size()) << "step " << i;
    }
    for (uint64_t c = 0; c < model.size(); ++c) ASSERT_EQ(bm.Test(c), model[c]) << "cluster " << c;
  }
}

TEST(GcBitmap, UnsetClearsInsideTheSetAndAlwaysCountsOneIo) {
  GcBitmap bm(128, 1);
  bm.Set(0, 2, false);
  bm.Unset(100);  // beyond the set
  EXPECT_EQ(bm.size(), 2u);
  EXPECT_EQ(LiveBits(bm), (std::set<uint64_t>{0, 1}));
  EXPECT_EQ(bm.io_count(), 3);
  bm.Unset(0);
  EXPECT_EQ(LiveBits(bm), (std::set<uint64_t>{1}));
  EXPECT_EQ(bm.io_count(), 4);
  EXPECT_EQ(bm.garbage_count(), 0);
  bm.Set(5);
  EXPECT_EQ(LiveBits(bm), (std::set<uint64_t>{1, 5}));
  EXPECT_EQ(bm.io_count(), 5);
}

class GcBitmapPacingTest : public ::testing::Test {
 protected:
  void SetUp() override { Publish({{"qn_gc_check_threshold", "100"}}); }
  void TearDown() override { Publish({}); }
  static void Publish(const std::map<std::string, std::string>& keys) {
    test::PublishConf(keys);
    (void)Conf::GetConf();  // this thread's snapshot follows at once
  }
};

TEST_F(GcBitmapPacingTest, GarbageReportsOncePerThresholdOfIo) {
  GcBitmap bm(1024, 1);
  bm.Set(0, 99, false);
  bm.Set(0, 99, false);  // io 198, garbage 99
  // The IO distance of 198 is enough, but the garbage is one block short. This call must leave the
  // report mark at 0: moved to 198, it would make the distance at the next check only 2.
  EXPECT_EQ(bm.GetGarbage(), 0) << "garbage below the threshold";
  bm.Set(99, 1, false);
  bm.Set(99, 1, false);  // io 200, garbage 100
  EXPECT_EQ(bm.GetGarbage(), 100);
  EXPECT_EQ(bm.last_io_count(), 200);
  EXPECT_EQ(bm.GetGarbage(), 0) << "the report was consumed";
  EXPECT_EQ(bm.garbage_count(), 100) << "a report leaves the garbage";
  bm.AddIOCount(99);
  EXPECT_EQ(bm.GetGarbage(), 0);
  bm.AddIOCount(1);  // the distance equals the threshold
  EXPECT_EQ(bm.GetGarbage(), 100);
  bm.AddIOCount(0);
  EXPECT_EQ(bm.io_count(), 300);
}

TEST_F(GcBitmapPacingTest, ResetsMoveTheCountsAndTheMark) {
  GcBitmap bm(1024, 1);
  bm.Set(0, 200, false);
  bm.Set(0, 200, false);
  bm.AddIOCount(100);
  ASSERT_EQ(bm.io_count(), 500);
  ASSERT_EQ(bm.garbage_count(), 200);
  // The garbage leaves the IO count, 500 - 200 = 300, and the mark follows to 300, so the next
  // report needs a full threshold of new IO.
  EXPECT_EQ(bm.ResetGarbageCount(), 200);
  EXPECT_EQ(bm.io_count(), 300);
  EXPECT_EQ(bm.last_io_count(), 300);
  EXPECT_EQ(bm.garbage_count(), 0);
  EXPECT_EQ(bm.ResetIoCount(), 300);
  EXPECT_EQ(bm.io_count(), 0);
  EXPECT_EQ(bm.last_io_count(), 0);
}

TEST(GcBitmap, MergeReadsTheLeadingDigitsIntoTheWordsHeld) {
  struct Case {
    const char* name;
    uint64_t size;  // grown with a discard: all clear
    std::string text;
    std::set<uint64_t> want_live;
    std::string want_log;
  };
  // 70 digits: the first is bit 69, and a set of 4 clusters holds a single word, which ends at bit
  // 63.
  const std::string long_text = "1" + std::string(68, '0') + "1";  // bits 69 and 0
  // count_total is taken over the whole words and so includes hidden bits: 110001 sets bits 0, 4
  // and 5, of which a size of 4 shows just bit 0, yet the total is 3.
  const Case cases[] = {
      {"last digit is cluster 0", 4, "0101", {0, 2}, "count_from_gc=2,count_total=2"},
      {"blank skipped, stops at a letter", 8, " 11x0101", {0, 1}, "count_from_gc=2,count_total=2"},
      {"no digits", 8, "x101", {}, "count_from_gc=0,count_total=0"},
      {"an empty set merges nothing", 0, "1111", {}, "count_from_gc=4,count_total=0"},
      {"bits beyond the words held are dropped", 4, long_text, {0}, "count_from_gc=2,count_total=1"},
      {"bits above the size stay hidden", 4, "110001", {0}, "count_from_gc=3,count_total=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GcBitmap bm(1024, 1);
    if (c.size > 0) bm.Set(0, static_cast<uint32_t>(c.size), true);
    test::LogCapture log;
    bm.SetBitmapFromIndex(c.text);
    EXPECT_TRUE(bm.is_init());
    EXPECT_EQ(bm.size(), c.size);
    EXPECT_EQ(LiveBits(bm), c.want_live);
    EXPECT_EQ(test::CountOf(log.Take(), "bitmap construct from index.," + c.want_log), 1);
  }
}

TEST(GcBitmap, HiddenBitsShowAfterGrowth) {
  GcBitmap bm(1024, 1);
  bm.Set(0, 4, true);  // 4 clear bits
  // Eight digits put the two ones at bits 7 and 6, above the size of 4 but inside the one word
  // held.
  bm.SetBitmapFromIndex("11000000");
  EXPECT_TRUE(LiveBits(bm).empty());
  EXPECT_EQ(bm.CountAllWords(), 2u);
  bm.Set(8, 1, false);  // grows over bits 6 and 7
  EXPECT_EQ(LiveBits(bm), (std::set<uint64_t>{6, 7, 8}));
  const int64_t before = bm.garbage_count();
  bm.Set(6, 1, false);
  EXPECT_EQ(bm.garbage_count() - before, 1) << "a write onto a merged live cluster is garbage";
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::gc
