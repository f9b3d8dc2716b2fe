// The RDMA base on the software verbs device: device lookup by address in a
// fixture sysfs tree, opening and checking devices, registrations and
// scatter lists (on-demand segments in a sparse area), framing, device
// events and the health metrics.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "network/transport/health.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/softverbs/softverbs.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/rdma_ctx.h"

namespace zelbo::tolm::network::transport {
namespace {

namespace fs = std::filesystem;
using softverbs::SoftDeviceParams;
using softverbs::SoftGidOfIpv4;
using softverbs::SoftVerbs;
using test::RdmaCtx;
using test::RdmaCtxOptions;

std::array<uint8_t, 16> Ip(const char* text) {
  std::array<uint8_t, 16> out{};
  if (inet_pton(AF_INET, text, out.data()) != 1) {
    inet_pton(AF_INET6, text, out.data());
  }
  return out;
}

// A sysfs tree: soft1 first (its ports cannot be read), then soft0 with
// port 1's GIDs
//   0 ::ffff:127.0.0.1 RoCE v1   1 ::ffff:127.0.0.1 RoCE v2
//   2 ::ffff:127.0.0.2 RoCE v2   3 fd00::1 RoCE v2
//   4 (unreadable)               5 fd00::2 RoCE v2
class SysfsTree {
 public:
  SysfsTree() {
    // mkdtemp writes the unique name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qxsys.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/soft1");
    // A regular file stands where a directory is expected, so counting the entries of soft1's
    // ports gives -1 and the lookup has to go on to soft0.
    std::ofstream(root_ + "/soft1/ports") << "not a directory\n";
    Gid("soft0", 0, "::ffff:127.0.0.1", "RoCE v1");
    Gid("soft0", 1, "::ffff:127.0.0.1", "RoCE v2");
    Gid("soft0", 2, "::ffff:127.0.0.2", "RoCE v2");
    Gid("soft0", 3, "fd00::1", "RoCE v2");
    // A directory under the name of a GID file still counts as an entry but gives no content when
    // read. Its type file below is valid, so the GID alone makes entry 4 unusable.
    fs::create_directories(root_ + "/soft0/ports/1/gids/4");  // unreadable as a file
    std::ofstream(root_ + "/soft0/ports/1/gid_attrs/types/4") << "RoCE v2\n";
    Gid("soft0", 5, "fd00::2", "RoCE v2");
    qx_rdma_set_sysfs_root(root_.c_str());
  }
  // The root is process-wide state, so it is reset before the tree is deleted. The error_code form
  // of remove_all keeps a failed deletion from throwing out of the destructor.
  ~SysfsTree() {
    qx_rdma_set_sysfs_root(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Writes one GID entry and its type. create_directories accepts directories that exist already,
  // so calls may come in any order, and each temporary stream closes at the end of its statement,
  // so the text is on disk before any lookup.
  void Gid(const std::string& dev, int i, const std::string& gid, const std::string& type) {
    std::string port = root_ + "/" + dev + "/ports/1";
    fs::create_directories(port + "/gids");
    fs::create_directories(port + "/gid_attrs/types");
    std::ofstream(port + "/gids/" + std::to_string(i)) << gid << "\n";
    std::ofstream(port + "/gid_attrs/types/" + std::to_string(i)) << type << "\n";
  }

 private:
  std::string root_;
};

// The soft devices as the tree lists them, and their GID tables.
void AddDevices(SoftVerbs& sv) {
  // Adding soft1 first makes it index 0 of the soft device list and soft0 index 1. Tests that
  // raise events or open list[0] depend on this order, which is the reverse of the slot order in
  // contexts made with {"soft0", "soft1"}.
  SoftDeviceParams p1;
  p1.name = "soft1";
  p1.gids = {SoftGidOfIpv4("10.0.0.1")};
  sv.AddDevice(p1);
  SoftDeviceParams p0;
  p0.name = "soft0";
  p0.lid = 7;
  p0.active_mtu = IBV_MTU_2048;
  p0.gids = {SoftGidOfIpv4("127.0.0.1"), SoftGidOfIpv4("127.0.0.1"), SoftGidOfIpv4("127.0.0.2")};
  sv.AddDevice(p0);
}

TEST(QxRdmaBase, GidLookupFixture) {
  SysfsTree tree;
  SoftVerbs sv;
  AddDevices(sv);
  struct Case {
    const char* ip;
    int ret;
    uint32_t gid_idx;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, 1},          // the RoCE v1 entry before it never matches
      {"127.0.0.2", 0, 2},          // IPv4 against an IPv4-mapped GID
      {"fd00::1", 0, 3},            // IPv6: all 16 bytes
      {"fd00::2", 0, 5},            // past the unreadable entry 4
      {"fd00::3", -1, 0},           // one byte off
      {"::ffff:127.0.0.1", -1, 0},  // a mapped address given as IPv6 compares as IPv4
      {"127.0.0.3", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    char name[64] = {};
    uint32_t port = 0;
    uint32_t idx = 0;
    std::array<uint8_t, 16> ip = Ip(c.ip);
    EXPECT_EQ(get_ib_device_by_ip_addr(name, &port, &idx, ip.data()), c.ret);
    // The device name, port and index are compared only after a successful lookup; for a miss the
    // return value alone is checked.
    if (c.ret == 0) {
      EXPECT_STREQ(name, "soft0");
      EXPECT_EQ(port, 1u);
      EXPECT_EQ(idx, c.gid_idx);
    }
  }
  // Six entries, 0 to 5, because entry 4 counts although it cannot be read as a file.
  EXPECT_EQ(count_sysfs_entries((std::string(qx_rdma_sysfs_root()) + "/soft0/ports/1/gids").c_str()), 6);
  EXPECT_EQ(count_sysfs_entries((std::string(qx_rdma_sysfs_root()) + "/soft1/ports").c_str()), -1);
}

TEST(QxRdmaBase, FramingCarriesTagHeaderLengthAndWorker) {
  struct Case {
    uint8_t tag;
    uint32_t hdr_len;
    uint16_t worker;
  };
  for (const Case& c : {Case{0, 4, 0}, Case{15, 128, 255}, Case{3, 44, 17}}) {
    uint32_t imm = qx_rdma_imm_encode(c.tag, c.hdr_len, c.worker);
    // The encoded value has to fit in the low 17 bits, also for the largest tag, header length and
    // worker tried here.
    EXPECT_EQ(imm >> 17, 0u);
    EXPECT_EQ(qx_rdma_imm_tag(imm), c.tag);
    EXPECT_EQ(qx_rdma_imm_hdr_len(imm), c.hdr_len);
    EXPECT_EQ(qx_rdma_imm_worker(imm), c.worker);
  }
  qx_ctx ctx;  // 256-byte meta blocks: a 128-byte header slot
  ASSERT_EQ(qx_rdma_hdr_slot(&ctx), 128u);
  qx_rdma_wr wr;
  wr.kind = 0x20;
  // The decoder takes the immediate in network byte order, while the encoder returns it in host
  // order.
  uint32_t imm = htonl(qx_rdma_imm_encode(5, 44, 0));
  // The header slot has a fixed size, so the data length is the byte count minus 128, not minus
  // the 44 header bytes in use: 1128 - 128 = 1000.
  ASSERT_TRUE(qx_rdma_decode_recv(&ctx, &wr, IBV_WC_RECV, 128 + 1000, imm));
  EXPECT_EQ(wr.hdr_len, 44);
  EXPECT_EQ(wr.length, 1000u);
  EXPECT_EQ(wr.kind, 0x25);  // the domain stays, the tag comes in
  // For a write with immediate, both lengths come out as zero although the same immediate names a
  // 44-byte header and the byte count is 4096.
  ASSERT_TRUE(qx_rdma_decode_recv(&ctx, &wr, IBV_WC_RECV_RDMA_WITH_IMM, 4096, imm));
  EXPECT_EQ(wr.hdr_len, 0);
  EXPECT_EQ(wr.length, 0u);
  // A byte count below the header slot would wrap the data length.
  EXPECT_FALSE(qx_rdma_decode_recv(&ctx, &wr, IBV_WC_RECV, 127, imm));
}

// The server's binding: libibverbs, which finds no device on this host, so
// an address matches nothing and nothing breaks.
TEST(QxRdmaBase, TheLibibverbsBindingFindsNoDeviceHereAndFailsCleanly) {
  // This holds only while no SoftVerbs object is alive, so the test creates none.
  ASSERT_EQ(&qxv(), &qxv_libibverbs());
  char name[64] = {};
  uint32_t port = 0;
  uint32_t idx = 0;
  std::array<uint8_t, 16> ip = Ip("127.0.0.1");
  EXPECT_EQ(get_ib_device_by_ip_addr(name, &port, &idx, ip.data()), -1);
  EXPECT_STREQ(name, "");
  // The braces make this an object definition; with empty parentheses after RdmaCtxOptions it
  // would declare a function.
  RdmaCtx rc(RdmaCtxOptions{});
  EXPECT_EQ(rc.OpenRc(0), kQxErrOpenDev);
}

TEST(QxRdmaBase, ThePollerRowsOfTheCoreAreTheRdmaPollers) {
  QxCoreTable before;
  // The pointer is cast to another function type only to be compared later; it must not be called
  // through this row.
  before.kovu_run_stack = reinterpret_cast<qx_poller_op>(&qx_poller_poll_rx_cq);  // any marker
  // The table goes in before the pollers, so that the check at the end can tell whether installing
  // them left an unrelated row as it was.
  qx_install_core(&before);
  qx_rdma_install_pollers();
  const QxCoreTable& t = qx_core();
  EXPECT_EQ(t.refill_rx_buffer, &qx_poller_refill_rx_buffer);
  EXPECT_EQ(t.refill_rx_buffer_slowpath, &qx_poller_refill_rx_buffer_slowpath);
  EXPECT_EQ(t.poll_tx_cq, &qx_poller_poll_tx_cq);
  EXPECT_EQ(t.process_tx_done, &qx_poller_process_tx_done);
  EXPECT_EQ(t.poll_rx_cq, &qx_poller_poll_rx_cq);
  EXPECT_EQ(t.process_rx_done, &qx_poller_process_rx_done);
  EXPECT_EQ(t.pending_add, &qx_rdma_pending_add);
  EXPECT_EQ(t.query_qp_state, &query_qp_state);
  EXPECT_NE(t.get_mr_key_by_range, nullptr);
  EXPECT_NE(t.get_sgl_from_iovs, nullptr);
  EXPECT_EQ(t.kovu_run_stack, before.kovu_run_stack);  // the others stay
  // The core table outlives the test, so it is reset here; otherwise later tests would run with
  // the RDMA pollers and the marker row.
  qx_install_core(nullptr);
}

// Holds registrations minus unregistrations. It is a global because the policy takes plain
// function pointers, which carry no state of their own.
int g_registered = 0;
// The comma expression raises the counter and then returns 0 as success; returning the count
// itself would look like an error code.
int CountRegister(qx_ctx*, int, qx_health_collector) { return ++g_registered, 0; }
void CountUnregister(qx_ctx*, int, qx_health_collector) { --g_registered; }

TEST(QxRdmaBase, HealthMetricsComeAndGoWithTheHealthPolicy) {
  qx_ctx ctx;
  qx_rdma_health_check_init(&ctx);  // no policy: nothing
  qx_health_policy policy{};
  policy.checkpoint_register = &CountRegister;
  policy.checkpoint_unregister = &CountUnregister;
  ctx.health = &policy;
  g_registered = 0;
  qx_rdma_health_check_init(&ctx);
  EXPECT_EQ(g_registered, 5);
  qx_rdma_health_check_clean(&ctx);
  // Zero means that clean unregistered as many metrics as init had registered, five of each.
  EXPECT_EQ(g_registered, 0);
}

// The members are built in order, so the sysfs tree is in place before the soft devices, and both
// exist when the constructor body adds the devices. Destruction runs the other way round.
class QxRdmaDevTest : public ::testing::Test {
 protected:
  QxRdmaDevTest() { AddDevices(sv_); }
  SysfsTree tree_;
  SoftVerbs sv_;
  test::NetLogLines lines_;
};

TEST_F(QxRdmaDevTest, OpeningADeviceReadsItsPortAndGidAndFailsCleanly) {
  RdmaCtxOptions o;
  o.devices = {"soft0", "nosuch"};
  RdmaCtx rc(o);
  // The arguments are the slot in the context and the GID index, here 2, the entry of 127.0.0.2.
  ASSERT_EQ(rc.OpenRc(0, 2), 0);
  qx_rdma_dev* dev = rc.rc(0);
  EXPECT_EQ(dev->lid, 7u);
  EXPECT_EQ(dev->active_mtu, static_cast<uint32_t>(IBV_MTU_2048));
  softverbs::SoftGid g = SoftGidOfIpv4("127.0.0.2");
  EXPECT_EQ(std::memcmp(dev->gid, g.data(), 16), 0);
  EXPECT_EQ(lines_.Count("open ibv device soft0 success, ibv port 1, gid_idx 2."), 1);
  EXPECT_EQ(rc.OpenRc(1), kQxErrOpenDev);
  EXPECT_EQ(lines_.Count("IB device nosuch not found"), 1);
  // The failed open of the second slot leaves no context behind; the one counted is soft0's, held
  // by rc until the end of the test.
  EXPECT_EQ(sv_.open_contexts(), 1);

  RdmaCtx rc2(RdmaCtxOptions{});
  struct Case {
    const char* what;
    void (*fault)(SoftVerbs&);
    uint32_t gid_idx;
    int ret;
  };
  // The fault calls take an errno and how many calls are to fail. Opening survives one failed port
  // query but not two. The case that succeeds has to come last, since it leaves rc2 open for the
  // MTU check after the loop.
  const Case cases[] = {
      {"no protection domain", [](SoftVerbs& s) { s.FailAllocPd(ENOMEM, 1); }, 0, kQxErrAllocPd},
      {"no such GID", [](SoftVerbs&) {}, 9, kQxErrInvalid},
      {"both port queries fail", [](SoftVerbs& s) { s.FailQueryPort(EIO, 2); }, 0, kQxErrInvalid},
      {"the first port query fails", [](SoftVerbs& s) { s.FailQueryPort(EIO, 1); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault(sv_);
    EXPECT_EQ(rc2.OpenRc(0, c.gid_idx), c.ret);
    if (c.ret != 0) {
      // A failed open clears the context pointer, and the next case opens the same slot again.
      EXPECT_EQ(rc2.rc(0)->ib_ctx, nullptr);
      EXPECT_EQ(sv_.open_contexts(), 1);
    }
  }
  // Without the port's MTU the device runs at 1024 bytes.
  EXPECT_EQ(rc2.rc(0)->active_mtu, static_cast<uint32_t>(IBV_MTU_1024));
}

TEST(QxRdmaBase, CapabilityCheckComparesTheLimitsTheTransportUses) {
  struct Case {
    const char* what;
    void (*change)(ibv_device_attr*);
    int ret;
  };
  // Each case starts from the default attributes and changes one thing. A device with no shared
  // queues at all passes, while one that has them with only 100 entries fails, so zero means
  // absent and not too short.
  const Case cases[] = {
      {"defaults", [](ibv_device_attr*) {}, 0},
      {"few sges", [](ibv_device_attr* a) { a->max_sge = 5; }, kQxErrDevCap},
      {"short queues", [](ibv_device_attr* a) { a->max_qp_wr = 4095; }, kQxErrDevCap},
      {"short completion queues", [](ibv_device_attr* a) { a->max_cqe = 65535; }, kQxErrDevCap},
      {"short shared queues", [](ibv_device_attr* a) { a->max_srq_wr = 100; }, kQxErrDevCap},
      {"no shared queues at all",
       [](ibv_device_attr* a) {
         a->max_srq = 0;
         a->max_srq_sge = 0;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoftVerbs sv;
    SoftDeviceParams p;
    p.gids = {SoftGidOfIpv4("127.0.0.1")};
    c.change(&p.attr);
    sv.AddDevice(p);
    int num = 0;
    ibv_device** list = qxv().get_device_list(&num);
    // The device has to be opened before the list is freed, because the list's entries may not be
    // used afterwards; the opened context stays valid.
    ibv_context* ib = qxv().open_device(list[0]);
    qxv().free_device_list(list);
    qx_ctx ctx;
    EXPECT_EQ(qx_rdma_check_dev_cap(&ctx, ib), c.ret);
    qxv().close_device(ib);
  }
}

// A sparse area above 8 GiB whose start lies 4 KiB into a 4 GiB segment.
class QxRdmaMrTest : public QxRdmaDevTest {
 protected:
  // The size of one on-demand segment, 4 GiB.
  static constexpr uint64_t kSeg = uint64_t{1} << 32;
  void SetUp() override {
    // Four segments leave room for the alignment. Rounding up costs less than 4 GiB, and the area
    // then needs 8 GiB + 12 KiB from the boundary, which fits in 16 GiB.
    area_len_ = 4 * kSeg;
    // With MAP_NORESERVE no swap space is set aside, and pages get memory only when touched, so
    // the 16 GiB are address space and little more.
    area_ = ::mmap(nullptr, area_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area_ == MAP_FAILED) {
      GTEST_SKIP() << "no 16 GiB sparse mapping (MAP_NORESERVE) on this host";
    }
    // Rounds up to the next segment boundary and adds one page. A mapping at 0x7f0180000000 gives
    // the boundary 0x7f0200000000 and base_ 0x7f0200001000.
    base_ = ((reinterpret_cast<uint64_t>(area_) + kSeg - 1) & ~(kSeg - 1)) + 4096;
    len_ = 2 * kSeg + 8192;  // touches segments 0, 1 and 2
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when there is no mapping to release.
    if (area_ != MAP_FAILED) {
      ::munmap(area_, area_len_);
    }
  }
  void* area_ = MAP_FAILED;
  uint64_t area_len_ = 0;
  uint64_t base_ = 0;
  uint64_t len_ = 0;
};

TEST_F(QxRdmaMrTest, OnDemandSegmentsGiveOneOrTwoEntriesOrAskToRegister) {
  RdmaCtx rc(RdmaCtxOptions{});
  ASSERT_EQ(rc.OpenRc(0, 1), 0);
  qx_ctx* ctx = rc.ctx();
  // AddMr returns an index into ctx->mrs, not a pointer.
  int id = rc.AddMr(reinterpret_cast<void*>(base_), len_, kQxMrBuffer | kQxMrOnDemand);
  qx_mr* mr = &ctx->mrs[id];
  ASSERT_EQ(rdma_reg_mr(ctx, mr, kQxTransportRc), 0);
  EXPECT_EQ(sv_.live_mrs(), 0);                  // nothing up front
  uint64_t seg1 = (base_ & ~(kSeg - 1)) + kSeg;  // the first boundary
  iovec inside{reinterpret_cast<void*>(base_ + 100), 4096};
  iovec across{reinterpret_cast<void*>(seg1 - 1000), 3000};
  // 1000 bytes before the first boundary, one whole segment, and 1000 bytes after the second:
  // three segments in a single vector.
  iovec twice{reinterpret_cast<void*>(seg1 - 1000), static_cast<size_t>(kSeg + 2000)};
  ibv_sge sge[8] = {};
  // Not registered yet: -1753 and one notice naming every segment touched.
  rc.TakeEvents();
  EXPECT_EQ(get_sgl_from_iovs(ctx, sge, 8, &across, 1, 0, kQxTransportRc), kQxErrOnDemand);
  std::vector<RdmaCtx::Event> ev = rc.TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, 1u);
  EXPECT_EQ(ev[0].mr, mr);
  EXPECT_EQ(ev[0].transport, kQxTransportRc);
  EXPECT_EQ(ev[0].first_seg, 0);
  EXPECT_EQ(ev[0].seg_count, 2);
  // What the connection thread does with the notice.
  for (uint32_t k = ev[0].first_seg; k < ev[0].first_seg + ev[0].seg_count; ++k) {
    // For an on-demand region the caller picks the segment through sub_mr_id before each call, so
    // one call registers one segment.
    mr->sub_mr_id = k;
    ASSERT_EQ(rdma_reg_mr(ctx, mr, kQxTransportRc), 0);
  }
  EXPECT_EQ(sv_.live_mrs(), 2);
  ASSERT_EQ(get_sgl_from_iovs(ctx, sge, 8, &inside, 1, 0, kQxTransportRc), 1);
  EXPECT_EQ(sge[0].addr, base_ + 100);
  EXPECT_EQ(sge[0].length, 4096u);
  uint32_t key0 = sge[0].lkey;
  // The vector is split at the boundary, 1000 bytes before it and 2000 after, because each segment
  // has its own registration and so its own key.
  ASSERT_EQ(get_sgl_from_iovs(ctx, sge, 8, &across, 1, 0, kQxTransportRc), 2);
  EXPECT_EQ(sge[0].addr, seg1 - 1000);
  EXPECT_EQ(sge[0].length, 1000u);
  EXPECT_EQ(sge[0].lkey, key0);
  EXPECT_EQ(sge[1].addr, seg1);
  EXPECT_EQ(sge[1].length, 2000u);
  EXPECT_NE(sge[1].lkey, key0);
  EXPECT_EQ(sge[0].length + sge[1].length, across.iov_len);
  // A single key does not cover two segments.
  EXPECT_EQ(get_mr_key_by_range(ctx, seg1 - 1000, 3000, 0, kQxTransportRc, 0), 0u);
  EXPECT_EQ(get_mr_key_by_range(ctx, base_ + 100, 4096, 0, kQxTransportRc, 0), key0);
  // Three segments: register the last and still -1752.
  mr->sub_mr_id = 2;
  ASSERT_EQ(rdma_reg_mr(ctx, mr, kQxTransportRc), 0);
  qx_rdma_seg* first = nullptr;
  // The return value is the number of segments the range touches. All three are registered by now,
  // so the refusal that follows comes from the two-entry limit for one vector and not from a
  // missing registration.
  EXPECT_EQ(get_sub_mr(ctx, seg1 - 1000, kSeg + 2000, 0, kQxTransportRc, &first), 3);
  EXPECT_EQ(get_sgl_from_iovs(ctx, sge, 8, &twice, 1, 0, kQxTransportRc), kQxErrSgl);
  // The region has segments 0 to 2, so 3 is the first number out of range.
  mr->sub_mr_id = 3;
  EXPECT_EQ(rdma_reg_mr(ctx, mr, kQxTransportRc), kQxErrBadMr);
  // Scratch room: two vectors of two entries each do not fit in three.
  iovec two[2] = {across, across};
  // The array has one entry more than the room of three passed in; the marker in the fourth shows
  // whether anything was written past that room.
  ibv_sge guard[4] = {};
  guard[3].lkey = 0xdead;
  EXPECT_EQ(get_sgl_from_iovs(ctx, guard, 3, two, 2, 0, kQxTransportRc), kQxErrSendSge);
  EXPECT_EQ(guard[3].lkey, 0xdeadu);
  // A full event ring: the notice is dropped with a line, and the sender
  // gets -1753 again with a new notice next time.
  mr->sub_mr_id = 0;
  rdma_dereg_mr(ctx, mr, kQxTransportRc);
  // As in the first call for this region, registering after a deregistration only prepares it and
  // registers no segment, so the next lookup asks for segment 0 again.
  ASSERT_EQ(rdma_reg_mr(ctx, mr, kQxTransportRc), 0);
  int queued = 0;
  // Fills the event ring until it refuses an entry, and counts what went in.
  while (qx_post_channel_error(ctx, nullptr) == 0) {
    ++queued;
  }
  EXPECT_EQ(get_sgl_from_iovs(ctx, sge, 8, &inside, 1, 0, kQxTransportRc), kQxErrOnDemand);
  EXPECT_EQ(lines_.Count("Enqueue internal msg queue failed."), 1);
  // Only the filler events come out, which proves that the notice was dropped; taking them also
  // makes room for the next one.
  EXPECT_EQ(rc.TakeEvents().size(), static_cast<size_t>(queued));
  EXPECT_EQ(get_sgl_from_iovs(ctx, sge, 8, &inside, 1, 0, kQxTransportRc), kQxErrOnDemand);
  ev = rc.TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first_seg, 0);
  EXPECT_EQ(ev[0].seg_count, 1);
  // A range with no region.
  iovec none{reinterpret_cast<void*>(0x1000), 16};
  EXPECT_EQ(get_sgl_from_iovs(ctx, sge, 8, &none, 1, 0, kQxTransportRc), kQxErrNoMr);
  rdma_dereg_mr(ctx, mr, kQxTransportRc);
  EXPECT_EQ(mr->keys, nullptr);
  EXPECT_EQ(sv_.live_mrs(), 0);
}

TEST_F(QxRdmaMrTest, WholeRegionsRegisterAtOnceAndAFailureUndoesTheSet) {
  RdmaCtxOptions o;
  o.devices = {"soft0", "soft1"};
  RdmaCtx rc(o);
  ASSERT_EQ(rc.OpenRc(0, 1), 0);
  ASSERT_EQ(rc.OpenRc(1, 0), 0);
  qx_ctx* ctx = rc.ctx();
  std::vector<uint8_t> buf(1 << 20);
  int id = rc.AddMr(buf.data(), buf.size(), kQxMrMetaRx);
  qx_mr* mr = &ctx->mrs[id];
  // An unsupported transport is refused before anything is registered, as the count of two after
  // the valid call shows.
  EXPECT_EQ(rdma_reg_mr(ctx, mr, 2), kQxErrPolicy);
  ASSERT_EQ(rdma_reg_mr(ctx, mr, kQxTransportRc), 0);
  EXPECT_EQ(sv_.live_mrs(), 2);  // one per device
  uint32_t k0 = get_mr_key_by_range(ctx, reinterpret_cast<uint64_t>(buf.data()) + 10, 100, 0, kQxTransportRc, 0);
  // The fourth argument is the device slot. The same bytes have one key per device, and a request
  // must use the key of the device it is posted on.
  uint32_t k1 = get_mr_key_by_range(ctx, reinterpret_cast<uint64_t>(buf.data()) + 10, 100, 1, kQxTransportRc, 0);
  EXPECT_NE(k0, 0u);
  EXPECT_NE(k1, 0u);
  EXPECT_NE(k0, k1);
  // Keys belong to the transport they were registered for, so asking with another transport gives
  // 0, meaning no key.
  EXPECT_EQ(get_mr_key_by_range(ctx, reinterpret_cast<uint64_t>(buf.data()), 100, 0, kQxTransportXrc, 0), 0u);
  rdma_dereg_mr(ctx, mr, kQxTransportRc);
  EXPECT_EQ(sv_.live_mrs(), 0);
  // The second device's registration fails: the first's is undone too.
  sv_.FailRegMr(ENOMEM, 1, 1);
  int second = rc.AddMr(buf.data() + 4096, 4096, kQxMrBuffer);
  ASSERT_EQ(rdma_reg_mr(ctx, &ctx->mrs[second], kQxTransportRc), kQxErrBadMr);
  EXPECT_EQ(ctx->mrs[second].keys, nullptr);
  EXPECT_EQ(sv_.live_mrs(), 0);
  EXPECT_EQ(lines_.Count("ibv_reg_mr failed"), 1);
}

TEST_F(QxRdmaDevTest, AGidChangeIsFollowedByTheNextLocalRefreshAndQpStatesAreRead) {
  RdmaCtx rc(RdmaCtxOptions{});
  ASSERT_EQ(rc.OpenRc(0, 1), 0);
  qx_ctx* ctx = rc.ctx();
  qx_rdma_dev* dev = rc.rc(0);
  // The slot's address moves to the GID at index 2 (127.0.0.2).
  std::memcpy(ctx->devices[0].addr, Ip("127.0.0.2").data(), 16);
  // The refresh looks the slot's address up in sysfs again and rewrites port, index and GID in the
  // open device, without reopening it.
  ASSERT_EQ(rdma_update_local_ibv_info(dev), 0);
  EXPECT_EQ(dev->ib_port, 1u);
  EXPECT_EQ(dev->gid_idx, 2u);
  softverbs::SoftGid g = SoftGidOfIpv4("127.0.0.2");
  EXPECT_EQ(std::memcmp(dev->gid, g.data(), 16), 0);
  EXPECT_EQ(lines_.Count("update ibv device soft0 success, ibv port 1, gid_idx 2."), 1);
  std::memcpy(ctx->devices[0].addr, Ip("127.0.0.9").data(), 16);
  EXPECT_EQ(rdma_update_local_ibv_info(dev), -1);
  // An address that is not in the tree makes the refresh fail and leaves the earlier index in
  // place.
  EXPECT_EQ(dev->gid_idx, 2u);

  EXPECT_EQ(query_qp_state(nullptr), -1);
  ibv_cq* cq = qxv().create_cq(dev->ib_ctx, 16, nullptr, nullptr, 0);
  ibv_qp* qp = test::NewRcQp(dev->ib_ctx, dev->pd, cq, ibv_qp_cap{});
  ASSERT_NE(qp, nullptr);
  EXPECT_EQ(query_qp_state(qp), IBV_QPS_RESET);
  sv_.ForceQpError(qp);
  EXPECT_EQ(query_qp_state(qp), IBV_QPS_ERR);
  // The queue pair goes first, since a completion queue cannot be destroyed while a queue pair
  // still uses it.
  qxv().destroy_qp(qp);
  qxv().destroy_cq(cq);
}

// ---- Device events ----

// An endpoint of the context with one RC data channel on device `dev`
// whose queue pair is `qp`; the transport records the channel events.
// The context's endpoint walks start at `ep` (or find nothing).
void SetEpHead(qx_ctx* ctx, qx_ep* ep) {
  // The endpoint list is changed only under its lock, as code that walks it expects.
  QxSpinGuard lock(ctx->conn->ep_lock);
  ctx->conn->ep_head = ep;
}

// The operations are plain function pointers, so the recorded events are static and shared by all
// instances; the constructor clears them. Keep one instance at a time. The object holds pointers
// to its own members and must not be copied or moved.
struct FakeRdmaEp {
  static inline std::vector<int> events;
  static int Query(qx_ctx*, int what, void* object, void* out) {
    if (what != 1) {
      return -1734;
    }
    // The void pointer is turned back into the base type first and then into the derived one.
    // Casting straight to the derived type would skip any offset between the two.
    auto* ch = static_cast<qx_rdma_channel*>(static_cast<qx_channel*>(object));
    static_cast<ibv_qp**>(out)[0] = ch->qp;
    static_cast<ibv_qp**>(out)[1] = nullptr;
    return 0;
  }
  static int Transfer(qx_channel*, int event, void*) {
    events.push_back(event);
    return 0;
  }
  FakeRdmaEp(qx_ctx* ctx, int dev, ibv_qp* qp) {
    ops.query_channel = &Query;
    ops.transfer_ch_state = &Transfer;
    transport.ops = &ops;
    ch.kind = 2;
    ch.device = dev;
    ch.qp = qp;
    ch.transport = &transport;
    ch.ep = &ep;
    {
      QxSpinGuard lock(ep.ch_lock);
      ep.ch_head = &ch;
    }
    ep.transport_type = kQxTransportRc;
    ep.state.store(1);  // in error: channel messages to the peer are not sent
    // The endpoint is linked in last, when its channel and operations are complete. A test has to
    // call SetEpHead with nullptr before this object goes away, or the context keeps a dangling
    // head.
    SetEpHead(ctx, &ep);
    events.clear();
  }
  qx_transport_ops ops;
  qx_transport transport;
  qx_rdma_channel ch;
  qx_ep ep;
};

TEST_F(QxRdmaDevTest, DeviceEventsMarkTheSlotResetChannelsAndKeepTheProcessRunning) {
  RdmaCtxOptions o;
  o.devices = {"soft0", "soft1"};
  RdmaCtx rc(o);
  ASSERT_EQ(rc.OpenRc(0, 1), 0);
  ASSERT_EQ(rc.OpenRc(1, 0), 0);
  qx_ctx* ctx = rc.ctx();
  // No queue pair lies behind this value; it only has to equal the pointer carried by the event so
  // that the channel is matched.
  auto fake_qp = reinterpret_cast<ibv_qp*>(0x1234);
  FakeRdmaEp ep(ctx, 0, fake_qp);
  auto flags = [&](int i) { return static_cast<qx_rdma_slot*>(ctx->devices[i].priv)->flags.load(); };
  // soft0 is device 1 of the soft device list, soft1 device 0.
  sv_.RaiseEvent(1, IBV_EVENT_QP_FATAL, reinterpret_cast<void*>(0x9999));
  qx_proc_async_event(ctx, rc.rc(0)->ib_ctx);
  EXPECT_TRUE(FakeRdmaEp::events.empty());  // another queue pair's
  sv_.RaiseEvent(1, IBV_EVENT_QP_FATAL, fake_qp);
  qx_proc_async_event(ctx, rc.rc(0)->ib_ctx);
  // The transport sees event 3 for a queue pair error; a fatal device further down gives event 1.
  EXPECT_EQ(FakeRdmaEp::events, std::vector<int>{3});
  EXPECT_EQ(lines_.Count("recv qp error event, need to reset QP"), 1);
  sv_.RaiseEvent(1, IBV_EVENT_CQ_ERR);
  qx_proc_async_event(ctx, rc.rc(0)->ib_ctx);
  EXPECT_EQ(flags(0), kQxDevCqError);
  sv_.RaiseEvent(1, IBV_EVENT_GID_CHANGE);
  qx_proc_async_event(ctx, rc.rc(0)->ib_ctx);
  EXPECT_EQ(lines_.Count("GID table change event for device soft0 port number 1"), 1);
  // Slot flags add up: the completion queue error from the step before is still set. That is why
  // the fatal bit is later tested with a mask.
  EXPECT_EQ(flags(0), kQxDevCqError | kQxDevGidChanged);
  // Fatal on the first device: its channel goes to error; not yet all.
  FakeRdmaEp::events.clear();
  sv_.RaiseEvent(1, IBV_EVENT_DEVICE_FATAL);
  qx_proc_async_event(ctx, rc.rc(0)->ib_ctx);
  EXPECT_NE(flags(0) & kQxDevFatal, 0u);
  EXPECT_EQ(FakeRdmaEp::events, std::vector<int>{1});
  // soft1 is still healthy at this point, so the line about all devices must not appear yet.
  EXPECT_EQ(lines_.Count("All devices are abnormal."), 0);
  // The last healthy device: one fatal line per event, and the process goes on.
  sv_.RaiseEvent(0, IBV_EVENT_DEVICE_FATAL);
  qx_proc_async_event(ctx, rc.rc(1)->ib_ctx);
  EXPECT_EQ(lines_.Count("All devices are abnormal.", kQxLogFatal), 1);
  sv_.RaiseEvent(0, IBV_EVENT_DEVICE_FATAL);
  qx_proc_async_event(ctx, rc.rc(1)->ib_ctx);
  EXPECT_EQ(lines_.Count("All devices are abnormal.", kQxLogFatal), 2);
  // Unknown event types are logged; every event is acknowledged.
  sv_.RaiseEvent(0, static_cast<ibv_event_type>(30));
  qx_proc_async_event(ctx, rc.rc(1)->ib_ctx);
  EXPECT_EQ(lines_.Count("Unknown event (30)"), 1);
  // Five events on soft0 (two for queue pairs, one each for completion queue, GID change and
  // fatal) and three on soft1 (two fatal, one unknown).
  EXPECT_EQ(sv_.events_acked(), 8);
  // Nothing queued: a warning, nothing to acknowledge.
  qx_proc_async_event(ctx, rc.rc(1)->ib_ctx);
  EXPECT_EQ(lines_.Count("Failed to get async event"), 1);
  SetEpHead(ctx, nullptr);
}

TEST_F(QxRdmaDevTest, AnEventOfADeviceWithoutASlotIsOnlyLoggedAndAcknowledged) {
  RdmaCtx rc(RdmaCtxOptions{});  // soft0 only
  ASSERT_EQ(rc.OpenRc(0, 1), 0);
  int num = 0;
  ibv_device** list = qxv().get_device_list(&num);
  ibv_context* other = qxv().open_device(list[0]);  // soft1
  qxv().free_device_list(list);
  sv_.RaiseEvent(0, IBV_EVENT_DEVICE_FATAL);
  qx_proc_async_event(rc.ctx(), other);
  EXPECT_EQ(lines_.Count("Recv async event, could not find device"), 1);
  EXPECT_EQ(sv_.events_acked(), 1);
  // A fatal event of a device the context does not use must not mark the slot of soft0.
  EXPECT_EQ(static_cast<qx_rdma_slot*>(rc.ctx()->devices[0].priv)->flags.load(), 0u);
  // The test opened this context itself, so no RdmaCtx will close it.
  qxv().close_device(other);
}

TEST_F(QxRdmaDevTest, HealthMetricsReportFatalDevicesQueuesChannelsAndBacklogs) {
  RdmaCtxOptions o;
  o.devices = {"soft0", "soft1"};
  RdmaCtx rc(o);
  ASSERT_EQ(rc.OpenRc(0, 1), 0);
  qx_ctx* ctx = rc.ctx();
  // The first address is in the sysfs tree and the second is not, which decides the last two
  // values of the device metric: 1 for slot 0 and 0 for slot 1.
  std::memcpy(ctx->devices[0].addr, Ip("127.0.0.1").data(), 16);
  std::memcpy(ctx->devices[1].addr, Ip("10.9.9.9").data(), 16);
  qx_rdma_slot_of(&ctx->devices[0])->flags.fetch_or(kQxDevFatal);
  qx_rdma_slot_of(&ctx->devices[1])->flags.fetch_or(kQxDevFatal | kQxDevCqError);
  uint32_t v[4] = {};
  rdma_device_state_metric(ctx, v, nullptr, nullptr);
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(v[1], 1u);
  EXPECT_EQ(v[2], 1u);  // 127.0.0.1 is found again (on soft0)
  EXPECT_EQ(v[3], 0u);
  uint32_t cq = 0;
  rdma_cq_error_metric(ctx, &cq, nullptr, nullptr);
  // Only slot 1 has the completion queue flag set; the fatal flags do not count here.
  EXPECT_EQ(cq, 1u);
  FakeRdmaEp ep(ctx, 0, nullptr);
  rc.SetClock(5000000);
  ep.ch.abnormal_since.store(2000000);
  // The bytes are read below as a structure that holds a channel pointer, so the buffer needs that
  // alignment.
  alignas(8) uint8_t state[kQxHealthStateLen] = {};
  rdma_channel_state_metric(ctx, state, &ep.ep, nullptr);
  auto* cs = reinterpret_cast<qx_health_channel_state*>(state);
  EXPECT_EQ(state[0], 1);
  EXPECT_EQ(state[1], kQxTransportRc);
  EXPECT_EQ(cs->entries[0].channel, &ep.ch);
  // The time spent abnormal is the clock minus the recorded start, 5000000 - 2000000 = 3000000
  // microseconds.
  EXPECT_EQ(cs->entries[0].abnormal_us, 3000000u);
  ep.ep.transport_type = kQxTransportPosix;
  // Filling with 0xff shows that the metric itself writes the zero count for an endpoint that does
  // not use RDMA.
  std::memset(state, 0xff, sizeof(state));
  rdma_channel_state_metric(ctx, state, &ep.ep, nullptr);
  EXPECT_EQ(state[0], 0);
  EXPECT_EQ(state[1], kQxTransportPosix);
  SetEpHead(ctx, nullptr);
  qx_worker* w = rc.worker(0);
  w->domain_stat[0].tx.store(10);
  w->domain_stat[0].tx_done.store(4);
  w->domain_stat[0].received.store(9);
  w->domain_stat[0].returned.store(9);
  uint64_t tx[4] = {};
  uint64_t rx[4] = {};
  rdma_tx_backlog_metric(ctx, tx, w, nullptr);
  rdma_rx_backlog_metric(ctx, rx, w, nullptr);
  // A backlog is what was started minus what was finished: 10 sent - 4 done = 6, and 9 received -
  // 9 returned = 0.
  EXPECT_EQ(tx[0], 6u);
  EXPECT_EQ(rx[0], 0u);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
