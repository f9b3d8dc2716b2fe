// Process-wide set-up of the chunk store client.
#pragma once

#include <cstdint>

namespace zelbo::tolm::store::cc {

class ChunkClient {
 public:
  // Once per process, before any thread makes its client: reads the
  // sections "global" and "chunkclient", sets up the RPC and network
  // options (`worker_num` for its own network start; a network library
  // already started is left as it is). 0 or an error code.
  static int32_t GlobalInit(uint32_t worker_num);
};

// Sends chunk-server data traffic over the RPC layer instead of the data
// path; before ChunkClient::GlobalInit.
void ChunkClientSetUseBrpc();

}  // namespace zelbo::tolm::store::cc
