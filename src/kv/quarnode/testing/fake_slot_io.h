// Programmable, call-recording fakes of what the RPC door's region and GC
// services call: the slot service's region control and the region's GC
// counts (the cluster's GC calls reach the GC
// manager fake of fake_gc.h).
// One process-wide instance; Reset() between tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {
class SlotService;
namespace region {
class Region;
}
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::test {

struct FakeSlotIo {
  static FakeSlotIo& Get();
  void Reset();

  std::mutex mu;

  // ---- the slots held ----
  // The real slot service the door's services read; its tables are filled
  // through test::SlotTables (HoldSlot, FakeVersionOps::AddRegion). Not
  // cleared by Reset.
  SlotService* service = nullptr;
  // The slots of the region control fake below; HoldSlot
  // keeps them equal to the service's.
  std::map<int, size_t> slot_workers;

  // ---- region control ----
  // The code the slot's worker reports, after the real pre-checks (-kErrorKvInvalidParameters
  // for slot < 1, 0 for an empty batch, -kErrorSSSlotNotFound for a slot not held).
  int lifecycle_code = 0;
  std::vector<std::pair<int32_t, std::vector<int64_t>>> created;  // (slot, region sns in order)
  std::vector<std::pair<int32_t, std::set<int64_t>>> deleted;
  std::vector<std::string> lifecycle_calls;  // "NewRegion", "CreateSlotRegion", ...

  // Every control callback is destroyed without being called.
  bool drop_callbacks = false;
};

}  // namespace zelbo::tolm::kv::qn::test
