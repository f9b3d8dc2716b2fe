#include "kv/quarnode/slot/data_index_batch.h"

#include <rocksdb/write_batch.h>

#include "kv/communal/db/slot_catalog.h"
#include "kv/tolmdb/db/db.h"

namespace zelbo::tolm::kv::qn {

// The block-index store replaces this with its own batch deletion, which
// also moves the cache work onto the region's I/O worker; until then the
// cache (which locks for itself) is told here.
void DeleteDataIndexBatch(int64_t region_sn, uint64_t /*io_worker*/, std::multimap<uint32_t, int64_t> entries,
                          std::function<void(const common::Error&)> callback, int /*flags*/,
                          const std::shared_ptr<DBInstance>& db, const std::shared_ptr<indexcache::IndexCache>& cache) {
  rocksdb::WriteBatch batch;
  for (const auto& [lba, version] : entries) {
    if (version < 0) {
      callback(common::Error(22));
      return;
    }
    batch.Delete(communal::db::RegionDataIndexVersionKey(region_sn, lba, version, kv::db::kKeyTypeValue))
        .PermitUncheckedError();
  }
  common::Error err = db->Write(kv::db::kDefaultWriteOptions, &batch);
  if (err.Code() == 0 && cache) cache->Invalidate(region_sn, entries);
  callback(err);
}

}  // namespace zelbo::tolm::kv::qn
