// Chunk masters' map answers for tests, built field by field, and the
// map's text.
#pragma once

#include <chunk_distribution_map.pb.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

#include "store/chunk_distribution/chunk_distribution_map.h"

namespace zelbo::tolm::store::testing {

using Answer = ::store::ChunkDistributionMapResponse;
using Pg = ::store::ChunkProtectGroup;

inline constexpr uint64_t ChunkId(uint32_t pool_id, uint64_t sequence) {
  return (uint64_t{pool_id} << 56) | (sequence & 0x00FFFFFFFFFFFFFFull);
}

// A pool's answer without PGs: `levels` are the (data, parity) counts of one
// protect info at index 0 (erasure-coded with a 4096-byte stripe unit when
// there is parity, replicated otherwise).
inline Answer PoolAnswer(uint32_t pool_id, uint64_t cdmap_ver, uint32_t pg_cnt, uint32_t avail,
                         std::initializer_list<std::pair<uint32_t, uint32_t>> levels = {{3, 0}}) {
  Answer a;
  auto* m = a.mutable_cdmap();
  m->set_cdmap_ver(cdmap_ver);
  auto* pool = m->mutable_pool();
  pool->set_pool_id(pool_id);
  pool->set_pool_ver(cdmap_ver + 100);
  pool->set_total_pg_cnt(pg_cnt);
  pool->set_avail_pg_cnt(avail);
  pool->set_chunk_size(64u << 20);
  auto* info = pool->add_protect_table();
  uint32_t level = 0;
  for (auto [data, parity] : levels) {
    auto* l = info->add_protect_level();
    l->set_level(level++);
    l->set_protect_policy(parity == 0 ? ::store::PROTECT_POLICY_REP : ::store::PROTECT_POLICY_EC);
    l->set_data_shard_cnt(data);
    l->set_parity_shard_cnt(parity);
    // An erasure-coded level needs a stripe unit to be taken.
    if (parity != 0) l->set_stripe_unit_size(4096);
  }
  return a;
}

inline void AddShard(google::protobuf::RepeatedPtrField<::store::ShardInfo>* set, uint32_t vdisk_id, uint32_t shard_idx,
                     uint64_t shard_gen = 1) {
  auto* s = set->Add();
  s->set_vdisk_id(vdisk_id);
  s->set_shard_idx(shard_idx);
  s->set_shard_gen(shard_gen);
}

// A PG of the answer's pool at `pg_idx` whose shards, one per vdisk, sit at
// positions 0, 1, ... and are all authoritative.
inline Pg* AddPg(Answer& a, uint32_t pg_idx, std::initializer_list<uint32_t> vdisks = {},
                 ::store::ChunkProtectGroupStatus status = ::store::PG_STATUS_ACTIVE) {
  Pg* pg = a.mutable_cdmap()->mutable_pgs_set()->add_pgs();
  pg->set_pg_id(PgIdOf(a.cdmap().pool().pool_id(), pg_idx));
  pg->set_pg_status(status);
  pg->set_pg_gen(pg_idx + 1000);
  uint32_t pos = 0;
  for (uint32_t v : vdisks) {
    AddShard(pg->mutable_init_set(), v, pos);
    AddShard(pg->mutable_auth_set(), v, pos);
    ++pos;
  }
  return pg;
}

inline void AddVdisk(Answer& a, uint32_t vdisk_id, const std::string& io_address, uint64_t session_id = 0,
                     const std::string& cma_address = std::string()) {
  auto* v = a.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
  v->set_vdisk_id(vdisk_id);
  v->set_session_id(session_id);
  v->set_io_address(io_address);
  v->set_cma_address(cma_address);
}

// A well-formed answer: `avail` PGs in index order, each on vdisks
// 10 * (index + 1) + 0, 1, 2, each vdisk at "vdisk-<id>".
inline Answer FullAnswer(uint32_t pool_id, uint64_t cdmap_ver, uint32_t pg_cnt, uint32_t avail) {
  Answer a = PoolAnswer(pool_id, cdmap_ver, pg_cnt, avail);
  for (uint32_t i = 0; i < avail; ++i) {
    const uint32_t base = 10 * (i + 1);
    AddPg(a, i, {base, base + 1, base + 2});
    for (uint32_t v = base; v < base + 3; ++v) AddVdisk(a, v, "vdisk-" + std::to_string(v));
  }
  return a;
}

inline std::string Dump(const ChunkDistributionMap& map) {
  std::ostringstream os;
  os << map;
  return os.str();
}

}  // namespace zelbo::tolm::store::testing
