/*
 * Runs the process-wide and per-worker sides of the data door's networking. Configuration is first
 * flattened into an options value; Initialize then brings up the transports, the network library
 * and the chunk store client, in that order. Each worker thread afterwards attaches itself with
 * InitThread and calls Completion in turns, while Start opens the listening server and registers
 * the dispatcher. Flow control sits between the two: it sets the polling budget and, through the
 * receive gates, decides on single deliveries. The worker map and the network library belong to
 * the process, not to one IoMessage.
 */
#include "kv/quarnode/message/io_message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/affinity_list.h"
#include "common/error.h"
#include "common/mutex.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/memstore_budget.h"
#include "kv/quarnode/message/flowcontrol.h"
#include "kv/quarnode/message/io_dispatcher.h"
#include "kv/quarnode/perf_report/collection.h"
#include "network/net_types.h"
#include "network/transport/rdma_gate.h"
#include "network/transport/tcp_data_path.h"
#include "network/transport/transport.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// Both ids are narrowed to uint8_t when a thread attaches, so they have to stay below 256.
constexpr uint32_t kServiceChunkClient = 1;
constexpr uint32_t kServiceRegionIo = 2;
constexpr int kDefaultCompletionBudget = 32;
// The chunk store client's worker number for its own network start.
constexpr uint32_t kChunkClientWorkers = 12;

// The map and its lock live together so that each access goes through lock_: writers take it
// exclusively, the listing takes it shared.
struct WorkerSubqueue {
  mutable common::RwMutex lock_;
  WorkerSubQueueMap subqueues_ GUARDED_BY(lock_);
};

// Leaked: workers may still read it while static objects are destroyed.
WorkerSubqueue& Subqueues() {
  static WorkerSubqueue* s = new WorkerSubqueue;
  return *s;
}

std::string CpuListText(const std::string& cpu_set) {
  std::vector<int> cpus;
  try {
    // The assignment happens only if the parse returns, so a throw leaves cpus empty and the
    // result is "[]". CPUs 2, 3 and 4 give "[2,3,4]".
    cpus = common::affinity_list::ParseCPURangeString(cpu_set);
  } catch (const std::exception& e) {
    TLOG_WARN(slot_logger, "qn_cpu_set '{}' does not parse ({}): the transport gets no CPU", cpu_set, e.what());
  }
  return fmt::format("[{}]", fmt::join(cpus, ","));
}

void LogNetworkStats(scheduler::Scheduler* workers) {
  std::vector<std::string> stats;
  perf::CollectNetwork(workers, &stats);
  TLOG_INFO(slot_logger, "network threads stat: {}", stats);
}

}  // namespace

void InitWorkerSubQueue(unsigned worker_count) {
  WorkerSubqueue& w = Subqueues();
  common::MutexLock l(w.lock_);
  // Entries of an earlier server in this process would name threads that
  // are gone.
  w.subqueues_.clear();
  // Reserves room only; an index has no entry until its thread has attached successfully.
  w.subqueues_.reserve(worker_count);
}

void AddWorkerSubQueue(unsigned worker_index, int sub_queue_id) {
  WorkerSubqueue& w = Subqueues();
  common::MutexLock l(w.lock_);
  w.subqueues_[worker_index] = sub_queue_id;
}

WorkerSubQueueMap ListWorkerSubQueue() {
  WorkerSubqueue& w = Subqueues();
  common::ReaderMutexLock l(w.lock_);
  // The copy is complete before the lock is released, so the caller can walk it while workers are
  // still being added.
  return w.subqueues_;
}

// Leaves net.cpu_list and net.max_io_worker_num alone: the first would point into a string that
// moves along with the options, the second needs the worker count. MakeInitNetOptions fills both.
IoMessageOptions MakeIoMessageOptions(const Conf& c) {
  IoMessageOptions o;
  network::InitNetOption& opt = o.net;
  opt.data_network_addr = c.data_network_addr;
  opt.data_network_type = c.qn_data_network_type;
  opt.rdma_transport_mode = c.rdma_transport_mode;
  opt.enable_head_crc = c.enable_head_crc;
  opt.enable_data_crc = c.enable_data_crc;
  opt.data_crc_method = c.data_crc_method;
  opt.max_send_sge = static_cast<uint32_t>(c.max_send_sge);
  opt.max_rndv_sge = static_cast<uint32_t>(c.max_rndv_sge);
  opt.io_conn_timeout_s = static_cast<uint32_t>(c.io_conn_timeout_s);
  opt.enable_high_priority_channel = c.enable_high_priority_channel;
  opt.enable_tcp_cross_comm = c.enable_tcp_cross_comm;
  opt.xrc_mem = c.qn_xrc_mem;
  opt.rc_mem = c.qn_rc_mem;
  opt.tcp_full_conn = c.qn_tcp_full_conn;
  opt.tcp_mem = c.qn_tcp_mem;
  opt.init_dpdk = true;
  o.cpu_list = CpuListText(c.qn_cpu_set);

  // These two entries must come first: the high-priority loop below copies indexes 0 and 1.
  opt.domains.push_back({kServiceRegionIo, 0, static_cast<uint8_t>(c.enable_flow_control ? 1 : 0),
                         static_cast<uint32_t>(c.qn_fc_io_depth)});
  opt.domains.push_back({kServiceChunkClient, 0, 0, static_cast<uint32_t>(c.cc_fc_io_depth)});
  if (c.enable_high_priority_channel) {
    for (size_t i = 0; i < 2; ++i) {
      // A copy, not a reference, because the push_back below may reallocate the vector. The copy
      // gets half the depth, rounded down: 128 becomes 64, 5 becomes 2.
      network::DomainInfo high = opt.domains[i];
      high.priority = 1;
      high.io_depth /= 2;
      opt.domains.push_back(high);
    }
  }
  o.extra_io_workers = static_cast<int32_t>(c.qn_vantrel_client_num);
  o.use_rpc_chunk = c.qn_use_rpc_chunk != 0;
  o.data_addr = c.data_addr;
  network::transport::DataTransportOptions& t = o.transports;
  t.types = c.qn_data_network_type;
  t.rdma_mode = c.rdma_transport_mode;
  t.addresses = network::transport::SplitAddresses(c.data_network_addr);
  t.rdma_device = c.qn_rdma_device;
  t.soft_rdma_dir = c.qn_soft_rdma_dir;
  t.kovu_conf_dir = c.qn_kovu_conf_dir;
  t.kovu_eal = c.qn_kovu_eal;
  t.cpu_list = o.cpu_list;
  o.conn_limits = DataDoorLimits(c);
  return o;
}

// Goes through LiveSettings so that the limits in force at start and those handed over while
// polling come from the same conversion.
network::ServerConnLimits DataDoorLimits(const Conf& c) { return DataDoorLimits(LiveSettings(c)); }

network::ServerConnLimits DataDoorLimits(const LiveSettings& c) {
  auto at_least_0 = [](long v) { return v > 0 ? static_cast<uint64_t>(v) : uint64_t{0}; };
  // Clamps at both ends instead of letting the cast wrap: -5 becomes 0, which means no limit, and
  // 5000000000 becomes 4294967295.
  auto count = [](long v) { return v > 0 ? static_cast<uint32_t>(std::min<long>(v, UINT32_MAX)) : uint32_t{0}; };
  network::ServerConnLimits l;
  l.handshake_timeout_ms = at_least_0(c.qn_data_handshake_timeout_ms);
  l.idle_timeout_ms = at_least_0(c.qn_data_idle_timeout_ms);
  l.max_conns_per_peer = count(c.qn_data_max_conns_per_peer);
  l.max_connections = count(c.qn_data_max_connections);
  l.evict_idle_ms = at_least_0(c.qn_data_full_evict_idle_ms);
  return l;
}

network::InitNetOption MakeInitNetOptions(const IoMessageOptions& options, unsigned worker_count) {
  network::InitNetOption opt = options.net;
  // With 8 I/O workers and 2 extra ones the library is told 10.
  opt.max_io_worker_num = static_cast<int32_t>(worker_count) + options.extra_io_workers;
  opt.cpu_list = options.cpu_list.c_str();
  return opt;
}

IoMessage::IoMessage() : IoMessage(MakeIoMessageOptions(Conf::Defaults())) {}

// The options are const from here on, which keeps the CPU text that Initialize lends to the
// library in place for this object's lifetime.
IoMessage::IoMessage(IoMessageOptions options)
    : options_(std::move(options)), server_(std::make_unique<network::ProtocolServer>()) {}

IoMessage::~IoMessage() {
  server_.reset();
  // Nothing polls any more, and the server that received for it is gone.
  if (dispatcher_ != nullptr) network::DispatcherQueue::GetDispatcherQueue()->RemoveDispatch(dispatcher_);
  dispatcher_ = nullptr;
  // Undoes Initialize in reverse: the library was started on top of the installed transports, so
  // it is cleared before they are uninstalled.
  network::GlobalClear();
  network::transport::UninstallDataTransports();
}

// Stops at the first failing step and returns its code; what earlier steps set up stays until the
// destructor clears it.
int IoMessage::Initialize(unsigned workers) {
  worker_count_ = workers;
  InitWorkerSubQueue(workers);
  message::flowcontrol::GlobalInit(workers);
  network::RegisterExceptionHandler(
      [workers = options_.workers](int /*event*/) { LogNetworkStats(scheduler::Load(workers)); });

  network::InitNetOption opt = MakeInitNetOptions(options_, workers);
  high_priority_ = opt.enable_high_priority_channel;
  // Both TCP transports share the data path the gate sits in; the RDMA ones
  // hold it in their delivery.
  peer_gate_ = network::IsSupportTcp(opt.data_network_type) || network::IsSupportDpdk(opt.data_network_type) ||
               network::IsSupportRDMA(opt.data_network_type);
  network::transport::DataTransports installed;
  if (const common::Error err =
          options_.install_transports ? options_.install_transports(options_.transports, &installed) : common::Error();
      !err.ok()) {
    TLOG_FATAL(slot_logger, "data door transports: {} err={}", err.Message(), -error::kErrorNetworkTypeNotSupported);
    return -error::kErrorNetworkTypeNotSupported;
  }
  if (!installed.note.empty()) TLOG_WARN(slot_logger, "data door transports: {}", installed.note);
  // DPDK started for virtual devices is not started again by the transport.
  if (installed.dpdk_here) opt.init_dpdk = false;
  common::Error err = network::GlobalInit(opt);
  if (err.Code() != 0) {
    TLOG_FATAL(slot_logger, "global init network err={}", err);
    return err.Code();
  }
  // Every request's and reply's blocks come from the buffers' memory, lent
  // from its start on: faulted in now rather than one fresh page per call.
  const uint64_t prefault = ReadBufferPrefault();
  TLOG_INFO(slot_logger, "message buffers: {} of {} bytes asked faulted in at start (QUARNODE_BUFFER_PREFAULT_BYTES).",
            network::PrefaultBufferMemory(prefault), prefault);

  // The chunk store client reads its sections (the chunk masters among
  // them) from the server's own configuration file.
  store::cc::ChunkClientSetConfigFile(Conf::ConfigFilePath());
  // Like the configuration file above, this is chosen before GlobalInit so that the client starts
  // with it.
  if (options_.use_rpc_chunk) store::cc::ChunkClientSetUseBrpc();
  int32_t rc = store::cc::ChunkClient::GlobalInit(kChunkClientWorkers);
  if (rc != 0) {
    TLOG_FATAL(slot_logger, "init chunk client err={}", rc);
    return rc;
  }
  // Workers without -m get the chunk store's client from InitTls.
  if (options_.install_chunk_client) options_.install_chunk_client();
  return 0;
}

int IoMessage::InitThread(unsigned worker_index) {
  // The id is thread-local, which is why this has to run on the worker's own thread.
  const int sub = network::GetTlsSubQueueId();
  TLOG_INFO(slot_logger, "subqueue={}", sub);
  network::ThreadInitNetOption opt;
  opt.sub_queue = sub;
  opt.service_types = {static_cast<uint8_t>(kServiceChunkClient), static_cast<uint8_t>(kServiceRegionIo)};
  common::Error err = network::ThreadLocalInit(opt);
  if (err.Code() == 0) {
    AddWorkerSubQueue(worker_index, sub);
    message::flowcontrol::ThreadInit(worker_index);
    // The transports hold a peer at its share back while serving the
    // others (flowcontrol.h); what each holds counts for the worker.
    if (peer_gate_) {
      network::transport::TcpSetRecvGate(
          kServiceRegionIo,
          [](void* arg, uint64_t conn, uint32_t bytes, bool deliver, network::transport::TcpHeld held) {
            // held.worker covers this transport only, so the other one's bytes are added. If TCP
            // holds 3 MB and RDMA 1 MB, both gates report 4 MB for the worker, while held.channel
            // stays as the transport gave it.
            return message::flowcontrol::PeerGate(arg, conn, bytes, deliver, held.channel,
                                                  held.worker + network::transport::RdmaGateHeldBytes());
          },
          nullptr);
      network::transport::RdmaSetRecvGate(
          kServiceRegionIo,
          [](void* arg, uint64_t conn, uint32_t bytes, bool deliver, network::transport::TcpHeld held) {
            return message::flowcontrol::PeerGate(arg, conn, bytes, deliver, held.channel,
                                                  held.worker + network::transport::TcpGateHeldBytes());
          },
          nullptr);
    }
  }
  return err.Code();
}

// Being static, it can't consult peer_gate_, so it clears both gates whether or not this thread
// installed them.
void IoMessage::ClearThread() {
  network::transport::TcpSetRecvGate(0, nullptr, nullptr);
  network::transport::RdmaSetRecvGate(0, nullptr, nullptr);
}

int IoMessage::Completion() {
  const auto sub = static_cast<uint16_t>(network::GetTlsSubQueueId());
  const LiveSettings& live = LiveSettings::Get();
  // The snapshot this worker last handed the connection limits from.
  thread_local const LiveSettings* limits_of = nullptr;
  // Comparing addresses spots a new snapshot without comparing fields. The pointer starts null on
  // each thread, so a worker's first turn always hands the limits over.
  if (&live != limits_of) {
    limits_of = &live;
    network::SetServerConnLimits(DataDoorLimits(live));
  }
  int n = 0;
  // What the transport read and has not delivered counts against this
  // worker's limits.
  if (peer_gate_) {
    message::flowcontrol::SetThreadReceived(network::transport::TcpGateHeldBytes() +
                                            network::transport::RdmaGateHeldBytes());
  }
  // Comes after the held bytes are reported, so the decision counts them. On false n stays 0, yet
  // the polls below still run, with a budget of zero.
  if (message::flowcontrol::BeginPoll(message::flowcontrol::IsControl(), peer_gate_)) {
    n = static_cast<int32_t>(live.qn_network_completion_num);
    if (n <= 0) n = kDefaultCompletionBudget;
  }
  int count = 0;
  // Twice the budget, short of a wrap past the largest one: a negative
  // budget delivers nothing on the high-priority channel.
  const int high = n > INT32_MAX / 2 ? INT32_MAX : 2 * n;
  if (high_priority_) count += network::PollCompletion(sub, kServiceRegionIo, 1, high);
  count += network::PollCompletion(sub, kServiceRegionIo, 0, n);
  return count;
}

int IoMessage::Start(SlotService* slots) {
  const std::string& addr = options_.data_addr;
  if (addr.empty() || addr.rfind("0.0.0.0:", 0) == 0) {
    // Never listen on every interface: only on the cluster-network address.
    TLOG_FATAL(slot_logger, "start io server: '{}' is not a cluster-network address err={}", addr,
               -error::kErrorNetworkIpAddr);
    return -error::kErrorNetworkIpAddr;
  }
  network::IoServerOption opt;
  opt.send_call_back = &IoDispatcher::SendCallback;
  opt.server_worker_num = worker_count_;
  // In force before the first connection comes.
  network::SetServerConnLimits(options_.conn_limits);
  const int err = server_->Start(addr, opt);
  if (err != 0) {
    TLOG_FATAL(slot_logger, "start io server: {} err={}", addr, err);
    return err;
  }
  // A repeated Start keeps the dispatcher with the slot service of the first call; the new `slots`
  // argument is then ignored.
  if (dispatcher_ == nullptr) {
    dispatcher_ = new IoDispatcher(server_.get(), slots);
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(dispatcher_);
  }
  const network::ServerConnLimits& l = options_.conn_limits;
  TLOG_INFO(slot_logger,
            "start io server: ip_port= {} err={}; connections: handshake limit {} ms, idle limit {} ms, at most {} "
            "per peer, {} in all (0: no limit)",
            addr, err, l.handshake_timeout_ms, l.idle_timeout_ms, l.max_conns_per_peer, l.max_connections);
  return 0;
}

void IoMessage::Stop() { server_->Stop(); }

// The qualification is needed: the bare name would find this member and recurse without end.
WorkerSubQueueMap IoMessage::ListWorkerSubQueue() const { return qn::ListWorkerSubQueue(); }

}  // namespace zelbo::tolm::kv::qn
