// The region's cached LBA capacities and how they are printed in logs.
#pragma once

#include <fmt/ostream.h>

#include <cstdint>
#include <ostream>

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

}  // namespace zelbo::tolm::kv::qn::region

template <>
struct fmt::formatter<zelbo::tolm::kv::qn::region::LbaCapcity> : fmt::ostream_formatter {};
