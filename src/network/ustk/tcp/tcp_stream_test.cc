/*
 * Checks what creating a stream sets up and what destroying it gives back: starting values, the
 * flow table entry, the socket link, the place in a listener's accept queue and the chunks taken
 * from the core's pools. The fixture tests configure a port, start the stack, make streams and
 * then read the core's own counters and tables. Two further concerns are the initial sequence
 * numbers, which must depend on a key that differs between contexts, and failed creation, which is
 * provoked by taking a resource away and must leave the counters as they were.
 */
#include "network/ustk/tcp/tcp_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/memory_mgt.h"
#include "network/ustk/tcp/flow.h"
#include "network/ustk/tcp/tcp_stream_queue.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/testing/stream.h"

namespace zelbo::tolm::network::ustk {
namespace {

// Renders an id as the log does, the core in the top 8 bits and the counter in the low 24:
// 0x02000005 becomes "2:5".
std::string StreamId(const tcp_stream* s) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%u:%u", s->id >> 24, s->id & 0xFFFFFF);
  return buf;
}

// The remote end comes first, as in a segment arriving from the peer, so the stream's own source
// and destination change places. Addresses and ports stay in network order.
flow_key KeyOf(const tcp_stream* s) { return {s->daddr, s->saddr, s->dport, s->sport, 0}; }

// One configuration, an MTU with or without segmentation offload, and the two sizes a new stream
// must derive from it.
struct SizeCase {
  const char* name;
  int mtu;
  bool tso;
  uint16_t mss;
  uint16_t max_seg_len;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class StreamCreateTest : public test::StreamTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StreamCreateTest, ANewStreamHasItsSegmentSizesAndStartingValues) {
  if (IsSkipped()) return;
  const SizeCase& c = GetParam();
  ConfigurePort("sndbuf = 65536;");
  Start();
  // The port is already running when these change, so the expected sizes show that a stream takes
  // up the configuration when it is created.
  CONFIG.mtu = c.mtu;
  if (c.tso) CONFIG.eths[0].flags |= ETH_FLAG_TSO;
  // Taken before the stream exists, to be compared after its destruction: equality then means that
  // its chunk went back to the pool.
  const uint32_t streams_free = MPGetFreeChunks(Core()->flow_pool);

  tcp_stream* s = NewStream();
  ASSERT_NE(s, nullptr);
  const stream_send_vars* sv = s->send_vars;
  const stream_recv_vars* rv = s->recv_vars;
  EXPECT_EQ(sv->mss, c.mss);
  // The 12 bytes are the timestamp option carried by every segment, so an mss of 1460 leaves 1448
  // for data.
  EXPECT_EQ(sv->eff_mss, c.mss - 12);
  EXPECT_EQ(sv->max_seg_len, c.max_seg_len);
  EXPECT_EQ(sv->tso_on, c.tso ? 1 : 0);

  EXPECT_EQ(s->state, TCP_ST_LISTEN);
  EXPECT_STREQ(TCPStateToString(s), "TCP_ST_LISTEN");
  EXPECT_EQ(s->id >> 24, static_cast<uint32_t>(Cpu(0)));
  EXPECT_EQ(s->on_rto_idx, -1);
  EXPECT_EQ(s->tx_queue, -1);
  EXPECT_EQ(s->socket, nullptr);
  EXPECT_EQ(sv->nif_out, Peer().port());
  EXPECT_EQ(s->via_gw, 0);
  EXPECT_EQ(sv->wscale_me, 7);
  EXPECT_EQ(sv->wscale_peer, 0);
  EXPECT_EQ(sv->rto, 1000u);
  EXPECT_EQ(sv->snd_wnd, 65536u);
  EXPECT_EQ(s->snd_nxt, sv->iss);
  EXPECT_EQ(sv->snd_una, sv->iss);
  EXPECT_EQ(rv->rcv_wnd, 14600u);
  // No peer has been heard yet and irs is still 0, so irs - 1 wraps to the largest 32-bit value.
  EXPECT_EQ(rv->snd_wl1, 0xFFFFFFFFu) << "irs - 1";
  EXPECT_EQ(rv->rcvq, nullptr) << "made at the first payload";
  ASSERT_NE(sv->sndq, nullptr);
  // A SYN uses up one sequence number, so the first byte of data is numbered iss + 1.
  EXPECT_EQ(sv->sndq->init_seq, sv->iss + 1);
  EXPECT_EQ(sv->sndq->size, 65536u);
  EXPECT_EQ(sv->sndq->stream, s);

  // The key is copied out while the stream is alive, because the lookup after DestroyTCPStream can
  // no longer read it from the stream.
  const flow_key key = KeyOf(s);
  EXPECT_EQ(wytcp_flow_lookup_establish(Core(), &key), s);
  EXPECT_EQ(Core()->flow_cnt, 1);
  DestroyTCPStream(Core(), s);
  EXPECT_EQ(wytcp_flow_lookup_establish(Core(), &key), nullptr);
  EXPECT_EQ(Core()->flow_cnt, 0);
  EXPECT_EQ(MPGetFreeChunks(Core()->flow_pool), streams_free);
  EXPECT_EQ(Core()->sndq_release_cnt, 1u) << "the send queue waits for the transmit pools";
  Run();
  EXPECT_EQ(Core()->sndq_release_cnt, 0u) << "idle pools: released by the next loop iteration";
}

// The mss is the MTU less 40 bytes of IPv4 and TCP headers: 1500 gives 1460 and 9000 gives 8960,
// while an MTU of 0 counts like 1500. At 9000 max_seg_len still starts at 1448; without offload,
// ParseTCPOptions replaces it when the peer's MSS arrives.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamCreateTest,
                         ::testing::Values(SizeCase{"NoMtuConfigured", 0, false, 1460, 1448},
                                           SizeCase{"Mtu1500", 1500, false, 1460, 1448},
                                           SizeCase{"Mtu9000", 9000, false, 8960, 1448},
                                           SizeCase{"SegmentationOffloadPort", 1500, true, 1460, 65407}),
                         [](const auto& info) { return std::string(info.param.name); });

class StreamLifeTest : public test::StreamTest {};

TEST_F(StreamLifeTest, AStreamMadeWithASocketIsLinkedBothWays) {
  if (IsSkipped()) return;
  ConfigurePort();
  Start();
  stack_socket socket{};
  tcp_stream* s = NewStream(30800, 5000, &socket);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->socket, &socket);
  EXPECT_EQ(socket.object, s);
  tcp_stream* t = NewStream(30801);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->socket, nullptr);
  // The low 24 bits come from the counter, so two streams made in a row on one core differ by
  // exactly one there.
  EXPECT_EQ(t->id & 0xFFFFFF, (s->id & 0xFFFFFF) + 1) << "one counter per core";
  DestroyTCPStream(Core(), s);
  EXPECT_EQ(socket.object, s) << "the socket layer drops its own link";
  DestroyTCPStream(Core(), t);
}

// While on_connectq is set the run loop's queue still holds the pointer, so destruction is put
// off: the stream keeps its flow entry and send queue, and delay_free records the request. A
// second call with the flag cleared does the real work.
TEST_F(StreamLifeTest, DestroyingAStreamOnTheConnectQueueOnlyMarksIt) {
  if (IsSkipped()) return;
  ConfigurePort();
  Start();
  tcp_stream* s = NewStream();
  ASSERT_NE(s, nullptr);
  // Set by hand, without putting the stream on the queue, so the test decides when the destruction
  // may go through.
  s->send_vars->on_connectq = 1;
  {
    test::LogLines log;
    DestroyTCPStream(Core(), s);
    EXPECT_EQ(log.Count("delay free tcp stream " + StreamId(s)), 1u);
  }
  EXPECT_EQ(s->delay_free, 1);
  const flow_key key = KeyOf(s);
  EXPECT_EQ(wytcp_flow_lookup_establish(Core(), &key), s) << "still in the flow table";
  EXPECT_EQ(Core()->flow_cnt, 1);
  EXPECT_NE(s->send_vars->sndq, nullptr);
  // What the run loop does when it takes the stream off the queue.
  s->send_vars->on_connectq = 0;
  DestroyTCPStream(Core(), s);
  EXPECT_EQ(wytcp_flow_lookup_establish(Core(), &key), nullptr);
  EXPECT_EQ(Core()->flow_cnt, 0);
}

TEST_F(StreamLifeTest, AStreamDestroyedInItsListenersAcceptQueueIsTakenOut) {
  if (IsSkipped()) return;
  ConfigurePort();
  Start();
  // The port is in network order, and the queue has room for four although three streams wait in
  // it.
  stack_listener listener{0, htons(30800), CreateStreamQueue(4), nullptr};
  ASSERT_NE(listener.acceptq, nullptr);
  ASSERT_EQ(wytcp_flow_insert_listener(Core(), &listener), 0);
  tcp_stream* a = NewStream(30800, 5000);
  tcp_stream* b = NewStream(30800, 5001);
  tcp_stream* c = NewStream(30800, 5002);
  tcp_stream* other = NewStream(30900, 5000);  // another port: no listener
  for (tcp_stream* s : {a, b, c, other}) ASSERT_NE(s, nullptr);
  for (tcp_stream* s : {a, b, c}) ASSERT_EQ(StreamEnqueue(listener.acceptq, s), 0);

  // b waits between a and c, so its removal has to close a gap; a and c must then come out in
  // their old order.
  DestroyTCPStream(Core(), b);
  DestroyTCPStream(Core(), other);
  EXPECT_EQ(StreamDequeue(listener.acceptq), a);
  EXPECT_EQ(StreamDequeue(listener.acceptq), c);
  EXPECT_EQ(StreamDequeue(listener.acceptq), nullptr) << "accept never sees the destroyed stream";

  // An accepted stream has its socket; the queue is not searched for it.
  stack_socket socket{};
  a->socket = &socket;
  // c is queued again as a witness: it must still be there after a, which now has a socket, is
  // destroyed.
  ASSERT_EQ(StreamEnqueue(listener.acceptq, c), 0);
  DestroyTCPStream(Core(), a);
  EXPECT_EQ(StreamDequeue(listener.acceptq), c);
  // c has left the queue but has no socket, so the search for it runs over an empty queue and
  // finds nothing.
  DestroyTCPStream(Core(), c);
  // The flow table refers to the listener, which lives on this test's stack, so it is taken out
  // before the queue and the listener go away.
  wytcp_flow_remove_listener(Core(), &listener);
  DestroyStreamQueue(listener.acceptq);
}

TEST_F(StreamLifeTest, ContextsMadeOneAfterTheOtherDrawDifferentSequencesAndATupleMovesOnlyWithTheClock) {
  if (IsSkipped()) return;
  ConfigurePort();
  Start();
  const uint16_t ports[] = {30800, 30801, 30802, 30803};
  // Draws one initial sequence number per port. Destroying each stream at once frees its tuple, so
  // that the same four can be drawn again.
  auto draw = [&] {
    std::vector<uint32_t> iss;
    for (uint16_t p : ports) {
      tcp_stream* s = NewStream(p);
      EXPECT_NE(s, nullptr);
      if (s == nullptr) return iss;
      iss.push_back(s->send_vars->iss);
      DestroyTCPStream(Core(), s);
    }
    return iss;
  };
  const std::vector<uint32_t> first = draw();
  const std::vector<uint32_t> again = draw();
  ASSERT_EQ(again.size(), first.size());
  // The subtraction is unsigned, so a sequence number that wrapped past 2^32 between the draws
  // still gives the small distance. The bound equals ten seconds of the microsecond clock.
  for (size_t i = 0; i < first.size(); ++i) {
    // The same tuple on the same core: the hash is the same, the clock
    // (microseconds) moved on a little.
    EXPECT_LT(again[i] - first[i], 10'000'000u) << i;
  }
  // The ports of both pairs differ by one, so a plain counter would give two equal differences.
  EXPECT_NE(first[0] - first[1], first[2] - first[3]) << "tuples are hashed, not counted";

  ustk_destroy_context(ctx_);
  Forget(ctx_);
  ctx_ = ustk_create_context(Cpu(0));
  ASSERT_NE(ctx_, nullptr);
  // The replacement was made here directly, so it is entered in the fixture's list by hand.
  contexts_.push_back(ctx_);
  const std::vector<uint32_t> second = draw();
  ASSERT_EQ(second.size(), first.size());
  // Under the same key every tuple would have moved by the same elapsed
  // time; under a new one the shifts are unrelated.
  bool apart = false;
  for (size_t i = 0; i < first.size(); ++i) {
    for (size_t j = i + 1; j < first.size(); ++j) {
      // How far two tuples' shifts differ, modulo 2^32. The smaller of d and its negation is the
      // distance in either direction: shifts of 5000 and 5200 give 200, well inside the bound, as
      // one common key would. A single pair beyond the bound is enough.
      const uint32_t d = (second[i] - first[i]) - (second[j] - first[j]);
      apart = apart || std::min(d, 0u - d) > 10'000'000u;
    }
  }
  EXPECT_TRUE(apart) << "a new context has a key of its own";
}

TEST(StreamIssKeyTest, TheKeyedHashIsSipHash24) {
  // The reference vectors: key 00..0f, messages 00..(n-1).
  const uint64_t key[2] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  uint8_t msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<uint8_t>(i);
  // The three lengths reach the different paths of the hash: no input, exactly one 8-byte word,
  // and one word with the longest possible tail of 7 bytes.
  EXPECT_EQ(ustk_siphash24(key, msg, 0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(ustk_siphash24(key, msg, 8), 0x93f5f5799a932462ULL);
  EXPECT_EQ(ustk_siphash24(key, msg, 15), 0xa129ca6149be45e5ULL);
}

// A way to make one step of creation fail, the way to undo it, and the log line the failure must
// produce.
struct BrokenCreate {
  const char* name;
  std::function<void(ustk_manager*)> br;
  std::function<void(ustk_manager*)> mend;
  const char* message;
};
void PrintTo(const BrokenCreate& c, std::ostream* os) { *os << c.name; }

class StreamCreateFailureTest : public test::StreamTest, public ::testing::WithParamInterface<BrokenCreate> {};

// What a case took away, until it gives it back.
rte_mempool* g_saved_pool = nullptr;
// The two functions of a case capture nothing, so what the first took away is handed to the second
// through these globals.
std::vector<void*> g_taken;

TEST_P(StreamCreateFailureTest, LeavesNothingBehind) {
  if (IsSkipped()) return;
  const BrokenCreate& c = GetParam();
  ConfigurePort();
  Start();
  ustk_manager* u = Core();
  c.br(u);
  // Counted after the resource was taken away, so a drained pool starts at 0 and must be back at 0
  // after the failed attempt.
  const uint32_t free_streams = MPGetFreeChunks(u->flow_pool);
  const uint32_t free_rv = MPGetFreeChunks(u->rv_pool);
  const uint32_t free_sv = MPGetFreeChunks(u->sv_pool);
  stack_socket socket{};
  tcp_stream* s = nullptr;
  {
    test::LogLines log;
    s = NewStream(30800, 5000, &socket);
    EXPECT_EQ(log.Count(c.message), 1u);
  }
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(socket.object, nullptr);
  EXPECT_EQ(u->flow_cnt, 0);
  // Written out because there is no stream for KeyOf: the peer's address and port first, then the
  // local ones.
  const flow_key key{inet_addr(test::kStreamPeer), inet_addr(test::kStreamLocal), htons(5000), htons(30800), 0};
  EXPECT_EQ(wytcp_flow_lookup_establish(u, &key), nullptr);
  EXPECT_EQ(MPGetFreeChunks(u->flow_pool), free_streams);
  EXPECT_EQ(MPGetFreeChunks(u->rv_pool), free_rv);
  EXPECT_EQ(MPGetFreeChunks(u->sv_pool), free_sv);
  c.mend(u);
  EXPECT_NE(NewStream(), nullptr) << "the next creation works";
}

// NoSendQueue swaps the core's segment pool with a null pointer and swaps it back to mend.
// NoStreamLeft drains the flow pool until an allocation returns null. In the first case the
// stream's own chunk can still be had, so the failure has something to undo.
INSTANTIATE_TEST_SUITE_P(
    Steps, StreamCreateFailureTest,
    ::testing::Values(BrokenCreate{
                          "NoSendQueue",
                          [](ustk_manager* u) { std::swap(g_saved_pool, pktmbuf_tx_snd_seg_pool[u->thread_ctx->cpu]); },
                          [](ustk_manager* u) { std::swap(g_saved_pool, pktmbuf_tx_snd_seg_pool[u->thread_ctx->cpu]); },
                          "Cannot allocate memory for the stream sndbuf."},
                      BrokenCreate{"NoStreamLeft",
                                   [](ustk_manager* u) {
                                     while (void* chunk = MPAllocateChunk(u->flow_pool)) g_taken.push_back(chunk);
                                   },
                                   [](ustk_manager* u) {
                                     for (void* chunk : g_taken) MPFreeChunk(u->flow_pool, chunk);
                                     // Emptied so that the chunks just returned are not freed
                                     // again by a later use of the list.
                                     g_taken.clear();
                                   },
                                   "Cannot allocate memory for the stream. CONFIG.max_concurrency: 64, concurrent: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelbo::tolm::network::ustk
