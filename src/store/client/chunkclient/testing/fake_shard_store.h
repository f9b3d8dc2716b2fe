// An in-memory store of the shards of erasure-coded chunks, as the append
// seam of a core (ChunkServerClient::set_append_seam): every send is
// recorded and, unless a failure is scripted, applied and answered through
// the core's reply queue (run the core's jobs to see the answers).
//
// A data-shard write lands at its shard offset. A code-shard write stores
// its leading bytes (the parity units) at the shard offset and keeps its
// trailing extent-length bytes as the shard's temporary extent: appended to
// the extent it continues, else replacing it (a write that carries parity
// always starts a new one). Reads answer as a shard would: the bytes at
// (offset, length), a code shard's parity units followed by its extent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace zelbo::tolm::store::cc {
class ChunkClientImpl;
}

namespace zelbo::tolm::store::cc::test {

struct FakeShard {
  std::string data;         // by shard offset
  std::string meta;         // by shard offset >> 6
  uint32_t ext_offset = 0;  // chunk offset of the temporary extent
  std::string ext;          // its bytes
  std::string ext_meta;
};

// What a read of one shard returns.
struct ShardReply {
  int32_t ret = 0;
  std::string data;
  std::string meta;
  uint32_t ex_length = 0;  // trailing extent bytes of a code shard's data
};

// Injections of a read: `fail` as the result, `cut` bytes short, no metas,
// and a hostile `ex_length` this much larger than the extent it sent.
struct ReadFault {
  int32_t fail = 0;
  uint32_t cut = 0;
  bool no_meta = false;
  uint32_t ex_extra = 0;
};

class FakeShardStore : public AppendSendSeam {
 public:
  explicit FakeShardStore(ChunkClientImpl* core) : core_(core) {}

  int SendECAppend(SingleChunkIORequest* req, void* user, AppendECChunkCallback* cb) override;
  // Replicated appends are not for this store: refused.
  int SendReplicaAppend(ReplicaChunkIORequest* /*replica*/, const common::IOSlice& /*data*/,
                        const common::IOSlice& /*meta*/, const LocalDiskAddress& /*target*/,
                        AppendChunkCallback* /*cb*/) override {
    return -1;
  }

  // Send number n (from 0, over all sends) fails locally with `result`.
  void FailSend(size_t n, int result = -1) { send_results_[n] = result; }
  // Every write to this shard is answered with `ret` and not applied.
  void FailShard(uint32_t shard, int32_t ret) { shard_results_[shard] = ret; }

  // A read of `len` bytes at shard offset `off` (of a code shard: `code`).
  ShardReply Read(uint32_t shard, uint32_t off, uint32_t len, bool code, const ReadFault& fault = ReadFault()) const;

  std::map<uint32_t, FakeShard> shards;     // by shard index
  std::vector<SingleChunkIORequest*> sent;  // valid until the group goes
  std::vector<uint32_t> sent_shards;        // shard index of each send
  std::vector<uint8_t> sent_types;

 private:
  void Apply(const SingleChunkIORequest& req);

  ChunkClientImpl* core_;
  std::map<size_t, int> send_results_;
  std::map<uint32_t, int32_t> shard_results_;
};

}  // namespace zelbo::tolm::store::cc::test
