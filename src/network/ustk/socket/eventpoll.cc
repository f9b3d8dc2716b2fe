/*
 * Keeps the readiness state of sockets in their table entries and carries events to the
 * application through fixed-size rings. AddEpollEvent queues a record and marks its bits in the
 * socket's pending_events, which holds back duplicates until the record is taken. A wait compares
 * each record with the socket's current registered_events, so unregistering a socket needs no
 * search through the queues. FlushEpollEvents and ustk_epoll_wait meet through the waiting flag
 * and evt_fd: the flag must be raised before the waiter looks at the queues, and the flush tests
 * it after moving events.
 */
#include "network/ustk/socket/eventpoll.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/socket/socket.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"

namespace zelbo::tolm::network::ustk {

namespace {

// The acquire load pairs with the release in Push and Pop: a consumer that sees the count raised
// also sees the slot written before it.
int Count(const epoll_event_queue* q) { return __atomic_load_n(&q->num_events, __ATOMIC_ACQUIRE); }

// calloc leaves start, end and num_events at 0, which is the empty ring. The size must be
// positive; ustk_epoll_create checks that. Null means nothing was left allocated.
epoll_event_queue* CreateQueue(int size) {
  auto* q = static_cast<epoll_event_queue*>(calloc(1, sizeof(epoll_event_queue)));
  if (q == nullptr) return nullptr;
  q->events = static_cast<queued_epoll_event*>(calloc(static_cast<size_t>(size), sizeof(queued_epoll_event)));
  if (q->events == nullptr) {
    free(q);
    return nullptr;
  }
  q->size = size;
  return q;
}

void DestroyQueue(epoll_event_queue* q) {
  if (q == nullptr) return;
  free(q->events);
  free(q);
}

// The producer side: the slot first, then the count.
void Push(epoll_event_queue* q, const queued_epoll_event& e) {
  q->events[q->end] = e;
  // With size 8, end goes from 7 back to 0. Nothing here tests for a full ring, so callers compare
  // Count with size first.
  q->end = q->end + 1 == q->size ? 0 : q->end + 1;
  __atomic_add_fetch(&q->num_events, 1, __ATOMIC_RELEASE);
}

// Needs a Count above 0 beforehand. The record is copied out before the count drops, because the
// lower count lets the producer reuse the slot.
queued_epoll_event Pop(epoll_event_queue* q) {
  const queued_epoll_event e = q->events[q->start];
  q->start = q->start + 1 == q->size ? 0 : q->start + 1;
  __atomic_sub_fetch(&q->num_events, 1, __ATOMIC_RELEASE);
  return e;
}

// Also takes a half-built instance: queues not yet created are null, which DestroyQueue accepts,
// and descriptors not yet opened must be -1.
void FreeEpoll(ustk_epoll* ep) {
  DestroyQueue(ep->user_queue);
  DestroyQueue(ep->shadow_queue);
  DestroyQueue(ep->stack_queue);
  if (ep->evt_fd >= 0) close(ep->evt_fd);
  if (ep->ep_fd >= 0) close(ep->ep_fd);
  free(ep);
}

// The second argument is a mask, not a bit position: events 0x5 with bit 4 gives 1, with bit 2
// gives 0.
unsigned EpollEventBit(uint32_t events, uint32_t bit) { return (events & bit) != 0 ? 1 : 0; }

// The table entry of an epoll id with the shared checks; null with errno.
stack_socket* EpollSocket(ustk_manager* ustk, int epid) {
  if (epid < 0 || epid >= CONFIG.max_concurrency) {
    USTK_LOG(kUstkLogError, "Epoll id %d out of range.\n", epid);
    errno = EBADF;
    return nullptr;
  }
  stack_socket* s = &ustk->smap[epid];
  if (s->type == USTK_SOCK_UNUSED) {
    errno = EBADF;
    return nullptr;
  }
  // A null object is an epoll entry without an instance, as CloseEpollSocket leaves it, so callers
  // can cast object without another test.
  if (s->type != USTK_SOCK_EPOLL || s->object == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return s;
}

// Appends at events[*n] and advances *n, so a second call for another queue continues the same
// array under the same maxevents. Records beyond that limit stay queued with their pending bits
// set.
void Drain(ustk_epoll* ep, epoll_event_queue* q, ustk_manager* ustk, stack_epoll_event* events, int maxevents, int* n) {
  while (Count(q) > 0 && *n < maxevents) {
    const queued_epoll_event e = Pop(q);
    stack_socket* s = e.sockid >= 0 && e.sockid < CONFIG.max_concurrency ? &ustk->smap[e.sockid] : nullptr;
    // The registration is judged at delivery, not when the event was queued. An IN record (0x1)
    // whose socket was deleted meets registered_events 0, so the overlap is 0 and the record
    // counts as invalidated.
    if (s != nullptr && (e.ev.events & s->registered_events) != 0 && (e.ev.events & s->pending_events) != 0 &&
        s->type != USTK_SOCK_UNUSED) {
      events[*n] = e.ev;
      ++*n;
      ++ep->events_delivered;
    } else {
      USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo, "Socket %d: event %s invalidated.\n", e.sockid,
                    EventToString(e.ev.events));
      ++ep->events_invalidated;
    }
    // Done for dropped records too; a bit left set would make AddEpollEvent hold back that event
    // for this socket from then on. Pending 0x5 after an IN record becomes 0x4.
    if (s != nullptr) s->pending_events &= ~e.ev.events;
  }
}

}  // namespace

const char* EventToString(uint32_t event) {
  switch (event) {
    case USTK_EPOLLNONE:
      return "NONE";
    case USTK_EPOLLIN:
      return "IN";
    case USTK_EPOLLPRI:
      return "PRI";
    case USTK_EPOLLOUT:
      return "OUT";
    case USTK_EPOLLERR:
      return "ERR";
    case USTK_EPOLLHUP:
      return "HUP";
    case USTK_EPOLLRDHUP:
      return "RDHUP";
    default:
      return nullptr;
  }
}

// USTK_EPOLL_CTL_DEL leaves epoll_id in place, so a non-null result does not prove a live
// registration; registered_events does. After CloseEpollSocket the map slot is null, and so is the
// result.
ustk_epoll* SocketEpoll(const ustk_manager* ustk, const stack_socket* socket) {
  if (socket == nullptr || socket->epoll_id < 0 || ustk->epoll_map == nullptr ||
      socket->epoll_id >= CONFIG.max_concurrency) {
    return nullptr;
  }
  return ustk->epoll_map[socket->epoll_id];
}

// The socket entry comes first because its id names the instance. The instance is entered in
// epoll_map and object only once its queues and descriptors exist, so FlushEpollEvents never meets
// a partial one; each failure before that releases both.
int ustk_epoll_create(ustk_context* mctx, int size) {
  if (size <= 0 || mctx == nullptr) {
    errno = EINVAL;
    return -1;
  }
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr) return -1;
  stack_socket* s = AllocateSocket(mctx, USTK_SOCK_EPOLL);
  if (s == nullptr) {
    errno = ENFILE;
    return -1;
  }
  auto* ep = static_cast<ustk_epoll*>(calloc(1, sizeof(ustk_epoll)));
  if (ep == nullptr) {
    FreeSocket(mctx, s->id);
    errno = ENOMEM;
    return -1;
  }
  // calloc left these at 0, which is a valid descriptor number that FreeEpoll would close.
  ep->evt_fd = -1;
  ep->ep_fd = -1;
  ep->user_queue = CreateQueue(size);
  ep->shadow_queue = CreateQueue(size);
  ep->stack_queue = CreateQueue(size);
  if (ep->user_queue == nullptr || ep->shadow_queue == nullptr || ep->stack_queue == nullptr) {
    FreeEpoll(ep);
    FreeSocket(mctx, s->id);
    errno = ENOMEM;
    return -1;
  }
  ep->evt_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep->evt_fd < 0) {
    // Saved because the close and free calls in the cleanup may change errno.
    const int err = errno;
    FreeEpoll(ep);
    FreeSocket(mctx, s->id);
    errno = err;
    // Here and for epoll_create1 the result is the negated errno, for example -EMFILE, so callers
    // should test for a negative value rather than for -1.
    return -err;
  }
  ep->ep_fd = epoll_create1(EPOLL_CLOEXEC);
  if (ep->ep_fd < 0) {
    const int err = errno;
    FreeEpoll(ep);
    FreeSocket(mctx, s->id);
    errno = err;
    return -err;
  }
  epoll_event watch{};
  // Level-triggered: evt_fd stays ready until its counter is read, so a wakeup written before the
  // waiter blocks is not lost.
  watch.events = EPOLLIN;
  watch.data.fd = ep->evt_fd;
  if (epoll_ctl(ep->ep_fd, EPOLL_CTL_ADD, ep->evt_fd, &watch) != 0) {
    USTK_LOG(kUstkLogError,
             "[cpu:%d]epoll notify event_fd add failed.<epsocket->id:%d,epsocket:%p,ep:%p,evt_fd:%d,ep_fd:%d>\n",
             mctx->cpu, s->id, static_cast<void*>(s), static_cast<void*>(ep), ep->evt_fd, ep->ep_fd);
    FreeEpoll(ep);
    FreeSocket(mctx, s->id);
    return -1;
  }
  USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo,
                "[cpu:%d]epoll structure of size %d created.<epsocket->id:%d, epsocket:%p,ep:%p,evt_fd:%d,ep_fd:%d>\n",
                mctx->cpu, size, s->id, static_cast<void*>(s), static_cast<void*>(ep), ep->evt_fd, ep->ep_fd);
  ustk->epoll_map[s->id] = ep;
  // The two bounds limit the scan in FlushEpollEvents; an id outside them would never have its
  // stack events moved.
  if (s->id < ustk->epoll_min_id) ustk->epoll_min_id = s->id;
  if (s->id > ustk->epoll_max_id) ustk->epoll_max_id = s->id;
  s->object = ep;
  return s->id;
}

int ustk_epoll_create1(ustk_context* mctx, int flags) {
  if (mctx == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The flag is only validated: both descriptors are opened close-on-exec whether it is given or
  // not.
  if (flags != 0 && flags != EPOLL_CLOEXEC) {
    USTK_LOG(kUstkLogError, "[CPU %d] Invalid flags for %s set!\n", mctx->cpu, "ustk_epoll_create1");
    errno = EINVAL;
    return -1;
  }
  ustk_conf conf{};
  ustk_getconf(&conf);
  // A max_concurrency of 1000 gives three queues of 3000 records, 48000 bytes each.
  return ustk_epoll_create(mctx, 3 * conf.max_concurrency);
}

// Runs after the mask and user data are stored, since it reads the one and AddEpollEvent copies
// the other. It returns -1 without a stream or before TCP_ST_ESTABLISHED, which relies on the
// numeric order of the states.
int RaisePendingStreamEvents(ustk_manager* ustk, ustk_epoll* ep, stack_socket* socket) {
  auto* stream = static_cast<tcp_stream*>(socket->object);
  if (stream == nullptr || stream->state < TCP_ST_ESTABLISHED) return -1;
  USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo, "stream: %u:%u at state %s\n", stream->id >> 24, stream->id & 0xFFFFFF,
                TCPStateToString(stream));
  (void)ustk;
  if ((socket->registered_events & USTK_EPOLLIN) != 0) {
    const zsock_rcv_queue* q = stream->recv_vars->rcvq;
    if (q != nullptr && q->merged_len > 0) {
      USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo, "Socket %d: Has existing payloads\n", socket->id);
      AddEpollEvent(ep, USTK_EVENT_QUEUE_SHADOW, socket, USTK_EPOLLIN);
    } else if (stream->state == TCP_ST_CLOSE_WAIT) {
      USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo, "Socket %d: Waiting for close\n", socket->id);
      AddEpollEvent(ep, USTK_EVENT_QUEUE_SHADOW, socket, USTK_EPOLLIN);
    }
  }
  if ((socket->registered_events & USTK_EPOLLOUT) != 0 && (socket->pending_events & USTK_EPOLLOUT) == 0) {
    const stream_send_vars* sv = stream->send_vars;
    // A stream with a send queue is held back while snd_wnd is 0; one without a send queue is
    // reported whatever the window is.
    if (sv->sndq == nullptr || sv->snd_wnd != 0) {
      USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo, "Socket %d: Adding write event\n", socket->id);
      AddEpollEvent(ep, USTK_EVENT_QUEUE_SHADOW, socket, USTK_EPOLLOUT);
    }
  }
  return 0;
}

int ustk_epoll_ctl(ustk_context* mctx, int epid, int op, int sockid, stack_epoll_event* event) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr) return -1;
  if (epid < 0 || epid >= CONFIG.max_concurrency) {
    USTK_LOG(kUstkLogError, "Epoll id %d out of range.\n", epid);
    errno = EBADF;
    return -1;
  }
  if (sockid < 0 || sockid >= CONFIG.max_concurrency) {
    USTK_LOG(kUstkLogError, "Socket id %d out of range.\n", sockid);
    errno = EBADF;
    return -1;
  }
  stack_socket* eps = EpollSocket(ustk, epid);
  if (eps == nullptr) return -1;
  // Only a delete may come without an event, as it reads neither mask nor data.
  if (event == nullptr && op != USTK_EPOLL_CTL_DEL) {
    errno = EINVAL;
    return -1;
  }
  auto* ep = static_cast<ustk_epoll*>(eps->object);
  stack_socket* s = &ustk->smap[sockid];
  switch (op) {
    case USTK_EPOLL_CTL_ADD:
    case USTK_EPOLL_CTL_MOD:
      // A nonzero mask is what marks a socket as registered. The entry holds one mask and one
      // epoll_id, so adding it to a second epoll also fails with EEXIST.
      if (op == USTK_EPOLL_CTL_ADD && s->registered_events != 0) {
        errno = EEXIST;
        return -1;
      }
      if (op == USTK_EPOLL_CTL_MOD && s->registered_events == 0) {
        errno = ENOENT;
        return -1;
      }
      s->epoll_id = epid;
      s->epoll_data = event->data;
      // ERR and HUP are always added: IN (0x1) is stored as 0x19, and even an empty mask as 0x18,
      // which keeps the socket recognizable as registered.
      s->registered_events = event->events | USTK_EPOLLERR | USTK_EPOLLHUP;
      if (op == USTK_EPOLL_CTL_ADD) {
        USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo,
                      "[cpu%d]Adding socket %d(%p),type %d, ET: %u, IN: %u, OUT: %u to epoll %d(%p)\n", mctx->cpu,
                      sockid, static_cast<void*>(s), s->type, event->events & USTK_EPOLLET,
                      EpollEventBit(event->events, 1), EpollEventBit(event->events, 4), epid, static_cast<void*>(ep));
      }
      // Data or room that was there before the registration is reported now instead of waiting for
      // the next change on the stream.
      if (s->type == USTK_SOCK_STREAM) RaisePendingStreamEvents(ustk, ep, s);
      return 0;
    case USTK_EPOLL_CTL_DEL:
      if (s->registered_events == 0) {
        errno = ENOENT;
        return -1;
      }
      // Events already queued are dropped by the wait.
      s->registered_events = 0;
      return 0;
    default:
      return 0;
  }
}

// Returns 0 both for a queued event and for one held back as already pending; events_issued and
// events_queued tell the two apart. The -1 results do not set errno.
int AddEpollEvent(ustk_epoll* ep, int queue, stack_socket* socket, uint32_t events) {
  if (ep == nullptr || socket == nullptr || events == 0) return -1;
  ++ep->events_issued;
  // One shared bit holds back the whole call: with IN pending, a mask of 0x5 queues nothing.
  // RaisePendingStreamEvents therefore raises IN and OUT in separate calls.
  if ((socket->pending_events & events) != 0) return 0;
  epoll_event_queue* q = nullptr;
  switch (queue) {
    case USTK_EVENT_QUEUE_USER:
      q = ep->user_queue;
      break;
    case USTK_EVENT_QUEUE_SHADOW:
      q = ep->shadow_queue;
      break;
    case USTK_EVENT_QUEUE_STACK:
      q = ep->stack_queue;
      break;
    default:
      USTK_LOG(kUstkLogError, "Non-existing event queue type!\n");
      return -1;
  }
  const int n = Count(q);
  // A refused event leaves pending_events unchanged, so a later call can still queue it.
  if (n >= q->size) {
    USTK_LOG(kUstkLogError, "Exceeded epoll event queue! num_events: %d, size: %d\n", n, q->size);
    return -1;
  }
  // The user data is copied now, so a later USTK_EPOLL_CTL_MOD does not change records already
  // queued.
  Push(q, queued_epoll_event{{events, socket->epoll_data}, socket->id});
  socket->pending_events |= events;
  ++ep->events_queued;
  return 0;
}

int ustk_epoll_wait(ustk_context* mctx, int epid, stack_epoll_event* events, int maxevents, int timeout) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr) return -1;
  stack_socket* eps = EpollSocket(ustk, epid);
  if (eps == nullptr) return -1;
  if (events == nullptr || maxevents <= 0) {
    errno = EINVAL;
    return -1;
  }
  auto* ep = static_cast<ustk_epoll*>(eps->object);
  ++ep->wait_calls;
  if (timeout != 0) {
    ++ep->blocking_waits;
    // Must come before the counts are read. The other way round, a flush between the two steps
    // would see no waiter and skip the eventfd write, and this thread would block with an event
    // queued.
    __atomic_store_n(&ep->waiting, 1, __ATOMIC_SEQ_CST);
    // Nothing to wait for when events are queued already.
    if (Count(ep->user_queue) == 0 && Count(ep->shadow_queue) == 0) {
      epoll_event ready[10];
      // An expired timeout or a failed call is not reported as an error; control goes on to the
      // queues and returns what they hold, possibly 0.
      const int r = epoll_wait(ep->ep_fd, ready, 10, timeout < 0 ? -1 : timeout);
      if (r > 0) {
        uint64_t value = 0;
        // The read resets the counter, however many wakeups it has summed up; left unread, it
        // would end the next blocking wait at once.
        if (read(ep->evt_fd, &value, sizeof(value)) < 0) value = 0;
        __atomic_store_n(&ep->waiting, 0, __ATOMIC_SEQ_CST);
      }
    }
  }
  int n = 0;
  Drain(ep, ep->user_queue, ustk, events, maxevents, &n);
  Drain(ep, ep->shadow_queue, ustk, events, maxevents, &n);
  return n;
}

// The id must belong to an epoll socket: the type is not tested here and object is cast as it
// stands.
int CloseEpollSocket(ustk_context* mctx, int epid) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr) return -1;
  if (epid < 0 || epid >= CONFIG.max_concurrency || ustk->smap[epid].object == nullptr) {
    errno = EINVAL;
    return -1;
  }
  stack_socket* s = &ustk->smap[epid];
  auto* ep = static_cast<ustk_epoll*>(s->object);
  // Both references go before the memory does, so later lookups by id find null. Sockets still
  // registered keep their epoll_id, which SocketEpoll then resolves to null.
  ustk->epoll_map[epid] = nullptr;
  s->object = nullptr;
  FreeEpoll(ep);
  // The bounds move by one id and may still span empty slots, which the flush skips. Closing the
  // only instance, id 5, gives maximum 4 and leaves minimum 5, an empty range.
  if (epid == ustk->epoll_max_id && epid > 0) ustk->epoll_max_id = epid - 1;
  if (epid == ustk->epoll_min_id && epid < ustk->epoll_max_id) ustk->epoll_min_id = epid + 1;
  return 0;
}

void FlushEpollEvents(ustk_manager* ustk, uint32_t cur_ts) {
  if (ustk->epoll_map == nullptr) return;
  const int last = ustk->epoll_max_id < CONFIG.max_concurrency ? ustk->epoll_max_id : CONFIG.max_concurrency - 1;
  for (int id = ustk->epoll_min_id < 0 ? 0 : ustk->epoll_min_id; id <= last; ++id) {
    ustk_epoll* ep = ustk->epoll_map[id];
    if (ep == nullptr) continue;
    // Stack events that find no room stay in order for a later flush. Their pending bits stay set
    // during the move, since only Drain clears them.
    while (Count(ep->stack_queue) > 0 && Count(ep->user_queue) < ep->user_queue->size) {
      Push(ep->user_queue, Pop(ep->stack_queue));
    }
    // The shadow queue counts too, so events the application side queued also wake a blocked
    // thread.
    if (__atomic_load_n(&ep->waiting, __ATOMIC_SEQ_CST) != 0 &&
        (Count(ep->user_queue) > 0 || Count(ep->shadow_queue) > 0)) {
      ++ustk->epoll_wakeups;
      USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo, "Broadcasting events. num: %d, cur_ts: %u, prev_ts: %u\n",
                    Count(ep->user_queue), cur_ts, ustk->ts_last_event);
      ustk->ts_last_event = cur_ts;
      ++ep->wakeups;
      const uint64_t one = 1;
      if (write(ep->evt_fd, &one, sizeof(one)) < 0) {
        // A full counter still wakes the waiter.
      }
    }
  }
}

}  // namespace zelbo::tolm::network::ustk
