/*
 * Carries calls made on the client's chunk interface over to a single chunk store client that the
 * proxy owns. CreateInstance yields a proxy that holds no store client yet; Init makes one, and
 * the operations then reach it through Cc(), which asserts that it exists. Arguments and results
 * pass through unchanged, so the store's negative codes reach the caller, who turns them with
 * ClientCode. The only state shared between instances is the replaceable factory, which a mutex
 * guards.
 */
#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"

#include <climits>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "network/network.h"
#include "store/client/chunkclient/cc_error.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::vantrel::client {

namespace {

common::Mutex g_wrapper_factory_mu;
// Empty unless a test sets it, and empty means that CreateInstance makes a real proxy.
std::function<ChunkClientWrapper*()> g_wrapper_factory GUARDED_BY(g_wrapper_factory_mu);

}  // namespace

int ClientCode(int32_t store_rc) {
  const int32_t code = store::cc::ToError(store_rc).Code();
  // Negating INT_MIN overflows a signed int, which is undefined behaviour, so it is picked out
  // first. Otherwise -12399 becomes 12399 and 0 stays 0.
  return code == INT_MIN ? INT_MAX : -code;
}

// ChunkClientProxy overrides these three, so the defaults answer only for other implementations
// that leave them alone. The 0 from ProcessCompletion reads as an idle pass.
int ChunkClientWrapper::Init() { return error::kErrorMdsOpNotSupported; }
int ChunkClientWrapper::ProcessCompletion(uint32_t) { return 0; }
int ChunkClientWrapper::ClearAllocatedChunk(uint64_t) { return error::kErrorMdsOpNotSupported; }

ChunkClientWrapper* ChunkClientWrapper::CreateInstance(bool use_rdma) {
  {
    // The factory runs with the mutex held, so it must not call CreateInstance or
    // SetFactoryForTest itself. It isn't told use_rdma. The block ends the lock before a real
    // proxy is built.
    common::MutexLock l(g_wrapper_factory_mu);
    if (g_wrapper_factory) return g_wrapper_factory();
  }
  return new ChunkClientProxy(use_rdma);
}

void ChunkClientWrapper::SetFactoryForTest(std::function<ChunkClientWrapper*()> factory) {
  common::MutexLock l(g_wrapper_factory_mu);
  g_wrapper_factory = std::move(factory);
}

int ChunkClientWrapper::GlobalInit(uint32_t flags) { return store::cc::ChunkClient::GlobalInit(flags); }

void ChunkClientWrapper::GlobalFinit() { store::cc::ChunkClient::GlobalFinit(); }

// Before Init the pointer is null, and deleting null does nothing.
ChunkClientProxy::~ChunkClientProxy() { delete cc_; }

store::cc::ChunkClient& ChunkClientProxy::Cc() {
  TOLM_ASSERT(cc_ != nullptr);  // every operation but Init comes after Init
  return *cc_;
}

int ChunkClientProxy::Init() {
  store::cc::ChunkClient* fresh = nullptr;
  if (use_rdma_) {
    // The id belongs to the calling thread, so Init has to run on the thread whose sub-queue the
    // client is to use.
    const int32_t sub_queue = network::GetTlsSubQueueId();
    fresh = new store::cc::ChunkClient(sub_queue);
    TLOG_INFO(vantrelclient_logger, "vantrelclient use rdma, sub_queue_id={}", sub_queue);
  } else {
    fresh = new store::cc::ChunkClient(true);
    TLOG_INFO(vantrelclient_logger, "vantrelclient use brpc");
  }
  // The new client is stored before the old one is destroyed, so cc_ doesn't point at a dead
  // object meanwhile. Pointers taken earlier from chunk_client() dangle after this. If the new
  // client's Init fails, it stays in cc_ and later calls go to it; nothing falls back to the old
  // one.
  delete std::exchange(cc_, fresh);
  return cc_->Init();
}

int ChunkClientProxy::ProcessCompletion(uint32_t max) { return Cc().ProcessCompletion(max); }

int ChunkClientProxy::ListPoolsInfo(std::vector<store::cc::PoolInfo>* pools) { return Cc().ListPoolsInfo(pools); }
int ChunkClientProxy::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, store::cc::CapicityInfo* info) {
  return Cc().GetCapicityInfo(pool_ids, info);
}
int ChunkClientProxy::OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) { return Cc().OpenPool(pool_id, info); }
int ChunkClientProxy::AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) { return Cc().AioListPoolsInfo(ctx); }
int ChunkClientProxy::AioOpenPool(store::cc::AioOpenPoolContext* ctx) { return Cc().AioOpenPool(ctx); }
int ChunkClientProxy::AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) { return Cc().AioGetPoolsCap(ctx); }
int ChunkClientProxy::AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) {
  return Cc().AioBatchReadChunk(ctx);
}

int ChunkClientProxy::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
  return Cc().AllocChunk(pool_id, count, chunk_ids);
}
int ChunkClientProxy::DeleteChunk(uint64_t chunk_id) { return Cc().DeleteChunk(chunk_id); }
int ChunkClientProxy::SealChunk(uint64_t chunk_id, uint32_t length) { return Cc().SealChunk(chunk_id, length); }
int ChunkClientProxy::QueryChunk(uint64_t chunk_id, store::cc::ChunkInfo* info) {
  return Cc().QueryChunk(chunk_id, info);
}
int ChunkClientProxy::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
  // attrs was taken by value, so it can be moved on without a second copy of the map.
  return Cc().SetChunkAttr(chunk_id, std::move(attrs));
}
int ChunkClientProxy::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                                common::IOSlice* data, common::IOSlice* meta) {
  return Cc().ReadChunk(chunk_id, offset, length, meta_only, data, meta);
}
int ChunkClientProxy::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                                  uint32_t* chunk_length) {
  return Cc().AppendChunk(chunk_id, data, meta, chunk_length);
}
int ChunkClientProxy::AioAllocChunk(store::cc::AioAllocChunkContext* ctx) { return Cc().AioAllocChunk(ctx); }
int ChunkClientProxy::AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) { return Cc().AioDeleteChunk(ctx); }
int ChunkClientProxy::AioSealChunk(store::cc::AioSealChunkContext* ctx) { return Cc().AioSealChunk(ctx); }
int ChunkClientProxy::AioQueryChunk(store::cc::AioQueryChunkContext* ctx) { return Cc().AioQueryChunk(ctx); }
int ChunkClientProxy::AioSetChunkAttr(store::cc::AioSetChunkAttrContext* ctx) { return Cc().AioSetChunkAttr(ctx); }
int ChunkClientProxy::AioReadChunk(store::cc::AioReadChunkContext* ctx) { return Cc().AioReadChunk(ctx); }
int ChunkClientProxy::AioAppendChunk(store::cc::AioAppendChunkContext* ctx) { return Cc().AioAppendChunk(ctx); }
int ChunkClientProxy::AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) {
  return Cc().AioSparseReadChunk(ctx);
}
int ChunkClientProxy::ClearAllocatedChunk(uint64_t chunk_id) { return Cc().ClearAllocatedChunk(chunk_id); }
// The latency getters test cc_ themselves instead of going through Cc(), so they may be called
// before Init and then give 0.
uint64_t ChunkClientProxy::GetSendAppendReqLat() { return cc_ ? cc_->GetSendAppendReqLat() : 0; }
uint64_t ChunkClientProxy::GetSendReadReqLat() { return cc_ ? cc_->GetSendReadReqLat() : 0; }
uint64_t ChunkClientProxy::GetWaitinCompleteQueueLat() { return cc_ ? cc_->GetWaitinCompleteQueueLat() : 0; }
uint64_t ChunkClientProxy::GetCreateAppendReqLat() { return cc_ ? cc_->GetCreateAppendReqLat() : 0; }
uint64_t ChunkClientProxy::GetCreateReadReqLat() { return cc_ ? cc_->GetCreateReadReqLat() : 0; }

}  // namespace zelbo::tolm::vantrel::client
