/*
 * Keeps a client-side copy of each pool's placement map and answers placement, protection and
 * permission lookups from it. A master's answer passes through InstallCDMap, where CheckAnswer
 * tests the bounds before Install writes to the tables, so a refused answer leaves the previous
 * map in force. Lookups turn a chunk or PG id into a PgRef with FindPgOfChunk or FindPg, then
 * translate the stored entries into caller-facing structs. The forms that return a pointer to a
 * list share one buffer per element type, so a later lookup overwrites an earlier result. Vdisk
 * entries sit in a single table used by all pools and outlive the pools that named them, until
 * Exit. The stream operator at the end prints the whole map as text.
 */
#include "store/chunk_distribution/chunk_distribution_map.h"

#include <chunk_distribution_map.pb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <iterator>

#include "common/error.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store {

namespace {

// PG states (store.ChunkProtectGroupStatus).
constexpr uint8_t kPgActive = 1;
// State 2 has no constant because no rule singles it out: such a PG can be read and deleted from,
// but not written.
constexpr uint8_t kPgUncertain = 3;
constexpr uint8_t kPgReconstruction = 4;

// What the answer check names when it refuses an answer.
constexpr const char* kCheckPgCntZero = "pg_cnt != 0";
constexpr const char* kCheckPgCntPow2 =
    "(cdmap_.pool_map[pool_id]->pg_cnt & (cdmap_.pool_map[pool_id]->pg_cnt - 1)) == 0";
constexpr const char* kCheckAvailPgCnt = "available_pg_cnt <= pg_cnt";
constexpr const char* kCheckAvailPgMax = "available_pg_cnt <= CM_MAX_PG_IDX";
constexpr const char* kCheckPgCount =
    "(uint32_t)response.cdmap().pgs_set().pgs().size() == cdmap_.pool_map[pool_id]->available_pg_cnt";
constexpr const char* kCheckLevelsNone = "protect_info.size() > 0";
constexpr const char* kCheckLevelsMax = "protect_info.size() <= CM_MAX_PROTECT_LEVELS";
constexpr const char* kCheckPgIdx = "(pg_idx < cdmap_.pool_map[pool_id]->pg_cnt) && (pg_idx < CM_MAX_PG_IDX)";
constexpr const char* kCheckPgIdxAvail = "pg_idx < available_pg_cnt";
constexpr const char* kCheckPgIdxRepeated = "pg_idx is not repeated";
constexpr const char* kCheckProtectIdx = "cur_protect_idx < cdmap_.pool_map[pool_id]->protect_table.size()";
constexpr const char* kCheckInitPos = "shard_idx < (uint32_t)n.init_set().size()";
constexpr const char* kCheckInitPosRepeated = "init_set shard_idx is not repeated";
constexpr const char* kCheckAuthCount = "auth_set.size() <= CM_MAX_AUTH_SHARDS";
constexpr const char* kCheckAuthPos = "auth shard_idx < (uint32_t)n.init_set().size()";
constexpr const char* kCheckAuthPosMax = "auth shard_idx < CM_MAX_AUTH_SHARDS";
constexpr const char* kCheckLevelBytes = "protect level fields <= 255";
constexpr const char* kCheckEcUnit = "ec stripe_unit_size > 0";
constexpr const char* kCheckEcShards =
    "ec 0 < data_shard_cnt && 0 < parity_shard_cnt && data_shard_cnt + parity_shard_cnt <= CM_MAX_AUTH_SHARDS";
constexpr const char* kCheckEcStripe = "ec (data_shard_cnt + parity_shard_cnt) * stripe_unit_size <= UINT32_MAX";

// A level as the client keeps it: its small fields in 8 bits, and an
// erasure-coded stripe (every shard's unit) within the 32 bits the backends
// compute it in; a width that wraps to 0 would be divided by.
const char* CheckLevel(const ::store::ProtectLevelInfo& l) {
  // These eight fields are narrowed to uint8_t in ToProtectLevel. Without this test a count of 256
  // would be stored as 0.
  for (uint32_t v :
       {l.level(), static_cast<uint32_t>(l.wr_policy()), static_cast<uint32_t>(l.protect_policy()), l.data_shard_cnt(),
        l.parity_shard_cnt(), l.min_shard_cnt(), l.degrade_shard_cnt(), static_cast<uint32_t>(l.ec_type())}) {
    if (v > 255) return kCheckLevelBytes;
  }
  // The unit, count and stripe tests below apply to erasure coding alone; a level with another
  // policy may have a zero stripe unit.
  if (l.protect_policy() != ::store::PROTECT_POLICY_EC) return nullptr;
  if (l.stripe_unit_size() == 0) return kCheckEcUnit;
  // Widened to 64 bits before adding, so that neither this sum nor the product below can wrap.
  // Once n is known to be at most 128, n times a 32-bit unit fits easily in 64 bits.
  const uint64_t n = uint64_t{l.data_shard_cnt()} + l.parity_shard_cnt();
  if (l.data_shard_cnt() == 0 || l.parity_shard_cnt() == 0 || n > CM_MAX_AUTH_SHARDS) return kCheckEcShards;
  // For example, 4+2 shards with a unit of 65536 give 393216 and pass, while 128 shards with a
  // unit of 33554432 give 4294967296, one more than UINT32_MAX, and are refused.
  if (n * l.stripe_unit_size() > UINT32_MAX) return kCheckEcStripe;
  return nullptr;
}

// The shard starts out as not authoritative. Install sets the flag afterwards for the positions
// listed in the auth set, so this conversion also wipes a flag left by the previous answer.
ShardIdInfS ToShardIdInf(const ::store::ShardInfo& s) {
  ShardIdInfS out;
  out.shard_gen = s.shard_gen();
  out.vdisk_id = s.vdisk_id();
  out.shard_idx = static_cast<uint8_t>(s.shard_idx());
  out.is_auth = 0;
  return out;
}

// The casts to uint8_t lose nothing, because CheckLevel has already refused any level with one of
// those fields above 255.
ProtectLevelS ToProtectLevel(const ::store::ProtectLevelInfo& l) {
  ProtectLevelS out;
  out.level = static_cast<uint8_t>(l.level());
  out.wr_policy = static_cast<uint8_t>(l.wr_policy());
  out.protect_policy = static_cast<uint8_t>(l.protect_policy());
  out.data_shard_cnt = static_cast<uint8_t>(l.data_shard_cnt());
  out.parity_shard_cnt = static_cast<uint8_t>(l.parity_shard_cnt());
  out.min_shard_cnt = static_cast<uint8_t>(l.min_shard_cnt());
  out.degrade_shard_cnt = static_cast<uint8_t>(l.degrade_shard_cnt());
  out.ec_type = static_cast<uint8_t>(l.ec_type());
  out.folding_size = static_cast<int8_t>(l.folding_size());
  out.stripe_unit_size = l.stripe_unit_size();
  return out;
}

// Used for the recovery and migration sets, which stay in answer order. Unlike the init set they
// are not indexed by position, so their lookups scan by vdisk id.
void ReplaceShards(const google::protobuf::RepeatedPtrField<::store::ShardInfo>& from, std::vector<ShardIdInfS>& to) {
  to.clear();
  for (const auto& s : from) to.push_back(ToShardIdInf(s));
}

}  // namespace

ChunkDistributionMap::ChunkDistributionMap() = default;

// Exit can run twice, once by the owner and once here: resetting empty pools and clearing an empty
// table do nothing.
ChunkDistributionMap::~ChunkDistributionMap() { Exit(); }

// Sizes the shared result lists for the largest counts that CheckAnswer admits, 128 authoritative
// shards and 4 levels, so lookups on an installed map need not grow them.
bool ChunkDistributionMap::Init() {
  addr_buf_.assign(CM_MAX_AUTH_SHARDS, nullptr);
  shard_buf_.assign(CM_MAX_AUTH_SHARDS, ShardInfoS{});
  level_buf_.assign(CM_MAX_PROTECT_LEVELS, ProtectLevel{});
  return true;
}

// Ends the life of every address pointer handed out so far. The level list is left alone because
// it holds plain numbers and no pointers.
void ChunkDistributionMap::Exit() {
  for (uint32_t pool_id = 0; pool_id < cdmap_.pool_map.size(); ++pool_id) FreePool(static_cast<uint8_t>(pool_id));
  cdmap_.vdisk_map.clear();
  // The result lists keep their size, but nothing in them may point at the
  // texts just freed.
  std::fill(addr_buf_.begin(), addr_buf_.end(), nullptr);
  std::fill(shard_buf_.begin(), shard_buf_.end(), ShardInfoS{});
}

void ChunkDistributionMap::FreePool(uint8_t pool_id) { cdmap_.pool_map[pool_id].reset(); }

// Drops only the pools' own tables. The vdisk table is shared between pools and stays, so address
// pointers that callers already hold remain valid. Lookups in a cleared pool miss until the next
// answer for it is installed.
void ChunkDistributionMap::ClearPoolsCdmap(const std::set<uint8_t>& pool_ids) {
  for (uint8_t pool_id : pool_ids) FreePool(pool_id);
}

// ---- Rebuild ----

void ChunkDistributionMap::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) {
  InstallCDMap(response);
}

// Returns true only when the answer became the pool's map. On false nothing in the tables has
// changed; a failed check is logged, while a missing map or an oversized pool id is refused
// silently.
bool ChunkDistributionMap::InstallCDMap(const ::store::ChunkDistributionMapResponse& response) {
  if (!response.has_cdmap()) return false;
  const ::store::ChunkDistributionMap& m = response.cdmap();
  // Must come before Install, which uses the id as an index into the pool table and narrows it to
  // 8 bits: 256 would turn into pool 0.
  if (m.pool().pool_id() > 255) return false;
  if (const char* failed = CheckAnswer(m)) {
    TLOG_ERROR(chunkclient_logger, "chunk distribution map of pool {} version {} refused, check failed: {}",
               m.pool().pool_id(), m.cdmap_ver(), failed);
    return false;
  }
  Install(m);
  return true;
}

// The answer is the chunk master's: every bound that the tables and the
// result lists rely on is checked here, before anything is touched.
const char* ChunkDistributionMap::CheckAnswer(const ::store::ChunkDistributionMap& m) {
  const ::store::PoolInfo& pool = m.pool();
  const uint32_t pg_cnt = pool.total_pg_cnt();
  const uint32_t avail = pool.avail_pg_cnt();
  // Chunk lookups divide by this count. Zero needs its own test because it would pass the
  // power-of-two test below.
  if (pg_cnt == 0) return kCheckPgCntZero;
  // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, whereas 1000 & 999 is
  // 992.
  if ((pg_cnt & (pg_cnt - 1)) != 0) return kCheckPgCntPow2;
  if (avail > pg_cnt) return kCheckAvailPgCnt;
  if (avail > CM_MAX_PG_IDX) return kCheckAvailPgMax;
  const auto& pgs = m.pgs_set().pgs();
  // Together with the range and repetition tests below, this proves that the answer fills each
  // slot of the PG table exactly once. With 3 available PGs, the indexes can only be 0, 1 and 2 in
  // some order. Install depends on it, because it reuses the table and would otherwise leave old
  // entries in place.
  if (static_cast<uint32_t>(pgs.size()) != avail) return kCheckPgCount;
  for (const auto& info : pool.protect_table()) {
    // CalculateShardCnt asserts that there is at least one level, so an empty protection must not
    // get into the table.
    if (info.protect_level_size() == 0) return kCheckLevelsNone;
    if (static_cast<uint32_t>(info.protect_level_size()) > CM_MAX_PROTECT_LEVELS) return kCheckLevelsMax;
    for (const auto& level : info.protect_level()) {
      if (const char* failed = CheckLevel(level)) return failed;
    }
  }
  // Stored in 8 bits: only the first 256 protect infos can be named.
  const uint32_t protect_cnt = std::min<uint32_t>(pool.protect_table_size(), 256);

  // One mark per available PG. The loop tests the index against avail before touching its mark, so
  // the order of those tests matters.
  seen_pg_.assign(avail, 0);
  for (const auto& pg : pgs) {
    const uint32_t pg_idx = pg.pg_id() & 0xFFFFFF;
    // The next test is at least as strict, since avail exceeds neither limit. This one only gives
    // an index outside the pool its own message in the log.
    if (!(pg_idx < pg_cnt && pg_idx < CM_MAX_PG_IDX)) return kCheckPgIdx;
    if (pg_idx >= avail) return kCheckPgIdxAvail;
    if (seen_pg_[pg_idx]++ != 0) return kCheckPgIdxRepeated;
    // Compared at full width, before Install narrows the index to 8 bits; 256 would otherwise
    // silently select entry 0.
    if (pg.cur_protect_idx() >= protect_cnt) return kCheckProtectIdx;

    const uint32_t n = static_cast<uint32_t>(pg.init_set_size());
    // The same counting argument as for PGs: n shards with distinct positions below n occupy every
    // position, so Install leaves no slot of the init set stale.
    seen_pos_.assign(n, 0);
    for (const auto& s : pg.init_set()) {
      if (s.shard_idx() >= n) return kCheckInitPos;
      if (seen_pos_[s.shard_idx()]++ != 0) return kCheckInitPosRepeated;
    }
    if (static_cast<uint32_t>(pg.auth_set_size()) > CM_MAX_AUTH_SHARDS) return kCheckAuthCount;
    for (const auto& s : pg.auth_set()) {
      // Authoritative shards are recorded as a flag on the init set entry at their position, so
      // the position has to exist there.
      if (s.shard_idx() >= n) return kCheckAuthPos;
      if (s.shard_idx() >= CM_MAX_AUTH_SHARDS) return kCheckAuthPosMax;
    }
  }
  return nullptr;
}

// In place: the tables keep their storage from one answer to the next.
void ChunkDistributionMap::Install(const ::store::ChunkDistributionMap& m) {
  const ::store::PoolInfo& info = m.pool();
  const uint32_t pool_id = info.pool_id();
  if (cdmap_.pool_map[pool_id] == nullptr) cdmap_.pool_map[pool_id] = std::make_unique<PoolMapS>();
  TOLM_ASSERT(cdmap_.pool_map[pool_id] != nullptr);
  PoolMapS& pool = *cdmap_.pool_map[pool_id];

  pool.pool_id = static_cast<uint8_t>(pool_id);
  pool.pool_ver = info.pool_ver();
  pool.cdmap_ver = m.cdmap_ver();
  pool.uncertain_read_flag = static_cast<uint8_t>(info.uncertain_read_flag());
  pool.chunk_size = info.chunk_size();
  pool.available_pg_cnt = info.avail_pg_cnt();
  pool.pg_cnt = info.total_pg_cnt();
  pool.comp_alg = static_cast<uint8_t>(info.comp_alg());
  pool.comp_uint_size = info.comp_uint_size();

  // Shrinking drops entries beyond the new count; slots that remain still hold the old answer
  // until the PG loop below overwrites them.
  pool.pg_table.resize(pool.available_pg_cnt);

  pool.protect_table.resize(info.protect_table_size());
  for (int i = 0; i < info.protect_table_size(); ++i) {
    const auto& levels = info.protect_table(i).protect_level();
    auto& to = pool.protect_table[i].protect_info;
    to.resize(levels.size());
    for (int j = 0; j < levels.size(); ++j) to[j] = ToProtectLevel(levels[j]);
  }

  for (const auto& n : m.pgs_set().pgs()) {
    // The low 24 bits are the PG's index in its pool, which CheckAnswer has kept below the size of
    // the table.
    PgEntryS& pg = pool.pg_table[n.pg_id() & 0xFFFFFF];
    pg.pg_id = n.pg_id();
    pg.pg_status = static_cast<uint8_t>(n.pg_status());
    pg.pg_gen = n.pg_gen();
    pg.cur_protect_idx = static_cast<uint8_t>(n.cur_protect_idx());
    pg.new_protect_idx = static_cast<uint8_t>(n.new_protect_idx());
    // Placed by position, not by answer order.
    pg.init_set.resize(n.init_set_size());
    for (const auto& s : n.init_set()) pg.init_set[s.shard_idx()] = ToShardIdInf(s);
    // Has to follow the init set loop, which resets the flags. Only the position is taken from the
    // auth set; the vdisk and generation that lookups report come from the init set entry.
    for (const auto& s : n.auth_set()) pg.init_set[s.shard_idx()].is_auth = 1;
    ReplaceShards(n.recovery_set(), pg.recovery_set);
    ReplaceShards(n.migration_set(), pg.migration_set);
  }

  // A vdisk keeps the entry it has: callers hold pointers to its texts.
  for (const auto& v : m.vdisks_set().vdisks_set()) {
    // Only a vdisk not yet in the table takes its session and addresses from the answer.
    auto [it, inserted] = cdmap_.vdisk_map.try_emplace(v.vdisk_id());
    if (!inserted) continue;
    it->second.session_id = v.session_id();
    it->second.vdisk_id = v.vdisk_id();
    it->second.io_address = v.io_address();
    it->second.cma_address = v.cma_address();
  }
}

// ---- Finding PGs ----

ChunkDistributionMap::PgRef ChunkDistributionMap::FindPg(uint64_t pg_id) const {
  const uint64_t pool_id = pg_id >> 24;
  // The parameter is 64 bits wide, so an id with bits above 31 gives a pool number past the end of
  // the table.
  if (pool_id >= cdmap_.pool_map.size()) return {};
  const PoolMapS* pool = cdmap_.pool_map[pool_id].get();
  if (pool == nullptr) return {};
  TOLM_ASSERT((cdmap_.pool_map[pool_id]->pg_cnt & (cdmap_.pool_map[pool_id]->pg_cnt - 1)) == 0);
  // An index beyond the PG count (a PG id of an older map) is beyond the
  // table as well.
  const uint32_t pg_idx = static_cast<uint32_t>(pg_id & 0xFFFFFF);
  if (pg_idx >= pool->available_pg_cnt) return {};
  return {pool, &pool->pg_table[pg_idx]};
}

// In a pool of 256 PGs, sequence 1000 belongs to PG 1000 % 256 = 232. With 200 available PGs that
// index has no table entry and the lookup misses, even though the pool is known.
ChunkDistributionMap::PgRef ChunkDistributionMap::FindPgOfChunk(uint64_t chunk_id) const {
  const PoolMapS* pool = PoolOfChunk(chunk_id);
  if (pool == nullptr) return {};
  const uint32_t pg_idx = static_cast<uint32_t>(ChunkSequence(chunk_id) % pool->pg_cnt) & 0xFFFFFF;
  if (pg_idx >= pool->available_pg_cnt) return {};
  return {pool, &pool->pg_table[pg_idx]};
}

const PgEntryS* ChunkDistributionMap::GetPgEntryByPGID(uint64_t pg_id) const { return FindPg(pg_id).pg; }

// Pure arithmetic on the chunk id and the PG count: it does not look at the table, so the PG it
// names may be one that FindPg misses. For sequence 1000 in pool 5 with 256 PGs the result is
// 0x050000E8.
uint32_t ChunkDistributionMap::GetPGIdByChunkId(uint64_t chunk_id) {
  const PoolMapS* pool = PoolOfChunk(chunk_id);
  if (pool == nullptr) return 0;
  return PgIdOf(PoolIdOfChunk(chunk_id), static_cast<uint32_t>(ChunkSequence(chunk_id) % pool->pg_cnt));
}

// ---- Pool fields ----

uint64_t ChunkDistributionMap::GetCDMapVer(uint8_t pool_id) {
  const PoolMapS* pool = cdmap_.pool_map[pool_id].get();
  return pool ? pool->cdmap_ver : 0;
}

uint64_t ChunkDistributionMap::GetPoolVerByPoolId(uint8_t pool_id) {
  const PoolMapS* pool = cdmap_.pool_map[pool_id].get();
  return pool ? pool->pool_ver : 0;
}

uint32_t ChunkDistributionMap::GetChunkSizeByPoolId(uint8_t pool_id) {
  const PoolMapS* pool = cdmap_.pool_map[pool_id].get();
  return pool ? pool->chunk_size : 0;
}

uint64_t ChunkDistributionMap::GetCDMapVerByChunkId(uint64_t chunk_id) {
  const PoolMapS* pool = PoolOfChunk(chunk_id);
  return pool ? pool->cdmap_ver : 0;
}

uint8_t ChunkDistributionMap::GetCompAlgByChunkId(uint64_t chunk_id) {
  const PoolMapS* pool = PoolOfChunk(chunk_id);
  return pool ? pool->comp_alg : 0;
}

uint32_t ChunkDistributionMap::GetCompUintSizeChunkId(uint64_t chunk_id) {
  const PoolMapS* pool = PoolOfChunk(chunk_id);
  return pool ? pool->comp_uint_size : 0;
}

uint32_t ChunkDistributionMap::GetPGGenByPGId(uint32_t pg_id) {
  const PgEntryS* pg = FindPg(pg_id).pg;
  return pg ? pg->pg_gen : 0;
}

// ---- Chunk rules ----

bool ChunkDistributionMap::CanChunkBeWriten(uint64_t chunk_id) {
  const PgEntryS* pg = FindPgOfChunk(chunk_id).pg;
  return pg != nullptr && pg->pg_status == kPgActive;
}

// Every known state is readable except the uncertain one, and there the pool's uncertain_read_flag
// decides. CollectAuthShards applies the same rule, so a change here must be made there too.
bool ChunkDistributionMap::CanChunkBeReaded(uint64_t chunk_id) {
  const PgRef ref = FindPgOfChunk(chunk_id);
  if (ref.pg == nullptr) return false;
  return !(ref.pg->pg_status == kPgUncertain && ref.pool->uncertain_read_flag == 0);
}

// The pool's flag plays no part here: an uncertain PG refuses deletion even when it may be read.
bool ChunkDistributionMap::CanChunkBeDelete(uint64_t chunk_id) {
  const PgEntryS* pg = FindPgOfChunk(chunk_id).pg;
  return pg != nullptr && pg->pg_status != kPgUncertain && pg->pg_status != kPgReconstruction;
}

// ---- Shards ----

ShardInfoS ChunkDistributionMap::ToShardInfo(const ShardIdInfS& shard) {
  // A vdisk that no answer described gets an empty entry.
  const VDiskEntryS& vdisk = cdmap_.vdisk_map[shard.vdisk_id];
  ShardInfoS out;
  out.shard_gen = shard.shard_gen;
  out.vdisk_id = shard.vdisk_id;
  out.shard_idx = shard.shard_idx;
  out.io_address = &vdisk.io_address;
  out.cma_address = &vdisk.cma_address;
  return out;
}

// Common core of the address lookups. Writes the authoritative shards in position order from index
// 0 and returns their number. The list is never shortened, so entries at or beyond the returned
// count may belong to an earlier lookup.
uint32_t ChunkDistributionMap::CollectAuthShards(const PgRef& ref, std::vector<ShardInfoS>& out) {
  if (ref.pg == nullptr) return 0;
  // A PG that may not be read yields no shards, so callers cannot tell this case from a PG without
  // authoritative shards by the count alone.
  if (ref.pg->pg_status == kPgUncertain && ref.pool->uncertain_read_flag == 0) return 0;
  uint32_t n = 0;
  for (const ShardIdInfS& shard : ref.pg->init_set) {
    if (!shard.is_auth) continue;
    if (n == out.size()) out.emplace_back();
    out[n++] = ToShardInfo(shard);
  }
  return n;
}

// Places each address at its shard's position instead of packing them. With authoritative shards
// at positions 0 and 5 and an empty list, the list grows to 6 entries, 1 to 4 are null, and the
// result is 2, which is a number of shards and not a last index. Uses shard_buf_ as scratch, so an
// address lookup also overwrites a shard list handed out earlier.
uint32_t ChunkDistributionMap::PlaceAddrs(const PgRef& ref, std::vector<const std::string*>& addrs) {
  const uint32_t n = CollectAuthShards(ref, shard_buf_);
  for (uint32_t i = 0; i < n; ++i) {
    const ShardInfoS& shard = shard_buf_[i];
    // The 1u makes the sum unsigned, to match the size type; growth stops just past the shard's
    // position.
    if (shard.shard_idx >= addrs.size()) addrs.resize(shard.shard_idx + 1u, nullptr);
    addrs[shard.shard_idx] = shard.io_address;
  }
  return n;
}

uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>* shards) {
  const PgRef ref = FindPg(pg_id);
  if (ref.pg == nullptr) return 0;
  return CollectAuthShards(ref, *shards);
}

// Sets the list pointer even on a miss, so the caller gets a valid list together with a count of
// 0.
uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>** shards) {
  const uint32_t n = CollectAuthShards(FindPg(pg_id), shard_buf_);
  *shards = &shard_buf_;
  return n;
}

uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, std::vector<const std::string*>* addrs) {
  const PgRef ref = FindPg(pg_id);
  if (ref.pg == nullptr) return 0;
  return PlaceAddrs(ref, *addrs);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<const std::string*>** addrs) {
  const uint32_t n = PlaceAddrs(FindPgOfChunk(chunk_id), addr_buf_);
  *addrs = &addr_buf_;
  return n;
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** shards) {
  const uint32_t n = CollectAuthShards(FindPgOfChunk(chunk_id), shard_buf_);
  *shards = &shard_buf_;
  return n;
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** shards,
                                                 int32_t* error_no) {
  TOLM_ASSERT(error_no != nullptr);
  *error_no = 0;
  const PgRef ref = FindPgOfChunk(chunk_id);
  // Only a missing pool or PG is an error, and then the caller's list pointer is not set. A PG
  // that is present but may not be read gives a count of 0 with error 0.
  if (ref.pg == nullptr) {
    *error_no = error::kErrorCmPoolAlreadyDeleted;
    return 0;
  }
  const uint32_t n = CollectAuthShards(ref, shard_buf_);
  *shards = &shard_buf_;
  return n;
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<const std::string*>* addrs) {
  const PgRef ref = FindPgOfChunk(chunk_id);
  if (ref.pg == nullptr) return 0;
  return PlaceAddrs(ref, *addrs);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* shards) {
  const PgRef ref = FindPgOfChunk(chunk_id);
  if (ref.pg == nullptr) return 0;
  return CollectAuthShards(ref, *shards);
}

// The order of the sets decides when a vdisk appears in several: if it holds both a recovery and
// an init shard of the PG, the generation and position of the recovery shard are returned. The
// PG's state is not consulted.
bool ChunkDistributionMap::GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& out) {
  const PgEntryS* pg = FindPg(pg_id).pg;
  if (pg == nullptr) return false;
  for (const auto* set : {&pg->recovery_set, &pg->migration_set, &pg->init_set}) {
    for (const ShardIdInfS& shard : *set) {
      if (shard.vdisk_id != vdisk_id) continue;
      out = ToShardInfo(shard);
      return true;
    }
  }
  return false;
}

// Mere membership, so the order of the sets does not affect the answer here, and shards that are
// not authoritative count too.
bool ChunkDistributionMap::IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) {
  const PgEntryS* pg = FindPg(pg_id).pg;
  if (pg == nullptr) return false;
  for (const auto* set : {&pg->init_set, &pg->recovery_set, &pg->migration_set}) {
    for (const ShardIdInfS& shard : *set) {
      if (shard.vdisk_id == vdisk_id) return true;
    }
  }
  return false;
}

// With vdisks 11, 12 and 13 at positions 0 to 2 and position 1 not authoritative, the list becomes
// 11, 0, 13 and the result is 3. A miss leaves the caller's list as it was. An uncertain PG is
// reported regardless of the pool's read flag.
uint32_t ChunkDistributionMap::GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& ids) {
  const PgEntryS* pg = FindPg(pg_id).pg;
  if (pg == nullptr) return 0;
  const uint32_t n = static_cast<uint32_t>(pg->init_set.size());
  ids.resize(n);
  for (const ShardIdInfS& shard : pg->init_set) {
    if (shard.shard_idx < n) ids[shard.shard_idx] = shard.is_auth ? shard.vdisk_id : 0;
  }
  return n;
}

// Applies no read rule, so the shards of an uncertain PG are returned as well. On false the three
// lists are untouched.
bool ChunkDistributionMap::GetAllShardsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* init,
                                                 std::vector<ShardInfoS>* recov, std::vector<ShardInfoS>* migra) {
  TOLM_ASSERT((nullptr != init) && (nullptr != recov) && (nullptr != migra) && (CM_INVALID_CHUNK_ID != chunk_id));
  if (GetPGIdByChunkId(chunk_id) == 0) return false;
  const PgEntryS* pg = FindPgOfChunk(chunk_id).pg;
  if (pg == nullptr) return false;
  auto copy = [this](const std::vector<ShardIdInfS>& from, std::vector<ShardInfoS>* to) {
    // Resized to the exact length, because this call returns no counts: callers must go by the
    // size of each list.
    to->resize(from.size());
    for (size_t i = 0; i < from.size(); ++i) (*to)[i] = ToShardInfo(from[i]);
  };
  copy(pg->init_set, init);
  copy(pg->recovery_set, recov);
  copy(pg->migration_set, migra);
  return true;
}

// ---- Protection ----

uint32_t ChunkDistributionMap::CalculateShardCnt(const ProtectInfoS* protect_info) const {
  TOLM_ASSERT(protect_info != nullptr);
  TOLM_ASSERT(protect_info->protect_info.size() > 0);
  uint32_t cnt = 1;
  for (const ProtectLevelS& level : protect_info->protect_info) {
    cnt *= static_cast<uint32_t>(level.data_shard_cnt) + level.parity_shard_cnt;
  }
  return cnt;
}

// Counts what the protection in force prescribes, not the shards that are present or authoritative
// now; a PG with lost shards gives the same number.
uint32_t ChunkDistributionMap::ShardCnt(const PgRef& ref) const {
  if (ref.pg == nullptr) return 0;
  const uint8_t pool_id = ref.pool->pool_id;
  const uint8_t cur_protect_idx = ref.pg->cur_protect_idx;
  TOLM_ASSERT(cur_protect_idx < cdmap_.pool_map[pool_id]->protect_table.size());
  return CalculateShardCnt(&ref.pool->protect_table[cur_protect_idx]);
}

uint32_t ChunkDistributionMap::GetShardCntByPGId(uint64_t pg_id) { return ShardCnt(FindPg(pg_id)); }

uint32_t ChunkDistributionMap::GetShardCntByChunkId(uint64_t chunk_id) { return ShardCnt(FindPgOfChunk(chunk_id)); }

// Copies into level_buf_, which grows but never shrinks, so only the returned number of entries
// belongs to this PG. On a miss the caller's pointer is not set. A field added to both level
// structs must be added to this copy as well.
uint32_t ChunkDistributionMap::CopyLevels(const PgRef& ref, std::vector<ProtectLevel>** levels) {
  if (ref.pg == nullptr) return 0;
  const uint8_t pool_id = ref.pool->pool_id;
  const uint8_t cur_protect_idx = ref.pg->cur_protect_idx;
  TOLM_ASSERT(cur_protect_idx < cdmap_.pool_map[pool_id]->protect_table.size());
  const auto& from = ref.pool->protect_table[cur_protect_idx].protect_info;
  if (level_buf_.size() < from.size()) level_buf_.resize(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    const ProtectLevelS& l = from[i];
    ProtectLevel& to = level_buf_[i];
    to.level = l.level;
    to.wr_policy = l.wr_policy;
    to.protect_policy = l.protect_policy;
    to.data_shard_cnt = l.data_shard_cnt;
    to.parity_shard_cnt = l.parity_shard_cnt;
    to.min_shard_cnt = l.min_shard_cnt;
    to.degrade_shard_cnt = l.degrade_shard_cnt;
    to.ec_type = l.ec_type;
    to.stripe_unit_size = l.stripe_unit_size;
    to.folding_size = l.folding_size;
  }
  *levels = &level_buf_;
  return static_cast<uint32_t>(from.size());
}

uint32_t ChunkDistributionMap::GetProtectInfoByPGId(uint64_t pg_id, std::vector<ProtectLevel>** levels) {
  return CopyLevels(FindPg(pg_id), levels);
}

uint32_t ChunkDistributionMap::GetProtectInfoByChunkId(uint64_t chunk_id, std::vector<ProtectLevel>** levels) {
  return CopyLevels(FindPgOfChunk(chunk_id), levels);
}

// ---- Vdisks ----

uint64_t ChunkDistributionMap::GetVdiskSessionByVdiskId(uint8_t /*pool_id*/, uint32_t vdisk_id) {
  auto it = cdmap_.vdisk_map.find(vdisk_id);
  return it == cdmap_.vdisk_map.end() ? 0 : it->second.session_id;
}

// The pointer refers to the table's own string and lives until Exit; null means that the table has
// no such vdisk.
const std::string* ChunkDistributionMap::GetVdiskAddrByVdiskId(uint8_t /*pool_id*/, uint32_t vdisk_id) {
  auto it = cdmap_.vdisk_map.find(vdisk_id);
  return it == cdmap_.vdisk_map.end() ? nullptr : &it->second.io_address;
}

const std::string* ChunkDistributionMap::GetVdiskCMAAddrByVdiskId(uint8_t /*pool_id*/, uint32_t vdisk_id) {
  auto it = cdmap_.vdisk_map.find(vdisk_id);
  return it == cdmap_.vdisk_map.end() ? nullptr : &it->second.cma_address;
}

// ---- Text dump ----

std::string CDMapSizeText(uint64_t bytes) {
  static constexpr const char* kUnits[] = {" KiB", " MiB", " GiB", " TiB", " PiB", " EiB"};
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof(buf), "%ld%s", static_cast<long>(bytes), " B");
    return buf;
  }
  uint32_t i = 0;
  uint64_t q = bytes;
  // Each pass moves up one unit. Sizes below 1024 have already returned, so i is at least 1
  // afterwards, as the index i - 1 below requires. A 64-bit value stops at 6 at the latest, which
  // keeps the shift at 60 or less.
  while (q >= 1024 && i < std::size(kUnits)) {
    q >>= 10;
    ++i;
  }
  const char* unit = kUnits[i - 1];
  const uint32_t shift = 10 * i;
  // Tests whether the bits below the unit are all zero, that is, whether the division leaves no
  // remainder.
  if ((bytes & ((uint64_t{1} << shift) - 1)) == 0) {
    std::snprintf(buf, sizeof(buf), "%ld%s", static_cast<long>(bytes >> shift), unit);
    return buf;
  }
  const double value = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << shift);
  for (int digits = 2; digits > 0; --digits) {
    if (std::snprintf(buf, sizeof(buf), "%.*f%s", digits, value, unit) <= 10) return buf;
  }
  std::snprintf(buf, sizeof(buf), "%.*f%s", 0, value, unit);
  return buf;
}

namespace {

// A value without a name prints as its number.
template <size_t N>
std::string NameOf(const char* const (&names)[N], uint8_t value) {
  return value < N ? names[value] : std::to_string(value);
}

constexpr const char* kWritePolicyNames[] = {"INVALID", "CONSISTENT_FIRST", "PERFORMANCE_FIRST"};
constexpr const char* kProtectPolicyNames[] = {"INVALID", "EC", "REP"};
constexpr const char* kEcTypeNames[] = {"van", "cauchy", "hec"};
constexpr const char* kPgStatusNames[] = {"INVALID", "ACTIVE", "DEGRADE", "UNCERTAIN", "RECONSTRUCTION"};

// Each id is followed by a comma, the last one too: shards on vdisks 11 and 12 print as [11,12,].
// The caller supplies the closing text, which lets the init set end in a blank and stay apart from
// the next column when it overflows its field.
std::string ShardList(const std::vector<ShardIdInfS>& shards, bool auth_only, const char* close) {
  std::string out = "[";
  for (const ShardIdInfS& shard : shards) {
    if (auth_only && !shard.is_auth) continue;
    out += std::to_string(shard.vdisk_id);
    out += ',';
  }
  out += close;
  return out;
}

// One line of cells, each left-aligned in a field of its width (a longer
// value is written whole).
template <size_t N>
void Line(std::ostream& os, const int (&widths)[N], const std::array<std::string, N>& cells) {
  // The field width applies to one output only, so it is set again for each cell. The shared N
  // makes a row whose number of widths and cells differ fail to compile.
  for (size_t i = 0; i < N; ++i) os << std::setw(widths[i]) << cells[i];
  os << std::endl;
}

constexpr int kRowCols[] = {32, 0};
// The widths, the heading and the cells in DumpPool go together by position, so a column must be
// added or moved in all three.
constexpr int kLevelCols[] = {15, 22, 16, 16, 18, 19, 10, 18, 10, 17};
constexpr int kPgCols[] = {16, 24, 32, 32, 32, 32};
constexpr int kVdiskCols[] = {12, 48, 32, 16};

void DumpPool(std::ostream& os, const PoolMapS& pool) {
  using std::to_string;
  Line(os, kRowCols, {"cdmap_version:", to_string(pool.cdmap_ver)});
  Line(os, kRowCols, {"pool_id: ", to_string(pool.pool_id)});
  Line(os, kRowCols, {"pool_version: ", to_string(pool.pool_ver)});
  Line(os, kRowCols, {"chunk_size: ", CDMapSizeText(pool.chunk_size)});
  Line(os, kRowCols, {"available_pg_cnt: ", to_string(pool.available_pg_cnt)});
  Line(os, kRowCols, {"total_pg_cnt: ", to_string(pool.pg_cnt)});
  Line(os, kRowCols, {"uncertain_read_flag: ", to_string(pool.uncertain_read_flag)});
  Line(os, kRowCols, {"comp_alg: ", to_string(pool.comp_alg)});
  Line(os, kRowCols, {"comp_uint_size: ", to_string(pool.comp_uint_size)});
  os << std::endl;

  Line(os, kLevelCols,
       {"protect_level", "wr_policy", "protect_policy", "data_shard_cnt", "parity_shard_cnt", "degrade_shard_cnt",
        "min_size", "stripe_unit_size", "ec_type", "folding_size"});
  for (const ProtectInfoS& info : pool.protect_table) {
    // The heading min_size stands over min_shard_cnt, which comes after degrade_shard_cnt here,
    // unlike in the struct. A folding size of -1 prints as 4294967295.
    for (const ProtectLevelS& l : info.protect_info) {
      // The folding size widened with its sign, printed unsigned.
      Line(os, kLevelCols,
           {to_string(l.level), NameOf(kWritePolicyNames, l.wr_policy), NameOf(kProtectPolicyNames, l.protect_policy),
            to_string(l.data_shard_cnt), to_string(l.parity_shard_cnt), to_string(l.degrade_shard_cnt),
            to_string(l.min_shard_cnt), CDMapSizeText(l.stripe_unit_size), NameOf(kEcTypeNames, l.ec_type),
            to_string(static_cast<uint32_t>(static_cast<int32_t>(l.folding_size)))});
    }
  }
  os << std::endl;

  Line(os, kPgCols, {"pg_id", "pg_status", "init_set", "auth_set", "recovery_set", "migration_set"});
  // The id is shown as pool and index, so 0x05000007 prints as 5.7. The auth_set column is the
  // init set filtered by its flag, as no separate auth set is stored.
  for (const PgEntryS& pg : pool.pg_table) {
    Line(os, kPgCols,
         {to_string(pg.pg_id >> 24) + "." + to_string(pg.pg_id & 0xFFFFFF), NameOf(kPgStatusNames, pg.pg_status),
          ShardList(pg.init_set, false, "] "), ShardList(pg.init_set, true, "]"),
          ShardList(pg.recovery_set, false, "]"), ShardList(pg.migration_set, false, "]")});
  }
  os << std::endl;
  os << "--------------------------------------------------------------" << std::endl;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map) {
  // Flags and fill belong to the caller's stream and are put back at the end; without that, left
  // alignment and decimal output would carry over into whatever the caller prints next.
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill(' ');
  os.setf(std::ios_base::left | std::ios_base::dec, std::ios_base::adjustfield | std::ios_base::basefield);

  os << "--------------------------pool_info--------------------------" << std::endl;
  for (const auto& pool : map.cdmap_.pool_map) {
    // Pool ids without an installed map have an empty slot and are left out of the dump.
    if (pool) DumpPool(os, *pool);
  }
  os << "------------------------vdisk_map_info------------------------" << std::endl;
  Line(os, kVdiskCols, {"vdisk_id", "io_address", "cma_address", "session_id"});
  for (const auto& [id, vdisk] : map.cdmap_.vdisk_map) {
    Line(os, kVdiskCols,
         {std::to_string(vdisk.vdisk_id), vdisk.io_address, vdisk.cma_address, std::to_string(vdisk.session_id)});
  }
  os << std::endl;

  os.fill(fill);
  os.flags(flags);
  return os;
}

}  // namespace zelbo::tolm::store
