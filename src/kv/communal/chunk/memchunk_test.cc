/*
 * Exercises MemChunk through its client calls and checks return codes, when callbacks are
 * delivered, the stored bytes, and the process-wide state behind pools, chunks, kept blocks and
 * the memory budget. The usual path allocates an id, appends a seeded pattern, then reads,
 * queries, seals or deletes the chunk and compares with the same pattern made again from its seed.
 * The Append, Read, Seal, Query and Delete helpers hand back finished results, while tests that
 * call the client directly have to run Completion before they look. Sequence start, kept-block
 * limit and budget are static settings, so a test that changes one puts the old value back before
 * it ends.
 */
#include "kv/communal/chunk/memchunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/no_block_memory.h"
#include "kv/communal/testing/chunk_test_util.h"

namespace zelbo::tolm::kv::communal::chunk {
namespace {

using common::IOSlice;
using store::cc::ChunkInfo;
using namespace test;  // NOLINT

// Builds the id the client is expected to hand out: pool in the top 8 bits, sequence in the low
// 56, so Id(5, 1) is 0x0500000000000001. Nothing is masked, so seq has to stay below 2^56 or it
// would spill into the pool byte.
constexpr uint64_t Id(uint64_t pool, uint64_t seq) { return (pool << 56) | seq; }
// 32 bits wide like the client's offsets and lengths; the largest use, 64 * kMiB = 67108864, still
// lies below the 128 MiB chunk size.
constexpr uint32_t kMiB = 1024 * 1024;

// One client per test; Close empties the process-wide tables afterwards, so
// tests do not see each other's chunks.
class MemChunkTest : public ::testing::Test {
 protected:
  // A new client also starts with an empty cache of pool descriptions, which the tests that expect
  // GetPoolInfo to miss depend on.
  void SetUp() override { client_ = std::make_unique<MemChunk>(kInitMemory, MemChunk::kDefaultChunkSize); }
  // Close completes whatever is still queued, and by now the test body's locals are gone. A test
  // whose callbacks capture locals must therefore run Completion itself before it returns.
  void TearDown() override { client_->Close(); }

  // A chunk of pool 5 with `blocks` blocks written in one append.
  uint64_t WrittenChunk(uint32_t blocks, uint32_t seed = 1) {
    // Pool 5 starts at sequence 1 in each test, so an id written out with a high sequence, such as
    // Id(5, 300), is one that no chunk from here has.
    auto ids = Alloc(*client_, 5, 1);
    // EXPECT rather than ASSERT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(ids.size(), 1u);
    auto r = Append(*client_, ids[0], DataOf(blocks, seed), MetaOf(blocks, seed));
    EXPECT_EQ(r.ret, 0);
    return ids[0];
  }

  // Looks at the shared chunk object directly, to check its blocks and lengths. DoQueryChunk
  // answers in the call, so no Completion is needed, and a missing id gives null because the
  // pointer is left untouched. The result is one more owner: while it is held, a deleted chunk
  // keeps its bytes and its charge to the budget.
  std::shared_ptr<MemChunk::Chunk> ChunkOf(uint64_t id) {
    std::shared_ptr<MemChunk::Chunk> chunk;
    client_->DoQueryChunk(id, &chunk);
    return chunk;
  }

  std::unique_ptr<MemChunk> client_;
};

// ---------------------------------------------------------------------------
// Allocation

TEST_F(MemChunkTest, AllocationIdsAreConsecutivePerCallAndDistinctAcrossThreads) {
  // Each vector is written by one thread and read only after both joins, so no lock is needed.
  std::vector<uint64_t> a;
  std::vector<uint64_t> b;
  std::thread t1([&] {
    // The client belongs to the thread that uses it, while the pool's sequence is process-wide;
    // that is what makes the two calls compete for ids.
    MemChunk c(kInitMemory, MemChunk::kDefaultChunkSize);
    EXPECT_EQ(c.AllocChunk(5, 3, &a), 0);
  });
  std::thread t2([&] {
    MemChunk c(kInitMemory, MemChunk::kDefaultChunkSize);
    EXPECT_EQ(c.AllocChunk(5, 2, &b), 0);
  });
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 2u);
  // One call's ids are a single run: a later chunk of the same call is always the previous id plus
  // one.
  for (const auto* ids : {&a, &b}) {
    for (size_t i = 1; i < ids->size(); ++i) EXPECT_EQ((*ids)[i], (*ids)[i - 1] + 1);
  }
  // Which thread comes first is not fixed: a may get 1 to 3 and b 4 and 5, or b 1 and 2 and a 3 to
  // 5. Sorting the union accepts both, and still shows that no sequence was skipped or given
  // twice.
  std::vector<uint64_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<uint64_t>{Id(5, 1), Id(5, 2), Id(5, 3), Id(5, 4), Id(5, 5)}));
}

TEST_F(MemChunkTest, AllocationRejectsBadArguments) {
  // A value no allocation here returns, so a vector left alone can be told from one that was
  // emptied.
  const std::vector<uint64_t> sentinel{42};
  struct Case {
    int pool;
    int count;
    bool untouched;  // argument errors leave the vector; pool lookups empty it
  };
  // 256 is the first id that does not fit the 8-bit pool field. 1023 and 1024 lie on either side
  // of the last listed pool and are both refused, so being listed does not make a pool usable.
  for (const Case& c : {Case{0, 1, true}, Case{-3, 1, true}, Case{5, 0, true}, Case{5, -1, true}, Case{256, 1, false},
                        Case{1023, 1, false}, Case{1024, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << "pool " << c.pool << " count " << c.count);
    std::vector<uint64_t> ids = sentinel;
    EXPECT_EQ(client_->AllocChunk(c.pool, c.count, &ids), -12305);
    EXPECT_EQ(ids, c.untouched ? sentinel : std::vector<uint64_t>{});
  }
  // Nothing was consumed from pool 5 by the refusals.
  EXPECT_EQ(Alloc(*client_, 5, 1), std::vector<uint64_t>{Id(5, 1)});
}

// Pool ids above 255 would share the 8-bit pool field of chunk ids with a
// lower pool, so two regions could write one chunk.
TEST_F(MemChunkTest, AllocationIdsOfManyPoolsNeverCollide) {
  // Four threads take 4 ids from each of 255 pools, 4 * 255 * 4 = 4080 in all.
  constexpr int kThreads = 4;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. got already has its final size
    // and each thread touches only got[t], so the threads share no element.
    threads.emplace_back([t, &got] {
      MemChunk c(kInitMemory, MemChunk::kDefaultChunkSize);
      for (int pool = 1; pool <= MemChunk::kMaxPoolId; ++pool) {
        std::vector<uint64_t> ids;
        // A failed ASSERT here leaves only this thread's lambda; the missing ids then show up in
        // the total below.
        ASSERT_EQ(c.AllocChunk(pool, 4, &ids), 0);
        for (uint64_t id : ids) {
          EXPECT_EQ(store::cc::GetPoolId(id), static_cast<uint32_t>(pool));
          got[t].push_back(id);
        }
      }
      std::vector<uint64_t> ids;
      // Cut down to 8 bits, 257 would be pool 1 and 256 pool 0, so these ids must be refused
      // rather than masked.
      EXPECT_EQ(c.AllocChunk(MemChunk::kMaxPoolId + 1, 1, &ids), -12305);
      EXPECT_EQ(c.AllocChunk(MemChunk::kMaxPoolId + 2, 1, &ids), -12305);
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> unique;
  size_t total = 0;
  for (const auto& ids : got) {
    total += ids.size();
    unique.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(total, size_t{kThreads} * MemChunk::kMaxPoolId * 4);
  // The set drops duplicates, so equal sizes mean that no id was handed out twice across threads
  // and pools.
  EXPECT_EQ(unique.size(), total);
}

TEST_F(MemChunkTest, AllocationCallbackFormQueuesEvenArgumentErrors) {
  // The starting values, 1 and {7}, differ from both expected outcomes, so a callback that never
  // ran cannot pass for one that did.
  struct Got {
    bool called = false;
    int ret = 1;
    std::vector<uint64_t> ids{7};
  };
  Got bad;
  Got good;
  // Pool 0 is refused, yet this form delivers the refusal through the queue like a success. Both
  // callbacks are still pending after the calls, and inflight counts both.
  client_->AllocChunk(0, 1, [&](int r, std::vector<uint64_t> ids) { bad = {true, r, std::move(ids)}; });
  client_->AllocChunk(9, 2, [&](int r, std::vector<uint64_t> ids) { good = {true, r, std::move(ids)}; });
  EXPECT_FALSE(bad.called);
  EXPECT_FALSE(good.called);
  EXPECT_EQ(client_->inflight(), 2);
  EXPECT_EQ(client_->Completion(-1), 2);
  EXPECT_EQ(bad.ret, -12305);
  EXPECT_TRUE(bad.ids.empty());
  EXPECT_EQ(good.ret, 0);
  EXPECT_EQ(good.ids, (std::vector<uint64_t>{Id(9, 1), Id(9, 2)}));
  EXPECT_EQ(client_->inflight(), 0);
}

TEST_F(MemChunkTest, AllocationCloseDropsEveryThreadsChunksAndRestartsSequences) {
  uint64_t id = 0;
  std::thread writer([&] {
    // Uses the thread's own client rather than one made by the test, so the chunk is written by a
    // client that is gone when the main thread queries it.
    ASSERT_EQ(InitTls(kInitMemory, 10, 0), 0);
    auto client = GetTlsClient();
    id = Alloc(*client, 3, 1).at(0);
    EXPECT_EQ(Append(*client, id, DataOf(2, 1), MetaOf(2, 1)).ret, 0);
    // Drops this reference before DestroyTls, so that the lambda does not hold the client past the
    // thread's teardown.
    client.reset();
    DestroyTls();
  });
  writer.join();
  ChunkInfo info;
  // The chunk outlives both the client and the thread that wrote it, because it sits in the
  // process-wide table.
  EXPECT_EQ(Query(*client_, id, &info), 0);
  EXPECT_EQ(info.length, 2 * kBlock);

  std::thread closer([] {
    MemChunk c(kInitMemory, MemChunk::kDefaultChunkSize);
    c.Close();
  });
  closer.join();
  // Closing a client that never used the pool still removed the chunk from under client_.
  EXPECT_EQ(Query(*client_, id, &info), -12102);
  // The pool entry went with the chunks, so pool 3 is made anew and starts again at sequence 1.
  EXPECT_EQ(Alloc(*client_, 3, 1), std::vector<uint64_t>{Id(3, 1)});
}

// ---------------------------------------------------------------------------
// Pools

TEST_F(MemChunkTest, PoolOpenFillsThisClientsCacheOnly) {
  store::cc::PoolInfo info;
  // -12310 is the answer for a pool this client has not opened; the lookup does not open it.
  EXPECT_EQ(client_->GetPoolInfo(7, &info), -12310);
  ASSERT_EQ(client_->OpenPool(7, &info), 0);
  EXPECT_EQ(info.pool_id, 7u);
  EXPECT_EQ(info.pool_name, "");
  EXPECT_EQ(info.pool_type, 1);
  EXPECT_EQ(info.chunk_size, MemChunk::kDefaultChunkSize);
  // Sequence 99 was never allocated: the size is found by the id's pool alone.
  EXPECT_EQ(client_->GetChunkSize(Id(7, 99)), static_cast<int>(MemChunk::kDefaultChunkSize));

  MemChunk other(kInitMemory, MemChunk::kDefaultChunkSize);
  EXPECT_EQ(other.GetPoolInfo(7, &info), -12310);

  // Rejected pools leave the cache alone, in both forms.
  EXPECT_EQ(client_->OpenPool(2000, &info), -12305);
  EXPECT_EQ(client_->OpenPool(0, &info), -12305);
  int ret = 1;
  // Starts non-null, so the check below proves that the callback was handed a null pointer with
  // the error.
  const store::cc::PoolInfo* delivered = &info;
  client_->OpenPool(2000, [&](int r, const store::cc::PoolInfo* p) {
    ret = r;
    delivered = p;
  });
  client_->Completion(-1);
  EXPECT_EQ(ret, -12305);
  EXPECT_EQ(delivered, nullptr);
  EXPECT_EQ(client_->GetPoolInfo(2000, &info), -12310);
  // Pool 0 is refused as an argument, while 2000 above merely misses the cache, hence the two
  // different codes.
  EXPECT_EQ(client_->GetPoolInfo(0, &info), -12305);
}

TEST_F(MemChunkTest, PoolOpenCallbackCachesBeforeTheCallbackRuns) {
  int ret = 1;
  uint32_t pool_id = 0;
  int cached = 1;
  // Pool 12 is valid, so p is not null here. The id is copied out, and p itself is not kept past
  // the callback.
  client_->OpenPool(12, [&](int r, const store::cc::PoolInfo* p) {
    ret = r;
    pool_id = p->pool_id;
    store::cc::PoolInfo info;
    cached = client_->GetPoolInfo(12, &info);
  });
  store::cc::PoolInfo info;
  // Filling the cache is part of the delivery, not of the OpenPool call, so before Completion the
  // pool is still unknown.
  EXPECT_EQ(client_->GetPoolInfo(12, &info), -12310);
  client_->Completion(-1);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(pool_id, 12u);
  EXPECT_EQ(cached, 0);
}

TEST_F(MemChunkTest, PoolListingsAndClusterInfo) {
  std::vector<store::cc::PoolInfo> pools;
  client_->ListPoolsInfo([&](int r, std::vector<store::cc::PoolInfo> p) {
    EXPECT_EQ(r, 0);
    pools = std::move(p);
  });
  // seen only records that a pointer came; the figures are checked on the copy in cap, taken while
  // the callback runs.
  const store::cc::CapicityInfo* seen = nullptr;
  store::cc::CapicityInfo cap;
  client_->GetCapacityInfo({5}, [&](int r, const store::cc::CapicityInfo* c) {
    EXPECT_EQ(r, 0);
    seen = c;
    cap = *c;
  });
  client_->Completion(-1);
  // The listing covers kListedPools ids, more than the 255 that can be opened.
  ASSERT_EQ(pools.size(), 1023u);
  EXPECT_EQ(pools.front().pool_id, 1u);
  EXPECT_EQ(pools.back().pool_id, 1023u);
  EXPECT_EQ(pools.back().chunk_size, MemChunk::kDefaultChunkSize);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(cap.available_cluster_capacity, 1000u);
  EXPECT_EQ(cap.total_cluster_capacity, 1000u);
  ASSERT_EQ(cap.pool_cap_infos.size(), 1023u);  // the ids asked for are ignored
  // The entries begin at pool 1, so index 4 is pool 5.
  EXPECT_EQ(cap.pool_cap_infos[4].pool_id, 5u);
  EXPECT_EQ(cap.pool_cap_infos[4].available_capacity, 1000u);

  std::string wwn;
  client_->GetClusterInfo([&](int r, const store::cc::ClusterInfo& c) {
    EXPECT_EQ(r, 0);
    wwn = c.wwn;
  });
  EXPECT_EQ(wwn, MemChunk::kDefaultClusterName);  // delivered inside the call
}

// ---------------------------------------------------------------------------
// Delivery

TEST_F(MemChunkTest, DeliveryWaitsForCompletionAndHonoursItsLimit) {
  // The helper leaves nothing queued, so the counts below come from the five queries alone.
  const uint64_t id = WrittenChunk(1);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    client_->QueryChunk(id, [&order, i](int r, const ChunkInfo&) {
      EXPECT_EQ(r, 0);
      order.push_back(i);
    });
  }
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(client_->inflight(), 5);
  // Of five deliveries, a limit of 0 runs one and leaves four, a limit of 2 leaves two, and -1
  // runs those.
  EXPECT_EQ(client_->Completion(0), 1);  // 0 still runs one
  EXPECT_EQ(client_->Completion(2), 2);
  EXPECT_EQ(client_->inflight(), 2);
  EXPECT_EQ(client_->Completion(-1), 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(client_->Completion(-1), 0);
  EXPECT_EQ(client_->inflight(), 0);
}

TEST_F(MemChunkTest, DeliveryRunsCallbacksQueuedByCallbacksInTheSameCall) {
  const uint64_t id = WrittenChunk(1);
  int depth = 0;
  // A std::function held in a variable, because the lambda has to name itself. It is captured by
  // reference, so again and depth must live until the last delivery has run.
  std::function<void(int, const ChunkInfo&)> again = [&](int, const ChunkInfo&) {
    // The first run makes depth 1 and queues another, the second makes it 2 and queues another,
    // the third makes it 3 and stops. One Completion(-1) therefore counts 3.
    if (++depth < 3) client_->QueryChunk(id, again);
  };
  client_->QueryChunk(id, again);
  EXPECT_EQ(client_->Completion(-1), 3);
  EXPECT_EQ(depth, 3);
}

TEST_F(MemChunkTest, DeliveryOfArgumentErrorsHappensInsideTheCall) {
  const IOSlice empty;
  const IOSlice data = Slice(DataOf(1, 1));
  // issue returns the call's own return value, while the code given to the callback arrives
  // through the int pointer; the two differ for these errors.
  struct Case {
    const char* name;
    std::function<int(bool*, int*)> issue;
    int expected;
  };
  std::vector<Case> cases = {
      {"append id 0",
       [&](bool* c, int* r) {
         // [=] copies the pointers c and r, which point at the loop's called and ret; both are
         // alive when the callback runs inside the call.
         return client_->AppendChunk(0, data, empty, [=](int x, uint32_t) {
           *c = true;
           *r = x;
         });
       },
       -1},
      {"append no data",
       [&](bool* c, int* r) {
         // The id was never allocated either. The empty data is noticed first, so the answer is -1
         // and not the -12302 an unallocated id gets.
         return client_->AppendChunk(Id(5, 1), empty, empty, [=](int x, uint32_t) {
           *c = true;
           *r = x;
         });
       },
       -1},
      {"read id 0",
       [&](bool* c, int* r) {
         return client_->ReadChunk(0, 0, kBlock, [=](int x, const IOSlice&, const IOSlice&) {
           *c = true;
           *r = x;
         });
       },
       -12305},
      {"read length 0",
       [&](bool* c, int* r) {
         // No chunk exists under this id, but the zero length is refused before any lookup, which
         // would have given -12102.
         return client_->ReadChunk(Id(5, 1), 0, 0, [=](int x, const IOSlice&, const IOSlice&) {
           *c = true;
           *r = x;
         });
       },
       -12305},
      {"seal id 0",
       [&](bool* c, int* r) {
         return client_->SealChunk(0, 0, [=](int x, uint32_t) {
           *c = true;
           *r = x;
         });
       },
       -12305},
      {"query id 0",
       [&](bool* c, int* r) {
         return client_->QueryChunk(0, [=](int x, const ChunkInfo&) {
           *c = true;
           *r = x;
         });
       },
       -12305},
      {"delete id 0",
       [&](bool* c, int* r) {
         return client_->DeleteChunk(0, [=](int x) {
           *c = true;
           *r = x;
         });
       },
       -12305},
      {"open pool 0",
       [&](bool* c, int* r) {
         return client_->OpenPool(0, [=](int x, const store::cc::PoolInfo*) {
           *c = true;
           *r = x;
         });
       },
       -12305},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    int ret = 1;
    // The call itself returns 0 although the operation failed, so a caller learns of the error
    // only from the callback.
    EXPECT_EQ(c.issue(&called, &ret), 0);
    EXPECT_TRUE(called);
    EXPECT_EQ(ret, c.expected);
    // Nothing was left in the queue: the inline delivery replaces the queued one and does not come
    // on top of it.
    EXPECT_EQ(client_->inflight(), 0);
  }
}

TEST_F(MemChunkTest, DeliveryIsNotLostWhenTheClientGoes) {
  const uint64_t id = WrittenChunk(1);
  // Declared outside the block, because the callback writes it when the block's client is
  // destroyed.
  int ret = 1;
  {
    // No Completion is called on this client, so its destructor has to run the queued delivery.
    MemChunk other(kInitMemory, MemChunk::kDefaultChunkSize);
    other.DeleteChunk(id, [&](int r) { ret = r; });
  }
  EXPECT_EQ(ret, 0);
}

TEST_F(MemChunkTest, DeliveryLetsGoOfTheAppendCallback) {
  // Callbacks own their callers' state (the log holds itself through one):
  // a delivery must drop it once run, on every path.
  const uint64_t id = Alloc(*client_, 5, 1).at(0);
  const IOSlice data = Slice(DataOf(1, 1));
  const IOSlice meta = Slice(MetaOf(1, 1));
  struct Case {
    const char* name;
    uint64_t id;
    bool client_goes;  // a client of its own, destroyed before Completion
    int expected;
  };
  // The three ways a delivery can run. Id 0 is an argument error and so takes the path inside the
  // call.
  for (const Case& c : {Case{"from Completion", id, false, 0}, Case{"inside the call", 0, false, -1},
                        Case{"when the client goes", id, true, 0}}) {
    SCOPED_TRACE(c.name);
    // The callback's copy makes the count 2 for as long as the callback exists anywhere, including
    // in a delivery's reused storage.
    auto held = std::make_shared<int>(0);
    int ret = 1;
    if (c.client_goes) {
      // Destroyed at the end of this branch, before the checks, with the append's delivery still
      // queued.
      MemChunk other(kInitMemory, MemChunk::kDefaultChunkSize);
      EXPECT_EQ(other.AppendChunk(c.id, data, meta, [held, &ret](int r, uint32_t) { ret = r; }), 0);
    } else {
      EXPECT_EQ(client_->AppendChunk(c.id, data, meta, [held, &ret](int r, uint32_t) { ret = r; }), 0);
      client_->Completion(-1);
    }
    EXPECT_EQ(ret, c.expected);
    // Back to 1 means that only the test's own pointer is left; a delivery that ran but kept its
    // callback would leave 2.
    EXPECT_EQ(held.use_count(), 1);
  }
}

TEST_F(MemChunkTest, DeliveryLetsGoOfTheReadCallback) {
  // A read's delivery carries its callback and slices apart from the queued
  // closures: the bytes still arrive, and both are dropped once run.
  const uint64_t id = WrittenChunk(1);
  const std::string data = DataOf(1, 1);
  struct Case {
    const char* name;
    bool client_goes;  // a client of its own, destroyed before Completion
  };
  for (const Case& c : {Case{"from Completion", false}, Case{"when the client goes", true}}) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(0);
    ReadResult got;
    // A factory rather than a named callback: each call yields a temporary that moves into the
    // client. A callback kept in a local variable would hold its own copy of held, and the count
    // below could not return to 1.
    auto callback = [&held, &got] {
      return [held, &got](int r, const IOSlice& d, const IOSlice& m) {
        got.called = true;
        got.ret = r;
        // The bytes are copied into strings because the delivery drops its slices after the
        // callback.
        got.data = d.to_string();
        got.meta = m.to_string();
      };
    };
    if (c.client_goes) {
      MemChunk other(kInitMemory, MemChunk::kDefaultChunkSize);
      EXPECT_EQ(other.ReadChunk(id, 0, kBlock, {}, callback()), 0);
    } else {
      EXPECT_EQ(client_->ReadChunk(id, 0, kBlock, {}, callback()), 0);
      EXPECT_FALSE(got.called);
      client_->Completion(-1);
    }
    EXPECT_TRUE(got.called);
    EXPECT_EQ(got.ret, 0);
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(got.meta, MetaOf(1, 1));
    EXPECT_EQ(held.use_count(), 1);
  }
}

// ---------------------------------------------------------------------------
// Appends

TEST_F(MemChunkTest, AppendCreatesTheChunkOfAnAllocatedIdAndAddsUp) {
  const uint64_t id = Alloc(*client_, 5, 1).at(0);
  ChunkInfo info;
  EXPECT_EQ(Query(*client_, id, &info), -12102);  // allocation makes no chunk
  // A miss still names the id that was asked for, with length 0 and not sealed.
  EXPECT_EQ(info.chunk_id, id);
  EXPECT_EQ(info.length, 0u);
  EXPECT_FALSE(info.sealed);

  auto first = Append(*client_, id, DataOf(2, 1), MetaOf(2, 1));
  EXPECT_EQ(first.ret, 0);
  // The length reported is the whole chunk's after the append, not the bytes just added: 8192
  // here, then 12288 after one more block.
  EXPECT_EQ(first.length, 2 * kBlock);
  auto second = Append(*client_, id, DataOf(1, 2), MetaOf(1, 2));
  EXPECT_EQ(second.ret, 0);
  EXPECT_EQ(second.length, 3 * kBlock);
  EXPECT_EQ(Query(*client_, id, &info), 0);
  EXPECT_EQ(info.length, 3 * kBlock);
  // 64 bytes of meta for each 4096 of data, so three blocks have 192.
  EXPECT_EQ(ChunkOf(id)->meta_len, 3 * kMeta);

  // Read back byte for byte across both appends.
  auto r = Read(*client_, id, 0, 3 * kBlock);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.data, DataOf(2, 1) + DataOf(1, 2));
  EXPECT_EQ(r.meta, MetaOf(2, 1) + MetaOf(1, 2));
}

TEST_F(MemChunkTest, AppendRefusals) {
  // Uses up sequences 1 to 5, so the sealed chunk below gets 6 and Id(5, 100) lies past everything
  // pool 5 has handed out.
  Alloc(*client_, 5, 5);
  const uint64_t sealed = WrittenChunk(1);
  ASSERT_EQ(Seal(*client_, sealed, 0).ret, 0);
  struct Case {
    const char* name;
    uint64_t id;
    int expected;
  };
  // An append needs an id that its pool handed out. Sequence 0 never is, because a pool starts
  // after its first_seq. A sealed chunk's id is valid, so it gets a code of its own.
  for (const Case& c : {Case{"beyond the pool's allocations", Id(5, 100), -12302}, Case{"sequence 0", Id(5, 0), -12302},
                        Case{"pool byte 0", Id(0, 1), -12302}, Case{"pool never used", Id(77, 1), -12302},
                        Case{"sealed chunk", sealed, -12523}}) {
    SCOPED_TRACE(c.name);
    auto r = Append(*client_, c.id, DataOf(1, 1), MetaOf(1, 1));
    EXPECT_TRUE(r.called);
    EXPECT_EQ(r.ret, c.expected);
    EXPECT_EQ(r.length, 0u);
  }
  // Nothing was made or stored by the refusals.
  ChunkInfo info;
  // A refused append must not leave an empty chunk behind, or this query would answer 0.
  EXPECT_EQ(Query(*client_, Id(5, 100), &info), -12102);
  EXPECT_EQ(Query(*client_, sealed, &info), 0);
  EXPECT_EQ(info.length, kBlock);
}

// A later start's pools hand out only the sequences after its start and
// take no append to an id of an earlier start's (old databases name those).
TEST_F(MemChunkTest, PoolsOfALaterStartBeginAfterItsSequenceStart) {
  // These are sequences 1 to 3, all below the start set next.
  const std::vector<uint64_t> earlier = Alloc(*client_, 5, 3);
  client_->Close();  // the earlier process's end
  // Set after Close, because the start applies to pools made from then on; a pool 5 still in the
  // table would go on from its old range.
  EXPECT_EQ(MemChunk::SetSequenceStart(1000), 0u);
  EXPECT_EQ(Alloc(*client_, 5, 2), (std::vector<uint64_t>{Id(5, 1001), Id(5, 1002)}));
  EXPECT_EQ(Alloc(*client_, 9, 1), std::vector<uint64_t>{Id(9, 1001)});
  // 1 and 3 come from the earlier start, 1000 is the start itself, which is not part of the range,
  // and 1003 has not been handed out yet.
  for (const uint64_t id : {earlier.front(), earlier.back(), Id(5, 1000), Id(5, 1003)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Append(*client_, id, DataOf(1, 1), MetaOf(1, 1)).ret, -12302);
  }
  EXPECT_EQ(Append(*client_, Id(5, 1002), DataOf(1, 1), MetaOf(1, 1)).ret, 0);
  // The start is process-wide; left at 1000 it would break the tests that expect sequence 1 first.
  EXPECT_EQ(MemChunk::SetSequenceStart(0), 1000u);
}

// An earlier start's chunk is gone with its process, and memory must not
// answer it as one never written: queries, reads and seals of its id say it
// is lost (a seal at 0 makes no empty chunk, whose reads would be zeros),
// while a missing id of this start keeps the answers it always had.
TEST_F(MemChunkTest, AnEarlierStartsChunkAnswersLostNeverEmpty) {
  const uint64_t earlier = WrittenChunk(2);
  client_->Close();  // the earlier process's end
  EXPECT_EQ(MemChunk::SetSequenceStart(1000), 0u);
  // Gets sequence 1001: handed out by this start, but without a chunk until something writes or
  // seals it.
  const uint64_t unwritten = Alloc(*client_, 5, 1).at(0);
  struct Case {
    const char* name;
    uint64_t id;
    int query;
    int read;
    int seal_empty;
    int seal_at;
  };
  // What decides is the start, not whether the id was handed out: 5000 is above 1000 and counts as
  // merely missing. Pool 9 has no entry yet, so for Id(9, 3) the answer has to come from the
  // sequence start alone.
  for (const Case& c : {Case{"an earlier start's id", earlier, -13192, -13192, -13192, -13192},
                        Case{"the last id before this start", Id(5, 1000), -13192, -13192, -13192, -13192},
                        Case{"this start's id, never written", unwritten, -12102, -12102, 0, -12102},
                        Case{"an id of this start's pool not yet handed out", Id(5, 5000), -12102, -12102, 0, -12102},
                        Case{"an earlier id of a pool not made yet", Id(9, 3), -13192, -13192, -13192, -13192}}) {
    SCOPED_TRACE(c.name);
    ChunkInfo info;
    EXPECT_EQ(Query(*client_, c.id, &info), c.query);
    EXPECT_EQ(info.length, 0u);
    auto r = Read(*client_, c.id, 0, 4096);
    EXPECT_EQ(r.ret, c.read);
    EXPECT_TRUE(r.data.empty());
    // The seal at 4096 comes before the one at 0, since sealing a missing id of this start at 0
    // creates a chunk, and a later seal would then find it sealed already.
    EXPECT_EQ(Seal(*client_, c.id, 4096).ret, c.seal_at);
    EXPECT_EQ(Seal(*client_, c.id, 0).ret, c.seal_empty);
    // A seal refused made nothing: the id still answers as before.
    EXPECT_EQ(Query(*client_, c.id, &info), c.seal_empty == 0 ? 0 : c.query);
  }
  EXPECT_EQ(Append(*client_, earlier, DataOf(1, 1), MetaOf(1, 1)).ret, -12302);
  EXPECT_EQ(MemChunk::SetSequenceStart(0), 1000u);
}

TEST_F(MemChunkTest, AppendPastTheChunkSizeFailsAndStoresNothing) {
  // Set before pool 6 is first opened, so that the pool's description carries it. Four blocks,
  // 16384 bytes, put the limit within reach of small appends.
  client_->set_chunk_size(4 * kBlock);
  store::cc::PoolInfo info;
  ASSERT_EQ(client_->OpenPool(6, &info), 0);
  ASSERT_EQ(info.chunk_size, 4 * kBlock);
  const uint64_t id = Alloc(*client_, 6, 1).at(0);
  // Three of the four blocks are now used, so the next two would make five and are refused as a
  // whole, not cut to the one that fits.
  EXPECT_EQ(Append(*client_, id, DataOf(3, 1), MetaOf(3, 1)).ret, 0);
  auto over = Append(*client_, id, DataOf(2, 2), MetaOf(2, 2));
  EXPECT_EQ(over.ret, -12304);
  EXPECT_EQ(over.length, 0u);
  // Filling up to the size exactly is fine.
  auto last = Append(*client_, id, DataOf(1, 3), MetaOf(1, 3));
  EXPECT_EQ(last.ret, 0);
  EXPECT_EQ(last.length, 4 * kBlock);
  // The fourth block holds the seed 3 pattern, so nothing of the refused seed 2 append was left in
  // its place.
  EXPECT_EQ(Read(*client_, id, 3 * kBlock, kBlock).data, DataOf(1, 3));
}

TEST_F(MemChunkTest, AppendCopiesTheCallersBytes) {
  const uint64_t id = Alloc(*client_, 5, 1).at(0);
  std::string buffer = DataOf(2, 4);
  const std::string original = buffer;
  IOSlice borrowed;  // refers to the caller's memory, no copy
  ASSERT_EQ(borrowed.append_user_data(buffer.data(), buffer.size(), nullptr), 0);
  int ret = 1;
  // The meta slice is a temporary that ends with this statement, so the metas have to be copied
  // within the call as well.
  client_->AppendChunk(id, borrowed, Slice(MetaOf(2, 4)), [&](int r, uint32_t) { ret = r; });
  borrowed.clear();
  // Overwritten after the call and before Completion: a client that copied only at delivery would
  // store these bytes instead of the original ones.
  std::memset(buffer.data(), 0x5a, buffer.size());
  client_->Completion(-1);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(Read(*client_, id, 0, 2 * kBlock).data, original);
}

// ---------------------------------------------------------------------------
// Block layout

TEST_F(MemChunkTest, BlockLayoutFillsTheLastBlockFirst) {
  const uint64_t id = Alloc(*client_, 5, 1).at(0);
  // 768 blocks here and 512 in b2, 5 MiB together, so the chunk needs a second data block.
  const uint32_t b3 = 3 * kMiB / kBlock;  // blocks in 3 MiB
  const uint32_t b2 = 2 * kMiB / kBlock;
  const std::string d1 = DataOf(b3, 1);
  const std::string m1 = MetaOf(b3, 1);
  const std::string d2 = DataOf(b2, 2);
  const std::string m2 = MetaOf(b2, 2);
  // This leaves 1 MiB free in the first 4 MiB block. The next append fills that gap and puts its
  // other 1 MiB in a new block.
  ASSERT_EQ(Append(*client_, id, d1, m1).ret, 0);
  ASSERT_EQ(Append(*client_, id, d2, m2).ret, 0);

  auto chunk = ChunkOf(id);
  ASSERT_EQ(chunk->data_blocks.size(), 2u);
  ASSERT_EQ(chunk->meta_blocks.size(), 2u);
  EXPECT_EQ(chunk->data_blocks[0].size, 4 * kMiB);
  EXPECT_EQ(chunk->data_blocks[1].size, 1 * kMiB);
  // Metas take 1/64 of their data: the full 4 MiB block has 64 KiB of them, and the 1 MiB in the
  // second block has 16 KiB.
  EXPECT_EQ(chunk->meta_blocks[0].size, 64u * 1024);
  EXPECT_EQ(chunk->meta_blocks[1].size, 16u * 1024);
  EXPECT_EQ(chunk->data_len, 5 * kMiB);
  EXPECT_EQ(chunk->meta_len, 80u * 1024);

  // Across the block boundary, in order, with the matching metas.
  auto r = Read(*client_, id, 3 * kMiB, 2 * kMiB);
  ASSERT_EQ(r.ret, 0);
  // Compared inside EXPECT_TRUE, so a mismatch prints the message and not megabytes of pattern.
  EXPECT_TRUE(r.data == d2) << "data differs across the block boundary";
  EXPECT_EQ(r.meta.size(), 32u * 1024);
  EXPECT_TRUE(r.meta == m2) << "metas differ across the block boundary";

  // A range that starts inside the first block and ends in the second.
  const uint32_t off = 4 * kMiB - kBlock;
  // One block from each side of the 4 MiB boundary; the metas likewise are the last 64 bytes of
  // meta block 0 and the first 64 of meta block 1.
  auto mid = Read(*client_, id, off, 2 * kBlock);
  std::string all = d1 + d2;
  std::string all_meta = m1 + m2;
  EXPECT_TRUE(mid.data == all.substr(off, 2 * kBlock));
  EXPECT_TRUE(mid.meta == all_meta.substr(off / 64, 2 * kMeta));
}

TEST_F(MemChunkTest, BlockLayoutReadOfTheSecondBlock) {
  const uint64_t id = WrittenChunk(2, 3);
  auto r = Read(*client_, id, kBlock, kBlock);
  EXPECT_EQ(r.ret, 0);
  // Offset 4096 has to move both slices, the data by 4096 bytes and the metas by 64.
  EXPECT_EQ(r.data, DataOf(2, 3).substr(kBlock));
  EXPECT_EQ(r.meta, MetaOf(2, 3).substr(64, 64));  // metas 64..127
}

// ---------------------------------------------------------------------------
// Seal

TEST_F(MemChunkTest, SealRules) {
  struct Case {
    const char* name;
    uint32_t written_blocks;  // 0: no chunk
    uint32_t length;
    int ret;
    uint32_t sealed_len;
    bool sealed_after;
  };
  for (const Case& c :
       {Case{"length 0 seals at the current length", 2, 0, 0, 8192, true},
        Case{"shorter length", 2, 4096, 0, 4096, true}, Case{"the written length", 2, 8192, 0, 8192, true},
        Case{"past the written length", 2, 16384, -12305, 0, false},
        Case{"past the chunk size", 2, MemChunk::kDefaultChunkSize + 1, -12305, 0, false},
        Case{"missing chunk, length 0", 0, 0, 0, 0, true},
        Case{"missing chunk, length 4096", 0, 4096, -12102, 0, false}}) {
    SCOPED_TRACE(c.name);
    // The two rows without a chunk use ids 900 and 4996, so the chunk that sealing at 0 creates
    // cannot answer for the other row. Neither id was allocated: a seal, unlike an append, does
    // not require that.
    const uint64_t id = c.written_blocks != 0 ? WrittenChunk(c.written_blocks) : Id(5, 900 + c.length);
    auto r = Seal(*client_, id, c.length);
    EXPECT_EQ(r.ret, c.ret);
    // A refused seal reports length 0, not the chunk's written length.
    EXPECT_EQ(r.length, c.sealed_len);
    ChunkInfo info;
    const int q = Query(*client_, id, &info);
    // The one case that leaves no chunk: a missing id sealed at a non-zero length. Sealed at 0,
    // the missing id becomes a chunk and the query finds it.
    if (c.written_blocks == 0 && c.ret != 0) {
      EXPECT_EQ(q, -12102);
    } else {
      EXPECT_EQ(q, 0);
      EXPECT_EQ(info.sealed, c.sealed_after);
    }
  }
}

TEST_F(MemChunkTest, SealTwiceReportsTheSealedLengthAndBlocksAppends) {
  const uint64_t id = WrittenChunk(2);
  EXPECT_EQ(Seal(*client_, id, 0).length, 8192u);
  auto again = Seal(*client_, id, 0);
  // A second seal is an error and not a repeated success, but its callback still carries the
  // length the chunk was sealed at.
  EXPECT_EQ(again.ret, -12523);
  EXPECT_EQ(again.length, 8192u);
  EXPECT_EQ(Append(*client_, id, DataOf(1, 1), MetaOf(1, 1)).ret, -12523);
}

TEST_F(MemChunkTest, SealShorterHidesTheRest) {
  const uint64_t id = WrittenChunk(2, 6);
  // Lowers the readable length from 8192 to 4096; the second block then counts as outside what was
  // written.
  ASSERT_EQ(Seal(*client_, id, 4096).ret, 0);
  auto tail = Read(*client_, id, 4096, 4096);
  // Reading the hidden range succeeds and gives zeros, so the return code does not show that the
  // range holds no data.
  EXPECT_EQ(tail.ret, 0);
  EXPECT_EQ(tail.data, std::string(4096, '\0'));
  EXPECT_EQ(Read(*client_, id, 0, 4096).data, DataOf(2, 6).substr(0, 4096));
}

// ---------------------------------------------------------------------------
// Reads

TEST_F(MemChunkTest, ReadsOutsideTheWrittenRangeAreZeros) {
  const uint64_t id = WrittenChunk(2, 8);
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t length;
  };
  // The chunk holds 8192 bytes. 4097 + 4096 = 8193 ends one byte too far, and 4096 + 8192 = 12288
  // starts on written data. In both cases the whole result is zeros, without the written part.
  for (const Case& c : {Case{"starts at the end", 8192, 4096}, Case{"ends one byte past", 4097, 4096},
                        Case{"partly written", 4096, 8192}, Case{"far away", 64 * kMiB, 4096}}) {
    SCOPED_TRACE(c.name);
    auto r = Read(*client_, id, c.offset, c.length);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.data, std::string(c.length, '\0'));
    EXPECT_EQ(r.meta, std::string(c.length / 64, '\0'));
  }
}

TEST_F(MemChunkTest, ReadFailures) {
  const uint64_t id = WrittenChunk(2);
  struct Case {
    const char* name;
    uint64_t id;
    uint32_t offset;
    uint32_t length;
    int ret;
  };
  // Past the chunk size a read is an error, where inside it an unwritten range reads as zeros.
  // 0xFFFFF000 + 0x2000 is 0x1000 when cut to 32 bits, which would look like a range near the
  // start, so the check must not rest on the wrapped sum.
  for (const Case& c : {Case{"missing chunk", Id(5, 77), 0, 4096, -12102},
                        Case{"past the chunk size", id, MemChunk::kDefaultChunkSize - 4096, 8192, -12304},
                        Case{"offset plus length wraps 32 bits", id, 0xFFFFF000u, 0x2000u, -12304},
                        Case{"huge length", id, 0, 0xFFFFFFFFu, -12304}}) {
    SCOPED_TRACE(c.name);
    auto r = Read(*client_, c.id, c.offset, c.length);
    EXPECT_TRUE(r.called);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(r.meta.empty());
  }
}

// A read whose copy finds no block memory fails alone; the chunk reads
// again once memory came back.
TEST_F(MemChunkTest, ReadWithoutBlockMemoryFailsTheRead) {
  const uint64_t id = WrittenChunk(2, 3);
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t length;
  };
  // Zeros need block memory just as copied data does, so a range outside what was written can fail
  // in the same way.
  for (const Case& c : {Case{"written blocks", 0, 8192}, Case{"a hole read as zeros", 64 * kMiB, 8192}}) {
    SCOPED_TRACE(c.name);
    {
      // Block memory is withheld only until the inner brace; the second read below runs with
      // memory available again.
      common::test::NoBlockMemory none;
      auto r = Read(*client_, id, c.offset, c.length);
      EXPECT_TRUE(r.called);
      EXPECT_EQ(r.ret, -11001);
      EXPECT_TRUE(r.data.empty());
      EXPECT_TRUE(r.meta.empty());
    }
    auto r = Read(*client_, id, c.offset, c.length);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.data.size(), c.length);
  }
}

TEST_F(MemChunkTest, ReadMetaOnlyAndOfASealedEmptyChunk) {
  const uint64_t id = WrittenChunk(2, 9);
  ChunkClient::ReadOptions meta_only;
  // The data is left out but the read still succeeds, so an empty data slice with ret 0 is a
  // normal answer here.
  meta_only.flags = ChunkClient::kReadMetaOnly;
  auto r = Read(*client_, id, 0, 8192, meta_only);
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.meta, MetaOf(2, 9));

  // A chunk sealed before any data has no metas: it reads as zeros.
  const uint64_t empty = Id(5, 500);
  // The id was never allocated or written; sealing it at 0 is what makes the chunk.
  ASSERT_EQ(Seal(*client_, empty, 0).ret, 0);
  auto z = Read(*client_, empty, 0, 4096);
  EXPECT_EQ(z.ret, 0);
  EXPECT_EQ(z.data, std::string(4096, '\0'));
  EXPECT_EQ(z.meta, std::string(64, '\0'));
}

TEST_F(MemChunkTest, DeleteThenReadAndDeleteAgain) {
  const uint64_t id = WrittenChunk(1);
  EXPECT_EQ(Delete(*client_, id), 0);
  EXPECT_EQ(Delete(*client_, id), 2);  // positive: there was nothing to delete
  EXPECT_EQ(Read(*client_, id, 0, 4096).ret, -12102);
}

// A deleted chunk's data block goes to the kept blocks and the next chunk
// fills it; what the old chunk wrote never shows through the new one's holes.
TEST_F(MemChunkTest, DeletedBlocksAreKeptAndReusedWithoutTheirBytes) {
  const uint64_t before = MemChunk::SetKeptBlockBytes(MemChunk::kDataBlockSize * 2);
  // Dropping the limit to 0 gives back blocks kept by earlier tests, so the counts below start
  // from none.
  MemChunk::SetKeptBlockBytes(0);  // start from none kept
  MemChunk::SetKeptBlockBytes(MemChunk::kDataBlockSize * 2);
  // Each round's chunk fills the block that the round before gave back, so three deletions leave
  // one kept block and not three. Meta blocks go to the heap and are not counted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Delete(*client_, WrittenChunk(2, 7)), 0);
  EXPECT_EQ(MemChunk::KeptBlocks(), 1u);

  const uint64_t reused = WrittenChunk(1, 9);
  EXPECT_EQ(MemChunk::KeptBlocks(), 0u);
  EXPECT_EQ(Read(*client_, reused, 0, 4096).data, DataOf(1, 9));
  // This part of the reused block was last written by a chunk with seed 7. It lies past the new
  // chunk's written length, so the read gives zeros without looking at the block.
  const auto hole = Read(*client_, reused, 4096, 4096);
  EXPECT_EQ(hole.data, std::string(4096, '\0'));

  // Two chunks' blocks at once: the cap keeps two, the third goes back.
  const uint64_t a = WrittenChunk(1), b = WrittenChunk(1), c = WrittenChunk(1);
  // Four chunks with one data block each are deleted, against a limit of two blocks.
  for (uint64_t id : {a, b, c, reused}) EXPECT_EQ(Delete(*client_, id), 0);
  EXPECT_EQ(MemChunk::KeptBlocks(), 2u);
  MemChunk::SetKeptBlockBytes(0);
  EXPECT_EQ(MemChunk::KeptBlocks(), 0u);
  MemChunk::SetKeptBlockBytes(before);
}

// Blocks faulted in at start are kept up to the asked bytes and the
// kept-block limit, whichever is lower, and the first chunks fill them.
TEST_F(MemChunkTest, PrefaultedBlocksAreKeptWithinTheLimitAndFilledFirst) {
  // Remembers the limit found at the start while setting 0, which also empties the kept blocks.
  const uint64_t before = MemChunk::SetKeptBlockBytes(0);  // start from none kept
  struct Case {
    const char* what;
    uint64_t limit_blocks, asked_bytes;
    size_t kept;
  };
  // Only whole blocks count: 3/2 of a block is 6 MiB, which gives one block of 4 MiB and leaves 2
  // MiB unused.
  const Case cases[] = {
      {"asked for less than the limit", 4, MemChunk::kDataBlockSize * 2, 2},
      {"a part of a block is not a block", 4, MemChunk::kDataBlockSize * 3 / 2, 1},
      {"the limit caps it", 3, MemChunk::kDataBlockSize * 8, 3},
      {"no limit, none kept", 0, MemChunk::kDataBlockSize * 2, 0},
  };
  for (const Case& c : cases) {
    // Without the step through 0, blocks kept by the case before would count towards this one's
    // total and fewer would be added.
    MemChunk::SetKeptBlockBytes(0);
    MemChunk::SetKeptBlockBytes(c.limit_blocks * MemChunk::kDataBlockSize);
    EXPECT_EQ(MemChunk::PrefaultKeptBlocks(c.asked_bytes), c.kept) << c.what;
    EXPECT_EQ(MemChunk::KeptBlocks(), c.kept) << c.what;
    // The argument is a total to reach, not an amount to add, so a repeated call finds it reached.
    EXPECT_EQ(MemChunk::PrefaultKeptBlocks(c.asked_bytes), 0u) << c.what << ": nothing more the second time";
  }
  MemChunk::SetKeptBlockBytes(0);
  MemChunk::SetKeptBlockBytes(MemChunk::kDataBlockSize * 2);
  ASSERT_EQ(MemChunk::PrefaultKeptBlocks(MemChunk::kDataBlockSize * 2), 2u);
  const uint64_t id = WrittenChunk(3, 5);
  // Three 4 KiB blocks fit in one data block, so the chunk took one of the two kept.
  EXPECT_EQ(MemChunk::KeptBlocks(), 1u);
  EXPECT_EQ(Read(*client_, id, 0, 3 * 4096).data, DataOf(3, 5));
  EXPECT_EQ(Read(*client_, id, 3 * 4096, 4096).data, std::string(4096, '\0'));
  MemChunk::SetKeptBlockBytes(0);
  MemChunk::SetKeptBlockBytes(before);
}

// Appends are charged to the memory budget until their chunk goes; one that
// would pass it fails whole, and the chunk takes appends again once memory
// was given back.
TEST_F(MemChunkTest, MemoryBudgetRefusesAppendsPastItUntilChunksGo) {
  // 2 * (4096 + 64) = 8320 bytes, since metas are charged as well as data.
  constexpr uint64_t kEach = 2 * (kBlock + kMeta);  // two blocks and their metas
  const uint64_t base = MemChunk::HeldBytes();      // other clients' chunks
  // Set relative to what is held already, which leaves room for exactly three such appends, 24960
  // bytes.
  const uint64_t before = MemChunk::SetMemoryBudget(base + 3 * kEach);
  const uint64_t a = WrittenChunk(2, 1);
  const uint64_t b = WrittenChunk(2, 2);
  EXPECT_EQ(MemChunk::HeldBytes(), base + 2 * kEach);
  const uint64_t c = Alloc(*client_, 5, 1).at(0);
  EXPECT_EQ(Append(*client_, c, DataOf(2, 3), MetaOf(2, 3)).ret, 0);
  // Landing exactly on the budget is allowed; only going past it is refused.
  EXPECT_EQ(MemChunk::HeldBytes(), base + 3 * kEach);
  // Full: refused whole, the chunk as it was.
  const auto full = Append(*client_, c, DataOf(1, 4), MetaOf(1, 4));
  EXPECT_EQ(full.ret, -11001);
  EXPECT_EQ(full.length, 0u);
  // The refusal comes before anything is copied, so both the chunk's length and the held bytes
  // stay as they were.
  EXPECT_EQ(ChunkOf(c)->data_len, 2 * kBlock);
  EXPECT_EQ(MemChunk::HeldBytes(), base + 3 * kEach);
  // A chunk sealed shorter still holds its blocks; a deleted one gives them
  // back.
  EXPECT_EQ(Seal(*client_, a, kBlock).ret, 0);
  EXPECT_EQ(MemChunk::HeldBytes(), base + 3 * kEach);
  EXPECT_EQ(Delete(*client_, b), 0);
  EXPECT_EQ(MemChunk::HeldBytes(), base + 2 * kEach);
  // Deleting b left 16640 bytes held, and this append adds 4160 for 20800, within the 24960
  // allowed. It goes to the same chunk that was refused before, so the refusal did not damage it.
  const auto fits = Append(*client_, c, DataOf(1, 4), MetaOf(1, 4));
  EXPECT_EQ(fits.ret, 0);
  EXPECT_EQ(fits.length, 3 * kBlock);
  EXPECT_EQ(Read(*client_, c, 2 * kBlock, kBlock).data, DataOf(1, 4));
  // 0: no limit.
  MemChunk::SetMemoryBudget(0);
  // Adds 4 * 8320 = 33280 bytes to the 20800 held, well past the former budget.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Append(*client_, c, DataOf(2, 5), MetaOf(2, 5)).ret, 0);
  // Closed here so that the held bytes can be checked; TearDown closes the same client a second
  // time.
  client_->Close();
  // Zero rather than base, because Close empties the tables for every client.
  EXPECT_EQ(MemChunk::HeldBytes(), 0u);  // closing drops every chunk
  MemChunk::SetMemoryBudget(before);
}

// Outside the fixture, since it needs a client with another init flag, so it has to close that
// client itself at the end.
TEST(MemChunkNop, StoresNothingAndReadsZeros) {
  MemChunk client(kInitMemoryNop, MemChunk::kDefaultChunkSize);
  const uint64_t id = Alloc(client, 4, 1).at(0);
  const uint64_t held = MemChunk::HeldBytes();
  auto a = Append(client, id, DataOf(2, 1), MetaOf(2, 1));
  EXPECT_EQ(a.ret, 0);
  EXPECT_EQ(MemChunk::HeldBytes(), held);  // nothing stored, nothing charged
  EXPECT_EQ(a.length, 8192u);
  std::shared_ptr<MemChunk::Chunk> chunk;
  ASSERT_EQ(client.DoQueryChunk(id, &chunk), 0);
  // The lengths are counted without any block behind them, so in this mode a length says nothing
  // about stored bytes.
  EXPECT_TRUE(chunk->data_blocks.empty());
  EXPECT_TRUE(chunk->meta_blocks.empty());
  EXPECT_EQ(chunk->data_len, 8192u);
  EXPECT_EQ(chunk->meta_len, 128u);
  for (uint32_t offset : {0u, 4096u, 1u << 20}) {  // even past what was counted
    auto r = Read(client, id, offset, 4096);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.data, std::string(4096, '\0'));
    EXPECT_EQ(r.meta, std::string(64, '\0'));
  }
  // Seals still follow the counted length.
  EXPECT_EQ(Seal(client, id, 0).length, 8192u);
  client.Close();
}

// ---------------------------------------------------------------------------
// Context forms

template <typename Context>
struct Counted {
  // priv must point to an int, as Arm sets it; it serves the context types that have priv and
  // callback_complete members.
  static void Complete(Context* context) { ++*static_cast<int*>(context->priv); }
};

// The count must outlive the context's completion, which writes through this pointer.
template <typename Context>
void Arm(Context* context, int* count) {
  context->priv = count;
  context->callback_complete = &Counted<Context>::Complete;
}

TEST_F(MemChunkTest, ContextReadCompletesFromCompletion) {
  const uint64_t id = WrittenChunk(2, 11);
  store::cc::AioReadChunkContext ctx;
  int done = 0;
  Arm(&ctx, &done);
  ctx.chunk_id = id;
  ctx.offset = 0;
  ctx.length = 4096;
  // The results are written into ctx, so it has to stay alive and in place until its callback has
  // run.
  EXPECT_EQ(client_->ReadChunk(&ctx), 0);
  EXPECT_EQ(done, 0);
  client_->Completion(-1);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(ctx.ret, 0);
  EXPECT_EQ(ctx.data.to_string(), DataOf(2, 11).substr(0, 4096));
  EXPECT_EQ(ctx.meta.size(), 64u);

  store::cc::AioReadChunkContext bad;
  int bad_done = 0;
  Arm(&bad, &bad_done);
  // A valid id with length 0, so it is the length alone that makes this read fail.
  bad.chunk_id = id;
  bad.length = 0;
  EXPECT_EQ(client_->ReadChunk(&bad), 0);
  EXPECT_EQ(bad_done, 1);  // inside the call
  EXPECT_EQ(bad.ret, -12305);
  EXPECT_TRUE(bad.data.empty());
}

TEST_F(MemChunkTest, ContextFormsCompleteInOrder) {
  const uint64_t id = Alloc(*client_, 5, 1).at(0);
  std::vector<int> order;
  // The completion callbacks below capture nothing, so they reach order through this static
  // pointer, which is set again on each run.
  static std::vector<int>* sink;
  sink = &order;
  store::cc::AioAppendChunkContext append;
  store::cc::AioQueryChunkContext query;
  store::cc::AioReadChunkContext read;
  append.chunk_id = query.chunk_id = read.chunk_id = id;
  append.data = Slice(DataOf(2, 1));
  append.meta = Slice(MetaOf(2, 1));
  read.length = 8192;
  append.callback_complete = [](store::cc::AioAppendChunkContext*) { sink->push_back(1); };
  query.callback_complete = [](store::cc::AioQueryChunkContext*) { sink->push_back(2); };
  read.callback_complete = [](store::cc::AioReadChunkContext*) { sink->push_back(3); };
  // The three calls are issued with no Completion between them. The append's table work is done in
  // its call, so the query and the read already see 8192 bytes although no callback has run.
  client_->AppendChunk(&append);
  client_->QueryChunk(&query);
  client_->ReadChunk(&read);
  EXPECT_TRUE(order.empty());
  client_->Completion(-1);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(append.ret, 0);
  EXPECT_EQ(append.chunk_length, 8192u);
  EXPECT_EQ(query.info.length, 8192u);
  EXPECT_EQ(read.data.to_string(), DataOf(2, 1));
}

TEST_F(MemChunkTest, ContextResultsOfTheSingleForms) {
  // Alloc replaces what chunk_ids held.
  store::cc::AioAllocChunkContext alloc;
  // Shared by all five contexts of this test, so the last check also shows that each completed
  // exactly once.
  int done = 0;
  Arm(&alloc, &done);
  alloc.pool_id = 5;
  alloc.count = 3;
  alloc.chunk_ids = {1, 2, 3, 4};
  client_->AllocChunk(&alloc);
  client_->Completion(-1);
  EXPECT_EQ(alloc.ret, 0);
  EXPECT_EQ(alloc.chunk_ids, (std::vector<uint64_t>{Id(5, 1), Id(5, 2), Id(5, 3)}));

  // A pool id that does not fit an int is not cut down to its low bits.
  store::cc::AioAllocChunkContext wide;
  Arm(&wide, &done);
  // The low 32 bits are 5, a valid pool: narrowed to int, this would allocate from pool 5 instead
  // of being refused.
  wide.pool_id = (uint64_t{1} << 32) | 5;
  wide.count = 1;
  client_->AllocChunk(&wide);
  client_->Completion(-1);
  EXPECT_EQ(wide.ret, -12305);
  EXPECT_TRUE(wide.chunk_ids.empty());

  store::cc::AioQueryChunkContext query;
  Arm(&query, &done);
  // Allocated above but never written, so the query finds no chunk and the delete has nothing to
  // remove.
  query.chunk_id = Id(5, 2);
  client_->QueryChunk(&query);
  store::cc::AioDeleteChunkContext del;
  Arm(&del, &done);
  del.chunk_id = Id(5, 2);
  client_->DeleteChunk(&del);
  client_->Completion(-1);
  EXPECT_EQ(query.ret, -12102);
  EXPECT_EQ(query.info.chunk_id, Id(5, 2));
  EXPECT_EQ(query.info.length, 0u);
  EXPECT_FALSE(query.info.sealed);
  EXPECT_EQ(del.ret, 2);

  // Seal writes the sealed length back, as the chunk store does.
  ASSERT_EQ(Append(*client_, Id(5, 3), DataOf(2, 1), MetaOf(2, 1)).ret, 0);
  store::cc::AioSealChunkContext seal;
  Arm(&seal, &done);
  seal.chunk_id = Id(5, 3);
  // length is input and output: 0 asks for the current length, and the completion leaves 8192 in
  // it.
  seal.length = 0;
  client_->SealChunk(&seal);
  client_->Completion(-1);
  EXPECT_EQ(seal.ret, 0);
  EXPECT_EQ(seal.length, 8192u);
  EXPECT_EQ(done, 5);
}

TEST_F(MemChunkTest, ContextAppendsReportTheChunkLength) {
  const uint64_t id = Alloc(*client_, 5, 1).at(0);
  int done = 0;
  store::cc::AioAppendChunkContext a;
  store::cc::AioAppendChunkContext b;
  for (auto* ctx : {&a, &b}) {
    Arm(ctx, &done);
    ctx->chunk_id = id;
    ctx->data = Slice(DataOf(1, 1));
    ctx->meta = Slice(MetaOf(1, 1));
    client_->AppendChunk(ctx);
  }
  client_->Completion(-1);
  EXPECT_EQ(done, 2);
  // Each context gets the length as of its own append, although both complete only after the
  // second one: 4096 and then 8192, not 8192 twice.
  EXPECT_EQ(a.chunk_length, 4096u);
  EXPECT_EQ(b.chunk_length, 8192u);
}

// ---------------------------------------------------------------------------
// Sparse and batch reads

struct SparseRead {
  // ctx holds pointers to the elements of segments and to done, so an instance must stay where it
  // was built until its read has completed.
  store::cc::AioSparseReadChunkContext ctx;
  std::vector<store::cc::ReadSegment> segments;
  int done = 0;

  // segments gets its full size before any address is taken; growing it in the loop would move the
  // elements and leave dangling pointers in ctx.segments.
  explicit SparseRead(uint64_t chunk_id, std::vector<std::pair<uint32_t, uint32_t>> ranges) : segments(ranges.size()) {
    ctx.chunk_id = chunk_id;
    for (size_t i = 0; i < ranges.size(); ++i) {
      segments[i].offset = ranges[i].first;
      segments[i].length = ranges[i].second;
      // A marker that shows afterwards whether the client wrote to this segment; a failed one has
      // to leave it.
      segments[i].data = Slice("untouched");
      ctx.segments.push_back(&segments[i]);
    }
    Arm(&ctx, &done);
  }
};

TEST_F(MemChunkTest, SparseReadCompletesOnceAfterEverySegment) {
  const uint64_t id = WrittenChunk(2, 12);
  // The second range starts at the chunk's written end, so that segment succeeds with zeros.
  SparseRead s(id, {{0, 4096}, {8192, 4096}});
  EXPECT_EQ(client_->AioSparseReadChunk(&s.ctx), 0);
  EXPECT_EQ(s.done, 0);
  // Each segment is a delivery of its own, so running one leaves the context waiting for the
  // other.
  EXPECT_EQ(client_->Completion(0), 1);
  EXPECT_EQ(s.done, 0);  // one segment is still out
  client_->Completion(-1);
  EXPECT_EQ(s.done, 1);
  EXPECT_EQ(s.ctx.ret, 0);
  EXPECT_EQ(s.segments[0].data.to_string(), DataOf(2, 12).substr(0, 4096));
  EXPECT_EQ(s.segments[0].meta.to_string(), MetaOf(2, 12).substr(0, 64));
  EXPECT_EQ(s.segments[1].data.to_string(), std::string(4096, '\0'));
  EXPECT_EQ(s.segments[1].meta.to_string(), std::string(64, '\0'));
}

TEST_F(MemChunkTest, SparseReadFailuresLeaveTheirSegments) {
  const uint64_t id = WrittenChunk(2, 13);
  // The middle segment has length 0 and fails inside the call, while the other two are queued and
  // succeed later. Their success must not wipe out the recorded failure.
  SparseRead mixed(id, {{0, 4096}, {4096, 0}, {4096, 4096}});
  client_->AioSparseReadChunk(&mixed.ctx);
  client_->Completion(-1);
  EXPECT_EQ(mixed.done, 1);
  EXPECT_EQ(mixed.ctx.ret, -12305);  // the failure is visible
  EXPECT_EQ(mixed.segments[0].data.to_string(), DataOf(2, 13).substr(0, 4096));
  EXPECT_EQ(mixed.segments[1].data.to_string(), "untouched");
  EXPECT_EQ(mixed.segments[2].data.to_string(), DataOf(2, 13).substr(4096));

  // Chunk id 0: every segment fails inside the call, and the context with it.
  SparseRead zero(0, {{0, 4096}, {4096, 4096}});
  client_->AioSparseReadChunk(&zero.ctx);
  // Both segments finish during the call, yet the context completes once: the first one's failure
  // must not complete it while the second is still to be issued.
  EXPECT_EQ(zero.done, 1);
  EXPECT_EQ(zero.ctx.ret, -12305);
  for (const auto& seg : zero.segments) EXPECT_EQ(seg.data.to_string(), "untouched");

  // No segment at all still completes.
  SparseRead none(id, {});
  // Shows that ret is set even when there is nothing to read, and does not keep the caller's old
  // value.
  none.ctx.ret = 99;
  client_->AioSparseReadChunk(&none.ctx);
  EXPECT_EQ(none.done, 1);
  EXPECT_EQ(none.ctx.ret, 0);
  EXPECT_EQ(client_->inflight(), 0);
}

TEST_F(MemChunkTest, BatchReadCompletesOnceWithItsCounts) {
  const uint64_t id = WrittenChunk(2, 14);
  // Sized up front, because batch.contexts keeps pointers to the elements.
  std::vector<store::cc::AioReadChunkContext> reads(3);
  reads[0].chunk_id = id;
  reads[0].length = 8192;
  reads[1].chunk_id = id;
  reads[1].length = 0;  // fails inside the call
  reads[2].chunk_id = Id(5, 300);
  reads[2].length = 4096;  // missing chunk
  store::cc::AioBatchReadChunkContext batch;
  int done = 0;
  batch.priv_ = &done;
  // The batch context's members have names with a trailing underscore, so Arm does not fit and the
  // callback is set by hand.
  batch.callback_complete_ = [](store::cc::AioBatchReadChunkContext* b) { ++*static_cast<int*>(b->priv_); };
  for (auto& r : reads) batch.contexts.push_back(&r);
  EXPECT_EQ(client_->AioBatchReadChunk(&batch), 0);
  // One member has already failed inside the call, but the batch waits for the two still queued.
  EXPECT_EQ(done, 0);
  client_->Completion(-1);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(batch.success_cnt, 1u);
  EXPECT_EQ(batch.failed_cnt, 2u);
  // The zero length gives -12305 during the call; the missing chunk's -12102 is recorded later, at
  // its delivery, and replaces it.
  EXPECT_EQ(batch.ret, -12102);  // the latest failure
  EXPECT_EQ(reads[0].data.to_string(), DataOf(2, 14));

  // Refusals are returned and complete nothing.
  store::cc::AioBatchReadChunkContext empty;
  empty.callback_complete_ = batch.callback_complete_;
  empty.priv_ = &done;
  // Unlike a sparse read without segments, which completes with 0, an empty batch is refused
  // through the return value and its callback never runs, so the caller must check what the call
  // returns.
  EXPECT_EQ(client_->AioBatchReadChunk(&empty), -12305);
  EXPECT_EQ(client_->AioBatchReadChunk(nullptr), -12305);
  client_->Completion(-1);
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace zelbo::tolm::kv::communal::chunk
