// Deferred frees by epochs, one record per buffer domain.
//
// The control side (control calls and the connection thread, both under the
// exclusive side of the control lock) retires channels and endpoints that
// workers may still hold: rcu_postpone stamps the release with the domain's
// epoch and raises it; each worker publishes the epoch it has seen at the end
// of every poll of the domain; rcu_try_free releases what every active
// worker has moved past. A worker that has left the domain (seen 0) holds
// nothing back.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

using qx_rcu_release_fn = void (*)(void* arg);

struct qx_rcu_postponed {
  qx_rcu_postponed* next = nullptr;
  uint64_t stamp = 0;
  void* arg = nullptr;
  qx_rcu_release_fn release = nullptr;
};

struct qx_rcu_domain {
  std::atomic<uint64_t> epoch{1};
  uint32_t domain_id = 0;
  uint64_t postponed_num = 0;
  qx_rcu_postponed* head = nullptr;  // oldest first
  qx_rcu_postponed* tail = nullptr;
  QxSpinFlag reader_lock;
  uint64_t reader_num GUARDED_BY(reader_lock) = 0;
  qx_rcu_reader* readers GUARDED_BY(reader_lock) = nullptr;
};

inline constexpr int kQxMaxRcu = 4;

// 0, or -1 for an id above 3 or no memory.
int rcu_init(qx_ctx* ctx, int domain_id);
// Frees the record without running what is still postponed.
void rcu_destroy(qx_ctx* ctx, int domain_id);
int register_rcu_thread(qx_ctx* ctx, int domain_id, qx_rcu_reader* reader);
void unregister_rcu_thread(qx_ctx* ctx, int domain_id, qx_rcu_reader* reader);
void start_rcu_thread(qx_rcu_reader* reader);
void stop_rcu_thread(qx_rcu_reader* reader);
// 0, or -1 (bad domain, no memory: nothing is queued).
int rcu_postpone(qx_ctx* ctx, int domain_id, qx_rcu_release_fn release, void* arg);
// Releases, oldest first, what every active reader has moved past (force:
// everything).
void rcu_try_free(qx_ctx* ctx, int domain_id, int force);
void rcu_clean(qx_ctx* ctx, int domain_id);
// True while some worker takes part in the domain (joined and not left): it
// may be inside what the control side retires.
bool rcu_has_active_reader(qx_ctx* ctx, int domain_id);

// The worker's part, at the end of each poll of the domain.
inline void rcu_publish(qx_ctx* ctx, int domain_id, qx_rcu_reader* reader) {
  qx_rcu_domain* d = ctx->rcu[domain_id];
  if (d != nullptr) {
    reader->seen_epoch.store(d->epoch.load(std::memory_order_acquire), std::memory_order_release);
  }
}

}  // namespace zelbo::tolm::network::transport
