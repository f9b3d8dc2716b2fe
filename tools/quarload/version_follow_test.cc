// Writes that follow the region's version: the stand-in master answers the
// version, the RPC door over the real slot service refuses writes older
// than the region's, and the test raises the version the way a GC start
// does: the master call of the server's GC manager, then the region's own
// step before the job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/rpc/channel.h"
#include "kv/quarnode/cluster/masterstub.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"
#include "tools/quarhead_standin/standin_master.h"
#include "tools/quarload/ack_log.h"
#include "tools/quarload/load_run.h"
#include "tools/quarload/region_version.h"

namespace zelbo::tolm::quarload {
namespace {

using namespace std::chrono_literals;

constexpr char kQuery[] = "slotmasterpb.RegionService.QueryRegionSnVersion";

class VersionFollowTest : public kv::qn::test::RpcDoorTest {
 protected:
  VersionFollowTest() : RpcDoorTest(Door{.gc_service = false, .data_regions = true}) {}

  void SetUp() override {
    RpcDoorTest::SetUp();
    tools::standin::StandinOptions so;
    so.listen = "127.0.0.1:0";
    so.log = [](std::string_view) {};
    master_ = std::make_unique<tools::standin::StandinMaster>(so);
    ASSERT_EQ("", master_->Start());
    const common::ServerAddress at = master_->listen_address();
    common::rpc::ChannelOptions co;
    co.max_retry = 0;
    ASSERT_EQ(0, master_channel_.Init(at.as_str(), &co));
    versions_ = std::make_unique<MasterVersions>(&master_channel_, 5000);
    kv::qn::MasterStubOptions mo;
    mo.connect_timeout_ms = 2000;
    mo.request_timeout_ms = 5000;
    mo.master_addr = at;
    mo.local_addr = common::ServerAddress("127.0.0.1", 1);
    mo.server_name = "gc";
    gc_client_ = std::make_shared<kv::qn::MasterStub>(mo);
    ASSERT_TRUE(gc_client_->Open().ok());
    HoldSlot(2, 0);
    region_ = AddRegionOf(2, 6, 0, {.size = 1 << 20});
  }

  void TearDown() override {
    if (gc_client_) gc_client_->Close();
    if (master_) master_->Stop();
    RpcDoorTest::TearDown();
  }

  static Options Parse(std::vector<std::string> args) {
    args.insert(args.end(), {"--slot=2", "--region=6", "--region_size=1m"});
    Options o;
    EXPECT_EQ("", ParseOptions(args, &o));
    return o;
  }

  // A GC start: the GC manager has the master raise the region's version,
  // then the region takes the job's check info at the version below it and
  // from then on admits writes at the new one only.
  int64_t RaiseAsGc() {
    int64_t v = 0;
    const auto [err, leader] = gc_client_->UpdateRegionsVersion(6, &v);
    EXPECT_TRUE(err.ok()) << err.Code();
    std::promise<int32_t> taken;
    OnWorker(0, [&] {
      region_->WriteGcCheckInfo(2, 6, v - 1, -1, {}, 0, [&](int32_t code) { taken.set_value(code); });
      return 0;
    });
    EXPECT_EQ(0, taken.get_future().get());
    return v;
  }

  // Waits until the master was asked for versions `n` times in all.
  bool AskedTimes(int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (master_->CallCount(kQuery) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::unique_ptr<tools::standin::StandinMaster> master_;
  common::rpc::Channel master_channel_;
  std::unique_ptr<MasterVersions> versions_;
  std::shared_ptr<kv::qn::MasterStub> gc_client_;
  std::shared_ptr<kv::qn::region::Region> region_;
};

// A GC rise while each run goes on (a verified random write-and-read run,
// then a random write run): every refused write is resent once at the
// master's new version, none is an error, each rise is counted once, and
// every read checks out against the version its block was written at.
TEST_F(VersionFollowTest, WritesFollowGcRisesWithoutErrors) {
  std::ostringstream progress;
  // Every block written once, so that every read finds one.
  const Summary first = RunLoad(Parse({"--rw=write", "--bs=64k"}), &channel_, &progress, versions_.get());
  ASSERT_EQ(0u, first.errors) << progress.str();
  EXPECT_EQ(1, first.version);
  EXPECT_EQ(1, master_->CallCount(kQuery));
  struct Step {
    std::vector<std::string> args;
    int64_t version;  // after the rise
  };
  const Step steps[] = {
      {{"--rw=randrw", "--runtime=3", "--iodepth=4", "--jobs=2", "--verify"}, 2},
      {{"--rw=randwrite", "--runtime=3", "--iodepth=4", "--jobs=2"}, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0]);
    const int64_t asked = master_->CallCount(kQuery);
    Summary s;
    std::thread run([&] { s = RunLoad(Parse(step.args), &channel_, &progress, versions_.get()); });
    struct Joiner {
      std::thread& t;
      ~Joiner() {
        if (t.joinable()) t.join();
      }
    } joiner{run};
    // The first question comes before the first write; after the rise the
    // first refused write asks again.
    ASSERT_TRUE(AskedTimes(asked + 1));
    EXPECT_EQ(step.version, RaiseAsGc());
    ASSERT_TRUE(AskedTimes(asked + 2));
    run.join();
    EXPECT_EQ(0u, s.errors) << progress.str();
    EXPECT_EQ(0u, s.mismatches);
    EXPECT_EQ(1u, s.version_moves);
    EXPECT_GE(s.resent, 1u);
    EXPECT_EQ(step.version, s.version);
    EXPECT_GT(s.writes, 0u);
    // Refusals resent are no extra calls in the summary's count.
    EXPECT_EQ(s.reads + s.writes, s.latency.count());
    // Callers refused together share an answer: never more than one
    // question per write resent.
    EXPECT_LE(master_->CallCount(kQuery) - asked, 1 + static_cast<int64_t>(s.resent));
    const std::string text = FormatSummary(Parse(step.args), s);
    EXPECT_NE(std::string::npos, text.find("errors=0 mismatches=0")) << text;
    EXPECT_NE(std::string::npos, text.find("version=" + std::to_string(step.version) + " version_moves=1 resent="))
        << text;
  }

  // A later verified read pass finds each block at a version it was
  // written at.
  const Summary read = RunLoad(Parse({"--rw=read", "--bs=64k", "--verify"}), &channel_, &progress);
  EXPECT_EQ(0u, read.errors) << progress.str();
  EXPECT_EQ(0u, read.mismatches);
  EXPECT_EQ(16u, read.reads);
}

// A fixed version is never moved: after a rise its writes are errors, each
// answered once, and the master is never asked.
// The refused writes stored nothing: the ack log has them as refused, not
// unknown, and its check expects nothing of them.
TEST_F(VersionFollowTest, FixedVersionReportsRefusalsAsErrors) {
  EXPECT_EQ(2, RaiseAsGc());
  std::ostringstream progress;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("quarload_fixed_" + std::to_string(::getpid()) + "_" + std::to_string(::gettid())))
                               .string();
  std::filesystem::remove(path);
  Summary s;
  {
    AckLog log;
    ASSERT_EQ("", log.Open(path));
    s = RunLoad(Parse({"--rw=write", "--size=64k", "--iodepth=2", "--version=1"}), &channel_, &progress,
                versions_.get(), &log);
  }
  EXPECT_EQ(16u, s.errors);
  EXPECT_EQ(0u, s.writes);
  EXPECT_EQ(0u, s.version_moves);
  EXPECT_EQ(0u, s.resent);
  EXPECT_EQ(0u, s.unknown);
  EXPECT_EQ(16u, s.refused);
  ASSERT_EQ(1u, s.error_kinds.size());
  EXPECT_EQ(-error::kErrorSSWriteVersionEarlier, s.error_kinds.begin()->first.first);
  EXPECT_EQ(0, master_->CallCount(kQuery));
  LogContents logged;
  ASSERT_EQ("", ReadAckLog(path, &logged));
  // Each write's try logged unknown as it went, then the write refused;
  // the check takes those unknown lines as void.
  ASSERT_EQ(32u, logged.records.size());
  int refused = 0;
  for (const AckRecord& r : logged.records) {
    EXPECT_FALSE(r.acked) << r.lba;
    refused += r.refused ? 1 : 0;
    EXPECT_EQ(1, r.version);
  }
  EXPECT_EQ(16, refused);
  const CheckSummary check = CheckLog(Parse({"--check_log=" + path}), &channel_);
  EXPECT_TRUE(check.Passed()) << FormatCheck(check, false);
  EXPECT_EQ(0u, check.blocks);
  EXPECT_EQ(0u, check.unknown);
  std::filesystem::remove(path);
  const Summary at2 =
      RunLoad(Parse({"--rw=write", "--size=64k", "--version=2"}), &channel_, &progress, versions_.get());
  EXPECT_EQ(0u, at2.errors) << progress.str();
  EXPECT_EQ(16u, at2.writes);
}

// The ways following can fail: each is an error named in the summary, and
// a write goes again only at a version above the one refused.
TEST_F(VersionFollowTest, NoNewerVersionIsAnErrorNotALoop) {
  // The region is ahead of what the master says (someone wrote at 5): a
  // refused write asks, finds nothing newer and fails once.
  OnWorker(0, [&] {
    region_->UpdateVersion(5);
    return 0;
  });
  std::ostringstream progress;
  const Summary s = RunLoad(Parse({"--rw=write", "--size=16k"}), &channel_, &progress, versions_.get());
  EXPECT_EQ(4u, s.errors);
  EXPECT_EQ(0u, s.writes);
  EXPECT_EQ(0u, s.resent);
  ASSERT_EQ(1u, s.error_kinds.size());
  EXPECT_NE(std::string::npos, s.error_kinds.begin()->first.second.find("the master's version 1 is not above 1"))
      << s.error_kinds.begin()->first.second;
  EXPECT_EQ(1 + 4, master_->CallCount(kQuery));
}

// A GC start asking for several steps at once (its region is ahead of the
// master): the master's version rises by that many, and clients follow it.
TEST_F(VersionFollowTest, GcRaiseOfSeveralStepsMovesTheMastersVersionByThatMany) {
  int64_t v = 0;
  ASSERT_TRUE(gc_client_->UpdateRegionsVersion(6, &v).first.ok());
  EXPECT_EQ(2, v);
  ASSERT_TRUE(gc_client_->UpdateRegionsVersion(6, &v, 4).first.ok());
  EXPECT_EQ(6, v);
  int64_t seen = 0;
  EXPECT_EQ("", versions_->Current(6, &seen));
  EXPECT_EQ(6, seen);
}

// A master that answers `versions` in turn, then the last one, each
// answer after `pause`.
struct Answers : VersionSource {
  explicit Answers(std::vector<int64_t> v, std::chrono::milliseconds p = {}) : versions(std::move(v)), pause(p) {}
  std::string Current(int64_t /*region*/, int64_t* v) override {
    std::this_thread::sleep_for(pause);
    *v = versions[std::min(asked++, versions.size() - 1)];
    return "";
  }
  std::vector<int64_t> versions;
  std::chrono::milliseconds pause;
  size_t asked = 0;
};

// A write queued across two rises: the region is at 3 while the master
// still names 2 at the first refusal. The write is refused at 1 and at 2
// and lands at 3, no error; a master that stops rising still ends it, and
// so does one that keeps rising behind the region, after --timeout_ms. The
// ack log names the write's last try; a failed one was refused at every
// try before the region took it, so it is logged refused, not unknown.
TEST_F(VersionFollowTest, AWriteRefusedAcrossTwoRisesGoesAtEach) {
  OnWorker(0, [&] {
    region_->UpdateVersion(3);
    return 0;
  });
  const struct {
    std::vector<int64_t> answers;
    uint64_t errors, writes, resent;
    int64_t version;
    bool acked;
    bool refused;           // logged as refused: every try was refused unstored
    int64_t first_version;  // logged
  } cases[] = {
      {{1, 2, 3}, 0, 1, 2, 3, true, false, 0},
      {{1, 2, 2}, 1, 0, 1, 2, false, true, 0},
  };
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("quarload_follow_" + std::to_string(::getpid()) + "_" + std::to_string(::gettid())))
                               .string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.back());
    Answers master(c.answers);
    std::ostringstream progress;
    std::filesystem::remove(path);
    Summary s;
    {
      AckLog log;
      ASSERT_EQ("", log.Open(path));
      s = RunLoad(Parse({"--rw=write", "--size=4k"}), &channel_, &progress, &master, &log);
    }
    EXPECT_EQ(c.errors, s.errors) << progress.str();
    EXPECT_EQ(c.writes, s.writes);
    EXPECT_EQ(c.resent, s.resent);
    EXPECT_EQ(c.version, s.version);
    EXPECT_EQ(c.answers.size(), master.asked);
    LogContents logged;
    ASSERT_EQ("", ReadAckLog(path, &logged));
    // Each try is logged unknown as it goes, at its version; the outcome last.
    ASSERT_EQ(c.resent + 2, logged.records.size());
    for (size_t i = 0; i + 1 < logged.records.size(); ++i) {
      EXPECT_FALSE(logged.records[i].acked) << i;
      EXPECT_FALSE(logged.records[i].refused) << i;
      EXPECT_EQ(static_cast<int64_t>(i) + 1, logged.records[i].version) << i;
    }
    EXPECT_EQ(c.acked, logged.records.back().acked);
    EXPECT_EQ(c.refused, logged.records.back().refused);
    EXPECT_EQ(c.version, logged.records.back().version);
    EXPECT_EQ(c.first_version, logged.records.back().first_version);
  }
  std::filesystem::remove(path);
  OnWorker(0, [&] {
    region_->UpdateVersion(1000);
    return 0;
  });
  std::vector<int64_t> rising(999);
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<int64_t>(i) + 1;
  Answers behind(rising, 20ms);
  std::ostringstream progress;
  const Summary s = RunLoad(Parse({"--rw=write", "--size=4k", "--timeout_ms=300"}), &channel_, &progress, &behind);
  EXPECT_EQ(1u, s.errors);
  EXPECT_EQ(0u, s.writes);
  EXPECT_LT(behind.asked, 100u);
  ASSERT_EQ(1u, s.error_kinds.size());
  EXPECT_NE(std::string::npos, s.error_kinds.begin()->first.second.find("refused as older for 300 ms"))
      << s.error_kinds.begin()->first.second;
}

// Once the run stopped, a write refused as older goes no more and is no
// failure of its own. Two writes refused at 1 go again at 2, where the
// region (at 3) refuses both again and the master names no newer version:
// the first to fail is logged, its record's sync fails and the run stops;
// the other, answered after the stop, is neither asked about nor counted.
TEST_F(VersionFollowTest, AWriteRefusedAfterTheRunStoppedIsNoFailureOfItsOwn) {
  OnWorker(0, [&] {
    region_->UpdateVersion(3);
    return 0;
  });
  Answers master({1, 2});
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("quarload_stopped_" + std::to_string(::getpid()) + "_" + std::to_string(::gettid())))
                               .string();
  std::filesystem::remove(path);
  std::ostringstream progress;
  Summary s;
  {
    AckLog log;
    ASSERT_EQ("", log.Open(path));
    log.set_sync([](int) { return EIO; });
    s = RunLoad(Parse({"--rw=write", "--size=8k", "--iodepth=2"}), &channel_, &progress, &master, &log);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(1u, s.errors) << progress.str();
  EXPECT_EQ(0u, s.writes);
  EXPECT_EQ(2u, s.resent);
  EXPECT_EQ(2u, s.refused);
  ASSERT_EQ(1u, s.error_kinds.size()) << progress.str();
  EXPECT_EQ(-error::kErrorSSWriteVersionEarlier, s.error_kinds.begin()->first.first);
  // The start, each write's first refusal and the first write's second.
  EXPECT_EQ(4u, master.asked);
}

TEST_F(VersionFollowTest, WithoutAnAnswerNothingIsWritten) {
  common::rpc::Channel nowhere;
  common::rpc::ChannelOptions co;
  co.max_retry = 0;
  co.connect_timeout_ms = 500;
  ASSERT_EQ(0, nowhere.Init("127.0.0.1:1", &co));
  MasterVersions unreachable(&nowhere, 1000);
  master_->InjectReply(kQuery, error::kErrorQhNotLeader, common::ServerAddress("127.0.0.1", 9002), 1);
  struct Case {
    const char* name;
    VersionSource* source;
    const char* want;
  };
  const Case cases[] = {
      {"no master", nullptr, "no cluster master to ask"},
      {"no answer", &unreachable, "asking the master for region 6's version failed: "},
      {"a refusal", versions_.get(), "(-13212)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream progress;
    const Summary s = RunLoad(Parse({"--rw=randwrite", "--size=16k"}), &channel_, &progress, c.source);
    EXPECT_EQ(1u, s.errors);
    EXPECT_EQ(0u, s.writes);
    ASSERT_EQ(1u, s.error_kinds.size());
    EXPECT_NE(std::string::npos, s.error_kinds.begin()->first.second.find(c.want))
        << s.error_kinds.begin()->first.second;
  }
  // Reads at the current version ask nobody.
  std::ostringstream progress;
  const Summary reads = RunLoad(Parse({"--rw=read", "--size=16k"}), &channel_, &progress);
  EXPECT_EQ(0u, reads.errors) << progress.str();
  EXPECT_EQ(4u, reads.reads);
}

// A master that always gives the same answer.
struct Answer : VersionSource {
  explicit Answer(int64_t v) : version(v) {}
  std::string Current(int64_t /*region*/, int64_t* v) override {
    *v = version;
    return "";
  }
  int64_t version;
};

// What a verified read accepts, as the version this run wrote the block at
// and the version it writes at now move.
TEST(ReadExpectTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t master;  // 0: no master
    int64_t known;   // the version this run wrote the block at; 0: none
    int64_t min, max;
  };
  constexpr int64_t kAny = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      // A read at 4 answers the newest block at or below it: one an earlier
      // run wrote, or a version copy brought in at its source's version.
      {"fixed version, not written by this run", {"--rw=randrw", "--version=4"}, 0, 0, 1, 4},
      {"fixed version, a read pass", {"--rw=randread", "--version=4"}, 0, 0, 1, 4},
      {"fixed version, written by this run", {"--rw=randrw", "--version=4"}, 0, 4, 4, 4},
      {"followed, not written by this run", {"--rw=randrw"}, 3, 0, 1, 3},
      {"followed, written by this run at 2", {"--rw=randrw"}, 3, 2, 2, 3},
      {"reads at the current version", {"--rw=randread"}, 0, 0, 1, kAny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    ASSERT_EQ("", ParseOptions(c.args, &o));
    Answer master(c.master);
    RunState sh(o, nullptr, Clock::now(), c.master > 0 ? &master : nullptr);
    ASSERT_EQ("", sh.follow.Start());
    const Expect e = sh.ReadExpect(c.known);
    EXPECT_EQ(c.min, e.min_version);
    EXPECT_EQ(c.max, e.max_version);
    EXPECT_TRUE(e.any_seed);
  }
}

}  // namespace
}  // namespace zelbo::tolm::quarload
