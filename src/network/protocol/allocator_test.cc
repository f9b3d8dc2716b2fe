#include "network/protocol/allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/sysutils.h"
#include "common/testing/death.h"
#include "common/testing/log_capture.h"
#include "network/interface.h"
#include "network/protocol/buf_area.h"
#include "network/protocol/env.h"
#include "network/testing/runner.h"
#include "network/testing/fake_transport.h"
#include "network/transport/buf.h"

namespace zelbo::tolm::network::protocol {
namespace {

using test::Runner;

// The real buffer domains behind a check of their one rule: a domain is
// taken from and put back into only by the thread that owns its id. The
// checks use relaxed atomics only, so that they add no ordering between
// threads that could hide a race from ThreadSanitizer.
class OwnerCheckedBuf final : public BufInterface {
 public:
  static constexpr int kIds = 4096;

  qx_buf_t* GetBuf(int domain, uint32_t size, uint64_t user_tag) override {
    Check(domain);
    return qx_buf_get(domain, size, user_tag);
  }
  void PutBuf(qx_buf_t* buf) override {
    Check(static_cast<int>(buf->domain));
    puts.fetch_add(1, std::memory_order_relaxed);
    qx_buf_put(buf);
  }
  int DumpBuf(qx_buf_stats_t* stats) override { return qx_buf_stats_dump(stats); }
  int AllocDomainId() override {
    const int id = qx_domain_id_alloc();
    if (id >= 0) {
      owner_[id].store(common::sysutils::GetTid(), std::memory_order_relaxed);
      seen_[id].store(true, std::memory_order_relaxed);
    }
    return id;
  }
  void FreeDomainId(int id) override {
    Check(id);
    owner_[id].store(0, std::memory_order_relaxed);
    qx_domain_id_free(id);
  }

  // An id the calling thread took before this object was installed.
  void Adopt(int id) {
    if (id < 0 || id >= kIds) return;
    owner_[id].store(common::sysutils::GetTid(), std::memory_order_relaxed);
    seen_[id].store(true, std::memory_order_relaxed);
  }

  std::atomic<int> violations{0};
  std::atomic<int> puts{0};

 private:
  // Ids this object never handed out belong to threads of earlier cases of
  // the process (their owners unknown here): not judged.
  void Check(int domain) {
    if (domain >= 0 && domain < kIds && !seen_[domain].load(std::memory_order_relaxed)) return;
    if (domain < 0 || domain >= kIds || owner_[domain].load(std::memory_order_relaxed) != common::sysutils::GetTid()) {
      violations.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::atomic<int> owner_[kIds] = {};
  std::atomic<bool> seen_[kIds] = {};
};

// The domain ids free now (all taken and given back).
int FreeIds() {
  std::vector<int> taken;
  for (int id = qx_domain_id_alloc(); id >= 0; id = qx_domain_id_alloc()) taken.push_back(id);
  for (int id : taken) qx_domain_id_free(id);
  return static_cast<int>(taken.size());
}

qx_buf_t* Alloc(size_t size) {
  void* handle = nullptr;
  void* addr = AllocateBuf(size, &handle);
  EXPECT_NE(addr, nullptr);
  auto* buf = static_cast<qx_buf_t*>(handle);
  if (buf != nullptr) {
    EXPECT_EQ(buf->addr, addr);
  }
  return buf;
}

int Messages(tolm::test::ScopedCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& r : capture.Records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class ProtoAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SetUpOwnBufArea(test::kOwnBufAreaBytes), 0);
    bufs_ = new OwnerCheckedBuf;
    // An earlier case of this process may have left this thread a domain
    // (taken at its first allocation, kept for the thread's life).
    bufs_->Adopt(alloc::tls_rdma.domain_id);
    BufInterface::SetMockPtr(bufs_);
  }
  void TearDown() override {
    EXPECT_EQ(bufs_->violations.load(), 0) << "a domain was used by a thread that does not own it";
    BufInterface::Clear();
  }

  OwnerCheckedBuf* bufs_ = nullptr;
};

// However the freeing thread stands, a buffer it does not own goes to its
// owner's queue, stays counted there until the owner's next tick or
// allocation, and is put back by the owner only.
TEST_F(ProtoAlloc, ForeignFreeWaitsInTheOwnersQueue) {
  enum class Freer { kNetworkThread, kNoDomain, kShutDown, kLazy };
  const struct {
    const char* name;
    bool lazy_owner;  // the owner took its domain at its first allocation
    Freer freer;
  } cases[] = {
      {"network owner, network freer", false, Freer::kNetworkThread},
      {"network owner, freer without a domain", false, Freer::kNoDomain},
      {"network owner, shut-down freer", false, Freer::kShutDown},
      {"network owner, lazily set-up freer", false, Freer::kLazy},
      {"lazy owner, network freer", true, Freer::kNetworkThread},
      {"lazy owner, freer without a domain", true, Freer::kNoDomain},
      {"lazy owner, shut-down freer", true, Freer::kShutDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner owner;
    Runner freer;
    owner.Run([&] {
      if (!c.lazy_owner) {
        ASSERT_EQ(alloc::ThreadInitialize(), 0);
      }
    });
    freer.Run([&] {
      switch (c.freer) {
        case Freer::kNetworkThread:
          ASSERT_EQ(alloc::ThreadInitialize(), 0);
          break;
        case Freer::kNoDomain:
          break;
        case Freer::kShutDown:
          ASSERT_EQ(alloc::ThreadInitialize(), 0);
          alloc::ThreadShutdown();
          break;
        case Freer::kLazy: {
          qx_buf_t* own = Alloc(64);
          FreeBuf(own);
          break;
        }
      }
    });
    qx_buf_t* buf = owner.Get<qx_buf_t*>([] { return Alloc(4096); });
    ASSERT_NE(buf, nullptr);
    const int domain = owner.Get<int>([] { return alloc::tls_rdma.domain_id; });
    ASSERT_GE(domain, 0);
    EXPECT_EQ(alloc::QueuedBufs(domain), 0);
    const int puts = bufs_->puts.load();

    freer.Run([&] { FreeBuf(buf); });
    EXPECT_EQ(alloc::QueuedBufs(domain), 1);
    EXPECT_EQ(bufs_->puts.load(), puts) << "nobody but the owner puts it back";
    EXPECT_EQ(owner.Get<int64_t>([] { return alloc::tls_rdma.used_bytes; }), 4096);

    if (c.lazy_owner) {
      // A thread that does not poll puts back what was returned when it
      // next allocates.
      qx_buf_t* next = owner.Get<qx_buf_t*>([] { return Alloc(128); });
      EXPECT_EQ(alloc::QueuedBufs(domain), 0);
      EXPECT_EQ(owner.Get<int64_t>([] { return alloc::tls_rdma.used_bytes; }), 128);
      owner.Run([&] { FreeBuf(next); });
    } else {
      owner.Run([] { alloc::ThreadTick(); });
      EXPECT_EQ(alloc::QueuedBufs(domain), 0);
    }
    EXPECT_EQ(owner.Get<int64_t>([] { return alloc::tls_rdma.used_bytes; }), 0);
    EXPECT_GT(bufs_->puts.load(), puts);
  }
}

TEST_F(ProtoAlloc, DomainStates) {
  tolm::test::ScopedCapture capture;
  const int free_ids = FreeIds();
  Runner t;
  t.Run([&] {
    alloc::ThreadShutdown();
    EXPECT_EQ(alloc::tls_rdma.domain_id, -1) << "shutting down a thread without a domain does nothing";
    ASSERT_EQ(alloc::ThreadInitialize(), 0);
    const int id = alloc::tls_rdma.domain_id;
    EXPECT_GE(id, 0);
    EXPECT_EQ(alloc::ThreadInitialize(), -1) << "set up twice";
    EXPECT_EQ(alloc::tls_rdma.domain_id, id);

    qx_buf_t* own = Alloc(100);
    FreeBuf(own);
    EXPECT_EQ(alloc::tls_rdma.used_bytes, 0) << "a local free puts back at once";
    FreeBuf(nullptr);

    qx_buf_t* held = Alloc(200);
    alloc::ThreadShutdown();
    EXPECT_EQ(alloc::tls_rdma.domain_id, -2);
    EXPECT_EQ(FreeIds(), free_ids) << "the id went back";
    void* handle = &handle;
    EXPECT_EQ(AllocateBuf(4096, &handle), nullptr);
    EXPECT_EQ(handle, &handle) << "the handle slot is not touched";
    EXPECT_EQ(alloc::ThreadInitialize(), -1) << "shut down is final";
    // Its own buffer is now a foreign one: it waits for the id's next owner.
    FreeBuf(held);
    EXPECT_EQ(alloc::QueuedBufs(id), 1);
  });
  EXPECT_EQ(Messages(capture, "failed to init tls domain id: -2"), 1);
}

// Shut down is final within a start of the library only: under a new
// start the network thread attaches again (a lazy taker stays out).
TEST_F(ProtoAlloc, AShutDownThreadAttachesAgainUnderANewStart) {
  const int free_ids = FreeIds();
  Runner t;
  t.Run([&] {
    ASSERT_EQ(alloc::ThreadInitialize(), 0);
    alloc::ThreadShutdown();
    EXPECT_EQ(alloc::ThreadInitialize(), -1);
    void* handle = nullptr;
    EXPECT_EQ(AllocateBuf(4096, &handle), nullptr) << "nor lazily within the start";
    alloc::NewStart();
    ASSERT_EQ(alloc::ThreadInitialize(), 0);
    EXPECT_GE(alloc::tls_rdma.domain_id, 0);
    FreeBuf(Alloc(100));
    EXPECT_EQ(alloc::tls_rdma.used_bytes, 0);
    alloc::ThreadShutdown();
  });
  EXPECT_EQ(FreeIds(), free_ids);
}

// Runs at the thread's exit after the allocator's exit guard when set
// before the thread's first allocation (destroyed in reverse order).
struct AfterExit {
  std::function<void()> fn;
  ~AfterExit() {
    if (fn) fn();
  }
};
thread_local AfterExit after_exit;

// A thread that detached under one start (the main thread of a process
// that stops and starts the library) allocates lazily under the next; a
// thread that exited never takes an id again, whatever start comes while
// its later thread-local destructors free and allocate.
TEST_F(ProtoAlloc, ADetachedThreadAllocatesLazilyUnderANewStartAnExitedOneNever) {
  const int free_ids = FreeIds();
  Runner t;
  t.Run([&] {
    ASSERT_EQ(alloc::ThreadInitialize(), 0);
    alloc::ThreadShutdown();
    alloc::NewStart();
    FreeBuf(Alloc(100));
    EXPECT_GE(alloc::tls_rdma.domain_id, 0) << "taken at the first allocation";
    alloc::ThreadShutdown();
  });
  EXPECT_EQ(FreeIds(), free_ids);

  void* late = &late;
  std::thread([&] {
    after_exit.fn = [&] {
      alloc::NewStart();
      void* handle = nullptr;
      late = AllocateBuf(64, &handle);
    };
    FreeBuf(Alloc(100));
  }).join();
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(FreeIds(), free_ids) << "no id taken after the exit";
}

// The domain table made anew (a transport's stop and start) hands out ids
// that threads of the old table still think theirs: once another thread
// took the id, the old holder puts nothing back into it and takes an id of
// its own, and its buffer waits in the id's queue for the new owner. (The
// table's free of the id stands for the table made anew; every other id is
// held meanwhile, so that the new owner gets that one.)
TEST_F(ProtoAlloc, AnIdTakenAgainFromANewTableIsNoLongerTheOldHolders) {
  Runner old_holder;
  int old_id = -1;
  qx_buf_t* held = nullptr;
  old_holder.Run([&] {
    held = Alloc(100);
    old_id = alloc::tls_rdma.domain_id;
  });
  ASSERT_GE(old_id, 0);
  std::vector<int> others;
  for (int id = qx_domain_id_alloc(); id >= 0; id = qx_domain_id_alloc()) others.push_back(id);
  qx_domain_id_free(old_id);
  Runner new_owner;
  new_owner.Run([&] {
    ASSERT_EQ(alloc::ThreadInitialize(), 0);
    EXPECT_EQ(alloc::tls_rdma.domain_id, old_id) << "the same id";
  });
  for (int id : others) qx_domain_id_free(id);
  old_holder.Run([&] {
    FreeBuf(held);
    EXPECT_EQ(alloc::tls_rdma.domain_id, -1) << "forgotten, not given back";
    FreeBuf(Alloc(100));
    EXPECT_NE(alloc::tls_rdma.domain_id, old_id) << "an id of its own";
  });
  EXPECT_EQ(alloc::QueuedBufs(old_id), 1) << "the new owner puts it back";
  new_owner.Run([] { alloc::ThreadShutdown(); });
  EXPECT_EQ(alloc::QueuedBufs(old_id), 0);
}

// A buffer parked for an id nobody owns can outlive its pool (the transport
// stops and starts in one process): the id's next owner drops it instead of
// putting back a descriptor whose chunk belongs to the new pool.
TEST_F(ProtoAlloc, ABufferParkedAcrossATeardownOfThePoolIsDroppedNotPutBack) {
  int id = -1;
  qx_buf_t* held = nullptr;
  std::thread([&] {
    held = Alloc(100);
    id = alloc::tls_rdma.domain_id;
  }).join();  // its exit gives the id back
  ASSERT_GE(id, 0);
  ASSERT_NE(held, nullptr);
  const int64_t queued = alloc::QueuedBufs(id);
  const int64_t dropped = alloc::DroppedBufs(id);
  FreeBuf(held);
  ASSERT_EQ(alloc::QueuedBufs(id), queued + 1) << "parked for the id's next owner";

  // What the transport's stop and the next start do.
  qx_buf_uninit();
  qx_buf_domain_uninit();
  ASSERT_EQ(SetUpOwnBufArea(test::kOwnBufAreaBytes), 0);
  qx_buf_stats_t before{};
  qx_buf_stats_dump(&before);

  std::vector<int> others;
  for (int other = qx_domain_id_alloc(); other >= 0; other = qx_domain_id_alloc()) others.push_back(other);
  qx_domain_id_free(id);
  uint64_t in_use = 0;
  std::thread([&] {
    qx_buf_t* buf = Alloc(100);  // takes the id, and with it the queue
    EXPECT_EQ(alloc::tls_rdma.domain_id, id);
    qx_buf_stats_t stats{};
    qx_buf_stats_dump(&stats);
    in_use = stats.cur_used - before.cur_used;
    FreeBuf(buf);
  }).join();
  for (int other : others) qx_domain_id_free(other);
  // One chunk lent, the new owner's: the stale descriptor's put would have
  // taken one back that the new pool never lent.
  EXPECT_GT(in_use, uint64_t{qx_buf_max_len()});
  EXPECT_LT(in_use, uint64_t{2} * qx_buf_max_len());
  EXPECT_EQ(alloc::QueuedBufs(id), 0);
  EXPECT_EQ(alloc::DroppedBufs(id), dropped + 1);
}

TEST_F(ProtoAlloc, LazyDomainWarnsOnce) {
  tolm::test::ScopedCapture capture;
  Runner t;
  t.Run([] {
    for (int i = 0; i < 3; ++i) FreeBuf(Alloc(512));
  });
  const int id = t.Get<int>([] { return alloc::tls_rdma.domain_id; });
  EXPECT_EQ(Messages(capture, "alloc buf in non-io thread, domain id: " + std::to_string(id)), 1);
  EXPECT_EQ(Messages(capture, "alloc buf in non-io thread"), 1);
}

TEST_F(ProtoAlloc, NoIdLeft) {
  tolm::test::ScopedCapture capture;
  std::vector<int> taken;
  for (int id = qx_domain_id_alloc(); id >= 0; id = qx_domain_id_alloc()) taken.push_back(id);
  ASSERT_FALSE(taken.empty());
  Runner t;
  t.Run([] {
    EXPECT_EQ(alloc::ThreadInitialize(), -1);
    EXPECT_EQ(alloc::tls_rdma.domain_id, -1);
    void* handle = nullptr;
    EXPECT_EQ(AllocateBuf(64, &handle), nullptr);
    EXPECT_EQ(handle, nullptr);
  });
  for (int id : taken) qx_domain_id_free(id);
  EXPECT_EQ(Messages(capture, "failed to init tls domain id: -1"), 1);
  // An id given back is taken again.
  t.Run([] { EXPECT_EQ(alloc::ThreadInitialize(), 0); });
}

// A network thread that takes an id an earlier owner gave back first puts
// back what that owner's buffers left in the id's queue, without counting
// them as its own; its own buffers freed elsewhere reach the same queue.
TEST_F(ProtoAlloc, NewOwnerOfAnIdTakesItsQueue) {
  Runner first;
  const int id = first.Get<int>([] {
    EXPECT_EQ(alloc::ThreadInitialize(), 0);
    return alloc::tls_rdma.domain_id;
  });
  qx_buf_t* left = first.Get<qx_buf_t*>([] { return Alloc(1000); });
  first.Run([] { alloc::ThreadShutdown(); });
  FreeBuf(left);  // main: no domain
  EXPECT_EQ(alloc::QueuedBufs(id), 1);

  // Only `id` is free now.
  std::vector<int> taken;
  for (int i = qx_domain_id_alloc(); i >= 0; i = qx_domain_id_alloc()) taken.push_back(i);
  qx_domain_id_free(id);
  Runner second;
  const int puts = bufs_->puts.load();
  second.Run([&] {
    ASSERT_EQ(alloc::ThreadInitialize(), 0);
    EXPECT_EQ(alloc::tls_rdma.domain_id, id);
    EXPECT_EQ(alloc::tls_rdma.used_bytes, 0);
  });
  EXPECT_EQ(alloc::QueuedBufs(id), 0);
  EXPECT_EQ(bufs_->puts.load(), puts + 1);

  qx_buf_t* mine = second.Get<qx_buf_t*>([] { return Alloc(3000); });
  FreeBuf(mine);
  EXPECT_EQ(alloc::QueuedBufs(id), 1);
  second.Run([] {
    alloc::ThreadTick();
    EXPECT_EQ(alloc::tls_rdma.used_bytes, 0);
  });
  EXPECT_EQ(alloc::QueuedBufs(id), 0);
  for (int i : taken) qx_domain_id_free(i);
}

// Short-lived threads that make IOSlice blocks and exit give their ids
// back; blocks they made and others drop go through the queues.
TEST_F(ProtoAlloc, ShortLivedThreadsGiveTheirIdsBack) {
  const int free_ids = FreeIds();
  GlobalRdmaInitialize();
  constexpr int kThreads = 200;
  constexpr int kBatch = 8;
  for (int done = 0; done < kThreads; done += kBatch) {
    std::vector<common::IOSlice> kept(kBatch);
    std::vector<std::thread> threads;
    for (int i = 0; i < kBatch; ++i) {
      threads.emplace_back([&kept, i] {
        common::IOSlice s;
        const std::string bytes(5000 + i, 'x');
        s.append(bytes);
        EXPECT_GE(alloc::tls_rdma.domain_id, 0);
        // One block stays with the main thread, dropped after this one
        // has gone.
        kept[static_cast<size_t>(i)] = s;
      });
    }
    for (auto& t : threads) t.join();
  }
  GlobalRdmaClear();
  EXPECT_EQ(FreeIds(), free_ids);
}

TEST_F(ProtoAlloc, SizeAndOwnerChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* handle = nullptr;
  TOLM_EXPECT_ASSERTION_FAILS(AllocateBuf(0, &handle), "size > 0");
  TOLM_EXPECT_ASSERTION_FAILS(AllocateBuf(UINT32_MAX, &handle), "size < UINT32_MAX");
  TOLM_EXPECT_ASSERTION_FAILS(AllocateBuf(size_t{UINT32_MAX} + 1, &handle), "size < UINT32_MAX");
  // A buffer of an id that never had a queue has no owner to go to.
  qx_buf_t stray{};
  stray.user_tag = 4000;
  TOLM_EXPECT_ASSERTION_FAILS(FreeBuf(&stray), "found && \"Invalid domain\"");

  // The largest size passes the checks and fails in the domain.
  Runner t;
  t.Run([] {
    void* handle = nullptr;
    EXPECT_EQ(AllocateBuf(UINT32_MAX - 1, &handle), nullptr);
    EXPECT_EQ(handle, nullptr);
  });
}

}  // namespace
}  // namespace zelbo::tolm::network::protocol
