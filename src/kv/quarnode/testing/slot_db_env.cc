/*
 * Puts a test object behind the process-wide hooks that slot databases run on: configuration
 * source, general executor, slot flusher, timer and file system pool. Posted tasks wait in
 * mutex-guarded queues until the test calls RunAll, so background work happens on the thread and
 * at the moment the test picks. The configuration is an immutable snapshot that is replaced whole
 * under conf_mu_. The hooks and the working directory belong to the process, so two environments
 * alive at once would overwrite each other's.
 */
#include "kv/quarnode/testing/slot_db_env.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <stdexcept>

#include "common/testing/temp_dir.h"
#include "kv/quarnode/conf.h"

namespace zelbo::tolm::kv::qn::test {

bool ManualQueue::Post(meta_runtime::Task&& task) {
  std::lock_guard<std::mutex> g(mu_);
  if (refuse) return false;
  tasks_.push_back(std::move(task));
  return true;
}

int ManualQueue::RunAll() {
  int n = 0;
  for (;;) {
    // The task is moved out under the lock but called after the lock is released, because it may
    // Post to this same queue and mu_ is not recursive. If one queued task posts one more, both
    // run and the result is 2; a task that always posts itself again would keep the loop going.
    meta_runtime::Task t;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (tasks_.empty()) return n;
      t = std::move(tasks_.front());
      tasks_.pop_front();
    }
    t();
    ++n;
  }
}

size_t ManualQueue::size() {
  std::lock_guard<std::mutex> g(mu_);
  return tasks_.size();
}

bool ManualTimer::Post(std::chrono::steady_clock::time_point when, meta_runtime::Task&& task) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The cast truncates toward zero, so a time 1.5 ms ahead is kept as 1, and a time already past
    // gives zero or a negative number. RunAll does not clear this list.
    delays_ms_.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count());
  }
  return queue_.Post(std::move(task));
}

std::vector<int64_t> ManualTimer::delays_ms() {
  std::lock_guard<std::mutex> g(mu_);
  return delays_ms_;
}

SlotDbTestEnv::SlotDbTestEnv(SlotDbFs fs) {
  previous_dir_ = boost::filesystem::current_path().string();
  outer_dir_ = ::zelbo::tolm::test::MakeTempDir("slotdb");
  boost::filesystem::current_path(outer_dir_);

  auto conf = std::make_shared<Configs>("quarnode");
  conf->db_bg_thread_low = 2;
  conf->db_bg_thread_high = 1;
  conf->db_blockcache_size = 8 << 20;
  conf_ = conf;
  // The slot databases read their live keys from the published ones.
  LiveSettings::Publish(*conf);
  meta_runtime::SetConfSource([this](unsigned) {
    std::lock_guard<std::mutex> g(conf_mu_);
    return conf_;
  });
  meta_runtime::SetGeneralExecutor([this](meta_runtime::Task&& t) { return general.Post(std::move(t)); });
  meta_runtime::SetSlotFlusher([this](meta_runtime::Task&& t) { return slot_flush.Post(std::move(t)); });
  meta_runtime::SetTimer([this](std::chrono::steady_clock::time_point when, meta_runtime::Task&& t) {
    return timer.Post(when, std::move(t));
  });

  // The hook has to be in place before GlobalInit, which starts the pool; fault() later reads
  // backend 0 from faulty_.
  kv::db::SetMakeFsHookForTest(fs == SlotDbFs::kFaultyLocal ? faulty_.Maker() : nullptr);
  Configs fs_config("quarnode");
  fs_config.db_fs_type = 1;
  fs_config.qn_vantrel_client_num = 1;
  if (kv::db::FS::GlobalInit(fs_config, 1) != 0) throw std::runtime_error("FS::GlobalInit failed");
}

SlotDbTestEnv::~SlotDbTestEnv() {
  // The file system goes down while the executors, timer and configuration source are still
  // installed. The hooks that capture `this` are cleared before the members they use are
  // destroyed; tasks still queued are dropped without running.
  kv::db::FS::GlobalShut();
  kv::db::FS::ResetForTest();
  kv::db::SetMakeFsHookForTest(nullptr);
  meta_runtime::SetConfSource(nullptr);
  LiveSettings::Publish(Configs("quarnode"));
  meta_runtime::SetGeneralExecutor(nullptr);
  meta_runtime::SetSlotFlusher(nullptr);
  meta_runtime::SetTimer(nullptr);
  boost::system::error_code ec;
  // Leaves the temporary directory before it is removed. The error_code overload keeps a failed
  // change from throwing out of the destructor.
  boost::filesystem::current_path(previous_dir_, ec);
  ::zelbo::tolm::test::RemoveTempDir(outer_dir_);
}

// Works on a copy, so a reader that already holds the old snapshot sees no change. `change` runs
// with conf_mu_ held: calling UpdateConf or the configuration source from inside it would
// deadlock.
void SlotDbTestEnv::UpdateConf(const std::function<void(Configs*)>& change) {
  std::lock_guard<std::mutex> g(conf_mu_);
  auto next = std::make_shared<Configs>("quarnode");
  *next = *conf_;
  change(next.get());
  conf_ = next;
  // The slot databases read their live keys from the published ones.
  LiveSettings::Publish(*next);
}

}  // namespace zelbo::tolm::kv::qn::test
