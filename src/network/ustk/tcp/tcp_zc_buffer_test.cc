// The send queue: copy and zero-copy writes, the backlog, buffer release,
// transmission from the queue, the retransmit list and the deferred
// release of a destroyed stream's queue.
#include "network/ustk/tcp/tcp_zc_buffer.h"

#include <gtest/gtest.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/ustk_vtophys.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/testing/stream.h"

namespace zelbo::tolm::network::ustk {
namespace {

constexpr uint16_t kMss = 1460;

// Takes the offset from the stream's initial sequence number, not the number itself, so the
// expected bytes do not depend on where the stream starts. Byte(0) is 3 and Byte(1) is 10. A split
// at 536 shifts the values by 3752 mod 256 = 168, so a data pointer that was not moved shows.
uint8_t Byte(uint32_t offset) { return static_cast<uint8_t>(offset * 7 + 3); }
std::vector<uint8_t> Pattern(uint32_t n) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = Byte(i);
  return v;
}

// One call of the release callback. For allocator memory `kind` is 0 and `buf` the start of the
// buffer; for other memory `kind` is 1 and `buf` the start of the finished segment. Tests compare
// whole vectors of these, so the number and the order of the calls count too.
struct Released {
  void* buf;
  int kind;
  bool operator==(const Released&) const = default;
};
void PrintTo(const Released& r, std::ostream* os) { *os << r.buf << " kind " << r.kind; }

// Works on the send queue of a real stream: StartWith creates it, the tests write to it and play
// the TCP output through xmit_pkt, enqueue_to_retrans_queue and dequeue_retrans_queue, and
// released_ collects the buffers that come back. A segment returned by xmit_pkt without `retrans`
// is on no list, so a test must enqueue it or push it back for the queue to own it again.
class SendQueueTest : public test::StreamTest {
 protected:
  // The queue comes with the stream, so its pools are those the stack itself would give it. The
  // callback is set on the stream, not on the queue. Callers wrap this in ASSERT_NO_FATAL_FAILURE,
  // since the ASSERT macros only leave this function.
  void StartWith(bool zero_copy_only = false) {
    ConfigurePort("sndbuf = 65536;");
    ASSERT_NO_FATAL_FAILURE(Start(1, zero_copy_only));
    stream_ = NewStream();
    ASSERT_NE(stream_, nullptr);
    q_ = stream_->send_vars->sndq;
    ASSERT_NE(q_, nullptr);
    stream_->release_cb = &SendQueueTest::Record;
    stream_->release_cb_arg = this;
    init_ = q_->init_seq;
  }
  void TearDown() override {
    StreamTest::TearDown();  // the streams let go of the buffers first
    for (void* b : wybufs_) wybuf_free(b);
  }
  // Static, because the callback is a plain function pointer; the fixture travels in the argument.
  static void Record(void* buf, int kind, void* arg) {
    static_cast<SendQueueTest*>(arg)->released_.push_back({buf, kind});
  }

  // The fixture keeps the buffer and frees it in TearDown, so tests must not free it. The
  // reference counts checked in the tests are those taken by the queue: an unused buffer stands at
  // 0.
  uint8_t* Wybuf(uint32_t size) {
    auto* b = static_cast<uint8_t*>(wybuf_malloc(size));
    EXPECT_NE(b, nullptr);
    wybufs_.push_back(b);
    return b;
  }
  // The lookup goes through the label table, so a label out of step with the enum is caught as
  // well; an unknown label fails the test.
  uint64_t Counter(const char* label) const {
    for (int i = 0; i < SNDQ_COUNTER_NUM; ++i) {
      if (strcmp(zsock_snd_counter_labels[i], label) == 0) return q_->counters[i];
    }
    ADD_FAILURE() << "no counter " << label;
    return 0;
  }
  static std::vector<uint32_t> Lens(const tcp_snd_seg_list* list) {
    std::vector<uint32_t> lens;
    tcp_snd_seg* seg;
    TAILQ_FOREACH(seg, list, link) lens.push_back(seg->len);
    return lens;
  }
  std::vector<uint32_t> Sending() const { return Lens(&q_->snd_list); }
  std::vector<uint32_t> InFlight() const { return Lens(&q_->rtx_list); }
  // Every queued segment transmitted once, as the TCP output does.
  void TransmitAll() {
    while (tcp_snd_seg* seg = xmit_pkt(q_, 0, UINT32_MAX, 0)) enqueue_to_retrans_queue(q_, seg);
  }
  // The segments of `list` lie back to back from init_ with the bytes of
  // Pattern at their sequence offset.
  void ExpectCopiedBytes(const tcp_snd_seg_list* list, uint32_t from) {
    // `next` is the end of the previous segment, so a gap, an overlap or a wrong order fails at
    // the first segment that does not follow on.
    uint32_t next = from;
    tcp_snd_seg* seg;
    TAILQ_FOREACH(seg, list, link) {
      EXPECT_EQ(seg->seq, next);
      EXPECT_EQ(seg->zc, 0);
      // For a copied segment, the mbuf's start and length must agree with the segment's own data
      // and len after every cut or trim, because the same bytes are described in both places.
      const auto* m = static_cast<const rte_mbuf*>(seg->buf);
      EXPECT_EQ(rte_pktmbuf_mtod(m, const uint8_t*), seg->data);
      EXPECT_EQ(m->data_len, seg->len);
      for (uint32_t i = 0; i < seg->len; ++i) {
        // Unsigned subtraction gives the right offset even if the sequence numbers wrap past zero.
        if (seg->data[i] != Byte(seg->seq - init_ + i)) {
          ADD_FAILURE() << "byte " << i << " of the segment at " << seg->seq - init_;
          return;
        }
      }
      next = seg->seq + seg->len;
    }
  }

  tcp_stream* stream_ = nullptr;
  // Belongs to the stream. Once the stream is destroyed, the queue may be freed by the core and
  // must not be read through this pointer.
  zsock_snd_queue* q_ = nullptr;
  // Every expected sequence number is written as an offset from this one.
  uint32_t init_ = 0;
  std::vector<Released> released_;
  std::vector<void*> wybufs_;
};

// Each inner vector is one write call and its entries are the pieces of a writev; `segments` is
// the send list expected after all calls.
struct CopyCase {
  const char* name;
  uint16_t mss;
  std::vector<std::vector<uint32_t>> calls;  // the pieces of each write call
  std::vector<uint32_t> segments;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyWriteTest : public SendQueueTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyWriteTest, CutsSegmentsOfOneMssWithinACallAndNeverAcrossCalls) {
  if (IsSkipped()) return;
  const CopyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartWith());
  const std::vector<uint8_t> src = Pattern(65536);
  uint32_t offset = 0;
  for (const std::vector<uint32_t>& call : c.calls) {
    for (size_t i = 0; i < call.size(); ++i) {
      // The piece's index and the count are how the queue knows where a call begins and ends; a
      // call with a single piece passes 0 and 1.
      EXPECT_EQ(queue_snd_buf_merge_copy(q_, src.data() + offset, call[i], static_cast<int>(i),
                                         static_cast<int>(call.size()), c.mss),
                call[i]);
      offset += call[i];
    }
  }
  EXPECT_EQ(Sending(), c.segments);
  EXPECT_EQ(q_->sndq_len, offset);
  // Writing moves only the length; the first unsent byte stays until something is transmitted.
  EXPECT_EQ(q_->sndq_seq, init_);
  ExpectCopiedBytes(&q_->snd_list, init_);
}

// Three pieces of 1000 traced: the first leaves 460 bytes of room in its segment, the second fills
// them and starts another with 540, the third adds 920 to that and leaves 80, giving 1460, 1460
// and 80. In the last case the MSS of 16000 is more than a data mbuf takes, so the segments end at
// 9088 bytes: 9088 + 9088 + 1824 = 20000.
INSTANTIATE_TEST_SUITE_P(
    Writes, CopyWriteTest,
    ::testing::Values(CopyCase{"ThreeMssAndTen", kMss, {{3 * kMss + 10}}, {kMss, kMss, kMss, 10}},
                      CopyCase{"TwoWritesOfTenStayTwoSegments", kMss, {{10}, {10}}, {10, 10}},
                      CopyCase{"AWritevOfTwoTensIsOneSegment", kMss, {{10, 10}}, {20}},
                      CopyCase{"PiecesFillSegmentsAcrossTheirBorders", kMss, {{1000, 1000, 1000}}, {kMss, kMss, 80}},
                      CopyCase{"ASegmentNeverOutgrowsItsMbuf", 16000, {{20000}}, {9088, 9088, 1824}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendQueueTest, AFullQueueTakesWhatFitsThenNothing) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  const std::vector<uint8_t> src = Pattern(2000);
  // The size is lowered on the live queue, which makes it full with a few bytes.
  q_->size = 100;
  EXPECT_EQ(queue_snd_buf_merge_copy(q_, src.data(), 1000, 0, 1, kMss), 100u);
  EXPECT_EQ(Sending(), (std::vector<uint32_t>{100}));
  EXPECT_EQ(queue_snd_buf_merge_copy(q_, src.data() + 100, 1000, 0, 1, kMss), 0u);
  EXPECT_EQ(Counter("tx no send window"), 1u);
  // An empty write on a full queue counts as a length error and not as a missing window: the
  // window counter goes from 1 to just 2 with the zero-copy write below.
  EXPECT_EQ(queue_snd_buf_merge_copy(q_, src.data(), 0, 0, 1, kMss), 0u);
  EXPECT_EQ(Counter("tx length error"), 1u);
  EXPECT_EQ(queue_snd_buf(q_, Wybuf(100), 10, kMss, ZSOCK_BUF_WYBUF), -1) << "zero-copy finds no room either";
  EXPECT_EQ(Counter("tx no send window"), 2u);
  EXPECT_EQ(q_->sndq_len, 100u);
  ExpectCopiedBytes(&q_->snd_list, init_);
}

// The first piece is not the last of its call and is shorter than the MSS, so its segment could
// still grow when the queue fills up. Since the caller gives up after the refused second piece, no
// later call would finish the segment; the bytes have to be on the send list already.
TEST_F(SendQueueTest, AWritevThatFillsTheQueueWithItsFirstPieceLeavesItSendable) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  const std::vector<uint8_t> src = Pattern(1000);
  q_->size = 500;
  EXPECT_EQ(queue_snd_buf_merge_copy(q_, src.data(), 500, 0, 2, kMss), 500u);
  EXPECT_EQ(queue_snd_buf_merge_copy(q_, src.data() + 500, 500, 1, 2, kMss), 0u) << "the caller stops here";
  EXPECT_EQ(Sending(), (std::vector<uint32_t>{500})) << "every byte counted is on the send list";
  EXPECT_EQ(xmit_pkt(q_, 0, kMss, 0)->len, 500u);
}

// 5000 bytes give three segments of 1460 and one of 620. Each takes its own reference on the one
// buffer, so the buffer outlives whichever segments are acknowledged first.
TEST_F(SendQueueTest, AZeroCopyWriteCutsTheBufferIntoSegmentsThatEachHoldAReference) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  uint8_t* buf = Wybuf(8192);
  ASSERT_EQ(queue_snd_buf(q_, buf, 5000, kMss, ZSOCK_BUF_WYBUF), 0);
  EXPECT_EQ(Sending(), (std::vector<uint32_t>{1460, 1460, 1460, 620}));
  uint32_t offset = 0;
  tcp_snd_seg* seg;
  TAILQ_FOREACH(seg, &q_->snd_list, link) {
    EXPECT_EQ(seg->seq, init_ + offset);
    EXPECT_EQ(seg->data, buf + offset);
    EXPECT_EQ(seg->buf, buf + offset);
    EXPECT_EQ(seg->zc, 1);
    EXPECT_EQ(seg->type, ZSOCK_BUF_WYBUF);
    offset += seg->len;
  }
  EXPECT_EQ(wybuf_get_refcnt(buf), 4u);
  EXPECT_EQ(q_->sndq_len, 5000u);
}

TEST_F(SendQueueTest, ARemainderWaitsInTheBacklogAndBlocksNewWritesUntilItIsQueued) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  uint8_t* buf = Wybuf(8192);
  uint8_t* next = Wybuf(4096);
  q_->size = 3000;
  // The room of 3000 takes 1460 + 1460 + 80 bytes. The other 2000 wait in the backlog record,
  // which holds a reference of its own.
  ASSERT_EQ(queue_snd_buf(q_, buf, 5000, kMss, ZSOCK_BUF_WYBUF), -2);
  EXPECT_EQ(Sending(), (std::vector<uint32_t>{1460, 1460, 80}));
  ASSERT_FALSE(TAILQ_EMPTY(&q_->backlog));
  EXPECT_EQ(q_->backlog_seg.len, 2000u);
  EXPECT_EQ(q_->backlog_seg.data, buf + 3000);
  EXPECT_EQ(q_->backlog_seg.seq, init_ + 3000);
  EXPECT_EQ(wybuf_get_refcnt(buf), 4u) << "three segments and the backlog";

  // A failed retry must leave everything as it was: the same remainder and the same four
  // references.
  EXPECT_EQ(check_backlog_queue(q_, kMss), -1) << "no room yet";
  EXPECT_EQ(q_->backlog_seg.len, 2000u);
  EXPECT_EQ(wybuf_get_refcnt(buf), 4u);
  TransmitAll();
  // The acknowledgement only trims the first segment, so no reference is dropped, but 1000 bytes
  // of room appear.
  EXPECT_EQ(dequeue_retrans_queue(q_, 1000), 1000u);
  // There is room for these 100 bytes, yet they would get sequence numbers that belong to the
  // remainder. The refusal takes no reference on the new buffer.
  EXPECT_EQ(queue_snd_buf(q_, next, 100, kMss, ZSOCK_BUF_WYBUF), -1) << "refused while a remainder waits";
  EXPECT_EQ(wybuf_get_refcnt(next), 0u);

  EXPECT_EQ(check_backlog_queue(q_, kMss), -1) << "1000 more fit, 1000 wait again";
  EXPECT_EQ(Sending(), (std::vector<uint32_t>{1000}));
  EXPECT_EQ(TAILQ_FIRST(&q_->snd_list)->seq, init_ + 3000);
  EXPECT_EQ(q_->backlog_seg.len, 1000u);
  EXPECT_EQ(q_->backlog_seg.data, buf + 4000);
  EXPECT_EQ(q_->backlog_seg.seq, init_ + 4000);
  TransmitAll();
  // 2000 bytes of the first round and 1000 of the second were in flight. With all segments gone,
  // the backlog's reference is the one that keeps the buffer.
  EXPECT_EQ(dequeue_retrans_queue(q_, 3000), 3000u);
  EXPECT_EQ(wybuf_get_refcnt(buf), 1u);
  EXPECT_TRUE(released_.empty()) << "the backlog still holds the buffer";
  EXPECT_EQ(check_backlog_queue(q_, kMss), 0);
  EXPECT_EQ(Sending(), (std::vector<uint32_t>{1000}));
  EXPECT_TRUE(TAILQ_EMPTY(&q_->backlog));
  // The count stays at 1 across the move: the new segment holds a reference and the backlog has
  // given up its own.
  EXPECT_EQ(wybuf_get_refcnt(buf), 1u);
  EXPECT_EQ(check_backlog_queue(q_, kMss), 0);
  EXPECT_EQ(queue_snd_buf(q_, next, 100, kMss, ZSOCK_BUF_WYBUF), 0) << "new writes go again";
}

TEST_F(SendQueueTest, TheLastReferenceGivesTheAllocatorBufferBackByItsStart) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  uint8_t* buf = Wybuf(8192);
  ASSERT_EQ(queue_snd_buf(q_, buf + 100, 3000, kMss, ZSOCK_BUF_WYBUF), 0);
  TransmitAll();
  // This finishes the first segment and trims 540 bytes off the second. Two segments still refer
  // to the buffer, so the callback does not run yet.
  EXPECT_EQ(dequeue_retrans_queue(q_, 2000), 2000u);
  EXPECT_TRUE(released_.empty());
  EXPECT_EQ(dequeue_retrans_queue(q_, 1000), 1000u);
  // The write began at buf + 100, but the callback names the address that the allocator handed
  // out.
  EXPECT_EQ(released_, (std::vector<Released>{{buf, 0}})) << "once, with the buffer's start";
  EXPECT_EQ(wybuf_get_refcnt(buf), 0u);
}

// Memory unknown to the allocator has no reference count to tell when the whole buffer is done.
// The callback therefore runs for each segment with that segment's start, at offsets 0, 1460 and
// 2920, and the application has to add the pieces up itself.
TEST_F(SendQueueTest, MemoryOutsideTheAllocatorIsGivenBackSegmentBySegment) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  std::vector<uint8_t> app(3000);
  ASSERT_EQ(queue_snd_buf(q_, app.data(), 3000, kMss, ZSOCK_BUF_OTHER), 0);
  TransmitAll();
  EXPECT_EQ(dequeue_retrans_queue(q_, 3000), 3000u);
  EXPECT_EQ(released_, (std::vector<Released>{{app.data(), 1}, {app.data() + 1460, 1}, {app.data() + 2920, 1}}));
}

TEST_F(SendQueueTest, ZeroCopyOnlyTransmissionMakesStreamsThatRefuseCopiedWrites) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith(/*zero_copy_only=*/true));
  EXPECT_EQ(q_->data_pool, nullptr);
  const std::vector<uint8_t> src = Pattern(100);
  {
    // The capture lives only in this block, so the count covers the one refused write.
    test::LogLines log;
    EXPECT_EQ(queue_snd_buf_merge_copy(q_, src.data(), 100, 0, 1, kMss), 0u) << "the socket API answers EAGAIN";
    EXPECT_EQ(log.Count("can't alloc mbuf."), 1u);
  }
  EXPECT_EQ(Counter("tx queue snd data pool no nbuf"), 1u);
  EXPECT_EQ(q_->sndq_len, 0u);
  // Zero-copy writes need no data mbuf and work as usual on the same stream.
  EXPECT_EQ(queue_snd_buf(q_, Wybuf(4096), 3000, kMss, ZSOCK_BUF_WYBUF), 0);
  EXPECT_EQ(Sending(), (std::vector<uint32_t>{1460, 1460, 80}));
}

TEST_F(SendQueueTest, TheIovTableSkipsBadEntriesAndResumesWhereTheQueueWasFull) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  uint8_t* buf = Wybuf(8192);
  q_->size = 3000;
  // The first two entries, a null address and a length of 0, are logged and passed over without
  // ending the run. The third fills the queue exactly and the fourth finds no room.
  q_->iov[0] = {nullptr, 10};
  q_->iov[1] = {buf, 0};
  q_->iov[2] = {buf, 3000};
  q_->iov[3] = {buf + 3000, 100};
  q_->iov_cnt = 4;
  {
    test::LogLines log;
    EXPECT_EQ(check_outstanding_iovs(q_, kMss), -1);
    EXPECT_EQ(log.Count("invalid iov, skipped"), 2u);
  }
  EXPECT_EQ(q_->iov_next, 3) << "stopped at the entry that found no room";
  TransmitAll();
  dequeue_retrans_queue(q_, 3000);
  // The call that queues the last entry still answers -1; the next one, which finds no entry left,
  // answers 0.
  EXPECT_EQ(check_outstanding_iovs(q_, kMss), -1) << "the table is used up";
  EXPECT_EQ(Sending(), (std::vector<uint32_t>{100}));
  // Entries of the table are queued as allocator memory; the table has no field for the kind of
  // buffer.
  EXPECT_EQ(TAILQ_FIRST(&q_->snd_list)->type, ZSOCK_BUF_WYBUF);
  EXPECT_EQ(check_outstanding_iovs(q_, kMss), 0);
}

struct SplitCase {
  const char* name;
  bool zero_copy;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class TransmitSplitTest : public SendQueueTest, public ::testing::WithParamInterface<SplitCase> {};

// The allowed length has dropped from 1460 to 536 after the write, so the queued segment leaves as
// 536 + 536 + 388. Both kinds of segment run through the same steps, since a split has to divide
// an mbuf in one case and a reference in the other.
TEST_P(TransmitSplitTest, ASegmentLongerThanAllowedGoesOutInPiecesWithTheSequenceAdvancing) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  uint8_t* buf = Wybuf(4096);
  const std::vector<uint8_t> src = Pattern(kMss);
  memcpy(buf, src.data(), kMss);
  if (GetParam().zero_copy) {
    ASSERT_EQ(queue_snd_buf(q_, buf, kMss, kMss, ZSOCK_BUF_WYBUF), 0);
  } else {
    ASSERT_EQ(queue_snd_buf_merge_copy(q_, src.data(), kMss, 0, 1, kMss), kMss);
  }
  std::vector<tcp_snd_seg*> sent;
  for (uint32_t expected : {536u, 536u, 388u}) {
    tcp_snd_seg* seg = xmit_pkt(q_, 0, 536, 0);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->len, expected);
    EXPECT_EQ(seg->seq, init_ + static_cast<uint32_t>(sent.size()) * 536);
    // The first unsent byte moves with each piece, not with the original segment.
    EXPECT_EQ(q_->sndq_seq, seg->seq + seg->len);
    for (uint32_t i = 0; i < seg->len; ++i) ASSERT_EQ(seg->data[i], Byte(seg->seq - init_ + i)) << i;
    if (!GetParam().zero_copy) {
      // The mbuf of a split copy must shrink with its segment, or the bytes of the next piece
      // would go out twice.
      EXPECT_EQ(static_cast<rte_mbuf*>(seg->buf)->data_len, seg->len);
    }
    sent.push_back(seg);
  }
  EXPECT_EQ(xmit_pkt(q_, 0, 536, 0), nullptr);
  EXPECT_EQ(Counter("tx split snd seg"), 2u);
  EXPECT_EQ(q_->sndq_len, 0u);
  if (GetParam().zero_copy) {
    // Queueing took one reference and each of the two splits added one.
    EXPECT_EQ(wybuf_get_refcnt(buf), 3u) << "a reference per piece";
  }
  for (tcp_snd_seg* seg : sent) enqueue_to_retrans_queue(q_, seg);
  EXPECT_EQ(InFlight(), (std::vector<uint32_t>{536, 536, 388}));
  EXPECT_EQ(dequeue_retrans_queue(q_, kMss), kMss);
  if (GetParam().zero_copy) {
    // Three pieces are released, but only the last reference runs the callback.
    EXPECT_EQ(released_, (std::vector<Released>{{buf, 0}}));
  } else {
    EXPECT_TRUE(released_.empty()) << "copies are the stack's own";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransmitSplitTest,
                         ::testing::Values(SplitCase{"Copied", false}, SplitCase{"ZeroCopy", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendQueueTest, APartialAckTrimsACopiedSegmentInPlaceAndARetransmissionSendsTheRest) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  const std::vector<uint8_t> src = Pattern(kMss);
  ASSERT_EQ(queue_snd_buf_merge_copy(q_, src.data(), kMss, 0, 1, kMss), kMss);
  tcp_snd_seg* seg = xmit_pkt(q_, 0, kMss, 0);
  ASSERT_NE(seg, nullptr);
  auto* m = static_cast<rte_mbuf*>(seg->buf);
  // Read before the acknowledgement, because trimming moves the mbuf's data start.
  const uint8_t* start = rte_pktmbuf_mtod(m, const uint8_t*);
  enqueue_to_retrans_queue(q_, seg);
  // 1000 of 1460 bytes are acknowledged. The segment stays on the list with its last 460, and its
  // mbuf is trimmed along with it, so sending that mbuf again sends just the unacknowledged bytes.
  EXPECT_EQ(dequeue_retrans_queue(q_, 1000), 1000u);
  EXPECT_EQ(InFlight(), (std::vector<uint32_t>{460}));
  EXPECT_EQ(seg->seq, init_ + 1000);
  EXPECT_EQ(q_->head, init_ + 1000);
  EXPECT_EQ(q_->rtxq_len, 460u);
  EXPECT_EQ(rte_pktmbuf_mtod(m, const uint8_t*), start + 1000) << "the mbuf starts 1000 bytes further";
  EXPECT_EQ(m->data_len, 460u);
  EXPECT_EQ(m->pkt_len, 460u);
  EXPECT_EQ(xmit_pkt(q_, init_ + 1000, kMss, 1), seg);
  ExpectCopiedBytes(&q_->rtx_list, init_ + 1000);
}

TEST_F(SendQueueTest, ARetransmissionReturnsTheWholeSegmentHoldingTheSequenceNumber) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  ASSERT_EQ(queue_snd_buf(q_, Wybuf(4096), 2 * kMss, kMss, ZSOCK_BUF_WYBUF), 0);
  TransmitAll();
  tcp_snd_seg* first = TAILQ_FIRST(&q_->rtx_list);
  tcp_snd_seg* second = TAILQ_NEXT(first, link);
  // A number in the middle of a segment returns the segment from its beginning; nothing is cut off
  // in front of the number.
  EXPECT_EQ(xmit_pkt(q_, init_ + 700, 4000, 1), first);
  // The last byte in flight still finds its segment, while the number after it, tried next, finds
  // none.
  EXPECT_EQ(xmit_pkt(q_, init_ + kMss + kMss - 1, 4000, 1), second);
  EXPECT_EQ(xmit_pkt(q_, init_ + 2 * kMss, 4000, 1), nullptr) << "beyond what is in flight";
  EXPECT_EQ(xmit_pkt(q_, init_ - 1, 4000, 1), nullptr);
  // The cut is measured from the segment's start, not from the requested number: 1460 becomes 500
  // + 960, and the first 500 bytes still hold the byte at offset 5. Splitting changes the number
  // of segments in flight but not rtxq_len.
  EXPECT_EQ(xmit_pkt(q_, init_ + kMss + 5, 500, 1), second) << "cut to what may go";
  EXPECT_EQ(second->len, 500u);
  EXPECT_EQ(InFlight(), (std::vector<uint32_t>{1460, 500, 960})) << "it stays in flight";
  EXPECT_EQ(Counter("tx split rtx seg"), 1u);
  EXPECT_EQ(q_->rtxq_len, 2u * kMss);
}

TEST_F(SendQueueTest, APushedBackSegmentGoesNextAndFirstTransmissionsEnterFlightInSequenceOrder) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  ASSERT_EQ(queue_snd_buf(q_, Wybuf(8192), 3 * kMss, kMss, ZSOCK_BUF_WYBUF), 0);
  tcp_snd_seg* a = xmit_pkt(q_, 0, kMss, 0);
  // Both the first unsent byte and the queued length must go back by the segment's 1460 bytes, or
  // the next transmission would carry wrong sequence numbers.
  push_seg_back(q_, a);  // its transmission failed
  EXPECT_EQ(q_->sndq_seq, init_);
  EXPECT_EQ(q_->sndq_len, 3u * kMss);
  EXPECT_EQ(xmit_pkt(q_, 0, kMss, 0), a);
  tcp_snd_seg* b = xmit_pkt(q_, 0, kMss, 0);
  tcp_snd_seg* c = xmit_pkt(q_, 0, kMss, 0);
  // The three calls reach different cases: an empty list, a segment that continues the last one,
  // and one that belongs before everything queued. After the late one, the first unacknowledged
  // byte has to be that of `a` again.
  enqueue_to_retrans_queue(q_, b);
  enqueue_to_retrans_queue(q_, c);  // continues b
  enqueue_to_retrans_queue(q_, a);  // arrives late
  std::vector<tcp_snd_seg*> order;
  tcp_snd_seg* seg;
  TAILQ_FOREACH(seg, &q_->rtx_list, link) order.push_back(seg);
  EXPECT_EQ(order, (std::vector<tcp_snd_seg*>{a, b, c}));
  EXPECT_EQ(q_->head, init_);
  EXPECT_EQ(q_->rtxq_len, 3u * kMss);
}

TEST_F(SendQueueTest, AnAckBeyondWhatIsInFlightReleasesOnlyWhatIsInFlight) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  ASSERT_EQ(queue_snd_buf(q_, Wybuf(4096), kMss, kMss, ZSOCK_BUF_WYBUF), 0);
  TransmitAll();
  // The result and the head follow what was really released: 1460 bytes, not 5000. An
  // acknowledgement on an empty list releases nothing and runs no callback.
  EXPECT_EQ(dequeue_retrans_queue(q_, 5000), kMss);
  EXPECT_EQ(q_->rtxq_len, 0u);
  EXPECT_EQ(q_->head, init_ + kMss);
  EXPECT_TRUE(TAILQ_EMPTY(&q_->rtx_list));
  EXPECT_EQ(dequeue_retrans_queue(q_, 10), 0u);
  EXPECT_EQ(released_.size(), 1u);
}

TEST_F(SendQueueTest, APayloadMbufPointsAtTheSegmentsBytesWithTheirIoAddress) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  uint8_t* buf = Wybuf(4096);
  std::vector<uint8_t> app(100);
  // The write starts 8 bytes into the buffer, so an mbuf that named the buffer's start instead of
  // the segment's would show.
  ASSERT_EQ(queue_snd_buf(q_, buf + 8, 1000, kMss, ZSOCK_BUF_WYBUF), 0);
  ASSERT_EQ(queue_snd_buf(q_, app.data(), 100, kMss, ZSOCK_BUF_OTHER), 0);
  tcp_snd_seg* dma = xmit_pkt(q_, 0, kMss, 0);
  tcp_snd_seg* other = xmit_pkt(q_, 0, kMss, 0);
  rte_mbuf* m = tcp_snd_seg_to_mbuf(q_, dma);
  ASSERT_NE(m, nullptr);
  // The mbuf has no room of its own: its buffer is exactly the segment's bytes, hence an offset of
  // 0 and a buffer length equal to the data length.
  EXPECT_EQ(m->buf_addr, buf + 8);
  EXPECT_EQ(rte_mbuf_iova_get(m), wybuf_get_phy(buf + 8));
  EXPECT_EQ(m->data_off, 0);
  EXPECT_EQ(m->buf_len, 1000);
  EXPECT_EQ(m->data_len, 1000);
  EXPECT_EQ(m->pkt_len, 1000u);
  rte_mbuf* n = tcp_snd_seg_to_mbuf(q_, other);
  ASSERT_NE(n, nullptr);
  // Ordinary heap memory still gets an mbuf, but its IO address is marked as unknown; a null
  // result does not stand for this case.
  EXPECT_EQ(rte_mbuf_iova_get(n), kUstkTranslationUnknown) << "never registered";
  rte_pktmbuf_free(m);
  rte_pktmbuf_free(n);
  // xmit_pkt took both segments off the send list. Putting them on the retransmit list gives them
  // back to the queue, which releases them with the rest.
  enqueue_to_retrans_queue(q_, dma);
  enqueue_to_retrans_queue(q_, other);
}

TEST_F(SendQueueTest, ADestroyedStreamsQueueWaitsForThePortsToLetGoOfItsBytes) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  uint8_t* buf = Wybuf(4096);
  const std::vector<uint8_t> src = Pattern(1000);
  ASSERT_EQ(queue_snd_buf(q_, buf, 1000, kMss, ZSOCK_BUF_WYBUF), 0);
  ASSERT_EQ(queue_snd_buf_merge_copy(q_, src.data(), 1000, 0, 1, kMss), 1000u);
  tcp_snd_seg* zc = xmit_pkt(q_, 0, kMss, 0);
  // This mbuf comes from the payload pool and points into the application's buffer. While it is in
  // use the bytes may still be read, so the queue must not give the buffer back.
  rte_mbuf* payload = tcp_snd_seg_to_mbuf(q_, zc);  // held by a port
  ASSERT_NE(payload, nullptr);
  enqueue_to_retrans_queue(q_, zc);
  tcp_snd_seg* copied = xmit_pkt(q_, 0, kMss, 0);
  auto* data = static_cast<rte_mbuf*>(copied->buf);
  // The copied segment's mbuf now has two references, the queue's and the imagined port's.
  rte_mbuf_refcnt_update(data, 1);  // the port's own reference
  enqueue_to_retrans_queue(q_, copied);

  // From here on the queue belongs to the core's release list and may be freed by a turn of the
  // loop, so the test looks at the core, the callback record and the mbufs but no longer at q_.
  DestroyTCPStream(Core(), stream_);
  // As a new stream taking the record would: the queue keeps its callback.
  memset(stream_, 0, sizeof(*stream_));
  Run();
  EXPECT_EQ(Core()->sndq_release_cnt, 1u);
  EXPECT_TRUE(released_.empty()) << "a port still reads the zero-copy bytes";
  rte_pktmbuf_free(payload);
  Run();
  EXPECT_EQ(Core()->sndq_release_cnt, 0u) << "the copied segment in flight does not hold the queue back";
  // The callback still reaches the fixture though the stream record was zeroed, because the queue
  // kept its own copy of the function and the argument.
  EXPECT_EQ(released_, (std::vector<Released>{{buf, 0}}));
  // Releasing the queue dropped one of the two references. The mbuf returns to the data pool only
  // when the other goes, which the count of mbufs in use shows below.
  EXPECT_EQ(rte_mbuf_refcnt_read(data), 1) << "the port's reference keeps the copy";
  rte_mempool* pool = pktmbuf_tx_data_pool[Cpu(0)];
  const unsigned in_use = rte_mempool_in_use_count(pool);
  rte_pktmbuf_free(data);
  EXPECT_EQ(rte_mempool_in_use_count(pool), in_use - 1);
}

TEST_F(SendQueueTest, ATornDownContextGivesEveryQueuedBufferBack) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartWith());
  uint8_t* buf = Wybuf(8192);
  std::vector<uint8_t> app(100);
  ASSERT_EQ(queue_snd_buf(q_, buf, 3000, kMss, ZSOCK_BUF_WYBUF), 0);
  TransmitAll();
  // 3000 bytes are in flight, so a size of 3050 leaves room for 50 of the next 100. One buffer is
  // then half on the send list and half in the backlog, while the other is on the retransmit list.
  q_->size = 3050;
  ASSERT_EQ(queue_snd_buf(q_, app.data(), 100, kMss, ZSOCK_BUF_OTHER), -2);
  stream_->send_vars->on_connectq = 1;  // even one the loop never took
  ustk_destroy_context(ctx_);
  Forget(ctx_);
  // The send list, the retransmit list, then the backlog.
  EXPECT_EQ(released_, (std::vector<Released>{{app.data(), 1}, {buf, 0}, {app.data() + 50, 1}}));
  // Three segments referred to this buffer, yet it appears once among the released ones: the
  // callback came with the last reference.
  EXPECT_EQ(wybuf_get_refcnt(buf), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
