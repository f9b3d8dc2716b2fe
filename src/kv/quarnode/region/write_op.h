// Write operations: a pending write, clone write or discard of a region, as
// the write buffer holds it. An op knows the block-aligned range it covers
// and, for a write that covers blocks only partly, which blocks must be read
// to pad it to whole blocks. Ops live on the region's I/O worker only.
#pragma once

#include <absl/container/btree_set.h>

#include <cstdint>
#include <memory>

#include "common/buffer/ioslice.h"
#include "common/buffer/offsetslicelist.h"
#include "common/recycled.h"
#include "kv/quarnode/region/block.h"
#include "kv/quarnode/region/region_io.h"

namespace zelbo::tolm::kv::qn::aligned {

// Byte offset inside a region.
using RegionOffset = int64_t;
// Sequence number of a pending op: positive, increasing per I/O worker.
using WriteSN = int64_t;

// An op's standing in the write buffer; only the buffer changes it.
enum OpState : int32_t {
  kOpWaiting = 0,     // waits behind an older overlapping op
  kOpTryPadding = 1,  // an unaligned write that must read its padding first
  kOpReady = 2,       // may be written
};

class WriteBuffer;

// The op of a block-aligned write or clone write, and the base of the others.
// The op points at its request and never frees it: the request outlives it.
// A plain op's storage is reused by the thread's next ones.
class WriteOp : public common::Recycled<WriteOp> {
 public:
  using LBASet = absl::btree_set<uint32_t>;

  // The op for a write or clone write (plain when both ends are block
  // boundaries, unaligned otherwise) or a discard. Stops the process for any
  // other kind of request.
  static std::unique_ptr<WriteOp> New(WriteIO* _io, WriteSN wsn);

  WriteOp(const WriteOp&) = delete;
  WriteOp& operator=(const WriteOp&) = delete;
  virtual ~WriteOp();

  // The request's own bytes: [offset, offset_end) and their data.
  virtual RegionOffset offset() const;
  virtual RegionOffset offset_end() const;
  virtual const common::IOSlice& data() const;
  // Whether the request's own range is made of whole blocks.
  virtual bool is_aligned() const { return true; }
  // The whole-block range the op stores (or discards) and its bytes.
  virtual RegionOffset aligned_offset() const { return offset(); }
  virtual RegionOffset aligned_end() const { return offset_end(); }
  virtual const common::IOSlice& aligned_data() const;
  // Whether [offset, offset + length) lies wholly inside the op's bytes.
  virtual bool contains_sub(RegionOffset offset, uint32_t length) const;
  // Shares those bytes into *_slice when contains_sub holds; true when
  // *_slice then holds exactly length bytes.
  virtual bool sub_data(RegionOffset offset, uint32_t length, common::OffsetSlice* _slice) const;
  // Whether aligned_data covers the whole aligned range.
  virtual bool is_padded() const { return true; }
  // The blocks still to read for padding; false (and *_pad_lbas emptied)
  // when there is nothing to pad.
  virtual bool get_pad_lba(LBASet* _pad_lbas) const;
  // Hands read blocks to the op; true when it is padded by them.
  virtual bool set_padding(const DataSet& data);
  // Pads whatever no block was handed for with zeros; true when that
  // padded the op.
  virtual bool fill_blanks() { return false; }
  virtual bool is_expired(WriteSN /*wsn*/) const { return false; }

  // Whether the aligned ranges of the two ops share a byte.
  bool overlapped_aligned(const WriteOp& other) const;

  WriteSN wsn() const { return wsn_; }
  int32_t state() const { return state_; }
  WriteIO* io() const { return io_; }

 protected:
  WriteOp(WriteIO* io, WriteSN wsn) : wsn_(wsn), io_(io) {}

 private:
  friend class WriteBuffer;

  WriteSN wsn_;
  int32_t state_ = kOpWaiting;
  WriteIO* io_;
};

}  // namespace zelbo::tolm::kv::qn::aligned
