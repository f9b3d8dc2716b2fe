// Shard reads and appends over the data path (sends recorded by the fake
// network library, replies handed to the dispatcher as the library would)
// and the core's chunk operations on the recording pools.
#include "store/client/chunkclient/cc_io_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "chunk_server.pb.h"
#include "common/error.h"
#include "common/log_limit.h"
#include "common/rpc/controller.h"
#include "common/testing/log_capture.h"
#include "common/testing/no_block_memory.h"
#include "network/messages/message.h"
#include "network/protocol/controller.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "store/client/chunkclient/testing/fake_pool.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

namespace zelbo::tolm::store::cc {
namespace data_path_test {

using test::FakeNetwork;
using test::FakePools;
using test::LinesWith;
using test::PoolCall;
using test::SentMessage;
using test::TestOptions;
using zelbo::tolm::test::ScopedCapture;
namespace answers = zelbo::tolm::store::testing;

// Handed to the core when it is built and expected again at offset 16 of each request header
// checked here. It is the sender's own sub-queue, not the chunk server's, which comes from the
// disk's address in the map.
constexpr uint32_t kSubQueue = 7;

// The core reads this as its clock through CoreEnv::now_ns, so time stands still until a test adds
// to it. That makes latencies exact numbers, for instance 5000 after g_now += 5000, and lets a
// reply arrive in the same nanosecond as its send.
std::atomic<uint64_t> g_now{1000000000};
uint64_t TestNow() { return g_now.load(); }

// Chunks of pool 1 by group: 0 active, 1 uncertain, 2 in reconstruction.
constexpr uint64_t kActive = answers::ChunkId(1, 4);
constexpr uint64_t kUncertain = answers::ChunkId(1, 5);
constexpr uint64_t kRebuilding = answers::ChunkId(1, 6);
// SetUp feeds the core a map answer for pool 1 only, so operations on this chunk meet a pool that
// has no map yet.
constexpr uint64_t kClosedPool = answers::ChunkId(2, 4);

// The little-endian value of `width` bytes at `off`.
uint64_t Le(const std::string& bytes, size_t off, size_t width) {
  // Byte i is shifted up by 8 * i bits: 9E B5 at offset 0 gives 0xB59E. The width may be at most
  // 8, since a larger shift of a 64-bit value is undefined. Reading past the end throws from at()
  // instead of yielding a stray value.
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{static_cast<uint8_t>(bytes.at(off + i))} << (8 * i);
  return v;
}

// Bytes that differ from position to position.
std::string Pattern(size_t n, uint8_t seed) {
  // The step of 7 is odd, so 256 neighbouring positions hold 256 different bytes and then the
  // pattern repeats. A copy shifted by a few bytes therefore compares unequal, and different seeds
  // keep data and metas apart.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

// An 80-byte reply body as a chunk server writes it, field by field.
std::string ReplyBytes(int32_t r, uint32_t data_length, uint32_t meta_length, uint64_t cdmap_ver = 0,
                       uint32_t ex_length = 0) {
  // Bytes that no put below touches stay zero, for instance 68 to 71 between the map version and
  // the field at 72. The last field starts at 76 and takes 4 bytes, which fills the 80 bytes the
  // dispatcher demands.
  std::string b(80, '\0');
  auto put = [&](size_t off, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(0, 0xB59E, 2);
  // Offset 13 holds the message type: 6 in a reply, where ExpectFields wants 5 in a request.
  put(10, 1, 2);
  put(13, 6, 1);
  // The sign survives as two's complement in 4 bytes: -12107 becomes 0xFFFFD0B5 and is stored as
  // B5 D0 FF FF. This lets the tests send a status with either sign.
  put(48, static_cast<uint32_t>(r), 4);
  put(52, data_length, 4);
  put(56, meta_length, 4);
  put(60, cdmap_ver, 8);
  put(72, 0xFFFFFFFF, 4);
  put(76, ex_length, 4);
  return b;
}

// Runs a real core between a fake network and recording pools, with the test thread as the core's
// owner. A test sends through cs(), picks up the recorded message with TakeSent, hands a reply to
// the dispatcher with Deliver and then looks at what reached the pool through CallsOf. No reply
// comes by itself.
class DataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both fakes are shared by the whole process, so sends and calls of an earlier test would
    // otherwise be counted here. TakeSent relies on it: seen_ starts at 0 and is compared with the
    // total number of recorded sends.
    FakeNetwork::Get().Reset();
    FakePools::Get().Reset();
    g_now = 1000000000;
    options_ = TestOptions(dead_.addresses());
    CoreEnv env;
    env.now_ns = TestNow;
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, kSubQueue, false, env);
    ASSERT_EQ(core_->Init(&options_), 0);
    answers::Answer a = answers::PoolAnswer(1, 5, 4, 4);
    answers::AddPg(a, 0, {11, 12, 13});
    answers::AddPg(a, 1, {11, 12, 13}, ::store::PG_STATUS_UNCERTAIN);
    answers::AddPg(a, 2, {11, 12, 13}, ::store::PG_STATUS_RECONSTRUCTION);
    answers::AddPg(a, 3, {11, 12, 13});
    // The part after the @ is the chunk server's sub-queue, decimal or hexadecimal. Messages to
    // disk 11 are expected with remote sub-queue 3, those to disk 12 with 0x1f, and those to disk
    // 13, which names none, with 0.
    answers::AddVdisk(a, 11, "127.0.0.1:7011@3");
    answers::AddVdisk(a, 12, "127.0.0.1:7012@0x1f");
    answers::AddVdisk(a, 13, "127.0.0.1:7013");
    ASSERT_TRUE(core_->NotifyCDMapChanged(&a));
    pool_ = core_->GetPool(1);
    // Append replies are handled by the chunk and not by the pool, so the fake pools need an
    // object to return for kActive. They keep a plain pointer; the fixture owns the chunk.
    FakePools::Get().chunks[kActive] = &chunk_;
  }
  void TearDown() override {
    // Contexts that got no reply still belong to the test and are freed while the core exists.
    // Only then is the core closed, because its close keeps polling as long as data-path requests
    // are in flight.
    for (void* ctx : pending_) delete static_cast<RdmaIORequestContext*>(ctx);
    core_.reset();
  }

  ChunkServerClient* cs() { return core_->cs_client(); }
  // The one message sent since the last call; its context is the test's
  // to free unless a reply is delivered for it.
  SentMessage TakeSent() {
    // Sends() returns the whole history since the reset, so one new message means exactly seen_ +
    // 1 entries. A test must take each successful send before it makes the next one, or the count
    // is off.
    std::vector<SentMessage> sent = FakeNetwork::Get().Sends();
    EXPECT_EQ(sent.size(), seen_ + 1);
    // An ASSERT cannot be used in a function that returns a value, so a wrong count is reported by
    // the EXPECT above and an empty message goes back. seen_ and pending_ stay as they were.
    if (sent.size() != seen_ + 1) return SentMessage();
    seen_ = sent.size();
    pending_.push_back(sent.back().ctx);
    return sent.back();
  }
  // Delivers a reply as the library does, on this thread.
  void Deliver(void* ctx, const std::string& body, const std::string& attachment = std::string(), int error = 0) {
    network::Controller cntl;
    cntl.SetErrorCode(error);
    if (!attachment.empty()) cntl.ResponseAttachment().append(attachment);
    // iovec has no const form of its base pointer, hence the cast.
    iovec iov{const_cast<char*>(body.data()), body.size()};
    // The dispatcher deletes the context, so the test has to give up its claim first. If the
    // pointer stayed in pending_, TearDown would delete it a second time.
    std::erase(pending_, ctx);
    // With an error the reply pointer is null, as the library reports a request that got no
    // answer, and the body argument is ignored.
    CCIODispatcher().MsgDispatch(&cntl, error != 0 ? nullptr : &iov, ctx);
  }
  std::vector<PoolCall> CallsOf(const std::string& op) {
    std::vector<PoolCall> out;
    for (const PoolCall& c : FakePools::Get().Calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  // Takes the base type, so it also fills the erasure-coded requests; their req_type and extent
  // fields are left for the test to set. The operation is a read until a test overwrites op_ for
  // an append.
  static void FillRead(SingleChunkIORequest* r, uint32_t data_length, uint32_t meta_length) {
    r->op_ = OP_READ;
    r->chunk_id = kActive;
    r->disk.disk_id = 11;
    // Eight different bytes, so a swapped byte order or a field cut to 4 bytes shows up in the
    // header check.
    r->disk.shard_gen = 0x0102030405060708ull;
    r->offset = 4096;
    r->data_length = data_length;
    r->meta_length = meta_length;
    r->chunk_size = 1u << 26;
    r->shard_idx = 2;
    // This bit lies above the low 32, so a flag sent in only 4 bytes would arrive as 0.
    r->io_flag = 0x1000000000ull;
    r->priority = 3;
  }

  test::DeadAddresses dead_{1};
  ChunkClientOptions options_;
  // TearDown resets this by hand. Left to the destructor, it would go after chunk_, which is
  // declared later and so destroyed earlier, while the pools still point at that chunk.
  std::unique_ptr<ChunkClientImpl> core_;
  Pool* pool_ = nullptr;
  test::RecordingChunk chunk_;
  // Number of recorded sends that TakeSent has already accounted for.
  size_t seen_ = 0;
  // Contexts of sent messages that the test still has to free; Deliver takes a context out when it
  // hands it over.
  std::vector<void*> pending_;
};

// --- The request on the wire. ---

struct Field {
  size_t off;
  size_t width;
  uint64_t value;
};

void ExpectFields(const std::string& head, const std::vector<Field>& fields, const char* what) {
  // The size is checked first, since the reads below would throw on a shorter header. 124 is where
  // the last field ends: offset 116 plus 8 bytes. A failed ASSERT leaves only this function, and
  // the calling test goes on.
  ASSERT_EQ(head.size(), 124u) << what;
  EXPECT_EQ(Le(head, 0, 2), 0xB59Eu) << what;
  EXPECT_EQ(Le(head, 10, 2), 2u) << what;
  EXPECT_EQ(Le(head, 13, 1), 5u) << what;
  EXPECT_EQ(Le(head, 16, 1), kSubQueue) << what;
  EXPECT_EQ(Le(head, 72, 8), 0u) << what << " reserved";
  // Only the listed fields are compared, so a caller may pass just those that matter to it, as the
  // erasure-coded append does.
  for (const Field& f : fields) EXPECT_EQ(Le(head, f.off, f.width), f.value) << what << " at offset " << f.off;
}

TEST_F(DataPathTest, ReadsCarryEveryFieldAtItsOffsetForEachKind) {
  SingleChunkIORequest rep;
  FillRead(&rep, 8192, 128);
  ECSingleChunkIORequest stripe;
  FillRead(&stripe, 4096, 64);
  stripe.req_type = 2;
  stripe.decode_in_ec = true;
  stripe.extent_chunk_offset = 77;  // not sent for kind 2
  stripe.extent_length = 88;
  ECSingleChunkIORequest extent;
  FillRead(&extent, 4096, 64);
  extent.req_type = 3;
  extent.extent_chunk_offset = 12288;
  extent.extent_length = 8192;
  struct Case {
    const char* name;
    SingleChunkIORequest* req;
    // These go to offsets 80, 100, 104, 108 and 112 in this order. The row for kind 2 expects 0 at
    // offset 100 while 77 and 88 still stand at 104 and 108; kind 3 has 1 at offset 100 next to
    // its own offset and length.
    uint64_t has_lc, has_tx, tx_off, tx_len, decode;
    bool is_ec;
  } cases[] = {
      {"kind 1", &rep, 0, 0, 0, 0, 0, false},
      {"kind 2", &stripe, 1, 0, 77, 88, 1, true},
      {"kind 3", &extent, 1, 1, 12288, 8192, 0, true},
  };
  int user = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(cs()->AioReadChunk(
                  c.req, [](int32_t, SingleChunkIORequest*, void*) {}, &user),
              0)
        << c.name;
    const SentMessage m = TakeSent();
    ExpectFields(m.header,
                 {{14, 1, 3},
                  {44, 4, 2},
                  {48, 8, kActive},
                  {56, 4, 11},
                  {60, 4, 4096},
                  {64, 4, c.req->data_length},
                  {68, 4, c.req->meta_length},
                  {80, 4, c.has_lc},
                  {84, 4, 1u << 26},
                  {88, 4, 2},
                  {92, 8, 0x0102030405060708ull},
                  {100, 4, c.has_tx},
                  {104, 4, c.tx_off},
                  {108, 4, c.tx_len},
                  {112, 4, c.decode},
                  {116, 8, 0x1000000000ull}},
                 c.name);
    EXPECT_TRUE(m.data.empty()) << c.name;
    EXPECT_EQ(m.remote_sub_queue, 3) << c.name;
    auto* ctx = static_cast<AioReadIORequestContext*>(m.ctx);
    EXPECT_EQ(ctx->type_, 2) << c.name;
    EXPECT_EQ(ctx->is_ec_, c.is_ec) << c.name;
    EXPECT_EQ(ctx->user_data_, &user) << c.name;
    EXPECT_EQ(ctx->request_, c.req) << c.name;
    EXPECT_TRUE(ctx->address_.empty()) << c.name;
    // A successful send stamps the request with the core's clock, and the latency is later counted
    // from there. The tests of failed sends expect the stamp to stay 0.
    EXPECT_EQ(c.req->send_time, TestNow()) << c.name;
  }
}

TEST_F(DataPathTest, AppendsCarryDataThenMetasAndTheTargetsDiskAndVersion) {
  const std::string data = Pattern(8192, 1);
  const std::string meta = Pattern(128, 2);
  common::IOSlice data_slice;
  data_slice.append(data);
  common::IOSlice meta_slice;
  meta_slice.append(meta);
  ReplicaChunkIORequest replica;
  replica.chunk_id = kActive;
  replica.offset = 65536;
  replica.data_length = 8192;
  replica.meta_length = 128;
  replica.chunk_size = 1u << 26;
  replica.io_flag = 4;
  replica.priority = 6;
  // A replica append takes its disk, version and address from this separate target, so one request
  // object can be sent to several replicas. The values 12 and 0xAABBCCDD11 appear nowhere in the
  // request itself.
  LocalDiskAddress target;
  target.disk_id = 12;
  target.shard_gen = 0xAABBCCDD11ull;
  target.addr = "127.0.0.1:7012";
  ASSERT_EQ(cs()->SendReplicaAppendChunkRequest(&replica, data_slice, meta_slice, target), 0);
  SentMessage m = TakeSent();
  // The header keeps one layout for both operations: offset 44 is 1 here and 2 for a read. Offset
  // 88 carries the shard index, and a replica append, which has no shard, is expected to send
  // 0xFFFFFFFF there.
  ExpectFields(m.header,
               {{14, 1, 6},
                {44, 4, 1},
                {48, 8, kActive},
                {56, 4, 12},
                {60, 4, 65536},
                {64, 4, 8192},
                {68, 4, 128},
                {80, 4, 1},
                {84, 4, 1u << 26},
                {88, 4, 0xFFFFFFFFu},
                {92, 8, 0xAABBCCDD11ull},
                {100, 4, 0},
                {104, 4, 0},
                {108, 4, 0},
                {112, 4, 0},
                {116, 8, 4}},
               "replica append");
  // 8192 bytes of data and 128 of metas make one run of 8320. The message has no separator, so the
  // receiver can split it only by the two lengths at offsets 64 and 68.
  EXPECT_EQ(m.data.size(), 8320u);
  EXPECT_EQ(m.data, data + meta);
  EXPECT_EQ(m.remote_sub_queue, 0x1f);
  EXPECT_EQ(m.priority, 1);  // priority 6 takes the high-priority channel
  auto* ctx = static_cast<AioAppendIORequestContext*>(m.ctx);
  EXPECT_EQ(ctx->type_, 1);
  EXPECT_FALSE(ctx->is_ec_);
  EXPECT_EQ(ctx->address_, "127.0.0.1:7012");
  EXPECT_EQ(ctx->disk_id_, 12u);
  EXPECT_EQ(ctx->user_data_, nullptr);

  ECSingleChunkIORequest shard;
  FillRead(&shard, 4096, 64);
  // FillRead has marked the request as a read, so the operation is replaced before it goes out as
  // an append.
  shard.op_ = OP_APPEND;
  shard.req_type = 3;
  shard.decode_in_ec = true;  // a read's flag: never sent with an append
  shard.extent_chunk_offset = 8192;
  shard.extent_length = 4096;
  shard.disk.disk_id = 13;
  shard.disk.addr = "127.0.0.1:7013";
  shard.data.append(Pattern(4096, 3));
  shard.meta.append(Pattern(64, 4));
  int append_ctx = 0;
  ASSERT_EQ(cs()->SendECAppendChunkRequest(&shard, &append_ctx), 0);
  m = TakeSent();
  ExpectFields(m.header,
               {{44, 4, 1},
                {56, 4, 13},
                {64, 4, 4096},
                {68, 4, 64},
                {80, 4, 1},
                {88, 4, 2},
                {92, 8, 0x0102030405060708ull},
                {100, 4, 1},
                {104, 4, 8192},
                {108, 4, 4096},
                {112, 4, 0}},
               "ec append");
  EXPECT_EQ(m.data, Pattern(4096, 3) + Pattern(64, 4));
  // Disk 13 has no sub-queue in its map address, which gives 0.
  EXPECT_EQ(m.remote_sub_queue, 0);
  auto* ec = static_cast<AioAppendECIORequestContext*>(m.ctx);
  EXPECT_TRUE(ec->is_ec_);
  // The caller's pointer travels in data_ of this context and comes back with the reply as the
  // handler's argument. The replica append above has no such pointer and leaves user_data_ null.
  EXPECT_EQ(ec->data_, &append_ctx);
  EXPECT_EQ(ec->disk_id_, 13u);
}

TEST_F(DataPathTest, ChannelPriorityFollowsTheMessagePriority) {
  struct Case {
    uint32_t priority;
    int channel;
  } cases[] = {{7, 1}, {5, 1}, {9, 1}, {4, 0}, {10, 0}, {0, 0}};
  // The cases sit on both edges of the range: 5 and 9 still take channel 1, while 4 and 10 fall
  // back to channel 0. The priority byte in the header keeps the request's own value, so 10 is
  // sent as 10 although it uses the normal channel.
  for (const Case& c : cases) {
    SingleChunkIORequest r;
    FillRead(&r, 4096, 64);
    r.priority = c.priority;
    ASSERT_EQ(cs()->AioReadChunkWithRDMA(
                  &r, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
              0);
    const SentMessage m = TakeSent();
    EXPECT_EQ(m.priority, c.channel) << c.priority;
    EXPECT_EQ(Le(m.header, 14, 1), c.priority);
  }
}

TEST_F(DataPathTest, AFailedSendLeavesNothingAndWarnsAtMostTenTimesPerMinute) {
  FakeNetwork::Get().send_result = error::kErrorNetworkMessageTimeout;
  // The limiters outlive a test, and lines logged earlier would use up part of the ten that are
  // counted below.
  common::ResetLogLimiters();
  ScopedCapture capture;
  // The callbacks capture copies of this pointer, so its use count tells how many callbacks are
  // still alive. A leaked context would keep its copy and hold the count above 1.
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 12; ++i) {
    SingleChunkIORequest r;
    FillRead(&r, 4096, 64);
    ASSERT_EQ(cs()->AioReadChunkWithRDMA(
                  &r, [token](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
              -error::kErrorChunkClientConnectFail);
    EXPECT_EQ(r.send_time, 0u);
  }
  // Every context with its copy of the callback is gone.
  EXPECT_EQ(token.use_count(), 1);
  // Twelve failures give ten lines; the last two are dropped by the limiter, though their callers
  // still get the error.
  EXPECT_EQ(LinesWith(capture, "rdma_client send failed").size(), 10u);
  seen_ = FakeNetwork::Get().Sends().size();

  ReplicaChunkIORequest replica;
  replica.chunk_id = kActive;
  LocalDiskAddress target;
  target.disk_id = 11;
  EXPECT_EQ(cs()->SendReplicaAppendChunkRequest(&replica, common::IOSlice(), common::IOSlice(), target),
            -error::kErrorChunkClientConnectFail);
  EXPECT_EQ(replica.send_time, 0u);
  EXPECT_EQ(LinesWith(capture, " Send Write Request Failed").size(), 1u);
}

// Under a load that holds every shared buffer the metas' copy finds no
// block: each append fails alone, nothing is sent, and the next one, with
// memory back, goes out whole.
TEST_F(DataPathTest, AnAppendWithoutBufferMemoryFailsAloneAndSendsNothing) {
  common::IOSlice data;
  data.append(Pattern(8192, 1));
  common::IOSlice meta;
  meta.append(Pattern(128, 2));
  ECSingleChunkIORequest shard;
  FillRead(&shard, 8192, 128);
  shard.op_ = OP_APPEND;
  shard.disk.disk_id = 13;
  shard.data = data;
  shard.meta = meta;
  ReplicaChunkIORequest replica;
  replica.chunk_id = kActive;
  LocalDiskAddress target;
  target.disk_id = 12;
  common::ResetLogLimiters();
  ScopedCapture capture;
  {
    // Data and metas were built before this point and keep their memory. Only the new block that
    // the send needs for its copy of the metas is refused, and only until this scope ends.
    common::test::NoBlockMemory none;
    EXPECT_EQ(cs()->SendECAppendChunkRequest(&shard, nullptr), -error::kErrorChunkClientConnectFail);
    EXPECT_EQ(cs()->SendReplicaAppendChunkRequest(&replica, data, meta, target), -error::kErrorChunkClientConnectFail);
  }
  EXPECT_TRUE(FakeNetwork::Get().Sends().empty());
  EXPECT_EQ(shard.send_time, 0u);
  EXPECT_EQ(replica.send_time, 0u);
  // The size in the line is 8192 + 128, and both appends log it. It is counted from the slices
  // passed in, as the replica request has no lengths set.
  EXPECT_EQ(LinesWith(capture, " no buffer for a write's 8320 bytes").size(), 2u);

  // The same request is sent again without refilling it, so the failed attempt must have left its
  // data and metas untouched.
  ASSERT_EQ(cs()->SendECAppendChunkRequest(&shard, nullptr), 0);
  EXPECT_EQ(TakeSent().data, Pattern(8192, 1) + Pattern(128, 2));
}

TEST_F(DataPathTest, ADiskWithoutAChannelSendsNothing) {
  ScopedCapture capture;
  SingleChunkIORequest r;
  FillRead(&r, 4096, 64);
  // The map from SetUp knows disks 11, 12 and 13 only. The send fails at the lookup, before the
  // network library is called.
  r.disk.disk_id = 99;
  EXPECT_EQ(cs()->AioReadChunkWithRDMA(
                &r, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
            -error::kErrorChunkClientConnectFail);
  r.op_ = OP_APPEND;
  EXPECT_EQ(cs()->SendECAppendChunkRequest(&r, nullptr), -error::kErrorChunkClientConnectFail);
  EXPECT_EQ(r.send_time, 0u);
  EXPECT_TRUE(FakeNetwork::Get().Sends().empty());
  EXPECT_EQ(LinesWith(capture, " disk_id=99 not found in cdmap").size(), 1u);
}

// --- Replies. ---

struct Expect {
  int32_t ret;
  std::string data;
  std::string meta;
};

TEST_F(DataPathTest, ReadRepliesReachThePoolOnceWithTheirResultAndBytes) {
  const std::string att = Pattern(8192 + 128, 9);
  // A positive status is turned negative, 5 into -5, and a negative one is kept. A successful
  // reply must account for the attachment exactly: of 8320 bytes, 8192 + 129 claims one too many
  // and 8192 + 64 leaves 64 over, and both end as a failed connection. A reply with fewer bytes
  // than were asked for is fine when its lengths match, as in the case with 64 bytes of metas and
  // no data.
  struct Case {
    const char* name;
    uint32_t ask_meta;
    uint64_t io_flag;
    std::string body;
    std::string attachment;
    int error;
    Expect want;
    bool latency;
  } cases[] = {
      {"positive status", 128, 0, ReplyBytes(5, 0, 0), "", 0, {-5, "", ""}, false},
      {"negative status", 128, 0, ReplyBytes(-12107, 0, 0), "", 0, {-12107, "", ""}, false},
      {"error status with bytes", 128, 0, ReplyBytes(12102, 8192, 128), att, 0, {-12102, "", ""}, false},
      {"timeout",
       128,
       0,
       "",
       "",
       -error::kErrorNetworkMessageTimeout,
       {-error::kErrorChunkClientConnectFail, "", ""},
       false},
      {"data and metas", 128, 0, ReplyBytes(0, 8192, 128, 9), att, 0, {0, att.substr(0, 8192), att.substr(8192)}, true},
      {"meta only", 128, kIoFlagMetaOnly, ReplyBytes(0, 8192, 128, 9), att, 0, {0, "", att.substr(8192)}, true},
      {"metas alone", 64, 0, ReplyBytes(0, 0, 64), att.substr(0, 64), 0, {0, "", att.substr(0, 64)}, true},
      {"short body",
       128,
       0,
       ReplyBytes(0, 8192, 128).substr(0, 79),
       att,
       0,
       {-error::kErrorChunkClientConnectFail, "", ""},
       false},
      {"lengths beyond the bytes",
       128,
       0,
       ReplyBytes(0, 8192, 129),
       att,
       0,
       {-error::kErrorChunkClientConnectFail, "", ""},
       false},
      {"lengths short of the bytes",
       128,
       0,
       ReplyBytes(0, 8192, 64),
       att,
       0,
       {-error::kErrorChunkClientConnectFail, "", ""},
       false},
  };
  for (const Case& c : cases) {
    ScopedCapture capture;
    SingleChunkIORequest r;
    FillRead(&r, 8192, c.ask_meta);
    r.io_flag = c.io_flag;
    // A marker value: only a successful read may replace it. The failed cases expect 42
    // afterwards, so time-outs and errors do not enter the latency.
    r.latency = 42;
    auto token = std::make_shared<int>(0);
    int user = 0;
    ASSERT_EQ(cs()->AioReadChunk(
                  &r, [token](int32_t, SingleChunkIORequest*, void*) {}, &user),
              0)
        << c.name;
    void* ctx = TakeSent().ctx;
    // Time passes only here, between send and reply, so a recorded latency is exactly 5000.
    g_now += 5000;
    Deliver(ctx, c.body, c.attachment, c.error);
    const std::vector<PoolCall> calls = CallsOf("HandleReadChunkResponse");
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].ret, c.want.ret) << c.name;
    EXPECT_EQ(calls[0].req, &r) << c.name;
    EXPECT_EQ(calls[0].arg, &user) << c.name;
    EXPECT_TRUE(r.replied) << c.name;
    EXPECT_EQ(r.ret, c.want.ret) << c.name;
    EXPECT_EQ(r.data.to_string(), c.want.data) << c.name;
    EXPECT_EQ(r.meta.to_string(), c.want.meta) << c.name;
    EXPECT_EQ(r.latency, c.latency ? 5000u : 42u) << c.name;
    EXPECT_EQ(token.use_count(), 1) << c.name << ": the context is freed";
    if (c.error != 0) {
      const auto lines = LinesWith(capture, " receive reply message failed, error: ");
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_TRUE(lines[0].ends_with("message timeout")) << lines[0];
    }
    // The reset drops the recorded calls, so the next case can again expect exactly one. The chunk
    // is registered anew, as in SetUp.
    FakePools::Get().Reset();
    FakePools::Get().chunks[kActive] = &chunk_;
  }
}

// A store that stopped answering times out every read: the first failed
// replies are logged whole, then the line stays bounded in time.
TEST_F(DataPathTest, RepliesFailedByADownStoreLogBoundedLines) {
  ScopedCapture capture;
  constexpr int kReads = 40;
  for (int i = 0; i < kReads; ++i) {
    SingleChunkIORequest r;
    FillRead(&r, 8192, 128);
    ASSERT_EQ(cs()->AioReadChunk(
                  &r, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
              0);
    Deliver(TakeSent().ctx, "", "", -error::kErrorNetworkMessageTimeout);
  }
  // The limit holds for the log alone: the pool must hear of all 40 failures, or their reads would
  // never complete.
  EXPECT_EQ(CallsOf("HandleReadChunkResponse").size(), size_t{kReads});
  const auto lines = LinesWith(capture, " receive reply message failed, error: ");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with("message timeout")) << lines[0];
  EXPECT_LE(lines.size(), 3u) << "logged for each of the " << kReads << " reads";
}

// A reply's attachment lies in the transport's receive buffers, a few
// hundred per worker, while a read of many shards (a region read of 1 MiB
// over scattered blocks) holds the bytes of each reply until the last one
// came: bytes that stayed in the receive buffers would leave none for the
// replies still on their way. Each buffer goes back once its reply was
// handled; the requests keep copies of their bytes.
TEST_F(DataPathTest, ReadRepliesGiveTheirReceiveBuffersBackWhileTheReadsHoldTheirBytes) {
  struct ReceiveBuffer {
    std::string bytes;
    // Points at the test's counter, because the buffer deletes itself and could not be asked
    // afterwards.
    int* released;
  };
  int released = 0;
  constexpr int kReads = 6;
  std::vector<std::unique_ptr<ECSingleChunkIORequest>> reads;
  std::vector<std::string> sent_bytes;
  for (int i = 0; i < kReads; ++i) {
    auto r = std::make_unique<ECSingleChunkIORequest>();
    // Replica reads, stripe shard reads; every third one meta only.
    const bool meta_only = i % 3 == 2;
    FillRead(r.get(), 8192, 128);
    // Even rounds are kind 1 and odd ones kind 2, while rounds 2 and 5 read metas only. So both
    // kinds are seen with and without data.
    r->req_type = i % 2 == 0 ? 1 : 2;
    if (meta_only) r->io_flag = kIoFlagMetaOnly;
    ASSERT_EQ(cs()->AioReadChunk(
                  r.get(), [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
              0);
    void* ctx = TakeSent().ctx;
    auto* buffer = new ReceiveBuffer{Pattern(8192 + 128, static_cast<uint8_t>(i)), &released};
    // A separate copy to compare with, since the buffer is gone once its reply was handled.
    sent_bytes.push_back(buffer->bytes);
    {
      network::Controller cntl;
      // The attachment refers to the buffer's own memory instead of copying it, and the deleter
      // runs when the last reference is dropped. If a request kept a slice of the attachment, the
      // deleter would not have run by the check below.
      cntl.ResponseAttachment().append_user_data(
          buffer->bytes.data(), buffer->bytes.size(),
          [](void* p) {
            auto* b = static_cast<ReceiveBuffer*>(p);
            ++*b->released;
            delete b;
          },
          buffer);
      const std::string body = ReplyBytes(0, 8192, 128);
      iovec iov{const_cast<char*>(body.data()), body.size()};
      std::erase(pending_, ctx);
      CCIODispatcher().MsgDispatch(&cntl, &iov, ctx);
    }
    // The controller went out of scope just before, and with it the transport's own reference. A
    // count that lags behind i + 1 therefore means that a request still refers to the buffer.
    EXPECT_EQ(released, i + 1) << "read " << i << " still holds its receive buffer";
    reads.push_back(std::move(r));
  }
  // The buffers are deleted by now, so the bytes compared here have to be the requests' own.
  for (int i = 0; i < kReads; ++i) {
    const bool meta_only = i % 3 == 2;
    EXPECT_EQ(reads[i]->data.to_string(), meta_only ? std::string() : sent_bytes[i].substr(0, 8192)) << i;
    EXPECT_EQ(reads[i]->meta.to_string(), sent_bytes[i].substr(8192)) << i;
  }
  EXPECT_EQ(CallsOf("HandleReadChunkResponse").size(), static_cast<size_t>(kReads));
}

TEST_F(DataPathTest, ErasureCodedReadsTakeTheReplysLengthsVersionAndExtent) {
  for (uint8_t kind : {2, 3}) {
    ECSingleChunkIORequest r;
    FillRead(&r, 4096, 64);
    r.req_type = kind;
    // A marker that shows who writes the field: a kind 3 read takes 12288 from the reply, while a
    // kind 2 read keeps the 7.
    r.extent_length = 7;
    ASSERT_EQ(cs()->AioReadChunk(
                  &r, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
              0);
    void* ctx = TakeSent().ctx;
    // The reply carries twice what was asked for, 8192 and 128 instead of 4096 and 64. It is
    // accepted because its lengths add up to the attachment, and the request then takes over the
    // reply's lengths.
    Deliver(ctx, ReplyBytes(0, 8192, 128, 33, 12288), Pattern(8192 + 128, 1));
    EXPECT_EQ(r.data_length, 8192u);
    EXPECT_EQ(r.meta_length, 128u);
    EXPECT_EQ(r.cdmap_ver, 33u);
    EXPECT_EQ(r.extent_length, kind == 3 ? 12288u : 7u) << int{kind};
  }
}

TEST_F(DataPathTest, AppendRepliesReachTheChunk) {
  ReplicaChunkIORequest replica;
  replica.chunk_id = kActive;
  replica.latency = 42;
  LocalDiskAddress target;
  target.disk_id = 11;
  ASSERT_EQ(cs()->SendReplicaAppendChunkRequest(&replica, common::IOSlice(), common::IOSlice(), target), 0);
  void* first = TakeSent().ctx;
  // One request object is in flight twice, as for two replicas. Each send has its own context, so
  // the replies can be told apart although both write their latency to the same request.
  ASSERT_EQ(cs()->SendReplicaAppendChunkRequest(&replica, common::IOSlice(), common::IOSlice(), target), 0);
  void* second = TakeSent().ctx;
  // In the same nanosecond: the latency stays.
  Deliver(first, ReplyBytes(0, 0, 0));
  EXPECT_EQ(replica.latency, 42u);
  g_now += 700;
  Deliver(second, ReplyBytes(12107, 0, 0));
  EXPECT_EQ(replica.latency, 700u);
  std::vector<PoolCall> calls = CallsOf("Chunk::HandleReplicaAppendReply");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ret, 0);
  EXPECT_EQ(calls[1].ret, -12107);
  EXPECT_EQ(calls[1].req, &replica);

  SingleChunkIORequest shard;
  FillRead(&shard, 0, 0);
  shard.op_ = OP_APPEND;
  int append_ctx = 0;
  ASSERT_EQ(cs()->SendECAppendChunkRequest(&shard, &append_ctx), 0);
  void* ec = TakeSent().ctx;
  g_now += 300;
  // A failed append does record its latency, 300 here, unlike a failed read, which leaves the
  // field alone. There is no reply body, so the map version stays 0.
  Deliver(ec, "", "", -error::kErrorNetworkMessageTimeout);
  calls = CallsOf("Chunk::HandleAppendChunkResponse");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ret, -error::kErrorChunkClientConnectFail);
  EXPECT_EQ(calls[0].arg, &append_ctx);
  EXPECT_TRUE(shard.replied);
  EXPECT_EQ(shard.cdmap_ver, 0u);
  EXPECT_EQ(shard.latency, 300u);
}

// Data-path requests cannot be cut short: the close waits, polling, until
// each has its reply (or the library's failure), handles it once, and only
// then frees the core. A failed send was never in flight.
TEST_F(DataPathTest, CloseWaitsForEveryDataPathRequestAndHandlesItsReplyOnce) {
  const std::string att = Pattern(8192 + 128, 4);
  SingleChunkIORequest read;
  FillRead(&read, 8192, 128);
  ASSERT_EQ(cs()->AioReadChunk(
                &read, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
            0);
  void* read_ctx = TakeSent().ctx;
  ReplicaChunkIORequest replica;
  replica.chunk_id = kActive;
  LocalDiskAddress target;
  target.disk_id = 11;
  ASSERT_EQ(cs()->SendReplicaAppendChunkRequest(&replica, common::IOSlice(), common::IOSlice(), target), 0);
  void* append_ctx = TakeSent().ctx;
  SingleChunkIORequest shard;
  FillRead(&shard, 0, 0);
  shard.op_ = OP_APPEND;
  int ec_arg = 0;
  ASSERT_EQ(cs()->SendECAppendChunkRequest(&shard, &ec_arg), 0);
  void* ec_ctx = TakeSent().ctx;
  // From here on the fake refuses to send. The refused read must not be counted, or the close
  // would wait for a reply that cannot come.
  FakeNetwork::Get().send_result = -1;
  SingleChunkIORequest unsent;
  FillRead(&unsent, 4096, 0);
  EXPECT_EQ(cs()->AioReadChunk(
                &unsent, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
            -error::kErrorChunkClientConnectFail);
  FakeNetwork::Get().send_result = 0;
  // The read, the replica append and the erasure-coded append.
  EXPECT_EQ(cs()->DataPathInFlight(), 3u);

  // The replies come in later polls of the close, the last one as the
  // library's time-out.
  int polls = 0;
  bool closed = false;
  // The hook runs inside the close's own polling, the only place where a reply can still arrive
  // once the test thread is blocked in the reset. The gaps between polls 3, 10 and 40 make sure
  // that the close does not give up after some idle rounds.
  FakeNetwork::Get().on_poll = [&] {
    ++polls;
    if (polls == 3) Deliver(read_ctx, ReplyBytes(0, 8192, 128), att);
    if (polls == 10) Deliver(append_ctx, ReplyBytes(12107, 0, 0));
    if (polls == 40) {
      EXPECT_FALSE(closed);
      Deliver(ec_ctx, "", "", -error::kErrorNetworkMessageTimeout);
    }
  };
  core_.reset();
  // Set only once the reset has returned, so the check at poll 40 proves that the core was still
  // being closed when the last reply came.
  closed = true;
  // The hook refers to locals of this test, while the fake network lives on. It has to go before
  // they do.
  FakeNetwork::Get().on_poll = nullptr;
  EXPECT_GE(polls, 40);
  const std::vector<PoolCall> reads = CallsOf("HandleReadChunkResponse");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].ret, 0);
  EXPECT_EQ(reads[0].req, &read);
  EXPECT_EQ(read.data.to_string(), att.substr(0, 8192));
  const std::vector<PoolCall> appends = CallsOf("Chunk::HandleReplicaAppendReply");
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0].ret, -12107);
  const std::vector<PoolCall> ec = CallsOf("Chunk::HandleAppendChunkResponse");
  ASSERT_EQ(ec.size(), 1u);
  EXPECT_EQ(ec[0].ret, -error::kErrorChunkClientConnectFail);
  EXPECT_EQ(ec[0].arg, &ec_arg);
}

TEST_F(DataPathTest, TheDispatcherTakesChunkIOMessagesOnly) {
  CCIODispatcher d;
  // 4 and 7 are the direct neighbours of the accepted types 5 and 6.
  for (int type : {0, 4, 7, 1, 2}) EXPECT_FALSE(d.MsgCanDispatch(type)) << type;
  EXPECT_TRUE(d.MsgCanDispatch(5));
  EXPECT_TRUE(d.MsgCanDispatch(6));
}

TEST_F(DataPathTest, RpcAppendAnswersCountTheirTimeInTheQueue) {
  ReplicaChunkIORequest replica;
  replica.chunk_id = kActive;
  // Handled in the nanosecond it arrived: no sample.
  core_->ReceiveAppendChunkResponse(0, &replica, nullptr, nullptr);
  // The receiver only queues the answer. ProcessCompletion hands it to the chunk on this thread
  // and returns how many it handled.
  EXPECT_EQ(core_->ProcessCompletion(10), 1);
  EXPECT_EQ(core_->GetWaitinCompleteQueueLat(), 0u);
  // 250 us in the queue; the answer's controller and response go with it.
  SingleChunkIORequest shard;
  shard.op_ = OP_APPEND;
  shard.chunk_id = kActive;
  int arg = 0;
  core_->ReceiveAppendECChunkResponse(-5, new common::rpc::Controller, &shard, new ::store::ChunkIOResponse, &arg);
  g_now += 250000;
  EXPECT_EQ(core_->ProcessCompletion(10), 1);
  // Exactly the wait of the second answer: the first one waited 0 ns and must not pull the figure
  // down.
  EXPECT_EQ(core_->GetWaitinCompleteQueueLat(), 250000u);
  const std::vector<PoolCall> calls = CallsOf("Chunk::HandleAppendChunkResponse");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ret, -5);
  EXPECT_EQ(calls[0].arg, &arg);
  EXPECT_EQ(CallsOf("Chunk::HandleReplicaAppendReply").size(), 1u);
}

TEST_F(DataPathTest, AnRpcAnswerInDataPathFormTakesTheDataPathRoute) {
  SingleChunkIORequest r;
  FillRead(&r, 4096, 64);
  ASSERT_EQ(cs()->AioReadChunk(
                &r, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
            0);
  void* ctx = TakeSent().ctx;
  // The core takes over the context together with the controller, the request and the response, so
  // the test must not free it as well.
  std::erase(pending_, ctx);
  auto* cntl = new common::rpc::Controller;
  const std::string att = Pattern(4096 + 64, 3);
  cntl->response_attachment().append(att);
  auto* rsp = new ::store::ChunkIOResponse;
  rsp->set_data_length(4096);
  rsp->set_meta_length(64);
  rsp->set_cdmap_ver(8);
  // The answer is queued like an RPC answer but completes through the context of a data-path read.
  // Its lengths, 4096 and 64, split the attachment just as those of an 80-byte body would.
  core_->ReceiveMockRmaChunkIOReply(cntl, new ::store::ChunkIORequest, rsp, ctx);
  EXPECT_EQ(core_->ProcessCompletion(10), 1);
  std::vector<PoolCall> calls = CallsOf("HandleReadChunkResponse");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ret, 0);
  EXPECT_EQ(r.data.to_string(), att.substr(0, 4096));
  EXPECT_EQ(r.meta.to_string(), att.substr(4096));

  // A failed call completes as one.
  SingleChunkIORequest failed;
  FillRead(&failed, 4096, 64);
  ASSERT_EQ(cs()->AioReadChunk(
                &failed, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
            0);
  ctx = TakeSent().ctx;
  std::erase(pending_, ctx);
  cntl = new common::rpc::Controller;
  // The failure of the call decides the result; the empty response passed along with it is not
  // taken for a success. No request is passed here.
  cntl->SetFailed("gone");
  core_->ReceiveMockRmaChunkIOReply(cntl, nullptr, new ::store::ChunkIOResponse, ctx);
  EXPECT_EQ(core_->ProcessCompletion(10), 1);
  calls = CallsOf("HandleReadChunkResponse");
  // The calls were not reset in between, so the first read's call is still the first entry.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ret, -error::kErrorChunkClientConnectFail);
  EXPECT_TRUE(failed.replied);
}

// --- The core's gates. ---

TEST_F(DataPathTest, EveryOperationOnAPoolWithoutAMapIsRefusedWithoutTheCallback) {
  ScopedCapture capture;
  const uint64_t id = kClosedPool;
  AioDeleteChunkContext del;
  del.chunk_id = id;
  AioSealChunkContext seal;
  seal.chunk_id = id;
  AioQueryChunkContext query;
  query.chunk_id = id;
  AioSetChunkAttrContext attr;
  attr.chunk_id = id;
  AioReadChunkContext read;
  read.chunk_id = id;
  AioAppendChunkContext append;
  append.chunk_id = id;
  AioSparseReadChunkContext sparse;
  sparse.chunk_id = id;
  AioAllocChunkContext alloc;
  alloc.pool_id = 2;
  ChunkInfo info;
  common::IOSlice data;
  common::IOSlice meta;
  uint32_t length = 0;
  // The elements of a braced list are evaluated from left to right, so the index printed for a
  // failed check is the position of the operation in this list.
  const int results[] = {
      core_->AioDeleteChunk(&del),
      core_->AioSealChunk(&seal),
      core_->AioQueryChunk(&query),
      core_->AioSetChunkAttr(&attr),
      core_->AioReadChunk(&read),
      core_->AioAppendChunk(&append),
      core_->AioSparseReadChunk(&sparse),
      core_->AioAllocChunk(&alloc),
      core_->DeleteChunk(id),
      core_->SealChunk(id, 0),
      core_->QueryChunk(id, &info),
      core_->ReadChunk(id, 0, 4096, false, &data, &meta),
      core_->AppendChunk(id, data, meta, &length),
      core_->SetChunkAttr(id, {}),
      core_->ClearAllocatedChunk(id),
      core_->GetStripeSizeByChunkId(id),
  };
  for (size_t i = 0; i < std::size(results); ++i)
    EXPECT_EQ(results[i], -error::kErrorChunkClientPoolNotOpened) << "operation " << i;
  // The refusal comes before the pool is asked, so the pools have recorded nothing.
  EXPECT_TRUE(FakePools::Get().Calls().empty());
  size_t with_blank = 0;
  size_t without = 0;
  for (const std::string& line : LinesWith(capture, "pool_id=2 Not Update CDMap Success yet")) {
    // Two spaces before pool_id mark one form of the line and a single space the other. Together
    // they must account for the 16 refused operations, 14 + 2.
    ++(line.find("]  pool_id=") != std::string::npos ? with_blank : without);
  }
  EXPECT_EQ(with_blank, 14u);
  EXPECT_EQ(without, 2u);  // ClearAllocatedChunk and GetStripeSizeByChunkId
  // The allocation alone needs no map.
  std::vector<uint64_t> ids;
  EXPECT_EQ(core_->AllocChunk(2, 1, &ids), 0);
  EXPECT_EQ(CallsOf("AllocChunk").size(), 1u);
}

TEST_F(DataPathTest, TheMapDecidesWhatMayBeDeletedReadAndWritten) {
  struct Case {
    uint64_t chunk_id;
    // The results expected for a delete, a read and an append. A chunk in reconstruction can still
    // be read but neither deleted nor appended to, while an uncertain one refuses all three. A
    // sparse read follows the same rule as a read.
    int del, read, append;
  } cases[] = {
      {kActive, 0, 0, 0},
      {kUncertain, -error::kErrorChunkClientNotEnoughShards, -error::kErrorCdmapCheck, -error::kErrorCdmapCheck},
      {kRebuilding, -error::kErrorChunkClientNotEnoughShards, 0, -error::kErrorCdmapCheck},
  };
  for (const Case& c : cases) {
    AioDeleteChunkContext del;
    del.chunk_id = c.chunk_id;
    AioReadChunkContext read;
    read.chunk_id = c.chunk_id;
    AioSparseReadChunkContext sparse;
    sparse.chunk_id = c.chunk_id;
    AioAppendChunkContext append;
    append.chunk_id = c.chunk_id;
    EXPECT_EQ(core_->AioDeleteChunk(&del), c.del) << c.chunk_id;
    EXPECT_EQ(core_->AioReadChunk(&read), c.read) << c.chunk_id;
    EXPECT_EQ(core_->AioSparseReadChunk(&sparse), c.read) << c.chunk_id;
    EXPECT_EQ(core_->AioAppendChunk(&append), c.append) << c.chunk_id;
    // The synchronous forms ask the pool whatever the map says.
    common::IOSlice data;
    common::IOSlice meta;
    uint32_t length = 0;
    EXPECT_EQ(core_->ReadChunk(c.chunk_id, 0, 4096, false, &data, &meta), 0);
    EXPECT_EQ(core_->AppendChunk(c.chunk_id, data, meta, &length), 0);
  }
  // Refused operations never reach the pool. Of three chunks, one delete and one append get
  // through, both for the active chunk, and two reads, for the active and the rebuilding one. The
  // synchronous reads and appends arrive for all three.
  EXPECT_EQ(CallsOf("AioDeleteChunk").size(), 1u);
  EXPECT_EQ(CallsOf("AioReadChunk").size(), 2u);
  EXPECT_EQ(CallsOf("AioAppendChunk").size(), 1u);
  EXPECT_EQ(CallsOf("ReadChunk").size(), 3u);
  EXPECT_EQ(CallsOf("AppendChunk").size(), 3u);
}

TEST_F(DataPathTest, ARefusedDeleteOrSealKeepsTheChunkCachedOnlyWhileAppendsAreInFlight) {
  for (int code : {-error::kErrorChunkClientInflightIo, -error::kErrorChunkClientConnectFail, 0}) {
    FakePools::Get().Reset();
    // The fake pools return this code for the delete and the seal alike, and the core must pass it
    // on unchanged.
    FakePools::Get().result = code;
    AioDeleteChunkContext del;
    del.chunk_id = kActive;
    AioSealChunkContext seal;
    seal.chunk_id = kActive;
    EXPECT_EQ(core_->AioDeleteChunk(&del), code);
    EXPECT_EQ(core_->AioSealChunk(&seal), code);
    const size_t cleared = CallsOf("ClearChunk").size();
    // With appends in flight the cached chunk has to stay, because their replies are still handled
    // by it. Any other refusal tested here clears it, once for the delete and once for the seal.
    // An accepted call clears nothing at this point.
    EXPECT_EQ(cleared, code == -error::kErrorChunkClientConnectFail ? 2u : 0u) << code;
  }
}

TEST_F(DataPathTest, WhatNoMessageOrPoolCanCarryIsRefused) {
  AioReadChunkContext read;
  read.chunk_id = kActive;
  // The message has one byte for the priority, at offset 14. 256 would be cut to 0 there, so the
  // core refuses it, while 255 still fits and is accepted at the end.
  read.priority = 256;
  AioAppendChunkContext append;
  append.chunk_id = kActive;
  append.priority = 256;
  AioSetChunkAttrContext attr;
  attr.chunk_id = kActive;
  attr.attrs["k"] = "v";
  AioAllocChunkContext alloc;
  alloc.pool_id = 256;
  std::vector<uint64_t> ids;
  const size_t pools = core_->pool_count();
  EXPECT_EQ(core_->AioReadChunk(&read), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(core_->AioAppendChunk(&append), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(core_->AioSetChunkAttr(&attr), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(core_->AioAllocChunk(&alloc), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(core_->AllocChunk(256, 1, &ids), -error::kErrorChunkClientWrongParameters);
  EXPECT_TRUE(FakePools::Get().Calls().empty());
  // The refused allocations must not leave a new pool behind for the id 256.
  EXPECT_EQ(core_->pool_count(), pools);
  read.priority = 255;
  EXPECT_EQ(core_->AioReadChunk(&read), 0);
}

TEST_F(DataPathTest, ReceiversOnOtherThreadsReachThePoolsOnTheOwnerThread) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  SingleChunkIORequest read;
  read.chunk_id = kActive;
  SingleChunkDeleteRequest del;
  del.chunk_id = kActive;
  SingleChunkSealRequest seal;
  seal.chunk_id = kActive;
  SingleChunkQueryRequest query;
  query.chunk_id = kActive;
  ReplicaChunkIORequest replica;
  replica.chunk_id = kActive;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        core_->ReceiveReadChunkResponse(0, &read, nullptr);
        core_->ReceiveDeleteChunkResponse(0, &del, nullptr);
        core_->ReceiveSealChunkResponse(0, &seal, nullptr);
        core_->ReceiveQueryChunkResponse(0, &query, nullptr);
        core_->ReceiveReplicaAppendReply(-error::kErrorChunkClientConnectFail, &replica);
        core_->ReceiveAppendChunkResponse(0, &replica, nullptr, nullptr);
      }
    });
  }
  // 8 threads with 50 rounds of 6 answers each make 2400 calls.
  const size_t want = size_t{kThreads} * kEach * 6;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Completions are handled while the threads are still adding more, which is the overlap under
  // test. The deadline turns a lost answer into a wrong count instead of an endless loop.
  while (FakePools::Get().Calls().size() < want && std::chrono::steady_clock::now() < deadline) {
    core_->ProcessCompletion(10);
  }
  for (auto& t : threads) t.join();
  // After the join nothing can be added any more, so a round that handles 0 answers means the
  // queue is empty.
  while (core_->ProcessCompletion(10) != 0) {
  }
  const std::vector<PoolCall> calls = FakePools::Get().Calls();
  ASSERT_EQ(calls.size(), want);
  // The receivers were called on eight other threads, but the pools and chunks may only be entered
  // by the thread that polls the core.
  for (const PoolCall& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.op;
  for (const char* op : {"HandleReadChunkResponse", "HandleDeleteChunkResponse", "HandleSealChunkResponse",
                         "HandleQueryChunkResponse"}) {
    EXPECT_EQ(CallsOf(op).size(), size_t{kThreads} * kEach) << op;
  }
  // Twice as many as the others, 800, because both the data-path failure and the RPC append answer
  // end in this handler.
  EXPECT_EQ(CallsOf("Chunk::HandleReplicaAppendReply").size(), size_t{kThreads} * kEach * 2);
}

}  // namespace data_path_test
}  // namespace zelbo::tolm::store::cc
