// The control thread: management requests that need the stack cores'
// cooperation or take long are handed to it as tasks, so that no handler on
// the master core waits for the cores (it would wait for itself). The
// thread takes tasks from a ring of 128 slots ("ctl-thread-msg", at most
// 127 waiting), performs them and answers each task's request itself.
#pragma once

#include <cstddef>

#include "network/ustk/jsonrpc/jsonrpc.h"

namespace zelbo::tolm::network::ustk {

struct ustk_manager;

enum : int {
  CTL_TASK_ECHO = 0,         // {"head": "hello ustk"}
  CTL_TASK_CPU_USAGE = 1,    // [{"cpu[<id>]": whole percent}, ...] over cpu_mask
  CTL_TASK_DUMP_NEIGH = 2,   // the kernel neighbour and route tables
  CTL_TASK_SYNC_ARP = 3,     // refreshes the neighbours; answers nothing
  CTL_TASK_PCAP_CREATE = 4,  // a capture session from a pcap_create_req payload
  // Runs the ctl_task_fn in the payload's first bytes on the control
  // thread; it answers the request itself. For work that must run on the
  // cores (ctl_run_on_core).
  CTL_TASK_CALL = 5,
};

constexpr size_t kCtlTaskPayloadSize = 516;

struct ctl_task;
using ctl_task_fn = void (*)(ctl_task* task);

// 0; -1 when the ring cannot be made; the thread creation's error number.
int create_ctl_thread();
// Stops the thread (it finishes the task it performs) and joins it; tasks
// still queued are freed and their requests let go unanswered.
void kill_ctl_thread();

// A zero-filled task, or null when memory is short.
ctl_task* alloc_and_init_ctl_task(int type, ustk_jsonrpc_request* request);
void* ctl_task_payload(ctl_task* task);
ustk_jsonrpc_request* ctl_task_request(ctl_task* task);
void free_ctl_task(ctl_task* task);
// Queues the task and wakes the thread: 0, or -1 (the task stays the
// caller's).
int send_ctl_cmd(ctl_task* task);
// A CTL_TASK_CALL task running `fn`.
ctl_task* alloc_ctl_call(ustk_jsonrpc_request* request, ctl_task_fn fn);

// On the control thread only: runs fn(core, arg) on the thread of stack
// core `cpu` (its run loop's data-plane command) and waits for it. False
// when the core does not run, or did not take the command within
// `timeout_ms` (it is withdrawn then and never runs).
bool ctl_run_on_core(int cpu, void (*fn)(ustk_manager* core, void* arg), void* arg, int timeout_ms = 2000);

}  // namespace zelbo::tolm::network::ustk
