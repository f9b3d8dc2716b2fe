// The journals' block cache: reads answer the file's bytes whatever is
// cached, at most its capacity is kept, the least recently used goes
// first, bytes past the stable end are never kept, and dropped blocks are
// gone.
#include "tools/chunkstore_standin/block_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/chunkstore_standin/testing/standin_fixture.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

constexpr int64_t kB = static_cast<int64_t>(BlockCache::kBlock);

// A file of known bytes that counts the reads made of it.
struct File {
  std::string bytes = Pattern(16 * BlockCache::kBlock, 5);
  int reads = 0;
  BlockCache::ReadFn fn() {
    return [this](int64_t pos, size_t n, char* out) {
      ++reads;
      if (pos < 0 || pos + static_cast<int64_t>(n) > static_cast<int64_t>(bytes.size())) return false;
      bytes.copy(out, n, static_cast<size_t>(pos));
      return true;
    };
  }
};

std::string Read(BlockCache& cache, File& f, uint64_t file, int64_t pos, size_t n, int64_t limit) {
  std::string out(n, '\0');
  EXPECT_TRUE(cache.Read(file, pos, n, out.data(), limit, f.fn()));
  return out;
}

TEST(ChunkStoreStandinBlockCache, ReadsKeepsAndDrops) {
  File f;
  const int64_t all = static_cast<int64_t>(f.bytes.size());
  BlockCache cache(4 * BlockCache::kBlock + 100);
  EXPECT_EQ(cache.capacity(), 4 * BlockCache::kBlock);
  struct Step {
    const char* name;
    int64_t pos;
    size_t n;
    int64_t limit;
    int reads;         // reads of the file it makes
    int64_t resident;  // bytes kept after it
  };
  const Step steps[] = {
      {"a miss reads its block whole", 10, 100, all, 1, kB},
      {"a hit in it", 5000, 4096, all, 0, kB},
      {"across two blocks: one more", kB - 10, 20, all, 1, 2 * kB},
      {"past the stable end: read, not kept", 3 * kB, 10, 3 * kB + 5, 1, 2 * kB},
      {"a block short of the stable end is kept short", 4 * kB, 10, 4 * kB + 100, 1, 2 * kB + 100},
      {"read past its end, it is kept whole", 4 * kB + 50, 100, all, 1, 3 * kB},
      {"four blocks at once fill the cache", 8 * kB, 4 * BlockCache::kBlock, all, 4, 4 * kB},
      {"the least recently used went first", 10, 10, all, 1, 4 * kB},
  };
  for (const Step& s : steps) {
    f.reads = 0;
    EXPECT_EQ(Read(cache, f, 1, s.pos, s.n, s.limit), f.bytes.substr(static_cast<size_t>(s.pos), s.n)) << s.name;
    EXPECT_EQ(f.reads, s.reads) << s.name;
    EXPECT_EQ(cache.resident(), static_cast<uint64_t>(s.resident)) << s.name;
    EXPECT_LE(cache.resident(), cache.capacity()) << s.name;
  }
  // Another file's blocks are its own.
  f.reads = 0;
  Read(cache, f, 2, 10, 10, all);
  EXPECT_EQ(f.reads, 1);
  // Dropped: the blocks overlapping the range, then every block of a file.
  cache.Drop(1, 10, 11);
  f.reads = 0;
  Read(cache, f, 1, 20, 10, all);
  EXPECT_EQ(f.reads, 1) << "a dropped block is read again";
  cache.DropFile(1);
  cache.DropFile(2);
  EXPECT_EQ(cache.resident(), 0u);
  // A failed read keeps nothing and fails the call.
  std::string out(10, '\0');
  EXPECT_FALSE(cache.Read(3, 0, 10, out.data(), all, [](int64_t, size_t, char*) { return false; }));
  EXPECT_EQ(cache.resident(), 0u);
}

TEST(ChunkStoreStandinBlockCache, WithoutCapacityEveryReadGoesToTheFile) {
  File f;
  BlockCache cache(BlockCache::kBlock - 1);
  std::string why;
  EXPECT_TRUE(cache.ok(&why)) << why;
  for (int i = 0; i < 3; ++i) Read(cache, f, 1, 100, 100, static_cast<int64_t>(f.bytes.size()));
  EXPECT_EQ(f.reads, 3);
  EXPECT_EQ(cache.resident(), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test
