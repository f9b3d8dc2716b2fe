/*
 * Checks the write path of RegionIndex against a fake backend: a put splits a location into one
 * layer entry per 4096-byte block, CheckImmutable turns the mutable layer into a queued immutable
 * one, and a flush writes the queue out. The first tests cover the entry form itself, by
 * converting it back to protobuf messages and to the cache's put entries and comparing bytes or
 * fields. The switch and stall tests run on a worker loop with the backend's writes held, so that
 * layers stay queued while they are counted, and then release the writes before the loop goes
 * away. The remaining tests cover which checkpoint and version the index holds in memory, and
 * which backend operation a call ends in.
 */
#include "kv/quarnode/region/region_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kv/quarnode/region/region_index_put_entry.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/kept_chunks.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::WalWorkerLoop;

constexpr int64_t kIndexRegion = 7;
// The top byte is set on purpose: an id cut to 32 bits would become 7 and fail the comparisons.
constexpr uint64_t kChunk = (5ULL << 56) | 7;

// The length is given in blocks and stored in bytes, so 3 blocks give 12288. The product is
// computed in 32 bits and would wrap to 0 at 2^20 blocks. The fixed CRC lets a test see whether
// fields other than the chunk LBA survive a put.
object::DataLocation ChunkLocation(uint32_t lba, uint32_t blocks, int64_t version, uint64_t chunk, uint32_t chunk_lba) {
  object::DataLocation loc;
  loc.lba = lba;
  loc.length = blocks * 4096;
  loc.version = version;
  loc.block.mutable_chunk()->set_chunk_id(chunk);
  loc.block.mutable_chunk()->set_chunk_lba(chunk_lba);
  loc.block.mutable_chunk()->set_crc32(0xABCD);
  return loc;
}

// The fake goes into the index, and *backend receives a plain pointer for holding writes,
// injecting errors and reading the call list. Tests keep the index alive for as long as they use
// that pointer.
std::shared_ptr<RegionIndex> MakeIndex(FakeIndexBackend** backend) {
  auto index = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kIndexRegion, backend),
                                             test::WithProcessThreads(region::RegionIndexOptions()));
  index->set_io_worker(WalWorkerLoop::kWorkerKey);
  index->set_writer(0);
  return index;
}

// ------------------------------------------------------------ puts

// A layer entry is stored (and read back) as the message it came from: the
// same bytes, for every case and every field, also after a copy. A chunk
// entry made from the landed values alone is the message a write's
// completion used to build.
TEST(RegionIndexLayerBlockTest, EntriesKeepTheMessagesBytes) {
  slotdbpb::RegionBlock full_chunk;
  full_chunk.mutable_chunk()->set_chunk_id(kChunk);
  full_chunk.mutable_chunk()->set_chunk_lba(0xFFFFFFFF);
  full_chunk.mutable_chunk()->set_crc32(0xDEADBEEF);
  full_chunk.mutable_chunk()->set_source(slotdbpb::RegionBlock::Chunk::COPY);
  slotdbpb::RegionBlock other_source = full_chunk;
  other_source.mutable_chunk()->set_source(static_cast<slotdbpb::RegionBlock::Chunk::Source>(9));
  slotdbpb::RegionBlock empty_chunk;
  // Calling mutable_chunk() alone selects the oneof case without setting a field. That is a
  // different message from one with no case at all, and the entry has to keep the two apart.
  empty_chunk.mutable_chunk();
  slotdbpb::RegionBlock blank;
  blank.mutable_blank()->set_byte(0xAB);
  slotdbpb::RegionBlock zero_blank;
  zero_blank.mutable_blank();
  slotdbpb::RegionBlock zeros;
  zeros.mutable_repeated();
  slotdbpb::RegionBlock sequence;
  // The explicit length 5 keeps the zero byte and what follows it; a string built from the bare
  // literal would end after "ab". The byte strings further down carry their lengths for the same
  // reason.
  sequence.mutable_repeated()->set_sequence(std::string("ab\0cd", 5));
  const struct {
    std::string name;
    slotdbpb::RegionBlock block;
  } cases[] = {
      {"chunk with every field", full_chunk}, {"chunk of an unknown source", other_source},
      {"chunk without fields", empty_chunk},  {"blank", blank},
      {"blank of zeros", zero_blank},         {"repeated zeros", zeros},
      {"repeated sequence", sequence},        {"no case", slotdbpb::RegionBlock()},
  };
  // Chunk messages carrying fields this server does not know: in the chunk
  // (field 9) and around it (field 15).
  const std::string unknown_fields[] = {
      std::string("\x1a\x0b\x09\x01\x00\x00\x00\x00\x00\x00\x00\x48\x01", 13),
      std::string("\x1a\x00\x78\x01", 4),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.block.SerializeAsString();
    const LayerBlock entry(c.block);
    EXPECT_EQ(entry.block_case(), c.block.block_case());
    EXPECT_EQ(entry.ToBlock().SerializeAsString(), want);
    LayerBlock copy(entry);
    EXPECT_EQ(copy.ToBlock().SerializeAsString(), want);
    // Starts as a chunk entry with other values, so the assignment has to replace an existing
    // state, including its block case, and not just fill an empty one.
    LayerBlock assigned = LayerBlock::Chunk(1, 2);
    assigned = copy;
    EXPECT_EQ(assigned.ToBlock().SerializeAsString(), want);
    // Written over a used message of any case, nothing of the old one stays.
    for (const auto& used : cases) {
      // Each of the 8 entries is written over each of the 8 messages, its own included, which
      // makes 64 overwrites. A field left from the old message, such as a CRC under an entry
      // without one, would show up in the bytes.
      slotdbpb::RegionBlock reused = used.block;
      entry.ToBlock(&reused);
      EXPECT_EQ(reused.SerializeAsString(), want) << "over " << used.name;
    }
    for (const std::string& bytes : unknown_fields) {
      slotdbpb::RegionBlock reused;
      ASSERT_TRUE(reused.ParseFromString(bytes));
      entry.ToBlock(&reused);
      EXPECT_EQ(reused.SerializeAsString(), want) << "over a chunk with unknown fields";
    }
    // Made with the chunk message a finished read left on the thread.
    object::ReadLocations finished(1);
    finished[0].block = full_chunk;
    // Adds a field the message type does not know to the chunk about to be kept. ToBlock must not
    // let it through, or the bytes would differ from the wanted ones.
    ASSERT_TRUE(finished[0].block.mutable_chunk()->MergeFromString(std::string("\x48\x01", 2)));
    // Empties what earlier rounds left behind, so that the chunk kept next is the one ToBlock
    // finds.
    test::DrainKeptChunks();
    // The address is taken before KeepChunks takes the message out of the read. Afterwards it is
    // only compared, never read through.
    const slotdbpb::RegionBlock::Chunk* kept = &finished[0].block.chunk();
    object::KeepChunks(&finished);
    const slotdbpb::RegionBlock made = entry.ToBlock();
    EXPECT_EQ(made.SerializeAsString(), want) << "with a kept chunk message";
    // The same address proves that the kept message was reused and no new one allocated. Entries
    // of another case hold no chunk, so there is no address to compare for them.
    if (made.has_chunk()) EXPECT_EQ(&made.chunk(), kept);
  }
  // The completion's old form: a chunk with id and chunk LBA only.
  slotdbpb::RegionBlock landed;
  landed.mutable_chunk()->set_chunk_id(kChunk);
  landed.mutable_chunk()->set_chunk_lba(40);
  EXPECT_EQ(LayerBlock::Chunk(kChunk, 40).ToBlock().SerializeAsString(), landed.SerializeAsString());
  LayerBlocks layer;
  // Keys are pairs of LBA and version, so this entry is LBA 3 at version 2.
  layer[{3, 2}] = LayerBlock::Chunk(kChunk, 40);
  layer[{1, 5}] = LayerBlock(blank);
  const PointBlocks stored = ToPointBlocks(layer);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at({3, 2}).SerializeAsString(), landed.SerializeAsString());
  EXPECT_EQ(stored.at({1, 5}).SerializeAsString(), blank.SerializeAsString());
}

// A flushed layer's entries in the full cache's form are what the cache
// reads of their messages, in the layer's order, for every block form.
TEST(RegionIndexLayerBlockTest, PutEntriesAreWhatTheCacheReadsOfTheMessages) {
  slotdbpb::RegionBlock moved;  // relocated by GC, with its CRC
  moved.mutable_chunk()->set_chunk_id(kChunk + 1);
  moved.mutable_chunk()->set_chunk_lba(77);
  moved.mutable_chunk()->set_crc32(0xDEADBEEF);
  moved.mutable_chunk()->set_source(slotdbpb::RegionBlock::Chunk::GC);
  slotdbpb::RegionBlock far;  // beyond the block numbers the cache keeps
  far.mutable_chunk()->set_chunk_id(kChunk);
  // 0x10000 is 65536, one more than 16 bits can hold. The put entry still has to carry it whole;
  // cut to 16 bits it would read as chunk block 0.
  far.mutable_chunk()->set_chunk_lba(0x10000);
  slotdbpb::RegionBlock blank;  // its fill byte is no chunk LBA
  blank.mutable_blank()->set_byte(0xAB);
  slotdbpb::RegionBlock sequence;
  sequence.mutable_repeated()->set_sequence("ab");
  slotdbpb::RegionBlock discarded;  // a chunk block without a chunk
  // The chunk id is left unset and reads as 0, while the chunk LBA is still passed on, giving the
  // wanted entry {6, 5, 0}.
  discarded.mutable_chunk()->set_chunk_lba(5);
  const struct {
    std::string name;
    BlockKey key;
    LayerBlock block;
    // The fields are LBA, chunk LBA and chunk id, with no version. The two cases for LBA 1, at
    // versions 3 and 4, therefore become two entries with the same LBA: the conversion does not
    // merge them, and their order tells which one is newer.
    lbapage_cache::PutEntry want;
  } cases[] = {
      {"a write's chunk block", {1, 3}, LayerBlock::Chunk(kChunk, 40), {1, 40, kChunk}},
      {"the same LBA rewritten", {1, 4}, LayerBlock::Chunk(kChunk, 41), {1, 41, kChunk}},
      {"GC-moved", {2, 3}, LayerBlock(moved), {2, 77, kChunk + 1}},
      {"far in its chunk", {3, 3}, LayerBlock(far), {3, 0x10000, kChunk}},
      {"blank", {4, 3}, LayerBlock(blank), {4, 0, 0}},
      {"repeated", {5, 3}, LayerBlock(sequence), {5, 0, 0}},
      {"chunk id 0", {6, 3}, LayerBlock(discarded), {6, 5, 0}},
      {"no case", {7, 3}, LayerBlock(), {7, 0, 0}},
  };
  LayerBlocks layer;
  std::vector<lbapage_cache::PutEntry> want;
  // The wanted entries are collected in case order, while the layer is walked in key order. The
  // cases must therefore stay sorted by LBA and then version, or the comparison by position
  // breaks.
  for (const auto& c : cases) {
    layer[c.key] = c.block;
    want.push_back(c.want);
  }
  const std::vector<lbapage_cache::PutEntry> got = ToPutEntries(layer);
  ASSERT_EQ(got.size(), want.size());
  std::vector<lbapage_cache::PutEntry> of_messages;
  // The same layer converted the long way, through whole messages, gives a second expectation that
  // does not depend on the numbers written in the table.
  for (const auto& [key, message] : ToPointBlocks(layer)) {
    of_messages.push_back(lbapage_cache::PutEntry::Of(key.first, message));
  }
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], want[i]);
    EXPECT_EQ(got[i], of_messages[i]);
  }
}

TEST(RegionIndexWriteCacheTest, PutMakesOneEntryPerBlock) {
  object::DataLocation repeated;
  repeated.lba = 8;
  repeated.length = 3 * 4096;
  repeated.version = 2;
  repeated.block.mutable_repeated()->set_sequence("ab");
  object::DataLocation blank = repeated;
  // Selecting blank in the copied oneof drops the sequence that came with it; LBA, length and
  // version stay as they were.
  blank.block.mutable_blank()->set_byte(0);

  struct Case {
    std::string name;
    object::DataLocation location;
    // (lba, chunk lba, or -1 for a block that is no chunk block)
    std::vector<std::pair<uint32_t, int64_t>> entries;
    // What the layer's chunk id must be after the put: 0 when the location holds no chunk block.
    uint64_t chunk_id;
  } cases[] = {
      {"one chunk block", ChunkLocation(100, 1, 7, kChunk, 40), {{100, 40}}, kChunk},
      {"chunk", ChunkLocation(100, 3, 7, kChunk, 40), {{100, 40}, {101, 41}, {102, 42}}, kChunk},
      {"repeated", repeated, {{8, -1}, {9, -1}, {10, -1}}, 0},
      {"blank", blank, {{8, -1}, {9, -1}, {10, -1}}, 0},
  };
  // Copied from the caller's location or taken out of it: the same entries,
  // byte for byte as they are stored.
  for (const auto& c : cases) {
    for (const bool take : {false, true}) {
      SCOPED_TRACE(c.name + (take ? " taken" : " copied"));
      FakeIndexBackend* backend = nullptr;
      auto index = MakeIndex(&backend);
      if (take) {
        // A copy is given away because the case is used for both rounds and for the expectations.
        // After the move the LBA, length and version must still be readable; nothing is checked
        // about the block that was taken.
        object::DataLocation given = c.location;
        index->PutDataIndex(std::move(given), 12);
        EXPECT_EQ(given.lba, c.location.lba);
        EXPECT_EQ(given.length, c.location.length);
        EXPECT_EQ(given.version, c.location.version);
      } else {
        index->PutDataIndex(c.location, 12);
      }
      ASSERT_TRUE(index->mutable_layer());
      const BlockIndexPoint& layer = *index->mutable_layer();
      ASSERT_EQ(layer.blocks.size(), c.entries.size());
      auto it = layer.blocks.begin();
      for (const auto& [lba, chunk_lba] : c.entries) {
        EXPECT_EQ(it->first, BlockKey(lba, c.location.version));
        // Each entry is the location's block with only the chunk LBA moved on. Three blocks at LBA
        // 100 and chunk LBA 40 become 100 to 40, 101 to 41 and 102 to 42, with the same chunk id
        // and CRC.
        slotdbpb::RegionBlock want = c.location.block;
        if (chunk_lba >= 0) want.mutable_chunk()->set_chunk_lba(static_cast<uint32_t>(chunk_lba));
        EXPECT_EQ(it->second.ToBlock().SerializeAsString(), want.SerializeAsString()) << "lba " << lba;
        ++it;
      }
      EXPECT_EQ(layer.chunk_id, c.chunk_id);
      EXPECT_EQ(layer.max_version, c.location.version);
      EXPECT_EQ(layer.max_lsn, 12);
      // The mutable layer counts as a layer although nothing has been switched yet.
      EXPECT_EQ(index->GetWriteCacheLayers(), 1);
    }
  }
}

// Three puts give two entries, because the second has the key (5, 9) of the first and replaces
// chunk 11 by 12. The maxima stay at version 9 and LSN 20 through the later, lower values, but the
// layer's chunk id follows the last put even though its version is lower.
TEST(RegionIndexWriteCacheTest, SameKeyKeepsTheLastBlockAndMaximaOnlyRise) {
  FakeIndexBackend* backend = nullptr;
  auto index = MakeIndex(&backend);
  EXPECT_EQ(index->GetWriteCacheLayers(), 0);
  index->PutDataIndex(ChunkLocation(5, 1, 9, 11, 1), 20);
  index->PutDataIndex(ChunkLocation(5, 1, 9, 12, 2), 0);   // same key, no LSN
  index->PutDataIndex(ChunkLocation(6, 1, 3, 13, 3), -4);  // lower version, negative LSN
  const BlockIndexPoint& layer = *index->mutable_layer();
  ASSERT_EQ(layer.blocks.size(), 2u);
  EXPECT_EQ(layer.blocks.at({5, 9}).chunk_id(), 12u);
  EXPECT_EQ(layer.max_version, 9);
  EXPECT_EQ(layer.max_lsn, 20);
  EXPECT_EQ(layer.chunk_id, 13u);  // the most recently put chunk block
}

TEST(RegionIndexWriteCacheTest, BadLocationsStopTheProcess) {
  // The threadsafe style runs the test binary again for the dying statement instead of only
  // forking. That matters here because the index uses process-wide threads, which a plain fork
  // would not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    uint32_t length;
    int64_t version;
    // Matched as a regular expression, hence the escaped parentheses in the second case. Its
    // length of 4608 bytes is one block and 512 bytes.
    const char* message;
  } cases[] = {
      {0, 1, "location.length > 0"},
      {4096 + 512, 1, "offset >= 0 && IsAlignedBlock\\(offset\\)"},
      {4096, 0, "location.version > 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(&backend);
    object::DataLocation loc = ChunkLocation(1, 1, c.version, 3, 0);
    // Set afterwards because ChunkLocation can only produce whole blocks.
    loc.length = c.length;
    // Assertion texts go to stdout; death tests match stderr.
    EXPECT_DEATH(
        {
          ::dup2(2, 1);
          index->PutDataIndex(loc, 1);
        },
        c.message);
  }
}

// ------------------------------------------------- switches and stalls

// Runs each case on a worker started after the case's configuration was
// published, so the worker's lazy snapshot is the case's.
class RegionIndexSwitchTest : public ::testing::Test {
 protected:
  // The order matters: a loop built before PublishConf could take its snapshot from the previous
  // case's keys. The loop is destroyed on return, so a body that held writes has to drain its
  // index before it ends.
  void WithWorker(const std::map<std::string, std::string>& keys, const std::function<void(WalWorkerLoop&)>& body) {
    test::PublishConf(keys);
    WalWorkerLoop loop;
    body(loop);
  }

  // Lets a held flush finish and waits until the cycle ended.
  static void Drain(WalWorkerLoop& loop, FakeIndexBackend* backend, const std::shared_ptr<RegionIndex>& index) {
    backend->ReleaseWrites();
    EXPECT_TRUE(loop.WaitUntil([&] { return !index->flushing(); }));
  }
};

// The layer is switched once its entry count reaches the configured batch: 1309 of 1310 stays,
// 1310 goes. With a batch of 0 the rule holds for any count, so even an empty layer is switched
// and queued.
TEST_F(RegionIndexSwitchTest, SizeRule) {
  struct Case {
    std::string batch;
    int entries;
    bool switched;
  } cases[] = {{"1310", 1309, false}, {"1310", 1310, true}, {"0", 0, true}, {"0", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch + " with " + std::to_string(c.entries));
    WithWorker({{"qn_slot_write_cache_batch", c.batch}}, [&](WalWorkerLoop& loop) {
      FakeIndexBackend* backend = nullptr;
      auto index = MakeIndex(&backend);
      // Held before the first put, so that the flush started by the switch is still running, and
      // its layer still queued, when the checks below look at them.
      backend->HoldWrites();
      loop.Run([&] {
        // An empty mutable layer: put one entry, switch it away by the
        // idle rule, keep the empty layer it installs.
        if (c.entries == 0) {
          // A last flush at time 0 is long enough ago for the idle rule. The layer is still absent
          // at this point, so the check installs an empty one and queues nothing, which gives the
          // size rule an existing layer with no entries.
          index->SetLastFlushTimeForTest(0);
          index->CheckImmutable(true);
          ASSERT_TRUE(index->mutable_layer());
          ASSERT_TRUE(index->immutable_layers().empty());
        }
        // Distinct LBAs make each put add an entry; a repeated key would replace one and leave the
        // count short of the batch.
        for (int i = 0; i < c.entries; ++i) index->PutDataIndex(ChunkLocation(i, 1, 1, 3, i), i + 1);
        // Not idle, so the result depends on the size rule alone.
        const bool idle = false;
        EXPECT_EQ(index->CheckImmutable(idle), c.switched);
        EXPECT_EQ(index->immutable_layers().size(), c.switched ? 1u : 0u);
        EXPECT_EQ(index->flushing(), c.switched);
        if (c.switched) {
          EXPECT_TRUE(index->mutable_layer()->blocks.empty());
        }
      });
      Drain(loop, backend, index);
    });
  }
}

// The idle rule applies from 3 seconds after the last flush and only while no flush runs.
// Switching and starting are separate results: an absent layer is replaced by an empty one, but
// with nothing to write no flush starts.
TEST_F(RegionIndexSwitchTest, IdleRule) {
  struct Case {
    std::string name;
    bool put;       // the mutable layer holds an entry (else it is absent)
    uint64_t ago;   // seconds since the last flush
    bool flushing;  // a flush cycle runs
    bool switched;  // the mutable layer was replaced
    bool started;   // result: a flush started
  } cases[] = {
      {"2 s, with entries", true, 2, false, false, false},
      {"3 s, with entries", true, 3, false, true, true},
      {"3 s, absent layer", false, 3, false, true, false},
      {"3 s while flushing", true, 3, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithWorker({}, [&](WalWorkerLoop& loop) {
      FakeIndexBackend* backend = nullptr;
      std::shared_ptr<RegionIndex> index;
      backend = nullptr;
      bool again = true;
      while (again) {  // a second boundary between stamping and checking: retry
        // The index of the previous attempt still has a held write, so its cycle is finished
        // before the index is replaced.
        if (index) Drain(loop, backend, index);
        index = MakeIndex(&backend);
        backend->HoldWrites();
        loop.Run([&] {
          if (c.flushing) {
            // Gives the flush something to write. With writes held the cycle cannot end, so the
            // index is still flushing when CheckImmutable runs.
            index->PutDataIndex(ChunkLocation(90, 1, 1, 3, 0), 1);
            index->Flush(__FILE__, __LINE__, [](common::Error) {});
            ASSERT_TRUE(index->flushing());
          }
          if (c.put) index->PutDataIndex(ChunkLocation(1, 1, 1, 3, 0), 1);
          // May be null when nothing was put. Comparing this pointer with the later one shows a
          // replacement even when both layers would be empty.
          const RegionIndex::Point before = index->mutable_layer();
          const size_t queued = index->immutable_layers().size();
          const uint64_t now = RegionIndex::NowSeconds();
          index->SetLastFlushTimeForTest(now - c.ago);
          const bool started = index->CheckImmutable(true);
          // The clock has whole seconds. If it ticked since it was read, a layer meant to be 2
          // seconds old may have been judged as 3 and switched. The attempt is then dropped before
          // anything is compared, and the loop repeats it with a new index.
          if (RegionIndex::NowSeconds() != now) return;
          again = false;
          EXPECT_EQ(started, c.started);
          EXPECT_EQ(index->mutable_layer() != before, c.switched);
          // The queue grows by one only if a layer was there to be moved: replacing an absent
          // layer leaves the count unchanged.
          EXPECT_EQ(index->immutable_layers().size(), queued + (c.switched && before ? 1 : 0));
          if (c.switched) {
            ASSERT_TRUE(index->mutable_layer());
            EXPECT_TRUE(index->mutable_layer()->blocks.empty());
          }
        });
      }
      Drain(loop, backend, index);
    });
  }
}

// The limit is exclusive and a limit of 0 turns the stall off: 100 layers pass a limit of 100, 101
// stall, and 101 pass with limit 0.
TEST_F(RegionIndexSwitchTest, StallWhenLayersExceedTheLimit) {
  struct Case {
    std::string limit;
    int layers;
    bool stall;
  } cases[] = {{"100", 100, false}, {"100", 101, true}, {"0", 101, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit + " with " + std::to_string(c.layers));
    WithWorker({{"qn_slot_write_cache_batch", "1"}, {"qn_slot_write_cache_layers", c.limit}}, [&](WalWorkerLoop& loop) {
      FakeIndexBackend* backend = nullptr;
      auto index = MakeIndex(&backend);
      backend->HoldWrites();  // the first layer's write never ends: layers pile up
      test::LogCapture logs;
      loop.Run([&] {
        // With a batch of 1 each put fills a layer, and the size rule switches it even while the
        // first flush is still running. 100 puts leave 100 immutable layers and one empty mutable
        // layer, 101 in all, which is why the loop stops one short.
        for (int i = 0; i < c.layers - 1; ++i) {
          index->PutDataIndex(ChunkLocation(i, 1, 1, 3, 0), i + 1);
          ASSERT_TRUE(index->CheckImmutable(false));
        }
        ASSERT_EQ(index->GetWriteCacheLayers(), c.layers);
        EXPECT_EQ(index->IsWriteCacheStall(), c.stall);
      });
      const std::string want = "region=7 write stall: cache_layers > limit_layers (101 > 100)";
      // One call to IsWriteCacheStall logs the message once when it stalls and not at all
      // otherwise.
      EXPECT_EQ(test::CountOf(logs.Take(), want), c.stall ? 1 : 0);
      Drain(loop, backend, index);
    });
  }
}

// ------------------------------------------------------------ checkpoint

slotdbpb::CheckPoint Cp(uint64_t chunk, int64_t lsn) {
  slotdbpb::CheckPoint cp;
  cp.set_chunk_id(chunk);
  cp.set_lsn(lsn);
  return cp;
}

// The steps build on each other, each starting from the state the last one left, so they cannot be
// reordered. Checkpoint and version move independently: storing version 9 with LSN 5 raises the
// version but keeps the checkpoint at LSN 11.
TEST(RegionIndexCheckPointTest, OnlyAGreaterLsnReplacesTheCheckpoint) {
  struct Step {
    std::string op;  // "set" or "store"
    int64_t version;
    uint64_t chunk;
    int64_t lsn;
    uint64_t want_chunk;
    int64_t want_lsn;
    int64_t want_version;
  } steps[] = {
      {"set", 0, 4, 10, 4, 10, 0},    // none held: taken
      {"set", 0, 5, 10, 4, 10, 0},    // equal LSN: kept
      {"set", 0, 6, 11, 6, 11, 0},    // greater: replaced
      {"store", 9, 7, 5, 6, 11, 9},   // smaller LSN: checkpoint kept, version raised
      {"store", 3, 8, 12, 8, 12, 9},  // smaller version kept, greater LSN taken
      {"set", 0, 9, 2, 8, 12, 9},     // never backwards
  };
  FakeIndexBackend* backend = nullptr;
  auto index = MakeIndex(&backend);
  // Arbitrary values that show the output is left alone when no checkpoint is held.
  slotdbpb::CheckPoint untouched = Cp(77, 77);
  EXPECT_FALSE(index->GetCheckPoint(&untouched));
  EXPECT_EQ(untouched.chunk_id(), 77u);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.op + " lsn " + std::to_string(s.lsn));
    if (s.op == "set") {
      index->SetCheckPoint(Cp(s.chunk, s.lsn));
    } else {
      index->StoreCheckPoint(s.version, s.chunk, s.lsn);
    }
    slotdbpb::CheckPoint got;
    ASSERT_TRUE(index->GetCheckPoint(&got));
    EXPECT_EQ(got.chunk_id(), s.want_chunk);
    EXPECT_EQ(got.lsn(), s.want_lsn);
    // A wanted version of 0 means that none is known yet. Asking for it then would read from the
    // backend and spoil the count of 0 reads checked at the end.
    if (s.want_version > 0) {
      int64_t version = 0;
      ASSERT_TRUE(index->LoadCheckPointVersion(&version).ok());
      EXPECT_EQ(version, s.want_version);
    }
  }
  EXPECT_EQ(backend->CallCount("ReadRegionVersion"), 0);  // a raised version is known
}

// Five loads make four reads: two that find 0, one that fails and one that finds 4. The last load
// is answered from memory.
TEST(RegionIndexCheckPointTest, VersionIsReadUntilAPositiveOneIsKnown) {
  FakeIndexBackend* backend = nullptr;
  auto index = MakeIndex(&backend);
  int64_t version = -5;
  ASSERT_TRUE(index->LoadCheckPointVersion(&version).ok());
  EXPECT_EQ(version, 0);
  ASSERT_TRUE(index->LoadCheckPointVersion(&version).ok());
  EXPECT_EQ(backend->CallCount("ReadRegionVersion"), 2);  // 0 is never taken as known

  backend->FailNext("ReadRegionVersion", {common::Error(-5)});
  // Reset so that an output written on failure, even with 0, would be noticed.
  version = -5;
  EXPECT_EQ(index->LoadCheckPointVersion(&version).Code(), -5);
  EXPECT_EQ(version, -5);

  backend->SetStoredVersion(4);
  ASSERT_TRUE(index->LoadCheckPointVersion(&version).ok());
  EXPECT_EQ(version, 4);
  ASSERT_TRUE(index->LoadCheckPointVersion(&version).ok());
  EXPECT_EQ(version, 4);
  EXPECT_EQ(backend->CallCount("ReadRegionVersion"), 4);
}

TEST(RegionIndexCheckPointTest, LoadCheckPointReadsOnlyWhileNoneIsHeld) {
  FakeIndexBackend* backend = nullptr;
  auto index = MakeIndex(&backend);
  backend->SetStoredCheckPoint(Cp(3, 30));
  backend->FailNext("ReadCheckPoint", {common::Error(-error::kErrorSSSlotAlreadyClosed)});
  slotdbpb::CheckPoint got = Cp(1, 1);
  EXPECT_TRUE(index->LoadCheckPoint(&got).Is(error::kErrorSSSlotAlreadyClosed));
  // The failed read must not leave a checkpoint behind, or the next load would return it without
  // asking the backend.
  EXPECT_FALSE(index->GetCheckPoint(&got));

  ASSERT_TRUE(index->LoadCheckPoint(&got).ok());
  EXPECT_EQ(got.chunk_id(), 3u);
  EXPECT_EQ(got.lsn(), 30);
  // The stored checkpoint now has a greater LSN, but a load does not look for it while one is
  // held. The count of 2 is the failed read and the first successful one.
  backend->SetStoredCheckPoint(Cp(4, 40));
  ASSERT_TRUE(index->LoadCheckPoint(&got).ok());
  EXPECT_EQ(got.lsn(), 30);  // the held one
  EXPECT_EQ(backend->CallCount("ReadCheckPoint"), 2);
}

// ------------------------------------------------------------ forwarders

TEST(RegionIndexForwardTest, EachHookReachesItsBackendOperation) {
  struct Case {
    // The operation name the fake records, which can differ from the method's: InvalidRegionCache
    // arrives as InvalidateCacheVersion, and the two UpdateCache overloads arrive as different
    // operations.
    std::string op;
    std::function<void(RegionIndex&)> call;
  } cases[] = {
      {"UpdateCache",
       [](RegionIndex& i) {
         i.UpdateCache(3, PointBlocks{{{1, 3}, {}}});
       }},
      {"InsertNewCache",
       [](RegionIndex& i) {
         i.UpdateCache(3, object::VersionBlocks{{1, {3, {}}}}, 0);
       }},
      {"InvalidateCache",
       [](RegionIndex& i) {
         i.InvalidateCache({{1, 2}});
       }},
      {"InvalidateCacheVersion", [](RegionIndex& i) { i.InvalidRegionCache(2, 5); }},
      {"DeleteRegionCache", [](RegionIndex& i) { i.DeleteRegionCache(); }},
      {"SetLatestVersionToCache", [](RegionIndex& i) { i.SetLatestVersionToCache(4); }},
      {"WriteRegionVersionBlocks", [](RegionIndex& i) { (void)i.WriteDataIndex(4, {}); }},
      {"ReadGCChunkList", [](RegionIndex& i) { (void)i.ReadGCChunkList(nullptr); }},
      {"ReadLastGCChunkList", [](RegionIndex& i) { (void)i.ReadLastGCChunkList(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(&backend);
    c.call(*index);
    // Comparing the whole list also proves that building the index called nothing on the backend
    // and that the hook made exactly one call.
    EXPECT_EQ(backend->Calls(), std::vector<std::string>{c.op});
  }
}

TEST(RegionIndexForwardTest, MarkDeletedOnlyAfterTheBackendRecordedIt) {
  FakeIndexBackend* backend = nullptr;
  auto index = MakeIndex(&backend);
  // The injected error is used up by one call, so the second MarkDeleted reaches a working
  // backend. A failed attempt must leave the index not deleted and open to a retry.
  backend->FailNext("MarkDeleted", {common::Error(-error::kErrorSSSlotUnwritable)});
  EXPECT_TRUE(index->MarkDeleted().Is(error::kErrorSSSlotUnwritable));
  EXPECT_FALSE(index->deleted());
  EXPECT_TRUE(index->MarkDeleted().ok());
  EXPECT_TRUE(index->deleted());
}

TEST(RegionIndexForwardTest, UpdateDataIndexKeepsTheWholeChunkId) {
  FakeIndexBackend* backend = nullptr;
  auto index = MakeIndex(&backend);
  // Writes LBA 9 at version 2 first, so that the update has an entry to point at another chunk.
  ASSERT_TRUE(index->WriteDataIndex(2, object::VersionBlocks{{9, {2, ChunkLocation(9, 1, 2, 1, 1).block}}}).ok());
  ASSERT_TRUE(index->UpdateDataIndex(9, 2, kChunk, 33).ok());
  EXPECT_EQ(backend->LastUpdateDataIndex(), std::make_tuple(9u, int64_t{2}, kChunk, 33u));
  // Checked in the stored entry as well as in the call's arguments, since the id could lose its
  // top byte on either step.
  EXPECT_EQ(backend->Stored().at({9, 2}).chunk().chunk_id(), kChunk);
}

TEST(RegionIndexForwardTest, DeleteDataIndexAnswersOnceOffTheCaller) {
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    int code = 1;
    std::thread::id thread;
  };
  for (const common::Error& want : {common::Error(), common::Error(-5)}) {
    SCOPED_TRACE(want.Code());
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(&backend);
    if (!want.ok()) backend->FailNext("DeleteDataIndex", {want});
    // Shared with the callback, so the mutex and the fields outlive this round even if the wait
    // below gives up before the answer comes.
    auto answers = std::make_shared<Answers>();
    index->DeleteDataIndex({{1, 1}}, [answers](const common::Error& err) {
      std::lock_guard<std::mutex> l(answers->mu);
      ++answers->calls;
      answers->code = err.Code();
      answers->thread = std::this_thread::get_id();
      answers->cv.notify_all();
    });
    // Locked only after the call, so an answer given on the calling thread would not deadlock but
    // reach the thread check below and fail there. The predicate covers an answer that arrived
    // before the wait began.
    std::unique_lock<std::mutex> l(answers->mu);
    ASSERT_TRUE(answers->cv.wait_for(l, std::chrono::seconds(10), [&] { return answers->calls > 0; }));
    EXPECT_EQ(answers->code, want.Code());
    EXPECT_NE(answers->thread, std::this_thread::get_id());
    EXPECT_EQ(answers->calls, 1);
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
