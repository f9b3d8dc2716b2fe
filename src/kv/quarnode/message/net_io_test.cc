// Commit of the data door's region I/O objects: the reply each outcome
// gives, the data attached and what the dispatcher's callback is told.
#include "kv/quarnode/message/net_io.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/testing/no_block_memory.h"
#include "kv/quarnode/testing/door_messages.h"
#include "ssmessage.pb.h"

namespace zelbo::tolm::kv::qn {
namespace {

using network::CloneRegionWriteReply;
using network::CloneRegionWriteRequest;
using network::RegionDirectReadRequest;
using network::RegionDirectReadResponse;
using network::RegionDiscardRequest;
using network::RegionDiscardResponse;
using network::RegionReadReply;
using network::RegionReadRequest;
using network::RegionWriteReply;
using network::RegionWriteRequest;
using test::Block;
using test::Received;
using test::RecordingClosure;
using test::ReplyBuffer;

// One object over a received request, its reply buffer and closure, with
// the callback recorded.
template <typename Request, typename Reply, typename IO>
struct Door {
  // The attached data defaults to empty, which suits reads and discards. The closure gets pointers
  // into this object's own reply and request, so a Door must stay where it was built until Commit
  // has run.
  explicit Door(std::string data = {}) : in(std::move(data)), done(&reply.iov, &in.cntl) {}
  // Builds the object over the reply record and installs the recording callback. A test calls it
  // once, plays the region by setting fields on the returned object, then calls Commit, which
  // deletes that object; nothing here frees it otherwise.
  IO* Make() {
    network::WritableMessage<Reply> r(&reply.iov);
    io = new IO(&in.cntl, in.rec, r.Get(), &done);
    // The callback captures this and looks at the closure's run count, so a Commit that called
    // back before sending the reply would fail here, in whichever test used it.
    io->callback_ = [this](int code, uint32_t bytes) {
      EXPECT_EQ(done.runs, 1) << "the reply goes before the callback";
      called = {code, bytes};
    };
    return io;
  }
  // Decodes what the closure recorded at sending time, so it has a meaning only after Commit.
  Reply Sent() const { return done.template As<Reply>(); }

  // Declaration order matters: members are initialized in this order, so the request and the reply
  // buffer exist before the closure that takes pointers to them.
  Received<Request> in;
  ReplyBuffer reply;
  RecordingClosure done;
  // Dangles once Commit returns, because Commit deletes the object. Tests therefore check its
  // fields before Commit and only the Door's records after it.
  IO* io = nullptr;
  // Empty until the callback runs, which keeps a callback that never came apart from one told code
  // 0 and 0 bytes.
  std::optional<std::pair<int, uint32_t>> called;
};

using WriteDoor = Door<RegionWriteRequest, RegionWriteReply, NetWriteIO>;
using ReadDoor = Door<RegionReadRequest, RegionReadReply, NetReadIO>;
using DirectDoor = Door<RegionDirectReadRequest, RegionDirectReadResponse, NetDirectReadIO>;
using CloneDoor = Door<CloneRegionWriteRequest, CloneRegionWriteReply, NetCloneWriteIO>;
using DiscardDoor = Door<RegionDiscardRequest, RegionDiscardResponse, NetDiscardIO>;

// The direct read test passes a temporary string and commits later, so the returned slice must not
// depend on s after this call.
common::IOSlice Slice(const std::string& s) {
  common::IOSlice out;
  out.append(s);
  return out;
}

// The reply and the callback are told different things: the reply carries a code that is never
// positive and counts bytes on success only, while the callback gets the code and the byte count
// unchanged.
TEST(NetRegionIo, WriteAnswers) {
  struct Case {
    const char* name;
    int code;
    uint32_t written_length;  // what the region reports
    int want_result;
    int want_written;
    std::pair<int, uint32_t> want_callback;
  };
  // In the last row 8192 bytes landed before the failure: the client reads written 0 with -13000,
  // yet the callback still hears 8192, so the dispatcher's account covers the I/O really done.
  const Case cases[] = {
      {"success", 0, 8192, 0, 8192, {0, 8192}},
      {"a positive code is answered negative and passed on as given", 13168, 0, -13168, 0, {13168, 0}},
      {"a failure after data landed still reports the bytes", -13000, 8192, -13000, 0, {-13000, 8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDoor d(Block('w', 8192));
    d.in.rec->slot_sn = 3;
    d.in.rec->region_sn = 44;
    d.in.rec->offset = 8192;
    d.in.rec->length = 8192;
    d.in.rec->region_version = 6;
    NetWriteIO* io = d.Make();
    EXPECT_EQ(io->type_, kTypeWrite);
    // The test sets no priority, so the 5 comes from the prepared request; the reply must echo the
    // same value below.
    EXPECT_EQ(io->priority_, 5);
    EXPECT_EQ(io->length_, 8192);
    EXPECT_EQ(io->slice_.offset(), 8192);
    EXPECT_EQ(io->slice_.data().to_string(), Block('w', 8192));
    // Stands in for the region's completion. LBA 2 is the request's block, 8192 / 4096; Commit
    // takes the byte count from here and not from the requested length.
    io->written_.lba = 2;
    io->written_.length = c.written_length;
    io->Commit(c.code);
    EXPECT_EQ(d.done.runs, 1);
    const RegionWriteReply r = d.Sent();
    // Pins the size of the reply record, so a field added or resized in the packed struct shows up
    // here.
    EXPECT_EQ(d.done.sent.size(), 84u);
    EXPECT_EQ(+r.result_code, c.want_result);  // copied (+): the fields are packed
    EXPECT_EQ(+r.written, c.want_written);
    EXPECT_EQ(+r.region_sn, 44);
    EXPECT_EQ(+r.offset, 8192);
    EXPECT_EQ(+r.region_version, 6);
    EXPECT_EQ(+r.priority, 5);
    EXPECT_EQ(+r.type, 2);
    // Stops the test before an empty optional would be dereferenced.
    ASSERT_TRUE(d.called.has_value());
    EXPECT_EQ(*d.called, c.want_callback);
  }
}

TEST(NetRegionIo, DiscardAnswers) {
  for (const int code : {0, -13168}) {
    SCOPED_TRACE(code);
    DiscardDoor d;
    d.in.rec->offset = 100;
    // This is 2^31, one more than a signed 32-bit integer holds. The check on length_ below would
    // see a negative number if the length were narrowed on its way into the base.
    d.in.rec->length = 2147483648u;
    d.in.rec->region_version = 9;
    NetDiscardIO* io = d.Make();
    EXPECT_EQ(io->length_, 2147483648);
    // A discard has no data part, so the slice keeps offset 0 although the request's offset is
    // 100; the reply still echoes 100.
    EXPECT_EQ(io->slice_.offset(), 0);
    io->written_.length = 8192;
    io->Commit(code);
    const RegionDiscardResponse r = d.Sent();
    EXPECT_EQ(+r.result_code, code);
    // As with writes, a failure hides the count from the client, while the callback gets 8192 in
    // both runs.
    EXPECT_EQ(+r.discarded_len, code == 0 ? 8192 : 0);
    EXPECT_EQ(+r.offset, 100);
    EXPECT_EQ(+r.region_version, 9);
    EXPECT_EQ(*d.called, std::make_pair(code, 8192u));
  }
}

TEST(NetRegionIo, ReadAnswers) {
  struct Case {
    const char* name;
    int64_t offset;
    int32_t length;
    uint8_t flags;
    // Keyed by LBA, each entry a whole 4096-byte block even when the window covers part of it; an
    // LBA left out is a hole.
    std::vector<std::pair<uint32_t, std::string>> blocks;  // what the region read
    int code;
    int want_result;
    std::string want_data;
    uint8_t want_flags;
    uint8_t want_bitmap0;
  };
  // The first row covers blocks 1 and 2 and finds only 2, so a zero block precedes the data. A
  // sparse answer skips holes and sends whole blocks: the window 512 to 1536 returns all 4096
  // bytes of block 0. Blocks 1 and 3 give bits 1 and 3, 0x02 + 0x08 = 0x0A. The failed row drops
  // the block it had read and clears the sparse flag and bitmap too.
  const Case cases[] = {
      {"full read, holes read as zeros", 4096, 8192, 0, {{2, Block('b')}}, 0, 0, Block('\0') + Block('b'), 0, 0},
      {"full read that bypasses the cache", 0, 4096, 0x02, {}, 0, 0, Block('\0'), 0, 0},
      {"sparse read of a partial window: whole block", 512, 1024, 1, {{0, Block('a')}}, 0, 0, Block('a'), 1, 0x01},
      {"sparse read without data", 0, 8192, 1, {}, 0, 0, "", 1, 0},
      {"sparse read of blocks 1 and 3 of four",
       0,
       16384,
       1,
       {{1, Block('x')}, {3, Block('y')}},
       0,
       0,
       Block('x') + Block('y'),
       1,
       0x0A},
      {"failed sparse read", 0, 4096, 1, {{0, Block('a')}}, -13161, -13161, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadDoor d;
    d.in.rec->region_sn = 8;
    d.in.rec->offset = c.offset;
    d.in.rec->length = c.length;
    d.in.rec->flags = c.flags;
    d.in.rec->region_version = 2;
    NetReadIO* io = d.Make();
    // Bit 1 of the request's flags only steers the read and is not echoed: the row with 0x02
    // expects reply flags 0. Bit 0 asks for a sparse answer and comes back set on success.
    EXPECT_EQ(io->bypass_cache_, (c.flags & 2) != 0);
    EXPECT_EQ(io->read_.offset_, c.offset);
    EXPECT_EQ(io->read_.length_, static_cast<uint64_t>(c.length));
    for (const auto& [lba, bytes] : c.blocks) io->read_.blocks_[lba] = Slice(bytes);
    io->Commit(c.code);
    const RegionReadReply r = d.Sent();
    EXPECT_EQ(d.done.sent.size(), 104u);
    EXPECT_EQ(+r.result_code, c.want_result);
    // Counts the bytes attached, not those asked for: 4096 for the sparse row that requested 1024,
    // and 0 when no block holds data.
    EXPECT_EQ(+r.read_length, static_cast<int32_t>(c.want_data.size()));
    EXPECT_EQ(d.done.data, c.want_data);
    EXPECT_EQ(+r.flags, c.want_flags);
    EXPECT_EQ(+r.sparse_bitmap[0], c.want_bitmap0);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(+r.sparse_bitmap[i], 0);
    EXPECT_EQ(+r.offset, c.offset);
    EXPECT_EQ(+r.region_sn, 8);
    EXPECT_EQ(*d.called, std::make_pair(c.code, static_cast<uint32_t>(c.want_data.size())));
  }
}

// The index answer: an encoded ReadRegionIndexResponse whose index is
// present, its length in index_length; the data answer: the window's bytes.
TEST(NetRegionIo, DirectReadAnswers) {
  // Builds one extent as the region's index would report it: length is in bytes and may span
  // several blocks, while lba names the first.
  auto location = [](uint32_t lba, uint32_t length, int64_t version, uint64_t chunk) {
    object::DataLocation l;
    l.lba = lba;
    l.length = length;
    l.version = version;
    l.block.mutable_chunk()->set_chunk_id(chunk);
    return l;
  };
  {
    SCOPED_TRACE("index of a window without extents");
    DirectDoor d;
    d.in.rec->length = 8192;
    NetDirectReadIO* io = d.Make();
    EXPECT_TRUE(io->should_direct_read());
    EXPECT_FALSE(io->bypass_cache_);
    io->Commit(0);
    const RegionDirectReadResponse r = d.Sent();
    EXPECT_EQ(d.done.sent.size(), 80u);
    EXPECT_EQ(+r.result_code, 0);
    // An empty submessage that is present encodes as a tag byte and a zero length byte, hence 2.
    // The client can thus tell an empty index from an absent one. The callback hears 0, since it
    // counts the extents' bytes and not the encoded index.
    EXPECT_EQ(r.index_length(), 2u);
    ssmessagepb::ReadRegionIndexResponse index;
    ASSERT_TRUE(index.ParseFromString(d.done.data));
    EXPECT_TRUE(index.has_index());
    EXPECT_TRUE(index.index().index_map().empty());
    EXPECT_EQ(*d.called, std::make_pair(0, 0u));
  }
  {
    SCOPED_TRACE("index of two extents");
    DirectDoor d;
    d.in.rec->offset = 4096;
    d.in.rec->length = 5 * 4096;
    NetDirectReadIO* io = d.Make();
    // The window is blocks 1 to 5. The first extent covers blocks 1 and 2, the second block 4. The
    // map's keys stay absolute LBAs, 1 and 4, and the callback gets 8192 + 4096 = 12288.
    io->read_.locations_ = {location(1, 8192, 3, 77), location(4, 4096, 5, 78)};
    io->Commit(0);
    const RegionDirectReadResponse r = d.Sent();
    ssmessagepb::ReadRegionIndexResponse index;
    ASSERT_TRUE(index.ParseFromString(d.done.data));
    EXPECT_EQ(r.index_length(), d.done.data.size());
    const auto& map = index.index().index_map();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(1).length(), 8192);
    EXPECT_EQ(map.at(1).version(), 3);
    EXPECT_EQ(map.at(1).region_block().chunk().chunk_id(), 77u);
    EXPECT_EQ(map.at(4).length(), 4096);
    EXPECT_EQ(map.at(4).version(), 5);
    EXPECT_EQ(*d.called, std::make_pair(0, 12288u));
  }
  {
    SCOPED_TRACE("data");
    DirectDoor d;
    d.in.rec->offset = 100;
    d.in.rec->length = 5000;
    d.in.rec->flags = 1;
    NetDirectReadIO* io = d.Make();
    EXPECT_FALSE(io->should_direct_read());
    io->read_.blocks_[0] = Slice(Block('d'));
    io->Commit(0);
    const RegionDirectReadResponse r = d.Sent();
    EXPECT_EQ(+r.result_code, 0);
    EXPECT_EQ(r.index_length(), 0u);
    // The window runs from byte 100 to 5100. Block 0 supplies 4096 - 100 = 3996 bytes, and the
    // remaining 1004 lie in block 1, which was not found and reads as zeros.
    EXPECT_EQ(d.done.data, Block('d', 3996) + Block('\0', 1004));
    EXPECT_EQ(*d.called, std::make_pair(0, 5000u));
  }
  {
    SCOPED_TRACE("failure");
    DirectDoor d;
    d.in.rec->length = 4096;
    NetDirectReadIO* io = d.Make();
    io->Commit(-13158);
    EXPECT_EQ(d.Sent().result_code, -13158);
    EXPECT_TRUE(d.done.data.empty());
    EXPECT_EQ(*d.called, std::make_pair(-13158, 0u));
  }
}

// The data part of a clone write: the data, then the parent's first and
// last blocks, each kept for its block; none shares more than it was given.
TEST(NetRegionIo, CloneWriteTakesItsPieces) {
  struct Case {
    const char* name;
    int64_t offset;
    int32_t length;
    int16_t head;
    int16_t tail;
    // Empty means that unaligned_ must stay null, even for a write that starts or ends inside a
    // block, as the first row does.
    std::map<uint32_t, char> want_padding;  // LBA -> fill byte
  };
  // The tail's LBA is the end offset divided by 4096, rounded down: 4096 + 6144 = 10240 gives 2,
  // and 1024 + 8192 = 9216 gives 2. In the last row the end is 3072, so head and tail both belong
  // to block 0 and the tail is dropped.
  const Case cases[] = {
      {"no parent content", 1024, 2048, 0, 0, {}},
      {"head only", 1024, 8192, 4096, 0, {{0, 'h'}}},
      {"tail only", 4096, 6144, 0, 4096, {{2, 't'}}},
      {"both", 1024, 8192, 4096, 4096, {{0, 'h'}, {2, 't'}}},
      {"both in one block: the head is kept", 1024, 2048, 4096, 4096, {{0, 'h'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloneDoor d(Block('d', static_cast<size_t>(c.length)) + Block('h', static_cast<size_t>(c.head)) +
                Block('t', static_cast<size_t>(c.tail)));
    d.in.rec->offset = c.offset;
    d.in.rec->length = c.length;
    d.in.rec->parent_head = c.head;
    d.in.rec->parent_tail = c.tail;
    NetCloneWriteIO* io = d.Make();
    EXPECT_FALSE(io->should_fill_blanks());
    EXPECT_EQ(io->type_, kTypeCloneWrite);
    EXPECT_EQ(io->slice_.data().to_string(), Block('d', static_cast<size_t>(c.length)));
    EXPECT_EQ(io->slice_.offset(), c.offset);
    EXPECT_EQ(static_cast<bool>(io->unaligned_), !c.want_padding.empty());
    if (io->unaligned_) {
      std::map<uint32_t, char> got;
      for (const auto& [lba, data] : io->unaligned_->padding_data_) {
        // The pieces sit back to back in one buffer, so a wrong cut would show as a size other
        // than 4096 or as a neighbour's fill byte.
        EXPECT_EQ(data.size(), 4096u);
        got[lba] = data.to_string()[0];
      }
      EXPECT_EQ(got, c.want_padding);
    }
    // The answer is not examined here; Commit is called because it is what deletes the object.
    io->Commit(-13000);
  }
}

TEST(NetRegionIo, CloneWriteRefusedForPaddingNamesTheBlocks) {
  struct Case {
    const char* name;
    int64_t offset;
    int32_t length;
    std::vector<uint32_t> need;   // what the region found missing
    std::vector<uint32_t> found;  // of those, what its index holds
    int code;
    uint8_t want_bitmap;
  };
  // A bit is set for a first or last block that is needed and absent from the index. Bytes 2048 to
  // 6144 touch blocks 0 and 1, giving 0x03; once the index holds block 1, only 0x01 remains. Codes
  // other than -13140 report no blocks.
  const Case cases[] = {
      {"inside block 0", 1024, 2048, {0}, {}, -13140, 0x01},
      {"from the middle of block 0 to the middle of block 1", 2048, 4096, {0, 1}, {}, -13140, 0x03},
      {"the index holds the last one", 2048, 4096, {0, 1}, {1}, -13140, 0x01},
      {"another failure leaves the bitmap", 1024, 2048, {0}, {}, -13168, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloneDoor d(Block('d', static_cast<size_t>(c.length)));
    d.in.rec->offset = c.offset;
    d.in.rec->length = c.length;
    NetCloneWriteIO* io = d.Make();
    // No parent content was sent, so the constructor left this null; the test creates it as the
    // region would on finding padding missing.
    io->unaligned_ = std::make_unique<WriteIO::Unaligned>();
    for (uint32_t lba : c.need) io->unaligned_->need_paddings_.insert(lba);
    for (uint32_t lba : c.found) io->unaligned_->padding_index_[lba] = {1, slotdbpb::RegionBlock()};
    io->Commit(c.code);
    const CloneRegionWriteReply r = d.Sent();
    EXPECT_EQ(d.done.sent.size(), 88u);
    EXPECT_EQ(+r.version, 2);
    EXPECT_EQ(+r.result_code, c.code);
    EXPECT_EQ(+r.sparse_bitmap, c.want_bitmap);
    EXPECT_EQ(+r.written, 0);
  }
}

// A read's answer that one message cannot carry, or that cannot get its
// buffers, fails that read (the code in result_code, nothing attached, the
// callback told), never the process.
TEST(NetRegionIo, AnswersBeyondOneMessageOrWithoutBuffersFailTheRead) {
  {
    SCOPED_TRACE("an index larger than one message");
    DirectDoor d;
    d.in.rec->length = 6144 * 4096;
    NetDirectReadIO* io = d.Make();
    // Lowered before Commit so that a modest index exceeds it: 3072 extents pass 65536 bytes once
    // an encoded entry averages more than about 21 bytes.
    io->reply_limit_ = 64 << 10;
    // The step of 2 leaves a hole after each extent, so no two are adjacent and the index needs an
    // entry for every one of them.
    for (uint32_t lba = 0; lba < 6144; lba += 2) {
      object::DataLocation l;
      l.lba = lba;
      l.length = 4096;
      l.version = 1000000 + lba;
      l.block.mutable_chunk()->set_chunk_id(uint64_t{1} << 60 | lba);
      io->read_.locations_.push_back(l);
    }
    io->Commit(0);
    const RegionDirectReadResponse r = d.Sent();
    EXPECT_EQ(+r.result_code, -error::kErrorNetworkMessageTooLarge);
    EXPECT_EQ(r.index_length(), 0u);
    EXPECT_TRUE(d.done.data.empty());
    // Commit was given 0, but the callback must hear the failure of the answer, with 0 bytes
    // despite the extents found.
    EXPECT_EQ(*d.called, std::make_pair(-error::kErrorNetworkMessageTooLarge, 0u));
  }
  {
    SCOPED_TRACE("a full read whose zero fill gets no buffer");
    // Static, so the bytes outlive every slice in this test that refers to them.
    static const std::string a = Block('a');  // what was read, in memory of its own
    ReadDoor d;
    d.in.rec->length = 8 * 4096;
    NetReadIO* io = d.Make();
    // Only block 1 of the eight is present, so the answer needs zeros for the other seven, and
    // that is where a buffer has to be obtained.
    io->read_.blocks_[1].append_user_data(const_cast<char*>(a.data()), a.size(), nullptr);
    {
      // The scope covers Commit alone: the request and the object were built with memory
      // available, and it is available again for the checks.
      common::test::NoBlockMemory none;
      io->Commit(0);
    }
    const RegionReadReply r = d.Sent();
    EXPECT_EQ(+r.result_code, -error::kErrorNoMemory);
    EXPECT_EQ(+r.read_length, 0);
    EXPECT_TRUE(d.done.data.empty());
    EXPECT_EQ(*d.called, std::make_pair(-error::kErrorNoMemory, 0u));
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
