// The store behind the plain baseline: regions of 4 KiB blocks in maps,
// the latest write of each block only (versions are not kept). Blocks never
// written read as zeros.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/mutex.h"

namespace zelbo::tolm::plainstore {

inline constexpr int64_t kBlock = 4096;
// The most one call reads or writes: a read's reply is built in memory.
inline constexpr int64_t kMaxIoBytes = int64_t{32} << 20;

class BlockMap {
 public:
  // 0, or a negated catalogue code: an existing region, a size that is not
  // a positive multiple of 4 KiB.
  int NewRegion(int32_t slot, int64_t region, int64_t size);
  // `len` bytes at `offset`, both multiples of 4 KiB inside the region, at
  // most kMaxIoBytes.
  int Write(int32_t slot, int64_t region, int64_t offset, const char* data, int64_t len);
  // Fills *out with `len` bytes.
  int Read(int32_t slot, int64_t region, int64_t offset, int64_t len, std::string* out);

 private:
  struct Region {
    int64_t size = 0;
    common::Mutex mu;
    std::unordered_map<int64_t, std::string> blocks GUARDED_BY(mu);
  };
  // The region, or null with *code set when it is missing or the range
  // does not fit it.
  Region* Find(int32_t slot, int64_t region, int64_t offset, int64_t len, int* code);

  common::RwMutex mu_;
  std::map<std::pair<int32_t, int64_t>, std::unique_ptr<Region>> regions_ GUARDED_BY(mu_);
};

}  // namespace zelbo::tolm::plainstore
