// The receive queue: in-order and out-of-order payloads held in their
// packets, the cut rules, the drops, and both ways of reading.
#include <gtest/gtest.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/memory_mgt.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/testing/stream.h"

namespace zelbo::tolm::network::ustk {
namespace {

// Headers before the payload in each packet.
constexpr uint16_t kHeaders = 40;

// The value depends on the absolute sequence number, so a segment whose front was cut without
// moving its data pointer shows wrong bytes. ByteAt(1000) is 13005 mod 256 = 205 and ByteAt(1001)
// is 218; a cut of 100 bytes shifts the values by 1300 mod 256 = 20. The pattern repeats every 256
// bytes, so a slip by a multiple of 256 would go unnoticed.
uint8_t ByteAt(uint32_t seq) { return static_cast<uint8_t>(seq * 13 + 5); }

// Stands for a tcp_rcv_seg in expectations: two lists are equal when they hold the same ranges in
// the same order, wherever the bytes lie.
struct Seg {
  uint32_t seq;
  uint32_t len;
  bool operator==(const Seg&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing list as ranges, such as
// [2000 +900], instead of raw bytes.
void PrintTo(const Seg& s, std::ostream* os) { *os << "[" << s.seq << " +" << s.len << "]"; }

// Each test body calls StartWith with its own queue size, feeds the queue through Queue and reads
// its lists directly. TearDown then proves for every test that no packet reference and no segment
// record was leaked, so a test that takes packets or records itself must give them back before it
// ends.
class ReceiveQueueTest : public test::StreamTest {
 protected:
  // The ASSERT macros only return from this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. The queue's first expected byte is sequence number 1000, the base of
  // every number used in the tests.
  void StartWith(uint64_t size) {
    ConfigurePort();
    ASSERT_NO_FATAL_FAILURE(Start());
    rx_pool_ = pktmbuf_rx_pool[Peer().port()][0];
    ASSERT_NE(rx_pool_, nullptr);
    // Both baselines are taken before a payload is queued. The record count has to wait until the
    // queue exists, because the pool is reached through q_->pool.
    packets_free_ = rte_mempool_avail_count(rx_pool_);
    q_ = zsock_rcv_queue_init(Core(), 1000, size);
    ASSERT_NE(q_, nullptr);
    records_free_ = MPGetFreeChunks(q_->pool);
  }
  void TearDown() override {
    // The queue is still null when the test was skipped or StartWith stopped early; there is
    // nothing to release or count then.
    if (q_ != nullptr) {
      // The pool pointer is saved first, since the queue record that holds it is freed before the
      // count is read.
      rte_mempool* records = q_->pool;
      zsock_rcv_queue_fini(q_);
      rte_free(q_);
      EXPECT_EQ(rte_mempool_avail_count(rx_pool_), packets_free_) << "every packet reference was dropped";
      EXPECT_EQ(MPGetFreeChunks(records), records_free_);
    }
    StreamTest::TearDown();
  }

  // A packet carrying bytes [seq, seq + len) as the input path hands it over:
  // the queue takes its own reference, the input path drops its one.
  int Queue(uint32_t seq, uint32_t len) {
    // The result -100 marks a failure of the helper itself. It lies outside the codes of
    // queue_tcp_seg (-1 to -5), so it cannot pass for an expected refusal.
    rte_mbuf* m = rte_pktmbuf_alloc(rx_pool_);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return -100;
    auto* p = reinterpret_cast<uint8_t*>(rte_pktmbuf_append(m, static_cast<uint16_t>(kHeaders + len)));
    EXPECT_NE(p, nullptr) << "a payload of " << len << " bytes does not fit a packet";
    if (p == nullptr) {
      // The unused packet goes back at once, or the packet count in TearDown would be off by one
      // as well.
      rte_pktmbuf_free(m);
      return -100;
    }
    for (uint32_t i = 0; i < len; ++i) p[kHeaders + i] = ByteAt(seq + i);
    const int rc = queue_tcp_seg(q_, p + kHeaders, len, seq);
    // Dropping this reference is right for every result. If the queue kept the payload, its own
    // reference keeps the packet alive; if it refused the payload or saw a duplicate, this was the
    // last one and the packet returns to the pool.
    rte_pktmbuf_free(m);
    return rc;
  }
  static std::vector<Seg> Segs(const tcp_rcv_seg_list* list) {
    std::vector<Seg> v;
    tcp_rcv_seg* s;
    TAILQ_FOREACH(s, list, link) v.push_back({s->seq, s->len});
    return v;
  }
  // Every held segment names its own bytes: its data matches its seq and
  // its end is seq + len.
  void ExpectHeldBytes() const {
    for (const tcp_rcv_seg_list* list : {&q_->in_order, &q_->ooo}) {
      tcp_rcv_seg* s;
      TAILQ_FOREACH(s, list, link) {
        EXPECT_EQ(s->end, s->seq + s->len);
        // The packet must be found again from the data address alone, even after a cut has moved
        // that address: a zero-copy reader gets nothing but the address to free the packet with.
        EXPECT_EQ(wybuf_get_mbuf(s->data), s->mbuf);
        for (uint32_t i = 0; i < s->len; ++i) {
          if (s->data[i] != ByteAt(s->seq + i)) {
            ADD_FAILURE() << "byte " << i << " of the segment at " << s->seq;
            // One wrong byte usually means the rest of the segment is wrong too, so the check
            // stops at the first.
            return;
          }
        }
      }
    }
  }
  // Looking counters up by label ties the label table to the order of the enum: a swapped label
  // makes a test read the wrong counter. An unknown label fails the test instead of passing as 0.
  uint64_t Counter(const std::string& label) const {
    for (int i = 0; i < RCVQ_COUNTER_NUM; ++i) {
      if (label == zsock_rcv_counter_labels[i]) return q_->counters[i];
    }
    ADD_FAILURE() << "no counter " << label;
    return 0;
  }

  zsock_rcv_queue* q_ = nullptr;
  rte_mempool* rx_pool_ = nullptr;
  unsigned packets_free_ = 0;
  uint32_t records_free_ = 0;
};

// One payload handed to the queue. The result is the full length even when part of the payload was
// cut or the whole was a duplicate, so `merged` is what shows how much became readable.
struct Arrival {
  uint32_t seq;
  uint32_t len;
  int result;
  uint64_t merged;  // readable bytes afterwards
};
// A sequence of arrivals on a fresh queue and the complete state expected after the last one: both
// lists and the counters that moved.
struct ArrivalScript {
  const char* name;
  uint64_t size;
  std::vector<Arrival> arrivals;  // the queue's head is 1000
  std::vector<Seg> in_order;
  std::vector<Seg> ooo;
  std::map<std::string, uint64_t> counters;  // the others stay 0
};
void PrintTo(const ArrivalScript& s, std::ostream* os) { *os << s.name; }

class ArrivalTest : public ReceiveQueueTest, public ::testing::WithParamInterface<ArrivalScript> {};

// The result and the readable length are checked after each arrival, the lists and counters once
// at the end.
TEST_P(ArrivalTest, PayloadsAreHeldOnceInSequenceOrder) {
  if (IsSkipped()) return;
  const ArrivalScript& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartWith(c.size));
  int i = 0;
  for (const Arrival& a : c.arrivals) {
    SCOPED_TRACE("arrival " + std::to_string(i++));
    EXPECT_EQ(Queue(a.seq, a.len), a.result);
    EXPECT_EQ(q_->merged_len, a.merged);
  }
  EXPECT_EQ(Segs(&q_->in_order), c.in_order);
  EXPECT_EQ(Segs(&q_->ooo), c.ooo);
  uint64_t total = 0;
  // The total comes from the expected lists, so total_len has to follow every cut, replacement and
  // drop, not just the arrivals.
  for (const auto& list : {c.in_order, c.ooo}) {
    for (const Seg& s : list) total += s.len;
  }
  EXPECT_EQ(q_->total_len, total);
  EXPECT_EQ(q_->head, 1000u) << "only reads move the head";
  // All counters are walked, not only those the script names, so a drop counted under the wrong
  // label fails twice: once where it is missing and once where it is extra.
  for (int k = 0; k < RCVQ_COUNTER_NUM; ++k) {
    const auto it = c.counters.find(zsock_rcv_counter_labels[k]);
    EXPECT_EQ(q_->counters[k], it != c.counters.end() ? it->second : 0u) << zsock_rcv_counter_labels[k];
  }
  ExpectHeldBytes();
}

// Two scripts traced. In the overlap case bytes up to 2000 are readable when [1900, 2900) arrives:
// 100 bytes are cut, {2000, 900} is kept and 1900 bytes are readable. In the full queue of 3000,
// the segments at 1000, 3000 and 5000 use all the room. The out-of-order payload at 7000 is
// refused with -3 and not counted as out of order, while the expected one at 2000 pushes out the
// highest segment, 5000. That frees enough, so 3000 stays.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ArrivalTest,
    ::testing::Values(
        ArrivalScript{"AGapFilledLaterJoinsTheReadableBytes",
                      65536,
                      {{1000, 1000, 1000, 1000}, {3000, 1000, 1000, 1000}, {2000, 1000, 1000, 3000}},
                      {{1000, 1000}, {2000, 1000}, {3000, 1000}},
                      {},
                      {{"queue ooo", 1}}},
        ArrivalScript{"ARetransmittedCopyIsACountedDuplicate",
                      65536,
                      {{1000, 1000, 1000, 1000}, {1000, 1000, 1000, 1000}},
                      {{1000, 1000}},
                      {},
                      {{"queue drop dup_pkts", 1}}},
        ArrivalScript{"AnOverlapWithTheReadableEndIsCut",
                      65536,
                      {{1000, 1000, 1000, 1000}, {1900, 1000, 1000, 1900}},
                      {{1000, 1000}, {2000, 900}},
                      {},
                      {}},
        ArrivalScript{
            "ACoveringPayloadReplacesTwoWaitingOnes",
            65536,
            {{1000, 1000, 1000, 1000}, {3000, 500, 500, 1000}, {4000, 500, 500, 1000}, {2800, 2000, 2000, 1000}},
            {{1000, 1000}},
            {{2800, 2000}},
            {{"queue ooo", 3}}},
        ArrivalScript{"APayloadInsideAWaitingOneIsDroppedUncounted",
                      65536,
                      {{1000, 1000, 1000, 1000}, {3000, 1000, 1000, 1000}, {3200, 300, 300, 1000}},
                      {{1000, 1000}},
                      {{3000, 1000}},
                      {{"queue ooo", 2}}},
        ArrivalScript{"APayloadEndingInsideAWaitingOneLosesItsTail",
                      65536,
                      {{1000, 1000, 1000, 1000}, {3000, 1000, 1000, 1000}, {2500, 1000, 1000, 1000}},
                      {{1000, 1000}},
                      {{2500, 500}, {3000, 1000}},
                      {{"queue ooo", 2}}},
        ArrivalScript{"APayloadStartingInsideAWaitingOneLosesItsFront",
                      65536,
                      {{1000, 1000, 1000, 1000}, {3000, 1000, 1000, 1000}, {3500, 1000, 1000, 1000}},
                      {{1000, 1000}},
                      {{3000, 1000}, {4000, 500}},
                      {{"queue ooo", 2}}},
        ArrivalScript{"AGapFillerOverlappingAWaitingOneTakesItCut",
                      65536,
                      {{3000, 1000, 1000, 0}, {4000, 500, 500, 0}, {1000, 1000, 1000, 1000}, {2000, 1500, 1500, 3500}},
                      {{1000, 1000}, {2000, 1500}, {3500, 500}, {4000, 500}},
                      {},
                      {{"queue ooo", 2}}},
        ArrivalScript{"AFullQueueTakesTheExpectedPayloadByDroppingFromTheTop",
                      3000,
                      {{1000, 1000, 1000, 1000},
                       {3000, 1000, 1000, 1000},
                       {5000, 1000, 1000, 1000},
                       {7000, 500, -3, 1000},
                       {2000, 500, 500, 1500}},
                      {{1000, 1000}, {2000, 500}},
                      {{3000, 1000}},
                      {{"queue ooo", 2}, {"queue drop no mem", 1}, {"shrink ooo", 1}}},
        ArrivalScript{"NoRoomEvenAfterShrinking",
                      1500,
                      {{1000, 1000, 1000, 1000}, {2000, 1000, -2, 1000}},
                      {{1000, 1000}},
                      {},
                      {{"queue drop no mem", 1}, {"shrink ooo", 1}}},
        ArrivalScript{"APayloadBeforeTheHeadIsRefused",
                      65536,
                      {{900, 500, -1, 0}, {1000, 100, 100, 100}},
                      {{1000, 100}},
                      {},
                      {{"queue drop seq err", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Records run out here while bytes and packets are plentiful. A payload beyond a gap is simply
// refused, but the one at the readable end may take the record of a waiting segment, since it lets
// the reader go on.
TEST_F(ReceiveQueueTest, WithoutRecordsOnlyTheExpectedPayloadGetsInByDroppingWaitingOnes) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith(65536));
  ASSERT_EQ(Queue(3000, 100), 100);
  std::vector<void*> taken;
  while (void* r = MPAllocateChunk(q_->pool)) taken.push_back(r);
  EXPECT_EQ(Queue(5000, 100), -4);
  EXPECT_EQ(Counter("queue drop no seg"), 1u);
  EXPECT_EQ(Queue(1000, 100), 100) << "the waiting segment's record serves";
  EXPECT_EQ(Segs(&q_->in_order), (std::vector<Seg>{{1000, 100}}));
  EXPECT_TRUE(TAILQ_EMPTY(&q_->ooo));
  EXPECT_EQ(Counter("shrink ooo"), 1u);
  // This payload is in order too, but the out-of-order list is empty by now, so shrinking yields
  // no record.
  EXPECT_EQ(Queue(1100, 100), -4) << "nothing left to drop";
  EXPECT_EQ(Counter("queue drop no seg"), 2u);
  // The records go back before TearDown compares the pool with records_free_.
  for (void* r : taken) MPFreeChunk(q_->pool, r);
  ExpectHeldBytes();
}

// Every stream of the queue holds its payloads in packets of one receive
// pool. Held payloads leave the pool its last eighth, or the ACKs that let
// waiting readers go on could no longer come in; duplicates are not held.
TEST_F(ReceiveQueueTest, HeldPayloadsLeaveTheReceivePoolItsReserve) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith(65536));
  ASSERT_EQ(Queue(1000, 100), 100);
  const unsigned reserve = rx_pool_->size / 8;
  // Other streams hold all but the reserve and the packet that arrives.
  std::vector<rte_mbuf*> held;
  // One packet more than the reserve is left because Queue takes one for the arrival. With a pool
  // of 8192 the reserve is 1024: the loop stops at 1025 free packets, and 1024 are free while
  // queue_tcp_seg decides, which is already too few.
  while (rte_mempool_avail_count(rx_pool_) > reserve + 1) {
    rte_mbuf* m = rte_pktmbuf_alloc(rx_pool_);
    ASSERT_NE(m, nullptr);
    held.push_back(m);
  }
  EXPECT_EQ(Queue(1100, 100), kRcvqPoolShort) << "in order";
  EXPECT_EQ(Queue(1500, 100), kRcvqPoolShort) << "out of order";
  EXPECT_EQ(Counter("queue drop no mem"), 2u);
  // The duplicate is recognized even though the pool is short, and still answers with its length.
  EXPECT_EQ(Queue(1000, 100), 100) << "a duplicate is not held";
  EXPECT_EQ(q_->merged_len, 100u);
  EXPECT_EQ(q_->total_len, 100u);
  EXPECT_TRUE(TAILQ_EMPTY(&q_->ooo));
  // After this, reserve + 2 packets are free before the arrival and reserve + 1 during it, the
  // smallest count at which a payload is held.
  rte_pktmbuf_free(held.back());
  held.pop_back();
  EXPECT_EQ(Queue(1100, 100), 100) << "one packet above the reserve";
  EXPECT_EQ(q_->merged_len, 200u);
  for (rte_mbuf* m : held) rte_pktmbuf_free(m);
  ExpectHeldBytes();
}

TEST_F(ReceiveQueueTest, PayloadOutsideThePacketPoolsIsRefused) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith(65536));
  uint8_t bytes[100] = {};
  // Stack memory belongs to no packet, so there is nothing to take a reference on. The refusal
  // shares its code and counter with a missing segment record.
  EXPECT_EQ(queue_tcp_seg(q_, bytes, sizeof(bytes), 1000), -4) << "it cannot be held by reference";
  EXPECT_EQ(Counter("queue drop no seg"), 1u);
  EXPECT_TRUE(TAILQ_EMPTY(&q_->in_order));
  EXPECT_EQ(q_->total_len, 0u);
}

TEST_F(ReceiveQueueTest, ACopyReadTakesAcrossSegmentsAndLeavesTheRestInItsPacket) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith(65536));
  ASSERT_EQ(Queue(1000, 1000), 1000);
  ASSERT_EQ(Queue(2000, 1000), 1000);
  // Remembered before the read, to show afterwards that the rest of this segment was left where it
  // lay and only the pointer moved.
  const uint8_t* second = TAILQ_LAST(&q_->in_order, tcp_rcv_seg_list)->data;
  std::vector<uint8_t> out(1500);
  // The read uses up the first segment and 500 bytes of the second, which stays in the list as
  // {2500, 500}.
  EXPECT_EQ(dequeue_tcp_seg_copy(q_, out.data(), 1500), 1500);
  for (uint32_t i = 0; i < 1500; ++i) ASSERT_EQ(out[i], ByteAt(1000 + i)) << i;
  EXPECT_EQ(Segs(&q_->in_order), (std::vector<Seg>{{2500, 500}}));
  EXPECT_EQ(TAILQ_FIRST(&q_->in_order)->data, second + 500) << "500 bytes into its packet";
  EXPECT_EQ(q_->head, 2500u);
  EXPECT_EQ(q_->merged_len, 500u);
  EXPECT_EQ(q_->total_len, 500u);
  // The payload is refused whole although its last 100 bytes lie past the head; a front is cut
  // only against bytes still held, not against bytes already read.
  EXPECT_EQ(Queue(2000, 600), -1) << "it starts before the bytes not yet read";
  // The payload covers [2500, 3100) and bytes up to 3000 are held, so only the last 100 are added.
  EXPECT_EQ(Queue(2500, 600), 600);
  EXPECT_EQ(Segs(&q_->in_order), (std::vector<Seg>{{2500, 500}, {3000, 100}}));
  // A length of 0 gives -2 even though 600 bytes are readable, so -2 alone does not mean that the
  // queue is empty.
  EXPECT_EQ(dequeue_tcp_seg_copy(q_, out.data(), 0), -2);
  EXPECT_EQ(dequeue_tcp_seg_copy(q_, out.data(), 1500), 600);
  EXPECT_EQ(dequeue_tcp_seg_copy(q_, out.data(), 1500), -2) << "nothing readable";
  ExpectHeldBytes();
}

TEST_F(ReceiveQueueTest, AZeroCopyReadHandsOutTheSegmentsAndTheirPacketReferences) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith(65536));
  iovec iov[2];
  EXPECT_EQ(dequeue_tcp_seg_iov(q_, iov, 2), -1);
  for (uint32_t seq : {1000u, 2000u, 3000u}) ASSERT_EQ(Queue(seq, 1000), 1000);
  // The iovec count limits the read: two of the three segments leave the queue, one per entry, and
  // the third stays readable.
  EXPECT_EQ(dequeue_tcp_seg_iov(q_, iov, 2), 2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(iov[k].iov_len, 1000u);
    EXPECT_EQ(static_cast<uint8_t*>(iov[k].iov_base)[0], ByteAt(1000 + 1000 * static_cast<uint32_t>(k)));
  }
  EXPECT_EQ(Segs(&q_->in_order), (std::vector<Seg>{{3000, 1000}}));
  EXPECT_EQ(q_->head, 3000u);
  EXPECT_EQ(q_->merged_len, 1000u);
  // Three packets are out of the pool: two now belong to the application and one still to the
  // queue.
  EXPECT_EQ(rte_mempool_avail_count(rx_pool_), packets_free_ - 3) << "the application holds two packets";
  // The address handed back points at the payload, 40 bytes behind the packet's headers, not at
  // the start of a buffer.
  for (const iovec& v : iov) wytcp_wybuf_free(v.iov_base);
  EXPECT_EQ(rte_mempool_avail_count(rx_pool_), packets_free_ - 1);
  ExpectHeldBytes();
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
