// Programmable, call-recording fakes of what the RPC door's region and GC
// services call: the slot service's lookups, region control and data path,
// and the region's statistics reset (the cluster's GC calls reach the GC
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
  // The slots of the data path and region control fakes below; HoldSlot
  // keeps them equal to the service's.
  std::map<int, size_t> slot_workers;

  // ---- region control ----
  // The code the slot's worker reports, after the real pre-checks (-kErrorKvInvalidParameters
  // for slot < 1, 0 for an empty batch, -kErrorSSSlotNotFound for a slot not held).
  int lifecycle_code = 0;
  std::vector<std::pair<int32_t, std::vector<int64_t>>> created;  // (slot, region sns in order)
  std::vector<std::pair<int32_t, std::set<int64_t>>> deleted;
  std::vector<std::string> lifecycle_calls;  // "NewRegion", "CreateSlotRegion", ...

  // ---- data path ----
  struct Call {
    std::string op;  // "Write", "Read", "Discard"
    int32_t priority = 0;
    int32_t slot_sn = 0;
    int64_t region_sn = 0;
    int64_t version = 0;
    int64_t offset = 0;
    int64_t length = 0;     // bytes of data for a write
    std::string data;       // a write's bytes
    int worker_index = -2;  // IoWorker::GetTlsIndex() of the calling thread
  };
  std::vector<Call> io_calls;
  int io_code = 0;  // result of a held slot
  int unknown_slot_code = -error::kErrorSSSlotNotFound;
  uint32_t written = 0;  // 0: the data's size
  // A read's result: the pieces of its ReadData by LBA (inside the window),
  // and the length its window is set up with when not 0 (else the request's).
  std::map<uint32_t, std::string> read_blocks;
  uint64_t read_data_length = 0;
  // Discard's info.
  int64_t discard_version = 0;
  int64_t discarded_offset = 0;
  int64_t discarded_length = 0;
  // Every data and control callback is destroyed without being called.
  bool drop_callbacks = false;
};

}  // namespace zelbo::tolm::kv::qn::test
