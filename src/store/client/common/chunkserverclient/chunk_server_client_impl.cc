#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

namespace zelbo::tolm::store::cc {

ChunkServerClientImpl::ChunkServerClientImpl(int32_t sub_queue, uint64_t (*now_ns)())
    : sub_queue_(sub_queue), now_ns_(now_ns) {}

int ChunkServerClientImpl::Init(ChunkClientOptions* options) {
  options_ = options;
  return 0;
}

void ChunkServerClientImpl::Shutdown() {}

void ChunkServerClientImpl::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* /*rsp*/) {}

uint64_t ChunkServerClientImpl::CreateAppendReqLatency() { return create_append_req_lat_.Average(NowSec()); }

uint64_t ChunkServerClientImpl::CreateReadReqLatency() { return create_read_req_lat_.Average(NowSec()); }

void ChunkServerClientImpl::AddCreateAppendReqLatency(uint64_t latency) {
  create_append_req_lat_.Add(NowSec(), latency);
}

void ChunkServerClientImpl::SetCreateReadIOReqLatency(uint64_t latency) { create_read_req_lat_.Add(NowSec(), latency); }

}  // namespace zelbo::tolm::store::cc
