// A check for the chunk store client's facade and for doors over it: each
// chunk operation reaches the core, and from there the pool (the pools'
// recording fake), as it was given, and the pool's result comes back
// unchanged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/testing/fake_pool.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::store::cc::test {

// Gives the core a map of `pool_id` with one active group: every chunk of
// the pool may then be read, written and deleted.
inline void GiveOpenMap(ChunkClientImpl* core, uint32_t pool_id) {
  namespace answers = zelbo::tolm::store::testing;
  answers::Answer map = answers::PoolAnswer(pool_id, 3, 1, 1);
  answers::AddPg(map, 0, {450});
  CDMapRefresh refresh{0, 0, pool_id, 0};
  core->HandleGetCDMAPResponse(0, &map, &refresh);
  ASSERT_TRUE(core->IsPoolValid(pool_id));
}

// `client` is the facade or a door with the same operations, over a core
// that GiveOpenMap gave `pool_id`. Each operation runs with the pools
// answering 0 and then a failure code; the pools' calls are reset.
template <typename Client>
void ExpectChunkOperationsForwarded(Client& client, uint32_t pool_id) {
  const uint64_t chunk = zelbo::tolm::store::testing::ChunkId(pool_id, 9);
  const auto addr = [](const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); };
  std::vector<uint64_t> ids;
  ChunkInfo info;
  common::IOSlice data, meta;
  uint32_t length = 0;
  AioAllocChunkContext alloc;
  alloc.pool_id = pool_id;
  AioDeleteChunkContext del;
  del.chunk_id = chunk;
  AioSealChunkContext seal;
  seal.chunk_id = chunk;
  AioQueryChunkContext query;
  query.chunk_id = chunk;
  AioReadChunkContext read;
  read.chunk_id = chunk;
  AioAppendChunkContext append;
  append.chunk_id = chunk;
  AioSparseReadChunkContext sparse;
  sparse.chunk_id = chunk;
  const struct {
    const char* op;
    std::function<int()> call;
    uint64_t chunk_id;  // AllocChunk: the count
    const void* ctx;
    std::string args;  // the synchronous forms' other arguments
  } cases[] = {
      {"AllocChunk", [&] { return client.AllocChunk(pool_id, 4, &ids); }, 4, nullptr, addr(&ids)},
      {"DeleteChunk", [&] { return client.DeleteChunk(chunk); }, chunk, nullptr, ""},
      {"SealChunk", [&] { return client.SealChunk(chunk, 4096); }, chunk, nullptr, "4096"},
      {"QueryChunk", [&] { return client.QueryChunk(chunk, &info); }, chunk, nullptr, addr(&info)},
      {"ReadChunk", [&] { return client.ReadChunk(chunk, 512, 8192, true, &data, &meta); }, chunk, nullptr,
       "512,8192,1," + addr(&data) + "," + addr(&meta)},
      {"AppendChunk", [&] { return client.AppendChunk(chunk, data, meta, &length); }, chunk, nullptr,
       addr(&data) + "," + addr(&meta) + "," + addr(&length)},
      {"SetChunkAttr",
       [&] {
         return client.SetChunkAttr(chunk, {{"a", "1"}, {"b", "2"}});
       },
       chunk, nullptr, "a=1;b=2;"},
      {"ClearAllocatedChunk", [&] { return client.ClearAllocatedChunk(chunk); }, chunk, nullptr, ""},
      {"AioAllocChunk", [&] { return client.AioAllocChunk(&alloc); }, 0, &alloc, ""},
      {"AioDeleteChunk", [&] { return client.AioDeleteChunk(&del); }, chunk, &del, ""},
      {"AioSealChunk", [&] { return client.AioSealChunk(&seal); }, chunk, &seal, ""},
      {"AioQueryChunk", [&] { return client.AioQueryChunk(&query); }, chunk, &query, ""},
      {"AioReadChunk", [&] { return client.AioReadChunk(&read); }, chunk, &read, ""},
      {"AioAppendChunk", [&] { return client.AioAppendChunk(&append); }, chunk, &append, ""},
      {"AioSparseReadChunk", [&] { return client.AioSparseReadChunk(&sparse); }, chunk, &sparse, ""},
  };
  FakePools& pools = FakePools::Get();
  for (const int result : {0, -12399}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.op) + " answering " + std::to_string(result));
      pools.Reset();
      pools.result = result;
      EXPECT_EQ(c.call(), result);
      const std::vector<PoolCall> calls = pools.Calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls[0].op, c.op);
      EXPECT_EQ(calls[0].pool_id, pool_id);
      EXPECT_EQ(calls[0].chunk_id, c.chunk_id);
      EXPECT_EQ(calls[0].req, c.ctx);
      EXPECT_EQ(calls[0].args, c.args);
    }
  }
  pools.Reset();
}

}  // namespace zelbo::tolm::store::cc::test
