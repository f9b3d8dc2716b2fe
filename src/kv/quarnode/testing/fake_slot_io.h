// The real slot service the RPC door's services read in tests, shared with
// the version fakes of fake_region_versions.h (the cluster's GC calls reach
// the GC manager fake of fake_gc.h). One process-wide instance.
#pragma once

#include <mutex>

namespace zelbo::tolm::kv::qn {
class SlotService;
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
};

}  // namespace zelbo::tolm::kv::qn::test
