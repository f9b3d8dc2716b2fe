// Appends through the client's blocking calls against the in-memory chunk
// store and a metadata server that keeps the inode.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/testing/log_capture.h"
#include "config/configs.h"
#include "tools/vantrel_standin/client/testing/file_rig.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/file.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::FileRig;
using test::MemChunkClientWrapper;
using ::zelbo::tolm::test::ScopedCapture;
constexpr uint32_t kMiB = FileRig::kMiB;  // NOLINT

using ChunkRow = std::tuple<uint64_t, uint32_t, bool>;
// Turns each chunk into a tuple, so that one gtest comparison checks id, length and sealed flag
// together.
std::vector<ChunkRow> Rows(const std::vector<FileChunkInfo>& chunks) {
  std::vector<ChunkRow> out;
  for (const FileChunkInfo& c : chunks) out.emplace_back(c.chunk_id, c.len, c.is_sealed);
  return out;
}
// Lengths alone, for tables of cases that cannot name chunk ids because those are handed out while
// the test runs.
std::vector<uint32_t> Lens(const std::vector<FileChunkInfo>& chunks) {
  std::vector<uint32_t> out;
  for (const FileChunkInfo& c : chunks) out.push_back(c.len);
  return out;
}

// GetInstance() hands out one shared object, so a value written through this reference is not
// local to the test that writes it.
auto& AppendConfigs() { return *ClientConfigs::GetInstance()->configs; }

TEST(VtlAppend, ZeroBytesTouchNoChunkAndReadOnlyFilesRefuseAppends) {
  FileRig rig;
  const uint32_t rw = rig.Open(kFileOpenReadWrite);
  // Starts at 7, so the 0 expected below shows that an empty append still writes its output count.
  uint32_t written = 7;
  EXPECT_EQ(rig.rig.client->Append(rw, "", 0, &written), 0);
  EXPECT_EQ(written, 0u);
  // Length 0 ends before any chunk is allocated and before the metadata server hears of the file.
  // The open itself sends no DealUpdateInode either, or the next check would not find 0.
  EXPECT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kAlloc), 0);
  EXPECT_EQ(rig.rig.mds.Count("DealUpdateInode"), 0);
  ASSERT_EQ(rig.rig.client->CloseFile(rw), 0);

  const uint32_t ro = rig.Open(kFileOpenReadOnly);
  ScopedCapture capture;
  EXPECT_EQ(rig.rig.client->Append(ro, "abc", 3, &written), 12520);
  EXPECT_EQ(written, 0u);
  // The open mode is checked before any piece is sent, so the chunk store sees nothing of the
  // refused append.
  EXPECT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kAppend), 0);
  EXPECT_EQ(test::CountAt(capture, "Error open mode found when appending inode(id=", 3), 1);
}

TEST(VtlAppend, FirstAppendRecordsTheNewChunkBeforeItsFirstByte) {
  FileRig rig;
  // The handler overwrites this. If no update ever arrived it would stay -1 and the check against
  // 0 would fail, so a missing update cannot pass for a correct order.
  int appends_before_update = -1;
  rig.rig.mds.SetHandler("DealUpdateInode", [&](const google::protobuf::Message& m, google::protobuf::Message*) {
    // Samples the count while the update is being answered. A 0 here means that no piece had gone
    // to the chunk store when the server was told of the chunk, so stored bytes never belong to a
    // chunk the server has not heard of.
    appends_before_update = rig.chunks().Submitted(MemChunkClientWrapper::kAppend);
    rig.rig.mds.StoreInode(static_cast<const ::vantrel::UpdateInodeRequest&>(m).inode_info());
  });
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  const std::string data = FileRig::Bytes(100, 1);
  uint32_t written = 0;
  ASSERT_EQ(rig.rig.client->Append(fd, data.data(), 100, &written), 0);
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(appends_before_update, 0);
  const auto updates = rig.rig.mds.Requests("DealUpdateInode");
  ASSERT_EQ(updates.size(), 1u);
  const auto& sent = updates[0].As<::vantrel::UpdateInodeRequest>();
  EXPECT_EQ(sent.inode_no(), FileRig::kIno);
  ASSERT_EQ(sent.inode_info().data_map_size(), 1);
  // The record carries length 0 and no seal although 100 bytes are waiting to be sent: it
  // announces the chunk, not its contents.
  EXPECT_EQ(sent.inode_info().data_map(0).chunk_len(), 0u);
  EXPECT_FALSE(sent.inode_info().data_map(0).is_seal());
  // Routed to the inode's shard, with the client's id.
  EXPECT_EQ(updates[0].info.mds_id(), 2u);
  EXPECT_EQ(updates[0].info.client_id(), rig.rig.client_id());
  const Inode inode = rig.InodeOf(fd);
  ASSERT_EQ(inode.chunks.size(), 1u);
  // The id must agree in three places: the update sent to the server, the client's own inode and
  // the store that holds the bytes, which is looked up by it next.
  EXPECT_EQ(inode.chunks[0].chunk_id, sent.inode_info().data_map(0).chunk_id());
  MemChunkClientWrapper::Chunk chunk;
  ASSERT_TRUE(rig.chunks().GetChunk(inode.chunks[0].chunk_id, &chunk));
  EXPECT_EQ(chunk.data, data);
  EXPECT_EQ(rig.StateOf(fd), FILE_STATE_IDLE);
}

// Chunks of 4 MiB, pieces of 1 MiB: where pieces go and where chunks are
// sealed, for a series of appends.
TEST(VtlAppend, PiecesAndSealsOverChunksOfFourMiB) {
  struct Case {
    const char* name;
    std::vector<uint32_t> appends;
    std::vector<uint32_t> lens;            // the chunks afterwards
    std::vector<std::pair<int, uint32_t>>  // seals: chunk index, asked length
        seals;
    // DealUpdateInode requests expected. In these cases there is one for each new chunk. A seal
    // alone adds none: the third case seals its chunk and still expects 1.
    int updates;
  };
  const uint32_t half = kMiB / 2;
  // In the second case the first append goes out as three pieces of 1 MiB and one of half a MiB.
  // Half a MiB is then free, which is too little for the next 1 MiB piece, so the chunk is sealed
  // at 3.5 MiB and the whole piece goes to a new chunk instead of being split. In the third case
  // four pieces fill the chunk exactly, and the seal that follows asks for length 0 while the
  // chunk's own length stays 4 MiB.
  const std::vector<Case> cases = {
      {"piece and a tail in one chunk", {kMiB + 5}, {kMiB + 5}, {}, 1},
      {"a chunk at 3.5 MiB is sealed where it stands",
       {3 * kMiB + half, kMiB},
       {3 * kMiB + half, kMiB},
       {{0, 3 * kMiB + half}},
       2},
      {"a piece ending at 4 MiB is followed by a seal of length 0", {4 * kMiB}, {4 * kMiB}, {{0, 0}}, 1},
      {"the next append takes a new chunk", {4 * kMiB, 1}, {4 * kMiB, 1}, {{0, 0}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileRig rig;
    const uint32_t fd = rig.Open(kFileOpenReadWrite);
    std::string all;
    for (uint32_t n : c.appends) {
      // The second argument is the number of bytes appended so far, so it differs from one append
      // to the next within a case.
      const std::string data = FileRig::Bytes(n, static_cast<uint32_t>(all.size()));
      uint32_t written = 0;
      ASSERT_EQ(rig.rig.client->Append(fd, data.data(), n, &written), 0);
      EXPECT_EQ(written, n);
      all += data;
    }
    const Inode inode = rig.InodeOf(fd);
    EXPECT_EQ(Lens(inode.chunks), c.lens);
    std::vector<std::pair<int, uint32_t>> seals;
    // The seal log names chunks by id. Each id is turned into its index in the inode, so the table
    // can say "chunk 0" without knowing ids. For a seal the logged offset is the length that was
    // asked for.
    for (const auto& s : rig.chunks().Log(MemChunkClientWrapper::kSeal)) {
      for (size_t i = 0; i < inode.chunks.size(); ++i) {
        if (inode.chunks[i].chunk_id == s.chunk_id) seals.emplace_back(static_cast<int>(i), s.offset);
      }
    }
    EXPECT_EQ(seals, c.seals);
    // The upper bound for one piece: an append of 1 MiB + 5 bytes has to go out as at least two,
    // since none may exceed 1 MiB.
    for (const auto& a : rig.chunks().Log(MemChunkClientWrapper::kAppend)) EXPECT_LE(a.len, kMiB);
    ASSERT_EQ(rig.rig.mds.Count("DealUpdateInode"), c.updates);
    if (c.updates == 2) {
      // The second new chunk's update lists the first sealed at its length.
      const auto sent = rig.rig.mds.Requests("DealUpdateInode")[1].As<::vantrel::UpdateInodeRequest>();
      ASSERT_EQ(sent.inode_info().data_map_size(), 2);
      EXPECT_TRUE(sent.inode_info().data_map(0).is_seal());
      // In the last case the seal asked for length 0, yet the recorded length is the full 4 MiB.
      // The length asked of the store and the length told to the server are thus separate values.
      EXPECT_EQ(sent.inode_info().data_map(0).chunk_len(), c.lens[0]);
      EXPECT_EQ(sent.inode_info().data_map(1).chunk_len(), 0u);
    }
    std::string stored;
    for (const FileChunkInfo& ch : inode.chunks) {
      MemChunkClientWrapper::Chunk got;
      ASSERT_TRUE(rig.chunks().GetChunk(ch.chunk_id, &got));
      stored += got.data;
    }
    // Joining the chunks in inode order must give back the appended bytes in order. With the
    // comparison inside EXPECT_TRUE, a mismatch prints a bool and not megabytes of data.
    EXPECT_TRUE(stored == all);
  }
}

// The first 1 MiB piece is stored but answered with an error. The chunk ends up sealed at 1 MiB,
// which shows that the piece did arrive, so only the second MiB is sent on, to a new chunk.
// Resending the first piece would double its bytes in the file, and ignoring it would leave the
// count short.
TEST(VtlAppend, APieceTheStoreKeptBeforeFailingCountsOnceAndTheRestGoesToANewChunk) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  rig.chunks().FailNext(MemChunkClientWrapper::kAppend, -12308, 1, /*store_first=*/true);
  const std::string data = FileRig::Bytes(2 * kMiB, 3);
  uint32_t written = 0;
  ASSERT_EQ(rig.rig.client->Append(fd, data.data(), 2 * kMiB, &written), 0);
  EXPECT_EQ(written, 2 * kMiB);
  const Inode inode = rig.InodeOf(fd);
  ASSERT_EQ(inode.chunks.size(), 2u);
  // The id is compared with itself, so this row really checks the length and the sealed flag.
  EXPECT_EQ(Rows(inode.chunks)[0], ChunkRow(inode.chunks[0].chunk_id, kMiB, true));
  MemChunkClientWrapper::Chunk first, second;
  ASSERT_TRUE(rig.chunks().GetChunk(inode.chunks[0].chunk_id, &first));
  ASSERT_TRUE(rig.chunks().GetChunk(inode.chunks[1].chunk_id, &second));
  EXPECT_TRUE(first.data == data.substr(0, kMiB));
  EXPECT_TRUE(second.data == data.substr(kMiB));
}

// The attempt after each failed piece: immediate while fewer than
// vtl_client_max_cont_retry_of_append pieces failed in a row, delayed from
// the eighth; the last allowed attempt's code is the append's.
TEST(VtlAppend, FailedPiecesInARowTurnImmediateRetriesIntoDelayedOnes) {
  // The two attempt counts sit on either side of the switch. With 7 the last failure still belongs
  // to an immediate retry and gives 12538; with 8 it belongs to a delayed one and gives 12535.
  const std::vector<std::pair<unsigned long, int>> cases = {{7, 12538}, {8, 12535}};
  for (const auto& [attempts, code] : cases) {
    SCOPED_TRACE(attempts);
    FileRig rig;
    AppendConfigs().vtl_client_op_max_retry = attempts;
    const uint32_t fd = rig.Open(kFileOpenReadWrite);
    // 100 failures are more than either case has attempts, so no piece can succeed and only the
    // retry limit ends the append.
    rig.chunks().FailNext(MemChunkClientWrapper::kAppend, -12308, 100);
    uint32_t written = 1;
    EXPECT_EQ(rig.rig.client->Append(fd, "abcd", 4, &written), code);
    EXPECT_EQ(written, 0u);
    // Four bytes make one piece, so the number of pieces submitted equals the number of attempts.
    EXPECT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kAppend), static_cast<int>(attempts));
    EXPECT_EQ(rig.StateOf(fd), FILE_STATE_IDLE);
  }
}

// A chunk no byte reached is unknown to the chunk servers, whose seal
// answers 12102: it is taken as sealed empty and the append goes on.
TEST(VtlAppend, AFailedFirstPieceOfAChunkTheServersNeverSawStillMovesOn) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  // Both failures are armed for one call only: the first piece fails, then the seal that follows
  // it, and the second attempt runs undisturbed.
  rig.chunks().FailNext(MemChunkClientWrapper::kAppend, -12308, 1);
  rig.chunks().FailNext(MemChunkClientWrapper::kSeal, -12102, 1);
  uint32_t written = 0;
  ASSERT_EQ(rig.rig.client->Append(fd, "abcd", 4, &written), 0);
  EXPECT_EQ(written, 4u);
  const Inode inode = rig.InodeOf(fd);
  ASSERT_EQ(inode.chunks.size(), 2u);
  // The empty chunk is kept in the inode, sealed with length 0, and the four bytes land in the
  // chunk after it. Code that walks the chunk list has to cope with such zero-length entries.
  EXPECT_EQ(Rows(inode.chunks)[0], ChunkRow(inode.chunks[0].chunk_id, 0, true));
  EXPECT_EQ(inode.chunks[1].len, 4u);
}

TEST(VtlAppend, NoChunkToAppendEmptiesTheFreeChunkPool) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  // With this code the retry may not use the ids left over from the first allocation. If they were
  // kept, the retry would take the next one and the allocation count would stay at 1.
  rig.chunks().FailNext(MemChunkClientWrapper::kAppend, -12302, 1);
  uint32_t written = 0;
  ASSERT_EQ(rig.rig.client->Append(fd, "abcd", 4, &written), 0);
  EXPECT_EQ(written, 4u);
  // One allocation filled the pool; the failure emptied it, so the retry's
  // chunk came from a second one.
  EXPECT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kAlloc), 2);
}

TEST(VtlAppend, AFailedAllocationEndsTheAttemptAndIsRetriedWhenItsCodeIs) {
  struct Case {
    int code;
    int want;
    int allocs;
  };
  // After -12202 a second allocation is made and the append succeeds, hence 0 and 2 allocations.
  // After -12614 there is no second try: the append returns the code in its positive form after 1
  // allocation.
  for (const Case& c : {Case{-12202, 0, 2}, Case{-12614, 12614, 1}}) {
    SCOPED_TRACE(c.code);
    FileRig rig;
    const uint32_t fd = rig.Open(kFileOpenReadWrite);
    rig.chunks().FailNext(MemChunkClientWrapper::kAlloc, c.code, 1);
    uint32_t written = 0;
    EXPECT_EQ(rig.rig.client->Append(fd, "abcd", 4, &written), c.want);
    EXPECT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kAlloc), c.allocs);
    EXPECT_EQ(rig.StateOf(fd), FILE_STATE_IDLE);
  }
}

TEST(VtlAppend, ASealReportingMoreThanIsLeftToAppendEndsTheAppendCountingNothing) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  // The pool's first id, which the first chunk takes.
  rig.chunks().Answer(MemChunkClientWrapper::kSeal, (uint64_t{1} << 56) | 1, 0, 5000);
  // The failed piece is what makes the client seal the chunk and so meet the prepared answer. The
  // chunk held nothing before, so all 5000 reported bytes would count as new, against the 1000 the
  // caller gave.
  rig.chunks().FailNext(MemChunkClientWrapper::kAppend, -12308, 1);
  ScopedCapture capture;
  const std::string data = FileRig::Bytes(1000, 4);
  uint32_t written = 9;
  EXPECT_EQ(rig.rig.client->Append(fd, data.data(), 1000, &written), 12526);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(test::CountAt(capture, "bytes more than the 1000 bytes still to append", 4), 1);
  // The attempt is not repeated: a length that cannot be right ends the append for good.
  EXPECT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kAppend), 1);
}

// The bytes already written to a chunk were acknowledged: a seal that
// reports fewer is refused, and the chunk keeps the length the client
// counted rather than shrinking the file under what the caller was told.
TEST(VtlAppend, ASealReportingLessThanTheChunkHeldEndsTheAppendAndKeepsItsLength) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  const std::string data = FileRig::Bytes(1500, 5);
  uint32_t written = 0;
  ASSERT_EQ(rig.rig.client->Append(fd, data.data(), 1000, &written), 0);
  // The chunk is in the inode only once the first append has run, so its id can be read, and a
  // seal answer prepared for it, no earlier than here.
  const uint64_t first = rig.InodeOf(fd).chunks.at(0).chunk_id;
  rig.chunks().Answer(MemChunkClientWrapper::kSeal, first, 0, 400);
  rig.chunks().FailNext(MemChunkClientWrapper::kAppend, -12308, 1);
  ScopedCapture capture;
  // The chunk holds 1000 bytes when this piece fails, and the seal reports 400. Taking that answer
  // would cut 600 bytes the first append had already confirmed.
  EXPECT_EQ(rig.rig.client->Append(fd, data.data() + 1000, 500, &written), 12526);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(test::CountAt(capture, "bytes less than the 1000 bytes written to it", 4), 1);
  const Inode inode = rig.InodeOf(fd);
  ASSERT_EQ(inode.chunks.size(), 1u);
  // The chunk stays at 1000 bytes and is marked sealed even though the seal's answer was refused.
  EXPECT_EQ(Rows(inode.chunks)[0], ChunkRow(first, 1000, true));
  EXPECT_EQ(rig.StateOf(fd), FILE_STATE_IDLE);
}

TEST(VtlAppend, AnAppendPastFourGiBIsRefusedBeforeAnythingIsWritten) {
  // The largest 32-bit value less 10, so exactly 10 more bytes fit into a 32-bit file length.
  const uint32_t big = 0xFFFFFFFFu - 10;
  FileRig rig(4 * kMiB, {{77, big, true}});
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  uint32_t written = 5;
  // Eleven bytes would bring the length to 2^32, which wraps to 0 in 32 bits. The sum is checked
  // before a chunk is allocated, so the refusal leaves the file as it was.
  EXPECT_EQ(rig.rig.client->Append(fd, "0123456789ab", 11, &written), 12614);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kAlloc), 0);
  // Ten bytes reach 0xFFFFFFFF exactly, and that is still allowed: the limit is inclusive.
  EXPECT_EQ(rig.rig.client->Append(fd, "0123456789", 10, &written), 0);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(rig.InodeOf(fd).FileLen(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
