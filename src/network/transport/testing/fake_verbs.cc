#include "network/transport/testing/fake_verbs.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace zelbo::tolm::network::transport::test {
namespace {

FakeVerbs* g_verbs = nullptr;

uint64_t XrcKey(int worker, int domain, int device) {
  return (static_cast<uint64_t>(worker) << 32) | (static_cast<uint64_t>(domain) << 16) | static_cast<uint64_t>(device);
}

}  // namespace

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
    if (what >= 0 && what < 8) {
      g_verbs->queries_[what].fetch_add(1);
    }
    switch (what) {
      case 0: {
        auto* ch = static_cast<FakeRdmaChannel*>(static_cast<qx_channel*>(object));
        if (ch->affinity_result != 0) {
          return ch->affinity_result;
        }
        *static_cast<uint16_t*>(out) = ch->worker;
        return 0;
      }
      case 2: {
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

int FakeQp::PostSend(ibv_qp* q, ibv_send_wr* wr, ibv_send_wr** bad) {
  auto* self = static_cast<FakeQp*>(q->qp_context);
  if (self->fail_errno_ != 0) {
    *bad = wr;
    return self->fail_errno_;
  }
  FakeVerbs* verbs = g_verbs;
  bool chain_failed = false;
  std::vector<FakeArrival> sent;
  std::unique_lock<std::mutex> lock(self->mu_);
  ReadChain chain;
  for (ibv_send_wr* w = wr; w != nullptr; w = w->next) {
    ++self->posted_[w->opcode];
    if (w->opcode == IBV_WR_RDMA_READ) {
      ++chain.length;
      if ((w->send_flags & IBV_SEND_SIGNALED) != 0) {
        chain.signalled.push_back(chain.length);
      }
    }
    ibv_wc_status status = IBV_WC_SUCCESS;
    ibv_wc_opcode opcode = IBV_WC_SEND;
    if (w->opcode == IBV_WR_RDMA_READ) {
      opcode = IBV_WC_RDMA_READ;
      if (chain_failed) {
        status = IBV_WC_WR_FLUSH_ERR;
      } else if (self->read_status_ != IBV_WC_SUCCESS) {
        status = self->read_status_;
        chain_failed = true;
      } else {
        uint64_t remote = w->wr.rdma.remote_addr;
        for (int i = 0; i < w->num_sge && status == IBV_WC_SUCCESS; ++i) {
          const ibv_sge& sge = w->sg_list[i];
          uint8_t* dst = verbs->Resolve(sge.lkey, sge.addr, sge.length);
          uint8_t* src = verbs->Resolve(w->wr.rdma.rkey, remote, sge.length);
          if (dst == nullptr || src == nullptr) {
            status = IBV_WC_REM_ACCESS_ERR;
            break;
          }
          std::memcpy(dst, src, sge.length);
          remote += sge.length;
        }
      }
    } else {
      FakeArrival a;
      a.first_len = w->num_sge > 0 ? w->sg_list[0].length : 0;
      a.imm = w->opcode == IBV_WR_SEND_WITH_IMM ? ntohl(w->imm_data) : 0;
      for (int i = 0; i < w->num_sge; ++i) {
        const ibv_sge& sge = w->sg_list[i];
        const uint8_t* src = verbs->Resolve(sge.lkey, sge.addr, sge.length);
        if (src == nullptr) {
          status = IBV_WC_LOC_PROT_ERR;
          break;
        }
        a.bytes.insert(a.bytes.end(), src, src + sge.length);
      }
      if (status == IBV_WC_SUCCESS && self->send_status_ != IBV_WC_SUCCESS) {
        status = self->send_status_;  // lost on the way
      } else if (status == IBV_WC_SUCCESS) {
        sent.push_back(std::move(a));
      }
    }
    bool signalled = (w->send_flags & IBV_SEND_SIGNALED) != 0;
    if (signalled) {
      self->signalled_.push_back(w->wr_id);
    }
    // Errors complete whether signalled or not, as on a device.
    if (signalled || status != IBV_WC_SUCCESS) {
      self->completions_.push_back({w->wr_id, status, opcode});
    }
  }
  if (chain.length > 0) {
    self->read_chains_.push_back(chain);
  }
  lock.unlock();
  if (self->peer_ != nullptr && !sent.empty()) {
    std::lock_guard<std::mutex> peer_lock(self->peer_->mu_);
    for (FakeArrival& a : sent) {
      self->peer_->arrivals_.push_back(std::move(a));
    }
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

FakeVerbs::FakeVerbs() {
  g_verbs = this;
  context_.ops.post_send = &FakeQp::PostSend;
}

FakeVerbs::~FakeVerbs() {
  for (int t = kQxTransportRc; t <= kQxTransportXrc; ++t) {
    qx_install_transport(t, nullptr);
  }
  g_verbs = nullptr;
}

FakeVerbs* FakeVerbs::current() { return g_verbs; }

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

uint32_t FakeVerbs::Register(const void* addr, uint64_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t key = next_key_++;
  regions_.push_back({reinterpret_cast<uint64_t>(addr), len, key});
  return key;
}

uint32_t FakeVerbs::KeyOf(uint64_t addr, uint64_t len) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Region& r : regions_) {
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

std::pair<FakeQp*, FakeQp*> FakeVerbs::NewPair() {
  auto a = std::make_unique<FakeQp>();
  auto b = std::make_unique<FakeQp>();
  uint32_t num = static_cast<uint32_t>(qps_.size());
  for (FakeQp* q : {a.get(), b.get()}) {
    q->qp_.context = &context_;
    q->qp_.qp_context = q;
    q->qp_.qp_num = ++num;
  }
  a->peer_ = b.get();
  b->peer_ = a.get();
  std::pair<FakeQp*, FakeQp*> out{a.get(), b.get()};
  qps_.push_back(std::move(a));
  qps_.push_back(std::move(b));
  return out;
}

}  // namespace zelbo::tolm::network::transport::test
