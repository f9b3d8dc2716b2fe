// A transport context for the RDMA base's tests, without the core's start:
// workers with receive event rings, traffic domains with shared pools of
// receive descriptors, device slots named after software verbs devices,
// the region table, the hooks, a clock the test moves, and the connection
// state's event ring, whose records the test takes instead of the
// connection thread. One at a time per process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/rdma_internal.h"

namespace zelbo::tolm::network::transport::test {

struct RdmaCtxOptions {
  int workers = 1;
  int domains = 1;
  std::vector<std::string> devices = {"soft0"};  // one slot per name
  uint32_t descriptors = 0;                      // in domain 0's shared pool
};

class RdmaCtx {
 public:
  explicit RdmaCtx(const RdmaCtxOptions& options);
  ~RdmaCtx();
  RdmaCtx(const RdmaCtx&) = delete;
  RdmaCtx& operator=(const RdmaCtx&) = delete;

  qx_ctx* ctx() { return &ctx_; }
  qx_worker* worker(int i) { return &ctx_.workers[i]; }
  // Opens slot i's device as its RC device (port 1, the GID index given):
  // 0 or the code of qx_rdma_init_dev.
  int OpenRc(int slot, uint32_t gid_idx = 0);
  qx_rdma_dev* rc(int slot);
  // A region in the table: its id (flags kQxMr*).
  int AddMr(void* addr, uint64_t len, uint16_t flags);
  // The descriptors of the shared pool (their meta blocks and data buffers
  // are in the regions AddDescriptorRegions registered, or null).
  qx_rdma_wr* descriptor(uint32_t i) { return descs_[i]; }
  uint32_t descriptors() const { return static_cast<uint32_t>(descs_.size()); }
  uint32_t global_free(int domain = 0) const;
  // Registers the descriptors' meta and data memory with the RC devices.
  void RegisterDescriptorMemory();
  void SetClock(uint64_t us);
  // Records queued for the connection thread since the last call.
  struct Event {
    uint32_t kind = 0;
    qx_channel* channel = nullptr;
    qx_mr* mr = nullptr;
    uint8_t transport = 0;
    uint16_t first_seg = 0;
    uint8_t seg_count = 0;
  };
  std::vector<Event> TakeEvents();

 private:
  qx_ctx ctx_;
  std::vector<qx_device> devices_;
  std::vector<std::unique_ptr<qx_rdma_dev>> rc_;
  std::vector<qx_rdma_wr*> descs_;
  std::vector<uint8_t> meta_;
  std::vector<uint8_t> raw_;
  qx_conn_ctx conn_;
};

// An RC queue pair of the test's own on `pd` of `device`, both its queues
// completing into `cq` (in state RESET): nullptr when the device refuses it.
ibv_qp* NewRcQp(ibv_context* device, ibv_pd* pd, ibv_cq* cq, const ibv_qp_cap& cap);

}  // namespace zelbo::tolm::network::transport::test
