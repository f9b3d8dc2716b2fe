// The RDMA transports' shared base: device lookup by address, opening and
// checking devices, completion queues, memory registration (whole or in
// on-demand 4 GiB segments), scatter lists, notices to the connection
// thread, asynchronous device events and the health metrics.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/base/ring.h"
#include "network/transport/health.h"
#include "network/transport/load_balancer.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/rdma_rc_transport.h"
#include "network/transport/rndv.h"

namespace zelbo::tolm::network::transport {

namespace {

// Default root of the RDMA device tree in sysfs. The lookups below build their paths from the
// current root, so pointing it at another directory redirects device discovery as a whole.
constexpr const char* kSysfsDefault = "/sys/class/infiniband";
std::atomic<const char*> g_sysfs_root{kSysfsDefault};

uint64_t ElapsedUs(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count());
}

// The first line of a file without its last character; false when the
// file cannot be read.
bool ReadFirstLine(const char* path, char* out, size_t size) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    return false;
  }
  bool ok = std::fgets(out, static_cast<int>(size), f) != nullptr;
  std::fclose(f);
  if (!ok) {
    return false;
  }
  size_t n = std::strlen(out);
  if (n > 0) {
    out[n - 1] = '\0';
  }
  return true;
}

// Gives null for a slot that was not allocated yet as well as for a device that was not opened on
// this transport. A transport other than RC is taken as XRC, so callers filter the transport
// first.
qx_rdma_dev* SlotDev(qx_device* d, int transport) {
  auto* slot = static_cast<qx_rdma_slot*>(d->priv);
  if (slot == nullptr) {
    return nullptr;
  }
  return transport == kQxTransportRc ? slot->rc_dev : slot->xrc_dev;
}

// A device without a slot reads as flag word 0, which the callers take as no fatal error and no
// completion queue error.
uint32_t SlotFlags(const qx_device* d) {
  auto* slot = static_cast<const qx_rdma_slot*>(d->priv);
  return slot != nullptr ? slot->flags.load(std::memory_order_acquire) : 0;
}

}  // namespace

// Null restores the default root. The pointer itself is stored, not a copy of the text, so the
// string must stay alive for as long as lookups may use it.
void qx_rdma_set_sysfs_root(const char* root) { g_sysfs_root.store(root != nullptr ? root : kSysfsDefault); }
const char* qx_rdma_sysfs_root() { return g_sysfs_root.load(); }

// Limits log lines while a channel is not connected. The test uses the value before the decrement,
// so a budget of 2 lets two lines through and blocks the third. The budget is refilled when event
// 5 takes the channel to Connected. A null channel has no budget and passes.
bool qx_rdma_ch_log_pass(qx_channel* channel) {
  if (channel == nullptr || channel->state.load(std::memory_order_relaxed) == kQxChStateConnected) {
    return true;
  }
  auto* ch = static_cast<qx_rdma_channel*>(channel);
  return ch->log_budget.fetch_sub(1, std::memory_order_relaxed) > 0;
}

// Thins out repeated failure logs. It passes when the running count is a power of two, because n &
// (n - 1) is then 0: failures 1, 2, 4 and 8 are logged, while 3 (3 & 2 = 2) and 5 (5 & 4 = 4) are
// not. The count comes back through nth even when the line is suppressed, and starts again at 0 on
// connecting.
bool qx_rdma_ch_failed_send_log_pass(qx_channel* channel, uint32_t* nth) {
  if (channel == nullptr) {
    *nth = 1;
    return true;
  }
  *nth = static_cast<qx_rdma_channel*>(channel)->failed_sends.fetch_add(1, std::memory_order_relaxed) + 1;
  return (*nth & (*nth - 1)) == 0;
}

// Splits a receive completion into header and payload lengths. The immediate arrives in network
// byte order and carries both the message tag and the header length. The tag replaces the low four
// bits of kind and the high four bits are kept. kind and imm are already overwritten when the
// function returns false, so a rejected request must not be read as its former self.
bool qx_rdma_decode_recv(const qx_ctx* ctx, qx_rdma_wr* wr, int opcode, uint32_t byte_len, uint32_t imm_be) {
  uint32_t imm = ntohl(imm_be);
  wr->imm = imm;
  wr->kind = static_cast<uint8_t>((wr->kind & 0xf0u) | qx_rdma_imm_tag(imm));
  // With an RDMA write the data went straight to its target memory and the receive buffer holds
  // nothing, so both lengths are zero whatever byte_len says.
  if (opcode == IBV_WC_RECV_RDMA_WITH_IMM) {
    wr->hdr_len = 0;
    wr->length = 0;
    return true;
  }
  uint32_t slot = qx_rdma_hdr_slot(ctx);
  if (byte_len < slot && qx_rdma_imm_tag(imm) == kQxWrAts) {
    // A rendezvous acknowledgement is a 16-byte record in the header slot.
    wr->hdr_len = static_cast<uint16_t>(byte_len);
    wr->length = 0;
    return true;
  }
  // A message shorter than the header slot that is not an acknowledgement cannot be split, and the
  // subtraction below would wrap around.
  if (byte_len < slot) {
    return false;
  }
  // The header fills a slot of fixed size, of which the immediate says how much is in use; payload
  // starts after the whole slot. With a 128-byte slot, 1128 received bytes and a header length of
  // 40, hdr_len is 40 and length is 1000.
  wr->hdr_len = static_cast<uint16_t>(qx_rdma_imm_hdr_len(imm));
  wr->length = byte_len - slot;
  return true;
}

// ---- Finding the device of an address ----

int count_sysfs_entries(const char* path) {
  // A directory that cannot be opened gives -1, which makes the counting loops of the callers run
  // zero times, so they need no separate error path.
  DIR* dir = ::opendir(path);
  if (dir == nullptr) {
    return -1;
  }
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      ++n;
    }
  }
  ::closedir(dir);
  return n;
}

// Reads one GID from its sysfs text form into 16 raw bytes. inet_pton accepts no trailing newline,
// which is why the last character of the line has to be gone before the call.
int get_gid(const char* dev_name, int port, int index, uint8_t* gid_out) {
  char path[1024];
  std::snprintf(path, sizeof(path), "%s/%s/%s/%d/%s/%d", qx_rdma_sysfs_root(), dev_name, "ports", port, "gids", index);
  char line[1024];
  if (!ReadFirstLine(path, line, sizeof(line))) {
    return -1;
  }
  return inet_pton(AF_INET6, line, gid_out) == 1 ? 0 : -1;
}

// Finds the port and GID index whose GID matches ip_addr and whose type is RoCE v2. ip_addr must
// have 16 readable bytes: an IPv4 address sits in the first four with twelve zero bytes after it,
// an IPv6 address fills them. The outputs are written only on a match.
int get_gid_idx_by_ip_addr(const char* dev_name, uint32_t* port_out, uint32_t* gid_idx_out, const uint8_t* ip_addr) {
  char path[1024];
  std::snprintf(path, sizeof(path), "%s/%s/%s", qx_rdma_sysfs_root(), dev_name, "ports");
  int ports = count_sysfs_entries(path);
  // Ports are numbered from 1 while GID indexes start at 0, hence the different loop bounds.
  for (int p = 1; p <= ports; ++p) {
    std::snprintf(path, sizeof(path), "%s/%s/%s/%d/%s", qx_rdma_sysfs_root(), dev_name, "ports", p, "gids");
    int gids = count_sysfs_entries(path);
    for (int i = 0; i < gids; ++i) {
      uint8_t gid[16];
      // Entries that cannot be read or parsed are skipped, so a gap in the table does not end the
      // search.
      if (get_gid(dev_name, p, i, gid) != 0) {
        continue;
      }
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      uint8_t cmp[16] = {};
      // An IPv4 address appears in the GID table in its IPv4-mapped form, with ten zero bytes, two
      // 0xff bytes and then the address. Moving bytes 12 to 15 to the front of a zeroed buffer
      // gives the layout ip_addr uses, so one 16-byte compare serves both families.
      if (std::memcmp(gid, kMapped, sizeof(kMapped)) == 0) {
        std::memcpy(cmp, gid + 12, 4);
      } else {
        std::memcpy(cmp, gid, sizeof(cmp));
      }
      if (std::memcmp(cmp, ip_addr, sizeof(cmp)) != 0) {
        continue;
      }
      char type_path[1024];
      std::snprintf(type_path, sizeof(type_path), "%s/%s/%s/%d/%s/%d", qx_rdma_sysfs_root(), dev_name, "ports", p,
                    "gid_attrs/types", i);
      char type[1024];
      // The same address can be listed more than once with different RoCE versions. Only the v2
      // entry is accepted, so an address match alone does not stop the loop.
      if (!ReadFirstLine(type_path, type, sizeof(type)) || std::strcmp(type, "RoCE v2") != 0) {
        continue;
      }
      *port_out = static_cast<uint32_t>(p);
      *gid_idx_out = static_cast<uint32_t>(i);
      return 0;
    }
  }
  return -1;
}

// Tries the devices in list order and takes the first that owns the address. Port, index and name
// come back together, and on failure the name buffer is left as it was.
int get_ib_device_by_ip_addr(char* name_out, uint32_t* port_out, uint32_t* gid_idx_out, const uint8_t* ip_addr) {
  int num = 0;
  ibv_device** list = qxv().get_device_list(&num);
  if (list == nullptr) {
    QX_LOG(kQxLogError, "Failed to get IB devices list, errno.\n");
    return -1;
  }
  int ret = -1;
  for (int i = 0; i < num && list[i] != nullptr; ++i) {
    const char* name = qxv().get_device_name(list[i]);
    if (name != nullptr && get_gid_idx_by_ip_addr(name, port_out, gid_idx_out, ip_addr) == 0) {
      // The name belongs to the device list, so it is copied out before the list is freed. At most
      // 63 bytes are copied and no terminator is written; name_out must have room for them.
      std::memcpy(name_out, name, strnlen(name, 63));
      ret = 0;
      break;
    }
  }
  qxv().free_device_list(list);
  return ret;
}

// ---- Device slots ----

qx_rdma_slot* qx_rdma_slot_of(qx_device* dev) {
  if (dev->priv == nullptr) {
    dev->priv = new (std::nothrow) qx_rdma_slot;
  }
  return static_cast<qx_rdma_slot*>(dev->priv);
}

// A slot goes away only once neither transport has a device in it. Whichever transport is cleaned
// up first leaves the slot to the other.
void qx_rdma_slots_clean(qx_ctx* ctx) {
  for (int i = 0; i < ctx->device_num; ++i) {
    auto* slot = static_cast<qx_rdma_slot*>(ctx->devices[i].priv);
    if (slot != nullptr && slot->rc_dev == nullptr && slot->xrc_dev == nullptr) {
      delete slot;
      ctx->devices[i].priv = nullptr;
    }
  }
}

// ---- Opening devices ----

namespace {

// The epoll side only knows the qx_async_fd. The cast back to the device relies on async being the
// first member of qx_rdma_dev.
void OnAsyncEvent(qx_ctx* ctx, qx_async_fd* self) {
  auto* dev = reinterpret_cast<qx_rdma_dev*>(self);
  qx_proc_async_event(ctx, dev->ib_ctx);
}

// Opens the device with exactly this name. Not found and failed to open are logged apart, but the
// caller sees null for both.
ibv_context* OpenByName(const char* dev_name) {
  int num = 0;
  ibv_device** list = qxv().get_device_list(&num);
  if (list == nullptr) {
    NetLogRedirect("open_ibv_ctx", __FILE__, __LINE__, kQxLogError, "Failed to get IB devices list, errno %d.\n",
                   errno);
    return nullptr;
  }
  ibv_device* found = nullptr;
  for (int i = 0; i < num && list[i] != nullptr; ++i) {
    const char* name = qxv().get_device_name(list[i]);
    if (name != nullptr && std::strcmp(name, dev_name) == 0) {
      found = list[i];
      break;
    }
  }
  ibv_context* c = nullptr;
  if (found == nullptr) {
    NetLogRedirect("open_ibv_ctx", __FILE__, __LINE__, kQxLogError, "IB device %s not found\n", dev_name);
  } else if ((c = qxv().open_device(found)) == nullptr) {
    NetLogRedirect("open_ibv_ctx", __FILE__, __LINE__, kQxLogError, "Couldn't get context for %s, errno %d.\n",
                   dev_name, errno);
  }
  // The entries of the list must stay valid until the chosen device is open, so the list is
  // released only here, on the success path and the failure paths alike.
  qxv().free_device_list(list);
  return c;
}

}  // namespace

// Opens the device and fills in what channels need from it: MTU, protection domain, LID and GID.
// The caller must have set ib_port and gid_idx first, as qx_rdma_open_dev does through the address
// lookup. From the protection domain on, a failing step runs qx_rdma_clean_dev, so the caller has
// nothing to undo after an error.
int qx_rdma_init_dev(qx_ctx* ctx, const char* dev_name, qx_rdma_dev* dev) {
  dev->async.handle = &OnAsyncEvent;
  dev->ib_ctx = OpenByName(dev_name);
  if (dev->ib_ctx == nullptr) {
    QX_LOG(kQxLogError, "Failed to open ibv device, ib_devname %s.\n", dev_name);
    return kQxErrOpenDev;
  }
  ibv_port_attr port{};
  if (qxv().query_port(dev->ib_ctx, static_cast<uint8_t>(dev->ib_port), &port) != 0) {
    NetLogRedirect("set_dev_mtu", __FILE__, __LINE__, kQxLogWarn,
                   "ibv_query_port(devname %s ib_port %d) failed: %s, errno %d.\n", dev_name,
                   static_cast<int>(dev->ib_port), std::strerror(errno), errno);
    // A failed query here is tolerated with a 1024-byte MTU. The second query of the same port
    // below is strict, because the LID has no usable fallback.
    dev->active_mtu = IBV_MTU_1024;
  } else {
    NetLogRedirect("set_dev_mtu", __FILE__, __LINE__, kQxLogInfo,
                   "ibv_query_port(devname %s ib_port %d) ok: max_mtu %d, active_mtu %d.\n", dev_name,
                   static_cast<int>(dev->ib_port), static_cast<int>(port.max_mtu), static_cast<int>(port.active_mtu));
    dev->active_mtu = port.active_mtu;
  }
  dev->pd = qxv().alloc_pd(dev->ib_ctx);
  if (dev->pd == nullptr) {
    QX_LOG(kQxLogError, "Failed to allocate PD, errno %d.\n", errno);
    qx_rdma_clean_dev(ctx, dev);
    return kQxErrAllocPd;
  }
  int ret = qxv().query_port(dev->ib_ctx, static_cast<uint8_t>(dev->ib_port), &port);
  if (ret != 0) {
    QX_LOG(kQxLogError, "Failed to query ibv port %d, device name %s, ret %d, errno %d.\n",
           static_cast<int>(dev->ib_port), dev_name, ret, errno);
    qx_rdma_clean_dev(ctx, dev);
    return kQxErrReadyDev;
  }
  dev->lid = port.lid;
  ibv_gid gid{};
  ret = qxv().query_gid(dev->ib_ctx, static_cast<uint8_t>(dev->ib_port), static_cast<int>(dev->gid_idx), &gid);
  if (ret != 0) {
    QX_LOG(kQxLogError, "Failed to query ibv port %d, gid %d, device name %s ret %d, errno %d.\n",
           static_cast<int>(dev->ib_port), static_cast<int>(dev->gid_idx), dev_name, ret, errno);
    qx_rdma_clean_dev(ctx, dev);
    return kQxErrReadyDev;
  }
  std::memcpy(dev->gid, gid.raw, sizeof(dev->gid));
  // The event descriptor is added last, so an event is not handled for a device whose fields are
  // still half filled. Without a connection context there is no epoll set to join, and that counts
  // as failure.
  ret = ctx->conn != nullptr ? add_asyncfd_to_epoll(ctx, dev->ib_ctx->async_fd, &dev->async) : -1;
  if (ret != 0) {
    QX_LOG(kQxLogError, "Failed to add async fd to epoll, ret %d, errno %d.\n", ret, errno);
    qx_rdma_clean_dev(ctx, dev);
    return kQxErrReadyDev;
  }
  // Set only after the add succeeded; qx_rdma_clean_dev uses it to decide whether the descriptor
  // has to be removed.
  dev->async_in_epoll = true;
  QX_LOG(kQxLogInfo, "open ibv device %s success, ibv port %d, gid_idx %d.\n", dev_name, static_cast<int>(dev->ib_port),
         static_cast<int>(dev->gid_idx));
  return 0;
}

// Undoes qx_rdma_init_dev from whatever point it reached. Pointers are cleared as they are
// released, so a second call does nothing. The protection domain goes before the context it was
// allocated from, and a failed release is logged without stopping the rest.
void qx_rdma_clean_dev(qx_ctx* ctx, qx_rdma_dev* dev) {
  if (dev == nullptr) {
    return;
  }
  if (dev->pd != nullptr) {
    int ret = qxv().dealloc_pd(dev->pd);
    if (ret != 0) {
      QX_LOG(kQxLogWarn, "Dealloc pd failed, ret %d, errno %d\n", ret, errno);
    }
    dev->pd = nullptr;
  }
  if (dev->ib_ctx != nullptr) {
    // Closing the device also closes async_fd, so the descriptor leaves epoll first, while its
    // number still refers to this device.
    if (dev->async_in_epoll && ctx != nullptr && ctx->conn != nullptr) {
      del_asyncfd_from_epoll(ctx, dev->ib_ctx->async_fd);
    }
    dev->async_in_epoll = false;
    int ret = qxv().close_device(dev->ib_ctx);
    if (ret != 0) {
      QX_LOG(kQxLogWarn, "Dealloc pd failed, ret %d, errno %d\n", ret, errno);
    }
    dev->ib_ctx = nullptr;
  }
}

// Compares the limits of the device with what the context will ask for, so that a mismatch shows
// up when the device is opened and not when a queue is created. It returns 0, the error of the
// query, or kQxErrDevCap.
int qx_rdma_check_dev_cap(qx_ctx* ctx, ibv_context* ib_ctx) {
  ibv_device_attr attr{};
  int ret = qxv().query_device(ib_ctx, &attr);
  if (ret != 0) {
    QX_LOG(kQxLogError, "Query device(0x%lx) %s cap failed, ret %d, errno %d.\n",
           reinterpret_cast<unsigned long>(ib_ctx),
           ib_ctx->device != nullptr ? qxv().get_device_name(ib_ctx->device) : "", ret, errno);
    return ret;
  }
  constexpr int kQueueDepth = 4096;
  if (attr.max_sge < ctx->max_send_sge || attr.max_sge < ctx->max_recv_sge || attr.max_qp_wr < kQueueDepth ||
      static_cast<uint32_t>(attr.max_cqe) < ctx->tx_cq_depth ||
      static_cast<uint32_t>(attr.max_cqe) < ctx->rx_cq_depth) {
    QX_LOG(kQxLogError,
           "Cap exceed, send sge(%d, %d), recv sge(%d, %d), SQ depth(%d, %d), RQ depth(%d, %d), tx cq depth(%d, %d), "
           "rx cq depth(%d, %d).\n",
           ctx->max_send_sge, attr.max_sge, ctx->max_recv_sge, attr.max_sge, kQueueDepth, attr.max_qp_wr, kQueueDepth,
           attr.max_qp_wr, static_cast<int>(ctx->tx_cq_depth), attr.max_cqe, static_cast<int>(ctx->rx_cq_depth),
           attr.max_cqe);
    return kQxErrDevCap;
  }
  // A device that reports no shared receive queues is not held to these limits, since its zero
  // values would fail the comparison.
  if (attr.max_srq > 0 && (attr.max_srq_sge < ctx->max_recv_sge || attr.max_srq_wr < kQueueDepth)) {
    QX_LOG(kQxLogError, "Cap exceed, max_srq %d, srq sge(%d, %d), RQ depth(%d, %d).\n", attr.max_srq, ctx->max_recv_sge,
           attr.max_srq_sge, kQueueDepth, attr.max_srq_wr);
    return kQxErrDevCap;
  }
  return 0;
}

// Looks the address up again after a GID table change and refreshes port, GID index, LID and GID
// in place. The open context and protection domain are kept, so queues and registrations made from
// them remain. It needs dev_slot and ib_ctx to be set.
int rdma_update_local_ibv_info(qx_rdma_dev* dev) {
  qx_device* slot = dev->dev_slot;
  uint32_t port = 0;
  uint32_t idx = 0;
  if (get_gid_idx_by_ip_addr(slot->name, &port, &idx, slot->addr) != 0) {
    return -1;
  }
  dev->ib_port = port;
  dev->gid_idx = idx;
  ibv_port_attr attr{};
  int ret = qxv().query_port(dev->ib_ctx, static_cast<uint8_t>(port), &attr);
  if (ret != 0) {
    QX_LOG(kQxLogError, "Failed to query ibv port %d, device name %s, ret %d, errno %d.\n", static_cast<int>(port),
           slot->name, ret, errno);
    return -1;
  }
  dev->lid = attr.lid;
  ibv_gid gid{};
  ret = qxv().query_gid(dev->ib_ctx, static_cast<uint8_t>(port), static_cast<int>(idx), &gid);
  if (ret != 0) {
    QX_LOG(kQxLogError, "Failed to query ibv port %d, gid %d, device name %s ret %d, errno %d.\n",
           static_cast<int>(port), static_cast<int>(idx), slot->name, ret, errno);
    return -1;
  }
  std::memcpy(dev->gid, gid.raw, sizeof(dev->gid));
  QX_LOG(kQxLogInfo, "update ibv device %s success, ibv port %d, gid_idx %d.\n", slot->name, static_cast<int>(port),
         static_cast<int>(idx));
  return 0;
}

// Returns the verbs state number of the queue pair, or -1 for a null pointer or a failed query. No
// valid state is negative, so one integer carries both.
int query_qp_state(ibv_qp* qp) {
  if (qp == nullptr) {
    return -1;
  }
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  int ret = qxv().query_qp(qp, &attr, IBV_QP_STATE, &init);
  if (ret != 0) {
    QX_LOG(kQxLogWarn, "Failed query QP(0x%lx) state, ret %d, errno %d", reinterpret_cast<unsigned long>(qp), ret,
           errno);
    return -1;
  }
  return attr.qp_state;
}

// ---- Completion queues ----

namespace {

// Creates the wrapper and its verbs queue together; on failure neither is left behind. transport
// is not set here, that is the job of CreateCqRow.
qx_rdma_cq* CreateCq(qx_ctx* ctx, qx_rdma_dev* dev, bool tx) {
  auto* cq = new (std::nothrow) qx_rdma_cq;
  if (cq == nullptr) {
    QX_LOG(kQxLogError, tx ? "Failed to allocate tx cq, errno %d.\n" : "Failed to allocate rx cq, errno %d.\n", errno);
    return nullptr;
  }
  cq->dev_slot = dev->dev_slot;
  cq->device = dev->dev_slot != nullptr ? dev->dev_slot->index : 0;
  uint32_t depth = tx ? ctx->tx_cq_depth : ctx->rx_cq_depth;
  // No completion channel is passed, so the queue raises no completion events and has to be
  // polled.
  cq->cq = qxv().create_cq(dev->ib_ctx, static_cast<int>(depth), nullptr, nullptr, 0);
  if (cq->cq == nullptr) {
    QX_LOG(kQxLogError,
           tx ? "Create tx cq failed, cq depth %d, errno %d.\n" : "Create rx cq failed, cq depth %d, errno %d.\n",
           static_cast<int>(depth), errno);
    delete cq;
    return nullptr;
  }
  return cq;
}

// Accepts null. The channel list is emptied under the queue's lock but the channels themselves are
// not freed, as the queue does not own them. The wrapper is deleted even when the verbs call
// fails, so the pointer is dead after this call in either case.
void DestroyCq(qx_rdma_cq* cq) {
  if (cq == nullptr) {
    return;
  }
  cq->transport = nullptr;
  {
    QxSpinGuard lock(cq->lock);
    cq->channel_count = 0;
    cq->channel_head = nullptr;
    cq->channel_tail = nullptr;
  }
  int ret = cq->cq != nullptr ? qxv().destroy_cq(cq->cq) : 0;
  if (ret != 0) {
    QX_LOG(kQxLogWarn, "Destroy cq failed, ret %d, errno %d.\n", ret, errno);
  }
  delete cq;
}

}  // namespace

qx_rdma_cq* qx_rdma_create_tx_cq(qx_ctx* ctx, qx_rdma_dev* dev) { return CreateCq(ctx, dev, true); }
qx_rdma_cq* qx_rdma_create_rx_cq(qx_ctx* ctx, qx_rdma_dev* dev) { return CreateCq(ctx, dev, false); }
void qx_rdma_destroy_tx_cq(qx_rdma_cq* cq) { DestroyCq(cq); }
void qx_rdma_destroy_rx_cq(qx_rdma_cq* cq) { DestroyCq(cq); }

// ---- Memory registration ----

namespace {

// Size of one on-demand segment. It is a power of two, which lets the code use kSeg - 1 as a mask
// for the offset inside a segment.
constexpr uint64_t kSeg = uint64_t{1} << kQxSegShift;

// Turns region flags into verbs access bits. Verbs require local write wherever remote write is
// granted, and kQxMrBuffer sets both along with remote read. Local read needs no bit, so a region
// used only as a send source gets 0.
int AccessOf(uint16_t flags) {
  int access = 0;
  if ((flags & (kQxMrMetaRx | kQxMrRawRx | kQxMrBuffer)) != 0) {
    access |= IBV_ACCESS_LOCAL_WRITE;
  }
  if ((flags & (kQxMrRawPart | kQxMrBuffer)) != 0) {
    access |= IBV_ACCESS_REMOTE_READ;
  }
  if ((flags & kQxMrBuffer) != 0) {
    access |= IBV_ACCESS_REMOTE_WRITE;
  }
  return access;
}

// With make unset this is a plain lookup that may return null. With make set, null means the
// allocation failed.
qx_rdma_mr_keys* KeysOf(qx_mr* mr, bool make) {
  if (mr->keys == nullptr && make) {
    mr->keys = new (std::nothrow) qx_rdma_mr_keys;
  }
  return static_cast<qx_rdma_mr_keys*>(mr->keys);
}

// The acquire load pairs with the release store in rdma_reg_mr: a thread that sees the set also
// sees its finished device tables. transport indexes an array here, so callers check it
// beforehand.
qx_rdma_mr_set* SetOf(qx_mr* mr, int transport) {
  qx_rdma_mr_keys* keys = KeysOf(mr, false);
  return keys != nullptr ? keys->set[transport].load(std::memory_order_acquire) : nullptr;
}

// Releases only the tables. The verbs registrations they point to must be gone already, which
// rdma_dereg_mr sees to.
void FreeSet(qx_rdma_mr_set* set) {
  for (uint32_t d = 0; d < set->dev_num; ++d) {
    delete[] set->devs[d].segs;
  }
  delete[] set->devs;
  delete set;
}

// Registers the single segment named by mr->sub_mr_id on each device that has a table. Segments
// are cut at multiples of 4 GiB in the address space, not counted from the region's start. A
// region from 6 GiB to 12 GiB has base 4 GiB: segment 0 covers 6 to 8 GiB and segment 1 covers 8
// to 12 GiB.
int RegSubMr(qx_ctx* ctx, qx_mr* mr, int transport, qx_rdma_mr_set* set) {
  uint32_t k = mr->sub_mr_id;
  uint64_t base = mr->addr & ~(kSeg - 1);
  uint64_t start = k == 0 ? mr->addr : base + uint64_t{k} * kSeg;
  uint64_t end = k == 0 ? mr->addr + std::min(mr->len, kSeg - (mr->addr & (kSeg - 1))) : start + kSeg;
  // The last segment usually ends before the next boundary, so its end is cut back to the end of
  // the region.
  end = std::min(end, mr->addr + mr->len);
  for (uint32_t d = 0; d < set->dev_num; ++d) {
    qx_rdma_dev* dev = SlotDev(&ctx->devices[d], transport);
    qx_rdma_dev_segs& segs = set->devs[d];
    if (dev == nullptr || segs.segs == nullptr) {
      continue;
    }
    if (k >= segs.count) {
      NetLogRedirect("rdma_reg_sub_mr", __FILE__, __LINE__, kQxLogError,
                     "rdma register sub mr failed, current sub mr id %d, total sub mr cnt %d.\n", static_cast<int>(k),
                     static_cast<int>(segs.count));
      return kQxErrBadMr;
    }
    qx_rdma_seg& seg = segs.segs[k];
    // Already registered on this device. A repeated notice for the same segment, or a retry after
    // another device failed, therefore does not register it twice.
    if (seg.mr.load(std::memory_order_acquire) != nullptr) {
      continue;
    }
    auto t0 = std::chrono::steady_clock::now();
    ibv_mr* m = qxv().reg_mr(dev->pd, reinterpret_cast<void*>(start), end - start, IBV_ACCESS_REMOTE_READ);
    if (m == nullptr) {
      NetLogRedirect("rdma_reg_sub_mr", __FILE__, __LINE__, kQxLogError,
                     "ibv_reg_mr failed: addr=0x%lx len=%lu, flags %d errno %d.\n", static_cast<unsigned long>(start),
                     static_cast<unsigned long>(end - start), IBV_ACCESS_REMOTE_READ, errno);
      return kQxErrBadMr;
    }
    // The keys are written before mr is stored with release order. Readers test mr with acquire
    // and then use the keys without a lock, so the reverse order could hand them stale keys.
    seg.lkey = m->lkey;
    seg.rkey = m->rkey;
    seg.mr.store(m, std::memory_order_release);
    NetLogRedirect("rdma_reg_sub_mr", __FILE__, __LINE__, kQxLogInfo,
                   "ondemand mr id %d register sub mr idx %d for range <0x%lx %llu> cost %llu us.\n", mr->id,
                   static_cast<int>(k), static_cast<unsigned long>(start), static_cast<unsigned long long>(end - start),
                   static_cast<unsigned long long>(ElapsedUs(t0)));
  }
  return 0;
}

}  // namespace

// Works in two phases for on-demand regions. The first call builds the tables and registers
// nothing; a later call finds the set and registers the segment in sub_mr_id. Other regions are
// registered whole on the first call, and a repeated call returns 0 without doing anything.
int rdma_reg_mr(qx_ctx* ctx, qx_mr* mr, int transport) {
  if (transport != kQxTransportRc && transport != kQxTransportXrc) {
    QX_LOG(kQxLogWarn, "don't support to create rdma mr for transport %d.\n", transport);
    return kQxErrPolicy;
  }
  bool on_demand = (mr->flags & kQxMrOnDemand) != 0;
  qx_rdma_mr_set* set = SetOf(mr, transport);
  if (set == nullptr) {
    qx_rdma_mr_keys* keys = KeysOf(mr, true);
    set = keys != nullptr ? new (std::nothrow) qx_rdma_mr_set : nullptr;
    // One entry per device index, including devices that are skipped below, so that a device
    // number can index the array directly.
    qx_rdma_dev_segs* devs = set != nullptr ? new (std::nothrow) qx_rdma_dev_segs[ctx->device_num] : nullptr;
    if (devs == nullptr) {
      delete set;
      QX_LOG(kQxLogError, "failed to allocate rdma mr, errno %d.\n", ENOMEM);
      return kQxErrNoMemory;
    }
    set->dev_num = ctx->device_num;
    set->devs = devs;
    // Workers see the set only once it is complete; a failure hands it to
    // the deregistration, which undoes what was registered.
    auto undo = [&](int code) {
      keys->set[transport].store(set, std::memory_order_release);
      rdma_dereg_mr(ctx, mr, transport);
      return code;
    };
    int access = AccessOf(mr->flags);
    // Counts the 4 GiB segments the region touches. For a 6 GiB region starting at 6 GiB the
    // offset is 2 GiB, and (2 GiB + 6 GiB - 1) / 4 GiB + 1 gives 2. The - 1 keeps a region that
    // ends exactly on a boundary from getting an extra segment.
    uint32_t count = on_demand ? static_cast<uint32_t>(((mr->addr & (kSeg - 1)) + mr->len - 1) / kSeg + 1) : 1;
    for (uint32_t d = 0; d < set->dev_num; ++d) {
      qx_rdma_dev* dev = SlotDev(&ctx->devices[d], transport);
      // A skipped device keeps a null table, which get_sub_mr reports as kQxErrNoMr for that
      // device.
      if (ctx->devices[d].state != 0 || dev == nullptr) {
        continue;
      }
      set->devs[d].segs = new (std::nothrow) qx_rdma_seg[count];
      if (set->devs[d].segs == nullptr) {
        QX_LOG(kQxLogError, "failed to allocate rdma mr, errno %d.\n", ENOMEM);
        return undo(kQxErrNoMemory);
      }
      set->devs[d].count = count;
      // The empty segments are enough for now; get_sub_mr asks for the real registration when a
      // range is first used.
      if (on_demand) {
        continue;
      }
      auto t0 = std::chrono::steady_clock::now();
      ibv_mr* m = qxv().reg_mr(dev->pd, reinterpret_cast<void*>(mr->addr), mr->len, access);
      if (m == nullptr) {
        QX_LOG(kQxLogError, "ibv_reg_mr failed: addr=0x%lx len=%lu, flags %d errno %d.\n",
               static_cast<unsigned long>(mr->addr), static_cast<unsigned long>(mr->len), access, errno);
        return undo(kQxErrBadMr);
      }
      set->devs[d].segs[0].lkey = m->lkey;
      set->devs[d].segs[0].rkey = m->rkey;
      set->devs[d].segs[0].mr.store(m, std::memory_order_release);
      QX_LOG(kQxLogInfo, "Register mr id %d for range <0x%lx %llu> cost %llu us.\n", mr->id,
             static_cast<unsigned long>(mr->addr), static_cast<unsigned long long>(mr->len),
             static_cast<unsigned long long>(ElapsedUs(t0)));
    }
    // Publishes the finished set. From here on SetOf returns it to other threads, so nothing in
    // the tables may be built after this line except the on-demand segments, which have their own
    // release store.
    keys->set[transport].store(set, std::memory_order_release);
    return 0;
  }
  if (on_demand) {
    return RegSubMr(ctx, mr, transport, set);
  }
  return 0;
}

// Removes the registrations of one transport, and also serves as the undo path for a registration
// that stopped halfway. Segments that were not registered hold null and are skipped. A failed
// deregistration is logged and the tables are freed regardless.
void rdma_dereg_mr(qx_ctx* ctx, qx_mr* mr, int transport) {
  (void)ctx;
  qx_rdma_mr_keys* keys = KeysOf(mr, false);
  if (keys == nullptr || (transport != kQxTransportRc && transport != kQxTransportXrc)) {
    return;
  }
  // Taking the pointer out first means that new lookups find no set while the segments are being
  // released, and that a repeated call has nothing left to free.
  qx_rdma_mr_set* set = keys->set[transport].exchange(nullptr);
  if (set != nullptr) {
    for (uint32_t d = 0; d < set->dev_num; ++d) {
      for (uint32_t i = 0; i < set->devs[d].count; ++i) {
        ibv_mr* m = set->devs[d].segs[i].mr.exchange(nullptr);
        if (m == nullptr) {
          continue;
        }
        int ret = qxv().dereg_mr(m);
        if (ret != 0) {
          QX_LOG(kQxLogWarn, "Failed to dereg mr, i %d, ret %d, errno %d\n", static_cast<int>(i), ret, errno);
        }
      }
    }
    FreeSet(set);
  }
  // The key holder is shared by both transports, so it is deleted only when neither has a set
  // left.
  if (keys->set[0].load() == nullptr && keys->set[1].load() == nullptr) {
    delete keys;
    mr->keys = nullptr;
  }
}

// Linear scan for the first region that contains the whole range. An entry with address or length
// 0 counts as unused. A range that runs from one region into a neighbouring one is not found, even
// if the two touch.
qx_mr* get_mr_by_range(qx_ctx* ctx, uint64_t addr, uint64_t len) {
  for (uint32_t i = 0; i < ctx->max_mr_num; ++i) {
    qx_mr* mr = &ctx->mrs[i];
    if (mr->addr != 0 && mr->len != 0 && mr->addr <= addr && addr + len <= mr->addr + mr->len) {
      return mr;
    }
  }
  return nullptr;
}

// Returns how many consecutive segments the range covers and points out at the first of them.
// Errors are returned as codes, which get_sgl_from_iovs recognises by their negative sign, and out
// is then left unset. A region registered whole counts as one segment whatever its size.
int get_sub_mr(qx_ctx* ctx, uint64_t addr, uint64_t len, int dev_id, int transport, qx_rdma_seg** out) {
  qx_mr* mr = get_mr_by_range(ctx, addr, len);
  if (mr == nullptr) {
    QX_LOG(kQxLogError, "No MR for range <0x%lx %d>, type %d.\n", static_cast<unsigned long>(addr),
           static_cast<int>(len), transport);
    return kQxErrNoMr;
  }
  qx_rdma_mr_set* set = (transport == kQxTransportRc || transport == kQxTransportXrc) ? SetOf(mr, transport) : nullptr;
  if (set == nullptr || dev_id < 0 || static_cast<uint32_t>(dev_id) >= set->dev_num ||
      set->devs[dev_id].segs == nullptr) {
    QX_LOG(kQxLogError, "No rdma MR for range <0x%lx %d>, type %d.\n", static_cast<unsigned long>(addr),
           static_cast<int>(len), transport);
    return kQxErrNoMr;
  }
  qx_rdma_dev_segs& segs = set->devs[dev_id];
  if ((mr->flags & kQxMrOnDemand) == 0) {
    *out = &segs.segs[0];
    return 1;
  }
  // s and e are the first and last segment relative to the region's own first segment, and n is
  // the number touched. For a region starting at 6 GiB, a 1 GiB range at 7.5 GiB gives s = 1 - 1 =
  // 0, e = 2 - 1 = 1 and n = 3 - 1 = 2.
  uint64_t s = (addr >> kQxSegShift) - (mr->addr >> kQxSegShift);
  uint64_t e = ((addr + len - 1) >> kQxSegShift) - (mr->addr >> kQxSegShift);
  uint64_t n = ((addr + len + kSeg - 1) >> kQxSegShift) - (addr >> kQxSegShift);
  // Looks at the two ends of the range. For one or two segments that covers the range completely,
  // and get_sgl_from_iovs refuses longer ones.
  if (e < segs.count && segs.segs[s].mr.load(std::memory_order_acquire) != nullptr &&
      segs.segs[e].mr.load(std::memory_order_acquire) != nullptr) {
    *out = &segs.segs[s];
    return static_cast<int>(n);
  }
  QX_LOG(kQxLogInfo, "ondemand mr id %d need register for range <0x%lx %d>, start_idx %d, end_idx %d type %d.\n",
         mr->id, static_cast<unsigned long>(addr), static_cast<int>(len), static_cast<int>(s), static_cast<int>(e),
         transport);
  // Registration is only requested here, not waited for. kQxErrOnDemand tells the caller that the
  // region is known but not ready, so the same lookup can succeed later.
  qx_internal_mr_msg_notify(ctx, mr, transport, static_cast<uint16_t>(s), static_cast<uint8_t>(n));
  return kQxErrOnDemand;
}

// A single key covers a single segment, so a range that crosses a segment boundary gives 0, as do
// an unknown range and an on-demand segment that is not registered yet. In the last case the
// lookup has posted the request, and a later call may return the key.
uint32_t get_mr_key_by_range(qx_ctx* ctx, uint64_t addr, uint64_t len, int dev_id, int transport, int want_rkey) {
  qx_rdma_seg* seg = nullptr;
  if (get_sub_mr(ctx, addr, len, dev_id, transport, &seg) != 1) {
    return 0;
  }
  return want_rkey != 0 ? seg->rkey : seg->lkey;
}

// Translates the vectors into scatter entries with the local or remote key of the given device.
// Returns the number of entries written, which can be larger than iov_num because a vector across
// a segment boundary takes two. On an error code the entries already written have no meaning and
// must not be posted.
int get_sgl_from_iovs(qx_ctx* ctx, ibv_sge* sge, int room, const iovec* iov, int iov_num, int dev_id, int transport,
                      int want_rkey) {
  int n = 0;
  for (int i = 0; i < iov_num; ++i) {
    auto addr = reinterpret_cast<uint64_t>(iov[i].iov_base);
    uint64_t len = iov[i].iov_len;
    qx_rdma_seg* seg = nullptr;
    int segs = get_sub_mr(ctx, addr, len, dev_id, transport, &seg);
    // kQxErrOnDemand also comes through here unchanged, so the caller can tell a wait from a real
    // failure.
    if (segs < 0) {
      return segs;
    }
    // A scatter entry holds 32 bits of length: a longer vector is not cut
    // short, it is refused.
    if ((segs != 1 && segs != 2) || len > UINT32_MAX) {
      return kQxErrSgl;
    }
    if (n + segs > room) {
      // Nothing is written past the caller's scratch entries.
      return kQxErrSendSge;
    }
    if (segs == 1) {
      sge[n++] = ibv_sge{addr, static_cast<uint32_t>(len), want_rkey != 0 ? seg[0].rkey : seg[0].lkey};
      continue;
    }
    // Splits at the 4 GiB boundary, since each side has its own key. For 1 GiB starting at 7.5
    // GiB, first is 4 - 3.5 = 0.5 GiB. The second entry starts at the address rounded up, 8 GiB,
    // and its length is the end offset within that segment, again 0.5 GiB.
    auto first = static_cast<uint32_t>(kSeg - (addr & (kSeg - 1)));
    sge[n++] = ibv_sge{addr, first, want_rkey != 0 ? seg[0].rkey : seg[0].lkey};
    sge[n++] = ibv_sge{(addr + kSeg - 1) & ~(kSeg - 1), static_cast<uint32_t>((addr + len) & (kSeg - 1)),
                       want_rkey != 0 ? seg[1].rkey : seg[1].lkey};
  }
  return n;
}

// ---- Notices to the connection thread ----

int qx_internal_channel_msg_notify(qx_ctx* ctx, qx_channel* channel, uint32_t code) {
  (void)code;  // the connection thread knows one code: the channel failed
  return qx_post_channel_error(ctx, channel);
}

// Asks the connection thread to register segments first_seg and following. When the post fails,
// get_sub_mr still returns kQxErrOnDemand, and the next lookup of the range posts again.
int qx_internal_mr_msg_notify(qx_ctx* ctx, qx_mr* mr, int transport, uint16_t first_seg, uint8_t seg_count) {
  int ret = qx_post_mr_notice(ctx, mr, static_cast<uint8_t>(transport), first_seg, seg_count);
  if (ret != 0) {
    QX_LOG(kQxLogError, "Enqueue internal msg queue failed.\n");
  }
  return ret;
}

// ---- Asynchronous device events ----

namespace {

// The format must take exactly a string and a pointer, in that order, because the arguments are
// passed on without a check against it.
void PrintAsyncEvent(const char* format, const char* name, const void* handle) {
  NetLogRedirect("print_async_event", __FILE__, __LINE__, kQxLogWarn, format, name, handle);
}

// Finds the channel that owns a failed queue pair. The event carries only the queue pair, so the
// endpoints are walked and each candidate channel is asked for its pairs. The walk ends at the
// first match.
void ResetChannelByQp(qx_ctx* ctx, ibv_qp* qp) {
  qx_conn_ctx* cc = ctx->conn;
  if (cc == nullptr) {
    return;
  }
  for (qx_ep* ep = qx_door_ep_head(cc); ep != nullptr; ep = ep->next) {
    // Endpoints of transports numbered above XRC have no queue pairs, so they are passed over.
    if (ep->transport_type > kQxTransportXrc) {
      continue;
    }
    bool found = false;
    qx_ep_for_each_channel(ep, [&](qx_channel* ch) {
      if (ch->kind != 0 && ch->kind != 2) {
        return true;
      }
      // A channel can report up to two queue pairs. The array starts out null, so a slot the
      // transport does not fill cannot match the failed pair.
      ibv_qp* qps[2] = {};
      const qx_transport_ops* ops = ch->transport != nullptr ? ch->transport->ops : nullptr;
      if (ops == nullptr || ops->query_channel == nullptr || ops->query_channel(ctx, 1, ch, qps) != 0) {
        return true;
      }
      if (qps[0] != qp && qps[1] != qp) {
        return true;
      }
      print_ep_ip(ep, "channel 0x%lx recv qp error event, need to reset QP\n", reinterpret_cast<unsigned long>(ch));
      // In qx_rdma_transfer_ch_state event 3 acts on a connected channel only: it sends message 3
      // to the peer and then disconnects. A channel still being set up ignores it.
      channel_transfer_state(ch, 3, nullptr);
      found = true;
      return false;
    });
    if (found) {
      return;
    }
  }
}

// Marks the device as fatal and takes down its channels. Unlike ResetChannelByQp, the walk does
// not stop at a match, as many channels can use one device.
void DeviceFatal(qx_ctx* ctx, qx_device* slot) {
  qx_rdma_slot* rs = qx_rdma_slot_of(slot);
  if (rs != nullptr) {
    // The flag is set before the scan at the end, so that the scan already counts this device as
    // lost.
    rs->flags.fetch_or(kQxDevFatal);
  }
  if (ctx->conn != nullptr) {
    for (qx_ep* ep = qx_door_ep_head(ctx->conn); ep != nullptr; ep = ep->next) {
      if (ep->transport_type > kQxTransportXrc) {
        continue;
      }
      qx_ep_for_each_channel(ep, [&](qx_channel* ch) {
        if ((ch->kind != 0 && ch->kind != 2) || ch->device != slot->index) {
          return true;
        }
        QX_LOG(kQxLogInfo, "channel 0x%lx occur device wrong, channel change state to error\n",
               reinterpret_cast<unsigned long>(ch));
        channel_transfer_state(ch, 1, nullptr);
        qx_send_channel_msg(ctx, ch, 3);
        return true;
      });
    }
  }
  // One device in state 0 without the fatal flag is enough to carry on. The fatal log line is
  // reached only when no such device is left.
  for (int i = 0; i < ctx->device_num; ++i) {
    if (ctx->devices[i].state == 0 && (SlotFlags(&ctx->devices[i]) & kQxDevFatal) == 0) {
      return;
    }
  }
  NetLogRedirect("check_all_devices_fatal", __FILE__, __LINE__, kQxLogFatal, "All devices are abnormal.\n");
}

}  // namespace

// Takes one event from the device, matches it to a device slot by name and acts on it. Queue pair
// errors reset a channel, a fatal device drops its channels, completion queue and GID events set a
// flag for later, and the rest are only logged.
void qx_proc_async_event(qx_ctx* ctx, ibv_context* ib_ctx) {
  ibv_async_event ev{};
  int ret = qxv().get_async_event(ib_ctx, &ev);
  if (ret != 0) {
    QX_LOG(kQxLogWarn, "Failed to get async event: ret %d, errno %d, ctx 0x%lx.\n", ret, errno,
           reinterpret_cast<unsigned long>(ib_ctx));
    return;
  }
  const char* dev_name = ib_ctx->device != nullptr ? qxv().get_device_name(ib_ctx->device) : nullptr;
  qx_device* slot = nullptr;
  for (int i = 0; i < ctx->device_num && dev_name != nullptr; ++i) {
    if (ctx->devices[i].name != nullptr && std::strcmp(ctx->devices[i].name, dev_name) == 0) {
      slot = &ctx->devices[i];
      break;
    }
  }
  if (slot == nullptr) {
    QX_LOG(kQxLogWarn, "Recv async event, could not find device\n");
    // An event that was taken must be acknowledged even if it is not handled, because destroying
    // the queue it refers to waits for the acknowledgement.
    qxv().ack_async_event(&ev);
    return;
  }
  const char* name = ibv_event_type_str(ev.event_type);
  switch (ev.event_type) {
    case IBV_EVENT_CQ_ERR:
      NetLogRedirect("print_async_event", __FILE__, __LINE__, kQxLogWarn,
                     "%s: CQ wrong for CQ with handle %p for device %s\n", name, static_cast<void*>(ev.element.cq),
                     dev_name);
      // Only recorded here; rdma_cq_error_metric reports the flag when the health check collects
      // its values.
      qx_rdma_slot_of(slot)->flags.fetch_or(kQxDevCqError);
      break;
    case IBV_EVENT_QP_FATAL:
      PrintAsyncEvent("%s: QP critical event for QP with handle %p\n", name, ev.element.qp);
      ResetChannelByQp(ctx, ev.element.qp);
      break;
    case IBV_EVENT_QP_REQ_ERR:
      PrintAsyncEvent("%s: QP Requestor wrong for QP with handle %p\n", name, ev.element.qp);
      ResetChannelByQp(ctx, ev.element.qp);
      break;
    case IBV_EVENT_QP_ACCESS_ERR:
      PrintAsyncEvent("%s: QP access wrong event for QP with handle %p\n", name, ev.element.qp);
      ResetChannelByQp(ctx, ev.element.qp);
      break;
    case IBV_EVENT_COMM_EST:
      PrintAsyncEvent("%s: QP communication established event for QP with handle %p\n", name, ev.element.qp);
      break;
    case IBV_EVENT_SQ_DRAINED:
      PrintAsyncEvent("%s: QP Send Queue drained event for QP with handle %p\n", name, ev.element.qp);
      break;
    case IBV_EVENT_PATH_MIG:
      PrintAsyncEvent("%s: QP Path migration loaded event for QP with handle %p\n", name, ev.element.qp);
      break;
    case IBV_EVENT_PATH_MIG_ERR:
      PrintAsyncEvent("%s: QP Path migration wrong event for QP with handle %p\n", name, ev.element.qp);
      break;
    case IBV_EVENT_QP_LAST_WQE_REACHED:
      PrintAsyncEvent("%s: QP last WQE reached event for QP with handle %p\n", name, ev.element.qp);
      break;
    case IBV_EVENT_SRQ_ERR:
      PrintAsyncEvent("%s: SRQ wrong for SRQ with handle %p\n", name, ev.element.srq);
      break;
    case IBV_EVENT_SRQ_LIMIT_REACHED:
      PrintAsyncEvent("%s: SRQ limit reached event for SRQ with handle %p\n", name, ev.element.srq);
      break;
    case IBV_EVENT_PORT_ACTIVE:
    case IBV_EVENT_PORT_ERR:
    case IBV_EVENT_LID_CHANGE:
    case IBV_EVENT_PKEY_CHANGE:
    case IBV_EVENT_SM_CHANGE:
    case IBV_EVENT_CLIENT_REREGISTER: {
      // The port events share one log call, so each of these formats must take a string and an
      // integer.
      const char* format = ev.event_type == IBV_EVENT_PORT_ACTIVE  ? "%s: Port active event for port number %d\n"
                           : ev.event_type == IBV_EVENT_PORT_ERR   ? "%s: Port wrong event for port number %d\n"
                           : ev.event_type == IBV_EVENT_LID_CHANGE ? "%s: LID change event for port number %d\n"
                           : ev.event_type == IBV_EVENT_PKEY_CHANGE
                               ? "%s: P_Key table change event for port number %d\n"
                           : ev.event_type == IBV_EVENT_SM_CHANGE ? "%s: SM change event for port number %d\n"
                                                                  : "%s: Client reregister event for port number %d\n";
      NetLogRedirect("print_async_event", __FILE__, __LINE__, kQxLogWarn, format, name, ev.element.port_num);
      break;
    }
    case IBV_EVENT_GID_CHANGE:
      NetLogRedirect("print_async_event", __FILE__, __LINE__, kQxLogWarn,
                     "%s: GID table change event for device %s port number %d\n\n", name, dev_name,
                     ev.element.port_num);
      // The new GID is not read in the event handler. qx_rdma_refresh_gid sees the flag, looks the
      // address up again and clears it.
      qx_rdma_slot_of(slot)->flags.fetch_or(kQxDevGidChanged);
      break;
    case IBV_EVENT_DEVICE_FATAL:
      NetLogRedirect("print_async_event", __FILE__, __LINE__, kQxLogWarn, "%s: Fatal wrong event for device %s\n", name,
                     dev_name);
      DeviceFatal(ctx, slot);
      break;
    default:
      NetLogRedirect("print_async_event", __FILE__, __LINE__, kQxLogInfo, "Unknown event (%d)\n",
                     static_cast<int>(ev.event_type));
      break;
  }
  // Acknowledged after the switch, because the handlers still use the object in ev.element.
  // Unknown events come through here too.
  qxv().ack_async_event(&ev);
}

// ---- Health metrics ----

void rdma_device_state_metric(qx_ctx* ctx, void* values, void*, void*) {
  auto* v = static_cast<uint32_t*>(values);
  int n = ctx->device_num;
  for (int i = 0; i < n; ++i) {
    qx_device* d = &ctx->devices[i];
    if (d->state != 0) {
      continue;
    }
    v[i] = (SlotFlags(d) & kQxDevFatal) != 0 ? 1 : 0;
    if (v[i] == 0) {
      continue;
    }
    // Zeroed because the lookup copies the name without a terminator.
    char name[64] = {};
    uint32_t port = 0;
    uint32_t idx = 0;
    if (get_ib_device_by_ip_addr(name, &port, &idx, d->addr) == 0) {
      if (d->name != nullptr) {
        // The device may come back under another name, so the stored one is replaced. All 64 bytes
        // are copied, which means the buffer behind d->name must be at least that large.
        std::memcpy(d->name, name, sizeof(name));
      }
      v[i + n] = 1;
    }
  }
}

// Gives one value for the whole context: 1 as soon as a single device has the completion queue
// flag, otherwise 0.
void rdma_cq_error_metric(qx_ctx* ctx, void* values, void*, void*) {
  uint32_t any = 0;
  for (int i = 0; i < ctx->device_num; ++i) {
    if ((SlotFlags(&ctx->devices[i]) & kQxDevCqError) != 0) {
      any = 1;
    }
  }
  *static_cast<uint32_t*>(values) = any;
}

// Lists the channels of one endpoint with the time each has been out of order. Byte 0 of the
// result is the entry count and byte 1 the transport type. Both are written before the early
// return, so an endpoint of another transport yields a valid empty list.
void rdma_channel_state_metric(qx_ctx* ctx, void* values, void* object, void*) {
  auto* ep = static_cast<qx_ep*>(object);
  auto* out = static_cast<uint8_t*>(values);
  out[0] = 0;
  out[1] = ep->transport_type;
  if (ep->transport_type > kQxTransportXrc) {
    return;
  }
  auto* state = static_cast<qx_health_channel_state*>(values);
  constexpr size_t kMax = sizeof(state->entries) / sizeof(state->entries[0]);
  uint64_t now = get_current_time(ctx);
  size_t n = 0;
  QxSpinGuard lock(ep->ch_lock);
  // The count goes into one byte, hence the limit of 255 next to the array size. Channels past the
  // limit are left out. The lock keeps the list stable during the walk.
  for (qx_channel* ch = ep->ch_head; ch != nullptr && n < kMax && n < 255; ch = ch->ep_next) {
    if (ch->kind != 0 && ch->kind != 2) {
      continue;
    }
    uint64_t since = ch->abnormal_since.load(std::memory_order_relaxed);
    state->entries[n].channel = ch;
    // A start time of 0 means the channel is not abnormal. The second test keeps the unsigned
    // difference from wrapping when the start was stamped after now was read.
    state->entries[n].abnormal_us = since != 0 && now > since ? now - since : 0;
    ++n;
  }
  out[0] = static_cast<uint8_t>(n);
}

// Sent minus completed work per domain. The two counters are read separately while the worker may
// be running, so done can appear ahead of tx: with 10 and 12 the result is 0 and not a number
// close to 2^64.
void rdma_tx_backlog_metric(qx_ctx* ctx, void* values, void* object, void*) {
  auto* w = static_cast<qx_worker*>(object);
  auto* v = static_cast<uint64_t*>(values);
  for (int d = 0; d < ctx->domain_num; ++d) {
    uint64_t tx = w->domain_stat[d].tx.load(std::memory_order_relaxed);
    uint64_t done = w->domain_stat[d].tx_done.load(std::memory_order_relaxed);
    v[d] = tx > done ? tx - done : 0;
  }
}

// Received minus returned per domain, with the same clamp to 0 for counters that are read at
// slightly different moments.
void rdma_rx_backlog_metric(qx_ctx* ctx, void* values, void* object, void*) {
  auto* w = static_cast<qx_worker*>(object);
  auto* v = static_cast<uint64_t*>(values);
  for (int d = 0; d < ctx->domain_num; ++d) {
    uint64_t rx = w->domain_stat[d].received.load(std::memory_order_relaxed);
    uint64_t ret = w->domain_stat[d].returned.load(std::memory_order_relaxed);
    v[d] = rx > ret ? rx - ret : 0;
  }
}

namespace {

struct Metric {
  int id;
  qx_health_collector fn;
};
// Registration and removal both run over this table, so a metric added here is also taken off
// again.
constexpr Metric kMetrics[] = {
    {kQxHealthDevice, &rdma_device_state_metric},   {kQxHealthCq, &rdma_cq_error_metric},
    {kQxHealthChannel, &rdma_channel_state_metric}, {kQxHealthTxIo, &rdma_tx_backlog_metric},
    {kQxHealthRxIo, &rdma_rx_backlog_metric},
};

}  // namespace

// Does nothing when the context has no health module or the module offers no registration.
void qx_rdma_health_check_init(qx_ctx* ctx) {
  if (ctx->health == nullptr || ctx->health->checkpoint_register == nullptr) {
    return;
  }
  for (const Metric& m : kMetrics) {
    ctx->health->checkpoint_register(ctx, m.id, m.fn);
  }
}

// Passes the same id and function pairs that were registered, and like the registration it does
// nothing without a health module.
void qx_rdma_health_check_clean(qx_ctx* ctx) {
  if (ctx->health == nullptr || ctx->health->checkpoint_unregister == nullptr) {
    return;
  }
  for (const Metric& m : kMetrics) {
    ctx->health->checkpoint_unregister(ctx, m.id, m.fn);
  }
}

// ---- What the RC and XRC channel lives share ----

qx_rdma_dev* qx_rdma_dev_of(qx_ctx* ctx, int device, int transport) {
  if (device < 0 || device >= ctx->device_num) {
    return nullptr;
  }
  auto* slot = static_cast<qx_rdma_slot*>(ctx->devices[device].priv);
  if (slot == nullptr) {
    return nullptr;
  }
  return transport == kQxTransportRc ? slot->rc_dev : slot->xrc_dev;
}

// Opens a device in a fixed order. The address lookup comes first because it supplies the port,
// the GID index and the current device name, which qx_rdma_init_dev then uses. After a failure dev
// holds no open resources: the initialisation cleans up after itself, and a failed limit check is
// cleaned up here.
int qx_rdma_open_dev(qx_ctx* ctx, qx_device* slot, qx_rdma_dev* dev, bool say_init_failed) {
  int ret = get_ib_device_by_ip_addr(slot->name, &dev->ib_port, &dev->gid_idx, slot->addr);
  if (ret != 0) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, slot->addr, text, sizeof(text));
    QX_LOG(kQxLogError, "Failed to get ib device by ip addr %s.\n", text);
    return ret;
  }
  dev->dev_slot = slot;
  ret = qx_rdma_init_dev(ctx, slot->name, dev);
  if (ret != 0) {
    if (say_init_failed) {
      QX_LOG(kQxLogError, "Failed to init rdma dev.\n");
    }
    return ret;
  }
  ret = qx_rdma_check_dev_cap(ctx, dev->ib_ctx);
  if (ret != 0) {
    QX_LOG(kQxLogError, "exceed device capability dev name %s.\n", slot->name);
    qx_rdma_clean_dev(ctx, dev);
  }
  return ret;
}

// Microseconds on the monotonic clock. Only differences between two readings have a meaning; the
// value is not a time of day.
uint64_t qx_rdma_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// The table rows both transports fill alike, by transport type.
template <int Transport, bool Rx>
qx_cq* CreateCqRow(qx_ctx* ctx, int device) {
  // Creation can fail for lack of a device or of the queue itself, and the caller gets null for
  // both. The transport pointer is filled in here because CreateCq does not know it.
  qx_rdma_dev* dev = qx_rdma_dev_of(ctx, device, Transport);
  qx_rdma_cq* cq = nullptr;
  if (dev != nullptr) {
    cq = Rx ? qx_rdma_create_rx_cq(ctx, dev) : qx_rdma_create_tx_cq(ctx, dev);
  }
  if (cq != nullptr) {
    cq->transport = ctx->transports[Transport];
  }
  return cq;
}
// The rows of the operations table have no transport argument, so the transport is fixed as a
// template parameter and each instance has its own address.
template <int Transport>
int RegMrRow(qx_ctx* ctx, qx_mr* mr) {
  return rdma_reg_mr(ctx, mr, Transport);
}
template <int Transport>
void DeregMrRow(qx_ctx* ctx, qx_mr* mr) {
  rdma_dereg_mr(ctx, mr, Transport);
}
void DestroyTxCqRow(qx_ctx*, qx_cq* cq) { qx_rdma_destroy_tx_cq(static_cast<qx_rdma_cq*>(cq)); }
void DestroyRxCqRow(qx_ctx*, qx_cq* cq) { qx_rdma_destroy_rx_cq(static_cast<qx_rdma_cq*>(cq)); }

template <int Transport>
void FillSharedRows(qx_transport_ops* t) {
  t->dispatch_tx_done = &qx_rdma_dispatch_tx_done;
  t->create_tx_cq = &CreateCqRow<Transport, false>;
  t->destroy_tx_cq = &DestroyTxCqRow;
  t->create_rx_cq = &CreateCqRow<Transport, true>;
  t->destroy_rx_cq = &DestroyRxCqRow;
  t->reg_mr = &RegMrRow<Transport>;
  t->dereg_mr = &DeregMrRow<Transport>;
}

}  // namespace

// Like qx_rdma_dev_of, but takes a slot that may be null and logs when there is no device, so
// callers only need to give up quietly.
const qx_rdma_dev* qx_rdma_channel_dev(qx_ctx* ctx, const qx_device* slot, int transport) {
  const qx_rdma_dev* dev = slot != nullptr ? qx_rdma_dev_of(ctx, slot->index, transport) : nullptr;
  if (dev == nullptr) {
    QX_LOG(kQxLogError, "%s dev not initialized.\n", transport == kQxTransportRc ? "rc" : "xrc");
  }
  return dev;
}

// Fills the fields RC and XRC channels have in common. ctx and ep must be in place before the
// channel is postponed or drained, since those paths read them. The id is taken from the
// endpoint's next_channel_id, which is not advanced here.
void qx_rdma_link_fields(qx_rdma_link* ch, qx_ctx* ctx, uint8_t kind, int transport, int device, qx_ep* ep, int domain,
                         uint32_t mtu) {
  ch->ctx = ctx;
  ch->kind = kind;
  ch->device = device;
  ch->ep = ep;
  ch->transport_type = static_cast<uint8_t>(transport);
  ch->transport = ctx->transports[transport];
  ch->domain_id = static_cast<uint8_t>(domain);
  ch->mtu = mtu;
  ch->id = ep->next_channel_id;
  ch->handle = reinterpret_cast<uint64_t>(ch);
}

// The load balancer is optional, and without one the channel is simply not announced.
void qx_rdma_link_attach(qx_rdma_link* ch) {
  qx_ctx* ctx = ch->ctx;
  if (ctx->lb != nullptr && ctx->lb->attach_channel != nullptr) {
    ctx->lb->attach_channel(ctx, ch, 1);
  }
}

// Hands the channel to the RCU domain of its endpoint with fn as the release function. Since fn
// may already have run when this returns, and may have ended the channel's life, callers must not
// touch ch afterwards.
void qx_rdma_postpone(qx_rdma_link* ch, qx_rcu_release_fn fn) {
  if (rcu_postpone(ch->ctx, qx_ep_rcu_domain(ch->ctx, ch->ep), fn, ch) != 0) {
    // No record to wait with: run it now rather than lose the channel.
    fn(ch);
  }
}

// Reads the old state before changing it, so that listeners are told both. Entering the state the
// channel is already in sends no notice.
void qx_rdma_enter(qx_channel* ch, int state) {
  int old = ch->state.load();
  channel_enter_state(ch, state);
  if (old != state) {
    channel_notify_state_change(ch, old, state);
  }
}

// Has the signature of an RCU release function, so it can be passed to qx_rdma_postpone. Event 9
// moves a disconnected channel to Closed.
void qx_rdma_closed(void* ch) { channel_transfer_state(static_cast<qx_channel*>(ch), 9, nullptr); }

// One round of winding a channel down. While work is outstanding it postpones itself through
// again; a context being destroyed cuts the waiting short. Then drop, if given, runs, and the
// channel is either rebuilt with event 10 or ended with gone. It is ended when its endpoint is
// closing or the channel itself is marked for destruction.
void qx_rdma_drain_step(qx_rdma_link* ch, bool drained, qx_rcu_release_fn again, void (*drop)(qx_rdma_link*),
                        void (*gone)(qx_rdma_link*)) {
  if (!drained && !qx_rdma_ctx_destroying(ch->ctx)) {
    qx_rdma_postpone(ch, again);
    return;
  }
  if (drop != nullptr) {
    drop(ch);
  }
  if ((ch->ep->flags.load() & kQxEpClosing) == 0 && (ch->flags.load() & kQxChDestroying) == 0) {
    channel_transfer_state(ch, 10, nullptr);
    return;
  }
  gone(ch);
}

// Builds the record the peer needs in order to connect to us. The packet sequence number is random
// and cut to the 24 bits the wire format has. The same psn must later go to qx_rdma_qp_to_rts,
// because the peer will expect it as the first one.
qx_rdma_conn_data qx_rdma_local_conn(const qx_rdma_dev* dev, uint32_t qpn, uint32_t qpn2) {
  qx_rdma_conn_data c;
  c.lid = dev->lid;
  c.qpn = qpn;
  c.qpn2 = qpn2;
  c.psn = static_cast<uint32_t>(lrand48()) & 0xffffffu;
  std::memcpy(c.gid, dev->gid, sizeof(c.gid));
  return c;
}

// First of three moves a new queue pair must make in order: INIT, RTR, RTS. The mask has to name
// each field that is set, since verbs ignore fields outside it. The structure belongs to the
// caller and is cleared on each move, so nothing carries over from the previous one.
int qx_rdma_qp_to_init(ibv_qp* qp, const qx_rdma_dev* dev, ibv_qp_attr* a) {
  *a = ibv_qp_attr{};
  a->qp_state = IBV_QPS_INIT;
  a->qp_access_flags = kQxRdmaQpAccess;
  a->pkey_index = 0;
  a->port_num = static_cast<uint8_t>(dev->ib_port);
  return qxv().modify_qp(qp, a, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
}

// Makes the queue pair ready to receive. It needs the peer's record and the agreed MTU in ch, so
// qx_rdma_take_remote has to run first.
int qx_rdma_qp_to_rtr(qx_ctx* ctx, const qx_rdma_dev* dev, const qx_rdma_link* ch, ibv_qp* qp, ibv_qp_attr* a) {
  *a = ibv_qp_attr{};
  a->qp_state = IBV_QPS_RTR;
  a->path_mtu = static_cast<ibv_mtu>(ch->mtu);
  a->dest_qp_num = ch->remote.qpn;
  a->rq_psn = ch->remote.psn & 0xffffffu;
  // Matches max_rd_atomic in qx_rdma_qp_to_rts: a side may not have more reads in flight than its
  // peer is prepared to answer.
  a->max_dest_rd_atomic = 16;
  a->min_rnr_timer = 12;
  qx_rdma_fill_ah(ctx, dev, ch->domain_id, ch->remote, &a->ah_attr);
  return qxv().modify_qp(qp, a,
                         IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                             IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
}

// Makes the queue pair ready to send; it must already be in RTR. psn is our own number, the one
// given to the peer in qx_rdma_local_conn.
int qx_rdma_qp_to_rts(ibv_qp* qp, uint32_t psn, ibv_qp_attr* a) {
  *a = ibv_qp_attr{};
  a->qp_state = IBV_QPS_RTS;
  // The timeout is an exponent: 4.096 microseconds times 2^14 is about 67 ms for each try. For
  // rnr_retry the value 7 means retrying without limit, so a peer short of receive buffers slows
  // the sender down but does not break the connection.
  a->timeout = 14;
  a->retry_cnt = 7;
  a->rnr_retry = 7;
  a->sq_psn = psn & 0xffffffu;
  a->max_rd_atomic = 16;
  return qxv().modify_qp(
      qp, a,
      IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
}

// State machine shared by RC and XRC; moves supplies the steps in which they differ. An event that
// a state does not list is ignored and the result is still 0, so late or repeated events do no
// harm. The usual circle is Init, Connected, Disconnected, Closed and back to Init.
int qx_rdma_transfer_ch_state(qx_rdma_link* ch, int event, const qx_rdma_moves& moves) {
  // reinit is optional. If it returns false, nothing is built and the channel stays in Init, where
  // a later event 4 can try again.
  auto may_build = [&] { return moves.reinit == nullptr || moves.reinit(ch); };
  switch (ch->state.load()) {
    case kQxChStateInit:
      if (event == 0) {
        // Starts the clock that rdma_channel_state_metric reads for a channel that is not up yet.
        ch->abnormal_since.store(get_current_time(ch->ctx));
        moves.build(ch);
      } else if (event == 4) {
        // Event 4 is the periodic tick. The build is repeated only after the state has lasted long
        // enough, so frequent ticks do not restart an attempt that has just begun.
        if (is_state_timeout(ch->ctx, ch->state_since_us, kQxChTickMs)) {
          moves.build(ch);
        }
      } else if (event == 10) {
        if (may_build()) {
          moves.build(ch);
        }
      } else if (event == 5) {
        // Gives the channel a fresh log budget and failure count, so the next outage is logged
        // from its start.
        ch->log_budget.store(qx_rdma_channel::kLogBudget);
        ch->failed_sends.store(0);
        qx_rdma_enter(ch, kQxChStateConnected);
      } else if (event == 1) {
        moves.disconnect(ch);
      } else if (event == 2) {
        moves.destroy_in_init(ch);
      }
      break;
    case kQxChStateConnected:
      if (event == 3) {
        // The message goes out before the disconnect, while the channel is still up. The peer
        // answers message 3 with event 1, which disconnects without sending, so the two sides do
        // not keep resetting each other.
        qx_send_channel_msg(ch->ctx, ch, 3);
        moves.disconnect(ch);
      } else if (event == 1 || event == 2) {
        moves.disconnect(ch);
      }
      break;
    case kQxChStateDisconnected:
      if (event == 9) {
        // Closed is entered before the drain is scheduled, because qx_rdma_postpone may run it at
        // once. The drain can end in event 10, which Disconnected ignores.
        qx_rdma_enter(ch, kQxChStateClosed);
        qx_rdma_postpone(ch, moves.start_drain);
      }
      break;
    case kQxChStateClosed:
      if (event == 9) {
        qx_rdma_postpone(ch, moves.start_drain);
      } else if (event == 10) {
        // Init is entered before reinit runs, so a failed reinit leaves the channel in a state
        // that the tick can retry from.
        qx_rdma_enter(ch, kQxChStateInit);
        if (may_build()) {
          moves.build(ch);
        }
      }
      break;
    default:
      break;
  }
  return 0;
}

// Handles the control messages that mean the same to both transports. A result of 1, for type 2
// only, leaves the message to the caller; 0 means it has been dealt with.
int qx_rdma_control_msg(qx_rdma_link* ch, int type, int wrong_level, const qx_rdma_moves& moves) {
  const auto hex = reinterpret_cast<unsigned long>(ch);
  switch (type) {
    case 3:
      print_ep_ip(ch->ep, "channel 0x%lx recv reset msg\n", hex);
      // A reset for a channel that is not connected is only logged, so a message that arrives
      // twice causes one disconnect.
      if (ch->state.load() == kQxChStateConnected) {
        moves.transfer(ch, 1, nullptr);
      }
      return 0;
    case 4:
      QX_LOG(kQxLogInfo, "channel 0x%lx recv err msg, stop sending init nego message to peer\n", hex);
      ch->flags.fetch_or(kQxChNoNego);
      return 0;
    case 2:
      return 1;
    default:
      QX_LOG(wrong_level, "channel 0x%lx recv wrong type %d msg\n", hex, type);
      return 0;
  }
}

// Ends the negotiation on either side; an endpoint without a listener is the client. On failure
// both roles disconnect, but only the client sends message 3. On success the server confirms with
// message 2.
void qx_rdma_nego_done(qx_rdma_link* ch, bool connected, const qx_rdma_moves& moves) {
  const bool client = ch->ep->listener == nullptr;
  if (!connected) {
    if (client) {
      qx_send_channel_msg(ch->ctx, ch, 3);
    }
    moves.transfer(ch, 1, nullptr);
    return;
  }
  // The state changes before the confirmation is sent, so by the time the peer can react to
  // message 2 this side has already processed event 5.
  moves.transfer(ch, 5, nullptr);
  if (!client) {
    qx_send_channel_msg(ch->ctx, ch, 2);
  }
}

// Does nothing unless a GID change was flagged, so it is cheap to call before a connection is
// built. The device of the channel must already have its slot.
int qx_rdma_refresh_gid(qx_ctx* ctx, qx_rdma_link* ch, qx_rdma_dev* dev) {
  auto* rs = static_cast<qx_rdma_slot*>(ctx->devices[ch->device].priv);
  if ((rs->flags.load() & kQxDevGidChanged) == 0) {
    return 0;
  }
  int ret = rdma_update_local_ibv_info(dev);
  if (ret != 0) {
    QX_LOG(kQxLogWarn, "channel 0x%lx update local ibv info failed\n", reinterpret_cast<unsigned long>(ch));
    return ret;
  }
  // Cleared only after the refresh succeeded. After a failure the flag stays set and the next call
  // tries again.
  rs->flags.fetch_and(~kQxDevGidChanged);
  return 0;
}

// Takes the peer's record from the start of the payload and its MTU from byte 40, so at least 44
// bytes must be readable. The copies avoid assuming an aligned payload. Both sides settle on the
// smaller MTU: with our 5 and the peer's 3 the channel uses 3. A peer value of 0 leaves ours
// unchanged.
void qx_rdma_take_remote(qx_rdma_link* ch, const uint8_t* payload) {
  std::memcpy(&ch->remote, payload, sizeof(ch->remote));
  uint32_t peer_mtu = 0;
  std::memcpy(&peer_mtu, payload + 40, sizeof(peer_mtu));
  if (peer_mtu != 0 && peer_mtu < ch->mtu) {
    ch->mtu = peer_mtu;
  }
}

// Only logs a null context and passes it on, so the hook still has to test the result.
qx_ctx* qx_rdma_hook_ctx(void* ctx_arg, const char* hook) {
  auto* ctx = static_cast<qx_ctx*>(ctx_arg);
  if (ctx == nullptr) {
    QX_LOG(kQxLogWarn, "%s ctx is invaild", hook);
  }
  return ctx;
}

// Tells whether the region carries kQxMrBuffer, the flag that grants remote write. Null counts as
// no.
bool qx_rdma_buffer_mr(void* mr_arg) {
  const auto* mr = static_cast<const qx_mr*>(mr_arg);
  return mr != nullptr && (mr->flags & kQxMrBuffer) != 0;
}

qx_rdma_dump_out qx_rdma_dump_out_of(void* pos_arg, void* room_arg, void* used_arg) {
  return {static_cast<char*>(pos_arg), static_cast<int*>(room_arg), static_cast<int*>(used_arg)};
}

// The table starts from the transport's own rows, and the shared rows are written over it
// afterwards. A value that own gives for one of the shared rows therefore has no effect.
qx_transport_ops qx_rdma_transport_ops(const qx_own_rows& own) {
  qx_transport_ops t = qx_table_of(own);
  if (own.type == kQxTransportRc) {
    FillSharedRows<kQxTransportRc>(&t);
  } else {
    FillSharedRows<kQxTransportXrc>(&t);
  }
  return t;
}

}  // namespace zelbo::tolm::network::transport
