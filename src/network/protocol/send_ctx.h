// The two contexts of a request in flight and their per-thread pools.
// SendDataCtx holds what the transport sends until its send completion;
// SendMsgCtx holds the request until it ends and is its timer's context.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "common/buffer/ioslice.h"
#include "common/executor/local_timer.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network {

class ProtocolClient;

struct SendDataCtx {
  ~SendDataCtx();
  // Copies the header into a head-pool block and shares the data; 0 or the
  // pool's code (-11807, -11810 over 128 bytes, -11825).
  int BuildData(const iovec& request, const common::IOSlice& slice);

  ProtocolClient* client = nullptr;  // null once its client is gone
  int64_t seq = 0;
  iovec header = {nullptr, 0};
  common::IOSlice data;
  uint32_t data_crc = 0;
  uint64_t send_time = 0;
  // The client's list of contexts the transport holds.
  SendDataCtx* prev = nullptr;
  SendDataCtx* next = nullptr;
  bool tracked = false;
};

struct SendMsgCtx : common::LocalTimerContext {
  void Run(uint64_t id) override;
  void Cancel(uint64_t /*id*/) override {}

  ProtocolClient* client = nullptr;
  int64_t seq = 0;
  uint8_t type = 0;
  transport::Mode mode;
  uint64_t timer_id = 0;
  uint64_t start_us = 0;
  uint64_t interval_us = 100;
  int32_t ret = 0;
  void* user_ctx = nullptr;
  SendDataCtx* data_ctx = nullptr;
  iovec header = {nullptr, 0};
  common::IOSlice data;
  uint32_t data_crc = 0;
  uint64_t send_time = 0;  // of the accepted send, ns; 0 when not taken
  uint64_t reset_us = 0;   // when the pending send's connection was reset
  uint64_t lost_seen = 0;  // the client's connection losses at the accepted send
  uint64_t send_no = 0;    // the client's accepted sends, this one included
  bool rtt_open = false;   // counted as a round trip begun, not yet ended
  // The transport took the last send and then reported it never went out:
  // the request waits on its retry timer to go out again.
  bool unsent = false;
  // Refused for good while it waited behind a full send queue: its timer
  // ends it with `ret`.
  bool failed = false;
};

// A ring of free context blocks used as a stack at its head end; beyond the
// ring, blocks come from and go back to the heap.
struct CtxPool {
  static constexpr uint32_t kCapacity = 1024;
  explicit CtxPool(size_t block_size);
  ~CtxPool();
  void* Take();
  void Give(void* block);
  uint32_t free_count() const { return static_cast<uint32_t>(tail - head); }

  size_t block_size;
  void* items[kCapacity];
  uint32_t capacity = kCapacity;
  uint32_t mask = kCapacity - 1;
  int32_t head = 0;
  int32_t tail = 0;
  uint64_t used = 0;
};

}  // namespace zelbo::tolm::network
