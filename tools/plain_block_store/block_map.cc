/*
 * Keeps regions under a slot and region number pair and copies whole 4 KiB blocks in and out of
 * them. Write and Read both start with Find, which holds the map lock just for the lookup; the
 * copy then runs under the region's own lock, so transfers on different regions do not wait for
 * each other.
 */
#include "tools/plain_block_store/block_map.h"

#include <cstring>

#include "common/error.h"
#include "common/mutex.h"

namespace zelbo::tolm::plainstore {

int BlockMap::NewRegion(int32_t slot, int64_t region, int64_t size) {
  if (size <= 0 || size % kBlock != 0) return -error::kErrorKvInvalidParameters;
  common::MutexLock l(mu_);
  auto [it, added] = regions_.try_emplace({slot, region});
  if (!added) return -error::kErrorQhRegionAlreadyExists;
  // The entry added above holds a null pointer until here; the exclusive lock keeps Find from
  // seeing it.
  it->second = std::make_unique<Region>();
  it->second->size = size;
  return 0;
}

BlockMap::Region* BlockMap::Find(int32_t slot, int64_t region, int64_t offset, int64_t len, int* code) {
  Region* r = nullptr;
  {
    common::ReaderMutexLock l(mu_);
    auto it = regions_.find({slot, region});
    if (it != regions_.end()) r = it->second.get();
  }
  if (r == nullptr) {
    *code = -error::kErrorSSRegionNotFound;
    return nullptr;
  }
  // Regions are never dropped, so the pointer stays good without the lock.
  if (offset < 0 || len <= 0 || len > kMaxIoBytes || offset % kBlock != 0 || len % kBlock != 0 || offset > r->size ||
      len > r->size - offset) {
    *code = -error::kErrorKvInvalidParameters;
    // Subtracting avoids overflow, since offset is already known to be within the size: in a
    // 16384-byte region, offset 12288 leaves 4096, so a len of 8192 is refused.
    return nullptr;
  }
  *code = 0;
  return r;
}

int BlockMap::Write(int32_t slot, int64_t region, int64_t offset, const char* data, int64_t len) {
  int code = 0;
  Region* r = Find(slot, region, offset, len, &code);
  if (r == nullptr) return code;
  common::MutexLock l(r->mu);
  for (int64_t done = 0; done < len; done += kBlock) {
    // Keys are block numbers within the region: offset 8192 with done 4096 gives 3.
    r->blocks[(offset + done) / kBlock].assign(data + done, static_cast<size_t>(kBlock));
  }
  return 0;
}

int BlockMap::Read(int32_t slot, int64_t region, int64_t offset, int64_t len, std::string* out) {
  int code = 0;
  Region* r = Find(slot, region, offset, len, &code);
  if (r == nullptr) return code;
  out->assign(static_cast<size_t>(len), '\0');
  common::MutexLock l(r->mu);
  for (int64_t done = 0; done < len; done += kBlock) {
    // A lookup with find, unlike operator[], adds no entry for an unwritten block, whose zeros
    // come from the fill above.
    auto it = r->blocks.find((offset + done) / kBlock);
    if (it != r->blocks.end()) std::memcpy(out->data() + done, it->second.data(), static_cast<size_t>(kBlock));
  }
  return 0;
}

}  // namespace zelbo::tolm::plainstore
