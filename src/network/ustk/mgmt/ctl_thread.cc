#include "network/ustk/mgmt/ctl_thread.h"

#include <pthread.h>
#include <rte_errno.h>
#include <rte_pause.h>
#include <rte_ring.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/mutex.h"
#include "network/ustk/base/log.h"
#include "network/ustk/capture/pkt_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/core.h"
#include "network/ustk/ip/neighbour.h"

namespace zelbo::tolm::network::ustk {

struct ctl_task {
  int type;
  alignas(8) unsigned char payload[kCtlTaskPayloadSize];
  ustk_jsonrpc_request* request;
};

namespace {

constexpr unsigned kCtlRingSize = 128;
constexpr uint8_t kDpCmdRunOnCore = 1;

rte_ring* g_ctl_ring = nullptr;
pthread_t g_ctl_tid;
// The thread's wake-up: the ring itself is lock-free, but a task queued
// between the thread's look at it and its wait must still wake it.
common::Mutex g_ctl_mutex;
common::CondVar g_ctl_cond;
bool g_ctl_stop GUARDED_BY(g_ctl_mutex) = false;

struct RunOnCore {
  void (*fn)(ustk_manager*, void*);
  void* arg;
  ustk_manager* core;
};

void DpcmdRunOnCore(void* arg) {
  auto* call = static_cast<RunOnCore*>(arg);
  call->fn(call->core, call->arg);
}

void AnswerEcho(ustk_jsonrpc_request* request) {
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  ustk_json_write_named_string(w, "head", "hello ustk");
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void AnswerCpuUsage(ustk_jsonrpc_request* request) {
  static uint32_t usage[kUstkMaxCores];
  memset(usage, 0, sizeof(usage));
  pal_get_cpu_usage(usage);
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  for (int cpu = 0; cpu < kUstkMaxCores; ++cpu) {
    if (!CPU_ISSET(cpu, &CONFIG.cpu_mask)) continue;
    char name[16];
    snprintf(name, sizeof(name), "cpu[%d]", cpu);
    ustk_json_write_object_begin(w);
    ustk_json_write_named_uint32(w, name, usage[cpu] / 100);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void WriteDotted(ustk_json_write_ctx* w, const char* name, uint32_t addr) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addr);
  ustk_json_write_named_string_fmt(w, name, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void AnswerDumpNeigh(ustk_jsonrpc_request* request) {
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  for (uint32_t b = 0; b < kNeighBuckets; ++b) {
    for (const neigh_arp_entry* e = neigh_arp_bucket(b); e != nullptr;
         e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
      ustk_json_write_object_begin(w);
      WriteDotted(w, "ip", e->ip);
      const uint8_t* m = e->haddr;
      ustk_json_write_named_string_fmt(w, "mac", "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
      ustk_json_write_object_end(w);
    }
  }
  for (uint32_t b = 0; b < kNeighBuckets; ++b) {
    int k = 0;
    for (const neigh_route_node* n = neigh_route_bucket(b); n != nullptr;
         n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE), ++k) {
      const route_entry& r = n->route;
      ustk_json_write_object_begin(w);
      ustk_json_write_named_string_fmt(w, "location", "table %d, entry location:%d", static_cast<int>(b), k);
      WriteDotted(w, "destination", r.daddr);
      WriteDotted(w, "getway", r.gwaddr);
      WriteDotted(w, "source", r.saddr);
      WriteDotted(w, "netmask", r.netmask);
      ustk_json_write_named_uint32(w, "prefix", static_cast<uint32_t>(r.prefix));
      const char* dev = "";
      for (int i = 0; i < CONFIG.eth_nums; ++i) {
        if (CONFIG.eths[i].ifindex == r.nif) {
          dev = CONFIG.eths[i].dev_name;
          break;
        }
      }
      ustk_json_write_named_string_fmt(w, "out_if", "%s<%d>", dev, r.nif);
      ustk_json_write_object_end(w);
    }
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void AnswerPcapCreate(ctl_task* task) {
  auto* req = reinterpret_cast<pcap_create_req*>(task->payload);
  const int32_t id = create_pcap_session(req->point, req->file, &req->filter, req->cpu, req->bpf_text);
  free(req->bpf_text);
  req->bpf_text = nullptr;
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(task->request);
  if (w == nullptr) {
    USTK_LOG(kUstkLogError, "failed to get json object\n");
    return;
  }
  ustk_json_write_int32(w, id);
  ustk_jsonrpc_end_result(task->request, w);
}

void HandleCtlRequest(ctl_task* task) {
  switch (task->type) {
    case CTL_TASK_ECHO:
      AnswerEcho(task->request);
      break;
    case CTL_TASK_CPU_USAGE:
      AnswerCpuUsage(task->request);
      break;
    case CTL_TASK_DUMP_NEIGH:
      AnswerDumpNeigh(task->request);
      break;
    case CTL_TASK_SYNC_ARP:
      sync_arp_neighbour();
      break;
    case CTL_TASK_PCAP_CREATE:
      AnswerPcapCreate(task);
      break;
    case CTL_TASK_CALL: {
      ctl_task_fn fn = nullptr;
      memcpy(&fn, task->payload, sizeof(fn));
      fn(task);
      break;
    }
    default:
      // Not a task of ours: no work and no answer; the request is let go so
      // that its connection does not wait for it for ever.
      if (task->request != nullptr) ustk_jsonrpc_request_drop(task->request);
      break;
  }
}

void* CtlRpcHandler(void*) {
  for (;;) {
    void* obj = nullptr;
    {
      common::MutexLock lock(g_ctl_mutex);
      if (!g_ctl_stop && rte_ring_empty(g_ctl_ring)) g_ctl_cond.wait(lock);
      if (g_ctl_stop) break;
      if (rte_ring_dequeue(g_ctl_ring, &obj) != 0) {
        USTK_LOG(kUstkLogError, "error dequeue ctl cmd\n");
        continue;
      }
    }
    auto* task = static_cast<ctl_task*>(obj);
    HandleCtlRequest(task);
    free_ctl_task(task);
  }
  USTK_LOG(kUstkLogNotice, "cleanup ctl rpc thread\n");
  return nullptr;
}

}  // namespace

int create_ctl_thread() {
  g_ctl_ring = rte_ring_create("ctl-thread-msg", kCtlRingSize, SOCKET_ID_ANY, 0);
  if (g_ctl_ring == nullptr) {
    USTK_LOG(kUstkLogError, "ctl msg ring creation failed\n");
    return -1;
  }
  sys_dpcmd_unregister(kDpCmdRunOnCore);
  sys_dpcmd_register(kDpCmdRunOnCore, DpcmdRunOnCore);
  {
    common::MutexLock lock(g_ctl_mutex);
    g_ctl_stop = false;
  }
  const int err = pthread_create(&g_ctl_tid, nullptr, CtlRpcHandler, nullptr);
  if (err != 0) {
    USTK_LOG(kUstkLogError, "thread creation failed, err: 0x%x\n", static_cast<unsigned>(err));
    sys_dpcmd_unregister(kDpCmdRunOnCore);
    rte_ring_free(g_ctl_ring);
    g_ctl_ring = nullptr;
    return err;
  }
  pthread_setname_np(g_ctl_tid, "ustk_ctl_thread");
  return 0;
}

void kill_ctl_thread() {
  if (g_ctl_ring == nullptr) return;
  {
    common::MutexLock lock(g_ctl_mutex);
    g_ctl_stop = true;
    g_ctl_cond.notify_one();
  }
  pthread_join(g_ctl_tid, nullptr);
  void* obj = nullptr;
  while (rte_ring_dequeue(g_ctl_ring, &obj) == 0) {
    auto* task = static_cast<ctl_task*>(obj);
    if (task->request != nullptr) ustk_jsonrpc_request_drop(task->request);
    if (task->type == CTL_TASK_PCAP_CREATE) free(reinterpret_cast<pcap_create_req*>(task->payload)->bpf_text);
    free_ctl_task(task);
  }
  rte_ring_free(g_ctl_ring);
  g_ctl_ring = nullptr;
  sys_dpcmd_unregister(kDpCmdRunOnCore);
}

ctl_task* alloc_and_init_ctl_task(int type, ustk_jsonrpc_request* request) {
  auto* task = static_cast<ctl_task*>(calloc(1, sizeof(ctl_task)));
  if (task == nullptr) return nullptr;
  task->type = type;
  task->request = request;
  return task;
}

ctl_task* alloc_ctl_call(ustk_jsonrpc_request* request, ctl_task_fn fn) {
  ctl_task* task = alloc_and_init_ctl_task(CTL_TASK_CALL, request);
  if (task != nullptr) memcpy(task->payload, &fn, sizeof(fn));
  return task;
}

void* ctl_task_payload(ctl_task* task) { return task->payload; }
ustk_jsonrpc_request* ctl_task_request(ctl_task* task) { return task->request; }
void free_ctl_task(ctl_task* task) { free(task); }

int send_ctl_cmd(ctl_task* task) {
  if (g_ctl_ring == nullptr) {
    USTK_LOG(kUstkLogWarning, "ctl msg ring not initalized\n");
    return -1;
  }
  if (task == nullptr) return -1;
  if (rte_ring_enqueue(g_ctl_ring, task) != 0) {
    USTK_LOG(kUstkLogWarning, "ctl msg ring dequeue error\n");
    return -1;
  }
  // Under the mutex: a task queued between the thread's check of the ring
  // and its wait still wakes it.
  common::MutexLock lock(g_ctl_mutex);
  g_ctl_cond.notify_one();
  return 0;
}

bool ctl_run_on_core(int cpu, void (*fn)(ustk_manager*, void*), void* arg, int timeout_ms) {
  if (cpu < 0 || cpu >= kUstkMaxCores) return false;
  ustk_manager* core = __atomic_load_n(&g_ustk[cpu], __ATOMIC_ACQUIRE);
  if (core == nullptr || __atomic_load_n(&core->ready, __ATOMIC_ACQUIRE) == 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The slot is free unless a command of the CPU usage task is still there.
  while (core->dp_cmd.load(std::memory_order_acquire) != kDpCmdIdle) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(100);
  }
  RunOnCore call{fn, arg, core};
  core->dp_cmd_arg = &call;
  core->dp_cmd.store(kDpCmdRunOnCore, std::memory_order_release);
  for (;;) {
    uint8_t v = core->dp_cmd.load(std::memory_order_acquire);
    if (v == kDpCmdIdle) return true;
    if (v == kDpCmdRunOnCore && std::chrono::steady_clock::now() > end) {
      // Not taken yet: withdrawn, so it never runs with `call` gone.
      if (core->dp_cmd.compare_exchange_strong(v, kDpCmdIdle, std::memory_order_acq_rel)) return false;
      continue;
    }
    usleep(50);
  }
}

}  // namespace zelbo::tolm::network::ustk
