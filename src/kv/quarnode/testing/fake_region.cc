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
  list_version_code = 0;
  versions.clear();
}

std::shared_ptr<region::Region> FakeRegions::Make(int32_t slot_sn, int64_t region_sn, int state, bool meta_deleted) {
  auto r = std::make_shared<region::Region>(region_sn, slot_sn);
  r->core()->state.store(state);
  if (meta_deleted) r->core()->MarkMetaDeleted();
  std::lock_guard<std::mutex> l(mu);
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

namespace {

int Worker() { return scheduler::IoWorker::GetTlsIndex(); }

}  // namespace

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn::region {

using test::FakeRegions;

void Region::ListVersion(int64_t offset, const std::function<void(int, const std::vector<int64_t>&)>& callback) {
  FakeRegions& f = FakeRegions::Get();
  int code = 0;
  std::vector<int64_t> versions;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.events.push_back(fmt::format("ListVersion {} {} worker={}", f.infos[this].region_sn, offset, test::Worker()));
    code = f.list_version_code;
    versions = f.versions;
  }
  callback(code, versions);
}

}  // namespace zelbo::tolm::kv::qn::region
