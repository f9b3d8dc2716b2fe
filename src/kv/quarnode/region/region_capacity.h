// The region's cached LBA capacities, the question of a version capacity,
// the chunk capacities of its lists, and how they are printed in logs (the
// chunk usage of a slot's regions is the slot's: slot/region_chunk_usage.h).
#pragma once

#include <fmt/ostream.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "common/error.h"

namespace zelbo::tolm::kv::qn::region {

// The two cached LBA capacities of a region with their refresh bookkeeping.
// Times are monotonic seconds at which the last computation started (0:
// never); capacities are bytes from the last finished computation.
struct LbaCapcity {
  int64_t total_lba_capacity = 0;
  uint64_t total_refresh_time = 0;
  common::Error total_last_error;
  int64_t valid_lba_capacity = 0;
  uint64_t valid_refresh_time = 0;
  common::Error valid_last_error;
};

// "{total_lba_capacity(byte)=..., valid_lba_capacity(byte)=...}".
std::ostream& operator<<(std::ostream& os, const LbaCapcity& capacity);

// One region's version-capacity question, as the slot service takes it from
// a request: the versions, and for a clone where its base version lies.
struct VersionsCapacityOptions {
  bool clone = false;
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  std::set<int64_t> versions;
  int64_t clone_version = 0;
  std::string clone_slot_addr;  // "ip:port"
  int32_t clone_slot_sn = 0;
  int64_t clone_region_sn = 0;
};

// "{slot_sn=..., region_sn=..., versions={...}, clone=..., ...}". The
// address comes from a client: control bytes are printed escaped.
std::ostream& operator<<(std::ostream& os, const VersionsCapacityOptions& options);

// Chunks and bytes of a region's three chunk lists, for log lines.
struct ValidChunkCapcity {
  int64_t wal_chunk_capacity = 0;
  int64_t gc_last_chunk_capacity = 0;
  int64_t gc_chunk_capacity = 0;
  uint64_t wal_chunk_size = 0;
  uint64_t gc_last_chunk_size = 0;
  uint64_t gc_chunk_size = 0;
};

// "{wal_chunk_size=..., wal_chunk_capacity(byte)=..., gc_last_chunk_size=...,
// gc_last_chunk_capacity(byte)=..., gc_chunk_size=..., gc_chunk_capacity(byte)=...}".
std::ostream& operator<<(std::ostream& os, const ValidChunkCapcity& capacity);

}  // namespace zelbo::tolm::kv::qn::region

template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::LbaCapcity> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::VersionsCapacityOptions> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::ValidChunkCapcity> : fmt::ostream_formatter {};
