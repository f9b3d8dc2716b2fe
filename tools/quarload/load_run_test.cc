// Runs against the RPC door on loopback over the real slot service, its
// region's data path over in-memory chunks.
#include "tools/quarload/load_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"
#include "common/rpc_errno.h"
#include "common/server_address.h"
#include "common/testing/held_port.h"
#include "common/testing/refusing_port.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"
#include "network/transport/tcp_data_path.h"
#include "network/transport/transport.h"
#include "slotmasterrpc.pb.h"
#include "slotserverrpc.pb.h"
#include "tools/quarload/data_door.h"

namespace zelbo::tolm::quarload {
namespace {

class LoadRunTest : public kv::qn::test::RpcDoorTest {
 protected:
  LoadRunTest() : RpcDoorTest(Door{.gc_service = false, .data_regions = true}) {}

  static Options Parse(std::vector<std::string> args) {
    args.insert(args.end(), {"--slot=2", "--region=6", "--region_size=1m"});
    Options o;
    EXPECT_EQ("", ParseOptions(args, &o));
    return o;
  }

  // Region 6 of slot 2 (1 MiB), its log started and the door's channel
  // connected, at the default time-out, by a write of a block the refusal
  // cases do not write: on a loaded host either took longer than their
  // 400 ms time-out.
  void StartRegion() {
    HoldSlot(2, 0);
    AddRegionOf(2, 6, 0, {.size = 1 << 20});
    const Summary first =
        RunLoad(Parse({"--rw=write", "--offset=512k", "--size=4k", "--version=1"}), &channel_, nullptr);
    ASSERT_EQ(1u, first.writes);
  }
};

TEST_F(LoadRunTest, WriteThenVerifiedReadBack) {
  HoldSlot(2, 0);
  AddRegionOf(2, 6, 0, {.size = 1 << 20});
  struct Step {
    std::vector<std::string> args;
    uint64_t reads, writes, mismatches;  // reads and writes: their sum under randrw
  };
  const Step steps[] = {
      {{"--rw=randwrite", "--bs=8k", "--iodepth=4", "--jobs=2", "--verify", "--version=1"}, 0, 128, 0},
      {{"--rw=randread", "--bs=4k", "--iodepth=4", "--verify"}, 256, 0, 0},
      {{"--rw=read", "--bs=64k", "--jobs=2", "--verify", "--version=1"}, 16, 0, 0},
      // A read at 2 answers the newest blocks at or below it, those of 1.
      {{"--rw=read", "--bs=64k", "--size=256k", "--verify", "--version=2"}, 4, 0, 0},
      // Rewrites of the same blocks and reads between them all check out.
      {{"--rw=randrw", "--bs=4k", "--iodepth=4", "--jobs=2", "--verify", "--version=1"}, 256, 256, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + step.args[1]);
    std::ostringstream progress;
    const Summary s = RunLoad(Parse(step.args), &channel_, &progress);
    EXPECT_EQ(0u, s.errors) << progress.str();
    if (step.args[0] == "--rw=randrw") {
      EXPECT_EQ(step.reads, s.reads + s.writes);
      EXPECT_GT(s.reads, 0u);
      EXPECT_GT(s.writes, 0u);
    } else {
      EXPECT_EQ(step.reads, s.reads);
      EXPECT_EQ(step.writes, s.writes);
    }
    EXPECT_EQ(step.mismatches, s.mismatches);
    EXPECT_EQ(s.reads + s.writes, s.latency.count());
  }
}

// A copy's blocks name the region they were copied from: region 7 here
// holds blocks written as region 6's, as a version copy of region 6 leaves
// them. A verified read counts each as a mismatch unless it is told whose
// blocks they are; told another region, they mismatch again.
TEST_F(LoadRunTest, AVerifiedReadChecksBlocksCopiedFromAnotherRegion) {
  HoldSlot(2, 0);
  AddRegionOf(2, 7, 0, {.size = 1 << 20});
  constexpr int64_t kBytes = 64 << 10;
  std::string blocks(kBytes, '\0');
  EncodeBlocks(6, 0, 1, 42, blocks.data(), blocks.size());
  slotserverpb::RegionService_Stub stub(&channel_);
  slotserverpb::WriteRegionRequest req;
  req.set_slot_sn(2);
  req.set_region_sn(7);
  req.set_offset(0);
  req.set_length(kBytes);
  req.set_version(1);
  slotserverpb::WriteRegionResponse resp;
  common::rpc::Controller cntl;
  cntl.request_attachment().append(blocks.data(), blocks.size());
  stub.WriteRegion(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  ASSERT_EQ(0, resp.header().err().code());
  const struct {
    std::vector<std::string> verify;
    uint64_t mismatches;
  } cases[] = {{{"--verify"}, 16}, {{"--verify", "--verify_region=6"}, 0}, {{"--verify", "--verify_region=5"}, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verify.back());
    std::vector<std::string> args = {"--slot=2",  "--region=7", "--region_size=1m",
                                     "--rw=read", "--size=64k", "--version=1"};
    args.insert(args.end(), c.verify.begin(), c.verify.end());
    Options o;
    ASSERT_EQ("", ParseOptions(args, &o));
    std::ostringstream progress;
    const Summary s = RunLoad(o, &channel_, &progress);
    EXPECT_EQ(0u, s.errors) << progress.str();
    EXPECT_EQ(16u, s.reads);
    EXPECT_EQ(c.mismatches, s.mismatches);
  }
}

// Mixed on a fresh region, a read may reach a block before its write: the
// server answers zeros for it, which passes; a read pass still counts every
// block never written as a mismatch. The progress line counts mismatches.
TEST_F(LoadRunTest, AVerifiedMixedLoadOnAFreshRegionPasses) {
  HoldSlot(2, 0);
  AddRegionOf(2, 6, 0, {.size = 1 << 20});
  std::ostringstream progress;
  const Summary mixed =
      RunLoad(Parse({"--rw=randrw", "--size=64k", "--iodepth=4", "--verify", "--version=1"}), &channel_, &progress);
  EXPECT_EQ(0u, mixed.errors) << progress.str();
  EXPECT_EQ(0u, mixed.mismatches);
  EXPECT_EQ(16u, mixed.reads + mixed.writes);
  EXPECT_GT(mixed.reads, 0u);
  // Going over the range again for two seconds: reads of blocks written
  // meanwhile check their bytes, and a line went out after the first.
  const Summary again =
      RunLoad(Parse({"--rw=randrw", "--size=64k", "--iodepth=4", "--verify", "--version=1", "--runtime=2"}), &channel_,
              &progress);
  EXPECT_EQ(0u, again.errors) << progress.str();
  EXPECT_EQ(0u, again.mismatches);
  EXPECT_NE(std::string::npos, progress.str().find(" errors=0 mismatches=0")) << progress.str();
  // Blocks 16 to 63 were never written.
  const Summary read =
      RunLoad(Parse({"--rw=randread", "--offset=64k", "--size=192k", "--verify", "--version=1"}), &channel_, nullptr);
  EXPECT_EQ(48u, read.mismatches);
}

TEST_F(LoadRunTest, FailedCallsAreCountedAndShown) {
  HoldSlot(2, 0);
  // At version 2: every write at version 1 is refused as older.
  AddRegionOf(2, 6, 0, {.size = 1 << 20, .version = 2});
  std::ostringstream progress;
  Options o = Parse({"--rw=write", "--size=16k", "--iodepth=2", "--json", "--version=1"});
  const Summary s = RunLoad(o, &channel_, &progress);
  EXPECT_EQ(4u, s.errors);
  EXPECT_EQ(0u, s.writes);
  ASSERT_EQ(1u, s.error_kinds.size());
  const auto& [kind, calls] = *s.error_kinds.begin();
  EXPECT_EQ(4u, calls);
  EXPECT_EQ(-error::kErrorSSWriteVersionEarlier, kind.first);
  EXPECT_FALSE(kind.second.empty());
  // Shown once, as it happened, with its code.
  const std::string shown = progress.str();
  EXPECT_NE(std::string::npos, shown.find("call failed: " + kind.second + " (" + std::to_string(kind.first) + ")"))
      << shown;
  const std::string json = FormatSummary(o, s);
  EXPECT_NE(std::string::npos, json.find("\"errors\":4,")) << json;
  EXPECT_NE(std::string::npos, json.find("{\"code\":" + std::to_string(kind.first))) << json;
}

// A data door that answered no call before one timed out is most often a
// server without the client's transport: the failure says how to check.
// One that answered refusals (a full store's) has the transport.
TEST(LoadRunFailures, ATimeOutBeforeAnyAnswerOfTheDataDoorNamesTheTransport) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    bool answered_before;
    bool refused_before;  // answered, with a refusal (a full store's, say)
    bool hint;
  } rows[] = {
      {"data door over rdma, nothing answered", {"--door=data", "--transport=rdma"}, -11824, false, false, true},
      {"data door, one write answered before", {"--door=data", "--transport=rdma"}, -11824, true, false, false},
      {"data door, writes refused before", {"--door=data", "--transport=rdma"}, -11824, false, true, false},
      {"data door, another failure", {"--door=data", "--transport=rdma"}, -11801, false, false, false},
      {"RPC door", {}, -11824, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args = {"--rw=write", "--size=16k", "--slot=2", "--region=6", "--region_size=1m"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Options o;
    ASSERT_EQ("", ParseOptions(args, &o));
    std::ostringstream progress;
    RunState sh(o, &progress, Clock::now(), nullptr);
    if (row.answered_before) sh.writes.fetch_add(1);
    if (row.refused_before) sh.answered.fetch_add(1);
    sh.Failed(row.code, "message timeout");
    const bool hinted =
        progress.str().find("over rdma: a server that does not run rdma never completes") != std::string::npos;
    EXPECT_EQ(row.hint, hinted) << progress.str();
    if (row.hint) EXPECT_NE(std::string::npos, progress.str().find("at 127.0.0.1:9051")) << progress.str();
  }
}

// Over the software verbs device a client whose --rdma_dir is not the
// server's directory reaches nobody there and hears nothing: the time-out
// says so when nothing serves the server's address in it.
TEST(LoadRunFailures, ATimeOutOverTheSoftwareDeviceNamesADirectoryWithoutTheServer) {
  char dir[] = "/tmp/quarload_svdir.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string served = std::string(dir) + "/00000000000000000000ffff7f000002";  // 127.0.0.2's
  std::FILE* f = std::fopen(served.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool hint;
  } rows[] = {
      {"nothing serves the server there", {"--rdma_device=software"}, true},
      {"the server's address is served there", {"--rdma_device=software", "--data_server=127.0.0.2:9051"}, false},
      {"an adapter, not the software device", {"--rdma_device=hardware"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args = {
        "--rw=write",       "--size=16k",  "--slot=2",         "--region=6",
        "--region_size=1m", "--door=data", "--transport=rdma", std::string("--rdma_dir=") + dir};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Options o;
    ASSERT_EQ("", ParseOptions(args, &o));
    std::ostringstream progress;
    RunState sh(o, &progress, Clock::now(), nullptr);
    sh.Failed(-11824, "message timeout");
    const std::string hint = std::string("on the software verbs device nothing serves 127.0.0.1 in ") + dir +
                             ": --rdma_dir must name the server's qn_soft_rdma_dir";
    EXPECT_EQ(row.hint, progress.str().find(hint) != std::string::npos) << progress.str();
    EXPECT_NE(std::string::npos, progress.str().find("never completes the connection")) << progress.str();
  }
  std::remove(served.c_str());
  ::rmdir(dir);
}

// A refusal every later call would repeat (the region or the slot not
// there) ends the run at once, saying what helps, instead of each of the
// range's blocks failing in turn.
TEST_F(LoadRunTest, ARefusalEveryCallWouldRepeatEndsTheRun) {
  const struct {
    const char* what;
    bool slot;
    int code;
    const char* hint;
  } cases[] = {
      {"no such region", true, -error::kErrorSSRegionNotFound, "--create makes the region"},
      {"no such slot", false, -error::kErrorSSSlotNotFound, "slot --list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DropSlots();
    if (c.slot) HoldSlot(2, 0);
    for (const char* rw : {"--rw=randwrite", "--rw=read"}) {
      std::ostringstream progress;
      const Summary s = RunLoad(Parse({rw, "--iodepth=2", "--jobs=2", "--version=1"}), &channel_, &progress);
      // The calls in flight as the first failed, of 256.
      EXPECT_GE(s.errors, 1u);
      EXPECT_LE(s.errors, 4u);
      ASSERT_EQ(1u, s.error_kinds.size());
      EXPECT_EQ(c.code, s.error_kinds.begin()->first.first);
      const std::string shown = progress.str();
      EXPECT_NE(std::string::npos, shown.find("quarload: the run stops: ")) << shown;
      EXPECT_NE(std::string::npos, shown.find(c.hint)) << shown;
    }
  }
}

// The size of an existing region comes from the server, exactly, whatever
// it is; a region or slot that is not there is named with the refusal.
TEST_F(LoadRunTest, TheRegionsSizeIsAskedOfTheServer) {
  HoldSlot(2, 0);
  const int64_t sizes[] = {4096, 1 << 20, (3 << 20) + 8192};
  int64_t region = 6;
  for (const int64_t size : sizes) {
    SCOPED_TRACE(size);
    AddRegionOf(2, region, 0, {.size = size});
    Options o = Parse({"--rw=read"});
    o.region = region++;
    int64_t bytes = -1;
    int refused = -1;
    EXPECT_EQ("", RegionSize(o, &channel_, nullptr, &bytes, &refused));
    EXPECT_EQ(size, bytes);
    EXPECT_EQ(0, refused);
  }
  Options o = Parse({"--rw=read"});
  o.region = 99;
  int64_t bytes = -1;
  int refused = 0;
  EXPECT_NE(std::string::npos, RegionSize(o, &channel_, nullptr, &bytes, &refused).find("(-13153)"));
  EXPECT_EQ(-error::kErrorSSRegionNotFound, refused);
  EXPECT_NE(std::string::npos, EveryCallRefused(o, refused).find("--create makes the region"));
  o.slot = 3;
  o.slot_wait_ms = 0;
  EXPECT_NE(std::string::npos, RegionSize(o, &channel_, nullptr, &bytes, &refused).find("(-13151)"));
  EXPECT_EQ(-error::kErrorSSSlotNotFound, refused);
}

// Answers the first `refusals` calls of the methods named itself with
// `code`, as a server refusing them does; the other calls go through, but
// a NewRegion with `creates`, answered as done (the fixture's slot creates
// no region).
struct RefusingChannel : google::protobuf::RpcChannel {
  RefusingChannel(google::protobuf::RpcChannel* to, int code, int refusals, std::vector<std::string> methods,
                  bool creates = false)
      : inner(to), code(code), left(refusals), methods(std::move(methods)), creates(creates) {}
  void CallMethod(const google::protobuf::MethodDescriptor* m, google::protobuf::RpcController* c,
                  const google::protobuf::Message* req, google::protobuf::Message* resp,
                  google::protobuf::Closure* done) override {
    const bool refuse = std::find(methods.begin(), methods.end(), m->name()) != methods.end() && left.fetch_sub(1) > 0;
    if (refuse || (creates && m->name() == "NewRegion")) {
      HeaderOf(m->name(), resp)->mutable_err()->set_code(refuse ? code : 0);
      if (done != nullptr) done->Run();
      return;
    }
    inner->CallMethod(m, c, req, resp, done);
  }
  static slotserverpb::ResponseHeader* HeaderOf(const std::string& method, google::protobuf::Message* resp) {
    if (method == "NewRegion") return static_cast<slotserverpb::NewRegionResponse*>(resp)->mutable_header();
    if (method == "ReadRegion") return static_cast<slotserverpb::ReadRegionResponse*>(resp)->mutable_header();
    return static_cast<slotserverpb::WriteRegionResponse*>(resp)->mutable_header();
  }
  google::protobuf::RpcChannel* inner;
  const int code;
  std::atomic<int> left;
  const std::vector<std::string> methods;
  const bool creates;
};

// A write the server pushes back (write cache stalled, rate limit, a version
// recovery running) is sent again after a pause and counted, not failed;
// past the last resend it fails as any refusal.
TEST_F(LoadRunTest, PushedBackWritesAreSentAgainAfterAPause) {
  ASSERT_NO_FATAL_FAILURE(StartRegion());
  struct Case {
    int code;
    int refusals;
    uint64_t writes, errors, pushed_back;
  };
  // With a time-out of 400 ms a write is pushed back 10 times at the most
  // (pauses of 1, 2, 4 ... 100 ms).
  // -13182: the region refuses writes while a console version recovery runs.
  for (const Case& c : {Case{-13130, 5, 4, 0, 5}, Case{-13131, 3, 4, 0, 3}, Case{-13182, 4, 4, 0, 4},
                        Case{-13130, 1000, 0, 4, 0}, Case{-13182, 1000, 0, 4, 0}}) {
    SCOPED_TRACE(std::to_string(c.code) + " x" + std::to_string(c.refusals));
    RefusingChannel channel(&channel_, c.code, c.refusals, {"WriteRegion"});
    Options o =
        Parse({"--rw=write", "--size=16k", "--iodepth=1", "--verify", "--version=1", "--json", "--timeout_ms=400"});
    std::ostringstream progress;
    const Summary s = RunLoad(o, &channel, &progress);
    EXPECT_EQ(s.writes, c.writes) << progress.str();
    EXPECT_EQ(s.errors, c.errors) << progress.str();
    if (c.errors == 0) {
      EXPECT_EQ(s.pushed_back, c.pushed_back);
    } else {
      EXPECT_GE(s.pushed_back, 4u * 5) << "each write went again for its time-out";
      EXPECT_LE(s.pushed_back, 4u * 12);
    }
    EXPECT_NE(FormatSummary(o, s).find("\"pushed_back\":" + std::to_string(s.pushed_back) + ","), std::string::npos);
  }
}

// A write that ends on a refusal the region or slot gives only before it
// takes a write (pushed back past --timeout_ms, a version too far ahead, the
// region's chunk limit) stored nothing at any try: counted and logged as
// refused, not unknown. A region closed can also answer a write its log
// already took: that one stays unknown.
TEST_F(LoadRunTest, WritesEndingOnARefusalBeforeTheRegionTookThemAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartRegion());
  struct Case {
    int code;
    uint64_t unknown, refused;
  };
  for (const Case& c : {Case{-13130, 0, 4}, Case{-13131, 0, 4}, Case{-13182, 0, 4}, Case{-13169, 0, 4},
                        Case{-13133, 0, 4}, Case{-13156, 4, 0}}) {
    SCOPED_TRACE(c.code);
    RefusingChannel channel(&channel_, c.code, 1000, {"WriteRegion"});
    std::ostringstream progress;
    const Summary s = RunLoad(Parse({"--rw=write", "--size=16k", "--iodepth=1", "--version=1", "--timeout_ms=400"}),
                              &channel, &progress);
    EXPECT_EQ(s.writes, 0u) << progress.str();
    EXPECT_EQ(s.errors, 4u) << progress.str();
    EXPECT_EQ(s.unknown, c.unknown);
    EXPECT_EQ(s.refused, c.refused);
  }
}

// Fails the first `refusals` calls of the methods named at the transport
// with `code`, as an RPC door at its bound fails them (ELIMIT); the other
// calls go through.
struct DoorRefusingChannel : google::protobuf::RpcChannel {
  DoorRefusingChannel(google::protobuf::RpcChannel* to, int code, int refusals, std::vector<std::string> methods)
      : inner(to), code(code), left(refusals), methods(std::move(methods)) {}
  void CallMethod(const google::protobuf::MethodDescriptor* m, google::protobuf::RpcController* c,
                  const google::protobuf::Message* req, google::protobuf::Message* resp,
                  google::protobuf::Closure* done) override {
    if (std::find(methods.begin(), methods.end(), m->name()) != methods.end() && left.fetch_sub(1) > 0) {
      static_cast<common::rpc::Controller*>(c)->SetFailed(code, "refused at the door");
      if (done != nullptr) done->Run();
      return;
    }
    inner->CallMethod(m, c, req, resp, done);
  }
  google::protobuf::RpcChannel* inner;
  const int code;
  std::atomic<int> left;
  const std::vector<std::string> methods;
};

// A call the RPC door refuses as at its bound (2004) is sent again after a
// pause and counted, reads and writes alike; past --timeout_ms it fails as
// any transport failure does, ending the run, and another transport failure
// is not retried.
TEST_F(LoadRunTest, CallsTheDoorHoldsBackAreSentAgainAfterAPause) {
  HoldSlot(2, 0);
  AddRegionOf(2, 6, 0, {.size = 1 << 20});
  // Connects the channel and starts the region's log at the default
  // time-out (as in the push-back cases), and writes the blocks read below.
  const Summary first = RunLoad(Parse({"--rw=write", "--size=16k", "--version=1"}), &channel_, nullptr);
  ASSERT_EQ(4u, first.writes);
  struct Case {
    const char* rw;
    const char* method;
    int code;
    int refusals;
    uint64_t calls, errors, held;
  };
  for (const Case& c : {Case{"--rw=write", "WriteRegion", common::rpc::ELIMIT, 5, 4, 0, 5},
                        Case{"--rw=read", "ReadRegion", common::rpc::ELIMIT, 3, 4, 0, 3},
                        Case{"--rw=write", "WriteRegion", common::rpc::ELIMIT, 1000, 0, 1, 0},
                        Case{"--rw=read", "ReadRegion", common::rpc::ERPCTIMEDOUT, 2, 0, 1, 0}}) {
    SCOPED_TRACE(std::string(c.rw) + " " + std::to_string(c.code) + " x" + std::to_string(c.refusals));
    DoorRefusingChannel channel(&channel_, c.code, c.refusals, {c.method});
    Options o = Parse({c.rw, "--size=16k", "--iodepth=1", "--verify", "--version=1", "--json", "--timeout_ms=400"});
    std::ostringstream progress;
    const Summary s = RunLoad(o, &channel, &progress);
    EXPECT_EQ(s.reads + s.writes, c.calls) << progress.str();
    EXPECT_EQ(s.errors, c.errors) << progress.str();
    EXPECT_EQ(s.pushed_back, 0u);
    if (c.errors == 0 || c.code != common::rpc::ELIMIT) {
      EXPECT_EQ(s.door_held, c.held);
    } else {
      EXPECT_GE(s.door_held, 5u) << "the write went again for its time-out";
      EXPECT_LE(s.door_held, 12u);
    }
    EXPECT_NE(FormatSummary(o, s).find("\"door_held\":" + std::to_string(s.door_held) + ","), std::string::npos);
    o.json = false;
    EXPECT_EQ(FormatSummary(o, s).find("held back by the RPC door and sent again=") != std::string::npos,
              s.door_held > 0);
  }
  // The region's size is asked the same way.
  DoorRefusingChannel sizing(&channel_, common::rpc::ELIMIT, 3, {"ReadRegion"});
  Options o = Parse({"--rw=read", "--timeout_ms=400"});
  o.region = 6;
  int64_t bytes = -1;
  int refused = -1;
  EXPECT_EQ("", RegionSize(o, &sizing, nullptr, &bytes, &refused));
  EXPECT_EQ(1 << 20, bytes);
}

// Counts the calls made through it.
struct CountingChannel : google::protobuf::RpcChannel {
  explicit CountingChannel(google::protobuf::RpcChannel* to) : inner(to) {}
  void CallMethod(const google::protobuf::MethodDescriptor* m, google::protobuf::RpcController* c,
                  const google::protobuf::Message* req, google::protobuf::Message* resp,
                  google::protobuf::Closure* done) override {
    calls.fetch_add(1);
    inner->CallMethod(m, c, req, resp, done);
  }
  google::protobuf::RpcChannel* inner;
  std::atomic<int> calls{0};
};

// With several channels (--connections) the callers take them in turn:
// every channel carries calls, and the blocks written over one read back
// over the others.
TEST_F(LoadRunTest, CallersGoRoundOverTheChannels) {
  HoldSlot(2, 0);
  AddRegionOf(2, 6, 0, {.size = 1 << 20});
  common::rpc::ChannelOptions co;
  co.timeout_ms = 10000;
  co.connection_group = "second";
  common::rpc::Channel second;
  ASSERT_EQ(0, second.Init(rpc_.address, &co));
  CountingChannel counted[] = {CountingChannel(&channel_), CountingChannel(&second), CountingChannel(&channel_)};
  const std::vector<google::protobuf::RpcChannel*> channels{&counted[0], &counted[1], &counted[2]};
  for (const char* rw : {"--rw=randwrite", "--rw=randread"}) {
    SCOPED_TRACE(rw);
    std::ostringstream progress;
    const Summary s = RunLoad(Parse({rw, "--bs=16k", "--iodepth=3", "--verify", "--version=1"}), channels, &progress);
    EXPECT_EQ(0u, s.errors) << progress.str();
    EXPECT_EQ(0u, s.mismatches);
    EXPECT_EQ(64u, s.reads + s.writes);
  }
  for (const CountingChannel& c : counted) EXPECT_GT(c.calls.load(), 0);
}

// Without a server the first failed calls end the run instead of each
// block waiting for its own failure.
TEST(LoadRunNoServerTest, TransportFailureEndsTheRun) {
  common::rpc::Channel channel;
  common::rpc::ChannelOptions co;
  co.max_retry = 0;
  ASSERT_EQ(0, channel.Init("127.0.0.1:1", &co));
  Options o;
  ASSERT_EQ("", ParseOptions({"--rw=randwrite", "--size=1m", "--iodepth=2", "--version=1"}, &o));
  std::ostringstream progress;
  const Summary s = RunLoad(o, &channel, &progress);
  EXPECT_GE(s.errors, 1u);
  EXPECT_LE(s.errors, 2u);  // at most one call in flight per caller
  EXPECT_EQ(0u, s.writes);
  EXPECT_NE(std::string::npos, progress.str().find("call failed: ")) << progress.str();
}

// Under --keep_going a server out of reach (a node restarting after its
// master's outage) ends no run: each caller counts its failed call and goes
// on after a pause, until the runtime is up; each second's line says how
// many calls failed in it.
TEST(LoadRunNoServerTest, KeepGoingCountsFailuresAndGoesOn) {
  test::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  common::rpc::Channel channel;
  common::rpc::ChannelOptions co;
  co.max_retry = 0;
  ASSERT_EQ(0, channel.Init(refusing.address().c_str(), &co));
  Options o;
  ASSERT_EQ("", ParseOptions(
                    {"--rw=randwrite", "--size=1m", "--iodepth=2", "--version=1", "--runtime=2", "--keep_going"}, &o));
  std::ostringstream progress;
  const auto start = std::chrono::steady_clock::now();
  const Summary s = RunLoad(o, &channel, &progress);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  // Both callers failed again and again, paced: not a busy loop.
  EXPECT_GT(s.errors, 4u);
  EXPECT_LT(s.errors, 200u);
  EXPECT_EQ(0u, s.writes);
  const std::string shown = progress.str();
  EXPECT_NE(std::string::npos, shown.find("[   1s] iops=0 ")) << shown;
  EXPECT_NE(std::string::npos, shown.find(" errors/s=")) << shown;
  // The failure is shown once, not once a call.
  EXPECT_EQ(shown.find("call failed: "), shown.rfind("call failed: ")) << shown;
}

// The runtime counts from the first call: a range of 2^26 blocks takes
// seconds to lay out (a 16 TiB one about eight), and a deadline set before
// that ended a --runtime run early, or before any call.
TEST(LoadRunNoServerTest, ALargeRangeStillRunsForTheWholeRuntime) {
  test::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  common::rpc::Channel channel;
  common::rpc::ChannelOptions co;
  co.max_retry = 0;
  ASSERT_EQ(0, channel.Init(refusing.address().c_str(), &co));
  Options o;
  ASSERT_EQ("", ParseOptions({"--rw=randwrite", "--bs=4k", "--size=256g", "--jobs=4", "--version=1", "--runtime=1",
                              "--keep_going"},
                             &o));
  const auto start = std::chrono::steady_clock::now();
  const Summary s = RunLoad(o, &channel, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(s.seconds, 0.95);
  EXPECT_GT(s.errors, 0u);
  EXPECT_GE(took, std::chrono::milliseconds(950));
}

// Just after a server's start its slots open within seconds: the calls
// before the load (the region's creation, the ask for its size) wait for a
// slot the server does not hold or has not opened yet, saying so once, for
// up to --slot_wait_ms; a slot that stays shut is named with the refusal.
TEST_F(LoadRunTest, TheCallsBeforeTheLoadWaitForASlotStillOpening) {
  HoldSlot(2, 0);
  const struct {
    const char* what;
    int code;
  } cases[] = {
      {"not given yet", -error::kErrorSSSlotNotFound},
      {"opening", -error::kErrorSSSlotOpening},
      {"not ready", -error::kErrorSSSlotNotReady},
  };
  int64_t region = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddRegionOf(2, region, 0, {.size = 1 << 20});
    Options o = Parse({"--create", "--rw=write"});
    o.region = region++;
    RefusingChannel opening(&channel_, c.code, 2, {"NewRegion"}, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ("", CreateRegion(o, &opening));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("waiting up to 10 s"));
    EXPECT_GT(0, opening.left.load());
    Options sized = Parse({"--rw=read"});
    sized.region = o.region;
    RefusingChannel reads(&channel_, c.code, 2, {"ReadRegion"});
    int64_t bytes = -1;
    int refused = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ("", RegionSize(sized, &reads, nullptr, &bytes, &refused));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1 << 20, bytes);
    EXPECT_EQ(0, refused);
  }
  // A slot that stays shut: the refusal after the wait, the hint beside it.
  RefusingChannel shut(&channel_, -error::kErrorSSSlotNotFound, 1000, {"ReadRegion"});
  Options o = Parse({"--rw=read", "--slot_wait_ms=300"});
  o.region = 10;
  int64_t bytes = -1;
  int refused = 0;
  testing::internal::CaptureStderr();
  EXPECT_NE(std::string::npos, RegionSize(o, &shut, nullptr, &bytes, &refused).find("(-13151)"));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("waiting up to 0.3 s"));
  EXPECT_EQ(-error::kErrorSSSlotNotFound, refused);
  EXPECT_NE(std::string::npos, EveryCallRefused(o, refused).find("slot --list"));
}

// A refused NewRegion comes back with the catalogue's text and the code.
TEST_F(LoadRunTest, CreateRegionFailureNamesTheCode) {
  // No wait for the slot: the refusal itself.
  EXPECT_EQ("slot server slot not found (-13151)",
            CreateRegion(Parse({"--create", "--rw=write", "--slot_wait_ms=0"}), &channel_));
}

// Owners named in turn, the last one from then on.
class ScriptedOwners : public OwnerSource {
 public:
  explicit ScriptedOwners(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::string Owner(int32_t, std::string* addr) override {
    std::lock_guard<std::mutex> l(mu_);
    *addr = answers_[std::min(next_++, answers_.size() - 1)];
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

// A master that answers with what failed.
class FailingOwners : public OwnerSource {
 public:
  explicit FailingOwners(std::string why) : why_(std::move(why)) {}
  std::string Owner(int32_t, std::string*) override { return why_; }

 private:
  const std::string why_;
};

// A failure that came as text counts under the code its text ends with, or
// the one its path names: never 0, which a summary's reader takes for
// success.
TEST(LoadRunFailures, AFailureThatCameAsTextCountsUnderACode) {
  const struct {
    std::string text;
    int otherwise, want;
  } cases[] = {
      {"message timeout (-11824)", -7, -11824},
      {"chunkmaster is not leader (12204)", -7, 12204},
      {"data door: cannot run on CPU 3 (--kovu_cpus)", -7, -7},
      {"short read: 1 of 4096 bytes", -7, -7},
      {"joining failed (0)", -7, -7},
      {"cut short (-118", -7, -7},
      {"a code (-5) not at the end", -7, -7},
      {"", -7, -7},
      {"no code and none named", 0, -error::kErrorNetworkUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, FailureCode(c.text, c.otherwise)) << c.text;
  Options o;
  ASSERT_EQ("", ParseOptions({"--rw=write", "--json"}, &o));
  RunState sh(o, nullptr, Clock::now(), nullptr);
  sh.Failed(0, "a path that named no code");
  common::MutexLock l(sh.mu);
  ASSERT_EQ(1u, sh.error_kinds.size());
  EXPECT_EQ(-error::kErrorNetworkUnknown, sh.error_kinds.begin()->first.first);
}

// Runs that fail before their first call (the master's answers) count the
// failure under the code of what failed, as the summary's JSON says.
TEST_F(LoadRunTest, ARunFailingBeforeItsCallsNamesTheCodeOfWhatFailed) {
  HoldSlot(2, 0);
  AddRegionOf(2, 6, 0, {.size = 1 << 20});
  FailingOwners timed_out("message timeout (-11824)");
  FailingOwners no_server("the master named no server for slot 2");
  ScriptedOwners unreachable({"127.0.0.1:70000"});
  const struct Case {
    const char* what;
    OwnerSource* source;  // null: the one server, no master for the version
    int want;
  } cases[] = {
      {"no master to ask for the version", nullptr, -error::kErrorInfoNotExist},
      {"the owner's ask timed out", &timed_out, -11824},
      {"the master named no owner", &no_server, -error::kErrorInfoNotExist},
      {"the owner has no address", &unreachable, -error::kErrorNetworkIpAddr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o = Parse({"--rw=write", "--size=16k", "--iodepth=2", "--json", "--timeout_ms=300"});
    if (c.source != nullptr) {
      o = Parse({"--master=127.0.0.1:1", "--rw=write", "--size=16k", "--iodepth=2", "--version=1", "--json",
                 "--timeout_ms=300"});
    }
    std::ostringstream progress;
    Summary s;
    if (c.source == nullptr) {
      s = RunLoad(o, &channel_, &progress);
    } else {
      OwnerFollow owners(c.source, o.timeout_ms);
      s = RunLoadFollowing(o, &owners, &progress, nullptr, nullptr);
    }
    EXPECT_GE(s.errors, 1u) << progress.str();
    EXPECT_EQ(0u, s.writes);
    ASSERT_EQ(1u, s.error_kinds.size()) << progress.str();
    EXPECT_EQ(c.want, s.error_kinds.begin()->first.first) << s.error_kinds.begin()->first.second;
    EXPECT_EQ(std::string::npos, FormatSummary(o, s).find("\"code\":0,")) << FormatSummary(o, s);
    // The progress line names the code once, also where the text ends with it.
    const std::string code = " (" + std::to_string(c.want) + ")";
    EXPECT_EQ(std::string::npos, progress.str().find(code + code)) << progress.str();
  }
}

// Following the slot's owner: a call its server's transport fails goes to
// the owner the master names next; one refused as not served everywhere
// waits --timeout_ms, then fails, counted.
TEST_F(LoadRunTest, FollowingTheOwnerResendsToTheNextOneForAsLongAsACall) {
  HoldSlot(2, 0);
  AddRegionOf(2, 6, 0, {.size = 1 << 20});
  // Bound, never listening: a connect there is refused.
  const test::RefusingPort dead;
  ASSERT_NE(dead.port(), 0);
  const std::string gone = dead.address();
  const struct Case {
    const char* what;
    std::vector<std::string> owners;
    int64_t region;
    uint64_t writes, errors, changes;
  } cases[] = {
      {"the first owner gone, the next one serves", {gone, rpc_.address}, 6, 4, 0, 1},
      {"the region served nowhere", {rpc_.address}, 7, 0, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o =
        Parse({"--master=127.0.0.1:1", "--rw=write", "--size=16k", "--iodepth=2", "--version=1", "--timeout_ms=300"});
    ASSERT_TRUE(o.follow);
    o.region = c.region;
    ScriptedOwners source(c.owners);
    OwnerFollow owners(&source, o.timeout_ms);
    std::ostringstream progress;
    const Summary s = RunLoadFollowing(o, &owners, &progress, nullptr, nullptr);
    EXPECT_EQ(c.writes, s.writes) << progress.str();
    EXPECT_EQ(c.errors, s.errors) << progress.str();
    EXPECT_EQ(c.changes, s.owner_changes);
    // Each refused call went again, more than once while it waited.
    EXPECT_GE(s.owner_resent, 2u);
    EXPECT_NE(std::string::npos, FormatSummary(o, s).find("slot owner: changes=" + std::to_string(c.changes)));
  }
}

// One owner always, the questions counted.
class CountedOwner : public OwnerSource {
 public:
  explicit CountedOwner(std::string addr) : addr_(std::move(addr)) {}
  std::string Owner(int32_t, std::string* addr) override {
    std::lock_guard<std::mutex> l(mu_);
    ++asked_;
    cv_.notify_all();
    *addr = addr_;
    return "";
  }
  void WaitAsked(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return asked_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
  const std::string addr_;
};

// A region service that takes every write.
class TakingRegions : public slotserverpb::RegionService {
 public:
  void WriteRegion(google::protobuf::RpcController*, const slotserverpb::WriteRegionRequest*,
                   slotserverpb::WriteRegionResponse*, google::protobuf::Closure* done) override {
    done->Run();
  }
};

// Following the owner: the owner's server gone, the calls to it fail and go
// again; once a server listens there again (started again, or the next
// owner on an address whose channel failed before) the load goes on at once,
// not after the channel's reconnect back-off (3 s) of failing every call.
TEST(LoadRunFollowing, AServerBackWhereCallsFailedIsWrittenToAtOnce) {
  test::HeldPort port;
  ASSERT_TRUE(port.ok());
  Options o;
  ASSERT_EQ("", ParseOptions({"--master=127.0.0.1:1", "--slot=2", "--region=6", "--region_size=1m", "--rw=write",
                              "--size=16k", "--iodepth=1", "--version=1", "--timeout_ms=20000"},
                             &o));
  CountedOwner source(port.address());
  OwnerFollow owners(&source, o.timeout_ms);
  std::ostringstream progress;
  Summary s;
  std::thread run([&] { s = RunLoadFollowing(o, &owners, &progress, nullptr, nullptr); });
  // The first question, then two on resends: its calls failed.
  source.WaitAsked(3);
  TakingRegions service;
  common::rpc::Server server;
  ASSERT_EQ(0, server.AddService(&service));
  ASSERT_EQ(0, server.Start(port.address(), nullptr));
  const Clock::time_point up = Clock::now();
  run.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - up).count();
  server.Stop(0);
  server.Join();
  EXPECT_EQ(4u, s.writes) << progress.str();
  EXPECT_EQ(0u, s.errors) << progress.str();
  EXPECT_GE(s.owner_resent, 2u);
  // Today's pause before a resend is 100 ms at most.
  EXPECT_LT(took, 1000) << "the load went on " << took << " ms after the server listened again";
}

// A check following the owner waits --timeout_ms for a slot served
// nowhere once, not once a block: the slot's other blocks fail at once,
// saying why.
TEST_F(LoadRunTest, ACheckWaitsOnceForASlotServedNowhere) {
  HoldSlot(2, 0);
  AddRegionOf(2, 6, 0, {.size = 1 << 20});
  const std::string log = ::testing::TempDir() + "quarload_unserved_" + std::to_string(::getpid());
  {
    std::ofstream out(log, std::ios::trunc | std::ios::binary);
    for (int64_t i = 0; i < 6; ++i) out << FormatRecord(AckRecord{true, 2, 7, i * 64, 4096, 1, 1});
  }
  Options o = Parse({"--master=127.0.0.1:1", "--check_log=" + log, "--iodepth=1", "--timeout_ms=300"});
  ScriptedOwners source({rpc_.address});
  OwnerFollow owners(&source, o.timeout_ms);
  const CheckSummary c = CheckLog(o, nullptr, &owners);
  std::remove(log.c_str());
  EXPECT_EQ(6u, c.read_errors);
  EXPECT_FALSE(c.Passed());
  const size_t at_once = static_cast<size_t>(std::count_if(c.examples.begin(), c.examples.end(), [](const auto& e) {
    return e.find("not read: slot 2 was served nowhere within --timeout_ms") != std::string::npos;
  }));
  EXPECT_EQ(5u, at_once) << FormatCheck(c, false);
}

// The server codes that took nothing of a call and mean the slot is not
// served there now, which a load following the owner waits out; any other
// failure counts. A call routed to a worker the slot is not on (it opened
// at its new owner as the call came) is one of them: a takeover under load
// failed on it.
// A master naming one owner for every slot and version 7 for every region.
class AnsweringMaster : public slotmasterpb::DiscoveryService, public slotmasterpb::RegionService {
 public:
  explicit AnsweringMaster(const std::string& owner) : owner_(owner) {}
  void GetSingleSlotView(google::protobuf::RpcController*, const slotmasterpb::GetSingleSlotViewRequest*,
                         slotmasterpb::GetSingleSlotViewResponse* resp, google::protobuf::Closure* done) override {
    resp->mutable_slotserver()->set_addr(owner_.n_ip());
    resp->mutable_slotserver()->set_port(owner_.port());
    done->Run();
  }
  void QueryRegionSnVersion(google::protobuf::RpcController*, const slotmasterpb::QueryRegionSnVersionRequest*,
                            slotmasterpb::QueryRegionSnVersionResponse* resp,
                            google::protobuf::Closure* done) override {
    resp->set_region_version(7);
    done->Run();
  }

 private:
  const common::ServerAddress owner_;
};

// A server naming sub-queue 3 for slot 2.
class AnsweringServer : public slotserverpb::RegionService {
 public:
  void SlotSubQueue(google::protobuf::RpcController*, const slotserverpb::SlotSubQueueRequest*,
                    slotserverpb::SlotSubQueueResponse* resp, google::protobuf::Closure* done) override {
    (*resp->mutable_slot_subqueue())[2] = 3;
    done->Run();
  }
};

// The master or the owner started again where a question failed (killed,
// or not up yet) is asked at once, not after the channel's reconnect
// back-off (3 s), for which every question would fail while the load waits
// for the slot's owner or its data door.
TEST(SlotOwner, APeerStartedAgainIsAskedAtOnce) {
  Options o;
  ASSERT_EQ("", ParseOptions({"--slot=2", "--rw=read", "--timeout_ms=20000"}, &o));
  const struct {
    const char* what;
    std::function<std::string(google::protobuf::RpcChannel*, std::string*)> ask;
    std::string want;
  } cases[] = {
      {"the slot's owner",
       [](google::protobuf::RpcChannel* c, std::string* got) { return MasterOwners(c, 20000).Owner(1, got); },
       "127.0.0.9:4000"},
      {"the region's version",
       [](google::protobuf::RpcChannel* c, std::string* got) {
         int64_t v = 0;
         std::string err = MasterVersions(c, 20000).Current(6, &v);
         *got = std::to_string(v);
         return err;
       },
       "7"},
      {"the slot's data-door sub-queue",
       [&o](google::protobuf::RpcChannel* c, std::string* got) {
         uint32_t sub_queue = 0;
         std::string err = QuerySlotSubQueue(o, c, &sub_queue);
         *got = std::to_string(sub_queue);
         return err;
       },
       "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::HeldPort port;
    ASSERT_TRUE(port.ok());
    common::rpc::ChannelOptions co;
    SetCallOptions(20000, &co);
    common::rpc::Channel channel;
    ASSERT_EQ(0, channel.Init(port.address(), &co));
    std::string got;
    EXPECT_NE("", c.ask(&channel, &got));  // nobody there yet
    AnsweringMaster master("127.0.0.9:4000");
    common::rpc::Server server;
    ASSERT_EQ(0, server.AddService(static_cast<slotmasterpb::DiscoveryService*>(&master)));
    ASSERT_EQ(0, server.AddService(static_cast<slotmasterpb::RegionService*>(&master)));
    AnsweringServer owner;
    ASSERT_EQ(0, server.AddService(&owner));
    ASSERT_EQ(0, server.Start(port.address(), nullptr));
    const Clock::time_point up = Clock::now();
    EXPECT_EQ("", c.ask(&channel, &got));
    EXPECT_EQ(c.want, got);
    EXPECT_LT(Clock::now() - up, std::chrono::seconds(1));
    server.Stop(0);
    server.Join();
  }
}

TEST(SlotOwner, OnlyRefusalsThatTookNothingWaitForTheOwner) {
  const struct {
    int code;
    bool waits;
  } cases[] = {
      {-error::kErrorSSSlotNotFound, true},
      {-error::kErrorSSSlotOpening, true},
      {-error::kErrorSSSlotInImmigration, true},
      {-error::kErrorSSRegionNotReady, true},
      {-error::kErrorSSSubqueueNotOwned, true},
      {error::kErrorSSSubqueueNotOwned, true},
      {-error::kErrorSSWriteVersionEarlier, false},
      {-error::kErrorNoMemory, false},
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.waits, SlotNotServed(c.code)) << c.code;
}

// A data-door send the library refuses at once while the server it writes
// to dies (killed: its channels are gone, the connection in error or
// closing) waits for the slot's next owner, as a request whose connection
// failed in flight does; a refusal that says nothing of the peer (a bad
// argument, no memory, a worker not ready) still ends the run.
TEST(DataDoorSend, OnlyARefusalSayingThePeerIsGoneWaitsForTheNextOwner) {
  namespace t = network::transport;
  const struct {
    int code;
    bool gone;
  } cases[] = {
      {t::kQxErrNoChannel, true},
      {t::kQxErrEpError, true},
      {t::kQxErrChClosing, true},
      {t::kQxErrBadConn, false},
      {t::kQxErrBadSubQueue, false},
      {t::kQxErrNoMemory, false},
      {t::kQxErrNotInit, false},
      {t::kQxErrInvalid, false},
      {t::kQxErrSubQueueRange, false},
      {-error::kErrorNoMemory, false},
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.gone, PeerGoneOnSend(c.code)) << c.code;
}

// A data-door call the transport failed says what the transport met (a
// connection that closed under the load, one in error, a full send queue),
// never "server error" as though the server had answered so; the server's
// own codes keep the catalogue's texts.
TEST(DataDoorSend, AFailedCallNamesWhatTheTransportMet) {
  namespace t = network::transport;
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {-1729, "transport: connection closed when send msg"},
      {1729, "transport: connection closed when send msg"},
      {t::kQxErrEpError, "transport: the connection is in error"},
      {-1742, "transport: SQ is full when post send failed"},
      {t::kQxErrInvalid, "transport: QxInit is not called or init failed"},
      {t::kQxErrKovuDropped, "transport error"},
      {-error::kErrorSSSlotNotFound, "slot server slot not found"},
      {-11824, "message timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(DoorCodeText(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace zelbo::tolm::quarload
