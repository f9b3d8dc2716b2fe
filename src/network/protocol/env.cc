#include "network/protocol/env.h"

#include <fmt/format.h>

#include "common/buffer/ioslice.h"
#include "network/interface.h"
#include "network/transport/buf.h"

namespace zelbo::tolm::network {

EnvHook g_env_init = nullptr;
EnvHook g_env_poll = nullptr;
EnvHook g_env_shut = nullptr;

namespace protocol {

void GlobalRdmaInitialize() {}
void ThreadInitialize() {}
void ThreadPoll() {}
void ThreadShutdown() {}

std::string DumpBufStats() {
  qx_buf_stats_t stats{};
  if (BufInterface* buf = BufInterface::Get(); buf != nullptr) buf->DumpBuf(&stats);
  char worker[8192] = {};
  if (TransportInterface* t = TransportInterface::Get(); t != nullptr) t->QxDumpWorkerStat(worker, sizeof(worker) - 1);
  return fmt::format(
      "allocate buf failed. IOSlice.memory={}. qx_buf_stats: cur_used={}, max_used={}. worker_stats: {}.",
      common::IOSlice::block_memory(), stats.cur_used, stats.max_used, worker);
}

}  // namespace protocol
}  // namespace zelbo::tolm::network
