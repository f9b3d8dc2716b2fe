// The per-core run loop: receive and process, TCP timers, epoll events,
// the application's requests, TCP output, transmit, the master core's
// housekeeping, the pending data-plane command and the RCU quiescent point.
#include <rte_cycles.h>
#include <sys/time.h>

#include "network/ustk/config.h"
#include "network/ustk/core.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/ip/arp.h"
#include "network/ustk/ip/eth_in.h"
#include "network/ustk/ip/neighbour.h"
#include "network/ustk/jsonrpc/rpc.h"
#include "network/ustk/tcp/lport.h"
#include "network/ustk/tcp/tcp_engine.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr uint32_t kRpcPollMs = 500;

// The manager of the loop this thread runs, for the data-plane commands.
thread_local ustk_manager* t_core_ustk = nullptr;
// Only the master core reads and writes it.
uint32_t last_rpc_poll_ts = 0;

// Milliseconds cut to 32 bits, so the value wraps after about 49.7 days. Compare two loop times by
// unsigned subtraction only: from 4294967000 to 100 the difference is still 396.
uint32_t WallClockMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000);
}

// Null selects the wall clock. Relaxed order is enough because only the pointer itself is passed
// between threads.
std::atomic<ustk_loop_clock_fn> loop_clock{nullptr};

uint32_t LoopTimeMs() {
  const ustk_loop_clock_fn clock = loop_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : WallClockMs();
}

// Calls fn with the port's index in CONFIG.eths, its ifindex and the queue id, for each active
// port combined with each queue of the context. The index and the ifindex are separate numbers;
// the packet path takes the first, the io module the second.
template <typename Fn>
void ForEachActivePair(const ustk_context* mctx, Fn fn) {
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (!UstkPortActive(CONFIG.eths[i])) continue;
    for (uint16_t k = 0; k < mctx->queue_cnt; ++k) fn(i, CONFIG.eths[i].ifindex, static_cast<int>(mctx->queues[k]));
  }
}

}  // namespace

void ustk_set_loop_clock(ustk_loop_clock_fn clock) { loop_clock.store(clock, std::memory_order_relaxed); }

// Closes the idle span that began at last_tsc and opens a busy one. A call while already busy
// changes nothing, so the loop can call it for each packet.
void ustk_busy_begin(ustk_manager* ustk, uint64_t now) {
  if (ustk->busy) return;
  ustk->busy = 1;
  ustk->idle_cycles += now - ustk->last_tsc;
  ustk->last_tsc = now;
}

void ustk_busy_end(ustk_manager* ustk, uint64_t now) {
  if (!ustk->busy) return;
  ustk->busy = 0;
  ustk->busy_cycles += now - ustk->last_tsc;
  ustk->last_tsc = now;
}

// Returns the busy share in hundredths of a percent and starts a new sample. The span still open
// counts towards the current state: with last_tsc 1000, busy from 2000 and a sample at 3000, idle
// is 1000 and busy 1000, giving 5000. The busy flag stays as it is, so a running busy span
// continues into the next sample.
uint32_t ustk_cpu_usage_sample(ustk_manager* ustk, uint64_t now) {
  const uint64_t open = now - ustk->last_tsc;
  const uint64_t total = ustk->busy_cycles + ustk->idle_cycles + open;
  uint32_t usage = 0;
  if (total != 0) {
    const uint64_t busy = ustk->busy_cycles + (ustk->busy ? open : 0);
    usage = static_cast<uint32_t>(busy * 10000 / total);
  }
  ustk->busy_cycles = 0;
  ustk->idle_cycles = 0;
  ustk->last_tsc = now;
  return usage;
}

// Has to run on the core's own thread, since it reads that thread's manager; a thread that never
// entered the loop reports 0.
void dpcmd_cpu_usage(void* arg) {
  auto* out = static_cast<uint32_t*>(arg);
  *out = t_core_ustk != nullptr ? ustk_cpu_usage_sample(t_core_ustk, rte_get_tsc_cycles()) : 0;
}

// Runs at most cycle_num iterations for the context's core and returns 1 while streams remain. A 0
// means either no streams or a context without a usable core, manager or thread context.
int wytcp_run_stack(ustk_context* mctx) {
  if (mctx == nullptr || mctx->cpu < 0 || mctx->cpu >= kUstkMaxCores) return 0;
  const int cpu = mctx->cpu;
  ustk_manager* ustk = g_ustk[cpu];
  thread_context* ctx = g_pctx[cpu];
  if (ustk == nullptr || ctx == nullptr) return 0;
  t_core_ustk = ustk;
  const tcp_engine_ops* tcp = current_tcp_engine;
  const io_module_ops* io = ustk->io_module;
  const int thresh = CONFIG.max_concurrency;
  uint32_t arp_ts = 0;
  for (int cycle = 0; cycle < CONFIG.cycle_num; ++cycle) {
    ++ustk->loop_cnt;
    const uint32_t cur_ts = LoopTimeMs();
    ustk->cur_ts = cur_ts;

    ForEachActivePair(mctx, [&](int entry, int port, int queue) {
      const int n = io->recv_pkts(ctx, port, queue);
      ++ustk->rx_poll_cnt;
      for (int k = 0; k < n; ++k) {
        // Busy time starts at the first received packet, so an iteration that receives nothing
        // adds its timer and output work to the idle time.
        ustk_busy_begin(ustk, rte_get_tsc_cycles());
        rte_mbuf* pkt = io->get_rx_buf(ctx, port, k, queue);
        if (pkt != nullptr) ProcessPacket(ustk, entry, cur_ts, pkt);
      }
    });

    ++ustk->process_cnt;
    if (ustk->flow_cnt != 0) {
      tcp->check_rtm_timeout(ustk, cur_ts, thresh);
      tcp->check_timewait_expire(ustk, cur_ts, thresh);
      if (CONFIG.tcp_timeout > 0 && cur_ts != arp_ts) tcp->check_connection_timeout(ustk, cur_ts, thresh);
    }
    tcp->flush_epoll_events(ustk, cur_ts);
    if (ustk->flow_cnt != 0) {
      tcp->handle_application_calls(ustk, cur_ts);
      ustk->wakeup_flag = 0;
    }
    for (int i = 0; i < ustk->sender_cnt; ++i) {
      tcp_sender* sender = ustk->senders[i];
      if (sender->control_list_cnt != 0) tcp->write_control_list(ustk, sender, cur_ts, thresh);
      if (sender->ack_list_cnt != 0) tcp->write_ack_list(ustk, sender, cur_ts, thresh);
      if (sender->send_list_cnt != 0) tcp->write_data_list(ustk, sender, cur_ts, thresh);
    }
    // Ends the span before transmission, which therefore counts as idle.
    ustk_busy_end(ustk, rte_get_tsc_cycles());

    ForEachActivePair(mctx, [&](int, int port, int queue) { io->send_pkts(ctx, port, queue); });
    tcp->free_session_resource(ustk);

    // Acquire: the master's chores (the ARP and management timers' state)
    // pass with the role from a core that gave it up.
    const bool master = master_core.load(std::memory_order_acquire) == cpu;
    // Many iterations can share one millisecond; comparing with the last time handled keeps the
    // ARP timer to one run for each loop time.
    if (master && cur_ts != arp_ts) {
      ARPTimer(ustk, cur_ts);
      arp_ts = cur_ts;
    }
    if (master && cur_ts - last_rpc_poll_ts > kRpcPollMs) {
      last_rpc_poll_ts = cur_ts;
      ustk_rpc_server_poll();
    }

    // Taken before it runs: a control thread that gave up waiting may
    // withdraw a command only while no core has taken it.
    uint8_t cmd = ustk->dp_cmd.load(std::memory_order_acquire);
    // The exchange fails if the command was withdrawn or replaced after the load, and then nothing
    // runs. On success cmd still holds the command's number while dp_cmd holds kDpCmdTaken, which
    // is why cmd is passed on.
    if (cmd != kDpCmdIdle && cmd != kDpCmdTaken &&
        ustk->dp_cmd.compare_exchange_strong(cmd, kDpCmdTaken, std::memory_order_acq_rel)) {
      ustk_busy_begin(ustk, rte_get_tsc_cycles());
      pal_dpcmd_process(ustk, cmd, ustk->dp_cmd_arg);
      ustk_busy_end(ustk, rte_get_tsc_cycles());
    }

    // Reported last, after the iteration's packets and command have been dealt with, because a
    // grace period may end once the core has passed this point.
    if (g_worker_rcu_lock.active[cpu].load(std::memory_order_relaxed) != 0) pal_rcu_quiescent(cpu);
  }
  return ustk->flow_cnt != 0 ? 1 : 0;
}

}  // namespace zelbo::tolm::network::ustk
