// A software RDMA device behind the verbs table: the stand-in for an
// adapter where there is none (soft_rdma.h starts it in a process, as the
// server's qn_rdma_device setting asks) and the device of the RDMA tests:
// devices with
// GID tables and capability limits, protection domains, memory regions with
// keys and range and access checks, completion queues, RC queue pairs with
// the verbs state machine and attribute masks, XRC domains, numbered shared
// receive queues, XRC send and target queue pairs, SEND (with immediate),
// RDMA WRITE and READ, completions with the verbs status codes, and
// asynchronous events on a real descriptor. Faults are injected by the
// test: a queue pair to ERROR, failing reg_mr, modify_qp, post_send,
// open_xrcd, alloc_pd or query_port, a receive completion naming any queue
// pair, and any asynchronous event.
//
// Queue pairs of one process meet directly. Those of two processes meet
// over Unix stream sockets in a directory the test makes: ServeFabric puts
// one socket per local GID there, and each side serves its own memory and
// receive queues, each connection on a thread of its own. A request for
// another process goes on a lane to it (a thread and a socket; a queue
// pair's requests all take one lane, in order) and completes when its
// answer comes: post_send never waits for another process, and a transfer
// of any size up to the port's max_msg_sz (1 GiB) goes whole. A request
// unanswered within the fabric's time-out (a peer stopped or starved)
// completes with IBV_WC_RETRY_EXC_ERR, as one whose peer is gone does, and
// a peer that cannot write its answer drops the connection, so the sender
// fails that request at once. As RC does, a queue pair answers only the
// queue pair it is connected to (others get nothing: a request nothing
// takes in another process, its queue pair not connected yet, say, is sent
// again for the sender's retry window, RC's ACK time-out times its
// retries but at least 2 s, and then fails with retries exceeded), and a
// send queue
// holds max_send_wr requests, each slot freed when the completion of its
// request or of a later one is polled (post_send answers ENOMEM past
// that). A send that finds no receive completes with
// IBV_WC_RNR_RETRY_EXC_ERR unless the queue pair retries forever
// (rnr_retry 7), in which case it waits for a receive: in another process
// too, completing when that receive takes it (the receiving process tells
// the outcome back), and failing with IBV_WC_RETRY_EXC_ERR when the
// receiver goes to error or its process goes away.
//
// One at a time per process; it installs itself as the verbs back-end.
#pragma once

#include <infiniband/verbs.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/verbs_shim.h"

namespace zelbo::tolm::network::transport::softverbs {

using SoftGid = std::array<uint8_t, 16>;

// ::ffff:a.b.c.d for an IPv4 address in dotted form.
SoftGid SoftGidOfIpv4(const char* dotted);
// The socket's name, in a fabric's directory, of the process serving `gid`.
std::string SoftSocketName(const SoftGid& gid);

struct SoftDeviceParams {
  std::string name = "soft0";
  std::vector<SoftGid> gids;  // port 1's table
  uint16_t lid = 0;
  ibv_mtu active_mtu = IBV_MTU_4096;
  ibv_device_attr attr = DefaultAttr();

  static ibv_device_attr DefaultAttr();
};

class SoftVerbs {
 public:
  SoftVerbs();
  ~SoftVerbs();
  SoftVerbs(const SoftVerbs&) = delete;
  SoftVerbs& operator=(const SoftVerbs&) = delete;

  static SoftVerbs* current();
  static const qxv_table& Table();

  // A device in the list; its index.
  int AddDevice(const SoftDeviceParams& params);
  // Changes a GID of a device's port 1 (GID_CHANGE raises nothing by itself).
  void SetGid(int device, int index, const SoftGid& gid);
  // Serves this process's queue pairs to other processes through sockets
  // in `dir` (one per local GID): 0 or -errno.
  int ServeFabric(const std::string& dir);

  // Faults: after `skip` calls that work, calls fail with errno `err` (0
  // ends it) `times` times (-1: always).
  void FailRegMr(int err, int times = -1, int skip = 0);
  void FailModifyQp(int err, int times = -1);
  // post_send returns `err` (as the verbs do, not through errno).
  void FailPostSend(int err, int times = -1);
  void FailOpenXrcd(int err, int times = -1);
  void FailAllocPd(int err, int times = -1);
  void FailQueryPort(int err, int times = -1);
  // How long a request to another process may take before it completes
  // with IBV_WC_RETRY_EXC_ERR (10 s unless set), and a frame the peers of
  // this process's connections accepted after the call may stall.
  void SetFabricTimeoutMs(int ms);
  // Moves the queue pair to ERROR (flushing its work) and raises
  // IBV_EVENT_QP_FATAL for it.
  void ForceQpError(ibv_qp* qp);
  // The first receive posted to `srq` completes, empty, as if queue pair
  // `qpn` had delivered a send with immediate `imm_be` into it (what a
  // completion still queued when its queue pair went away looks like).
  // False when no receive is posted.
  bool CompleteSrqRecv(ibv_srq* srq, uint32_t qpn, uint32_t imm_be);
  // What other processes wrote or read in this process's memory through the
  // device so far is ordered before the caller's next accesses, as a real
  // adapter's finished transfer is for the host that learnt of it by a
  // message of its own: the fabric thread moves the bytes under the
  // device's lock, which this takes.
  void SeeRemoteAccesses() const;
  // Queues an asynchronous event on every open context of the device.
  void RaiseEvent(int device, ibv_event_type type, void* element = nullptr, int port = 1);
  // Events handed out and acknowledged, over all contexts.
  int events_acked() const;
  // The descriptor the last open_xrcd was given (-2: none named).
  int last_xrcd_fd() const;
  // Open objects, for leak checks.
  int open_contexts() const;
  int live_mrs() const;
  int live_qps() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbo::tolm::network::transport::softverbs
