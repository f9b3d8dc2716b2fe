// A plain synchronous gRPC service on the RegionService's paths
// (NewRegion, WriteRegion, ReadRegion) over a BlockMap: the baseline of the
// door benchmark. It speaks what the project's RPC layer puts on the wire,
// the request and reply messages followed by the block bytes, with the
// "x-attachment-size" header saying how many trailing bytes are block data,
// so quarload calls it unchanged. Other methods answer UNIMPLEMENTED.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "tools/plain_block_store/block_map.h"

namespace zelbo::tolm::plainstore {

class PlainRegionServer {
 public:
  PlainRegionServer();
  ~PlainRegionServer();  // Shutdown()

  // Listens on "ip:port" (port 0: a free one). The port, or 0 on failure.
  int Start(const std::string& address);
  // Ends the calls in progress and waits for them.
  void Shutdown();

 private:
  class Service;
  BlockMap map_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace zelbo::tolm::plainstore
