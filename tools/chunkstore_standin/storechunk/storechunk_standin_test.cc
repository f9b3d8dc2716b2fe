// StoreChunk over the real chunk store client against the stand-in chunk
// store in this process (chunk I/O over the RPC layer, flag 4), on both of
// its built-in pools: a replicated one (3 copies) and an EC 2+1 one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/communal/chunk/storechunk.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"

namespace zelbo::tolm::kv::communal::chunk {
namespace {

namespace cc = store::cc;
namespace cs = tools::chunkstore;

// Either pool puts a chunk on three shards, so taking each of the four servers down in turn is
// sure to reach every one that holds a shard.
constexpr uint32_t kServers = 4;

// The period of 251 divides no power of two, so a block put in the wrong place shows up: the byte
// at 4096 is the one at 80, not the one at 0.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251) + 1);
  return s;
}

// Gives each case its own store and client; the parameter is the pool id. The client takes its
// options from a process-wide object, which SetUp changes and TearDown puts back for later tests.
class StoreChunkStandIn : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    cs::StandinOptions o;
    o.listen = "127.0.0.1:0";
    o.servers = kServers;
    o.log = [](std::string_view) {};
    store_ = std::make_unique<cs::StandinChunkStore>(std::move(o));
    ASSERT_EQ(store_->Start(), "");
    cc::ChunkClientOptions* opts = cc::ChunkClientOptions::GetInstance();
    saved_ = *opts;
    opts->cm_addr_list = {store_->master_address().as_str()};
    opts->use_brpc = false;  // the flag sets it
    opts->cs_rpc_timeout_ms = 2000;
    opts->updatecdmap_intervel_ms = 50;
    client_ = std::make_unique<StoreChunk>(kInitStoreBrpc, 1);
    ASSERT_EQ(client_->Init(0), 0);
    // Holds only if kInitStoreBrpc reached the options, since use_brpc was set to false above.
    ASSERT_TRUE(opts->use_brpc);
  }
  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp, when there may be no client yet.
    if (client_ != nullptr) {
      // Replies still due come in before the client goes.
      common::test::WaitUntil([&] {
        client_->Completion(16);
        return client_->inflight() == 0;
      });
      client_->Close();
    }
    client_.reset();
    store_.reset();
    *cc::ChunkClientOptions::GetInstance() = saved_;
  }

  // Polls until `done` holds.
  bool Run(const std::function<bool()>& done) {
    // Completions are handed out by polling, so each round polls before it looks at `done`; the
    // result is false when the wait runs out.
    return common::test::WaitUntil([&] {
      client_->Completion(16);
      return done();
    });
  }

  std::unique_ptr<cs::StandinChunkStore> store_;
  cc::ChunkClientOptions saved_;
  std::unique_ptr<StoreChunk> client_;
};

TEST_P(StoreChunkStandIn, AllocAppendSealQueryAndReadWithAServerGone) {
  const uint32_t pool = GetParam();
  std::vector<uint64_t> ids;
  // 1 stands for no answer yet, here and in the steps below; the callback overwrites it with 0 or
  // an error.
  int alloc_r = 1;
  client_->AllocChunk(static_cast<int>(pool), 1, [&](int r, std::vector<uint64_t> got) {
    alloc_r = r;
    ids = std::move(got);
  });
  ASSERT_TRUE(Run([&] { return alloc_r != 1; }));
  ASSERT_EQ(alloc_r, 0);
  ASSERT_EQ(ids.size(), 1u);
  const uint64_t chunk = ids[0];
  EXPECT_EQ(cc::GetPoolId(chunk), pool);

  const std::string bytes = Pattern(8192, static_cast<char>(pool));
  common::IOSlice data, meta;
  data = bytes;
  // One meta byte goes with 64 data bytes: 8192 / 64 = 128.
  meta = Pattern(128, 'm');
  int append_r = 1;
  uint32_t length = 0;
  client_->AppendChunk(chunk, data, meta, [&](int r, uint32_t len) {
    append_r = r;
    length = len;
  });
  ASSERT_TRUE(Run([&] { return append_r != 1; }));
  ASSERT_EQ(append_r, 0);
  EXPECT_EQ(length, 8192u);

  int seal_r = 1;
  uint32_t sealed_len = 0;
  // Length 0 asks for a seal at whatever length was written, so the 8192 must come back from the
  // store.
  client_->SealChunk(chunk, 0, [&](int r, uint32_t len) {
    seal_r = r;
    sealed_len = len;
  });
  ASSERT_TRUE(Run([&] { return seal_r != 1; }));
  ASSERT_EQ(seal_r, 0);
  EXPECT_EQ(sealed_len, 8192u);

  int query_r = 1;
  cc::ChunkInfo info;
  client_->QueryChunk(chunk, [&](int r, const cc::ChunkInfo& i) {
    query_r = r;
    info = i;
  });
  ASSERT_TRUE(Run([&] { return query_r != 1; }));
  ASSERT_EQ(query_r, 0);
  EXPECT_EQ(info.length, 8192u);
  EXPECT_TRUE(info.sealed);

  // Each chunk server gone in turn: a replica read goes to another copy, an
  // EC read decodes from the shards left.
  for (uint32_t server = 0; server <= kServers; ++server) {
    SCOPED_TRACE(server == 0 ? std::string("all up") : "server " + std::to_string(server) + " gone");
    if (server != 0) {
      ASSERT_EQ(store_->SetServerGone(server, true), "");
    }
    int read_r = 1;
    std::string got;
    client_->ReadChunk(chunk, 0, 8192, [&](int r, const common::IOSlice& d, const common::IOSlice&) {
      read_r = r;
      got = d.to_string();
    });
    ASSERT_TRUE(Run([&] { return read_r != 1; }));
    EXPECT_EQ(read_r, 0);
    // Compared as a bool so that a mismatch prints the size, not 8192 raw bytes.
    EXPECT_TRUE(got == bytes) << "read " << got.size() << " bytes";
    if (server != 0) {
      // Brought back before the next turn: the EC 2+1 pool can lose one shard, not two.
      ASSERT_EQ(store_->SetServerGone(server, false), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pools, StoreChunkStandIn, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 1 ? std::string("Rep3") : std::string("Ec2Plus1");
                         });

}  // namespace
}  // namespace zelbo::tolm::kv::communal::chunk
