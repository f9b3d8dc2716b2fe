/*
 * Turns configuration keys into pool sizes and carries the process's worker pools from creation to
 * deletion. The sizing functions keep no state: they work from a Conf and a hardware thread count,
 * and the reporting ones put into words what the sizing does with a key. The pools sit in
 * file-level holders that are filled, started, stopped, joined and emptied in that order, while
 * the accessors lend out raw pointers. No lock guards the holders, so filling or emptying them
 * must not overlap with their use.
 */
#include "kv/quarnode/scheduler/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "common/executor/dynamic_executor.h"
#include "kv/quarnode/conf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::executor {

namespace {

// Fallback size of the copy, capacity and snapshot executors.
constexpr int32_t kSmallExecutorThreads = 5;

// Holders in declaration order; emptied in reverse (the slot-writer pool
// first, the general executor last) by ShutdownExecutor or at process exit.
// Written only by InitializeExecutor and ShutdownExecutor, on the main
// thread.
std::unique_ptr<common::Executor> s_executor;
std::unique_ptr<common::Executor> s_slot_flusher;
std::unique_ptr<common::Executor> s_copy_executor;
std::unique_ptr<common::Executor> s_capacity_executor;
std::unique_ptr<common::Executor> s_snapshot_executor;
// Unlike the executors above, this pool and the slot writer already have running threads when
// MakePool returns, so StartExecutor makes no start call for them.
common::threadpool::PoolPtr s_slot_io_executor;
common::threadpool::PoolPtr s_slot_writer;
// Set along with s_slot_writer and zeroed with it, so the count and the pool pointer agree.
int32_t s_slot_writer_count = 0;

// Drops the high half and reads the sign from bit 31: 4294967298 gives 2, and 0xFFFFFFF0 gives
// -16.
int32_t Low32(long v) { return static_cast<int32_t>(static_cast<uint64_t>(v)); }

// A key's value as the pools read it: "7", or "4294967296 (low 32 bits 0)".
std::string CountText(long v) {
  return Low32(v) == v ? std::to_string(v) : fmt::format("{} (low 32 bits {})", v, Low32(v));
}

// The fallback is not capped by hw: on 4 hardware threads a copy size of 0 still gives 5, while a
// copy size of 20 gives 4.
int32_t BoundedOr(int32_t v, int32_t hw, int32_t fallback) { return v > 0 ? std::min(v, hw) : fallback; }

// A started pool in a new holder, or empty for a count below 1 or when TPInit
// fails (the pool is then stopped and released at once).
common::threadpool::PoolPtr MakePool(int32_t threads, uint32_t timeout_secs) {
  // A negative count would become some four billion threads: refused like 0,
  // so the caller's check names the pool.
  if (threads <= 0) {
    TLOG_ERROR(slot_logger, "executor pool size {} refused: must be above 0", threads);
    return {};
  }
  common::threadpool::PoolPtr holder(new common::threadpool::Pool());
  // Stored in the holder before TPInit, so that releasing the holder also cleans up a pool whose
  // initialisation failed.
  holder->pool = common::ThreadPool::TreadPoolFactory();
  if (holder->pool->TPInit(static_cast<uint32_t>(threads), 0, timeout_secs, false)) return holder;
  holder.reset();
  return holder;
}

int StartOne(common::Executor* e) { return e->Start(); }

}  // namespace

ExecutorSizes ComputeExecutorSizes(const Conf& conf, unsigned hw_threads) {
  const auto hw = static_cast<int32_t>(hw_threads);
  const int32_t signal = Low32(conf.qn_signal_threads_max);
  ExecutorSizes s;
  // A key of 48 on 16 hardware threads gives 16. A key of 0 gives all 16 here, but only 5 to the
  // capacity and snapshot executors below, which use another fallback.
  s.general = BoundedOr(signal, hw, hw);
  // The flusher, slot I/O and writer sizes are neither capped nor replaced, so they can be below 1
  // here; SizeProblems reports that and InitializeExecutor asserts on it.
  s.flusher = Low32(conf.qn_slot_flush_worker);
  s.slot_io = Low32(conf.qn_slot_io_executor);
  s.writer = Low32(conf.qn_slot_write_worker);
  s.copy = BoundedOr(Low32(conf.qn_slot_copy_woker), hw, kSmallExecutorThreads);
  // Sized from qn_signal_threads_max, not from their own registry keys.
  s.capacity = BoundedOr(signal, hw, kSmallExecutorThreads);
  s.snapshot = BoundedOr(signal, hw, kSmallExecutorThreads);
  const int32_t timeout = Low32(conf.qn_slot_write_timeout);
  // A negative timeout wraps for the I/O pool but not for the writer pool: -1 becomes 4294967295
  // for the first and 0 for the second.
  s.slot_io_timeout_secs = static_cast<uint32_t>(timeout);
  s.writer_timeout_secs = timeout < 0 ? 0 : static_cast<uint32_t>(timeout);
  return s;
}

std::vector<std::string> SizeProblems(const Conf& conf) {
  std::vector<std::string> problems;
  // The signal and copy keys are not listed, because 0 or less selects a fallback for them, which
  // SizeFallbacks reports instead.
  const std::pair<const char*, long> pools[] = {{"qn_slot_flush_worker", conf.qn_slot_flush_worker},
                                                {"qn_slot_io_executor", conf.qn_slot_io_executor},
                                                {"qn_slot_write_worker", conf.qn_slot_write_worker}};
  for (const auto& [key, value] : pools) {
    // Judged by the low 32 bits, which are what the pool would get, but printed in full:
    // 4294967296 is a problem because its low half is 0.
    if (Low32(value) < 1) problems.push_back(std::string(key) + " = " + std::to_string(value) + ": at least 1 thread");
  }
  return problems;
}

std::vector<SizeFallback> SizeFallbacks(const Conf& conf, unsigned hw_threads) {
  const auto hw = static_cast<int32_t>(hw_threads);
  // The texts quote these results instead of working the sizes out again, so they match what the
  // pools get. A key equal to hw is used as given and yields no entry.
  const ExecutorSizes s = ComputeExecutorSizes(conf, hw_threads);
  std::vector<SizeFallback> out;
  const long signal = conf.qn_signal_threads_max;
  if (Low32(signal) <= 0) {
    // One figure serves both capacity and snapshot, as they come from the same key with the same
    // fallback.
    out.push_back({true, fmt::format("qn_signal_threads_max = {}: 0 or less, the general executor gets {} threads "
                                     "(the hardware threads), the capacity and snapshot executors {} each",
                                     CountText(signal), s.general, s.capacity)});
  } else if (Low32(signal) > hw) {
    // Above the cap all three sizes equal hw, so s.general speaks for each of them.
    out.push_back({false, fmt::format("qn_signal_threads_max = {}: above the {} hardware threads, the general, "
                                      "capacity and snapshot executors get {} each",
                                      CountText(signal), hw, s.general)});
  }
  const long copy = conf.qn_slot_copy_woker;
  if (Low32(copy) <= 0) {
    out.push_back({true, fmt::format("qn_slot_copy_woker = {}: 0 or less, the copy executor gets {} threads",
                                     CountText(copy), s.copy)});
  } else if (Low32(copy) > hw) {
    out.push_back({false, fmt::format("qn_slot_copy_woker = {}: above the {} hardware threads, the copy executor "
                                      "gets {}",
                                      CountText(copy), hw, s.copy)});
  }
  return out;
}

ExecutorSizes DefaultExecutorSizes() {
  return ComputeExecutorSizes(Conf::Defaults(), std::thread::hardware_concurrency());
}

int InitializeExecutor() { return InitializeExecutor(DefaultExecutorSizes()); }

int InitializeExecutor(const ExecutorSizes& sizes) {
  // Each holder is tested on its own, so a repeated call leaves the filled ones alone, and the
  // writer count too.
  if (!s_executor) {
    s_executor = common::NewFixedSizeExecutor(static_cast<uint32_t>(sizes.general));
    TOLM_ASSERT(s_executor);
  }
  if (!s_slot_flusher) {
    const int32_t flush_worker = sizes.flusher;
    // Checked before the cast to uint32_t, which would turn -1 into 4294967295 threads.
    TOLM_ASSERT(flush_worker > 0);
    s_slot_flusher = common::NewFixedSizeExecutor(static_cast<uint32_t>(flush_worker));
    TOLM_ASSERT(s_slot_flusher);
  }
  if (!s_slot_io_executor) {
    s_slot_io_executor = MakePool(sizes.slot_io, sizes.slot_io_timeout_secs);
    // MakePool answers a refused size or a failed TPInit with an empty holder; here that ends the
    // process.
    TOLM_ASSERT(s_slot_io_executor);
  }
  if (!s_slot_writer) {
    s_slot_writer_count = sizes.writer;
    s_slot_writer = MakePool(sizes.writer, sizes.writer_timeout_secs);
    TOLM_ASSERT(s_slot_writer);
  }
  if (!s_copy_executor) {
    s_copy_executor = common::NewFixedSizeExecutor(static_cast<uint32_t>(sizes.copy));
    TOLM_ASSERT(s_copy_executor);
  }
  if (!s_capacity_executor) {
    s_capacity_executor = common::NewFixedSizeExecutor(static_cast<uint32_t>(sizes.capacity));
    TOLM_ASSERT(s_capacity_executor);
  }
  if (!s_snapshot_executor) {
    s_snapshot_executor = common::NewFixedSizeExecutor(static_cast<uint32_t>(sizes.snapshot));
    TOLM_ASSERT(s_snapshot_executor);
  }
  return 0;
}

common::Error StartExecutor() {
  int r = 0;
  TOLM_ASSERT(s_executor);
  // An error return leaves the executors started so far running, so the caller still has to stop
  // and join them.
  if ((r = StartOne(s_executor.get())) != 0) return common::Error(r);
  TOLM_ASSERT(s_slot_flusher);
  if ((r = StartOne(s_slot_flusher.get())) != 0) return common::Error(r);
  // The slot I/O pool runs from its creation.
  TOLM_ASSERT(s_slot_io_executor);
  TOLM_ASSERT(s_copy_executor);
  if ((r = StartOne(s_copy_executor.get())) != 0) return common::Error(r);
  TOLM_ASSERT(s_capacity_executor);
  if ((r = StartOne(s_capacity_executor.get())) != 0) return common::Error(r);
  TOLM_ASSERT(s_snapshot_executor);
  if ((r = StartOne(s_snapshot_executor.get())) != 0) return common::Error(r);
  return common::Error();
}

void StopExecutor() {
  // Called without a check, here and for the I/O pool, so StopPool has to accept the null of an
  // empty holder, as when a stop follows a shutdown.
  common::threadpool::StopPool(s_slot_writer.get());
  if (s_copy_executor) s_copy_executor->Stop();
  if (s_capacity_executor) s_capacity_executor->Stop();
  if (s_snapshot_executor) s_snapshot_executor->Stop();
  common::threadpool::StopPool(s_slot_io_executor.get());
  if (s_slot_flusher) s_slot_flusher->Stop();
  if (s_executor) s_executor->Stop();
}

// Every fixed-size executor is joined: a thread left running past the exit
// would use the statics (the log core) being destroyed.
void JoinExecutor() {
  // The slot I/O and writer pools have no join here; their threads are joined when
  // ShutdownExecutor deletes them.
  if (s_copy_executor) s_copy_executor->Join();
  if (s_capacity_executor) s_capacity_executor->Join();
  if (s_snapshot_executor) s_snapshot_executor->Join();
  if (s_slot_flusher) s_slot_flusher->Join();
  if (s_executor) s_executor->Join();
}

void ShutdownExecutor() {
  // A second server in the process makes its own pools, sized from its own
  // snapshot; deleting a thread pool joins its threads.
  s_slot_writer.reset();
  s_slot_writer_count = 0;
  s_slot_io_executor.reset();
  s_snapshot_executor.reset();
  s_capacity_executor.reset();
  s_copy_executor.reset();
  s_slot_flusher.reset();
  s_executor.reset();
}

// A pointer from these accessors dies with ShutdownExecutor. Code that outlives one set of pools
// must ask again, since the next InitializeExecutor makes new objects.
common::Executor* GetExecutor() { return s_executor.get(); }
common::Executor* GetSlotFlusher() { return s_slot_flusher.get(); }
common::Executor* GetCopyExecutor() { return s_copy_executor.get(); }
common::Executor* GetCapacityExecutor() { return s_capacity_executor.get(); }
common::Executor* GetSnapshotExecutor() { return s_snapshot_executor.get(); }
common::threadpool::Pool* GetSlotIOExecutor() { return s_slot_io_executor.get(); }
common::threadpool::Pool* GetSlotWriter() { return s_slot_writer.get(); }
int32_t GetSlotWriterCount() { return s_slot_writer_count; }

}  // namespace zelbo::tolm::kv::qn::executor
