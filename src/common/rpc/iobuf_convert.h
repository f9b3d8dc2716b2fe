// Conversions between the data path's IOSlice and the RPC layer's IOBuf.
#pragma once

#include "common/buffer/ioslice.h"
#include "common/rpc/iobuf.h"

namespace zelbo::tolm::common::buffer {

// A new IOBuf holding a copy of the slice's bytes.
rpc::IOBuf CopyToIOBuf(const IOSlice& slice);
// A new IOSlice holding a copy of the buffer's bytes.
IOSlice CopyFromIOBuf(const rpc::IOBuf& buf);
// A new IOSlice whose pieces are the buffer's own bytes, one user-data piece
// per block, never merged. Each piece keeps its block alive through a heap
// IOBuf of its own, so the bytes stay valid after `buf` is cleared or gone;
// the last IOSlice reference frees the holder, on whatever thread.
IOSlice RefFromIOBuf(const rpc::IOBuf& buf);

}  // namespace zelbo::tolm::common::buffer
