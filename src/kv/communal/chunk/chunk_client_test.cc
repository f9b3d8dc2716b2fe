/*
 * Checks how a thread gets, replaces, polls and drops its own chunk client, and how the in-memory
 * client behaves behind that interface. Most tests work on a fresh thread and go from InitTls
 * through GetTlsClient and CompletionTls to DestroyTls. Store flags are served by a fake that a
 * factory function builds, so no store is needed. The factory pointer, the fake's static fields
 * and the in-memory tables outlive a thread, and the fixture's TearDown resets what a later test
 * could trip over.
 */
#include "kv/communal/chunk/chunk_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kv/communal/chunk/memchunk.h"
#include "kv/communal/testing/chunk_test_util.h"

namespace zelbo::tolm::kv::communal::chunk {
namespace {

using common::IOSlice;
using namespace test;  // NOLINT

// Runs fn on a thread of its own, so that thread-local clients start empty
// and end with the thread.
template <typename Fn>
void OnFreshThread(Fn fn) {
  // fn may capture the caller's locals by reference, because the join keeps them alive and makes
  // its writes visible afterwards. An ASSERT that fails inside fn ends fn alone; the calling test
  // goes on after the join.
  std::thread t(fn);
  t.join();
}

// Stands in for the store-backed client: an in-memory client whose Init
// answers what the test asks.
struct FakeStore : MemChunk {
  // These are static because InitTls builds the object through the factory and calls Init before a
  // test can get hold of it. A test sets the answer beforehand and reads the recorded arguments
  // afterwards.
  static inline int init_result = 0;
  static inline int last_depth = 0;
  static inline int last_sub_queue = -1;
  explicit FakeStore(InitFlag flag) : MemChunk(flag, kDefaultChunkSize) {}
  int Init(int sub_queue_id) override {
    last_sub_queue = sub_queue_id;
    return init_result;
  }
};

// The depth is recorded here since the fake's constructor does not take it. A test can then see
// the value InitTls passed on, not the one it was given.
ChunkClient* MakeFakeStore(InitFlag flag, int depth) {
  FakeStore::last_depth = depth;
  return new FakeStore(flag);
}

class ChunkClientTlsTest : public ::testing::Test {
 protected:
  // The recorded depth and sub queue are not reset, so a test should read them only after an
  // InitTls of its own that reached the factory.
  void TearDown() override {
    SetStoreChunkFactory(nullptr);
    FakeStore::init_result = 0;
    // Empty the shared tables of whatever the test wrote.
    MemChunk(kInitMemory, MemChunk::kDefaultChunkSize).Close();
  }
};

TEST_F(ChunkClientTlsTest, NoClientUntilInit) {
  OnFreshThread([] {
    EXPECT_EQ(GetTlsClient(), nullptr);
    // Polling without a client answers -1, which a caller can tell apart from a poll that
    // completed nothing.
    EXPECT_EQ(CompletionTls(-1), -1);
    DestroyTls();  // harmless without a client
    EXPECT_EQ(GetTlsClient(), nullptr);
  });
}

TEST_F(ChunkClientTlsTest, FlagChoosesTheClient) {
  struct Case {
    int flag;
    bool memory;
  };
  // Flags 0, 1 and 4 ask for the store-backed client. The other values tried here, -1 included,
  // end up with an in-memory one.
  for (const Case& c :
       {Case{2, true}, Case{3, true}, Case{5, true}, Case{-1, true}, Case{0, false}, Case{1, false}, Case{4, false}}) {
    SCOPED_TRACE(c.flag);
    OnFreshThread([&] {
      // Without the store-backed client, store flags fail and keep the
      // thread's client.
      SetStoreChunkFactory(nullptr);
      ASSERT_EQ(InitTls(kInitMemory, 10, 0), 0);
      auto before = GetTlsClient();
      // An in-memory flag succeeds even with no factory set; a store flag gives -1 and must leave
      // the client from the line before in place.
      EXPECT_EQ(InitTls(static_cast<InitFlag>(c.flag), 10, 3), c.memory ? 0 : -1);
      if (!c.memory) {
        EXPECT_EQ(GetTlsClient(), before);
      }

      SetStoreChunkFactory(&MakeFakeStore);
      ASSERT_EQ(InitTls(static_cast<InitFlag>(c.flag), 0, 7), 0);
      auto client = GetTlsClient();
      // This cast succeeds for both kinds, as the fake derives from MemChunk. The second cast, to
      // FakeStore, is what tells them apart.
      auto* mem = dynamic_cast<MemChunk*>(client.get());
      ASSERT_NE(mem, nullptr);
      EXPECT_EQ(mem->flag(), static_cast<InitFlag>(c.flag));
      EXPECT_EQ(dynamic_cast<FakeStore*>(mem) != nullptr, !c.memory);
      if (!c.memory) {
        EXPECT_EQ(FakeStore::last_depth, 32);  // depth below 1 becomes 32
        EXPECT_EQ(FakeStore::last_sub_queue, 7);
      }
      client.reset();
      DestroyTls();
    });
  }
}

TEST_F(ChunkClientTlsTest, FailedInitKeepsThePreviousClient) {
  OnFreshThread([] {
    ASSERT_EQ(InitTls(kInitMemory, 10, 0), 0);
    auto before = GetTlsClient();
    SetStoreChunkFactory(&MakeFakeStore);
    // The factory does deliver a client here. It is Init that fails, and InitTls must hand its
    // code back unchanged and not install the new client.
    FakeStore::init_result = -12308;
    EXPECT_EQ(InitTls(kInitStore, 10, 0), -12308);
    EXPECT_EQ(GetTlsClient(), before);
    before.reset();
    DestroyTls();
  });
}

TEST_F(ChunkClientTlsTest, ReinitReplacesButHeldCopiesStillWork) {
  OnFreshThread([] {
    ASSERT_EQ(InitTls(kInitMemory, 10, 0), 0);
    auto first = GetTlsClient();
    ASSERT_EQ(InitTls(kInitMemory, 10, 0), 0);
    auto second = GetTlsClient();
    // Both clients are held at this point, so different pointers really mean different objects and
    // not an address used again.
    EXPECT_NE(first, second);
    // The first client still serves its holder.
    auto ids = Alloc(*first, 2, 1);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(Append(*first, ids[0], DataOf(1, 1), MetaOf(1, 1)).ret, 0);
    // And the chunk it wrote is visible to the thread's new client.
    store::cc::ChunkInfo info;
    EXPECT_EQ(Query(*second, ids[0], &info), 0);
    EXPECT_EQ(info.length, kBlock);
    first.reset();
    second.reset();
    DestroyTls();
  });
}

TEST_F(ChunkClientTlsTest, DestroyCompletesWhatIsPending) {
  int ret = 1;
  OnFreshThread([&] {
    ASSERT_EQ(InitTls(kInitMemory, 10, 0), 0);
    // The delete is only queued: the callback has not run when the call returns, so ret still
    // holds its starting value 1. The chunk was not allocated, and the delete ends with 2, which
    // tells a real result from both 0 and the starting value.
    GetTlsClient()->DeleteChunk(12345, [&](int r) { ret = r; });
    EXPECT_EQ(ret, 1);
    DestroyTls();
  });
  EXPECT_EQ(ret, 2);
}

TEST_F(ChunkClientTlsTest, BaseDefaults) {
  MemChunk client(kInitMemory, MemChunk::kDefaultChunkSize);
  EXPECT_EQ(client.GetStripeSize(0), 16384u);
  EXPECT_EQ(client.GetStripeSize(~uint64_t{0}), 16384u);

  store::cc::ChunkClientLatencies lat;
  // The fields start nonzero so that the zeros checked below must have been written by
  // GetLatencies.
  lat.encode_lat = 5;
  lat.max_shard_read_reply_lat = 9;
  EXPECT_EQ(client.GetLatencies(&lat), 0);
  EXPECT_EQ(lat.encode_lat, 0u);
  EXPECT_EQ(lat.max_shard_read_reply_lat, 0u);
  EXPECT_EQ(client.GetLatencies(nullptr), 0);

  // The pool cache: id below 1, unopened, opened.
  store::cc::PoolInfo info;
  // The name marks the record: a failed lookup must leave it alone, while a successful one
  // overwrites the whole record and empties it.
  info.pool_name = "keep";
  EXPECT_EQ(client.GetPoolInfo(0, &info), -12305);
  EXPECT_EQ(client.GetPoolInfo(9, &info), -12310);
  EXPECT_EQ(info.pool_name, "keep");
  // A chunk id carries its pool id from bit 56 up, so this id belongs to pool 9 and fails with the
  // same code as the pool lookup. The low bits, such as 77 below, do not change the answer.
  EXPECT_EQ(client.GetChunkSize(uint64_t{9} << 56), -12310);
  store::cc::PoolInfo opened;
  ASSERT_EQ(client.OpenPool(9, &opened), 0);
  ASSERT_EQ(client.GetPoolInfo(9, &info), 0);
  EXPECT_EQ(info.pool_id, opened.pool_id);
  EXPECT_EQ(info.chunk_size, opened.chunk_size);
  EXPECT_EQ(info.pool_name, "");
  EXPECT_EQ(client.GetPoolChunkSize(9), 134217728);
  EXPECT_EQ(client.GetChunkSize((uint64_t{9} << 56) | 77), 134217728);
}

TEST_F(ChunkClientTlsTest, ShortFormsUseDefaultOptions) {
  MemChunk client(kInitMemory, MemChunk::kDefaultChunkSize);
  const uint64_t id = Alloc(client, 2, 1).at(0);
  int appended = 1;
  uint32_t length = 0;
  client.AppendChunk(id, Slice(DataOf(2, 5)), Slice(MetaOf(2, 5)), [&](int r, uint32_t l) {
    appended = r;
    length = l;
  });
  std::string data;
  std::string meta;
  // The read is issued with no poll after the append, and must still return the appended bytes.
  client.ReadChunk(id, 0, 8192, [&](int r, const IOSlice& d, const IOSlice& m) {
    EXPECT_EQ(r, 0);
    data = d.to_string();
    meta = m.to_string();
  });
  client.Completion(-1);
  EXPECT_EQ(appended, 0);
  EXPECT_EQ(length, 8192u);
  EXPECT_EQ(data, DataOf(2, 5));  // data and metas, as with default ReadOptions
  EXPECT_EQ(meta, MetaOf(2, 5));
}

// A region's worker: one thread owns its client, issues operations from
// callbacks and polls CompletionTls, as the I/O workers do.
TEST_F(ChunkClientTlsTest, WorkerThreadRunsAChunkThroughItsLife) {
  struct Log {
    std::vector<std::string> errors;
    // Steps are logged in the order they fail, so the first entry is the one to look at; later
    // ones may just follow from it.
    void Check(bool ok, const std::string& what) {
      if (!ok) errors.push_back(what);
    }
  };
  Log log;
  bool finished = false;
  OnFreshThread([&] {
    ASSERT_EQ(InitTls(kInitMemory, 10, 0), 0);
    auto client = GetTlsClient();
    const std::string data = DataOf(4, 21);
    const std::string meta = MetaOf(4, 21);
    uint64_t id = 0;
    store::cc::PoolInfo pool;
    log.Check(client->OpenPool(8, &pool) == 0, "open pool");
    log.Check(client->GetChunkSize((uint64_t{8} << 56) | 1) == static_cast<int>(pool.chunk_size), "chunk size");

    // The segments and the sparse context are handed over by address and filled in after the
    // submitting step has returned, so they live in the thread function and not in that step.
    std::vector<store::cc::ReadSegment> segments(2);
    store::cc::AioSparseReadChunkContext sparse;
    // The sparse completion is a plain function pointer and its lambda cannot capture anything.
    // These two statics carry the log and the next step to it.
    static Log* sparse_log;
    static std::function<void()> after_sparse;
    sparse_log = &log;

    // Each step starts the next from its callback.
    auto step_delete = [&] {
      client->DeleteChunk(id, [&](int r) {
        log.Check(r == 0, "delete");
        client->QueryChunk(id, [&](int r2, const store::cc::ChunkInfo&) {
          log.Check(r2 == -12102, "query after delete");
          finished = true;
        });
      });
    };
    auto step_seal = [&] {
      client->SealChunk(id, 0, [&, step_delete](int r, uint32_t sealed) {
        log.Check(r == 0 && sealed == 4 * kBlock, "seal");
        client->QueryChunk(id, [&, step_delete](int r2, const store::cc::ChunkInfo& info) {
          log.Check(r2 == 0 && info.length == 4 * kBlock && info.sealed, "query length");
          step_delete();
        });
      });
    };
    after_sparse = [&, step_seal] {
      log.Check(segments[0].data.to_string() == data.substr(kBlock, kBlock), "sparse segment 0");
      log.Check(segments[1].data.to_string() == data.substr(3 * kBlock, kBlock), "sparse segment 1");
      log.Check(segments[1].meta.to_string() == meta.substr(3 * kMeta, kMeta), "sparse metas");
      step_seal();
    };
    auto step_sparse = [&] {
      sparse.chunk_id = id;
      // Blocks 1 and 3 are read and block 2 is skipped, so a read that ignored the offsets would
      // return the wrong bytes. Segment 1 must match the data from 3 * kBlock and the metas from 3
      // * kMeta.
      segments[0].offset = kBlock;
      segments[0].length = kBlock;
      segments[1].offset = 3 * kBlock;
      segments[1].length = kBlock;
      sparse.segments = {&segments[0], &segments[1]};
      sparse.callback_complete = [](store::cc::AioSparseReadChunkContext* c) {
        sparse_log->Check(c->ret == 0, "sparse read");
        after_sparse();
      };
      client->AioSparseReadChunk(&sparse);
    };
    auto step_read = [&, step_sparse] {
      client->ReadChunk(id, 0, 4 * kBlock, [&, step_sparse](int r, const IOSlice& d, const IOSlice& m) {
        log.Check(r == 0 && d.to_string() == data && m.to_string() == meta, "read back");
        step_sparse();
      });
    };
    client->AllocChunk(8, 1, [&, step_read](int r, std::vector<uint64_t> ids) {
      log.Check(r == 0 && ids.size() == 1, "alloc");
      id = ids.at(0);
      // Two appends: the data and its block metas side by side.
      client->AppendChunk(id, Slice(data.substr(0, 2 * kBlock)), Slice(meta.substr(0, 2 * kMeta)),
                          [&](int r2, uint32_t len) { log.Check(r2 == 0 && len == 2 * kBlock, "append 1"); });
      // This append does not wait for the first one. The expected lengths, 2 and then 4 blocks,
      // show that they apply in the order issued, so the read can hang on the second alone.
      client->AppendChunk(id, Slice(data.substr(2 * kBlock)), Slice(meta.substr(2 * kMeta)),
                          [&, step_read](int r2, uint32_t len) {
                            log.Check(r2 == 0 && len == 4 * kBlock, "append 2");
                            step_read();
                          });
    });

    // The deadline turns a lost callback into a failed check on `finished` instead of a test that
    // hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished && std::chrono::steady_clock::now() < deadline) CompletionTls(128);
    log.Check(client->inflight() == 0, "nothing left in flight");
    // The static function outlives this thread, but it refers to locals of the thread function, so
    // it is emptied before they go.
    after_sparse = nullptr;
    client.reset();
    DestroyTls();
  });
  EXPECT_TRUE(finished);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(log.errors.empty()) << "first failed step: " << log.errors.front();
}

}  // namespace
}  // namespace zelbo::tolm::kv::communal::chunk
