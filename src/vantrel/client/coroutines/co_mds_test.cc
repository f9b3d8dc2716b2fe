/*
 * Runs the metadata-server coroutines against a fake server and checks the requests sent, the
 * outputs filled, the log lines and the latency counters. The fixture points a name-shard route
 * and an inode-shard route at the same fake, so what tells them apart is the version type and
 * number in the header. Most tests set a reply, run a coroutine on a fresh thread and read the
 * fake's stored requests. The latency test keeps its calls on one thread because the counters are
 * per thread, and the text test sends nothing.
 */
#include "vantrel/client/coroutines/co_mds.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/coroutine/testing/toy_env.h"
#include "common/testing/log_capture.h"
#include "vantrel/client/perf/perf_counter.h"
#include "vantrel/client/testing/rpc_fakes.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using common::coroutine::CoroutineBase;
using common::coroutine::test::ToyEnv;
using test::CountRecords;
using test::FakeMds;
using test::FakeServer;
using test::OnFreshThread;
using test::RunToEnd;
using test::ScopedLogLevel;
using ::zelbo::tolm::test::ScopedCapture;

::vantrel::MetaCommonReponseInfo Head(int r) {
  ::vantrel::MetaCommonReponseInfo head;
  // One message type serves as both the response part and the metainfo part, so this helper fits
  // either kind of answer.
  head.set_r(r);
  return head;
}

// Inodes are compared through their printed text, so a field the stream operator leaves out would
// not be compared.
std::string Print(const Inode& inode) {
  std::ostringstream os;
  os << inode;
  return os.str();
}

Inode TwoChunks(uint64_t i_no) {
  Inode inode;
  inode.i_no = i_no;
  inode.modify_time = 1700000000;
  // The two chunks differ in every value, the flag included, so a conversion that mixes them up
  // does not go unnoticed by looking alike.
  inode.chunks = {{11, 4096, true}, {12, 100, false}};
  return inode;
}

// Owns the fake metadata server and one route of each kind. A test that needs another address
// changes a copy of the route.
class VtlRpcMds : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseSettings("");
    ASSERT_EQ(0, server_.Start({&mds_}));
    names_.addr = inodes_.addr = server_.addr();
    // The header values run from 2 to 6 without a repeat, so a field filled from the wrong member
    // fails in ExpectHeader.
    names_.mds_id = inodes_.mds_id = 2;
    names_.fs_id = inodes_.fs_id = 3;
    names_.fs_ver = inodes_.fs_ver = 4;
    names_.map_ver = inodes_.map_ver = 5;
    names_.client_id = inodes_.client_id = 6;
    // The shard versions differ, 7 for names and 8 for inodes, so a request built from the wrong
    // kind of route is caught.
    names_.shard_ver = 7;
    inodes_.shard_ver = 8;
  }
  // Runs `co` to its end on a thread of its own.
  int Run(std::shared_ptr<CoroutineBase> co) {
    // Starts at a value no test expects, so a run that sets nothing fails its check.
    int r = -1;
    // The lambda writes to r on this stack, so Run depends on the thread being done when
    // OnFreshThread returns.
    OnFreshThread([&] {
      ToyEnv env;
      r = RunToEnd(env, std::move(co));
    });
    return r;
  }

  // Declared before server_ and so destroyed after it: the service outlasts the server that was
  // given its address.
  FakeMds mds_;
  FakeServer server_;
  NamesShardInfo names_;
  InodesShardInfo inodes_;
};

// Checks the shared header against the fixture's fixed values; the caller supplies the two things
// that depend on the kind of shard.
void ExpectHeader(const ::vantrel::MetaOPCommon& h, ::vantrel::VersionType type, uint64_t shard_ver) {
  EXPECT_EQ(6u, h.client_id());
  EXPECT_EQ(2u, h.mds_id());
  EXPECT_EQ(3u, h.fs_id());
  EXPECT_EQ(4u, h.fs_ver());
  EXPECT_EQ(5u, h.fsmap_ver());
  // An unset part would read as protobuf defaults, so its presence is checked first. A fatal
  // failure leaves just this helper; the calling test goes on with its own checks.
  ASSERT_TRUE(h.has_shard_ver());
  EXPECT_EQ(type, h.shard_ver().type());
  EXPECT_EQ(shard_ver, h.shard_ver().ver());
}

// Every request carries the header of its route (name shard or inode shard)
// and its own fields.
TEST_F(VtlRpcMds, EveryRequestCarriesItsRouteAndFields) {
  const auto kName = ::vantrel::NAME_SHARD_VERSION;
  const auto kInode = ::vantrel::INODE_SHARD_VERSION;
  std::vector<DirEntry> entries;
  // The number is 38654705665, beyond 32 bits. Cut to 32 bits it would be 1, so a narrowing on the
  // way to the server would fail the update row.
  Inode inode = TwoChunks((9ull << 32) | 1);
  // Pairs a coroutine with the check of the request it should have sent. The check runs after the
  // coroutine and refers to locals of this test, which outlive the table.
  struct Row {
    const char* name;
    std::shared_ptr<CoroutineBase> co;
    std::function<void()> check;
  };
  // All coroutines are built before the first one runs. Each row uses a different method of the
  // fake, so its request is at index 0, and at() throws if none arrived.
  const Row rows[] = {
      {"create dir", std::make_shared<CoDealCreateDirBRPC_MDS>(names_, "/fs1/d"),
       [&] {
         auto q = mds_.create_dir.Requests().at(0);
         ExpectHeader(q.info(), kName, 7);
         EXPECT_EQ("/fs1/d", q.path());
       }},
      {"create file", std::make_shared<CoDealCreateFileBRPC_MDS>(names_, "/fs1/f"),
       [&] {
         auto q = mds_.create_file.Requests().at(0);
         ExpectHeader(q.info(), kName, 7);
         EXPECT_EQ("/fs1/f", q.path());
       }},
      {"delete file", std::make_shared<CoDealDeleteFileBRPC_MDS>(names_, "/fs1/f"),
       [&] {
         auto q = mds_.delete_file.Requests().at(0);
         ExpectHeader(q.info(), kName, 7);
         EXPECT_EQ("/fs1/f", q.path());
       }},
      {"delete dir", std::make_shared<CoDealDeleteDirBRPC_MDS>(names_, "/fs1/d"),
       [&] {
         auto q = mds_.delete_dir.Requests().at(0);
         ExpectHeader(q.info(), kName, 7);
         EXPECT_EQ("/fs1/d", q.path());
       }},
      {"rename file", std::make_shared<CoDealRenameFileBRPC_MDS>(names_, "/fs1/a", "/fs1/b"),
       [&] {
         auto q = mds_.rename_file.Requests().at(0);
         ExpectHeader(q.info(), kName, 7);
         EXPECT_EQ("/fs1/a", q.old_path());
         EXPECT_EQ("/fs1/b", q.new_path());
       }},
      {"rename dir", std::make_shared<CoDealRenameDirBRPC_MDS>(names_, "/fs1/c", "/fs1/e"),
       [&] {
         auto q = mds_.rename_dir.Requests().at(0);
         ExpectHeader(q.info(), kName, 7);
         EXPECT_EQ("/fs1/c", q.old_path());
         EXPECT_EQ("/fs1/e", q.new_path());
       }},
      {"query path", std::make_shared<CoDealQueryPathBRPC_MDS>(names_, "/fs1/p", nullptr),
       [&] {
         auto q = mds_.query_path.Requests().at(0);
         ExpectHeader(q.info(), kName, 7);
         EXPECT_EQ("/fs1/p", q.path());
       }},
      {"query inode number", std::make_shared<CoDealQueryInodeNoBRPC_MDS>(names_, "/fs1/q", nullptr),
       [&] {
         auto q = mds_.query_inode_no.Requests().at(0);
         ExpectHeader(q.info(), kName, 7);
         EXPECT_EQ("/fs1/q", q.path());
       }},
      {"list", std::make_shared<CoDealListBRPC_MDS>(names_, "/fs1", "/fs1/m", 4096, &entries),
       [&] {
         auto q = mds_.list.Requests().at(0);
         ExpectHeader(q.info(), kName, 7);
         EXPECT_EQ("/fs1", q.dir_path());
         EXPECT_EQ("/fs1/m", q.start());
         EXPECT_EQ(4096u, q.max_count());
       }},
      {"open inode", std::make_shared<CoDealOpenInodeBRPC_MDS>(inodes_, 77, kFileOpenQuery, nullptr),
       [&] {
         auto q = mds_.open_inode.Requests().at(0);
         ExpectHeader(q.info(), kInode, 8);
         EXPECT_EQ(77u, q.i_no());
         EXPECT_EQ(::vantrel::MODE_QUERY, q.mode());
       }},
      {"close inode by number", std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(inodes_, 78, kFileOpenReadWrite),
       [&] {
         auto q = mds_.close_file.Requests().at(0);
         ExpectHeader(q.info(), kInode, 8);
         EXPECT_EQ(78u, q.inode_no());
         EXPECT_EQ(::vantrel::MODE_RW, q.mode());
       }},
      {"update inode", std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(inodes_, inode),
       [&] {
         auto q = mds_.update_inode.Requests().at(0);
         ExpectHeader(q.info(), kInode, 8);
         EXPECT_EQ(inode.i_no, q.inode_no());
         // The sent inode is turned back into an Inode and printed, which compares the chunks as
         // well as the number.
         Inode sent;
         sent.FromProto(&q.inode_info());
         EXPECT_EQ(Print(inode), Print(sent));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(0, Run(row.co));
    row.check();
  }
  // Both closes go to the same method; the by-inode close is checked apart.
  EXPECT_EQ(0, Run(std::make_shared<CoDealCloseFileBRPC_MDS>(inodes_, inode, kFileOpenReadOnly)));
  // The close by number in the table was the first request to this method, so the close by inode
  // is the second.
  auto q = mds_.close_file.Requests().at(1);
  ExpectHeader(q.info(), kInode, 8);
  EXPECT_EQ(inode.i_no, q.inode_no());
  EXPECT_EQ(::vantrel::MODE_RO, q.mode());
}

// An update sends the inode as it was when the coroutine was made; a close
// sends the number the caller's inode holds when the call runs.
TEST_F(VtlRpcMds, UpdateSendsTheCopyCloseReadsTheInodeWhenItRuns) {
  Inode inode = TwoChunks(100);
  auto update = std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(inodes_, inode);
  auto close = std::make_shared<CoDealCloseFileBRPC_MDS>(inodes_, inode, kFileOpenReadWrite);
  // Taken before the changes below, as the text the update must still send.
  const std::string at_creation = Print(inode);
  // Changes both the number and the chunk list after the coroutines exist. The update must be
  // unaffected by either; the close must send 200 rather than 100.
  inode.i_no = 200;
  inode.chunks.push_back({13, 1, false});
  EXPECT_EQ(0, Run(update));
  EXPECT_EQ(0, Run(close));
  const auto sent = mds_.update_inode.Requests().at(0);
  EXPECT_EQ(100u, sent.inode_no());
  // Decoding the request shows that the chunk added later did not slip into the copy.
  Inode copy;
  copy.FromProto(&sent.inode_info());
  EXPECT_EQ(at_creation, Print(copy));
  EXPECT_EQ(200u, mds_.close_file.Requests().at(0).inode_no());
}

// What each answer gives the caller: outputs only for r = 0 (a missing
// result part reads as 0), except a listing, which appends whatever r is.
TEST_F(VtlRpcMds, AnswersFillTheCallersOutputs) {
  {
    SCOPED_TRACE("create file without a result part");
    // With no response part, MdsResponseCode yields 0 and the call counts as a success.
    mds_.create_file.Reply(::vantrel::CreateFileResponse());
    EXPECT_EQ(0, Run(std::make_shared<CoDealCreateFileBRPC_MDS>(names_, "/fs1/f")));
  }
  {
    SCOPED_TRACE("query inode number");
    ::vantrel::QueryInodeNoResponse reply;
    // Set once and kept for both codes, so the failing answer also carries 55. The caller's 1 must
    // survive it.
    reply.set_inode_no(55);
    for (int r : {0, 12625}) {
      *reply.mutable_response() = Head(r);
      mds_.query_inode_no.Reply(reply);
      uint64_t number = 1;
      EXPECT_EQ(r, Run(std::make_shared<CoDealQueryInodeNoBRPC_MDS>(names_, "/fs1/q", &number)));
      EXPECT_EQ(r == 0 ? 55u : 1u, number);
    }
  }
  {
    SCOPED_TRACE("query path");
    ::vantrel::QueryPathResponse reply;
    // The reply says the path exists in both rounds; with code 12627 the caller's false must stay
    // false.
    reply.set_is_exist(true);
    reply.set_type(::vantrel::DIR);
    for (int r : {0, 12627}) {
      *reply.mutable_response() = Head(r);
      mds_.query_path.Reply(reply);
      bool exists = false;
      EXPECT_EQ(r, Run(std::make_shared<CoDealQueryPathBRPC_MDS>(names_, "/fs1/p", &exists)));
      EXPECT_EQ(r == 0, exists);
      // Without an output pointer the call must still return the server's code, on success and on
      // failure.
      EXPECT_EQ(r, Run(std::make_shared<CoDealQueryPathBRPC_MDS>(names_, "/fs1/p", nullptr)));
    }
  }
  {
    SCOPED_TRACE("open inode");
    ::vantrel::OpenInodeResponse reply;
    *reply.mutable_metainfo() = Head(0);
    mds_.open_inode.Reply(reply);
    Inode inode;
    // Given values beforehand so that the checks can tell an inode overwritten with empty values
    // from one left untouched.
    inode.i_no = 77;
    inode.modify_time = 5;
    EXPECT_EQ(0, Run(std::make_shared<CoDealOpenInodeBRPC_MDS>(inodes_, 77, kFileOpenReadOnly, &inode)));
    EXPECT_EQ(0u, inode.i_no) << "an answer without the inode reads as an empty one";
    EXPECT_EQ(0u, inode.modify_time);
    EXPECT_TRUE(inode.chunks.empty());

    // Adds the inode to the same reply, whose code is still 0, so the full conversion there and
    // back is covered.
    TwoChunks(77).ToProto(reply.mutable_inode_info());
    mds_.open_inode.Reply(reply);
    EXPECT_EQ(0, Run(std::make_shared<CoDealOpenInodeBRPC_MDS>(inodes_, 77, kFileOpenReadOnly, &inode)));
    EXPECT_EQ(Print(TwoChunks(77)), Print(inode));

    *reply.mutable_metainfo() = Head(12636);
    // This reply still holds inode 77 from the step before. Just the code has changed, so an
    // unchanged number 3 shows that the code decides.
    mds_.open_inode.Reply(reply);
    Inode untouched;
    untouched.i_no = 3;
    EXPECT_EQ(12636, Run(std::make_shared<CoDealOpenInodeBRPC_MDS>(inodes_, 77, kFileOpenReadOnly, &untouched)));
    EXPECT_EQ(3u, untouched.i_no);
    EXPECT_TRUE(untouched.chunks.empty());
  }
  {
    SCOPED_TRACE("list");
    ::vantrel::ListResponse reply;
    // The paths are deliberately out of order, so sorting the entries anywhere would break the
    // comparison below.
    for (const char* path : {"/fs1/b", "/fs1/a", "/fs1/c"}) {
      auto* e = reply.add_entrys();
      e->set_path(path);
      // "/fs1/" takes up indexes 0 to 4, so index 5 is the final letter and just "/fs1/a" becomes
      // a directory.
      e->set_type(path[5] == 'a' ? ::vantrel::DIR : ::vantrel::FILE);
    }
    std::vector<DirEntry> entries(1);
    // An entry already in the vector shows that a listing adds to it and does not replace it.
    entries[0].path = "kept";
    for (int r : {0, 12627}) {
      *reply.mutable_response() = Head(r);
      mds_.list.Reply(reply);
      // Both rounds use the same vector, so it ends with 1 + 3 + 3 = 7 entries, the last three
      // from the failed answer.
      EXPECT_EQ(r, Run(std::make_shared<CoDealListBRPC_MDS>(names_, "/fs1", "", 10, &entries)));
    }
    std::vector<std::string> paths;
    for (const DirEntry& e : entries) paths.push_back(e.path);
    EXPECT_EQ((std::vector<std::string>{"kept", "/fs1/b", "/fs1/a", "/fs1/c", "/fs1/b", "/fs1/a", "/fs1/c"}), paths);
    // Index 0 is the kept entry and index 1 is "/fs1/b", so index 2 is the directory "/fs1/a".
    EXPECT_EQ(::vantrel::DIR, entries[2].type);
  }
  {
    SCOPED_TRACE("update inode and closes");
    ::vantrel::UpdateInodeResponse update;
    *update.mutable_metainfo() = Head(12628);
    // The update's code is read from metainfo and the close's from response, so this block covers
    // both ways of reading a code.
    mds_.update_inode.Reply(update);
    EXPECT_EQ(12628, Run(std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(inodes_, TwoChunks(1))));
    ::vantrel::CloseFileResponse close;
    *close.mutable_response() = Head(12653);
    mds_.close_file.Reply(close);
    EXPECT_EQ(12653, Run(std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(inodes_, 1, kFileOpenReadOnly)));
  }
}

// quiet_failure_ silences the failure warning and nothing else; the lines
// follow the minimum level.
TEST_F(VtlRpcMds, QuietFailureSilencesOnlyTheWarning) {
  ::vantrel::QueryInodeNoResponse reply;
  *reply.mutable_response() = Head(12625);
  mds_.query_inode_no.Reply(reply);
  const std::string failed =
      "Call MDS interface 'DealQueryInodeNo' on host:'" + server_.addr() + "' failed with r=12625.(args: path=/fs1/q)";
  const std::string start =
      "Call MDS interface 'DealQueryInodeNo' on host:'" + server_.addr() + "'. (args: path=/fs1/q)";
  // The second row keeps the trace line while quiet, and the third shows the warning without it at
  // level 1. Level 4 drops both lines even when the call is not quiet.
  const struct {
    bool quiet;
    int level;
    int start_lines, failed_lines;
  } cases[] = {{false, 0, 1, 1}, {true, 0, 1, 0}, {false, 1, 0, 1}, {true, 1, 0, 0}, {false, 4, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "quiet " << c.quiet << " level " << c.level);
    // A new capture for each row keeps the counts from adding up.
    ScopedCapture capture;
    auto co = std::make_shared<CoDealQueryInodeNoBRPC_MDS>(names_, "/fs1/q", nullptr);
    // Must be set before the run, because the flag is read when the call ends.
    co->set_quiet_failure(c.quiet);
    {
      ScopedLogLevel level(c.level);
      // Quiet or not, the caller gets the server's code; the flag affects logging alone.
      EXPECT_EQ(12625, Run(co));
    }
    EXPECT_EQ(c.start_lines, CountRecords(capture, start, 0));
    EXPECT_EQ(c.failed_lines, CountRecords(capture, failed, 3));
  }
  ScopedCapture capture;
  // A copy of the route with an address that yields no channel, so the call ends with 12308 and
  // gets no server answer.
  NamesShardInfo nowhere = names_;
  nowhere.addr = "mds-host:1";
  auto co = std::make_shared<CoDealQueryInodeNoBRPC_MDS>(nowhere, "/fs1/q", nullptr);
  co->set_quiet_failure(true);
  EXPECT_EQ(12308, Run(co));
  // This line is not the frame's failure warning, so the quiet flag does not hold it back.
  EXPECT_EQ(1, CountRecords(capture, "Failed to get BRPC Channel for addr=mds-host:1.", 3))
      << "a missing channel is still reported";
}

// Each call's latency goes to its method's counter of the calling thread; a
// counter the thread does not know records nothing and changes nothing.
TEST_F(VtlRpcMds, LatencyGoesToTheMethodsCounter) {
  // An ordinary create call in everything but its counter: the name is replaced after the base
  // constructor has set the real one.
  class UnknownCounter : public CoDealCreateFileBRPC_MDS {
   public:
    UnknownCounter(const NamesShardInfo& route) : CoDealCreateFileBRPC_MDS(route, "/fs1/f") {
      perf_name_ = "no_such_counter";
    }
  };
  // Run would put each call on a thread of its own, with counters of its own. Staying on one
  // thread lets the test read the counters that its calls update.
  OnFreshThread([&] {
    ToyEnv env;
    PerfCounter<uint64_t>* create = ThreadPerf::GetCounter("mds_create_lat");
    PerfCounter<uint64_t>* close = ThreadPerf::GetCounter("mds_close_lat");
    // Stops this lambda if a counter is missing, before the pointers are used below.
    ASSERT_NE(nullptr, create);
    ASSERT_NE(nullptr, close);
    EXPECT_EQ(0, RunToEnd(env, std::make_shared<CoDealCreateFileBRPC_MDS>(names_, "/fs1/f")));
    EXPECT_EQ(1u, create->Samples());
    EXPECT_EQ(0, RunToEnd(env, std::make_shared<UnknownCounter>(names_)));
    // Still 1: the call with the unknown name returned 0 but added no sample to the create counter
    // either.
    EXPECT_EQ(1u, create->Samples());
    Inode inode;
    EXPECT_EQ(0, RunToEnd(env, std::make_shared<CoDealCloseFileBRPC_MDS>(inodes_, inode, kFileOpenReadOnly)));
    EXPECT_EQ(0, RunToEnd(env, std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(inodes_, 1, kFileOpenReadOnly)));
    EXPECT_EQ(2u, close->Samples()) << "both closes share one counter";
  });
}

// Names, counters and argument texts of the thirteen calls.
TEST(VtlRpcMdsText, NamesCountersAndArgumentTexts) {
  NamesShardInfo names;
  // The two routes have different addresses, so a call that took its address from the wrong kind
  // of route would fail the last two checks.
  names.addr = "1.2.3.4:5";
  InodesShardInfo inodes;
  inodes.addr = "1.2.3.6:7";
  Inode inode = TwoChunks(42);
  std::vector<DirEntry> entries;
  // Takes any of the coroutine types, temporaries included. The argument has to bind as non-const
  // because LogArguments is not a const method.
  auto check = [](auto&& co, const char* method, const char* counter, const std::string& args, const char* addr) {
    SCOPED_TRACE(method);
    EXPECT_EQ(method, co.method_name());
    EXPECT_TRUE(co.perf_enabled());
    EXPECT_STREQ(counter, co.perf_name());
    // A misspelled counter name would just record nothing, so the test asks the thread for the
    // counter itself.
    EXPECT_NE(nullptr, ThreadPerf::GetCounter(counter)) << "the counter exists";
    EXPECT_EQ(args, co.LogArguments());
    // The log frame and the RPC base each hold the address, so both are compared with the route's.
    EXPECT_EQ(addr, co.mds_addr());
    EXPECT_EQ(addr, co.addr());
  };
  check(CoDealCreateDirBRPC_MDS(names, "/a"), "DealCreateDir", "mds_create_dir_lat", "dir_path=/a", "1.2.3.4:5");
  check(CoDealCreateFileBRPC_MDS(names, "/f"), "DealCreateFile", "mds_create_lat", "file_path=/f", "1.2.3.4:5");
  check(CoDealDeleteFileBRPC_MDS(names, "/f"), "DealDeleteFile", "mds_delete_lat", "file_path=/f", "1.2.3.4:5");
  check(CoDealDeleteDirBRPC_MDS(names, "/d"), "DealDeleteDir", "mds_delete_dir_lat", "file_path=/d", "1.2.3.4:5");
  check(CoDealRenameFileBRPC_MDS(names, "/a", "/b"), "DealRenameFile", "mds_rename_lat", "old_path=/a, new_path=/b",
        "1.2.3.4:5");
  check(CoDealRenameDirBRPC_MDS(names, "/c", "/e"), "DealRenameDir", "mds_rename_dir_lat", "old_path=/c, new_path=/e",
        "1.2.3.4:5");
  check(CoDealQueryPathBRPC_MDS(names, "/p", nullptr), "DealQueryPath", "mds_query_path_lat", "path=/p", "1.2.3.4:5");
  check(CoDealQueryInodeNoBRPC_MDS(names, "/q", nullptr), "DealQueryInodeNo", "mds_query_inode_lat", "path=/q",
        "1.2.3.4:5");
  // The listing does not override LogArguments, so its text is empty even though it has three
  // parameters.
  check(CoDealListBRPC_MDS(names, "/", "", 1, &entries), "DealList", "mds_list_lat", "", "1.2.3.4:5");
  check(CoDealOpenInodeBRPC_MDS(inodes, 9, kFileOpenQuery, nullptr), "DealOpenInode", "mds_open_lat", "i_no=9, mode=2",
        "1.2.3.6:7");
  // A close by inode logs the whole inode, whereas the close by number below logs just the number
  // and the mode.
  check(CoDealCloseFileBRPC_MDS(inodes, inode, kFileOpenReadWrite), "DealCloseFile", "mds_close_lat",
        "inode=" + Print(inode) + ", mode=1", "1.2.3.6:7");
  check(CoDealCloseInodeByNumBRPC_MDS(inodes, 9, kFileOpenReadOnly), "DealCloseFileWithInodeNum", "mds_close_lat",
        "i_no=9, mode=0", "1.2.3.6:7");
  check(CoDealUpdateInodeRequestBRPC_MDS(inodes, inode), "DealUpdateInodeRequest", "mds_update_lat",
        "inode=" + Print(inode), "1.2.3.6:7");
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
