// The console RPC service on 127.0.0.1 over a real slot service and the
// fake console commands; the forwarded command lines and what each changes.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"
#include "common/rpc/testing/loopback_door.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/command_service_impl.h"
#include "kv/quarnode/service/config_command.h"
#include "kv/quarnode/service/service_settings.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_console_commands.h"
#include "kv/quarnode/testing/fake_region_versions.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn::service::cmd_testing {

using test::FakeConsoleCommands;
using test::FakeSlotIo;
using test::FakeVersionOps;

inline std::string UniqueServerName() {
  static int n = 0;
  return fmt::format("quarnode.cmdtest{}x{}", ::getpid(), ++n);
}

// Forwarded console commands and whether each changes settings, state or
// data, the sub-command picked as the local handlers pick it: the first in
// their order wins, and they run a change even beside --help.
struct ConsoleCase {
  std::vector<std::string> words;
  bool changes;
};
inline const std::vector<ConsoleCase>& ForwardedCases() {
  static const auto* cases = new std::vector<ConsoleCase>{
      {{"slot", "--open=5"}, true},
      {{"slot", "--close=5", "--slot=6"}, true},
      {{"slot", "--open=5", "--help"}, true},
      {{"slot", "--list"}, false},
      // list comes first: the slot is not opened.
      {{"slot", "--list", "--open=5"}, false},
      {{"slot", "--status=5"}, false},
      {{"slot", "--db_stats=5"}, false},
      {{"region", "--create=9", "--pool=1", "--slot=2", "--size=4096"}, true},
      {{"region", "--delete=9"}, true},
      {{"region", "--write=9", "--offset=0", "--data=abc"}, true},
      {{"region", "--write=9", "--help"}, true},
      {{"region", "--recovery", "--version=3", "--regions=9"}, true},
      {{"region", "--remove-limit"}, true},
      {{"region", "--remove-limit=9"}, true},
      {{"region", "--counter", "--delete=9"}, true},
      {{"region", "--read=9", "--write=9"}, false},
      {{"region", "--list"}, false},
      {{"region", "--counter"}, false},
      {{"region", "--list-version=9"}, false},
      {{"meta", "--setCheckInfo", "--region=21", "--chunk_id=3", "--lsn=5", "--check_version=2"}, true},
      {{"meta", "--rollback", "--slot=4", "--regions=11,12", "--rollback-version=3", "--new-version=9"}, true},
      {{"meta", "--setMeta", "--help", "--region=21", "--offset=0", "--version=1", "--chunk_id=3", "--chunk_offset=0"},
       true},
      {{"meta", "--setDbmeta", "--region=21"}, true},
      {{"meta", "--setCachemeta", "--region=21"}, true},
      {{"meta", "--delMeta", "--region=21"}, true},
      {{"meta", "--delDbmeta", "--region=21"}, true},
      {{"meta", "--delCachemeta", "--region=21"}, true},
      {{"meta", "--addMeta", "--region=21"}, true},
      {{"meta", "--invalidCachemeta", "--region=21"}, true},
      {{"meta", "--getCheckInfo", "--setMeta", "--region=21"}, true},
      {{"meta", "--getCheckInfo", "--region=21"}, false},
      {{"meta", "--getMeta", "--region=21"}, false},
      {{"meta", "--region-chunklist", "--region=21"}, false},
      {{"meta", "--diffSnapshot", "--region=21"}, false},
      {{"mem", "--heap-profiler=start"}, true},
      {{"mem", "--release"}, true},
      {{"mem", "--status"}, false},
      {{"mem", "--status", "--heap-profiler=start"}, false},
      {{"mem"}, false},
      {{"perf", "--reset"}, true},
      {{"perf", "--help", "--reset"}, true},
      {{"perf", "--lat"}, false},
      {{"perf", "--worker", "--reset"}, false},
      {{"perf", "transport", "start"}, true},
      {{"perf", "transport", "stop"}, true},
      {{"gc", "--info", "--pool=1", "--slot=2", "--region=3"}, false},
  };
  return *cases;
}

class CommandServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeConsoleCommands::Reset();
    FakeSlotIo::Get().Reset();
    FakeVersionOps::Get().Reset();
    Publish();
    // The slot service's region maps, one per worker.
    workers_.Install();
    ASSERT_EQ(1, scheduler::GetScheduler()->SetWorkerCount(1));
    slots_.Open({});
    FakeSlotIo::Get().service = &slots_;
    Start();
  }
  void TearDown() override {
    rpc_.Close();
    if (other_) other_->Close();
    SetSecretKeyCheckForTest(nullptr);
    FakeSlotIo::Get().Reset();
    FakeVersionOps::Get().Reset();
    FakeSlotIo::Get().service = nullptr;
    workers_.Shutdown();
  }

  static void Publish() {
    auto conf = std::make_shared<Conf>("quarnode");
    conf->qn_io_threads = 5;
    Conf::UpdateConf(std::move(conf));
  }

  static common::rpc::ChannelOptions DoorChannelOptions() {
    common::rpc::ChannelOptions co;
    co.timeout_ms = 30000;
    return co;
  }

  // The service with the default settings (every peer served).
  void Start() {
    service_ = new QuarNodeCommandServiceImpl(name_, ServiceSettings{}, &slots_);
    ASSERT_EQ(0, rpc_.Open({service_}, DoorChannelOptions(), common::rpc::SERVER_OWNS_SERVICE));
  }

  // The service built again with the door's allow-list `allowed_peers`,
  // behind a door of its own that Call uses from now on; the earlier doors
  // close.
  void Reopen(const std::string& allowed_peers) {
    rpc_.Close();
    if (other_) other_->Close();
    other_ = std::make_unique<common::rpc::test::LoopbackDoor>();
    ServiceSettings settings;
    settings.allowed_peers = PeerAllowList::Parse(allowed_peers);
    service_ = new QuarNodeCommandServiceImpl(name_, std::move(settings), &slots_);
    ASSERT_EQ(0, other_->Open({service_}, DoorChannelOptions(), common::rpc::SERVER_OWNS_SERVICE));
    call_channel_ = &other_->channel;
  }

  // The words of one console command line in, the result text out; the
  // call's error code and the answer's code into the pointers given.
  std::string Call(const std::vector<std::string>& words, int* error_code = nullptr, int* code = nullptr) {
    ::console::CommandService_Stub stub(call_channel_);
    ::console::CommandRequest req;
    for (const auto& w : words) req.add_command(w);
    ::console::CommandResponse resp;
    common::rpc::Controller cntl;
    stub.DealCommand(&cntl, &req, &resp, nullptr);
    if (error_code != nullptr) *error_code = cntl.ErrorCode();
    if (code != nullptr) *code = resp.code();
    EXPECT_TRUE(error_code != nullptr || !cntl.Failed()) << cntl.ErrorText();
    return resp.result();
  }

  // The same, called directly: the controller's peer is 0.0.0.0, not
  // loopback. The answer's code into `code` when given.
  std::string CallFromNetwork(const std::vector<std::string>& words, int* code = nullptr) {
    ::console::CommandRequest req;
    for (const auto& w : words) req.add_command(w);
    ::console::CommandResponse resp;
    common::rpc::Controller cntl;
    bool done = false;
    service_->DealCommand(&cntl, &req, &resp,
                          google::protobuf::NewCallback(
                              +[](bool* d) { *d = true; }, &done));
    EXPECT_TRUE(done);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    if (code != nullptr) *code = resp.code();
    return resp.result();
  }

  std::string name_ = UniqueServerName();
  SlotService slots_;
  QuarNodeCommandServiceImpl* service_ = nullptr;
  common::rpc::test::LoopbackDoor rpc_;
  common::rpc::test::LoopbackDoor reopened_;
  common::rpc::Channel& channel_ = rpc_.channel;
  // The door of the last Reopen, and the channel Call takes.
  std::unique_ptr<common::rpc::test::LoopbackDoor> other_;
  common::rpc::Channel* call_channel_ = &rpc_.channel;
  test::TestWorkers workers_;
};

}  // namespace zelbo::tolm::kv::qn::service::cmd_testing
