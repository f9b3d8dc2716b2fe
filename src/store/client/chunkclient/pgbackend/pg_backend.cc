/*
 * Builds the backend that a placement group's protection level calls for and keeps the shard list
 * that backend works with. Create turns a refused level into null plus an error line, so a caller
 * must test the result. A new backend lists no shards until UpdateActiveShardInfo fills the list
 * from a distribution map, and GetShardInfoById relies on the ascending order which that rebuild
 * leaves behind.
 */
#include "store/client/chunkclient/pgbackend/pg_backend.h"

#include <string>
#include <utility>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/io/chunk_core.h"
#include "store/client/chunkclient/io/constants.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pgbackend/rep_backend.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

// A stripe unit carries whole 64-byte meta units.
constexpr uint32_t kStripeUnitAlign = 64;

// Plugin and technique of an `ec_type`; empty names for unknown types.
std::pair<std::string, std::string> CodecOf(uint8_t ec_type) {
  switch (ec_type) {
    case 0:
      return {"isa", "reed_sol_van"};
    case 1:
      return {"isa", "cauchy"};
    case 2:
      return {"ksa", "hec"};
    default:
      return {};
  }
}

}  // namespace

uint32_t PGBackend::MaxAppendLength(uint32_t message_bound) const {
  // A block and its meta take 4096 + 64 = 4160 bytes. Dividing first rounds down to whole blocks:
  // a bound of 10000 holds 2 and gives 8192, and a bound under 4160 gives 0.
  constexpr uint32_t kBlockWithMeta = consts::kBlockSize + (consts::kBlockSize >> kFooterOrder);
  return message_bound / kBlockWithMeta * consts::kBlockSize;
}

PGBackend* PGBackend::Create(ChunkPool* pool, const ProtectLevel& level) {
  if (level.protect_policy == consts::kPolicyRep) return new RepBackend(pool, level.stripe_unit_size);
  if (level.protect_policy != consts::kPolicyEC) {
    TLOG_ERROR(chunkclient_logger, " unknown protect policy={}, no backend", level.protect_policy);
    return nullptr;
  }
  // Zero needs its own test because 0 % 64 is 0 and would pass as aligned. Replicated levels have
  // already returned, so they may carry a unit of 0.
  if (level.stripe_unit_size == 0 || level.stripe_unit_size % kStripeUnitAlign != 0) {
    TLOG_ERROR(chunkclient_logger, " invalid stripe_unit_size={}, no backend", level.stripe_unit_size);
    return nullptr;
  }
  auto [plugin, technique] = CodecOf(level.ec_type);
  common::ErasureCodeInterfaceRef ec_impl;
  // The registry hands out codecs already initialised.
  const int r = common::ErasureCodePluginRegistry::instance()->factory(plugin, technique, level.data_shard_cnt,
                                                                       level.parity_shard_cnt, &ec_impl);
  if (r != 0 || ec_impl == nullptr) {
    TLOG_ERROR(chunkclient_logger, " no erasure code for ec_type={} k={} m={}, r={}", level.ec_type,
               level.data_shard_cnt, level.parity_shard_cnt, r);
    return nullptr;
  }
  return new ECBackend(pool, std::move(ec_impl), level.data_shard_cnt, level.stripe_unit_size);
}

void PGBackend::UpdateActiveShardInfo(uint32_t pg_id, CDMAPInterface* map) {
  // The top 8 bits of a PG id name its pool: 0x02000005 belongs to pool 2.
  const uint32_t pool_id = pg_id >> 24;
  TOLM_ASSERT(pool_id == pool_->GetPoolID());
  if (map == nullptr) {
    ChunkCore* core = ChunkCore::Current();
    TOLM_ASSERT(core != nullptr && core->map() != nullptr);
    map = core->map();
  }
  const uint32_t n = map->GetShardCntByPGId(pg_id);
  // One slot per index sorts the entries and lets a later duplicate overwrite an earlier one; a
  // slot that stays unfilled keeps vdisk 0 and is dropped below.
  std::vector<ShardInfoS> slots(n);
  std::vector<ShardInfoS>* listed = nullptr;
  const uint32_t cnt = map->GetAddrsByPGId(pg_id, &listed);
  for (uint32_t i = 0; listed != nullptr && i < cnt && i < listed->size(); ++i) {
    const ShardInfoS& s = (*listed)[i];
    // An index at or past n would write beyond the end of slots.
    if (s.shard_idx >= n) continue;
    slots[s.shard_idx] = s;
  }
  shards_.clear();
  for (const ShardInfoS& s : slots) {
    if (s.vdisk_id != 0) shards_.push_back(s);
  }
}

const ShardInfoS* PGBackend::GetShardInfoById(uint8_t shard_idx) const {
  for (const ShardInfoS& s : shards_) {
    if (s.shard_idx == shard_idx) return &s;
    if (s.shard_idx > shard_idx) break;
  }
  return nullptr;
}

}  // namespace zelbo::tolm::store::cc
