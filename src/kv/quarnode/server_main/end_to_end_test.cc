// A memory-store server and the stand-in master as separate programs on free
// loopback ports, driven through the RPC door as a client drives them: a
// region's whole life, with data at two versions.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "kv/quarnode/server_main/testing/child_process.h"
#include "kv/quarnode/server_main/testing/standin_node.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::ReadFile;

constexpr int64_t kBlock = 4096;
constexpr int32_t kSlot = 2;
constexpr int64_t kRegion = 77;
constexpr int64_t kBlocks = 1000;
// The blocks written again at version 2: [kV2First, kV2First + kV2Count).
constexpr int64_t kV2First = 300;
constexpr int64_t kV2Count = 500;

// A block's bytes name its region, LBA and version, so that a block read
// from the wrong place or version shows.
std::string BlockBytes(int64_t lba, int64_t version, int64_t region = kRegion) {
  std::string b(kBlock, '\0');
  for (int64_t i = 0; i < kBlock; i += 8) {
    const uint64_t word = (static_cast<uint64_t>(region) << 48) ^ (static_cast<uint64_t>(version) << 40) ^
                          (static_cast<uint64_t>(lba) << 12) ^ static_cast<uint64_t>(i);
    std::memcpy(&b[i], &word, sizeof(word));
  }
  return b;
}

class EndToEndTest : public ::testing::Test {
 protected:
  // What the server's environment adds.
  virtual std::vector<std::string> ServerEnv() const { return {}; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(node_.Start("1-4", "e2e" + std::to_string(::getpid()), kSlot, ServerEnv()));
    ASSERT_NO_FATAL_FAILURE(Connect());
  }
  void TearDown() override { node_.Kill(); }

  // What the console tool prints for one command to the server.
  std::string Console(const std::vector<std::string>& words) {
    test::TempDir tool_dir;
    std::vector<std::string> argv = {QN_QUARCLI_BIN, "--server=127.0.0.1:" + std::to_string(node_.port())};
    argv.insert(argv.end(), words.begin(), words.end());
    test::Process tool = test::Spawn(argv, {}, tool_dir.path());
    EXPECT_EQ(0, test::Wait(tool)) << ReadFile(tool.err);
    return ReadFile(tool.out);
  }

  // The log chunks a region's database lists (console "meta").
  std::set<uint64_t> LogChunks(int64_t region) {
    std::istringstream lines(Console({"meta", "--region-chunklist", "--region=" + std::to_string(region)}));
    std::set<uint64_t> ids;
    const std::string head = "\"wal chunk\", ";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(head, 0) != 0) continue;
      const uint64_t id = std::stoull(line.substr(head.size()));
      if (id >> 56 != 0) ids.insert(id);  // not the summary line's count
    }
    return ids;
  }

  // A channel to the server's door (its port changes with each start).
  void Connect() {
    common::rpc::ChannelOptions co;
    co.timeout_ms = 30000;
    co.max_retry = 0;
    channel_ = std::make_unique<common::rpc::Channel>();
    ASSERT_EQ(0, channel_->Init("127.0.0.1:" + std::to_string(node_.port()), &co));
    stub_ = std::make_unique<slotserverpb::RegionService_Stub>(channel_.get());
  }

  // The reply header's code of a call, or the layer's error when it failed.
  template <typename Resp>
  static int Code(const common::rpc::Controller& cntl, const Resp& resp) {
    return cntl.Failed() ? cntl.ErrorCode() : resp.header().err().code();
  }

  int NewRegion(int64_t size) {
    slotserverpb::NewRegionRequest req;
    req.set_slot_sn(kSlot);
    req.set_region_sn(region_);
    req.set_pool_id(2);
    req.set_region_size(size);
    req.set_initial_version(1);
    common::rpc::Controller cntl;
    slotserverpb::NewRegionResponse resp;
    stub_->NewRegion(&cntl, &req, &resp, nullptr);
    return Code(cntl, resp);
  }

  int Write(int64_t lba, int64_t blocks, int64_t version) {
    std::string data;
    for (int64_t b = 0; b < blocks; ++b) data += BlockBytes(lba + b, version, region_);
    slotserverpb::WriteRegionRequest req;
    req.set_slot_sn(kSlot);
    req.set_region_sn(region_);
    req.set_offset(lba * kBlock);
    req.set_length(static_cast<int64_t>(data.size()));
    req.set_version(version);
    common::rpc::Controller cntl;
    cntl.request_attachment().append(data);
    slotserverpb::WriteRegionResponse resp;
    stub_->WriteRegion(&cntl, &req, &resp, nullptr);
    const int code = Code(cntl, resp);
    if (code == 0) {
      EXPECT_EQ(static_cast<int64_t>(data.size()), resp.written()) << "lba " << lba;
    }
    return code;
  }
  int DeleteRegion() {
    slotserverpb::DeleteRegionRequest req;
    req.set_slot_sn(kSlot);
    req.set_region_sn(region_);
    req.set_pool_id(2);
    common::rpc::Controller cntl;
    slotserverpb::DeleteRegionResponse resp;
    stub_->DeleteRegion(&cntl, &req, &resp, nullptr);
    return Code(cntl, resp);
  }
  // Creates the region again as soon as its number is free: the last code
  // (-13157 while the old one is still being deleted, -11001 while its
  // chunks still fill the memory store's budget).
  int NewRegionOnceFree(int64_t size) {
    int code = -1;
    for (int i = 0; i < 300; ++i) {
      code = NewRegion(size);
      if (code != -13157 && code != -11001) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return code;
  }
  // (code, bytes) of a read of `blocks` blocks at `version`.
  std::pair<int, std::string> Read(int64_t lba, int64_t blocks, int64_t version) {
    slotserverpb::ReadRegionRequest req;
    req.set_slot_sn(kSlot);
    req.set_region_sn(region_);
    req.set_offset(lba * kBlock);
    req.set_length(blocks * kBlock);
    req.set_version(version);
    common::rpc::Controller cntl;
    slotserverpb::ReadRegionResponse resp;
    stub_->ReadRegion(&cntl, &req, &resp, nullptr);
    return {Code(cntl, resp), cntl.response_attachment().to_string()};
  }
  // Every block of the region read at `version` against `expected(lba)`;
  // the LBAs that differ.
  template <typename Expected>
  std::vector<int64_t> Mismatches(int64_t version, Expected expected) {
    std::vector<int64_t> bad;
    constexpr int64_t kPerRead = 50;
    for (int64_t lba = 0; lba < kBlocks; lba += kPerRead) {
      auto [code, bytes] = Read(lba, kPerRead, version);
      EXPECT_EQ(0, code) << "read lba " << lba << " at version " << version;
      for (int64_t b = 0; b < kPerRead; ++b) {
        if (bytes.size() < static_cast<size_t>((b + 1) * kBlock) ||
            bytes.compare(b * kBlock, kBlock, expected(lba + b)) != 0) {
          bad.push_back(lba + b);
        }
      }
    }
    return bad;
  }

  test::TempDir dir_;
  test::StandinNode node_{dir_.path()};
  std::unique_ptr<common::rpc::Channel> channel_;
  std::unique_ptr<slotserverpb::RegionService_Stub> stub_;
  int64_t region_ = kRegion;  // the region the calls name
};

TEST_F(EndToEndTest, RegionLifeWithTwoVersionsThroughTheDoor) {
  ASSERT_EQ(0, NewRegion(int64_t{64} << 20));

  // Version 1: every block, in writes of 1 to 16 blocks.
  for (int64_t lba = 0, n = 1; lba < kBlocks; lba += n, n = n % 16 + 1) {
    n = std::min(n, kBlocks - lba);
    ASSERT_EQ(0, Write(lba, n, 1)) << "lba " << lba;
  }
  // Version 2: a middle range written again.
  for (int64_t lba = kV2First; lba < kV2First + kV2Count; lba += 10) ASSERT_EQ(0, Write(lba, 10, 2)) << "lba " << lba;

  const auto v1 = [](int64_t lba) { return BlockBytes(lba, 1); };
  const auto v2 = [](int64_t lba) { return BlockBytes(lba, lba >= kV2First && lba < kV2First + kV2Count ? 2 : 1); };
  EXPECT_EQ(std::vector<int64_t>{}, Mismatches(1, v1));
  EXPECT_EQ(std::vector<int64_t>{}, Mismatches(2, v2));
  EXPECT_EQ(std::vector<int64_t>{}, Mismatches(0, v2));  // 0: the current version

  // The version diff names exactly the blocks written at version 2.
  {
    slotserverpb::DiffRegionVersionRequest req;
    req.set_slot_sn(kSlot);
    req.set_region_sn(region_);
    req.set_offset(0);
    req.set_length(kBlocks * kBlock);
    req.set_source_version(1);
    req.set_target_version(2);
    common::rpc::Controller cntl;
    slotserverpb::DiffRegionVersionResponse resp;
    stub_->DiffRegionVersion(&cntl, &req, &resp, nullptr);
    ASSERT_EQ(0, Code(cntl, resp)) << cntl.ErrorText() << resp.header().ShortDebugString();
    std::vector<int64_t> expected;
    for (int64_t lba = kV2First; lba < kV2First + kV2Count; ++lba) expected.push_back(lba * kBlock);
    EXPECT_EQ(expected, std::vector<int64_t>(resp.diff_offsets().begin(), resp.diff_offsets().end()));
  }

  // A discarded range reads as zeros; the blocks around it keep their data.
  constexpr int64_t kDiscardFirst = 250;
  constexpr int64_t kDiscardCount = 100;
  {
    slotserverpb::DiscardRequest req;
    req.set_slot_sn(kSlot);
    req.set_region_sn(region_);
    req.set_version(2);
    req.set_offset(kDiscardFirst * kBlock);
    req.set_length(kDiscardCount * kBlock);
    common::rpc::Controller cntl;
    slotserverpb::DiscardResponse resp;
    stub_->Discard(&cntl, &req, &resp, nullptr);
    ASSERT_EQ(0, Code(cntl, resp)) << cntl.ErrorText() << resp.header().ShortDebugString();
  }
  EXPECT_EQ(std::vector<int64_t>{}, Mismatches(0, [&](int64_t lba) {
              return lba >= kDiscardFirst && lba < kDiscardFirst + kDiscardCount ? std::string(kBlock, '\0') : v2(lba);
            }));
  // Version 1 is kept whole.
  EXPECT_EQ(std::vector<int64_t>{}, Mismatches(1, v1));

  ASSERT_EQ(0, DeleteRegion());
  EXPECT_NE(0, Read(0, 1, 0).first);  // the region is gone
  // The delete finishes: the number is free again and the new region holds
  // none of the old one's blocks.
  ASSERT_EQ(0, NewRegionOnceFree(int64_t{64} << 20));
  EXPECT_EQ(std::make_pair(0, std::string(2 * kBlock, '\0')), Read(0, 2, 0));

  // Both stop cleanly: the server first, giving up its registration, then
  // the master.
  ASSERT_NO_FATAL_FAILURE(node_.Stop());
  const std::string master = ReadFile(node_.master().out);
  const size_t unregistered = master.find("standin: unregister host=127.0.0.1:" + std::to_string(node_.port()));
  EXPECT_TRUE(unregistered != std::string::npos && unregistered < master.find("standin: stop")) << master;
}

// Calls outside what the region holds, from a caller that checks nothing:
// offsets and lengths below 0, past the region's end and near 2^63 (where
// a sum would wrap), versions at -1 and 2^63-1 (but an index page at
// version -1, which holds no entry and succeeds). Each is refused with a code
// and no data, none writes, discards or moves the version, and the server
// goes on: the region reads back whole at its version afterwards.
TEST_F(EndToEndTest, CallsOutsideTheRegionAreRefusedAndTheServerGoesOn) {
  ASSERT_EQ(0, NewRegion(kBlocks * kBlock));
  for (int64_t lba = 0; lba < kBlocks; lba += 50) ASSERT_EQ(0, Write(lba, 50, 1)) << "lba " << lba;
  constexpr int64_t kEnd = kBlocks * kBlock;
  constexpr int64_t kTop = INT64_MAX & ~int64_t{4095};
  constexpr int64_t kMax = INT64_MAX;
  enum Kind { kRead, kSparse, kWrite, kDiscard, kIndex, kIndexLba, kDiff };
  struct Case {
    const char* name;
    Kind kind;
    int64_t offset;
    int64_t length;
    int64_t version;
  };
  const Case cases[] = {
      {"read below 0", kRead, -kBlock, kBlock, 0},
      {"read at the end", kRead, kEnd, kBlock, 0},
      {"read across the end", kRead, kEnd - kBlock, 2 * kBlock, 0},
      {"read near 2^63", kRead, kTop, kBlock, 0},
      {"read of 2^63-1 bytes", kRead, kBlock, kMax, 0},
      {"read of -1 bytes", kRead, 0, -1, 0},
      {"read at version -1", kRead, 0, kBlock, -1},
      {"sparse read near 2^63", kSparse, kTop, kBlock, 0},
      {"write below 0", kWrite, -kBlock, kBlock, 1},
      {"write near 2^63", kWrite, kTop, kBlock, 1},
      {"write of 2^63-1 bytes", kWrite, 0, kMax, 1},
      {"write at version -1", kWrite, 0, kBlock, -1},
      {"write at version 2^63-1", kWrite, 0, kBlock, kMax},
      {"discard below 0", kDiscard, -kBlock, kBlock, 1},
      {"discard of 2^63-1 bytes", kDiscard, kBlock, kMax, 1},
      {"discard near 2^63", kDiscard, kTop, 2 * kBlock, 1},
      {"discard at version -1", kDiscard, 0, kBlock, -1},
      {"discard at version 2^63-1", kDiscard, 0, kBlock, kMax},
      {"index below 0", kIndex, -kBlock, 0, 0},
      {"index near 2^63", kIndex, kTop, 0, 0},
      {"index LBAs below 0", kIndexLba, -kBlock, kBlock, 0},
      {"index LBAs near 2^63", kIndexLba, kTop, kBlock, 0},
      {"index LBAs of 2^63-1 bytes", kIndexLba, kBlock, kMax, 0},
      {"index LBAs at version -1", kIndexLba, 0, kBlock, -1},
      {"diff below 0", kDiff, -kBlock, kBlock, 1},
      {"diff of 2^63-1 bytes", kDiff, kBlock, kMax, 1},
      {"diff near 2^63", kDiff, kTop, kBlock, 1},
      {"diff to version -1", kDiff, 0, kBlock, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::rpc::Controller cntl;
    int code = 0;
    size_t answered = 0;  // data bytes or entries
    switch (c.kind) {
      case kRead:
      case kSparse: {
        slotserverpb::ReadRegionRequest req;
        req.set_slot_sn(kSlot);
        req.set_region_sn(region_);
        req.set_offset(c.offset);
        req.set_length(c.length);
        req.set_version(c.version);
        req.set_sparse(c.kind == kSparse);
        slotserverpb::ReadRegionResponse resp;
        stub_->ReadRegion(&cntl, &req, &resp, nullptr);
        code = Code(cntl, resp);
        answered = cntl.response_attachment().size();
        break;
      }
      case kWrite: {
        slotserverpb::WriteRegionRequest req;
        req.set_slot_sn(kSlot);
        req.set_region_sn(region_);
        req.set_offset(c.offset);
        req.set_length(c.length);
        req.set_version(c.version);
        cntl.request_attachment().append(std::string(kBlock, 'w'));
        slotserverpb::WriteRegionResponse resp;
        stub_->WriteRegion(&cntl, &req, &resp, nullptr);
        code = Code(cntl, resp);
        answered = static_cast<size_t>(resp.written());
        break;
      }
      case kDiscard: {
        slotserverpb::DiscardRequest req;
        req.set_slot_sn(kSlot);
        req.set_region_sn(region_);
        req.set_offset(c.offset);
        req.set_length(c.length);
        req.set_version(c.version);
        slotserverpb::DiscardResponse resp;
        stub_->Discard(&cntl, &req, &resp, nullptr);
        code = Code(cntl, resp);
        break;
      }
      case kIndex: {
        slotserverpb::ReadRegionIndexRequest req;
        req.set_slot_sn(kSlot);
        req.set_region_sn(region_);
        req.set_offset(c.offset);
        req.set_version(c.version);
        req.set_limit(kMax);
        slotserverpb::ReadRegionIndexResponse resp;
        stub_->ReadRegionIndex(&cntl, &req, &resp, nullptr);
        code = Code(cntl, resp);
        answered = static_cast<size_t>(resp.indexs_size());
        break;
      }
      case kIndexLba: {
        slotserverpb::ReadRegionIndexLbaRequest req;
        req.set_slot_sn(kSlot);
        req.set_region_sn(region_);
        req.set_offset(c.offset);
        req.set_length(c.length);
        req.set_version(c.version);
        slotserverpb::ReadRegionIndexLbaResponse resp;
        stub_->ReadRegionIndexLba(&cntl, &req, &resp, nullptr);
        code = Code(cntl, resp);
        answered = static_cast<size_t>(resp.lbas_size());
        break;
      }
      case kDiff: {
        slotserverpb::DiffRegionVersionRequest req;
        req.set_slot_sn(kSlot);
        req.set_region_sn(region_);
        req.set_offset(c.offset);
        req.set_length(c.length);
        req.set_source_version(1);
        req.set_target_version(c.version);
        slotserverpb::DiffRegionVersionResponse resp;
        stub_->DiffRegionVersion(&cntl, &req, &resp, nullptr);
        code = Code(cntl, resp);
        answered = static_cast<size_t>(resp.diff_offsets_size());
        break;
      }
    }
    EXPECT_NE(0, code) << cntl.ErrorText();
    EXPECT_EQ(0u, answered);
    ASSERT_TRUE(test::StandinNode::Running(node_.server()));
  }
  EXPECT_EQ(std::vector<int64_t>{}, Mismatches(0, [](int64_t lba) { return BlockBytes(lba, 1); }));
  // Still at version 1: a write there is taken.
  EXPECT_EQ(0, Write(0, 1, 1));
}

// A memory-store server started again on the slot databases its earlier
// process left: they still list that process's region, whose chunks ended
// with it. The new process's chunks must never take an id the old region's
// database names: its reads answer the loss instead of another chunk, and
// deleting it deletes nothing of a new region's.
TEST_F(EndToEndTest, ARestartOnEarlierDatabasesNeverReusesTheirChunkIds) {
  const auto write_all = [&] {
    for (int64_t lba = 0; lba < kBlocks; lba += 20) ASSERT_EQ(0, Write(lba, std::min<int64_t>(20, kBlocks - lba), 1));
  };
  constexpr int64_t kOld = kRegion;
  constexpr int64_t kNew = kRegion + 1;
  ASSERT_EQ(0, NewRegion(int64_t{64} << 20));
  ASSERT_NO_FATAL_FAILURE(write_all());
  // Closing the slot flushes the region's block index into its database:
  // the index, not only the log, names chunks then.
  const std::string slot = std::to_string(kSlot);
  ASSERT_EQ("try close slot=" + slot + "\n", Console({"slot", "--close=" + slot}));
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return Console({"slot", "--list", "--json"}).find("\"slot_sn\":" + slot + ",") == std::string::npos;
      },
      [&] { return test::StandinNode::Running(node_.server()); }));
  const std::string earlier = "memory store: tolm_db_local_fs holds slot databases of an earlier process (pool-";
  EXPECT_EQ(std::string::npos, ReadFile(node_.server().out).find(earlier));
  ASSERT_NO_FATAL_FAILURE(node_.Stop());

  ASSERT_NO_FATAL_FAILURE(node_.Start("1-4", "e2e" + std::to_string(::getpid()), kSlot, ServerEnv()));
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_NE(std::string::npos, ReadFile(node_.server().out).find(earlier));
  region_ = kNew;
  ASSERT_EQ(0, NewRegion(int64_t{64} << 20));
  ASSERT_NO_FATAL_FAILURE(write_all());
  const auto fresh = [](int64_t lba) { return BlockBytes(lba, 1, kNew); };
  EXPECT_EQ(std::vector<int64_t>{}, Mismatches(1, fresh));

  const std::set<uint64_t> old_ids = LogChunks(kOld);
  const std::set<uint64_t> new_ids = LogChunks(kNew);
  EXPECT_FALSE(old_ids.empty());
  EXPECT_FALSE(new_ids.empty());
  std::vector<uint64_t> shared;
  std::set_intersection(old_ids.begin(), old_ids.end(), new_ids.begin(), new_ids.end(), std::back_inserter(shared));
  EXPECT_EQ(std::vector<uint64_t>{}, shared) << "chunk ids of the old region's database taken again";

  region_ = kOld;
  for (int64_t lba = 0; lba < kBlocks; lba += 100) {
    const auto [code, bytes] = Read(lba, 1, 1);
    // Gone with the earlier process, and said so: never zeros, never another chunk's.
    EXPECT_EQ(-error::kErrorSSChunkLost, code) << "lba " << lba;
    EXPECT_NE(fresh(lba), bytes) << "lba " << lba;
  }
  // Once the old region's delete is done its number is free again.
  ASSERT_EQ(0, DeleteRegion());
  ASSERT_EQ(0, NewRegionOnceFree(int64_t{64} << 20));
  region_ = kNew;
  EXPECT_EQ(std::vector<int64_t>{}, Mismatches(1, fresh));
  ASSERT_NO_FATAL_FAILURE(node_.Stop());
}

// A memory store of 64 MiB: a region larger than what is left is refused,
// and writing one region over and over fails with the store's answer once
// the overwritten blocks fill it; what was written stays readable.
class MemoryStoreBudgetTest : public EndToEndTest {
 protected:
  static constexpr int64_t kBudget = int64_t{64} << 20;
  std::vector<std::string> ServerEnv() const override {
    return {"QUARNODE_MEMSTORE_MAX_BYTES=" + std::to_string(kBudget)};
  }
};

TEST_F(MemoryStoreBudgetTest, RegionsAndWritesStopAtTheBudget) {
  EXPECT_EQ(-11001, NewRegion((int64_t{1} << 44) - 4096));  // the largest region, 16 TiB less a block
  ASSERT_EQ(0, NewRegion(int64_t{32} << 20));
  constexpr int64_t kBlocks = 256;  // 1 MiB a write
  int written = 0;
  int code = 0;
  while (written < 2 * kBudget / (kBlocks * kBlock)) {
    code = Write(0, kBlocks, 1);
    if (code != 0) break;
    ++written;
  }
  EXPECT_EQ(-11001, code);
  EXPECT_GT(written, 32);  // a whole region's worth went in first
  EXPECT_LT(written, 64);
  // Refused again, not hung, and the blocks read back.
  EXPECT_EQ(-11001, Write(0, kBlocks, 1));
  const auto [read, bytes] = Read(0, 2, 1);
  EXPECT_EQ(0, read);
  EXPECT_EQ(BlockBytes(0, 1) + BlockBytes(1, 1), bytes);
  EXPECT_NE(std::string::npos, ReadFile(node_.server().out).find("memory store budget 67108864 bytes"));

  // A delete gives the region's chunks back to the budget: a new region
  // under the same number takes as much again.
  ASSERT_EQ(0, DeleteRegion());
  ASSERT_EQ(0, NewRegionOnceFree(int64_t{32} << 20));
  int again = 0;
  while (again < written && Write(0, kBlocks, 1) == 0) ++again;
  EXPECT_EQ(written, again);
  ASSERT_NO_FATAL_FAILURE(node_.Stop());
}

// Memory faulted in at start beyond the default kept-block limit (256 MiB):
// every block asked for is faulted in and kept for the first chunks.
class MemoryStorePrefaultTest : public EndToEndTest {
 protected:
  std::vector<std::string> ServerEnv() const override {
    return {"QUARNODE_MEMSTORE_PREFAULT_BYTES=" + std::to_string(int64_t{320} << 20)};
  }
};

TEST_F(MemoryStorePrefaultTest, AllTheAskedBlocksAreFaultedIn) {
  EXPECT_NE(std::string::npos,
            ReadFile(node_.server().out).find("memory store: 80 blocks of 4194304 bytes faulted in at start"))
      << ReadFile(node_.server().out);
  ASSERT_EQ(0, NewRegion(int64_t{32} << 20));
  EXPECT_EQ(0, Write(0, 256, 1));
  const auto [read, bytes] = Read(0, 1, 1);
  EXPECT_EQ(0, read);
  EXPECT_EQ(BlockBytes(0, 1), bytes);
  ASSERT_NO_FATAL_FAILURE(node_.Stop());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
