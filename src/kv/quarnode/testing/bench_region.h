// A ready region over the calling worker's in-memory chunks, for benchmarks
// of the data path.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

// Runs on the worker `worker_key` names; version 1, its index over a fake
// backend, its log over the worker's chunks.
inline std::shared_ptr<region::Region> MakeBenchRegion(int32_t slot, int64_t region_sn, int64_t size,
                                                       uint64_t worker_key) {
  std::vector<uint64_t> ids;
  TOLM_CHECK_EQ(communal::chunk::GetTlsClient()->AllocChunk(1, 2, &ids), 0);
  region::RegionOptions options;
  options.normal_gc_use_bitmap = false;
  auto region = std::make_shared<region::Region>(region_sn, slot, options);
  region->set_worker_key(worker_key);
  slotdbpb::RegionMeta meta;
  meta.set_slot_sn(slot);
  meta.set_region_sn(region_sn);
  meta.set_region_size(size);
  TOLM_CHECK_EQ(region->InitMeta(meta), 0);
  FakeIndexBackend* backend = nullptr;
  TOLM_CHECK_EQ(region->InitIndex(std::make_shared<region::RegionIndex>(FakeIndexBackend::Make(region_sn, &backend))),
                0);
  region->core()->version = 1;
  auto object = std::make_shared<object::Object>(region_sn, nullptr);
  TOLM_CHECK_EQ(object->Init(std::make_shared<FakeWALMeta>(region_sn), ids), 0);
  region->core()->object = object;
  region->core()->state.store(region::Region::kStateReady);
  return region;
}

}  // namespace zelbo::tolm::kv::qn::test
