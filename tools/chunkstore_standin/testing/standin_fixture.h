// A stand-in chunk store on loopback ports, driven through the generated
// stubs over the RPC layer as the chunk store client drives it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "common/error.h"
#include "common/rpc/channel.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/chunkstore_standin/testing/ec_writer.h"

namespace zelbo::tolm::tools::chunkstore::test {

// The pools built in, and the codes the stand-in answers with.
constexpr uint32_t kRep = 1;
constexpr uint32_t kEc = 2;
constexpr int kNotExist = error::kErrorChunkNotExist;
constexpr int kDiskFull = error::kErrorChunkDiskFull;
constexpr int kDeleted = error::kErrorChunkAlreadyDeleted;
constexpr int kCdmap = error::kErrorCdmapCheck;
constexpr int kSealed = error::kErrorChunkSealRepeated;
constexpr int kNotLeader = error::kErrorCmNotLeader;
constexpr int kNoPool = error::kErrorCmPoolAlreadyDeleted;
constexpr int kTooFew = error::kErrorCmAllocChunksTooFew;
constexpr int kTooMany = error::kErrorCmAllocChunkCountTooLarge;
constexpr int kTooLong = error::kErrorChunkClientExceedLength;
constexpr int kBad = error::kErrorChunkClientWrongParameters;
constexpr int kConnectFail = error::kErrorChunkClientConnectFail;

// One chunk I/O call's outcome.
struct Io {
  int rpc_code = 0;  // the controller's error code, 0 when the call went through
  store::ChunkIOResponse resp;
  std::string reply;  // the reply attachment

  int r() const { return resp.r(); }
  std::string data() const { return reply.substr(0, resp.data_length()); }
  std::string metas() const { return reply.substr(resp.data_length()); }
};

// Bytes that differ from position to position and from seed to seed.
std::string Pattern(size_t n, uint32_t seed);

// Equal bytes; otherwise both sizes and the first offset that differs
// (never the bytes themselves).
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want);

class StandinFixture : public ::testing::Test {
 protected:
  // Loopback, free ports, no admin service, memory only, lines kept.
  static StandinOptions Options();
  void StartStore(StandinOptions options = Options());
  void TearDown() override;

  store::ChunkMasterService_Stub Master(size_t endpoint = 0);
  std::vector<uint64_t> Alloc(uint32_t pool, uint32_t count, int* r = nullptr);
  store::ChunkDistributionMap Map(uint32_t pool);
  // The vdisks of the chunk's group, by shard position.
  std::vector<uint32_t> Shards(uint64_t chunk_id);
  // The next chunk of the pool whose vdisks `fits`.
  uint64_t AllocWhere(uint32_t pool, const std::function<bool(const std::vector<uint32_t>& shards)>& fits);

  // A request as the client fills it: the shard version from the map,
  // is_client, lc with the shard index.
  store::ChunkIORequest Request(store::ChunkIORequestType type, uint64_t chunk_id, uint32_t vdisk);
  // To the server of the request's vdisk (server 1 for one no server holds).
  Io Send(const store::ChunkIORequest& req, const std::string& attachment = "", int64_t timeout_ms = 5000);
  Io SendTo(uint32_t server, const store::ChunkIORequest& req, const std::string& attachment = "",
            int64_t timeout_ms = 5000);
  Io Write(uint64_t chunk_id, uint32_t vdisk, uint32_t offset, const std::string& data, const std::string& metas,
           uint32_t lc_chunk_size);
  Io Read(uint64_t chunk_id, uint32_t vdisk, uint32_t offset, uint32_t length, uint32_t meta_length,
          uint64_t io_flag = 0);
  Io Seal(uint64_t chunk_id, uint32_t vdisk, uint32_t length);
  Io Query(uint64_t chunk_id, uint32_t vdisk);
  Io Purge(uint64_t chunk_id, uint32_t vdisk);
  // One shard write of an erasure-coded append (ec_writer.h) to the vdisk
  // of its shard among `shards`.
  Io SendShardWrite(uint64_t chunk_id, const std::vector<uint32_t>& shards, const ShardWrite& write);

  std::unique_ptr<StandinChunkStore> store_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;

 private:
  common::rpc::Channel* ChannelTo(const std::string& address);
  std::map<std::string, std::unique_ptr<common::rpc::Channel>> channels_;
};

}  // namespace zelbo::tolm::tools::chunkstore::test
