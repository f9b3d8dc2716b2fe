#include "kv/quarnode/testing/fake_slot_io.h"

#include <utility>

#include "common/error.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/read_data.h"
#include "kv/quarnode/slot/slot_request.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn::test {

FakeSlotIo& FakeSlotIo::Get() {
  static FakeSlotIo* f = new FakeSlotIo;
  return *f;
}

void FakeSlotIo::Reset() {
  std::lock_guard<std::mutex> l(mu);
  slot_workers.clear();
  lifecycle_code = 0;
  created.clear();
  deleted.clear();
  lifecycle_calls.clear();
  io_calls.clear();
  io_code = 0;
  unknown_slot_code = -error::kErrorSSSlotNotFound;
  written = 0;
  read_blocks.clear();
  read_data_length = 0;
  discard_version = discarded_offset = discarded_length = 0;
  drop_callbacks = false;
}

namespace {

// The code of a data-path call on a worker: the slot's own, else the data
// path's code for a slot this worker does not serve.
int IoCode(FakeSlotIo& f, int32_t slot_sn) { return f.slot_workers.count(slot_sn) ? f.io_code : f.unknown_slot_code; }

}  // namespace

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn {

using test::FakeSlotIo;

// ---- region control: the pre-checks are the real ones ----

namespace {

// Runs the worker part of a region create or delete: on the slot's worker,
// with the programmed code.
void FinishOnWorker(int32_t slot_sn, std::function<void(common::Error)> complete) {
  FakeSlotIo& f = FakeSlotIo::Get();
  size_t worker = 0;
  int code = 0;
  bool drop = false;
  {
    std::lock_guard<std::mutex> l(f.mu);
    auto it = f.slot_workers.find(slot_sn);
    if (it == f.slot_workers.end()) {
      code = -error::kErrorSSSlotNotFound;
    } else {
      worker = it->second;
      code = f.lifecycle_code;
    }
    drop = f.drop_callbacks;
  }
  if (drop) return;
  if (code == -error::kErrorSSSlotNotFound) {  // refused on the calling thread
    complete(common::Error(code));
    return;
  }
  scheduler::GetScheduler()->Schedule(worker, __FILE__, __LINE__,
                                      [complete = std::move(complete), code] { complete(common::Error(code)); });
}

}  // namespace

void SlotService::CreateSlotRegion(int32_t slot_sn,
                                   std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> params,
                                   std::function<void(common::Error)> complete) {
  FakeSlotIo& f = FakeSlotIo::Get();
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.lifecycle_calls.push_back("CreateSlotRegion");
    std::vector<int64_t> sns;
    for (const auto& p : params) sns.push_back(p.region_sn());
    f.created.emplace_back(slot_sn, std::move(sns));
  }
  if (auto settled = SettleRegionBatch(slot_sn, params.size())) return complete(*settled);
  FinishOnWorker(slot_sn, std::move(complete));
}

void SlotService::DeleteSlotRegion(int32_t slot_sn, std::unordered_set<int64_t> regions,
                                   std::function<void(common::Error)> complete) {
  FakeSlotIo& f = FakeSlotIo::Get();
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.lifecycle_calls.push_back("DeleteSlotRegion");
    f.deleted.emplace_back(slot_sn, std::set<int64_t>(regions.begin(), regions.end()));
  }
  if (auto settled = SettleRegionBatch(slot_sn, regions.size())) return complete(*settled);
  FinishOnWorker(slot_sn, std::move(complete));
}

void SlotService::NewRegion(const slotserverpb::NewRegionRequest& request,
                            const std::function<void(common::Error)>& complete) {
  {
    FakeSlotIo& f = FakeSlotIo::Get();
    std::lock_guard<std::mutex> l(f.mu);
    f.lifecycle_calls.push_back("NewRegion");
  }
  slotserverpb::CreateSlotRegionRequest_RegionParameters p;
  p.set_region_sn(request.region_sn());
  p.set_region_size(request.region_size());
  p.set_initial_version(request.initial_version());
  CreateSlotRegion(request.slot_sn(), {p}, complete);
}

void SlotService::MarkRegionDeleted(const slotserverpb::DeleteRegionRequest& request,
                                    const std::function<void(common::Error)>& complete) {
  {
    FakeSlotIo& f = FakeSlotIo::Get();
    std::lock_guard<std::mutex> l(f.mu);
    f.lifecycle_calls.push_back("MarkRegionDeleted");
  }
  DeleteSlotRegion(request.slot_sn(), {request.region_sn()}, complete);
}

// ---- data path: answered at once on the calling worker ----

void SlotService::Write(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
                        const common::IOSlice& data, std::function<void(int32_t, uint32_t)> callback) {
  FakeSlotIo& f = FakeSlotIo::Get();
  int code = 0;
  uint32_t written = 0;
  bool drop = false;
  {
    std::lock_guard<std::mutex> l(f.mu);
    FakeSlotIo::Call c;
    c.op = "Write";
    c.priority = priority;
    c.slot_sn = slot_sn;
    c.region_sn = region_sn;
    c.version = version;
    c.offset = offset;
    c.length = static_cast<int64_t>(data.size());
    c.data = data.to_string();
    c.worker_index = scheduler::IoWorker::GetTlsIndex();
    f.io_calls.push_back(std::move(c));
    code = test::IoCode(f, slot_sn);
    written = f.written != 0 ? f.written : static_cast<uint32_t>(data.size());
    drop = f.drop_callbacks;
  }
  if (drop) return;
  callback(code, code == 0 ? written : 0);
}

void SlotService::Read(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
                       uint32_t length, std::function<void(int32_t, const ReadData&)> callback) {
  FakeSlotIo& f = FakeSlotIo::Get();
  int code = 0;
  bool drop = false;
  ReadData rd;
  {
    std::lock_guard<std::mutex> l(f.mu);
    rd.Init(offset, f.read_data_length != 0 ? f.read_data_length : length);
    for (const auto& [lba, bytes] : f.read_blocks) rd.blocks_[lba].append(bytes);
    FakeSlotIo::Call c;
    c.op = "Read";
    c.priority = priority;
    c.slot_sn = slot_sn;
    c.region_sn = region_sn;
    c.version = version;
    c.offset = offset;
    c.length = length;
    c.worker_index = scheduler::IoWorker::GetTlsIndex();
    f.io_calls.push_back(std::move(c));
    code = test::IoCode(f, slot_sn);
    drop = f.drop_callbacks;
  }
  if (drop) return;
  callback(code, rd);
}

void SlotService::Discard(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                          std::function<void(int32_t, const DiscardCallbackInfo&)> callback) {
  FakeSlotIo& f = FakeSlotIo::Get();
  int code = 0;
  DiscardCallbackInfo info;
  bool drop = false;
  {
    std::lock_guard<std::mutex> l(f.mu);
    FakeSlotIo::Call c;
    c.op = "Discard";
    c.slot_sn = slot_sn;
    c.region_sn = region_sn;
    c.version = version;
    c.offset = offset;
    c.length = length;
    c.worker_index = scheduler::IoWorker::GetTlsIndex();
    f.io_calls.push_back(std::move(c));
    code = test::IoCode(f, slot_sn);
    info.version = f.discard_version;
    info.discarded_offset = f.discarded_offset;
    info.discarded_length = f.discarded_length;
    drop = f.drop_callbacks;
  }
  if (drop) return;
  callback(code, info);
}

}  // namespace zelbo::tolm::kv::qn
