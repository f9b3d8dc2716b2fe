// Glue between the system and the RPC layer: log severities and a
// best-effort resend of a stream message once the stream is writable.
#pragma once

#include <cstdint>

#include "common/rpc/iobuf.h"
#include "common/rpc/log_sink.h"
#include "common/rpc/stream.h"

namespace zelbo::tolm::common {

namespace brpcutil {
// brpc's log severities (verbose -1, info 0, notice 1, warning 2, error 3,
// fatal 4) as the system's log levels; the RPC layer's log owns the mapping.
using rpc::logging::ToTolmSeverity;
}  // namespace brpcutil

// Writes a copy of `data` to the stream once it is writable again, once. A
// timeout of 0 waits for as long as the stream lives; otherwise the resend is
// given up timeout_ms from now. A failed wait or a second EAGAIN drops the
// message (with a rate-limited warning).
void RewriteStreamWaitWritable(rpc::StreamId stream, const rpc::IOBuf& data, uint32_t timeout_ms);

class BrpcStreamWaitAsync {
 public:
  // The rpc::StreamWait callback of RewriteStreamWaitWritable; arg is the
  // heap copy of the message, which this frees.
  static void OnStreamWritable(rpc::StreamId stream, void* arg, int error_code);
};

}  // namespace zelbo::tolm::common
