#include "kv/quarnode/region/write_buffer.h"

#include <algorithm>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::aligned {
namespace {

// Shared by every region whose ops this thread makes: a region's ops are made
// on its I/O worker only, so its WriteSNs are unique and increasing.
thread_local WriteSN tls_lamport_timestamp = 0;

bool AnyOverlaps(const std::deque<std::unique_ptr<WriteOp>>& ops, const WriteOp& op) {
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    const WriteOp* p = it->get();
    TOLM_ASSERT(p);
    if (p->overlapped_aligned(op)) return true;
  }
  return false;
}

}  // namespace

WriteBuffer::~WriteBuffer() = default;

WriteOp* WriteBuffer::NewOp(WriteIO* _io) {
  TOLM_ASSERT(_io);
  const WriteSN wsn = std::max<WriteSN>(tls_lamport_timestamp, 0) + 1;
  tls_lamport_timestamp = wsn;
  std::unique_ptr<WriteOp> op = WriteOp::New(_io, wsn);
  WriteOp* raw = op.get();
  if (AnyOverlaps(pending_ops_, *op)) {
    op->state_ = kOpWaiting;
    pending_ops_.push_back(std::move(op));
    return nullptr;
  }
  if (op->is_aligned()) {
    op->state_ = kOpReady;
    issued_ops_.push_back(std::move(op));
    return raw;
  }
  if (AnyOverlaps(issued_ops_, *op)) {
    op->state_ = kOpWaiting;
    pending_ops_.push_back(std::move(op));
    return nullptr;
  }
  op->state_ = kOpTryPadding;
  pending_ops_.push_back(std::move(op));
  return raw;
}

WriteOp* WriteBuffer::CheckNext() {
  auto x = pending_ops_.begin();
  for (; x != pending_ops_.end(); ++x) {
    const WriteOp* p = x->get();
    TOLM_ASSERT(p);
    if (p->state() == kOpWaiting) break;
  }
  if (x == pending_ops_.end()) return nullptr;
  WriteOp* op = x->get();
  // Only kOpTryPadding ops stand before the oldest waiting one.
  for (auto it = pending_ops_.begin(); it != x; ++it) {
    if ((*it)->overlapped_aligned(*op)) return nullptr;
  }
  if (AnyOverlaps(issued_ops_, *op)) return nullptr;
  if (op->is_padded()) {
    op->state_ = kOpReady;
    issued_ops_.push_back(std::move(*x));
    pending_ops_.erase(x);
  } else {
    op->state_ = kOpTryPadding;
  }
  return op;
}

bool WriteBuffer::PadOp(WriteSN _wsn, const DataSet& blocks, bool fill, WriteOp** _write_op) {
  TOLM_CHECK_GT(_wsn, 0);
  TOLM_ASSERT(_write_op);
  *_write_op = nullptr;
  auto it = pending_ops_.begin();
  WriteOp* op = nullptr;
  for (; it != pending_ops_.end(); ++it) {
    op = it->get();
    TOLM_ASSERT(op);
    if (op->wsn() == _wsn) break;
  }
  if (it == pending_ops_.end()) return false;
  // A waiting op still has an older overlapping op ahead of it: its padding
  // would not be current, and issuing it would pass its blockers.
  if (op->state() != kOpTryPadding) return false;
  if (!op->set_padding(blocks)) {
    if (!fill) return false;
    op->fill_blanks();
  }
  TOLM_ASSERT(op->is_padded());
  op->state_ = kOpReady;
  *_write_op = op;
  issued_ops_.push_back(std::move(*it));
  pending_ops_.erase(it);
  return true;
}

void WriteBuffer::DeleteOp(WriteSN _wsn) {
  TOLM_CHECK_GT(_wsn, 0);
  for (OpQueue* ops : {&issued_ops_, &pending_ops_}) {
    for (auto it = ops->begin(); it != ops->end(); ++it) {
      if (*it && (*it)->wsn() == _wsn) {
        ops->erase(it);
        return;
      }
    }
  }
}

}  // namespace zelbo::tolm::kv::qn::aligned
