// Per-thread pools of fixed-size blocks, each cut from one region that is
// allocated and registered with the transport once, when the thread
// attaches: the head pool (256-byte blocks, at most 128 bytes handed out,
// for message headers) and the data pool (32 KiB blocks). Blocks are taken
// and given back on the owning thread without a lock and reused first in,
// first out. A process-wide registry of every region ever set up names the
// owner of a refused block in the log.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/shared_spin_lock.h"

namespace zelbo::tolm::network::mempool {

// Written into the first two bytes of every returned block.
inline constexpr uint16_t kInitMagic = 0x2516;

struct Region {
  void* start = nullptr;  // null before Init and after Clear
  int64_t size = 0;
  int32_t mr_id = 0;  // the transport's registration id
  int64_t tid = 0;    // kernel thread id of the thread that ran Init
  int32_t access_flags = 0;
};

// Every pool region ever set up, oldest first; entries stay after Clear.
class RegionVec {
 public:
  void Push(const Region& region);
  // The thread of the oldest region holding `addr`, 0 when none does.
  int64_t GetTid(const void* addr);
  void Clear();
  size_t Count();

 private:
  common::SharedSpinLock lock_;  // exclusive mode only
  std::deque<Region> regions_ GUARDED_BY(lock_);
};
extern RegionVec g_region_vec;

class BlockPool {
 public:
  BlockPool(int block_size, int capacity, int max_alloc_size, int access_flags);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  // Frees only the queues: a pool that was not cleared keeps its region.
  // A thread's pools that it did not clear go when it exits.
  ~BlockPool() {
    if (inited_) Clear();
  }

  // The calling thread's pools, made on its first call.
  static BlockPool* GetHeadPool();
  static BlockPool* GetDataPool();

  // Allocates and registers the region; 0 also when already done, -11839
  // without a transport, -11001 without memory, -11809 when the transport
  // refuses the registration.
  int Init();
  // A block for `size` bytes (0 to the pool's largest); *len = size.
  // -11807 before Init, -11810 for a size out of range, -11825 when no block
  // is idle.
  common::Error GetMem(int64_t size, void** addr, int64_t* len);
  // Gives a block back. -11807 before Init; -11810 for an address that is
  // not a block of this pool or a block that is already idle.
  common::Error ReturnMem(void* addr);
  // Unregisters and frees the region. After network clear (no transport)
  // the region is freed without the unregistration.
  void Clear();

  bool inited() const { return inited_; }
  int64_t Size() const { return static_cast<int64_t>(idle_node_deque_.size()); }
  int Capacity() const { return capacity_; }
  const Region& region() const { return region_; }

  friend std::ostream& operator<<(std::ostream& os, const BlockPool& pool);

 private:
  struct IdleNode {
    char* start;
    int32_t len;
  };

  bool inited_ = false;
  int32_t block_size_;
  int32_t capacity_;
  int32_t max_alloc_size_;
  int64_t region_size_;
  int32_t access_flags_;
  Region region_;
  std::deque<IdleNode> idle_node_deque_;
  // One flag per block: set while the block is idle, so that a second
  // return of one block is refused instead of handing it out twice.
  std::vector<bool> idle_;
};

}  // namespace zelbo::tolm::network::mempool
