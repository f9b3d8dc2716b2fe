// A recording slot-stream handler and a settable slot listing for tests of
// the master client: each handler the client creates is listed with what
// the client set on it, and a test can make one give its stream up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rpc/stream.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn::test {

// timeout_ms, closed and reset_callback are copied from the handler when its
// first push arrives (guarded by MasterStreams::mu).
struct RecordedHandler {
  slotmasterpb::Host host;
  uint32_t timeout_ms = 0;
  std::shared_ptr<std::atomic<bool>> closed;
  std::function<void(uint64_t)> reset_callback;
  std::atomic<int> pushes{0};
  std::atomic<bool> stream_closed{false};
};

struct MasterStreams {
  static MasterStreams& Get();
  void Reset();
  // Every handler created so far, in order (kept after the handler is gone).
  std::vector<std::shared_ptr<RecordedHandler>> Handlers();
  // What the handler does when it gives its stream up: the reset callback,
  // then the close.
  static void GiveUp(const RecordedHandler& handler, common::rpc::StreamId id);
  static std::function<void(uint64_t)> ResetCallback(const RecordedHandler& handler);

  std::mutex mu;
  std::vector<std::shared_ptr<RecordedHandler>> handlers;  // guarded by mu
  std::vector<slotmasterpb::SlotStatus> slots;             // CollectSlotStatus; guarded by mu
};

}  // namespace zelbo::tolm::kv::qn::test
