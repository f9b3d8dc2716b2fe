// The chunk server client's disk table, channels and request building; the
// data-path channels over the recording network fake.
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "chunk_server.pb.h"
#include "common/error.h"
#include "common/log_limit.h"
#include "common/rpc/controller.h"
#include "common/testing/log_capture.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "store/client/common/chunk_client_options.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace zelbo::tolm::store::cc {
namespace {

using test::FakeNetwork;
using test::LinesWith;
using test::TestOptions;
using zelbo::tolm::test::ScopedCapture;

// A clock that stands at 0, so whatever the client times through it doesn't depend on when the
// test runs.
uint64_t CsZeroClock() { return 0; }

::store::ChunkDistributionMapResponse CsMapOf(const std::vector<std::pair<uint32_t, std::string>>& disks) {
  ::store::ChunkDistributionMapResponse rsp;
  // Each pair becomes one entry in the order given, with only the id and the address text set;
  // nothing here merges or drops a repeated id.
  auto* set = rsp.mutable_cdmap()->mutable_vdisks_set();
  for (const auto& [id, io_address] : disks) {
    auto* v = set->add_vdisks_set();
    v->set_vdisk_id(id);
    v->set_io_address(io_address);
  }
  return rsp;
}

// Gives each test a reset network fake and a freshly initialised client. Disks are added with
// Notify, and channels then open on first use, so a test controls when the fake sees an open.
class ChunkServerClientImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake is one object shared by the tests of the process. Without this reset before the
    // client is built, opens, sends and close counts of an earlier test would be counted in this
    // one.
    FakeNetwork::Get().Reset();
    options_ = TestOptions({"127.0.0.1:1"});
    options_.conn_type = "SHARED";
    options_.channel_transport_type = "kernel-tcp";
    options_.rdma_transport_mode = "xrc";
    // The 7 is the owner's sub-queue, which data-path opens are later checked against. It is
    // chosen apart from the numbers after '@' in the map texts so the two can't be mixed up.
    impl_ = std::make_unique<ChunkServerClientImpl>(7, CsZeroClock);
    ASSERT_EQ(impl_->Init(&options_), 0);
  }

  // Sends a map holding just the given disks. It acts as an update: a disk known from an earlier
  // call and left out here keeps its entry. The response lives only for the length of the call.
  void Notify(const std::vector<std::pair<uint32_t, std::string>>& disks) {
    const auto rsp = CsMapOf(disks);
    impl_->NotifyCDMapChanged(&rsp);
  }
  // Looks up by disk id, opening the channel if needed. The sub-queue starts at 0 and is copied
  // out even when no channel came back, so a test that checks the argument is left untouched must
  // call the client directly.
  RdmaChannel* DataChannel(uint32_t disk, uint32_t* sub_queue = nullptr) {
    uint32_t sq = 0;
    RdmaChannel* ch = impl_->GetOrCreateRdmaChannel(disk, &sq);
    if (sub_queue != nullptr) *sub_queue = sq;
    return ch;
  }

  // Init is given a pointer to these options. Members are destroyed in reverse order, so declaring
  // them before impl_ keeps them alive until the client is gone.
  ChunkClientOptions options_;
  std::unique_ptr<ChunkServerClientImpl> impl_;
};

// The first non-empty token is the data address and the second the control address; a lone token
// serves as both, and three leave the control address empty. Only the data address has its '@'
// part cut off: "A@x9" alone gives data "A" but control "A@x9". Sub-queue numbers follow C
// prefixes, so 0x1f is 31 and 010 is 8, stop at the first non-digit, and wrap at 32 bits:
// 4294967297 is 2^32 + 1 and gives 1.
TEST(ChunkServerClientAddress, IoAddressTable) {
  const struct {
    const char* text;
    const char* data;
    const char* cntl;
    uint32_t sub_queue;
    // Tells a sub-queue of 0 from none at all: "A@x9" gives 0 with this set, "A" gives 0 with it
    // clear.
    bool has_sub_queue;
  } cases[] = {
      {"A@3,B", "A", "B", 3, true},
      {"A", "A", "A", 0, false},
      {",,A,,B", "A", "B", 0, false},
      {"A@@3", "A", "A@@3", 3, true},
      {"A@0x1f", "A", "A@0x1f", 31, true},
      {"A@010,B", "A", "B", 8, true},
      {"A@x9", "A", "A@x9", 0, true},
      {"A@12abc,B", "A", "B", 12, true},
      {"A@4294967297,B", "A", "B", 1, true},
      {"A,B,C", "A", "", 0, false},
      {"", "", "", 0, false},
      {",,,", "", "", 0, false},
      {"@5,B", "5", "B", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedIoAddress p = ParseIoAddress(c.text);
    EXPECT_EQ(p.data_addr, c.data);
    EXPECT_EQ(p.cntl_addr, c.cntl);
    EXPECT_EQ(p.sub_queue_id, c.sub_queue);
    EXPECT_EQ(p.has_sub_queue, c.has_sub_queue);
  }
}

TEST_F(ChunkServerClientImplTest, AddressGettersFillFromTheShardsText) {
  const std::string with_sub = "10.0.0.1:9000@3,10.0.0.2:9001";
  const std::string without_sub = "10.0.0.1:9000,10.0.0.2:9001";
  ShardInfoS shard;
  shard.vdisk_id = 42;
  shard.shard_idx = 2;
  shard.shard_gen = 77;

  // Points at the strings instead of copying them because the shard holds only a pointer to its
  // address text, which must outlive the getter calls.
  for (const std::string* text : {&with_sub, &without_sub}) {
    SCOPED_TRACE(*text);
    shard.io_address = text;
    LocalDiskAddress cntl;
    // Values the shard doesn't hold, so the checks can tell a field that was written from one left
    // alone. The control getter overwrites the 9 with 0 and leaves the 5.
    cntl.sub_queue_id = 9;
    cntl.shard_gen = 5;
    impl_->GetControlLocalDiskAddr(shard, &cntl);
    EXPECT_EQ(cntl.disk_id, 42u);
    EXPECT_EQ(cntl.shard_idx, 2u);
    EXPECT_EQ(cntl.addr, "10.0.0.2:9001");
    EXPECT_EQ(cntl.sub_queue_id, 0u);
    EXPECT_EQ(cntl.shard_gen, 5u) << "the caller's generation stays";

    LocalDiskAddress data;
    data.sub_queue_id = 9;
    impl_->GetDataLocalDiskAddr(shard, &data);
    EXPECT_EQ(data.addr, "10.0.0.1:9000");
    // The pointer comparison picks the text with "@3". For the other text the preset 9 must
    // survive, so a caller's default holds unless the map names a sub-queue.
    EXPECT_EQ(data.sub_queue_id, text == &with_sub ? 3u : 9u) << "kept when the text names none";
    // The shard's generation is 77, yet the default 0 stays: neither getter copies the generation,
    // so the caller has to fill it in.
    EXPECT_EQ(data.shard_gen, 0u);
  }
}

// Follows two disks through a series of maps. Channels are kept per address and each disk caches
// pointers to them, so a changed address clears just the matching pointer, and the next request
// looks the channel up or opens it.
TEST_F(ChunkServerClientImplTest, MapChangesUpdateOnlyWhatChangedAndNeverDropADisk) {
  Notify({{1, "127.0.0.1:5000@1,127.0.0.1:6000"}, {2, "127.0.0.1:5000@4,127.0.0.1:6000"}});
  ASSERT_EQ(impl_->disk_count(), 2u);
  CSChannel* cs1 = impl_->GetOrCreateCSChannel(1);
  uint32_t sq = 0;
  RdmaChannel* data1 = DataChannel(1, &sq);
  ASSERT_NE(cs1, nullptr);
  ASSERT_NE(data1, nullptr);
  EXPECT_EQ(sq, 1u);

  // Two disks on one address share both channels.
  EXPECT_EQ(impl_->GetOrCreateCSChannel(2), cs1);
  EXPECT_EQ(DataChannel(2, &sq), data1);
  // The sub-queue belongs to the disk, not to the channel: disk 1 gets 1 and disk 2 gets 4 over
  // the same data channel.
  EXPECT_EQ(sq, 4u);
  EXPECT_EQ(impl_->cs_channel_count(), 1u);
  EXPECT_EQ(impl_->rdma_channel_count(), 1u);
  // One open for two channels: the fake records data-path opens only, so the control channel
  // doesn't appear here.
  EXPECT_EQ(FakeNetwork::Get().Opens().size(), 1u);

  // A sub-queue-only change keeps both cached channels.
  Notify({{1, "127.0.0.1:5000@2,127.0.0.1:6000"}});
  const DiskAddressInfo* d1 = impl_->FindDisk(1);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->cs_channel, cs1);
  EXPECT_EQ(d1->rdma_channel, data1);
  EXPECT_EQ(DataChannel(1, &sq), data1);
  EXPECT_EQ(sq, 2u);
  EXPECT_NE(impl_->FindDisk(2), nullptr) << "a disk the map left out stays";

  // A new control address: the next request takes its channel, the old
  // one stays and serves the other disk.
  Notify({{1, "127.0.0.1:5000@2,127.0.0.1:6001"}});
  EXPECT_EQ(impl_->FindDisk(1)->cs_channel, nullptr);
  // Only the part after the comma changed, so the cached data channel must survive the update.
  EXPECT_EQ(impl_->FindDisk(1)->rdma_channel, data1);
  CSChannel* cs1b = impl_->GetOrCreateCSChannel(1);
  ASSERT_NE(cs1b, nullptr);
  EXPECT_NE(cs1b, cs1);
  EXPECT_EQ(impl_->GetOrCreateCSChannel(2), cs1);
  EXPECT_EQ(impl_->cs_channel_count(), 2u);

  // Moving back reuses the old channel; a new data address opens another.
  Notify({{1, "127.0.0.1:5001,127.0.0.1:6000"}});
  // The channel to port 6000 was kept under its address while disk 2 used it, so disk 1 gets the
  // same pointer back and the control count stays at 2.
  EXPECT_EQ(impl_->GetOrCreateCSChannel(1), cs1);
  RdmaChannel* data1b = DataChannel(1, &sq);
  ASSERT_NE(data1b, nullptr);
  EXPECT_NE(data1b, data1);
  // The new text has no '@', so the 2 of the former text must not linger.
  EXPECT_EQ(sq, 0u);
  EXPECT_EQ(impl_->cs_channel_count(), 2u);
  // Disk 2 still names port 5000, which keeps the old data channel beside the new one to 5001.
  EXPECT_EQ(impl_->rdma_channel_count(), 2u);

  // The data-path clients open on the owner's sub-queue with the options'
  // connection settings.
  const auto opens = FakeNetwork::Get().Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].addr, "127.0.0.1:5001");
  // This is the 7 given to the constructor. A disk's own sub-queue is handed out with the channel
  // and plays no part in opening it.
  EXPECT_EQ(opens[1].sub_queue, 7);
  EXPECT_EQ(opens[1].option.conn_type, "SHARED");
  EXPECT_EQ(opens[1].option.transport_type, "kernel-tcp");
  EXPECT_EQ(opens[1].option.transport_mode, "xrc");

  // Every client is closed and freed with the object.
  EXPECT_EQ(FakeNetwork::Get().ClientsAlive(), 2);
  impl_.reset();
  EXPECT_EQ(FakeNetwork::Get().ClientsAlive(), 0);
  EXPECT_EQ(FakeNetwork::Get().client_closes, 2);
}

// A store that moved its data address leaves the old one's channel to no
// disk: its transport would redial the gone address every second for the
// process's life. It is closed once nothing sent on it waits for a reply.
TEST_F(ChunkServerClientImplTest, ADataChannelNoDiskNamesIsClosedOnceItsRequestsEnded) {
  Notify({{1, "127.0.0.1:5000"}, {2, "127.0.0.1:5000"}});
  ASSERT_NE(DataChannel(1), nullptr);
  // Only disk 1 asked for a channel; disk 2 merely names the same address, and that alone opens
  // nothing.
  ASSERT_EQ(FakeNetwork::Get().ClientsAlive(), 1);

  // Another disk still there keeps it, and a disk moved back takes it again.
  Notify({{1, "127.0.0.1:5001"}});
  EXPECT_EQ(FakeNetwork::Get().ClientsAlive(), 1);
  Notify({{1, "127.0.0.1:5000"}});
  // Disk 1 is back on 5000 when disk 2 leaves, so at each step one of the two disks still names
  // the channel's address.
  Notify({{2, "127.0.0.1:5001"}});
  EXPECT_EQ(FakeNetwork::Get().ClientsAlive(), 1);
  // The return value counts the channels closed by this call.
  EXPECT_EQ(impl_->RetireUnnamedDataChannels(), 0u);

  // The last disk gone from it: closed and freed at once.
  {
    ScopedCapture capture;
    // Now neither disk names 5000. The map change itself closes the idle channel, with no separate
    // call to retire it.
    Notify({{1, "127.0.0.1:5001"}});
    EXPECT_EQ(FakeNetwork::Get().ClientsAlive(), 0);
    EXPECT_EQ(FakeNetwork::Get().client_closes, 1);
    EXPECT_EQ(impl_->rdma_channel_count(), 0u);
    EXPECT_EQ(LinesWith(capture, " data channel to 127.0.0.1:5000 closed: no disk of the map is there any more").size(),
              1u);
  }

  // A request waiting for its reply holds the channel until it ended.
  SingleChunkIORequest read;
  read.op_ = OP_READ;
  read.disk.disk_id = 1;
  read.data_length = 4096;
  // Opens the channel to 5001 on the way, since disk 1 moved there and had none yet. The send
  // stays unanswered, so its context remains outstanding and the callback has nothing to do.
  ASSERT_EQ(impl_->AioReadChunkWithRDMA(
                &read, [](int32_t, SingleChunkIORequest*, void*) {}, nullptr),
            0);
  ASSERT_EQ(FakeNetwork::Get().Sends().size(), 1u);
  // Both disks must move, as disk 2 was on 5001 as well. After this only the pending request keeps
  // that channel.
  Notify({{1, "127.0.0.1:5002"}, {2, "127.0.0.1:5002"}});
  EXPECT_EQ(FakeNetwork::Get().ClientsAlive(), 1);
  EXPECT_EQ(impl_->RetireUnnamedDataChannels(), 0u);
  // Stands in for the end of the request: destroying the context releases its hold on the channel.
  // The cast names the exact type because the fake hands the context back untyped. The channel
  // isn't closed here but by the next retire call.
  delete static_cast<RdmaIORequestContext*>(FakeNetwork::Get().Sends()[0].ctx);
  EXPECT_EQ(impl_->RetireUnnamedDataChannels(), 1u);
  EXPECT_EQ(FakeNetwork::Get().ClientsAlive(), 0);
  EXPECT_EQ(impl_->RetireUnnamedDataChannels(), 0u) << "nothing left to try";

  // The new address's channel opens on use as before.
  EXPECT_NE(DataChannel(1), nullptr);
  EXPECT_EQ(FakeNetwork::Get().Opens().back().addr, "127.0.0.1:5002");
}

TEST_F(ChunkServerClientImplTest, OnlyLiteralAddressesBecomeChannelsAndRefusalsAreNotCached) {
  // Only a plain IP address with a port is accepted. Schemes, socket paths, host names, a missing
  // port, the wildcard address and a leading blank are refused, and so is "@1": the sub-queue has
  // to be cut off before an address is used for a channel.
  const char* refused[] = {"dns:127.0.0.1:6000",
                           "unix:/tmp/chunkserver.sock",
                           "localhost:6000",
                           "127.0.0.1",
                           "",
                           "0.0.0.0:6000",
                           " 127.0.0.1:6000",
                           "127.0.0.1:6000@1"};
  for (const char* addr : refused) {
    SCOPED_TRACE(addr);
    ScopedCapture capture;
    CSChannel* cs = nullptr;
    EXPECT_EQ(impl_->CreateChannel(addr, &cs), -error::kErrorChunkClientConnectFail);
    EXPECT_EQ(cs, nullptr);
    RdmaChannel* data = nullptr;
    EXPECT_EQ(impl_->GetOrCreateRdmaChannel(addr, &data), -error::kErrorChunkClientConnectFail);
    EXPECT_EQ(data, nullptr);
    // One line from the control path and, below, one from the data path, each naming the address
    // it refused.
    EXPECT_EQ(LinesWith(capture, std::string("csbrpc_init :csbrpc init failed, csaddr=") + addr).size(), 1u);
    EXPECT_EQ(LinesWith(capture, std::string("endpoint=") + addr).size(), 1u);
  }
  EXPECT_EQ(impl_->cs_channel_count(), 0u);
  EXPECT_EQ(impl_->rdma_channel_count(), 0u);
  EXPECT_TRUE(FakeNetwork::Get().Opens().empty()) << "no client is made for a refused address";

  // Disks whose map text gives such addresses get no channel, and each
  // request tries again.
  Notify({{3, "dns:chunkserver:6000"}, {4, "127.0.0.1:5000,127.0.0.1:6000,127.0.0.1:7000"}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    ScopedCapture capture;
    EXPECT_EQ(impl_->GetOrCreateCSChannel(3), nullptr);
    EXPECT_EQ(impl_->GetOrCreateCSChannel(4), nullptr) << "three tokens give no control address";
    EXPECT_EQ(DataChannel(3), nullptr);
    // Two control failures, for disks 3 and 4, and one data failure for disk 3. The second round
    // logs three again, which shows that a refusal isn't remembered.
    EXPECT_EQ(LinesWith(capture, " CreateChannel failed address=").size(), 3u);
  }
  EXPECT_NE(DataChannel(4), nullptr) << "its data address is literal";
}

TEST_F(ChunkServerClientImplTest, MissingDisksAndFailedOpensGiveNoChannel) {
  {
    ScopedCapture capture;
    EXPECT_EQ(impl_->GetOrCreateCSChannel(99), nullptr);
    EXPECT_TRUE(LinesWith(capture, "=99").empty()) << "no warning for the RPC form";
    // An unlikely starting value, passed straight to the client, shows that an unknown disk leaves
    // the caller's sub-queue untouched.
    uint32_t sq = 123;
    EXPECT_EQ(impl_->GetOrCreateRdmaChannel(99, &sq), nullptr);
    EXPECT_EQ(sq, 123u);
    EXPECT_EQ(LinesWith(capture, " disk_id=99not found in cdmap, amazing, cdmap may error").size(), 1u);
  }

  // The placeholder transport of the server refuses every open, as this
  // fake does when told to.
  FakeNetwork::Get().open_result = -error::kErrorNetworkTypeNotSupported;
  Notify({{1, "127.0.0.1:5000@3,127.0.0.1:6000"}});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ScopedCapture capture;
    EXPECT_EQ(DataChannel(1), nullptr);
    // The fake records an open before it is known to fail, so the count equals the number of
    // attempts.
    EXPECT_EQ(FakeNetwork::Get().Opens().size(), static_cast<size_t>(attempt)) << "each request tries again";
    EXPECT_EQ(FakeNetwork::Get().ClientsAlive(), 0) << "the failed client is destroyed";
    EXPECT_EQ(LinesWith(capture, " rdma open failed ret=").size(), 1u);
    EXPECT_EQ(LinesWith(capture, "endpoint=127.0.0.1:5000").size(), 1u);
    EXPECT_EQ(LinesWith(capture, " CreateChannel failed address=127.0.0.1:5000").size(), 1u);
  }
  // A failed open must leave no pointer behind. That is why the same disk gets its channel below
  // as soon as opens succeed, without a new map.
  EXPECT_EQ(impl_->FindDisk(1)->rdma_channel, nullptr);
  FakeNetwork::Get().open_result = 0;
  uint32_t sq = 0;
  EXPECT_NE(DataChannel(1, &sq), nullptr);
  EXPECT_EQ(sq, 3u);
}

TEST_F(ChunkServerClientImplTest, InitTakesTheTimeoutOnceAndShutdownClearsIt) {
  EXPECT_TRUE(impl_->inited());
  EXPECT_EQ(impl_->timeout_ms(), 1000u);
  ChunkClientOptions other = options_;
  other.cs_rpc_timeout_ms = 77;
  ScopedCapture capture;
  // A second Init reports success but keeps the first options, so the timeout remains 1000 and the
  // 77 is never taken.
  EXPECT_EQ(impl_->Init(&other), 0);
  EXPECT_EQ(LinesWith(capture, "csimpl already init ").size(), 1u);
  EXPECT_EQ(impl_->timeout_ms(), 1000u);
  EXPECT_EQ(impl_->Shutdown(), 0);
  EXPECT_FALSE(impl_->inited());
}

// --- Request building: each message is serialised, parsed back and its
// present fields compared. ---

std::set<int> PresentFields(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields returns only the fields that are present, so the set shows what was sent as well as
  // what was left out, which comparing values alone would miss.
  m.GetReflection()->ListFields(m, &fields);
  std::set<int> out;
  for (const auto* f : fields) out.insert(f->number());
  return out;
}

::store::ChunkIORequest Reparsed(const ::store::ChunkIORequest& built) {
  ::store::ChunkIORequest back;
  // Going through the serialised bytes means the checks see what a receiver would parse, not the
  // state of the message in memory.
  EXPECT_TRUE(back.ParseFromString(built.SerializeAsString()));
  return back;
}

// Gives nearly every field a value of its own, so two fields swapped while building a request show
// up in the comparisons.
void FillRecord(SingleChunkIORequest* r, int32_t op) {
  r->op_ = op;
  r->chunk_id = 0x0100000000000009ull;
  r->disk.disk_id = 0x100000007ull;  // only the low 32 bits travel
  r->disk.shard_gen = 11;
  r->offset = 4096;
  r->data_length = 8192;
  r->meta_length = 128;
  r->chunk_size = 65536;
  r->shard_idx = 2;
  r->io_flag = kIoFlagMetaOnly;
  r->decode_in_ec = true;
  r->cdmap_ver = 99;
}

TEST_F(ChunkServerClientImplTest, BuildsReadAndAppendRequests) {
  // Field numbers expected in every case below; 11 is added for a read that decodes and 13 for a
  // record that carries an extent.
  const std::set<int> kCommon = {1, 3, 4, 5, 6, 7, 9, 10, 12, 15};
  struct Case {
    const char* name;
    int32_t op;
    int kind;  // 0: the base record, else an erasure-coded record of that kind
    bool decode;
    ::store::ChunkIORequestType type;
    bool has_tx;
  } cases[] = {
      {"read kind 1", OP_READ, 0, true, ::store::READ, false},
      {"read kind 1, no decode", OP_READ, 0, false, ::store::READ, false},
      {"read kind 2", OP_READ, 2, true, ::store::READ, false},
      {"read kind 3", OP_READ, 3, true, ::store::READ, true},
      {"ec append kind 2", OP_APPEND, 2, true, ::store::WRITE, false},
      {"ec append kind 3", OP_APPEND, 3, true, ::store::WRITE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SingleChunkIORequest> rec;
    if (c.kind == 0) {
      rec = std::make_unique<SingleChunkIORequest>();
    } else {
      auto ec = std::make_unique<ECSingleChunkIORequest>();
      ec->req_type = static_cast<uint8_t>(c.kind);
      // Set for kind 2 as well, though only kind 3 sends it: the kind decides, not whether the
      // extent is filled in.
      ec->extent_chunk_offset = 12288;
      ec->extent_length = 512;
      rec = std::move(ec);
    }
    FillRecord(rec.get(), c.op);
    rec->decode_in_ec = c.decode;
    if (c.op == OP_APPEND) {
      // The slices must be as long as FillRecord's data_length of 8192 and meta_length of 128,
      // because building an append with a shorter data slice aborts the process.
      rec->data.append(std::string(8192, 'd'));
      rec->meta.append(std::string(128, 'm'));
    }
    ::store::ChunkIORequest built;
    ASSERT_EQ(impl_->CreateIORequest(&built, rec.get()), 0);
    const ::store::ChunkIORequest m = Reparsed(built);

    std::set<int> want = kCommon;
    // The appends have the decode flag set too, but it travels only with reads.
    if (c.op == OP_READ && c.decode) want.insert(11);
    if (c.has_tx) want.insert(13);
    EXPECT_EQ(PresentFields(m), want);
    EXPECT_EQ(m.chunk_id(), 0x0100000000000009ull);
    EXPECT_EQ(m.type(), c.type);
    EXPECT_EQ(m.disk_id(), 7u);
    EXPECT_EQ(m.offset(), 4096u);
    EXPECT_EQ(m.data_length(), 8192u);
    EXPECT_EQ(m.meta_length(), 128u);
    EXPECT_EQ(m.shard_ver(), 11u);
    EXPECT_TRUE(m.is_client());
    EXPECT_EQ(m.io_flag(), kIoFlagMetaOnly);
    EXPECT_EQ(m.lc().chunk_size(), 65536u);
    EXPECT_EQ(m.lc().shard_idx(), 2u);
    EXPECT_EQ(PresentFields(m.lc()), (std::set<int>{1, 2}));
    if (c.has_tx) {
      EXPECT_EQ(m.tx().chunk_offset(), 12288u);
      EXPECT_EQ(m.tx().length(), 512u);
    }
  }
}

TEST_F(ChunkServerClientImplTest, BuildsControlAndSparseRequests) {
  struct Case {
    int32_t op;
    ::store::ChunkIORequestType type;
  } control[] = {
      {Chunk_Delete, ::store::PURGE},
      {Chunk_Seal, ::store::SEAL},
      {Chunk_Query, ::store::QUERY},
      {Chunk_Attr, ::store::ATTR},
  };
  for (const Case& c : control) {
    SCOPED_TRACE(c.op);
    SingleChunkEventRequest rec;
    // Fills the io flag and the decode flag as well, so their absence from the message is a choice
    // of CreateOPRequest and not a matter of empty input.
    FillRecord(&rec, c.op);
    ::store::ChunkIORequest built;
    ASSERT_EQ(impl_->CreateOPRequest(&built, &rec), 0);
    const ::store::ChunkIORequest m = Reparsed(built);
    EXPECT_EQ(static_cast<int>(m.type()), static_cast<int>(c.type));
    EXPECT_EQ(PresentFields(m), (std::set<int>{1, 3, 4, 5, 6, 7, 9, 10, 12})) << "no io_flag, no decode flag";
    EXPECT_EQ(m.data_length(), 8192u);
    EXPECT_EQ(PresentFields(m.lc()), std::set<int>{2}) << "lc holds only the shard index";
    EXPECT_EQ(m.lc().shard_idx(), 2u);
  }
  // A record with every value 0 still sends lc.
  SingleChunkEventRequest empty;
  empty.op_ = Chunk_Delete;
  ::store::ChunkIORequest built;
  impl_->CreateOPRequest(&built, &empty);
  const ::store::ChunkIORequest m = Reparsed(built);
  // Values of 0 are left out, and three fields remain. Field 10 or 12 must not be made to depend
  // on a non-zero value.
  EXPECT_EQ(PresentFields(m), (std::set<int>{3, 10, 12}));
  EXPECT_TRUE(PresentFields(m.lc()).empty());

  // No segments still makes a valid request, just without field 17; three show that the list is
  // carried whole.
  for (size_t n : {0u, 3u}) {
    SCOPED_TRACE(n);
    SparseChunkIORequest sparse;
    sparse.chunk_id = 5;
    sparse.disk.disk_id = 3;
    sparse.disk.shard_gen = 4;
    sparse.shard_idx = 1;
    sparse.io_flag = 2;
    sparse.decode_in_ec = true;
    for (size_t i = 0; i < n; ++i) {
      ReadSegment seg;
      // For n = 3 the offsets run 24576, 16384, 8192 with lengths 4096, 8192, 12288. Falling
      // offsets prove that the segments keep the caller's order and aren't sorted.
      seg.offset = static_cast<uint32_t>(8192 * (n - i));
      seg.length = static_cast<uint32_t>(4096 * (i + 1));
      sparse.segments.push_back(seg);
    }
    ::store::ChunkIORequest sb;
    ASSERT_EQ(impl_->CreateSparseIORequest(&sb, &sparse), 0);
    const ::store::ChunkIORequest s = Reparsed(sb);
    std::set<int> want = {1, 3, 4, 9, 10, 11, 12, 15};
    if (n > 0) want.insert(17);
    EXPECT_EQ(PresentFields(s), want);
    EXPECT_EQ(s.type(), ::store::SPARSE_READ);
    EXPECT_EQ(s.lc().shard_idx(), 1u);
    ASSERT_EQ(s.read_segs_size(), static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(s.read_segs(static_cast<int>(i)).offset(), sparse.segments[i].offset);
      EXPECT_EQ(s.read_segs(static_cast<int>(i)).length(), sparse.segments[i].length);
    }
  }
}

TEST_F(ChunkServerClientImplTest, AnAppendWithoutMetasIsNotComparedWithItsMetaSlice) {
  SingleChunkIORequest rec;
  FillRecord(&rec, OP_APPEND);
  // The record says no metas although its slice holds 64 bytes. A length of 0 skips the length
  // check, so the request is built and 0 is sent.
  rec.meta_length = 0;
  rec.data.append(std::string(8192, 'd'));
  rec.meta.append(std::string(64, 'm'));
  ::store::ChunkIORequest built;
  EXPECT_EQ(impl_->CreateIORequest(&built, &rec), 0);
  EXPECT_EQ(built.meta_length(), 0u);
}

// A chunk GC purged answers "already deleted" to the chunk usage queries
// that still list it, as one never made answers "not exist": neither is a
// failure worth a line. Other refusals are, a few a second.
TEST(ChunkServerClientQuery, ChunksGoneAreNoWarningAndFailuresAreLimited) {
  const struct {
    int answer;
    int calls;
    size_t lines;
  } cases[] = {
      {error::kErrorChunkNotExist, 5, 0},
      {error::kErrorChunkAlreadyDeleted, 5, 0},
      {error::kErrorChunkIoError, 1, 1},
      {error::kErrorChunkIoError, 50, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScopedCapture capture;
    // Taken before the first call so that the window count below covers the whole loop.
    const long from_s = common::LogLimitRecorder::GetTimeS();
    int answered = 0;
    for (int i = 0; i < c.calls; ++i) {
      common::rpc::Controller cntl;
      ::store::ChunkIOResponse rsp;
      rsp.set_r(c.answer);
      SingleChunkQueryRequest query;
      query.chunk_id = 7;
      // The callback runs before this returns, since it counts into a local checked right after
      // the loop. The controller and response are on the stack, so the handler must not free them.
      HandleAioQuery(
          &cntl, &rsp, [&answered](int, SingleChunkQueryRequest*, void*) { ++answered; }, &query, nullptr);
    }
    EXPECT_EQ(answered, c.calls);
    // Counts the clock seconds touched: a loop from second 100 to second 101 gives 2, so up to 20
    // lines are allowed.
    const size_t windows = static_cast<size_t>(common::LogLimitRecorder::GetTimeS() - from_s + 1);
    const size_t lines = LinesWith(capture, "AioQueryChunk failed").size();
    // Below ten lines the limit can't take effect, so the count must match exactly.
    if (c.lines < 10) {
      EXPECT_EQ(lines, c.lines);
    } else {
      EXPECT_GE(lines, c.lines);
      EXPECT_LE(lines, c.lines * windows);
    }
  }
}

// A store that stays full refuses every retry of every region's append:
// a few lines a second say so, not one a refusal.
TEST(ChunkServerClientAppend, RefusedAppendsWarnAFewTimesASecond) {
  ScopedCapture capture;
  const long from_s = common::LogLimitRecorder::GetTimeS();
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    // On the heap, unlike in the query test, because the append callback receives both objects and
    // deletes them.
    auto* cntl = new common::rpc::Controller;
    auto* rsp = new ::store::ChunkIOResponse;
    rsp->set_r(error::kErrorChunkDiskFull);
    ReplicaChunkIORequest append;
    append.chunk_id = 7;
    HandleAioAppend(
        cntl, rsp,
        [&answered](int32_t r, ReplicaChunkIORequest*, common::rpc::Controller* c, ::store::ChunkIOResponse* m) {
          // The response holds the code as a positive number and the callback gets it negated.
          EXPECT_EQ(r, -error::kErrorChunkDiskFull);
          ++answered;
          delete c;
          delete m;
        },
        &append);
  }
  EXPECT_EQ(answered, 50);
  // Ten lines a second: the loop may have spanned a second's turn.
  const size_t windows = static_cast<size_t>(common::LogLimitRecorder::GetTimeS() - from_s + 1);
  const size_t lines = LinesWith(capture, "AioAppend failed").size();
  // Fifty refusals use up at least one second's allowance of ten, however the loop falls across
  // seconds.
  EXPECT_GE(lines, 10u);
  EXPECT_LE(lines, 10u * windows);
}

TEST_F(ChunkServerClientImplTest, BrokenRecordsStopTheProcess) {
  // This style runs the test binary anew for each death check instead of only forking, which
  // matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SingleChunkIORequest short_data;
  FillRecord(&short_data, OP_APPEND);
  // Half of the 8192 bytes the record announces; the metas match, so the data length alone causes
  // the abort.
  short_data.data.append(std::string(4096, 'd'));
  short_data.meta.append(std::string(128, 'm'));
  ::store::ChunkIORequest m;
  EXPECT_EXIT(impl_->CreateIORequest(&m, &short_data), ::testing::KilledBySignal(SIGABRT), "");
  SingleChunkIORequest read;
  FillRecord(&read, OP_READ);
  // A read is no control operation, so this builder refuses it even though the record is otherwise
  // complete.
  EXPECT_EXIT(impl_->CreateOPRequest(&m, &read), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(impl_->CreateOPRequest(&m, nullptr), ::testing::KilledBySignal(SIGABRT), "");
  // A control operation given a request of another kind.
  SingleChunkEventRequest seal;
  seal.op_ = Chunk_Seal;
  // The operation in the request must fit the method called: a seal passed to a delete aborts
  // instead of being sent as either.
  EXPECT_EXIT(impl_->DeleteChunk(&seal), ::testing::KilledBySignal(SIGABRT), "");
  SingleChunkDeleteRequest record;
  EXPECT_EXIT(impl_->AioDeleteChunk(
                  &record, &seal, [](int, SingleChunkDeleteRequest*, void*) {}, nullptr),
              ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
