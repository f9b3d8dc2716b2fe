// Placeholder of the chunk store client's process set-up: nothing to set up
// while chunks live in memory (-m).
#include <atomic>

#include "kv/quarnode/standin/standin.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace zelbo::tolm::store::cc {

namespace {
void InUse() { QN_STANDIN_IN_USE("chunkstore"); }
std::atomic<bool> g_use_rpc{false};
}  // namespace

int32_t ChunkClient::GlobalInit(uint32_t /*worker_num*/) {
  InUse();
  return 0;
}

void ChunkClientSetUseBrpc() {
  InUse();
  g_use_rpc = true;
}

}  // namespace zelbo::tolm::store::cc
