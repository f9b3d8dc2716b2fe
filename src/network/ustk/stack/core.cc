/*
 * Starts and stops the stack for the process and for single cores. ustk_init loads the settings,
 * assigns queues and port ranges, sets up the devices and starts the control thread; it must
 * succeed before contexts can be made. ustk_create_context claims a layout entry for a core, then
 * USTKInitThread builds the core's manager and publishes it in g_ustk and g_pctx.
 * ustk_destroy_context undoes this through free_context. ctx_lock guards the claims, while
 * core_running and master_core are atomics that can also be read without it.
 */
#include "network/ustk/core.h"

#include <errno.h>
#include <rte_cycles.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/mutex.h"
#include "network/ustk/base/log.h"
#include "network/ustk/capture/pkt_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/cores.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/driver_guard.h"
#include "network/ustk/device/ustk_vtophys.h"
#include "network/ustk/ip/neighbour.h"
#include "network/ustk/jsonrpc/rpc.h"
#include "network/ustk/memory_mgt.h"
#include "network/ustk/mgmt/ctl_thread.h"
#include "network/ustk/tcp/flow.h"
#include "network/ustk/tcp/lport.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"

namespace zelbo::tolm::network::ustk {

// An entry is set as soon as the manager's memory exists, well before it is complete. The
// manager's ready field, stored last, marks the end of the set-up.
ustk_manager* g_ustk[kUstkMaxCores];
thread_context* g_pctx[kUstkMaxCores];
std::atomic<int> core_running[kUstkMaxCores];
std::atomic<int> master_core{-1};

namespace {

constexpr int kNameLen = 32;

common::SpinLock ctx_lock;
// Counts the layout entries handed out for the first time. It doesn't go down when a core is
// released; such entries are found again through layout_owner.
int ctx_count GUARDED_BY(ctx_lock) = 0;
// The core holding each layout entry, -1 when free again.
int layout_owner[kUstkMaxCores] GUARDED_BY(ctx_lock);
bool g_initialized = false;
sighandler_t app_signal_handler = nullptr;

// What the start-up did that a later failure undoes.
struct InitDone {
  bool rpc = false;
  bool layout = false;
  bool pcap = false;
  bool dp_cmd = false;
  bool module = false;
  bool ctl_thread = false;
};

// Builds names such as "tcp_flow_hash_3", cut to 31 characters. Callers use c_str() of the
// temporary, which lives until the end of the full statement, long enough for the create call it
// is passed to.
std::string CoreName(const char* format, int cpu) {
  char name[kNameLen];
  snprintf(name, sizeof(name), format, cpu);
  return name;
}

// A device name stands in `list` as a whole word: not as part of a longer
// name ("net_tap1" is not in "net_tap10").
bool ListNamesDevice(const char* list, const char* name) {
  const size_t len = strlen(name);
  // strstr finds an empty string in any list, so an empty name has to be refused first.
  if (len == 0) return false;
  // isalnum is undefined for negative values, hence the cast to unsigned char.
  auto name_char = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':'; };
  // A hit inside a longer name doesn't end the search. For "net_tap1" in "net_tap10,net_tap1", the
  // first hit is followed by '0' and rejected; the second stands between ',' and the end of the
  // string and matches.
  for (const char* p = strstr(list, name); p != nullptr; p = strstr(p + 1, name)) {
    const bool starts = p == list || !name_char(p[-1]);
    const bool ends = !name_char(p[len]);
    if (starts && ends) return true;
  }
  return false;
}

// In reverse order of the start-up.
void UndoInit(const InitDone& done) {
  if (done.ctl_thread) kill_ctl_thread();
  if (done.module) dpdk_unload_module();
  if (done.dp_cmd) sys_dpcmd_unregister(kDpCmdCpuUsage);
  if (done.pcap) fini_pcap();
  if (done.layout) ustk_free_layout();
  if (done.rpc) ustk_rpc_close();
}

// Inactive ports are also passed to setup_dpdk_device, marked as such. Without a dev_list, each
// port is active.
int SetupPorts(const ustk_init_params* params) {
  const uint16_t avail = rte_eth_dev_count_avail();
  for (uint16_t port = 0; port < avail; ++port) {
    // The loop takes port ids to run from 0 without gaps; an invalid id below the count ends the
    // start-up.
    if (!rte_eth_dev_is_valid_port(port)) {
      USTK_LOG(kUstkLogError, "port %d is unused before being probed.\n", port);
      return -1;
    }
    rte_eth_dev_info info{};
    // A port whose details can't be read is skipped, not treated as an error.
    if (rte_eth_dev_info_get(port, &info) != 0) continue;
    char name[RTE_ETH_NAME_MAX_LEN] = {};
    rte_eth_dev_get_name_by_port(port, name);
    const bool active = params->dev_list == nullptr || ListNamesDevice(params->dev_list, name);
    if (setup_dpdk_device(port, active, &info) != 0) {
      USTK_LOG(kUstkLogError, "Error occured while seting the port %d.\n", port);
      return -1;
    }
  }
  return 0;
}

// The next entry never taken; once all were, a released one, the core's
// own first.
int TakeLayoutEntry(int cpu) EXCLUSIVE_LOCKS_REQUIRED(ctx_lock) {
  // The settings may lower the core count below the layout's, never raise
  // it above.
  const int entries = std::min(CONFIG.num_cores, ustk_layout_count());
  if (ctx_count < entries) return ctx_count++;
  int k = -1;
  const nic_q_tcp_layout* layout = ustk_layout();
  for (int i = 0; i < entries; ++i) {
    if (layout_owner[i] >= 0) continue;
    // The first free entry is kept as a fallback, and the one this core held before replaces it.
    // If entries 1 and 3 are free and 3 was last core 5's, core 5 gets 3 and any other core gets
    // 1. This works because a release clears layout_owner but leaves the entry's cpu in place.
    if (k < 0 || layout[i].cpu == cpu) k = i;
    if (layout[i].cpu == cpu) break;
  }
  return k;
}

// The lowest running core other than `cpu`, or -1.
int NextMaster(int cpu) {
  for (int c = 0; c < kUstkMaxCores; ++c) {
    if (c != cpu && core_running[c].load() != 0) return c;
  }
  return -1;
}

// Gives up the core's claim: running flag, layout entry and the master role.
void ReleaseCore(int cpu) {
  common::MutexLock lock(ctx_lock);
  core_running[cpu].store(0);
  for (int i = 0; i < ustk_layout_count(); ++i) {
    if (layout_owner[i] == cpu) layout_owner[i] = -1;
  }
  int next = -1;
  const bool was_master = master_core.load() == cpu;
  if (was_master) {
    // With no other core running, the role goes to -1, and the next core created takes it in
    // ustk_create_context.
    next = NextMaster(cpu);
    master_core.store(next);
  }
  // Unlocked by hand so that the log call doesn't run while the spin lock is held.
  lock.unlock();
  if (was_master && next >= 0) USTK_LOG(kUstkLogNotice, "CPU %d is now the master thread.\n", next);
}

// Returns null when memory is out. The lists need TAILQ_INIT even in zeroed memory: an empty tail
// queue points its tail at its own head, and a null there would break the first insertion.
tcp_sender* NewSender(int ifidx, int socket) {
  auto* s = static_cast<tcp_sender*>(rte_zmalloc_socket("tcp_sender", sizeof(tcp_sender), 0, socket));
  if (s != nullptr) {
    s->ifidx = ifidx;
    TAILQ_INIT(&s->control_list);
    TAILQ_INIT(&s->send_list);
    TAILQ_INIT(&s->ack_list);
    TAILQ_INIT(&s->wnd_wait_list);
  }
  return s;
}

// Builds the core's manager into ctx->ustk; false after logging (the parts
// built so far stay for free_context).
bool InitializeUSTKManager(thread_context* ctx) {
  const int cpu = ctx->cpu;
  const int socket = static_cast<int>(rte_socket_id());
  const auto max = static_cast<uint32_t>(CONFIG.max_concurrency);
  // The zero fill matters beyond the start: free_context may get a manager that is only partly
  // built and recognizes unset parts by their null pointers.
  auto* ustk = static_cast<ustk_manager*>(rte_zmalloc_socket("ustk_manager", sizeof(ustk_manager), 64, socket));
  if (ustk == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate ustk_manager.\n");
    return false;
  }
  // Set before anything else can fail, because free_context finds the parts to release through
  // ctx->ustk and does nothing without it.
  ctx->ustk = ustk;
  __atomic_store_n(&g_ustk[cpu], ustk, __ATOMIC_RELEASE);
  ustk->tcp_flow_table =
      wytcp_flow_hash_create(CoreName("tcp_flow_hash_%d", cpu).c_str(), max, sizeof(flow_key), nullptr);
  if (ustk->tcp_flow_table == nullptr) {
    USTK_LOG(kUstkLogError, "Falied to allocate tcp flow table.\n");
    return false;
  }
  // Same size as the flow table, but keyed by listener_key and given a compare function of its
  // own.
  ustk->listeners =
      wytcp_flow_hash_create(CoreName("tcp_listener_%d", cpu).c_str(), max, sizeof(listener_key), wytcp_listerner_cmp);
  if (ustk->listeners == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate listener table.\n");
    return false;
  }
  ustk->thread_ctx = ctx;
  // Each of the three pools is sized for max objects, one per possible connection, with the byte
  // count computed in 64 bits.
  ustk->flow_pool =
      MPCreate(CoreName("flow_pool_%d", cpu).c_str(), sizeof(tcp_stream), uint64_t{sizeof(tcp_stream)} * max);
  if (ustk->flow_pool == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate tcp flow pool.\n");
    return false;
  }
  ustk->rv_pool =
      MPCreate(CoreName("rv_pool_%d", cpu).c_str(), sizeof(stream_recv_vars), uint64_t{sizeof(stream_recv_vars)} * max);
  if (ustk->rv_pool == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate tcp recv variable pool.\n");
    return false;
  }
  ustk->sv_pool =
      MPCreate(CoreName("sv_pool_%d", cpu).c_str(), sizeof(stream_send_vars), uint64_t{sizeof(stream_send_vars)} * max);
  if (ustk->sv_pool == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate tcp send variable pool.\n");
    return false;
  }
  if (InitializeTCPStreamManager(ustk) != 0) return false;
  ustk->smap = static_cast<stack_socket*>(rte_zmalloc_socket("smap", sizeof(stack_socket) * max, 0, socket));
  if (ustk->smap == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate memory for stream map.\n");
    return false;
  }
  // Links the entries in index order, so a new core hands out ids 0, 1, 2 and so on. An entry's id
  // must equal its index, since GetSocket and FreeSocket index smap by id.
  ustk->free_smap_tail = &ustk->free_smap;
  for (uint32_t i = 0; i < max; ++i) {
    stack_socket& s = ustk->smap[i];
    s.id = static_cast<int>(i);
    s.epoll_id = -1;
    *ustk->free_smap_tail = &s;
    ustk->free_smap_tail = &s.free_next;
  }
  ustk->epoll_max_id = 0;
  // The lowest id starts above any valid one and the highest at 0, so the range is empty until an
  // epoll instance exists.
  ustk->epoll_min_id = CONFIG.max_concurrency;
  ustk->epoll_map = static_cast<ustk_epoll**>(rte_zmalloc_socket("epoll_map", sizeof(ustk_epoll*) * max, 0, socket));
  if (ustk->epoll_map == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate memory for epoll map per core.\n");
    return false;
  }
  const int q = CONFIG.max_concurrency;
  // The chain below stops at the first queue that can't be created and keeps its message. Queues
  // made before it stay in the manager for free_context.
  const char* failed = nullptr;
  if ((ustk->connectq = CreateStreamQueue(kUstkConnectQueueSize)) == nullptr) {
    failed = "Failed to create connect queue.\n";
  } else if ((ustk->sendq = CreateStreamQueue(q)) == nullptr) {
    failed = "Failed to create send queue.\n";
  } else if ((ustk->ackq = CreateStreamQueue(q)) == nullptr) {
    failed = "Failed to create ack queue.\n";
  } else if ((ustk->closeq = CreateStreamQueue(q)) == nullptr ||
             (ustk->closeq_int = CreateInternalStreamQueue(q)) == nullptr) {
    failed = "Failed to create close queue.\n";
  } else if ((ustk->resetq = CreateStreamQueue(q)) == nullptr ||
             (ustk->resetq_int = CreateInternalStreamQueue(q)) == nullptr) {
    failed = "Failed to create reset queue.\n";
  } else if ((ustk->destroyq = CreateStreamQueue(q)) == nullptr) {
    failed = "Failed to create destroy queue.\n";
  }
  if (failed != nullptr) {
    USTK_LOG(kUstkLogError, "%s", failed);
    return false;
  }
  // Slot 0 is the sender tied to no device, with index -1; device i uses slot i + 1. Two devices
  // thus fill slots 0 to 2 and leave sender_cnt at 3.
  ustk->senders[0] = NewSender(-1, socket);
  if (ustk->senders[0] == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to create global sender structure.\n");
    return false;
  }
  ustk->sender_cnt = 1;
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    ustk->senders[i + 1] = NewSender(i, socket);
    if (ustk->senders[i + 1] == nullptr) {
      USTK_LOG(kUstkLogError, "Failed to create per-nic sender structure.\n");
      return false;
    }
    // Raised after each success, so that free_context, which loops up to sender_cnt, frees just
    // the slots that were filled.
    ustk->sender_cnt = i + 2;
  }
  ustk->rto_store = InitRTOHashstore();
  if (ustk->rto_store == nullptr) return false;
  return ephemeral_port_init(ustk) == 0;
}

// Tears the core's records down; nothing without a manager.
void free_context(thread_context* ctx) {
  if (ctx == nullptr || ctx->ustk == nullptr) return;
  ustk_manager* ustk = ctx->ustk;
  const int cpu = ctx->cpu;
  USTK_LOG(kUstkLogNotice, "CPU %d: destroy ustk context\n", cpu);
  if (ustk->smap != nullptr) {
    // ustk_close wants a ustk_context, and only the thread context is at hand here, so a temporary
    // handle with the same core, queues and port range stands in for the calls below.
    ustk_context handle{cpu, ctx->queues, 0, ctx->queue_cnt, ctx->port_min, ctx->port_max};
    for (int i = 0; i < CONFIG.max_concurrency; ++i) {
      const stack_socket& s = ustk->smap[i];
      if (s.type == USTK_SOCK_LISTENER || s.type == USTK_SOCK_EPOLL) {
        // Their records (a listener's accept queue, an epoll's queues and
        // descriptors) are freed only by the close.
        ustk_close(&handle, s.id);
        continue;
      }
      // Listeners and epoll instances were closed above without a message; a stream still open at
      // this point is logged with its state first.
      if (s.type != USTK_SOCK_STREAM) continue;
      const auto* stream = static_cast<const tcp_stream*>(s.object);
      USTK_LOG(kUstkLogError, "Closing remaining socket %d (%s)\n", s.id,
               stream != nullptr ? TCPStateToString(stream) : "TCP_ST_CLOSED");
      ustk_close(&handle, s.id);
    }
  }
  // ephemeral_ports is null when the set-up failed before its last step, and the leak check is
  // skipped in that case.
  if (ustk->flow_cnt > 0 || (ustk->ephemeral_ports != nullptr && is_stream_leak(ustk))) DestroyResidueFlows(ustk);
  // The core sends nothing more: the send queues of its streams go now.
  tcp_free_all_session_resource(ustk);
  // Has to follow the closes above, since from here on GetUSTKManager refuses the core with EPERM.
  ctx->flags.fetch_or(USTK_CTX_TORN_DOWN);
  USTK_LOG(kUstkLogNotice, "USTK thread %d joined.\n", cpu);
  pal_rcu_unregister(cpu);
  ReleaseCore(cpu);

  DestroyStreamQueue(ustk->connectq);
  DestroyStreamQueue(ustk->sendq);
  DestroyStreamQueue(ustk->ackq);
  DestroyStreamQueue(ustk->closeq);
  DestroyInternalStreamQueue(ustk->closeq_int);
  DestroyStreamQueue(ustk->resetq);
  DestroyInternalStreamQueue(ustk->resetq_int);
  DestroyStreamQueue(ustk->destroyq);
  for (int i = 0; i < ustk->sender_cnt; ++i) rte_free(ustk->senders[i]);
  DestroyRTOHashstore(ustk->rto_store);
  MPDestroy(ustk->rv_pool);
  MPDestroy(ustk->sv_pool);
  MPDestroy(ustk->flow_pool);
  ephemeral_port_fini(ustk);
  // The I/O handle exists only if init_handle got far enough to set the private context; a manager
  // that failed earlier has no io_module at all.
  if (ustk->io_module != nullptr && ustk->io_module->release_handle != nullptr && ctx->io_private_context != nullptr) {
    ustk->io_module->release_handle(ctx);
  }
  wytcp_flow_hash_destroy(ustk->tcp_flow_table);
  wytcp_flow_hash_destroy(ustk->listeners);
  rte_free(ustk->smap);
  rte_free(ustk->epoll_map);
  // The global pointer is cleared before the memory is freed, so that a later lookup finds null
  // and not a stale address.
  __atomic_store_n(&g_ustk[cpu], nullptr, __ATOMIC_RELEASE);
  rte_free(ustk);
  // Makes another call with the same context return at the first check.
  ctx->ustk = nullptr;
  USTK_LOG(kUstkLogNotice, "USTK thread %d destroyed.\n", cpu);
}

// Steps from the thread context on; null after logging, with what was
// built released and the core's claim given up.
ustk_context* USTKInitThread(ustk_context* handle) {
  const int cpu = handle->cpu;
  auto* ctx = static_cast<thread_context*>(
      rte_zmalloc_socket("thread_context", sizeof(thread_context), 64, static_cast<int>(rte_socket_id())));
  if (ctx == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate ustk context.\n");
  } else {
    ctx->cpu = cpu;
    ctx->queues = handle->queues;
    ctx->queue_cnt = handle->queue_cnt;
    ctx->port_min = handle->port_min;
    ctx->port_max = handle->port_max;
    ctx->thread = pthread_self();
    bool ok = InitializeUSTKManager(ctx);
    if (!ok) {
      USTK_LOG(kUstkLogError, "Failed to initialize ustk manager.\n");
    } else {
      ustk_manager* ustk = ctx->ustk;
      ustk->io_module = current_iomodule_func;
      // Comes after the manager is built because the module is given ctx, through which it can
      // reach the manager. A negative result is the only failure.
      if (ustk->io_module->init_handle(ctx) < 0) {
        USTK_LOG(kUstkLogError, "Failed to initialize dpdk handle.\n");
        ok = false;
      }
    }
    if (ok) {
      ustk_manager* ustk = ctx->ustk;
      __atomic_store_n(&g_pctx[cpu], ctx, __ATOMIC_RELEASE);
      USTK_LOG(kUstkLogNotice, "CPU %d: initialization finished.\n", cpu);
      ustk->dp_cmd.store(kDpCmdIdle);
      ustk->busy = 0;
      ustk->busy_cycles = 0;
      ustk->idle_cycles = 0;
      // The first sample starts now, not at the counter's origin.
      ustk->last_tsc = rte_get_tsc_cycles();
      // Stored last and with release order, so a thread that reads 1 with acquire order also sees
      // the fields written before it.
      __atomic_store_n(&ustk->ready, 1, __ATOMIC_RELEASE);
      pal_rcu_register(cpu);
      return handle;
    }
    // Does nothing when the manager itself could not be allocated; the context's own memory is
    // freed separately in either case.
    free_context(ctx);
    rte_free(ctx);
  }
  __atomic_store_n(&g_ustk[cpu], nullptr, __ATOMIC_RELEASE);
  // Needed for failures where free_context had no manager, and so released no claim, or where
  // there was no context at all.
  ReleaseCore(cpu);
  USTK_LOG(kUstkLogNotice, "USTK thread %d finished.\n", cpu);
  USTK_LOG(kUstkLogError, "error init ustk thread\n");
  free(handle);
  return nullptr;
}

// The bounds are tested before CPU_ISSET reads the mask. Negative numbers are not caught here;
// both callers reject them first.
bool InMask(int cpu) { return cpu <= kUstkMaxCpuId && cpu < kUstkMaxCores && CPU_ISSET(cpu, &CONFIG.cpu_mask); }

}  // namespace

// Needs the configuration loaded, since the remote-access setting is read from it. That setting is
// applied before listening starts, so it holds from the first connection, and the state moves to
// start-up only once the socket listens.
int ustk_rpc_initialize(const char* addr) {
  if (addr == nullptr) {
    USTK_LOG(kUstkLogError, "RPC: listen addr is NULL\n");
    return -EINVAL;
  }
  if (!ustk_rpc_verify_methods()) {
    USTK_LOG(kUstkLogError, "RPC: g_rpcs_correct is false\n");
    return -EINVAL;
  }
  USTK_LOG(kUstkLogNotice, "RPC: Listening on socket: %s\n", addr);
  ustk_rpc_set_allow_remote(CONFIG.rpc_allow_remote != 0);
  const int rc = ustk_rpc_listen(addr);
  if (rc != 0) {
    USTK_LOG(kUstkLogError, "Unable to start RPC service at %s\n", addr);
    return rc;
  }
  ustk_rpc_set_state(USTK_RPC_STARTUP);
  return 0;
}

// Returns 0, or -1 with the recorded steps undone. g_initialized is a plain bool, so starting and
// stopping the stack belongs to one thread at a time.
int ustk_init(const ustk_init_params* params) {
  if (g_initialized) {
    USTK_LOG(kUstkLogError, "ustk is initialized already.\n");
    return -1;
  }
  if (params == nullptr) return -1;
  // DPDK must be initialized and have at least one device by now; nothing in this function probes
  // for one.
  if (rte_eth_dev_count_avail() == 0) {
    USTK_LOG(kUstkLogError, "You cntnot run ustk without bind net devivce.\n");
    return -1;
  }
  const int cores = ustk_get_system_core_count();
  if (cores > kUstkMaxCores) {
    USTK_LOG(kUstkLogError,
             "You cannot run ustk with more than %d cores due to your static ustk configuration. Please disable the "
             "last %d cores in your system.\n",
             kUstkMaxCores, cores - kUstkMaxCores);
    return -1;
  }
  {
    // Needed for a restart as well: after ustk_destroy the arrays may still hold values from the
    // previous run.
    common::MutexLock lock(ctx_lock);
    for (int i = 0; i < kUstkMaxCores; ++i) {
      g_ustk[i] = nullptr;
      g_pctx[i] = nullptr;
      core_running[i].store(0);
      layout_owner[i] = -1;
    }
    ctx_count = 0;
  }
  master_core.store(-1);

  InitDone done;
  int rc = -1;
  // Runs once. Each break leaves rc at -1 and leads to the one clean-up place below, so a new step
  // needs a break on failure and, if it must be undone, a flag in InitDone.
  do {
    if (LoadConfiguration(params) != 0) {
      USTK_LOG(kUstkLogError, "Error occured while loading configuration.\n");
      break;
    }
    // Zero-copy sends from memory outside the DMA allocator need its
    // translations before any core sends; the maps stay for the process.
    if (wytcp_mem_map_init() != 0 || wytcp_vtophys_init() != 0) {
      USTK_LOG(kUstkLogError, "Failed to set up the address translation.\n");
      break;
    }
    if (ustk_rpc_initialize(CONFIG.rpc_addr) < 0) {
      USTK_LOG(kUstkLogError, "Error start rpc server.\n");
      break;
    }
    done.rpc = true;
    if (ustk_hwq_and_tcp_port_assign() != 0) {
      USTK_LOG(kUstkLogError, "Error occured while assigning hw q and tcp port range for each cpu.\n");
      break;
    }
    done.layout = true;
    if (SetupPorts(params) != 0) break;
    CONFIG.tx_zero_copy = params->tx_zero_copy;
    pal_rcu_init();
    init_neighbour();
    if (SetRoutingTable() != 0) {
      USTK_LOG(kUstkLogError, "Error occured while loading routing table.\n");
      break;
    }
    SetARPTable();
    if (init_pcap() < 0) {
      USTK_LOG(kUstkLogError, "Failed to init ustk pcap\n");
      break;
    }
    done.pcap = true;
    // A failed registration isn't fatal: the stack starts without the CPU usage command, and the
    // unset flag keeps UndoInit from unregistering it.
    if (sys_dpcmd_register(kDpCmdCpuUsage, dpcmd_cpu_usage) < 0) {
      USTK_LOG(kUstkLogError, "Register sys dpcmd get cpu usage failed\n");
    } else {
      done.dp_cmd = true;
    }
    if (current_iomodule_func->load_module() < 0) {
      USTK_LOG(kUstkLogError, "Failed to load io module.\n");
      break;
    }
    done.module = true;
    // Last of the steps, so the control thread starts when the rest of the set-up is in place; for
    // the same reason UndoInit stops it first.
    if (create_ctl_thread() < 0) {
      USTK_LOG(kUstkLogError, "Failed to create ustk ctl thread\n");
      break;
    }
    done.ctl_thread = true;
    rc = 0;
  } while (false);
  if (rc != 0) {
    UndoInit(done);
    // Also reached when LoadConfiguration itself failed, so it has to cope with settings loaded
    // only in part.
    UnloadConfiguration();
    return -1;
  }
  g_initialized = true;
  return 0;
}

// Makes the context for a core on the calling thread. Null means a core outside the mask, one that
// already has a context, no free layout entry, or a failed set-up; the handle is freed in each of
// these cases.
ustk_context* ustk_create_context(int cpu) {
  if (cpu < 0) {
    USTK_LOG(kUstkLogError, "invalid cpu:%d\n", cpu);
    return nullptr;
  }
  if (!g_initialized || !InMask(cpu)) {
    USTK_LOG(kUstkLogError,
             "Failed initialize new ustk context. Requested cpu id %d not int core mask %d configured to use.\n", cpu,
             CONFIG.num_cores);
    return nullptr;
  }
  auto* handle = static_cast<ustk_context*>(calloc(1, sizeof(ustk_context)));
  if (handle == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate memory for ustk_context.\n");
    return nullptr;
  }
  // One lock hold covers the running check, the choice of entry and the claim, so two threads
  // can't get the same core or the same entry.
  common::MutexLock lock(ctx_lock);
  const bool running = core_running[cpu].load() != 0;
  const int k = running ? -1 : TakeLayoutEntry(cpu);
  nic_q_tcp_layout* layout = ustk_layout();
  if (k >= 0) {
    // Writes the new holder into the entry, which lets TakeLayoutEntry give it back to this core
    // after a release.
    layout[k].cpu = static_cast<uint16_t>(cpu);
    layout_owner[k] = cpu;
    core_running[cpu].store(1);
  }
  lock.unlock();
  if (k < 0) {
    if (running) {
      USTK_LOG(kUstkLogError, "Failed initialize new ustk context. CPU %d has one already.\n", cpu);
    } else {
      USTK_LOG(kUstkLogError, "Failed initialize new ustk context. All %d contexts configured exist.\n",
               CONFIG.num_cores);
    }
    free(handle);
    return nullptr;
  }
  // Read after the unlock: the entry now belongs to this core, and TakeLayoutEntry passes over
  // entries that have an owner.
  const nic_q_tcp_layout& entry = layout[k];
  handle->cpu = cpu;
  handle->queues = entry.queues;
  handle->queue_cnt = entry.queue_cnt;
  handle->port_min = entry.port_min;
  handle->port_max = entry.port_max;
  USTK_LOG(kUstkLogNotice,
           "Creating ustk thread context on cpu %d; total q cnt:%d, first q:%d,  common difference:%d, last q:%d, tcp "
           "port range %u-%u\n",
           cpu, entry.queue_cnt, entry.queue_cnt > 0 ? entry.queues[0] : -1, CONFIG.num_cores,
           entry.queue_cnt > 0 ? entry.queues[entry.queue_cnt - 1] : -1, entry.port_min, entry.port_max);
  int none = -1;
  // Succeeds only while there is no master, that is, while the value is -1. Of several cores
  // starting together, exactly one gets the role; a failed exchange just leaves the current
  // master's number in none.
  if (master_core.compare_exchange_strong(none, cpu)) {
    USTK_LOG(kUstkLogNotice, "CPU %d is now the master thread.\n", cpu);
  }
  return USTKInitThread(handle);
}

// Frees the handle as well, so mctx must not be used afterwards. A handle whose core is outside
// the mask is logged and left alone.
void ustk_destroy_context(ustk_context* mctx) {
  if (mctx == nullptr) return;
  const int cpu = mctx->cpu;
  if (cpu < 0 || !InMask(cpu)) {
    USTK_LOG(kUstkLogError, "invalid cpu:%d\n", cpu);
    return;
  }
  thread_context* ctx = g_pctx[cpu];
  free_context(ctx);
  rte_free(ctx);
  __atomic_store_n(&g_pctx[cpu], nullptr, __ATOMIC_RELEASE);
  free(mctx);
}

void ustk_destroy() {
  // Stopped ahead of everything else, so that the control thread doesn't work on state taken down
  // below.
  kill_ctl_thread();
  const unsigned main_lcore = rte_get_main_lcore();
  for (int cpu = 0; cpu < kUstkMaxCores; ++cpu) {
    if (!CPU_ISSET(cpu, &CONFIG.cpu_mask) || core_running[cpu].load() == 0) continue;
    // The wait covers running cores that are EAL lcores, other than the main one.
    if (static_cast<unsigned>(cpu) == main_lcore || !rte_lcore_has_role(static_cast<unsigned>(cpu), ROLE_RTE)) continue;
    ustk_thread_wait(cpu);
  }
  ustk_rpc_close();
  // No port receives into the pools any more; they stay until the process ends.
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (UstkPortActive(CONFIG.eths[i])) StopDriverPort(static_cast<uint16_t>(CONFIG.eths[i].ifindex));
  }
  sys_dpcmd_unregister(kDpCmdCpuUsage);
  fini_pcap();
  UnloadConfiguration();
  // Lets ustk_init be called again.
  g_initialized = false;
  master_core.store(-1);
  USTK_LOG(kUstkLogNotice, "All USTK threads are joined.\n");
}

int ustk_getconf(ustk_conf* conf) {
  if (conf == nullptr) return -1;
  conf->num_cores = CONFIG.num_cores;
  conf->max_concurrency = CONFIG.max_concurrency;
  conf->max_num_buffers = CONFIG.max_num_buffers;
  conf->rcvbuf_size = CONFIG.rcvbuf_size;
  conf->sndbuf_size = CONFIG.sndbuf_size;
  conf->tcp_timewait = CONFIG.tcp_timewait;
  conf->tcp_timeout = CONFIG.tcp_timeout;
  return 0;
}

int ustk_setconf(const ustk_conf* conf) {
  if (conf == nullptr) return -1;
  // Zero and negative values mean "leave as it is". A conf that is all zero except for sndbuf_size
  // = 65536 changes that one setting; no setting can be put to 0 this way.
  auto take = [](int value, int* field) {
    if (value > 0) *field = value;
  };
  take(conf->num_cores, &CONFIG.num_cores);
  take(conf->max_concurrency, &CONFIG.max_concurrency);
  take(conf->max_num_buffers, &CONFIG.max_num_buffers);
  take(conf->rcvbuf_size, &CONFIG.rcvbuf_size);
  take(conf->sndbuf_size, &CONFIG.sndbuf_size);
  take(conf->tcp_timewait, &CONFIG.tcp_timewait);
  take(conf->tcp_timeout, &CONFIG.tcp_timeout);
  USTK_LOG(kUstkLogNotice, "Configuration updated by ustk_setconf().\n");
  return 0;
}

// SIGINT is only remembered, not installed: the handler is kept for ustk_app_signal_handler, and
// the first call returns null as the previous one. Other signals go straight to signal(), whose
// SIG_ERR is passed on after a message.
sighandler_t ustk_register_signal(int sig, sighandler_t handler) {
  if (sig == SIGINT) {
    sighandler_t previous = app_signal_handler;
    app_signal_handler = handler;
    return previous;
  }
  sighandler_t previous = signal(sig, handler);
  if (previous == SIG_ERR) perror("signal");
  return previous;
}

sighandler_t ustk_app_signal_handler() { return app_signal_handler; }

// Pins the calling thread. With 8 processors online, 0 to 7 are accepted, while 8 and -1 give
// EINVAL.
int ustk_core_affinitize(int cpu) {
  if (cpu < 0 || cpu >= sysconf(_SC_NPROCESSORS_ONLN)) {
    errno = EINVAL;
    return -1;
  }
  rte_cpuset_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return rte_thread_set_affinity(&set);
}

}  // namespace zelbo::tolm::network::ustk
