/*
 * Drives a region object over an in-memory chunk store and checks what writes, discards, reads and
 * loads report, log and leave in the chunks. The fixture builds a worker loop, two chunks and an
 * object with a fresh log for each test, and again whenever a test asks for another configuration.
 * Object calls are sent to the worker with Run; completions fill plain structs there, which the
 * test thread looks at once Run or WaitUntil has returned. Locations handed back by writes are
 * passed straight to reads, in the place of an index. The caller-contract test at the end works
 * without a worker, since its calls stop before any I/O.
 */
#include "kv/quarnode/region/object.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log_limit.h"
#include "common/testing/death.h"
#include "kv/communal/chunk/forwarding_chunk_client.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/fault_chunk.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "kv/quarnode/wal/append.h"
#include "kv/quarnode/wal/iometa.h"

namespace zelbo::tolm::kv::qn::object {
namespace {

using test::FakeWALMeta;
using test::ScriptedMemChunk;

constexpr int64_t kRegion = 7;
// Results as the completions report them; the expected log lines below spell the same numbers out,
// as in "r=-13165".
constexpr int kChunkNotExist = -12102;
constexpr int kIncorrectLba = -13165;
constexpr int kIncorrectCrc = -13167;
constexpr int kBufferFull = -13129;

// `blocks` blocks, block i filled with seed + i.
common::IOSlice Blocks(uint32_t blocks, char seed) {
  common::IOSlice s;
  // Blocks(2, 'a') is 4096 times 'a' and then 4096 times 'b', so blocks that are swapped or
  // shifted compare unequal.
  for (uint32_t i = 0; i < blocks; ++i) s.append(std::string(4096, static_cast<char>(seed + i)));
  return s;
}

// `sequence` repeated and cut to n bytes.
std::string Pattern(const std::string& sequence, size_t n) {
  // Whole sequences are added until n is reached, then the tail is cut: "xyz" to 4096 bytes is
  // 1365 repeats and one 'x'. The sequence must not be empty, as the loop would not end; cases
  // with an empty one build their zeros directly.
  std::string s;
  while (s.size() < n) s += sequence;
  return s.substr(0, n);
}

// The severity of the captured line holding `text`; -1 when none does.
int SeverityOf(const std::string& lines, const std::string& text) {
  const size_t at = lines.find(text);
  if (at == std::string::npos) return -1;
  // Goes back to the start of the line that holds the text; the first line has no newline before
  // it and starts at 0. A captured line begins with its severity, and stoi stops at the first
  // character after the number.
  const size_t begin = lines.rfind('\n', at);
  return std::stoi(lines.substr(begin == std::string::npos ? 0 : begin + 1));
}

// The defaults of lsn and result are values that no completion here is expected to give, so a
// field that was not filled in shows up. `calls` counts up to catch a completion that runs twice.
struct Written {
  int calls = 0;
  DataLocation location;
  int64_t lsn = -2;
  int result = 1;
};

struct ReadResult {
  int calls = 0;
  DataSet blocks;
  int64_t lsn = -2;
  int result = 1;
};

DataLocation Repeated(uint32_t lba, uint32_t length, const std::string& sequence) {
  DataLocation l;
  l.lba = lba;
  // Kept as given, 0 included: a read has to take length 0 as one block.
  l.length = length;
  l.version = 1;
  l.block.mutable_repeated()->set_sequence(sequence);
  return l;
}

DataLocation Blank(uint32_t lba) {
  DataLocation l;
  l.lba = lba;
  l.length = 4096;
  l.version = 1;
  l.block.mutable_blank();
  return l;
}

DataLocation MissingChunk(uint32_t lba) {
  DataLocation l;
  l.lba = lba;
  l.length = 4096;
  l.version = 1;
  // The tests expect a read of this id to end with kChunkNotExist. The chunk LBA is left at its
  // default, since the read does not get as far as the data.
  l.block.mutable_chunk()->set_chunk_id(0x01000000000fffff);
  return l;
}

// Everything of the object runs on the one worker; results are written
// there and read after Run or WaitUntil returned.
class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void TearDown() override {
    // The objects belong to the worker, so they are released there, while the loop still runs.
    // Start calls this too, and the first time there is no loop yet.
    if (loop_) {
      loop_->Run([this] {
        object_.reset();
        loaded_.reset();
      });
    }
    loop_.reset();
  }

  // Replaces the whole setup: a second call in a test gives a new store, new chunk ids and a log
  // that numbers from LSN 1 again. Locations from before the call are of no use after it.
  void Start(const std::map<std::string, std::string>& conf) {
    TearDown();
    // Published before the loop and the object are made, so that both start with these settings.
    test::PublishConf(conf);
    loop_ = std::make_unique<test::WalWorkerLoop>();
    meta_ = std::make_shared<FakeWALMeta>(kRegion);
    counters_ = std::make_shared<perf::SlotCounters>();
    loop_->Run([this] {
      scripted_ = ScriptedMemChunk::Install();
      // Wraps the scripted store: the object's calls pass through fault_, which notes the appends,
      // while scripted_ stays at hand for reaching the stored bytes.
      fault_ = test::FaultChunk::Install(scripted_);
      ids_.clear();
      ASSERT_EQ(scripted_->AllocChunk(1, 2, &ids_), 0);
      object_ = std::make_shared<Object>(kRegion, counters_);
      EXPECT_EQ(object_->Init(meta_, ids_), 0);
    });
  }

  // Keeps only the pointer, so the struct has to live until the completion has run. The location
  // is copied out of the completion's argument.
  Object::WriteDone Record(Written* w) {
    return [w](const DataLocation& l, int64_t lsn, int result) {
      ++w->calls;
      w->location = l;
      w->lsn = lsn;
      w->result = result;
    };
  }
  Object::ReadDone Record(ReadResult* r) {
    return [r](DataSet&& blocks, int64_t lsn, int result) {
      ++r->calls;
      r->blocks = std::move(blocks);
      r->lsn = lsn;
      r->result = result;
    };
  }

  // A write through the object, waited for.
  Written Write(int64_t offset, const common::IOSlice& data, int64_t version = 3, int32_t priority = 0) {
    Written w;
    // The completion may run inside this call or in a later turn of the worker, so the wait below
    // is for `calls` and not just for Run to return.
    loop_->Run([&] { object_->Write(priority, version, common::OffsetSlice(offset, data), Record(&w)); });
    EXPECT_TRUE(loop_->WaitUntil([&] { return w.calls > 0; }));
    return w;
  }

  ReadResult Read(const Locations& locations, int32_t priority = 0) {
    ReadResult r;
    loop_->Run([&] { object_->Read(priority, locations, Record(&r)); });
    EXPECT_TRUE(loop_->WaitUntil([&] { return r.calls > 0; }));
    return r;
  }

  // Block `block` of a chunk as the store keeps it: its data and its meta.
  char* StoredData(uint64_t chunk, uint32_t block) {
    std::shared_ptr<communal::chunk::MemChunk::Chunk> c;
    EXPECT_EQ(scripted_->DoQueryChunk(chunk, &c), 0);
    return c->data_blocks.at(0).bytes.get() + static_cast<size_t>(block) * 4096;
  }
  // The meta that belongs to the same block number as StoredData, writable as well.
  wal::blockmeta::IOBlockMeta* StoredMeta(uint64_t chunk, uint32_t block) {
    std::shared_ptr<communal::chunk::MemChunk::Chunk> c;
    EXPECT_EQ(scripted_->DoQueryChunk(chunk, &c), 0);
    return reinterpret_cast<wal::blockmeta::IOBlockMeta*>(c->meta_blocks.at(0).bytes.get() +
                                                          static_cast<size_t>(block) * wal::kBlockMetaSize);
  }

  std::unique_ptr<test::WalWorkerLoop> loop_;
  std::shared_ptr<FakeWALMeta> meta_;
  std::shared_ptr<perf::SlotCounters> counters_;
  std::shared_ptr<ScriptedMemChunk> scripted_;
  std::shared_ptr<test::FaultChunk> fault_;
  std::vector<uint64_t> ids_;
  std::shared_ptr<Object> object_;
  // Filled by the load tests, which replay into a second object what object_ has written; TearDown
  // releases both on the worker.
  std::shared_ptr<Object> loaded_;
};

TEST_F(ObjectTest, WriteAndDiscardLandInTheLogAndReadBack) {
  const common::IOSlice data = Blocks(2, 'a');
  // Byte offset 4096 is LBA 1, so the two blocks cover LBAs 1 and 2.
  const Written w = Write(4096, data, 3, 5);
  ASSERT_EQ(w.result, 0);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.lsn, 1);
  EXPECT_EQ(w.location.lba, 1u);
  EXPECT_EQ(w.location.length, 8192u);
  EXPECT_EQ(w.location.version, 3);
  ASSERT_TRUE(w.location.block.has_chunk());
  EXPECT_EQ(w.location.block.chunk().chunk_id(), ids_[0]);
  EXPECT_EQ(w.location.block.chunk().chunk_lba(), 4u);  // behind the header stripe
  // The location carries no checksum of its own; a read takes the one in each block's meta.
  EXPECT_EQ(w.location.block.chunk().crc32(), 0u);
  EXPECT_EQ(w.location.block.chunk().source(), slotdbpb::RegionBlock::Chunk::REGION);

  Written d;
  // Byte 8192 is LBA 2, which the write above also covered. The discard is a record of its own and
  // takes the next LSN, 2.
  loop_->Run([&] { object_->Discard(0, 4, 8192, 4096, Record(&d)); });
  ASSERT_TRUE(loop_->WaitUntil([&] { return d.calls > 0; }));
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.lsn, 2);
  EXPECT_EQ(d.location.lba, 2u);
  EXPECT_EQ(d.location.length, 4096u);
  EXPECT_EQ(d.location.version, 4);
  ASSERT_TRUE(d.location.block.has_repeated());
  // An empty sequence stands for zeros, which is how a discarded range reads back.
  EXPECT_EQ(d.location.block.repeated().sequence(), "");

  // The records as stored: op, first LBA and block count of each.
  loop_->Run([&] {
    // The write took chunk LBAs 4 and 5, so its first meta says that 1 block remains, and the
    // discard follows at 6. lba_end is exclusive: one block from LBA 2 ends at 3.
    const wal::blockmeta::IOBlockMeta* m = StoredMeta(ids_[0], 4);
    EXPECT_EQ(m->op(), wal::kIOWrite);
    EXPECT_EQ(m->lba(), 1u);
    EXPECT_EQ(m->nremains(), 1u);
    EXPECT_EQ(m->version(), 3);
    m = StoredMeta(ids_[0], 6);
    EXPECT_EQ(m->op(), wal::kIODiscard);
    EXPECT_EQ(m->lba(), 2u);
    EXPECT_EQ(m->lba_end(), 3u);
  });
  // The request priority reaches the chunk append.
  const auto appends = fault_->appends();
  ASSERT_FALSE(appends.empty());
  // The first append carries the write, sent with priority 5; the discard went out later with 0.
  EXPECT_EQ(appends.front().priority, 5u);

  const ReadResult r = Read({w.location});
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.lsn, 1);
  // One entry per location, not per block: both blocks are under the location's first LBA.
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(r.blocks.begin()->first, 1u);
  EXPECT_EQ(r.blocks.begin()->second.to_string(), data.to_string());

  // The same through a request: its map is replaced, its LSN set.
  ReadIO io;
  io.read_.locations_ = {w.location};
  io.read_.blocks_[30] = Blocks(1, 'z');
  int result = 1;
  loop_->Run([&] { object_->Read(&io, [&](int r) { result = r; }); });
  ASSERT_TRUE(loop_->WaitUntil([&] { return result != 1; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(io.read_.lsn_, 1);
  ASSERT_EQ(io.read_.blocks_.size(), 1u);
  EXPECT_EQ(io.read_.blocks_.at(1).to_string(), data.to_string());

  // Latency points: two log hand-overs, two chunk reads (" chunk api"
  // records without counting issues).
  loop_->Run([&] {
    const common::PerfPoint* wal_point = counters_->write_logger.Point(perf::kWritePointWal);
    // The write and the discard count alike; equal in and out counts mean that no started
    // measurement was left open.
    EXPECT_EQ(wal_point->count_in, 2u);
    EXPECT_EQ(wal_point->count_out, 2u);
    const common::PerfPoint* rtt = counters_->read_logger.Point(perf::kReadPointChunkRtt);
    EXPECT_EQ(rtt->count_in, 2u);
    EXPECT_EQ(rtt->count_out, 2u);
    const common::PerfPoint* api = counters_->read_logger.Point(perf::kReadPointChunkApi);
    EXPECT_EQ(api->count_in, 0u);
    EXPECT_EQ(api->count_out, 2u);
    // The log records into the slot's log counters.
    EXPECT_EQ(object_->wal()->GetPerfLogger(), &counters_->wal.perf_logger);
  });
}

TEST_F(ObjectTest, DisabledLoggersRecordNothing) {
  // Switched off before the first operation, so even one recorded point would show. The operations
  // themselves must still succeed.
  counters_->write_logger.set_enabled(false);
  counters_->read_logger.set_enabled(false);
  const Written w = Write(0, Blocks(1, 'a'));
  ASSERT_EQ(w.result, 0);
  EXPECT_EQ(Read({w.location}).result, 0);
  loop_->Run([&] {
    EXPECT_EQ(counters_->write_logger.Point(perf::kWritePointWal)->count_in, 0u);
    EXPECT_EQ(counters_->write_logger.Point(perf::kWritePointWal)->count_out, 0u);
    EXPECT_EQ(counters_->read_logger.Point(perf::kReadPointChunkRtt)->count_out, 0u);
    EXPECT_EQ(counters_->read_logger.Point(perf::kReadPointChunkApi)->count_out, 0u);
  });
}

TEST_F(ObjectTest, DamagedBlocksFailWithTheirDataAndAWarning) {
  const Written w = Write(4096, Blocks(2, 'a'), 3);
  ASSERT_EQ(w.result, 0);
  // Chunk LBA 4. The first case damages the block behind it, which holds LBA 2, and the second the
  // meta of this one, LBA 1.
  const uint32_t first = w.location.block.chunk().chunk_lba();
  struct Case {
    std::string name;
    std::function<void()> damage;
    int want;
    std::string line;
    std::string check_line;  // of the block check
  };
  // The order matters because damage is not undone. In the second case the CRC of LBA 2 is still
  // wrong, yet LBA 1 is checked first and its error is the one reported; turned round, the CRC
  // case would fail on the LBA. The lsn in the lines follows: 1 when the first block passed, 0
  // when it did not.
  const std::vector<Case> cases = {
      {"flipped data byte", [&] { StoredData(ids_[0], first + 1)[100] ^= 1; }, kIncorrectCrc,
       "read object callback: region=7 version=3 chunk=" + std::to_string(ids_[0]) +
           " chunk_lba=4 length=8192, "
           "lsn=1 r=-13167",
       "read crc32 not match: region=7 lba=2 version=3"},
      {"meta names another LBA", [&] { StoredMeta(ids_[0], first)->set_lba(9); }, kIncorrectLba,
       "read object callback: region=7 version=3 chunk=" + std::to_string(ids_[0]) +
           " chunk_lba=4 length=8192, "
           "lsn=0 r=-13165",
       "read lba not match: region=7 lba=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_->Run([&] {
      // The same kinds of line come up in each case; without the reset a limiter could hold back
      // those of the second.
      common::ResetLogLimiters();
      c.damage();
    });
    test::LogCapture capture;
    const ReadResult r = Read({w.location});
    EXPECT_EQ(r.result, c.want);
    // A read of a list gives out no data when its one location fails, unlike the request below.
    EXPECT_TRUE(r.blocks.empty());
    const std::string lines = capture.Take();
    EXPECT_EQ(SeverityOf(lines, c.line), 3) << lines;
    EXPECT_EQ(SeverityOf(lines, c.check_line), 4) << lines;

    // A single-location request keeps the unverified data.
    ReadIO io;
    io.read_.locations_ = {w.location};
    int result = 1;
    loop_->Run([&] { object_->Read(&io, [&](int res) { result = res; }); });
    ASSERT_TRUE(loop_->WaitUntil([&] { return result != 1; }));
    EXPECT_EQ(result, c.want);
    // Both blocks are there under LBA 1, the sound one and the damaged one, so the caller must go
    // by the result and not by the map.
    ASSERT_EQ(io.read_.blocks_.count(1), 1u);
    EXPECT_EQ(io.read_.blocks_.at(1).size(), 8192u);
  }
}

TEST_F(ObjectTest, InMemoryBlocksCompleteInsideTheCall) {
  struct Case {
    std::string name;
    DataLocation location;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"repeated, length 0", Repeated(3, 0, "ab"), Pattern("ab", 4096)},
      {"repeated 3 bytes cut to 4096", Repeated(3, 4096, "xyz"), Pattern("xyz", 4096)},
      {"empty sequence, length 0", Repeated(3, 0, ""), std::string(4096, '\0')},
      {"empty sequence, two blocks", Repeated(3, 8192, ""), std::string(8192, '\0')},
      {"blank", Blank(3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is checked within one turn of the worker and without a wait, so the call count
    // right after the call shows that the completion ran inside it.
    loop_->Run([&] {
      int calls = 0;
      object_->ReadLBA(0, c.location, [&](common::IOSlice&& data, int64_t lsn, int result) {
        ++calls;
        EXPECT_EQ(data.to_string(), c.want);
        // No log record is read for these blocks, hence no LSN to report.
        EXPECT_EQ(lsn, 0);
        EXPECT_EQ(result, 0);
      });
      EXPECT_EQ(calls, 1);

      // A request: LSN set to 0, the map replaced (emptied for a blank).
      ReadIO io;
      io.read_.locations_ = {c.location};
      // Leftovers of an earlier use: the LSN must go back to 0 and the entry at 40 must vanish.
      io.read_.lsn_ = 5;
      io.read_.blocks_[40] = Blocks(1, 'q');
      int result = 1;
      object_->Read(&io, [&](int r) { result = r; });
      EXPECT_EQ(result, 0);
      EXPECT_EQ(io.read_.lsn_, 0);
      if (c.want.empty()) {
        EXPECT_TRUE(io.read_.blocks_.empty());
      } else {
        ASSERT_EQ(io.read_.blocks_.size(), 1u);
        EXPECT_EQ(io.read_.blocks_.at(3).to_string(), c.want);
      }
    });
  }
}

// Index lookups give locations of length 0; a repeated one among others
// must read like it does alone, as one block.
TEST_F(ObjectTest, SeveralInMemoryLocationsCompleteInsideTheCall) {
  loop_->Run([&] {
    ReadResult r;
    object_->Read(0, {Blank(1), Repeated(2, 0, ""), Repeated(3, 4096, "xyz")}, Record(&r));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.lsn, 0);
    // Three locations but two entries: the blank one adds nothing to the map.
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_EQ(r.blocks.at(2).to_string(), std::string(4096, '\0'));
    EXPECT_EQ(r.blocks.at(3).to_string(), Pattern("xyz", 4096));

    ReadResult empty;
    object_->Read(0, {}, Record(&empty));
    EXPECT_EQ(empty.calls, 1);
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.lsn, 0);
    EXPECT_TRUE(empty.blocks.empty());
  });
}

// The request may be answered, and destroyed, by the last completion while
// the read is still issuing.
TEST_F(ObjectTest, RequestDestroyedByTheLastInlineCompletion) {
  loop_->Run([&] {
    // On the heap because the completion deletes it. With three in-memory locations the last
    // completion runs inside Read, so Read must not touch the request after that.
    auto* io = new ReadIO;
    io->read_.locations_ = {Repeated(1, 0, "a"), Blank(2), Repeated(3, 0, "")};
    int calls = 0;
    size_t blocks = 0;
    object_->Read(io, [&](int result) {
      ++calls;
      EXPECT_EQ(result, 0);
      // Taken before the delete, for the check after the call; the blank location at LBA 2 leaves
      // two entries.
      blocks = io->read_.blocks_.size();
      delete io;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(blocks, 2u);
  });
}

TEST_F(ObjectTest, SeveralLocationsAnswerOnceAfterTheLast) {
  const Written w1 = Write(0, Blocks(1, 'a'));
  // Covers LBAs 2 and 3 with LSN 2, and is listed before the first write in the read below.
  const Written w2 = Write(8192, Blocks(2, 'k'));
  ASSERT_EQ(w1.lsn, 1);
  ASSERT_EQ(w2.lsn, 2);
  // The in-memory block answers first with LSN 0; the first chunk read to
  // complete gives the LSN.
  const Locations locations = {Repeated(20, 0, "r"), w2.location, MissingChunk(30), w1.location};

  const ReadResult r = Read(locations);
  EXPECT_EQ(r.calls, 1);
  // The missing chunk does not stop the others: the first write is listed after it and its block
  // still arrives.
  EXPECT_EQ(r.result, kChunkNotExist);
  // Neither the highest LSN by rule nor the last: it stays with the first chunk read that
  // completed, here the second write's.
  EXPECT_EQ(r.lsn, 2);
  std::vector<uint32_t> lbas;
  for (const auto& [lba, slice] : r.blocks) lbas.push_back(lba);
  // LBA 30 failed and has no entry; LBA 3 is inside the two-block entry at 2. The map keeps the
  // LBAs in ascending order.
  EXPECT_EQ(lbas, (std::vector<uint32_t>{0, 2, 20}));
  EXPECT_EQ(r.blocks.at(2).to_string(), Blocks(2, 'k').to_string());

  // The same through a request: entries of other LBAs stay.
  ReadIO io;
  io.read_.locations_.assign(locations.begin(), locations.end());
  // With a single location the map is replaced; with several, entries are added to it, so this one
  // has to survive.
  io.read_.blocks_[50] = Blocks(1, 'q');
  int calls = 0;
  int result = 1;
  loop_->Run([&] {
    object_->Read(&io, [&](int res) {
      ++calls;
      result = res;
    });
  });
  ASSERT_TRUE(loop_->WaitUntil([&] { return calls > 0; }));
  // An empty turn of the worker, so that a second completion already queued there would run and be
  // counted.
  loop_->Run([] {});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, kChunkNotExist);
  EXPECT_EQ(io.read_.lsn_, 2);
  lbas.clear();
  for (const auto& [lba, slice] : io.read_.blocks_) lbas.push_back(lba);
  EXPECT_EQ(lbas, (std::vector<uint32_t>{0, 2, 20, 50}));
}

// Stands for the store's queue: the chunk operations a chunk server takes,
// in the order they were asked for.
class StoreQueue : public communal::chunk::ForwardingChunkClient {
 public:
  using ForwardingChunkClient::AppendChunk;
  using ForwardingChunkClient::ForwardingChunkClient;
  using ForwardingChunkClient::ReadChunk;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                ReadChunkCallback callback) override {
    // Noted before the call is passed on, so `ops` has the order of asking, whatever order the
    // answers come in.
    ops.emplace_back("read");
    return ForwardingChunkClient::ReadChunk(chunk_id, offset, length, options, std::move(callback));
  }
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                  const AppendOptions& options, AppendChunkCallback callback) override {
    ops.emplace_back("append");
    return ForwardingChunkClient::AppendChunk(chunk_id, data, meta, options, std::move(callback));
  }
  // Filled on the worker, so the test copies it there.
  std::vector<std::string> ops;
};

// Blocks written one at a time sit apart in their chunk: a read of 16 of
// them is 16 chunk reads. A write beside it waited at the store behind all
// of them; now behind at most qn_read_chunk_inflight. Without writes the
// reads are not held.
TEST_F(ObjectTest, AWriteBesideALargeReadQueuesBehindAtMostTheBoundOfReads) {
  // An hour since the last write does not pass within a case, so writes count as still coming.
  // With zero they have already stopped, and a bound of 4 then holds nothing back.
  constexpr std::chrono::hours kAlways{1};
  constexpr std::chrono::nanoseconds kNever{0};
  // reads_ahead is how many of the 16 reads are asked for before the append. It equals the bound
  // up to 16; a bound of 32 cannot add reads, and 0 sets no bound, so both give 16.
  struct Case {
    const char* bound;
    std::chrono::nanoseconds writes_quiet;
    size_t reads_ahead;
  };
  const Case cases[] = {
      {"0", kAlways, 16}, {"4", kAlways, 4}, {"16", kAlways, 16}, {"32", kAlways, 16}, {"4", kNever, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("qn_read_chunk_inflight=") + c.bound +
                 (c.writes_quiet == kNever ? ", no writes coming" : ""));
    Start({{"qn_read_chunk_inflight", c.bound}});
    // No LBA is followed directly by the next one, so no two neighbours lie side by side in the
    // chunk and could share a read. LBAs 0 and 1, for instance, are written third and eighth.
    const uint32_t order[] = {5, 12, 0, 9, 3, 14, 7, 1, 10, 15, 6, 2, 11, 8, 13, 4};
    std::map<uint32_t, DataLocation> written;
    for (const uint32_t lba : order) {
      const Written w = Write(int64_t{lba} * 4096, Blocks(1, static_cast<char>('A' + lba)));
      ASSERT_EQ(w.result, 0);
      written[lba] = w.location;
    }
    // Set once the writes are done; the last of them is what the quiet time counts from.
    SetWritesQuietForTest(c.writes_quiet);
    std::shared_ptr<StoreQueue> queue;
    loop_->Run([&] {
      // Put in front after the 16 writes, so their appends are not in `ops`.
      queue = std::make_shared<StoreQueue>(fault_);
      communal::chunk::SetTlsClient(queue);
    });
    ReadIO io;
    for (const auto& [lba, location] : written) io.read_.locations_.push_back(location);
    int result = 1;
    Written w;
    // Read and write are asked for in the same turn of the worker, so the append queues behind
    // just the reads already issued. Held reads follow as earlier ones complete.
    loop_->Run([&] {
      object_->Read(&io, [&](int r) { result = r; });
      // LBA 16, the first one behind the blocks being read, so the write does not touch their
      // data.
      object_->Write(0, 3, common::OffsetSlice(16 * 4096, Blocks(1, 'z')), Record(&w));
    });
    ASSERT_TRUE(loop_->WaitUntil([&] { return result != 1 && w.calls > 0; }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(w.result, 0);
    ASSERT_EQ(io.read_.blocks_.size(), 16u);
    for (const auto& [lba, data] : io.read_.blocks_) {
      EXPECT_EQ(data.to_string(), Blocks(1, static_cast<char>('A' + lba)).to_string()) << lba;
    }
    std::vector<std::string> ops;
    loop_->Run([&] { ops = queue->ops; });
    std::vector<std::string> expected(16, "read");
    // For a bound of 4: four reads, the append, twelve reads.
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(c.reads_ahead), "append");
    EXPECT_EQ(ops, expected);
  }
  // The setting is not part of the fixture and would carry over to later tests; a negative value
  // brings the default back.
  SetWritesQuietForTest(std::chrono::nanoseconds(-1));
}

TEST_F(ObjectTest, FullLogBufferRefusesInsideTheCall) {
  Start({{"qn_wal_buffer_full", "1"}});
  loop_->Run([&] { common::ResetLogLimiters(); });
  test::LogCapture capture;
  // Sized up front: the completions hold pointers to the elements, which must not move.
  std::vector<Written> w(3);
  std::vector<int> calls_at_return(3);
  loop_->Run([&] {
    // The first goes out at once, the second waits, the third is refused.
    for (int i = 0; i < 3; ++i) {
      object_->Write(0, 9, common::OffsetSlice(4096 * i, Blocks(1, 'a')), Record(&w[i]));
      // Taken as each call returns, which tells a refusal inside the call from a completion that
      // came later in the same turn.
      calls_at_return[i] = w[i].calls;
    }
  });
  EXPECT_EQ(calls_at_return, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(w[2].result, kBufferFull);
  // Refused before it got a number, so the log's numbering is not affected: the write that waited
  // has LSN 2.
  EXPECT_EQ(w[2].lsn, 0);
  EXPECT_EQ(w[2].location.lba, 0u);
  EXPECT_EQ(w[2].location.length, 0u);
  EXPECT_EQ(w[2].location.version, -1);
  EXPECT_EQ(w[2].location.block.block_case(), slotdbpb::RegionBlock::BLOCK_NOT_SET);
  const std::string lines = capture.Take();
  EXPECT_EQ(SeverityOf(lines, "write object callback: region=7 version=9 chunk_id=0 chunk_lba=0 length=0, ret=-13129"),
            3)
      << lines;
  // The refusal does not harm the two accepted writes, which both complete once.
  ASSERT_TRUE(loop_->WaitUntil([&] { return w[0].calls == 1 && w[1].calls == 1; }));
  EXPECT_EQ(w[1].lsn, 2);
}

// One call of a load's batch callback, with whether the object had a log by
// then.
struct Batch {
  int err = 0;
  bool done = false;
  int64_t max_lsn = 0;
  size_t ops = 0;
  bool had_log = false;
};

class Batches {
 public:
  // Holds the object, so it lives as long as the callback. Whether there is a log is noted inside
  // the call, which shows if the object took it before passing the batch on. The lock lets the
  // test look at the list while the worker adds to it.
  wal::ReplayWAL::IOBatchCallback Callback(const std::shared_ptr<Object>& object) {
    return [this, object](int err, bool done, uint64_t, std::vector<wal::OpMeta>&& ops, int64_t max_lsn, int64_t) {
      std::lock_guard<std::mutex> lock(mu_);
      batches_.push_back({err, done, max_lsn, ops.size(), object->wal() != nullptr});
      return true;
    };
  }
  std::vector<Batch> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    // A replay ends either with `done` or with an error; after a failure no `done` follows.
    return !batches_.empty() && (batches_.back().done || batches_.back().err != 0);
  }

 private:
  std::mutex mu_;
  std::vector<Batch> batches_;
};

TEST_F(ObjectTest, LoadContinuesAfterTheHighestReplayedLsn) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(4096 * i, Blocks(1, 'a')).result, 0);
  // Two blocks but one record: after three writes of one block it gets LSN 4, and the replay
  // counts four operations, not five.
  ASSERT_EQ(Write(4096 * 3, Blocks(2, 'd')).lsn, 4);
  // The old log is closed before another object replays and continues the same chunks.
  loop_->Run([&] { object_->Close(); });

  auto meta = std::make_shared<FakeWALMeta>(kRegion);
  meta->SetChunkList(0, ids_);
  Batches batches;
  loop_->Run([&] {
    loaded_ = std::make_shared<Object>(kRegion, counters_);
    EXPECT_EQ(loaded_->Load(meta, batches.Callback(loaded_)), 0);
  });
  ASSERT_TRUE(loop_->WaitUntil([&] { return batches.Ended(); }));
  const std::vector<Batch> got = batches.Get();
  const Batch& last = got.back();
  EXPECT_EQ(last.err, 0);
  ASSERT_TRUE(last.done);
  EXPECT_EQ(last.max_lsn, 4);
  // The log was there before the final batch reached the caller, and not
  // before.
  EXPECT_TRUE(last.had_log);
  // Written as i + 1 < size so that the last batch, which must see the log, is left out.
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_FALSE(got[i].had_log) << i;
  size_t ops = 0;
  for (const Batch& b : got) ops += b.ops;
  EXPECT_EQ(ops, 4u);

  // The fixture's Write and Read go through object_, so from here on they use the loaded object.
  // TearDown releases both.
  std::swap(object_, loaded_);
  const Written w = Write(0, Blocks(1, 'n'));
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.lsn, 5);
  // The log that came out of the replay must be given the slot's counters just as one made by
  // Init.
  loop_->Run([&] { EXPECT_EQ(object_->wal()->GetPerfLogger(), &counters_->wal.perf_logger); });
  const ReadResult r = Read({w.location});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.lsn, 5);
}

TEST_F(ObjectTest, FailedLoadLeavesNoLog) {
  auto meta = std::make_shared<FakeWALMeta>(kRegion);
  // Makes the checkpoint lookup fail. Load still returns 0; the error arrives through the callback
  // alone, with its code unchanged.
  meta->SetCheckPoint(-13153, 0, 0);
  Batches batches;
  loop_->Run([&] {
    loaded_ = std::make_shared<Object>(kRegion, counters_);
    EXPECT_EQ(loaded_->Load(meta, batches.Callback(loaded_)), 0);
  });
  ASSERT_TRUE(loop_->WaitUntil([&] { return batches.Ended(); }));
  const std::vector<Batch> got = batches.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].err, -13153);
  EXPECT_FALSE(got[0].done);
  loop_->Run([&] { EXPECT_EQ(loaded_->wal(), nullptr); });
}

TEST_F(ObjectTest, PartialLoadNeverSetsALog) {
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Write(4096 * i, Blocks(1, 'a')).result, 0);
  loop_->Run([&] {
    uint32_t sealed = 0;
    // A partial load replays sealed chunks only, so the chunk with both writes is sealed first,
    // and it is the only one the new meta lists.
    EXPECT_EQ(scripted_->DoSealChunk(ids_[0], 0, &sealed), 0);
  });
  auto meta = std::make_shared<FakeWALMeta>(kRegion);
  meta->SetChunkList(0, {ids_[0]});
  Batches batches;
  loop_->Run([&] {
    loaded_ = std::make_shared<Object>(kRegion, counters_);
    EXPECT_EQ(loaded_->PartialLoad(meta, batches.Callback(loaded_)), 0);
  });
  ASSERT_TRUE(loop_->WaitUntil([&] { return batches.Ended(); }));
  // A copy, since Get returns a temporary vector that is gone after this statement.
  const Batch last = batches.Get().back();
  EXPECT_EQ(last.err, 0);
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.max_lsn, 2);
  EXPECT_FALSE(last.had_log);
  loop_->Run([&] { EXPECT_EQ(loaded_->wal(), nullptr); });
}

TEST_F(ObjectTest, CloseClosesTheLogOnlyWhenThereIsOne) {
  loop_->Run([&] {
    // Without an Init there is no log, and Close has to do nothing.
    Object bare(kRegion, nullptr);
    bare.Close();
    EXPECT_EQ(bare.wal(), nullptr);

    object_->Close();
    EXPECT_TRUE(object_->wal()->append()->closed());
  });
}

// Caller contracts: the process stops with the broken condition.
TEST(ObjectDeathTest, BrokenCallerContracts) {
  // No Init, so wal_ is null and calls with good arguments stop at that condition. The patterns
  // are regular expressions matched against the text of the condition, hence the escaped
  // parentheses.
  auto object = std::make_shared<Object>(kRegion, nullptr);
  auto ignore = [](const DataLocation&, int64_t, int) {};
  TOLM_EXPECT_ASSERTION_FAILS(object->Write(0, 1, common::OffsetSlice(0, Blocks(1, 'a')), ignore), "wal_");
  // The log is missing here too, so this also shows that alignment is checked before the log.
  TOLM_EXPECT_ASSERTION_FAILS(object->Write(0, 1, common::OffsetSlice(100, Blocks(1, 'a')), ignore),
                              "_offset_data.is_aligned\\(\\)");
  TOLM_EXPECT_ASSERTION_FAILS(object->Discard(0, 1, 4096, 4096, ignore), "wal_");
  TOLM_EXPECT_ASSERTION_FAILS(object->Discard(0, 1, 4096, 0, ignore), "_offset >= 0 && _length > 0");
  TOLM_EXPECT_ASSERTION_FAILS(object->Discard(0, 1, 100, 8192, ignore), "_offset == aligned_offset");
  // The start is aligned, but the end, 4096 + 5000 = 9096, is not a multiple of 4096.
  TOLM_EXPECT_ASSERTION_FAILS(object->Discard(0, 1, 4096, 5000, ignore), "offset_end == aligned_end");
  ReadIO io;
  // A request must name at least one location; only the read of a list accepts none.
  TOLM_EXPECT_ASSERTION_FAILS(object->Read(&io, [](int) {}), "!to_read.empty\\(\\)");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::object
