// The chunk server client's front and its control operations against the
// stand-in chunk store in this process, and against a scripted chunk
// server for what the stand-in never answers.
#include "store/client/common/chunkserverclient/chunk_server_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/testing/log_capture.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "store/client/common/chunk_client_options.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/chunkserverclient/testing/scripted_chunk_server.h"
#include "store/client/common/inflight_calls.h"
#include "tools/chunkstore_standin/store_client/testing/start_standin.h"

namespace zelbo::tolm::store::cc {
namespace {

using test::Delivered;
using test::LinesWith;
using test::ScriptedChunkServer;
using test::StartStandin;
using test::TestOptions;
using zelbo::tolm::test::ScopedCapture;

// The client hands back both its own codes and those of a server as negative numbers. The log
// texts below show three of them: -12117 for deleted, -12132 for a repeated seal, -12308 for a
// failed connection.
constexpr int kCsFail = -error::kErrorChunkClientConnectFail;
constexpr int kCsWrongParams = -error::kErrorChunkClientWrongParameters;
constexpr int kCsNotExist = -error::kErrorChunkNotExist;
constexpr int kCsDeleted = -error::kErrorChunkAlreadyDeleted;
constexpr int kCsSealed = -error::kErrorChunkSealRepeated;
// Put into an output before a call. When it is still there afterwards, the call wrote nothing to
// that output.
constexpr uint64_t kUntouched = 0xDEADBEEF;

// Monotonic time in nanoseconds, so a change of the wall clock does not disturb the waits and
// latencies. 2 s and 5 ns give 2000000005.
uint64_t RealClock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// (result, user pointer) of one callback.
using Answer = std::pair<int, void*>;

// Base of the tests with a live client. The client learns its chunk servers from maps that a test
// hands it through NotifyCDMapChanged, so the master address in the options is just there to let
// Init pass.
class CsClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = TestOptions({"127.0.0.1:1"});
    client_ = std::make_unique<ChunkServerClient>(0, RealClock);
    ASSERT_EQ(client_->Init(&options_), 0);
  }
  // googletest runs TearDown even after a failed assertion in SetUp, and impl() is null without a
  // successful Init, so both pointers are checked before the wait.
  void TearDown() override {
    // Every completion has run before the records of a case go.
    if (client_ && client_->impl()) {
      EXPECT_TRUE(client_->impl()->inflight_calls()->WaitIdle(10000, RealClock));
    }
  }

  // Builds a map that holds nothing but disks, each with its id and address, and gives it to the
  // client. That is enough for control operations, which look up the address by disk id.
  void Notify(const std::vector<std::pair<uint32_t, std::string>>& disks) {
    ::store::ChunkDistributionMapResponse rsp;
    auto* set = rsp.mutable_cdmap()->mutable_vdisks_set();
    for (const auto& [id, text] : disks) {
      auto* v = set->add_vdisks_set();
      v->set_vdisk_id(id);
      v->set_io_address(text);
    }
    client_->NotifyCDMapChanged(&rsp);
  }
  // Without an address the disk is known by its id alone, and the control operations take the
  // address from the map given last.
  static LocalDiskAddress Disk(uint32_t id, const std::string& addr = std::string()) {
    LocalDiskAddress a;
    a.disk_id = id;
    a.addr = addr;
    return a;
  }
  // Waits until no call is in flight. A test's Delivered can wake up while the completion that ran
  // the callback is still finishing, so records and call counts are checked after this.
  bool Idle() { return client_->impl()->inflight_calls()->WaitIdle(10000, RealClock); }

  // The client looks at these options after Init too: one test flips use_brpc here and sees the
  // next read change its transport. They must outlive the client, and being declared first they
  // are destroyed after it.
  ChunkClientOptions options_;
  std::unique_ptr<ChunkServerClient> client_;
};

// --- Against the stand-in chunk store. ---

// Listens on 127.0.0.1:`port`, so that nobody else may: the descriptor, or
// -1.
int HoldPort(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen runs just when bind succeeded. If either fails, the descriptor is closed before the
  // return, so the caller has nothing to free on -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class CsStandinTest : public CsClientFixture {
 protected:
  void SetUp() override {
    // The store starts first and the client is built next, because FollowMap needs both: it asks
    // the store's master and hands the answer to the client.
    store_ = StartStandin();
    CsClientFixture::SetUp();
    ASSERT_TRUE(cdmap_.Init());
    FollowMap();
  }
  // Takes the master's current map, as the pools would.
  void FollowMap() {
    ::store::ChunkDistributionMapRequest req;
    req.set_pool_id(1);
    common::rpc::Controller cntl;
    // The response is a member that is used again when a server has moved, so the old map is
    // emptied before the call.
    map_.Clear();
    // No closure is passed, so the call returns when the answer is there, and the controller and
    // the map can be read right after it.
    MasterStub().DealChunkDistributionMapRequest(&cntl, &req, &map_, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(map_.r(), 0);
    client_->NotifyCDMapChanged(&map_);
    ASSERT_TRUE(cdmap_.InstallCDMap(map_));
  }
  // The order matters: the base waits for the last completions, then the client goes, and the
  // store stops last, so no call is left waiting for a server that is being taken down.
  void TearDown() override {
    CsClientFixture::TearDown();
    client_.reset();
    store_->Stop();
  }

  ::store::ChunkMasterService_Stub MasterStub() {
    // The channel is made at the first use and kept. The stub below just points to it, so the
    // channel has to stay with the fixture.
    if (!master_channel_) {
      master_channel_ = std::make_unique<common::rpc::Channel>();
      common::rpc::ChannelOptions o;
      o.timeout_ms = 5000;
      EXPECT_EQ(master_channel_->Init(store_->master_address().as_str(), &o), 0);
    }
    return ::store::ChunkMasterService_Stub(master_channel_.get());
  }
  uint64_t Alloc() {
    ::store::ChunkAllocRequest req;
    req.set_pool_id(1);
    req.set_chunk_cnt(1);
    ::store::ChunkAllocResponse rsp;
    common::rpc::Controller cntl;
    MasterStub().DealChunkAllocRequest(&cntl, &req, &rsp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(rsp.chunk_id_size(), 1);
    // A function that returns a value cannot use ASSERT, so a missing id is reported by the EXPECT
    // above and 0 is returned instead of reading an entry that is not there.
    return rsp.chunk_id_size() > 0 ? rsp.chunk_id(0) : 0;
  }
  // The chunk's first shard, as the pools address it.
  LocalDiskAddress ShardDisk(uint64_t chunk_id) {
    std::vector<ShardInfoS> shards;
    EXPECT_GT(cdmap_.GetAddrsByChunkId(chunk_id, &shards), 0u);
    LocalDiskAddress a;
    // With no shards the address stays empty. The failed EXPECT above does not end the test, but
    // shards[0] must not be touched.
    if (shards.empty()) return a;
    client_->GetControlLocalDiskAddr(shards[0], &a);
    // The shard's generation travels with the address, since WriteShard sends it to the server as
    // the shard version.
    a.shard_gen = shards[0].shard_gen;
    return a;
  }
  // Writes `len` bytes (with their metas) at the start of the shard.
  void WriteShard(uint64_t chunk_id, const LocalDiskAddress& disk, uint32_t len) {
    // The write goes over a channel of its own and not through the client under test, so it takes
    // part neither in the client's calls in flight nor in its log lines.
    common::rpc::Channel ch;
    common::rpc::ChannelOptions o;
    o.timeout_ms = 5000;
    ASSERT_EQ(ch.Init(disk.addr, &o), 0);
    ::store::ChunkIORequest req;
    req.set_chunk_id(chunk_id);
    req.set_type(::store::WRITE);
    req.set_disk_id(static_cast<uint32_t>(disk.disk_id));
    req.set_data_length(len);
    // One byte of meta for 64 bytes of data: 4096 bytes carry 64, and 8192 carry 128.
    req.set_meta_length(len / 64);
    req.set_shard_ver(disk.shard_gen);
    req.set_is_client(true);
    req.mutable_lc()->set_chunk_size(len);
    common::rpc::Controller cntl;
    // Data and metas go in one attachment, the metas behind the data. For 4096 bytes that makes
    // 4096 + 64 = 4160.
    cntl.request_attachment().append(std::string(len + len / 64, 'x'));
    ::store::ChunkIOResponse rsp;
    ::store::ChunkServerService_Stub(&ch).DealChunkIORequest(&cntl, &req, &rsp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(rsp.r(), 0);
  }

  std::unique_ptr<tools::chunkstore::StandinChunkStore> store_;
  std::unique_ptr<common::rpc::Channel> master_channel_;
  ::store::ChunkDistributionMapResponse map_;
  ChunkDistributionMap cdmap_;
};

TEST_F(CsStandinTest, DeleteTwiceGivesAlreadyDeletedWithTheRepliesMapVersion) {
  const uint64_t chunk = Alloc();
  const LocalDiskAddress disk = ShardDisk(chunk);
  ASSERT_FALSE(disk.addr.empty());
  WriteShard(chunk, disk, 4096);
  const uint64_t map_ver = map_.cdmap().cdmap_ver();
  ASSERT_NE(map_ver, 0u);

  uint64_t ver = kUntouched;
  EXPECT_EQ(client_->DeleteChunk(chunk, disk, &ver), 0);
  EXPECT_EQ(ver, map_ver);

  ScopedCapture capture;
  // The client works on the caller's record and writes the results into it, so it has to stay
  // alive until the callback has run.
  SingleChunkDeleteRequest rec;
  rec.chunk_id = chunk;
  rec.disk = disk;
  rec.cdmap_ver = kUntouched;
  Delivered<std::tuple<int, SingleChunkDeleteRequest*, void*>> got;
  int user = 0;
  ASSERT_EQ(client_->AioDeleteChunk(
                &rec,
                [&got](int r, SingleChunkDeleteRequest* req, void* u) {
                  got.Set({r, req, u});
                },
                &user),
            0);
  // The callback gets the very record and user pointer that were passed in, not copies, so the
  // pointers themselves are compared.
  EXPECT_EQ(got.Wait(), std::make_tuple(kCsDeleted, &rec, static_cast<void*>(&user)));
  EXPECT_EQ(rec.cdmap_ver, map_ver);
  ASSERT_TRUE(Idle());
  // Counted after Idle(), when no completion is left that could still call back a second time.
  EXPECT_EQ(got.All().size(), 1u);
  EXPECT_EQ(LinesWith(capture, "cs_clientimpl_aiodelete :AioDeleteChunk failed, errorcode= -12117").size(), 1u);

  ver = kUntouched;
  EXPECT_EQ(client_->DeleteChunk(chunk, disk, &ver), kCsDeleted);
  EXPECT_EQ(ver, map_ver) << "a server's code still brings its map version";
  EXPECT_EQ(LinesWith(capture, "cs_clientimpl_delete :delete failed, errorcode= -12117").size(), 1u);
}

TEST_F(CsStandinTest, SealOfASealedChunkGivesTheSealedLength) {
  const uint64_t chunk = Alloc();
  const LocalDiskAddress disk = ShardDisk(chunk);
  WriteShard(chunk, disk, 8192);
  uint64_t ver = kUntouched;
  // The shard holds 8192 bytes and is sealed at 4096, so the lengths asked for below lie above, at
  // and below the sealed one.
  ASSERT_EQ(client_->SealChunk(chunk, 4096, disk, &ver), 0);
  EXPECT_EQ(ver, map_.cdmap().cdmap_ver());

  const struct {
    // The warning is expected just for 8192, which asks for more than the 4096 that are sealed. An
    // equal length is no conflict, and neither is 0.
    uint64_t asked;
    bool warns;
  } cases[] = {{8192, true}, {4096, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ScopedCapture capture;
    SingleChunkSealRequest rec;
    rec.chunk_id = chunk;
    rec.disk = disk;
    rec.length = c.asked;
    Delivered<int> got;
    ASSERT_EQ(client_->AioSealChunk(
                  &rec, [&got](int r, SingleChunkSealRequest*, void*) { got.Set(r); }, nullptr),
              0);
    EXPECT_EQ(got.Wait(), kCsSealed);
    ASSERT_TRUE(Idle());
    // The sealed length replaces the one in the record even though the call ends with an error.
    // Asked for 8192 or 0, the caller finds 4096.
    EXPECT_EQ(rec.length, 4096u);
    EXPECT_EQ(rec.cdmap_ver, map_.cdmap().cdmap_ver());
    const std::string warning = "chunk id=" + std::to_string(chunk) +
                                " is already sealed, sealed len=4096, expect seal len=" + std::to_string(c.asked);
    EXPECT_EQ(LinesWith(capture, warning).size(), c.warns ? 1u : 0u);
    // The first check wants the full text with both lengths. This one looks for the shorter text
    // and so rules out a warning with other numbers.
    EXPECT_EQ(LinesWith(capture, "is already sealed").size(), c.warns ? 1u : 0u);
    EXPECT_EQ(LinesWith(capture, "cs_clientimpl_aioseal :AioSealChunk failed, errorcode= -12132 chunk_id=").size(), 1u);
  }
  EXPECT_EQ(client_->SealChunk(chunk, 4096, disk, &ver), kCsSealed);

  // A successful seal gives the length the server sealed at, whatever was
  // asked for (0: the chunk's length).
  const uint64_t other = Alloc();
  const LocalDiskAddress other_disk = ShardDisk(other);
  WriteShard(other, other_disk, 8192);
  SingleChunkSealRequest rec;
  rec.chunk_id = other;
  rec.disk = other_disk;
  rec.length = 0;
  Delivered<int> got;
  ASSERT_EQ(client_->AioSealChunk(
                &rec, [&got](int r, SingleChunkSealRequest*, void*) { got.Set(r); }, nullptr),
            0);
  EXPECT_EQ(got.Wait(), 0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(rec.length, 8192u);
}

TEST_F(CsStandinTest, QueryOfANeverWrittenChunkIsNotExistWithoutAWarning) {
  const uint64_t chunk = Alloc();
  const LocalDiskAddress disk = ShardDisk(chunk);
  ScopedCapture capture;
  SingleChunkQueryRequest rec;
  rec.chunk_id = chunk;
  rec.disk = disk;
  // Recognisable values, so that the checks below can tell a record left alone from one filled
  // with zeros.
  rec.info = {7, 777, true};
  Delivered<int> got;
  ASSERT_EQ(client_->AioQueryChunk(
                &rec, [&got](int r, SingleChunkQueryRequest*, void*) { got.Set(r); }, nullptr),
            0);
  EXPECT_EQ(got.Wait(), kCsNotExist);
  ASSERT_TRUE(Idle());
  // A missing chunk is an ordinary answer to a query, so the failure line that a delete or a seal
  // would log is not expected. The map version of the reply is still taken over.
  EXPECT_TRUE(LinesWith(capture, "AioQueryChunk failed").empty());
  EXPECT_EQ(rec.info.chunk_id, 7u) << "the record's information stays";
  EXPECT_EQ(rec.info.length, 777u);
  EXPECT_EQ(rec.cdmap_ver, map_.cdmap().cdmap_ver());

  // The synchronous form sets only the chunk id.
  ChunkInfo info{0, 777, true};
  uint64_t ver = kUntouched;
  EXPECT_EQ(client_->QueryChunk(chunk, disk, &ver, &info), kCsNotExist);
  EXPECT_EQ(info.chunk_id, chunk);
  EXPECT_EQ(info.length, 777u);
  EXPECT_TRUE(info.sealed);
  EXPECT_EQ(ver, map_.cdmap().cdmap_ver());

  // Written and sealed: both forms give its length and state.
  WriteShard(chunk, disk, 8192);
  ASSERT_EQ(client_->SealChunk(chunk, 4096, disk, &ver), 0);
  // Cleared so that the length and the sealed flag checked next come from this reply and not from
  // the values set before.
  info = {};
  EXPECT_EQ(client_->QueryChunk(chunk, disk, &ver, &info), 0);
  EXPECT_EQ(info.chunk_id, chunk);
  EXPECT_EQ(info.length, 4096u);
  EXPECT_TRUE(info.sealed);
  SingleChunkQueryRequest rec2;
  rec2.chunk_id = chunk;
  rec2.disk = disk;
  Delivered<int> got2;
  ASSERT_EQ(client_->AioQueryChunk(
                &rec2, [&got2](int r, SingleChunkQueryRequest*, void*) { got2.Set(r); }, nullptr),
            0);
  EXPECT_EQ(got2.Wait(), 0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(rec2.info.chunk_id, chunk);
  EXPECT_EQ(rec2.info.length, 4096u);
  EXPECT_TRUE(rec2.info.sealed);
}

TEST_F(CsStandinTest, AServerGoneEndsAnAsyncCallOnceWithConnectFail) {
  // Back on its port the same channel serves; when another process took the
  // port meanwhile (tests run side by side), the map names the new one.
  for (const bool port_taken : {false, true}) {
    SCOPED_TRACE(port_taken ? "port taken" : "port kept");
    const uint64_t chunk = Alloc();
    const LocalDiskAddress disk = ShardDisk(chunk);
    WriteShard(chunk, disk, 4096);
    const auto server = static_cast<uint32_t>(disk.disk_id);
    ASSERT_EQ(store_->SetServerGone(server, true), "");

    SingleChunkQueryRequest rec;
    rec.chunk_id = chunk;
    rec.disk = disk;
    rec.cdmap_ver = kUntouched;
    rec.info = {1, 2, false};
    Delivered<int> got;
    ASSERT_EQ(client_->AioQueryChunk(
                  &rec, [&got](int r, SingleChunkQueryRequest*, void*) { got.Set(r); }, nullptr),
              0);
    EXPECT_EQ(got.Wait(), kCsFail);
    ASSERT_TRUE(Idle());
    // The broken connection ends the call through its callback, once. The record keeps both its
    // map version and its information, since there was no reply to take them from.
    EXPECT_EQ(got.All().size(), 1u);
    EXPECT_EQ(rec.cdmap_ver, kUntouched);
    EXPECT_EQ(rec.info.chunk_id, 1u);
    EXPECT_EQ(rec.info.length, 2u);

    uint64_t ver = kUntouched;
    EXPECT_EQ(client_->SealChunk(chunk, 4096, disk, &ver), kCsFail);
    EXPECT_EQ(ver, kUntouched);

    // In the second round the test takes the port while the server is away, which forces the
    // server to come back on another one. In the first round there is nothing to hold, and -1
    // stands for that.
    const int holder = port_taken ? HoldPort(store_->server_address(server).port()) : -1;
    if (port_taken) {
      ASSERT_GE(holder, 0);
    }
    ASSERT_EQ(store_->SetServerGone(server, false), "");
    // The listener is closed after the server has come back. Closed earlier, it would leave the
    // old port free for the server to take again.
    if (holder >= 0) ::close(holder);
    const bool moved = store_->server_address(server).as_str() != disk.addr;
    EXPECT_EQ(moved, port_taken);
    // After a move the client still has the old address, so it needs the new map first. On the
    // same port the known channel has to serve without one.
    if (moved) FollowMap();
    // `disk` still carries the address from before the move. The seal succeeds because the client
    // goes by the disk id and the address in the newest map.
    EXPECT_EQ(client_->SealChunk(chunk, 4096, disk, &ver), 0);
    EXPECT_EQ(ver, map_.cdmap().cdmap_ver());
  }
}

TEST_F(CsStandinTest, ACancelledCallEndsOnceWithConnectFail) {
  const uint64_t chunk = Alloc();
  const LocalDiskAddress disk = ShardDisk(chunk);
  // A hung server accepts the request and does not answer, so the call is sure to be in flight
  // when it is cancelled.
  store_->SetServerHung(static_cast<uint32_t>(disk.disk_id), true);
  SingleChunkSealRequest rec;
  rec.chunk_id = chunk;
  rec.disk = disk;
  rec.length = 4096;
  Delivered<int> got;
  ASSERT_EQ(client_->AioSealChunk(
                &rec, [&got](int r, SingleChunkSealRequest*, void*) { got.Set(r); }, nullptr),
            0);
  const auto& calls = client_->impl()->inflight_calls();
  EXPECT_EQ(calls->in_flight(), 1u);
  // What a core does when it goes.
  calls->CancelAll();
  // A cancelled call looks to the caller like one whose server is gone: the callback runs with the
  // connect code, and the record keeps the length that was asked for.
  EXPECT_EQ(got.Wait(), kCsFail);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(got.All().size(), 1u);
  EXPECT_EQ(rec.length, 4096u);
  // The server is released again, so the teardown of the store does not meet a hung one.
  store_->SetServerHung(static_cast<uint32_t>(disk.disk_id), false);
}

// --- Against a scripted chunk server. ---

class CsScriptedTest : public CsClientFixture {
 protected:
  // The base builds the client that Notify needs, so it runs first. From then on disk 1 belongs to
  // the scripted server.
  void SetUp() override {
    CsClientFixture::SetUp();
    Notify({{1, server_.address()}});
  }

  // Members of the derived class are destroyed before those of the base, so the server goes before
  // the client. The base's TearDown has waited for the open calls by then.
  ScriptedChunkServer server_;
};

TEST_F(CsScriptedTest, RequestsCarryTheRecordsValuesAndTheReplysResults) {
  ::store::ChunkIOResponse reply;
  // One reply serves the requests of this test. The query takes its version and sealed flag, the
  // seal its length, the delete needs neither.
  reply.set_cdmap_ver(41);
  reply.set_is_sealed(true);
  reply.set_data_length(123);
  server_.SetReply(reply);  // no lc

  const LocalDiskAddress disk = Disk(1);
  uint64_t ver = 0;
  ChunkInfo info;
  EXPECT_EQ(client_->QueryChunk(9, disk, &ver, &info), 0);
  EXPECT_EQ(ver, 41u);
  EXPECT_EQ(info.chunk_id, 9u);
  // The length of a query comes from the reply's lc part. The data_length of 123 in the same reply
  // is not used for it, so the result is 0.
  EXPECT_EQ(info.length, 0u) << "a reply without lc";
  EXPECT_TRUE(info.sealed);

  // A seal length of 2^32 + 5 goes out as 5; a successful reply's length
  // replaces the asked one.
  EXPECT_EQ(client_->SealChunk(9, (uint64_t{1} << 32) + 5, disk, &ver), 0);
  SingleChunkSealRequest seal;
  seal.chunk_id = 9;
  seal.disk = disk;
  seal.length = (uint64_t{1} << 32) + 5;
  seal.shard_idx = 2;
  Delivered<int> sealed;
  ASSERT_EQ(client_->AioSealChunk(
                &seal, [&sealed](int r, SingleChunkSealRequest*, void*) { sealed.Set(r); }, nullptr),
            0);
  EXPECT_EQ(sealed.Wait(), 0);
  ASSERT_TRUE(Idle());
  // 123 is the reply's data_length. A seal takes its length from that field, unlike the query
  // above.
  EXPECT_EQ(seal.length, 123u);
  EXPECT_EQ(seal.cdmap_ver, 41u);

  SingleChunkDeleteRequest del;
  del.chunk_id = 9;
  del.disk = disk;
  Delivered<int> deleted;
  ASSERT_EQ(client_->AioDeleteChunk(
                &del, [&deleted](int r, SingleChunkDeleteRequest*, void*) { deleted.Set(r); }, nullptr),
            0);
  EXPECT_EQ(deleted.Wait(), 0);
  ASSERT_TRUE(Idle());

  const auto calls = server_.Calls();
  // The requests were sent one after the other, with a wait after each asynchronous one, so the
  // order is query, seal, asynchronous seal, delete. The assertion guards the indexes used below.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].request.type(), ::store::QUERY);
  EXPECT_EQ(calls[1].request.type(), ::store::SEAL);
  EXPECT_EQ(calls[1].request.data_length(), 5u);
  // The synchronous seal takes no shard index from its caller and sends 0.
  EXPECT_EQ(calls[1].request.lc().shard_idx(), 0u);
  EXPECT_EQ(calls[2].request.data_length(), 5u);
  EXPECT_EQ(calls[2].request.lc().shard_idx(), 2u) << "the async seal sends its record's shard";
  // A delete goes out as a PURGE request.
  EXPECT_EQ(calls[3].request.type(), ::store::PURGE);
  EXPECT_EQ(calls[3].request.lc().shard_idx(), 0u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.request.disk_id(), 1u);
    EXPECT_TRUE(c.request.is_client());
    EXPECT_TRUE(c.request.has_lc());
  }
}

TEST_F(CsScriptedTest, LogIdsCountFromZeroPerThread) {
  // The counter belongs to the thread that sends, and earlier tests have already moved the one of
  // the main thread. A new thread starts again at 0.
  std::thread t([this] {
    const LocalDiskAddress disk = Disk(1);
    uint64_t ver = 0;
    EXPECT_EQ(client_->DeleteChunk(1, disk, &ver), 0);
    SingleChunkSealRequest seal;
    seal.disk = disk;
    Delivered<int> got;
    EXPECT_EQ(client_->AioSealChunk(
                  &seal, [&got](int r, SingleChunkSealRequest*, void*) { got.Set(r); }, nullptr),
              0);
    // The wait keeps the query behind the seal, so the server records 0 for the delete, 1 for the
    // seal and 2 for the query. Synchronous and asynchronous calls share the counter.
    EXPECT_EQ(got.Wait(), 0);
    ChunkInfo info;
    EXPECT_EQ(client_->QueryChunk(1, disk, &ver, &info), 0);
  });
  t.join();
  ASSERT_TRUE(Idle());
  std::vector<uint64_t> ids;
  for (const auto& c : server_.Calls()) ids.push_back(c.log_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(CsScriptedTest, ANewControlAddressTakesTheNextRequestAndTheOldChannelStays) {
  ScriptedChunkServer other;
  const LocalDiskAddress disk = Disk(1);
  uint64_t ver = 0;
  EXPECT_EQ(client_->DeleteChunk(1, disk, &ver), 0);
  // Disk 1 moves to the second server, while the first address stays in the map under disk 2.
  Notify({{1, other.address()}, {2, server_.address()}});
  EXPECT_EQ(client_->DeleteChunk(1, disk, &ver), 0);
  EXPECT_EQ(server_.Calls().size(), 1u);
  EXPECT_EQ(other.Calls().size(), 1u);
  // Channels are kept by address, not by disk. The move adds one for the new address and leaves
  // the old one in place, which makes 2.
  EXPECT_EQ(client_->impl()->cs_channel_count(), 2u);
  // A disk on the first address reuses its channel.
  EXPECT_EQ(client_->DeleteChunk(1, Disk(2), &ver), 0);
  EXPECT_EQ(server_.Calls().size(), 2u);
  EXPECT_EQ(client_->impl()->cs_channel_count(), 2u);
}

TEST_F(CsScriptedTest, SetAttributesSendsNoAttributesItCannotCarry) {
  ::store::ChunkIOResponse reply;
  reply.set_cdmap_ver(8);
  server_.SetReply(reply);
  const LocalDiskAddress disk = Disk(1, server_.address());
  const std::map<std::string, std::string> attrs = {{"owner", "region-7"}};

  uint64_t ver = kUntouched;
  // The refusal comes before anything is sent, so there is no reply and the version output stays
  // as it was.
  EXPECT_EQ(client_->SetChunkAttr(3, attrs, disk, &ver), kCsWrongParams);
  EXPECT_EQ(ver, kUntouched);
  Delivered<std::tuple<int, uint64_t, void*>> got;
  int user = 0;
  // The same callback is passed to the refused call and later to the accepted one. The single
  // answer counted at the end therefore also shows that the refused call did not run it.
  auto cb = [&got](int r, uint64_t v, void* u) { got.Set({r, v, u}); };
  EXPECT_EQ(client_->AioSetChunkAttr(3, attrs, disk, cb, &user), kCsWrongParams);
  EXPECT_TRUE(server_.Calls().empty()) << "nothing is sent";

  // An empty set is an ATTR request answered by the server.
  EXPECT_EQ(client_->SetChunkAttr(3, {}, disk, &ver), 0);
  EXPECT_EQ(ver, 8u);
  // With nothing to carry the request is valid. The callback gets the version of the reply, here
  // 8, as an argument of its own, as this call has no record to write to.
  ASSERT_EQ(client_->AioSetChunkAttr(3, {}, disk, cb, &user), 0);
  EXPECT_EQ(got.Wait(), std::make_tuple(0, uint64_t{8}, static_cast<void*>(&user)));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(got.All().size(), 1u);
  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].request.type(), ::store::ATTR);
  EXPECT_EQ(calls[1].request.chunk_id(), 3u);
}

// --- Failures. ---

TEST_F(CsScriptedTest, NoChannelFailsAtOnceWithNothingSentAndNoCallback) {
  // localhost names the scripted server's port: it is refused all the same.
  const std::string port = server_.address().substr(server_.address().find(':'));
  Notify({{5, "localhost" + port}, {6, "dns:127.0.0.1" + port}});
  std::atomic<int> callbacks{0};
  // 5 and 6 are in the map under names instead of literal addresses, and 99 is not in the map at
  // all. All three have to fail in the same way.
  for (uint32_t id : {5u, 6u, 99u}) {
    SCOPED_TRACE(id);
    // The record's own address names the scripted server too, so the test would see a request if
    // the client fell back to it.
    const LocalDiskAddress disk = Disk(id, "localhost" + port);
    uint64_t ver = kUntouched;
    ChunkInfo info{1, 2, true};
    EXPECT_EQ(client_->DeleteChunk(1, disk, &ver), kCsFail);
    EXPECT_EQ(client_->SealChunk(1, 4096, disk, &ver), kCsFail);
    EXPECT_EQ(client_->QueryChunk(1, disk, &ver, &info), kCsFail);
    EXPECT_EQ(client_->SetChunkAttr(1, {}, disk, &ver), kCsFail);
    EXPECT_EQ(ver, kUntouched);
    EXPECT_EQ(info.chunk_id, 1u);
    SingleChunkDeleteRequest del;
    del.disk = disk;
    SingleChunkSealRequest seal;
    seal.disk = disk;
    SingleChunkQueryRequest query;
    query.disk = disk;
    // A call that cannot start says so in its return value alone. The caller then still has to
    // deal with the request itself, as no callback will come.
    EXPECT_EQ(client_->AioDeleteChunk(
                  &del, [&](int, SingleChunkDeleteRequest*, void*) { ++callbacks; }, nullptr),
              kCsFail);
    EXPECT_EQ(client_->AioSealChunk(
                  &seal, [&](int, SingleChunkSealRequest*, void*) { ++callbacks; }, nullptr),
              kCsFail);
    EXPECT_EQ(client_->AioQueryChunk(
                  &query, [&](int, SingleChunkQueryRequest*, void*) { ++callbacks; }, nullptr),
              kCsFail);
    EXPECT_EQ(client_->AioSetChunkAttr(
                  1, {}, disk, [&](int, uint64_t, void*) { ++callbacks; }, nullptr),
              kCsFail);
  }
  EXPECT_TRUE(Idle());
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_TRUE(server_.Calls().empty());
  // Refused calls are not counted as started, so a wait for idle does not wait for them.
  EXPECT_EQ(client_->impl()->inflight_calls()->started(), 0u);
}

TEST_F(CsScriptedTest, AServerThatIsGoneFailsEachCallOnceAndLeavesTheRecords) {
  const LocalDiskAddress disk = Disk(1, server_.address());
  uint64_t ver = 0;
  // One good call sets up the channel first. The failures below are thus those of a connection
  // that broke, not of a missing channel.
  ASSERT_EQ(client_->DeleteChunk(1, disk, &ver), 0);  // the channel exists
  server_.Stop();

  ScopedCapture capture;
  ver = kUntouched;
  ChunkInfo info{4, 5, true};
  EXPECT_EQ(client_->DeleteChunk(1, disk, &ver), kCsFail);
  EXPECT_EQ(client_->QueryChunk(1, disk, &ver, &info), kCsFail);
  EXPECT_EQ(ver, kUntouched);
  EXPECT_EQ(info.chunk_id, 4u);
  EXPECT_EQ(LinesWith(capture, "cs_clientimpl_delete :Fail to send ChunkEventRequest, ").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "cs_clientimpl_query :Fail to send ChunkEventRequest, ").size(), 1u);

  SingleChunkDeleteRequest del;
  del.disk = disk;
  del.cdmap_ver = kUntouched;
  SingleChunkSealRequest seal;
  seal.disk = disk;
  seal.length = 4096;
  seal.cdmap_ver = kUntouched;
  SingleChunkQueryRequest query;
  query.disk = disk;
  query.cdmap_ver = kUntouched;
  query.info = {4, 5, true};
  Delivered<Answer> got;
  int user = 0;
  // The asynchronous calls return 0 although the server is gone: a channel exists, so the call
  // starts and its failure arrives through the callback. Compare the test above, where the return
  // value carries the code.
  ASSERT_EQ(client_->AioDeleteChunk(
                &del,
                [&](int r, SingleChunkDeleteRequest*, void* u) {
                  got.Set({r, u});
                },
                &user),
            0);
  ASSERT_EQ(client_->AioSealChunk(
                &seal,
                [&](int r, SingleChunkSealRequest*, void* u) {
                  got.Set({r, u});
                },
                &user),
            0);
  ASSERT_EQ(client_->AioQueryChunk(
                &query,
                [&](int r, SingleChunkQueryRequest*, void* u) {
                  got.Set({r, u});
                },
                &user),
            0);
  // Set attributes: (-12308, 0, user), its request freed by the handler.
  Delivered<std::tuple<int, uint64_t, void*>> attr;
  ASSERT_EQ(client_->AioSetChunkAttr(
                1, {}, disk,
                [&attr](int r, uint64_t v, void* u) {
                  attr.Set({r, v, u});
                },
                &user),
            0);
  // Waits for three answers, from the delete, the seal and the query. They may come in any order,
  // which is why the list is compared with three equal entries.
  got.Wait(3);
  EXPECT_EQ(attr.Wait(), std::make_tuple(kCsFail, uint64_t{0}, static_cast<void*>(&user)));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(got.All(), std::vector<Answer>(3, Answer{kCsFail, &user})) << "each call ends once";
  EXPECT_EQ(attr.All().size(), 1u);
  // A failed call changes nothing in its record, so the caller can send the same record again with
  // its old length and version.
  EXPECT_EQ(del.cdmap_ver, kUntouched);
  EXPECT_EQ(seal.cdmap_ver, kUntouched);
  EXPECT_EQ(seal.length, 4096u);
  EXPECT_EQ(query.cdmap_ver, kUntouched);
  EXPECT_EQ(query.info.chunk_id, 4u);
  EXPECT_EQ(query.info.length, 5u);
  EXPECT_EQ(LinesWith(capture, "cs_clientimpl_aioseal :Fail to send ChunkEventRequest, ").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "cs_clientimpl_aiosetattr :Fail to send ChunkEventRequest, ").size(), 1u);
}

// --- The front. ---

std::atomic<uint64_t> g_test_now_ns{0};
// The clock is handed to the client as a function, so the time it returns has to live outside, in
// an atomic that the test moves by hand.
uint64_t TestClock() { return g_test_now_ns.load(); }

// Both windows are averages over samples younger than 15 seconds. A sample of second 100 still
// counts at 114, when it is 14 s old, and no longer at 115.
TEST(ChunkServerClientFront, CreateRequestWindowsKeepFifteenSeconds) {
  constexpr uint64_t kSec = 1000000000ull;
  g_test_now_ns = 100 * kSec;
  ChunkServerClient client(0, TestClock);
  // Asked before Init, when there is nothing to hold a window yet. The answer is 0, the same as
  // for an empty window.
  EXPECT_EQ(client.CreateReadReqLatency(), 0u) << "no implementation";
  ChunkClientOptions options = TestOptions({"127.0.0.1:1"});
  ASSERT_EQ(client.Init(&options), 0);
  EXPECT_EQ(client.CreateReadReqLatency(), 0u);
  EXPECT_EQ(client.CreateAppendReqLatency(), 0u);

  client.SetCreateReadIOReqLatency(100);
  // The append window is fed through the implementation and read through the front. Its value of
  // 40 differs from the 100 for reads, so a mix-up of the two would show.
  client.impl()->AddCreateAppendReqLatency(40);
  g_test_now_ns = 114 * kSec;
  EXPECT_EQ(client.CreateReadReqLatency(), 100u);
  EXPECT_EQ(client.CreateAppendReqLatency(), 40u);
  g_test_now_ns = 115 * kSec;
  EXPECT_EQ(client.CreateReadReqLatency(), 0u) << "older than 15 s, with nothing added since";
  EXPECT_EQ(client.CreateAppendReqLatency(), 0u);

  client.SetCreateReadIOReqLatency(300);
  g_test_now_ns = 116 * kSec;
  client.SetCreateReadIOReqLatency(100);
  // The samples of seconds 115 and 116 give (300 + 100) / 2 = 200. If the first 100 still counted,
  // the average would be 500 / 3 = 166.
  EXPECT_EQ(client.CreateReadReqLatency(), 200u);
  EXPECT_EQ(client.CreateAppendReqLatency(), 0u);

  EXPECT_EQ(client.Shutdown(), 0);
  // Shutdown drops the implementation, and the reading after it falls back to 0 as before Init.
  EXPECT_EQ(client.impl(), nullptr);
  EXPECT_EQ(client.CreateReadReqLatency(), 0u);
}

TEST(ChunkServerClientFront, InitLogsItsSuccess) {
  ScopedCapture capture;
  ChunkServerClient client(3, RealClock);
  ChunkClientOptions options = TestOptions({"127.0.0.1:1"});
  ASSERT_EQ(client.Init(&options), 0);
  ASSERT_NE(client.impl(), nullptr);
  // The first constructor argument is the queue number, which reaches the implementation
  // unchanged.
  EXPECT_EQ(client.impl()->sub_queue(), 3);
  EXPECT_EQ(LinesWith(capture, "chunkclient_init:chunkserverclient init successful ").size(), 1u);
}

// --- Shard reads and appends over the RPC layer. ---

// Bytes that differ from position to position.
std::string Bytes(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  // Each step adds 13 and keeps the low 8 bits: with seed 1, position 20 gives 261, which becomes
  // 5. The pattern repeats after 256 bytes, and different seeds keep data and metas apart.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed) & 0xFF);
  return s;
}

common::IOSlice SliceOf(const std::string& bytes) {
  common::IOSlice s;
  s.append(bytes);
  return s;
}

// One read's answer: its result and what the record held then.
struct ReadAnswer {
  // Starts at 1, which is neither success nor one of the negative codes, so an answer that was
  // never filled in cannot pass for a result.
  int ret = 1;
  std::string data;
  std::string meta;
  bool replied = false;
  uint64_t cdmap_ver = 0;
};

class CsRpcIoTest : public CsStandinTest {
 protected:
  // Appends through the client, one replica, and waits for the answer.
  int Append(uint64_t chunk, const LocalDiskAddress& disk, uint32_t offset, const std::string& data,
             const std::string& meta) {
    ReplicaChunkIORequest replica;
    replica.chunk_id = chunk;
    replica.offset = offset;
    // The chunk's size after this write: 4096 bytes at offset 8192 make 12288.
    replica.chunk_size = offset + static_cast<uint32_t>(data.size());
    replica.shard_idx = disk.shard_idx;
    Delivered<int> got;
    const int sent = client_->SendReplicaAppendChunkRequestWithBrpc(
        &replica, SliceOf(data), SliceOf(meta), disk,
        [&got](int32_t r, ReplicaChunkIORequest*, common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp) {
          // The callback owns both.
          EXPECT_NE(cntl, nullptr);
          EXPECT_NE(rsp, nullptr);
          delete rsp;
          delete cntl;
          // Set comes last, after both objects are freed, because the waiting thread may leave the
          // function and drop `got` as soon as it wakes up.
          got.Set(r);
        });
    // A call that was not started does not run its callback, and waiting for an answer would not
    // end.
    if (sent != 0) return sent;
    const int r = got.Wait();
    EXPECT_TRUE(Idle());
    return r;
  }
  ReadAnswer Read(SingleChunkIORequest* req) {
    Delivered<ReadAnswer> got;
    int user = 0;
    const int sent = client_->AioReadChunkWithBrpc(
        req,
        [&got, &user](int32_t r, SingleChunkIORequest* rec, void* u) {
          EXPECT_EQ(u, &user);
          // The record's state is copied inside the callback. The tests can then compare what the
          // callback saw with what the record holds later.
          got.Set({r, rec->data.to_string(), rec->meta.to_string(), rec->replied, rec->cdmap_ver});
        },
        &user);
    EXPECT_EQ(sent, 0);
    const ReadAnswer a = got.Wait();
    EXPECT_TRUE(Idle());
    EXPECT_EQ(got.All().size(), 1u);
    return a;
  }
  static void FillRead(SingleChunkIORequest* r, uint64_t chunk, const LocalDiskAddress& disk, uint32_t length,
                       uint32_t meta_length) {
    // The offset is not set and stays at the record's default. A read further behind in the chunk
    // sets it afterwards.
    r->op_ = OP_READ;
    r->chunk_id = chunk;
    r->disk = disk;
    r->data_length = length;
    r->meta_length = meta_length;
  }
};

TEST_F(CsRpcIoTest, AnAppendReadsBackDataThenMetas) {
  const uint64_t chunk = Alloc();
  const LocalDiskAddress disk = ShardDisk(chunk);
  const std::string data = Bytes(8192, 1);
  const std::string meta = Bytes(128, 2);
  ASSERT_EQ(Append(chunk, disk, 0, data, meta), 0);

  SingleChunkIORequest with_meta;
  FillRead(&with_meta, chunk, disk, 8192, 128);
  ReadAnswer a = Read(&with_meta);
  EXPECT_EQ(a.ret, 0);
  EXPECT_EQ(a.data, data);
  EXPECT_EQ(a.meta, meta);
  // The owning thread marks it when the hand-off reaches it, not the RPC
  // thread.
  EXPECT_FALSE(a.replied);
  EXPECT_EQ(a.cdmap_ver, map_.cdmap().cdmap_ver());
  // The latency is written into the record itself, unlike the fields above, which are read from
  // the copy made in the callback.
  EXPECT_GT(with_meta.latency, 0u);

  // A record that asks for no metas leaves them with the reply.
  SingleChunkIORequest no_meta;
  FillRead(&no_meta, chunk, disk, 8192, 0);
  a = Read(&no_meta);
  EXPECT_EQ(a.ret, 0);
  EXPECT_EQ(a.data, data);
  EXPECT_EQ(a.meta, "");

  // 4096 + 64 more, behind the first: data first, then metas.
  const std::string data2 = Bytes(4096, 3);
  const std::string meta2 = Bytes(64, 4);
  ASSERT_EQ(Append(chunk, disk, 8192, data2, meta2), 0);
  SingleChunkIORequest second;
  FillRead(&second, chunk, disk, 4096, 64);
  // The second append started at 8192, so the read has to start there as well. Its 64 metas must
  // be those of the second append, not the first ones of the chunk.
  second.offset = 8192;
  a = Read(&second);
  EXPECT_EQ(a.ret, 0);
  EXPECT_EQ(a.data, data2);
  EXPECT_EQ(a.meta, meta2);
}

TEST_F(CsRpcIoTest, AServersCodeAndAGoneServerEachEndTheReadOnce) {
  const uint64_t chunk = Alloc();
  const LocalDiskAddress disk = ShardDisk(chunk);
  SingleChunkIORequest never_written;
  FillRead(&never_written, chunk, disk, 4096, 64);
  ReadAnswer a = Read(&never_written);
  // A read gives its result twice, as the callback's argument and in the record's `ret`. Both are
  // checked, here and for the gone server.
  EXPECT_EQ(a.ret, kCsNotExist);
  EXPECT_EQ(never_written.ret, kCsNotExist);
  EXPECT_FALSE(a.replied);
  // The server did answer, if with an error, so its map version is taken over. With the server
  // gone there is no reply, and the version set beforehand stays.
  EXPECT_EQ(a.cdmap_ver, map_.cdmap().cdmap_ver());
  EXPECT_EQ(a.data, "");

  ASSERT_EQ(store_->SetServerGone(static_cast<uint32_t>(disk.disk_id), true), "");
  SingleChunkIORequest gone;
  FillRead(&gone, chunk, disk, 4096, 64);
  gone.cdmap_ver = kUntouched;
  a = Read(&gone);
  EXPECT_EQ(a.ret, kCsFail);
  EXPECT_EQ(gone.ret, kCsFail);
  EXPECT_FALSE(a.replied);
  EXPECT_EQ(a.cdmap_ver, kUntouched);

  Delivered<int> appended;
  ReplicaChunkIORequest replica;
  replica.chunk_id = chunk;
  replica.cdmap_ver = kUntouched;
  ASSERT_EQ(client_->SendReplicaAppendChunkRequestWithBrpc(
                &replica, SliceOf(Bytes(4096, 1)), SliceOf(Bytes(64, 2)), disk,
                [&appended](int32_t r, ReplicaChunkIORequest* rec, common::rpc::Controller* cntl,
                            ::store::ChunkIOResponse* rsp) {
                  // The helper is run on a failed call as well. It has to notice that there is no
                  // reply to take and leave the record's version alone.
                  TakeAppendReply(cntl, rsp, rec);
                  delete rsp;
                  delete cntl;
                  appended.Set(r);
                }),
            0);
  EXPECT_EQ(appended.Wait(), kCsFail);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(replica.cdmap_ver, kUntouched);
}

TEST_F(CsRpcIoTest, TheProcessOptionPicksTheReadsTransport) {
  const uint64_t chunk = Alloc();
  const LocalDiskAddress disk = ShardDisk(chunk);
  // Off: the read becomes a data-path message (the fake network library
  // of these tests keeps it) and the chunk server sees nothing.
  test::FakeNetwork::Get().Reset();
  // Changed after Init: the client looks at the caller's options at each read, so the same client
  // can switch its transport.
  options_.use_brpc = false;
  SingleChunkIORequest r;
  FillRead(&r, chunk, disk, 4096, 64);
  EXPECT_EQ(client_->AioReadChunk(
                &r, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
            0);
  const auto sent = test::FakeNetwork::Get().Sends();
  ASSERT_EQ(sent.size(), 1u);
  // The fake network just keeps the message and does not complete it, so the test frees the
  // context that came with it.
  delete static_cast<RdmaIORequestContext*>(sent[0].ctx);
  EXPECT_EQ(store_->CallCount("read"), 0);
  options_.use_brpc = true;
  Delivered<int> got;
  ASSERT_EQ(client_->AioReadChunk(
                &r, [&got](int32_t ret, SingleChunkIORequest*, void*) { got.Set(ret); }, nullptr),
            0);
  // Nothing was written to the chunk, so this code can come just from the chunk server. It shows
  // that the read took the RPC path this time.
  EXPECT_EQ(got.Wait(), kCsNotExist);
  EXPECT_TRUE(Idle());
}

TEST_F(CsScriptedTest, AMetaOnlyReadTakesTheMetasBehindTheDataBytes) {
  // 4096 data bytes followed by 64 metas in one attachment of 4160 bytes. The lengths in the reply
  // tell the client where to cut.
  const std::string att = Bytes(4096 + 64, 7);
  ::store::ChunkIOResponse reply;
  reply.set_data_length(4096);
  reply.set_meta_length(64);
  reply.set_cdmap_ver(12);
  server_.SetReply(reply);
  server_.SetReplyAttachment(att);
  SingleChunkIORequest r;
  r.op_ = OP_READ;
  r.chunk_id = 5;
  r.disk = Disk(1);
  r.data_length = 4096;
  r.meta_length = 64;
  r.io_flag = kIoFlagMetaOnly;
  Delivered<int> got;
  ASSERT_EQ(client_->AioReadChunkWithBrpc(
                &r, [&got](int32_t ret, SingleChunkIORequest*, void*) { got.Set(ret); }, nullptr),
            0);
  EXPECT_EQ(got.Wait(), 0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(r.data.to_string(), "");
  // The server sends the data bytes all the same. The client skips the first 4096, keeps the last
  // 64 as metas and leaves the record's data empty.
  EXPECT_EQ(r.meta.to_string(), att.substr(4096));
  EXPECT_EQ(r.cdmap_ver, 12u);

  // A sparse read keeps its metas apart from the data bytes the same way,
  // and takes them whatever the record asked for.
  SparseChunkIORequest sparse;
  sparse.chunk_id = 5;
  sparse.disk = Disk(1);
  sparse.io_flag = 0;
  reply.set_ex_length(8192);
  // The reply is set again to add ex_length. The attachment set before stays in use, so both reads
  // cut the same bytes.
  server_.SetReply(reply);
  Delivered<int> sparse_got;
  ASSERT_EQ(client_->AioSparseReadChunkWithBrpc(
                &sparse, [&sparse_got](int32_t ret, SparseChunkIORequest*, void*) { sparse_got.Set(ret); }, nullptr),
            0);
  EXPECT_EQ(sparse_got.Wait(), 0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(sparse.data.to_string(), att.substr(0, 4096));
  EXPECT_EQ(sparse.meta.to_string(), att.substr(4096));
  EXPECT_EQ(sparse.ex_length, 8192u);
  EXPECT_FALSE(sparse.replied);
}

TEST_F(CsScriptedTest, AReplicaAppendSendsTheSlicesLengthsAndTheTargetsVersion) {
  ReplicaChunkIORequest replica;
  replica.chunk_id = 9;
  replica.offset = 4096;
  replica.data_length = 1;  // the slices' lengths are sent
  replica.chunk_size = 8192;
  // All bits set, to show that the index goes into the request unchanged.
  replica.shard_idx = 0xFFFFFFFFu;
  LocalDiskAddress target = Disk(1);
  // The version in the request comes from the target disk, not from the shared record, which has
  // to suit more than one replica.
  target.shard_gen = 77;
  ::store::ChunkIOResponse reply;
  reply.set_cdmap_ver(31);
  server_.SetReply(reply);
  Delivered<int> got;
  ASSERT_EQ(
      client_->SendReplicaAppendChunkRequestWithBrpc(
          &replica, SliceOf(Bytes(4096, 1)), SliceOf(Bytes(64, 2)), target,
          [&got](int32_t r, ReplicaChunkIORequest* rec, common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp) {
            // The RPC thread leaves the shared record alone.
            EXPECT_EQ(rec->cdmap_ver, 0u);
            EXPECT_EQ(rec->latency, 0u);
            // Takes the results from the reply into the record, so it has to run before the reply
            // and the controller are freed. The two checks above show that the client had not done
            // so itself.
            TakeAppendReply(cntl, rsp, rec);
            delete rsp;
            delete cntl;
            got.Set(r);
          }),
      0);
  EXPECT_EQ(got.Wait(), 0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(replica.cdmap_ver, 31u);
  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const ::store::ChunkIORequest& req = calls[0].request;
  EXPECT_EQ(req.type(), ::store::WRITE);
  EXPECT_EQ(req.data_length(), 4096u);
  EXPECT_EQ(req.meta_length(), 64u);
  EXPECT_EQ(req.offset(), 4096u);
  EXPECT_EQ(req.shard_ver(), 77u);
  EXPECT_TRUE(req.is_client());
  EXPECT_EQ(req.lc().chunk_size(), 8192u);
  EXPECT_EQ(req.lc().shard_idx(), 0xFFFFFFFFu);
  // The slices are sent one behind the other, data first, which is the layout the reads above cut
  // apart again.
  EXPECT_EQ(calls[0].attachment, Bytes(4096, 1) + Bytes(64, 2));
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
