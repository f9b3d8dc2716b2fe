// The open file's entry points: what reaches a file through the client's
// jobs, what the state machine refuses while another operation holds the
// file, and a start the client's queue refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tools/vantrel_standin/client/testing/file_rig.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/file.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::FileRig;
using test::MemChunkClientWrapper;

// Polls about once a millisecond, for at least five seconds if the condition never holds, and
// checks once more after the last pause. It returns false instead of hanging, so callers can end
// the test with an assertion.
template <typename F>
bool Within(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// No file was opened, so the lookup of 77 fails in each entry point with the same 12506, before
// any chunk is asked for.
TEST(VtlFileEntry, AnUnknownDescriptorIsRefusedWithoutAnOperation) {
  FileRig rig;
  uint32_t written = 3;
  EXPECT_EQ(rig.rig.client->Append(77, "abc", 3, &written), 12506);
  char buf[4];
  uint32_t n = 0;
  EXPECT_EQ(rig.rig.client->Read(77, 4, buf, &n), 12506);
  EXPECT_EQ(rig.rig.client->PRead(77, 0, 4, buf, &n), 12506);
  EXPECT_EQ(rig.rig.client->CloseFile(77), 12506);
  EXPECT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kAlloc), 0);
}

// While an append holds the file (its piece held in the chunk store, or its
// wait for chunk ids held), the other operations are refused at once with
// the code of the state; positional reads still run.
TEST(VtlFileEntry, OperationsRefusedWhileAnAppendHoldsTheFile) {
  struct Case {
    MemChunkClientWrapper::Op held;
    int code;
  };
  // The code tells where the append is stuck: 12516 while its piece is in the chunk store, 12510
  // while it waits for chunk ids.
  for (const Case& c : {Case{MemChunkClientWrapper::kAppend, 12516}, Case{MemChunkClientWrapper::kAlloc, 12510}}) {
    SCOPED_TRACE(c.code);
    FileRig rig;
    const uint32_t fd = rig.Open(kFileOpenReadWrite);
    // Has to be set before the append starts, or the append could finish before the other
    // operations are tried.
    rig.chunks().Hold(c.held, true);
    auto first = std::make_shared<AppendAsyncContext>();
    first->len = 3;
    first->buf = const_cast<char*>("abc");
    // Started without blocking: the client's Append would wait for a result that cannot come until
    // the hold is lifted below.
    std::future<int> first_done = rig.Start(fd, first, &File::AppendAsync);
    // Only after the held call was submitted is the file known to be in the state under test.
    // Without this wait the operations below could reach it earlier and see another code.
    ASSERT_TRUE(Within([&] { return rig.chunks().Submitted(c.held) == 1; }));

    auto second = std::make_shared<AppendAsyncContext>();
    second->len = 1;
    second->buf = const_cast<char*>("d");
    EXPECT_EQ(rig.Start(fd, second, &File::AppendAsync).get(), c.code);
    char buf[8];
    uint32_t n = 0;
    EXPECT_EQ(rig.rig.client->Read(fd, 8, buf, &n), c.code);
    EXPECT_EQ(rig.rig.client->CloseFile(fd), c.code);
    // A positional read runs (nothing written yet: it reads nothing).
    EXPECT_EQ(rig.rig.client->PRead(fd, 0, 8, buf, &n), 0);
    EXPECT_EQ(n, 0u);

    rig.chunks().Hold(c.held, false);
    // The first append still succeeds, so the refused operations left its progress alone. The
    // close refused above is accepted at the end.
    EXPECT_EQ(first_done.get(), 0);
    EXPECT_EQ(rig.StateOf(fd), FILE_STATE_IDLE);
    EXPECT_EQ(rig.rig.client->CloseFile(fd), 0);
  }
}

TEST(VtlFileEntry, AnAppendWhileAPositionalReadRunsIsRefused) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  uint32_t written = 0;
  ASSERT_EQ(rig.rig.client->Append(fd, "abc", 3, &written), 0);
  // Keeps the positional read in flight so the append finds the file in use. That append is
  // refused at once, not queued behind the read.
  rig.chunks().Hold(MemChunkClientWrapper::kRead, true);
  char buf[3];
  auto pread = std::make_shared<PReadAsyncContext>();
  pread->len = 3;
  pread->buf = buf;
  std::future<int> read_done = rig.Start(fd, pread, &File::PReadAsync);
  ASSERT_TRUE(Within([&] { return rig.chunks().Submitted(MemChunkClientWrapper::kRead) == 1; }));
  EXPECT_EQ(rig.rig.client->Append(fd, "d", 1, &written), 12517);
  rig.chunks().Hold(MemChunkClientWrapper::kRead, false);
  EXPECT_EQ(read_done.get(), 0);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // The same append goes through once the read has finished, so the refusal leaves nothing behind.
  EXPECT_EQ(rig.rig.client->Append(fd, "d", 1, &written), 0);
}

TEST(VtlFileEntry, ACloseAfterACompletedCloseOfTheSameFileIsRefused) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadOnly);
  // Taken before the close, this pointer keeps the File alive after its descriptor is gone.
  // Another CloseFile(fd) would stop at the descriptor lookup and never reach the file's own
  // check.
  std::shared_ptr<File> file = rig.FileOf(fd);
  ASSERT_EQ(rig.rig.client->CloseFile(fd), 0);
  auto again = std::make_shared<CloseFileAsyncContext>();
  again->client = rig.rig.client;
  std::promise<int> done;
  again->cb = [&](AsyncContext* c, void*) { done.set_value(c->ret); };
  test::OnLoop(*rig.rig.client, [&] { return file->CloseAsync(again); });
  EXPECT_EQ(done.get_future().get(), 12506);
  // Still 1: the second close was refused locally and sent nothing to the server.
  EXPECT_EQ(rig.rig.mds.Count("DealCloseFile"), 1);
}

TEST(VtlFileEntry, AStartTheClientsQueueRefusesCompletesTheContext) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  std::shared_ptr<File> file = rig.FileOf(fd);
  auto append = std::make_shared<AppendAsyncContext>();
  append->client = rig.rig.client;
  append->len = 1;
  append->buf = const_cast<char*>("x");
  int result = -1;
  append->cb = [&](AsyncContext* c, void*) { result = c->ret; };
  // Filling the queue and starting the append happen in one job on the loop, so the queue gets no
  // chance to drain in between. The loop inside submits empty jobs until one is refused.
  const int r = test::OnLoop(*rig.rig.client, [&] {
    while (rig.rig.client->work_queue()->SubmitJob([] {}, kJobPrio0)) {
    }
    return file->AppendAsync(append);
  });
  // The start returns 0 although it was refused; the failure reaches the caller through the
  // callback alone, as 12530 in the context. The callback has already run here, since result is
  // read without waiting.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(result, 12530);
  // The context is tied to its file even when the start fails.
  EXPECT_EQ(append->file, file);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
