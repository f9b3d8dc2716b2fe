#include "network/protocol/env.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/buffer/ioslice.h"
#include "network/network.h"
#include "network/protocol/allocator.h"
#include "network/testing/fake_network_start.h"
#include "network/testing/runner.h"
#include "network/transport/buf.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network {
namespace {

using test::NetStartFixture;
using test::Runner;

bool InBufArea(const common::IOSlice& s) {
  const transport::qx_mr* area = qx_buf_area();
  if (area == nullptr || s.backing_block_num() == 0) return false;
  const auto p = reinterpret_cast<uint64_t>(s.backing_block(0).data());
  return p >= area->addr && p < area->addr + area->len;
}

common::IOSlice Bytes(size_t n) {
  common::IOSlice s;
  s.append(std::string(n, 'b'));
  return s;
}

class NetBufEnv : public NetStartFixture {};

// While the library runs every new block is a transport buffer, a worker's
// block dropped elsewhere comes back at the worker's next poll; after the
// stop new blocks are the heap's, and blocks dropped meanwhile go back once
// the library runs again.
TEST_F(NetBufEnv, BlocksAreTransportBuffersWhileStarted) {
  // Fresh threads: the block cache of a thread keeps what it had.
  std::thread([] { EXPECT_FALSE(InBufArea(Bytes(10))) << "before the start: the heap"; }).join();
  // A thread that attaches once: its domain is final after the detach.
  Runner worker;
  Start()->AcceptAnyWorker();
  // Blocks this thread cached before the start stay the heap's.
  common::ioslice::remove_tls_block_chain();
  common::IOSlice main_block = Bytes(40000);
  EXPECT_TRUE(InBufArea(main_block));
  const int main_domain = protocol::alloc::tls_rdma.domain_id;
  EXPECT_GE(main_domain, 0) << "taken at the first allocation";

  common::IOSlice worker_block;
  int worker_domain = -1;
  uint32_t sub = 0;
  worker.Run([&] {
    sub = GetTlsSubQueueId();
    ASSERT_TRUE(ThreadLocalInit({sub, {2}}).ok());
    worker_domain = protocol::alloc::tls_rdma.domain_id;
    // Past the block the thread cache keeps, so that the slice holds the
    // last reference.
    worker_block = Bytes(40000);
  });
  ASSERT_GE(worker_domain, 0);
  EXPECT_NE(worker_domain, main_domain);
  EXPECT_TRUE(InBufArea(worker_block));
  worker_block = common::IOSlice();
  EXPECT_EQ(protocol::alloc::QueuedBufs(worker_domain), 1);
  worker.Run([&] {
    PollCompletion(static_cast<uint16_t>(sub), 2, 0, 8);
    EXPECT_EQ(protocol::alloc::QueuedBufs(worker_domain), 0);
    ThreadLocalClear();
    EXPECT_EQ(protocol::alloc::tls_rdma.domain_id, -2);
  });

  GlobalClear();
  std::thread([] { EXPECT_FALSE(InBufArea(Bytes(10))) << "after the stop: the heap"; }).join();
  // No buffer interface now: its blocks wait, every one of them (the stop
  // took this thread's cache off the one it shared).
  const int64_t main_blocks = main_block.backing_block_num();
  main_block = common::IOSlice();
  EXPECT_EQ(protocol::alloc::QueuedBufs(main_domain), main_blocks);

  Start();
  common::IOSlice again = Bytes(40000);
  EXPECT_TRUE(InBufArea(again));
  EXPECT_EQ(protocol::alloc::QueuedBufs(main_domain), 0) << "put back at the next allocation";
}

// A thread's block cache keeps a partly filled block after its slices are
// gone. Those are transport buffers, whose memory goes with the stop: a
// network thread's go back at its detach, the stopping thread's at the stop
// (either one kept would be freed after its memory, at the thread's exit).
TEST_F(NetBufEnv, CachedBlocksGoBackAtTheDetachAndAtTheStop) {
  Start()->AcceptAnyWorker();
  // Chunks lent, once a thread has its domain (taking one may put back what
  // earlier owners of the id left).
  auto lent = [] {
    qx_buf_stats_t stats{};
    qx_buf_stats_dump(&stats);
    return stats.cur_used;
  };
  Runner worker;
  worker.Run([&] {
    ASSERT_TRUE(ThreadLocalInit({GetTlsSubQueueId(), {2}}).ok());
    const uint64_t before = lent();
    EXPECT_TRUE(InBufArea(Bytes(10)));
    EXPECT_EQ(common::ioslice::get_tls_block_num(), 1);
    ThreadLocalClear();
    EXPECT_EQ(common::ioslice::get_tls_block_num(), 0);
    EXPECT_EQ(lent(), before) << "the worker's cached block is back";
  });

  common::ioslice::remove_tls_block_chain();  // heap blocks of before the start
  EXPECT_TRUE(InBufArea(Bytes(10)));          // this thread's domain
  common::ioslice::remove_tls_block_chain();
  const uint64_t before = lent();
  EXPECT_TRUE(InBufArea(Bytes(10)));
  EXPECT_EQ(common::ioslice::get_tls_block_num(), 1);
  GlobalClear();
  EXPECT_EQ(common::ioslice::get_tls_block_num(), 0);
  EXPECT_EQ(lent(), before) << "this thread's cached block is back";
}

}  // namespace
}  // namespace zelbo::tolm::network
