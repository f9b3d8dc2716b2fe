/*
 * Chooses the op class for a request and supplies the behaviour of a plain aligned write. The
 * accessors read straight through to the request's slice, so the op holds no copy of its range.
 * Here the raw and the aligned bytes are the same, and padding is a no-op. The overlap test goes
 * through the virtual aligned bounds and so serves the derived ops too.
 */
#include "kv/quarnode/region/write_op.h"

#include "common/block_size.h"
#include "kv/quarnode/region/discard_op.h"
#include "kv/quarnode/region/unaligned_write_op.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::aligned {

std::unique_ptr<WriteOp> WriteOp::New(WriteIO* _io, WriteSN wsn) {
  TOLM_ASSERT(_io);
  switch (_io->type_) {
    case kTypeWrite:
    case kTypeCloneWrite: {
      const RegionOffset begin = _io->slice_.offset();
      const RegionOffset end = _io->slice_.offset_end();
      if (begin == TOLM_ALIGN_DOWN(begin, TOLM_BLOCK_SIZE) && end == TOLM_ALIGN_UP(end, TOLM_BLOCK_SIZE)) {
        // Plain new, because make_unique cannot reach the protected constructor.
        return std::unique_ptr<WriteOp>(new WriteOp(_io, wsn));
      }
      return std::make_unique<UnalignedWriteOp>(_io, wsn);
    }
    case kTypeDiscard:
      return std::make_unique<DiscardOp>(_io, wsn);
    default:
      assertion::AssertFailedAt("unexpected io type.", __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__);
      return nullptr;
  }
}

WriteOp::~WriteOp() = default;

RegionOffset WriteOp::offset() const {
  TOLM_ASSERT(io_);
  return io_->slice_.offset();
}

RegionOffset WriteOp::offset_end() const {
  TOLM_ASSERT(io_);
  return io_->slice_.offset_end();
}

const common::IOSlice& WriteOp::data() const {
  TOLM_ASSERT(io_);
  return io_->slice_.data();
}

const common::IOSlice& WriteOp::aligned_data() const {
  TOLM_ASSERT(io_);
  return io_->slice_.data();
}

bool WriteOp::contains_sub(RegionOffset offset, uint32_t length) const {
  TOLM_ASSERT(io_);
  const RegionOffset end = offset + static_cast<RegionOffset>(length);
  if (end < offset) return false;
  if (offset < io_->slice_.offset()) return false;
  return end <= io_->slice_.offset_end();
}

bool WriteOp::sub_data(RegionOffset offset, uint32_t length, common::OffsetSlice* _slice) const {
  TOLM_ASSERT(_slice);
  // Cleared before the range check, so a refused range leaves no stale bytes; the slice's offset
  // then stays as it was.
  _slice->data().clear();
  TOLM_ASSERT(io_);
  if (contains_sub(offset, length)) {
    // The position is relative to the op's start: offset 5000 in an op at 4096 reads from byte
    // 904.
    io_->slice_.data().append_to(&_slice->data(), length, static_cast<uint64_t>(offset - this->offset()));
    _slice->set_offset(offset);
  }
  return _slice->data().size() == length;
}

bool WriteOp::get_pad_lba(LBASet* _pad_lbas) const {
  if (_pad_lbas != nullptr) _pad_lbas->clear();
  return false;
}

bool WriteOp::set_padding(const DataSet& /*data*/) { return false; }

bool WriteOp::overlapped_aligned(const WriteOp& other) const {
  const RegionOffset a = aligned_offset();
  const RegionOffset b = other.aligned_offset();
  // Ends are exclusive, so [0, 4096) and [4096, 8192) do not overlap.
  if (a >= b && a < other.aligned_end()) return true;
  return b >= a && b < aligned_end();
}

}  // namespace zelbo::tolm::kv::qn::aligned
