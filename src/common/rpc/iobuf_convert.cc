/*
 * Converts between the two buffer types, either by copying bytes or by sharing them. The sharing
 * direction gives each piece a heap IOBuf that refers to the same block, and the piece's deleter
 * frees that holder.
 */
#include "common/rpc/iobuf_convert.h"

#include <algorithm>
#include <climits>
#include <string>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::buffer {

namespace {
// arg is the holder, not the piece's bytes; freeing it drops its block reference.
void ReleaseHolder(void* arg) {
  auto* pbuf = static_cast<rpc::IOBuf*>(arg);
  pbuf->clear();
  delete pbuf;
}
}  // namespace

rpc::IOBuf CopyToIOBuf(const IOSlice& slice) {
  // One block for all pieces: the same bytes, one allocation.
  std::string bytes;
  bytes.reserve(slice.size());
  for (uint32_t i = 0; i < slice.backing_block_num(); ++i) {
    const IOPiece p = slice.backing_block(i);
    bytes.append(p.data(), p.size());
  }
  rpc::IOBuf out;
  // A string over 64 bytes is adopted by the IOBuf, so the bytes are copied just once.
  out.append(std::move(bytes));
  return out;
}

IOSlice CopyFromIOBuf(const rpc::IOBuf& buf) {
  IOSlice out;
  for (size_t i = 0; i < buf.backing_block_num(); ++i) {
    const std::string_view b = buf.backing_block(i);
    out.append(b.data(), b.size());
  }
  return out;
}

IOSlice RefFromIOBuf(const rpc::IOBuf& buf) {
  IOSlice out;
  // Byte offset of the current piece within all of buf, since append_to counts from the buffer's
  // start and not from the block.
  size_t position = 0;
  for (size_t i = 0; i < buf.backing_block_num(); ++i) {
    const std::string_view whole = buf.backing_block(i);
    // A user-data piece holds at most INT32_MAX bytes; bigger blocks become
    // several pieces, each with its own holder.
    for (size_t off = 0; off < whole.size(); off += INT32_MAX) {
      const std::string_view block = whole.substr(off, std::min<size_t>(INT32_MAX, whole.size() - off));
      auto* pbuf = new rpc::IOBuf;
      buf.append_to(pbuf, block.size(), position);
      // These checks prove that the holder shares exactly this piece. Had append_to copied or
      // split it, the holder would not keep block.data() alive.
      TOLM_ASSERT(pbuf->backing_block_num() == 1);
      TOLM_ASSERT(pbuf->backing_block(0).data() == block.data());
      TOLM_ASSERT(pbuf->backing_block(0).size() == block.size());
      TOLM_ASSERT(pbuf->fetch1() == block.data());
      out.append_user_data(const_cast<char*>(block.data()), block.size(), &ReleaseHolder, pbuf);
      position += block.size();
    }
  }
  return out;
}

}  // namespace zelbo::tolm::common::buffer
