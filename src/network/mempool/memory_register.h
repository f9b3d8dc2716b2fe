// Registrations of the caller's own ranges with the transport, kept so that
// they can be dropped again by address.
#pragma once

#include <cstdint>
#include <vector>

namespace zelbo::tolm::network::mempool {

struct MRInfo {
  void* addr = nullptr;
  int64_t len = 0;
  int32_t mr_id = 0;
  int32_t access_flags = 0;
};

// 0, -11809 when the transport refuses, -11839 without a transport. A
// range may be registered several times, each with its own record.
int Register(void* addr, long len, int access_flags);
// Drops the oldest record of `addr` with length `len` (0 matches any);
// 0, -11820 when there is none, -11839 without a transport.
int UnRegister(void* addr, long len);
// A copy of the records, oldest first.
std::vector<MRInfo> Registrations();

}  // namespace zelbo::tolm::network::mempool
