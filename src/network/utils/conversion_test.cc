#include "network/utils/conversion.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log_limit.h"
#include "common/testing/death.h"
#include "common/testing/log_capture.h"
#include "network/interface.h"
#include "network/testing/fake_transport.h"
#include "network/transport/buf.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network {
namespace {

using test::FakeTransport;
using test::FakeTransportRecord;

std::string Bytes(const common::IOSlice& s) {
  std::string out(s.size(), '\0');
  s.copy_to(out.data(), out.size(), 0);
  return out;
}

// A small transport buffer pool of the case's own: chunks of a chosen size
// over an area of its own, and the calling thread's IOSlice blocks taken
// from it as the library's allocator takes them from the real pool.
class SmallBufPool {
 public:
  // `chunks` chunks of `chunk_bytes` (at least 4096; a multiple of 4096).
  SmallBufPool(uint32_t chunk_bytes, uint32_t chunks)
      : before_(common::ioslice::get_block_allocator()), len_(uint64_t{chunk_bytes} * chunks) {
    base_ = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(base_, MAP_FAILED);
    mr_.addr = reinterpret_cast<uint64_t>(base_);
    mr_.len = len_;
    mr_.flags = transport::kQxMrBuffer;
    setenv("QX_CHUNK_SIZE", std::to_string(chunk_bytes).c_str(), 1);
    // An earlier case's library start left its own buffer area set up for
    // the process; this pool takes its place, and the next start sets that
    // area up again.
    qx_buf_uninit();
    EXPECT_EQ(qx_buf_domain_init(), 0);
    EXPECT_EQ(qx_buf_init(&mr_), 0);
    domain_ = qx_domain_id_alloc();
    EXPECT_GE(domain_, 0);
    tls_domain = domain_;
    common::ioslice::set_handle_allocator(&Alloc, &Free);
  }
  ~SmallBufPool() {
    common::ioslice::remove_tls_block_chain();
    common::ioslice::restore_block_allocator(before_);
    for (qx_buf_t* b : held_) qx_buf_put(b);
    qx_domain_id_free(domain_);
    tls_domain = -1;
    qx_buf_uninit();
    qx_buf_domain_uninit();
    unsetenv("QX_CHUNK_SIZE");
    munmap(base_, len_);
  }
  SmallBufPool(const SmallBufPool&) = delete;
  SmallBufPool& operator=(const SmallBufPool&) = delete;

  // Takes every chunk the pool has left, until the destructor.
  void HoldAll() {
    while (qx_buf_t* b = qx_buf_get(domain_, qx_buf_max_len(), 0)) held_.push_back(b);
  }
  // Whether `p` lies in the pool's area.
  bool Holds(const void* p) const {
    const auto* c = static_cast<const char*>(p);
    return c >= static_cast<const char*>(base_) && c < static_cast<const char*>(base_) + len_;
  }

 private:
  static void* Alloc(size_t size, void** handle) {
    qx_buf_t* b = tls_domain >= 0 ? qx_buf_get(tls_domain, static_cast<uint32_t>(size), 0) : nullptr;
    *handle = b;
    return b != nullptr ? b->addr : nullptr;
  }
  static void Free(void* handle) { qx_buf_put(static_cast<qx_buf_t*>(handle)); }

  static inline thread_local int tls_domain = -1;
  common::ioslice::BlockAllocator before_;
  uint64_t len_;
  void* base_;
  transport::qx_mr mr_;
  int domain_ = -1;
  std::vector<qx_buf_t*> held_;
};

class NetIoVecConv : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = new FakeTransport(&record_);
    TransportInterface::SetMockPtr(fake_);
  }
  void TearDown() override { TransportInterface::Clear(); }

  // The scatter-gather limit the conversion sees on a thread that has not
  // asked yet: `io_max_sge` data entries, or 0 when the transport cannot
  // say.
  void SetLimit(int io_max_sge, uint32_t raw_len = 1 << 20) {
    transport::TransInfo info;
    info.max_send_sge = static_cast<uint16_t>(io_max_sge + 1);
    info.max_rndv_sge = static_cast<uint16_t>(io_max_sge);
    info.raw_len = raw_len;
    fake_->SetTransInfo(io_max_sge > 0 ? 0 : transport::kQxErrInvalid, info);
  }

  FakeTransportRecord record_;
  FakeTransport* fake_ = nullptr;
};

// The transport's buffers of a received message go back in one call, header
// first, only when the last block over them is dropped, whoever held it.
TEST_F(NetIoVecConv, ReceivedBuffersGoBackOnceAfterTheLastBlock) {
  const struct {
    int data_entries;
    bool copy_outlives;  // a copy of the slice is dropped after the slice
  } cases[] = {{0, false}, {0, true}, {3, false}, {3, true}, {15, false}, {15, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.data_entries) + (c.copy_outlives ? " entries, copy outlives" : " entries"));
    record_.returned.clear();
    char header[44] = {};
    std::vector<std::string> data;
    std::vector<iovec> iov;
    for (int i = 0; i < c.data_entries; ++i) data.push_back(std::string(10 + i, static_cast<char>('a' + i)));
    for (auto& d : data) iov.push_back({d.data(), d.size()});
    const iovec head{header, sizeof(header)};

    auto slice = std::make_unique<common::IOSlice>(
        IoVecToIoSlice(iov.empty() ? nullptr : iov.data(), static_cast<int>(iov.size()), &head));
    std::string expected;
    for (auto& d : data) expected += d;
    EXPECT_EQ(Bytes(*slice), expected);
    EXPECT_EQ(slice->backing_block_num(), static_cast<uint32_t>(c.data_entries > 0 ? c.data_entries : 1));
    for (int i = 0; i < c.data_entries; ++i) {
      EXPECT_EQ(slice->backing_block(static_cast<uint32_t>(i)).data(), data[static_cast<size_t>(i)].data())
          << "in place";
    }

    std::unique_ptr<common::IOSlice> copy;
    if (c.copy_outlives) copy = std::make_unique<common::IOSlice>(*slice);
    // Blocks dropped one at a time: nothing goes back before the last.
    while (slice->backing_block_num() > 1) {
      slice->pop_front(slice->backing_block(0).size());
      EXPECT_TRUE(record_.Returned().empty());
    }
    slice.reset();
    if (copy != nullptr) {
      EXPECT_TRUE(record_.Returned().empty()) << "the copy holds the blocks";
      copy.reset();
    }
    const auto returned = record_.Returned();
    ASSERT_EQ(returned.size(), 1u);
    ASSERT_EQ(returned[0].size(), static_cast<size_t>(c.data_entries + 1));
    EXPECT_EQ(returned[0][0].iov_base, header);
    EXPECT_EQ(returned[0][0].iov_len, sizeof(header));
    for (int i = 0; i < c.data_entries; ++i) {
      EXPECT_EQ(returned[0][static_cast<size_t>(i + 1)].iov_base, iov[static_cast<size_t>(i)].iov_base);
      EXPECT_EQ(returned[0][static_cast<size_t>(i + 1)].iov_len, iov[static_cast<size_t>(i)].iov_len);
    }
  }
}

// A thread's received messages reuse the records of those gone: the next
// message takes the last one's, one still held keeps its own, and each
// message's buffers go back once, its own and whole.
TEST_F(NetIoVecConv, ReusedRecordsKeepMessagesApart) {
  std::thread([&] {
    char head_a[44] = {}, head_b[44] = {}, head_c[44] = {};
    std::string a = "aaaa", b1 = "bbbbbb", b2 = "BB", c = "cccccccc";
    iovec iov_a{a.data(), a.size()};
    iovec iov_b[2] = {{b1.data(), b1.size()}, {b2.data(), b2.size()}};
    iovec iov_c{c.data(), c.size()};
    const iovec ha{head_a, sizeof(head_a)}, hb{head_b, sizeof(head_b)}, hc{head_c, sizeof(head_c)};
    const void* first = nullptr;
    {
      common::IOSlice s = IoVecToIoSlice(&iov_a, 1, &ha);
      first = s.piece_at(0).block;
    }
    ASSERT_EQ(record_.Returned().size(), 1u);
    common::IOSlice sb = IoVecToIoSlice(iov_b, 2, &hb);
    EXPECT_EQ(static_cast<const void*>(sb.piece_at(0).block), first) << "the gone message's record is taken";
    common::IOSlice sc = IoVecToIoSlice(&iov_c, 1, &hc);
    EXPECT_NE(static_cast<const void*>(sc.piece_at(0).block), first) << "a held message keeps its own";
    EXPECT_EQ(Bytes(sb), "bbbbbbBB");
    EXPECT_EQ(Bytes(sc), "cccccccc");
    sc.clear();
    EXPECT_EQ(Bytes(sb), "bbbbbbBB");
    sb.clear();
    const auto returned = record_.Returned();
    ASSERT_EQ(returned.size(), 3u);
    const std::vector<std::vector<std::pair<void*, size_t>>> want = {
        {{head_a, sizeof(head_a)}, {a.data(), a.size()}},
        {{head_c, sizeof(head_c)}, {c.data(), c.size()}},
        {{head_b, sizeof(head_b)}, {b1.data(), b1.size()}, {b2.data(), b2.size()}}};
    for (size_t m = 0; m < want.size(); ++m) {
      ASSERT_EQ(returned[m].size(), want[m].size()) << "message " << m;
      for (size_t e = 0; e < want[m].size(); ++e) {
        EXPECT_EQ(returned[m][e].iov_base, want[m][e].first) << "message " << m << " entry " << e;
        EXPECT_EQ(returned[m][e].iov_len, want[m][e].second) << "message " << m << " entry " << e;
      }
    }
  }).join();
}

TEST_F(NetIoVecConv, ThreadCountsWhatItHolds) {
  std::thread([&] {
    const BufStat fresh = GetTlsBufStat();
    EXPECT_EQ(fresh.received_count + fresh.returned_count + fresh.received_bytes + fresh.returned_bytes, 0u);
    std::vector<char> header(100);
    std::vector<std::string> data(3, std::string(4096, 'd'));
    std::vector<iovec> iov;
    for (auto& d : data) iov.push_back({d.data(), d.size()});
    const iovec head{header.data(), header.size()};

    { common::IOSlice s = IoVecToIoSlice(iov.data(), 3, &head); }
    BufStat st = GetTlsBufStat();
    EXPECT_EQ(st.received_count, 1u);
    EXPECT_EQ(st.returned_count, 1u);
    EXPECT_EQ(st.received_bytes, 12388u);
    EXPECT_EQ(st.returned_bytes, 12388u);

    common::IOSlice held = IoVecToIoSlice(iov.data(), 1, &head);
    ResetTlsBufStat();
    st = GetTlsBufStat();
    EXPECT_EQ(st.received_count, 1u) << "only the held message stays";
    EXPECT_EQ(st.received_bytes, 4196u);
    EXPECT_EQ(st.returned_count, 0u);
    EXPECT_EQ(st.returned_bytes, 0u);
    held = common::IOSlice();
    ResetTlsBufStat();
    st = GetTlsBufStat();
    EXPECT_EQ(st.received_count + st.returned_count + st.received_bytes + st.returned_bytes, 0u);
  }).join();
}

TEST_F(NetIoVecConv, ReceiveContractViolations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> data(16, std::string("x"));
  std::vector<iovec> iov;
  for (auto& d : data) iov.push_back({d.data(), d.size()});
  char header[44] = {};
  const iovec head{header, sizeof(header)};
  TOLM_EXPECT_ASSERTION_FAILS(IoVecToIoSlice(iov.data(), 16, &head),
                              "static_cast<uint32_t>\\(data_iov_num\\) < sizeof\\(bufs\\) / sizeof\\(bufs\\[0\\]\\)");
  TOLM_EXPECT_ASSERTION_FAILS((void)new memref::MemRef(iov.data(), 1, nullptr), "header_iov != nullptr");
  TOLM_EXPECT_ASSERTION_FAILS(
      {
        auto* s = new common::IOSlice(IoVecToIoSlice(iov.data(), 2, &head));
        std::thread([s] { delete s; }).join();
      },
      "tid == alloc_tid");
  // Without a header entry the slice owns nothing.
  {
    common::IOSlice s = IoVecToIoSlice(iov.data(), 2, nullptr);
    EXPECT_EQ(Bytes(s), "xx");
  }
  EXPECT_TRUE(record_.Returned().empty());
  EXPECT_TRUE(IoVecToIoSlice(nullptr, 3).empty());
  EXPECT_TRUE(IoVecToIoSlice(iov.data(), -1).empty());
}

TEST_F(NetIoVecConv, SendEntriesWithinTheLimit) {
  common::ResetLogLimiters();  // the lines it counts are limited over the process
  tolm::test::ScopedCapture capture;
  char mem[400];
  for (size_t i = 0; i < sizeof(mem); ++i) mem[i] = static_cast<char>(i * 7);
  char header[44] = {};
  const iovec head{header, sizeof(header)};
  // Pieces over caller memory, in the order given: (offset, length).
  auto slice_of = [&](std::vector<std::pair<int, int>> pieces) {
    common::IOSlice s;
    for (auto [off, len] : pieces) s.append_user_data(mem + off, static_cast<uint64_t>(len), nullptr);
    return s;
  };
  std::vector<std::pair<int, int>> twenty;
  for (int i = 0; i < 20; ++i) twenty.emplace_back(i * 20, 10);

  const struct {
    const char* name;
    int limit;
    std::vector<std::pair<int, int>> pieces;
    std::vector<std::pair<int, int>> entries;  // (offset into mem, length); offset -1: a copy
  } cases[] = {
      {"back to back", 15, {{0, 100}, {100, 50}}, {{0, 150}}},
      {"reversed", 15, {{100, 50}, {0, 100}}, {{100, 50}, {0, 100}}},
      {"empty piece between", 15, {{0, 10}, {10, 0}, {10, 10}}, {{0, 20}}},
      {"twenty at limit fifteen", 15, twenty, {{-1, 200}}},
      {"limit zero", 0, {{0, 10}}, {{-1, 10}}},
      {"empty slice", 15, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&] {
      SetLimit(c.limit);
      common::IOSlice s = slice_of(c.pieces);
      const std::string before = Bytes(s);
      std::vector<iovec> out{head};
      IOSliceToIoVec(&s, &out);
      ASSERT_EQ(out.size(), c.entries.size() + 1);
      EXPECT_EQ(out[0].iov_base, header) << "entries are appended";
      std::string sent;
      for (size_t i = 0; i < c.entries.size(); ++i) {
        const iovec& e = out[i + 1];
        const auto [off, len] = c.entries[i];
        EXPECT_EQ(e.iov_len, static_cast<size_t>(len)) << i;
        if (off >= 0) {
          EXPECT_EQ(e.iov_base, mem + off) << i;
        } else {
          const char* p = static_cast<const char*>(e.iov_base);
          EXPECT_TRUE(p + len <= mem || p >= mem + sizeof(mem)) << "a copy in new memory";
          EXPECT_EQ(s.backing_block_num(), 1u) << "the caller's slice holds the copy";
          EXPECT_EQ(s.backing_block(0).data(), p);
        }
        sent.append(static_cast<const char*>(e.iov_base), e.iov_len);
      }
      EXPECT_EQ(sent, before);
      EXPECT_EQ(Bytes(s), before);
    }).join();
  }
  int lines = 0;
  for (const auto& r : capture.Records()) {
    if (r.message.find("io_size: 200, sge_num > io_max_sge (20 > 15)") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);

  auto copy_lines = [&] {
    int n = 0;
    for (const auto& r : capture.Records()) n += r.message.find("sge_num > io_max_sge") != std::string::npos ? 1 : 0;
    return n;
  };
  // The statement's limit is the process's: the two copying threads log
  // one line between them.
  EXPECT_EQ(copy_lines(), 1);
  // Within 10 s of the first, another thread's copies log nothing.
  std::thread([&] {
    SetLimit(15);
    for (int i = 0; i < 2; ++i) {
      common::IOSlice s = slice_of(twenty);
      std::vector<iovec> out;
      IOSliceToIoVec(&s, &out);
      EXPECT_EQ(out.size(), 1u);
    }
  }).join();
  EXPECT_EQ(copy_lines(), 1);
}

// Data one message cannot carry is refused, and a copy that gets no buffer
// fails its message: in both the slice and the entries stay as they were
// and the process goes on. The limit is the pool's largest buffer (64 KiB
// chunks here).
TEST_F(NetIoVecConv, DataBeyondOneBufferOrWithoutOneFailsItsMessage) {
  char header[44] = {};
  const iovec head{header, sizeof(header)};
  const struct {
    const char* name;
    int64_t over_limit;  // the data's size against the limit
    bool pool_full;
    int want;
  } cases[] = {
      {"the largest buffer's worth", 0, false, 0},
      {"one byte more", 1, false, -error::kErrorNetworkMessageTooLarge},
      {"no buffer left for the copy", -4096, true, -error::kErrorNoMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&] {
      SetLimit(15, 4096);
      SmallBufPool pool(64 << 10, 4);
      const uint32_t limit = MaxMessageData();
      EXPECT_EQ(limit, qx_buf_max_len());
      EXPECT_GT(limit, 60000u);
      // Twenty pieces of caller memory with gaps between them: more than
      // the transport takes, so a copy is due.
      const auto size = static_cast<size_t>(limit + c.over_limit);
      const size_t step = size / 20 + 1;
      std::string storage(size + 20 * 64, '\0');
      for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<char>(i * 13);
      common::IOSlice s;
      std::string mem;
      for (size_t at = 0, i = 0; at < size; at += step, ++i) {
        const size_t n = std::min(step, size - at);
        s.append_user_data(storage.data() + at + i * 64, n, nullptr);
        mem.append(storage, at + i * 64, n);
      }
      const uint32_t pieces = s.backing_block_num();
      ASSERT_EQ(pieces, 20u);
      if (c.pool_full) pool.HoldAll();
      std::vector<iovec> out{head};
      EXPECT_EQ(IOSliceToIoVec(&s, &out), c.want);
      if (c.want != 0) {
        EXPECT_EQ(out.size(), 1u) << "nothing appended";
        EXPECT_EQ(s.backing_block_num(), pieces) << "the slice as it was";
        EXPECT_EQ(Bytes(s), mem);
        return;
      }
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[1].iov_len, size);
      EXPECT_EQ(std::string(static_cast<const char*>(out[1].iov_base), size), mem);
      EXPECT_TRUE(pool.Holds(out[1].iov_base)) << "the copy is one buffer of the pool";
    }).join();
  }
}

}  // namespace
}  // namespace zelbo::tolm::network
