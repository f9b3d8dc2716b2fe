/*
 * Turns pool descriptions into chunk distribution maps, refuses those that break a rule, and finds
 * where a chunk lies in a finished map. Specs come from DefaultPools or LoadPoolFile, which checks
 * little more than syntax and which shard keys go together. CheckPoolSpec judges a spec by
 * building a trial map with BuildMap and running CheckMap on it, then adds limits of its own.
 * FindShard leads from a chunk id to its group and shard, and ShardLength tells how many bytes of
 * a chunk that shard holds. Both checkers return an empty string for success, otherwise the first
 * broken rule.
 */
#include "tools/chunkstore_standin/pool_map.h"

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <map>
#include <set>

namespace zelbo::tolm::tools::chunkstore {

namespace {

// The client keeps at most this many groups of a pool.
constexpr uint32_t kMaxGroups = 65536;

// Refuses an empty text, a sign, a blank or a number above 64 bits. *out may hold the leading
// digits even when the answer is false, as with "12x".
bool ParseU64(const std::string& text, uint64_t* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && p == end;
}

// Clearing the lowest set bit of a power of two leaves 0: 8 & 7 is 0, while 12 & 11 is 8. 0 would
// pass that test too, so it is excluded first.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string Pool(uint32_t id) { return "pool " + std::to_string(id) + ": "; }

}  // namespace

// Both pools come to three shards: pool 1 keeps three copies, counted as one data and two parity
// shards, and pool 2 has two data shards and one parity shard.
std::vector<PoolSpec> DefaultPools() {
  PoolSpec rep;
  rep.pool_id = 1;
  rep.name = "standin_rep3";
  rep.protect_policy = store::PROTECT_POLICY_REP;
  rep.data_shard_cnt = 1;
  rep.parity_shard_cnt = 2;
  PoolSpec ec;
  ec.pool_id = 2;
  ec.name = "standin_ec2_1";
  ec.protect_policy = store::PROTECT_POLICY_EC;
  ec.data_shard_cnt = 2;
  ec.parity_shard_cnt = 1;
  ec.ec_type = store::EC_REED_SOL_VAN;
  return {rep, ec};
}

// Parses into a local list, so *pools is unchanged on failure. Keys may come in any order, which
// is why replicas, k and m are held back and weighed against the policy after a section's last
// key.
bool LoadPoolFile(const std::string& path, std::vector<PoolSpec>* pools, std::string* error) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    pt::read_ini(path, tree);
  } catch (const pt::ini_parser_error& e) {
    *error = "pool file " + path + ": " + (e.line() > 0 ? "line " + std::to_string(e.line()) + ": " : "") + e.message();
    return false;
  }
  std::vector<PoolSpec> out;
  std::map<uint32_t, bool> seen;
  for (const auto& [section, keys] : tree) {
    const std::string where = "pool file " + path + ": [" + section + "]: ";
    uint64_t id = 0;
    if (section.rfind("pool ", 0) != 0 || !ParseU64(section.substr(5), &id) || id > UINT32_MAX) {
      *error = where + "sections are named \"pool N\"";
      return false;
    }
    // Compared as numbers, so [pool 1] and [pool 01] are the same pool.
    if (!seen.emplace(static_cast<uint32_t>(id), true).second) {
      *error = where + "pool listed twice";
      return false;
    }
    PoolSpec p;
    p.pool_id = static_cast<uint32_t>(id);
    p.name = "pool" + std::to_string(id);
    uint64_t replicas = 0;
    uint64_t k = 0;
    uint64_t m = 0;
    for (const auto& [key, node] : keys) {
      // Comments may follow a value, after ';' or '#'.
      std::string value = node.get_value<std::string>();
      // "4096 ; bytes" becomes "4096 " and, with trailing blanks dropped, "4096". Names are cut
      // the same way, so they cannot contain ';' or '#'.
      value = value.substr(0, value.find_first_of(";#"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      if (key == "name") {
        if (value.empty()) {
          *error = where + "name is empty";
          return false;
        }
        p.name = value;
        continue;
      }
      // Any other value falls through to the number path: "policy = 7" is stored as it stands and
      // left to CheckMap, while "policy = raid" fails as no number.
      if (key == "policy" && (value == "rep" || value == "ec")) {
        p.protect_policy = value == "rep" ? store::PROTECT_POLICY_REP : store::PROTECT_POLICY_EC;
        continue;
      }
      static const std::set<std::string> kNumbers = {"type",
                                                     "policy",
                                                     "replicas",
                                                     "k",
                                                     "m",
                                                     "ec_type",
                                                     "stripe_unit",
                                                     "chunk_size",
                                                     "total_pg_cnt",
                                                     "avail_pg_cnt",
                                                     "uncertain_read_flag",
                                                     "pool_ver",
                                                     "alloc_cap",
                                                     "room_percent"};
      if (kNumbers.count(key) == 0) {
        *error = where + "unknown key '" + key + "'";
        return false;
      }
      uint64_t v = 0;
      if (!ParseU64(value, &v)) {
        *error = where + key + ": '" + value + "' is no number";
        return false;
      }
      const bool u32 = v <= UINT32_MAX;
      if (key == "pool_ver" || key == "alloc_cap") {
        (key == "pool_ver" ? p.pool_ver : p.alloc_cap) = v;
        continue;
      }
      if (!u32) {
        *error = where + key + ": " + value + " does not fit 32 bits";
        return false;
      }
      const auto v32 = static_cast<uint32_t>(v);
      if (key == "type") {
        p.pool_type = v32;
      } else if (key == "policy") {
        p.protect_policy = v32;
      } else if (key == "replicas") {
        replicas = v;
      } else if (key == "k") {
        k = v;
      } else if (key == "m") {
        m = v;
      } else if (key == "ec_type") {
        p.ec_type = v32;
      } else if (key == "stripe_unit") {
        p.stripe_unit_size = v32;
      } else if (key == "chunk_size") {
        p.chunk_size = v32;
      } else if (key == "total_pg_cnt") {
        p.total_pg_cnt = v32;
      } else if (key == "avail_pg_cnt") {
        p.avail_pg_cnt = v32;
      } else if (key == "room_percent") {
        p.room_percent = v32;
      } else {
        // Only uncertain_read_flag gets here, since kNumbers lets no other unhandled key through.
        // A key added to that set needs its own branch above, or its value lands in this field.
        p.uncertain_read_flag = v32;
      }
    }
    if (p.erasure_coded()) {
      if (replicas != 0 || k == 0 || m == 0) {
        *error = where + "an ec pool takes k and m (and no replicas)";
        return false;
      }
      p.data_shard_cnt = static_cast<uint32_t>(k);
      p.parity_shard_cnt = static_cast<uint32_t>(m);
    } else if (p.protect_policy == store::PROTECT_POLICY_REP) {
      if (k != 0 || m != 0 || replicas == 0) {
        *error = where + "a rep pool takes replicas (and no k or m)";
        return false;
      }
      // The first copy counts as the data shard and the rest as parity, so replicas = 3 gives 1
      // and 2. The test above has ruled out 0, which would wrap around here.
      p.data_shard_cnt = 1;
      p.parity_shard_cnt = static_cast<uint32_t>(replicas - 1);
    } else {
      // Any other policy keeps the counts it was given, so that CheckMap can refuse it under
      // invariant 5.
      p.data_shard_cnt = static_cast<uint32_t>(k != 0 ? k : 1);
      p.parity_shard_cnt = static_cast<uint32_t>(m);
    }
    out.push_back(std::move(p));
  }
  if (out.empty()) {
    *error = "pool file " + path + ": no pool";
    return false;
  }
  *pools = std::move(out);
  return true;
}

// Lays out the groups without judging the spec; CheckMap does that on the result. Marking a vdisk
// down changes only auth sets and group states, never which vdisks a group is placed on.
store::ChunkDistributionMap BuildMap(const PoolSpec& pool, const std::vector<VdiskAddress>& vdisks,
                                     const std::set<uint32_t>& down, uint64_t cdmap_ver) {
  store::ChunkDistributionMap map;
  map.set_cdmap_ver(cdmap_ver);
  store::PoolInfo* info = map.mutable_pool();
  info->set_pool_id(pool.pool_id);
  info->set_pool_ver(pool.pool_ver);
  info->set_pool_name(pool.name);
  info->set_pool_type(static_cast<store::PoolSLAType>(pool.pool_type));
  info->set_chunk_size(pool.chunk_size);
  info->set_total_pg_cnt(pool.total_pg_cnt);
  info->set_avail_pg_cnt(pool.avail_pg_cnt);
  info->set_uncertain_read_flag(pool.uncertain_read_flag);
  info->set_available_capacity(pool.capacity_mib);
  info->set_total_capacity(pool.capacity_mib);
  store::ProtectLevelInfo* level = info->add_protect_table()->add_protect_level();
  level->set_level(0);
  level->set_wr_policy(store::WRITE_POLICY_CONSISTENT_FIRST);
  level->set_protect_policy(static_cast<store::ProtectPolicy>(pool.protect_policy));
  level->set_data_shard_cnt(pool.data_shard_cnt);
  level->set_parity_shard_cnt(pool.parity_shard_cnt);
  level->set_min_shard_cnt(pool.erasure_coded() ? pool.data_shard_cnt : 1);
  level->set_stripe_unit_size(pool.stripe_unit_size);
  level->set_degrade_shard_cnt(pool.erasure_coded() ? pool.data_shard_cnt : 1);
  level->set_ec_type(static_cast<store::ECType>(pool.ec_type));
  const size_t d = vdisks.size();
  const uint32_t n = pool.shard_cnt();
  std::set<uint32_t> used;
  for (uint32_t g = 0; g < pool.avail_pg_cnt && g < kMaxGroups && d > 0; ++g) {
    store::ChunkProtectGroup* pg = map.mutable_pgs_set()->add_pgs();
    // The pool sits above the lower 24 bits, which hold the group index: group 5 of pool 2 is
    // 33554437. A pool id above 255 would lose bits in the shift, and CheckMap refuses it.
    pg->set_pg_id((pool.pool_id << 24) | g);
    pg->set_cur_protect_idx(0);
    pg->set_new_protect_idx(0);
    pg->set_pg_gen(1);
    bool degraded = false;
    for (uint32_t i = 0; i < n && i < 256; ++i) {
      // Each group starts one vdisk further and wraps around: with 4 vdisks and 3 shards, group 3
      // takes vdisks[3], [0] and [1]. With fewer vdisks than shards one would appear twice in a
      // group, a case CheckPoolSpec refuses.
      const VdiskAddress& v = vdisks[(g + i) % d];
      store::ShardInfo shard;
      shard.set_vdisk_id(v.vdisk_id);
      shard.set_shard_idx(i);
      shard.set_shard_gen(1);
      *pg->add_init_set() = shard;
      used.insert(v.vdisk_id);
      // A down vdisk keeps its place in init_set. With shard 1 of 3 down, auth_set holds shard_idx
      // 0 and 2, so an entry's place in that list is not its shard number.
      if (down.count(v.vdisk_id) != 0) {
        degraded = true;
      } else {
        *pg->add_auth_set() = shard;
      }
    }
    pg->set_pg_status(degraded ? store::PG_STATUS_DEGRADE : store::PG_STATUS_ACTIVE);
  }
  // Vdisks that are down but placed are listed too, because init_set still names them and
  // invariant 6 wants every named vdisk here.
  for (const VdiskAddress& v : vdisks) {
    if (used.count(v.vdisk_id) == 0) continue;
    store::VDiskInfo* info = map.mutable_vdisks_set()->add_vdisks_set();
    info->set_vdisk_id(v.vdisk_id);
    info->set_session_id(1);
    info->set_io_address(v.io_address);
  }
  return map;
}

// Later steps lean on earlier ones: the scheme index is tested before protect_table is read with
// it, and the level count before level 0 is taken.
std::string CheckMap(const store::ChunkDistributionMap& map) {
  const store::PoolInfo& pool = map.pool();
  const auto& pgs = map.pgs_set().pgs();
  if (pool.pool_id() > 255) return "invariant 1: pool_id " + std::to_string(pool.pool_id()) + " is above 255";
  for (const auto& pg : pgs) {
    if ((pg.pg_id() >> 24) != pool.pool_id()) {
      return "invariant 1: pg_id " + std::to_string(pg.pg_id()) + " is not of pool " + std::to_string(pool.pool_id());
    }
  }
  if (!PowerOfTwo(pool.total_pg_cnt())) {
    return "invariant 2: total_pg_cnt " + std::to_string(pool.total_pg_cnt()) + " is no power of two";
  }
  if (pool.avail_pg_cnt() > pool.total_pg_cnt() || pool.avail_pg_cnt() > kMaxGroups) {
    return "invariant 2: avail_pg_cnt " + std::to_string(pool.avail_pg_cnt()) + " is above total_pg_cnt or 65536";
  }
  if (static_cast<uint32_t>(pgs.size()) != pool.avail_pg_cnt()) {
    return "invariant 3: " + std::to_string(pgs.size()) + " groups for avail_pg_cnt " +
           std::to_string(pool.avail_pg_cnt());
  }
  // The group count already equals avail_pg_cnt, so distinct indexes below that number mean that
  // each index from 0 up is present once.
  std::set<uint32_t> indexes;
  for (const auto& pg : pgs) {
    const uint32_t g = pg.pg_id() & 0xFFFFFF;
    if (g >= pool.avail_pg_cnt() || !indexes.insert(g).second) {
      return "invariant 3: group index " + std::to_string(g) + " repeated or not below avail_pg_cnt";
    }
  }
  // auth_set positions are init_set positions: a degraded group leaves some
  // out, so they are checked against the init_set count.
  for (const auto& pg : pgs) {
    for (const auto* set : {&pg.init_set(), &pg.auth_set()}) {
      std::set<uint32_t> seen;
      for (const auto& s : *set) {
        if (s.shard_idx() >= static_cast<uint32_t>(pg.init_set_size()) || !seen.insert(s.shard_idx()).second) {
          return "invariant 4: group " + std::to_string(pg.pg_id()) + " repeats shard_idx " +
                 std::to_string(s.shard_idx()) + " or places it beyond its init_set";
        }
      }
    }
  }
  const int schemes = pool.protect_table_size();
  for (const auto& pg : pgs) {
    if (pg.cur_protect_idx() >= static_cast<uint32_t>(schemes) ||
        pg.new_protect_idx() >= static_cast<uint32_t>(schemes)) {
      return "invariant 5: group " + std::to_string(pg.pg_id()) + " names a protect scheme beyond protect_table";
    }
    const store::PoolProtectInfo& scheme = pool.protect_table(static_cast<int>(pg.cur_protect_idx()));
    if (scheme.protect_level_size() != 1) {
      return "invariant 5: the scheme of group " + std::to_string(pg.pg_id()) + " has " +
             std::to_string(scheme.protect_level_size()) + " levels, not 1";
    }
    const store::ProtectLevelInfo& level = scheme.protect_level(0);
    if (level.protect_policy() != store::PROTECT_POLICY_EC && level.protect_policy() != store::PROTECT_POLICY_REP) {
      return "invariant 5: protect_policy " + std::to_string(level.protect_policy()) + " is neither EC nor REP";
    }
    // Set sizes are compared with the shard counts for replicated pools only; an erasure-coded
    // group passes this step whatever its sizes.
    if (level.protect_policy() == store::PROTECT_POLICY_REP) {
      const uint32_t replicas = level.data_shard_cnt() + level.parity_shard_cnt();
      if (static_cast<uint32_t>(pg.init_set_size()) != replicas) {
        return "invariant 5: group " + std::to_string(pg.pg_id()) + " has " + std::to_string(pg.init_set_size()) +
               " shards for " + std::to_string(replicas) + " replicas";
      }
      if (pg.pg_status() == store::PG_STATUS_ACTIVE && pg.auth_set_size() != pg.init_set_size()) {
        return "invariant 5: active group " + std::to_string(pg.pg_id()) + " leaves shards out of auth_set";
      }
    }
  }
  std::set<uint32_t> vdisks;
  for (const auto& v : map.vdisks_set().vdisks_set()) vdisks.insert(v.vdisk_id());
  for (const auto& pg : pgs) {
    for (const auto* set : {&pg.init_set(), &pg.auth_set(), &pg.recovery_set(), &pg.migration_set()}) {
      for (const auto& s : *set) {
        if (vdisks.count(s.vdisk_id()) == 0) {
          return "invariant 6: vdisk " + std::to_string(s.vdisk_id()) + " of group " + std::to_string(pg.pg_id()) +
                 " is not in vdisks_set";
        }
      }
    }
  }
  for (const auto& scheme : pool.protect_table()) {
    for (const auto& l : scheme.protect_level()) {
      const std::pair<const char*, int64_t> fields[] = {{"level", l.level()},
                                                        {"wr_policy", l.wr_policy()},
                                                        {"protect_policy", l.protect_policy()},
                                                        {"data_shard_cnt", l.data_shard_cnt()},
                                                        {"parity_shard_cnt", l.parity_shard_cnt()},
                                                        {"min_shard_cnt", l.min_shard_cnt()},
                                                        {"degrade_shard_cnt", l.degrade_shard_cnt()},
                                                        {"ec_type", l.ec_type()},
                                                        {"folding_size", l.folding_size()}};
      for (const auto& [name, value] : fields) {
        if (value < 0 || value > 255) {
          return std::string("invariant 7: ") + name + " " + std::to_string(value) + " is not between 0 and 255";
        }
      }
    }
  }
  return "";
}

// CheckMap's invariants come before the limits of this function's own, so a pool with several
// faults is reported under an invariant first. vdisk_count is the number of servers, numbered from
// 1.
std::string CheckPoolSpec(const PoolSpec& p, uint32_t vdisk_count) {
  // Before building: a map of millions of groups is not built to be refused.
  if (p.avail_pg_cnt > kMaxGroups || p.avail_pg_cnt > p.total_pg_cnt) {
    return Pool(p.pool_id) + "invariant 2: avail_pg_cnt " + std::to_string(p.avail_pg_cnt) +
           " is above total_pg_cnt or 65536";
  }
  if (p.data_shard_cnt > 255 || p.parity_shard_cnt > 255) {
    return Pool(p.pool_id) + "invariant 7: shard counts must lie between 0 and 255";
  }
  std::vector<VdiskAddress> vdisks;
  // CheckMap does not look at addresses, so all vdisks can share one. None is marked down, so
  // every group comes out active and must have a full auth_set.
  for (uint32_t v = 1; v <= vdisk_count; ++v) vdisks.push_back({v, "127.0.0.1:1"});
  if (std::string why = CheckMap(BuildMap(p, vdisks, {}, 1)); !why.empty()) return Pool(p.pool_id) + why;
  // What the stand-in's own model needs.
  if (p.pool_id == 0) return Pool(p.pool_id) + "pool 0 would make chunk id 0 possible; pools are 1 to 255";
  if (p.pool_type < 1 || p.pool_type > 5) return Pool(p.pool_id) + "type must be 1 to 5";
  if (p.avail_pg_cnt == 0) return Pool(p.pool_id) + "avail_pg_cnt 0 leaves no group for a chunk";
  if (p.pool_ver == 0) return Pool(p.pool_id) + "pool_ver must be at least 1";
  if (p.room_percent > 99) return Pool(p.pool_id) + "room_percent must be 0 to 99";
  if (p.stripe_unit_size != 4096) {
    return Pool(p.pool_id) + "stripe_unit must be 4096: appends with block metas come in whole 4096-byte blocks";
  }
  if (p.erasure_coded() && p.ec_type > 1) {
    return Pool(p.pool_id) + "ec_type " + std::to_string(p.ec_type) + " has no code on x86-64 (0 or 1)";
  }
  if (p.erasure_coded() && p.data_shard_cnt + p.parity_shard_cnt > 32) {
    return Pool(p.pool_id) + "at most 32 shards under erasure coding";
  }
  // A full chunk then ends on a stripe boundary, where ShardLength gives every shard the same
  // length. 0 would pass the remainder test, so it is refused separately.
  if (p.chunk_size == 0 || p.chunk_size % p.stripe_width() != 0) {
    return Pool(p.pool_id) + "chunk_size " + std::to_string(p.chunk_size) + " is no multiple of the stripe width " +
           std::to_string(p.stripe_width());
  }
  if (p.shard_cnt() > vdisk_count) {
    return Pool(p.pool_id) + std::to_string(p.shard_cnt()) + " shards need as many servers; --servers gives " +
           std::to_string(vdisk_count);
  }
  return "";
}

}  // namespace zelbo::tolm::tools::chunkstore

namespace zelbo::tolm::tools::chunkstore {

// A chunk id carries its pool in the top 8 bits and a sequence in the lower 56. With total_pg_cnt
// 16, sequence 35 falls in group 3. A false answer may still leave pool and group set in *place,
// so use it only after true.
bool FindShard(const MapSet& maps, uint64_t chunk_id, uint32_t vdisk, ShardPlace* place) {
  auto it = maps.find(static_cast<uint32_t>(chunk_id >> 56));
  if (it == maps.end()) return false;
  const PoolView& view = *it->second;
  const uint64_t seq = chunk_id & ((uint64_t{1} << 56) - 1);
  const uint64_t g = seq % view.params.total_pg_cnt;
  // The remainder runs over total_pg_cnt, but the map holds only the available groups: with 16 and
  // 12, sequence 29 gives group 13, which has no entry.
  if (g >= static_cast<uint64_t>(view.map.pgs_set().pgs_size())) return false;
  // Taken by position in the list, which equals the group index because BuildMap adds groups in
  // that order; CheckMap does not test the order. The pointer stored below refers into the view's
  // map and must not outlive it.
  const store::ChunkProtectGroup& pg = view.map.pgs_set().pgs(static_cast<int>(g));
  place->pool = it->second;
  place->group = &pg;
  // Vdisk 0 asks for the group alone and leaves position and shard_gen untouched. Otherwise
  // init_set is searched, so a vdisk marked down is still found.
  if (vdisk == 0) return true;
  for (const auto& s : pg.init_set()) {
    if (s.vdisk_id() == vdisk) {
      place->position = s.shard_idx();
      place->shard_gen = s.shard_gen();
      return true;
    }
  }
  return false;
}

// Bytes of a chunk of the given logical length that fall on one shard; a replica holds them all.
// With two data shards, a unit of 4096 and a stripe width of 8192, length 13000 is one full stripe
// and a tail of 4808: shard 0 holds 4096 + 4096, shard 1 holds 4096 + 712, together 13000.
uint32_t ShardLength(const PoolSpec& pool, uint32_t position, uint32_t logical) {
  if (!pool.erasure_coded()) return logical;
  const uint32_t u = pool.stripe_unit_size;
  const uint32_t w = pool.stripe_width();
  const uint32_t full = (logical / w) * u;
  // Parity counts full stripes only, which is 4096 bytes in the example above.
  if (position >= pool.data_shard_cnt) return full;
  const uint32_t c = logical % w;
  const uint32_t before = position * u;
  // The comparison has to come before the unsigned subtraction: for a shard the tail does not
  // reach, c - before would wrap to a huge value and min would turn it into a whole unit.
  return full + (c > before ? std::min(c - before, u) : 0);
}

}  // namespace zelbo::tolm::tools::chunkstore
