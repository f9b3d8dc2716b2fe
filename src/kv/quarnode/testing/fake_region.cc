/*
 * Builds real regions and remembers which slot and region numbers each was made with, keyed by the
 * region's address. One mutex covers that map and the event log.
 */
#include "kv/quarnode/testing/fake_region.h"

#include <utility>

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
  // The key is a bare address and keeps nothing alive; the entry stays until Reset even if the
  // region is gone.
  infos[r.get()] = Info{slot_sn, region_sn};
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

}  // namespace zelbo::tolm::kv::qn::test
