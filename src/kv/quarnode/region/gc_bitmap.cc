/*
 * Keeps one bit per cluster of blocks, set while the cluster is live, and estimates how many
 * blocks overwrites and discards have turned into garbage. Set and Unset change the bits and count
 * IO, but only Set adds garbage. GetGarbage reports the total once both it and the IO since the
 * last report reach the threshold, and the reset methods restart the counts.
 */
#include "kv/quarnode/region/gc_bitmap.h"

#include <algorithm>
#include <bit>

#include "kv/quarnode/conf.h"
#include "kv/quarnode/log_limits.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

int64_t CheckThreshold() { return static_cast<int64_t>(LiveSettings::Get().qn_gc_check_threshold); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// A cluster size of 0 becomes 1 because Set and Unset divide by it.
GcBitmap::GcBitmap(uint32_t cap_size, uint32_t cluster_size)
    : cap_size_(cap_size), cluster_size_(cluster_size == 0 ? 1 : cluster_size) {
  if (cap_size_ == 0) {
    TLOG_ERROR(gc_logger, "gc bitmap of a region of 0 blocks: nothing is counted.");
  } else if (cap_size_ % cluster_size_ != 0) {
    TLOG_ERROR(gc_logger, "region of {} blocks is no multiple of the gc bitmap cluster of {} blocks: one block a bit.",
               cap_size_, cluster_size_);
    cluster_size_ = 1;
  }
}

void GcBitmap::Grow(uint64_t bits) {
  if (bits <= bits_) return;
  words_.resize((bits + 63) / 64, 0);
  bits_ = bits;
}

void GcBitmap::Set(uint32_t lba, uint32_t count, bool discard) {
  const uint64_t end = static_cast<uint64_t>(lba) + count;
  if (end > cap_size_) {
    TLOG_LIMIT(gc_logger, error, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "range past the region ignored: lba={}, count={}, cap_size={}", lba, count, cap_size_);
    return;
  }
  const uint64_t first = lba / cluster_size_;
  // Rounds up, so a partly covered cluster is included: with clusters of 4, LBA 6 and count 5 give
  // first 1 and reach 3.
  const uint64_t reach = (end + cluster_size_ - 1) / cluster_size_;
  Grow(reach);
  if (count > 0) {
    // Clusters of the range that were live before. Taken block by block, a
    // write counts every block of a live cluster and all but the first block
    // of a clear one; a discard counts one block for each live cluster.
    uint64_t live = 0;
    for (uint64_t c = first; c < reach;) {
      const uint64_t w = c / 64;
      const unsigned lo = static_cast<unsigned>(c % 64);
      const uint64_t stop = std::min(reach, (w + 1) * 64);
      const uint64_t n = stop - c;
      // A full word is handled apart because shifting a 64-bit value by 64 is undefined.
      const uint64_t mask = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << lo;
      live += static_cast<uint64_t>(std::popcount(words_[w] & mask));
      if (discard) {
        words_[w] &= ~mask;
      } else {
        words_[w] |= mask;
      }
      c = stop;
    }
    // For that range with cluster 1 live and cluster 2 clear, a write counts 5 - 2 + 1 = 4: blocks
    // 6 and 7, then 9 and 10. A discard counts 1.
    const uint64_t garbage = discard ? live : count - (reach - first) + live;
    if (garbage > 0) garbage_count_.fetch_add(static_cast<int64_t>(garbage), std::memory_order_relaxed);
  }
  AddIOCount(count);
}

void GcBitmap::Unset(uint32_t lba) {
  const uint64_t c = lba / cluster_size_;
  if (c < bits_) words_[c / 64] &= ~(uint64_t{1} << (c % 64));
  AddIOCount(1);
}

void GcBitmap::AddIOCount(uint64_t count) {
  if (count != 0) io_count_.fetch_add(static_cast<int64_t>(count), std::memory_order_relaxed);
}

int64_t GcBitmap::GetGarbage() {
  const int64_t th = CheckThreshold();
  const int64_t io = io_count_.load(std::memory_order_relaxed);
  if (io - last_io_count_ < th) return 0;
  const int64_t garbage = garbage_count_.load(std::memory_order_relaxed);
  if (garbage < th) return 0;
  // Moves only when garbage is reported, so IO seen by an unsuccessful call still counts towards
  // the next.
  last_io_count_ = io;
  return garbage;
}

int64_t GcBitmap::ResetGarbageCount() {
  // Must come before the exchange clears the garbage: IO 500 with garbage 200 leaves 300 and
  // returns 200.
  io_count_.fetch_sub(garbage_count_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  last_io_count_ = io_count_.load(std::memory_order_relaxed);
  return garbage_count_.exchange(0, std::memory_order_relaxed);
}

int64_t GcBitmap::ResetIoCount() {
  // Goes back with the IO count, or the difference in GetGarbage would start out negative.
  last_io_count_ = 0;
  return io_count_.exchange(0, std::memory_order_relaxed);
}

void GcBitmap::SetBitmapFromIndex(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && IsSpace(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && (text[end] == '0' || text[end] == '1')) ++end;
  // The last digit stands for cluster 0; parsed bits beyond the words held
  // are dropped, those above bits_ in the last word stay hidden there.
  const uint64_t n = end - begin;
  uint64_t from_gc = 0;
  for (uint64_t k = 0; k < n; ++k) {
    if (text[begin + k] != '1') continue;
    ++from_gc;
    // In "0110" the ones at k = 1 and 2 set bits 2 and 1; bits already set stay set.
    const uint64_t bit = n - 1 - k;
    if (bit / 64 < words_.size()) words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  init_.exchange(true, std::memory_order_acq_rel);
  TLOG_INFO(gc_logger, "bitmap construct from index.,count_from_gc={},count_total={}", from_gc, CountAllWords());
}

uint64_t GcBitmap::CountAllWords() const {
  uint64_t total = 0;
  for (uint64_t w : words_) total += static_cast<uint64_t>(std::popcount(w));
  return total;
}

}  // namespace zelbo::tolm::kv::qn::gc
