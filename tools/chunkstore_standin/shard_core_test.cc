// Chunk I/O against the stand-in's chunk servers through the generated stub,
// replicated pool: the round trip, rejected writes that leave the shard as
// it was, seal, query and purge, sparse reads and the disk limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/rpc/controller.h"
#include "tools/chunkstore_standin/testing/standin_fixture.h"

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
    dir_ = std::filesystem::path(::testing::TempDir()) / ("cs_compact_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    options_ = Options();
    options_.state_dir = dir_.string();
    StartStore(options_);
  }
  void TearDown() override {
    StandinFixture::TearDown();
    std::filesystem::remove_all(dir_);
    // A case that failed half-way leaves its copy too.
    std::filesystem::remove_all(dir_.string() + "_killed");
  }
  int64_t JournalBytes(uint32_t vdisk) const {
    return static_cast<int64_t>(std::filesystem::file_size(dir_ / ("vdisk-" + std::to_string(vdisk) + ".journal")));
  }

  std::filesystem::path dir_;
  StandinOptions options_;
};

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
  EXPECT_LT(JournalBytes(v), 1 * kMiB);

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
  EXPECT_LT(JournalBytes(v), 1 * kMiB);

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

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test
