// The chunk objects of the chunk store client: a replicated chunk and an
// erasure-coded chunk, with their append state. Pools take released objects
// from the core's two chunk caches and give them back (a full cache frees
// the object instead).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "store/client/chunkclient/cc_types.h"

namespace zelbo::tolm::store::cc {

struct ReplicaChunkIORequest;
struct SingleChunkIORequest;

class Chunk {
 public:
  Chunk();
  virtual ~Chunk();
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  // One replica's reply of a replicated append; all replicas share `req`.
  void HandleReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req);
  // One shard's reply of an erasure-coded append.
  void HandleAppendChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg);
  int SetChunkAttr(std::map<std::string, std::string> attrs);
  int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
};

class RepChunk : public Chunk {
 public:
  RepChunk();
  ~RepChunk() override;
  int AioAppendChunk(AioAppendChunkContext* ctx);
};

class ECChunk : public Chunk {
 public:
  ECChunk();
  ~ECChunk() override;
  int AioAppendChunk(AioAppendChunkContext* ctx);
};

}  // namespace zelbo::tolm::store::cc
