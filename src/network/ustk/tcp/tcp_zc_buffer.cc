/*
 * Holds the send and receive byte queues of TCP streams over DPDK mbufs. Sent bytes enter
 * snd_list, either copied into data mbufs or referenced in place; xmit_pkt takes a segment off,
 * the caller moves it to rtx_list, and acknowledgements release it through free_snd_seg_buf.
 * Received payloads join in_order, or wait in ooo until the gap before them fills, and leave
 * through the iovec or copy readers. A finished send queue is parked on the manager's release
 * list, since ports may still point at its bytes.
 */
#include "network/ustk/tcp/tcp_zc_buffer.h"

#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/ustk_vtophys.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/memory_mgt.h"
#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/wybuf/wybuf.h"

namespace zelbo::tolm::network::ustk {

// A text's position is the number of the counter it names, so these entries must keep the order of
// the counter constants.
const char* const zsock_snd_counter_labels[SNDQ_COUNTER_NUM] = {
    "tx length error",       "tx queue snd seg error", "tx queue snd data pool no nbuf",
    "tx split snd seg",      "tx split rtx seg",       "tx no send window",
    "tx from backlog queue", "tx oustanding",          "tx ring empty",
};

const char* const zsock_rcv_counter_labels[RCVQ_COUNTER_NUM] = {
    "queue ooo", "queue drop seq err", "queue drop no seg", "queue drop no mem", "shrink ooo", "queue drop dup_pkts",
};

namespace {

// The stream id is logged in two parts: the bits from 24 up, then the low 24 bits. An id of
// 0x02000005 prints as 2:5, and a queue already detached from its stream prints as 0:0.
uint32_t StreamIdHigh(const zsock_snd_queue* q) { return q->stream != nullptr ? q->stream->id >> 24 : 0; }
uint32_t StreamIdLow(const zsock_snd_queue* q) { return q->stream != nullptr ? q->stream->id & 0xFFFFFF : 0; }

// The result indexes the per-core pool arrays; a manager without a thread context uses the pools
// of core 0.
int CoreOf(const ustk_manager* ustk) { return ustk->thread_ctx != nullptr ? ustk->thread_ctx->cpu : 0; }

tcp_snd_seg* NewSndSeg(zsock_snd_queue* q) { return static_cast<tcp_snd_seg*>(MPAllocateChunk(q->seg_pool)); }

// The type decides who counts references: wybuf memory gets one reference per segment, other
// memory gets none and is released by free_snd_seg_buf in another way.
uint32_t BufferType(const void* addr, uint64_t len) {
  return is_wybuf_mem(addr, len) ? ZSOCK_BUF_WYBUF : ZSOCK_BUF_OTHER;
}

// The mbuf of `mp` whose buffer holds `addr`, or null: first whether the
// address lies in the pool's memory at all, then which object holds it.
rte_mbuf* PoolMbufOf(rte_mempool* mp, const void* addr) {
  if (mp == nullptr) return nullptr;
  const auto a = reinterpret_cast<uintptr_t>(addr);
  bool inside = false;
  rte_mempool_memhdr* hdr;
  STAILQ_FOREACH(hdr, &mp->mem_list, next) {
    const auto start = reinterpret_cast<uintptr_t>(hdr->addr);
    if (a >= start && a < start + hdr->len) inside = true;
  }
  if (!inside) return nullptr;
  struct Find {
    uintptr_t addr;
    rte_mbuf* found;
  } find{a, nullptr};
  // The walk visits each object of the pool and cannot stop at a hit, which is why the memory
  // range test comes first. The callback captures nothing, as DPDK takes a plain function pointer,
  // so its state travels through opaque.
  rte_mempool_obj_iter(
      mp,
      [](rte_mempool*, void* opaque, void* obj, unsigned) {
        auto* f = static_cast<Find*>(opaque);
        auto* m = static_cast<rte_mbuf*>(obj);
        const auto start = reinterpret_cast<uintptr_t>(m->buf_addr);
        if (f->addr >= start && f->addr < start + m->buf_len) f->found = m;
      },
      &find);
  return find.found;
}

// Appends the segment copy mode is filling to the send list.
void FlushMergeSeg(zsock_snd_queue* q) {
  // While open, the segment is on no list, so xmit_pkt cannot see it, though its bytes already
  // count in sndq_len. Calling this with nothing open does nothing.
  if (q->merge_seg == nullptr) return;
  TAILQ_INSERT_TAIL(&q->snd_list, q->merge_seg, link);
  q->merge_seg = nullptr;
  q->merge_mbuf = nullptr;
}

// A non-null old is the segment that was being split when the allocation failed; null means that
// new data was being copied in.
void LogNoDataMbuf(const zsock_snd_queue* q, const void* old) {
  if (old == nullptr) {
    USTK_LOG(kUstkLogNotice, "stream: %u:%u snd_data_pool<%p> %lu times can't alloc mbuf.<sock:%p>\n", StreamIdHigh(q),
             StreamIdLow(q), static_cast<void*>(q->data_pool), q->counters[SNDQ_DATA_POOL_NO_MBUF],
             static_cast<const void*>(q));
  } else {
    USTK_LOG(kUstkLogNotice, "stream: %u:%u snd_data_pool<%p> %lu times can't alloc mbuf.<sock:%p,old:%p>\n",
             StreamIdHigh(q), StreamIdLow(q), static_cast<void*>(q->data_pool), q->counters[SNDQ_DATA_POOL_NO_MBUF],
             static_cast<const void*>(q), old);
  }
}

rte_mbuf* NewDataMbuf(zsock_snd_queue* q, const void* old) {
  // A queue without a data pool, as zero-copy-only transmission allows, takes the same path as an
  // exhausted pool: the failure is counted, logged and returned as null.
  rte_mbuf* m = q->data_pool != nullptr ? rte_pktmbuf_alloc(q->data_pool) : nullptr;
  if (m == nullptr) {
    ++q->counters[SNDQ_DATA_POOL_NO_MBUF];
    LogNoDataMbuf(q, old);
  }
  return m;
}

// Bytes a copy-mode mbuf takes: one segment, within its room.
uint16_t MbufSegCap(const rte_mbuf* m, uint16_t mss) {
  const uint16_t room = static_cast<uint16_t>(m->buf_len - m->data_off);
  // With 2048 bytes of room, an mss of 1460 gives 1460 and an mss of 9000 gives 2048. An mss of 0
  // means no segment limit, so the room alone decides.
  return mss != 0 ? std::min(mss, room) : room;
}

// Needs q to be on the release list. The segments go first, because free_snd_seg_buf still reads
// data_pool and the saved callback, and their chunks return to seg_pool; only then may the pools
// be cleared and q freed.
void ReleaseQueue(ustk_manager* ustk, zsock_snd_queue* q) {
  for (tcp_snd_seg_list* list : {&q->snd_list, &q->rtx_list}) {
    while (tcp_snd_seg* seg = TAILQ_FIRST(list)) {
      TAILQ_REMOVE(list, seg, link);
      free_snd_seg_buf(q, seg);
      MPFreeChunk(q->seg_pool, seg);
    }
  }
  if (!TAILQ_EMPTY(&q->backlog)) {
    // The backlog segment is a member of the queue itself, so its buffer is released but no chunk
    // goes back to seg_pool.
    TAILQ_REMOVE(&q->backlog, &q->backlog_seg, link);
    free_snd_seg_buf(q, &q->backlog_seg);
  }
  q->payload_pool = nullptr;
  q->seg_pool = nullptr;
  q->data_pool = nullptr;
  TAILQ_REMOVE(&ustk->sndq_release_list, q, release_link);
  --ustk->sndq_release_cnt;
  rte_free(q);
}

// Held payloads keep their packets out of the receive pool, which all the
// streams of the queue share. The last eighth of it stays for packets that
// are only looked at (ACKs, window updates): without them, streams whose
// readers wait for their own sends to be acknowledged can hold every
// packet, and nothing ever arrives again. A payload dropped here is
// acknowledged at once and comes again.
bool ReceivePoolShort(const rte_mempool* mp) {
  // For a pool of 8192 packets the reserve is 1024, so the pool counts as short once 1024 or fewer
  // are free.
  const unsigned reserve = mp->size / 8;
  // The ring alone is a cheap lower bound of what is free.
  if (rte_mempool_get_ops(mp->ops_index)->get_count(mp) > reserve) return false;
  // The exact count adds the packets cached per core, which costs more, so it is taken only when
  // the ring alone does not settle the answer.
  return rte_mempool_avail_count(mp) <= reserve;
}

// Gives back the queue's one reference on the packet and the chunk. The caller must have unlinked
// the segment and corrected total_len.
void FreeRcvSeg(zsock_rcv_queue* q, tcp_rcv_seg* seg) {
  rte_pktmbuf_free(seg->mbuf);
  seg->mbuf = nullptr;
  MPFreeChunk(q->pool, seg);
}

// In-order append, then whatever of the out-of-order list it reaches.
void AppendInOrder(zsock_rcv_queue* q, tcp_rcv_seg* seg) {
  TAILQ_INSERT_TAIL(&q->in_order, seg, link);
  // merged_len counts in-order bytes only, while total_len also counts those in ooo. A segment
  // moving over from ooo therefore adds to merged_len and takes only its overlap off total_len.
  q->merged_len += seg->len;
  q->total_len += seg->len;
  while (tcp_rcv_seg* c = TAILQ_FIRST(&q->ooo)) {
    const uint32_t end = TAILQ_LAST(&q->in_order, tcp_rcv_seg_list)->end;
    if (SeqGt(c->seq, end)) break;
    TAILQ_REMOVE(&q->ooo, c, link);
    if (SeqGt(c->end, end)) {
      // If in-order data ends at 1700 and c covers 1600 to 1800, cut is 100: c becomes 1700 to
      // 1800, merged_len grows by 100 and total_len drops by 100.
      const uint32_t cut = end - c->seq;
      c->data += cut;
      c->len -= cut;
      c->seq = end;
      TAILQ_INSERT_TAIL(&q->in_order, c, link);
      q->merged_len += c->len;
      q->total_len -= cut;
    } else {
      q->total_len -= c->len;
      FreeRcvSeg(q, c);
    }
  }
}

// Keeps ooo sorted by sequence and free of overlaps, which lets AppendInOrder look only at its
// first entry. The queue owns r from here on, and r may be freed.
void InsertOutOfOrder(zsock_rcv_queue* q, tcp_rcv_seg* r) {
  const tcp_rcv_seg* last = TAILQ_LAST(&q->ooo, tcp_rcv_seg_list);
  // Packets arriving in order after a loss extend the last entry, so this common case needs no
  // walk.
  if (last == nullptr || last->end == r->seq) {
    TAILQ_INSERT_TAIL(&q->ooo, r, link);
    q->total_len += r->len;
    return;
  }
  tcp_rcv_seg* c = TAILQ_FIRST(&q->ooo);
  while (c != nullptr) {
    if (SeqLeq(r->end, c->seq)) {
      TAILQ_INSERT_BEFORE(c, r, link);
      q->total_len += r->len;
      return;
    }
    tcp_rcv_seg* next = TAILQ_NEXT(c, link);
    if (SeqLeq(c->end, r->seq)) {
      c = next;
      continue;
    }
    if (SeqLeq(c->seq, r->seq) && SeqGeq(c->end, r->end)) {
      FreeRcvSeg(q, r);  // wholly held already
      return;
    }
    if (SeqLt(c->seq, r->seq)) {
      // c ends inside r: keep what lies after c.
      const uint32_t cut = c->end - r->seq;
      r->data += cut;
      r->len -= cut;
      r->seq = c->end;
      c = next;
      continue;
    }
    if (SeqGeq(r->end, c->end)) {
      // Here c lies wholly inside r, so the new segment replaces it. Its bytes leave total_len
      // now, and r's are added once it is linked.
      TAILQ_REMOVE(&q->ooo, c, link);
      q->total_len -= c->len;
      FreeRcvSeg(q, c);
      c = next;
      continue;
    }
    // r starts first and ends inside c.
    r->len -= r->end - c->seq;
    // The length is cut before end moves, because the cut is computed from the old end. With r at
    // 100 to 250 and c starting at 200, r keeps 100 bytes.
    r->end = c->seq;
    TAILQ_INSERT_BEFORE(c, r, link);
    q->total_len += r->len;
    return;
  }
  TAILQ_INSERT_TAIL(&q->ooo, r, link);
  q->total_len += r->len;
}

}  // namespace

uint32_t zsock_snd_queue_free(const zsock_snd_queue* q) {
  // Unsent and unacknowledged bytes both use up the window, and the sum is 64-bit so it cannot
  // wrap. With size 65536, 40000 unsent and 20000 in flight, 5536 bytes are left.
  const uint64_t used = uint64_t{q->sndq_len} + q->rtxq_len;
  return used >= q->size ? 0 : static_cast<uint32_t>(q->size - used);
}

zsock_snd_queue* zsock_snd_queue_init(ustk_manager* ustk, uint32_t init_seq, uint32_t size, tcp_stream* stream) {
  // Zeroed memory gives the counters, lengths, iovec positions and open merge segment their
  // starting values; only the other fields are set below.
  auto* q = static_cast<zsock_snd_queue*>(rte_zmalloc("NULL", sizeof(zsock_snd_queue), 64));
  if (q == nullptr) {
    USTK_LOG(kUstkLogError, "Faild to allocate tcp send sock\n");
    return nullptr;
  }
  q->sndq_seq = init_seq;
  q->init_seq = init_seq;
  q->head = init_seq;
  q->size = size;
  q->stream = stream;
  TAILQ_INIT(&q->snd_list);
  TAILQ_INIT(&q->rtx_list);
  TAILQ_INIT(&q->backlog);
  const int core = CoreOf(ustk);
  q->payload_pool = pktmbuf_tx_payload_pool[core];
  q->seg_pool = pktmbuf_tx_snd_seg_pool[core];
  q->data_pool = pktmbuf_tx_data_pool[core];
  // Zero-copy-only transmission has no data pool; its streams write
  // zero-copy only.
  if (q->payload_pool == nullptr || q->seg_pool == nullptr || (q->data_pool == nullptr && CONFIG.tx_zero_copy == 0)) {
    rte_free(q);
    return nullptr;
  }
  return q;
}

// Detaches the queue from its stream and parks it instead of freeing it. The release callback is
// copied first, because the buffers are released later, when q->stream is null.
int zsock_snd_queue_fini(ustk_manager* ustk, zsock_snd_queue* q) {
  if (q == nullptr) return -1;
  if (q->stream != nullptr) {
    q->release_cb = q->stream->release_cb;
    q->release_cb_arg = q->stream->release_cb_arg;
    q->stream = nullptr;
  }
  TAILQ_INSERT_TAIL(&ustk->sndq_release_list, q, release_link);
  ++ustk->sndq_release_cnt;
  return -1;
}

// Frees the parked queues together or not at all: one payload mbuf of this core's pool still in
// use holds back the whole list until a later call.
void tcp_free_session_resource(ustk_manager* ustk) {
  if (ustk->sndq_release_cnt == 0) return;
  // Payload mbufs the ports still hold point at zero-copy bytes of these
  // queues. Copied segments need no wait: a port holds its own reference
  // on their data mbufs.
  rte_mempool* payload = pktmbuf_tx_payload_pool[CoreOf(ustk)];
  if (payload != nullptr && rte_mempool_in_use_count(payload) != 0) return;
  tcp_free_all_session_resource(ustk);
}

// Does not check for payload mbufs in flight, so a caller that skips tcp_free_session_resource
// must know that no port still reads the queues' zero-copy bytes.
void tcp_free_all_session_resource(ustk_manager* ustk) {
  while (zsock_snd_queue* q = TAILQ_FIRST(&ustk->sndq_release_list)) ReleaseQueue(ustk, q);
}

// Packs the buffers of one write call, numbered index of count, into segments of up to mss bytes.
// Two buffers of 1000 bytes at mss 1460 give segments of 1460 and 540. The result is the number of
// bytes taken, which may be less than len when the window or a pool runs out.
uint32_t queue_snd_buf_merge_copy(zsock_snd_queue* q, const void* data, uint32_t len, int index, int count,
                                  uint16_t mss) {
  if (len == 0) {
    ++q->counters[SNDQ_LENGTH_ERROR];
    return 0;
  }
  const uint32_t space = zsock_snd_queue_free(q);
  if (space == 0) {
    // The caller stops here: what the call queued so far must be sendable.
    FlushMergeSeg(q);
    ++q->counters[SNDQ_NO_SEND_WINDOW];
    return 0;
  }
  // The segment a call left open never takes bytes of another call.
  if (index == 0) FlushMergeSeg(q);
  const uint32_t n = std::min(len, space);
  // A short copy ends the call as surely as its last buffer does, so the open segment must be
  // flushed then too.
  const bool call_ends = index + 1 >= count || n < len;
  const auto* src = static_cast<const uint8_t*>(data);
  uint32_t copied = 0;
  while (copied < n) {
    if (q->merge_mbuf == nullptr || q->merge_mbuf->data_len >= MbufSegCap(q->merge_mbuf, mss)) {
      FlushMergeSeg(q);
      rte_mbuf* m = NewDataMbuf(q, nullptr);
      // The flush just above left no segment open, so the bytes copied so far are already on
      // snd_list and can be sent.
      if (m == nullptr) return copied;
      tcp_snd_seg* seg = NewSndSeg(q);
      if (seg == nullptr) {
        rte_pktmbuf_free(m);
        ++q->counters[SNDQ_SEG_ERROR];
        USTK_LOG(kUstkLogNotice, "stream: %u:%u snd_seg_pool<%p> %lu times can't alloc seg.<sock:%p>\n",
                 StreamIdHigh(q), StreamIdLow(q), static_cast<void*>(q->seg_pool), q->counters[SNDQ_SEG_ERROR],
                 static_cast<void*>(q));
        return copied;
      }
      // sndq_seq is the sequence number of the first unsent byte, so adding the unsent length
      // gives the number of the next byte to queue.
      seg->seq = q->sndq_seq + q->sndq_len;
      seg->len = 0;
      seg->zc = 0;
      seg->buf = m;
      seg->data = rte_pktmbuf_mtod(m, uint8_t*);
      seg->type = BufferType(m, sizeof(rte_mbuf));
      // free_snd_seg_buf drops this reference again for the same type, so the two must stay
      // paired.
      if (seg->type == ZSOCK_BUF_WYBUF) wybuf_add_refcnt(m);
      q->merge_seg = seg;
      q->merge_mbuf = m;
    }
    rte_mbuf* m = q->merge_mbuf;
    const uint32_t k = std::min<uint32_t>({n - copied, static_cast<uint32_t>(MbufSegCap(m, mss) - m->data_len),
                                           rte_pktmbuf_tailroom(rte_pktmbuf_lastseg(m))});
    char* dst = rte_pktmbuf_append(m, static_cast<uint16_t>(k));
    memcpy(dst, src + copied, k);
    q->merge_seg->len += k;
    q->sndq_len += k;
    copied += k;
    if (m->data_len >= MbufSegCap(m, mss)) FlushMergeSeg(q);
  }
  if (call_ends) FlushMergeSeg(q);
  return copied;
}

// Queues a caller's buffer without copying; the bytes must stay unchanged until released. Returns
// 0 if all of it was queued, -1 if nothing was taken, and -2 if the rest went to the backlog. With
// len 5000, space 3000 and mss 1460, segments of 1460, 1460 and 80 are queued and 2000 bytes wait.
int queue_snd_buf(zsock_snd_queue* q, void* buf, uint32_t len, uint16_t mss, uint32_t type) {
  if (len == 0) {
    ++q->counters[SNDQ_LENGTH_ERROR];
    return -1;
  }
  // One remainder at most: it must be queued before anything new.
  if (!TAILQ_EMPTY(&q->backlog)) return -1;
  const uint32_t space = zsock_snd_queue_free(q);
  if (space == 0) {
    ++q->counters[SNDQ_NO_SEND_WINDOW];
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(buf);
  const uint32_t g = std::min(len, space);
  const uint32_t cut = mss != 0 ? mss : g;
  uint32_t queued = 0;
  while (queued < g) {
    tcp_snd_seg* seg = NewSndSeg(q);
    if (seg == nullptr) {
      ++q->counters[SNDQ_SEG_ERROR];
      break;
    }
    seg->zc = 1;
    seg->type = type;
    seg->seq = q->sndq_seq + q->sndq_len;
    seg->len = std::min(g - queued, cut);
    seg->data = bytes + queued;
    seg->buf = seg->data;
    // Each segment holds its own reference, so the buffer is reported free only after the last of
    // its segments is acknowledged.
    if (type == ZSOCK_BUF_WYBUF) wybuf_add_refcnt(seg->data);
    q->sndq_len += seg->len;
    TAILQ_INSERT_TAIL(&q->snd_list, seg, link);
    queued += seg->len;
  }
  if (queued == len) return 0;
  // This also catches an exhausted segment pool: even with nothing queued, the whole buffer waits
  // here and the result is -2.
  tcp_snd_seg& rest = q->backlog_seg;
  rest.seq = q->sndq_seq + q->sndq_len;
  rest.len = len - queued;
  rest.type = type;
  rest.zc = 1;
  rest.data = bytes + queued;
  rest.buf = rest.data;
  if (type == ZSOCK_BUF_WYBUF) wybuf_add_refcnt(rest.data);
  TAILQ_INSERT_TAIL(&q->backlog, &rest, link);
  return -2;
}

// Returns 0 when no remainder is left and -1 while one still waits.
int check_backlog_queue(zsock_snd_queue* q, uint16_t mss) {
  if (TAILQ_EMPTY(&q->backlog)) return 0;
  tcp_snd_seg& rest = q->backlog_seg;
  // The remainder comes off first, since queue_snd_buf refuses to work while the backlog is
  // occupied. Its fields are copied out because that call may refill the same backlog_seg.
  TAILQ_REMOVE(&q->backlog, &rest, link);
  void* buf = rest.buf;
  const uint32_t len = rest.len;
  const uint32_t type = rest.type;
  // queue_snd_buf takes fresh references for what it queues, so the backlog's own is given up here
  // and taken again if nothing was accepted.
  if (type == ZSOCK_BUF_WYBUF) wybuf_dec_refcnt(buf);
  if (queue_snd_buf(q, buf, len, mss, type) == -1) {
    if (type == ZSOCK_BUF_WYBUF) wybuf_add_refcnt(buf);
    TAILQ_INSERT_TAIL(&q->backlog, &rest, link);
    return -1;
  }
  return TAILQ_EMPTY(&q->backlog) ? 0 : -1;
}

int check_outstanding_iovs(zsock_snd_queue* q, uint16_t mss) {
  if (q->iov_next == q->iov_cnt) return 0;
  if (q->iov_next > q->iov_cnt) return -1;
  while (q->iov_next < q->iov_cnt) {
    const iovec& e = q->iov[q->iov_next];
    if (e.iov_base == nullptr || e.iov_len == 0) {
      ustk_log(kUstkLogError, __FILE_NAME__, __LINE__, "zsock_cb_write", "invalid iov, skipped\n");
      ++q->iov_next;
      continue;
    }
    // The length is narrowed to 32 bits below; a larger one would be cut silently.
    if (e.iov_len > 0xFFFFFFFFu) {
      ustk_log(kUstkLogError, __FILE_NAME__, __LINE__, "zsock_cb_write", "invalid iov, length error, skipped\n");
      ++q->iov_next;
      continue;
    }
    const int r =
        queue_snd_buf(q, e.iov_base, static_cast<uint32_t>(e.iov_len), mss, BufferType(e.iov_base, e.iov_len));
    // Nothing of this entry was taken, so iov_next stays and the next call tries it again.
    if (r == -1) return -1;
    // Advances even on -2: the backlog now owns the rest of the entry, and offering it again would
    // send its bytes twice.
    ++q->iov_next;
    if (r == -2) return -1;
  }
  return -1;
}

void free_snd_seg_buf(zsock_snd_queue* q, tcp_snd_seg* seg) {
  // A live stream's callback is used; after zsock_snd_queue_fini the copy saved in the queue
  // stands in for it.
  const ustk_release_fn cb = q->stream != nullptr ? q->stream->release_cb : q->release_cb;
  void* arg = q->stream != nullptr ? q->stream->release_cb_arg : q->release_cb_arg;
  if (seg->zc == 0) {
    // The stack's own copy: no one else is told.
    if (seg->type == ZSOCK_BUF_WYBUF) wybuf_dec_refcnt(seg->buf);
    rte_pktmbuf_free(static_cast<rte_mbuf*>(seg->buf));
    return;
  }
  if (seg->type == ZSOCK_BUF_WYBUF) {
    // A buffer cut into three segments gives one callback, at the third release, with the aligned
    // address of the buffer rather than that of the segment.
    if (wybuf_dec_refcnt(seg->buf) == 0 && cb != nullptr) cb(wybuf_addr_aligned(seg->buf), 0, arg);
    return;
  }
  // Other zero-copy memory may be an mbuf of the queue's own data pool, which goes straight back
  // there; the callback hears only of foreign memory, with 1 as its second argument.
  if (rte_mbuf* m = PoolMbufOf(q->data_pool, seg->buf)) {
    rte_pktmbuf_free(m);
  } else if (cb != nullptr) {
    cb(seg->buf, 1, arg);
  }
}

// Returns at most maxlen bytes, splitting the segment if needed. New data leaves snd_list and the
// caller must pass it to enqueue_to_retrans_queue or push_seg_back; a retransmitted segment stays
// on rtx_list.
tcp_snd_seg* xmit_pkt(zsock_snd_queue* q, uint32_t seq, uint32_t maxlen, int retrans) {
  if (maxlen == 0) return nullptr;
  tcp_snd_seg* seg = nullptr;
  if (retrans == 0) {
    seg = TAILQ_FIRST(&q->snd_list);
  } else {
    TAILQ_FOREACH(seg, &q->rtx_list, link) {
      // The unsigned difference tests both ends at once. For a segment at 1000 of length 500, seq
      // 1200 gives 200 and matches, while seq 900 wraps to a huge value and does not.
      if (seq - seg->seq < seg->len) break;
    }
  }
  if (seg == nullptr) return nullptr;
  if (maxlen < seg->len) {
    tcp_snd_seg* rest = NewSndSeg(q);
    if (rest == nullptr) {
      ++q->counters[SNDQ_SEG_ERROR];
      return nullptr;
    }
    // On failure split_snd_seg has already returned the rest chunk to the pool, so it must not be
    // freed again here.
    if (split_snd_seg(q, seg, rest, maxlen, retrans == 0 ? 1 : 2) != 0) return nullptr;
    ++q->counters[retrans == 0 ? SNDQ_SPLIT_SND_SEG : SNDQ_SPLIT_RTX_SEG];
  }
  if (retrans == 0) {
    TAILQ_REMOVE(&q->snd_list, seg, link);
    q->sndq_seq += seg->len;
    q->sndq_len -= seg->len;
  }
  return seg;
}

// Cuts old at pos and links the tail, seg, right after it; list 1 means snd_list, other values
// rtx_list. Splitting 1460 bytes at 1000 with pos 500 leaves 1000 to 1500 and 1500 to 2460. Queue
// lengths do not change, and on failure old is untouched.
int split_snd_seg(zsock_snd_queue* q, tcp_snd_seg* old, tcp_snd_seg* seg, uint32_t pos, int list) {
  const uint32_t rest = old->len - pos;
  uint8_t* start = old->data + pos;
  seg->seq = old->seq + pos;
  seg->zc = old->zc;
  if (old->zc != 0) {
    seg->data = start;
    seg->buf = start;
    seg->type = old->type;
    if (seg->type == ZSOCK_BUF_WYBUF) wybuf_add_refcnt(start);
  } else {
    rte_mbuf* m = NewDataMbuf(q, old);
    char* dst = m != nullptr ? rte_pktmbuf_append(m, static_cast<uint16_t>(rest)) : nullptr;
    if (dst == nullptr) {
      if (m != nullptr) rte_pktmbuf_free(m);
      MPFreeChunk(q->seg_pool, seg);
      return -1;
    }
    memcpy(dst, start, rest);
    // Keeps the old mbuf's data length equal to its segment's length; dequeue_retrans_queue does
    // the same when it trims the front.
    rte_pktmbuf_trim(static_cast<rte_mbuf*>(old->buf), static_cast<uint16_t>(rest));
    seg->buf = m;
    seg->data = rte_pktmbuf_mtod(m, uint8_t*);
    // The new mbuf's own kind, so that its reference matches.
    seg->type = BufferType(m, sizeof(rte_mbuf));
    if (seg->type == ZSOCK_BUF_WYBUF) wybuf_add_refcnt(m);
  }
  seg->len = rest;
  old->len = pos;
  tcp_snd_seg_list* head = list == 1 ? &q->snd_list : &q->rtx_list;
  TAILQ_INSERT_AFTER(head, old, seg, link);
  return 0;
}

rte_mbuf* tcp_snd_seg_to_mbuf(zsock_snd_queue* q, tcp_snd_seg* seg) {
  // The mbuf length fields set below are 16 bits wide, so a longer segment cannot be described.
  if (seg->len > UINT16_MAX) return nullptr;
  rte_mbuf* m = rte_pktmbuf_alloc(q->payload_pool);
  if (m == nullptr) return nullptr;
  // The mbuf is pointed at the segment's bytes instead of copying them, and no reference is taken
  // on them. With data_off 0 there is no headroom to prepend headers.
  m->buf_addr = seg->data;
  rte_mbuf_iova_set(m, seg->type == ZSOCK_BUF_WYBUF ? wybuf_get_phy(seg->data) : wytcp_vtophys(seg->data));
  m->data_off = 0;
  m->buf_len = static_cast<uint16_t>(seg->len);
  m->data_len = static_cast<uint16_t>(seg->len);
  m->pkt_len = seg->len;
  return m;
}

// Undoes xmit_pkt for new data. It must be the segment taken last, because sndq_seq is set back to
// its start and the list has to stay contiguous.
void push_seg_back(zsock_snd_queue* q, tcp_snd_seg* seg) {
  TAILQ_INSERT_HEAD(&q->snd_list, seg, link);
  q->sndq_seq = seg->seq;
  q->sndq_len += seg->len;
}

void enqueue_to_retrans_queue(zsock_snd_queue* q, tcp_snd_seg* seg) {
  const tcp_snd_seg* last = TAILQ_LAST(&q->rtx_list, tcp_snd_seg_list);
  // Normal sending appends directly after the last segment, which leaves the first one, and so
  // head, unchanged. Otherwise the list is searched for the sorted place and head is read again.
  if (last != nullptr && last->seq + last->len == seg->seq) {
    TAILQ_INSERT_TAIL(&q->rtx_list, seg, link);
  } else {
    tcp_snd_seg* c;
    TAILQ_FOREACH(c, &q->rtx_list, link) {
      if (SeqGt(c->seq, seg->seq)) break;
    }
    if (c != nullptr) {
      TAILQ_INSERT_BEFORE(c, seg, link);
    } else {
      TAILQ_INSERT_TAIL(&q->rtx_list, seg, link);
    }
    q->head = TAILQ_FIRST(&q->rtx_list)->seq;
  }
  q->rtxq_len += seg->len;
}

uint32_t dequeue_retrans_queue(zsock_snd_queue* q, uint64_t acked) {
  // An acknowledgement beyond what is in flight is limited to rtxq_len. With two segments of 1000
  // bytes, acked 1500 frees the first, trims 500 off the second and returns 1500.
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(acked, q->rtxq_len));
  uint32_t released = 0;
  while (n > 0) {
    tcp_snd_seg* seg = TAILQ_FIRST(&q->rtx_list);
    if (seg == nullptr) break;
    const uint32_t k = std::min(n, seg->len);
    // Only data moves forward; buf keeps the address that free_snd_seg_buf needs for the release.
    seg->data += k;
    seg->seq += k;
    seg->len -= k;
    q->rtxq_len -= k;
    q->head += k;
    if (seg->len == 0) {
      TAILQ_REMOVE(&q->rtx_list, seg, link);
      free_snd_seg_buf(q, seg);
      MPFreeChunk(q->seg_pool, seg);
    } else if (seg->zc == 0) {
      // Trimmed in place, so that a retransmission sends only what is owed.
      rte_pktmbuf_adj(static_cast<rte_mbuf*>(seg->buf), static_cast<uint16_t>(k));
    }
    n -= k;
    released += k;
  }
  return released;
}

zsock_rcv_queue* zsock_rcv_queue_init(ustk_manager* ustk, uint32_t init_seq, uint64_t size) {
  auto* q = static_cast<zsock_rcv_queue*>(rte_zmalloc("NULL", sizeof(zsock_rcv_queue), 64));
  if (q == nullptr) {
    USTK_LOG(kUstkLogError, "failed to allocate tcp rcv sock\n");
    return nullptr;
  }
  q->head = init_seq;
  q->init_seq = init_seq;
  q->size = size;
  TAILQ_INIT(&q->in_order);
  TAILQ_INIT(&q->ooo);
  q->pool = pktmbuf_rx_rcv_seg_pool[CoreOf(ustk)];
  if (q->pool == nullptr) {
    rte_free(q);
    return nullptr;
  }
  return q;
}

// Releases the held packets and chunks of both lists; the memory of q itself is not freed here.
void zsock_rcv_queue_fini(zsock_rcv_queue* q) {
  if (q == nullptr) return;
  for (tcp_rcv_seg_list* list : {&q->in_order, &q->ooo}) {
    while (tcp_rcv_seg* seg = TAILQ_FIRST(list)) {
      TAILQ_REMOVE(list, seg, link);
      FreeRcvSeg(q, seg);
    }
  }
  q->pool = nullptr;
}

// Returns len when the payload was handled, duplicates included, and a negative code when it was
// dropped. The queue takes its own packet reference, so the caller keeps the one it had.
int queue_tcp_seg(zsock_rcv_queue* q, uint8_t* payload, uint32_t len, uint32_t seq) {
  // Head is the first unread byte, so this is the next byte the stream lacks; the sum wraps along
  // with the sequence space.
  const uint32_t expected = q->head + static_cast<uint32_t>(q->merged_len);
  if (SeqLt(seq, q->head)) {
    ++q->counters[RCVQ_DROP_SEQ_ERR];
    return -1;
  }
  const bool in_order = seq == expected;
  if (q->total_len + len > q->size) {
    if (!in_order) {
      ++q->counters[RCVQ_DROP_NO_MEM];
      return -3;
    }
    // Only in-order data may push out ooo segments, because it can be read at once; out-of-order
    // data that does not fit is dropped.
    zsock_rcv_queue_shrink(q, len);
    if (q->total_len + len > q->size) {
      ++q->counters[RCVQ_DROP_NO_MEM];
      return -2;
    }
  }
  auto* seg = static_cast<tcp_rcv_seg*>(MPAllocateChunk(q->pool));
  if (seg == nullptr && in_order) {
    // Dropping ooo segments returns chunks to the same pool, so a second allocation can succeed.
    zsock_rcv_queue_shrink(q, len);
    seg = static_cast<tcp_rcv_seg*>(MPAllocateChunk(q->pool));
  }
  // Payload outside the stack's packet pools cannot be held by reference.
  rte_mbuf* m = seg != nullptr ? wybuf_get_mbuf(payload) : nullptr;
  if (m == nullptr) {
    if (seg != nullptr) MPFreeChunk(q->pool, seg);
    ++q->counters[RCVQ_DROP_NO_SEG];
    return -4;
  }
  // A duplicate is freed at once below and holds no packet, so a short receive pool is no reason
  // to refuse it.
  const bool duplicate = SeqLt(seq, expected) && SeqLeq(seq + len, expected);
  if (!duplicate && m->pool != nullptr && ReceivePoolShort(m->pool)) {
    MPFreeChunk(q->pool, seg);
    ++q->counters[RCVQ_DROP_NO_MEM];
    return kRcvqPoolShort;
  }
  rte_mbuf_refcnt_update(m, 1);
  seg->data = payload;
  seg->mbuf = m;
  seg->len = len;
  seg->seq = seq;
  seg->end = seq + len;
  if (SeqLt(seq, expected)) {
    if (SeqLeq(seg->end, expected)) {
      FreeRcvSeg(q, seg);
      ++q->counters[RCVQ_DROP_DUP];
      return static_cast<int>(len);
    }
    // With expected at 1500 and a payload of 1400 to 1700, cut is 100 and 200 new bytes are
    // appended from 1500.
    const uint32_t cut = expected - seq;
    seg->data += cut;
    seg->len -= cut;
    seg->seq = expected;
  } else if (!in_order) {
    ++q->counters[RCVQ_OOO];
    InsertOutOfOrder(q, seg);
    return static_cast<int>(len);
  }
  AppendInOrder(q, seg);
  return static_cast<int>(len);
}

void zsock_rcv_queue_shrink(zsock_rcv_queue* q, uint32_t need) {
  ++q->counters[RCVQ_SHRINK_OOO];
  uint64_t freed = 0;
  while (freed < need) {
    // Takes the segments farthest from the gap first, as they would be readable last. Whole
    // segments go, so more than need may be freed: for 1000 bytes, a tail of 600 and then one of
    // 800 free 1400.
    tcp_rcv_seg* seg = TAILQ_LAST(&q->ooo, tcp_rcv_seg_list);
    if (seg == nullptr) break;
    TAILQ_REMOVE(&q->ooo, seg, link);
    q->total_len -= seg->len;
    freed += seg->len;
    FreeRcvSeg(q, seg);
  }
}

int dequeue_tcp_seg_iov(zsock_rcv_queue* q, iovec* iov, int n) {
  if (TAILQ_EMPTY(&q->in_order)) return -1;
  int i = 0;
  for (; i < n; ++i) {
    tcp_rcv_seg* seg = TAILQ_FIRST(&q->in_order);
    if (seg == nullptr) break;
    iov[i].iov_base = seg->data;
    iov[i].iov_len = seg->len;
    // Head grows by what merged_len loses, so the expected sequence number in queue_tcp_seg stays
    // the same when data is read.
    q->head += seg->len;
    q->merged_len -= seg->len;
    q->total_len -= seg->len;
    TAILQ_REMOVE(&q->in_order, seg, link);
    // The packet reference goes with the iovec.
    MPFreeChunk(q->pool, seg);
  }
  return i;
}

int dequeue_tcp_seg_copy(zsock_rcv_queue* q, void* dst, uint32_t len) {
  // Limited to INT_MAX because the count is returned as an int. As merged_len is the sum of the
  // in_order lengths, the loop below cannot run out of segments.
  const auto n = static_cast<uint32_t>(std::min<uint64_t>({q->merged_len, len, INT_MAX}));
  if (n == 0) return -2;
  auto* out = static_cast<uint8_t*>(dst);
  uint32_t copied = 0;
  while (copied < n) {
    tcp_rcv_seg* seg = TAILQ_FIRST(&q->in_order);
    const uint32_t k = std::min(n - copied, seg->len);
    memcpy(out + copied, seg->data, k);
    // A partly read segment stays first in the list with its start moved forward, and the next
    // read continues from there.
    seg->data += k;
    seg->seq += k;
    seg->len -= k;
    copied += k;
    if (seg->len == 0) {
      TAILQ_REMOVE(&q->in_order, seg, link);
      FreeRcvSeg(q, seg);
    }
  }
  q->head += n;
  q->merged_len -= n;
  q->total_len -= n;
  return static_cast<int>(n);
}

}  // namespace zelbo::tolm::network::ustk
