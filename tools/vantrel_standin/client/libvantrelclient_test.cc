// header_check/facade_header_check.cc compiles the header alone.
#include "vantrel/client/libvantrelclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/vantrel_standin/client/testing/standin_master.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/testing/fresh_settings.h"
#include "vantrel/client/testing/rpc_fakes.h"
#include "vantrel/client/testing/scripted_file_layer.h"

namespace zelbo::tolm::store::fc {
namespace {

using vantrel::client::Client;
using vantrel::client::ClientConfigs;
using vantrel::client::DirEntry;

// Adds one for each captured record whose message contains the text, however often it occurs in
// that record, so an expected 1 means exactly one record.
int Count(tolm::test::ScopedCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& r : capture.Records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The rows feed codes of both signs and the result is zero or negative: 12625 and -12627 both end
// as -11002, while 12530 merely changes sign to -12530. The record prints the code with the sign
// it came in with and the target as a positive number.
TEST(VantrelFacadeCodes, StandardizeErrCodeTable) {
  vantrel::client::test::ScopedLogLevel trace(0);
  struct Case {
    int code;
    int want;
    const char* trace;  // the record written, or null for none
  };
  const Case cases[] = {
      {-12628, -12505, "Error code '-12628' was standardized to 12505"},
      {12625, -11002, "Error code '12625' was standardized to 11002"},
      {-12627, -11002, "Error code '-12627' was standardized to 11002"},
      {0, 0, nullptr},
      {12530, -12530, nullptr},
      {-12506, -12506, nullptr},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so that a record from an earlier row cannot satisfy or spoil this
    // row's count.
    tolm::test::ScopedCapture capture;
    EXPECT_EQ(VantrelClient::StandardizeErrCode(c.code), c.want) << c.code;
    if (c.trace != nullptr) {
      EXPECT_EQ(Count(capture, c.trace), 1) << c.code;
    } else {
      // Searches for the words the translation records share, so a record for any code fails the
      // row.
      EXPECT_EQ(Count(capture, "was standardized"), 0) << c.code;
    }
  }
}

// No Init is called on this facade. The stubs answer 12534 regardless, negative except for
// GetLeaseTime, while the calls that need a client answer -12529.
TEST(VantrelFacadeCodes, StubsAndCallsOutsideInitAndUnInit) {
  vantrel::client::test::ScopedLogLevel debug(0);
  VantrelClient facade;
  {
    tolm::test::ScopedCapture capture;
    EXPECT_EQ(facade.GetLeaseTime(), 12534);
    EXPECT_TRUE(capture.Records().empty());
  }
  tolm::test::ScopedCapture capture;
  EXPECT_EQ(facade.CreateFS(3, "x"), -12534);
  EXPECT_EQ(facade.DeleteFS(3, "x"), -12534);
  EXPECT_EQ(facade.ReleaseFileLock(4), -12534);
  EXPECT_EQ(Count(capture, " CreateFS Begin: pool_id = 3 fs_name = x"), 1);
  // The text stops before the duration's value, which differs from run to run. The record holds
  // the positive 12534 though the caller got -12534.
  EXPECT_EQ(Count(capture, " CreateFS End: pool_id = 3 fs_name = x ret = 12534 duration = "), 1);
  EXPECT_EQ(Count(capture, " DeleteFS End: pool_id = 3 fs_name = x ret = 12534"), 1);
  EXPECT_EQ(Count(capture, " ReleaseFileLock End: file_id = 4 ret = 12534"), 1);
  // Before Init: a clear code, no crash.
  char buf[4];
  EXPECT_EQ(facade.OpenFile(1, "fs1/a", kFileAuthReadOnly), -12529);
  EXPECT_EQ(facade.Pread(1, 0, 4, buf), -12529);
  EXPECT_EQ(facade.Tell(1), -12529);
  EXPECT_EQ(facade.MountFS(0, "fs1"), -12529);
}

// A facade on a stand-in master, with fs1 mounted over the scripted layer.
class VantrelFacadeTest : public ::testing::Test {
 protected:
  // The master's address has to be in the options before Init, which waits for a client id from
  // that master.
  void SetUp() override {
    vantrel::client::test::UseFastSettings();
    ClientConfigs::GetInstance()->options->fm_addr_list = {master_.addr()};
    ASSERT_EQ(facade_.Init(), 0);
    ASSERT_EQ(facade_.Init(), 0);  // a second Init changes nothing
    // A successful mount returns the file system's id, not 0. The tests pass this 1 as the first
    // argument of their path calls.
    ASSERT_EQ(facade_.MountFS(77, "fs1"), 1);
    fs_ = layer_.Fs(1);
    ASSERT_TRUE(fs_);
  }
  // Also runs after the test that has already stopped the facade, so a second UnInit must do no
  // harm.
  void TearDown() override { facade_.UnInit(); }

  // Declared first, so it goes last: the registry this fixture changes is
  // reset once its client is gone.
  vantrel::client::test::FreshClientSettings fresh_;
  vantrel::client::test::ScriptedLayer layer_;
  vantrel::client::test::StandinMaster master_;
  // Declared after the layer and the master, so it is destroyed before them and they outlive the
  // client that uses them.
  VantrelClient facade_;
  std::shared_ptr<vantrel::client::test::ScriptedFileSystem> fs_;
};

TEST_F(VantrelFacadeTest, NamespaceResultsAreTranslated) {
  vantrel::client::test::ScopedLogLevel trace(0);
  tolm::test::ScopedCapture capture;
  EXPECT_EQ(facade_.CreateFile(1, "fs1/a"), 0);
  EXPECT_EQ(facade_.CreateFile(1, "fs1/a"), 0);  // 12618: it exists
  EXPECT_EQ(facade_.CreateDirectory(1, "fs1/d"), 0);
  EXPECT_EQ(facade_.CreateDirectory(1, "fs1/d"), 0);  // 12626
  EXPECT_EQ(facade_.IsExist(1, "fs1/a"), 0);
  // The lookup itself succeeds with existed = 0, as the End record checked below shows; -11002 is
  // made from that flag, not from an error of the client.
  EXPECT_EQ(facade_.IsExist(1, "fs1/none"), -11002);
  // Has to come before the DeleteFile below, which adds such a record to the same capture. Up to
  // here 12618 and 12626 became 0 without one.
  EXPECT_EQ(Count(capture, "was standardized"), 0);
  EXPECT_EQ(Count(capture, " IsExist End: fs_id = 1 file_path = fs1/none ret = 0 existed = 0"), 1);
  EXPECT_EQ(facade_.DeleteFile(1, "fs1/none"), -11002);
  EXPECT_EQ(Count(capture, "Error code '12625' was standardized to 11002"), 1);
  fs_->Answer("RenameFile", 12628);
  EXPECT_EQ(facade_.RenameFile(1, "fs1/a", "fs1/b"), -12505);
  EXPECT_EQ(facade_.CreateFile(9, "fs9/a"), -12504);
  // Directories with "/" first, then files, behind what the caller holds.
  fs_->SetListing({{::vantrel::FSMetaType(1), "a"},
                   {::vantrel::FSMetaType(0), "b"},
                   {::vantrel::FSMetaType(1), "c"},
                   {::vantrel::FSMetaType(5), "skipped"}});
  std::vector<std::string> names{"x"};
  EXPECT_EQ(facade_.ListDirectory(1, "fs1", &names), 0);
  // The listing was a, b, c, skipped: the type 1 entries a and c move ahead of b and keep their
  // order, and the type 5 entry is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"x", "a/", "c/", "b"}));
  EXPECT_EQ(facade_.ListDirectory(1, "fs1", nullptr), 0);
  // A stat of a 4096-byte file.
  fs_->AddFile("fs1/big", std::string(4096, 'z'));
  FileStat stat;
  // A value the call must overwrite; without it, the 0 expected below could be one that was there
  // before.
  stat.last_modify = 5;
  EXPECT_EQ(facade_.GetFileStat(1, "fs1/big", &stat), 0);
  EXPECT_EQ(stat.file_len, 4096u);
  EXPECT_EQ(stat.last_modify, 0u);
  FSInfo info;
  EXPECT_EQ(facade_.GetFSInfo("fs2", &info), 0);
  EXPECT_EQ(info.fs_id, 2u);
  EXPECT_EQ(info.fs_name, "fs2");
  EXPECT_EQ(facade_.GetFSInfo("nosuch", &info), 11002);  // positive, as the client says
}

TEST_F(VantrelFacadeTest, DescriptorsModesAndNarrowing) {
  tolm::test::ScopedCapture capture;
  fs_->AddFile("fs1/f", "0123456789");
  auto client = facade_.client();
  // Looks the file up on the client's loop and returns its open mode, or -1 if the client has no
  // such file. Facade descriptors start at 1 and the client's at 0, hence the subtraction.
  auto mode_of = [&](int fd) {
    return vantrel::client::test::OnLoop(*client, [&] {
      std::shared_ptr<vantrel::client::File> f;
      return client->GetOpenedFile(static_cast<uint32_t>(fd - 1), &f) ? static_cast<int>(f->open_mode()) : -1;
    });
  };
  const int ro = facade_.OpenFile(1, "fs1/f", kFileAuthReadOnly);
  EXPECT_EQ(ro, 1);
  const int rw = facade_.OpenFile(1, "fs1/f", static_cast<FileAuth>(2));
  EXPECT_EQ(rw, 2);
  EXPECT_EQ(mode_of(ro), 0);
  // The facade's mode 2 arrives as the client's mode 1, so modes are translated and not passed
  // through as numbers.
  EXPECT_EQ(mode_of(rw), 1);
  EXPECT_EQ(facade_.CloseFile(0), -12506);
  EXPECT_EQ(facade_.Tell(-3), -12506);
  // Seek then Tell; Read from there advances it.
  EXPECT_EQ(facade_.Seek(ro, 3), 0);
  EXPECT_EQ(facade_.Tell(ro), 3);
  char buf[16] = {};
  EXPECT_EQ(facade_.Read(ro, 4, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(facade_.Tell(ro), 7);
  EXPECT_EQ(facade_.Pread(ro, 8, 8, buf), 2);  // a short read is returned as is
  EXPECT_EQ(facade_.Append(rw, "ab", 2), 2);
  // Values the client's 32 bits cannot carry never reach it: descriptor 0
  // would answer -12506.
  struct Case {
    const char* what;
    std::function<int64_t()> call;
  };
  // 4294967296, the first value 32 bits cannot hold. Cut to 32 bits, k4g + 5 would become 5, a
  // believable length, so the check must come before the narrowing.
  const uint64_t k4g = uint64_t{1} << 32;
  const Case cases[] = {
      {"seek 2^32", [&] { return int64_t{facade_.Seek(0, k4g)}; }},
      {"pread offset 2^32", [&] { return facade_.Pread(0, k4g, 1, buf); }},
      {"pread length 2^32", [&] { return facade_.Pread(0, 0, k4g, buf); }},
      {"pread end past 2^32-1", [&] { return facade_.Pread(0, k4g - 1, 1, buf); }},
      {"read length 2^32", [&] { return facade_.Read(0, k4g + 5, buf); }},
      {"append length 2^32", [&] { return facade_.Append(0, "x", k4g + 5); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), -12525) << c.what;
  EXPECT_EQ(Count(capture, "Pread refused: file_id = 0 offset = 4294967295 length = 1"), 1);
  // 4294967294 + 1 = 4294967295 still fits in 32 bits, so the call gets as far as the descriptor
  // check. One offset higher, the end is 2^32 and the call is refused with -12525.
  EXPECT_EQ(facade_.Pread(0, k4g - 2, 1, buf), -12506);  // the last byte is fine
  EXPECT_EQ(facade_.CloseFile(ro), 0);
  EXPECT_EQ(facade_.OpenFile(1, "fs1/f", kFileAuthReadOnly), 1);  // the lowest free descriptor again
  // Descriptors 1 and 2 are both open at this point, and the unmount is turned down.
  EXPECT_EQ(facade_.UnMountFS(1), -12505);
}

TEST_F(VantrelFacadeTest, UnInitReleasesAWaitingCallAndLaterOnes) {
  fs_->hold_opens = true;
  auto waiting = std::async(std::launch::async, [&] { return facade_.OpenFile(1, "fs1/held", kFileAuthReadWrite); });
  while (fs_->ops.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above has waited until the open reached the file system, so UnInit meets a call in
  // progress and not one turned away at the start.
  facade_.UnInit();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), -12529);
  EXPECT_EQ(facade_.CreateFile(1, "fs1/x"), -12529);
  EXPECT_EQ(facade_.Init(), 0);  // stays stopped
  // Shows that the 0 from Init above did not bring the client back.
  EXPECT_EQ(facade_.Seek(1, 0), -12529);
}

// A start whose fs master never answers waits until its stop hook says
// stop, says so, and leaves no client behind; a hook that never does is no
// hindrance to a start that gets its id.
TEST_F(VantrelFacadeTest, AStartWaitingForAnAbsentFsMasterEndsWhenItsHookAsksToStop) {
  // Nothing listens there: the client never gets an id.
  ClientConfigs::GetInstance()->options->fm_addr_list = {"127.0.0.1:1"};
  tolm::test::ScopedCapture capture;
  VantrelClient absent;
  // The async thread refers to these locals. They are declared before the future, whose destructor
  // waits for that thread, so they outlive its use of them.
  std::atomic<int> asked{0};
  std::atomic<bool> stop{false};
  auto init = std::async(std::launch::async, [&] {
    return absent.Init([&] {
      asked.fetch_add(1);
      return stop.load();
    });
  });
  // The timeout is the expected outcome: as long as the hook returns false, Init keeps waiting.
  EXPECT_EQ(init.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_GT(asked.load(), 0);
  stop = true;
  ASSERT_EQ(init.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(init.get(), -12529);
  EXPECT_EQ(Count(capture, "Stopped while waiting for a client id from the fs masters fm_addr_list=127.0.0.1:1"), 1);
  EXPECT_EQ(absent.client(), nullptr);
  EXPECT_EQ(absent.MountFS(77, "fs1"), -12529);
  EXPECT_EQ(absent.Lease().renewed_ms_ago, -1);

  // The options are shared by the whole process, so the working address must be back before the
  // next Init reads it.
  ClientConfigs::GetInstance()->options->fm_addr_list = {master_.addr()};
  VantrelClient present;
  EXPECT_EQ(present.Init([] { return false; }), 0);
  EXPECT_EQ(present.MountFS(77, "fs1"), 1);
  present.UnInit();
  // Stopping one facade leaves another in the same process running.
  EXPECT_EQ(facade_.CreateFile(1, "fs1/still"), 0);
}

TEST_F(VantrelFacadeTest, SlowReadsAreWarnedPositionalOnesOncePerTenSeconds) {
  fs_->AddFile("fs1/slow", "0123456789");
  const int fd = facade_.OpenFile(1, "fs1/slow", kFileAuthReadOnly);
  ASSERT_EQ(fd, 1);
  fs_->io_delay_ms = 60;
  tolm::test::ScopedCapture capture;
  char buf[4];
  // Two rounds move the read position to 4 of 10 bytes, so each Read finds its full 2 bytes. Both
  // Reads are expected to warn, but the two Preads share one warning.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(facade_.Pread(fd, 0, 2, buf), 2);
    EXPECT_EQ(facade_.Read(fd, 2, buf), 2);
  }
  fs_->io_delay_ms = 0;
  // Here ret is the result code, 0, though the call returned 2 bytes; the Pread record gives the
  // count as bytes_read.
  EXPECT_EQ(Count(capture, "us was costed for Reading. file_id = 1 length = 2 ret = 0"), 2);
  // The limit is the call site's for the thread: a repeated run of this
  // case within ten seconds may see none.
  static bool first_run = true;
  const int preads = Count(capture, "us was costed for PReading. file_id = 1 offset = 0 length = 2 bytes_read = 2");
  if (first_run) {
    EXPECT_EQ(preads, 1);
  } else {
    EXPECT_LE(preads, 1);
  }
  first_run = false;
}

}  // namespace
}  // namespace zelbo::tolm::store::fc
