/*
 * Tests the file's state rules, first on bare File objects and then with operations that stay
 * suspended while others try to start. HeldOp and PReadOp run inside the real frames from
 * file_op.h, so the state checks and marks under test are the frames' own. The fixture's Start and
 * PRead spawn an operation and drain the toy environment until it is suspended or finished;
 * Release resumes it and drains again. A test therefore controls exactly which operations overlap.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/coroutine/testing/toy_env.h"
#include "common/testing/log_capture.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/file.h"
#include "vantrel/client/file_op.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/client/testing/rpc_fakes.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using common::coroutine::CoroutineBase;
using common::coroutine::test::ToyEnv;

// Stored in a result before the spawn and overwritten by the completion. An operation that never
// finished leaves -1 behind, which fails a check against 0 or an error code.
constexpr int kStillRunning = -1;

Inode FileWithChunks(std::vector<FileChunkInfo> chunks) {
  Inode inode;
  // The upper 32 bits are 5 and the lower 32 bits are 1. FileSystem::InodeNumMapping looks a shard
  // up by the upper half.
  inode.i_no = (uint64_t{5} << 32) | 1;
  inode.chunks = std::move(chunks);
  return inode;
}

std::shared_ptr<FileSystem> PoolFileSystem(uint32_t chunk_size) {
  store::cc::PoolInfo pool;
  pool.chunk_size = chunk_size;
  // With an empty client pointer the file system falls back to the default configs. The chunk
  // client is null too, so nothing built on this may reach the store.
  return std::make_shared<FileSystem>(7, "db", pool, std::weak_ptr<Client>(), nullptr);
}

TEST(VtlFileState, StateToErrorTable) {
  // The states are held as int because the last two rows, 6 and -1, lie outside the named states;
  // both must give the same 12526.
  const std::pair<int, int> cases[] = {
      {FILE_STATE_IDLE, 0},
      {FILE_STATE_ALLOCATING, 12510},
      {FILE_STATE_APPENDING, 12516},
      {FILE_STATE_READING, 12517},
      {FILE_STATE_CLOSING, 12508},
      {FILE_STATE_CLOSED, 12506},
      {6, 12526},
      {-1, 12526},
  };
  for (const auto& [state, code] : cases) EXPECT_EQ(File::StateToError(static_cast<FileState>(state)), code) << state;
}

TEST(VtlFileState, OffsetMappingSkipsEmptyChunksAndEndsAtTheFileLength) {
  auto fs = PoolFileSystem(100);
  // Chunk 1 is empty, chunk 2 covers offsets 0 to 9 and chunk 3 covers 10 to 14. Offset 0 must
  // therefore land in chunk 2, and 15, the length itself, in none.
  File file(std::weak_ptr<Client>(), fs, FileWithChunks({{1, 0, true}, {2, 10, true}, {3, 5, false}}));
  EXPECT_EQ(file.GetFileLength(), 15u);
  struct Case {
    uint32_t offset;
    uint32_t in_chunk;
    uint64_t chunk;  // 0: none
  };
  const Case cases[] = {{0, 0, 2}, {9, 9, 2}, {10, 0, 3}, {14, 4, 3}, {15, 0, 0}, {UINT32_MAX, 0, 0}};
  for (const Case& c : cases) {
    const auto [off, chunk] = file.MapFileOfs(c.offset);
    EXPECT_EQ(off, c.in_chunk) << c.offset;
    EXPECT_EQ(chunk == nullptr ? 0 : chunk->chunk_id, c.chunk) << c.offset;
  }
  File empty(std::weak_ptr<Client>(), fs, Inode{});
  EXPECT_EQ(empty.GetFileLength(), 0u);
  EXPECT_EQ(empty.MapFileOfs(0).second, nullptr);
  // The length wraps in 32 bits.
  File big(std::weak_ptr<Client>(), fs, FileWithChunks({{1, 0xFFFFFF00u, true}, {2, 0x200, true}}));
  // 0xFFFFFF00 + 0x200 is 0x100000100, of which the low 32 bits are 0x100.
  EXPECT_EQ(big.GetFileLength(), 0x100u);
}

TEST(VtlFileState, WritableChunkSkipsSealedAndFullOnes) {
  auto fs = PoolFileSystem(100);
  File file(std::weak_ptr<Client>(), fs,
            FileWithChunks({{1, 10, true}, {2, 100, false}, {3, 40, false}, {4, 0, false}}));
  EXPECT_EQ(file.PoolMaxChunkSize(), 100u);
  ASSERT_NE(file.GetWriteAbleChunk(), nullptr);
  // Chunk 1 is sealed and chunk 2 holds all 100 bytes of the pool's chunk size. Chunks 3 and 4
  // both have room, and the earlier one wins.
  EXPECT_EQ(file.GetWriteAbleChunk()->chunk_id, 3u);
  File full(std::weak_ptr<Client>(), fs, FileWithChunks({{1, 100, false}, {2, 5, true}}));
  EXPECT_EQ(full.GetWriteAbleChunk(), nullptr);
  // New chunks go behind, in ascending id order, empty and unsealed.
  full.AppendChunksToInode(std::set<uint64_t>{9, 8});
  ASSERT_EQ(full.inode().chunks.size(), 4u);
  EXPECT_EQ(full.inode().chunks[2].chunk_id, 8u);
  EXPECT_EQ(full.inode().chunks[3].chunk_id, 9u);
  EXPECT_EQ(full.inode().chunks[3].len, 0u);
  EXPECT_FALSE(full.inode().chunks[3].is_sealed);
  ASSERT_NE(full.GetWriteAbleChunk(), nullptr);
  // The sealed chunk 2 has room but does not count, so the first of the new chunks is taken.
  EXPECT_EQ(full.GetWriteAbleChunk()->chunk_id, 8u);
}

TEST(VtlFileState, SeekPastTheEndThenTell) {
  File* raw = nullptr;
  auto file = std::make_shared<File>(std::weak_ptr<Client>(), PoolFileSystem(100), FileWithChunks({{2, 10, true}}));
  raw = file.get();
  auto seek = std::make_shared<SeekAsyncContext>();
  // The file has 10 bytes. Seeking beyond them is accepted, and only a later mapping of that
  // offset finds no chunk.
  seek->offset = 4096;
  EXPECT_EQ(raw->Seek(seek), 0);
  EXPECT_EQ(seek->ret, 0);
  auto tell = std::make_shared<TellAsyncContext>();
  int calls = 0;
  tell->cb = [&](AsyncContext*, void*) { ++calls; };
  EXPECT_EQ(raw->Tell(tell), 0);
  EXPECT_EQ(tell->offset, 4096u);
  // The callback has run exactly once by the time Tell returns, without any environment being
  // drained.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(raw->MapFileOfs(raw->offset()).second, nullptr);
  // A data operation without a client has nowhere to run.
  auto append = std::make_shared<AppendAsyncContext>();
  // The return value is 0 although the operation failed: the error is found in the context's ret.
  EXPECT_EQ(raw->AppendAsync(append), 0);
  EXPECT_EQ(append->ret, 12529);
  EXPECT_EQ(append->file, file);
}

// A file operation that holds its attempt open until released.
enum class Kind { kAppend, kRead, kPRead, kClose };

// Base is the frame under test and must name its context as ContextType. The operation suspends
// inside OpEntry, after the frame has checked and marked the state, and so holds the file until a
// test resumes it.
template <typename Base>
class HeldOp : public Base {
 public:
  // The context arrives as the common base type and is cast down unchecked, so it must really be a
  // Base::ContextType.
  HeldOp(std::shared_ptr<FileOpAsyncContext> ctx, Kind kind, FileState start)
      : Base(std::static_pointer_cast<typename Base::ContextType>(ctx)), kind_(kind), start_(start) {}

  int OpEntry(std::weak_ptr<CoroutineBase>) override {
    // Set only once the frame's state check has passed; a refused operation keeps it false.
    entered = true;
    // The sign is stored before suspending because Release needs it to resume this very
    // suspension.
    wait_sign = common::coroutine::GetSign();
    this->Suspend(wait_sign);
    // Read after the first resume, so a test may set it while the operation is already suspended.
    // The second suspension takes a new sign, and the next Release picks that one up.
    if (switch_to_allocating) {
      this->file_->set_state(FILE_STATE_ALLOCATING);
      wait_sign = common::coroutine::GetSign();
      this->Suspend(wait_sign);
      this->file_->set_state(FILE_STATE_APPENDING);
    }
    return answer;
  }
  void SetStateStart() override {
    // A kRead operation leaves the file's state alone at both ends; it is still subject to the
    // frame's check that the file is idle.
    if (kind_ != Kind::kRead) this->file_->set_state(start_);
  }
  void SetStateFinish() override {
    if (kind_ == Kind::kRead) return;
    // Only a close that succeeded ends in CLOSED. A close with a non-zero answer, like an append,
    // hands the file back idle.
    this->file_->set_state(kind_ == Kind::kClose && answer == 0 ? FILE_STATE_CLOSED : FILE_STATE_IDLE);
  }

  bool entered = false;
  bool switch_to_allocating = false;
  uint32_t wait_sign = 0;
  int answer = 0;

 private:
  Kind kind_;
  FileState start_;
};

// The frames as the operations use them.
template <typename Ctx>
struct PlainFrame : CoFileOp<Ctx> {
  using ContextType = Ctx;
  using CoFileOp<Ctx>::CoFileOp;
};

// Keeps the state handling of CoPositionalReadOp and overrides only the body, so the tests
// exercise the real joining and leaving of the READING mark.
class PReadOp : public CoPositionalReadOp<PReadAsyncContext> {
 public:
  explicit PReadOp(std::shared_ptr<PReadAsyncContext> ctx) : CoPositionalReadOp(std::move(ctx)) {}
  int OpEntry(std::weak_ptr<CoroutineBase>) override {
    entered = true;
    wait_sign = common::coroutine::GetSign();
    Suspend(wait_sign);
    return 0;
  }
  bool entered = false;
  uint32_t wait_sign = 0;
};

class VtlFileStateOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps the strong references to client, file system and file in its members; they
    // must outlive the suspended operations.
    client_ = Client::CreateInstance("host");
    fs_ = PoolFileSystem(1 << 20);
    file_ = std::make_shared<File>(client_, fs_, FileWithChunks({{2, 10, true}}));
  }

  template <typename Ctx, typename Base = PlainFrame<Ctx>>
  std::shared_ptr<HeldOp<Base>> Start(Kind kind, FileState start, int* result) {
    auto ctx = std::make_shared<Ctx>();
    // Client and file must be set before the operation is built, because the CoFileOp constructor
    // copies both out of the context.
    ctx->client = client_;
    ctx->file = file_;
    auto op = std::make_shared<HeldOp<Base>>(ctx, kind, start);
    *result = kStillRunning;
    // A spawn that returns 0 only means that the coroutine was accepted. A refusal by the state
    // check arrives through the completion, in *result.
    EXPECT_EQ(env_.Spawn(std::shared_ptr<CoroutineBase>(op), [result](CoroutineBase*, int r) { *result = r; }), 0);
    // After this the operation is either suspended in its body, with *result still -1, or
    // finished, with its code there.
    env_.Drain();
    return op;
  }
  std::shared_ptr<HeldOp<PlainFrame<AppendAsyncContext>>> Append(int* result) {
    return Start<AppendAsyncContext>(Kind::kAppend, FILE_STATE_APPENDING, result);
  }
  std::shared_ptr<HeldOp<PlainFrame<ReadAsyncContext>>> Read(int* result) {
    return Start<ReadAsyncContext>(Kind::kRead, FILE_STATE_IDLE, result);
  }
  std::shared_ptr<HeldOp<PlainFrame<CloseFileAsyncContext>>> Close(int* result) {
    return Start<CloseFileAsyncContext>(Kind::kClose, FILE_STATE_CLOSING, result);
  }
  std::shared_ptr<PReadOp> PRead(int* result) {
    auto ctx = std::make_shared<PReadAsyncContext>();
    ctx->client = client_;
    ctx->file = file_;
    auto op = std::make_shared<PReadOp>(ctx);
    *result = kStillRunning;
    EXPECT_EQ(env_.Spawn(std::shared_ptr<CoroutineBase>(op), [result](CoroutineBase*, int r) { *result = r; }), 0);
    env_.Drain();
    return op;
  }
  template <typename Op>
  void Release(const std::shared_ptr<Op>& op) {
    // The sign is read from the operation at the moment of the call, so releasing the same
    // operation twice resumes its first and then its second suspension.
    op->Resume(op->wait_sign);
    env_.Drain();
  }

  ToyEnv env_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<FileSystem> fs_;
  std::shared_ptr<File> file_;
};

// What a second operation gets while the first holds the file.
TEST_F(VtlFileStateOps, RefusalsWhileAnOperationHoldsTheFile) {
  struct Row {
    const char* what;
    int held;  // 0 append, 1 append waiting for chunks, 2 pread, 3 completed close
    int expect_append, expect_read, expect_close;
  };
  // The three refusals in a row are equal because the code depends on the state the file is in,
  // not on the operation that asks.
  const Row rows[] = {
      {"append in progress", 0, 12516, 12516, 12516},
      {"append waiting for chunks", 1, 12510, 12510, 12510},
      {"positional read in progress", 2, 12517, 12517, 12517},
      {"closed", 3, 12506, 12506, 12506},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh file for each row: the last one ends CLOSED, and no operation here leads out of that
    // state.
    file_ = std::make_shared<File>(client_, fs_, FileWithChunks({{2, 10, true}}));
    int first = 0;
    std::shared_ptr<HeldOp<PlainFrame<AppendAsyncContext>>> append;
    std::shared_ptr<PReadOp> pread;
    if (row.held <= 1) {
      append = Append(&first);
      if (row.held == 1) {
        // Must be set before the release, since the operation looks at it as soon as it resumes.
        append->switch_to_allocating = true;
        Release(append);
        ASSERT_EQ(file_->state(), FILE_STATE_ALLOCATING);
      }
    } else if (row.held == 2) {
      pread = PRead(&first);
      ASSERT_EQ(file_->state(), FILE_STATE_READING);
    } else {
      auto close = Close(&first);
      Release(close);
      ASSERT_EQ(first, 0);
      ASSERT_EQ(file_->state(), FILE_STATE_CLOSED);
    }
    const FileState before = file_->state();
    int a = 0, r = 0, c = 0;
    auto a2 = Append(&a);
    auto r2 = Read(&r);
    auto c2 = Close(&c);
    EXPECT_EQ(a, row.expect_append);
    EXPECT_EQ(r, row.expect_read);
    EXPECT_EQ(c, row.expect_close);
    // The frame returns before marking the state or entering the body, which is also why the state
    // below is unchanged.
    EXPECT_FALSE(a2->entered || r2->entered || c2->entered);
    // A refusal leaves the state alone.
    EXPECT_EQ(file_->state(), before);
    // In the row waiting for chunks this is the second release: the operation goes back to
    // APPENDING, ends, and leaves the file idle.
    if (append) Release(append);
    if (pread) Release(pread);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(file_->state(), row.held == 3 ? FILE_STATE_CLOSED : FILE_STATE_IDLE);
  }
}

TEST_F(VtlFileStateOps, PReadDuringAppendKeepsTheAppendsMark) {
  int append_r = 0;
  auto append = Append(&append_r);
  ASSERT_EQ(file_->state(), FILE_STATE_APPENDING);
  int pread_r = 0;
  auto pread = PRead(&pread_r);
  // The append still holds the file here; an ordinary operation would have been refused with
  // 12516.
  EXPECT_TRUE(pread->entered);  // a positional read runs in any state
  Release(pread);
  EXPECT_EQ(pread_r, 0);
  // Its end must not lift the append's protection.
  EXPECT_EQ(file_->state(), FILE_STATE_APPENDING);
  int second = 0;
  auto again = Append(&second);
  EXPECT_EQ(second, 12516);
  int close_r = 0;
  Close(&close_r);
  EXPECT_EQ(close_r, 12516);
  Release(append);
  EXPECT_EQ(append_r, 0);
  EXPECT_EQ(file_->state(), FILE_STATE_IDLE);
}

TEST_F(VtlFileStateOps, OverlappingPReadsIdleTheFileOnlyWhenTheLastEnds) {
  int r1 = 0, r2 = 0;
  auto p1 = PRead(&r1);
  auto p2 = PRead(&r2);
  // Both reads share one READING mark and are counted: 2 now, 1 after p1 ends, which must keep the
  // mark, and 0 after p2.
  EXPECT_EQ(file_->active_readers(), 2u);
  Release(p1);
  EXPECT_EQ(file_->state(), FILE_STATE_READING);
  int a = 0;
  Append(&a);
  EXPECT_EQ(a, 12517);
  Release(p2);
  EXPECT_EQ(file_->state(), FILE_STATE_IDLE);
  // A read that started during an append and ends after it is left alone.
  int append_r = 0;
  auto append = Append(&append_r);
  int r3 = 0;
  // p3 starts under the append's mark and so does not own a READING mark. When it ends during the
  // close, it must not turn CLOSING into IDLE, or a new operation could start on a file being
  // closed.
  auto p3 = PRead(&r3);
  Release(append);
  EXPECT_EQ(file_->state(), FILE_STATE_IDLE);
  int close_r = 0;
  auto close = Close(&close_r);
  ASSERT_EQ(file_->state(), FILE_STATE_CLOSING);
  Release(p3);
  EXPECT_EQ(file_->state(), FILE_STATE_CLOSING);
  Release(close);
  EXPECT_EQ(file_->state(), FILE_STATE_CLOSED);
}

TEST_F(VtlFileStateOps, FileSystemGoneAndInodeWithoutShard) {
  // Runs the two lookups of CoFileOpBase inside a real frame and returns their code as the result
  // of the operation.
  class Probe : public CoFileOp<AppendAsyncContext> {
   public:
    using CoFileOp::CoFileOp;
    int OpEntry(std::weak_ptr<CoroutineBase>) override {
      auto [fs, r] = GetFsRef();
      if (r != 0) return r;
      InodesShardInfo info;
      return GetInodeShardInfo(fs, file_->inode().i_no, info);
    }
    void SetStateStart() override { file_->set_state(FILE_STATE_APPENDING); }
  };
  test::ScopedLogLevel debug(0);
  for (bool unmounted : {false, true}) {
    SCOPED_TRACE(unmounted);
    ::zelbo::tolm::test::ScopedCapture capture;
    std::shared_ptr<FileSystem> fs = PoolFileSystem(100);
    file_ = std::make_shared<File>(client_, fs, FileWithChunks({}));
    // The file refers to its file system only weakly, so dropping this one reference makes it
    // expire before the operation starts.
    if (unmounted) fs.reset();
    auto ctx = std::make_shared<AppendAsyncContext>();
    ctx->client = client_;
    ctx->file = file_;
    int result = kStillRunning;
    ASSERT_EQ(env_.Spawn(std::make_shared<Probe>(ctx), [&](CoroutineBase*, int r) { result = r; }), 0);
    env_.Drain();
    // In the mounted case no map was ever installed, so the inode's shard cannot be found and the
    // answer is 12532.
    EXPECT_EQ(ctx->ret, unmounted ? 12504 : 12532);
    EXPECT_EQ(result, ctx->ret);
    const std::string text =
        unmounted ? "Filesystem is already unmounted."
                  : "Get inode shard info of i_no: " + std::to_string((uint64_t{5} << 32) | 1) + " failed.";
    EXPECT_EQ(test::CountRecords(capture, text, 3), 1);
    // The end of the operation is marked on failure too; otherwise one failed lookup would block
    // the file for good.
    EXPECT_EQ(file_->state(), FILE_STATE_IDLE);
  }
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
