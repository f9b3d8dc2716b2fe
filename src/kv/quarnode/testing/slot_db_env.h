// Test surroundings of the slot databases: a fresh working directory with
// the local database file system, a small configuration, and executors and a
// timer that run only when the test says so.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "config/configs.h"
#include "kv/quarnode/metaindex/meta_runtime.h"
#include "kv/tolmdb/fs/fs.h"
#include "kv/tolmdb/testing/faulty_local_fs.h"

namespace zelbo::tolm::kv::qn::test {

// Tasks queue up until Run; `refuse` makes the poster refuse them.
class ManualQueue {
 public:
  bool Post(meta_runtime::Task&& task);
  // Runs what is queued (and what those tasks queue) on this thread; returns
  // the number run.
  int RunAll();
  size_t size();
  bool refuse = false;

 private:
  std::mutex mu_;
  std::deque<meta_runtime::Task> tasks_;
};

// Timer whose tasks run when the test calls RunAll, whatever their time.
class ManualTimer {
 public:
  bool Post(std::chrono::steady_clock::time_point when, meta_runtime::Task&& task);
  int RunAll() { return queue_.RunAll(); }
  size_t size() { return queue_.size(); }
  // Delays asked for, in ms from the time of posting.
  std::vector<int64_t> delays_ms();

 private:
  ManualQueue queue_;
  std::mutex mu_;
  std::vector<int64_t> delays_ms_;
};

// Captured records whose message contains `text`.
inline int CountLogs(const std::vector<::zelbo::tolm::test::CapturedRecord>& records, const std::string& text) {
  int n = 0;
  for (const auto& r : records) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}
using ScopedLogCapture = ::zelbo::tolm::test::ScopedCapture;

// What the database file-system pool of a SlotDbTestEnv runs on.
enum class SlotDbFs {
  kLocal,        // the local tree
  kFaultyLocal,  // the local tree behind a FaultFs that tests can arm
};

class SlotDbTestEnv {
 public:
  // Chdir into a fresh temporary directory, start the database file system
  // pool (one backend) on `fs`, install the manual executors and timer and a
  // small configuration.
  explicit SlotDbTestEnv(SlotDbFs fs = SlotDbFs::kLocal);
  ~SlotDbTestEnv();
  SlotDbTestEnv(const SlotDbTestEnv&) = delete;
  SlotDbTestEnv& operator=(const SlotDbTestEnv&) = delete;

  // Publishes a changed copy of the configuration, and its live keys as
  // LiveSettings.
  void UpdateConf(const std::function<void(Configs*)>& change);

  // The pool's backend of kFaultyLocal.
  kv::db::test::FaultFs& fault() { return *faulty_.at(0); }

  ManualQueue general;
  ManualQueue slot_flush;
  ManualTimer timer;

 private:
  kv::db::test::FaultyLocalFs faulty_;
  std::string previous_dir_;
  std::string outer_dir_;
  std::mutex conf_mu_;
  std::shared_ptr<const Configs> conf_;
};

}  // namespace zelbo::tolm::kv::qn::test
