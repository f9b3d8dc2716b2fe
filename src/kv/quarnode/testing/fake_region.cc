#include "kv/quarnode/testing/fake_region.h"

#include <fmt/format.h>

#include <utility>

#include "kv/quarnode/scheduler/io_worker.h"

namespace zelbo::tolm::kv::qn::test {

FakeRegions& FakeRegions::Get() {
  static FakeRegions* f = new FakeRegions;
  return *f;
}

void FakeRegions::Reset() {
  std::lock_guard<std::mutex> l(mu);
  infos.clear();
  events.clear();
}

std::shared_ptr<region::Region> FakeRegions::Make(int32_t slot_sn, int64_t region_sn, int state, bool meta_deleted) {
  auto r = std::make_shared<region::Region>(region_sn, slot_sn);
  r->core()->state.store(state);
  if (meta_deleted) r->core()->MarkMetaDeleted();
  std::lock_guard<std::mutex> l(mu);
  infos[r.get()] = Info{slot_sn, region_sn, true};
  return r;
}

void FakeRegions::Record(std::string event) {
  std::lock_guard<std::mutex> l(mu);
  events.push_back(std::move(event));
}

std::vector<std::string> FakeRegions::Events() {
  std::lock_guard<std::mutex> l(mu);
  return events;
}

namespace {

FakeRegions::Info InfoOf(const region::Region* r) {
  FakeRegions& f = FakeRegions::Get();
  std::lock_guard<std::mutex> l(f.mu);
  auto it = f.infos.find(r);
  return it == f.infos.end() ? FakeRegions::Info{} : it->second;
}

int Worker() { return scheduler::IoWorker::GetTlsIndex(); }

}  // namespace

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn::region {

using test::FakeRegions;

bool Region::GetBitmapInitStatus() const { return test::InfoOf(this).bitmap_init; }

void Region::SetValidCapacity(uint64_t capacity) {
  FakeRegions::Get().Record(
      fmt::format("SetValidCapacity {} {} worker={}", test::InfoOf(this).region_sn, capacity, test::Worker()));
}

void Region::SetCapacityWithoutSnap(uint64_t capacity) {
  FakeRegions::Get().Record(
      fmt::format("SetCapacityWithoutSnap {} {} worker={}", test::InfoOf(this).region_sn, capacity, test::Worker()));
}

}  // namespace zelbo::tolm::kv::qn::region
