// Chunk I/O against the stand-in's chunk servers through the generated stub,
// replicated pool: the round trip, rejected writes that leave the shard as
// it was, seal, query and purge, sparse reads and the disk limit.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/error.h"
#include "common/rpc/controller.h"
#include "tools/chunkstore_standin/ec_codec.h"
#include "tools/chunkstore_standin/testing/ec_writer.h"
#include "tools/chunkstore_standin/testing/standin_fixture.h"
#include "tools/standin_common/chunk_io_flags.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

class ChunkStoreStandinReplicated : public StandinFixture {
 protected:
  void SetUp() override {
    StartStore();
    chunk_ = Alloc(kRep, 1).at(0);
    replicas_ = Shards(chunk_);
    ASSERT_EQ(replicas_.size(), 3u);
    cdmap_ver_ = Map(kRep).cdmap_ver();
  }

  // 12288 bytes with their 192 bytes of metas on every replica.
  void WriteThree() {
    for (uint32_t v : replicas_) {
      Io io = Write(chunk_, v, 0, data_, metas_, 12288);
      ASSERT_EQ(io.rpc_code, 0);
      ASSERT_EQ(io.r(), 0) << "vdisk " << v;
      EXPECT_EQ(io.resp.cdmap_ver(), cdmap_ver_);
    }
  }

  uint64_t chunk_ = 0;
  std::vector<uint32_t> replicas_;
  uint64_t cdmap_ver_ = 0;
  const std::string data_ = Pattern(12288, 1);
  const std::string metas_ = Pattern(192, 2);
};

TEST_F(ChunkStoreStandinReplicated, RoundTripWithMetas) {
  WriteThree();
  for (uint32_t v : replicas_) {
    Io io = Read(chunk_, v, 0, 12288, 192);
    ASSERT_EQ(io.r(), 0);
    EXPECT_EQ(io.resp.data_length(), 12288u);
    EXPECT_EQ(io.resp.meta_length(), 192u);
    EXPECT_TRUE(SameBytes(io.reply, data_ + metas_));
    EXPECT_EQ(io.resp.cdmap_ver(), cdmap_ver_);
  }
  // Metas only, asked with io_flag 2 and with 3: no data part at all.
  for (uint64_t flag : {2u, 3u}) {
    Io io = Read(chunk_, replicas_[1], 0, 12288, 192, flag);
    ASSERT_EQ(io.r(), 0);
    EXPECT_EQ(io.resp.data_length(), 0u);
    EXPECT_EQ(io.resp.meta_length(), 192u);
    EXPECT_TRUE(SameBytes(io.reply, metas_)) << "io_flag " << flag;
  }
  // A part: the middle block with its meta; a read past the end is cut there.
  Io middle = Read(chunk_, replicas_[2], 4096, 4096, 64);
  EXPECT_TRUE(SameBytes(middle.reply, data_.substr(4096, 4096) + metas_.substr(64, 64)));
  Io past = Read(chunk_, replicas_[0], 8192, 8192, 128);
  ASSERT_EQ(past.r(), 0);
  EXPECT_TRUE(SameBytes(past.data(), data_.substr(8192)));
  EXPECT_TRUE(SameBytes(past.metas(), metas_.substr(128)));
  // Without metas asked, none come.
  Io plain = Read(chunk_, replicas_[0], 0, 12288, 0);
  EXPECT_TRUE(SameBytes(plain.reply, data_));
}

TEST_F(ChunkStoreStandinReplicated, RejectedWritesLeaveTheShard) {
  WriteThree();
  const uint32_t v = replicas_[0];
  const std::string more = Pattern(4096, 3);
  struct Case {
    const char* name;
    int want;
    std::function<void(store::ChunkIORequest*, std::string*)> change;
  };
  const std::vector<Case> cases = {
      {"offset behind the end", kBad, [](auto* r, auto*) { r->set_offset(8192); }},
      {"offset past the end", kBad, [](auto* r, auto*) { r->set_offset(16384); }},
      {"attachment shorter than the lengths", kBad, [](auto*, auto* a) { a->pop_back(); }},
      {"attachment longer than the lengths", kBad, [](auto*, auto* a) { a->push_back('x'); }},
      {"meta length not data / 64", kBad,
       [](auto* r, auto* a) {
         r->set_meta_length(32);
         a->resize(4096 + 32);
       }},
      {"lc size not offset + length", kBad, [](auto* r, auto*) { r->mutable_lc()->set_chunk_size(20000); }},
      {"an extent on a replica", kBad, [](auto* r, auto*) { r->mutable_tx()->set_length(0); }},
      {"wrong shard version", kCdmap, [](auto* r, auto*) { r->set_shard_ver(r->shard_ver() + 1); }},
      {"a vdisk this server does not hold", kCdmap, [](auto* r, auto*) { r->set_disk_id(r->disk_id() % 4 + 1); }},
      {"an unknown vdisk", kCdmap, [](auto* r, auto*) { r->set_disk_id(99); }},
      {"past the pool's chunk size", kTooLong,
       [](auto* r, auto*) { r->mutable_lc()->set_chunk_size((64u << 20) + 4096); }},
  };
  for (const Case& c : cases) {
    store::ChunkIORequest req = Request(store::WRITE, chunk_, v);
    req.set_offset(12288);
    req.set_data_length(4096);
    req.set_meta_length(64);
    req.mutable_lc()->set_chunk_size(12288 + 4096);
    std::string attachment = more + metas_.substr(0, 64);
    c.change(&req, &attachment);
    Io io = SendTo(v, req, attachment);
    ASSERT_EQ(io.rpc_code, 0) << c.name;
    EXPECT_EQ(io.r(), c.want) << c.name;
    EXPECT_TRUE(io.reply.empty()) << c.name;
    // The shard and the chunk are as they were.
    Io q = Query(chunk_, v);
    EXPECT_EQ(q.r(), 0) << c.name;
    EXPECT_EQ(q.resp.lc().chunk_size(), 12288u) << c.name;
    EXPECT_TRUE(SameBytes(Read(chunk_, v, 0, 16384, 256).reply, data_ + metas_)) << c.name;
  }
  // The same append, well formed, is taken after all of them.
  EXPECT_EQ(Write(chunk_, v, 12288, more, metas_.substr(0, 64), 16384).r(), 0);
  EXPECT_EQ(Query(chunk_, v).resp.lc().chunk_size(), 16384u);
}

TEST_F(ChunkStoreStandinReplicated, SealQueryPurge) {
  WriteThree();
  Io seal = Seal(chunk_, replicas_[0], 0);
  EXPECT_EQ(seal.r(), 0);
  EXPECT_EQ(seal.resp.data_length(), 12288u);
  // The seal holds on every replica: another one reports it, with the length.
  Io again = Seal(chunk_, replicas_[1], 0);
  EXPECT_EQ(again.r(), kSealed);
  EXPECT_EQ(again.resp.data_length(), 12288u);
  EXPECT_EQ(Write(chunk_, replicas_[2], 12288, Pattern(4096, 5), "", 16384).r(), kSealed);
  for (uint32_t v : replicas_) {
    Io q = Query(chunk_, v);
    EXPECT_EQ(q.r(), 0);
    EXPECT_TRUE(q.resp.is_sealed());
    ASSERT_TRUE(q.resp.has_lc());
    EXPECT_EQ(q.resp.lc().chunk_size(), 12288u);
  }
  EXPECT_EQ(Purge(chunk_, replicas_[0]).r(), 0);
  EXPECT_EQ(Purge(chunk_, replicas_[0]).r(), kDeleted);
  EXPECT_EQ(Read(chunk_, replicas_[0], 0, 4096, 0).r(), kDeleted);
  EXPECT_EQ(Query(chunk_, replicas_[0]).r(), kDeleted);
  EXPECT_EQ(Write(chunk_, replicas_[0], 0, Pattern(4096, 6), "", 4096).r(), kDeleted);
  // The other replicas keep their bytes.
  EXPECT_TRUE(SameBytes(Read(chunk_, replicas_[1], 0, 12288, 0).reply, data_));
  // An id allocated and never written is not there.
  const uint64_t fresh = Alloc(kRep, 1).at(0);
  const uint32_t fv = Shards(fresh).at(0);
  EXPECT_EQ(Query(fresh, fv).r(), kNotExist);
  EXPECT_EQ(Read(fresh, fv, 0, 4096, 0).r(), kNotExist);
  EXPECT_EQ(Purge(fresh, fv).r(), kDeleted);
}

// A chunk written through one vdisk only (as an EC chunk shorter than a
// stripe leaves its other data shard): purging all of them leaves it nowhere.
TEST_F(ChunkStoreStandinReplicated, PurgeOfAShardNeverWrittenLeavesTheChunkDeleted) {
  ASSERT_EQ(Write(chunk_, replicas_[0], 0, data_, metas_, 12288).r(), 0);
  EXPECT_EQ(Query(chunk_, replicas_[1]).r(), 0);
  for (uint32_t v : replicas_) EXPECT_EQ(Purge(chunk_, v).r(), 0) << "vdisk " << v;
  for (uint32_t v : replicas_) {
    EXPECT_EQ(Query(chunk_, v).r(), kDeleted) << "vdisk " << v;
    EXPECT_EQ(Purge(chunk_, v).r(), kDeleted) << "vdisk " << v;
  }
}

TEST_F(ChunkStoreStandinReplicated, SealLengths) {
  WriteThree();
  // Longer than written: refused, and nothing sealed.
  EXPECT_EQ(Seal(chunk_, replicas_[0], 16384).r(), kBad);
  EXPECT_FALSE(Query(chunk_, replicas_[0]).resp.is_sealed());
  // Shorter: reads stop there.
  Io seal = Seal(chunk_, replicas_[0], 8192);
  EXPECT_EQ(seal.r(), 0);
  EXPECT_EQ(seal.resp.data_length(), 8192u);
  Io read = Read(chunk_, replicas_[2], 0, 12288, 192);
  EXPECT_TRUE(SameBytes(read.data(), data_.substr(0, 8192)));
  EXPECT_TRUE(SameBytes(read.metas(), metas_.substr(0, 128)));
  EXPECT_EQ(Query(chunk_, replicas_[1]).resp.lc().chunk_size(), 8192u);
}

TEST_F(ChunkStoreStandinReplicated, SparseReadsAndOtherTypes) {
  WriteThree();
  store::ChunkIORequest req = Request(store::SPARSE_READ, chunk_, replicas_[0]);
  for (auto [off, len] : {std::pair{8192u, 4096u}, std::pair{0u, 4096u}}) {
    auto* seg = req.add_read_segs();
    seg->set_offset(off);
    seg->set_length(len);
  }
  Io io = Send(req);
  ASSERT_EQ(io.r(), 0);
  // Data pieces in the caller's order, then their metas in the same order.
  EXPECT_TRUE(SameBytes(io.data(), data_.substr(8192, 4096) + data_.substr(0, 4096)));
  EXPECT_TRUE(SameBytes(io.metas(), metas_.substr(128, 64) + metas_.substr(0, 64)));
  req.set_io_flag(2);
  Io meta_only = Send(req);
  EXPECT_EQ(meta_only.resp.data_length(), 0u);
  EXPECT_TRUE(SameBytes(meta_only.reply, metas_.substr(128, 64) + metas_.substr(0, 64)));
  // Caps: 257 segments, or more than 2 MiB in all.
  store::ChunkIORequest many = Request(store::SPARSE_READ, chunk_, replicas_[0]);
  for (int i = 0; i < 257; ++i) many.add_read_segs()->set_length(1);
  EXPECT_EQ(Send(many).r(), kBad);
  store::ChunkIORequest big = Request(store::SPARSE_READ, chunk_, replicas_[0]);
  big.add_read_segs()->set_length((2u << 20) + 1);
  EXPECT_EQ(Send(big).r(), kBad);
  // ATTR carries nothing; the types a client never sends are refused.
  EXPECT_EQ(Send(Request(store::ATTR, chunk_, replicas_[0])).r(), 0);
  for (auto type : {store::START, store::NEG_SEAL_PREPARE, store::NEG_SEAL, store::FORCE_APPEND,
                    static_cast<store::ChunkIORequestType>(11)}) {
    EXPECT_EQ(Send(Request(type, chunk_, replicas_[0])).r(), kBad) << type;
  }
  // Shard index 0 and all ones are both taken on a replica.
  store::ChunkIORequest q = Request(store::QUERY, chunk_, replicas_[1]);
  q.mutable_lc()->set_shard_idx(0xFFFFFFFF);
  EXPECT_EQ(Send(q).r(), 0);
}

TEST_F(ChunkStoreStandinReplicated, UnservedMethodsKeepTheirDefault) {
  store::ListChunkRequest req;
  store::ListChunkResponse resp;
  common::rpc::Controller cntl;
  common::rpc::Channel channel;
  common::rpc::ChannelOptions co;
  ASSERT_EQ(channel.Init(store_->server_address(1).as_str(), &co), 0);
  store::ChunkServerService_Stub(&channel).DealListChunkRequest(&cntl, &req, &resp, nullptr);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(cntl.ErrorText(), "Method DealListChunkRequest() not implemented.");
}

class ChunkStoreStandinDiskFull : public StandinFixture {};

TEST_F(ChunkStoreStandinDiskFull, WritesPastTheDiskAnswer12107) {
  StandinOptions o = Options();
  o.disk_bytes = 1u << 20;
  StartStore(o);
  const uint64_t chunk = Alloc(kRep, 1).at(0);
  const uint32_t v = Shards(chunk).at(0);
  const std::string block = Pattern(65536, 9);
  const std::string metas(1024, 'm');
  uint32_t length = 0;
  int r = 0;
  // 15 appends of 66560 bytes fit a MiB, the 16th does not.
  while ((r = Write(chunk, v, length, block, metas, length + 65536).r()) == 0) length += 65536;
  EXPECT_EQ(r, kDiskFull);
  EXPECT_EQ(length, 15u * 65536);
  EXPECT_EQ(Query(chunk, v).resp.lc().chunk_size(), length);
  // Space comes back with a purge.
  EXPECT_EQ(Purge(chunk, v).r(), 0);
  const uint64_t other = Alloc(kRep, 1).at(0);
  EXPECT_EQ(store_->core().used_bytes(v), 0u);
  (void)other;
}

// A vdisk's reserve is filled only by appends flagged as GC copies: the
// others stop short of it with 12107, the flagged ones go on to the disk's
// end.
TEST_F(ChunkStoreStandinDiskFull, OnlyFlaggedAppendsFillTheReserve) {
  StandinOptions o = Options();
  o.disk_bytes = 1u << 20;
  o.reserve_bytes = 4 * 66560;
  StartStore(o);
  const std::string block = Pattern(65536, 9);
  const std::string metas(1024, 'm');
  struct Case {
    const char* name;
    uint64_t io_flag;
    uint32_t appends;  // of 66560 bytes before 12107
  };
  const Case cases[] = {{"plain", 0, 11}, {"a GC copy", standin_common::kIoFlagUseReserve, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t chunk = Alloc(kRep, 1).at(0);
    const uint32_t v = Shards(chunk).at(0);
    uint32_t length = 0;
    int r = 0;
    for (;;) {
      store::ChunkIORequest req = Request(store::WRITE, chunk, v);
      req.set_offset(length);
      req.set_data_length(65536);
      req.set_meta_length(1024);
      req.mutable_lc()->set_chunk_size(length + 65536);
      req.set_io_flag(c.io_flag);
      if ((r = Send(req, block + metas).r()) != 0) break;
      length += 65536;
    }
    EXPECT_EQ(r, kDiskFull);
    EXPECT_EQ(length, c.appends * 65536);
    EXPECT_EQ(Purge(chunk, v).r(), 0);
  }
}

// A new chunk's shards go to vdisks with room for a client's shard (a
// sixteenth of the disk here) while there are enough of them, then to those
// that refuse clients (GC copies still find the reserve). A client's append
// to a group with a vdisk short of room is refused on every shard alike, so
// that it stays retryable. Only once fewer vdisks than a chunk needs have
// room for a block in their reserve does the allocation answer 12107,
// handing out nothing, until a purge frees one.
TEST_F(ChunkStoreStandinDiskFull, NewChunksGoWhereTheRoomIs) {
  StandinOptions o = Options();
  o.disk_bytes = 1u << 20;
  o.reserve_bytes = 65536;
  StartStore(o);
  // One append of `length` bytes at `offset` to the chunk's shard on v.
  auto append = [&](uint64_t chunk, uint32_t v, uint32_t offset, uint32_t length, uint64_t io_flag) {
    store::ChunkIORequest req = Request(store::WRITE, chunk, v);
    req.set_offset(offset);
    req.set_data_length(length);
    req.set_meta_length(length / 64);
    req.mutable_lc()->set_chunk_size(offset + length);
    req.set_io_flag(io_flag);
    return Send(req, Pattern(length, offset) + std::string(length / 64, 'm')).r();
  };
  // Appends to the chunk's shards on `vdisks` in step until they refuse:
  // all of them alike, or the step fails the test.
  auto fill = [&](uint64_t chunk, const std::vector<uint32_t>& vdisks, uint64_t io_flag) {
    uint32_t length = 0;
    for (uint32_t step : {65536u, 4096u}) {
      for (;;) {
        std::set<int> answers;
        for (uint32_t v : vdisks) answers.insert(append(chunk, v, length, step, io_flag));
        EXPECT_EQ(answers.size(), 1u) << "some shards took the append, some refused it";
        if (*answers.begin() != 0) break;
        length += step;
      }
    }
  };
  auto on = [&](uint32_t pool, uint32_t count, uint32_t v) {
    int shards_on_v = 0;
    for (uint64_t id : Alloc(pool, count)) {
      const std::vector<uint32_t> shards = Shards(id);
      shards_on_v += static_cast<int>(std::count(shards.begin(), shards.end(), v));
    }
    return shards_on_v;
  };
  auto in_group = [](std::set<uint32_t> group) {
    return [group](const std::vector<uint32_t>& shards) {
      return std::set<uint32_t>(shards.begin(), shards.end()) == group;
    };
  };
  const uint64_t a = AllocWhere(kRep, in_group({1, 2, 3}));
  const uint64_t filler = AllocWhere(kRep, in_group({1, 2, 3}));
  fill(filler, {1}, 0);
  EXPECT_EQ(on(kRep, 32, 1), 0) << "shards of new chunks on the full vdisk 1";
  EXPECT_EQ(on(kEc, 32, 1), 0) << "shards of new chunks on the full vdisk 1";
  // Vdisk 2 has room, but vdisk 1 of the group does not.
  EXPECT_EQ(append(a, 2, 0, 4096, 0), kDiskFull);
  const uint64_t b = AllocWhere(kRep, in_group({2, 3, 4}));
  fill(b, {2, 3}, 0);
  // Every group has a full vdisk now: the one of the three full ones.
  EXPECT_EQ(on(kRep, 8, 4), 0) << "shards of new chunks on the roomy vdisk 4 beside full ones";
  EXPECT_EQ(on(kEc, 8, 4), 0) << "shards of new chunks on the roomy vdisk 4 beside full ones";
  const uint64_t c = Alloc(kRep, 1).at(0);
  ASSERT_EQ(Shards(c).size(), 3u);
  for (uint32_t v : Shards(c)) {
    EXPECT_EQ(append(c, v, 0, 4096, 0), kDiskFull) << "vdisk " << v;
    EXPECT_EQ(append(c, v, 0, 4096, standin_common::kIoFlagUseReserve), 0) << "vdisk " << v;
  }
  // The reserve of two vdisks filled too (GC copies, each shard on its own):
  // no chunk of three shards fits.
  const uint64_t d = Alloc(kRep, 1).at(0);
  fill(d, {1}, standin_common::kIoFlagUseReserve);
  fill(d, {2}, standin_common::kIoFlagUseReserve);
  for (uint32_t pool : {kRep, kEc}) {
    int r = 0;
    EXPECT_TRUE(Alloc(pool, 3, &r).empty()) << "pool " << pool;
    EXPECT_EQ(r, kDiskFull) << "pool " << pool;
  }
  ASSERT_EQ(Purge(filler, 1).r(), 0);
  int r = 0;
  EXPECT_EQ(Alloc(kEc, 3, &r).size(), 3u);
  EXPECT_EQ(r, 0);
}

// A pool with a room of its own (a quarter of each vdisk here) keeps it
// when the pools sharing the rest fill theirs, and fills no more than it:
// the stream file system's files on the meta pool still take appends when
// the regions' data has filled the store. The reserve is kept of the
// shared room, and capacities tell each pool's own.
TEST_F(ChunkStoreStandinDiskFull, APoolsOwnRoomStaysItsOwn) {
  constexpr uint64_t kMiB = 1 << 20;
  StandinOptions o = Options();
  o.disk_bytes = 64 * kMiB;
  o.reserve_bytes = 4 * kMiB;
  o.pools = {DefaultPools()[0], DefaultPools()[0]};
  o.pools[0].room_percent = 25;
  o.pools[1].pool_id = 2;
  o.pools[1].name = "shared_rep3";
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("cs_rooms_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  o.state_dir = dir.string();
  StartStore(o);
  // Appends to the chunk's shard on vdisk 1 from `length` on until it
  // refuses even a block: the bytes it took.
  auto fill = [&](uint64_t chunk, uint32_t* length, uint64_t io_flag) {
    const uint32_t from = *length;
    for (uint32_t step : {1u << 20, 4096u}) {
      for (;;) {
        store::ChunkIORequest req = Request(store::WRITE, chunk, 1);
        req.set_offset(*length);
        req.set_data_length(step);
        req.set_meta_length(step / 64);
        req.mutable_lc()->set_chunk_size(*length + step);
        req.set_io_flag(io_flag);
        if (Send(req, Pattern(step, *length) + std::string(step / 64, 'm')).r() != 0) break;
        *length += step;
      }
    }
    return uint64_t{*length - from} * 65 / 64;
  };
  auto on1 = [](const auto& shards) { return shards[0] == 1; };
  // Clients stop short of a room by a 64th of it at most (a group with a
  // vdisk that full refuses them).
  auto near = [](uint64_t room) { return room - room / 64 - (4096 + 64); };
  const uint64_t data = AllocWhere(2, on1);
  uint32_t data_length = 0;
  const uint64_t shared = fill(data, &data_length, 0);
  EXPECT_GT(shared, near(44 * kMiB)) << "the shared room less the reserve";
  EXPECT_LE(shared, 44 * kMiB);
  uint32_t meta_length = 0;
  const uint64_t meta = AllocWhere(1, on1);
  const uint64_t own = fill(meta, &meta_length, 0);
  EXPECT_GT(own, near(16 * kMiB)) << "the own room, whole";
  EXPECT_LE(own, 16 * kMiB);
  const uint64_t gc = fill(data, &data_length, standin_common::kIoFlagUseReserve);
  EXPECT_GT(gc, 4 * kMiB - (4096 + 64)) << "the reserve, and what clients left";
  EXPECT_LE(gc, 4 * kMiB + 44 * kMiB / 64);

  store::PoolCapacityRequest creq;
  creq.add_pool_ids(1);
  creq.add_pool_ids(2);
  store::PoolCapacityResponse cap;
  common::rpc::Controller cntl;
  Master().DealPoolCapRequest(&cntl, &creq, &cap, nullptr);
  ASSERT_EQ(cap.pool_cap_infos_size(), 2);
  EXPECT_EQ(cap.total_cluster_capacity(), 256u);
  EXPECT_EQ(cap.pool_cap_infos(0).total_capacity(), 16u * 4 / 3) << "MiB of a quarter of four vdisks, three copies";
  // A quarter of 64 MiB is 16 MiB less 16 bytes: what the others hold
  // is 47 whole MiB.
  EXPECT_EQ(cap.pool_cap_infos(0).available_capacity(), 47u / 3) << "vdisk 1's quarter is full";
  EXPECT_EQ(cap.pool_cap_infos(1).total_capacity(), 44u * 4 / 3) << "the shared room less the reserve";
  EXPECT_EQ(cap.pool_cap_infos(1).available_capacity(), 44u * 3 / 3);

  // A restart finds each pool's share again in the journals.
  store_.reset();
  StartStore(o);
  EXPECT_EQ(fill(meta, &meta_length, 0), 0u);
  EXPECT_EQ(fill(data, &data_length, standin_common::kIoFlagUseReserve), 0u);
  store_.reset();
  std::filesystem::remove_all(dir);
}

// The pools' capacities tell what clients' appends will take: the reserve
// is GC's, and a vdisk whose every group has a full vdisk takes no client
// append, however much room it has. A store that refuses every client
// append reports none free, so the server's free-space check and health
// call it full rather than fine.
TEST_F(ChunkStoreStandinDiskFull, CapacitiesTellWhatClientsCanAppend) {
  constexpr uint64_t kMiB = 1 << 20;
  StandinOptions o = Options();
  o.disk_bytes = 64 * kMiB;
  o.reserve_bytes = 4 * kMiB;
  StartStore(o);
  struct Cap {
    uint64_t total = 0;
    uint64_t available = 0;
  };
  auto caps = [&] {
    store::PoolCapacityRequest creq;
    creq.add_pool_ids(kRep);
    creq.add_pool_ids(kEc);
    store::PoolCapacityResponse cap;
    common::rpc::Controller cntl;
    Master().DealPoolCapRequest(&cntl, &creq, &cap, nullptr);
    EXPECT_EQ(cap.r(), 0);
    std::map<uint32_t, Cap> out;
    for (const auto& info : cap.pool_cap_infos())
      out[info.pool_id()] = {info.total_capacity(), info.available_capacity()};
    return out;
  };
  // Of four vdisks of 64 MiB, 60 each are the clients': a third of it with
  // three copies, two thirds with two data shards of three.
  std::map<uint32_t, Cap> got = caps();
  EXPECT_EQ(got[kRep].total, 80u);
  EXPECT_EQ(got[kRep].available, 80u);
  EXPECT_EQ(got[kEc].total, 160u);
  EXPECT_EQ(got[kEc].available, 160u);

  // GC copies fill a vdisk to its end (a shard per vdisk, one chunk each,
  // allocated while every vdisk had room).
  std::map<uint32_t, uint64_t> chunks;
  for (uint32_t v : {1u, 2u, 3u}) {
    chunks[v] = AllocWhere(kRep, [v](const auto& shards) { return shards[0] == v; });
  }
  const uint64_t fresh =
      AllocWhere(kRep, [](const auto& shards) { return std::find(shards.begin(), shards.end(), 4u) != shards.end(); });
  auto fill = [&](uint32_t v) {
    uint32_t length = 0;
    for (uint32_t step : {1u << 20, 4096u}) {
      for (;;) {
        store::ChunkIORequest req = Request(store::WRITE, chunks[v], v);
        req.set_offset(length);
        req.set_data_length(step);
        req.set_meta_length(step / 64);
        req.mutable_lc()->set_chunk_size(length + step);
        req.set_io_flag(standin_common::kIoFlagUseReserve);
        if (Send(req, Pattern(step, length) + std::string(step / 64, 'm')).r() != 0) break;
        length += step;
      }
    }
  };
  fill(1);
  // The groups without vdisk 1 take appends on vdisks 2 to 4.
  got = caps();
  EXPECT_EQ(got[kRep].available, 60u) << "three vdisks' client room, less the reserve";
  EXPECT_EQ(got[kEc].available, 120u);
  fill(2);
  fill(3);
  // Vdisk 4 is empty, but every group holds a full vdisk: clients' appends
  // are refused everywhere.
  store::ChunkIORequest req = Request(store::WRITE, fresh, 4);
  req.set_data_length(4096);
  req.set_meta_length(64);
  req.mutable_lc()->set_chunk_size(4096);
  EXPECT_EQ(Send(req, Pattern(4096, 0) + std::string(64, 'm')).r(), kDiskFull);
  got = caps();
  EXPECT_EQ(got[kRep].available, 0u) << "the store refuses every client append";
  EXPECT_EQ(got[kEc].available, 0u) << "the store refuses every client append";
  EXPECT_EQ(got[kRep].total, 80u);
}

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

// A journal mostly made of a purged chunk is rewritten: it shrinks to what
// is left, and a restart rebuilds the same shards (the purged one stays
// deleted, the other keeps its bytes and its seal).
class ChunkStoreStandinCompaction : public StandinFixture {
 protected:
  void SetUp() override {
    MakeStateDir("cs_compact_");
    StartStore(options_);
  }
  // A fresh state directory, named in options_.
  void MakeStateDir(const std::string& prefix) {
    dir_ = std::filesystem::path(::testing::TempDir()) / (prefix + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    options_ = Options();
    options_.state_dir = dir_.string();
  }
  void TearDown() override {
    StandinFixture::TearDown();
    std::filesystem::remove_all(dir_);
    // A case that failed half-way leaves its copy too.
    std::filesystem::remove_all(dir_.string() + "_killed");
  }
  // Both files of the vdisk's journal: their records, and the main file's
  // zone of zeroes (kJournalZoneBytes at most) that the bounds below add.
  int64_t JournalBytes(uint32_t vdisk) const {
    const std::filesystem::path main = dir_ / ("vdisk-" + std::to_string(vdisk) + ".journal");
    return static_cast<int64_t>(std::filesystem::file_size(main) +
                                std::filesystem::file_size(main.string() + ".large"));
  }

  // What every shard of the chunks answers: a query and a whole read with
  // metas, on each vdisk of their groups.
  std::vector<std::string> Answers(const std::vector<uint64_t>& chunks) {
    std::vector<std::string> out;
    for (uint64_t chunk : chunks) {
      for (uint32_t v : Shards(chunk)) {
        const Io q = Query(chunk, v);
        store::ChunkIORequest req = Request(store::READ, chunk, v);
        req.set_data_length(1u << 20);
        req.set_meta_length((1u << 20) / 64);
        req.mutable_tx();
        const Io r = Send(req);
        out.push_back(
            fmt::format("chunk {:#x} vdisk {}: query r={} sealed={} size={}; read r={} data={} ex={} "
                        "bytes={:#x} metas={:#x}",
                        chunk, v, q.r(), q.resp.is_sealed(), q.resp.lc().chunk_size(), r.r(), r.resp.data_length(),
                        r.resp.ex_length(), std::hash<std::string>()(r.data()), std::hash<std::string>()(r.metas())));
      }
    }
    return out;
  }

  std::filesystem::path dir_;
  StandinOptions options_;
};

// A vdisk's journal whose own file system is out of room (its file made
// /dev/full for one write): the append answers 12107, a full store the
// writer waits out, not 12104, which has its chunk sealed and left.
using ChunkStoreStandinJournalFull = ChunkStoreStandinCompaction;

TEST_F(ChunkStoreStandinJournalFull, AnAppendFindingTheJournalsDiskFullAnswers12107) {
  const uint64_t chunk = Alloc(kRep, 1).at(0);
  const uint32_t v = Shards(chunk).at(0);
  const std::string block = Pattern(4096, 7);
  const std::string metas(64, 'm');
  ASSERT_EQ(Write(chunk, v, 0, block, metas, 4096).r(), 0);
  const std::filesystem::path journal = dir_ / ("vdisk-" + std::to_string(v) + ".journal");
  // Every descriptor of the file: the writer's, and those of its zone and
  // reads.
  std::vector<std::pair<int, int>> swapped;  // (fd, its saved copy)
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) != journal) continue;
    const int fd = std::stoi(e.path().filename().string());
    swapped.emplace_back(fd, ::dup(fd));
    ASSERT_EQ(::dup2(full, fd), fd);
  }
  ASSERT_FALSE(swapped.empty()) << journal;
  const int r = Write(chunk, v, 4096, block, metas, 8192).r();
  for (const auto& [fd, saved] : swapped) {
    ASSERT_EQ(::dup2(saved, fd), fd);
    ::close(saved);
  }
  ::close(full);
  EXPECT_EQ(r, kDiskFull);
  EXPECT_EQ(Query(chunk, v).resp.lc().chunk_size(), 4096u) << "the refused append left nothing";
}

TEST_F(ChunkStoreStandinCompaction, PurgeOfMostOfAJournalRewritesIt) {
  const uint64_t big = Alloc(kRep, 1).at(0);
  const uint32_t v = Shards(big).at(0);
  constexpr uint32_t kMiB = 1 << 20;
  const std::string part = Pattern(kMiB, 3);
  const std::string part_metas = Pattern(kMiB / 64, 4);
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_EQ(Write(big, v, i * kMiB, part, part_metas, (i + 1) * kMiB).r(), 0);
  }
  // A small chunk on the same vdisk, sealed.
  uint64_t small = 0;
  while (small == 0) {
    const uint64_t c = Alloc(kRep, 1).at(0);
    const std::vector<uint32_t> shards = Shards(c);
    if (std::find(shards.begin(), shards.end(), v) != shards.end()) small = c;
  }
  const std::string data = Pattern(8192, 5), metas = Pattern(128, 6);
  ASSERT_EQ(Write(small, v, 0, data, metas, 8192).r(), 0);
  ASSERT_EQ(Seal(small, v, 0).r(), 0);
  const int64_t before = JournalBytes(v);
  ASSERT_GT(before, 20 * kMiB);

  ASSERT_EQ(Purge(big, v).r(), 0);
  store_->core().WaitForCompactions();
  EXPECT_LT(JournalBytes(v), 1 * kMiB + kJournalZoneBytes);

  store_.reset();
  StartStore(options_);
  EXPECT_EQ(Read(big, v, 0, 4096, 0).r(), kDeleted);
  Io back = Read(small, v, 0, 8192, 128);
  ASSERT_EQ(back.r(), 0);
  EXPECT_TRUE(SameBytes(back.data(), data));
  EXPECT_TRUE(SameBytes(back.metas(), metas));
  Io q = Query(small, v);
  EXPECT_TRUE(q.resp.is_sealed());
}

// A compaction held once the new journal is written, before it is forced
// and swapped in (a slow disk): the purge that called for it has its answer
// already, and every server still answers (another purge and an append on
// the compacting vdisk, a query, appends elsewhere); one compaction runs at
// a time. The journal replays to every acknowledged change both as a kill -9
// at that moment leaves it (the state directory copied then) and after the
// swap.
TEST_F(ChunkStoreStandinCompaction, AHeldCompactionStallsNoServer) {
  const uint64_t big = Alloc(kRep, 1).at(0);
  const uint32_t v = Shards(big).at(0);
  auto another_on_v = [&] {
    for (;;) {
      const uint64_t c = Alloc(kRep, 1).at(0);
      const std::vector<uint32_t> shards = Shards(c);
      if (std::find(shards.begin(), shards.end(), v) != shards.end()) return c;
    }
  };
  constexpr uint32_t kMiB = 1 << 20;
  const std::string part = Pattern(kMiB, 3);
  const std::string part_metas = Pattern(kMiB / 64, 4);
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_EQ(Write(big, v, i * kMiB, part, part_metas, (i + 1) * kMiB).r(), 0);
  }
  const uint64_t sealed = another_on_v();
  const uint64_t during = another_on_v();
  const uint64_t second = another_on_v();
  const std::string data = Pattern(8192, 5), metas = Pattern(128, 6);
  ASSERT_EQ(Write(sealed, v, 0, data, metas, 8192).r(), 0);
  ASSERT_EQ(Seal(sealed, v, 0).r(), 0);
  ASSERT_EQ(Write(during, v, 0, data, metas, 8192).r(), 0);
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_EQ(Write(second, v, i * kMiB, part, part_metas, (i + 1) * kMiB).r(), 0);
  }
  // A chunk none of whose shards is on v: its servers are the others.
  uint64_t elsewhere = 0;
  while (elsewhere == 0) {
    const uint64_t c = Alloc(kRep, 1).at(0);
    const std::vector<uint32_t> shards = Shards(c);
    if (std::find(shards.begin(), shards.end(), v) == shards.end()) elsewhere = c;
  }

  std::mutex mu;
  std::condition_variable cv;
  int holds = 0;
  int inside = 0;
  int most_inside = 0;
  bool released = false;
  store_->core().set_compaction_hold([&] {
    std::unique_lock<std::mutex> l(mu);
    ++holds;
    most_inside = std::max(most_inside, ++inside);
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    --inside;
  });
  auto release = [&] {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  };
  // Off this thread: a purge that compacts in its call would never answer
  // while the compaction is held.
  const store::ChunkIORequest purge = Request(store::PURGE, big, v);
  std::atomic<int> purge_r{-1};
  std::thread purger([&] {
    store::ChunkIOResponse resp;
    std::string reply;
    store_->core().Serve(v, purge, "", &resp, &reply);
    purge_r = resp.r();
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    const bool entered = cv.wait_for(l, std::chrono::seconds(60), [&] { return holds > 0 && purge_r.load() != -1; });
    if (!entered) {
      const bool compacting = holds > 0;
      l.unlock();
      release();
      purger.join();
      FAIL() << (compacting ? "the purge was not answered while its compaction ran" : "no compaction started");
    }
  }
  purger.join();
  EXPECT_EQ(purge_r.load(), 0);
  // Another purge that calls for a compaction: answered within the
  // caller's time-out while the first one is still held.
  Io purged = Purge(second, v);
  EXPECT_EQ(purged.rpc_code, 0) << "a purge while the journal is compacted";
  EXPECT_EQ(purged.r(), 0);

  const std::string more = Pattern(4096, 8), more_metas = Pattern(64, 9);
  Io append = Write(during, v, 8192, more, more_metas, 8192 + 4096);
  EXPECT_EQ(append.rpc_code, 0) << "an append while the journal is compacted";
  EXPECT_EQ(append.r(), 0);
  Io query = Query(sealed, v);
  EXPECT_EQ(query.rpc_code, 0) << "a query while the journal is compacted";
  EXPECT_TRUE(query.resp.is_sealed());
  for (uint32_t w : Shards(elsewhere)) {
    Io io = Write(elsewhere, w, 0, data, metas, 8192);
    EXPECT_EQ(io.rpc_code, 0) << "vdisk " << w;
    EXPECT_EQ(io.r(), 0) << "vdisk " << w;
  }
  const std::filesystem::path killed = dir_.string() + "_killed";
  std::filesystem::remove_all(killed);
  std::filesystem::copy(dir_, killed, std::filesystem::copy_options::recursive);
  release();
  store_->core().WaitForCompactions();
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(most_inside, 1) << "two compactions at once";
  }
  EXPECT_LT(JournalBytes(v), 1 * kMiB + kJournalZoneBytes);

  store_.reset();
  const std::string both = data + more;
  const std::string both_metas = metas + more_metas;
  struct Moment {
    const char* name;
    std::filesystem::path dir;
  };
  for (const Moment& m : {Moment{"killed while the compaction was held", killed}, Moment{"compacted", dir_}}) {
    StandinOptions o = options_;
    o.state_dir = m.dir.string();
    StartStore(o);
    EXPECT_EQ(Read(big, v, 0, 4096, 0).r(), kDeleted) << m.name;
    EXPECT_EQ(Read(second, v, 0, 4096, 0).r(), kDeleted) << m.name;
    Io back = Read(sealed, v, 0, 8192, 128);
    EXPECT_EQ(back.r(), 0) << m.name;
    EXPECT_TRUE(SameBytes(back.data(), data)) << m.name;
    EXPECT_TRUE(Query(sealed, v).resp.is_sealed()) << m.name;
    back = Read(during, v, 0, 8192 + 4096, 192);
    EXPECT_EQ(back.r(), 0) << m.name;
    EXPECT_TRUE(SameBytes(back.data(), both)) << m.name;
    EXPECT_TRUE(SameBytes(back.metas(), both_metas)) << m.name;
    // The new journal takes appends as the old one did.
    EXPECT_EQ(Write(during, v, 8192 + 4096, more, more_metas, 8192 + 8192).r(), 0) << m.name;
    store_.reset();
  }
  std::filesystem::remove_all(killed);
  StartStore(options_);
  Io back = Read(during, v, 0, 8192 + 8192, 256);
  EXPECT_EQ(back.r(), 0);
  EXPECT_TRUE(SameBytes(back.data(), both + more));
}

// An id handed out and never written (the last chunk of a log whose writer
// died) is sealed empty by a seal at length 0, as a chunk server that knows
// its chunks from their allocation does: at once, without a shard failing
// over to the next. Other seals of ids holding no bytes stay refused, and
// the empty seal holds on every replica and across a restart.
TEST_F(ChunkStoreStandinCompaction, AnIdHandedOutAndNeverWrittenSealsEmpty) {
  const uint64_t fresh = Alloc(kRep, 1).at(0);
  const std::vector<uint32_t> replicas = Shards(fresh);
  ASSERT_EQ(replicas.size(), 3u);
  // The same group, far past anything handed out.
  const uint64_t never = fresh + uint64_t{Map(kRep).pool().total_pg_cnt()} * 1000000;
  ASSERT_EQ(Shards(never), replicas);

  EXPECT_EQ(Query(fresh, replicas[0]).r(), kNotExist);
  struct Refused {
    const char* name;
    uint64_t chunk_id;
    uint32_t length;
  };
  const Refused refused[] = {
      {"a length beyond the bytes it holds", fresh, 4096},
      {"an id never handed out", never, 0},
  };
  for (const Refused& c : refused) {
    EXPECT_EQ(Seal(c.chunk_id, replicas[0], c.length).r(), kNotExist) << c.name;
    EXPECT_EQ(Query(c.chunk_id, replicas[0]).r(), kNotExist) << c.name;
  }

  Io seal = Seal(fresh, replicas[0], 0);
  EXPECT_EQ(seal.r(), 0);
  EXPECT_EQ(seal.resp.data_length(), 0u);
  auto sealed_empty = [&](const char* when) {
    for (uint32_t v : replicas) {
      Io q = Query(fresh, v);
      EXPECT_EQ(q.r(), 0) << when << ", vdisk " << v;
      EXPECT_TRUE(q.resp.is_sealed()) << when << ", vdisk " << v;
      EXPECT_EQ(q.resp.lc().chunk_size(), 0u) << when << ", vdisk " << v;
      Io again = Seal(fresh, v, 0);
      EXPECT_EQ(again.r(), kSealed) << when << ", vdisk " << v;
      EXPECT_EQ(again.resp.data_length(), 0u) << when << ", vdisk " << v;
    }
    // A writer that comes late finds it closed.
    EXPECT_EQ(Write(fresh, replicas[2], 0, Pattern(4096, 7), "", 4096).r(), kSealed) << when;
    EXPECT_EQ(Seal(never, replicas[0], 0).r(), kNotExist) << when;
  };
  sealed_empty("sealed");

  store_.reset();
  StartStore(options_);
  sealed_empty("after a restart");

  for (uint32_t v : replicas) EXPECT_EQ(Purge(fresh, v).r(), 0) << "vdisk " << v;
  EXPECT_EQ(Seal(fresh, replicas[0], 0).r(), kDeleted);
}

// The bytes stay in the journal: the core keeps where each append lies
// (one piece an append, one a shard once compacted) and reads them back
// from disk through a cache that never holds more than its capacity; a
// purge lets go of the pieces and the cached blocks.
TEST_F(ChunkStoreStandinCompaction, BytesStayInTheJournal) {
  store_.reset();
  options_.cache_bytes = 1 << 20;
  StartStore(options_);
  const uint64_t big = Alloc(kRep, 1).at(0);
  const uint32_t v = Shards(big).at(0);
  constexpr uint32_t kMiB = 1 << 20;
  std::string data;
  std::string metas;
  for (uint32_t i = 0; i < 16; ++i) {
    const std::string part = Pattern(kMiB, 40 + i), part_metas = Pattern(kMiB / 64, 60 + i);
    ASSERT_EQ(Write(big, v, i * kMiB, part, part_metas, (i + 1) * kMiB).r(), 0);
    data += part;
    metas += part_metas;
  }
  auto read_all = [&](const char* when) {
    for (uint32_t i = 0; i < 16; i += 4) {
      Io io = Read(big, v, i * kMiB, 4 * kMiB, 4 * kMiB / 64);
      EXPECT_EQ(io.r(), 0) << when;
      EXPECT_TRUE(SameBytes(io.data(), data.substr(size_t{i} * kMiB, 4 * kMiB))) << when << ", MiB " << i;
      EXPECT_TRUE(SameBytes(io.metas(), metas.substr(size_t{i} * kMiB / 64, 4 * kMiB / 64))) << when;
    }
    const ShardCore::Footprint f = store_->core().footprint();
    EXPECT_LE(f.cache_bytes, f.cache_capacity) << when;
    EXPECT_EQ(f.cache_capacity, 1u << 20) << when;
    EXPECT_LT(f.index_bytes, 64u << 10) << when << ": what the core keeps of 16 MiB";
    EXPECT_EQ(f.used_bytes, 16u * kMiB + 16u * kMiB / 64) << when;
    return f;
  };
  EXPECT_EQ(read_all("written").pieces, 16u);
  store_.reset();
  StartStore(options_);
  EXPECT_EQ(read_all("replayed").pieces, 16u);

  const uint64_t filler = AllocWhere(kRep, [&](const auto& shards) { return shards[0] == v; });
  for (uint32_t i = 0; i < 24; ++i) ASSERT_EQ(Write(filler, v, i * kMiB, Pattern(kMiB, i), "", (i + 1) * kMiB).r(), 0);
  ASSERT_EQ(Purge(filler, v).r(), 0);
  store_->core().WaitForCompactions();
  EXPECT_LT(JournalBytes(v), 18 * kMiB + kJournalZoneBytes);
  EXPECT_EQ(read_all("compacted").pieces, 1u) << "one piece for the shard";

  ASSERT_EQ(Purge(big, v).r(), 0);
  const ShardCore::Footprint f = store_->core().footprint();
  EXPECT_EQ(f.pieces, 0u);
  EXPECT_EQ(f.cache_bytes, 0u) << "the purged shard's blocks given back";
  EXPECT_EQ(f.used_bytes, 0u);
  std::string message;
  ASSERT_EQ(store_->ApplyFault("memory", &message), "");
  EXPECT_NE(message.find(" pieces 0 "), std::string::npos) << message;
  EXPECT_NE(message.find(" cache_capacity 1048576 "), std::string::npos) << message;
}

// A compaction keeps what a replay needs: the answers of every shard are
// the same before it, once it swapped the journals in, and after a restart
// replays them. The cases: a chunk sealed through one replica whose shard
// there was then purged (the seal's only record was in that journal), a
// short erasure-coded chunk whose shards with bytes were purged while one
// vdisk never got any (it answers for the chunk by the others' records), a
// chunk purged everywhere, a live sealed chunk, and a live erasure-coded
// chunk with a whole stripe and an open one.
TEST_F(ChunkStoreStandinCompaction, ReplayAfterACompactionAnswersAsBefore) {
  const std::string data = Pattern(8192, 21), metas = Pattern(128, 22);
  auto write_all = [&](uint64_t chunk) {
    for (uint32_t v : Shards(chunk)) ASSERT_EQ(Write(chunk, v, 0, data, metas, 8192).r(), 0) << "vdisk " << v;
  };
  const uint64_t sealed_then_purged = Alloc(kRep, 1).at(0);
  write_all(sealed_then_purged);
  const std::vector<uint32_t> stp = Shards(sealed_then_purged);
  ASSERT_EQ(Seal(sealed_then_purged, stp[0], 0).r(), 0);
  ASSERT_EQ(Purge(sealed_then_purged, stp[0]).r(), 0);

  std::string why;
  const auto codec = EcCodec::Make(2, 1, 0, &why);
  ASSERT_TRUE(codec) << why;
  auto append_ec = [&](uint64_t chunk, EcChunkWriter* writer, const std::string& bytes) {
    const std::vector<uint32_t> shards = Shards(chunk);
    for (const ShardWrite& sw : writer->Append(bytes, Pattern(bytes.size() / 64, 23))) {
      ASSERT_EQ(SendShardWrite(chunk, shards, sw).r(), 0) << "shard " << sw.shard;
    }
  };
  const uint64_t short_ec = Alloc(kEc, 1).at(0);
  EcChunkWriter short_writer(*codec, 4096);
  append_ec(short_ec, &short_writer, Pattern(4096, 24));
  const std::vector<uint32_t> se = Shards(short_ec);
  ASSERT_EQ(Purge(short_ec, se[0]).r(), 0);
  ASSERT_EQ(Purge(short_ec, se[2]).r(), 0);
  ASSERT_EQ(Query(short_ec, se[1]).r(), 0) << "the vdisk without bytes answers for the chunk";

  const uint64_t purged = Alloc(kRep, 1).at(0);
  write_all(purged);
  for (uint32_t v : Shards(purged)) ASSERT_EQ(Purge(purged, v).r(), 0);
  const uint64_t live = Alloc(kRep, 1).at(0);
  write_all(live);
  ASSERT_EQ(Seal(live, Shards(live)[1], 4096).r(), 0);
  const uint64_t live_ec = Alloc(kEc, 1).at(0);
  EcChunkWriter live_writer(*codec, 4096);
  append_ec(live_ec, &live_writer, Pattern(3 * 4096, 25));

  const std::vector<uint64_t> chunks = {sealed_then_purged, short_ec, purged, live, live_ec};
  const std::vector<std::string> before = Answers(chunks);
  // A journal mostly dead: a filler chunk on the vdisk, purged. The seal's
  // vdisk alone first (the others keep the chunk's live shards and, in
  // their journals, no seal), then the rest.
  auto compact = [&](const std::vector<uint32_t>& vdisks, const char* when) {
    for (uint32_t v : vdisks) {
      const uint64_t filler = AllocWhere(kRep, [&](const auto& shards) { return shards[0] == v; });
      for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(Write(filler, v, i << 20, Pattern(1 << 20, i), "", (i + 1) << 20).r(), 0);
      }
      ASSERT_EQ(Purge(filler, v).r(), 0);
      store_->core().WaitForCompactions();
      EXPECT_LT(JournalBytes(v), (1 << 20) + kJournalZoneBytes) << when << ": vdisk " << v << " compacted";
    }
    EXPECT_EQ(Answers(chunks), before) << when << ", compacted";
    EXPECT_TRUE(store_->VerifyParity(live_ec, &why)) << when << ": " << why;
    store_.reset();
    StartStore(options_);
    EXPECT_EQ(Answers(chunks), before) << when << ", replayed";
  };
  compact({stp[0]}, "the seal's vdisk");
  std::vector<uint32_t> rest;
  for (uint32_t v = 1; v <= 4; ++v) {
    if (v != stp[0]) rest.push_back(v);
  }
  compact(rest, "every vdisk");
  EXPECT_EQ(Write(sealed_then_purged, stp[1], 8192, data, metas, 16384).r(), kSealed);
}

// Each vdisk forces its journal on its own: while one vdisk's force is
// held (a slow disk), appends, reads and seals on the others are answered.
// An append held so and a seal of the same chunk on another vdisk wait for
// each other: the seal then covers the append.
class ChunkStoreStandinSync : public ChunkStoreStandinCompaction {
 protected:
  void SetUp() override {
    MakeStateDir("cs_sync_");
    store_ = std::make_unique<StandinChunkStore>(options_);
    store_->core().set_sync_hook([this](const std::string& path, bool directory) {
      if (directory || path != (dir_ / "vdisk-1.journal").string()) return true;
      std::unique_lock<std::mutex> l(mu_);
      ++forces_;
      if (!armed_) return true;
      ++held_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !armed_; });
      return true;
    });
    ASSERT_EQ(store_->Start(), "");
  }
  void Arm(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = on;
    cv_.notify_all();
  }
  void TearDown() override {
    Arm(false);
    ChunkStoreStandinCompaction::TearDown();
  }
  // Serves the request on its vdisk off this thread.
  std::future<store::ChunkIOResponse> Async(store::ChunkIORequest req, std::string attachment = "") {
    return std::async(std::launch::async, [this, req, attachment] {
      store::ChunkIOResponse resp;
      std::string reply;
      store_->core().Serve(req.disk_id(), req, attachment, &resp, &reply);
      return resp;
    });
  }
  store::ChunkIORequest WriteReq(uint64_t chunk, uint32_t v, uint32_t offset, uint32_t length) {
    store::ChunkIORequest req = Request(store::WRITE, chunk, v);
    req.set_offset(offset);
    req.set_data_length(length);
    req.mutable_lc()->set_chunk_size(offset + length);
    return req;
  }

  int forces() {
    std::lock_guard<std::mutex> l(mu_);
    return forces_;
  }

  // A request served with an answer that comes maybe on another thread.
  struct Answer {
    store::ChunkIOResponse resp;
    std::string reply;
    std::atomic<bool> done{false};
  };
  void ServeTo(Answer& a, const store::ChunkIORequest& req, const std::string& attachment = "") {
    store_->core().Serve(req.disk_id(), req, attachment, &a.resp, &a.reply, nullptr, [&a] { a.done = true; });
  }
  // Whether `ready` holds within ms milliseconds, looked at every one.
  static bool Within(int ms, const std::function<bool()>& ready) {
    for (int tries = 0; tries < ms && !ready(); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ready();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int held_ = 0;
  int forces_ = 0;  // of vdisk 1's journal
};

TEST_F(ChunkStoreStandinSync, AHeldForceHoldsUpOnlyItsVdisk) {
  const std::string block = Pattern(4096, 31);
  const uint64_t held_chunk = AllocWhere(kRep, [](const auto& shards) { return shards[0] == 1; });
  const std::vector<uint32_t> held_replicas = Shards(held_chunk);
  for (uint32_t v : held_replicas) ASSERT_EQ(Write(held_chunk, v, 0, block, "", 4096).r(), 0);
  // A chunk with no shard on vdisk 1, written and sealed on its own vdisks.
  const uint64_t other =
      AllocWhere(kRep, [](const auto& shards) { return std::find(shards.begin(), shards.end(), 1u) == shards.end(); });
  const std::vector<uint32_t> others = Shards(other);
  for (uint32_t v : others) ASSERT_EQ(Write(other, v, 0, block, "", 4096).r(), 0);

  Arm(true);
  auto held = Async(WriteReq(held_chunk, 1, 4096, 4096), block);
  {
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return held_ > 0; })) << "the force never came";
  }
  // The chunk's seal on another vdisk waits for the held append.
  store::ChunkIORequest seal_held = Request(store::SEAL, held_chunk, held_replicas[1]);
  auto sealed_after = Async(seal_held);

  // Looked at before the force is let go, and then taken: a call held up
  // fails the case without leaving it hung.
  const auto kAnswered = std::chrono::seconds(15);
  auto append = Async(WriteReq(other, others[0], 4096, 4096), block);
  const bool append_answered = append.wait_for(kAnswered) == std::future_status::ready;
  store::ChunkIORequest read = Request(store::READ, other, others[1]);
  read.set_data_length(4096);
  auto got = Async(read);
  const bool read_answered = got.wait_for(kAnswered) == std::future_status::ready;
  auto seal = Async(Request(store::SEAL, other, others[1]));
  const bool seal_answered = seal.wait_for(kAnswered) == std::future_status::ready;
  const bool seal_waited = sealed_after.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  Arm(false);
  EXPECT_TRUE(append_answered) << "an append on another vdisk was held up";
  EXPECT_TRUE(read_answered) << "a read on another vdisk was held up";
  EXPECT_TRUE(seal_answered) << "a seal on another vdisk was held up";
  EXPECT_TRUE(seal_waited) << "a seal went before an append of its chunk under way";
  EXPECT_EQ(append.get().r(), 0);
  EXPECT_EQ(got.get().data_length(), 4096u);
  EXPECT_EQ(seal.get().r(), 0);
  EXPECT_EQ(held.get().r(), 0);
  const store::ChunkIOResponse s = sealed_after.get();
  EXPECT_EQ(s.r(), 0);
  EXPECT_EQ(s.data_length(), 8192u) << "the seal covers the append it waited for";
  EXPECT_EQ(Write(held_chunk, held_replicas[2], 4096, block, "", 8192).r(), kSealed);
}

// An append is answered once its vdisk forced it, and the caller's thread
// does not wait for that: while vdisk 1's force is held, the appends given
// to it are written and left to its forcer, the same thread goes on to an
// append on another vdisk, which is answered, and nobody reads the held
// ones yet. Once let go, one more force answers every append written
// meanwhile.
TEST_F(ChunkStoreStandinSync, AppendsWaitForTheirForceOffTheCallersThreadAndShareIt) {
  const std::string block = Pattern(4096, 41);
  auto on = [&](uint32_t v) {
    return [v](const auto& shards) { return std::find(shards.begin(), shards.end(), v) != shards.end(); };
  };
  constexpr int kHeld = 4;
  std::vector<uint64_t> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(AllocWhere(kRep, on(1)));
  const uint64_t other =
      AllocWhere(kRep, [](const auto& shards) { return std::find(shards.begin(), shards.end(), 1u) == shards.end(); });
  std::vector<Answer> answers(kHeld + 1);
  auto serve = [&](Answer& a, const store::ChunkIORequest& req) { ServeTo(a, req, block); };

  Arm(true);
  const int forces_before = forces();
  serve(answers[0], WriteReq(held[0], 1, 0, 4096));
  {
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return held_ > 0; })) << "the force never came";
  }
  for (int i = 1; i < kHeld; ++i) serve(answers[i], WriteReq(held[i], 1, 0, 4096));
  const uint32_t elsewhere = Shards(other)[0];
  serve(answers[kHeld], WriteReq(other, elsewhere, 0, 4096));
  bool elsewhere_answered = false;
  for (int tries = 0; tries < 15000 && !elsewhere_answered; ++tries) {
    elsewhere_answered = answers[kHeld].done.load();
    if (!elsewhere_answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool any_held_answered = false;
  for (int i = 0; i < kHeld; ++i) any_held_answered |= answers[i].done.load();
  const Io before = Read(held[1], 1, 0, 4096, 0);
  Arm(false);
  EXPECT_TRUE(elsewhere_answered) << "an append on another vdisk waited behind the held force";
  EXPECT_FALSE(any_held_answered) << "an append was answered before its force";
  EXPECT_EQ(before.r(), kNotExist) << "a read saw an append not yet forced";
  for (int i = 0; i < kHeld; ++i) {
    for (int tries = 0; tries < 30000 && !answers[i].done.load(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(answers[i].done.load()) << i;
    EXPECT_EQ(answers[i].resp.r(), 0) << i;
  }
  EXPECT_EQ(answers[kHeld].resp.r(), 0);
  EXPECT_EQ(forces() - forces_before, 2) << "forces of vdisk 1 for " << kHeld << " appends";
  const Io after = Read(held[1], 1, 0, 4096, 0);
  EXPECT_EQ(after.r(), 0);
  EXPECT_TRUE(SameBytes(after.data(), block));
}

// A seal or a purge waits for its vdisk's force as an append does, off the
// caller's thread: while vdisk 1's force is held, one caller (as the data
// path's one worker is) hands it a seal or a purge and goes on to an append
// and a read on other vdisks, which are answered; the held change is
// answered once the force is let go.
TEST_F(ChunkStoreStandinSync, ASealOrPurgeWaitingForItsForceHoldsUpNoCaller) {
  const std::string block = Pattern(4096, 51);
  struct Case {
    store::ChunkIORequestType type;
    const char* name;
  } cases[] = {{store::SEAL, "seal"}, {store::PURGE, "purge"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t held_chunk = AllocWhere(kRep, [](const auto& shards) { return shards[0] == 1; });
    for (uint32_t v : Shards(held_chunk)) ASSERT_EQ(Write(held_chunk, v, 0, block, "", 4096).r(), 0);
    const uint64_t other = AllocWhere(
        kRep, [](const auto& shards) { return std::find(shards.begin(), shards.end(), 1u) == shards.end(); });
    const std::vector<uint32_t> others = Shards(other);
    for (uint32_t v : others) ASSERT_EQ(Write(other, v, 0, block, "", 4096).r(), 0);

    Answer change;
    Answer append;
    Answer read;
    store::ChunkIORequest read_req = Request(store::READ, other, others[1]);
    read_req.set_data_length(4096);
    Arm(true);
    auto caller = std::async(std::launch::async, [&] {
      ServeTo(change, Request(c.type, held_chunk, 1));
      ServeTo(append, WriteReq(other, others[0], 4096, 4096), block);
      ServeTo(read, read_req);
    });
    // Looked at before the force is let go: a caller held up fails the
    // case without leaving it hung.
    const bool caller_free = caller.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    const bool others_answered = caller_free && Within(15000, [&] { return append.done && read.done; });
    const bool change_answered_early = change.done.load();
    Arm(false);
    caller.get();
    EXPECT_TRUE(caller_free) << "the caller waited for the held force";
    EXPECT_TRUE(others_answered) << "a request on another vdisk waited for the held force";
    EXPECT_FALSE(change_answered_early) << "answered before its force";
    ASSERT_TRUE(Within(30000, [&] { return change.done.load(); }));
    EXPECT_EQ(change.resp.r(), 0);
    EXPECT_EQ(append.resp.r(), 0);
    EXPECT_EQ(read.resp.r(), 0);
    EXPECT_TRUE(SameBytes(read.reply, block));
    if (c.type == store::SEAL) {
      EXPECT_EQ(change.resp.data_length(), 4096u);
      EXPECT_EQ(Write(held_chunk, 1, 4096, block, "", 8192).r(), kSealed);
    } else {
      EXPECT_EQ(Read(held_chunk, 1, 0, 4096, 0).r(), kDeleted);
    }
  }
}

// The next append of a shard whose last one waits for its force waits on
// its vdisk's writer, not on the caller: while vdisk 1's force is held, one
// caller hands it two appends of the same shard and goes on to an append on
// another vdisk and a read of another shard of vdisk 1, which are answered.
// Once the force is let go both appends are answered, in order.
TEST_F(ChunkStoreStandinSync, AnAppendWaitingForItsShardHoldsUpNoCaller) {
  const std::string first = Pattern(4096, 61);
  const std::string second = Pattern(4096, 62);
  auto on = [](uint32_t v) {
    return [v](const auto& shards) { return std::find(shards.begin(), shards.end(), v) != shards.end(); };
  };
  const uint64_t held = AllocWhere(kRep, on(1));
  const uint64_t written = AllocWhere(kRep, on(1));
  ASSERT_EQ(Write(written, 1, 0, first, "", 4096).r(), 0);
  const uint64_t other =
      AllocWhere(kRep, [](const auto& shards) { return std::find(shards.begin(), shards.end(), 1u) == shards.end(); });
  const uint32_t elsewhere = Shards(other)[0];
  Answer appends[2];
  Answer append_elsewhere;
  Answer read;
  store::ChunkIORequest read_req = Request(store::READ, written, 1);
  read_req.set_data_length(4096);

  Arm(true);
  auto caller = std::async(std::launch::async, [&] {
    ServeTo(appends[0], WriteReq(held, 1, 0, 4096), first);
    ServeTo(appends[1], WriteReq(held, 1, 4096, 4096), second);
    ServeTo(append_elsewhere, WriteReq(other, elsewhere, 0, 4096), first);
    ServeTo(read, read_req);
  });
  const bool caller_free = caller.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  const bool others_answered = caller_free && Within(15000, [&] { return append_elsewhere.done && read.done; });
  const bool held_answered_early = appends[0].done.load() || appends[1].done.load();
  Arm(false);
  caller.get();
  EXPECT_TRUE(caller_free) << "the caller waited for the shard's change under way";
  EXPECT_TRUE(others_answered) << "a request of another shard waited for the held force";
  EXPECT_FALSE(held_answered_early) << "an append was answered before its force";
  for (Answer& a : appends) {
    ASSERT_TRUE(Within(30000, [&] { return a.done.load(); }));
    EXPECT_EQ(a.resp.r(), 0);
  }
  EXPECT_EQ(append_elsewhere.resp.r(), 0);
  EXPECT_EQ(read.resp.r(), 0);
  EXPECT_TRUE(SameBytes(read.reply, first));
  const Io back = Read(held, 1, 0, 8192, 0);
  EXPECT_EQ(back.r(), 0);
  EXPECT_TRUE(SameBytes(back.data(), first + second));
}

// Large appends are forced apart from the rest: while the force of a
// 1 MiB append on vdisk 1 is held (a long writeback), a 4 KiB append of
// another shard there is answered and reads back, and the next append of
// the held shard waits for it. Once let go both are answered, the shard
// holds them in order, and a restart replays every one.
class ChunkStoreStandinLargeApart : public ChunkStoreStandinSync {
 protected:
  void SetUp() override {
    MakeStateDir("cs_apart_");
    store_ = std::make_unique<StandinChunkStore>(options_);
    // Holds the first force of any of vdisk 1's journal files once armed;
    // the others pass.
    store_->core().set_sync_hook([this](const std::string& path, bool directory) {
      const std::string journal = (dir_ / "vdisk-1.journal").string();
      if (directory || path.compare(0, journal.size(), journal) != 0) return true;
      std::unique_lock<std::mutex> l(mu_);
      if (!armed_ || held_ > 0) return true;
      ++held_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !armed_; });
      return true;
    });
    ASSERT_EQ(store_->Start(), "");
  }
};

TEST_F(ChunkStoreStandinLargeApart, ASmallAppendIsNotForcedBehindALargeOne) {
  auto on1 = [](const auto& shards) { return std::find(shards.begin(), shards.end(), 1u) != shards.end(); };
  const uint64_t big = AllocWhere(kRep, on1);
  const uint64_t small = AllocWhere(kRep, on1);
  constexpr uint32_t kMiB = 1 << 20;
  const std::string large = Pattern(kMiB, 71);
  const std::string block = Pattern(4096, 72);
  const std::string next = Pattern(4096, 73);
  Answer held;
  Answer small_append;
  Answer after;
  Arm(true);
  ServeTo(held, WriteReq(big, 1, 0, kMiB), large);
  {
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return held_ > 0; })) << "the force never came";
  }
  ServeTo(small_append, WriteReq(small, 1, 0, 4096), block);
  ServeTo(after, WriteReq(big, 1, kMiB, 4096), next);
  // Looked at before the force is let go: an append held up fails the
  // case without leaving it hung.
  const bool small_answered = Within(15000, [&] { return small_append.done.load(); });
  const Io small_back = Read(small, 1, 0, 4096, 0);
  const bool held_answered_early = held.done.load() || after.done.load();
  Arm(false);
  EXPECT_TRUE(small_answered) << "a 4 KiB append waited for the force of a 1 MiB one written before it";
  EXPECT_FALSE(held_answered_early) << "an append was answered before its force";
  EXPECT_EQ(small_back.r(), 0);
  EXPECT_TRUE(SameBytes(small_back.data(), block));
  for (Answer* a : {&held, &small_append, &after}) {
    ASSERT_TRUE(Within(30000, [&] { return a->done.load(); }));
    EXPECT_EQ(a->resp.r(), 0);
  }
  auto check = [&](const char* when) {
    const Io whole = Read(big, 1, 0, kMiB + 4096, 0);
    EXPECT_EQ(whole.r(), 0) << when;
    EXPECT_TRUE(SameBytes(whole.data(), large + next)) << when;
    const Io back = Read(small, 1, 0, 4096, 0);
    EXPECT_EQ(back.r(), 0) << when;
    EXPECT_TRUE(SameBytes(back.data(), block)) << when;
    EXPECT_EQ(Write(big, 1, kMiB, next, "", kMiB + 4096).r(), kBad) << when << ": the shard's length";
  };
  check("answered");
  store_.reset();
  StartStore(options_);
  check("replayed");
}

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test
