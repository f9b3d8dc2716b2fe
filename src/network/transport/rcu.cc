/*
 * Keeps, per domain, a queue of postponed releases and a list of readers, and compares their
 * epochs to decide which releases may run. A postpone takes the current epoch as its stamp and
 * raises the epoch, so a reader that publishes the raised value has passed that stamp. The spin
 * lock covers the reader list alone; calls that touch the queue must be serialized by the caller.
 */
#include "network/transport/rcu.h"

#include <cerrno>
#include <limits>
#include <new>

#include "network/transport/base/log.h"
#include "network/transport/base/spin_guard.h"

namespace zelbo::tolm::network::transport {
namespace {

qx_rcu_domain* RcuDomain(qx_ctx* ctx, int domain_id) {
  // A negative id wraps to a large unsigned value, so the one comparison refuses it too.
  if (static_cast<unsigned>(domain_id) >= kQxMaxRcu || ctx->rcu[domain_id] == nullptr) {
    QX_LOG(kQxLogError, "valid rcu id %d, max rcu num %d.\n", domain_id, kQxMaxRcu);
    return nullptr;
  }
  return ctx->rcu[domain_id];
}

}  // namespace

int rcu_init(qx_ctx* ctx, int domain_id) {
  if (static_cast<unsigned>(domain_id) >= kQxMaxRcu) {
    QX_LOG(kQxLogError, "rcu init failed valid rcu id %d, max rcu num %d.\n", domain_id, kQxMaxRcu);
    return -1;
  }
  auto* d = new (std::nothrow) qx_rcu_domain;
  if (d == nullptr) {
    QX_LOG(kQxLogError, "rcu init calloc failed.\n");
    return -1;
  }
  d->domain_id = static_cast<uint32_t>(domain_id);
  ctx->rcu[domain_id] = d;
  return 0;
}

void rcu_destroy(qx_ctx* ctx, int domain_id) {
  qx_rcu_domain* d = RcuDomain(ctx, domain_id);
  if (d == nullptr) {
    return;
  }
  for (qx_rcu_postponed* p = d->head; p != nullptr;) {
    qx_rcu_postponed* next = p->next;
    delete p;
    p = next;
  }
  ctx->rcu[domain_id] = nullptr;
  delete d;
}

int register_rcu_thread(qx_ctx* ctx, int domain_id, qx_rcu_reader* reader) {
  qx_rcu_domain* d = RcuDomain(ctx, domain_id);
  if (d == nullptr) {
    return -1;
  }
  // Joins as inactive: 0 holds back no release until start_rcu_thread is called.
  reader->seen_epoch.store(0, std::memory_order_relaxed);
  QxSpinGuard lock(d->reader_lock);
  reader->prev = nullptr;
  reader->next = d->readers;
  if (d->readers != nullptr) {
    d->readers->prev = reader;
  }
  d->readers = reader;
  ++d->reader_num;
  return 0;
}

void unregister_rcu_thread(qx_ctx* ctx, int domain_id, qx_rcu_reader* reader) {
  qx_rcu_domain* d = RcuDomain(ctx, domain_id);
  if (d == nullptr) {
    return;
  }
  QxSpinGuard lock(d->reader_lock);
  if (d->reader_num == 0) {
    return;
  }
  (reader->prev != nullptr ? reader->prev->next : d->readers) = reader->next;
  if (reader->next != nullptr) {
    reader->next->prev = reader->prev;
  }
  reader->next = nullptr;
  reader->prev = nullptr;
  --d->reader_num;
}

// Stamps begin at 1, so a seen epoch of 1 holds back the whole queue until a later one is
// published.
void start_rcu_thread(qx_rcu_reader* reader) { reader->seen_epoch.store(1, std::memory_order_release); }
void stop_rcu_thread(qx_rcu_reader* reader) { reader->seen_epoch.store(0, std::memory_order_release); }

int rcu_postpone(qx_ctx* ctx, int domain_id, qx_rcu_release_fn release, void* arg) {
  qx_rcu_domain* d = RcuDomain(ctx, domain_id);
  if (d == nullptr) {
    return -1;
  }
  auto* p = new (std::nothrow) qx_rcu_postponed;
  if (p == nullptr) {
    QX_LOG(kQxLogError, "Failed allocate to register rcu, errno %d.\n", errno);
    return -1;
  }
  // The object must be unlinked before this point, since a reader that publishes the raised epoch
  // counts as no longer holding it. The first postpone gets stamp 1 and leaves the epoch at 2.
  p->stamp = d->epoch.fetch_add(1, std::memory_order_acq_rel);
  p->release = release;
  p->arg = arg;
  (d->tail != nullptr ? d->tail->next : d->head) = p;
  d->tail = p;
  ++d->postponed_num;
  return 0;
}

void rcu_try_free(qx_ctx* ctx, int domain_id, int force) {
  qx_rcu_domain* d = RcuDomain(ctx, domain_id);
  if (d == nullptr) {
    return;
  }
  // With force, or with no active reader, the limit stays at the maximum and the whole queue is
  // due. Readers at 5 and 7 give a limit of 5: stamps 1 to 4 go, 5 stays.
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (force == 0) {
    QxSpinGuard lock(d->reader_lock);
    for (qx_rcu_reader* r = d->readers; r != nullptr; r = r->next) {
      uint64_t seen = r->seen_epoch.load(std::memory_order_acquire);
      if (seen != 0 && seen < limit) {
        limit = seen;
      }
    }
  }
  // Stamps only grow along the list: what is due is a prefix.
  qx_rcu_postponed* due = nullptr;
  // Due nodes move to a list of their own before any release runs, so a release that postpones
  // more finds the head, tail and count consistent.
  qx_rcu_postponed* due_tail = nullptr;
  while (d->head != nullptr && d->head->stamp < limit) {
    qx_rcu_postponed* p = d->head;
    d->head = p->next;
    p->next = nullptr;
    (due_tail != nullptr ? due_tail->next : due) = p;
    due_tail = p;
    --d->postponed_num;
  }
  // A tail still pointing at a moved node would make the next postpone write into freed memory.
  if (d->head == nullptr) {
    d->tail = nullptr;
  }
  while (due != nullptr) {
    qx_rcu_postponed* next = due->next;
    due->release(due->arg);
    delete due;
    due = next;
  }
}

bool rcu_has_active_reader(qx_ctx* ctx, int domain_id) {
  qx_rcu_domain* d = RcuDomain(ctx, domain_id);
  if (d == nullptr) {
    return false;
  }
  QxSpinGuard lock(d->reader_lock);
  for (qx_rcu_reader* r = d->readers; r != nullptr; r = r->next) {
    if (r->seen_epoch.load(std::memory_order_acquire) != 0) {
      return true;
    }
  }
  return false;
}

void rcu_clean(qx_ctx* ctx, int domain_id) {
  qx_rcu_domain* d = RcuDomain(ctx, domain_id);
  if (d == nullptr) {
    return;
  }
  // Loops because a release may itself postpone more, which one pass leaves queued.
  while (d->postponed_num != 0) {
    rcu_try_free(ctx, domain_id, 1);
  }
}

}  // namespace zelbo::tolm::network::transport
