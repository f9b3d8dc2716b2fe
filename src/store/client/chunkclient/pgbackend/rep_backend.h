// The backend of a replicated placement group: every active shard holds
// the whole chunk. Appends are sent by the chunk itself (RepChunk); this
// plans reads with one request per replica, in the active shard order; the
// pool sends one at a time and moves to the next after a failure.
#pragma once

#include <cstdint>
#include <vector>

#include "store/client/chunkclient/pgbackend/pg_backend.h"

namespace zelbo::tolm::store::cc {

class RepChunkGroupSparseIORequest;

class RepBackend : public PGBackend {
 public:
  RepBackend(ChunkPool* pool, uint32_t stripe_width) : PGBackend(pool), stripe_width_(stripe_width) {}

  // Appends the reply by reference (data unless metas only); a reply with
  // more data than asked, or whose metas are not 64 bytes per 4096 bytes of
  // its data (or, unasked, present), delivers nothing, so that the pool
  // finds the context short and tries the next replica. Always 0.
  int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) override;
  // Spreads the reply over the context's segments in order, stopping at the
  // first one it cannot fill, and stores the delivered length in the
  // group; a reply that breaks the same rules delivers nothing. Always 0.
  int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) override;
  // Never null.
  ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext* ctx) override;
  using PGBackend::GenerateChunkIORequest;
  // Never null; exactly adjacent segments become one read segment.
  ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) override;
  uint32_t GetStripeWidth() override { return stripe_width_; }

  // The read segments of the context (adjacent ones merged) into `segs`;
  // the group's expected length becomes the sum of the segment lengths.
  void GetSparseReadSegs(const AioSparseReadChunkContext* ctx, RepChunkGroupSparseIORequest* group,
                         std::vector<ReadSegment>& segs) const;

 private:
  const uint32_t stripe_width_;
};

}  // namespace zelbo::tolm::store::cc
