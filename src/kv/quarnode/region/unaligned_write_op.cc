#include "kv/quarnode/region/unaligned_write_op.h"

#include "common/block_size.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::aligned {

UnalignedWriteOp::UnalignedWriteOp(WriteIO* io, WriteSN wsn)
    : WriteOp(io, wsn),
      aligned_slice_(TOLM_ALIGN_DOWN(io->slice_.offset(), TOLM_BLOCK_SIZE), common::IOSlice()),
      aligned_end_(TOLM_ALIGN_UP(io->slice_.offset_end(), TOLM_BLOCK_SIZE)),
      pad_buf_(std::make_unique<PadBuf>()) {
  const RegionOffset begin = aligned_offset();
  TOLM_CHECK_LT(begin, aligned_end_);
  if (offset() > begin) {
    pad_buf_->pad_lbas.insert(static_cast<uint32_t>(begin / TOLM_BLOCK_SIZE));
  } else {
    TOLM_CHECK_EQ(offset(), begin);
  }
  if (offset_end() < aligned_end_) {
    pad_buf_->pad_lbas.insert(static_cast<uint32_t>(aligned_end_ / TOLM_BLOCK_SIZE - 1));
  } else {
    TOLM_CHECK_EQ(offset_end(), aligned_end_);
  }
  pad_buf_->pad_data.overwrite(common::OffsetSlice(offset(), data()));
}

UnalignedWriteOp::~UnalignedWriteOp() = default;

bool UnalignedWriteOp::get_pad_lba(LBASet* _pad_lbas) const {
  TOLM_ASSERT(_pad_lbas);
  if (!pad_buf_ || pad_buf_->pad_lbas.empty()) return false;
  *_pad_lbas = pad_buf_->pad_lbas;
  return true;
}

bool UnalignedWriteOp::set_padding(const DataSet& data) {
  if (!pad_buf_) return false;
  if (!pad_buf_->set_padding(data)) return false;
  complete();
  return true;
}

bool UnalignedWriteOp::fill_blanks() {
  if (!pad_buf_) return false;
  pad_buf_->fill_blanks();
  complete();
  return true;
}

void UnalignedWriteOp::complete() {
  // A block shorter than 4096 bytes leaves a hole.
  TOLM_ASSERT(pad_buf_->pad_data.complete_slice(aligned_offset(), aligned_end_, &aligned_slice_));
  pad_buf_.reset();
}

bool UnalignedWriteOp::contains_padded_sub(RegionOffset offset, uint32_t length) const {
  return offset >= aligned_offset() && offset + static_cast<RegionOffset>(length) <= aligned_end_ && is_padded();
}

bool UnalignedWriteOp::contains_sub(RegionOffset offset, uint32_t length) const {
  return WriteOp::contains_sub(offset, length) || contains_padded_sub(offset, length);
}

bool UnalignedWriteOp::sub_data(RegionOffset offset, uint32_t length, common::OffsetSlice* _slice) const {
  TOLM_ASSERT(_slice);
  _slice->data().clear();
  if (WriteOp::contains_sub(offset, length)) return WriteOp::sub_data(offset, length, _slice);
  if (contains_padded_sub(offset, length)) {
    aligned_slice_.data().append_to(&_slice->data(), length, static_cast<uint64_t>(offset - aligned_offset()));
    _slice->set_offset(offset);
  }
  return _slice->data().size() == length;
}

}  // namespace zelbo::tolm::kv::qn::aligned
