/*
 * Stands in for four transports with functions that record each call and answer from per-type
 * settings. The functions are static, so they reach the live FakeTransports object through one
 * global pointer, and both the counts and the call order pass through Hit. The constructor
 * publishes that pointer before it installs anything, and the destructor withdraws it only after
 * the tables are gone. Counts are atomics, while the ordered trace is guarded by a mutex.
 */
#include "network/transport/testing/fake_transport.h"

#include <mutex>

#include "network/transport/testing/core_rows.h"

namespace zelbo::tolm::network::transport::test {
namespace {

FakeTransports* g_fake = nullptr;
// Guards order_ in Hit, Reset and Trace; the counts are atomics and don't need it.
std::mutex g_order_mu;

int IdlePoller(qx_ctx*, qx_worker*, int, void*, int) { return 0; }

}  // namespace

// The type is a template parameter because several callbacks receive nothing that names their
// transport. Each instantiation supplies its own T to Hit and to the behaviour_ lookup.
template <int T>
struct FakeOps {
  static int Hit(int slot) { return g_fake->Hit(T, slot); }
  static int PostSend(qx_ctx*, qx_worker*, qx_channel*, qx_tx_desc*, BufVectorT*, Mode*) { return Hit(kSlotPostSend); }
  static int DispatchTxDone(qx_ctx*, qx_worker*, qx_cq*) { return Hit(kSlotDispatchTxDone); }
  static int RefillRxBuffer(qx_ctx*, void*, qx_channel*) { return Hit(kSlotRefillRxBuffer); }
  static int DispatchRxDone(qx_ctx*, qx_worker*, qx_cq*) { return Hit(kSlotDispatchRxDone); }
  static int ReturnRx(qx_ctx*, qx_worker*, qx_wr*, BufVectorT*) { return Hit(kSlotReturnRx); }
  static void* CreateChannel(qx_ctx*, qx_device*, qx_ep*, int, int) {
    Hit(kSlotCreateChannel);
    return nullptr;
  }
  static void DestroyChannel(qx_ctx*, qx_channel*) { Hit(kSlotDestroyChannel); }
  // The slot tells transmit from receive, but both share live_cqs_ across all types: one of each
  // gives 2, and the count is back at 0 once both are destroyed. The caller must hand the queue to
  // a destroy function, which deletes it.
  static qx_cq* CreateCq(int slot, int device) {
    Hit(slot);
    auto* cq = new qx_cq;
    cq->device = device;
    g_fake->live_cqs_.fetch_add(1);
    return cq;
  }
  static void DestroyCq(int slot, qx_cq* cq) {
    Hit(slot);
    g_fake->live_cqs_.fetch_sub(1);
    delete cq;
  }
  static qx_cq* CreateTxCq(qx_ctx*, int device) { return CreateCq(kSlotCreateTxCq, device); }
  static void DestroyTxCq(qx_ctx*, qx_cq* cq) { DestroyCq(kSlotDestroyTxCq, cq); }
  static qx_cq* CreateRxCq(qx_ctx*, int device) { return CreateCq(kSlotCreateRxCq, device); }
  static void DestroyRxCq(qx_ctx*, qx_cq* cq) { DestroyCq(kSlotDestroyRxCq, cq); }
  static int SetupMsg(qx_ctx*, int, void*, void*) { return Hit(kSlotSetupMsg); }
  static int ProcessMsg(qx_ctx*, int, void*, size_t, void*) { return Hit(kSlotProcessMsg); }
  static int InitCtx(qx_ctx*) {
    Hit(kSlotInitCtx);
    const std::vector<qx_hook>& hooks = g_fake->behaviour_[T].hooks;
    // Hooks go in before init_result is looked at, so they are registered even when the case asks
    // for a failing init. If registration itself fails, kQxErrInvalid is returned instead of
    // init_result.
    if (!hooks.empty() && qx_hooks_register(hooks.data(), static_cast<int>(hooks.size())) != 0) {
      return kQxErrInvalid;
    }
    return g_fake->behaviour_[T].init_result;
  }
  static void CleanCtx(qx_ctx*) {
    Hit(kSlotCleanCtx);
    // The list is read again here, not remembered from InitCtx, so a case must leave its hooks
    // unchanged until clean_ctx has run.
    const std::vector<qx_hook>& hooks = g_fake->behaviour_[T].hooks;
    qx_hooks_deregister(hooks.data(), static_cast<int>(hooks.size()));
  }
  static int RegMr(qx_ctx*, qx_mr*) {
    Hit(kSlotRegMr);
    return g_fake->behaviour_[T].reg_mr_result;
  }
  static void DeregMr(qx_ctx*, qx_mr*) { Hit(kSlotDeregMr); }
  static int TransferChState(qx_channel*, int, void*) { return Hit(kSlotTransferChState); }
  static int QueryChannel(qx_ctx*, int, void*, void*) { return Hit(kSlotQueryChannel); }
  static int CreateSockCtx(qx_worker*, WorkerInitOptions*) {
    Hit(kSlotCreateSockCtx);
    return g_fake->behaviour_[T].sock_ctx_result;
  }
  static void DestroySockCtx(qx_worker*) { Hit(kSlotDestroySockCtx); }
  static qx_channel* PickChannel(void*) {
    Hit(kSlotPickChannel);
    return nullptr;
  }

  static qx_transport_ops Table() {
    qx_transport_ops o;
    o.type = T;
    o.post_send = &PostSend;
    o.dispatch_tx_done = &DispatchTxDone;
    o.refill_rx_buffer = &RefillRxBuffer;
    o.dispatch_rx_done = &DispatchRxDone;
    o.return_rx = &ReturnRx;
    o.create_channel = &CreateChannel;
    o.destroy_channel = &DestroyChannel;
    o.create_tx_cq = &CreateTxCq;
    o.destroy_tx_cq = &DestroyTxCq;
    o.create_rx_cq = &CreateRxCq;
    o.destroy_rx_cq = &DestroyRxCq;
    o.setup_msg = &SetupMsg;
    o.process_msg = &ProcessMsg;
    o.init_ctx = &InitCtx;
    o.clean_ctx = &CleanCtx;
    o.reg_mr = &RegMr;
    o.dereg_mr = &DeregMr;
    o.transfer_ch_state = &TransferChState;
    o.query_channel = &QueryChannel;
    o.create_sock_ctx = &CreateSockCtx;
    o.destroy_sock_ctx = &DestroySockCtx;
    o.pick_channel = &PickChannel;
    return o;
  }
  static const qx_transport_ops kTable;
};

// Static storage matters because the constructor installs the table by address.
template <int T>
const qx_transport_ops FakeOps<T>::kTable = FakeOps<T>::Table();

FakeTransports::FakeTransports() {
  g_fake = this;
  InstallCoreWithPollers(&IdlePoller);
  qx_install_transport(kQxTransportRc, &FakeOps<kQxTransportRc>::kTable);
  qx_install_transport(kQxTransportXrc, &FakeOps<kQxTransportXrc>::kTable);
  qx_install_transport(kQxTransportKovu, &FakeOps<kQxTransportKovu>::kTable);
  qx_install_transport(kQxTransportPosix, &FakeOps<kQxTransportPosix>::kTable);
}

FakeTransports::~FakeTransports() {
  // Teardown can still call into the tables, for instance clean_ctx, so g_fake has to stay set
  // until this returns.
  RemoveCoreAndTransports();
  g_fake = nullptr;
}

// Returns 0 so that callbacks can pass it on as success. The count rises before the trace entry is
// added, so another thread may briefly see a call that Trace doesn't list yet.
int FakeTransports::Hit(int type, int slot) {
  calls_[type][slot].fetch_add(1);
  std::lock_guard<std::mutex> lock(g_order_mu);
  order_.emplace_back(slot, type);
  return 0;
}

// Leaves live_cqs_ alone, since queues that still exist will lower it when destroyed. Hooks are
// forgotten too, so call this only when no initialised transport still needs them removed.
void FakeTransports::Reset() {
  for (int t = 0; t < kQxMaxTransports; ++t) {
    behaviour_[t] = FakeBehaviour{};
    for (std::atomic<int>& c : calls_[t]) {
      c.store(0);
    }
  }
  std::lock_guard<std::mutex> lock(g_order_mu);
  order_.clear();
}

int FakeTransports::total_calls(int type) const {
  int n = 0;
  for (int s = 0; s < kSlotCount; ++s) {
    n += calls_[type][s].load();
  }
  return n;
}

// With order_ holding (kSlotRegMr, 0), (kSlotDeregMr, 1), (kSlotRegMr, 1), asking for kSlotRegMr
// gives 0, 1.
std::vector<int> FakeTransports::Trace(int slot) const {
  std::lock_guard<std::mutex> lock(g_order_mu);
  std::vector<int> types;
  for (const auto& [s, t] : order_) {
    if (s == slot) {
      types.push_back(t);
    }
  }
  return types;
}

}  // namespace zelbo::tolm::network::transport::test
