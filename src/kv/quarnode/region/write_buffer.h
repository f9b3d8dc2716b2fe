// Orders a region's pending writes and discards:
// - an op whose whole-block range overlaps an older op not yet handed out
//   waits until that op is handed out or removed;
// - an unaligned write starts only when no older overlapping op is pending
//   or still being written, so the padding it reads is current;
// - an aligned write or a discard that overlaps no pending op goes out at
//   once, even over an op still being written (the log keeps their order).
// Every call runs on the region's I/O worker; no locks.
#pragma once

#include <deque>
#include <memory>

#include "kv/quarnode/region/block.h"
#include "kv/quarnode/region/write_op.h"

namespace zelbo::tolm::kv::qn::aligned {

class WriteBuffer {
 public:
  WriteBuffer() = default;
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;
  ~WriteBuffer();

  // Makes the op of io with the next WriteSN of this thread. Null: it waits
  // in the buffer. Otherwise the op, kOpReady (write it now) or
  // kOpTryPadding (read its padding blocks and call PadOp). A returned op
  // stays valid until DeleteOp destroys it.
  WriteOp* NewOp(WriteIO* io);
  // Hands read padding blocks to the pending kOpTryPadding op wsn, filling
  // the rest with zeros when fill is true. True when the op is now ready
  // (*out = the op, issued); false otherwise (*out = null), the op unchanged
  // apart from the blocks it took. A waiting op is never issued here.
  bool PadOp(WriteSN wsn, const DataSet& blocks, bool fill, WriteOp** out);
  // Destroys the op wsn, issued or pending; an unknown wsn changes nothing.
  void DeleteOp(WriteSN wsn);
  // Releases the oldest waiting op when nothing older blocks it: returns it
  // kOpReady (issued) or kOpTryPadding (still pending), or null.
  WriteOp* CheckNext();

  size_t pending_size() const { return pending_ops_.size(); }
  size_t issued_size() const { return issued_ops_.size(); }

 private:
  using OpQueue = std::deque<std::unique_ptr<WriteOp>>;

  // Oldest first: kOpWaiting and kOpTryPadding ops.
  OpQueue pending_ops_;
  // In the order they became ready; all kOpReady.
  OpQueue issued_ops_;
};

}  // namespace zelbo::tolm::kv::qn::aligned
