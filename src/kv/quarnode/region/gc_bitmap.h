// The garbage bitmap of one region: one bit per cluster of 4096-byte blocks,
// set while the cluster holds live data. Writes and discards pass through it
// and count the blocks they turn into garbage, plus the IO blocks that pace
// the garbage reports. The GC server's view of the live clusters is merged in
// after a bitmap-level job.
//
// Everything runs on the region's I/O worker; the IO count, the garbage count
// and the initialised flag are also read elsewhere (console, GC start), hence
// atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zelbo::tolm::kv::qn::gc {

class GcBitmap {
 public:
  // `cap_size` blocks, `cluster_size` blocks per bit. A cluster of 0 is one
  // block; a region size that is no multiple of the cluster is logged and
  // falls back to a cluster of one block. A region of 0 blocks is logged;
  // every range then lies past it.
  GcBitmap(uint32_t cap_size, uint32_t cluster_size);
  GcBitmap(const GcBitmap&) = delete;
  GcBitmap& operator=(const GcBitmap&) = delete;

  // Blocks [lba, lba + count) written (or discarded): the bit set grows to
  // cover the range; a block on a live cluster counts as garbage, otherwise it
  // marks the cluster live; a discard clears each live cluster and counts one
  // block for it. `count` is added to the IO count. A range past the region
  // is logged and ignored.
  void Set(uint32_t lba, uint32_t count, bool discard);
  void Set(uint32_t lba) { Set(lba, 1, false); }
  // Clears the cluster of `lba` when the bit set covers it; counts one IO
  // block, no garbage.
  void Unset(uint32_t lba);
  void AddIOCount(uint64_t count);

  // The garbage count once at least qn_gc_check_threshold IO blocks passed
  // since the last report and as much garbage gathered; 0 otherwise.
  // Consumes the report: one call per decision.
  int64_t GetGarbage();
  // Takes the garbage out of the IO count, moves the report mark there and
  // clears the garbage; returns the garbage cleared.
  int64_t ResetGarbageCount();
  // Clears the IO count and the report mark; returns the IO count cleared.
  int64_t ResetIoCount();

  // Merges the GC server's text ("0"/"1", the last digit for cluster 0,
  // leading white space skipped, read up to the first other character) into
  // the words the bit set holds now, and marks the bitmap initialised.
  void SetBitmapFromIndex(const std::string& text);
  // The bit set is complete as it stands (a region that never held data):
  // marks the bitmap initialised.
  void MarkInit() { init_.store(true, std::memory_order_release); }

  int64_t io_count() const { return io_count_.load(std::memory_order_relaxed); }
  int64_t garbage_count() const { return garbage_count_.load(std::memory_order_relaxed); }
  bool is_init() const { return init_.load(std::memory_order_acquire); }
  uint32_t cluster_size() const { return cluster_size_; }
  int64_t last_io_count() const { return last_io_count_; }
  // Clusters the bit set covers, and whether cluster `i` (below that) is live.
  uint64_t size() const { return bits_; }
  bool Test(uint64_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  // Live bits in every word held, those above size() included.
  uint64_t CountAllWords() const;

 private:
  // Grows the bit set to `bits` clusters when it covers fewer.
  void Grow(uint64_t bits);

  uint32_t cap_size_;
  uint32_t cluster_size_;
  // Bit i of words_[i / 64] for cluster i. The merge may leave bits above
  // bits_ in the last word; they show once the set grows over them.
  std::vector<uint64_t> words_;
  uint64_t bits_ = 0;
  std::atomic<int64_t> io_count_{0};
  std::atomic<int64_t> garbage_count_{0};
  std::atomic<bool> init_{false};
  int64_t last_io_count_ = 0;
};

}  // namespace zelbo::tolm::kv::qn::gc
