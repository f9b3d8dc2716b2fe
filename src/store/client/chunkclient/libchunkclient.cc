/*
 * Sets up the chunk store client for the process and passes client calls on to ChunkClientImpl.
 * GlobalInit fills one shared options record from the configuration, then either loads the brpc
 * options or starts or joins the network library and registers a reply dispatcher. Init builds the
 * core from that record, or from the client's own options, and the other calls reach it through
 * Core(), so the order is GlobalInit, Init, then operations. Batch reads and deletes are made of
 * single ones whose completions are counted in the batch until every member is accounted for.
 * GlobalFinit removes the dispatcher and frees the record.
 */
#include "store/client/chunkclient/libchunkclient.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/rpc/brpc_options.h"
#include "config/configs.h"
#include "network/net_types.h"
#include "network/network.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "tolm_log/tolm_log.h"

// A set-up failure stops the process with a failed check of this text.
#define CC_SETUP_FAILED(text) \
  ::zelbo::tolm::common::assertion::AssertFailedAt((text), __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__)

namespace zelbo::tolm::store::cc {

namespace {

// The set-up runs once per process, and again after a GlobalFinit.
common::Mutex g_setup_mu;
// Set only at the end of a finished set-up and cleared by GlobalFinit, which is what allows a
// later GlobalInit to run in full again.
bool g_set_up GUARDED_BY(g_setup_mu) = false;
// The data path's reply dispatcher the set-up registered (the registry owns
// it); GlobalFinit takes out this one only: a server in the same process
// keeps its own.
CCIODispatcher* g_dispatcher GUARDED_BY(g_setup_mu) = nullptr;

// Separate from g_setup_mu because the set-up reads the path while it holds that one. The order is
// g_setup_mu first, then this; taking them the other way round could deadlock.
common::Mutex g_config_file_mu;
// Empty means that no file was set.
std::string g_config_file GUARDED_BY(g_config_file_mu);

// The options record; null once GlobalFinit freed it.
ChunkClientOptions*& OptionsSlot() {
  // The initialiser runs once, on the first call, so a slot that GlobalFinit nulled stays null
  // until SetUpOptions fills it. The function returns a reference so that both can write the slot
  // itself.
  static ChunkClientOptions* p_instance = new ChunkClientOptions;
  return p_instance;
}

// The record a set-up writes: after a GlobalFinit a fresh one with the
// defaults. Under g_setup_mu.
ChunkClientOptions* SetUpOptions() {
  // Must stay a reference: with a plain pointer the new record would never reach the slot.
  ChunkClientOptions*& p = OptionsSlot();
  if (p == nullptr) p = new ChunkClientOptions;
  return p;
}

// The file the set-up reads: the one set by ChunkClientSetConfigFile, else
// the registry's own.
std::string ConfigFileOf(const Configs& configs) {
  common::MutexLock l(g_config_file_mu);
  return g_config_file.empty() ? configs.config_file : g_config_file;
}

// Pieces between commas; empty pieces are dropped, blanks kept.
void SplitAddrList(const std::string& text, std::vector<std::string>* out) {
  // For "a,,b" the result is "a" and "b". The old contents of out are dropped, so a repeated
  // set-up does not pile up addresses.
  out->clear();
  size_t start = 0;
  // start may equal the size, as after the last comma of "a,": the search finds nothing, comma
  // becomes 2, the empty piece is skipped and start moves to 3, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out->push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// A setting the client cannot work with stops the set-up, naming the key.
void Require(bool workable, const char* key, long value, const char* rule) {
  // The value goes to the log only; the text of the failed check has the key and the rule.
  if (workable) return;
  TLOG_ERROR(chunkclient_logger, "chunk store client set-up: {}={} cannot work, {}", key, value, rule);
  const std::string text = fmt::format("{} {}", key, rule);
  CC_SETUP_FAILED(text.c_str());
}

// Runs before the values are copied into the options, since several are narrowed to 32 bits there.
// The data path's own limit is checked only when brpc is not used.
void CheckSettings(const Configs& cc, bool data_path) {
  // Connecting may take 3 times the master time-out, in 32 bits.
  Require(cc.cm_rpc_timeout_ms > 0 && cc.cm_rpc_timeout_ms <= INT32_MAX / 3, "cm_rpc_timeout_ms", cc.cm_rpc_timeout_ms,
          "must be 1 to 715827882");
  // This time-out is not multiplied, so it may use the full range, unlike the one above, whose
  // limit is 2147483647 / 3 = 715827882.
  Require(cc.cs_rpc_timeout_ms > 0 && cc.cs_rpc_timeout_ms <= INT32_MAX, "cs_rpc_timeout_ms", cc.cs_rpc_timeout_ms,
          "must be 1 to 2147483647");
  // The interval is later cast to uint32_t. Without the upper limit 4294967296 would turn into 0.
  Require(cc.cc_updatecdmap_intervel_ms > 0 && cc.cc_updatecdmap_intervel_ms <= UINT32_MAX,
          "cc_updatecdmap_intervel_ms", static_cast<long>(cc.cc_updatecdmap_intervel_ms), "must be 1 to 4294967295");
  Require(cc.cc_check_chunk_cnt_intervel_s > 0 && cc.cc_check_chunk_cnt_intervel_s <= UINT32_MAX,
          "cc_check_chunk_cnt_intervel_s", static_cast<long>(cc.cc_check_chunk_cnt_intervel_s),
          "must be 1 to 4294967295");
  if (!data_path) return;
  // The high-priority domain gets half the depth, and 1 / 2 is 0 in whole numbers, so 2 is the
  // least that leaves it a place.
  const long min_depth = cc.enable_high_priority_channel ? 2 : 1;
  Require(cc.cc_fc_io_depth >= min_depth && cc.cc_fc_io_depth <= UINT32_MAX, "cc_fc_io_depth", cc.cc_fc_io_depth,
          cc.enable_high_priority_channel ? "must be 2 to 4294967295 with enable_high_priority_channel"
                                          : "must be 1 to 4294967295");
}

// The transports a network type list names, each by its own name (a list
// as network/net_types.h reads it: words joined by ',', any case); words
// that name none are left out.
std::vector<std::string> TransportNames(const std::string& types) {
  std::vector<std::string> names;
  for (const std::string& word : network::GetTypeList(types)) {
    // The first match wins, and a word that matches none gives null and is skipped below. The
    // fixed names let two lists be compared as strings, however each was spelt.
    const char* name = network::IsRdmaNetwork(word)   ? "rdma"
                       : network::IsDpdkNetwork(word) ? "kovu-dpdk"
                       : network::IsTcpNetwork(word)  ? "kernel-tcp"
                                                      : nullptr;
    // Duplicates are dropped because FollowLibrary counts the names: one transport listed twice
    // must still count as one.
    if (name != nullptr && std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

// The channels to the chunk servers take what the running library has:
// its high-priority domain of the client side, and one of its transports.
// A channel type the library does not run would never connect (every
// append then waits for a seal that cannot come): when the library runs
// one transport the channels take it, and when it runs several of which
// cc_channel_transport_type names none, the set-up stops.
void FollowLibrary(const network::InitNetOption& running, ChunkClientOptions* opts) {
  // Overwritten in both directions: the flag also goes off when the library runs no such domain,
  // whatever was set before.
  opts->high_priority_channel =
      std::any_of(running.domains.begin(), running.domains.end(), [](const network::DomainInfo& d) {
        return d.service_type == static_cast<uint32_t>(ChunkClientImpl::kServiceType) && d.priority == 1;
      });
  const std::vector<std::string> running_types = TransportNames(running.data_network_type);
  const std::vector<std::string> wanted = TransportNames(opts->channel_transport_type);
  // The setting counts only if it names exactly one transport. With rdma and kernel-tcp running, a
  // wish for rdma is kept, while a wish for both stops the set-up. With kernel-tcp alone running,
  // any wish ends as kernel-tcp.
  if (wanted.size() == 1 && std::find(running_types.begin(), running_types.end(), wanted[0]) != running_types.end()) {
    // Stores the fixed name in place of the spelling used in the settings.
    opts->channel_transport_type = wanted[0];
  } else if (running_types.size() == 1) {
    // Logged before the assignment, so that the message still shows the configured value.
    TLOG_INFO(chunkclient_logger,
              "chunk store client: cc_channel_transport_type={} is not the data path's transport ({}): the channels "
              "to the chunk servers take {}",
              opts->channel_transport_type, running.data_network_type, running_types[0]);
    opts->channel_transport_type = running_types[0];
  } else {
    TLOG_ERROR(chunkclient_logger,
               "chunk store client set-up: cc_channel_transport_type={} cannot work, must be one of the data path's "
               "transports ({})",
               opts->channel_transport_type, running.data_network_type);
    // An empty list of running transports ends here too, since there is nothing to fall back on.
    CC_SETUP_FAILED("cc_channel_transport_type must be one of the data path's transports");
    return;
  }
  TLOG_INFO(chunkclient_logger, "chunk store client: channels to the chunk servers on {}, high-priority channel {}",
            opts->channel_transport_type, opts->high_priority_channel ? "on" : "off");
}

// g_dispatcher has room for one dispatcher, so this may run only once between two finishes; the
// g_set_up test in GlobalInit sees to that.
void RegisterDispatcher() EXCLUSIVE_LOCKS_REQUIRED(g_setup_mu) {
  auto* dispatcher = new CCIODispatcher;
  network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(dispatcher);
  g_dispatcher = dispatcher;
  TLOG_INFO(chunkclient_logger, " NetWork GlobalInit Success dispatcher={}", static_cast<void*>(dispatcher));
}

void StartNetwork(const Configs& cc, uint32_t worker_num, ChunkClientOptions* opts)
    EXCLUSIVE_LOCKS_REQUIRED(g_setup_mu) {
  network::InitNetOption running;
  // If the library is already running, the network settings in cc are not applied: the options are
  // bent to what runs, and only the dispatcher is added.
  if (network::GlobalInitOption(&running)) {
    // The host (the server) runs the library already: its domains and
    // transports are the ones the channels get.
    FollowLibrary(running, opts);
    RegisterDispatcher();
    return;
  }
  network::InitNetOption net;
  net.data_network_addr = cc.data_network_addr;
  net.data_network_type = cc.cc_data_network_type;
  net.rdma_transport_mode = cc.rdma_transport_mode;
  net.max_io_worker_num = static_cast<int32_t>(worker_num);
  net.enable_head_crc = cc.enable_head_crc;
  net.enable_data_crc = cc.enable_data_crc;
  net.data_crc_method = cc.data_crc_method;
  net.max_send_sge = static_cast<uint32_t>(cc.max_send_sge);
  net.max_rndv_sge = static_cast<uint32_t>(cc.max_rndv_sge);
  net.io_conn_timeout_s = static_cast<uint32_t>(cc.io_conn_timeout_s);
  net.enable_high_priority_channel = cc.enable_high_priority_channel;
  net.enable_tcp_cross_comm = cc.enable_tcp_cross_comm;
  net.rc_mem = cc.cc_rc_mem;
  net.xrc_mem = cc.cc_xrc_mem;
  net.tcp_mem = cc.cc_tcp_mem;
  // These two are fixed here and not taken from the settings.
  net.tcp_full_conn = false;
  net.init_dpdk = false;
  const auto depth = static_cast<uint32_t>(cc.cc_fc_io_depth);
  if (cc.enable_high_priority_channel) {
    TLOG_INFO(chunkclient_logger, "enable rdma high priority channel");
    opts->high_priority_channel = true;
    // With a depth of 128 this domain gets 64 and the normal one below still gets the full 128;
    // the depth is not split between them.
    net.domains.push_back({ChunkClientImpl::kServiceType, 1, 0, depth / 2});
  }
  net.domains.push_back({ChunkClientImpl::kServiceType, 0, 0, depth});

  const common::Error err = network::GlobalInit(net);
  // On failure no dispatcher is registered, so GlobalFinit has none to take out.
  if (!err.ok()) {
    TLOG_ERROR(chunkclient_logger, " Rdma NetWork GlobalInit Failed r={}", err);
    CC_SETUP_FAILED("network::GlobalInit Failed, abort");
    return;
  }
  TLOG_INFO(chunkclient_logger, " Rdma NetWork GlobalInit success");
  // The options follow what the library reports after its start, not what was asked of it, so
  // high_priority_channel and the transport may change once more here.
  if (network::GlobalInitOption(&running)) FollowLibrary(running, opts);
  RegisterDispatcher();
}

// Reads two sections of the configuration: "global" for the address lists and "chunkclient" for
// the rest. use_brpc is not read from either; it has to be in the record already, as it decides
// which settings are checked and which transport is set up.
void GlobalInitInternal(uint32_t worker_num) EXCLUSIVE_LOCKS_REQUIRED(g_setup_mu) {
  common::PerfClock::Init();
  // Stops the process if the slot is empty, so SetUpOptions has to come first, as it does in
  // GlobalInit.
  ChunkClientOptions* opts = ChunkClientOptions::GetInstance();
  {
    Configs global("global");
    global.ReadConfFile(ConfigFileOf(global));
    SplitAddrList(global.cm_addr_list, &opts->cm_addr_list);
    SplitAddrList(global.fm_addr_list, &opts->fm_addr_list);
    TLOG_INFO(chunkclient_logger, " Read chunkmaster_list={}", fmt::join(opts->cm_addr_list, ","));
    TLOG_INFO(chunkclient_logger, " Read duvezedo_list={}", fmt::join(opts->fm_addr_list, ","));
  }
  Configs cc("chunkclient");
  const std::string file = ConfigFileOf(cc);
  cc.ReadConfFile(file);
  // Must stay ahead of the copies below: the casts of the two intervals lose nothing only because
  // their ranges were checked here.
  CheckSettings(cc, !opts->use_brpc);
  opts->cm_rpc_timeout_ms = cc.cm_rpc_timeout_ms;
  opts->cs_rpc_timeout_ms = cc.cs_rpc_timeout_ms;
  opts->conn_type = cc.cc_conn_type;
  opts->channel_transport_type = cc.cc_channel_transport_type;
  opts->rdma_transport_mode = cc.rdma_transport_mode;
  opts->vantrelclient_use_rdma = cc.cc_fc_use_rdma;
  opts->chunk_not_append_timeout = cc.cc_chunk_not_append_timeout;
  opts->max_sparse_io_cnt = static_cast<uint32_t>(cc.cc_max_sparse_io_cnt);
  opts->max_sparse_io_size = static_cast<uint32_t>(cc.cc_max_sparse_io_size);
  opts->seal_txn_timeout_ms = cc.cma_seal_txn_timeout_ms;
  opts->updatecdmap_intervel_ms = static_cast<uint32_t>(cc.cc_updatecdmap_intervel_ms);
  opts->chunk_cnt_threshold = static_cast<uint32_t>(cc.cc_chunk_cnt_threshold);
  opts->check_chunk_cnt_intervel_s = static_cast<uint32_t>(cc.cc_check_chunk_cnt_intervel_s);
  TLOG_INFO(chunkclient_logger, " use_brpc={} vantrelclient_use_rdma={}", opts->use_brpc, opts->vantrelclient_use_rdma);

  // With brpc the network library is neither started nor joined and no dispatcher is registered;
  // the set-up ends inside this branch.
  if (opts->use_brpc) {
    Configs rpc("chunkclient");
    // The file chosen earlier is handed over by name, so that a path set by
    // ChunkClientSetConfigFile counts for the brpc options as well.
    rpc.config_file = file;
    if (common::BrpcOptions::GetInstance()->SetBrpcOption(rpc) != 0) CC_SETUP_FAILED("LoadBrpcOptions failed, abort");
    return;
  }
  StartNetwork(cc, worker_num, opts);
}

}  // namespace

// Never makes a new record: between GlobalFinit and the next set-up a call fails the assertion.
// The pointer is valid only until GlobalFinit deletes the record.
ChunkClientOptions* ChunkClientOptions::GetInstance() {
  ChunkClientOptions* p = OptionsSlot();
  TOLM_ASSERT(p != nullptr);
  return p;
}

// To be called before GlobalInit, which picks the transport by this flag once; Init reads the flag
// again and should find the same answer. The choice is lost with the record at GlobalFinit.
void ChunkClientSetUseBrpc() {
  common::MutexLock l(g_setup_mu);
  SetUpOptions()->use_brpc = true;
}

// Takes effect at the next set-up that really runs, as a finished one is not repeated. An empty
// path brings back the registry's own file.
void ChunkClientSetConfigFile(const std::string& path) {
  common::MutexLock l(g_config_file_mu);
  g_config_file = path;
}

void ChunkClientResetForTest() {
  {
    // The finish frees the record: one to free, when an earlier one did.
    common::MutexLock l(g_setup_mu);
    (void)SetUpOptions();
  }
  // GlobalFinit takes g_setup_mu itself, so the block above has to release it first.
  ChunkClient::GlobalFinit();
  {
    // A fresh record with the defaults is left behind, so that GetInstance works for the next test
    // without a GlobalInit.
    common::MutexLock l(g_setup_mu);
    (void)SetUpOptions();
  }
  ChunkClientSetConfigFile("");
}

// The lock is held for the whole set-up, so a second thread waits until it is complete. Later
// calls return 0 at once and their worker_num has no effect.
int32_t ChunkClient::GlobalInit(uint32_t worker_num) {
  common::MutexLock l(g_setup_mu);
  if (g_set_up) return 0;
  (void)SetUpOptions();
  GlobalInitInternal(worker_num);
  // Comes last, so the flag never stands for a set-up that is still under way.
  g_set_up = true;
  return 0;
}

// A second call with no set-up in between stops at GetInstance's assertion, as the slot is null by
// then. A call before any GlobalInit works, because the first use of the slot creates a record.
void ChunkClient::GlobalFinit() {
  common::MutexLock l(g_setup_mu);
  ChunkClientOptions* opts = ChunkClientOptions::GetInstance();
  // Null after a set-up with brpc, which registers no dispatcher.
  if (g_dispatcher != nullptr) {
    network::DispatcherQueue::GetDispatcherQueue()->RemoveDispatch(g_dispatcher);
    g_dispatcher = nullptr;
  }
  delete opts;
  // Clearing the slot turns a late GetInstance into a failed assertion instead of a pointer to
  // freed memory.
  OptionsSlot() = nullptr;
  g_set_up = false;
}

// A client that was never initialised has a null impl_, and deleting null does nothing.
ChunkClient::~ChunkClient() { delete impl_; }

// The forwarding methods below go through here, so using one before Init fails this assertion
// instead of following a null pointer.
ChunkClientImpl& ChunkClient::Core() {
  TOLM_ASSERT(impl_ != nullptr);
  return *impl_;
}

// Works once per object. impl_ is set before the steps that can fail, so after an error another
// Init on the same client would fail the assertion; a retry needs a new client.
int32_t ChunkClient::Init() {
  TOLM_ASSERT(impl_ == nullptr);
  // The client's own options win if it has them. Otherwise the shared record is used, and it must
  // exist.
  ChunkClientOptions* opts = own_options_ ? &*own_options_ : ChunkClientOptions::GetInstance();
  // Either flag is enough to give the core brpc: the one in the options or the client's own.
  impl_ = new ChunkClientImpl(opts->cm_addr_list, sub_queue_id_, opts->use_brpc || use_brpc_);
  if (!opts->use_brpc) {
    network::ThreadInitNetOption thread_option;
    // This part readies the calling thread with its own sub-queue, so it matters which thread
    // calls Init.
    thread_option.sub_queue = network::GetTlsSubQueueId();
    thread_option.service_types = {static_cast<uint8_t>(ChunkClientImpl::kServiceType)};
    const common::Error err = network::ThreadLocalInit(thread_option);
    if (!err.ok()) {
      TLOG_ERROR(chunkclient_logger, " NetWork ThreadLocalInit failed r={}", err);
      return -error::kErrorChunkClientConnectFail;
    }
    TLOG_INFO(chunkclient_logger, " NetWork ThreadLocalInit success");
  }
  return impl_->Init(opts);
}

int32_t ChunkClient::ProcessCompletion(uint32_t n) { return Core().ProcessCompletion(n); }

// Chunk operations: the core's, unchanged.
int32_t ChunkClient::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
  return Core().AllocChunk(pool_id, count, chunk_ids);
}
int32_t ChunkClient::DeleteChunk(uint64_t chunk_id) { return Core().DeleteChunk(chunk_id); }
int32_t ChunkClient::SealChunk(uint64_t chunk_id, uint32_t length) { return Core().SealChunk(chunk_id, length); }
int32_t ChunkClient::QueryChunk(uint64_t chunk_id, ChunkInfo* info) { return Core().QueryChunk(chunk_id, info); }
int32_t ChunkClient::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                               common::IOSlice* data, common::IOSlice* meta) {
  return Core().ReadChunk(chunk_id, offset, length, meta_only, data, meta);
}
int32_t ChunkClient::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                                 uint32_t* length) {
  return Core().AppendChunk(chunk_id, data, meta, length);
}
int32_t ChunkClient::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
  // attrs came in by value, so moving it hands the map on without another copy.
  return Core().SetChunkAttr(chunk_id, std::move(attrs));
}
int32_t ChunkClient::ClearAllocatedChunk(uint64_t chunk_id) { return Core().ClearAllocatedChunk(chunk_id); }
int32_t ChunkClient::GetStripeSizeByChunkId(uint64_t chunk_id) { return Core().GetStripeSizeByChunkId(chunk_id); }
uint32_t ChunkClient::GetMaxAppendSizeByChunkId(uint64_t chunk_id) {
  return Core().GetMaxAppendSizeByChunkId(chunk_id);
}
int32_t ChunkClient::AioAllocChunk(AioAllocChunkContext* ctx) { return Core().AioAllocChunk(ctx); }
int32_t ChunkClient::AioDeleteChunk(AioDeleteChunkContext* ctx) { return Core().AioDeleteChunk(ctx); }
int32_t ChunkClient::AioSealChunk(AioSealChunkContext* ctx) { return Core().AioSealChunk(ctx); }
int32_t ChunkClient::AioQueryChunk(AioQueryChunkContext* ctx) { return Core().AioQueryChunk(ctx); }
int32_t ChunkClient::AioSetChunkAttr(AioSetChunkAttrContext* ctx) { return Core().AioSetChunkAttr(ctx); }
int32_t ChunkClient::AioReadChunk(AioReadChunkContext* ctx) { return Core().AioReadChunk(ctx); }
int32_t ChunkClient::AioAppendChunk(AioAppendChunkContext* ctx) { return Core().AioAppendChunk(ctx); }
int32_t ChunkClient::AioSparseReadChunk(AioSparseReadChunkContext* ctx) { return Core().AioSparseReadChunk(ctx); }

uint64_t ChunkClient::GetSendAppendReqLat() { return Core().GetSendAppendReqLat(); }
uint64_t ChunkClient::GetSendReadReqLat() { return Core().GetSendReadReqLat(); }
uint64_t ChunkClient::GetWaitinCompleteQueueLat() { return Core().GetWaitinCompleteQueueLat(); }
uint64_t ChunkClient::GetCreateAppendReqLat() { return Core().GetCreateAppendReqLat(); }
uint64_t ChunkClient::GetCreateReadReqLat() { return Core().GetCreateReadReqLat(); }
uint64_t ChunkClient::GetEncodeLat() { return Core().GetEncodeLat(); }
uint64_t ChunkClient::GetDecodeLat() { return Core().GetDecodeLat(); }
uint64_t ChunkClient::GetECEncodeLat() { return Core().GetECEncodeLat(); }
uint64_t ChunkClient::GetECDecodeLat() { return Core().GetECDecodeLat(); }
uint64_t ChunkClient::GetNewReqLat() { return Core().GetNewReqLat(); }
uint64_t ChunkClient::GetMaxShardAppendReplyLat() { return Core().GetMaxShardAppendReplyLat(); }
uint64_t ChunkClient::GetMaxShardReadReplyLat() { return Core().GetMaxShardReadReplyLat(); }

void ChunkClient::GetChunkClientLatencies(ChunkClientLatencies* latencies) {
  Core().GetChunkClientLatencies(latencies);
}

}  // namespace zelbo::tolm::store::cc

namespace zelbo::tolm::store::cc {

// --- Pools, capacities, the cluster and batches. ---

int32_t ChunkClient::OpenPool(uint64_t pool_id, PoolInfo* info) { return Core().OpenPool(pool_id, info); }
int32_t ChunkClient::AioOpenPool(AioOpenPoolContext* ctx) { return Core().AioOpenPool(ctx); }
int32_t ChunkClient::ListPoolsInfo(std::vector<PoolInfo>* pools) { return Core().ListPoolsInfo(pools); }
int32_t ChunkClient::AioListPoolsInfo(AioListPoolsInfoContext* ctx) { return Core().AioListPoolsInfo(ctx); }
int32_t ChunkClient::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info) {
  return Core().GetCapicityInfo(pool_ids, info);
}
int32_t ChunkClient::AioGetPoolsCap(AioGetPoolsCapContext* ctx) { return Core().AioGetPoolsCap(ctx); }
int32_t ChunkClient::AioGetClusterInfo(AioGetClusterInfoContext* ctx) { return Core().AioGetClusterInfo(ctx); }

namespace {

// Every member accounted for: the batch is done. Members may all have
// completed while the batch was still being submitted (a full queue makes
// the owner run completions), so the submission tests this too.
template <typename Batch>
bool BatchDone(const Batch* batch, size_t members) {
  // The cast makes the sum a size_t, wide enough to compare with members. With 5 members, 3 good
  // and 2 failed end the batch. The test is for equality, so each member must be counted exactly
  // once: a double count could step over the total and the callback would never come.
  return static_cast<size_t>(batch->success_cnt) + batch->failed_cnt == members;
}

template <typename Batch>
void CallBack(Batch* batch) {
  // The callback is optional. It may free the batch, so callers of this function must not touch
  // the batch afterwards.
  if (batch->callback_complete_ != nullptr) batch->callback_complete_(batch);
}

// A member's completion counted into its batch; the latest failure becomes
// the batch's result.
template <typename Batch, typename Member>
Batch* CountMember(const Member* ctx) {
  // priv was set to the batch before the member was submitted; without it there would be no way
  // back from a completion to its batch.
  auto* batch = static_cast<Batch*>(ctx->priv);
  if (ctx->ret == 0) {
    ++batch->success_cnt;
  } else {
    ++batch->failed_cnt;
    // Written on failure only, so a later success does not wipe out an earlier error.
    batch->ret = ctx->ret;
  }
  return batch;
}

}  // namespace

// A non-zero return means that nothing was started and no callback will come; after 0 the outcome
// arrives through the callback. Submission stops at the first refusal, and the members after it
// are never tried.
int32_t ChunkClient::AioBatchReadChunk(AioBatchReadChunkContext* batch) {
  // An empty batch is refused because no completion would ever arrive to end it.
  if (batch == nullptr || batch->contexts.empty()) return -error::kErrorChunkClientWrongParameters;
  ChunkClientImpl& core = Core();
  // Read before the loop: the last member's completion may end the batch
  // (and its owner may free it) inside its submission.
  const size_t members = batch->contexts.size();
  for (size_t i = 0; i < members; ++i) {
    AioReadChunkContext* member = batch->contexts[i];
    // priv and the callback are set before submission, since the read may complete inside the call
    // below.
    member->priv = batch;
    member->callback_complete = HandleBatchReadChunkResponse;
    const int r = core.AioReadChunk(member);
    if (r == 0) continue;
    // With the first member refused, no read is under way, so the code can go straight back to the
    // caller and the batch's counters stay as they were.
    if (i == 0) {
      TLOG_WARN(chunkclient_logger, "batch read failed, chunk_id={} r={} no async callback will be called",
                member->chunk_id, r);
      return r;
    }
    TLOG_WARN(chunkclient_logger, "batch read failed, chunk_id={} r={} i={} will async callback", member->chunk_id, r,
              i);
    // The batch still exists at this point: the refused member has not been counted, so no
    // completion can have reached the total and called back.
    batch->ret = r;
    // The refused member and those never submitted carry the refusal: a
    // caller reading the members' outcomes must not take them for reads
    // that succeeded.
    for (size_t k = i; k < members; ++k) batch->contexts[k]->ret = r;
    // Added: members that already completed have been counted.
    batch->failed_cnt += static_cast<uint32_t>(members - i);
    // With 5 members and a refusal at i = 2, failed_cnt grows by 3. If both accepted reads have
    // completed, 2 + 3 is 5 and the callback is made here; otherwise the last of them makes it
    // from its handler.
    if (BatchDone(batch, members)) CallBack(batch);
    return 0;
  }
  return 0;
}

// Runs once for each read that was accepted. During submission the count stays below the total
// while members remain, so the batch cannot end early.
void HandleBatchReadChunkResponse(AioReadChunkContext* ctx) {
  auto* batch = CountMember<AioBatchReadChunkContext>(ctx);
  if (ctx->ret != 0) {
    TLOG_WARN(chunkclient_logger, "batch read chunk failed, chunk_id={} offset={} length={} ret={}", ctx->chunk_id,
              ctx->offset, ctx->length, ctx->ret);
  }
  // Comes after the logging because the callback may free the batch, and perhaps ctx with it.
  if (BatchDone(batch, batch->contexts.size())) CallBack(batch);
}

// Unlike the batch read, this goes on after a refusal, so one chunk that cannot be deleted does
// not hold back the others. An error is returned only if every member was refused.
int32_t ChunkClient::AioBatchDeleteChunk(AioBatchDeleteChunkContext* batch) {
  if (batch == nullptr || batch->contexts.empty()) return -error::kErrorChunkClientWrongParameters;
  ChunkClientImpl& core = Core();
  const size_t members = batch->contexts.size();
  // Kept in a local variable, so it can still be read at the end, when the batch may already have
  // been freed by its callback.
  size_t submitted = 0;
  int last_refusal = 0;
  for (size_t i = 0; i < members; ++i) {
    AioDeleteChunkContext* member = batch->contexts[i];
    member->priv = batch;
    member->callback_complete = HandleBatchDeleteChunkResponse;
    const int r = core.AioDeleteChunk(member);
    if (r == 0) {
      ++submitted;
      continue;
    }
    last_refusal = r;
    // Refusals are counted one at a time, as later members are still to be tried; the batch read
    // adds all the remaining ones at once.
    ++batch->failed_cnt;
    batch->ret = r;
    member->ret = r;
    TLOG_WARN(chunkclient_logger, "delete chunk failed, chunk_id={}, ret={}, curr failed cnt={}", member->chunk_id, r,
              batch->failed_cnt);
    // Only the last member's refusal can bring the count to the total.
    if (submitted != 0 && BatchDone(batch, members)) {
      CallBack(batch);
      return 0;
    }
  }
  // With no member accepted, the code of the last refusal is returned; earlier codes remain in the
  // members' ret.
  return submitted == 0 ? last_refusal : 0;
}

// failed_cnt holds the refusals counted during submission as well as failed completions, so the
// logged number covers both.
void HandleBatchDeleteChunkResponse(AioDeleteChunkContext* ctx) {
  auto* batch = CountMember<AioBatchDeleteChunkContext>(ctx);
  if (ctx->ret != 0) {
    TLOG_WARN(chunkclient_logger, "batch delete chunk failed, chunk_id={}, ret={}, curr failed cnt={}", ctx->chunk_id,
              ctx->ret, batch->failed_cnt);
  }
  // Ends the batch when the last accepted delete completes after submission has dealt with the
  // rest.
  if (BatchDone(batch, batch->contexts.size())) CallBack(batch);
}

}  // namespace zelbo::tolm::store::cc
