// Fake operations tables for the four transport types, with the real core
// installed: every slot counts its calls per type, init_ctx, reg_mr and
// create_sock_ctx answer what the case sets, init_ctx registers the case's
// hooks and clean_ctx removes them, the RDMA types create and destroy
// completion queues, and every poller row of the core table is a poller
// that does nothing. One at a time per process.
#pragma once

#include <atomic>
#include <vector>

#include "network/transport/hook.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport::test {

// The table's slots, by their position.
enum FakeSlot : int {
  kSlotPostSend = 1,
  kSlotDispatchTxDone,
  kSlotRefillRxBuffer,
  kSlotDispatchRxDone,
  kSlotReturnRx,
  kSlotCreateChannel,
  kSlotReserved,
  kSlotDestroyChannel,
  kSlotCreateTxCq,
  kSlotDestroyTxCq,
  kSlotCreateRxCq,
  kSlotDestroyRxCq,
  kSlotSetupMsg,
  kSlotProcessMsg,
  kSlotInitCtx,
  kSlotCleanCtx,
  kSlotRegMr,
  kSlotDeregMr,
  kSlotTransferChState,
  kSlotQueryChannel,
  kSlotCreateSockCtx,
  kSlotDestroySockCtx,
  kSlotPickChannel,
  kSlotCount,
};

struct FakeBehaviour {
  int init_result = 0;
  int reg_mr_result = 0;
  int sock_ctx_result = 0;
  std::vector<qx_hook> hooks;
};

class FakeTransports {
 public:
  FakeTransports();
  // Ends a transport the case left running, then removes the tables and
  // the core.
  ~FakeTransports();
  FakeTransports(const FakeTransports&) = delete;
  FakeTransports& operator=(const FakeTransports&) = delete;

  FakeBehaviour& behaviour(int type) { return behaviour_[type]; }
  // Forgets the counts, the trace and the behaviours (between cases).
  void Reset();
  int calls(int type, int slot) const { return calls_[type][slot].load(); }
  int total_calls(int type) const;
  int live_cqs() const { return live_cqs_.load(); }
  // Transport types whose clean_ctx, reg_mr, dereg_mr ran, in call order.
  std::vector<int> Trace(int slot) const;

 private:
  template <int T>
  friend struct FakeOps;

  int Hit(int type, int slot);

  FakeBehaviour behaviour_[kQxMaxTransports];
  std::atomic<int> calls_[kQxMaxTransports][kSlotCount] = {};
  std::atomic<int> live_cqs_{0};
  std::vector<std::pair<int, int>> order_;  // (slot, type)
};

}  // namespace zelbo::tolm::network::transport::test
