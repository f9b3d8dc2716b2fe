#include "network/mempool/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/sysutils.h"
#include "common/testing/log_capture.h"
#include "network/testing/fake_network_start.h"

namespace zelbo::tolm::network::mempool {
namespace {

using test::NetStartFixture;

constexpr int64_t kHeadRegion = 2 << 20;

class NetBlockPool : public NetStartFixture {
 protected:
  void SetUp() override {
    Start();
    // Entries of earlier cases stay in the registry and may cover reused
    // memory; each case looks at its own regions only.
    g_region_vec.Clear();
    head_ = BlockPool::GetHeadPool();
    ASSERT_EQ(head_->Init(), 0);
    start_ = static_cast<char*>(head_->region().start);
  }
  void TearDown() override {
    if (head_->inited()) head_->Clear();
    NetStartFixture::TearDown();
  }

  void* Take(int64_t size = 128) {
    void* addr = nullptr;
    int64_t len = -1;
    const common::Error err = head_->GetMem(size, &addr, &len);
    EXPECT_TRUE(err.ok()) << err;
    return addr;
  }

  BlockPool* head_ = nullptr;
  char* start_ = nullptr;
};

TEST_F(NetBlockPool, HandsOutBlocksInOrderThenRunsEmpty) {
  EXPECT_EQ(head_->Size(), 8192);
  EXPECT_EQ(head_->Capacity(), 8192);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(start_) % 4096, 0u);
  const auto regs = record_.Registrations();
  ASSERT_FALSE(regs.empty());
  EXPECT_EQ(regs.back().addr, start_);
  EXPECT_EQ(regs.back().length, static_cast<uint64_t>(kHeadRegion));
  EXPECT_EQ(regs.back().flags, 0x2);
  EXPECT_EQ(head_->region().tid, common::sysutils::GetTid());

  for (int i = 0; i < 8192; ++i) {
    ASSERT_EQ(Take(), start_ + static_cast<int64_t>(i) * 256) << i;
  }
  void* addr = nullptr;
  int64_t len = 0;
  EXPECT_EQ(head_->GetMem(1, &addr, &len).Code(), -11825);
  EXPECT_EQ(head_->Size(), 0);
}

TEST_F(NetBlockPool, SizesAskedFor) {
  struct Case {
    int64_t size;
    int code;
  } cases[] = {{128, 0}, {100, 0}, {0, 0}, {129, -11810}, {-1, -11810}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* addr = nullptr;
    int64_t len = -7;
    EXPECT_EQ(head_->GetMem(c.size, &addr, &len).Code(), c.code);
    if (c.code == 0) {
      EXPECT_EQ(len, c.size) << "the length asked for, not the block's";
      EXPECT_NE(addr, nullptr);
    } else {
      EXPECT_EQ(len, -7);
    }
  }
}

TEST_F(NetBlockPool, ReturnedBlockIsMarkedAndReusedLast) {
  char* first = static_cast<char*>(Take());
  first[0] = 'x';
  first[1] = 'y';
  ASSERT_TRUE(head_->ReturnMem(first).ok());
  EXPECT_EQ(static_cast<uint8_t>(first[0]), 0x16);
  EXPECT_EQ(static_cast<uint8_t>(first[1]), 0x25);
  for (int i = 1; i < 8192; ++i) ASSERT_EQ(Take(), start_ + static_cast<int64_t>(i) * 256) << i;
  EXPECT_EQ(Take(), first) << "a returned block comes after every block idle before it";
}

TEST_F(NetBlockPool, RefusedReturnsNameTheOwner) {
  void* mine = Take();
  // A block of another thread's pool, which that thread still holds.
  void* foreign = nullptr;
  int64_t foreign_tid = 0;
  std::thread([&] {
    BlockPool* other = BlockPool::GetHeadPool();
    ASSERT_EQ(other->Init(), 0);
    int64_t len = 0;
    ASSERT_TRUE(other->GetMem(64, &foreign, &len).ok());
    foreign_tid = common::sysutils::GetTid();
  }).join();
  ASSERT_NE(foreign, nullptr);

  struct Case {
    const char* name;
    void* addr;
    std::string owner;  // expected in the owner record; empty: no such record
  } cases[] = {
      {"misaligned", start_ + 1, ""},
      {"past the region", start_ + kHeadRegion, "return's buf tid: 0 "},
      {"null", nullptr, "return's buf tid: 0 "},
      {"another thread's block", foreign, "return's buf tid: " + std::to_string(foreign_tid) + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t idle = head_->Size();
    tolm::test::ScopedCapture capture;
    EXPECT_EQ(head_->ReturnMem(c.addr).Code(), -11810);
    EXPECT_EQ(head_->Size(), idle) << "a refused block is queued nowhere";
    bool owner_named = false;
    bool region_named = false;
    for (const auto& r : capture.Records()) {
      if (r.message.find("thread id is not match.") != std::string::npos) {
        owner_named = !c.owner.empty() && r.message.find(c.owner) != std::string::npos;
      }
      if (r.message.find("the buf address is not belong to region") != std::string::npos) region_named = true;
    }
    EXPECT_EQ(owner_named, !c.owner.empty());
    EXPECT_TRUE(region_named);
  }

  ASSERT_TRUE(head_->ReturnMem(mine).ok());
  EXPECT_EQ(head_->ReturnMem(mine).Code(), -11810) << "a second return would hand the block out twice";
  EXPECT_EQ(head_->Size(), 8192);
}

TEST_F(NetBlockPool, ClearThenInitRegistersAnewAndKeepsTheOldEntry) {
  const size_t entries = g_region_vec.Count();
  const int old_id = head_->region().mr_id;
  char* old_start = start_;
  head_->Clear();
  EXPECT_FALSE(head_->inited());
  EXPECT_EQ(head_->region().start, nullptr);
  EXPECT_EQ(record_.Unregistered().back(), old_id);

  ASSERT_EQ(head_->Init(), 0);
  EXPECT_EQ(head_->Init(), 0) << "a second init changes nothing";
  EXPECT_EQ(g_region_vec.Count(), entries + 1);
  EXPECT_EQ(record_.Registrations().back().addr, head_->region().start);
  EXPECT_EQ(g_region_vec.GetTid(old_start + 256), common::sysutils::GetTid());
}

TEST_F(NetBlockPool, ClearAfterNetworkClearFreesWithoutTheTransport) {
  GlobalClear();
  ASSERT_EQ(TransportInterface::Get(), nullptr);
  head_->Clear();
  EXPECT_FALSE(head_->inited());
  EXPECT_EQ(head_->Init(), -11839) << "no transport: nothing allocated";
  EXPECT_EQ(head_->region().start, nullptr);
}

TEST(NetBlockPoolAlone, BeforeInitAndWithoutTransport) {
  BlockPool pool(256, 16, 128, 0x2);
  void* addr = nullptr;
  int64_t len = 0;
  EXPECT_EQ(pool.GetMem(8, &addr, &len).Code(), -11807);
  EXPECT_EQ(pool.ReturnMem(&len).Code(), -11807);
  pool.Clear();  // only logged
  ASSERT_EQ(TransportInterface::Get(), nullptr);
  EXPECT_EQ(pool.Init(), -11839);
  EXPECT_FALSE(pool.inited());
}

TEST_F(NetBlockPool, DataPoolAndItsRegistration) {
  BlockPool* data = BlockPool::GetDataPool();
  ASSERT_EQ(data->Init(), 0);
  EXPECT_EQ(data->Capacity(), 8192);
  EXPECT_EQ(data->region().size, int64_t{256} << 20);
  EXPECT_EQ(record_.Registrations().back().flags, 0x8);
  void* addr = nullptr;
  int64_t len = 0;
  EXPECT_TRUE(data->GetMem(32768, &addr, &len).ok());
  EXPECT_EQ(data->GetMem(32769, &addr, &len).Code(), -11810);
  EXPECT_TRUE(data->ReturnMem(addr).ok());
  data->Clear();
}

}  // namespace
}  // namespace zelbo::tolm::network::mempool
