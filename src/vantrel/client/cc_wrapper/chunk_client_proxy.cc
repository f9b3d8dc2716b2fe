#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"

#include <mutex>
#include <utility>

#include "common/error.h"
#include "network/network.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::vantrel::client {

namespace {

std::mutex g_factory_mu;
std::function<ChunkClientWrapper*()> g_factory;  // guarded by g_factory_mu

// The chunk store client's facade does not offer this request yet: the
// proxy refuses it the way the chunk store refuses, with a negative code.
constexpr int kNotOffered = -error::kErrorClientNotSupported;

}  // namespace

int ChunkClientWrapper::Init() { return error::kErrorMdsOpNotSupported; }
int ChunkClientWrapper::ProcessCompletion(uint32_t) { return 0; }
int ChunkClientWrapper::ClearAllocatedChunk(uint64_t) { return error::kErrorMdsOpNotSupported; }

ChunkClientWrapper* ChunkClientWrapper::CreateInstance() {
  {
    std::lock_guard<std::mutex> l(g_factory_mu);
    if (g_factory) return g_factory();
  }
  return new ChunkClientProxy;
}

void ChunkClientWrapper::SetFactoryForTest(std::function<ChunkClientWrapper*()> factory) {
  std::lock_guard<std::mutex> l(g_factory_mu);
  g_factory = std::move(factory);
}

int ChunkClientWrapper::GlobalInit(uint32_t flags) { return store::cc::ChunkClient::GlobalInit(flags); }

void ChunkClientWrapper::GlobalFinit() { store::cc::ChunkClient::GlobalFinit(); }

ChunkClientProxy::~ChunkClientProxy() { delete cc_; }

int ChunkClientProxy::Init() {
  store::cc::ChunkClient* fresh = nullptr;
  if (store::cc::ChunkClientOptions::GetInstance()->vantrelclient_use_rdma) {
    const int32_t sub_queue = network::GetTlsSubQueueId();
    fresh = new store::cc::ChunkClient(sub_queue);
    TLOG_INFO(vantrelclient_logger, "vantrelclient use rdma, sub_queue_id={}", sub_queue);
  } else {
    fresh = new store::cc::ChunkClient(true);
    TLOG_INFO(vantrelclient_logger, "vantrelclient use brpc");
  }
  delete std::exchange(cc_, fresh);
  return cc_->Init();
}

int ChunkClientProxy::ProcessCompletion(uint32_t max) { return cc_->ProcessCompletion(max); }

int ChunkClientProxy::ListPoolsInfo(std::vector<store::cc::PoolInfo>*) { return kNotOffered; }
int ChunkClientProxy::GetCapicityInfo(const std::vector<uint32_t>&, store::cc::CapicityInfo*) { return kNotOffered; }
int ChunkClientProxy::OpenPool(uint64_t, store::cc::PoolInfo*) { return kNotOffered; }
int ChunkClientProxy::AllocChunk(uint64_t, uint32_t, std::vector<uint64_t>*) { return kNotOffered; }
int ChunkClientProxy::DeleteChunk(uint64_t) { return kNotOffered; }
int ChunkClientProxy::SealChunk(uint64_t, uint32_t) { return kNotOffered; }
int ChunkClientProxy::QueryChunk(uint64_t, store::cc::ChunkInfo*) { return kNotOffered; }
int ChunkClientProxy::SetChunkAttr(uint64_t, std::map<std::string, std::string>) { return kNotOffered; }
int ChunkClientProxy::ReadChunk(uint64_t, uint32_t, uint32_t, bool, common::IOSlice*, common::IOSlice*) {
  return kNotOffered;
}
int ChunkClientProxy::AppendChunk(uint64_t, const common::IOSlice&, const common::IOSlice&, uint32_t*) {
  return kNotOffered;
}
int ChunkClientProxy::AioListPoolsInfo(store::cc::AioListPoolsInfoContext*) { return kNotOffered; }
int ChunkClientProxy::AioAllocChunk(store::cc::AioAllocChunkContext*) { return kNotOffered; }
int ChunkClientProxy::AioOpenPool(store::cc::AioOpenPoolContext*) { return kNotOffered; }
int ChunkClientProxy::AioGetPoolsCap(store::cc::AioGetPoolsCapContext*) { return kNotOffered; }
int ChunkClientProxy::AioDeleteChunk(store::cc::AioDeleteChunkContext*) { return kNotOffered; }
int ChunkClientProxy::AioSealChunk(store::cc::AioSealChunkContext*) { return kNotOffered; }
int ChunkClientProxy::AioQueryChunk(store::cc::AioQueryChunkContext*) { return kNotOffered; }
int ChunkClientProxy::AioSetChunkAttr(store::cc::AioSetChunkAttrContext*) { return kNotOffered; }
int ChunkClientProxy::AioReadChunk(store::cc::AioReadChunkContext*) { return kNotOffered; }
int ChunkClientProxy::AioBatchReadChunk(store::cc::AioBatchReadChunkContext*) { return kNotOffered; }
int ChunkClientProxy::AioAppendChunk(store::cc::AioAppendChunkContext*) { return kNotOffered; }
int ChunkClientProxy::AioSparseReadChunk(store::cc::AioSparseReadChunkContext*) { return kNotOffered; }
int ChunkClientProxy::ClearAllocatedChunk(uint64_t) { return kNotOffered; }
uint64_t ChunkClientProxy::GetSendAppendReqLat() { return cc_ ? cc_->GetSendAppendReqLat() : 0; }
uint64_t ChunkClientProxy::GetSendReadReqLat() { return cc_ ? cc_->GetSendReadReqLat() : 0; }
uint64_t ChunkClientProxy::GetWaitinCompleteQueueLat() { return cc_ ? cc_->GetWaitinCompleteQueueLat() : 0; }
uint64_t ChunkClientProxy::GetCreateAppendReqLat() { return cc_ ? cc_->GetCreateAppendReqLat() : 0; }
uint64_t ChunkClientProxy::GetCreateReadReqLat() { return cc_ ? cc_->GetCreateReadReqLat() : 0; }

}  // namespace zelbo::tolm::vantrel::client
