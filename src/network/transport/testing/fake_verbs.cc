/*
 * Runs posted requests through a software device synchronously: by the time a post returns, its
 * completions and the peer's arrivals can be taken. The queue pair handed out is only a front
 * whose context routes posts to FakeQp::PostSend, which applies the faults a test has set and
 * forwards the remaining requests to the real queue pair. Separately, the operation tables answer
 * queries from channel records and from the resource map of the one live FakeVerbs, found through
 * a global pointer. That object owns the device, the protection domain, the registrations and the
 * pairs, and must release them in dependency order.
 */
#include "network/transport/testing/fake_verbs.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "network/transport/softverbs/softverbs.h"
#include "network/transport/verbs_shim.h"

namespace zelbo::tolm::network::transport::test {
namespace {

FakeVerbs* g_verbs = nullptr;

// Packs the worker above bit 32, the domain in bits 16 to 31 and the device in the low 16: worker
// 2, domain 3, device 1 gives 0x200030001. Domain and device must lie in 0 to 65535, or the fields
// overlap.
uint64_t XrcKey(int worker, int domain, int device) {
  return (static_cast<uint64_t>(worker) << 32) | (static_cast<uint64_t>(domain) << 16) | static_cast<uint64_t>(device);
}

}  // namespace

// Has to stay outside the unnamed namespaces, because FakeVerbs befriends the struct of this name
// in the enclosing namespace.
struct FakeVerbsOps {
  static qx_cq* CreateCq(qx_ctx*, int device) {
    auto* cq = new qx_cq;
    cq->device = device;
    g_verbs->live_cqs_.fetch_add(1);
    return cq;
  }
  static void DestroyCq(qx_ctx*, qx_cq* cq) {
    g_verbs->live_cqs_.fetch_sub(1);
    delete cq;
  }

  // 0: the channel's worker; 2: resources left (RC: of the channel; XRC:
  // of a worker for the (domain, device) pair in the argument); 5: a long
  // closed channel, the flag cleared when its statistics are due at once.
  template <int Type>
  static int Query(qx_ctx*, int what, void* object, void* out) {
    // queries_ has eight entries, so commands outside 0 to 7 go uncounted. Unsupported ones inside
    // the range, such as 3, are counted and still get kQxErrTimer.
    if (what >= 0 && what < 8) {
      g_verbs->queries_[what].fetch_add(1);
    }
    switch (what) {
      case 0: {
        // The void pointer is taken as a qx_channel first and only then cast down, so the result
        // is right wherever the base sits inside FakeRdmaChannel.
        auto* ch = static_cast<FakeRdmaChannel*>(static_cast<qx_channel*>(object));
        if (ch->affinity_result != 0) {
          return ch->affinity_result;
        }
        *static_cast<uint16_t*>(out) = ch->worker;
        return 0;
      }
      case 2: {
        // For XRC this value is both input and output: the domain comes in the low 32 bits and the
        // device in the high 32, then the answer overwrites them. An input of 0x100000003 means
        // domain 3, device 1. Here object is a worker, whereas for RC it is a channel.
        auto* arg = static_cast<uint64_t*>(out);
        if (Type == kQxTransportRc) {
          *arg = static_cast<FakeRdmaChannel*>(static_cast<qx_channel*>(object))->rx_left;
          return 0;
        }
        auto* worker = static_cast<qx_worker*>(object);
        int domain = static_cast<int>(*arg & 0xffffffffu);
        int device = static_cast<int>(*arg >> 32);
        std::lock_guard<std::mutex> lock(g_verbs->mu_);
        auto it = g_verbs->xrc_left_.find(XrcKey(worker->id, domain, device));
        *arg = it != g_verbs->xrc_left_.end() ? it->second : 1;
        return 0;
      }
      case 5:
        // When the channel isn't due at once, out is left untouched, so the caller's preset flag
        // stands.
        if (static_cast<FakeRdmaChannel*>(static_cast<qx_channel*>(object))->dump_at_once) {
          *static_cast<uint64_t*>(out) = 0;
        }
        return 0;
      default:
        return kQxErrTimer;
    }
  }

  template <int Type>
  static qx_transport_ops Make() {
    qx_transport_ops ops;
    ops.type = Type;
    ops.create_tx_cq = &CreateCq;
    ops.destroy_tx_cq = &DestroyCq;
    ops.create_rx_cq = &CreateCq;
    ops.destroy_rx_cq = &DestroyCq;
    ops.query_channel = &Query<Type>;
    return ops;
  }
};

namespace {

const qx_transport_ops kRcTable = FakeVerbsOps::Make<kQxTransportRc>();
const qx_transport_ops kXrcTable = FakeVerbsOps::Make<kQxTransportXrc>();

}  // namespace

// ---- Queue pairs ----

FakeQp::~FakeQp() {
  // The queue pair goes first because it still refers to the completion queues and the receive
  // buffers. recv_mem_ is freed after this body, by which time its registration is gone. The null
  // checks allow for a side that was never set up.
  const qxv_table& v = qxv();
  if (real_ != nullptr) {
    v.destroy_qp(real_);
  }
  if (recv_mr_ != nullptr) {
    v.dereg_mr(recv_mr_);
  }
  for (ibv_cq* cq : {send_cq_, recv_cq_}) {
    if (cq != nullptr) {
      v.destroy_cq(cq);
    }
  }
}

// Buffer index starts at index * kRecvSize, so index 2 is at byte 65536. The index also travels as
// wr_id, which lets CollectArrivals find the bytes and post the same buffer again. It must be
// below kRecvs.
void FakeQp::PostRecv(int index) {
  ibv_sge sge{reinterpret_cast<uint64_t>(recv_mem_.data()) + uint64_t{kRecvSize} * static_cast<uint64_t>(index),
              kRecvSize, recv_mr_->lkey};
  ibv_recv_wr wr{};
  wr.wr_id = static_cast<uint64_t>(index);
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  qxv().post_recv(real_, &wr, &bad);
}

// The caller holds mu_, as completions_ is appended to without locking here.
void FakeQp::DrainSends() {
  ibv_wc wc[16];
  int n = 0;
  while ((n = qxv().poll_cq(send_cq_, 16, wc)) > 0) {
    for (int i = 0; i < n; ++i) {
      completions_.push_back({wc[i].wr_id, wc[i].status, wc[i].opcode});
    }
  }
}

// Runs on the receiving side but is called from the sender's PostSend. recv_mu_ covers the whole
// poll, copy and repost sequence, while mu_ is taken only to publish the finished arrivals.
void FakeQp::CollectArrivals(const std::vector<uint32_t>& first_lens) {
  std::lock_guard<std::mutex> recv_lock(recv_mu_);
  size_t next = 0;
  ibv_wc wc[16];
  int n = 0;
  std::vector<FakeArrival> got;
  while ((n = qxv().poll_cq(recv_cq_, 16, wc)) > 0) {
    for (int i = 0; i < n; ++i) {
      auto index = static_cast<int>(wc[i].wr_id);
      if (wc[i].status == IBV_WC_SUCCESS) {
        FakeArrival a;
        const uint8_t* p = recv_mem_.data() + uint64_t{kRecvSize} * static_cast<uint64_t>(index);
        a.bytes.assign(p, p + wc[i].byte_len);
        // Lengths pair with completions by position: for {64, 128} the second completion gets 128.
        // Failed receives advance next as well, which keeps later ones aligned.
        a.first_len = next < first_lens.size() ? first_lens[next] : 0;
        a.imm = (wc[i].wc_flags & IBV_WC_WITH_IMM) != 0 ? ntohl(wc[i].imm_data) : 0;
        got.push_back(std::move(a));
      }
      ++next;
      // Must follow the copy above, since a buffer posted again may be overwritten by the next
      // message.
      PostRecv(index);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (FakeArrival& a : got) {
    arrivals_.push_back(std::move(a));
  }
}

int FakeQp::PostSend(ibv_qp* q, ibv_send_wr* wr, ibv_send_wr** bad) {
  auto* self = static_cast<FakeQp*>(q->qp_context);
  // A refused post leaves no trace: nothing is counted, recorded or completed, and bad points at
  // the head of the chain.
  if (self->fail_errno_ != 0) {
    *bad = wr;
    return self->fail_errno_;
  }
  bool chain_failed = false;
  std::vector<uint32_t> sent;  // first pieces of the sends that went
  std::unique_lock<std::mutex> lock(self->mu_);
  ReadChain chain;
  for (ibv_send_wr* w = wr; w != nullptr; w = w->next) {
    ++self->posted_[w->opcode];
    bool read = w->opcode == IBV_WR_RDMA_READ;
    if (read) {
      // Only READs count towards positions. Three READs with just the last signalled are recorded
      // as length 3, signalled {3}.
      ++chain.length;
      if ((w->send_flags & IBV_SEND_SIGNALED) != 0) {
        chain.signalled.push_back(chain.length);
      }
    }
    bool signalled = (w->send_flags & IBV_SEND_SIGNALED) != 0;
    if (signalled) {
      self->signalled_.push_back(w->wr_id);
    }
    // Faults the test injects complete here, as on a device: errors
    // whether signalled or not.
    ibv_wc_status injected = IBV_WC_SUCCESS;
    if (read) {
      // The first READ fails with the injected status and later READs of the same post are
      // flushed, as on a queue pair in error. Sends in the chain follow send_status_ alone.
      injected = chain_failed ? IBV_WC_WR_FLUSH_ERR : self->read_status_;
      chain_failed = chain_failed || injected != IBV_WC_SUCCESS;
    } else {
      injected = self->send_status_;  // lost on the way
    }
    if (injected != IBV_WC_SUCCESS) {
      self->completions_.push_back({w->wr_id, injected, read ? IBV_WC_RDMA_READ : IBV_WC_SEND});
      continue;
    }
    // Posts a copy with the link cut, so the device takes one request at a time and the caller's
    // chain stays unmodified.
    ibv_send_wr one = *w;
    one.next = nullptr;
    ibv_send_wr* one_bad = nullptr;
    size_t before = self->completions_.size();
    int err = qxv().post_send(self->real_, &one, &one_bad);
    if (err != 0) {
      *bad = w;
      return err;
    }
    self->DrainSends();
    bool failed = false;
    // Looks only at completions added by this request, because older ones not yet taken may carry
    // the same wr_id. An unsignalled send that succeeds adds none and counts as sent.
    for (size_t k = before; k < self->completions_.size(); ++k) {
      failed = failed || (self->completions_[k].wr_id == w->wr_id && self->completions_[k].status != IBV_WC_SUCCESS);
    }
    if (!read && !failed) {
      sent.push_back(w->num_sge > 0 ? w->sg_list[0].length : 0);
    }
  }
  if (chain.length > 0) {
    self->read_chains_.push_back(chain);
  }
  // Released before entering the peer, which locks its own mu_. Two sides sending to each other
  // while holding their own locks would deadlock.
  lock.unlock();
  if (self->peer_ != nullptr && !sent.empty()) {
    self->peer_->CollectArrivals(sent);
  }
  return 0;
}

std::vector<FakeCompletion> FakeQp::TakeCompletions() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FakeCompletion> out(completions_.begin(), completions_.end());
  completions_.clear();
  return out;
}

std::vector<FakeArrival> FakeQp::TakeArrivals() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FakeArrival> out(std::make_move_iterator(arrivals_.begin()), std::make_move_iterator(arrivals_.end()));
  arrivals_.clear();
  return out;
}

// Includes requests that completed with an injected status, but not posts refused through
// FailPosts.
int FakeQp::posted(ibv_wr_opcode op) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = posted_.find(op);
  return it != posted_.end() ? it->second : 0;
}

std::vector<FakeQp::ReadChain> FakeQp::read_chains() const {
  std::lock_guard<std::mutex> lock(mu_);
  return read_chains_;
}

std::vector<uint64_t> FakeQp::signalled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signalled_;
}

// ---- The verbs layer ----

FakeVerbs::FakeVerbs() : soft_(std::make_unique<softverbs::SoftVerbs>()) {
  g_verbs = this;
  // ibv_post_send calls through the queue pair's context, so this entry is what diverts posts on
  // qp_ to the fake.
  context_.ops.post_send = &FakeQp::PostSend;
  softverbs::SoftDeviceParams params;
  params.name = "fake0";
  params.gids = {softverbs::SoftGidOfIpv4("127.0.0.1")};
  soft_->AddDevice(params);
  int num = 0;
  ibv_device** list = qxv().get_device_list(&num);
  // The device is opened before the list is freed, because the list's entries may not be used
  // afterwards.
  device_ = qxv().open_device(list[0]);
  qxv().free_device_list(list);
  pd_ = qxv().alloc_pd(device_);
}

FakeVerbs::~FakeVerbs() {
  for (int t = kQxTransportRc; t <= kQxTransportXrc; ++t) {
    qx_install_transport(t, nullptr);
  }
  // Pairs and registrations depend on the protection domain, so they go before it; the domain goes
  // before the device, and the software layer goes last.
  qps_.clear();
  for (ibv_mr* mr : mrs_) {
    qxv().dereg_mr(mr);
  }
  qxv().dealloc_pd(pd_);
  qxv().close_device(device_);
  soft_.reset();
  g_verbs = nullptr;
}

FakeVerbs* FakeVerbs::current() { return g_verbs; }

// Types other than XRC get the RC table.
const qx_transport_ops* FakeVerbs::Table(int type) { return type == kQxTransportXrc ? &kXrcTable : &kRcTable; }

void FakeVerbs::InstallTables() {
  qx_install_transport(kQxTransportRc, &kRcTable);
  qx_install_transport(kQxTransportXrc, &kXrcTable);
}

void FakeVerbs::SetXrcLeft(int worker, int domain, int device, uint64_t left) {
  std::lock_guard<std::mutex> lock(mu_);
  xrc_left_[XrcKey(worker, domain, device)] = left;
}

int FakeVerbs::queries(int what) const { return what >= 0 && what < 8 ? queries_[what].load() : 0; }

// Returns 0 when registration fails. The memory must stay valid for as long as this object lives,
// since regions are only deregistered in the destructor.
uint32_t FakeVerbs::Register(const void* addr, uint64_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  ibv_mr* mr = qxv().reg_mr(pd_, const_cast<void*>(addr), len,
                            IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
  if (mr == nullptr) {
    return 0;
  }
  mrs_.push_back(mr);
  regions_.push_back({reinterpret_cast<uint64_t>(addr), len, mr->lkey});
  return mr->lkey;
}

uint32_t FakeVerbs::KeyOf(uint64_t addr, uint64_t len) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Region& r : regions_) {
    // Compares offsets instead of end addresses, so a huge len can't wrap around. For a region at
    // 1000 of length 100, a range at 1050 of length 60 fails because 50 > 40. The earliest
    // registered match wins.
    if (addr >= r.addr && len <= r.len && addr - r.addr <= r.len - len) {
      return r.key;
    }
  }
  return 0;
}

uint8_t* FakeVerbs::Resolve(uint32_t key, uint64_t addr, uint64_t len) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Region& r : regions_) {
    if (r.key == key && addr >= r.addr && len <= r.len && addr - r.addr <= r.len - len) {
      return reinterpret_cast<uint8_t*>(addr);
    }
  }
  return nullptr;
}

// Works in two passes because each side needs the other's queue pair number to connect: the first
// creates both and moves them to INIT, the second takes each through RTR to RTS. The returned
// pointers are owned by qps_ and stay valid until this object is destroyed.
std::pair<FakeQp*, FakeQp*> FakeVerbs::NewPair() {
  const qxv_table& v = qxv();
  auto a = std::make_unique<FakeQp>();
  auto b = std::make_unique<FakeQp>();
  for (FakeQp* q : {a.get(), b.get()}) {
    q->send_cq_ = v.create_cq(device_, 4096, nullptr, nullptr, 0);
    q->recv_cq_ = v.create_cq(device_, 4096, nullptr, nullptr, 0);
    ibv_qp_init_attr_ex init{};
    init.qp_type = IBV_QPT_RC;
    init.comp_mask = IBV_QP_INIT_ATTR_PD;
    init.pd = pd_;
    init.send_cq = q->send_cq_;
    init.recv_cq = q->recv_cq_;
    init.cap.max_send_wr = 4096;
    init.cap.max_recv_wr = FakeQp::kRecvs;
    init.cap.max_send_sge = 32;
    init.cap.max_recv_sge = 1;
    q->real_ = v.create_qp_ex(device_, &init);
    q->recv_mem_.assign(size_t{FakeQp::kRecvs} * FakeQp::kRecvSize, 0);
    q->recv_mr_ = v.reg_mr(pd_, q->recv_mem_.data(), q->recv_mem_.size(), IBV_ACCESS_LOCAL_WRITE);
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.port_num = 1;
    attr.qp_access_flags = IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE;
    v.modify_qp(q->real_, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
    q->qp_.context = &context_;
    // Lets PostSend, a static function, find its FakeQp again from the bare queue pair.
    q->qp_.qp_context = q;
    q->qp_.qp_num = q->real_->qp_num;
  }
  for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    ibv_qp_attr rtr{};
    rtr.qp_state = IBV_QPS_RTR;
    rtr.path_mtu = IBV_MTU_4096;
    rtr.dest_qp_num = to->real_->qp_num;
    v.modify_qp(from->real_, &rtr,
                IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                    IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
    ibv_qp_attr rts{};
    rts.qp_state = IBV_QPS_RTS;
    // In verbs, 7 means retrying without limit when the receiver has no buffer posted.
    rts.rnr_retry = 7;
    v.modify_qp(
        from->real_, &rts,
        IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
    for (int i = 0; i < FakeQp::kRecvs; ++i) {
      from->PostRecv(i);
    }
  }
  a->peer_ = b.get();
  b->peer_ = a.get();
  std::pair<FakeQp*, FakeQp*> out{a.get(), b.get()};
  qps_.push_back(std::move(a));
  qps_.push_back(std::move(b));
  return out;
}

}  // namespace zelbo::tolm::network::transport::test
