// The RPC door on 127.0.0.1 (port 0) with the region service over the fakes,
// three I/O workers each holding a fake chunk client, and the general
// executor running.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/server.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_chunk_info.h"
#include "kv/quarnode/testing/fake_region_versions.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::testing {

// Each test gets its own scheduler, service, server and channel, while the fakes and the general
// executor are shared by the whole process. SetUp resets the fakes and publishes the conf first,
// then brings up the workers, the service and the server, and connects the channel last. A test
// changes what the fakes hold through HoldSlot and WithOps, which take the fakes' mutexes.
class VersionDoorTest : public ::testing::Test {
 protected:
  static constexpr int kWorkers = 3;

  void SetUp() override {
    FakeSlotIo::Get().Reset();
    FakeVersionOps::Get().Reset();
    FakeChunkInfo::Get().Reset();
    PublishConf();
    StartExecutorsOnce();
    scheduler::InitializeScheduler();
    ASSERT_EQ(kWorkers, scheduler::GetScheduler()->SetWorkerCount(kWorkers));
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    // The client is set by a task on each worker in turn. Waiting for the task keeps the promise
    // it captures by reference alive, and a refused post fails the test before the wait.
    for (int w = 0; w < kWorkers; ++w) {
      std::promise<void> installed;
      ASSERT_TRUE(scheduler::GetScheduler()->Schedule(w, __FILE__, __LINE__, [&installed]() {
        communal::chunk::SetTlsClient(std::make_shared<FakeInfoChunkClient>());
        installed.set_value();
      }));
      installed.get_future().wait();
    }
    service_ = std::make_unique<service::RegionServiceImpl>(&slots_);
    ASSERT_EQ(0, server_.AddService(service_.get()));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", nullptr));
    common::rpc::ChannelOptions co;
    co.timeout_ms = 10000;
    // The port is known only once the server has started, so it is read back here.
    ASSERT_EQ(0, channel_.Init("127.0.0.1:" + std::to_string(server_.listen_port()), &co));
  }

  void TearDown() override {
    // The server ends before the workers, and the fakes are reset only after both are gone.
    server_.Stop(0);
    server_.Join();
    scheduler::ShutdownScheduler();
    FakeSlotIo::Get().Reset();
    FakeVersionOps::Get().Reset();
    FakeChunkInfo::Get().Reset();
  }

  // Each call publishes a whole new conf: one that passes only a network puts the chunk limit back
  // to 25600.
  static void PublishConf(const std::string& cluster_network = "127.0.0.1/24", long chunk_limit = 25600) {
    auto c = std::make_shared<Conf>("quarnode");
    c->qn_io_threads = kWorkers;
    c->cluster_network = cluster_network;
    c->data_addr = "127.0.0.1:9051";
    c->ss_region_chunk_limit = chunk_limit;
    Conf::UpdateConf(std::move(c));
  }

  // The executors live for the process: started by the first test.
  static void StartExecutorsOnce() {
    // The result is kept, so a failed start fails this check in every later test too.
    static const bool started = [] {
      executor::InitializeExecutor();
      return executor::StartExecutor().Code() == 0;
    }();
    ASSERT_TRUE(started);
  }

  static void HoldSlot(int slot, size_t worker) {
    std::lock_guard<std::mutex> l(FakeSlotIo::Get().mu);
    FakeSlotIo::Get().slot_workers[slot] = worker;
  }

  // fn runs with the mutex held and must not call WithOps again, since std::mutex is not
  // recursive.
  template <class Fn>
  static void WithOps(Fn fn) {
    std::lock_guard<std::mutex> l(FakeVersionOps::Get().mu);
    fn(FakeVersionOps::Get());
  }

  // Declared before the service that points to it, so it is destroyed after it.
  SlotService slots_;
  std::unique_ptr<service::RegionServiceImpl> service_;
  common::rpc::Server server_;
  common::rpc::Channel channel_;
};

}  // namespace zelbo::tolm::kv::qn::testing
