// The RPC door on 127.0.0.1 (port 0) with the region and GC services over
// the fakes of fake_slot_io.h, two I/O workers and a published snapshot.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/rpc/channel.h"
#include "common/rpc/server.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/gc_service_impl.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::testing {

class RpcDoorTest : public ::testing::Test {
 protected:
  static constexpr int kWorkers = 2;

  void SetUp() override {
    FakeSlotIo::Get().Reset();
    PublishConf("");
    scheduler::InitializeScheduler();
    ASSERT_EQ(kWorkers, scheduler::GetScheduler()->SetWorkerCount(kWorkers));
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    region_service_ = std::make_unique<service::RegionServiceImpl>(&slots_);
    gc_service_ = std::make_unique<service::GcServiceImpl>(&slots_, &cluster_);
    ASSERT_EQ(0, server_.AddService(region_service_.get()));
    ASSERT_EQ(0, server_.AddService(gc_service_.get()));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", nullptr));
    common::rpc::ChannelOptions co;
    co.timeout_ms = 10000;
    co.max_retry = 0;  // one call, one server call: the tests count them
    ASSERT_EQ(0, channel_.Init("127.0.0.1:" + std::to_string(server_.listen_port()), &co));
  }

  void TearDown() override {
    server_.Stop(0);
    server_.Join();
    scheduler::ShutdownScheduler();
    FakeSlotIo::Get().Reset();
  }

  // A snapshot with the given RPC allow-list and data-door address.
  static void PublishConf(const std::string& allowed_peers, const std::string& data_addr = "127.0.0.1:9051") {
    auto c = std::make_shared<Conf>("quarnode");
    c->qn_io_threads = kWorkers;
    c->cluster_network = "127.0.0.1/24";
    c->data_addr = data_addr;
    c->rpc_allowed_peers = PeerAllowList::Parse(allowed_peers);
    Conf::UpdateConf(std::move(c));
  }

  static void HoldSlot(int slot, size_t worker) {
    std::lock_guard<std::mutex> l(FakeSlotIo::Get().mu);
    FakeSlotIo::Get().slot_workers[slot] = worker;
  }

  SlotService slots_;
  Cluster cluster_;
  std::unique_ptr<service::RegionServiceImpl> region_service_;
  std::unique_ptr<service::GcServiceImpl> gc_service_;
  common::rpc::Server server_;
  common::rpc::Channel channel_;
};

}  // namespace zelbo::tolm::kv::qn::testing
