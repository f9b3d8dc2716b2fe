// The zero-copy queues of a TCP stream.
//
// Send queue (zsock_snd_queue): segment records naming where the written
// bytes lie, either copied into data mbufs (copy mode, at most one
// segment's worth per mbuf) or the application's own buffer (zero-copy
// mode, given back through the stream's release callback). Segments move
// from the send list to the retransmit list when transmitted and leave
// when acknowledged. A destroyed stream's queue waits on its core's release
// list until no packet of the core's transmit pools is in use.
//
// Receive queue (zsock_rcv_queue): segment records naming payload inside
// the received packets, each holding one reference on its packet; in-order
// segments are readable, segments beyond a gap wait in an out-of-order list
// sorted by sequence number and trimmed so that no byte is held twice.
//
// A queue is used only by the core thread that owns its stream; no locks.
#pragma once

#include <sys/queue.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "network/ustk/core.h"

struct rte_mbuf;
struct rte_mempool;

namespace zelbo::tolm::network::ustk {

// Segment buffer kinds.
enum : uint32_t {
  ZSOCK_BUF_WYBUF = 1,  // the bytes lie in DMA-allocator memory
  ZSOCK_BUF_OTHER = 2,
};

struct tcp_snd_seg {
  TAILQ_ENTRY(tcp_snd_seg) link;  // send list, retransmit list or backlog
  uint32_t seq;
  uint32_t len;
  uint8_t* data;  // first byte
  // Copied: the data mbuf holding the bytes. Zero-copy: where the segment
  // started when queued (stays when data advances).
  void* buf;
  uint32_t type;
  uint8_t zc;
};
TAILQ_HEAD(tcp_snd_seg_list, tcp_snd_seg);

// Send queue counters, in the order of their labels.
enum zsock_snd_counter : int {
  SNDQ_LENGTH_ERROR,
  SNDQ_SEG_ERROR,
  SNDQ_DATA_POOL_NO_MBUF,
  SNDQ_SPLIT_SND_SEG,
  SNDQ_SPLIT_RTX_SEG,
  SNDQ_NO_SEND_WINDOW,
  SNDQ_FROM_BACKLOG,
  SNDQ_OUTSTANDING,
  SNDQ_RING_EMPTY,
  SNDQ_COUNTER_NUM,
};
// The management session dump's keys ("tx length error", ...).
extern const char* const zsock_snd_counter_labels[SNDQ_COUNTER_NUM];

inline constexpr int kZsockIovTable = 64;

struct zsock_snd_queue {
  uint32_t sndq_seq;  // first byte of the send list
  uint32_t sndq_len;  // bytes queued, never transmitted
  uint32_t size;
  uint32_t init_seq;
  rte_mempool* payload_pool;  // mbufs without room that point at segment bytes
  rte_mempool* seg_pool;
  rte_mempool* data_pool;  // null in zero-copy-only mode
  rte_mbuf* merge_mbuf;    // the data mbuf copy mode is filling
  tcp_snd_seg* merge_seg;
  int32_t iov_cnt;
  int32_t iov_next;
  iovec iov[kZsockIovTable];
  tcp_snd_seg backlog_seg;
  tcp_snd_seg_list backlog;  // holds backlog_seg while a remainder waits
  tcp_snd_seg_list snd_list;
  tcp_stream* stream;  // null once the stream is destroyed
  uint32_t head;       // first unacknowledged byte
  uint32_t rtxq_len;   // bytes transmitted and not acknowledged
  tcp_snd_seg_list rtx_list;
  uint64_t counters[SNDQ_COUNTER_NUM];
  TAILQ_ENTRY(zsock_snd_queue) release_link;
  // The stream's release callback, kept when the stream is destroyed: the
  // queue's buffers are given back later.
  ustk_release_fn release_cb;
  void* release_cb_arg;
};

// Free space: size - (sndq_len + rtxq_len).
uint32_t zsock_snd_queue_free(const zsock_snd_queue* q);

// The queue of `stream` with its core's pools; null after logging when the
// record cannot be had or a pool other than the data pool is missing.
zsock_snd_queue* zsock_snd_queue_init(ustk_manager* ustk, uint32_t init_seq, uint32_t size, tcp_stream* stream);
// Hands the queue to the core's release list; -1 (callers ignore it).
int zsock_snd_queue_fini(ustk_manager* ustk, zsock_snd_queue* q);
// Frees the waiting queues once the core's payload and data pools are idle.
void tcp_free_session_resource(ustk_manager* ustk);
// Frees every waiting queue now: at the core's tear-down.
void tcp_free_all_session_resource(ustk_manager* ustk);

// Copy mode: piece `index` of `count` pieces of one write call. Bytes
// copied (0 when nothing could be queued).
uint32_t queue_snd_buf_merge_copy(zsock_snd_queue* q, const void* data, uint32_t len, int index, int count,
                                  uint16_t mss);
// Zero-copy: 0 all queued; -2 part queued, the rest in the backlog; -1
// nothing queued. Only while the backlog is empty.
int queue_snd_buf(zsock_snd_queue* q, void* buf, uint32_t len, uint16_t mss, uint32_t type);
// Queues the backlog again: 0 when it is empty afterwards, -1 otherwise.
int check_backlog_queue(zsock_snd_queue* q, uint16_t mss);
// Queues the iov table: 0 when no entry is left, -1 otherwise.
int check_outstanding_iovs(zsock_snd_queue* q, uint16_t mss);
// Gives a finished segment's buffer back: reference drop and callback, or
// mbuf free.
void free_snd_seg_buf(zsock_snd_queue* q, tcp_snd_seg* seg);

// Transmission. The next segment of at most `maxlen` bytes: the head of the
// send list (taken off it) or, with `retrans`, the retransmit segment that
// holds `seq` (it stays there). Null when there is none or a split failed.
tcp_snd_seg* xmit_pkt(zsock_snd_queue* q, uint32_t seq, uint32_t maxlen, int retrans);
// Cuts `old` at `pos` into `seg` (from the segment pool), linked after it
// in `list` (1 send list, 2 retransmit list). 0, or -1.
int split_snd_seg(zsock_snd_queue* q, tcp_snd_seg* old, tcp_snd_seg* seg, uint32_t pos, int list);
// A payload mbuf pointing at a zero-copy segment's bytes, or null.
rte_mbuf* tcp_snd_seg_to_mbuf(zsock_snd_queue* q, tcp_snd_seg* seg);
// Back to the head of the send list after a failed first transmission.
void push_seg_back(zsock_snd_queue* q, tcp_snd_seg* seg);
// Into the retransmit list after a first transmission.
void enqueue_to_retrans_queue(zsock_snd_queue* q, tcp_snd_seg* seg);
// Releases acknowledged bytes from the head of the retransmit list; the
// bytes released.
uint32_t dequeue_retrans_queue(zsock_snd_queue* q, uint64_t acked);

struct tcp_rcv_seg {
  TAILQ_ENTRY(tcp_rcv_seg) link;
  uint32_t seq;
  uint32_t end;    // seq + len
  rte_mbuf* mbuf;  // the packet holding the bytes; one reference
  uint8_t* data;
  uint32_t len;
};
TAILQ_HEAD(tcp_rcv_seg_list, tcp_rcv_seg);

enum zsock_rcv_counter : int {
  RCVQ_OOO,
  RCVQ_DROP_SEQ_ERR,
  RCVQ_DROP_NO_SEG,
  RCVQ_DROP_NO_MEM,
  RCVQ_SHRINK_OOO,
  RCVQ_DROP_DUP,
  RCVQ_COUNTER_NUM,
};
// "queue ooo", "queue drop seq err", ...
extern const char* const zsock_rcv_counter_labels[RCVQ_COUNTER_NUM];

struct zsock_rcv_queue {
  uint64_t merged_len;  // readable bytes
  uint64_t size;
  uint64_t total_len;  // bytes held in both lists
  uint32_t init_seq;
  uint32_t head;  // first unread byte
  rte_mempool* pool;
  tcp_rcv_seg_list in_order;
  tcp_rcv_seg_list ooo;
  uint64_t counters[RCVQ_COUNTER_NUM];
};

// Null after logging without memory, or without the core's segment pool.
zsock_rcv_queue* zsock_rcv_queue_init(ustk_manager* ustk, uint32_t init_seq, uint64_t size);
// Releases every segment; the caller frees the record with rte_free.
void zsock_rcv_queue_fini(zsock_rcv_queue* q);
// Takes a payload lying in a received packet: its length (also for a
// duplicate); -1 it starts before head, -2 no room after shrinking, -3 no
// room out of order, -4 no segment record, kRcvqPoolShort the packet's pool
// is down to its reserve (the payload is not held; counted, not logged).
inline constexpr int kRcvqPoolShort = -5;
int queue_tcp_seg(zsock_rcv_queue* q, uint8_t* payload, uint32_t len, uint32_t seq);
// Drops out-of-order segments from the highest sequence down until `need`
// bytes are free or the list is empty.
void zsock_rcv_queue_shrink(zsock_rcv_queue* q, uint32_t need);
// Zero-copy read: iovecs filled; the application owns each packet
// reference then (wytcp_wybuf_free of the iovec's address). -1 when nothing
// is readable.
int dequeue_tcp_seg_iov(zsock_rcv_queue* q, iovec* iov, int n);
// Bytes copied; -2 when nothing is readable or len is 0.
int dequeue_tcp_seg_copy(zsock_rcv_queue* q, void* dst, uint32_t len);

}  // namespace zelbo::tolm::network::ustk
