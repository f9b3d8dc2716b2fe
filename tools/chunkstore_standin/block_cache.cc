/*
 * Serves reads from 64 KiB slots of one mapped region, filling a slot through the caller's read
 * function on a miss. A slot is either on the free list, in both index_ and the recency list, or
 * held by one reader that is filling it and found in none of these. Read takes a slot under mu_,
 * fills it with the lock released, then takes the lock again to enter it or give it back. The
 * Locked helpers each do part of such a move, so their callers must keep index_, the list and
 * resident_ in step.
 */
#include "tools/chunkstore_standin/block_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/mutex.h"

namespace zelbo::tolm::tools::chunkstore {

BlockCache::BlockCache(uint64_t capacity) {
  // Rounds down: a capacity of 200000 gives 3 slots, or 196608 bytes. With 0 slots no error is set
  // and Read passes requests straight through.
  const uint64_t slots = capacity / kBlock;
  if (slots == 0) return;
  // Slots are numbered in 32 bits, and kNone must stay free to mean no slot.
  if (slots >= kNone) {
    error_ = "cache_bytes: " + std::to_string(capacity) + " is more than this cache can index";
    return;
  }
  // Reserved, not committed: pages come as blocks are filled.
  void* m = ::mmap(nullptr, slots * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) {
    error_ = "cache_bytes: cannot reserve " + std::to_string(slots * kBlock) + " bytes: " + std::strerror(errno);
    return;
  }
  base_ = static_cast<char*>(m);
  slots_.resize(slots);
  slot_count_ = slots;
  free_.reserve(slots);
  for (uint64_t s = slots; s > 0; --s) free_.push_back(static_cast<uint32_t>(s - 1));
}

BlockCache::~BlockCache() {
  if (base_ != nullptr) ::munmap(base_, slots_.size() * kBlock);
}

bool BlockCache::ok(std::string* error) const {
  *error = error_;
  return error_.empty();
}

uint64_t BlockCache::resident() const {
  common::MutexLock l(mu_);
  return resident_;
}

// Changes only the list. The caller sees to index_ and resident_.
void BlockCache::UnlinkLocked(uint32_t s) {
  Slot& slot = slots_[s];
  (slot.prev == kNone ? head_ : slots_[slot.prev].next) = slot.next;
  (slot.next == kNone ? tail_ : slots_[slot.next].prev) = slot.prev;
  slot.prev = slot.next = kNone;
}

void BlockCache::PushFrontLocked(uint32_t s) {
  Slot& slot = slots_[s];
  slot.prev = kNone;
  slot.next = head_;
  if (head_ != kNone) slots_[head_].prev = s;
  head_ = s;
  if (tail_ == kNone) tail_ = s;
}

// An evicted slot leaves the list, index_ and resident_ together, so no other reader can find it
// while it is refilled.
uint32_t BlockCache::TakeLocked() {
  if (!free_.empty()) {
    const uint32_t s = free_.back();
    free_.pop_back();
    return s;
  }
  const uint32_t s = tail_;
  if (s == kNone) return kNone;
  UnlinkLocked(s);
  index_.erase(slots_[s].key);
  resident_ -= slots_[s].valid;
  slots_[s].valid = 0;
  return s;
}

// The slot must already be out of the list and index_. MADV_DONTNEED drops the pages but keeps the
// address range reserved.
void BlockCache::FreeLocked(uint32_t s) {
  ::madvise(Memory(s), kBlock, MADV_DONTNEED);
  slots_[s].valid = 0;
  free_.push_back(s);
}

bool BlockCache::Read(uint64_t file, int64_t pos, size_t n, char* out, int64_t limit, const ReadFn& read) {
  if (slot_count_ == 0) return read(pos, n, out);
  size_t done = 0;
  while (done < n) {
    // Each pass handles the part of the request within one block. For pos 100000 and n 50000, the
    // first takes 31072 bytes from offset 34464 of block 1, the second 18928 from the start of
    // block 2.
    const int64_t at = pos + static_cast<int64_t>(done);
    const Key key{file, at / static_cast<int64_t>(kBlock)};
    const int64_t start = key.block * static_cast<int64_t>(kBlock);
    const auto inside = static_cast<size_t>(at - start);
    const size_t take = std::min(n - done, kBlock - inside);
    if (at + static_cast<int64_t>(take) > limit) {
      if (!read(at, take, out + done)) return false;
      done += take;
      continue;
    }
    uint32_t s = kNone;
    {
      common::MutexLock l(mu_);
      // A block kept when limit was lower may be too short for this request; it then counts as a
      // miss and is read again.
      if (auto it = index_.find(key); it != index_.end() && slots_[it->second].valid >= inside + take) {
        std::memcpy(out + done, Memory(it->second) + inside, take);
        UnlinkLocked(it->second);
        PushFrontLocked(it->second);
        done += take;
        continue;
      }
      s = TakeLocked();
    }
    if (s == kNone) {
      // Every slot is being filled by other readers.
      if (!read(at, take, out + done)) return false;
      done += take;
      continue;
    }
    // Filled outside the lock: a disk read holds up no other vdisk's reads.
    const auto valid = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBlock), limit - start));
    // No lock is needed for the slot's memory here, as only this reader holds s. The copy to out
    // must come before the lock is taken and s becomes visible to eviction.
    const bool got = read(start, valid, Memory(s));
    if (got) std::memcpy(out + done, Memory(s) + inside, take);
    common::MutexLock l(mu_);
    if (!got) {
      FreeLocked(s);
      return false;
    }
    auto [it, fresh] = index_.try_emplace(key, s);
    if (!fresh && slots_[it->second].valid >= valid) {
      // Another reader kept as much of the block meanwhile.
      FreeLocked(s);
    } else {
      if (!fresh) {
        // Kept short before the stable end moved on: this copy replaces it.
        const uint32_t old = it->second;
        UnlinkLocked(old);
        resident_ -= slots_[old].valid;
        FreeLocked(old);
        it->second = s;
      }
      slots_[s].key = key;
      slots_[s].valid = static_cast<uint32_t>(valid);
      resident_ += valid;
      PushFrontLocked(s);
    }
    done += take;
  }
  return true;
}

void BlockCache::Drop(uint64_t file, int64_t from, int64_t to) {
  if (slot_count_ == 0 || to <= from) return;
  common::MutexLock l(mu_);
  if (index_.empty()) return;
  // to is exclusive, hence to - 1: dropping [65536, 131072) touches block 1 alone. A block that
  // overlaps only partly is dropped whole.
  for (int64_t b = from / static_cast<int64_t>(kBlock); b <= (to - 1) / static_cast<int64_t>(kBlock); ++b) {
    auto it = index_.find(Key{file, b});
    if (it == index_.end()) continue;
    const uint32_t s = it->second;
    index_.erase(it);
    UnlinkLocked(s);
    resident_ -= slots_[s].valid;
    FreeLocked(s);
  }
}

void BlockCache::DropFile(uint64_t file) {
  if (slot_count_ == 0) return;
  common::MutexLock l(mu_);
  // The keys are gathered first, so index_ is not changed while it is walked. The walk covers the
  // blocks of all files.
  std::vector<Key> keys;
  for (const auto& [key, slot] : index_) {
    if (key.file == file) keys.push_back(key);
  }
  for (const Key& key : keys) {
    auto it = index_.find(key);
    const uint32_t s = it->second;
    index_.erase(it);
    UnlinkLocked(s);
    resident_ -= slots_[s].valid;
    FreeLocked(s);
  }
}

}  // namespace zelbo::tolm::tools::chunkstore
