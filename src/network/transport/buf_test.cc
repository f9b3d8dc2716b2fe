/*
 * Exercises the buffer pool and the domain-id table through their plain functions, over anonymous
 * mappings that play the part of registered memory. The fixture sets the environment before
 * set-up, because that is when the settings are read, and clears it again in TearDown. Tests look
 * at the pool from three sides: the chunk and descriptor pointers of a lent buffer, the usage
 * counters, and the log lines caught by NetLogLines. Small chunk sizes such as 4096 make a single
 * buffer fill a chunk, so that chunk order and exhaustion can be followed by index.
 */
#include "network/transport/buf.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

// A buffer area of `len` bytes, committed only where it is touched.
class Area {
 public:
  // MAP_NORESERVE lets StatsDump map 400 MiB while paying only for the pages it touches. EXPECT is
  // used because a constructor cannot carry ASSERT, which returns from the function.
  explicit Area(uint64_t len) : len_(len) {
    base_ = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(base_, MAP_FAILED);
    mr_.addr = reinterpret_cast<uint64_t>(base_);
    mr_.len = len;
    mr_.flags = kQxMrBuffer;
  }
  ~Area() { munmap(base_, len_); }
  // The same pointer on each call, which lets a test compare it with what qx_buf_area() returns.
  const qx_mr* mr() const { return &mr_; }
  char* base() const { return static_cast<char*>(base_); }

 private:
  uint64_t len_;
  void* base_;
  qx_mr mr_;
};

// Sets an environment setting, or clears it for null.
void SetSetting(const char* name, const char* text) {
  if (text != nullptr) {
    setenv(name, text, 1);
  } else {
    unsetenv(name);
  }
}

// The domain table and the pool over an area, torn down in order.
class QxBuf : public testing::Test {
 protected:
  // Runs for every test, also those that never set up a pool or a table. The environment outlives
  // a test within the process, so a setting left behind would change the next one.
  void TearDown() override {
    qx_buf_uninit();
    qx_buf_domain_uninit();
    unsetenv("QX_CHUNK_SIZE");
    unsetenv("QX_NUM_DOMAINS");
  }
  // The setting goes in before qx_buf_init, which reads it, and a null one clears what an earlier
  // call left. A failed ASSERT here ends only this helper, not the test that called it.
  void SetUpPool(const Area& area, const char* chunk_size = nullptr) {
    SetSetting("QX_CHUNK_SIZE", chunk_size);
    ASSERT_EQ(qx_buf_domain_init(), 0);
    ASSERT_EQ(qx_buf_init(area.mr()), 0);
  }
  // Each call also logs the bitmap and the usage, so a test that counts those lines must not call
  // this in between.
  static uint64_t CurUsed() {
    qx_buf_stats_t s{};
    qx_buf_stats_dump(&s);
    return s.cur_used;
  }
};

// With these sizes the data starts at offsets 0, 64, 128, 256, 256 and 4288: a buffer of 0 bytes
// reserves nothing and shares its address with the next one, yet has its own descriptor.
TEST_F(QxBuf, ReservesMultiplesOf64AndStacksDescriptorsDownFromTheHeader) {
  Area area(1 << 20);
  SetUpPool(area, "64k");
  int d = qx_domain_id_alloc();
  struct Case {
    uint32_t size;
    uint64_t reserved;
  };
  const Case cases[] = {{1, 64}, {64, 64}, {65, 128}, {0, 0}, {4000, 4032}, {7, 64}};
  std::vector<qx_buf_t*> bufs;
  for (const Case& c : cases) {
    bufs.push_back(qx_buf_get(d, c.size, 1000 + c.size));
    ASSERT_NE(bufs.back(), nullptr);
  }
  qx_chunk_t* chunk = bufs[0]->chunk;
  EXPECT_EQ(static_cast<void*>(bufs[0]->addr), area.base());
  // The header takes the last bytes of the chunk, so its end is the chunk's end.
  EXPECT_EQ(reinterpret_cast<char*>(chunk) + sizeof(qx_chunk_t), area.base() + (64 << 10));
  for (size_t i = 0; i < bufs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bufs[i]->chunk, chunk);
    // Descriptor 0 lies directly below the header, descriptor 1 below that, and so on.
    EXPECT_EQ(bufs[i], reinterpret_cast<qx_buf_t*>(chunk) - 1 - i);
    EXPECT_EQ(bufs[i]->len, cases[i].size);
    EXPECT_EQ(bufs[i]->user_tag, 1000 + cases[i].size);
    EXPECT_EQ(bufs[i]->domain, static_cast<uint32_t>(d));
    // The last buffer has no successor to measure its reservation against.
    if (i + 1 < bufs.size()) {
      EXPECT_EQ(static_cast<char*>(bufs[i + 1]->addr) - static_cast<char*>(bufs[i]->addr),
                static_cast<ptrdiff_t>(cases[i].reserved));
    }
  }
  // The 0-byte buffer counts as well: it too must be put back before the chunk can go.
  EXPECT_EQ(chunk->refs, static_cast<int32_t>(bufs.size()));
  for (qx_buf_t* b : bufs) {
    qx_buf_put(b);
  }
  // The id is still allocated here; the last put alone gave the chunk back.
  EXPECT_EQ(CurUsed(), 0u);
}

// One buffer of 3000 bytes fills a 4 KiB chunk.
TEST_F(QxBuf, NextFitSkipsAChunkFreedBehindTheCursorUntilTheSearchWraps) {
  // 3000 bytes reserve 3008, so two would need 6016 of a chunk's 4096: each get has to take a new
  // chunk.
  Area area(10 * 4096);
  SetUpPool(area, "4096");
  int d = qx_domain_id_alloc();
  std::vector<qx_buf_t*> held;
  for (uint32_t i = 0; i < 6; ++i) {
    held.push_back(qx_buf_get(d, 3000, 0));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_EQ(held.back()->chunk->idx, i);
  }
  qx_buf_put(held[5]);  // chunk 5 back, the cursor at 6
  held.pop_back();
  std::vector<uint32_t> order;
  for (int i = 0; i < 5; ++i) {
    qx_buf_t* b = qx_buf_get(d, 3000, 0);
    ASSERT_NE(b, nullptr);
    order.push_back(b->chunk->idx);
    held.push_back(b);
  }
  // Chunk 5 was free all along but lay behind the cursor, so it comes after 9, when the search
  // wraps to the start.
  EXPECT_EQ(order, (std::vector<uint32_t>{6, 7, 8, 9, 5}));
  test::NetLogLines lines;
  EXPECT_EQ(qx_buf_get(d, 3000, 0), nullptr);
  EXPECT_EQ(lines.Count("Failed to get chunk(10).\n", kQxLogError), 1);
  for (qx_buf_t* b : held) {
    qx_buf_put(b);
  }
  EXPECT_EQ(CurUsed(), 0u);
}

// Pages of [addr, addr + len) resident now.
size_t ResidentPages(const char* addr, size_t len) {
  // Counts in pages of 4 KiB, a started one as a whole. Only the lowest bit of each byte is
  // defined by mincore. A failing call gives 0, which no caller expects, so it shows as a failed
  // comparison.
  std::vector<unsigned char> vec((len + 4095) / 4096);
  if (mincore(const_cast<char*>(addr), len, vec.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

// The first chunks are the first lent: faulting in the area's start, within
// the asked bytes and the area, keeps what a lent buffer holds and faults in
// nothing past it.
TEST_F(QxBuf, PrefaultTouchesTheAreasStartWithinTheBytesAskedAndKeepsTheirContent) {
  // A chunk is 16 pages and the area 128, so the resident counts below read directly as chunks
  // faulted in.
  constexpr uint64_t kChunk = 16 * 4096;
  constexpr uint64_t kLen = 8 * kChunk;  // far below a huge page
  EXPECT_EQ(qx_buf_prefault(kLen), 0u) << "no pool yet";
  Area area(kLen);
  SetUpPool(area, "65536");
  int d = qx_domain_id_alloc();
  qx_buf_t* lent = qx_buf_get(d, 100, 0);
  ASSERT_NE(lent, nullptr);
  // Five bytes: the terminator is copied too, for the string comparison at the end.
  std::memcpy(lent->addr, "kept", 5);
  struct Case {
    uint64_t bytes;
    uint64_t faulted;  // what the call reports
    size_t resident;   // pages of the area resident after it
  };
  // The cases grow, since pages once resident stay so: 65636 bytes round down to 65536, the 16
  // pages of chunk 0, which already include the two that the lent buffer touched.
  const Case cases[] = {
      {0, 0, 2},                   // only the lent buffer's page and its chunk's header at the chunk's end
      {kChunk + 100, kChunk, 16},  // whole pages only
      {3 * kChunk, 3 * kChunk, 48},
      {100 * kChunk, kLen, 128},  // never past the area
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qx_buf_prefault(c.bytes), c.faulted) << c.bytes;
    EXPECT_EQ(ResidentPages(area.base(), kLen), c.resident) << c.bytes;
  }
  EXPECT_STREQ(static_cast<const char*>(lent->addr), "kept");
  qx_buf_put(lent);
  qx_domain_id_free(d);
}

// Needs the table only: ids are handed out without a pool.
TEST_F(QxBuf, IdsAreNextFitAndRunOut) {
  ASSERT_EQ(qx_buf_domain_init(), 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(qx_domain_id_alloc(), i);
  }
  qx_domain_id_free(3);
  // The cursor stands at 10, so the freed 3 is passed over until 63 has been given and the search
  // wraps.
  EXPECT_EQ(qx_domain_id_alloc(), 10);
  for (int i = 11; i < 64; ++i) {
    ASSERT_EQ(qx_domain_id_alloc(), i);
  }
  EXPECT_EQ(qx_domain_id_alloc(), 3);
  EXPECT_EQ(qx_domain_id_alloc(), -1);
}

TEST_F(QxBuf, LastPutOfTheCurrentChunkReleasesItAndTheNextGetTakesAFreshOne) {
  Area area(8 * 4096);
  SetUpPool(area, "4096");
  int d = qx_domain_id_alloc();
  qx_buf_t* a = qx_buf_get(d, 100, 0);
  qx_buf_t* b = qx_buf_get(d, 100, 0);
  ASSERT_EQ(a->chunk, b->chunk);
  qx_buf_put(a);
  // One buffer is still out, so the whole chunk still counts as used.
  EXPECT_EQ(CurUsed(), 4096u);
  qx_buf_put(b);
  EXPECT_EQ(CurUsed(), 0u);
  qx_buf_t* c = qx_buf_get(d, 100, 0);
  ASSERT_NE(c, nullptr);
  // Chunk 0 is free again, but the cursor has moved past it.
  EXPECT_EQ(c->chunk->idx, 1u);
  EXPECT_EQ(c->addr, area.base() + 4096);
  qx_buf_put(c);
}

// The area holds 100 chunks of the default 4 MiB. Two domains never share a chunk, so two buffers
// of one byte use 8388608 bytes.
TEST_F(QxBuf, StatsDump) {
  Area area(100ull << 22);
  SetUpPool(area);
  int d0 = qx_domain_id_alloc();
  int d1 = qx_domain_id_alloc();
  qx_buf_t* a = qx_buf_get(d0, 1, 0);
  qx_buf_t* b = qx_buf_get(d1, 1, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  {
    test::NetLogLines lines;
    qx_buf_stats_t s{};
    EXPECT_EQ(qx_buf_stats_dump(&s), 0);
    EXPECT_EQ(s.cur_used, 8388608u);
    EXPECT_EQ(s.max_used, 8388608u);
    // A set bit is a free chunk: the final digit c has its two low bits clear, one for each chunk
    // lent.
    EXPECT_EQ(lines.Count("bitmap: fffffffffffffffffffffffffffffffc.\n", kQxLogInfo), 1);
    EXPECT_EQ(lines.Count("stats: cur_used 8388608 Bytes max_used 8388608 Bytes.\n", kQxLogInfo), 1);
  }
  qx_buf_put(a);
  qx_buf_stats_t s{};
  qx_buf_stats_dump(&s);
  EXPECT_EQ(s.cur_used, 4194304u);
  // The mark stays at its peak after a put and falls only with the reset below.
  EXPECT_EQ(s.max_used, 8388608u);
  qx_buf_stats_reset();
  qx_buf_stats_dump(&s);
  EXPECT_EQ(s.max_used, 4194304u);
  qx_buf_put(b);
}

TEST_F(QxBuf, ChunkSizeSettingIsParsedOrRefusedWithOneLine) {
  struct Case {
    const char* text;  // null: not set
    int result;
    uint64_t chunk;
  };
  // 4096M and 4194304K both come to 4294967296, one more than 32 bits can hold, while 100 has no
  // room for a header, a descriptor and 64 bytes.
  const Case cases[] = {
      {nullptr, 0, 4194304},
      {"8M", 0, 8388608},
      {"512k", 0, 524288},
      {"0x20000", 0, 131072},
      {"2m", 0, 2097152},
      // Leading zeros are decimal: 010000 is ten thousand bytes, not 4096.
      {"010000", 0, 10000},
      {"0", -22, 0},
      {"100", -22, 0},
      {"4096M", -22, 0},
      {"4294967296", -22, 0},
      {"4194304K", -22, 0},
      // Only a whole number, with at most its multiplier after it.
      {"4096x", -22, 0},
      {"4194304junk", -22, 0},
      {"1M2", -22, 0},
      {"8MM", -22, 0},
      {"", -22, 0},
      {"M", -22, 0},
      {" 4194304", -22, 0},
      {"+4194304", -22, 0},
      {"0x", -22, 0},
  };
  Area area(16 << 20);
  ASSERT_EQ(qx_buf_domain_init(), 0);
  // One id serves all rounds: its buffer is put back before each teardown, so it carries no chunk
  // into the next pool.
  int d = qx_domain_id_alloc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    SetSetting("QX_CHUNK_SIZE", c.text);
    test::NetLogLines lines;
    ASSERT_EQ(qx_buf_init(area.mr()), c.result);
    if (c.result != 0) {
      EXPECT_EQ(qx_buf_area(), nullptr);
      // Appending c.text needs it to be non-null, which holds because the unset case succeeds and
      // does not come here.
      EXPECT_EQ(lines.Count(std::string("QX_CHUNK_SIZE ") + c.text + " is invalid", kQxLogError), 1);
      EXPECT_EQ(lines.Lines().size(), 1u);
      EXPECT_EQ(qx_buf_get(d, 1, 0), nullptr);
      continue;
    }
    qx_buf_t* b = qx_buf_get(d, 1, 0);
    ASSERT_NE(b, nullptr);
    // One byte takes a whole chunk, so the usage shows the chunk size that was parsed.
    EXPECT_EQ(CurUsed(), c.chunk);
    qx_buf_put(b);
    // Without this the next round's set-up would be refused with -16.
    qx_buf_uninit();
  }
}

TEST_F(QxBuf, DomainCountSettingBoundsTheIds) {
  struct Case {
    const char* text;
    int result;
    int ids;
  };
  const Case cases[] = {{nullptr, 0, 64},
                        {"0", 0, 0},
                        {"0x10", 0, 16},
                        // Leading zeros are decimal, never octal.
                        {"010", 0, 10},
                        {"0064", 0, 64},
                        {"4096", 0, 4096},
                        {"4097", -22, 0},
                        {"-1", -22, 0},
                        // Only a whole number: these once gave 0 or 64 domains silently.
                        {"abc", -22, 0},
                        {"64abc", -22, 0},
                        {"", -22, 0},
                        {" 64", -22, 0},
                        {"64 ", -22, 0},
                        {"+64", -22, 0},
                        {"0x", -22, 0},
                        {"64k", -22, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    SetSetting("QX_NUM_DOMAINS", c.text);
    test::NetLogLines lines;
    ASSERT_EQ(qx_buf_domain_init(), c.result);
    if (c.result != 0) {
      EXPECT_EQ(lines.Count(std::string("QX_NUM_DOMAINS ") + c.text + " is invalid", kQxLogError), 1);
      EXPECT_EQ(qx_domain_id_alloc(), -1);
      continue;
    }
    // Draws every id, so that the next request proves the table ends exactly at c.ids. For "0" the
    // set-up succeeds and the first request already fails.
    for (int i = 0; i < c.ids; ++i) {
      ASSERT_EQ(qx_domain_id_alloc(), i);
    }
    EXPECT_EQ(qx_domain_id_alloc(), -1);
    qx_buf_domain_uninit();
  }
}

TEST_F(QxBuf, ChunksThatStopBeingCurrentWithoutBuffersGoBack) {
  Area area(16 * 4096);
  SetUpPool(area, "4096");
  int a = qx_domain_id_alloc();
  int b = qx_domain_id_alloc();
  // Too big for any chunk: each takes a fresh chunk that holds nothing.
  EXPECT_EQ(qx_buf_get(a, 5000, 0), nullptr);
  EXPECT_EQ(qx_buf_get(a, 5000, 0), nullptr);
  EXPECT_EQ(qx_buf_get(b, 5000, 0), nullptr);
  // Three gets failed but two chunks are lent: the second get of a gave back its first, empty one.
  EXPECT_EQ(CurUsed(), 2 * 4096u);
  // The empty fresh chunk serves the next request that fits.
  qx_buf_t* x = qx_buf_get(a, 100, 0);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(CurUsed(), 2 * 4096u);
  qx_buf_put(x);
  qx_domain_id_free(b);
  qx_domain_id_free(a);
  EXPECT_EQ(CurUsed(), 0u);
}

TEST_F(QxBuf, AnAreaShorterThanAChunkLendsNothing) {
  Area area(4096);
  // The default chunk of 4 MiB does not fit in 4096 bytes: set-up succeeds with 0 chunks, and the
  // first get fails.
  SetUpPool(area);
  int d = qx_domain_id_alloc();
  test::NetLogLines lines;
  EXPECT_EQ(qx_buf_get(d, 10, 0), nullptr);
  EXPECT_EQ(lines.Count("[0] Failed to get chunk(0).\n", kQxLogError), 1);
  EXPECT_EQ(lines.Count("[0] Failed to get buffer (10B).\n", kQxLogError), 1);
}

// A door under load asks a full pool again and again: its two failure lines
// come a few times a second, not once per get.
TEST_F(QxBuf, AFullPoolSaysSoAFewTimesASecondNotAtEveryGet) {
  Area area(2 * 4096);
  SetUpPool(area, "4096");
  int d = qx_domain_id_alloc();
  qx_buf_t* held[2] = {qx_buf_get(d, 3000, 0), qx_buf_get(d, 3000, 0)};
  ASSERT_NE(held[0], nullptr);
  ASSERT_NE(held[1], nullptr);
  test::NetLogLines lines;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(qx_buf_get(d, 3000, 0), nullptr);
  // Four per second each; a stalled second may add a window's worth.
  for (const char* line : {"Failed to get chunk(2).\n", "Failed to get buffer (3000B).\n"}) {
    EXPECT_GE(lines.Count(line, kQxLogError), 1) << line;
    EXPECT_LE(lines.Count(line, kQxLogError), 8) << line;
  }
  qx_buf_put(held[1]);
  // The pool lends again as soon as a chunk is back; the failures before leave nothing behind.
  qx_buf_t* again = qx_buf_get(d, 3000, 0);
  EXPECT_NE(again, nullptr);
  qx_buf_put(again);
  qx_buf_put(held[0]);
}

TEST_F(QxBuf, IdsOutsideTheTableAreRefused) {
  test::NetLogLines lines;
  EXPECT_EQ(qx_domain_id_alloc(), -1);
  EXPECT_EQ(qx_buf_get(0, 1, 0), nullptr);  // no table yet
  qx_domain_id_free(0);
  ASSERT_EQ(qx_buf_domain_init(), 0);
  // 64 is the first id past the default table of 0 to 63.
  for (int id : {-1, 64, 1 << 30}) {
    EXPECT_EQ(qx_buf_get(id, 1, 0), nullptr);
    qx_domain_id_free(id);
  }
  // One from the get without a table and three from the loop.
  EXPECT_EQ(lines.Count("Invalid buffer domain, max id", kQxLogError), 4);
  EXPECT_EQ(lines.Count("Invalid buffer domain id", kQxLogWarn), 3);
  qx_buf_put(nullptr);
}

TEST_F(QxBuf, OneAreaAtATimeAndUninitTwiceDoesNothing) {
  Area first(8 * 4096);
  Area second(8 * 4096);
  SetUpPool(first, "4096");
  EXPECT_EQ(qx_buf_init(second.mr()), -16);
  // The refused set-up leaves the first pool as it was.
  EXPECT_EQ(qx_buf_area(), first.mr());
  test::NetLogLines lines;
  qx_buf_uninit();
  EXPECT_EQ(lines.Count("Uninit buf_mr.\n", kQxLogInfo), 1);
  qx_buf_uninit();
  EXPECT_EQ(lines.Count("Uninit buf_mr.\n", kQxLogInfo), 1);
  EXPECT_EQ(qx_buf_area(), nullptr);
  EXPECT_EQ(qx_buf_init(second.mr()), 0);
}

// Owners on their own threads share only the chunk pool.
TEST_F(QxBuf, OwnersOnManyThreadsNeverShareBytes) {
  Area area(64 * 4096);
  SetUpPool(area, "4096");
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      int d = qx_domain_id_alloc();
      std::vector<qx_buf_t*> held;
      for (int i = 0; i < 2000; ++i) {
        // Sizes from 1 to 1500 bytes, shifted by thread: i = 1 in thread 2 asks for 60.
        uint32_t size = 1 + static_cast<uint32_t>((i * 37 + t * 11) % 1500);
        qx_buf_t* b = qx_buf_get(d, size, static_cast<uint64_t>(t));
        if (b == nullptr) {
          continue;  // the pool may be lent out for a moment
        }
        // Each thread fills with its own letter, so a byte shared with another domain shows up in
        // the check before the put.
        std::memset(b->addr, 'a' + t, b->len);
        held.push_back(b);
        // Holding up to six buffers between rounds lets other threads write before the content is
        // checked.
        if (held.size() > 6 || i % 5 == 0) {
          qx_buf_t* old = held.front();
          held.erase(held.begin());
          for (uint32_t k = 0; k < old->len; ++k) {
            // Each thread counts in its own element, read by the test only after the join.
            failures[t] += static_cast<char*>(old->addr)[k] != 'a' + t ? 1 : 0;
          }
          qx_buf_put(old);
        }
      }
      for (qx_buf_t* b : held) {
        qx_buf_put(b);
      }
      qx_domain_id_free(d);
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(CurUsed(), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
