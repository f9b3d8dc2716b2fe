/*
 * Hands out and takes back the entries of a core's socket table. AllocateSocket takes from the
 * head of the free list and FreeSocket appends to its tail, so a released id is reused as late as
 * possible. The functions here reach the table through GetUSTKManager, and the list itself takes
 * no lock.
 */
#include "network/ustk/socket/socket.h"

#include <errno.h>

#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"

namespace zelbo::tolm::network::ustk {

namespace {

// free_smap_tail holds the address of the link to fill next: the last entry's free_next, or
// free_smap itself when the list is empty. Appending thus needs no special case.
void PushTail(ustk_manager* ustk, stack_socket* s) {
  s->free_next = nullptr;
  *ustk->free_smap_tail = s;
  ustk->free_smap_tail = &s->free_next;
}

stack_socket* PopHead(ustk_manager* ustk) {
  stack_socket* s = ustk->free_smap;
  if (s == nullptr) return nullptr;
  ustk->free_smap = s->free_next;
  // Without this the tail would point into the entry just taken, and the next append would be
  // lost.
  if (ustk->free_smap == nullptr) ustk->free_smap_tail = &ustk->free_smap;
  s->free_next = nullptr;
  return s;
}

}  // namespace

ustk_manager* GetUSTKManager(const ustk_context* mctx) {
  if (mctx == nullptr || mctx->cpu < 0 || mctx->cpu >= kUstkMaxCores) {
    errno = EINVAL;
    return nullptr;
  }
  thread_context* ctx = g_pctx[mctx->cpu];
  if (ctx != nullptr && (ctx->flags.load(std::memory_order_acquire) & 0x3) != 0) {
    errno = EPERM;
    return nullptr;
  }
  ustk_manager* ustk = g_ustk[mctx->cpu];
  if (ustk == nullptr || ustk->smap == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return ustk;
}

stack_socket* AllocateSocket(ustk_context* mctx, int type) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr) return nullptr;
  // Each free entry is looked at once: those with events still queued go
  // back to the tail.
  int free_cnt = 0;
  // Counted beforehand because skipped entries rejoin the list; looping until it is empty might
  // never end.
  for (stack_socket* s = ustk->free_smap; s != nullptr; s = s->free_next) ++free_cnt;
  for (int i = 0; i < free_cnt; ++i) {
    stack_socket* s = PopHead(ustk);
    if (s->pending_events != 0) {
      USTK_LOG(kUstkLogError, "There are still not invalidate events remaining.\n");
      PushTail(ustk, s);
      continue;
    }
    s->type = type;
    s->opts = 0;
    memset(&s->saddr, 0, sizeof(s->saddr));
    s->object = nullptr;
    s->epoll_id = -1;
    s->pending_events = 0;
    s->epoll_data = 0;
    return s;
  }
  USTK_LOG(kUstkLogError, "The concurrent sockets are at maximum.\n");
  return nullptr;
}

void FreeSocket(ustk_context* mctx, int id) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr || id < 0 || id >= CONFIG.max_concurrency) return;
  stack_socket* s = &ustk->smap[id];
  // A second free of the same id stops here, or the entry would be linked twice.
  if (s->type == USTK_SOCK_UNUSED) return;
  s->type = USTK_SOCK_UNUSED;
  s->registered_events = 0;
  s->pending_events = 0;
  s->object = nullptr;
  PushTail(ustk, s);
}

stack_socket* GetSocket(ustk_context* mctx, int id) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr) return nullptr;
  if (id < 0 || id >= CONFIG.max_concurrency) {
    errno = EBADF;
    return nullptr;
  }
  return &ustk->smap[id];
}

}  // namespace zelbo::tolm::network::ustk
