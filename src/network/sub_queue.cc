// Sub-queue ids and the process-wide protocol options: apart from the start
// and attach code, so that a program linking only these pulls nothing more.
#include <atomic>

#include "network/network.h"

namespace zelbo::tolm::network {

NetOption g_net_option;

namespace {
std::atomic<uint32_t> s_next_sub_queue_id{0};
thread_local bool tls_sub_queue_set = false;
thread_local uint32_t tls_sub_queue_id = 0;
}  // namespace

uint32_t AcquireSubQueueId() { return s_next_sub_queue_id.fetch_add(1); }

uint32_t GetTlsSubQueueId() {
  if (!tls_sub_queue_set) {
    tls_sub_queue_id = AcquireSubQueueId();
    tls_sub_queue_set = true;
  }
  return tls_sub_queue_id;
}

int GetChannelPriority(int priority) { return priority >= 5 && priority <= 9 ? 1 : 0; }

}  // namespace zelbo::tolm::network
