/*
 * Drives the multi-version cache through its public calls with small integer keys and checks which
 * writing version each Get answers, how many elements are held and how many are still indexed.
 * Most tests store through InsertNew or Update, disturb the cache by a lookup, an invalidation or
 * a capacity change, and then probe it again. Tests that depend on eviction build their own small
 * cache, so that the exact count at which a pass starts is known. The last test leaves the cache's
 * rules aside and follows the per-thread node pool behind the lookup maps, using fresh threads
 * because the pool's state belongs to a thread.
 */
#include "common/multiversion_lru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/recycled.h"
#include "common/shared_spin_lock.h"

namespace zelbo::tolm::common::multiversion_lru {
namespace {

using TestCache = Cache<int64_t, int64_t, uint32_t, int64_t, SharedSpinLock>;
using Blocks = TestCache::Blocks;

// Tests that need a region with nothing stored in it use kRegion + 1.
constexpr int64_t kRegion = 3;

// The value stored for a block names the block: LBA and writing version.
int64_t ValueOf(uint32_t lba, int64_t version) { return int64_t{lba} * 1000 + version; }

class MultiVersionLruTest : public ::testing::Test {
 protected:
  // With this capacity eviction starts at 1128 entries, more than any test on the shared cache
  // stores, so a miss there comes from version ranges or invalidation and not from eviction.
  MultiVersionLruTest() : cache_(1000) {}

  void InsertNew(uint32_t lba, int64_t written, int64_t read_version, int64_t value) {
    cache_.InsertNew(kRegion, read_version, Blocks{{lba, {written, value}}});
  }
  void Put(uint32_t lba, int64_t written, int64_t flush_version, int64_t value) {
    cache_.Update(kRegion, flush_version, TestCache::BlocksByLbaVersion{{{lba, written}, value}});
  }
  // The (writing version, value) a Get of `lba` at `version` answers.
  std::optional<std::pair<int64_t, int64_t>> Lookup(uint32_t lba, int64_t version) {
    Blocks out;
    // A range of one LBA. The returned count must agree with the map, so each lookup made through
    // this helper checks that as well.
    const int n = cache_.Get(kRegion, version, lba, lba + 1, &out);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    auto it = out.find(lba);
    if (it == out.end()) return std::nullopt;
    return it->second;
  }
  // The writing version a Get answers, or 0.
  int64_t VersionAt(uint32_t lba, int64_t version) {
    auto hit = Lookup(lba, version);
    // Zero can stand for a miss because the tests that use this helper write versions from 1 up.
    return hit ? hit->first : 0;
  }

  TestCache cache_;
};

TEST_F(MultiVersionLruTest, EntriesAnswerForTheirVersionRange) {
  enum Op { kInsertNew, kPut };
  struct Step {
    Op op;
    int64_t written;
    int64_t at;  // read or flush version
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<int64_t, int64_t>> probes;  // Get version -> writing version (0: none)
  };
  // In the first case the ranges are [3, 5] and [8, 10]: a Get at 6 finds version 3 as the newest
  // not above it, but 6 is past its end of 5, so it misses. In the second, adding 6 cuts the older
  // range from [3, 9] to [3, 5]. In the third, adding 3 beneath 6 changes only what lies below 3,
  // so 6 keeps its range and 5 falls in the gap after [3, 4].
  const Case cases[] = {
      {"two reads",
       {{kInsertNew, 3, 5}, {kInsertNew, 8, 10}},
       {{2, 0}, {3, 3}, {4, 3}, {5, 3}, {6, 0}, {7, 0}, {8, 8}, {9, 8}, {10, 8}, {11, 0}}},
      {"a newer version cuts the older range",
       {{kInsertNew, 3, 9}, {kInsertNew, 6, 9}},
       {{2, 0}, {3, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 0}}},
      {"an older version inserted later keeps the newer in front",
       {{kInsertNew, 6, 9}, {kInsertNew, 3, 4}},
       {{3, 3}, {4, 3}, {5, 0}, {6, 6}, {9, 6}}},
      {"a flush widens a cached range", {{kPut, 3, 5}, {kPut, 3, 9}}, {{3, 3}, {9, 3}, {10, 0}}},
      {"a read does not widen a cached range", {{kInsertNew, 3, 5}, {kInsertNew, 3, 9}}, {{5, 3}, {6, 0}}},
      {"a flush does not narrow a cached range", {{kPut, 3, 9}, {kPut, 3, 5}}, {{9, 3}, {10, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case stores under LBA 7, so each needs a cache of its own.
    TestCache cache(100);
    for (const Step& s : c.steps) {
      if (s.op == kInsertNew) {
        cache.InsertNew(kRegion, s.at, Blocks{{7, {s.written, ValueOf(7, s.written)}}});
      } else {
        cache.Update(kRegion, s.at, TestCache::BlocksByLbaVersion{{{7, s.written}, ValueOf(7, s.written)}});
      }
    }
    for (const auto& [version, want] : c.probes) {
      Blocks out;
      cache.Get(kRegion, version, 7, 8, &out);
      // The count comes first because operator[] would insert a zero block for a missing LBA.
      const int64_t got = out.count(7) ? out[7].first : 0;
      EXPECT_EQ(got, want) << "Get at " << version;
      if (got != 0) {
        EXPECT_EQ(out[7].second, ValueOf(7, got));
      }
    }
  }
}

TEST_F(MultiVersionLruTest, GetRanges) {
  for (uint32_t lba : {4, 5, 6, 9}) InsertNew(lba, 1, 1, ValueOf(lba, 1));
  // Gives LBA 5 a second version, so that the same range answers differently at versions 1 and 2.
  InsertNew(5, 2, 2, ValueOf(5, 2));
  struct Case {
    uint32_t lba, end;
    int64_t version;
    int want;
    std::vector<uint32_t> lbas;
  };
  // Equal bounds ask for that one LBA, hence {5, 5} finds 5 and {7, 7} finds nothing. Reversed
  // bounds give -1. The last case asks at version 0, below the only version stored for LBA 9, so
  // there is no candidate at all.
  const Case cases[] = {
      {4, 7, 1, 3, {4, 5, 6}}, {0, 100, 1, 4, {4, 5, 6, 9}},
      {5, 5, 1, 1, {5}},       {5, 5, 2, 1, {5}},
      {7, 7, 1, 0, {}},        {6, 5, 1, -1, {}},
      {9, 10, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.lba << ", " << c.end << ") at " << c.version);
    Blocks out{{77, {1, 1}}};  // left over from an earlier call
    EXPECT_EQ(cache_.Get(kRegion, c.version, c.lba, c.end, &out), c.want);
    std::vector<uint32_t> lbas;
    for (const auto& [lba, block] : out) {
      lbas.push_back(lba);
      EXPECT_EQ(block.second, ValueOf(lba, block.first));
    }
    EXPECT_EQ(lbas, c.lbas);
  }
  // The unknown region returns early, and the stale entry must be gone on that path too.
  Blocks out{{77, {1, 1}}};
  EXPECT_EQ(cache_.Get(kRegion + 1, 1, 0, 100, &out), 0);
  EXPECT_TRUE(out.empty());
}

// An entry that InsertNew meets again stays where it was; one that Put meets
// again takes the new value and moves to the front.
TEST_F(MultiVersionLruTest, InsertNewKeepsACachedEntryWherePutRefreshesIt) {
  for (bool put : {false, true}) {
    SCOPED_TRACE(put ? "Put" : "InsertNew");
    TestCache cache(10);
    cache.InsertNew(kRegion, 1, Blocks{{0, {1, 100}}});
    // Together with LBA 0 this makes 137 entries, one short of the 10 + 128 at which eviction
    // starts, with LBA 0 at the back of the list.
    for (uint32_t lba = 1; lba < 137; ++lba) cache.InsertNew(kRegion, 1, Blocks{{lba, {1, ValueOf(lba, 1)}}});
    if (put) {
      cache.Update(kRegion, 1, TestCache::BlocksByLbaVersion{{{0, 1}, 200}});
    } else {
      // The key (0, 1) is already cached, so neither the value 200 nor the later read version is
      // taken.
      cache.InsertNew(kRegion, 5, Blocks{{0, {1, 200}}});
    }
    ASSERT_EQ(cache.size(), 137u);
    // The 138th entry brings the count down to 10. After InsertNew the survivors are LBAs 128 to
    // 137; after Put, LBA 0 sits just behind 137 and survives in place of 128.
    cache.InsertNew(kRegion, 1, Blocks{{137, {1, ValueOf(137, 1)}}});  // evicts the 128 least recent
    ASSERT_EQ(cache.size(), 10u);
    Blocks out;
    cache.Get(kRegion, 1, 0, 1, &out);
    if (put) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].second, 200);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_F(MultiVersionLruTest, EvictionRunsOnlyFromCapacityPlusSlack) {
  struct Case {
    uint32_t capacity, inserts;
    uint64_t left;
  };
  // With capacity 10 the 138th insert cuts the count to 10. Another 127 inserts, 265 in all, bring
  // it back to 137 without a pass, and the 266th starts the next one. Capacity 0 still holds 127
  // entries, and at 128 even the entry just added goes.
  for (const Case& c : {Case{10, 137, 137}, Case{10, 138, 10}, Case{10, 265, 137}, Case{10, 266, 10}, Case{0, 127, 127},
                        Case{0, 128, 0}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.inserts << " inserts");
    TestCache cache(c.capacity);
    // One call per entry matters, since the count is tested once at the end of a call: 265 entries
    // in a single batch would leave 10, not 137.
    for (uint32_t lba = 0; lba < c.inserts; ++lba) cache.InsertNew(kRegion, 1, Blocks{{lba, {1, ValueOf(lba, 1)}}});
    EXPECT_EQ(cache.size(), c.left);
    EXPECT_EQ(cache.indexed_size(), c.left);
  }
}

TEST_F(MultiVersionLruTest, EvictionTakesTheLeastRecentlyUsed) {
  TestCache cache(10);
  for (uint32_t lba = 0; lba < 137; ++lba) cache.InsertNew(kRegion, 1, Blocks{{lba, {1, ValueOf(lba, 1)}}});
  Blocks out;
  ASSERT_EQ(cache.Get(kRegion, 1, 1, 2, &out), 1);  // LBA 1 becomes the most recent
  // From the back the list now reads 0, 2, 3 and so on to 136, then 1 and 137. The pass removes
  // 128 elements, LBA 0 and LBAs 2 to 128.
  cache.InsertNew(kRegion, 1, Blocks{{137, {1, ValueOf(137, 1)}}});
  ASSERT_EQ(cache.size(), 10u);
  // Blocks is ordered by LBA, so the list below is ascending whatever the recency order.
  ASSERT_EQ(cache.Get(kRegion, 1, 0, 200, &out), 10);
  std::vector<uint32_t> left;
  for (const auto& [lba, block] : out) left.push_back(lba);
  EXPECT_EQ(left, (std::vector<uint32_t>{1, 129, 130, 131, 132, 133, 134, 135, 136, 137}));
}

TEST_F(MultiVersionLruTest, LoweredCapacityEvictsOnlyFromTheNewMark) {
  TestCache cache(1000);
  for (uint32_t lba = 0; lba < 200; ++lba) cache.InsertNew(kRegion, 1, Blocks{{lba, {1, ValueOf(lba, 1)}}});
  cache.SetCapacity(100);  // 200 < 100 + 128: kept
  EXPECT_EQ(cache.size(), 200u);
  EXPECT_EQ(cache.capacity(), 100u);
  // The mark is reached exactly, and SetCapacity evicts by itself without waiting for an insert.
  // LBAs 0 to 127 go.
  cache.SetCapacity(72);  // 200 = 72 + 128
  EXPECT_EQ(cache.size(), 72u);
  Blocks out;
  EXPECT_EQ(cache.Get(kRegion, 1, 128, 200, &out), 72);  // the newest stay
}

TEST_F(MultiVersionLruTest, InvalidateVersionUnindexesARange) {
  struct Case {
    int64_t from, to;
    std::vector<int64_t> left;
  };
  // Each version is flushed at its own number, so its range is that single version and no older
  // entry can answer for one that was dropped.
  const std::vector<int64_t> versions = {4, 5, 7, 8, 9};
  // The upper bound is exclusive: {5, 9} drops 5, 7 and 8 but keeps 9. {6, 6} names a version that
  // was never written and drops nothing.
  for (const Case& c : {Case{5, 5, {4, 7, 8, 9}}, Case{5, 9, {4, 9}}, Case{9, 5, {4, 5, 7, 8, 9}}, Case{0, 100, {}},
                        Case{6, 6, {4, 5, 7, 8, 9}}}) {
    SCOPED_TRACE(testing::Message() << "[" << c.from << ", " << c.to << ")");
    TestCache cache(1000);
    for (uint32_t lba : {1, 2}) {
      for (int64_t v : versions) cache.Update(kRegion, v, TestCache::BlocksByLbaVersion{{{lba, v}, ValueOf(lba, v)}});
    }
    cache.Update(kRegion, 5, TestCache::BlocksByLbaVersion{{{3, 5}, ValueOf(3, 5)}});  // an LBA of version 5 only
    cache.InvalidateVersion(kRegion, c.from, c.to);
    for (uint32_t lba : {1, 2}) {
      std::vector<int64_t> left;
      for (int64_t v : versions) {
        Blocks out;
        cache.Get(kRegion, v, lba, lba, &out);
        if (out.count(lba) && out[lba].first == v) left.push_back(v);
      }
      EXPECT_EQ(left, c.left) << "LBA " << lba;
    }
    // Unindexed entries still count until eviction reaches them.
    EXPECT_EQ(cache.size(), 11u);
    // LBA 3 holds only version 5. {5, 5} needs the equality arm because 5 < 5 is false, while {6,
    // 6} and {9, 5} already fail the first test.
    const bool lba3_gone = c.from <= 5 && (5 < c.to || c.from == c.to);
    EXPECT_EQ(cache.indexed_size(), 2 * c.left.size() + (lba3_gone ? 0 : 1));
  }
}

TEST_F(MultiVersionLruTest, InvalidateDropsExactPairs) {
  Put(1, 3, 9, ValueOf(1, 3));
  Put(1, 5, 5, ValueOf(1, 5));
  Put(2, 3, 3, ValueOf(2, 3));
  // Pairs match on the writing version alone: 4 lies inside the range of version 3, but nothing
  // was written at 4, so {1, 4} removes nothing.
  cache_.Invalidate(kRegion, {{1, 5}, {1, 4}, {9, 3}});
  EXPECT_EQ(cache_.size(), 2u);   // freed, not just unindexed
  EXPECT_EQ(VersionAt(1, 5), 0);  // v3's range ended at 4 when v5 came
  EXPECT_EQ(VersionAt(1, 4), 3);
  EXPECT_EQ(VersionAt(2, 3), 3);
  cache_.Invalidate(kRegion + 1, {{2, 3}});
  EXPECT_EQ(cache_.size(), 2u);

  // The region's last pair takes the region with it; the rest of the list
  // finds nothing.
  cache_.Invalidate(kRegion, {{1, 3}, {2, 3}, {2, 3}});
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.indexed_size(), 0u);
  Blocks out;
  EXPECT_EQ(cache_.Get(kRegion, 3, 0, 10, &out), 0);
  // Storing again must rebuild the region's index from nothing.
  Put(2, 3, 3, ValueOf(2, 3));
  EXPECT_EQ(VersionAt(2, 3), 3);
}

// An unindexed element reaching the back of the list must not take the index
// of a live entry stored again under the same key.
TEST_F(MultiVersionLruTest, EvictingAnUnindexedEntryKeepsItsSuccessorsIndex) {
  // Eviction starts at 2 + 128 = 130 elements.
  TestCache cache(2);
  cache.Update(kRegion, 5, TestCache::BlocksByLbaVersion{{{1, 5}, 10}});
  // The element with value 10 leaves the index but stays in the list, so the next Update finds no
  // cached key and adds a second element for (1, 5).
  cache.InvalidateVersion(kRegion, 5, 5);
  cache.Update(kRegion, 5, TestCache::BlocksByLbaVersion{{{1, 5}, 20}});
  for (uint32_t lba = 100; lba < 227; ++lba) cache.InsertNew(kRegion, 1, Blocks{{lba, {1, ValueOf(lba, 1)}}});
  Blocks out;
  // Without this move the live element would be next to the back and would be evicted right after
  // the stale one.
  ASSERT_EQ(cache.Get(kRegion, 5, 1, 2, &out), 1);  // to the front
  ASSERT_EQ(cache.size(), 129u);
  // Evicting the stale element looks up (1, 5) and finds the index pointing at the other element,
  // so the index entry stays. The live element and LBA 300 are left.
  cache.InsertNew(kRegion, 1, Blocks{{300, {1, 1}}});  // 130: evicts down to 2, the stale element first
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.indexed_size(), 2u);
  ASSERT_EQ(cache.Get(kRegion, 5, 1, 2, &out), 1);
  EXPECT_EQ(out[1].second, 20);
}

TEST_F(MultiVersionLruTest, BatchesOfSortedLbasAreAllStored) {
  // Gaps of every size around the positions the sorted-input search tries
  // before searching from the root.
  Blocks first;
  for (uint32_t lba = 0; lba < 400; lba += 7) first[lba] = {1, ValueOf(lba, 1)};
  cache_.InsertNew(kRegion, 1, first);
  Blocks second;
  TestCache::BlocksByLbaVersion flush;
  // The steps repeat as 1, 2, 4, 3, giving LBAs 0, 1, 3, 7, 10, 11 and so on. Some of them are
  // cached already and others fall between cached ones.
  for (uint32_t lba = 0; lba < 400; lba += (lba % 5) + 1) {
    second[lba] = {1, ValueOf(lba, 1)};
    // Two versions per LBA make consecutive flush keys share an LBA, so the search also starts
    // from a position that already matches.
    flush[{lba, 2}] = ValueOf(lba, 2);
    flush[{lba, 3}] = ValueOf(lba, 3);
  }
  cache_.InsertNew(kRegion, 1, second);
  // Version 2 goes in with the range [2, 3], and version 3 then cuts it to end at 2. Version 1
  // already ended at 1.
  cache_.Update(kRegion, 3, flush);
  for (uint32_t lba = 0; lba < 400; ++lba) {
    const bool stored = lba % 7 == 0 || second.count(lba);
    EXPECT_EQ(VersionAt(lba, 1), stored ? 1 : 0) << lba;
    EXPECT_EQ(VersionAt(lba, 3), flush.count({lba, 3}) ? 3 : 0) << lba;
  }
  std::set<uint32_t> all;
  for (const auto& [lba, b] : first) all.insert(lba);
  for (const auto& [lba, b] : second) all.insert(lba);
  // Version 1 counts once per LBA even where both batches held it, and each LBA of the second
  // batch adds versions 2 and 3.
  EXPECT_EQ(cache_.indexed_size(), all.size() + 2 * second.size());
}

// Readers and writers on overlapping LBAs: every answer is a block that was
// written with the version it carries.
TEST_F(MultiVersionLruTest, ConcurrentReadersAndWritersSeeOnlyWrittenBlocks) {
  TestCache cache(64);
  constexpr uint32_t kLbas = 48;
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};
  // The threads only count violations; the test thread checks the total after joining them.
  std::atomic<int> bad{0};
  std::thread sizer([&] {
    while (!stop.load()) {
      // Writers prune before they release the lock, so no other thread can observe a count that
      // has reached the mark of 192.
      if (cache.size() >= 64 + 128 || cache.capacity() != 64) ++bad;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t lba = static_cast<uint32_t>(i * 7 + t * 5) % kLbas;
        const int64_t version = 1 + (i + t) % 9;
        switch ((i + t) % 3) {
          case 0: {
            Blocks out;
            const int n = cache.Get(kRegion, version, lba, lba + 8, &out);
            if (n != static_cast<int>(out.size())) ++bad;
            for (const auto& [l, block] : out) {
              if (l < lba || l >= lba + 8 || block.first > version || block.second != ValueOf(l, block.first)) ++bad;
            }
            break;
          }
          case 1:
            cache.InsertNew(
                kRegion, version + 1,
                Blocks{{lba, {version, ValueOf(lba, version)}}, {lba + 1, {version, ValueOf(lba + 1, version)}}});
            break;
          default:
            cache.Update(kRegion, version,
                         TestCache::BlocksByLbaVersion{{{lba, version}, ValueOf(lba, version)},
                                                       {{lba + 2, version - 1}, ValueOf(lba + 2, version - 1)}});
            if (i % 50 == 0) cache.InvalidateVersion(kRegion, version, version + 2);
            if (i % 70 == 0) cache.Invalidate(kRegion, {{lba, version}});
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so the size checks run alongside them to the end.
  stop = true;
  sizer.join();
  EXPECT_EQ(bad.load(), 0);
  // Not an equality, because InvalidateVersion leaves unindexed elements in the list until
  // eviction takes them.
  EXPECT_LE(cache.indexed_size(), cache.size());
}

// Sanitizer builds keep nothing.
constexpr bool kSanitized = !common::kRecycledKeeps;

// A read's lookup map takes the nodes the thread's earlier maps freed, also
// after a large map left nodes of other sizes; a thread keeps what another
// thread's map it frees, and no more than its bound.
TEST(BlocksNodePool, LookupMapsReuseFreedNodes) {
  if (kSanitized) GTEST_SKIP() << "sanitizer builds keep nothing";
  TestCache cache(100000);
  Blocks many;
  for (uint32_t lba = 0; lba < 2000; ++lba) many.emplace(lba, std::make_pair(int64_t{1}, ValueOf(lba, 1)));
  cache.InsertNew(kRegion, 1, many);
  // A new thread starts with empty free lists, whereas this one may already keep nodes from
  // earlier maps.
  std::thread([&] {
    ASSERT_EQ(BlocksNodePool::kept(), 0);
    // One LBA, as a 4 KiB read asks.
    auto one = [&] {
      Blocks out;
      EXPECT_EQ(cache.Get(kRegion, 1, 7, 8, &out), 1);
      EXPECT_EQ(out.at(7), std::make_pair(int64_t{1}, ValueOf(7, 1)));
      // Read while the map is still alive, so the result leaves out the node it is using; that
      // node is given back only after the return.
      return BlocksNodePool::kept();
    };
    EXPECT_EQ(one(), 0) << "a cold thread takes its first node from the heap";
    const ptrdiff_t warm = BlocksNodePool::kept();
    ASSERT_GT(warm, 0) << "the dropped map's node is kept";
    EXPECT_LT(one(), warm) << "the next lookup takes it";
    EXPECT_EQ(BlocksNodePool::kept(), warm) << "and gives it back";
    {
      Blocks wide;
      EXPECT_EQ(cache.Get(kRegion, 1, 0, 2000, &wide), 2000);
    }
    const ptrdiff_t after_wide = BlocksNodePool::kept();
    EXPECT_LE(after_wide, static_cast<ptrdiff_t>(BlocksNodePool::kKeptBytes)) << "bounded";
    // The wide map may have filled the pool close to its bound, but a small lookup still finds a
    // block in its own size class, which lowers the count while the map lives.
    EXPECT_LT(one(), after_wide) << "nodes of other sizes do not shut a small lookup out";
  }).join();
  std::thread([] {
    auto* made = new Blocks();
    // The node is allocated on the inner thread and is in none of its free lists, so it outlives
    // that thread. The join also orders the write before the delete below.
    std::thread([made] { made->emplace(1, std::make_pair(int64_t{2}, int64_t{3})); }).join();
    // The empty map was made here without a node, so this thread's pool is still untouched.
    ASSERT_EQ(BlocksNodePool::kept(), 0);
    delete made;
    EXPECT_GT(BlocksNodePool::kept(), 0) << "the freeing thread keeps the node";
  }).join();
}

}  // namespace
}  // namespace zelbo::tolm::common::multiversion_lru
