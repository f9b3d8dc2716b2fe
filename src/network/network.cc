#include "network/network.h"

#include <atomic>

namespace zelbo::tolm::network {

NetOption g_net_option;

namespace {
std::atomic<int> s_next_sub_queue_id{0};
thread_local int tls_sub_queue_id = -1;
}  // namespace

DispatcherQueue* DispatcherQueue::GetDispatcherQueue() {
  static DispatcherQueue* q = new DispatcherQueue;
  return q;
}

int GetTlsSubQueueId() {
  if (tls_sub_queue_id < 0) tls_sub_queue_id = s_next_sub_queue_id.fetch_add(1, std::memory_order_relaxed);
  return tls_sub_queue_id;
}

}  // namespace zelbo::tolm::network
