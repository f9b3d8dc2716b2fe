/*
 * Switches new IOSlice blocks between transport buffers and the heap, and forwards the per-thread
 * hooks to the alloc functions. Block requests arrive at AllocateBufDumpStat, which on a null
 * result logs the text DumpBufStats builds. The three hook pointers are only defined here and
 * start out null.
 */
#include "network/protocol/env.h"

#include <fmt/format.h>

#include "common/buffer/ioslice.h"
#include "network/interface.h"
#include "network/protocol/allocator.h"
#include "network/transport/buf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

EnvHook g_env_init = nullptr;
EnvHook g_env_poll = nullptr;
EnvHook g_env_shut = nullptr;

namespace protocol {

void GlobalRdmaInitialize() {
  alloc::NewStart();
  common::ioslice::set_handle_allocator(&AllocateBufDumpStat, &FreeBuf);
}

void GlobalRdmaClear() { common::ioslice::reset_block_allocator(); }

void ThreadInitialize() {
  if (alloc::ThreadInitialize() != 0) {
    // A failure is only logged: the hook returns nothing, so its caller cannot tell.
    TLOG_WARN(network_logger, "no buffer domain for this thread, domain id: {}", alloc::tls_rdma.domain_id);
  }
}

void ThreadPoll() { alloc::ThreadTick(); }

void ThreadShutdown() { alloc::ThreadShutdown(); }

void* AllocateBufDumpStat(size_t size, void** handle) {
  void* buf = AllocateBuf(size, handle);
  if (buf == nullptr) {
    TLOG_LIMIT(network_logger, error, 1, 1, "{}", DumpBufStats());
  }
  return buf;
}

uint64_t BufferAreaBytes() {
  const transport::qx_mr* area = qx_buf_area();
  return area == nullptr ? 0 : area->len;
}

std::string DumpBufStats() {
  qx_buf_stats_t stats{};
  DumpBuf(&stats);
  // Starts zeroed and is offered to the transport one byte short, so the text stays terminated;
  // without a transport it prints as empty.
  char worker[8192] = {};
  if (TransportInterface* t = TransportInterface::Get(); t != nullptr) t->QxDumpWorkerStat(worker, sizeof(worker) - 1);
  return fmt::format(
      "allocate buf failed. IOSlice.memory={}. qx_buf_stats: cur_used={}, max_used={}. worker_stats: {}.",
      common::IOSlice::block_memory(), stats.cur_used, stats.max_used, worker);
}

}  // namespace protocol
}  // namespace zelbo::tolm::network
