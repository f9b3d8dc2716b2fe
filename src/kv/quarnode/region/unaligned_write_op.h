// The op of a write whose offset or end falls inside a block. It widens the
// write to whole blocks; the bytes around the write come from the current
// contents of its head and tail blocks (or zeros where the write allows it),
// joined with the write's own bytes without copying.
#pragma once

#include <memory>

#include "kv/quarnode/region/pad_buf.h"
#include "kv/quarnode/region/write_op.h"

namespace zelbo::tolm::kv::qn::aligned {

class UnalignedWriteOp : public WriteOp {
 public:
  UnalignedWriteOp(WriteIO* io, WriteSN wsn);
  ~UnalignedWriteOp() override;

  bool is_aligned() const override { return false; }
  RegionOffset aligned_offset() const override { return aligned_slice_.offset(); }
  RegionOffset aligned_end() const override { return aligned_end_; }
  const common::IOSlice& aligned_data() const override { return aligned_slice_.data(); }
  // The write's own range, or once padded any range inside the whole blocks.
  bool contains_sub(RegionOffset offset, uint32_t length) const override;
  bool sub_data(RegionOffset offset, uint32_t length, common::OffsetSlice* _slice) const override;
  bool is_padded() const override { return !aligned_slice_.data().empty(); }
  bool get_pad_lba(LBASet* _pad_lbas) const override;
  bool set_padding(const DataSet& data) override;
  bool fill_blanks() override;

  // Padded, and the range lies inside the whole blocks.
  bool contains_padded_sub(RegionOffset offset, uint32_t length) const;

 private:
  // Joins the gathered pieces into the aligned data and drops the PadBuf.
  void complete();

  // Offset: the whole-block start; data: empty until padded.
  common::OffsetSlice aligned_slice_;
  RegionOffset aligned_end_;
  // Present until padded.
  std::unique_ptr<PadBuf> pad_buf_;
};

}  // namespace zelbo::tolm::kv::qn::aligned
