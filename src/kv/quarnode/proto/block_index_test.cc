/*
 * Checks the block-index functions from single wire entries up to a full direct read. Most tests
 * run a table of rows written as short block descriptions, which Block turns into stored records
 * and which the helpers feed to the builders. Pages and indexes are then rendered as compact text
 * and compared with the expected string. ServePage and PullIndex play the serving and the copying
 * side of paging, while FakeChunks supplies chunk bytes and an independent block-by-block answer
 * that reads through extents have to match.
 */
#include "kv/quarnode/proto/block_index.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kv/quarnode/proto/proto_codes.h"
#include "kv/quarnode/proto/testing/schema_test_util.h"
#include "ssmessage.pb.h"

namespace zelbo::tolm::kv::qn::proto {
namespace {

using test::Hex;
using test::WireHex;

// In decimal this is 216172782113783850, the chunk_id spelled out in the text-format extents of
// ReceivedExtentsReadAsSent, so the two must change together.
constexpr uint64_t kChunkC = (uint64_t{3} << 56) | 42;  // pool 3, sequence 42

// A block as the tables below write it.
struct B {
  uint32_t lba;
  int64_t version;
  char kind;  // 'c' chunk, 'r' repeated, 'b' blank, '-' no kind
  // The defaults let a blank row stop after its kind. A repeated row has to pass 0, 0 for the two
  // chunk fields to reach seq.
  uint64_t chunk_id = 0;
  uint32_t chunk_lba = 0;
  std::string seq = "";
};

// The record itself holds neither LBA nor version, so callers pass those to Add separately.
slotdbpb::RegionBlock Block(const B& b) {
  slotdbpb::RegionBlock block;
  switch (b.kind) {
    case 'c':
      block.mutable_chunk()->set_chunk_id(b.chunk_id);
      block.mutable_chunk()->set_chunk_lba(b.chunk_lba);
      break;
    case 'r':
      block.mutable_repeated()->set_sequence(b.seq);
      break;
    case 'b':
      // Called only for its effect of selecting the blank kind; without it the record would have
      // no kind, which the extent builder treats differently.
      block.mutable_blank();
      break;
    default:
      break;
  }
  return block;
}

// Compares serialised bytes rather than fields, so a changed field number or wire type fails here
// even if the accessors still agree.
TEST(BlockIndex, StoredBlockToWireEntry) {
  struct Row {
    const char* name;
    const char* stored;  // text of a slotdbpb.RegionBlock
    const char* hex;     // the RegionIndex at lba 10, version 4
  };
  const Row rows[] = {
      {"chunk drops its source", "chunk { chunk_id: 1 chunk_lba: 100 crc32: 7 source: GC }",
       "08 0A 10 04 22 10 09 01 00 00 00 00 00 00 00 10 64 1D 07 00 00 00"},
      {"blank goes out with byte 0", "blank { byte: 7 }", "08 0A 10 04 1A 00"},
      {"no kind goes out as blank", "", "08 0A 10 04 1A 00"},
      {"repeated keeps its sequence", "repeated { sequence: \"abc\" }", "08 0A 10 04 2A 05 0A 03 61 62 63"},
      {"empty repeated stays repeated", "repeated { }", "08 0A 10 04 2A 00"},
  };
  for (const Row& row : rows) {
    slotdbpb::RegionBlock stored;
    // Empty text parses successfully into a record with no kind, which is what the third row
    // needs.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.stored, &stored)) << row.name;
    slotserverpb::RegionIndex entry;
    ToRegionIndex(10, 4, stored, &entry);
    EXPECT_EQ(WireHex(entry), row.hex) << row.name;
  }
}

TEST(BlockIndex, ReadRegionIndexRequestChecks) {
  struct Row {
    int64_t offset, limit;
    int want;
  };
  // The last two rows sit on both sides of the default upper limit, and limits 1 and 0 on both
  // sides of the lower one. The offsets are also chosen so that each refused row breaks a single
  // rule.
  const Row rows[] = {
      {0, 10000, 0},
      {8192, 1, 0},
      {-4096, 10, -error::kErrorKvInvalidParameters},  // would become a huge start LBA
      {4095, 10, -error::kErrorSSOffsetUnaligned},
      {0, 0, -kEinval},
      {0, -1, -kEinval},
      {0, kMaxIndexPageLimit, 0},
      {0, kMaxIndexPageLimit + 1, -kEinval},
  };
  for (const Row& row : rows) {
    slotserverpb::ReadRegionIndexRequest req;
    req.set_offset(row.offset);
    req.set_limit(row.limit);
    EXPECT_EQ(CheckReadRegionIndex(req), row.want) << row.offset << " " << row.limit;
  }
}

// "lba@version" of a page.
std::string PageText(const slotserverpb::ReadRegionIndexResponse& page) {
  // Only LBA and version are rendered, so tests built on this text show which entry won, not what
  // the entry contains.
  std::string out;
  for (const auto& e : page.indexs()) {
    if (!out.empty()) out += " ";
    out += std::to_string(e.lba()) + "@" + std::to_string(e.version());
  }
  return out;
}

// Serves one page the way the slot database scan feeds the builder; returns
// the page and the LBA the scan stopped at (or -1 at the end).
slotserverpb::ReadRegionIndexResponse ServePage(const std::vector<B>& entries, int64_t version, int64_t offset,
                                                int64_t limit, int64_t* stopped_at = nullptr) {
  slotserverpb::ReadRegionIndexResponse page;
  IndexPageBuilder builder(version, limit, &page);
  if (stopped_at) *stopped_at = -1;
  for (const B& e : entries) {
    // The builder has no start position of its own and would accept earlier entries, so the scan
    // has to skip them.
    if (e.lba < offset / kBlockSize) continue;
    // The refused entry is not lost. Its LBA is above the last one sent, and the next page starts
    // at the last one sent plus one, so it is fed again there.
    if (!builder.Add(e.lba, e.version, Block(e))) {
      if (stopped_at) *stopped_at = e.lba;
      break;
    }
  }
  // Runs on both ways out of the loop: it emits the pending LBA when the scan reached the end and
  // adds nothing after a full page.
  builder.Finish();
  return page;
}

TEST(BlockIndex, PagesHoldAtMostLimitLbasThatProduceEntries) {
  struct Row {
    const char* name;
    std::vector<B> entries;  // ascending (lba, version)
    int64_t version, limit;
    const char* page;
    int64_t stopped_at;
  };
  // In the row with LBAs 0 to 3, version 5 and limit 2, LBA 0 has only version 10 and yields
  // nothing. LBAs 1 and 2 fill the page, but the builder notices this only when LBA 3 arrives and
  // closes LBA 2, so the scan stops at 3.
  const Row rows[] = {
      {"newest version not above the request wins", {{7, 3, 'b'}, {7, 9, 'b'}}, 5, 10, "7@3", -1},
      {"equal version wins", {{7, 3, 'b'}, {7, 9, 'b'}}, 9, 10, "7@9", -1},
      {"higher request", {{7, 3, 'b'}, {7, 9, 'b'}}, 12, 10, "7@9", -1},
      {"all entries newer: left out", {{7, 3, 'b'}, {7, 9, 'b'}}, 2, 10, "", -1},
      {"version 0 gives an empty page", {{7, 3, 'b'}}, 0, 10, "", -1},
      {"page ends at limit", {{0, 1, 'b'}, {1, 1, 'b'}, {5, 1, 'b'}}, 5, 2, "0@1 1@1", 5},
      {"an lba without a qualifying entry does not count",
       {{0, 10, 'b'}, {1, 3, 'b'}, {2, 3, 'b'}, {3, 3, 'b'}},
       5,
       2,
       "1@3 2@3",
       3},
      {"version-0 entries are not sent and do not count",
       {{0, 0, 'b'}, {1, 1, 'b'}, {2, 1, 'b'}, {3, 1, 'b'}},
       5,
       2,
       "1@1 2@1",
       3},
      {"an lba is never split across pages", {{0, 1, 'b'}, {0, 2, 'b'}, {1, 1, 'b'}, {1, 2, 'b'}}, 5, 1, "0@2", 1},
      {"exactly limit lbas: the scan reaches the end", {{4, 1, 'b'}, {9, 2, 'b'}}, 5, 2, "4@1 9@2", -1},
  };
  for (const Row& row : rows) {
    // Starts at 0 so that a match with -1 proves the helper set it.
    int64_t stopped = 0;
    auto page = ServePage(row.entries, row.version, 0, row.limit, &stopped);
    EXPECT_EQ(PageText(page), row.page) << row.name;
    EXPECT_EQ(stopped, row.stopped_at) << row.name;
  }
}

// The copying peer pulls the whole index page by page.
std::string PullIndex(const std::vector<B>& entries, int64_t version, int64_t limit, int64_t region_size,
                      std::vector<int64_t>* offsets) {
  std::string all;
  int64_t offset = 0;
  for (;;) {
    // Recorded before the page is served, so the list shows each request made, including one that
    // brings back an empty page.
    offsets->push_back(offset);
    auto page = ServePage(entries, version, offset, limit);
    std::string text = PageText(page);
    if (!text.empty()) all += (all.empty() ? "" : " ") + text;
    // offset is updated in place and becomes the start of the next round.
    if (!NextIndexPageOffset(page, limit, region_size, &offset)) break;
  }
  return all;
}

TEST(BlockIndex, PagingPullsTheWholeIndex) {
  // The documented pull: entries at 0, 1 and 5, limit 2.
  std::vector<int64_t> offsets;
  // The first page holds LBAs 0 and 1 and is full, so the next offset is (1 + 1) * 4096 = 8192.
  // The second page holds only LBA 5, which is shorter than the limit and ends the pull.
  EXPECT_EQ(PullIndex({{0, 1, 'b'}, {1, 1, 'b'}, {5, 1, 'b'}}, 5, 2, 1 << 20, &offsets), "0@1 1@1 5@1");
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 8192}));

  // A denser index with versions above the request and hidden older entries:
  // every limit gives the same index as one big page.
  std::vector<B> entries;
  // Eight of the 40 LBAs are holes, which leaves 32 that produce an entry. Pushing versions 2, 6
  // and 9 in this order keeps the ascending order the page builder relies on.
  for (uint32_t lba = 0; lba < 40; ++lba) {
    if (lba % 5 == 4) continue;  // holes
    entries.push_back({lba, 2, 'c', kChunkC, lba});
    if (lba % 3 == 0) entries.push_back({lba, 6, 'r', 0, 0, "x"});  // newer, hides version 2
    if (lba % 7 == 0) entries.push_back({lba, 9, 'b'});             // above the request
  }
  const int64_t region_size = 40 * kBlockSize;
  std::vector<int64_t> ignored;
  // A limit of 1000 is far above the 32 entries, so this pull is a single page and serves as the
  // reference.
  const std::string whole = PullIndex(entries, 7, 1000, region_size, &ignored);
  // At version 7, LBA 0 has versions 2, 6 and 9 and sends 6; LBA 1 has only version 2; LBA 4 is a
  // hole and is missing from the text.
  EXPECT_EQ(whole.substr(0, 23), "0@6 1@2 2@2 3@6 5@2 6@6");
  // 31, 32 and 33 surround the number of entries. At 32 the first page is full and ends at LBA 38,
  // so a second request at LBA 39 is made and comes back empty.
  for (int64_t limit : {1, 2, 3, 7, 31, 32, 33}) {
    std::vector<int64_t> o;
    EXPECT_EQ(PullIndex(entries, 7, limit, region_size, &o), whole) << "limit " << limit;
  }
  // The pull also stops when the next offset reaches the region's size.
  std::vector<int64_t> o;
  // The page is full with LBAs 0 and 1, and the next offset 8192 equals the region size, so LBA 2
  // is not asked for.
  PullIndex({{0, 1, 'b'}, {1, 1, 'b'}, {2, 1, 'b'}}, 5, 2, 2 * kBlockSize, &o);
  EXPECT_EQ(o, (std::vector<int64_t>{0}));
}

TEST(BlockIndex, ReadRegionIndexLbaChecks) {
  struct Row {
    int64_t version, offset, length, region_size;
    int want;
    uint64_t first, end;
  };
  const int64_t size = 16 * kBlockSize;
  // The second row covers bytes 4096 up to 12288, which is blocks 1 and 2, so the exclusive end is
  // 3. In the last row the length alone would fit the region, but starting one block in makes it
  // reach one block too far.
  const Row rows[] = {
      {0, 0, 0, size, 0, 0, 16},  // length 0 reaches the end
      {3, 4096, 8192, size, 0, 1, 3},
      {0, 0, size, size, 0, 0, 16},
      {-1, 0, 0, size, -error::kErrorKvInvalidParameters, 0, 0},
      {0, -4096, 0, size, -error::kErrorKvInvalidParameters, 0, 0},
      {0, 0, -4096, size, -error::kErrorKvInvalidParameters, 0, 0},
      {-1, 4095, 0, size, -error::kErrorKvInvalidParameters, 0, 0},  // the sign check comes first
      {0, 4095, 0, size, -error::kErrorSSOffsetUnaligned, 0, 0},
      {0, 0, 100, size, -error::kErrorSSLengthUnaligned, 0, 0},
      {0, size, 0, size, -error::kErrorSSOffsetOutOfRange, 0, 0},
      {0, 4096, size, size, -error::kErrorSSLengthOutOfRange, 0, 0},
  };
  for (const Row& row : rows) {
    slotserverpb::ReadRegionIndexLbaRequest req;
    req.set_version(row.version);
    req.set_offset(row.offset);
    req.set_length(row.length);
    uint64_t first = 0, end = 0;
    EXPECT_EQ(CheckReadRegionIndexLba(req, row.region_size, &first, &end), row.want) << row.offset << " " << row.length;
    // The outputs are written only on success, so the zeros in the refused rows are fillers and
    // are not compared.
    if (row.want == 0) {
      EXPECT_EQ(first, row.first);
      EXPECT_EQ(end, row.end);
    }
  }
}

std::string Fill(std::string_view seq, uint64_t phase, uint64_t length) {
  // Prefilled with a visible character, so a byte that FillRepeated leaves unwritten shows up,
  // above all where zeros are expected.
  std::string out(length, '?');
  FillRepeated(seq, phase, length, out.data());
  return out;
}

TEST(BlockIndex, RepeatedFill) {
  EXPECT_EQ(Fill("", 0, 4096), std::string(4096, '\0'));
  // Eight is not a multiple of three, so the last copy is cut to two bytes.
  EXPECT_EQ(Hex(Fill("abc", 0, 8)), "61 62 63 61 62 63 61 62");
  EXPECT_EQ(Fill("abcdef", 0, 4), "abcd");  // longer than the length: its first bytes
  EXPECT_EQ(Fill("abc", 4096, 3), "bca");   // 4096 is one more than a multiple of 3
  EXPECT_EQ(Fill("abc", 0, 0), "");
}

// "key+length@version:kind" of every extent, by key.
std::string Extents(const slotmsgpb::RegionBlockIndex& index) {
  // The iteration order of a protobuf map is unspecified; sorting by key makes the text
  // comparable.
  std::map<uint32_t, const slotmsgpb::RegionBlockExtent*> sorted;
  for (const auto& [k, v] : index.index_map()) sorted[k] = &v;
  std::string out;
  for (const auto& [k, e] : sorted) {
    if (!out.empty()) out += " ";
    // The length is shown in blocks, so "10+3@4:c100" reads as key 10, three blocks, version 4,
    // first chunk block 100.
    out += std::to_string(k) + "+" + std::to_string(e->length() / kBlockSize) + "@" + std::to_string(e->version());
    switch (e->region_block().block_case()) {
      case slotdbpb::RegionBlock::kChunk:
        out += ":c" + std::to_string(e->region_block().chunk().chunk_lba());
        break;
      case slotdbpb::RegionBlock::kRepeated:
        out += ":r";
        break;
      case slotdbpb::RegionBlock::kBlank:
        out += ":b";
        break;
      default:
        out += ":-";
    }
  }
  return out;
}

slotmsgpb::RegionBlockIndex BuildIndex(const std::vector<B>& blocks) {
  slotmsgpb::RegionBlockIndex index;
  RegionBlockIndexBuilder builder(&index);
  // Expects each Add to succeed, so rows must list their blocks in strictly ascending LBA order.
  for (const B& b : blocks) EXPECT_EQ(builder.Add(b.lba, b.version, Block(b)), 0) << b.lba;
  builder.Finish();
  return index;
}

TEST(BlockIndex, ExtentsJoinOnlyBlocksThatReadTheSameJoined) {
  const std::string four = "wxyz";
  struct Row {
    const char* name;
    std::vector<B> blocks;
    const char* extents;
  };
  // Most rows change a single property between neighbours, which shows that this property alone
  // splits the extent. For the 3-byte pattern the blocks are identical, yet 4096 = 3 * 1365 + 1
  // means a joined second block would begin with "b" instead of "a".
  const Row rows[] = {
      {"one chunk run",
       {{10, 4, 'c', kChunkC, 100}, {11, 4, 'c', kChunkC, 101}, {12, 4, 'c', kChunkC, 102}},
       "10+3@4:c100"},
      {"a version change splits",
       {{10, 4, 'c', kChunkC, 100}, {11, 5, 'c', kChunkC, 101}, {12, 4, 'c', kChunkC, 102}},
       "10+1@4:c100 11+1@5:c101 12+1@4:c102"},
      {"a gap inside the chunk splits",
       {{10, 4, 'c', kChunkC, 100}, {11, 4, 'c', kChunkC, 105}},
       "10+1@4:c100 11+1@4:c105"},
      {"another chunk splits", {{10, 4, 'c', kChunkC, 100}, {11, 4, 'c', kChunkC + 1, 101}}, "10+1@4:c100 11+1@4:c101"},
      {"chunk block numbers do not wrap",
       {{10, 4, 'c', kChunkC, 0xFFFFFFFFu}, {11, 4, 'c', kChunkC, 0}},
       "10+1@4:c4294967295 11+1@4:c0"},
      {"an lba gap splits", {{10, 4, 'b'}, {12, 4, 'b'}}, "10+1@4:b 12+1@4:b"},
      {"blanks join", {{0, 3, 'b'}, {1, 3, 'b'}}, "0+2@3:b"},
      {"empty patterns join", {{0, 3, 'r'}, {1, 3, 'r'}, {2, 3, 'r'}}, "0+3@3:r"},
      {"patterns dividing 4096 join", {{0, 3, 'r', 0, 0, four}, {1, 3, 'r', 0, 0, four}}, "0+2@3:r"},
      {"a 3-byte pattern stays per block", {{0, 3, 'r', 0, 0, "abc"}, {1, 3, 'r', 0, 0, "abc"}}, "0+1@3:r 1+1@3:r"},
      {"different patterns split", {{0, 3, 'r', 0, 0, "ab"}, {1, 3, 'r', 0, 0, "ba"}}, "0+1@3:r 1+1@3:r"},
      {"kinds split", {{0, 3, 'b'}, {1, 3, 'r'}, {2, 3, 'c', kChunkC, 9}}, "0+1@3:b 1+1@3:r 2+1@3:c9"},
      {"a record with no kind stays alone", {{0, 3, '-'}, {1, 3, '-'}}, "0+1@3:- 1+1@3:-"},
      {"nothing located", {}, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(Extents(BuildIndex(row.blocks)), row.extents) << row.name;

  // The extent keeps its first block's record as stored, source included.
  slotmsgpb::RegionBlockIndex index;
  RegionBlockIndexBuilder builder(&index);
  slotdbpb::RegionBlock first = Block({10, 4, 'c', kChunkC, 100});
  first.mutable_chunk()->set_source(slotdbpb::RegionBlock::Chunk::GC);
  first.mutable_chunk()->set_crc32(77);
  ASSERT_EQ(builder.Add(10, 4, first), 0);
  // This block has neither source nor CRC, so finding GC and 77 afterwards proves that the first
  // record was kept.
  ASSERT_EQ(builder.Add(11, 4, Block({11, 4, 'c', kChunkC, 101})), 0);
  // LBA 11 equals the last one added. The refusal leaves the open extent as it was, which the
  // final length of two blocks confirms.
  EXPECT_EQ(builder.Add(11, 4, Block({11, 4, 'b'})), -error::kErrorKvInvalidParameters);  // not ascending
  builder.Finish();
  ASSERT_EQ(index.index_map().size(), 1u);
  EXPECT_EQ(index.index_map().at(10).region_block().chunk().source(), slotdbpb::RegionBlock::Chunk::GC);
  EXPECT_EQ(index.index_map().at(10).region_block().chunk().crc32(), 77u);
  EXPECT_EQ(index.index_map().at(10).length(), 8192);
}

// Chunk data with a distinct byte at every position.
class FakeChunks {
 public:
  void Add(uint64_t id, uint32_t blocks) {
    std::string data(blocks * kBlockSize, '\0');
    // 7 * 4096 is a multiple of 256, so without the i / 4096 term each block of a chunk would hold
    // the same bytes and reading the wrong block would go unnoticed. The id term sets neighbouring
    // chunks apart.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((id * 131 + i * 7 + i / 4096) & 0xFF);
    chunks_[id] = std::move(data);
  }
  ChunkReader Reader() {
    // The reader captures this, so the FakeChunks object must outlive it. Failed reads are counted
    // as well.
    return [this](uint64_t id, uint64_t at, uint64_t length, char* out) {
      ++reads_;
      auto it = chunks_.find(id);
      // An unknown id or a read past the chunk's end gives this fixed code, which the failure test
      // expects to get back unchanged.
      if (it == chunks_.end() || at + length > it->second.size()) return -12102;
      it->second.copy(out, length, at);
      return 0;
    };
  }
  // The block as read alone from its own record.
  std::string BlockData(const B& b) const {
    switch (b.kind) {
      case 'c':
        return chunks_.at(b.chunk_id).substr(uint64_t{b.chunk_lba} * kBlockSize, kBlockSize);
      case 'r':
        // Phase 0 for each block: a stored repeated block begins its pattern anew, and joined
        // extents must preserve exactly that.
        return Fill(b.seq, 0, kBlockSize);
      default:
        return std::string(kBlockSize, '\0');
    }
  }
  int reads() const { return reads_; }

 private:
  std::map<uint64_t, std::string> chunks_;
  int reads_ = 0;
};

// Direct read end to end: the located blocks of a range become extents, the
// extents are serialised as the data door's reply, parsed back and read into
// data, which must equal the blocks read one by one.
TEST(BlockIndex, DirectReadIndexReadsBackTheSameData) {
  const std::string abc = "abc", four = "wxyz";
  std::vector<B> region = {
      {0, 2, 'c', kChunkC, 0},
      {1, 2, 'c', kChunkC, 1},
      {2, 2, 'c', kChunkC, 2},  // one run
      {3, 3, 'c', kChunkC, 3},  // version change
      {4, 3, 'c', kChunkC, 9},  // jump inside the chunk
      {5, 3, 'r', 0, 0, abc},
      {6, 3, 'r', 0, 0, abc},
      {7, 3, 'r', 0, 0, abc},  // pattern not dividing 4096
      {8, 3, 'r', 0, 0, four},
      {9, 3, 'r', 0, 0, four},  // pattern dividing 4096
      {10, 3, 'r'},
      {11, 3, 'r'},  // discarded: zeros
      {12, 4, 'b'},
      {13, 4, 'b'},  // blank run
      // 14 and 15: no entry.
      {16, 5, 'c', kChunkC + 1, 0},
      {17, 5, 'c', kChunkC + 1, 1},
      {18, 5, 'b'},
      {19, 5, 'c', kChunkC, 12},
  };
  FakeChunks chunks;
  // The sizes cover the greatest chunk blocks used above: 12 in the first chunk and 1 in the
  // second.
  chunks.Add(kChunkC, 16);
  chunks.Add(kChunkC + 1, 2);

  struct Row {
    const char* name;
    int64_t offset, length;
  };
  // The ranges cut blocks, runs and holes at odd places. The one across a pattern run's end takes
  // the last 6 bytes of LBA 7 in the 3-byte pattern, then 4090 bytes of LBA 8 in the 4-byte one.
  const Row rows[] = {
      {"whole region", 0, 20 * kBlockSize},
      {"one byte", 5 * kBlockSize + 1, 1},
      {"starts and ends inside blocks", 1000, 7 * kBlockSize + 123},
      {"cuts a chunk run", kBlockSize + 17, kBlockSize},
      {"inside a 3-byte pattern run", 6 * kBlockSize + 4000, 200},
      {"across a pattern run's end", 7 * kBlockSize + 4090, kBlockSize},
      {"holes only", 14 * kBlockSize + 5, 2 * kBlockSize - 10},
      {"ends at the last byte", 19 * kBlockSize, kBlockSize},
      {"reaches past the last entry", 18 * kBlockSize + 100, 4 * kBlockSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t first = static_cast<uint32_t>(row.offset / kBlockSize);
    // Exclusive end: the block of the last byte plus one, so a range that ends exactly on a block
    // boundary does not pull in the next block.
    const uint32_t end = static_cast<uint32_t>((row.offset + row.length - 1) / kBlockSize + 1);
    std::vector<B> located;
    std::string expected;
    for (uint32_t lba = first; lba < end; ++lba) {
      const B* found = nullptr;
      for (const B& b : region) found = b.lba == lba ? &b : found;
      if (found) located.push_back(*found);
      // An LBA without an entry counts as zeros, which is also what ReadIndexRange gives for
      // uncovered blocks.
      expected += found ? chunks.BlockData(*found) : std::string(kBlockSize, '\0');
    }
    // The blocks were collected whole, so the bytes before the offset and after the range are
    // trimmed here.
    expected = expected.substr(row.offset - int64_t{first} * kBlockSize, row.length);

    ssmessagepb::ReadRegionIndexResponse reply;
    RegionBlockIndexBuilder builder(reply.mutable_index());
    for (const B& b : located) ASSERT_EQ(builder.Add(b.lba, b.version, Block(b)), 0);
    builder.Finish();
    // Only located blocks were added, so no extent may start before the range's first block or run
    // past its last.
    for (const auto& [key, extent] : reply.index().index_map()) {
      EXPECT_GE(key, first);
      EXPECT_LE(key + extent.length() / kBlockSize, end);
      EXPECT_EQ(extent.length() % kBlockSize, 0);
    }
    // The read uses the parsed copy, so kinds that carry no data, such as blank or an empty
    // repeated, must survive serialisation too.
    ssmessagepb::ReadRegionIndexResponse received;
    ASSERT_TRUE(received.ParseFromString(reply.SerializeAsString()));

    std::string data;
    ASSERT_EQ(ReadIndexRange(row.offset, row.length, received.index(), chunks.Reader(), &data), 0);
    ASSERT_EQ(data.size(), static_cast<size_t>(row.length));
    // Comparing through a bool keeps a failure from printing up to 80 KiB of binary data.
    EXPECT_TRUE(data == expected);
  }
  // The whole region's index: runs joined where they read the same.
  EXPECT_EQ(Extents(BuildIndex(region)),
            "0+3@2:c0 3+1@3:c3 4+1@3:c9 5+1@3:r 6+1@3:r 7+1@3:r 8+2@3:r 10+2@3:r 12+2@4:b "
            "16+2@5:c0 18+1@5:b 19+1@5:c12");
}

// These extents are written by hand, because RegionBlockIndexBuilder would not produce several of
// them, such as a 3-byte pattern spanning two blocks or an extent without a kind.
TEST(BlockIndex, ReceivedExtentsReadAsSent) {
  FakeChunks chunks;
  chunks.Add(kChunkC, 8);
  auto index_of = [](std::vector<std::pair<uint32_t, const char*>> extents) {
    slotmsgpb::RegionBlockIndex index;
    for (const auto& [key, text] : extents) {
      // The subscript creates the map entry and the text is parsed straight into it.
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &(*index.mutable_index_map())[key]));
    }
    return index;
  };
  std::string data;

  // A peer may send a 3-byte pattern over two blocks: it runs on across the
  // block boundary, so the second block starts with the pattern's second byte.
  auto pattern = index_of({{0, "region_block { repeated { sequence: \"abc\" } } length: 8192 version: 1"}});
  ASSERT_EQ(ReadIndexRange(0, 8192, pattern, chunks.Reader(), &data), 0);
  EXPECT_EQ(data.substr(4096, 3), "bca");
  // Reading the second block alone gives the same bytes, since the phase counts from the extent's
  // first byte and not from the start of the read.
  ASSERT_EQ(ReadIndexRange(4096, 3, pattern, chunks.Reader(), &data), 0);
  EXPECT_EQ(data, "bca");

  // A repeated extent with no length counts as one block.
  auto short_pattern = index_of({{1, "region_block { repeated { sequence: \"ab\" } } version: 1"}});
  // Block 0 is uncovered, block 1 holds the pattern, and block 2 lies past the assumed single
  // block, so it reads as zeros.
  ASSERT_EQ(ReadIndexRange(0, 3 * 4096, short_pattern, chunks.Reader(), &data), 0);
  EXPECT_EQ(data.substr(4096, 4), "abab");
  EXPECT_EQ(data.substr(8192), std::string(4096, '\0'));

  // A chunk extent reaching outside the range is read only where it overlaps.
  auto run = index_of({{2, "region_block { chunk { chunk_id: 216172782113783850 chunk_lba: 4 } } length: 16384"}});
  // The extent maps LBAs 2 to 5 to chunk blocks 4 to 7, so LBA 3 is chunk block 5.
  ASSERT_EQ(ReadIndexRange(3 * 4096, 4096, run, chunks.Reader(), &data), 0);
  EXPECT_TRUE(data == chunks.BlockData({3, 1, 'c', kChunkC, 5}));

  // Failures: an extent with no kind, a chunk that cannot be read, bad ranges.
  EXPECT_EQ(ReadIndexRange(0, 4096, index_of({{0, "length: 4096"}}), chunks.Reader(), &data),
            -error::kErrorSSBadRegionIndexValue);
  auto missing = index_of({{0, "region_block { chunk { chunk_id: 5 } } length: 4096"},
                           {1, "region_block { chunk { chunk_id: 216172782113783850 } } length: 4096"}});
  // Chunk 5 was not added, so the first extent fails. The second one is readable, but its success
  // does not replace the earlier code.
  EXPECT_EQ(ReadIndexRange(0, 8192, missing, chunks.Reader(), &data), -12102);
  EXPECT_EQ(ReadIndexRange(-1, 10, pattern, chunks.Reader(), &data), -error::kErrorKvInvalidParameters);
  EXPECT_EQ(ReadIndexRange(0, 0, pattern, chunks.Reader(), &data), -error::kErrorKvInvalidParameters);
  // The smallest overflow: an offset of 1 leaves room for a length of one less than the maximum.
  EXPECT_EQ(ReadIndexRange(1, std::numeric_limits<int64_t>::max(), pattern, chunks.Reader(), &data),
            -error::kErrorKvInvalidParameters);

  // An empty index reads as zeros and touches no chunk.
  int reads = chunks.reads();
  // Bytes 100 to 5099 touch blocks 0 and 1. The result must be 5000 zeros in place of what data
  // held before.
  ASSERT_EQ(ReadIndexRange(100, 5000, slotmsgpb::RegionBlockIndex(), chunks.Reader(), &data), 0);
  EXPECT_EQ(data, std::string(5000, '\0'));
  EXPECT_EQ(chunks.reads(), reads);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::proto
