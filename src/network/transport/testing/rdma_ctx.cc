/*
 * Builds a transport context by hand, with the devices, workers, rings and receive descriptors
 * that RDMA code needs, and takes it apart again. The object owns the storage that the context
 * points into, so the context must not be used after it. OpenRc brings up a device slot, AddMr and
 * RegisterDescriptorMemory fill the region table, and TakeEvents collects what was queued for the
 * connection thread, which does not run here.
 */
#include "network/transport/testing/rdma_ctx.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/base/ring.h"
#include "network/transport/hook.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/qx_eventfd.h"

namespace zelbo::tolm::network::transport::test {

RdmaCtx::RdmaCtx(const RdmaCtxOptions& o) {
  // Aborts because a constructor cannot return an error, and nothing below works without hooks and
  // timer.
  if (qx_hooks_init(&ctx_) != 0 || lpt_timer_init(&ctx_) != 0) {
    std::abort();
  }
  ctx_.worker_num = static_cast<uint8_t>(o.workers);
  ctx_.domain_num = static_cast<uint8_t>(o.domains);
  ctx_.enabled_transports = 1u << kQxTransportRc;
  for (int d = 0; d < o.domains; ++d) {
    ctx_.domains[d].io_depth = 256;
    ctx_.domains[d].service_type = 2;
  }
  // Sized once, before its address goes into the context; growing the vector later would leave
  // ctx_.devices dangling.
  devices_.resize(o.devices.size());
  ctx_.devices = devices_.data();
  ctx_.device_num = static_cast<uint8_t>(o.devices.size());
  ctx_.dev_mode = ctx_.device_num == 1 ? 2 : ctx_.device_num == 2 ? 1 : 0;
  for (size_t i = 0; i < o.devices.size(); ++i) {
    devices_[i].index = static_cast<uint8_t>(i);
    devices_[i].name = static_cast<char*>(std::calloc(1, 64));
    std::snprintf(devices_[i].name, 64, "%s", o.devices[i].c_str());
    rc_.push_back(std::make_unique<qx_rdma_dev>());
  }
  ctx_.mrs = new qx_mr[ctx_.max_mr_num];
  ctx_.workers = new qx_worker[o.workers];
  for (int w = 0; w < o.workers; ++w) {
    ctx_.workers[w].id = static_cast<uint16_t>(w);
    for (int d = 0; d < o.domains; ++d) {
      // As large as the domain's whole descriptor pool, so the ring has room for as many entries
      // as the pool is made for.
      ctx_.workers[w].rx_event_ring[d] = qx_ring_create(qx_wr_total_num(&ctx_, d));
    }
  }
  for (int d = 0; d < o.domains; ++d) {
    ctx_.wr_pool[d] = qx_wr_pool_create(qx_wr_total_num(&ctx_, d), nullptr);
  }
  meta_.assign(size_t{o.descriptors} * ctx_.meta_block, 0);
  raw_.assign(size_t{o.descriptors} * ctx_.raw_len, 0);
  for (uint32_t i = 0; i < o.descriptors; ++i) {
    uint8_t* block = meta_.data() + size_t{i} * ctx_.meta_block;
    // The descriptor is built inside its own meta block, at rx_desc_off, so it needs no separate
    // delete and lives as long as meta_. With i = 2 it lies at 2 * meta_block + rx_desc_off.
    auto* wr = new (block + ctx_.rx_desc_off) qx_rdma_wr;
    wr->meta = block;
    wr->data = raw_.data() + size_t{i} * ctx_.raw_len;
    wr->kind = 0;
    descs_.push_back(wr);
    // All descriptors go to domain 0; the pools of other domains start empty.
    qx_ring_enqueue(ctx_.wr_pool[0]->ring, wr);
  }
  conn_.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  conn_.event_fd = qx_eventfd_init();
  conn_.event_ring = qx_ring_create(64);
  ctx_.conn = &conn_;
}

// Releases in order of dependence: memory regions before the devices they were registered with,
// devices before the slots, and the rings before the worker array that holds their pointers.
RdmaCtx::~RdmaCtx() {
  for (uint32_t i = 0; i < ctx_.max_mr_num; ++i) {
    rdma_dereg_mr(&ctx_, &ctx_.mrs[i], kQxTransportRc);
  }
  for (size_t i = 0; i < devices_.size(); ++i) {
    qx_rdma_clean_dev(&ctx_, rc_[i].get());
    auto* slot = static_cast<qx_rdma_slot*>(devices_[i].priv);
    if (slot != nullptr) {
      // The device belongs to rc_, so the slot's pointer is cleared before the slots are cleaned.
      slot->rc_dev = nullptr;
    }
  }
  qx_rdma_slots_clean(&ctx_);
  // Deletes the records still queued; freeing the ring first would lose the only pointers to them.
  TakeEvents();
  qx_ring_free(conn_.event_ring);
  qx_eventfd_close(conn_.event_fd);
  ::close(conn_.epoll_fd);
  for (int d = 0; d < ctx_.domain_num; ++d) {
    qx_wr_pool_destroy(ctx_.wr_pool[d]);
    for (int w = 0; w < ctx_.worker_num; ++w) {
      qx_ring_free(ctx_.workers[w].rx_event_ring[d]);
    }
  }
  delete[] ctx_.workers;
  delete[] ctx_.mrs;
  for (qx_device& d : devices_) {
    std::free(d.name);
  }
  lpt_timer_clean(&ctx_);
  qx_hooks_clean(&ctx_);
}

// `slot` indexes both the devices and their RC state and is not range-checked. The slot points to
// the device only if its start succeeded.
int RdmaCtx::OpenRc(int slot, uint32_t gid_idx) {
  qx_rdma_dev* dev = rc_[static_cast<size_t>(slot)].get();
  dev->dev_slot = &devices_[static_cast<size_t>(slot)];
  dev->ib_port = 1;
  dev->gid_idx = gid_idx;
  int ret = qx_rdma_init_dev(&ctx_, devices_[static_cast<size_t>(slot)].name, dev);
  if (ret == 0) {
    qx_rdma_slot_of(dev->dev_slot)->rc_dev = dev;
  }
  return ret;
}

qx_rdma_dev* RdmaCtx::rc(int slot) { return rc_[static_cast<size_t>(slot)].get(); }

// Takes the first entry whose address is 0 and returns its index, or -1 when the table is full. It
// only fills in the table; registering with the device is a separate step, as in
// RegisterDescriptorMemory.
int RdmaCtx::AddMr(void* addr, uint64_t len, uint16_t flags) {
  for (uint32_t i = 0; i < ctx_.max_mr_num; ++i) {
    qx_mr& mr = ctx_.mrs[i];
    if (mr.addr == 0) {
      mr.addr = reinterpret_cast<uint64_t>(addr);
      mr.len = len;
      mr.flags = flags;
      mr.id = static_cast<uint16_t>(i);
      return static_cast<int>(i);
    }
  }
  return -1;
}

uint32_t RdmaCtx::global_free(int domain) const { return qx_ring_count(ctx_.wr_pool[domain]->ring); }

// Reads the table entries right after adding them, so it needs two free ones. Devices should be
// open by then.
void RdmaCtx::RegisterDescriptorMemory() {
  int a = AddMr(meta_.data(), meta_.size(), kQxMrMetaRx);
  int b = AddMr(raw_.data(), raw_.size(), kQxMrRawRx);
  rdma_reg_mr(&ctx_, &ctx_.mrs[a], kQxTransportRc);
  rdma_reg_mr(&ctx_, &ctx_.mrs[b], kQxTransportRc);
}

void RdmaCtx::SetClock(uint64_t us) { ctx_.clock->now.store(us); }

std::vector<RdmaCtx::Event> RdmaCtx::TakeEvents() {
  std::vector<Event> out;
  void* rec = nullptr;
  while (qx_ring_dequeue(conn_.event_ring, &rec) == 0) {
    uint32_t kind = 0;
    // The record's first four bytes hold its kind, which is read before the type is known. The
    // kind then decides the cast, so that each record is deleted as the type it was made as.
    std::memcpy(&kind, rec, sizeof(kind));
    Event e;
    e.kind = kind;
    if (kind == 1) {
      auto* n = static_cast<qx_mr_notice*>(rec);
      e.mr = n->mr;
      e.transport = n->transport;
      e.first_seg = n->first_seg;
      e.seg_count = n->seg_count;
      delete n;
    } else {
      auto* ev = static_cast<qx_conn_event*>(rec);
      e.channel = ev->channel;
      delete ev;
    }
    out.push_back(e);
  }
  uint64_t v = 0;
  qx_eventfd_wait(conn_.event_fd, &v);
  return out;
}

ibv_qp* NewRcQp(ibv_context* device, ibv_pd* pd, ibv_cq* cq, const ibv_qp_cap& cap) {
  ibv_qp_init_attr_ex init{};
  init.qp_type = IBV_QPT_RC;
  // Tells the verbs library that the `pd` field of the extended attributes is set; without this
  // bit it would be ignored.
  init.comp_mask = IBV_QP_INIT_ATTR_PD;
  init.pd = pd;
  // One completion queue serves both directions, so it needs room for send and receive completions
  // together.
  init.send_cq = cq;
  init.recv_cq = cq;
  init.cap = cap;
  return qxv().create_qp_ex(device, &init);
}

}  // namespace zelbo::tolm::network::transport::test
