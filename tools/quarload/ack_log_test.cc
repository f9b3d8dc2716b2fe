// The ack log: its lines, its group commit (a write counts only once its
// record is synced), and the check of what it logged against a region of
// the real slot service behind the RPC door.
#include "tools/quarload/ack_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/rpc/controller.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"
#include "slotserverrpc.pb.h"
#include "tools/quarload/block_pattern.h"
#include "tools/quarload/load_run.h"

namespace zelbo::tolm::quarload {
namespace {

// A file of its own under the test's temporary directory.
class TempFile {
 public:
  explicit TempFile(const std::string& name)
      : path_((std::filesystem::temp_directory_path() / ("quarload_" + name + "_" + std::to_string(::getpid()) + "_" +
                                                         std::to_string(reinterpret_cast<uintptr_t>(this))))
                  .string()) {
    std::filesystem::remove(path_);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  void Append(const std::string& text) const { std::ofstream(path_, std::ios::app | std::ios::binary) << text; }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

TEST(AckRecordTest, LinesRoundTripAndDamagedOnesAreRefused) {
  const AckRecord r{true, 3, 7, 1024, 8192, 5, 0xfedcba9876543210ULL};
  const std::string line = FormatRecord(r);
  ASSERT_EQ('\n', line.back());
  AckRecord back;
  ASSERT_TRUE(ParseRecord(std::string_view(line).substr(0, line.size() - 1), &back));
  EXPECT_TRUE(back.acked);
  EXPECT_EQ(3, back.slot);
  EXPECT_EQ(7, back.region);
  EXPECT_EQ(1024, back.lba);
  EXPECT_EQ(8192, back.length);
  EXPECT_EQ(5, back.version);
  EXPECT_EQ(0xfedcba9876543210ULL, back.seed);
  AckRecord unknown = r;
  unknown.acked = false;
  const std::string u = FormatRecord(unknown);
  ASSERT_TRUE(ParseRecord(std::string_view(u).substr(0, u.size() - 1), &back));
  EXPECT_FALSE(back.acked);

  const std::string text = line.substr(0, line.size() - 1);
  std::string flipped = text;
  flipped[4] = flipped[4] == '7' ? '8' : '7';
  const std::string bad_length = FormatRecord(AckRecord{true, 3, 7, 1024, 100, 5, 1});
  for (const std::string& bad :
       {flipped, text.substr(0, text.size() - 1), text.substr(0, text.size() - 9), std::string("X") + text.substr(1),
        std::string(), bad_length.substr(0, bad_length.size() - 1)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRecord(bad, &back));
  }

  // Read back: a damaged line in the middle counts apart, a torn last one
  // (a write never counted) is left out.
  TempFile f("lines");
  f.Append(line + flipped + "\n" + u + line.substr(0, 10));
  LogContents got;
  ASSERT_EQ("", ReadAckLog(f.path(), &got));
  EXPECT_EQ(2u, got.records.size());
  EXPECT_EQ(1u, got.damaged);
  EXPECT_EQ(1u, got.torn);
  EXPECT_NE("", ReadAckLog(f.path() + ".none", &got));
}

// A write refused as older is resent at each higher version the master
// names; when its last try fails it is logged unknown with its first try's
// version beside its last, and a block holding its bytes at any version it
// was tried at is its unknown outcome, not a change. Every block here: an
// older write acknowledged at 10, the newest at 11, then the unknown one
// tried at 12 to 14. Bytes no write sent, an older write's, or this one's at
// a version it was never sent at are still changes.
TEST(AckCheckPlanTest, AnUnknownWriteMatchesAtEveryVersionItWasTriedAt) {
  constexpr uint64_t kOlder = 100, kNewest = 101, kUnknown = 102, kStray = 999;
  struct Case {
    const char* what;
    int64_t version;  // what the block holds; 0: a hole
    uint64_t seed;
    Verdict want;
  };
  const Case cases[] = {
      {"the unknown write's first try", 12, kUnknown, Verdict::kUnknown},
      {"a middle try", 13, kUnknown, Verdict::kUnknown},
      {"its last try", 14, kUnknown, Verdict::kUnknown},
      {"a hole its tries above may leave", 0, 0, Verdict::kUnknown},
      {"the newest acknowledged write", 11, kNewest, Verdict::kOk},
      {"an older acknowledged write", 10, kOlder, Verdict::kChanged},
      {"bytes no write sent", 12, kStray, Verdict::kChanged},
      {"its bytes below its first try", 11, kUnknown, Verdict::kChanged},
      {"its bytes above its last try", 15, kUnknown, Verdict::kChanged},
  };
  const int64_t n = static_cast<int64_t>(std::size(cases));
  std::vector<AckRecord> records;
  for (const std::string& line :
       {FormatRecord(AckRecord{true, 2, 6, 0, n * static_cast<int64_t>(kUnit), 10, kOlder}),
        FormatRecord(AckRecord{true, 2, 6, 0, n * static_cast<int64_t>(kUnit), 11, kNewest}),
        FormatRecord(AckRecord{false, 2, 6, 0, n * static_cast<int64_t>(kUnit), 14, kUnknown, 12})}) {
    AckRecord r;
    ASSERT_TRUE(ParseRecord(std::string_view(line).substr(0, line.size() - 1), &r)) << line;
    records.push_back(r);
  }
  uint64_t unknown_only = 0;
  const std::vector<CheckExtent> plan = PlanCheck(records, kCheckUnits, &unknown_only);
  ASSERT_EQ(1u, plan.size());
  ASSERT_EQ(static_cast<size_t>(n), plan[0].units.size());
  EXPECT_EQ(11, plan[0].version);
  for (int64_t lba = 0; lba < n; ++lba) {
    const Case& c = cases[lba];
    SCOPED_TRACE(c.what);
    std::string unit(kUnit, '\0');
    if (c.version != 0) EncodeBlocks(6, lba, c.version, c.seed, unit.data(), unit.size());
    std::string found;
    EXPECT_EQ(c.want, Judge(6, lba, plan[0].version, plan[0].units[static_cast<size_t>(lba)], unit.data(), &found))
        << found;
  }

  // A log written before the first version was logged reads as it did: its
  // unknown write matches at its one version only.
  const std::string old_line = "U 2 6 0 4096 14 102";
  AckRecord old;
  char crc[16];
  std::snprintf(crc, sizeof(crc), " %08x", common::crc32c(0, old_line.data(), old_line.size()));
  ASSERT_TRUE(ParseRecord(old_line + crc, &old));
  EXPECT_EQ(0, old.first_version);
  EXPECT_EQ(old_line + crc + "\n", FormatRecord(old));
  const std::vector<CheckExtent> old_plan =
      PlanCheck({AckRecord{true, 2, 6, 0, 4096, 11, kNewest}, old}, kCheckUnits, &unknown_only);
  ASSERT_EQ(1u, old_plan.size());
  std::string unit(kUnit, '\0');
  EncodeBlocks(6, 0, 12, kUnknown, unit.data(), unit.size());
  std::string found;
  EXPECT_EQ(Verdict::kChanged, Judge(6, 0, 11, old_plan[0].units[0], unit.data(), &found));
  // One try, or a first version not below the last, is the old line; an
  // acknowledged write names no first try.
  AckRecord once = old;
  once.first_version = 14;
  EXPECT_EQ(old_line + crc + "\n", FormatRecord(once));
  for (const char* bad : {"A 2 6 0 4096 14 102 12", "U 2 6 0 4096 14 102 15", "U 2 6 0 4096 14 102 0"}) {
    SCOPED_TRACE(bad);
    std::snprintf(crc, sizeof(crc), " %08x", common::crc32c(0, bad, std::strlen(bad)));
    EXPECT_FALSE(ParseRecord(std::string(bad) + crc, &old));
  }
}

// A write the region refused before taking it (-13168, -13186) is logged
// as refused: nothing of it was stored. It round-trips as such (no first
// try's version), plans no read of its own and makes no outcome of the
// block it aimed at: a block holding its bytes is changed, one it alone
// was written to is not counted as unknown.
TEST(AckCheckPlanTest, ARefusedWriteIsExpectedNowhere) {
  AckRecord refused{false, 2, 6, 0, 2 * static_cast<int64_t>(kUnit), 12, 102, 0, true};
  const std::string line = FormatRecord(refused);
  EXPECT_EQ('R', line[0]) << line;
  AckRecord back;
  ASSERT_TRUE(ParseRecord(std::string_view(line).substr(0, line.size() - 1), &back)) << line;
  EXPECT_FALSE(back.acked);
  EXPECT_TRUE(back.refused);
  EXPECT_EQ(12, back.version);
  // Resent at higher versions, every try refused: still one version.
  AckRecord resent = refused;
  resent.first_version = 10;
  EXPECT_EQ(line, FormatRecord(resent));
  const char* bad = "R 2 6 0 8192 12 102 10";
  char crc[16];
  std::snprintf(crc, sizeof(crc), " %08x", common::crc32c(0, bad, std::strlen(bad)));
  EXPECT_FALSE(ParseRecord(std::string(bad) + crc, &back));

  // Unit 0: acknowledged at 11, then the refused write, its two tries
  // logged unknown as they went (at 10 and 12); unit 1: only it.
  AckRecord tried = refused;
  tried.refused = false;
  AckRecord tried_again = tried;
  tried.version = 10;
  uint64_t unknown_only = 0;
  const std::vector<CheckExtent> plan =
      PlanCheck({AckRecord{true, 2, 6, 0, static_cast<int64_t>(kUnit), 11, 101}, tried, tried_again, back}, kCheckUnits,
                &unknown_only);
  EXPECT_EQ(0u, unknown_only);
  ASSERT_EQ(1u, plan.size());
  ASSERT_EQ(1u, plan[0].units.size());
  EXPECT_TRUE(plan[0].units[0].unknown.empty());
  std::string unit(kUnit, '\0');
  EncodeBlocks(6, 0, 12, 102, unit.data(), unit.size());
  std::string found;
  EXPECT_EQ(Verdict::kChanged, Judge(6, 0, 11, plan[0].units[0], unit.data(), &found));
  EXPECT_EQ("holds version 12 seed 102", found);
}

// Records are written before the sync and durable only after it: a waiter
// returns once its batch is synced, records queued meanwhile go in the next
// batch, and after a failed sync no ticket is durable.
TEST(AckLogTest, WaitersReturnOnlyAfterTheirBatchIsSynced) {
  TempFile f("commit");
  AckLog log;
  ASSERT_EQ("", log.Open(f.path()));
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  std::atomic<size_t> lines_at_sync{0};
  constexpr int fail_from = 3;
  log.set_sync([&](int) {
    const std::string text = f.Read();
    lines_at_sync = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    const int n = ++calls;
    while (n == 1 && !release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n >= fail_from ? EIO : 0;
  });
  const uint64_t first = log.Append(AckRecord{true, 1, 1, 0, 4096, 1, 1});
  std::atomic<bool> first_done{false};
  std::thread waiter([&] {
    EXPECT_EQ("", log.WaitDurable(first));
    first_done = true;
  });
  while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first batch is in the file, its sync under way: not durable yet.
  EXPECT_EQ(1u, lines_at_sync.load());
  const uint64_t second = log.Append(AckRecord{true, 1, 1, 1, 4096, 1, 2});
  const uint64_t third = log.Append(AckRecord{true, 1, 1, 2, 4096, 1, 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(first_done.load());
  release = true;
  waiter.join();
  EXPECT_TRUE(first_done.load());
  // Both later records go in one batch.
  EXPECT_EQ("", log.WaitDurable(third));
  EXPECT_EQ("", log.WaitDurable(second));
  EXPECT_EQ(2, calls.load());
  EXPECT_EQ(3u, lines_at_sync.load());
  const uint64_t fourth = log.Append(AckRecord{true, 1, 1, 3, 4096, 1, 4});
  EXPECT_NE(std::string::npos, log.WaitDurable(fourth).find("syncing the ack log failed"));
  EXPECT_NE("", log.WaitDurable(log.Append(AckRecord{true, 1, 1, 4, 4096, 1, 5})));
  EXPECT_EQ("", log.WaitDurable(third));
  EXPECT_NE("", AckLog().Open("/nonexistent-dir/log"));
}

class AckCheckTest : public kv::qn::test::RpcDoorTest {
 protected:
  AckCheckTest() : RpcDoorTest(Door{.gc_service = false, .data_regions = true}) {}

  void SetUp() override {
    RpcDoorTest::SetUp();
    HoldSlot(2, 0);
    AddRegionOf(2, 6, 0, {.size = 1 << 20});
  }

  static Options Parse(std::vector<std::string> args) {
    args.insert(args.end(), {"--slot=2", "--region=6", "--region_size=1m"});
    Options o;
    EXPECT_EQ("", ParseOptions(args, &o));
    return o;
  }

  // Writes `data` (a multiple of 4 KiB) at the LBA at version 1.
  void Put(int64_t lba, const std::string& data) {
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::WriteRegionRequest req;
    req.set_slot_sn(2);
    req.set_region_sn(6);
    req.set_offset(lba * static_cast<int64_t>(kUnit));
    req.set_length(static_cast<int64_t>(data.size()));
    req.set_version(1);
    common::rpc::Controller cntl;
    cntl.request_attachment().append(data.data(), data.size());
    slotserverpb::WriteRegionResponse resp;
    stub.WriteRegion(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(0, resp.header().err().code());
  }
  // A write of quarload's pattern, as the log names it.
  void PutPattern(int64_t lba, int64_t units, int64_t for_lba, uint64_t seed) {
    std::string data(static_cast<size_t>(units) * kUnit, '\0');
    EncodeBlocks(6, for_lba, 1, seed, data.data(), data.size());
    Put(lba, data);
  }
  static std::string Rec(bool acked, int64_t lba, int64_t units, int64_t version, uint64_t seed) {
    return FormatRecord(AckRecord{acked, 2, 6, lba, units * static_cast<int64_t>(kUnit), version, seed});
  }
};

// Every verdict the check gives, each on blocks of its own, through the
// RPC door: what the newest acknowledged write must read back as, what an
// unknown write may leave, and what is lost.
TEST_F(AckCheckTest, EachBlockIsJudgedAgainstItsNewestAcknowledgedWrite) {
  TempFile f("check");
  std::string log;
  // 0: holds its acknowledged write.
  log += Rec(true, 0, 1, 1, 11);
  PutPattern(0, 1, 0, 11);
  // 1: acknowledged twice; holds the older one (a lost overwrite).
  log += Rec(true, 1, 1, 1, 12) + Rec(true, 1, 1, 1, 13);
  PutPattern(1, 1, 1, 12);
  // 2: acknowledged, never written (lost).
  log += Rec(true, 2, 1, 1, 14);
  // 3: an unknown write after the acknowledged one landed.
  log += Rec(true, 3, 1, 1, 15) + Rec(false, 3, 1, 1, 16);
  PutPattern(3, 1, 3, 16);
  // 4: an unknown write after it did not land.
  log += Rec(true, 4, 1, 1, 17) + Rec(false, 4, 1, 1, 18);
  PutPattern(4, 1, 4, 17);
  // 5: only unknown writes: nothing to read.
  log += Rec(false, 5, 1, 1, 19);
  // 6: garbage; 7: another LBA's block.
  log += Rec(true, 6, 1, 1, 20) + Rec(true, 7, 1, 1, 21);
  Put(6, std::string(kUnit, 'x'));
  PutPattern(7, 1, 8, 21);
  // 8-15: one acknowledged write of 8 blocks, an older one of 4 before it.
  log += Rec(true, 8, 4, 1, 30) + Rec(true, 8, 8, 1, 22);
  PutPattern(8, 8, 8, 22);
  // 16: a hole, read at the acknowledged version, after an unknown write at
  // a higher one (which may hide there).
  log += Rec(true, 16, 1, 1, 23) + Rec(false, 16, 1, 2, 24);
  // 17: an acknowledged write at a higher version wins over a later logged
  // lower one.
  log += Rec(true, 17, 1, 1, 25) + Rec(true, 17, 1, 0, 26);
  PutPattern(17, 1, 17, 25);
  // A torn last line: a write the run never counted.
  log += Rec(true, 18, 1, 1, 27).substr(0, 12);
  f.Append(log);

  Options o = Parse({"--check_log=" + f.path(), "--iodepth=3"});
  const CheckSummary s = CheckLog(o, &channel_);
  EXPECT_EQ(17u, s.records);
  EXPECT_EQ(1u, s.torn);
  EXPECT_EQ(0u, s.damaged);
  EXPECT_EQ(17u, s.blocks);
  EXPECT_EQ(11u, s.ok);
  EXPECT_EQ(3u, s.unknown);  // 3, 5 and 16
  EXPECT_EQ(1u, s.missing);
  EXPECT_EQ(3u, s.changed);
  EXPECT_EQ(0u, s.read_errors);
  EXPECT_FALSE(s.Passed());
  const std::string text = FormatCheck(s, false);
  EXPECT_NE(std::string::npos, text.find("missing: slot 2 region 6 LBA 2 reads as a hole, acknowledged at version 1 "
                                         "seed 14"))
      << text;
  EXPECT_NE(std::string::npos, text.find("changed: slot 2 region 6 LBA 1 holds version 1 seed 12")) << text;
  EXPECT_NE(std::string::npos, text.find("changed: slot 2 region 6 LBA 6 holds no intact block")) << text;
  EXPECT_NE(std::string::npos, text.find("changed: slot 2 region 6 LBA 7 holds region 6 LBA 8's block")) << text;
  EXPECT_NE(std::string::npos, FormatCheck(s, true).find("\"missing\":1,\"changed\":3,")) << FormatCheck(s, true);

  // A region the server does not hold fails its reads, never passes.
  TempFile other("other");
  other.Append(FormatRecord(AckRecord{true, 2, 9, 0, 4096, 1, 1}));
  const CheckSummary none = CheckLog(Parse({"--check_log=" + other.path()}), &channel_);
  EXPECT_EQ(1u, none.read_errors);
  EXPECT_FALSE(none.Passed());
  // Nor does a log that cannot be read.
  const CheckSummary unread = CheckLog(Parse({"--check_log=" + other.path() + ".none"}), &channel_);
  EXPECT_FALSE(unread.Passed());
  ASSERT_EQ(1u, unread.examples.size());
  EXPECT_NE(std::string::npos, unread.examples[0].find("opening the ack log")) << unread.examples[0];
}

// Passes every call on; the first write's answer finds the ack log copied
// before quarload sees it: what a quarload killed at that moment leaves
// (the server has the write, its record is not logged yet).
struct KilledAtFirstAnswer : google::protobuf::RpcChannel {
  struct Copy : google::protobuf::Closure {
    KilledAtFirstAnswer* owner;
    google::protobuf::Closure* done;
    void Run() override {
      std::filesystem::copy_file(owner->log, owner->left, std::filesystem::copy_options::overwrite_existing);
      google::protobuf::Closure* d = done;
      delete this;
      d->Run();
    }
  };
  KilledAtFirstAnswer(google::protobuf::RpcChannel* to, std::string from, std::string to_copy)
      : inner(to), log(std::move(from)), left(std::move(to_copy)) {}
  void CallMethod(const google::protobuf::MethodDescriptor* m, google::protobuf::RpcController* c,
                  const google::protobuf::Message* req, google::protobuf::Message* resp,
                  google::protobuf::Closure* done) override {
    if (m->name() == "WriteRegion" && !taken.exchange(true)) {
      auto* copy = new Copy;
      copy->owner = this;
      copy->done = done;
      done = copy;
    }
    inner->CallMethod(m, c, req, resp, done);
  }
  google::protobuf::RpcChannel* inner;
  const std::string log;
  const std::string left;
  std::atomic<bool> taken{false};
};

// A quarload killed while writes are in flight leaves them in its log as
// of unknown outcome, so the check takes a block holding one of them for
// what it is, not for a changed block.
TEST_F(AckCheckTest, AWriteInFlightWhenTheRunDiesIsUnknownNotChanged) {
  TempFile f("killed");
  TempFile left("killed_left");
  for (int run = 0; run < 2; ++run) {
    AckLog log;
    ASSERT_EQ("", log.Open(f.path()));
    KilledAtFirstAnswer channel(&channel_, f.path(), left.path());
    std::ostringstream progress;
    const Summary s =
        RunLoad(Parse({"--rw=write", run == 0 ? "--size=16k" : "--size=4k", "--version=1", "--ack_log=" + f.path()}),
                &channel, &progress, nullptr, &log);
    ASSERT_EQ(0u, s.errors) << progress.str();
  }
  // The second run's first write landed over the first run's block 0.
  const CheckSummary c = CheckLog(Parse({"--check_log=" + left.path()}), &channel_);
  EXPECT_TRUE(c.Passed()) << FormatCheck(c, false);
  EXPECT_EQ(0u, c.changed);
  EXPECT_EQ(1u, c.unknown);
  EXPECT_EQ(3u, c.ok);
  // The whole log: every write acknowledged, none unknown.
  const CheckSummary whole = CheckLog(Parse({"--check_log=" + f.path()}), &channel_);
  EXPECT_TRUE(whole.Passed()) << FormatCheck(whole, false);
  EXPECT_EQ(4u, whole.ok);
  EXPECT_EQ(0u, whole.unknown);
}

// A load with --ack_log logs one record per write it counts, and counts a
// write only once its record is synced: with the third sync failing, two
// writes count, the run stops and says why; the check then finds every
// logged block, the unsynced one included.
TEST_F(AckCheckTest, WritesCountOnlyOnceLogged) {
  TempFile f("load");
  {
    AckLog log;
    ASSERT_EQ("", log.Open(f.path()));
    int syncs = 0;
    log.set_sync([&](int) { return ++syncs == 3 ? EIO : 0; });
    std::ostringstream progress;
    const Options o = Parse({"--rw=write", "--size=64k", "--version=1", "--ack_log=" + f.path()});
    const Summary s = RunLoad(o, &channel_, &progress, nullptr, &log);
    EXPECT_EQ(2u, s.writes);
    EXPECT_EQ(1u, s.errors);
    EXPECT_NE(std::string::npos, progress.str().find("ack log: syncing the ack log failed")) << progress.str();
    EXPECT_NE(std::string::npos, FormatSummary(o, s).find("ack log: acknowledged=2 unknown=0"));
  }
  LogContents got;
  ASSERT_EQ("", ReadAckLog(f.path(), &got));
  std::vector<AckRecord> acked;
  std::copy_if(got.records.begin(), got.records.end(), std::back_inserter(acked),
               [](const AckRecord& r) { return r.acked; });
  ASSERT_EQ(3u, acked.size());
  EXPECT_EQ(2, acked[2].lba);
  CheckSummary c = CheckLog(Parse({"--check_log=" + f.path()}), &channel_);
  EXPECT_TRUE(c.Passed()) << FormatCheck(c, false);
  EXPECT_EQ(3u, c.ok);

  // A whole verified run, then the same blocks written again by a run that
  // logs nothing: the check catches every block of the first as changed.
  TempFile g("rewrite");
  {
    AckLog log;
    ASSERT_EQ("", log.Open(g.path()));
    std::ostringstream progress;
    const Summary s = RunLoad(Parse({"--rw=randwrite", "--iodepth=4", "--jobs=2", "--version=1"}), &channel_, &progress,
                              nullptr, &log);
    EXPECT_EQ(0u, s.errors) << progress.str();
    EXPECT_EQ(256u, s.writes);
  }
  c = CheckLog(Parse({"--check_log=" + g.path(), "--iodepth=4"}), &channel_);
  EXPECT_TRUE(c.Passed()) << FormatCheck(c, false);
  EXPECT_EQ(256u, c.ok);
  std::ostringstream progress;
  const Summary again = RunLoad(Parse({"--rw=write", "--size=64k", "--version=1"}), &channel_, &progress);
  EXPECT_EQ(16u, again.writes);
  c = CheckLog(Parse({"--check_log=" + g.path()}), &channel_);
  EXPECT_EQ(240u, c.ok);
  EXPECT_EQ(16u, c.changed);

  // More callers than blocks, over and over: a block is never written by
  // two calls at once, so the log's last record of each is what it holds.
  TempFile h("busy");
  {
    AckLog log;
    ASSERT_EQ("", log.Open(h.path()));
    const Summary s = RunLoad(Parse({"--rw=randwrite", "--size=16k", "--iodepth=16", "--runtime=1", "--version=1"}),
                              &channel_, &progress, nullptr, &log);
    EXPECT_EQ(0u, s.errors) << progress.str();
    EXPECT_GT(s.writes, 4u);
  }
  c = CheckLog(Parse({"--check_log=" + h.path()}), &channel_);
  EXPECT_TRUE(c.Passed()) << FormatCheck(c, false);
  EXPECT_EQ(4u, c.ok);
}

// Discards logged by a --rw=discard run are checked as holes at their
// version, while a read below it still answers the blocks written before;
// a discard logged but never done is caught, and a discard of unknown
// outcome may leave a hole or the data.
TEST_F(AckCheckTest, ADiscardReadsAsAHoleAtItsVersionAndTheOldBlocksBelow) {
  // 64: a discard logged, never done; 65, 66: a discard of unknown
  // outcome, done (a hole) and not; all before the region is at 2.
  PutPattern(64, 3, 64, 40);
  Put(65, std::string(kUnit, '\0'));
  TempFile g("discard-lost");
  g.Append(Rec(true, 64, 3, 1, 40) + Rec(true, 64, 1, 2, kDiscardSeed) + Rec(false, 65, 1, 1, kDiscardSeed) +
           Rec(false, 66, 1, 1, kDiscardSeed));
  CheckSummary c = CheckLog(Parse({"--check_log=" + g.path()}), &channel_);
  EXPECT_EQ(1u, c.changed) << FormatCheck(c, false);
  EXPECT_EQ(1u, c.ok);       // 66, which holds its write of 1
  EXPECT_EQ(1u, c.unknown);  // 65
  EXPECT_NE(std::string::npos, FormatCheck(c, false).find("LBA 64 holds version 1 seed 40 after its discard"))
      << FormatCheck(c, false);

  TempFile f("discard");
  std::ostringstream progress;
  {
    AckLog log;
    ASSERT_EQ("", log.Open(f.path()));
    Summary s = RunLoad(Parse({"--rw=write", "--size=64k", "--version=1"}), &channel_, &progress, nullptr, &log);
    EXPECT_EQ(16u, s.writes) << progress.str();
    s = RunLoad(Parse({"--rw=discard", "--bs=8k", "--size=32k", "--iodepth=4", "--version=2"}), &channel_, &progress,
                nullptr, &log);
    EXPECT_EQ(0u, s.errors) << progress.str();
    EXPECT_EQ(4u, s.writes);
  }
  c = CheckLog(Parse({"--check_log=" + f.path()}), &channel_);
  EXPECT_TRUE(c.Passed()) << FormatCheck(c, false);
  EXPECT_EQ(16u, c.ok);
  // At 1 every block reads as written; at 2 the 8 discarded ones do not.
  Summary r = RunLoad(Parse({"--rw=read", "--size=64k", "--verify", "--version=1"}), &channel_, &progress);
  EXPECT_EQ(16u, r.reads);
  EXPECT_EQ(0u, r.mismatches);
  r = RunLoad(Parse({"--rw=read", "--size=64k", "--verify", "--version=2"}), &channel_, &progress);
  EXPECT_EQ(8u, r.mismatches);
}

}  // namespace
}  // namespace zelbo::tolm::quarload
