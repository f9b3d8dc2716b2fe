// The limits shared by the server's rate-limited log statements, so that the
// statements of one kind stay alike.
#pragma once

#include "common/log_limit.h"

namespace zelbo::tolm::kv::qn {

// The trace line of a served call: one per 10 s per statement and thread.
inline constexpr common::LogLimit kCallTraceLogLimit{10, 1};
// Warnings a region repeats while a condition lasts (slow or timed-out log
// appends): one per 10 s.
inline constexpr common::LogLimit kRegionWarnLogLimit{10, 1};
// Lines a peer or a scan can repeat quickly (GC calls, refused peers,
// records read): up to 10 a second.
inline constexpr common::LogLimit kBurstLogLimit{1, 10};
// Warnings that may repeat on every call: one a second.
inline constexpr common::LogLimit kEverySecondLogLimit{1, 1};
// The end of a periodic check that runs many times a second: one per 10 s.
inline constexpr common::LogLimit kPeriodicDoneLogLimit{10, 1};
// The end of a long background run that many regions repeat: two per 30 s.
inline constexpr common::LogLimit kRunDoneLogLimit{30, 2};
// Capacity answers the master polls for every region: one per 10 minutes.
inline constexpr common::LogLimit kCapacityQueryLogLimit{600, 1};

}  // namespace zelbo::tolm::kv::qn
