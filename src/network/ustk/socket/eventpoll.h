// The stack's epoll: an epoll instance is a socket of its core's table;
// sockets register an event mask and 64-bit user data with it. The core's
// TCP engine queues events on the instance's stack queue, the application's
// own calls on its shadow queue; the run loop moves stack events to the
// user queue and wakes a blocked waiter through an eventfd; a wait takes
// the user queue first, then the shadow queue.
//
// Each queue has one producer and one consumer; the count is shared through
// atomics, so that the user queue may be drained on another thread than
// the core's while the loop fills it.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

enum : uint32_t {
  USTK_EPOLLNONE = 0x0,
  USTK_EPOLLIN = 0x1,
  USTK_EPOLLPRI = 0x2,
  USTK_EPOLLOUT = 0x4,
  USTK_EPOLLERR = 0x8,
  USTK_EPOLLHUP = 0x10,
  USTK_EPOLLRDHUP = 0x2000,
  USTK_EPOLLET = 0x80000000u,
};

enum : int {
  USTK_EPOLL_CTL_ADD = 1,
  USTK_EPOLL_CTL_DEL = 2,
  USTK_EPOLL_CTL_MOD = 3,
};

enum : int {
  USTK_EVENT_QUEUE_USER = 0,
  USTK_EVENT_QUEUE_SHADOW = 1,
  USTK_EVENT_QUEUE_STACK = 2,
};

// The application's event record; the kernel's struct epoll_event layout.
#pragma pack(push, 1)
struct stack_epoll_event {
  uint32_t events;
  uint64_t data;
};
#pragma pack(pop)
static_assert(sizeof(stack_epoll_event) == 12);

struct queued_epoll_event {
  stack_epoll_event ev;
  int sockid;
};
static_assert(sizeof(queued_epoll_event) == 16);

struct epoll_event_queue {
  queued_epoll_event* events;
  int start;  // oldest, the consumer's
  int end;    // next free, the producer's
  int size;
  int num_events;  // atomically shared
};

struct ustk_epoll {
  epoll_event_queue* user_queue;
  epoll_event_queue* shadow_queue;
  epoll_event_queue* stack_queue;
  uint8_t waiting;  // atomically shared: a thread blocks (or blocked) in the wait
  uint64_t wait_calls;
  uint64_t blocking_waits;
  uint64_t wakeups;
  uint64_t events_issued;
  uint64_t events_queued;
  uint64_t events_invalidated;
  uint64_t events_delivered;
  int evt_fd;  // eventfd the loop writes to wake a waiter
  int ep_fd;   // kernel epoll watching evt_fd
};

// Results: an id or 0, else -1 with errno (or a negated errno where noted).
int ustk_epoll_create(ustk_context* mctx, int size);
// Flags 0 or EPOLL_CLOEXEC; 3 x max_concurrency events per queue.
int ustk_epoll_create1(ustk_context* mctx, int flags);
int ustk_epoll_ctl(ustk_context* mctx, int epid, int op, int sockid, stack_epoll_event* event);
// Events written; a timeout of 0 never blocks, a negative one has no limit.
int ustk_epoll_wait(ustk_context* mctx, int epid, stack_epoll_event* events, int maxevents, int timeout);
// Releases the instance (the socket entry stays for ustk_close to free).
int CloseEpollSocket(ustk_context* mctx, int epid);
// A registered stream reports what is already true (data, close, room).
int RaisePendingStreamEvents(ustk_manager* ustk, ustk_epoll* ep, stack_socket* socket);
// The name of a single event bit, "NONE" for 0, null for anything else.
const char* EventToString(uint32_t event);
// The epoll a socket is registered with, or null.
ustk_epoll* SocketEpoll(const ustk_manager* ustk, const stack_socket* socket);

}  // namespace zelbo::tolm::network::ustk
