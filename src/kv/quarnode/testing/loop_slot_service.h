// A real slot service over one real I/O worker, for tests of what opens and
// closes slots through it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/error.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/task_thread.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::test {

// The slot openings load the fixture's slot index, or fail with
// `load_error_` and a retry of 2000 ms; the general and slot-writer
// executors are the test's threads.
class LoopSlotServiceTest : public SlotDbTest {
 protected:
  void SetUp() override {
    SlotDbTest::SetUp();
    loop_ = std::make_unique<WalWorkerLoop>();
    service_ = std::make_shared<SlotService>();
    SlotService::OpenOptions o;
    o.threads = test::ProcessThreads();
    o.space_cache = &space_;
    o.load_index = [this](int32_t, std::shared_ptr<MetaIndexDB>* index, int32_t* retry_ms) {
      if (!load_error_.ok()) {
        if (retry_ms) *retry_ms = 2000;
        return load_error_;
      }
      *index = handle_;
      return common::Error();
    };
    Configure(o);
    service_->Open(o);
    SlotTables::SetRunners(
        *service_, [this](size_t, std::function<void()> fn) { return writer_.Post(std::move(fn)) ? 0 : -1; },
        [this](std::function<void()> fn) { return general_.Post(std::move(fn)); });
  }
  void TearDown() override {
    Settle();
    service_.reset();
    loop_.reset();
    SlotDbTest::TearDown();
  }

  // Changes the service's options before it opens.
  virtual void Configure(SlotService::OpenOptions& /*options*/) {}

  // Runs what the opens and closes started so far left on the executors,
  // the worker and the writer, also the steps after their reports (a close
  // answers before its last step on the worker). `also` drains more
  // executors of the test's each round.
  void Settle(const std::function<void()>& also = {}) {
    for (int round = 0; round < 3; ++round) {
      if (also) also();
      general_.Sync();
      loop_->Run([] {});
      writer_.Sync();
      loop_->Run([] {});
    }
  }

  common::Error load_error_;
  std::unique_ptr<WalWorkerLoop> loop_;
  SpaceCache space_;
  TaskThread general_;
  TaskThread writer_;
  std::shared_ptr<SlotService> service_;
};

}  // namespace zelbo::tolm::kv::qn::test
