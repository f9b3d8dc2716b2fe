// The server's front end to the network message library for the data door:
// starts the library for the process (options and installers handed in by
// the server), flow control and the chunk store client; attaches each I/O
// worker to its network sub-queue and polls it; starts and stops the
// data-door server.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kv/quarnode/scheduler/scheduler_cell.h"
#include "network/network.h"
#include "network/protocol/protocol_server.h"
#include "network/transport/select/data_transports.h"

namespace zelbo::tolm::kv::qn {

class Conf;
struct LiveSettings;
class SlotService;

// I/O worker index -> network sub-queue id of that worker's thread.
using WorkerSubQueueMap = absl::flat_hash_map<uint32_t, int32_t>;

// What configures the data door; the server fills it from its snapshot
// with MakeIoMessageOptions. A default-constructed IoMessage uses
// MakeIoMessageOptions(Conf::Defaults()): the configuration's defaults and
// no data-door address.
struct IoMessageOptions {
  // The library's options less the two that depend on the worker count and
  // on where the CPU text lives (see MakeInitNetOptions).
  network::InitNetOption net;
  // qn_cpu_set as the library's CPU list text, "[2,3,4]".
  std::string cpu_list = "[]";
  // qn_vantrel_client_num: library workers beyond the I/O workers.
  int32_t extra_io_workers = 0;
  // qn_use_rpc_chunk != 0: the chunk store client speaks RPC.
  bool use_rpc_chunk = false;
  // Where the data door listens: the snapshot's data_addr.
  std::string data_addr;
  // The transports to install and what they need (qn_data_network_type,
  // rdma_transport_mode, data_network_addr, qn_rdma_device,
  // qn_soft_rdma_dir, qn_kovu_conf_dir, qn_kovu_eal, qn_cpu_set).
  network::transport::DataTransportOptions transports;
  // The limits of the data door's connections (qn_data_*).
  network::ServerConnLimits conn_limits;
  // What Initialize installs, handed in by the server: the transports
  // `transports` names, and the chunk store's client as the workers' chunk
  // client once that client has started. Unset: nothing installed (a test's
  // fakes stay).
  std::function<common::Error(const network::transport::DataTransportOptions&, network::transport::DataTransports*)>
      install_transports;
  std::function<void()> install_chunk_client;
  // The I/O workers whose network statistics a transport fault logs, read
  // at each fault (the server clears it before the scheduler goes); none:
  // the fault logs no worker's statistics.
  std::shared_ptr<const scheduler::SchedulerCell> workers;
};

// The options from a snapshot. A CPU text that does not parse gives the
// transport no CPU (logged).
IoMessageOptions MakeIoMessageOptions(const Conf& conf);
// The data door's connection limits of a snapshot: qn_data_handshake_timeout_ms,
// qn_data_idle_timeout_ms, qn_data_max_conns_per_peer, qn_data_max_connections
// and qn_data_full_evict_idle_ms (a value below 1 turns its limit off).
network::ServerConnLimits DataDoorLimits(const Conf& conf);
network::ServerConnLimits DataDoorLimits(const LiveSettings& live);

class IoMessage {
 public:
  // Creates the data-door server (stopped) with the configuration's
  // defaults and no data-door address.
  IoMessage();
  explicit IoMessage(IoMessageOptions options);
  // Deletes the server, takes the region I/O dispatcher out of the
  // process's registry (a later server in this process registers its own,
  // which lookups would find only after this one), then clears the network
  // library for the process. After the workers have been joined: they look
  // the dispatcher up without a lock.
  ~IoMessage();
  IoMessage(const IoMessage&) = delete;
  IoMessage& operator=(const IoMessage&) = delete;

  // Main thread, before the workers start: the worker map, flow control,
  // the transport health handler, the transports the options name (a form
  // or device refused is logged at fatal level as "data door transports:
  // ...", -kErrorNetworkTypeNotSupported), the network library (a failure
  // is logged at fatal level as "global init network err=...") and the
  // chunk store client ("init chunk client err=..."). 0 or the failing
  // step's code.
  int Initialize(unsigned workers);
  // On the worker's own thread, before its other routines: attaches the
  // thread to its sub-queue and, only on success, records the worker in the
  // map and in flow control and installs flow control's peer gate (TCP
  // transports). 0 or the library's code.
  int InitThread(unsigned worker_index);
  // On the worker's thread, once per turn: polls the server's service on
  // the high-priority channel (twice the budget, when enabled) and then on
  // the normal one. The budget is qn_network_completion_num (32 when that is
  // 0 or less); while flow control holds the worker it is 0, unless the
  // worker shares its limits between its peers (flowcontrol.h: on a TCP
  // transport, with qn_fc_peer_share), when the peers below their shares
  // are still served. A newly published snapshot's connection limits are
  // handed to the transport here (a "config set" of them takes effect
  // within the snapshot refresh). Returns the completions handled.
  int Completion();
  // On the worker's thread as it ends: removes the receive gate InitThread
  // installed.
  static void ClearThread();
  // Main thread, after the slot service has opened: the data-door server
  // listens on the options' data_addr and the region I/O dispatcher is
  // registered over `slots` (null: it answers every request -13003). 0 or the server's code; an empty or wildcard
  // address is refused with -kErrorNetworkIpAddr (the door binds only the cluster-network address).
  int Start(SlotService* slots = nullptr);
  // Stops the data-door server; harmless when repeated. The dispatcher
  // stays registered: workers may still poll until they are joined.
  void Stop();

  // The region I/O dispatcher Start registered (a second Start keeps it);
  // null before.
  const network::Dispatcher* dispatcher() const { return dispatcher_; }

  // A copy of the worker -> sub-queue map.
  WorkerSubQueueMap ListWorkerSubQueue() const;

  bool high_priority() const { return high_priority_; }
  const IoMessageOptions& options() const { return options_; }

 private:
  const IoMessageOptions options_;
  std::unique_ptr<network::ProtocolServer> server_;
  network::Dispatcher* dispatcher_ = nullptr;  // the registry's
  uint32_t worker_count_ = 0;
  bool high_priority_ = false;
  bool peer_gate_ = false;  // the transport honours flow control's peer gate
};

// The process-wide worker -> sub-queue map. InitWorkerSubQueue empties it and
// sizes it for `worker_count` entries; AddWorkerSubQueue inserts or
// overwrites; ListWorkerSubQueue copies it. Any thread.
void InitWorkerSubQueue(unsigned worker_count);
void AddWorkerSubQueue(unsigned worker_index, int sub_queue_id);
WorkerSubQueueMap ListWorkerSubQueue();

// The library's options for `worker_count` I/O workers. The CPU list option
// points into options.cpu_list, which must outlive network::GlobalInit.
network::InitNetOption MakeInitNetOptions(const IoMessageOptions& options, unsigned worker_count);

}  // namespace zelbo::tolm::kv::qn
