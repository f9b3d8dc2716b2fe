// Blocks of the vdisks' journals read lately, so that reads of bytes read
// before need no disk read: at most `capacity` bytes in one region of memory
// reserved up front, the least recently used block out first. A block
// dropped (its bytes purged, its journal rewritten) gives its pages back to
// the system at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/mutex.h"

namespace zelbo::tolm::tools::chunkstore {

class BlockCache {
 public:
  static constexpr size_t kBlock = 64 << 10;
  // Reads n bytes at pos of the file the cache serves.
  using ReadFn = std::function<bool(int64_t pos, size_t n, char* out)>;

  // capacity rounded down to whole blocks; 0: nothing is kept.
  explicit BlockCache(uint64_t capacity);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  // False when the memory could not be reserved (*error says why).
  bool ok(std::string* error) const;

  // Copies [pos, pos + n) of file `file` into out: cached blocks from
  // memory, the others read whole with `read` (never past `limit`, where
  // the file's bytes that never change end) and kept. Bytes past limit are
  // read with `read` and not kept.
  bool Read(uint64_t file, int64_t pos, size_t n, char* out, int64_t limit, const ReadFn& read);
  // Forgets the blocks of `file` that overlap [from, to).
  void Drop(uint64_t file, int64_t from, int64_t to);
  // Forgets every block of `file`.
  void DropFile(uint64_t file);

  uint64_t capacity() const { return slot_count_ * kBlock; }
  uint64_t resident() const;  // bytes of the blocks kept now

 private:
  struct Key {
    uint64_t file;
    int64_t block;
    friend bool operator==(const Key&, const Key&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const Key& k) {
      return H::combine(std::move(h), k.file, k.block);
    }
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    Key key{0, -1};
    uint32_t valid = 0;  // bytes of the block held
    uint32_t prev = kNone;
    uint32_t next = kNone;
  };
  char* Memory(uint32_t slot) const { return base_ + size_t{slot} * kBlock; }
  void UnlinkLocked(uint32_t slot) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void PushFrontLocked(uint32_t slot) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A slot to fill, free or taken from the least recently used; kNone when
  // every slot is being filled.
  uint32_t TakeLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Back to the free list, its pages given back.
  void FreeLocked(uint32_t slot) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  char* base_ = nullptr;
  std::string error_;
  uint64_t slot_count_ = 0;  // the size of slots_, fixed at construction
  mutable common::Mutex mu_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  absl::flat_hash_map<Key, uint32_t> index_ GUARDED_BY(mu_);
  std::vector<uint32_t> free_ GUARDED_BY(mu_);
  uint32_t head_ GUARDED_BY(mu_) = kNone;  // most recently used
  uint32_t tail_ GUARDED_BY(mu_) = kNone;
  uint64_t resident_ GUARDED_BY(mu_) = 0;
};

}  // namespace zelbo::tolm::tools::chunkstore
