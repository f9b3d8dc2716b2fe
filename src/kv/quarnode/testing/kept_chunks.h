// The chunk messages a thread keeps between reads, for tests.
#pragma once

#include <cstddef>

#include "kv/quarnode/region/data_locaction.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::test {

// Takes every chunk message the calling thread kept (object::KeepChunks),
// so that a case sees only those it gives back itself.
inline void DrainKeptChunks() {
  for (size_t i = 0; i < object::kKeptChunksPerThread; ++i) {
    slotdbpb::RegionBlock drained;
    object::SetChunk(&drained, 0, 0);
  }
}

}  // namespace zelbo::tolm::kv::qn::test
