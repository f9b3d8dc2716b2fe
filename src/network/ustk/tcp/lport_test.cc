/*
 * Checks the bit array, a core's table of ephemeral local ports, the chunk pool and the wait for
 * registered cores. The port cases build a one-core manager with real flow and listener tables,
 * write the core's port range into the layout, and then compare the ports handed out with the use
 * count they leave behind. What those tables hold decides the outcome: a port can be refused
 * because of a stream or listener inserted there, even when it is not marked in use. The last two
 * cases need a real thread or a child process, since they test blocking and the end of the
 * process.
 */
#include "network/ustk/tcp/lport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_mempool.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/testing/death.h"
#include "common/testing/temp_dir.h"
#include "network/ustk/base/rss.h"
#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/memory_mgt.h"
#include "network/ustk/tcp/flow.h"
#include "network/ustk/testing/eal.h"

namespace zelbo::tolm::network::ustk {
namespace {

TEST(BitArray, HundredBitsEdges) {
  wytcp_bit_array* a = wytcp_bit_array_create(100);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(wytcp_bit_array_capacity(a), 100u);
  EXPECT_EQ(wytcp_bit_array_find_first_set(a, 0), -1);
  EXPECT_EQ(wytcp_bit_array_find_first_clear(a, 0), 0);
  // Bit 99 is the last valid index of 100. Setting bit 100 reports -22, while reading it gives 0
  // and clearing it is ignored, so only the setter tells a caller about a bad index.
  EXPECT_EQ(wytcp_bit_array_set(a, 99), 0);
  EXPECT_EQ(wytcp_bit_array_set(a, 100), -22);
  EXPECT_EQ(wytcp_bit_array_get(a, 100), 0);
  wytcp_bit_array_clear(a, 100);  // no effect, no fault
  EXPECT_EQ(wytcp_bit_array_find_first_set(a, 0), 99);
  EXPECT_EQ(wytcp_bit_array_find_first_set(a, 100), -1);
  // The two searches end differently: with nothing to find the set search gives -1, but the clear
  // search gives a value at or past the capacity. A caller must compare the latter with the
  // capacity, not with -1.
  EXPECT_EQ(wytcp_bit_array_find_first_clear(a, 100), 100);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(wytcp_bit_array_set(a, i), 0);
  EXPECT_GE(wytcp_bit_array_find_first_clear(a, 0), 100);
  wytcp_bit_array_clear(a, 64);
  // The start index is part of the search. With only bit 64 clear, the clear search stops at 64
  // and the set search from 64 moves on to 65, which also makes both cross a boundary of 32-bit or
  // 64-bit words.
  EXPECT_EQ(wytcp_bit_array_find_first_clear(a, 0), 64);
  EXPECT_EQ(wytcp_bit_array_find_first_set(a, 64), 65);

  // Shrinking clears what lies beyond; growing adds clear bits.
  ASSERT_EQ(wytcp_bit_array_resize(&a, 70), 0);
  EXPECT_EQ(wytcp_bit_array_find_first_set(a, 66), 66);
  EXPECT_GE(wytcp_bit_array_find_first_clear(a, 65), 70);
  ASSERT_EQ(wytcp_bit_array_resize(&a, 200), 0);
  EXPECT_EQ(wytcp_bit_array_get(a, 69), 1);
  // Bits 70 to 99 were set before the shrink to 70. Finding 70 clear after the growth to 200
  // proves that the old bits do not come back.
  EXPECT_EQ(wytcp_bit_array_find_first_clear(a, 65), 70);
  EXPECT_EQ(wytcp_bit_array_find_first_set(a, 70), -1);
  EXPECT_EQ(wytcp_bit_array_resize(nullptr, 10), -22);
  wytcp_bit_array_free(&a);
  EXPECT_EQ(a, nullptr);
  // The first free nulled the pointer, so this call sees a null array and must accept it.
  wytcp_bit_array_free(&a);
}

constexpr uint32_t kLocal = 0x0A000001;  // 10.0.0.1, host order
constexpr uint32_t kRemoteA = 0x0A000002;
constexpr uint32_t kRemoteB = 0x0A000003;

// A stream from kLocal to `remote` (host order) port 80, local port `sport`.
tcp_stream Stream(uint32_t remote, uint16_t sport) {
  // The tuple fields are in network order, while the port functions take addresses and ports in
  // host order. Mixing the two would make a check miss the stream it should find.
  tcp_stream s{};
  s.saddr = htonl(kLocal);
  s.daddr = htonl(remote);
  s.sport = htons(sport);
  s.dport = htons(80);
  return s;
}

// One core (cpu 0) whose layout entry gives it `low`..`high`.
class EphemeralPortTest : public ::testing::Test {
 protected:
  // CONFIG is global and one case raises hwq_num to 4, so both counts are set again for each test.
  // They must be in place before the assign call, whose layout Init then edits.
  void SetUp() override {
    ASSERT_TRUE(test::StartEal());
    ustk_.thread_ctx = &ctx_;
    ustk_.tcp_flow_table = wytcp_flow_hash_create("lport_flows", 1024, sizeof(flow_key), nullptr);
    ustk_.listeners = wytcp_flow_hash_create("lport_listeners", 64, sizeof(listener_key), wytcp_listerner_cmp);
    ASSERT_NE(ustk_.tcp_flow_table, nullptr);
    CONFIG.num_cores = 1;
    CONFIG.hwq_num = 1;
    ASSERT_EQ(ustk_hwq_and_tcp_port_assign(), 0);
  }
  void TearDown() override {
    // A case may already have ended the table itself, which nulls the pointer; a second fini must
    // not follow.
    if (ustk_.ephemeral_ports != nullptr) ephemeral_port_fini(&ustk_);
    ustk_free_layout();
    wytcp_flow_hash_destroy(ustk_.tcp_flow_table);
    wytcp_flow_hash_destroy(ustk_.listeners);
  }
  // The limits are inclusive and must be in the layout before the table is initialised. For
  // example, 30720 to 31231 gives 31231 - 30720 + 1 = 512 ports. Used() dereferences the table, so
  // it is valid only between this call and the fini.
  void Init(uint16_t low, uint16_t high) {
    ustk_layout()[0].port_min = low;
    ustk_layout()[0].port_max = high;
    ASSERT_EQ(ephemeral_port_init(&ustk_), 0);
  }
  int Used() const { return ustk_.ephemeral_ports->num_ephemeral_used; }

  thread_context ctx_{};
  ustk_manager ustk_{};
};

TEST_F(EphemeralPortTest, GivesEveryPortOnceThenSharesOnlyWithOtherDestinations) {
  Init(30720, 31231);
  std::set<int> ports;
  std::vector<tcp_stream> streams;
  // The flow table is given the address of each element. Without the reservation, growth could
  // move the streams and leave those addresses dangling.
  streams.reserve(512);
  for (int i = 0; i < 512; ++i) {
    const int port = get_ephemeral_port(&ustk_, kLocal, kRemoteA, 80, 0, 0);
    ASSERT_GE(port, 30720);
    ASSERT_LE(port, 31231);
    ports.insert(port);
    streams.push_back(Stream(kRemoteA, static_cast<uint16_t>(port)));
    ASSERT_EQ(wytcp_flow_insert(&ustk_, &streams.back()), 0);
  }
  EXPECT_EQ(ports.size(), 512u);
  EXPECT_EQ(Used(), 512);
  // Every port already carries a stream to A:80.
  EXPECT_EQ(get_ephemeral_port(&ustk_, kLocal, kRemoteA, 80, 0, 0), -1);
  // Another destination makes another tuple, so a port in use can serve a second stream. The count
  // is of ports, not of streams, and therefore stays at 512.
  const int shared = get_ephemeral_port(&ustk_, kLocal, kRemoteB, 80, 0, 0);
  ASSERT_GE(shared, 30720);
  EXPECT_EQ(Used(), 512);

  // The shared port stays taken until both streams gave it back.
  put_ephemeral_port(&ustk_, static_cast<uint16_t>(shared));
  EXPECT_EQ(Used(), 512);
  put_ephemeral_port(&ustk_, static_cast<uint16_t>(shared));
  EXPECT_EQ(Used(), 511);
  put_ephemeral_port(&ustk_, static_cast<uint16_t>(shared));  // not in use: nothing changes
  put_ephemeral_port(&ustk_, 40000);                          // outside the range
  EXPECT_EQ(Used(), 511);
}

TEST_F(EphemeralPortTest, CheckRefusesTuplesInUseAndListenersPorts) {
  Init(30720, 30727);
  stack_listener listener{htonl(kLocal), htons(30721), nullptr, nullptr};
  ASSERT_EQ(wytcp_flow_insert_listener(&ustk_, &listener), 0);
  tcp_stream stream = Stream(kRemoteA, 30722);
  ASSERT_EQ(wytcp_flow_insert(&ustk_, &stream), 0);

  // Port 30721 fails because a listener has it, though no stream does. Port 30722 fails towards
  // A:80 only: with remote port 81 the tuple differs and the check passes.
  EXPECT_EQ(check_ephemeral_port(&ustk_, kLocal, kRemoteA, 30721, 80, 0, 0), 0);
  EXPECT_EQ(check_ephemeral_port(&ustk_, kLocal, kRemoteA, 30722, 80, 0, 0), 0);
  EXPECT_EQ(check_ephemeral_port(&ustk_, kLocal, kRemoteA, 30722, 81, 0, 0), 1);
  EXPECT_EQ(check_ephemeral_port(&ustk_, kLocal, kRemoteA, 30723, 80, 0, 0), 1);
  EXPECT_EQ(Used(), 0) << "a check takes nothing";
}

TEST_F(EphemeralPortTest, ANewPortIsNeitherAListenersNorOneOfItsAcceptedStreams) {
  Init(30720, 30722);
  // 30721 listens; 30722 is the local port of a stream that a listener
  // accepted from A:80 (such ports are never marked in use).
  stack_listener listener{htonl(kLocal), htons(30721), nullptr, nullptr};
  ASSERT_EQ(wytcp_flow_insert_listener(&ustk_, &listener), 0);
  tcp_stream accepted = Stream(kRemoteA, 30722);
  ASSERT_EQ(wytcp_flow_insert(&ustk_, &accepted), 0);
  // Picked from a random start, again and again: only 30720 is free.
  for (int i = 0; i < 20; ++i) {
    // If the start is uniform over the three ports, a search that wrongly took one of the others
    // would escape 20 rounds with a chance of about (2/3)^20, or 0.03 percent. Giving the port
    // back makes each round start alike.
    const int port = get_ephemeral_port(&ustk_, kLocal, kRemoteA, 80, 0, 0);
    ASSERT_EQ(port, 30720);
    put_ephemeral_port(&ustk_, static_cast<uint16_t>(port));
  }
  // A connect to its own address's listening port would otherwise be a
  // stream that meets itself.
  for (int i = 0; i < 20; ++i) {
    const int port = get_ephemeral_port(&ustk_, kLocal, kLocal, 30721, 0, 0);
    // Here 30722 is acceptable, since its accepted stream goes to A:80 and not to this
    // destination.
    ASSERT_NE(port, 30721);
    ASSERT_GE(port, 30720);
    put_ephemeral_port(&ustk_, static_cast<uint16_t>(port));
  }
}

TEST_F(EphemeralPortTest, WithTheRssCheckEveryPortHashesToTheAskingQueue) {
  Init(30720, 32767);
  // The range has 2048 ports, so an even hash leaves about 512 for each of four queues, far more
  // than the 50 asked for here.
  CONFIG.hwq_num = 4;
  for (uint16_t queue = 0; queue < 4; ++queue) {
    for (int i = 0; i < 50; ++i) {
      const int port = get_ephemeral_port(&ustk_, kLocal, kRemoteA, 443, queue, 1);
      ASSERT_GE(port, 0);
      EXPECT_EQ(GetRSSQueue(kLocal, kRemoteA, static_cast<uint16_t>(port), 443, 4), queue) << port;
      EXPECT_EQ(check_ephemeral_port(&ustk_, kLocal, kRemoteA, static_cast<uint16_t>(port), 443, queue, 1), 1);
      // The same port must be refused for the neighbouring queue; the modulo turns queue 3's
      // neighbour into queue 0.
      EXPECT_EQ(check_ephemeral_port(&ustk_, kLocal, kRemoteA, static_cast<uint16_t>(port), 443, (queue + 1) % 4, 1),
                0);
    }
  }
}

TEST_F(EphemeralPortTest, DportKeepsItsOwnPortsAndLeaksAreReported) {
  Init(30720, 30723);
  uint16_t port = 30721;
  // The argument is read and written. A port inside the core's range comes back unchanged and is
  // not marked in use; one outside it, such as 80 below, is replaced by a port taken from the
  // range, which then counts as a leak until given back.
  EXPECT_EQ(get_ephemeral_dport(&ustk_, &port), 0);
  EXPECT_EQ(port, 30721);
  EXPECT_EQ(Used(), 0);
  EXPECT_EQ(is_stream_leak(&ustk_), 0);

  port = 80;
  EXPECT_EQ(get_ephemeral_dport(&ustk_, &port), 0);
  EXPECT_GE(port, 30720);
  EXPECT_LE(port, 30723);
  EXPECT_EQ(is_stream_leak(&ustk_), 1);

  // Capture has to start before the fini, which logs the port still in use and yet releases the
  // table.
  test::LogLines log;
  ephemeral_port_fini(&ustk_);
  EXPECT_EQ(log.Count("still in used, maybe stream leak?"), 1u);
  EXPECT_EQ(log.Count("lp->num_ephemeral_used is 1"), 1u);
  EXPECT_EQ(ustk_.ephemeral_ports, nullptr);
}

TEST_F(EphemeralPortTest, ACoreWithoutALayoutEntryHasOnePort) {
  // The cpu changes before Init, whose limits go to entry 0 and so do not apply to this core. Its
  // range stays 0 to 0, which counts as one port.
  ctx_.cpu = 7;
  Init(30720, 30723);
  EXPECT_EQ(get_local_ephemeral_port_num(ustk_.ephemeral_ports), 1u);
  EXPECT_EQ(ustk_.ephemeral_ports->port_min, 0u);
}

TEST(ChunkPool, HoldsTotalOverChunkElementsOfWholeCacheLines) {
  ASSERT_TRUE(test::StartEal());
  // The element count comes from the size asked for, 1600 / 100 = 16, whereas each element is
  // rounded up to two 64-byte lines, 128 bytes. Dividing by the rounded size would give just 12.
  rte_mempool* pool = MPCreate("flow_pool_0", 100, 100 * 16);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->elt_size, 128u);
  EXPECT_EQ(MPGetFreeChunks(pool), 16u);
  std::vector<void*> chunks;
  for (void* c; (c = MPAllocateChunk(pool)) != nullptr;) chunks.push_back(c);
  EXPECT_EQ(chunks.size(), 16u);
  EXPECT_EQ(MPGetFreeChunks(pool), 0u);
  for (void* c : chunks) MPFreeChunk(pool, c);
  EXPECT_EQ(MPGetFreeChunks(pool), 16u);
  MPDestroy(pool);
}

// A registered core's loop: it passes a quiescent point whenever allowed.
struct FakeCore {
  // The core is registered before its thread runs, so a wait begun after construction already
  // counts it. The thread starts in the body, once both flags have their initial values.
  explicit FakeCore(int id) : core(id) {
    pal_rcu_register(core);
    thread = std::thread([this] {
      while (!stop.load()) {
        if (running.load()) pal_rcu_quiescent(core);
        std::this_thread::yield();
      }
    });
  }
  // The join comes before the unregistering, so the loop cannot report a quiescent point for a
  // core that is gone.
  ~FakeCore() {
    stop.store(true);
    thread.join();
    pal_rcu_unregister(core);
  }
  int core;
  std::atomic<bool> running{true};
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST(CoreRcu, WaitEndsOnlyAfterEveryRegisteredCorePassedItsLoopEnd) {
  ASSERT_TRUE(test::StartEal());
  pal_rcu_init();
  FakeCore running(1);
  FakeCore paused(2);
  paused.running.store(false);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    pal_rcu_wait(&g_worker_rcu_lock);
    done.store(true);
  });
  // The pause must stay short: a wait that lasts too long ends the whole process, as the death
  // test below shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "core 2 has not ended an iteration";
  paused.running.store(true);
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(g_worker_rcu_lock.grace.load(), 0);
}

// The dying process (a child of this one) names its framework run
// directory in a file of ours: it dies without its exit handlers, and the
// directory (3 MB) must not stay behind, one more each run.
TEST(CoreRcuDeathTest, ACoreStuckForASecondStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this case again from its start: it keeps our file.
  std::string dir;
  // Only the parent finds the variable unset and makes the directory. The child inherits the
  // variable and so writes its note where the parent will look.
  if (getenv("USTK_TEST_DEATH_NOTE") == nullptr) {
    dir = zelbo::tolm::test::MakeTempDir("ustk-death");
    setenv("USTK_TEST_DEATH_NOTE", (dir + "/run_dir").c_str(), 1);
  }
  const std::string note = getenv("USTK_TEST_DEATH_NOTE");
  // The framework's panic writes to standard output.
  TOLM_EXPECT_DEATH_OUTPUT(
      {
        test::StartEal();
        if (const char* to = getenv("USTK_TEST_DEATH_NOTE")) std::ofstream(to) << test::EalRunDir();
        test::RemoveEalRunDir();
        pal_rcu_init();
        pal_rcu_register(3);
        pal_rcu_wait(&g_worker_rcu_lock);
      },
      "rcu_wait bug long time release");
  // Left set, the variable would make a repeated run in this process skip making its directory.
  unsetenv("USTK_TEST_DEATH_NOTE");
  std::string run_dir;
  std::getline(std::ifstream(note), run_dir);
  zelbo::tolm::test::RemoveTempDir(dir);
  // An empty name would mean that the child wrote no note, and the existence check below would
  // then pass without proving anything.
  ASSERT_FALSE(run_dir.empty());
  EXPECT_FALSE(std::filesystem::exists(run_dir)) << run_dir;
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
