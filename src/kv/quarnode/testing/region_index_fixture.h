// One region index over a fake backend on one real I/O worker, and what
// the region index tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_pool/pool.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region::index_testing {

using test::FakeIndexBackend;
using test::WalWorkerLoop;

inline constexpr int64_t kRegion = 7;
inline constexpr int64_t kUnitBytes = 4096 * 1024;

inline object::DataLocation At(uint32_t lba, int64_t version) {
  object::DataLocation loc;
  loc.lba = lba;
  loc.length = 4096;
  loc.version = version;
  loc.block.mutable_chunk()->set_chunk_id(40);
  loc.block.mutable_chunk()->set_chunk_lba(lba);
  return loc;
}

inline VersionCapacityComputerOptions Versions(std::set<int64_t> versions) {
  VersionCapacityComputerOptions options;
  options.versions = std::move(versions);
  return options;
}

template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

inline bool WaitFor(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The answers GC check records got: code and thread per name.
class GcAnswers {
 public:
  struct Answer {
    int32_t code = 0;
    std::thread::id thread;
    size_t written = 0;  // layer writes the backend had seen by then
    int times = 0;
  };

  GcCheckContext::OnFlushNotify Notify(const std::string& name, FakeIndexBackend* backend) {
    return [this, name, backend](int32_t code) {
      const size_t written = backend != nullptr ? backend->WrittenLayers().size() : 0;
      std::lock_guard<std::mutex> l(mu_);
      Answer& a = answers_[name];
      a.code = code;
      a.thread = std::this_thread::get_id();
      a.written = written;
      ++a.times;
    };
  }
  std::map<std::string, Answer> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return answers_;
  }
  size_t Count() { return Get().size(); }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

// One index over the fake backend, on one real I/O worker with the server's
// executors; further indexes made by a case go the same way at the end.
class IndexOnWorker : public ::testing::Test {
 protected:
  IndexOnWorker() {
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    index_ = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend_);
    worker_thread_ = WorkerThread();
  }
  ~IndexOnWorker() override {
    DropIndexes();
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    EXPECT_EQ(common::threadpool::SubmitAsync(executor::GetSlotWriter(), 0, [&ran] { ran.set_value(); }), 0);
    done.wait();
  }

  // Releases every index made, on the worker, and waits until the jobs
  // still out have let go of them. Again later: nothing more.
  void DropIndexes() {
    std::vector<std::weak_ptr<RegionIndex>> weak;
    for (const auto& [w, backend] : made_) {
      weak.push_back(w);
      // A backend lives as long as its index.
      if (std::shared_ptr<RegionIndex> alive = w.lock()) backend->ReleaseWrites();
    }
    // The indexes go on the worker, after any step already posted for them.
    loop_->Run([this] {
      indexes_.clear();
      index_.reset();
    });
    // Jobs still out hold them a little longer; they must be gone before
    // the process tears the executors down.
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& w : weak) {
        if (!w.expired()) return false;
      }
      return true;
    }));
  }

  std::shared_ptr<RegionIndex> MakeIndex(std::unique_ptr<FakeIndexBackend> backend, FakeIndexBackend** handle) {
    *handle = backend.get();
    RegionIndexOptions options;
    options.threads = test::ProcessThreads();
    auto index = std::make_shared<RegionIndex>(std::move(backend), options);
    made_.emplace_back(index, *handle);
    index->set_io_worker(WalWorkerLoop::kWorkerKey);
    index->set_writer(0);
    indexes_.push_back(index);
    return index;
  }

  std::thread::id WorkerThread() {
    std::thread::id id;
    loop_->Run([&id] { id = std::this_thread::get_id(); });
    return id;
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<RegionIndex> index_;
  std::thread::id worker_thread_;
  std::vector<std::pair<std::weak_ptr<RegionIndex>, FakeIndexBackend*>> made_;
  std::vector<std::shared_ptr<RegionIndex>> indexes_;
};

}  // namespace zelbo::tolm::kv::qn::region::index_testing
