/*
 * Turns received transport buffers into slices without copying, and slices into entries the
 * transport can send. On receipt, the slice's blocks share one MemRef, whose count of live blocks
 * decides when the buffers go back through ReturnMem. On sending, Prepare checks the size, merges
 * neighbouring pieces and copies the data only if there are too many pieces or some lie in memory
 * the transport cannot send from. The byte and message counters are per thread and unlocked, which
 * is why the last release must happen on the receiving thread.
 */
#include "network/utils/conversion.h"

#include <cstring>
#include <new>

#include "common/buffer/ioslice_stream.h"
#include "common/error.h"
#include "common/sysutils.h"
#include "network/interface.h"
#include "network/network.h"
#include "network/transport/buf.h"
#include "network/transport/transport.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

namespace memref {

thread_local BufStat MemRef::tls_stat;

MemRef* MemRef::New(const iovec* data, int data_iov_num, const iovec* header_iov) {
  return new MemRef(data, data_iov_num, header_iov);
}

MemRef::MemRef(const iovec* data, int data_iov_num, const iovec* header_iov) {
  std::memset(bufs, 0, sizeof(bufs));
  alloc_tid = common::sysutils::GetTid();
  TOLM_ASSERT(header_iov != nullptr);
  if (header_iov == nullptr) return;
  buf_num = 1;
  bufs[0] = *header_iov;
  total_len = header_iov->iov_len;
  if (data != nullptr) {
    // Entry 0 is the header, so at most 15 data entries fit: 15 give a buf_num of 16. A negative
    // count becomes a huge unsigned number and fails the assertion as well.
    TOLM_ASSERT(static_cast<uint32_t>(data_iov_num) < sizeof(bufs) / sizeof(bufs[0]));
    const int n = data_iov_num > 0 && data_iov_num < kMaxBufs ? data_iov_num : 0;
    for (int i = 0; i < n; ++i) {
      bufs[1 + i] = data[i];
      total_len += data[i].iov_len;
    }
    buf_num = n + 1;
  }
  tls_stat.received_count += 1;
  tls_stat.received_bytes += total_len;
}

void MemRef::DecRef() {
  // fetch_sub gives the value before the drop, so 1 marks the last block. Earlier drops touch only
  // the atomic and may come from other threads.
  if (piece_refs.fetch_sub(1) != 1) return;
  const int tid = common::sysutils::GetTid();
  // The last drop changes tls_stat, which must be the same thread's counters that the constructor
  // raised.
  TOLM_ASSERT(tid == alloc_tid);
  tls_stat.returned_count += 1;
  tls_stat.returned_bytes += total_len;
  AssertStat();
  if (TransportInterface* t = TransportInterface::Get(); t != nullptr) {
    // The message points at bufs inside this object, so the delete has to wait until ReturnMem is
    // done.
    transport::BufVectorT msg{bufs, buf_num};
    t->ReturnMem(&msg);
  } else {
    TLOG_WARN(network_logger, "no transport: {} received buffers of {} bytes not returned", buf_num, total_len);
  }
  delete this;
}

void MemRef::Dec(void* arg) {
  if (arg == nullptr) return;
  static_cast<MemRef*>(arg)->DecRef();
}

void MemRef::AssertStat() {
  TOLM_ASSERT(tls_stat.received_count >= tls_stat.returned_count);
  TOLM_ASSERT(tls_stat.received_bytes >= tls_stat.returned_bytes);
}

}  // namespace memref

using memref::MemRef;

common::IOSlice IoVecToIoSlice(const iovec* iov, int count) {
  common::IOSlice slice;
  if (iov == nullptr || count <= 0) return slice;
  for (int i = 0; i < count; ++i) slice.append_user_data(iov[i].iov_base, iov[i].iov_len, nullptr);
  return slice;
}

common::IOSlice IoVecToIoSlice(const iovec* iov, int count, const iovec* header_iov) {
  if (header_iov == nullptr) return IoVecToIoSlice(iov, count);
  common::IOSlice slice;
  if (iov != nullptr && count > 0) {
    // For three data entries the count starts at 1 for the first block and the loop adds two, so
    // the third release returns the header and all data together.
    auto* ref = MemRef::New(iov, count, header_iov);
    // Every entry is a block of its own; the reference the MemRef starts
    // with is the first block's, whose header it holds.
    slice.append_user_block(&ref->first_block, iov[0].iov_base, iov[0].iov_len, &MemRef::Dec, ref);
    for (int i = 1; i < count; ++i) {
      // Counted before the block exists, so that a release can never find the count too low and
      // return the buffers early.
      ref->piece_refs.fetch_add(1);
      slice.append_user_data(iov[i].iov_base, iov[i].iov_len, &MemRef::Dec, ref);
    }
  } else {
    // No data: one empty piece holds the header buffer.
    auto* ref = MemRef::New(iov, count, header_iov);
    // The slice's size is 0, yet dropping it still runs Dec, which sends the header buffer back.
    slice.append_user_block(&ref->first_block, nullptr, 0, &MemRef::Dec, ref);
  }
  return slice;
}

common::IOSlice CopySlice(const common::IOSlice& slice) {
  common::IOSlice copy;
  const uint64_t size = slice.size();
  if (size == 0) return copy;
  // The size is the peer's to choose: a buffer that cannot be had fails the
  // copy, not the process.
  common::ioslice::AllocFailureScope tolerate;
  {
    common::IOSliceArea area(&copy);
    void* dst = area.reserve(size);
    if (dst != nullptr) slice.copy_to(dst, size, 0);
  }
  // After a failed reserve the copy is shorter than asked, and clearing it gives callers one sign
  // of failure: an empty result for a slice that was not empty.
  if (copy.size() != size) copy.clear();
  return copy;
}

void MergeContiguousPieces(const common::IOSlice& slice, std::vector<common::IOPiece>* pieces) {
  pieces->clear();
  const uint32_t n = slice.backing_block_num();
  pieces->reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const common::IOPiece p = slice.backing_block(i);
    // Skipped before the comparison, so an empty piece neither becomes an entry nor keeps its two
    // neighbours from being joined.
    if (p.size() == 0) continue;
    if (!pieces->empty()) {
      common::IOPiece& last = pieces->back();
      // For example, 256 bytes at 0x1000 followed by 128 bytes at 0x1100 become one piece of 384
      // bytes.
      if (last.data() + last.size() == p.data()) {
        last = common::IOPiece(last.data(), last.size() + p.size());
        continue;
      }
    }
    pieces->push_back(p);
  }
}

uint32_t MaxMessageData() {
  const uint32_t largest = qx_buf_max_len();
  if (largest == 0) return 0;
  // What fits the transport's receive buffers travels without a buffer of
  // its own.
  transport::TransInfo info;
  if (GetTransportInfo(&info) == 0 && info.raw_len > largest) return info.raw_len;
  return largest;
}

namespace {

// The transport can send the pieces where they are: over RDMA only from
// registered memory (data a slice took from elsewhere, such as an RPC
// buffer, goes by a copy into the transport's buffers).
bool SendableInPlace(const std::vector<common::IOPiece>& pieces) {
  // Without a need for registration any address will do. Otherwise a single piece outside
  // registered memory is enough to have the whole slice copied.
  if (!transport::QxSendNeedsRegistration()) return true;
  for (const common::IOPiece& p : pieces) {
    if (!transport::QxRangeRegistered(p.data(), p.size())) return false;
  }
  return true;
}

// PrepareMessageData, leaving the merged pieces of the result in *pieces.
int Prepare(common::IOSlice* slice, uint32_t most, std::vector<common::IOPiece>* pieces) {
  pieces->clear();
  const uint64_t size = slice->size();
  if (size == 0) return 0;
  if (most != 0 && size > most) {
    TLOG_LIMIT(network_logger, warning, 10, 1, "message data of {} bytes refused: one message carries at most {}", size,
               most);
    return -error::kErrorNetworkMessageTooLarge;
  }
  const int io_max_sge = GetIoMaxSge(static_cast<uint32_t>(size));
  TOLM_ASSERT(io_max_sge >= 0);
  MergeContiguousPieces(*slice, pieces);
  // Counted after merging: with a limit of 4, six blocks that merge into 4 pieces go as they are,
  // while 5 pieces are copied. A limit of 0 or less sends any data to the copy.
  if (pieces->size() > static_cast<size_t>(io_max_sge > 0 ? io_max_sge : 0)) {
    TLOG_LIMIT(network_logger, info, 10, 1, "io_size: {}, sge_num > io_max_sge ({} > {})", size, pieces->size(),
               io_max_sge);
  } else if (!SendableInPlace(*pieces)) {
    TLOG_LIMIT(network_logger, info, 10, 1, "io_size: {}, outside the transport's registered memory: copied", size);
  } else {
    return 0;
  }
  // Built beside the original, so *slice is replaced only once the copy has succeeded.
  common::IOSlice copy = CopySlice(*slice);
  if (copy.empty()) {
    TLOG_LIMIT(network_logger, warning, 1, 1, "no buffer of {} bytes for the copy of a message's {} pieces", size,
               pieces->size());
    pieces->clear();
    return -error::kErrorNoMemory;
  }
  *slice = std::move(copy);
  // The earlier pieces point into the memory of the replaced slice, so they must be collected
  // again.
  MergeContiguousPieces(*slice, pieces);
  return 0;
}

}  // namespace

int PrepareMessageData(common::IOSlice* slice, uint32_t most) {
  static thread_local std::vector<common::IOPiece> pieces;
  return Prepare(slice, most, &pieces);
}

int IOSliceToIoVec(common::IOSlice* slice, std::vector<iovec>* out) {
  // One per thread, reused: the steady state allocates nothing for it.
  static thread_local std::vector<common::IOPiece> pieces;
  if (const int rc = Prepare(slice, MaxMessageData(), &pieces); rc != 0) return rc;
  for (const common::IOPiece& p : pieces) {
    // The entries point into *slice, which has to stay alive until the transport is done with
    // them. The cast is needed because iovec has no const form.
    out->push_back(iovec{const_cast<char*>(p.data()), p.size()});
  }
  return 0;
}

BufStat GetTlsBufStat() {
  MemRef::AssertStat();
  return MemRef::tls_stat;
}

void ResetTlsBufStat() {
  MemRef::AssertStat();
  BufStat& s = MemRef::tls_stat;
  // Subtracts before zeroing: 10 received and 7 returned become 3 and 0. The 3 must remain, or
  // their later return would exceed the received count and fail AssertStat.
  s.received_count -= s.returned_count;
  s.returned_count = 0;
  s.received_bytes -= s.returned_bytes;
  s.returned_bytes = 0;
}

}  // namespace zelbo::tolm::network
