#include "network/ustk/device/ustk_wybuf.h"

#include <gtest/gtest.h>
#include <rte_eal.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/testing/eal.h"
#include "network/ustk/testing/ring_port.h"
#include "network/ustk/wybuf/testing/wybuf_env.h"

namespace zelbo::tolm::network::ustk {
namespace {

// The framework and the allocator over memory files with identity
// addresses (or `phys` per area).
class UstkWybufTest : public ::testing::Test {
 protected:
  void Start(uint64_t total = kWybufGiB, std::vector<uint64_t> phys = {}) {
    WYBUF_SKIP_WITHOUT_WINDOW();
    ASSERT_TRUE(test::StartEal());
    wybuf_options options = scratch_.Options(total);
    if (!phys.empty()) {
      options.addresses = WybufAddressSource::kTable;
      options.phys_table = std::move(phys);
    }
    ASSERT_EQ(wytcp_wybuf_init_with(options), 0);
  }

  test::WybufScratch scratch_;
};

TEST_F(UstkWybufTest, MemoryFilesOnlyWithoutHugepagesAndWithIovaAsVa) {
  WYBUF_SKIP_WITHOUT_WINDOW();
  ASSERT_TRUE(test::StartEal());
  ASSERT_EQ(rte_eal_iova_mode(), RTE_IOVA_VA) << "the framework runs without hugepages here";
  struct Case {
    const char* mounts;
    const char* dir;
    WybufAreaSource areas;
    WybufAddressSource addresses;
  } const cases[] = {
      {"proc /proc proc rw 0 0\n", nullptr, WybufAreaSource::kMemfd, WybufAddressSource::kIdentity},
      {"hugetlbfs /dev/hugepages hugetlbfs rw,pagesize=2M 0 0\n", nullptr, WybufAreaSource::kHugetlbfs,
       WybufAddressSource::kPagemap},
      {"", "/mnt/huge", WybufAreaSource::kHugetlbfs, WybufAddressSource::kPagemap},
  };
  test::LogLines log;
  for (const Case& c : cases) {
    scratch_.Write("proc_mounts", c.mounts);
    wybuf_options base;
    const std::string mounts = scratch_.Path("proc_mounts");
    base.mount_table = mounts.c_str();
    wybuf_options o;
    ASSERT_EQ(wytcp_wybuf_options(kWybufGiB, c.dir, base, rte_eal_iova_mode() == RTE_IOVA_VA, &o), 0);
    EXPECT_EQ(o.areas, c.areas) << c.mounts << (c.dir != nullptr ? c.dir : "");
    EXPECT_EQ(o.addresses, c.addresses) << c.mounts << (c.dir != nullptr ? c.dir : "");
    EXPECT_EQ(o.total, kWybufGiB);
    EXPECT_STREQ(o.mount_table, mounts.c_str()) << "the system files stay the caller's";
  }
  // Said once a process, however often the memory files are chosen.
  scratch_.Write("proc_mounts", cases[0].mounts);
  wybuf_options base;
  const std::string mounts = scratch_.Path("proc_mounts");
  base.mount_table = mounts.c_str();
  wybuf_options o;
  ASSERT_EQ(wytcp_wybuf_options(kWybufGiB, nullptr, base, true, &o), 0);
  EXPECT_EQ(o.areas, WybufAreaSource::kMemfd);
  EXPECT_EQ(log.Count(": virtual devices only."), 1u);
}

// With IOVA as physical addresses a device writes where the areas'
// addresses say: only hugetlbfs pages are as contiguous as they claim. A
// directory elsewhere is refused with a line naming it; one on hugetlbfs
// (mounted by a child in a mount namespace of its own) is taken.
TEST_F(UstkWybufTest, WithIovaAsPhysicalAddressesOnlyADirectoryOnHugetlbfsIsTaken) {
  wybuf_options base;
  scratch_.Write("mounts", "");
  const std::string mounts = scratch_.Path("mounts");
  base.mount_table = mounts.c_str();
  const std::string plain = scratch_.Path("plain");
  ASSERT_EQ(::mkdir(plain.c_str(), 0700), 0);
  test::LogLines log;
  wybuf_options o;
  o.total = 7;
  EXPECT_EQ(wytcp_wybuf_options(kWybufGiB, plain.c_str(), base, false, &o), -1);
  EXPECT_EQ(o.total, 7u) << "nothing chosen";
  EXPECT_EQ(log.Count("wybuf: " + plain + " is not on hugetlbfs, refused with IOVA as physical addresses."), 1u);
  EXPECT_EQ(log.Count("virtual devices only"), 0u);
  // The same directory is taken with IOVA as VA, as before.
  EXPECT_EQ(wytcp_wybuf_options(kWybufGiB, plain.c_str(), base, true, &o), 0);

  const std::string huge = scratch_.Path("huge");
  ASSERT_EQ(::mkdir(huge.c_str(), 0700), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", huge.c_str(), "hugetlbfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    wybuf_options got;
    const int rc = wytcp_wybuf_options(kWybufGiB, huge.c_str(), base, false, &got);
    ::_exit(rc == 0 && got.areas == WybufAreaSource::kHugetlbfs && got.addresses == WybufAddressSource::kPagemap ? 0
                                                                                                                 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no hugetlbfs mount in a mount namespace of its own (needs CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UstkWybufTest, FreeOfAnAddressInsideAPacketFreesItsChain) {
  Start();
  if (IsSkipped()) return;
  rte_mempool* pool = wytcp_wybuf_mempool_create("mbuf_pool_rx-0-0", 64, 2304, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(rte_pktmbuf_data_room_size(pool), 2304 - sizeof(rte_mbuf));

  rte_mbuf* head = rte_pktmbuf_alloc(pool);
  rte_mbuf* tail = rte_pktmbuf_alloc(pool);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(tail, nullptr);
  ASSERT_NE(rte_pktmbuf_append(head, 1000), nullptr);
  ASSERT_NE(rte_pktmbuf_append(tail, 1000), nullptr);
  ASSERT_EQ(rte_pktmbuf_chain(head, tail), 0);
  EXPECT_EQ(rte_mempool_avail_count(pool), 62u);

  // Every byte of a buffer leads back to its mbuf, whose I/O address is
  // its place in the area.
  for (size_t off : {size_t{0}, size_t{777}, size_t{2304 - sizeof(rte_mbuf) - 1}}) {
    EXPECT_EQ(wybuf_get_mbuf(static_cast<char*>(tail->buf_addr) + off), tail) << off;
  }
  EXPECT_EQ(head->buf_iova, reinterpret_cast<uint64_t>(head->buf_addr));

  wytcp_wybuf_free(rte_pktmbuf_mtod_offset(head, char*, 500));
  EXPECT_EQ(rte_mempool_avail_count(pool), 64u) << "both segments went back";

  // Outside every pool the allocator takes it back.
  void* plain = wytcp_wybuf_malloc(16);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(wybuf_get_mbuf(plain), nullptr);
  wytcp_wybuf_free(plain);
  EXPECT_EQ(wytcp_wybuf_malloc(16), plain) << "the thread's cache hands the freed buffer out again";
}

TEST_F(UstkWybufTest, APoolTakesOneSpareObjectRoundedToACacheLine) {
  Start();
  if (IsSkipped()) return;
  rte_mempool* pool = wytcp_wybuf_mempool_create("mbuf_pool_rx-1-0", 4096, 2304, 64);
  ASSERT_NE(pool, nullptr);
  const wybuf_pool_area* area = wybuf_pool_area_at(wybuf_pool_area_count() - 1);
  ASSERT_NE(area, nullptr);
  const uint32_t obj_size = pool->header_size + pool->elt_size + pool->trailer_size;
  EXPECT_EQ(area->obj_size, obj_size);
  EXPECT_EQ(area->length, RTE_ALIGN_CEIL(4097ull * obj_size, 64ull));
  EXPECT_EQ(area->length, wytcp_wybuf_mempool_area_size(4096, 2304));
  EXPECT_STREQ(area->name, "pktmbuf");
  EXPECT_EQ(rte_mempool_avail_count(pool), 4096u);
}

TEST_F(UstkWybufTest, AFullPoolTableRefusesTheNextPool) {
  Start();
  if (IsSkipped()) return;
  static char dummy[64];
  while (wybuf_pool_area_count() < kWybufMaxPools) {
    ASSERT_EQ(wybuf_mempool_add(dummy, sizeof(dummy), 64, 0, 0, "dummy"), 0);
  }
  EXPECT_EQ(wybuf_mempool_add(dummy, sizeof(dummy), 64, 0, 0, "dummy"), -1);
  EXPECT_EQ(wytcp_wybuf_mempool_create("mbuf_pool_tx-0", 32, 330, 0), nullptr);
  EXPECT_EQ(rte_mempool_lookup("mbuf_pool_tx-0"), nullptr) << "the refused pool is freed";
  EXPECT_EQ(wybuf_pool_area_count(), kWybufMaxPools);
}

// A run: its first area and its number of areas.
struct RunCase {
  const char* name;
  std::vector<uint64_t> phys;
  std::vector<std::pair<int, int>> runs;
};
// Test names show the case by name.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class UstkWybufRunTest : public UstkWybufTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(UstkWybufRunTest, PhysicallyContiguousAreasRegisterAsOneRun) {
  Start(2 * kWybufGiB, GetParam().phys);
  if (IsSkipped()) return;
  ASSERT_GE(test::AddRingPort("net_ring_wybuf", 1, 1), 0);
  test::LogLines log;
  ASSERT_EQ(wytcp_wybuf_post_init(nullptr), 0);
  std::vector<std::string> registered;
  for (const auto& line : log.lines) {
    if (line.text.find("register wybuf memory") == 0) registered.push_back(line.text);
  }
  wybuf_mem_layout areas[2];
  uint64_t size = 0;
  ASSERT_EQ(wybuf_get_mem_layout(areas, 2, &size), 0);
  std::vector<std::string> expected;
  for (const auto& [first, count] : GetParam().runs) {
    char text[128];
    snprintf(text, sizeof(text), "register wybuf memory: v:0x%lx size:0x%lx\n",
             static_cast<unsigned long>(areas[first].virt), static_cast<unsigned long>(count * size));
    expected.push_back(text);
  }
  EXPECT_EQ(registered, expected);
  EXPECT_EQ(log.Count("contig wybuf memory"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Areas, UstkWybufRunTest,
                         ::testing::Values(RunCase{"Contiguous", {0x100000000ull, 0x140000000ull}, {{0, 2}}},
                                           RunCase{"Apart", {0x100000000ull, 0x200000000ull}, {{0, 1}, {1, 1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UstkWybufTest, PortsOutsideTheAllowListAreNotMapped) {
  Start();
  if (IsSkipped()) return;
  ASSERT_GE(test::AddRingPort("net_ring_allow", 1, 1), 0);
  test::LogLines log;
  ASSERT_EQ(wytcp_wybuf_post_init("0000:3b:00.0"), 0);
  EXPECT_EQ(log.Count("register wybuf memory"), 1u);
  EXPECT_EQ(log.Count("isn't in the white list, ignore it."), 1u);
}

TEST_F(UstkWybufTest, ExternalBuffersRegisterOnceAndDmaMapChecksItsArguments) {
  Start();
  if (IsSkipped()) return;
  constexpr size_t kSize = 64 * 1024;
  void* buf = aligned_alloc(4096, kSize);
  ASSERT_NE(buf, nullptr);
  memset(buf, 1, kSize);
  test::LogLines log;
  EXPECT_EQ(wytcp_ext_buf_register(buf, kSize, 4096), 0);
  EXPECT_EQ(wytcp_ext_buf_register(buf, kSize, 4096), 0);
  EXPECT_EQ(log.Count("ustk external buf region registerd"), 1u);
  EXPECT_EQ(wytcp_ext_buf_unregister(buf, kSize), 0);
  EXPECT_EQ(wytcp_ext_buf_unregister(buf, kSize), 0) << "not registered any more";

  EXPECT_EQ(wytcp_ext_dma_map(buf, 0, 0, 0), -1);
  EXPECT_EQ(wytcp_ext_dma_map(nullptr, kSize, 0, 0), -1);
  EXPECT_EQ(log.Count("wytcp: parameters is wrong"), 2u);
  EXPECT_EQ(wytcp_ext_dma_map(buf, kSize, 0, 31), -1);
  EXPECT_EQ(log.Count("failed to get ether dev 0"), 1u);
  free(buf);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
