/*
 * Gives a stream message one more chance to be written. RewriteStreamWaitWritable copies the
 * message to the heap and registers a wait; OnStreamWritable later takes that copy over, writes it
 * once or logs the drop, and frees it.
 */
#include "common/rpc/brpcutil/brpc_stream_util.h"

#include <time.h>

#include <memory>

#include "common/log_limit.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {
// A dropped resend: ten lines per 10 s per statement and thread.
constexpr LogLimit kResendDropLogLimit{10, 10};
}  // namespace

void RewriteStreamWaitWritable(rpc::StreamId stream, const rpc::IOBuf& data, uint32_t timeout_ms) {
  auto* copy = new rpc::IOBuf(data);  // shares the blocks
  if (timeout_ms == 0) {
    rpc::StreamWait(stream, nullptr, &BrpcStreamWaitAsync::OnStreamWritable, copy);
    return;
  }
  // The wait's due time is absolute: count the timeout from now.
  timespec due;
  clock_gettime(CLOCK_REALTIME, &due);
  due.tv_sec += timeout_ms / 1000;
  // The remainder adds at most 999 ms to a part below one second, so a single carry is enough.
  // With 2700 ms from a clock at 10.5 s, the sum is 12 s and 1200000000 ns, which becomes 13 s and
  // 200000000 ns.
  due.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (due.tv_nsec >= 1000000000L) {
    due.tv_sec += 1;
    due.tv_nsec -= 1000000000L;
  }
  rpc::StreamWait(stream, &due, &BrpcStreamWaitAsync::OnStreamWritable, copy);
}

void BrpcStreamWaitAsync::OnStreamWritable(rpc::StreamId stream, void* ctx, int error_code) {
  TOLM_ASSERT(ctx);
  // Takes ownership first, so that the copy is freed on each return below.
  std::unique_ptr<rpc::IOBuf> copy(static_cast<rpc::IOBuf*>(ctx));
  if (error_code != 0) {
    TLOG_LIMIT(common_logger, warning, kResendDropLogLimit.interval_s, kResendDropLogLimit.max,
               "stream {}: resend of {} bytes dropped, wait failed with {}", stream, copy->size(), error_code);
    return;
  }
  const int rc = rpc::StreamWrite(stream, *copy);
  if (rc != 0) {
    TLOG_LIMIT(common_logger, warning, kResendDropLogLimit.interval_s, kResendDropLogLimit.max,
               "stream {}: resend of {} bytes dropped, write failed with {}", stream, copy->size(), rc);
  }
}

}  // namespace zelbo::tolm::common
