#include "store/client/common/chunkserverclient/chunk_server_client.h"

#include "common/error.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

ChunkServerClient::ChunkServerClient(int32_t sub_queue, uint64_t (*now_ns)())
    : sub_queue_(sub_queue), now_ns_(now_ns) {}

ChunkServerClient::~ChunkServerClient() = default;

int ChunkServerClient::Init(ChunkClientOptions* options) {
  TOLM_ASSERT(options != nullptr);
  impl_ = std::make_unique<ChunkServerClientImpl>(sub_queue_, now_ns_);
  if (impl_->Init(options) != 0) {
    TLOG_WARN(chunkclient_logger, "chunkclient_init:chunkserverclient init failed");
    return -error::kErrorChunkClientConnectFail;
  }
  TLOG_INFO(chunkclient_logger, "chunkclient_init:chunkserverclient init successful ");
  return 0;
}

int ChunkServerClient::Shutdown() {
  if (impl_) impl_->Shutdown();
  impl_.reset();
  return 0;
}

void ChunkServerClient::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* rsp) {
  if (impl_) impl_->NotifyCDMapChanged(rsp);
}

uint64_t ChunkServerClient::CreateAppendReqLatency() { return impl_ ? impl_->CreateAppendReqLatency() : 0; }

uint64_t ChunkServerClient::CreateReadReqLatency() { return impl_ ? impl_->CreateReadReqLatency() : 0; }

void ChunkServerClient::SetCreateReadIOReqLatency(uint64_t latency) {
  if (impl_) impl_->SetCreateReadIOReqLatency(latency);
}

}  // namespace zelbo::tolm::store::cc
