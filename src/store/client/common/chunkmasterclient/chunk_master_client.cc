/*
 * Talks to the chunk masters over RPC: it holds a channel for each listed master, remembers which
 * one is current, and sends the data calls to that one. Init must fill the channel tables first,
 * because a data call on empty tables fails an assertion. Each data call builds its request in a
 * small lambda and runs it through SyncCall or AsyncCall, and both turn the outcome into one int
 * through Outcome. Leader probes go to the masters in the table instead: the synchronous probe
 * switches the current master itself, the asynchronous one leaves that to its callback.
 * Asynchronous calls are entered in a registry of calls in flight, shared so that it can outlive
 * the client.
 */
#include "store/client/common/chunkmasterclient/chunk_master_client.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "chunk_master.pb.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "store/client/common/chunk_client_options.h"
#include "store/client/common/inflight_calls.h"
#include "store/client/common/literal_endpoint.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

// The stub keeps a pointer to `channel`, so a record must stay at one address once its stub is
// made. That is why the tables hold pointers to heap records and not the records themselves.
struct CMhannel {
  common::rpc::Channel channel;
  std::unique_ptr<::store::ChunkMasterService_Stub> stub;  // over `channel`, destroyed first
};

namespace {

// Log ids of this thread's data calls; probes take none.
thread_local uint64_t tls_cm_log_id = 0;

// The counter belongs to the thread and needs no lock, but two threads can hand out the same id:
// each starts from 0.
uint64_t NextLogId() { return tls_cm_log_id++; }

// Instances must have static storage: AsyncCall's closure keeps a reference to one and reads it
// after the starting function has returned.
struct CallTexts {
  const char* transport;
  const char* failure;  // null: a master's code is returned without a log
};

constexpr CallTexts kListPoolSync{"cm_clientimpl_listpool :Fail to send PoolListRequest ",
                                  "cm_clientimpl_listpool :listpool failed, errorcode= "};
constexpr CallTexts kPoolCapSync{"Fail to send GetCapicityInfo, ", nullptr};
constexpr CallTexts kAllocSync{"cm_clientimpl_alloc_chunk :Fail to send ChunkAllocRequest ",
                               "cm_clientimpl_alloc_chunk :allockchunk failed, errorcode= "};
constexpr CallTexts kCdmapSync{"cm_clientimpl_getcdmap :Fail to send ChunkDistributionMapRequest ",
                               "cm_clientimpl_getcdmap :getcdmap failed, errorcode= "};
constexpr CallTexts kHandleListPool{"cm_clientimpl_listpoolinfo :Fail to send PoolListRequest, ",
                                    "cm_clientimpl_listpoolinfo :listpoolinfo failed, errorcode= "};
constexpr CallTexts kHandleGetCDMap{"cm_clientimpl_getcdmap :Fail to send CDMAPRequest, ",
                                    "cm_clientimpl_getcdmap :getcdmap failed, errorcode= "};
constexpr CallTexts kHandleGetPoolsCap{"Fail to send PoolCapacityRequest, ", "get pools capacity info failed, ret="};
constexpr CallTexts kHandleAllocChunk{"cm_clientimpl_allocchunk :Fail to send ChunkAllocRequest, ",
                                      "cm_clientimpl_allocchunk :allocchunk failed, errorcode= "};
constexpr CallTexts kHandleGetClusterInfo{"Fail to send ClusterInfoRequest, ", "get cluster info failed, ret="};

// 0, -12308 for a failed call, -r for a master's code.
template <typename Rsp>
int Outcome(const CallTexts& texts, const common::rpc::Controller& cntl, const Rsp& rsp) {
  // Tested before the response, which holds no answer from the master when the call itself failed.
  if (cntl.Failed()) {
    // A master away fails every call of every region: a few lines a second.
    TLOG_LIMIT(chunkclient_logger, warning, 1, 10, "{}{}", texts.transport, cntl.ErrorText());
    return -error::kErrorChunkClientConnectFail;
  }
  // Masters report errors as positive codes and callers get them negated: r = 7 comes back as -7.
  if (rsp.r() != 0) {
    if (texts.failure != nullptr) TLOG_WARN(chunkclient_logger, "{}{}", texts.failure, -rsp.r());
    return -rsp.r();
  }
  return 0;
}

// `invoke(stub, controller)` makes the call and waits for it.
template <typename Rsp, typename Invoke>
int SyncCall(CMhannel* ch, Rsp* rsp, const CallTexts& texts, Invoke invoke) {
  // The controller can live on the stack because `invoke` passes no closure, so the call has ended
  // before this function returns.
  common::rpc::Controller cntl;
  cntl.set_log_id(NextLogId());
  invoke(ch->stub.get(), &cntl);
  return Outcome(texts, cntl, *rsp);
}

// `invoke(stub, controller, done)` builds the request and starts the call.
template <typename Rsp, typename Invoke>
int AsyncCall(CMhannel* ch, const std::shared_ptr<InflightCalls>& calls, Rsp* rsp,
              std::function<void(int, Rsp*, void*)> cb, void* ctx, const CallTexts& texts, Invoke invoke) {
  // The closure calls `cb` without testing it, so an empty one has to be stopped here.
  TOLM_ASSERT(static_cast<bool>(cb));
  // On the heap because it must outlive this function; the closure deletes it as its last step.
  auto* cntl = new common::rpc::Controller;
  cntl->set_log_id(NextLogId());
  // Registered before the call starts: the closure may run on another thread before `invoke`
  // returns, and its End must find the matching Begin.
  calls->Begin(cntl);
  // `calls` is captured as a shared pointer, so the registry stays alive until this closure is
  // done even if the client is destroyed first. `rsp` is not freed here on any path; it belongs to
  // the callback's side.
  auto* done = common::rpc::NewClosure([cntl, rsp, cb = std::move(cb), ctx, &texts, calls] {
    cb(Outcome(texts, *cntl, *rsp), rsp, ctx);
    // Ended only after the callback returns, so the call counts as in flight while the callback
    // runs, and before the delete, while the pointer is still valid.
    calls->End(cntl);
    delete cntl;
  });
  invoke(ch->stub.get(), cntl, done);
  // Always 0: a failed call or a master's error code reaches the caller only through `cb`.
  return 0;
}

}  // namespace

// A null registry is replaced by a private one, so `calls_` is never null and the call paths use
// it untested.
ChunkMasterClient::ChunkMasterClient(std::shared_ptr<InflightCalls> calls)
    : calls_(calls ? std::move(calls) : std::make_shared<InflightCalls>()) {}

ChunkMasterClient::~ChunkMasterClient() {
  channel_options_.reset();
  ClearTables();
}

// `channels_` is the owner; `channel_map_` holds the same pointers and must not be used for
// deleting. An address listed twice has two records in `channels_` but only the later one in the
// map, so freeing through the map would leak the first.
void ChunkMasterClient::ClearTables() {
  for (CMhannel* ch : channels_) delete ch;
  channels_.clear();
  channel_map_.clear();
  master_addrs_.clear();
  cur_master_ = 0;
}

// Returns a record the caller owns, or null with nothing left allocated. An address that
// IsLiteralEndpoint rejects never reaches the channel's Init. The channel takes its timeouts from
// `channel_options_`, so these must be set up beforehand.
CMhannel* ChunkMasterClient::NewChannel(const std::string& addr) {
  auto ch = std::make_unique<CMhannel>();
  if (!IsLiteralEndpoint(addr) || ch->channel.Init(addr, channel_options_.get()) != 0) {
    TLOG_WARN(chunkclient_logger, "cm_clientimpl_init : chunkmasterclientimpl init failed");
    return nullptr;
  }
  ch->stub = std::make_unique<::store::ChunkMasterService_Stub>(&ch->channel);
  return ch.release();
}

int ChunkMasterClient::Init(ChunkClientOptions* ccoptions) {
  TOLM_ASSERT(ccoptions != nullptr);
  if (ccoptions->cm_addr_list.empty()) {
    TLOG_ERROR(chunkclient_logger, "empty master list");
    return -error::kErrorChunkClientWrongParameters;
  }
  common::MutexLock l(mutex_);
  // A repeated Init succeeds without looking at the new options; they take effect only after a
  // Shutdown.
  if (inited_) {
    TLOG_INFO(chunkclient_logger, "cm_clientimpl already init ");
    return 0;
  }
  // A client never initialised, shut down, or left by a failed Init starts
  // from empty tables.
  ClearTables();
  // Raised to at least 1 before the cast, since a negative value would become a huge unsigned one:
  // -5 gives 1 ms here and 3 ms for connecting.
  rpc_timeout_ms_ = static_cast<uint64_t>(std::max<int64_t>(ccoptions->cm_rpc_timeout_ms, 1));
  connect_timeout_ms_ = 3 * rpc_timeout_ms_;
  max_retry_ = 3;
  // Same order and length as `channels_` will have, so one index names both an address and its
  // channel.
  master_addrs_ = ccoptions->cm_addr_list;
  TLOG_DEBUG(chunkclient_logger, "cm_clientimpl_init, master_list.size= {}", ccoptions->cm_addr_list.size());

  channel_options_ = std::make_unique<common::rpc::ChannelOptions>();
  channel_options_->protocol = "baidu_std";
  channel_options_->timeout_ms = static_cast<int32_t>(std::min<uint64_t>(rpc_timeout_ms_, INT32_MAX));
  // Capped before narrowing to 32 bits: an RPC timeout of 1000000000 ms gives 3000000000 for
  // connecting, which is held at 2147483647 instead of turning negative.
  channel_options_->connect_timeout_ms = static_cast<int32_t>(std::min<uint64_t>(connect_timeout_ms_, INT32_MAX));
  channel_options_->max_retry = static_cast<int>(max_retry_);

  for (const std::string& addr : ccoptions->cm_addr_list) {
    CMhannel* ch = NewChannel(addr);
    if (ch == nullptr) {
      // One unusable address fails the whole Init: the channels already made are dropped and
      // `inited_` stays false, so Init can be called again.
      ClearTables();
      return -error::kErrorChunkClientConnectFail;
    }
    channels_.push_back(ch);
    channel_map_[addr] = ch;
  }
  inited_ = true;
  return 0;
}

// Only clears the flag. Channels and tables stay as they are until the next Init or the destructor
// removes them.
int ChunkMasterClient::Shutdown() {
  common::MutexLock l(mutex_);
  inited_ = false;
  return 0;
}

// Returns 1 once `addr` is the current master, or 0 if no channel could be made for it, in which
// case the current master is unchanged.
int ChunkMasterClient::SetCMCurMaster(const std::string& addr) {
  // The bound check covers empty tables, where index 0 names nothing. The log line appears only
  // when the master really changes.
  if (cur_master_ < master_addrs_.size() && master_addrs_[cur_master_] != addr) {
    TLOG_INFO(chunkclient_logger, " chunkmaster addr update, new_addr={}", addr);
  }
  auto it = std::find(master_addrs_.begin(), master_addrs_.end(), addr);
  if (it != master_addrs_.end()) {
    cur_master_ = static_cast<uint32_t>(it - master_addrs_.begin());
    return 1;
  }
  // A leader that is not in the list gets a channel of its own. All three tables grow together;
  // with masters A and B, a new C lands at index 2 in both vectors and becomes current.
  CMhannel* ch = NewChannel(addr);
  if (ch == nullptr) return 0;
  channels_.push_back(ch);
  channel_map_[addr] = ch;
  master_addrs_.push_back(addr);
  cur_master_ = static_cast<uint32_t>(master_addrs_.size() - 1);
  return 1;
}

// The reference points into `master_addrs_`, so it is good only until an address is added or the
// tables are cleared.
const std::string& ChunkMasterClient::GetCMChannelFIP(int index) const {
  TOLM_ASSERT(index >= 0 && static_cast<size_t>(index) < master_addrs_.size());
  return master_addrs_[static_cast<size_t>(index)];
}

// Gives the addresses in the order both probes visit them, with an address that was listed twice
// appearing once.
std::vector<std::string> ChunkMasterClient::ProbeOrder() const {
  std::vector<std::string> order;
  for (const auto& [addr, ch] : channel_map_) order.push_back(addr);
  return order;
}

// Asks one master at a time and stops at the first that says it leads, so each silent master ahead
// of it can cost a full call timeout. If none does, the current master stays as it was.
void ChunkMasterClient::AskChunkMasterSync() {
  for (const auto& [addr, ch] : channel_map_) {
    common::rpc::Controller cntl;
    ::store::AskChunkMasterRequest req;
    ::store::AskChunkMasterResponse rsp;
    ch->stub->DealAskRequest(&cntl, &req, &rsp, nullptr);
    if (!cntl.Failed() && rsp.success()) {
      TLOG_INFO(chunkclient_logger, " Leader ChunkMaster Address={}", addr);
      SetCMCurMaster(addr);
      // Returning at once also ends the walk over `channel_map_`, a table SetCMCurMaster is able
      // to change.
      return;
    }
    TLOG_INFO(chunkclient_logger, " Ask leader Failed, Reason={} address={}", cntl.ErrorText(), addr);
  }
  TLOG_WARN(chunkclient_logger, " No leader ChunkMaster Found");
}

// Asks all masters at once. `cb` runs once for each that claims to lead, so possibly not at all or
// several times, and failures are not reported to it.
void ChunkMasterClient::AskChunkMaster(AskChunkMasterCallback cb) {
  TOLM_ASSERT(static_cast<bool>(cb));
  for (const auto& [addr, ch] : channel_map_) {
    auto* rsp = new ::store::AskChunkMasterResponse;
    auto* cntl = new common::rpc::Controller;
    calls_->Begin(cntl);
    // Each closure needs its own copy of `cb`, as several may run, and of the address, so that it
    // does not depend on the map's key.
    auto* done = common::rpc::NewClosure([cntl, rsp, addr = addr, cb, calls = calls_] {
      if (!cntl->Failed() && rsp->success()) {
        // From here the response belongs to `cb`, which has to free it; on the other branch it is
        // freed here.
        cb(rsp, addr);
      } else {
        delete rsp;
      }
      calls->End(cntl);
      delete cntl;
    });
    ::store::AskChunkMasterRequest req;
    ch->stub->DealAskRequest(cntl, &req, rsp, done);
  }
}

// Maps the current master's index to a channel slot. With empty tables no slot passes the check,
// so a data call before Init stops here.
CMhannel* ChunkMasterClient::Current() {
  const int slot = GetCMChannel_(static_cast<int>(cur_master_));
  TOLM_ASSERT(slot >= 0 && static_cast<size_t>(slot) < channels_.size());
  return channels_[static_cast<size_t>(slot)];
}

int ChunkMasterClient::ListPoolsInfo(::store::PoolListResponse* rsp) {
  TOLM_ASSERT(rsp != nullptr);
  return SyncCall(Current(), rsp, kListPoolSync, [rsp](auto* stub, auto* cntl) {
    ::store::PoolListRequest req;
    stub->DealPoolListRequest(cntl, &req, rsp, nullptr);
  });
}

int ChunkMasterClient::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp) {
  TOLM_ASSERT(rsp != nullptr);
  return SyncCall(Current(), rsp, kPoolCapSync, [&pool_ids, rsp](auto* stub, auto* cntl) {
    ::store::PoolCapacityRequest req;
    // An empty `pool_ids` is sent as a request without ids.
    for (uint32_t id : pool_ids) req.add_pool_ids(id);
    stub->DealPoolCapRequest(cntl, &req, rsp, nullptr);
  });
}

int ChunkMasterClient::AllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t chunk_cnt,
                                  ::store::ChunkAllocResponse* rsp) {
  TOLM_ASSERT(rsp != nullptr);
  return SyncCall(Current(), rsp, kAllocSync, [=](auto* stub, auto* cntl) {
    ::store::ChunkAllocRequest req;
    req.set_pool_cdmap_ver(cdmap_ver);
    req.set_pool_id(pool_id);
    req.set_chunk_cnt(chunk_cnt);
    stub->DealChunkAllocRequest(cntl, &req, rsp, nullptr);
  });
}

int ChunkMasterClient::GetCDMAP(uint64_t cdmap_ver, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp) {
  TOLM_ASSERT(rsp != nullptr);
  return SyncCall(Current(), rsp, kCdmapSync, [=](auto* stub, auto* cntl) {
    ::store::ChunkDistributionMapRequest req;
    req.set_pool_cdmap_ver(cdmap_ver);
    req.set_pool_id(pool_id);
    stub->DealChunkDistributionMapRequest(cntl, &req, rsp, nullptr);
  });
}

// `rsp` must stay valid until `cb` has run: the call writes into it and the closure reads its code
// before passing it on. The same holds for the other Aio calls.
int ChunkMasterClient::AioListPoolsInfo(::store::PoolListResponse* rsp, ListPoolsInfoCallback cb, void* ctx) {
  TOLM_ASSERT(rsp != nullptr);
  return AsyncCall(Current(), calls_, rsp, std::move(cb), ctx, kHandleListPool,
                   [rsp](auto* stub, auto* cntl, auto* done) {
                     ::store::PoolListRequest req;
                     stub->DealPoolListRequest(cntl, &req, rsp, done);
                   });
}

int ChunkMasterClient::AioGetPoolsCap(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp,
                                      GetPoolsCapCallback cb, void* ctx) {
  TOLM_ASSERT(rsp != nullptr);
  return AsyncCall(Current(), calls_, rsp, std::move(cb), ctx, kHandleGetPoolsCap,
                   [&pool_ids, rsp](auto* stub, auto* cntl, auto* done) {
                     ::store::PoolCapacityRequest req;
                     // The ids are copied into the request before AsyncCall returns, so the
                     // caller's vector need not outlive this call, unlike `rsp`.
                     for (uint32_t id : pool_ids) req.add_pool_ids(id);
                     stub->DealPoolCapRequest(cntl, &req, rsp, done);
                   });
}

int ChunkMasterClient::AioAllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t chunk_cnt,
                                     ::store::ChunkAllocResponse* rsp, AllocChunkCallback cb, void* ctx) {
  TOLM_ASSERT(rsp != nullptr);
  return AsyncCall(Current(), calls_, rsp, std::move(cb), ctx, kHandleAllocChunk,
                   [=](auto* stub, auto* cntl, auto* done) {
                     ::store::ChunkAllocRequest req;
                     req.set_pool_cdmap_ver(cdmap_ver);
                     req.set_pool_id(pool_id);
                     req.set_chunk_cnt(chunk_cnt);
                     stub->DealChunkAllocRequest(cntl, &req, rsp, done);
                   });
}

int ChunkMasterClient::AioGetCDMAP(uint64_t /*cdmap_ver*/, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp,
                                   GetCDMAPCallback cb, void* ctx) {
  TOLM_ASSERT(rsp != nullptr);
  return AsyncCall(Current(), calls_, rsp, std::move(cb), ctx, kHandleGetCDMap,
                   [=](auto* stub, auto* cntl, auto* done) {
                     ::store::ChunkDistributionMapRequest req;
                     // Only the pool id is set, so the request carries no map version, whereas
                     // GetCDMAP sends the caller's.
                     req.set_pool_id(pool_id);
                     stub->DealChunkDistributionMapRequest(cntl, &req, rsp, done);
                   });
}

int ChunkMasterClient::AioGetClusterInfo(::store::ClusterInfoResponse* rsp, GetClusterInfoCallback cb, void* ctx) {
  TOLM_ASSERT(rsp != nullptr);
  return AsyncCall(Current(), calls_, rsp, std::move(cb), ctx, kHandleGetClusterInfo,
                   [rsp](auto* stub, auto* cntl, auto* done) {
                     ::store::ClusterInfoRequest req;
                     stub->DealClusterInfoRequest(cntl, &req, rsp, done);
                   });
}

}  // namespace zelbo::tolm::store::cc
