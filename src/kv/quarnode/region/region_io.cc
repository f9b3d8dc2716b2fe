/*
 * Ends requests by deleting them, and derives byte counts and block spans for writes and discards.
 * The write methods change no field of the request. They compare what was asked for with what was
 * stored or supplied, and stop the process when the two disagree.
 */
#include "kv/quarnode/region/region_io.h"

#include "common/block_size.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

AbstractRegionIO::~AbstractRegionIO() = default;

void AbstractRegionIO::Commit(int /*code*/) { delete this; }

WriteIO::~WriteIO() = default;

void WriteIO::check_value() const {
  TOLM_CHECK_EQ(offset_, slice_.offset());
  TOLM_CHECK_EQ(length_, static_cast<int64_t>(slice_.data().size()));
}

uint32_t WriteIO::written_bytes() const {
  if (type_ == kTypeDiscard) return written_.length;
  if (written_.length == 0) return 0;
  if (static_cast<int64_t>(written_.length) == length_) return written_.length;
  // Widened to whole blocks: the written range must be the request's blocks.
  TOLM_CHECK_GT(static_cast<int64_t>(written_.length), length_);
  // Cast before multiplying: LBA 1048576 times 4096 is 2^32, which a 32-bit product would wrap to
  // 0.
  const int64_t written_offset = static_cast<int64_t>(written_.lba) * TOLM_BLOCK_SIZE;
  TOLM_ASSERT(TOLM_ALIGN_DOWN(offset_, TOLM_BLOCK_SIZE) == written_offset);
  TOLM_ASSERT(TOLM_ALIGN_UP(int64_t(offset_ + length_), TOLM_BLOCK_SIZE) == written_offset + written_.length);
  return static_cast<uint32_t>(length_);
}

uint32_t WriteIO::padding_lba_range(uint32_t* first_lba) const {
  *first_lba = 0;
  TOLM_ASSERT(unaligned_);
  const auto& need = unaligned_->need_paddings_;
  if (need.empty()) return 0;
  *first_lba = *need.begin();
  return *need.rbegin() - *need.begin() + 1;
}

ReadIO::~ReadIO() = default;

int64_t GetDiscardAlignedOffset(int64_t offset) { return TOLM_ALIGN_UP(offset, TOLM_BLOCK_SIZE); }

// 100 bytes at offset 10 end at 110, which rounds down to 0 while the start rounds up to 4096: no
// whole block.
int64_t GetDiscardAlignedEnd(int64_t offset, uint64_t length) {
  return TOLM_ALIGN_DOWN(static_cast<int64_t>(offset + length), TOLM_BLOCK_SIZE);
}

}  // namespace zelbo::tolm::kv::qn
